// The layer's one UTF-8 / UTF-16 conversion. MultiByteToWideChar and
// WideCharToMultiByte (CP_UTF8 and the ANSI code pages, which are UTF-8 here)
// run on the same core, so every caller decides malformed text the same way.
//
// Malformed input: bad or truncated UTF-8 sequences, bad continuation bytes,
// overlong forms, encoded surrogates, values above U+10FFFF; lone UTF-16
// surrogates. Strict fails on the first; Replace turns each malformed unit
// (one byte of UTF-8, one lone surrogate of UTF-16) into U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "winlayer/wintypes.h"

namespace winlayer {

enum class TextErrors { Strict, Replace };

// False (out cleared) on Strict failure; Replace always succeeds.
WINLAYER_CXX_API bool Utf8ToUtf16(std::string_view in, std::u16string& out, TextErrors mode = TextErrors::Strict);
WINLAYER_CXX_API bool Utf16ToUtf8(std::u16string_view in, std::string& out, TextErrors mode = TextErrors::Strict);

// One decoding step at pos (< in.size()), for writers that handle lone
// surrogates themselves (the JSON writer emits them as \uXXXX).
struct Utf16Step {
  char32_t cp;   // the code point, or the unpaired surrogate itself
  size_t units;  // 1 or 2
  bool lone;     // cp is an unpaired surrogate
};
WINLAYER_CXX_API Utf16Step NextUtf16(std::u16string_view in, size_t pos);

// Appends cp (at most U+10FFFF) as UTF-8; a surrogate value is written as
// its three-byte form, which is for the caller to avoid.
WINLAYER_CXX_API void AppendUtf8(std::string& out, char32_t cp);

}  // namespace winlayer
