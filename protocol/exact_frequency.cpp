#include "protocol/exact_frequency.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace ondix {

namespace {

using Wide = ExactWide;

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

Wide PowerOfTen(int power) {
  Wide value = 1;
  for (int i = 0; i < power; ++i) value *= 10;
  return value;
}

// A decimal integer's digits times 5^power.
std::string TimesPowerOfFive(std::string digits, int power) {
  while (power > 0) {
    const int now = std::min(power, 13);  // 5^13 < 2^31
    power -= now;
    std::uint64_t factor = 1;
    for (int i = 0; i < now; ++i) factor *= 5;
    std::uint64_t carry = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      const std::uint64_t product = static_cast<std::uint64_t>(*it - '0') * factor + carry;
      *it = static_cast<char>('0' + product % 10);
      carry = product / 10;
    }
    for (; carry != 0; carry /= 10) digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
  }
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

std::string WideText(Wide value) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return text;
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

Mantissa ScanMantissa(std::string_view text, std::size_t& at) {
  Mantissa m;
  bool point = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (IsDigit(c)) {
      m.any = true;
      if (point) --m.exponent;
      if (m.digits.empty() && c == '0') continue;
      m.digits += c;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  return m;
}

Decimal DecimalOf(std::string digits, int exponent) { return Normalised(std::move(digits), exponent); }

std::optional<Decimal> ParseDecimal(std::string_view text) {
  std::size_t i = 0;
  const Mantissa m = ScanMantissa(text, i);
  int exponent = m.exponent;
  if (!m.any) return std::nullopt;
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
  if (i != text.size() || m.digits.size() > 200) return std::nullopt;
  return Normalised(m.digits, exponent);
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

StepSize StepSizeOf(Clock clock, std::int64_t correction) {
  constexpr std::int64_t whole = 1000000000000;  // 10^CorrectionDecimals
  if (correction > whole / 10 || correction < -whole / 10) throw std::out_of_range("clock correction beyond 10%");
  const ExactStep nominal = StepOf(clock);
  StepSize step{static_cast<std::uint64_t>(nominal.significand), nominal.shift, 0};
  if (correction == 0) return step;
  auto factor = static_cast<std::uint64_t>(whole + correction);
  step.decimals = CorrectionDecimals;
  while (factor % 10 == 0) factor /= 10, --step.decimals;
  while (factor % 2 == 0 && step.shift > 0) factor /= 2, --step.shift;
  step.significand *= factor;  // below 2^24 x 1.1 10^12 < 2^64
  return step;
}

std::optional<TuningWord> WordFromDecimal(const Decimal& hertz, const StepSize& step) {
  // hertz / (m / (2^s 10^d)) = (hertz 10^d) 2^s / m.
  std::string whole, fraction;
  Split(Scaled(hertz, step.decimals), whole, fraction);
  if (whole.size() > 12 + static_cast<std::size_t>(step.decimals)) return std::nullopt;  // far beyond any clock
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

std::optional<TuningWord> WordFromFraction(Wide numerator, Wide denominator, const StepSize& step) {
  // floor(n 2^s 10^d / den) in two parts, so that no product leaves 128 bits: the quotient's
  // and the remainder's. Flooring first changes nothing, m being whole.
  const Wide scale = (Wide{1} << step.shift) * PowerOfTen(step.decimals);  // below 2^70
  const Wide quotient = numerator / denominator, remainder = numerator % denominator;
  if (quotient >= (Wide{1} << 57)) return std::nullopt;
  const Wide scaled = quotient * scale + remainder * scale / denominator;
  const Wide word = scaled / step.significand;
  if (word >= (Wide{1} << 31)) return std::nullopt;
  return static_cast<TuningWord>(word);
}

Decimal ExactOutput(std::uint32_t word, const StepSize& step) {
  // word m / (2^s 10^d) = word m 5^s / 10^(s+d); word m is below 2^96, 5^s is not, so the
  // powers of 5 are multiplied in decimal.
  return Normalised(TimesPowerOfFive(WideText(static_cast<Wide>(word) * step.significand), step.shift),
                    -(step.shift + step.decimals));
}

std::string ExactOutputText(std::uint32_t word, const StepSize& step) { return DecimalText(ExactOutput(word, step)); }

std::string ShownHertzText(TuningWord word, const StepSize& step) {
  const Wide denominator = (Wide{1} << step.shift) * PowerOfTen(step.decimals);
  const Wide magnitude = static_cast<Wide>(word < 0 ? -static_cast<std::int64_t>(word) : word) * step.significand;
  // Rounded up, as the window does: towards zero below it.
  const Wide hertz = word < 0 ? magnitude / denominator : (magnitude + denominator - 1) / denominator;
  return (word < 0 && hertz != 0 ? "-" : "") + WideText(hertz);
}

std::string ExactStepText(const StepSize& step) { return ExactOutputText(1, step); }

std::string StepFractionText(const StepSize& step) {
  const std::string power = "2^" + std::to_string(step.shift);
  if (step.decimals == 0) return WideText(step.significand) + "/" + power;
  return WideText(step.significand) + "/(" + power + " 10^" + std::to_string(step.decimals) + ")";
}

std::int64_t HighestWholeHertz(const StepSize& step) {
  // The smallest hertz h with h 2^s 10^d >= 2^31 m, less one.
  const Wide denominator = (Wide{1} << step.shift) * PowerOfTen(step.decimals);
  const Wide limit = (Wide{1} << 31) * step.significand;
  return static_cast<std::int64_t>((limit + denominator - 1) / denominator - 1);
}

}  // namespace ondix
