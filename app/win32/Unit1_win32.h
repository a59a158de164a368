// The program's one window on Windows, and the way its event handlers report errors.
#pragma once

#include <windows.h>

#include <functional>

#include "protocol/link.h"

namespace ondix {

// Runs an event handler: an error that leaves it is shown in the error box (owned by `owner`)
// and the program goes on.
void RunHandler(HWND owner, const std::function<void()>& handler);

// Creates Form1 over `link`, which reads the generator before the window is first shown, and runs
// the message loop until the window is closed.
void RunForm1(HINSTANCE instance, Link& link);

}  // namespace ondix
