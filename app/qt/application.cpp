#include "app/qt/application.h"

#include "app/qt/error_display.h"

namespace ondix {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  // Not the display name: Qt would append that to every window caption.
  setApplicationName(ApplicationTitle);
  setDesktopFileName("ondix1");
}

bool Application::notify(QObject* receiver, QEvent* event) {
  bool handled = false;
  RunHandler([&] { handled = QApplication::notify(receiver, event); });
  return handled;
}

}  // namespace ondix
