/*
 * Keeps one replaceable error display and routes every shown error through it. ShowError adds the
 * full stop and the title as caption. RunHandler catches whatever a handler throws and passes it
 * to ShowError.
 */
#include "app/qt/error_display.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

namespace ondix {

namespace {

ErrorDisplay& CurrentDisplay() {
  // A function-local static is made on first use, so SetErrorDisplay works even when it is the
  // first call.
  static ErrorDisplay display = ShowErrorBox;
  return display;
}

}  // namespace

ErrorDisplay SetErrorDisplay(ErrorDisplay display) { return std::exchange(CurrentDisplay(), std::move(display)); }

void ShowError(const std::string& message) {
  CurrentDisplay()(QString::fromUtf8(ApplicationTitle), QString::fromStdString(WithFullStop(message)));
}

void RunHandler(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowError(e.what());
  } catch (...) {
    // An exception not derived from std::exception has no text, and WithFullStop leaves the empty
    // message empty.
    ShowError("");
  }
}

void ShowErrorBox(const QString& caption, const QString& message) {
  QWidget* const active = QApplication::activeWindow();
  QMessageBox box(QMessageBox::Critical, caption, message, QMessageBox::Ok, active);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
  // Activation goes back to the window that had it before the box.
  if (active != nullptr) active->activateWindow();
}

}  // namespace ondix
