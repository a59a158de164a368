// The web pages' own files, from web/assets, embedded at build time: an instrument's page (with
// {{token}}, {{name}} and the others filled in) and its script, the list of instruments and its
// script, and their style. No inline script or style, so that the page's Content-Security-Policy
// allows none.
#pragma once

namespace ondix::web {

extern const char* const PageTemplate;
extern const char* const AppScript;
extern const char* const ListTemplate;
extern const char* const ListScript;
extern const char* const AppStyle;

}  // namespace ondix::web
