#include "app/qt/Unit1.h"
#include "app/qt/application.h"
#include "app/qt/error_display.h"
#include "app/qt/usb_debug_log.h"
#include "link/usb_link.h"

#include <cstring>
#include <iostream>

#ifndef ONDIX_VERSION
#define ONDIX_VERSION "0"
#endif

int main(int argc, char** argv) {
  // Asked before any window or display is opened.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) return std::cout << "ondix1 " ONDIX_VERSION "\n", 0;
    if (std::strcmp(argv[i], "--help") == 0)
      return std::cout << "Usage: ondix1\nSets the output frequency of an Ondix-1 DDS generator in a window.\n"
                          "  --version  show the version and exit\n  --help     show this help and exit\n",
             0;
  }
  ondix::Application application(argc, argv);
  static ondix::UsbDebugLog usbLog;
  ondix::SetLinkLogger(&usbLog);
  // Whatever escapes is shown like an error of an event handler, and the program still ends well.
  ondix::RunHandler([&] {
    ondix::TForm1 Form1(ondix::ProcessLink());
    Form1.show();
    application.exec();
  });
  return 0;
}
