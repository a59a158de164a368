// The Tango device Ondix1Generator (ondix1_generator.cpp): one generator of the gateway, its
// attributes read and written by their rows (attribute_table.h), its State and Status, and change
// events pushed from a thread of its own whenever the generator changes, whoever changed it; and
// its class (ondix1_generator_class.cpp), which makes the devices, attributes and commands.
#pragma once

#include "tango/tango_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scpi/server.h"
#include "tango/generator_bridge.h"

namespace ondix::tango {

struct AttributeRow;

class Ondix1Generator : public Tango::Device_5Impl {
 public:
  Ondix1Generator(Tango::DeviceClass* cls, const std::string& name, std::size_t position);
  ~Ondix1Generator() override;
  void init_device() override;
  void delete_device() override;
  Tango::DevState dev_state() override;
  Tango::ConstDevString dev_status() override;

  void Wake();  // the pusher looks again whether it has something to push
  void Read(const AttributeRow& row, Tango::Attribute& attribute);
  void Write(const AttributeRow& row, Tango::WAttribute& attribute);
  // A command's SCPI, refused with a Tango exception that says why.
  std::string Command(const std::string& message, const char* origin, bool keepErrors = false);

 private:
  // What the events last told, so that only a change is pushed again.
  struct Told {
    std::optional<Tango::DevState> state;
    std::string status;
    std::optional<Tango::DevDouble> hertz;
    std::optional<Tango::DevULong> word;
    std::optional<bool> output;
    std::optional<Tango::DevShort> mode;
  };
  Told told_;
  bool Heard();   // whether a client is subscribed to any event the device pushes
  bool Push();    // on the pusher thread, under the device's monitor: whether a sweep runs
  void Pusher();  // the pusher thread's loop: at most eventRate_ a second, and always the last
  void Limits(const Known& k);
  std::size_t position_;
  std::unique_ptr<GeneratorBridge> bridge_;
  double eventRate_ = 10;
  std::string status_;
  std::string lastError_;
  // The values handed to Tango, which reads them after Read returns.
  struct Value {
    Tango::DevDouble d = 0;
    Tango::DevULong u = 0;
    Tango::DevLong64 l = 0;
    Tango::DevBoolean b = false;
    Tango::DevShort e = 0;
    std::string s;
    Tango::DevString sp = nullptr;
    std::vector<Tango::DevDouble> spectrum;
  };
  std::vector<Value> values_;
  // The strings and the list's spectra; false for any other attribute.
  bool ReadTextOrList(const AttributeRow& row, const Known& k, Value& v, Tango::Attribute& attribute);
  double maxHertz_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false, stopping_ = false;
  std::thread pusher_;
};

class Ondix1GeneratorClass : public Tango::DeviceClass {
 public:
  static Ondix1GeneratorClass* Init(const char* name);
  static Ondix1GeneratorClass* Instance() { return instance_; }
  // The gateway every device of the class serves from.
  static void UseServer(scpi::Server* server) { server_ = server; }
  static scpi::Server& Server() { return *server_; }
  // Once the server runs: the devices push their events from now on.
  static void StartEvents();
  static bool Serving() { return serving_; }

 protected:
  explicit Ondix1GeneratorClass(const std::string& name);
  void attribute_factory(std::vector<Tango::Attr*>& attributes) override;
  void command_factory() override;
  void device_factory(const Tango::DevVarStringArray* names) override;

 private:
  static Ondix1GeneratorClass* instance_;
  static scpi::Server* server_;
  static std::atomic<bool> serving_;
};

}  // namespace ondix::tango
