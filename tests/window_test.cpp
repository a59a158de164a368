// The window against a scripted link, headless.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "app/form/window_sequences.h"
#include "app/qt/Unit1.h"
#include "app/qt/application.h"
#include "app/qt/error_display.h"
#include "fake_link.h"

using namespace ondix;
using namespace ondix::testing;

namespace {

// One call the error display received, recorded by the hook that init installs.
struct Shown {
  QString caption, message;
};

// A link whose open fails the way no link should: by throwing.
class ThrowingLink : public FakeLink {
 public:
  // Fails by throwing instead of reporting through a diagnosis. This tests that the window catches
  // an error raised while it starts.
  void OpenUsbLink() override { throw std::runtime_error("link broke"); }
};

}  // namespace

// QtTest calls init before each private slot and cleanup after it. The members declared before the
// slots are helpers, not tests.
class WindowTest : public QObject {
  Q_OBJECT

 private:
  // Every error the window tried to show during the current test, in the order shown.
  std::vector<Shown> shown;
  // The display that was in place before init. cleanup puts it back, and theRealErrorBox uses it.
  ErrorDisplay saved;
  ClockIndexGuard guard;

  // A window over `link`, shown and active as after start.
  std::unique_ptr<TForm1> Open(Link& link) {
    auto form = std::make_unique<TForm1>(link);
    form->show();
    form->activateWindow();
    // The focus and key tests need an active window. A failure here only warns, and the test's own
    // checks then fail.
    if (!QTest::qWaitForWindowActive(form.get())) qWarning("window not active");
    return form;
  }

  // Opened on a 100 MHz generator holding 0 Hz, ready to record what a setting sends.
  std::unique_ptr<TForm1> OpenReadyToSet(FakeLink& link) {
    link.replies = GeneratorReplies('d', {0, 0, 0, 0});
    auto form = Open(link);
    // Five acknowledgements, one for each packet a setting sends. Clearing sent leaves only the
    // setting's packets for the test to check.
    link.replies = Acknowledgements(5);
    link.sent.clear();
    return form;
  }

  // Keeps only the packets whose first byte is CmdSetWord, in the order they were sent.
  static std::vector<std::vector<std::uint8_t>> SetWordPackets(const FakeLink& link) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto& p : link.sent)
      if (p.bytes[0] == CmdSetWord) packets.push_back(p.bytes);
    return packets;
  }

 private slots:
  void init() {
    shown.clear();
    ClockIndex = 0;
    // Records captions and messages instead of opening a message box, so no test blocks on a modal
    // dialog.
    saved = SetErrorDisplay([this](const QString& caption, const QString& message) {
      shown.push_back({caption, message});
    });
  }
  void cleanup() { SetErrorDisplay(saved); }

  void startShowsWhatTheGeneratorHolds_data() {
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("frequency");
    QTest::newRow("100 MHz") << int('d') << "100 MHz"
                             << "0";
    QTest::newRow("80 MHz") << int('P') << "80 MHz"
                            << "1000000";
    QTest::newRow("unknown code") << 0x41 << "Нет связи"
                                  << "0";
    // -1 gives the link no replies at all, which is the no-link case.
    QTest::newRow("no link") << -1 << "Нет связи"
                             << "0";
  }
  void startShowsWhatTheGeneratorHolds() {
    QFETCH(int, model);
    QFETCH(QString, status);
    QFETCH(QString, frequency);
    FakeLink link;
    if (model == 'd') link.replies = GeneratorReplies('d', {0, 0, 0, 0});
    if (model == 'P') link.replies = GeneratorReplies('P', {0x38, 0x33, 0x33, 0x03});
    if (model == 0x41) link.replies = {Answer({0x41, 0, 0, 0})};
    TForm1 form(link);
    // The window is never shown here. This checks that the reading and the single open already
    // happen in the constructor.
    QVERIFY(!form.isVisible());
    QCOMPARE(link.opens, 1);
    QCOMPARE(form.Label1->text(), status);
    QCOMPARE(form.Edit1->text(), frequency);
    QCOMPARE(form.Label1->pos(), QPoint(160, 72));
    QCOMPARE(form.Label1->size(), form.Label1->sizeHint());             // sized to its text
    // The tooltip is empty exactly when the status is not the no-link text.
    QCOMPARE(form.Label1->toolTip().isEmpty(), status != "Нет связи");  // a reason only for no link
    QVERIFY(shown.empty());
  }

  void windowHasTheDesignedLook() {
    FakeLink link;
    TForm1 form(link);
    QCOMPARE(form.windowTitle(), QString("Ondix-1 (ondix.example)"));
    QCOMPARE(form.Button1->text(), QString("Установить"));
    QCOMPARE(form.Label5->text(), QString("Герц"));
    QCOMPARE(form.Button1->geometry(), QRect(32, 64, 81, 25));
    QCOMPARE(form.Edit1->pos(), QPoint(32, 16));
    QCOMPARE(form.Edit1->width(), 145);
    QCOMPARE(form.Label5->pos(), QPoint(192, 20));
    QCOMPARE(form.pos(), QPoint(219, 196));
    QCOMPARE(form.font().family(), QString("MS Sans Serif"));
    QCOMPARE(form.font().pixelSize(), 11);
    QCOMPARE(form.Edit1->font().pixelSize(), 13);
    QVERIFY(form.Edit1->font().bold());
    QCOMPARE(form.Button1->font().pixelSize(), 11);
    QVERIFY(form.Button1->isDefault());
  }

  void windowCannotBeResized() {
    FakeLink link;
    auto form = Open(link);
    // The size is fixed: the minimum and maximum equal it, and the resize below has no effect.
    QCOMPARE(form->size(), QSize(255, 106));
    QCOMPARE(form->minimumSize(), QSize(255, 106));
    QCOMPARE(form->maximumSize(), QSize(255, 106));
    form->resize(400, 300);
    QCOMPARE(form->size(), QSize(255, 106));
    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
  }

  void focusStartsOnTheButtonAndTabSelectsTheField() {
    FakeLink link(GeneratorReplies('d', {0xC5, 0xA7, 0, 0}));
    auto form = Open(link);
    QCOMPARE(QApplication::focusWidget(), form->Button1);
    // Tabbing into the field selects all its text. A mouse click later places the caret without
    // any selection.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->Edit1);
    QCOMPARE(form->Edit1->selectedText(), QString("1000"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), form->Button1);
    QTest::mouseClick(form->Edit1, Qt::LeftButton, {}, QPoint(10, 5));
    QCOMPARE(QApplication::focusWidget(), form->Edit1);
    QVERIFY(!form->Edit1->hasSelectedText());
  }

  void enterPressesTheButtonFromAnywhere_data() {
    QTest::addColumn<bool>("fromField");
    QTest::addColumn<int>("key");
    QTest::newRow("Return on the button") << false << int(Qt::Key_Return);
    QTest::newRow("Return in the field") << true << int(Qt::Key_Return);
    QTest::newRow("keypad Enter in the field") << true << int(Qt::Key_Enter);
  }
  void enterPressesTheButtonFromAnywhere() {
    QFETCH(bool, fromField);
    QFETCH(int, key);
    FakeLink link;
    auto form = OpenReadyToSet(link);
    form->Edit1->setText("1000");
    QWidget* target = fromField ? static_cast<QWidget*>(form->Edit1) : form->Button1;
    target->setFocus();
    // Keypad Enter comes with KeypadModifier. The window is expected to take it the same as
    // Return.
    const auto modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);
    // A press sends five packets, and exactly one of them sets the word. The status keeps the
    // model read at the start.
    QCOMPARE(link.sent.size(), size_t(5));
    QCOMPARE(SetWordPackets(link), (std::vector<std::vector<std::uint8_t>>{{0x01, 0xC5, 0xA7, 0x00, 0x00}}));
    QCOMPARE(form->Label1->text(), QString("100 MHz"));
  }

  void modifiedEnterAndEscapeDoNothing_data() {
    QTest::addColumn<bool>("fromField");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    for (const bool field : {false, true}) {
      const char* where = field ? " in the field" : " on the button";
      QTest::newRow(qPrintable(QString("Shift+Enter") + where))
          << field << int(Qt::Key_Return) << int(Qt::ShiftModifier);
      QTest::newRow(qPrintable(QString("Ctrl+Enter") + where))
          << field << int(Qt::Key_Return) << int(Qt::ControlModifier);
      QTest::newRow(qPrintable(QString("Alt+Enter") + where)) << field << int(Qt::Key_Return) << int(Qt::AltModifier);
      QTest::newRow(qPrintable(QString("Escape") + where)) << field << int(Qt::Key_Escape) << int(Qt::NoModifier);
    }
  }
  void modifiedEnterAndEscapeDoNothing() {
    QFETCH(bool, fromField);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    FakeLink link;
    auto form = OpenReadyToSet(link);
    QWidget* target = fromField ? static_cast<QWidget*>(form->Edit1) : form->Button1;
    target->setFocus();
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY(link.sent.empty());
    // Escape would close a plain QDialog. The window stays visible here, and result() keeps its
    // starting value.
    QVERIFY(form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Rejected));
  }

  void refusedTextsAreShownAndSendNothing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("letters") << "12a"
                             << "'12a' is not a valid integer value.";
    QTest::newRow("empty") << ""
                           << "'' is not a valid integer value.";
    QTest::newRow("out of range") << "50000000"
                                  << "'50000000' is outside the range 0 to 49999991 Hz.";
    QTest::newRow("negative") << "-5"
                              << "'-5' is outside the range 0 to 49999991 Hz.";
  }
  void refusedTextsAreShownAndSendNothing() {
    QFETCH(QString, text);
    QFETCH(QString, message);
    FakeLink link;
    auto form = OpenReadyToSet(link);
    form->Edit1->setText(text);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // Each refused press shows exactly one message under the window's short caption. It sends
    // nothing and leaves both the status and the typed text unchanged.
    QCOMPARE(shown.size(), size_t(1));
    QCOMPARE(shown[0].caption, QString("Ondix-1"));
    QCOMPARE(shown[0].message, message);
    QVERIFY(link.sent.empty());
    QCOMPARE(form->Label1->text(), QString("100 MHz"));
    QCOMPARE(form->Edit1->text(), text);
  }

  void anErrorFromFormCreateIsShownBeforeTheWindowOpens() {
    ThrowingLink link;
    bool visibleWhenShown = true;
    // Replaces the hook from init for this test only. When the error is shown, it records whether
    // any top-level widget is already visible. cleanup still restores saved.
    SetErrorDisplay([&](const QString&, const QString& message) {
      shown.push_back({"", message});
      visibleWhenShown = false;
      for (QWidget* w : QApplication::topLevelWidgets()) visibleWhenShown |= w->isVisible();
    });
    auto form = Open(link);
    QCOMPARE(shown.size(), size_t(1));
    // The message gets a full stop added, the same rule fullStopRule checks.
    QCOMPARE(shown[0].message, QString("link broke."));
    QVERIFY(!visibleWhenShown);
    QVERIFY(form->isVisible());
    // The label keeps its starting "0" because the reading never ran.
    QCOMPARE(form->Label1->text(), QString("0"));
  }

  void anErrorLeavingAnEventHandlerIsShownByTheApplication() {
    struct Thrower : QObject {
      bool event(QEvent*) override { throw std::runtime_error("handler failed"); }
    } thrower;
    QEvent event(QEvent::User);
    // The exception leaves event(). Application is expected to catch it and pass it to the error
    // display with a full stop added.
    QCoreApplication::sendEvent(&thrower, &event);
    QCOMPARE(shown.size(), size_t(1));
    QCOMPARE(shown[0].message, QString("handler failed."));
  }

  void fullStopRule() {
    // A full stop is added unless the text is empty or already ends in a full stop, a closing
    // parenthesis or a quote. Cyrillic text gets one too.
    QCOMPARE(WithFullStop(""), std::string(""));
    QCOMPARE(WithFullStop("value"), std::string("value."));
    QCOMPARE(WithFullStop("done."), std::string("done."));
    QCOMPARE(WithFullStop("(a)"), std::string("(a)"));
    QCOMPARE(WithFullStop("'x'"), std::string("'x'"));
    QCOMPARE(WithFullStop("связи"), std::string("связи."));
  }

  // Each reason behind "Нет связи" has a tooltip of its own, with what to do where there is
  // something; the clock itself has none.
  void theStatusTooltipSaysWhyThereIsNoLink_data() {
    QTest::addColumn<int>("cause");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no library") << int(LinkCause::NoLibrary) << "libusb-1.0-0";
    QTest::newRow("none attached") << int(LinkCause::NoGenerator) << "Подключите генератор";
    QTest::newRow("access denied") << int(LinkCause::AccessDenied) << "70-ondix1.rules";
    QTest::newRow("busy") << int(LinkCause::Busy) << "Закройте другую программу";
    QTest::newRow("unplugged") << int(LinkCause::Unplugged) << "был отключён";
    QTest::newRow("no answer") << int(LinkCause::NoAnswer) << "не ответил вовремя";
    QTest::newRow("bad answer") << int(LinkCause::BadAnswer) << "не удалось разобрать";
  }
  void theStatusTooltipSaysWhyThereIsNoLink() {
    QFETCH(int, cause);
    QFETCH(QString, expected);
    FakeLink link;
    // The tooltip is expected to hold the cause's own advice plus the failing call and its error,
    // joined as "call: error".
    link.diagnosis = {LinkCause(cause), "libusb_call", "LIBUSB_ERROR_X", 0};
    TForm1 form(link);
    QCOMPARE(form.Label1->text(), QString("Нет связи"));
    QVERIFY2(form.Label1->toolTip().contains(expected), qPrintable(form.Label1->toolTip()));
    QVERIFY(form.Label1->toolTip().contains("libusb_call: LIBUSB_ERROR_X"));
  }

  void theTooltipNamesAnUnknownModelAndFollowsTheLink() {
    FakeLink foreign({Answer({0x41, 0, 0, 0})});
    TForm1 unknown(foreign);
    QVERIFY2(unknown.Label1->toolTip().contains("0x41"), qPrintable(unknown.Label1->toolTip()));

    FakeLink link;
    auto form = OpenReadyToSet(link);
    QCOMPARE(form->Label1->toolTip(), QString());
    // Only one reply, for the set-word packet. The next exchange then fails with the Unplugged
    // diagnosis, and the status and tooltip switch to no link.
    link.replies = {Answer({1, 0, 0, 0})};  // lost after the set-word packet
    link.diagnosis = {LinkCause::Unplugged, "libusb_bulk_transfer", "LIBUSB_ERROR_NO_DEVICE", 0};
    form->Button1->click();
    QCOMPARE(form->Label1->text(), QString("Нет связи"));
    QVERIFY(form->Label1->toolTip().contains("был отключён"));
  }

  void withoutAModelCodeAPressSendsNothing() {
    // The first exchange fails, so no model code is read. Later presses send nothing even with
    // acknowledgements queued.
    FakeLink link(std::deque<Reply>{{ExchangeFailed, {}}});
    link.diagnosis = {LinkCause::NoAnswer, "libusb_bulk_transfer", "LIBUSB_ERROR_TIMEOUT", 0};
    auto form = Open(link);
    link.replies = Acknowledgements(5);
    link.sent.clear();
    form->Edit1->setText("1000000");
    form->Button1->click();
    QVERIFY(link.sent.empty());
    QCOMPARE(form->Label1->text(), QString("Нет связи"));
  }

  void theRealErrorBox() {
    // Restores the real display for this test, so ShowError opens an actual message box.
    SetErrorDisplay(saved);
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // The zero-delay timer fires inside the modal box's own event loop. It records the box and
    // clicks OK, which lets ShowError return.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // If no modal box is up at that moment, the fields stay empty and the comparisons below
      // fail.
      if (box == nullptr) return;
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = box->standardButtons();
      box->button(QMessageBox::Ok)->click();
    });
    ShowError("'12a' is not a valid integer value");
    QCOMPARE(title, QString("Ondix-1"));
    QCOMPARE(text, QString("'12a' is not a valid integer value."));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  }
};

int main(int argc, char** argv) {
  // Set before Application is made, so the tests run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  Application app(argc, argv);
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
