// The web page's own files: its HTML (with {{token}} and {{version}} filled in), script and
// style. No inline script or style, so that the page's Content-Security-Policy allows none.
#pragma once

namespace ondix::web {

extern const char* const PageTemplate;
extern const char* const AppScript;
extern const char* const AppStyle;

}  // namespace ondix::web
