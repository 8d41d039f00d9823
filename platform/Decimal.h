// Numbers in the layer's settings: decimal digits only (a '-' first where
// negatives are allowed), no sign, space or text around them, no leading
// zero, and within [lo, hi]; anything else is refused, never guessed at.
#pragma once

#include <string_view>

namespace winlayer {

inline bool ParseDecimal(std::string_view text, long long lo, long long hi, long long* out) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) return false;
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');  // 18 digits cannot overflow
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace winlayer
