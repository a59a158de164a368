#include "app/application.h"

#include <exception>

#include "app/error_display.h"

namespace ondix {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  // Not the display name: Qt would append that to every window caption.
  setApplicationName(ApplicationTitle);
  setDesktopFileName("ondix1");
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowError(e.what());
  } catch (...) {
    ShowError("");
  }
  return false;
}

}  // namespace ondix
