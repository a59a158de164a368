// The program's one window: frequency field, unit label, set button and status label.
#pragma once

#include <QDialog>

#include "app/form/form_logic.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QKeyEvent;

namespace ondix {

class TForm1 : public QDialog {
  Q_OBJECT

 public:
  // Reads the generator over `link` (FormCreate) before the window is first shown.
  explicit TForm1(Link& link, QWidget* owner = nullptr);

  QPushButton* Button1;
  QLineEdit* Edit1;
  QLabel* Label1;
  QLabel* Label5;

  void FormCreate();
  void Button1Click();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool HandleKey(QKeyEvent* event);
  void SetStatusText(const std::string& text);

  FormLogic logic_;
};

}  // namespace ondix
