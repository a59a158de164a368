#include "protocol/exact_frequency.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace ondix {

namespace {

__extension__ typedef unsigned __int128 Wide;  // products of up to 86 bits

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Decimal Normalised(std::string digits, int exponent) {
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {};
  digits.erase(0, first);
  // Trailing zeros go into the exponent, so that equal values compare equal.
  const auto last = digits.find_last_not_of('0');
  exponent += static_cast<int>(digits.size() - 1 - last);
  digits.erase(last + 1);
  return {digits, exponent};
}

std::string WideText(Wide value) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return text;
}

// The digits of an integer with a decimal point `places` from their end.
std::string PointAt(const std::string& digits, std::size_t places) {
  if (places == 0) return digits;
  const std::string padded = digits.size() <= places ? std::string(places - digits.size() + 1, '0') + digits : digits;
  return padded.substr(0, padded.size() - places) + "." + padded.substr(padded.size() - places);
}

// Whole and fractional digits of a value, the fraction without trailing zeros.
void Split(const Decimal& value, std::string& whole, std::string& fraction) {
  if (value.exponent >= 0) {
    whole = value.digits == "0" ? "0" : value.digits + std::string(static_cast<std::size_t>(value.exponent), '0');
    fraction.clear();
    return;
  }
  const auto places = static_cast<std::size_t>(-value.exponent);
  std::string padded = value.digits;
  if (padded.size() <= places) padded = std::string(places - padded.size() + 1, '0') + padded;
  whole = padded.substr(0, padded.size() - places);
  fraction = padded.substr(padded.size() - places);
}

}  // namespace

std::optional<Decimal> ParseDecimal(std::string_view text) {
  std::string digits;
  int exponent = 0;
  bool point = false, any = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      digits += c;
      any = true;
      if (point) --exponent;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int power = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), power);
    if (error != std::errc() || end == text.data() + i || power > 1000) return std::nullopt;
    i = static_cast<std::size_t>(end - text.data());
    exponent += negative ? -power : power;
  }
  if (i != text.size() || digits.size() > 200) return std::nullopt;
  return Normalised(digits, exponent);
}

Decimal Scaled(Decimal value, int power) {
  if (value.digits != "0") value.exponent += power;
  return value;
}

Decimal DecimalOf(long long whole) { return Normalised(std::to_string(whole), 0); }

std::string DecimalText(const Decimal& value) {
  std::string whole, fraction;
  Split(value, whole, fraction);
  return fraction.empty() ? whole : whole + "." + fraction;
}

int Compare(const Decimal& a, const Decimal& b) {
  if (a.digits == "0" || b.digits == "0") return (a.digits != "0") - (b.digits != "0");
  // The magnitude is the position of the leading digit.
  const long magnitudeA = static_cast<long>(a.digits.size()) + a.exponent;
  const long magnitudeB = static_cast<long>(b.digits.size()) + b.exponent;
  if (magnitudeA != magnitudeB) return magnitudeA < magnitudeB ? -1 : 1;
  const std::size_t length = std::max(a.digits.size(), b.digits.size());
  std::string x = a.digits, y = b.digits;
  x.resize(length, '0');
  y.resize(length, '0');
  return x.compare(y) < 0 ? -1 : x == y ? 0 : 1;
}

std::optional<TuningWord> WordFromDecimal(const Decimal& hertz, Clock clock) {
  const ExactStep step = StepOf(clock);
  std::string whole, fraction;
  Split(hertz, whole, fraction);
  if (whole.size() > 12) return std::nullopt;  // far beyond any clock
  Wide integer = 0;
  for (char c : whole) integer = integer * 10 + static_cast<unsigned>(c - '0');
  // floor(fraction * 2^shift), exactly: double the decimal fraction shift times, collecting the
  // carries out of it as the bits of the result.
  std::uint64_t fractionSteps = 0;
  for (int bit = 0; bit < step.shift; ++bit) {
    int carry = 0;
    for (auto it = fraction.rbegin(); it != fraction.rend(); ++it) {
      const int doubled = (*it - '0') * 2 + carry;
      *it = static_cast<char>('0' + doubled % 10);
      carry = doubled / 10;
    }
    fractionSteps = fractionSteps * 2 + static_cast<std::uint64_t>(carry);
  }
  // The fraction's own remainder is below one step of 2^-shift, so it cannot carry into the
  // quotient: floor((I 2^s + F) / m) with F = floor(f 2^s) equals floor(hertz 2^s / m).
  const Wide scaled = (integer << step.shift) + fractionSteps;
  const Wide word = scaled / static_cast<Wide>(step.significand);
  if (word >= (Wide{1} << 31)) return std::nullopt;
  return static_cast<TuningWord>(word);
}

std::string ExactHertz(std::uint32_t word, Clock clock, int decimals) {
  const ExactStep step = StepOf(clock);
  Wide scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // word * m * 10^decimals / 2^s, rounded to the nearest integer, ties to even.
  const Wide product = static_cast<Wide>(word) * static_cast<Wide>(step.significand) * scale;
  Wide kept = product >> step.shift;
  const Wide remainder = product & ((Wide{1} << step.shift) - 1), half = Wide{1} << (step.shift - 1);
  if (remainder > half || (remainder == half && (kept & 1) != 0)) ++kept;
  return PointAt(WideText(kept), static_cast<std::size_t>(decimals));
}

std::string ExactOutputText(std::uint32_t word, Clock clock) {
  const ExactStep step = StepOf(clock);
  // word m / 2^s = word m 5^s / 10^s; word m < 2^55 and 5^30 < 2^70, so it fits 128 bits.
  Wide value = static_cast<Wide>(word) * static_cast<Wide>(step.significand);
  for (int i = 0; i < step.shift; ++i) value *= 5;
  std::string text = PointAt(WideText(value), static_cast<std::size_t>(step.shift));
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string ExactStepText(Clock clock) {
  const ExactStep step = StepOf(clock);
  // m / 2^s = m 5^s / 10^s.
  Wide value = static_cast<Wide>(step.significand);
  for (int i = 0; i < step.shift; ++i) value *= 5;
  return PointAt(WideText(value), static_cast<std::size_t>(step.shift));
}

}  // namespace ondix
