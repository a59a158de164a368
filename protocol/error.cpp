/*
 * Builds Device errors with fault General and the diagnosis kept; without a message, its English
 * description is used.
 */
#include "protocol/error.h"

#include "protocol/diagnosis.h"

namespace ondix {

Error DeviceError(const Diagnosis& why) { return DeviceError(why, DescribeDiagnosis(why)); }

Error DeviceError(const Diagnosis& why, const std::string& message) {
  return Error(ErrorCategory::Device, message, Fault::General, why);
}

}  // namespace ondix
