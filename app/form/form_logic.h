// What the window does, apart from any toolkit: the Qt window and the Win32 dialog both sit on
// this, so that their behaviour cannot drift apart.
#pragma once

#include <string>

#include "app/form/window_sequences.h"

namespace ondix {

inline constexpr const char* ApplicationTitle = "Ondix-1";
inline constexpr const char* MakerAddress = "ondix.example";

// "Ondix-1 (ondix.example)"
std::string WindowCaption();

class FormLogic {
 public:
  explicit FormLogic(Link& link) : link_(link) {}

  // FormCreate: reads the generator into the two texts.
  void Create(std::string& statusText, std::string& frequencyText);
  // Button1Click: sets the frequency of `frequencyText`; throws the conversion and range errors.
  void Press(const std::string& frequencyText, std::string& statusText);

  // Why the status shows NoLinkText, in the window's language, with what the user can do about
  // it; empty while the status shows the clock.
  std::string StatusTip() const;

 private:
  Link& link_;
  Reading reading_;
};

// Enter presses the button unless Shift, Ctrl or Alt is held.
constexpr bool EnterPressesButton(bool shift, bool control, bool alt) { return !shift && !control && !alt; }

}  // namespace ondix
