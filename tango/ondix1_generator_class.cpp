// The class Ondix1Generator: its attribute table, its commands, and its devices made from the
// list Tango gives (the database's, -dlist's or the file's).
#include "tango/attribute_table.h"
#include "tango/ondix1_generator.h"

namespace ondix::tango {

// The rows are built once, on the first call, and kept for the program's life. The device finds a
// row's Value by the row's place in this vector, and each TableAttribute holds a reference to its
// row, so the order and the rows' addresses must stay fixed.
const std::vector<AttributeRow>& AttributeTable() {
  // An empty min or max sets no limit. The max of frequency, sweepStart and sweepStop is left
  // empty because the device sets it from its generator's clock in Limits.
  static const std::vector<AttributeRow> rows = {
      {"frequency", Tango::DEV_DOUBLE, true, "Hz", "%.6f", "0", "",
       "the output frequency that the tuning word actually makes; a write sets the generator as FREQ does"},
      {"frequencyExact", Tango::DEV_STRING, false, "Hz", "%s", "", "", "the exact decimal output, as FREQ? answers"},
      {"word", Tango::DEV_ULONG, true, "", "%d", "0", "2147483647", "the tuning word the output runs at"},
      {"clock", Tango::DEV_DOUBLE, false, "Hz", "%.0f", "", "", "the generator's nominal clock"},
      {"storedFrequency", Tango::DEV_DOUBLE, false, "Hz", "%.6f", "", "",
       "the exact output of the word stored in the generator, which it starts at"},
      {"output", Tango::DEV_BOOLEAN, true, "", "%d", "", "", "OUTPut: off holds the word 0 (no oscillation)"},
      {"correction", Tango::DEV_DOUBLE, false, "ppm", "%.6f", "", "", "the clock correction in use"},
      {"sweepStart", Tango::DEV_DOUBLE, true, "Hz", "%.6f", "0", "", "the sweep's first frequency"},
      {"sweepStop", Tango::DEV_DOUBLE, true, "Hz", "%.6f", "0", "", "the sweep's last frequency"},
      {"sweepPoints", Tango::DEV_ULONG, true, "", "%d", "2", "1000000", "the points of one pass of the sweep"},
      {"sweepDwell", Tango::DEV_DOUBLE, true, "s", "%.9f", "0", "3600", "the time at each point of the sweep"},
      {"sweepSpacing", Tango::DEV_ENUM, true, "", "%d", "", "", "linear or logarithmic steps", {"LIN", "LOG"}},
      {"sweepCount", Tango::DEV_LONG64, true, "", "%d", "0", "1000000000", "passes of the sweep; 0: until aborted"},
      {"listFrequencies", Tango::DEV_DOUBLE, true, "Hz", "%.6f", "0", "", "the list's frequencies", {}, 100000},
      {"listDwells",
       Tango::DEV_DOUBLE,
       true,
       "s",
       "%.9f",
       "0",
       "3600",
       "the time at each point of the list: one for all, or one a point",
       {},
       100000},
      {"frequencyMode", Tango::DEV_ENUM, true, "", "%d", "", "", "what Initiate runs", {"FIXED", "SWEEP", "LIST"}},
      {"triggerSource",
       Tango::DEV_ENUM,
       true,
       "",
       "%d",
       "",
       "",
       "IMMEDIATE: Initiate starts it; BUS: it waits for Trigger; TIMER: each pass starts on triggerTimer",
       {"IMMEDIATE", "BUS", "TIMER"}},
      {"triggerTimer", Tango::DEV_DOUBLE, true, "s", "%.9f", "0.000000001", "3600", "the period of the TIMER trigger"},
      {"serialNumber", Tango::DEV_STRING, false, "", "%s", "", "", "the generator's USB serial"},
      {"usbPath", Tango::DEV_STRING, false, "", "%s", "", "", "the generator's bus-port path"},
      {"model", Tango::DEV_STRING, false, "", "%s", "", "", "the model and its clock"},
      {"firmware", Tango::DEV_STRING, false, "", "%s", "", "",
       "the model code the firmware answers (the device reports no version)"},
      {"lastError", Tango::DEV_STRING, false, "", "%s", "", "", "the last SCPI error of this device's own session"},
  };
  return rows;
}

namespace {

// An attribute of the table, scalar (Tango::Attr) or spectrum (Tango::SpectrumAttr): the device
// reads and writes it by its row.
template <class Base>
class TableAttribute : public Base {
 public:
  // Description is the rest of the base's constructor arguments: name, type and access, plus a
  // greatest length for a spectrum.
  template <class... Description>
  TableAttribute(const AttributeRow& row, Description... description) : Base(description...), row_(row) {}
  // The cast holds because device_factory makes only Ondix1Generator devices for this class.
  void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
    static_cast<Ondix1Generator*>(device)->Read(row_, attribute);
  }
  void write(Tango::DeviceImpl* device, Tango::WAttribute& attribute) override {
    static_cast<Ondix1Generator*>(device)->Write(row_, attribute);
  }
  // Every request is let through. A read or write with no generator is refused by the device
  // itself, with its status or a reason as the message.
  bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }

 private:
  // This refers into AttributeTable's static vector, which outlives every attribute.
  const AttributeRow& row_;
};

// A command that is one SCPI message, with no argument.
class ScpiCommand : public Tango::Command {
 public:
  // The description is not handed to Tango, and the command takes and gives nothing.
  ScpiCommand(const char* name, const char* message, const char* description)
      : Tango::Command(name, Tango::DEV_VOID, Tango::DEV_VOID, "", ""), message_(message) {
    // OPERATOR level lets any client see the command, not only experts.
    set_disp_level(Tango::OPERATOR);
    (void)description;
  }
  CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any&) override {
    // Command throws a Tango exception for a refusal or for the first error the message queued.
    // Otherwise insert() with no value answers the void.
    static_cast<Ondix1Generator*>(device)->Command(message_, get_name().c_str());
    return insert();
  }

 private:
  std::string message_;
};

// Scpi: any message through the device's own session; its answer, or "" for none.
class AnyScpi : public Tango::Command {
 public:
  AnyScpi()
      : Tango::Command("Scpi", Tango::DEV_STRING, Tango::DEV_STRING, "a SCPI program message",
                       "its answer, or an empty string for none") {}
  CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any& in) override {
    Tango::DevString message;
    extract(in, message);
    // With keepErrors, errors stay queued in the session for the caller's later SYSTem:ERRor?, so
    // only a refusal (another's lock, no answer in time) throws here.
    const std::string answer = static_cast<Ondix1Generator*>(device)->Command(message, "Scpi", true);
    // The Any gets a CORBA string of its own, since answer is gone when execute returns.
    return insert(CORBA::string_dup(answer.c_str()));
  }
};

}  // namespace

// Init sets this once, and it is never cleared.
Ondix1GeneratorClass* Ondix1GeneratorClass::instance_ = nullptr;
std::atomic<bool> Ondix1GeneratorClass::serving_{false};

void Ondix1GeneratorClass::StartEvents() {
  // serving_ is set before the wakes, so a woken pusher finds Serving() true in its wait. A pusher
  // not yet waiting sees it at its first check.
  serving_ = true;
  if (instance_)
    for (Tango::DeviceImpl* device : instance_->get_device_list()) static_cast<Ondix1Generator*>(device)->Wake();
}

scpi::Server* Ondix1GeneratorClass::server_ = nullptr;

Ondix1GeneratorClass::Ondix1GeneratorClass(const std::string& name)
    : Tango::DeviceClass(const_cast<std::string&>(name)) {}

Ondix1GeneratorClass* Ondix1GeneratorClass::Init(const char* name) {
  // Later calls return the first instance and ignore their name.
  if (!instance_) instance_ = new Ondix1GeneratorClass(name);
  return instance_;
}

void Ondix1GeneratorClass::attribute_factory(std::vector<Tango::Attr*>& attributes) {
  for (const AttributeRow& row : AttributeTable()) {
    const Tango::AttrWriteType access = row.writable ? Tango::READ_WRITE : Tango::READ;
    // A row with a maxLength is a spectrum of at most that many values (listFrequencies and
    // listDwells, each 100000). Every other row is a scalar.
    Tango::Attr* attribute =
        row.maxLength ? static_cast<Tango::Attr*>(
                            new TableAttribute<Tango::SpectrumAttr>(row, row.name, row.type, access, row.maxLength))
                      : static_cast<Tango::Attr*>(new TableAttribute<Tango::Attr>(row, row.name, row.type, access));
    Tango::UserDefaultAttrProp props;
    props.set_description(row.description);
    props.set_label(row.name);
    // An empty unit is not set, so Tango's default stays.
    if (*row.unit) props.set_unit(row.unit);
    props.set_format(row.format);
    // Limits pass as the table's strings, and only for writable rows: a read-only row gets none
    // even when the table has one.
    if (*row.min && row.writable) props.set_min_value(row.min);
    if (*row.max && row.writable) props.set_max_value(row.max);
    if (!row.labels.empty()) {
      // The labels are copied because row.labels is const.
      std::vector<std::string> labels = row.labels;
      props.set_enum_labels(labels);
    }
    attribute->set_default_properties(props);
    // These four have their change events pushed by the device's pusher, with no check of criteria
    // by Tango. State and Status are marked in init_device.
    for (const char* evented : {"frequency", "word", "output", "frequencyMode"})
      if (std::string(row.name) == evented) attribute->set_change_event(true, false);
    attributes.push_back(attribute);
  }
}

void Ondix1GeneratorClass::command_factory() {
  // Each of these commands is one fixed message, sent through the device's own session.
  command_list.push_back(new ScpiCommand("Store", "*SAV 0", "the output's word into the generator's store"));
  command_list.push_back(new ScpiCommand("Recall", "*RCL 0", "the stored word to the output"));
  command_list.push_back(new ScpiCommand("Initiate", "INIT", "starts the sweep or the list, or arms it"));
  command_list.push_back(new ScpiCommand("Abort", "ABOR", "ends the sweep or the list"));
  command_list.push_back(new ScpiCommand("Trigger", "*TRG", "starts what is armed, or steps to the next point"));
  command_list.push_back(new AnyScpi());
}

void Ondix1GeneratorClass::device_factory(const Tango::DevVarStringArray* names) {
  // Position i counts from 0 and makes the default instrument instN for a device with no Generator
  // property: the first device listed gets inst0.
  for (unsigned long i = 0; i < names->length(); ++i)
    device_list.push_back(new Ondix1Generator(this, std::string((*names)[i].in()), i));
  for (Tango::DeviceImpl* device : device_list) {
    // With a database that is not a file, the device is exported as it stands; otherwise its name
    // is given as well.
    if (Tango::Util::_UseDb && !Tango::Util::_FileDb)
      export_device(device);
    else
      export_device(device, device->get_name().c_str());
  }
}

}  // namespace ondix::tango
