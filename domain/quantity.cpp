/*
 * Reads numbers with units into exact decimal quantities, then adds, halves, compares, rounds and
 * prints them on digit strings, with no binary floating point. ParseQuantity scans the sign, the
 * mantissa, an optional exponent and a unit from the caller's UnitTable. It then folds trailing
 * zeros and the unit's power into the exponent, so Plus, Minus, Half, CompareQuantities and the
 * text functions all see one normalized form. RoundedInteger and DurationOf turn quantities into
 * range-checked integers through RoundedWhole, and DurationText and SecondsText turn nanoseconds
 * back into exact text.
 */
#include "domain/quantity.h"

#include <cctype>

#include "protocol/error.h"

namespace ondix::domain {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Only space and tab; Trimmed also drops CR and newlines.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The choices named in a BadUnit message: the unitless spelling and ambiguous ones are left out.
std::string UnitList(const UnitTable& units) {
  std::string list;
  for (const UnitSpelling& s : units.spellings)
    if (!s.text.empty() && s.ambiguous.empty()) list += (list.empty() ? "" : ", ") + std::string(s.text);
  return list;
}

// An exact match anywhere in the table beats a case-insensitive one, so a case-sensitive spelling
// is not shadowed by an earlier case-free one. An empty unit finds only a spelling with empty
// text.
const UnitSpelling* FindUnit(std::string_view unit, const UnitTable& units) {
  for (const UnitSpelling& s : units.spellings)
    if (s.text == unit) return &s;
  for (const UnitSpelling& s : units.spellings)
    if (!s.matchCase && SameIgnoringCase(s.text, unit)) return &s;
  return nullptr;
}

// |value| rounded to the nearest integer, halves away from zero; false when it does not fit.
bool RoundedWhole(const Decimal& value, unsigned long long& whole) {
  // At most 19 integer digits are taken, which keeps the value below 10^19 and so within 64 bits.
  // Only the first fraction digit decides: 2.49 gives 2, 2.5 gives 3, and the caller applies the
  // sign.
  std::string integer, fraction;
  if (value.exponent >= 0) {
    if (value.digits.size() + static_cast<std::size_t>(value.exponent) > 19) return false;
    integer = value.digits + std::string(static_cast<std::size_t>(value.exponent), '0');
  } else {
    const auto places = static_cast<std::size_t>(-value.exponent);
    std::string padded = value.digits;
    // Left zeros give the integer part at least one digit: 5 at exponent -2 becomes 005, so
    // integer 0 and fraction 05, which rounds to 0.
    if (padded.size() <= places) padded.insert(0, places - padded.size() + 1, '0');
    integer = padded.substr(0, padded.size() - places);
    fraction = padded.substr(padded.size() - places);
    if (integer.size() > 19) return false;
  }
  whole = 0;
  for (char c : integer) whole = whole * 10 + static_cast<unsigned>(c - '0');  // below 10^19: no overflow
  if (!fraction.empty() && fraction[0] >= '5') {
    if (whole == ~0ULL) return false;
    ++whole;
  }
  return true;
}

}  // namespace

std::string Trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// The text must hold only the number and its unit: any non-letter after the number, a trailing
// newline included, makes it no number.
Quantity ParseQuantity(std::string_view text, const UnitTable& units) {
  const auto notA = [&] {
    return UsageError(Quoted(text) + " is not a " + std::string(units.noun), Fault::NotANumber);
  };
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  Quantity q;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) q.negative = text[i++] == '-';

  Mantissa m = ScanMantissa(text, i);
  if (m.digits.size() > MaxDigits)
    throw UsageError(Quoted(text.substr(0, 40)) + "... has more digits than any value needs", Fault::TooManyDigits);
  if (!m.any) throw notA();
  std::string& digits = m.digits;
  int exponent = m.exponent;

  // An exponent, with its E; an E that starts no exponent is left to the unit.
  std::size_t j = i;
  while (j < text.size() && IsSpace(text[j])) ++j;
  // With no digit after the E and its sign, i stays before the E, so in '5 E' the E is read as the
  // unit. The running power is capped at 100000 so it cannot overflow; the magnitude check below
  // then refuses anything past 10^±38.
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    std::size_t k = j + 1;
    while (k < text.size() && IsSpace(text[k])) ++k;
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
    if (k < text.size() && IsDigit(text[k])) {
      long power = 0;
      for (; k < text.size() && IsDigit(text[k]); ++k) {
        power = power * 10 + (text[k] - '0');
        if (power > 100000)
          throw UsageError(Quoted(text.substr(0, 40)) + ": the exponent is too large", Fault::ExponentTooLarge);
      }
      exponent += static_cast<int>(negative ? -power : power);
      i = k;
    }
  }

  std::size_t unitStart = i;
  while (unitStart < text.size() && IsSpace(text[unitStart])) ++unitStart;
  std::size_t unitEnd = text.size();
  while (unitEnd > unitStart && IsSpace(text[unitEnd - 1])) --unitEnd;
  const std::string_view unit = text.substr(unitStart, unitEnd - unitStart);
  // A unit is letters; anything else after the number makes the whole no number.
  for (char c : unit)
    if (!std::isalpha(static_cast<unsigned char>(c))) throw notA();
  const UnitSpelling* spelling = FindUnit(unit, units);
  if (spelling == nullptr) {
    // Without a unitless spelling in the table, a bare number is refused as no number, with no
    // unit list.
    if (unit.empty()) throw notA();
    throw UsageError(Quoted(text) + " is not a " + std::string(units.noun) + ": " + Quoted(unit) +
                         " is none of its units (" + UnitList(units) + ")",
                     Fault::BadUnit);
  }
  if (!spelling->ambiguous.empty())
    throw UsageError(Quoted(text) + " is ambiguous: write " + std::string(spelling->ambiguous), Fault::BadUnit);

  // A mantissa that kept no digits returns the default Decimal with the sign as written, before
  // the unit's power and the magnitude check.
  if (digits.empty()) return {q.negative, Decimal{}};
  // Trailing zeros go into the exponent, so that equal values compare equal.
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back(), ++exponent;
  exponent += spelling->power;
  // The power of ten of the leading digit: a mantissa of digits 15 at exponent -1 with unit power
  // 3 has exponent 2, and its magnitude is 1 + 2 = 3.
  const long magnitude = static_cast<long>(digits.size()) - 1 + exponent;  // of the leading digit
  if (magnitude > MaxMagnitude || magnitude < -MaxMagnitude)
    throw UsageError(Quoted(text.substr(0, 40)) + " is beyond any value: the exponent is too large",
                     Fault::ExponentTooLarge);
  q.magnitude = {digits, exponent};
  return q;
}

namespace {

// Both as integers of digits over one exponent: the smaller of theirs.
void Align(const Decimal& a, const Decimal& b, std::string& x, std::string& y, int& exponent) {
  // Zeros on the right bring both to the common exponent, then zeros on the left give one width,
  // so string comparison orders them numerically: 1.2 and 5 become 12 and 50 at exponent -1.
  exponent = std::min(a.exponent, b.exponent);
  x = a.digits + std::string(static_cast<std::size_t>(a.exponent - exponent), '0');
  y = b.digits + std::string(static_cast<std::size_t>(b.exponent - exponent), '0');
  const std::size_t width = std::max(x.size(), y.size());
  x.insert(0, width - x.size(), '0');
  y.insert(0, width - y.size(), '0');
}

// Digit strings of one width: x + y, and x - y for x >= y.
std::string AddDigits(const std::string& x, const std::string& y) {
  // One digit wider than the inputs to hold the last carry, which may be 0.
  std::string sum(x.size() + 1, '0');
  int carry = 0;
  for (std::size_t i = x.size(); i-- > 0;) {
    const int d = (x[i] - '0') + (y[i] - '0') + carry;
    sum[i + 1] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  sum[0] = static_cast<char>('0' + carry);
  return sum;
}

std::string SubtractDigits(const std::string& x, const std::string& y) {
  std::string difference(x.size(), '0');
  int borrow = 0;
  for (std::size_t i = x.size(); i-- > 0;) {
    int d = (x[i] - '0') - (y[i] - '0') - borrow;
    borrow = d < 0;
    if (d < 0) d += 10;
    difference[i] = static_cast<char>('0' + d);
  }
  return difference;
}

}  // namespace

Quantity Plus(const Quantity& a, const Quantity& b) {
  std::string x, y;
  int exponent = 0;
  Align(a.magnitude, b.magnitude, x, y, exponent);
  // Same signs add. Opposite signs subtract the smaller magnitude from the larger. Because Align
  // gave both one width, comparing them as strings compares them as numbers.
  if (a.IsNegative() == b.IsNegative()) return {a.IsNegative(), DecimalOf(AddDigits(x, y), exponent)};
  // Opposite signs: the larger magnitude keeps its sign.
  if (x >= y) return {a.IsNegative(), DecimalOf(SubtractDigits(x, y), exponent)};
  return {b.IsNegative(), DecimalOf(SubtractDigits(y, x), exponent)};
}

// Flips b's sign as IsNegative reads it, so a negative zero subtracts as zero.
Quantity Minus(const Quantity& a, const Quantity& b) { return Plus(a, {!b.IsNegative(), b.magnitude}); }

// Multiplies the digits by 5 into one more digit and lowers the exponent by one: 7 becomes 035 at
// exponent -1, that is 3.5.
Quantity Half(const Quantity& a) {
  // x / 2 = 5x / 10: exact in decimal.
  std::string five(a.magnitude.digits.size() + 1, '0');
  int carry = 0;
  for (std::size_t i = a.magnitude.digits.size(); i-- > 0;) {
    const int d = (a.magnitude.digits[i] - '0') * 5 + carry;
    five[i + 1] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  five[0] = static_cast<char>('0' + carry);
  return {a.IsNegative(), DecimalOf(five, a.magnitude.exponent - 1)};
}

int CompareQuantities(const Quantity& a, const Quantity& b) {
  if (a.IsNegative() != b.IsNegative()) return a.IsNegative() ? -1 : 1;
  const int magnitude = Compare(a.magnitude, b.magnitude);
  return a.IsNegative() ? -magnitude : magnitude;
}

std::string QuantityText(const Quantity& q) { return (q.IsNegative() ? "-" : "") + DecimalText(q.magnitude); }

long long RoundedInteger(const Quantity& value, long long least, long long most, std::string_view written) {
  const auto outside = [&] {
    return RangeError(Quoted(written) + " is outside the range " + std::to_string(least) + " to " +
                      std::to_string(most));
  };
  unsigned long long whole = 0;
  // Wholes above 2^63 - 1 are refused so the cast and negation cannot overflow. The magnitude is
  // rounded before the sign goes on, so -2.5 gives -3.
  if (!RoundedWhole(value.magnitude, whole) || whole > 0x7FFFFFFFFFFFFFFFULL) throw outside();
  const long long rounded = value.negative ? -static_cast<long long>(whole) : static_cast<long long>(whole);
  if (rounded < least || rounded > most) throw outside();
  return rounded;
}

std::chrono::nanoseconds DurationOf(const Quantity& seconds, std::chrono::nanoseconds most, std::string_view written) {
  const auto outside = [&] { return RangeError(Quoted(written) + " is outside the range 0 to " + DurationText(most)); };
  // Only a negative nonzero value is refused; -0 reads as 0.
  if (seconds.IsNegative()) throw outside();
  unsigned long long whole = 0;
  // Nine decimal places up gives nanoseconds, so 1.5e-9 s rounds to 2 ns. A value too large to
  // round counts as outside the range.
  if (!RoundedWhole(Scaled(seconds.magnitude, 9), whole)) throw outside();
  if (whole > static_cast<unsigned long long>(most.count())) throw outside();
  return std::chrono::nanoseconds(static_cast<long long>(whole));
}

std::string SecondsText(std::chrono::nanoseconds duration) {
  return DecimalText(Scaled(DecimalOf(duration.count()), -9));
}

std::string DurationText(std::chrono::nanoseconds duration) {
  const long long ns = duration.count();
  const Decimal value = DecimalOf(ns);
  // The largest unit the duration reaches: 1500000 ns gives 1.5 ms, 999 ns stays ns, and negative
  // durations fall through to ns.
  if (ns >= 1000000000) return DecimalText(Scaled(value, -9)) + " s";
  if (ns >= 1000000) return DecimalText(Scaled(value, -6)) + " ms";
  if (ns >= 1000) return DecimalText(Scaled(value, -3)) + " us";
  return std::to_string(ns) + " ns";
}

// Long division of the magnitude's digits by n, after a positive exponent is written out as zeros.
// Past the value's own digits it goes on while a remainder is left, for at most 30 more places: 10
// / 4 gives 025 at exponent -1 (2.5), and 1 / 3 stops after thirty 3s.
std::string QuotientText(const Quantity& value, std::size_t n) {
  if (n == 0) return "0";
  std::string digits = value.magnitude.digits;
  int exponent = value.magnitude.exponent;
  if (exponent > 0) digits += std::string(static_cast<std::size_t>(exponent), '0'), exponent = 0;
  std::string quotient;
  unsigned long long remainder = 0;
  int places = -exponent;
  for (std::size_t i = 0; i < digits.size() || (remainder != 0 && places < 30 - exponent); ++i) {
    const int digit = i < digits.size() ? digits[i] - '0' : 0;
    if (i >= digits.size()) ++places;
    remainder = remainder * 10 + static_cast<unsigned>(digit);
    quotient += static_cast<char>('0' + remainder / n);
    remainder %= n;
  }
  const Decimal result = DecimalOf(quotient, -places);
  // A zero quotient gets no minus, however the value was signed.
  return (value.IsNegative() && result.digits != "0" ? "-" : "") + DecimalText(result);
}

}  // namespace ondix::domain
