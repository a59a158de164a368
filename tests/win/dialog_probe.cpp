// Reads the Win32 window's controls for the tests under Wine, where no accessibility bus
// reaches: `texts` prints Label1, Edit1, Button1 and Label5, one a line; `box` prints the text
// of the error box and its caption; `close` closes the window as its close button does; `gone` waits for it
// to close. Waits up to 10 s for
// what it looks for; exit status 1 when it does not come.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

// The window once it is shown: before, it may still be filling in its texts.
HWND WaitFor(const wchar_t* caption) {
  for (int i = 0; i < 200; ++i) {
    HWND window = FindWindowW(L"#32770", caption);
    if (window != nullptr && IsWindowVisible(window)) return window;
    Sleep(50);
  }
  return nullptr;
}

void PrintItem(HWND dialog, int id) {
  wchar_t text[512] = {};
  GetDlgItemTextW(dialog, id, text, 512);
  std::printf("%s\n", Utf8(text).c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring what = argc > 1 ? argv[1] : L"texts";
  if (what == L"texts") {
    HWND dialog = WaitFor(L"Ondix-1 (ondix.example)");
    if (dialog == nullptr) return 1;
    for (int id : {1003, 1002, 1001, 1004}) PrintItem(dialog, id);
    std::printf("visible\n");
    return 0;
  }
  if (what == L"box") {
    HWND box = WaitFor(L"Ondix-1");
    if (box == nullptr) return 1;
    PrintItem(box, 0xFFFF);  // the message box's text
    return 0;
  }
  if (what == L"close") {
    HWND dialog = WaitFor(L"Ondix-1 (ondix.example)");
    if (dialog == nullptr) return 1;
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    return 0;
  }
  if (what == L"gone") {
    for (int i = 0; i < 200; ++i) {
      if (FindWindowW(L"#32770", L"Ondix-1 (ondix.example)") == nullptr) return 0;
      Sleep(50);
    }
    return 1;
  }
  return 2;
}
