// The attributes of an Ondix1Generator device, one row each: what Tango is told of it (type,
// access, unit, format, limits, description, labels). The device reads and writes each by its row.
#pragma once

#include <string>
#include <vector>

namespace ondix::tango {

struct AttributeRow {
  const char* name;
  long type;
  bool writable;
  const char* unit;
  const char* format;
  const char* min;
  const char* max;
  const char* description;
  std::vector<std::string> labels = {};  // of an enumeration
  long maxLength = 0;                    // of a spectrum
};

const std::vector<AttributeRow>& AttributeTable();

}  // namespace ondix::tango
