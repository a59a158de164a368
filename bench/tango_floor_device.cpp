// Tango's own floor for the benchmark: a minimal device whose attribute write pushes a change
// event, and nothing else. The time from a client's write to its own callback here is what any
// Tango device costs, against which ondix1-tango's events are measured.
#include "tango/tango_api.h"

namespace {

// One double attribute whose change events are pushed by code: set_change_event with detect false
// means Tango checks no criteria before sending them.
class Floor : public Tango::Device_5Impl {
 public:
  Floor(Tango::DeviceClass* cls, const std::string& name) : Tango::Device_5Impl(cls, const_cast<std::string&>(name)) {
    init_device();
  }
  void init_device() override {
    set_state(Tango::ON);
    set_change_event("value", true, false);
  }
  // Both read and write of the attribute go through this field.
  Tango::DevDouble value = 0;
};

class ValueAttribute : public Tango::Attr {
 public:
  ValueAttribute() : Tango::Attr("value", Tango::DEV_DOUBLE, Tango::READ_WRITE) {}
  void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
    attribute.set_value(&static_cast<Floor*>(device)->value);
  }
  void write(Tango::DeviceImpl* device, Tango::WAttribute& attribute) override {
    Floor* floor = static_cast<Floor*>(device);
    attribute.get_write_value(floor->value);
    // Setting the write value as well makes the attribute's set point follow each write.
    attribute.set_write_value(floor->value);
    // The only place an event is sent, once per write, carrying the value just stored.
    floor->push_change_event("value", &floor->value);
  }
};

class FloorClass : public Tango::DeviceClass {
 public:
  static FloorClass* Init(const char* name) {
    // Created once on first call and never freed, so every later call returns the same class
    // object.
    static FloorClass* instance = new FloorClass(name);
    return instance;
  }

 protected:
  explicit FloorClass(const std::string& name) : Tango::DeviceClass(const_cast<std::string&>(name)) {}
  void attribute_factory(std::vector<Tango::Attr*>& attributes) override {
    auto* value = new ValueAttribute();
    value->set_change_event(true, false);
    attributes.push_back(value);
  }
  void command_factory() override {}
  void device_factory(const Tango::DevVarStringArray* names) override {
    for (unsigned long i = 0; i < names->length(); ++i) {
      // One Floor for each name the server is given, exported under its own name.
      device_list.push_back(new Floor(this, std::string((*names)[i].in())));
      export_device(device_list.back(), device_list.back()->get_name().c_str());
    }
  }
};

}  // namespace

void Tango::DServer::class_factory() { add_class(FloorClass::Init("Floor")); }

int main(int argc, char** argv) {
  try {
    Tango::Util* tg = Tango::Util::init(argc, argv);
    tg->server_init(false);
    // Printed before server_run, which blocks until the server shuts down.
    std::cout << "Ready to accept request" << std::endl;
    tg->server_run();
    tg->server_cleanup();
  } catch (const CORBA::Exception& e) {
    Tango::Except::print_exception(e);
    return 1;
  }
  return 0;
}
