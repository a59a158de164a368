// The program's one window on Windows: the dialog resource IDD_FORM1, on the same behaviour as
// the Qt window (FormLogic) and the same layout (form_design.h).
// windows.h first: what follows builds on it.
#include <windows.h>

#include <commctrl.h>

#include <exception>
#include <functional>
#include <string>

#include "app/form/conversion_error.h"
#include "app/form/form_design.h"
#include "app/form/form_logic.h"
#include "app/win32/Unit1_win32.h"
#include "app/win32/resource.h"

namespace ondix {

namespace {

std::wstring Wide(const std::string& utf8) {
  // Empty input returns at once, because the conversion calls cannot take a zero length.
  if (utf8.empty()) return {};
  // The first call, given no buffer, returns the length in UTF-16 units; the second fills a string
  // of exactly that size.
  std::wstring wide(
      static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0)),
      L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                      static_cast<int>(wide.size()));
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  // Uses the same two calls as Wide: the UTF-8 byte count is measured first, then filled.
  std::string utf8(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                                                nullptr, 0, nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                      static_cast<int>(utf8.size()), nullptr, nullptr);
  return utf8;
}

std::wstring TextOf(HWND control) {
  // The buffer has one extra unit for the terminating null that GetWindowTextW writes; the string
  // is then cut to the count it copied.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

// An application-modal error box captioned with the application title; the focus goes back to
// where it was.
void ShowError(HWND owner, const std::string& message) {
  // The message box takes the focus, so it is put back afterwards.
  HWND focus = GetFocus();
  MessageBoxW(owner, Wide(WithFullStop(message)).c_str(), Wide(ApplicationTitle).c_str(),
              MB_OK | MB_ICONERROR | MB_APPLMODAL);
  if (focus != nullptr) SetFocus(focus);
}

}  // namespace

// Every exception a handler throws is caught here, so none leaves the window procedure; `owner`
// becomes the box's owner window.
void RunHandler(HWND owner, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowError(owner, e.what());
  } catch (...) {
    ShowError(owner, "");
  }
}

class TForm1 {
 public:
  explicit TForm1(Link& link) : logic_(link) {}
  // editFont_ is created in Initialise and set on Edit1; the form deletes it.
  ~TForm1() {
    if (editFont_ != nullptr) DeleteObject(editFont_);
  }

  HWND Handle = nullptr;
  HWND Button1 = nullptr, Edit1 = nullptr, Label1 = nullptr, Label5 = nullptr;

  void FormCreate() {
    // Starts from the texts Initialise set, so whatever Create leaves alone stays "0".
    std::string status = Utf8(TextOf(Label1)), frequency = Utf8(TextOf(Edit1));
    try {
      logic_.Create(status, frequency);
    } catch (...) {
      Show(status, frequency);  // the window opens with the texts set so far
      throw;
    }
    Show(status, frequency);
  }

  void Button1Click() {
    std::string status = Utf8(TextOf(Label1));
    logic_.Press(Utf8(TextOf(Edit1)), status);
    SetStatusText(status);
  }

  static INT_PTR CALLBACK Procedure(HWND dialog, UINT message, WPARAM w, LPARAM l) {
    // This is null until WM_INITDIALOG stores the pointer passed to CreateDialogParamW.
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
      case WM_INITDIALOG:
        form = reinterpret_cast<TForm1*>(l);
        SetWindowLongPtrW(dialog, DWLP_USER, l);
        form->Initialise(dialog);
        // FormCreate before the window is first shown; an error from it is shown first.
        RunHandler(nullptr, [form] { form->FormCreate(); });
        SetFocus(form->Button1);
        return FALSE;  // the focus is set
      case WM_COMMAND:
        // The dialog owns the error box here, so the box is modal over it.
        if (LOWORD(w) == IDC_BUTTON1 && HIWORD(w) == BN_CLICKED) RunHandler(dialog, [form] { form->Button1Click(); });
        return TRUE;  // IDCANCEL, Escape's, does nothing
      // The close box destroys the dialog; WM_DESTROY then posts WM_QUIT, which ends the loop in
      // RunForm1.
      case WM_CLOSE: DestroyWindow(dialog); return TRUE;
      case WM_DESTROY: PostQuitMessage(0); return TRUE;
      default: return FALSE;
    }
  }

 private:
  // Design pixels assume 96 per inch: at 144 dpi, 32 becomes MulDiv(32, 144, 96) = 48, rounded.
  int Scaled(int pixels) const { return MulDiv(pixels, dpi_, 96); }

  void Place(HWND control, const design::Box& box, int width, int height) const {
    // Only the position is scaled here; the caller passes width and height already scaled or
    // measured.
    SetWindowPos(control, nullptr, Scaled(box.left), Scaled(box.top), width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // A label keeps its left and top edges and takes the size of its text.
  void FitLabel(HWND label, const design::Box& box) const {
    HDC dc = GetDC(label);
    // The label's own font must be selected, or the extent would be measured in the DC's default
    // font.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0)));
    const std::wstring text = TextOf(label);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    // The old font is restored before the DC is released.
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    Place(label, box, size.cx, size.cy);
  }

  void Initialise(HWND dialog) {
    Handle = dialog;
    Button1 = GetDlgItem(dialog, IDC_BUTTON1);
    Edit1 = GetDlgItem(dialog, IDC_EDIT1);
    Label1 = GetDlgItem(dialog, IDC_LABEL1);
    Label5 = GetDlgItem(dialog, IDC_LABEL5);
    HDC screen = GetDC(nullptr);
    // The screen's vertical dots per inch, which every Scaled value uses.
    dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);

    SetWindowTextW(dialog, Wide(WindowCaption()).c_str());
    // The client size is scaled, then AdjustWindowRectEx widens it to the frame the dialog's
    // styles need, so the client area comes out at the design size.
    RECT frame{0, 0, Scaled(design::ClientWidth), Scaled(design::ClientHeight)};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
    SetWindowPos(dialog, nullptr, Scaled(design::WindowLeft), Scaled(design::WindowTop), frame.right - frame.left,
                 frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);

    // Edit1's own font: MS Sans Serif, 13 pixels, bold; its height follows the font.
    editFont_ = CreateFontW(-Scaled(design::EditFontPixels), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, RUSSIAN_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH,
                            Wide(design::FontName).c_str());
    // Edit1 only uses this font, so it is deleted in ~TForm1 and not by the control.
    SendMessageW(Edit1, WM_SETFONT, reinterpret_cast<WPARAM>(editFont_), FALSE);
    SetWindowTextW(Edit1, Wide(design::InitialText).c_str());
    TEXTMETRICW metrics{};
    HDC dc = GetDC(Edit1);
    HGDIOBJ old = SelectObject(dc, editFont_);
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(Edit1, dc);
    // Font height, plus both sunken edges, plus 4 pixels: tmHeight 16 and SM_CYEDGE 2 give 24.
    const int editHeight = metrics.tmHeight + 2 * GetSystemMetrics(SM_CYEDGE) + 4;
    // Edit1's height alone ignores the design box, so that it follows its font.
    Place(Edit1, design::Edit1, Scaled(design::Edit1.width), editHeight);
    Place(Button1, design::Button1, Scaled(design::Button1.width), Scaled(design::Button1.height));
    SetWindowTextW(Button1, Wide(design::Button1Text).c_str());
    SetWindowTextW(Label5, Wide(design::Label5Text).c_str());
    SetWindowTextW(Label1, Wide(design::InitialText).c_str());
    // Labels are measured only after their text is set, because FitLabel sizes from TextOf.
    FitLabel(Label5, design::Label5);
    FitLabel(Label1, design::Label1);

    // One tooltip window, owned by the dialog; SetStatusText gives it a tool for Label1 only while
    // there is a tip.
    tooltip_ = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, dialog, nullptr, nullptr, nullptr);
    // With a maximum width the tooltip wraps its lines, including the break before the failed
    // call; the width is 400 design pixels, scaled.
    SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, Scaled(400));
  }

  void Show(const std::string& status, const std::string& frequency) {
    SetStatusText(status);
    SetWindowTextW(Edit1, Wide(frequency).c_str());
  }

  void SetStatusText(const std::string& status) {
    SetWindowTextW(Label1, Wide(status).c_str());
    FitLabel(Label1, design::Label1);
    // The reason behind the no-link text, where the pointer rests on it.
    tipText_ = Wide(logic_.StatusTip());
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    // With TTF_IDISHWND, uId is the label's handle rather than an ID; TTF_SUBCLASS lets the
    // tooltip follow the mouse over the label itself.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = Handle;
    tool.uId = reinterpret_cast<UINT_PTR>(Label1);
    // The old tool is removed each time, so a status that is back to the clock leaves no tip
    // behind.
    SendMessageW(tooltip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    if (tipText_.empty()) return;
    tool.lpszText = tipText_.data();
    SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }

  // Holds the start-up Reading that every press depends on.
  FormLogic logic_;
  // Stays 96 until Initialise reads the screen, and at 96 Scaled returns its input.
  int dpi_ = 96;
  HFONT editFont_ = nullptr;
  HWND tooltip_ = nullptr;
  std::wstring tipText_;
};

void RunForm1(HINSTANCE instance, Link& link) {
  // Form1 must outlive the dialog; the loop below ends at WM_QUIT, which WM_DESTROY posts, or on a
  // GetMessageW error.
  TForm1 Form1(link);
  // The form's address is passed as the init parameter, so WM_INITDIALOG can bind the procedure to
  // this form.
  HWND window = CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_FORM1), nullptr, TForm1::Procedure,
                                   reinterpret_cast<LPARAM>(&Form1));
  if (window == nullptr) throw std::runtime_error("the window could not be made");
  ShowWindow(window, SW_SHOW);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Enter presses the button wherever the focus is, unless Shift, Ctrl or Alt is held.
    const bool enter =
        (message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN) && message.wParam == VK_RETURN;
    // Alt counts as held either from its key state or because Alt+Enter arrives as WM_SYSKEYDOWN;
    // a modified Enter is dropped here and never reaches the dialog.
    if (enter && !EnterPressesButton(GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_CONTROL) < 0,
                                     GetKeyState(VK_MENU) < 0 || message.message == WM_SYSKEYDOWN))
      continue;
    // IsDialogMessageW handles the dialog's keyboard, Tab and Enter included; whatever it does not
    // take is translated and dispatched as usual.
    if (!IsDialogMessageW(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

}  // namespace ondix
