// The window as designed, in pixels at 96 pixels per inch: both toolkits lay it out from here.
#pragma once

namespace ondix::design {

struct Box {
  int left, top, width, height;
};

inline constexpr int ClientWidth = 255, ClientHeight = 106;
inline constexpr int WindowLeft = 219, WindowTop = 196;

inline constexpr const char* FontName = "MS Sans Serif";
inline constexpr int FontPixels = 11;      // the window's: height -11, 8 pt
inline constexpr int EditFontPixels = 13;  // Edit1's own: height -13, 10 pt, bold

// Labels keep their left and top edges and take the size of their text; Edit1's height follows
// its font.
inline constexpr Box Edit1 = {32, 16, 145, 24};
inline constexpr Box Label5 = {192, 20, 33, 13};
inline constexpr Box Button1 = {32, 64, 81, 25};
inline constexpr Box Label1 = {160, 72, 57, 13};

inline constexpr const char* Button1Text = "Установить";
inline constexpr const char* Label5Text = "Герц";
inline constexpr const char* InitialText = "0";

}  // namespace ondix::design
