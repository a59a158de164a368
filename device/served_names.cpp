/*
 * Decides the names under which each attached generator is served and the VISA resource strings
 * that reach it. NamesFor numbers the generators in the order given and sets bySerial from
 * FitForResource and from a check against every other serial, attached or known.
 * InstrumentName::Names matches a device name from a client in lower case, and ResourceStrings
 * lists the strings a client can use for one name.
 */
#include "device/served_names.h"

#include <algorithm>
#include <cctype>

#include "protocol/device_text.h"
#include "protocol/model_table.h"

namespace ondix::device {

std::string ModelText(const Identity& id) {
  if (const ModelProfile* profile = ProfileOf(id.model)) return "model " + std::to_string(profile->clockMHz) + " MHz";
  return "model code " + ModelCodeText(id.model) + ", not an Ondix-1";
}

std::string Refusal(const Identity& identity, bool force) {
  // An empty result means the device is served: either it identifies itself or force covers any
  // device.
  if (identity.Identified() || force) return {};
  return ModelText(identity) + ": not served (--force serves it)";
}

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

bool FitForResource(const std::string& serial) {
  // A VISA device name: letters, digits and a few marks; "::" or a space would end it, and a
  // name of the forms instN or hislipN is taken.
  if (serial.empty() || serial.size() > 64) return false;
  for (char c : serial)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  // The comparison is in lower case, so "INST3" and "HiSLIP0" are refused as well as "inst3". Any
  // serial that merely starts with these letters, such as "instrument-7", is refused too.
  const std::string lower = Lower(serial);
  for (const char* reserved : {"inst", "hislip"})
    if (lower.starts_with(reserved)) return false;
  return true;
}

bool InstrumentName::Names(std::string_view device) const {
  const std::string lower = Lower(device);
  // Only number 0 also answers to an empty name, "inst" and "instr".
  if (number == 0 && (lower.empty() || lower == "inst" || lower == "instr")) return true;
  if (lower == Inst() || lower == "hislip" + std::to_string(number)) return true;
  // The serial is matched only when bySerial, so a duplicated or unfit serial never names a
  // generator. A known path always does.
  if (bySerial && lower == Lower(usb.serial)) return true;
  return !usb.path.empty() && lower == Lower(usb.path);
}

std::string InstrumentName::Text() const {
  if (usb.path.empty()) return Inst();  // one that waits for its first generator
  // The serial part is left out when the generator has none.
  return Inst() + " (" + usb.path + (usb.serial.empty() ? "" : ", serial " + usb.serial) + ")";
}

std::vector<InstrumentName> NamesFor(const std::vector<UsbDevice>& attached, std::size_t first,
                                     const std::vector<std::string>& known, std::vector<std::string>* why) {
  std::vector<InstrumentName> names;
  for (const UsbDevice& usb : attached) {
    // Each number is first plus the count already named, so numbers follow the order of attached
    // without gaps.
    InstrumentName name{first + names.size(), usb, false};
    const auto same = [&usb](const auto& other) { return other == usb.serial; };
    // The count includes this generator itself, so more than one means another attached generator
    // shares its serial; a match in known counts too. Both generators of a shared serial are then
    // reached by path.
    const auto twice = std::count_if(attached.begin(), attached.end(),
                                     [&usb](const UsbDevice& d) { return d.serial == usb.serial; }) > 1 ||
                       std::any_of(known.begin(), known.end(), same);
    name.bySerial = FitForResource(usb.serial) && !twice;
    // Only a non-empty serial that goes unused gets a line; a generator with no serial is reached
    // by path without one.
    if (why && !usb.serial.empty() && !name.bySerial)
      why->push_back(
          name.Inst() + " at " + usb.path + " is reached by its path, not its serial '" + usb.serial +
          "': " + (twice ? "another generator has the same serial" : "it cannot stand in a resource string"));
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> ResourceStrings(const InstrumentName& name, const std::string& host, Transports transports,
                                         std::uint16_t rawPort) {
  std::vector<std::string> resources;
  // The device part is the serial when bySerial and the path otherwise. The path is empty for a
  // name not yet bound to a generator, and then that string is skipped.
  const std::string device = name.bySerial ? name.usb.serial : name.usb.path;
  if (transports.vxi11) {
    if (name.number == 0) resources.push_back("TCPIP::" + host + "::INSTR");
    resources.push_back("TCPIP::" + host + "::" + name.Inst() + "::INSTR");
    if (!device.empty()) resources.push_back("TCPIP::" + host + "::" + device + "::INSTR");
  }
  // Example: number 1 on host bench with HiSLIP on 4881 gives "TCPIP::bench::hislip1,4881::INSTR";
  // on 4880 the ",4881" part is left out.
  if (transports.hislip != 0)
    resources.push_back("TCPIP::" + host + "::hislip" + std::to_string(name.number) +
                        (transports.hislip == 4880 ? "" : "," + std::to_string(transports.hislip)) + "::INSTR");
  if (rawPort != 0) resources.push_back("TCPIP::" + host + "::" + std::to_string(rawPort) + "::SOCKET");
  return resources;
}

}  // namespace ondix::device
