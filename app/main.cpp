/*
 * Runs the one window over the process link until its event loop ends; any error that escapes is
 * shown, and the exit code stays 0.
 */
#include <exception>

#include "app/Unit1.h"
#include "app/application.h"
#include "app/error_display.h"
#include "link/usb_link.h"

int main(int argc, char** argv) {
  ondix::Application application(argc, argv);
  try {
    ondix::TForm1 Form1(ondix::ProcessLink());
    Form1.show();
    application.exec();
  } catch (const std::exception& e) {
    ondix::ShowError(e.what());
  } catch (...) {
    ondix::ShowError("");
  }
  return 0;
}
