// How the program shows an error: a message box captioned with the application title.
#pragma once

#include <functional>
#include <string>

#include "app/form/conversion_error.h"
#include "app/form/form_logic.h"

class QString;

namespace ondix {

// Shows one error; tests put their own in place of the message box.
using ErrorDisplay = std::function<void(const QString& caption, const QString& message)>;
ErrorDisplay SetErrorDisplay(ErrorDisplay display);  // returns the one it replaces

// Shows `message` (with its full stop) captioned with the application title.
void ShowError(const std::string& message);

// Runs an event handler; an error that leaves it is shown and the program goes on.
void RunHandler(const std::function<void()>& handler);

// The display used unless replaced: a modal error box with an OK button.
void ShowErrorBox(const QString& caption, const QString& message);

}  // namespace ondix
