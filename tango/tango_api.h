// Tango's C++ API: <tango/tango.h> from Tango 10 on (Debian 13), whose pkg-config names only the
// system's include folder; <tango.h> in Tango 9 (Debian 12).
#pragma once

#if __has_include(<tango/tango.h>)
#include <tango/tango.h>
#else
#include <tango.h>
#endif
