// The link's debug log: every exchange and every library failure, one line each. Off unless a
// front end installs a logger (the window maps it to a logging category, the tool to -v).
#pragma once

#include <string>

namespace ondix {

class LinkLogger {
 public:
  virtual ~LinkLogger() = default;
  virtual bool Enabled() const = 0;
  virtual void Write(const std::string& line) = 0;
};

// Process-wide; null switches the log off. The logger must outlive every link.
void SetLinkLogger(LinkLogger* logger);

// The logger when one is installed and enabled, else null: callers format nothing otherwise.
LinkLogger* ActiveLinkLogger();

}  // namespace ondix
