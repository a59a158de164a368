/*
 * Parses one message in order: every byte must be printable ASCII or a tab, units are split at
 * semicolons outside quotes, and each header is cut from its parameters at its first space or tab.
 * A relative header is joined to `prefix`, the path of the last non-common unit minus its final
 * mnemonic; the first error returns at once, with the units already parsed kept.
 */
#include "scpi/parser.h"

#include <cctype>

namespace ondix::scpi {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Splits at `separator` outside quoted strings; false for a string left open.
bool Split(std::string_view text, char separator, std::vector<std::string_view>& parts) {
  char quote = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote closes and reopens: the same in effect
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == separator) {
      parts.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  parts.push_back(text.substr(begin));
  // The parts are pushed even for an open quote; callers refuse the message on false.
  return quote == 0;
}

bool IsMnemonic(std::string_view m) {
  if (m.empty() || m.size() > 12 || !std::isalpha(static_cast<unsigned char>(m[0]))) return false;
  for (char c : m)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

bool MnemonicMatches(std::string_view written, std::string_view form) {
  std::string shortForm;
  for (char c : form)
    if (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) shortForm += c;
  const std::string upper = Upper(written);
  return upper == shortForm || upper == Upper(form);
}

Message ParseMessage(std::string_view line) {
  Message message;
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c > 0x7E) {
      message.error = ScpiError{InvalidCharacter, c == 0 ? "NUL byte" : "byte outside printable ASCII"};
      return message;
    }
  }
  std::vector<std::string_view> texts;
  if (!Split(line, ';', texts)) {
    message.error = ScpiError{SyntaxError, "string not closed"};
    return message;
  }
  std::vector<std::string> prefix;  // the path the next relative header continues from
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string_view text = Trim(texts[i]);
    if (text.empty()) {
      // An empty unit in the middle, as in "A;;B", is refused, with A already kept.
      if (texts.size() == 1 || i + 1 == texts.size()) continue;  // an empty line, or a ';' at the end
      message.error = ScpiError{SyntaxError, "empty command"};
      return message;
    }
    std::size_t end = 0;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    Unit unit;
    unit.header = std::string(text.substr(0, end));
    // unit.header keeps the '?', '*' or leading ':' for the log; `header` loses them below.
    std::string_view header = text.substr(0, end);
    const std::string_view rest = Trim(text.substr(end));
    if (header.ends_with('?')) {
      unit.query = true;
      header.remove_suffix(1);
    }
    if (header.starts_with('*')) {
      unit.common = true;
      if (!IsMnemonic(header.substr(1))) {
        message.error = ScpiError{SyntaxError, "bad header " + unit.header};
        return message;
      }
      // The path is the upper-cased name with its '*', and `prefix` is untouched, so in "FREQ:STAR
      // 1;*WAI;STOP 2" STOP still resolves under FREQ.
      unit.path = {Upper(header)};
    } else {
      const bool absolute = header.starts_with(':');
      if (absolute) header.remove_prefix(1);
      std::vector<std::string_view> mnemonics;
      // An empty mnemonic, as in "FREQ::STAR" or a lone ':', fails IsMnemonic below.
      Split(header, ':', mnemonics);
      unit.path = absolute ? std::vector<std::string>{} : prefix;
      // Deeper than any command of the tree: refused before it is copied into the next unit's
      // path, so that a message of many levels costs no more than its length.
      if (unit.path.size() + mnemonics.size() > MaxHeaderDepth) {
        // A prefix of 7 levels and a header of 2 gives 9, over the 8 allowed.
        message.error =
            ScpiError{UndefinedHeader, "a header of more than " + std::to_string(MaxHeaderDepth) + " levels"};
        return message;
      }
      for (std::string_view m : mnemonics) {
        if (!IsMnemonic(m)) {
          message.error = ScpiError{SyntaxError, "bad header " + unit.header.substr(0, 40)};
          return message;
        }
        unit.path.push_back(Upper(m));
      }
      // Split always yields at least one part, so path is not empty here; "FREQ:STAR" leaves
      // prefix {FREQ}, which a following "STOP" extends to {FREQ, STOP}.
      prefix.assign(unit.path.begin(), unit.path.end() - 1);
    }
    if (!rest.empty()) {
      std::vector<std::string_view> params;
      if (!Split(rest, ',', params)) {
        message.error = ScpiError{SyntaxError, "string not closed"};
        return message;
      }
      for (std::string_view p : params) {
        p = Trim(p);
        // Split keeps empty parts, so "1,,2" and a trailing comma are refused.
        if (p.empty()) {
          message.error = ScpiError{SyntaxError, "empty parameter"};
          return message;
        }
        unit.params.emplace_back(p);
      }
    }
    message.units.push_back(std::move(unit));
  }
  return message;
}

}  // namespace ondix::scpi
