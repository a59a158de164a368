// The link's debug log as the Qt logging category "ondix1.usb": off unless switched on, e.g.
// QT_LOGGING_RULES="ondix1.usb.debug=true".
#pragma once

#include <QLoggingCategory>

#include "link/link_log.h"

namespace ondix {

Q_DECLARE_LOGGING_CATEGORY(lcUsb)

class UsbDebugLog final : public LinkLogger {
 public:
  bool Enabled() const override { return lcUsb().isDebugEnabled(); }
  void Write(const std::string& line) override { qCDebug(lcUsb).noquote() << QString::fromStdString(line); }
};

}  // namespace ondix
