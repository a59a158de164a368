#pragma once

#include <QApplication>

namespace ondix {

// The application object: titled "Ondix-1", and no error leaves an event handler through
// Qt's event loop; it is shown and the program goes on.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace ondix
