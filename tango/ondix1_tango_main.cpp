// ondix1-tango: the gateway (as ondix1ctl serve) and a Tango device server of class
// Ondix1Generator in one process. The gateway's loop runs on a thread of its own; Tango's ORB
// runs on the main thread and its request threads hand their work to that loop.
#include "tango/tango_api.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <thread>

#include "cli/exit_status.h"
#include "cli/serve.h"
#include "cli/serve_options.h"
#include "device/bus.h"
#include "tango/ondix1_generator.h"

void Tango::DServer::class_factory() { add_class(ondix::tango::Ondix1GeneratorClass::Init("Ondix1Generator")); }

int main(int argc, char** argv) {
  using namespace ondix::cli;
  CLI::App app(
      "ondix1-tango [OPTIONS] INSTANCE [TANGO OPTIONS]\n"
      "Serve every attached Ondix-1 generator as ondix1ctl serve does, and each as a Tango device of class "
      "Ondix1Generator. What follows INSTANCE is Tango's: -nodb -dlist a/b/c,... -ORBendPoint giop:tcp:HOST:PORT, "
      "-file=FILE.",
      "ondix1-tango");
  app.set_version_flag("-V,--version", "ondix1-tango " ONDIX_VERSION);
  app.prefix_command();
  GlobalOptions global;
  std::vector<std::string> devices;
  std::string calibration;
  app.add_option("-d,--device", devices, "serve the generator at this path or with this serial (again for more)")
      ->type_name("PATH|SERIAL");
  app.add_flag("-v,--verbose", global.verbose, "say more");
  app.add_flag("--force", global.force, "also serve a device that does not identify as an Ondix-1");
  app.add_option("--timeout", global.timeoutMs, "time-out of each USB write and read")->type_name("MS");
  app.add_option("--calibration", calibration, "the generators' clock corrections in FILE")->type_name("FILE");
  ServeOptionsForm form;
  form.Declare(app);
  app.footer(
      "Exit status: 0 stopped cleanly, 2 bad usage or a port that cannot be had, 70 an internal error.\n"
      "Example: ondix1-tango --no-web lab -ORBendPoint giop:tcp:127.0.0.1:45450 -nodb -dlist lab/dds/1");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  std::vector<std::string> tangoArgs = app.remaining();
  if (tangoArgs.empty() || tangoArgs.front().starts_with("-")) {
    std::cerr << "ondix1-tango: the server's INSTANCE name is required, before Tango's options\n";
    return UsageProblem;
  }
  if (const auto wrong = form.Check()) {
    std::cerr << "ondix1-tango: " << *wrong << '\n';
    return UsageProblem;
  }
  if (!calibration.empty()) global.calibration = calibration;

  // Signals are Tango's, on its own thread: none may reach the gateway's threads made first.
  sigset_t all;
  sigemptyset(&all);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const auto bus = ondix::device::UsbBus();
  std::unique_ptr<Gateway> gateway;
  try {
    ServeOptions options = form.Finish(global, devices, ONDIX_VERSION);
    gateway = std::make_unique<Gateway>(options, *bus);
  } catch (const ondix::Error& e) {
    std::cerr << "ondix1-tango: " << e.what() << '\n';
    return e.Category() == ondix::ErrorCategory::Usage ? UsageProblem : InternalProblem;
  }
  ondix::tango::Ondix1GeneratorClass::UseServer(&gateway->server());
  std::thread loop([&gateway] { gateway->Run(); });

  // Tango names the server by its program: Ondix1Tango/INSTANCE, as Tango's servers are named.
  std::string program = "Ondix1Tango";
  std::vector<char*> args{program.data()};
  for (std::string& a : tangoArgs) args.push_back(a.data());
  int status = Success;
  try {
    int count = static_cast<int>(args.size());
    Tango::Util* tg = Tango::Util::init(count, args.data());
    tg->server_init(false);
    ondix::tango::Ondix1GeneratorClass::StartEvents();
    std::cerr << "ondix1-tango: ready\n";
    tg->server_run();
    tg->server_cleanup();
  } catch (const CORBA::Exception& e) {
    Tango::Except::print_exception(e);
    status = InternalProblem;
  }
  gateway->server().Stop();
  loop.join();
  return status;
}
