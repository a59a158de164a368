/*
 * Defines the category "ondix1.usb" at QtInfoMsg, so its debug messages stay off by default.
 */
#include "app/qt/usb_debug_log.h"

namespace ondix {

Q_LOGGING_CATEGORY(lcUsb, "ondix1.usb", QtInfoMsg)

}  // namespace ondix
