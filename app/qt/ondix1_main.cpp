#include "app/qt/Unit1.h"
#include "app/qt/application.h"
#include "app/qt/error_display.h"
#include "app/qt/usb_debug_log.h"
#include "link/usb_link.h"

int main(int argc, char** argv) {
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
