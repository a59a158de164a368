// ondix1.exe: the window program on Windows.
// windows.h first: what follows builds on it.
#include <windows.h>

#include <commctrl.h>

#include "app/win32/Unit1_win32.h"
#include "link/usb_link.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  // Whatever escapes is shown like an error of an event handler, and the program still ends well.
  ondix::RunHandler(nullptr, [instance] { ondix::RunForm1(instance, ondix::ProcessLink()); });
  return 0;
}
