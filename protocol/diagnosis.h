// What each cause of a missing link means to the user, and what they can do about it.
#pragma once

#include <string>

#include "protocol/link.h"

namespace ondix {

enum class Language { English, Russian };

struct Explanation {
  std::string reason;  // what is wrong, one sentence without a final full stop
  std::string remedy;  // the one thing the user can do, or empty
};

Explanation Explain(const Diagnosis& diagnosis, Language language);

// The generator is not there for this program (unplugged, never attached, held by another, no
// library or no access), as opposed to there but failing to answer.
bool MeansMissing(LinkCause cause);

// The library call that failed with the library's name of its error, "libusb_open:
// LIBUSB_ERROR_ACCESS"; empty when no call failed.
std::string FailedCall(const Diagnosis& diagnosis);

// The reason, the remedy and the failed call in one line, e.g. for a log or standard error.
std::string DescribeDiagnosis(const Diagnosis& diagnosis, Language language = Language::English);

}  // namespace ondix
