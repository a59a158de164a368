// Writes the instrument's SCPI reference from its own command table, so that the two cannot
// disagree: as a manual page, ondix1-scpi(7), or as plain text for the Windows package.
// Usage: ondix1-scpi-reference man|text VERSION > FILE
#include <cstdio>
#include <string>

#include "scpi/reference.h"

int main(int argc, char** argv) {
  const std::string format = argc > 1 ? argv[1] : "man";
  const std::string version = argc > 2 ? argv[2] : "0";
  std::string text;
  if (format == "man")
    text = ondix::scpi::ManualReference(version);
  else if (format == "text")
    text = ondix::scpi::TextReference(version);
  else
    return std::fprintf(stderr, "usage: %s man|text VERSION\n", argv[0]), 2;
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
