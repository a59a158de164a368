#include "cli/scpi_command.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/calibration_file.h"
#include "cli/exit_status.h"
#include "scpi/session.h"

namespace ondix::cli {

namespace {

// The worse of two statuses: an internal error before a device problem before bad usage.
int Worse(int a, int b) {
  const auto rank = [](int status) {
    return status == InternalProblem ? 3 : status == DeviceProblem ? 2 : status != 0;
  };
  return rank(a) >= rank(b) ? a : b;
}

}  // namespace

int ScpiCommand(Context& c, const std::vector<std::string>& messages, std::istream& in, bool prompt,
                const std::string& version) {
  asio::io_context io;
  net::ServerLog log(c.options.verbose > 0, true);
  const domain::CalibrationTable calibrations = ChosenCalibrations(c.options.calibration);
  scpi::Instrument instrument(io, c.bus, c.options.device, c.options.Timeouts(), log);
  instrument.UseCalibrations(&calibrations);
  // The user at the terminal is the one client.
  instrument.UseCorrectionPolicy(scpi::Instrument::CorrectionPolicy::Anyone);
  instrument.Start();
  scpi::Session session(instrument, log, "scpi", version,
                        [&c](std::string response) { c.out << response << std::flush; });

  // The lines are read on a thread of their own, one at a time, each once the one before is
  // carried out: the loop meanwhile drives the generator, a sweep's timer among it.
  bool ended = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
#ifdef SIGHUP
  signals.add(SIGHUP);
#endif
  int signalled = 0;
  signals.async_wait([&](const std::error_code& error, int signal) {
    if (error) return;
    signalled = signal;
    ended = true;
    io.stop();
  });
  const auto run = [&](const std::string& line) {
    // Shared, not on this thread's stack: the wait may end while set_value still runs on the loop.
    auto done = std::make_shared<std::promise<void>>();
    auto answered = done->get_future();
    asio::post(io, [&, done] {
      session.WhenIdle([&session, done] {
        session.WhenIdle(nullptr);
        done->set_value();
      });
      const auto before = session.MessageCount();
      session.Input(line, true);               // a line of standard input, or an argument, ends there
      if (session.MessageCount() == before) {  // an empty argument: no message to wait for
        session.WhenIdle(nullptr);
        done->set_value();
      }
    });
    try {
      answered.get();
      return true;
    } catch (const std::future_error&) {
      return false;  // no longer waited for: a signal ended the loop
    }
  };
  std::thread reader([&] {
    if (!messages.empty()) {
      for (const std::string& m : messages)
        if (!run(m)) return;
    } else {
      std::string line;
      while ((!prompt || std::cerr << "ondix1ctl> " << std::flush) && std::getline(in, line))
        if (!run(line + "\n")) return;
    }
    asio::post(io, [&] {
      ended = true;
      io.stop();
    });
  });
  while (!ended) {
    io.restart();
    io.run();
  }
  if (signalled != 0) {
    // The reader may be blocked in a read that no signal ends: it goes with the process, and
    // nothing it waits for is told any more.
    session.WhenIdle(nullptr);
    reader.detach();
  } else {
    reader.join();
  }

  // A sweep still running is ended as ondix1ctl sweep ends one: the output put back.
  if (instrument.Busy()) {
    instrument.AbortSweep();
    while (instrument.Busy()) {
      io.restart();
      io.run_one();
    }
  }
  instrument.Shutdown(false);

  int status = Success;
  for (const scpi::ScpiError& e : session.TakeErrors()) {
    c.err << "ondix1ctl: " << scpi::ErrorText(e) << '\n';
    status = Worse(status, ExitStatusOf(scpi::CategoryOf(e.code)));
  }
  if (signalled != 0) return InterruptedStatus(signalled);
  return status;
}

}  // namespace ondix::cli
