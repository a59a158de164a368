/*
 * Builds the Qt window from the shared design values and passes its events to FormLogic. The
 * constructor lays out the widgets and then runs FormCreate inside RunHandler, so the generator is
 * read before the window is first shown. Button clicks go through RunHandler to Button1Click. Both
 * handlers copy the widget texts into strings, let FormLogic change them and write them back;
 * SetStatusText also refreshes the tooltip. Enter and Escape are caught both by the window and by
 * an event filter on the button.
 */
#include "app/qt/Unit1.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/form/form_design.h"
#include "app/form/window_sequences.h"
#include "app/qt/error_display.h"

namespace ondix {

namespace {

QFont DesignFont(int pixelHeight, bool bold) {
  QFont font(QString::fromUtf8(design::FontName));
  // The size is set in pixels, not points, so the design's pixel heights are used as they stand.
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

// A label keeps its left and top edges and takes the size of its text.
QLabel* AutoSizeLabel(const char* text, const design::Box& box, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->move(box.left, box.top);
  label->adjustSize();
  return label;
}

void Place(QWidget* widget, const design::Box& box, int height) {
  widget->setGeometry(box.left, box.top, box.width, height);
}

}  // namespace

TForm1::TForm1(Link& link, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint),
      logic_(link) {
  setWindowTitle(QString::fromStdString(WindowCaption()));
  setFont(DesignFont(design::FontPixels, false));
  setFixedSize(design::ClientWidth, design::ClientHeight);
  move(design::WindowLeft, design::WindowTop);

  Button1 = new QPushButton(QString::fromUtf8(design::Button1Text), this);
  Place(Button1, design::Button1, design::Button1.height);
  Button1->setDefault(true);

  Edit1 = new QLineEdit(QString::fromUtf8(design::InitialText), this);
  Edit1->setFont(DesignFont(design::EditFontPixels, true));
  // The height comes from the size hint, so it follows the bold 13-pixel font rather than the
  // design's 24.
  Place(Edit1, design::Edit1, Edit1->sizeHint().height());

  Label1 = AutoSizeLabel(design::InitialText, design::Label1, this);
  Label5 = AutoSizeLabel(design::Label5Text, design::Label5, this);

  // The button comes before Edit1 in the tab order, and the focus starts on the button.
  setTabOrder(Button1, Edit1);
  Button1->setFocus();
  // The filter lets HandleKey see keys sent to the button before the button acts on them.
  Button1->installEventFilter(this);
  connect(Button1, &QPushButton::clicked, this, [this] { RunHandler([this] { Button1Click(); }); });

  // This runs last, once all widgets exist, because FormCreate reads and writes Edit1 and Label1.
  RunHandler([this] { FormCreate(); });
}

void TForm1::SetStatusText(const std::string& text) {
  Label1->setText(QString::fromStdString(text));
  Label1->adjustSize();
  // The tip is read after logic_ has run, so it matches the diagnosis behind the text just set.
  Label1->setToolTip(QString::fromStdString(logic_.StatusTip()));
}

void TForm1::FormCreate() {
  // Starting from the shown texts means whatever Create leaves alone stays as it was; for example,
  // Edit1 keeps "0" when the stored word is not read.
  std::string status = Label1->text().toStdString();
  std::string frequency = Edit1->text().toStdString();
  const auto show = [&] {
    SetStatusText(status);
    Edit1->setText(QString::fromStdString(frequency));
  };
  try {
    logic_.Create(status, frequency);
  } catch (...) {
    show();  // the window opens with the texts set so far
    // Rethrown so that the RunHandler around the constructor's call shows the error.
    throw;
  }
  show();
}

void TForm1::Button1Click() {
  std::string status = Label1->text().toStdString();
  // A throw from Press comes before the status changes, so the label keeps its text and RunHandler
  // shows the error.
  logic_.Press(Edit1->text().toStdString(), status);
  SetStatusText(status);
}

// Enter presses the button wherever the focus is, unless Shift, Ctrl or Alt is held; Escape
// does nothing (a dialog would close on it).
bool TForm1::HandleKey(QKeyEvent* event) {
  // Returning true marks Escape as handled, so QDialog never sees it.
  if (event->key() == Qt::Key_Escape) return true;
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return false;
  const Qt::KeyboardModifiers held = event->modifiers();
  // An Enter with a modifier is still consumed, only without a click.
  if (EnterPressesButton(held & Qt::ShiftModifier, held & Qt::ControlModifier, held & Qt::AltModifier))
    Button1->click();
  return true;
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  if (!HandleKey(event)) QDialog::keyPressEvent(event);
}

// The button takes Enter itself, modifiers or not, before the window sees it.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Button1 && event->type() == QEvent::KeyPress && HandleKey(static_cast<QKeyEvent*>(event))) return true;
  return QDialog::eventFilter(watched, event);
}

}  // namespace ondix
