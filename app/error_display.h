// How the program shows an error: a message box captioned with the application title.
#pragma once

#include <functional>
#include <string>

class QString;

namespace ondix {

inline constexpr const char* ApplicationTitle = "Ondix-1";

// Shows one error; tests put their own in place of the message box.
using ErrorDisplay = std::function<void(const QString& caption, const QString& message)>;
ErrorDisplay SetErrorDisplay(ErrorDisplay display);  // returns the one it replaces

// The message as shown: a full stop is added when it is not empty and its last byte sorts
// after '.'.
std::string WithFullStop(std::string message);

// Shows `message` (with its full stop) captioned with the application title.
void ShowError(const std::string& message);

// Runs an event handler; an error that leaves it is shown and the program goes on.
void RunHandler(const std::function<void()>& handler);

// The display used unless replaced: a modal error box with an OK button.
void ShowErrorBox(const QString& caption, const QString& message);

}  // namespace ondix
