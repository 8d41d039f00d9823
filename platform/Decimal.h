// Numbers in the layer's settings: decimal digits only (a '-' first where
// negatives are allowed), no sign, space or text around them, no leading
// zero, and within [lo, hi]; anything else is refused, never guessed at.
#pragma once

#include <climits>
#include <string_view>

namespace winlayer {

// The same for digits of base 10 or 16 (the caller takes any "0x" off);
// a leading zero is refused in base 10 only. The whole range of long long.
inline bool ParseDigits(std::string_view text, unsigned base, long long lo, long long hi, long long* out) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || (base == 10 && digits[0] == '0' && digits.size() > 1)) return false;
  const unsigned long long limit = negative ? 1ull + static_cast<unsigned long long>(LLONG_MAX) : LLONG_MAX;
  unsigned long long v = 0;
  for (char c : digits) {
    const unsigned digit = c >= '0' && c <= '9'                 ? unsigned(c - '0')
                           : base == 16 && c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                           : base == 16 && c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                                : base;
    if (digit >= base || v > (limit - digit) / base) return false;
    v = v * base + digit;
  }
  const long long value = negative ? static_cast<long long>(0ull - v) : static_cast<long long>(v);
  if (value < lo || value > hi) return false;
  *out = value;
  return true;
}

inline bool ParseDecimal(std::string_view text, long long lo, long long hi, long long* out) {
  return ParseDigits(text, 10, lo, hi, out);
}

}  // namespace winlayer
