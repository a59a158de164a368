#include "tango/ondix1_generator.h"

#include "tango/attribute_table.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "device/served_names.h"
#include "domain/calibration.h"
#include "domain/frequency.h"
#include "domain/limits.h"
#include "domain/quantity.h"
#include "protocol/exact_frequency.h"
#include "protocol/model_table.h"

namespace ondix::tango {

namespace {

// A double as SCPI takes it, with every digit it has and no exponent.
std::string Fixed(double value) {
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return error == std::errc() ? std::string(text, end) : std::to_string(value);
}
double Hertz(const Decimal& value) { return std::strtod(DecimalText(value).c_str(), nullptr); }
double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

std::optional<TuningWord> Output(const Known& k) {
  return k.snapshot.outputOn ? k.snapshot.word : std::optional<TuningWord>(0);
}
StepSize StepOf(const Known& k) { return k.snapshot.conversion.Step(); }

std::string Spectrum(const Tango::DevDouble* values, long n) {
  std::string text;
  for (long i = 0; i < n; ++i) text += (i ? "," : "") + Fixed(values[i]);
  return text;
}

const char* const ModeWords[] = {"FIX", "SWE", "LIST"};
const char* const SourceWords[] = {"IMM", "BUS", "TIM"};
const char* const Spacings[] = {"LIN", "LOG"};

[[noreturn]] void Refuse(const std::string& why, const char* origin) {
  Tango::Except::throw_exception("ONDIX1_REFUSED", why, origin);
}

}  // namespace

Ondix1Generator::Ondix1Generator(Tango::DeviceClass* cls, const std::string& name, std::size_t position)
    : Tango::Device_5Impl(cls, const_cast<std::string&>(name)), position_(position) {
  init_device();
}

Ondix1Generator::~Ondix1Generator() { delete_device(); }

void Ondix1Generator::init_device() {
  values_.assign(AttributeTable().size(), {});
  // Its instrument: the Generator property, or its place in the list of devices.
  std::string generator = "inst" + std::to_string(position_);
  if (Tango::Util::instance()->_UseDb) {
    Tango::DbData data;
    data.push_back(Tango::DbDatum("Generator"));
    data.push_back(Tango::DbDatum("EventRate"));
    get_db_device()->get_property(data);
    if (!data[0].is_empty()) data[0] >> generator;
    if (!data[1].is_empty()) data[1] >> eventRate_;
  }
  if (!(eventRate_ > 0)) eventRate_ = 10;
  bridge_ = std::make_unique<GeneratorBridge>(Ondix1GeneratorClass::Server(), generator, "tango " + get_name());
  // Here, on the thread that makes the device, and never later: Tango keeps the limits in its
  // database (a file one is not safe for another thread). A generator that comes later keeps
  // the class's limits, and SCPI refuses what its own clock cannot make.
  Limits(bridge_->Now());
  for (const char* name : {"frequency", "word", "output", "frequencyMode", "State", "Status"})
    set_change_event(name, true, false);
  stopping_ = false;
  dirty_ = true;
  pusher_ = std::thread([this] { Pusher(); });
  bridge_->OnChange([this] {
    {
      std::lock_guard lock(mutex_);
      dirty_ = true;
    }
    wake_.notify_one();
  });
}

bool Ondix1Generator::Heard() {
  for (const char* name : {"frequency", "word", "output", "frequencyMode", "State", "Status"})
    if (get_device_attr()->get_attr_by_name(name).change_event_subscribed()) return true;
  return false;
}

void Ondix1Generator::delete_device() {
  if (!bridge_) return;
  bridge_->OnChange(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // The pusher takes the device's monitor, which a request being carried out may hold: it is
  // let go before the join.
  if (pusher_.joinable()) pusher_.join();
  bridge_.reset();
}

void Ondix1Generator::Pusher() {
  omni_thread::ensure_self self;
  const auto gap =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / eventRate_));
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    // Nothing is pushed before the server runs: during its start Tango is still making the
    // devices, their attributes and its event supplier.
    wake_.wait(lock, [this] { return (dirty_ && Ondix1GeneratorClass::Serving()) || stopping_; });
    if (stopping_) return;
    // During a sweep, the points within one gap are told once, as they stand at its end: the
    // last is never lost. Any other change is told at once.
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    dirty_ = false;
    lock.unlock();
    bool sweeping = false;
    try {
      sweeping = Push();
    } catch (...) {
      // A client's failure to take an event is its own.
    }
    next = std::chrono::steady_clock::now() + (sweeping ? gap : std::chrono::steady_clock::duration::zero());
    lock.lock();
  }
}

void Ondix1Generator::Limits(const Known& k) {
  if (!k.present) return;
  const double max = Hertz(domain::HighestFrequency(StepOf(k)));
  if (max == maxHertz_) return;
  maxHertz_ = max;
  for (const char* name : {"frequency", "sweepStart", "sweepStop"})
    get_device_attr()->get_w_attr_by_name(name).set_max_value(max);
}

bool Ondix1Generator::Push() {
  const Known k = bridge_->Now();
  // With nobody subscribed there is nothing to push, and the device's monitor is left to the
  // requests: a set point follows the generator when it is read (Read).
  if (!Heard() && told_.state) return k.snapshot.sweeping;
  Tango::AutoTangoMonitor monitor(this);
  const Tango::DevState state = dev_state();
  const std::string status = dev_status();
  if (state != told_.state || status != told_.status) {
    told_.state = state, told_.status = status;
    set_state(state);
    set_status(status);
    push_change_event("State");
    push_change_event("Status");
  }
  // A client's set point follows the generator, whoever set it.
  Tango::MultiAttribute& attributes = *get_device_attr();
  if (const auto word = Output(k)) {
    Tango::DevDouble hertz = Hertz(ExactOutput(static_cast<std::uint32_t>(*word), StepOf(k)));
    Tango::DevULong w = static_cast<Tango::DevULong>(*word);
    if (hertz != told_.hertz) {
      told_.hertz = hertz;
      attributes.get_w_attr_by_name("frequency").set_write_value(hertz);
      push_change_event("frequency", &hertz);
    }
    if (w != told_.word) {
      told_.word = w;
      attributes.get_w_attr_by_name("word").set_write_value(w);
      push_change_event("word", &w);
    }
  }
  Tango::DevBoolean on = k.snapshot.outputOn;
  if (on != told_.output) {
    told_.output = on;
    attributes.get_w_attr_by_name("output").set_write_value(on);
    push_change_event("output", &on);
  }
  Tango::DevShort mode = static_cast<Tango::DevShort>(k.mode);
  if (mode != told_.mode) {
    told_.mode = mode;
    attributes.get_w_attr_by_name("frequencyMode").set_write_value(mode);
    push_change_event("frequencyMode", &mode);
  }
  return k.snapshot.sweeping;
}

namespace {
// Not to be served until someone acts: not an Ondix-1, or the system will not open it.
bool Faulty(const Known& k) {
  return k.refused || k.cause == LinkCause::AccessDenied || k.cause == LinkCause::NoLibrary;
}
}  // namespace

Tango::DevState Ondix1Generator::dev_state() {
  const Known k = bridge_ ? bridge_->Now() : Known{};
  if (Faulty(k)) return Tango::FAULT;
  if (!k.present) return Tango::UNKNOWN;
  if (k.snapshot.sweeping) return Tango::MOVING;
  if (k.waitsForTrigger) return Tango::STANDBY;
  if (!k.snapshot.outputOn) return Tango::OFF;
  return Tango::ON;
}

Tango::ConstDevString Ondix1Generator::dev_status() {
  const Known k = bridge_ ? bridge_->Now() : Known{};
  const std::string where = bridge_ ? bridge_->Generator() : "";
  if (Faulty(k))
    status_ = "cannot be served: " + k.why;
  else if (!k.present)
    status_ = "the generator " + where + " is missing: " + (k.why.empty() ? "not found yet" : k.why);
  else if (k.snapshot.sweeping)
    status_ = std::string(k.mode == scpi::FrequencyMode::List ? "a list" : "a sweep") + " is running: point " +
              std::to_string(k.snapshot.pointsSent) +
              (k.snapshot.totalPoints ? " of " + std::to_string(k.snapshot.totalPoints) : "");
  else if (k.waitsForTrigger)
    status_ = "armed: waiting for a trigger";
  else if (!k.snapshot.outputOn)
    status_ = "the output is off";
  else
    status_ = "the output is on";
  return status_.c_str();
}

std::string Ondix1Generator::Command(const std::string& message, const char* origin, bool keepErrors) {
  const Outcome o = bridge_->Run(message, keepErrors);
  if (!o.refused.empty()) Refuse(o.refused, origin);
  if (!o.errors.empty()) {
    lastError_ = o.errors.back();
    Refuse(o.errors.front(), origin);
  }
  return o.answer;
}

bool Ondix1Generator::ReadTextOrList(const AttributeRow& row, const Known& k, Value& v, Tango::Attribute& attribute) {
  const std::string name = row.name;
  const auto string = [&](std::string text) {
    v.s = std::move(text);
    v.sp = v.s.data();
    attribute.set_value(&v.sp);
    return true;
  };
  if (name == "lastError") return string(lastError_);
  if (name == "firmware") {
    char hex[8] = "";
    if (k.snapshot.identity.model)
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(k.snapshot.identity.model));
    return string(hex);
  }
  if (name == "serialNumber") return string(k.snapshot.usb.serial);
  if (name == "usbPath") return string(k.snapshot.usb.path);
  if (name == "model") return string(k.present ? device::ModelText(k.snapshot.identity) : "");
  if (name != "listFrequencies" && name != "listDwells") return false;
  // The list is not kept for reads: it is asked of the loop, within the bound.
  const bool frequencies = name == "listFrequencies";
  const auto list = bridge_->Read<std::vector<double>>([frequencies](const scpi::Instrument& g) {
    std::vector<double> out;
    const scpi::ListSettings& l = g.Current().list;
    if (frequencies)
      for (const Decimal& f : l.frequencies) out.push_back(Hertz(f));
    else
      for (const auto d : l.dwells) out.push_back(Seconds(d));
    return out;
  });
  if (!list) Refuse("the gateway did not answer in time", row.name);
  v.spectrum = *list;
  attribute.set_value(v.spectrum.data(), static_cast<long>(v.spectrum.size()));
  return true;
}

void Ondix1Generator::Read(const AttributeRow& row, Tango::Attribute& attribute) {
  Value& v = values_[static_cast<std::size_t>(&row - AttributeTable().data())];
  const std::string name = row.name;
  const Known k = bridge_->Now();
  if (ReadTextOrList(row, k, v, attribute)) return;
  // The rest needs the generator's settings or its state: not there, nothing to read.
  if (name == "sweepStart") return v.d = Hertz(k.sweep.start), attribute.set_value(&v.d);
  if (name == "sweepStop") return v.d = Hertz(k.sweep.stop), attribute.set_value(&v.d);
  if (name == "sweepPoints") {
    std::size_t points = k.sweep.points;
    try {
      points = k.sweep.PointsPerPass();
    } catch (...) {}
    return v.u = static_cast<Tango::DevULong>(points), attribute.set_value(&v.u);
  }
  if (name == "sweepDwell") return v.d = Seconds(k.sweep.dwell), attribute.set_value(&v.d);
  if (name == "sweepSpacing") return v.e = k.sweep.logarithmic ? 1 : 0, attribute.set_value(&v.e);
  if (name == "sweepCount")
    return v.l = static_cast<Tango::DevLong64>(k.sweep.count.value_or(0)), attribute.set_value(&v.l);
  if (name == "frequencyMode") {
    v.e = static_cast<Tango::DevShort>(k.mode);
    static_cast<Tango::WAttribute&>(attribute).set_write_value(v.e);
    return attribute.set_value(&v.e);
  }
  if (name == "triggerSource") return v.e = static_cast<Tango::DevShort>(k.sweep.trigger), attribute.set_value(&v.e);
  if (name == "triggerTimer") return v.d = Seconds(k.sweep.timer), attribute.set_value(&v.d);
  if (!k.present) Refuse(dev_status(), row.name);
  if (name == "clock") {
    const auto clock = k.snapshot.identity.clock;
    for (const ModelProfile& m : Models)
      if (clock && m.clock == *clock) v.d = m.clockMHz * 1e6;
    return attribute.set_value(&v.d);
  }
  if (name == "correction")
    return v.d = static_cast<double>(k.snapshot.conversion.correction) / 1e6, attribute.set_value(&v.d);
  if (name == "output") {
    v.b = k.snapshot.outputOn;
    static_cast<Tango::WAttribute&>(attribute).set_write_value(v.b);
    return attribute.set_value(&v.b);
  }
  if (name == "storedFrequency") {
    if (!k.snapshot.stored) Refuse("the stored word is not known yet", row.name);
    return v.d = Hertz(ExactOutput(static_cast<std::uint32_t>(*k.snapshot.stored), StepOf(k))),
           attribute.set_value(&v.d);
  }
  const auto word = Output(k);
  if (!word) Refuse("the output's word is not known yet", row.name);
  if (name == "word") {
    v.u = static_cast<Tango::DevULong>(*word);
    static_cast<Tango::WAttribute&>(attribute).set_write_value(v.u);
    return attribute.set_value(&v.u);
  }
  if (name == "frequencyExact") {
    v.s = ExactOutputText(static_cast<std::uint32_t>(*word), StepOf(k));
    v.sp = v.s.data();
    return attribute.set_value(&v.sp);
  }
  v.d = Hertz(ExactOutput(static_cast<std::uint32_t>(*word), StepOf(k)));
  static_cast<Tango::WAttribute&>(attribute).set_write_value(v.d);
  attribute.set_value(&v.d);
}

void Ondix1Generator::Write(const AttributeRow& row, Tango::WAttribute& attribute) {
  const std::string name = row.name;
  std::string message;
  const auto number = [&attribute] {
    Tango::DevDouble v = 0;
    attribute.get_write_value(v);
    return v;
  };
  const auto choice = [&attribute](const char* const* words, std::size_t count) {
    Tango::DevShort v = 0;
    attribute.get_write_value(v);
    if (v < 0 || static_cast<std::size_t>(v) >= count) Refuse("no such choice", "write");
    return std::string(words[v]);
  };
  if (name == "frequency") message = "FREQ " + Fixed(number());
  if (name == "sweepStart") message = "FREQ:STAR " + Fixed(number());
  if (name == "sweepStop") message = "FREQ:STOP " + Fixed(number());
  if (name == "sweepDwell") message = "SWE:DWEL " + Fixed(number());
  if (name == "triggerTimer") message = "TRIG:TIM " + Fixed(number());
  if (name == "word") {
    Tango::DevULong w = 0;
    attribute.get_write_value(w);
    const Known k = bridge_->Now();
    if (!k.present) Refuse(dev_status(), row.name);
    // The word's own exact output: FREQ gives back exactly this word.
    message = "FREQ " + ExactOutputText(w, StepOf(k));
  }
  if (name == "sweepPoints") {
    Tango::DevULong n = 0;
    attribute.get_write_value(n);
    message = "SWE:POIN " + std::to_string(n);
  }
  if (name == "sweepCount") {
    Tango::DevLong64 n = 0;
    attribute.get_write_value(n);
    message = "SWE:COUN " + (n == 0 ? std::string("INF") : std::to_string(n));
  }
  if (name == "output") {
    Tango::DevBoolean on = false;
    attribute.get_write_value(on);
    message = on ? "OUTP ON" : "OUTP OFF";
  }
  if (name == "sweepSpacing") message = "SWE:SPAC " + choice(Spacings, 2);
  if (name == "frequencyMode") message = "FREQ:MODE " + choice(ModeWords, 3);
  if (name == "triggerSource") message = "TRIG:SOUR " + choice(SourceWords, 3);
  if (name == "listFrequencies" || name == "listDwells") {
    const Tango::DevDouble* values = nullptr;
    attribute.get_write_value(values);
    message = (name == "listFrequencies" ? "LIST:FREQ " : "LIST:DWEL ") +
              Spectrum(values, attribute.get_write_value_length());
  }
  // Carried out once the session is idle again (a set, once the generator took it); the write's
  // set point then follows the generator through the pusher. No *OPC?: it would wait out a sweep.
  Command(message, row.name);
}

void Ondix1Generator::Wake() {
  { std::lock_guard lock(mutex_); }
  wake_.notify_one();
}

}  // namespace ondix::tango
