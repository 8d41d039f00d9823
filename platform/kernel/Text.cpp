// UTF-8 / UTF-16 conversion (the ANSI code page is UTF-8 here), string
// lengths, and COM apartment initialisation.
#include "winlayer/text.h"

#include <cstring>
#include <string>

#include "platform/kernel/Internal.h"

using namespace winlayer::kern;

namespace {

// Stands in for input that cannot be converted. It lies below 0x10000 and is no surrogate, so it
// takes one UTF-16 unit or three UTF-8 bytes.
constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Decodes one UTF-8 sequence at s[i] (i < n); returns false for an invalid
// one (overlong, surrogate, out of range, truncated, bad continuation),
// consuming one byte.
bool DecodeUtf8(const unsigned char* s, size_t n, size_t& i, char32_t& cp) {
  const unsigned char c = s[i];
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  int len;
  char32_t min;
  // The lead byte's high bits give the length, and min is the smallest code point that needs that
  // length. For C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9, which passes min 0x80.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // Tested before the continuation loop, so that loop reads nothing at or past n.
  if (i + static_cast<size_t>(len) > n) {
    ++i;
    return false;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char cc = s[i + static_cast<size_t>(k)];
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is tried next as a
      // start of its own: E2 41 42 gives one error, then A and B.
      ++i;
      return false;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The bit patterns alone allow values UTF-8 forbids. C0 80 decodes to 0, below min 0x80, and F4
  // 90 80 80 decodes to 0x110000, above the last code point.
  if (cp < min || cp > 0x10FFFF || IsSurrogate(cp)) {
    ++i;
    return false;
  }
  i += static_cast<size_t>(len);
  return true;
}

// Writes cp as one or two UTF-16 units; returns how many.
size_t EncodeUtf16(char32_t cp, char16_t (&buf)[2]) {
  if (cp < 0x10000) {
    buf[0] = static_cast<char16_t>(cp);
    return 1;
  }
  // The remaining 20 bits are split in two halves of ten. U+1F600 leaves 0xF600, which gives D800
  // + 3D = D83D and DC00 + 200 = DE00.
  cp -= 0x10000;
  buf[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  buf[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Writes cp as one to four UTF-8 bytes; returns how many.
size_t EncodeUtf8(char32_t cp, char (&buf)[4]) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // U+20AC takes this branch and becomes E2 82 AC.
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The accepted identifiers all lead to the same UTF-8 conversion; any other makes both API
// conversions fail with ERROR_INVALID_PARAMETER.
bool KnownCodePage(UINT cp) {
  return cp == CP_UTF8 || cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP;
}

}  // namespace

namespace winlayer {

bool Utf8ToUtf16(std::string_view in, std::u16string& out, TextErrors mode) {
  out.clear();
  // Enough for the whole result: four bytes make at most two units, and an invalid byte makes one.
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  char16_t buf[2];
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    // i moves forward on failure as well as on success, so the loop always ends.
    if (!DecodeUtf8(s, in.size(), i, cp)) {
      if (mode == TextErrors::Strict) {
        // A strict failure leaves out empty, not half converted.
        out.clear();
        return false;
      }
      cp = kReplacement;
    }
    out.append(buf, EncodeUtf16(cp, buf));
  }
  return true;
}

// pos must be below in.size(). A high surrogate directly followed by a low one counts as two
// units; any other surrogate is returned as one unit with lone set. D83D DE00 gives 0x10000 +
// 0xF400 + 0x200 = 0x1F600.
Utf16Step NextUtf16(std::u16string_view in, size_t pos) {
  const char32_t c = in[pos];
  if (c >= 0xD800 && c <= 0xDBFF && pos + 1 < in.size() && in[pos + 1] >= 0xDC00 && in[pos + 1] <= 0xDFFF) {
    return {0x10000 + ((c - 0xD800) << 10) + (in[pos + 1] - 0xDC00), 2, false};
  }
  return {c, 1, IsSurrogate(c)};
}

void AppendUtf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, EncodeUtf8(cp, buf));
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out, TextErrors mode) {
  out.clear();
  // Only a first guess, since one unit can need three bytes; the string grows when it must.
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const Utf16Step step = NextUtf16(in, i);
    i += step.units;
    if (step.lone) {
      if (mode == TextErrors::Strict) {
        out.clear();
        return false;
      }
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, step.cp);
    }
  }
  return true;
}

}  // namespace winlayer

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  // A zero cchWideChar is valid, with or without a buffer, and asks for the needed size. A length
  // of -1 means zero-terminated input; other negative lengths and a zero length are errors.
  if (!KnownCodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr) ||
      (lpWideCharStr && static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr))) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // MB_PRECOMPOSED is accepted but changes nothing.
  if (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS | MB_PRECOMPOSED)) {
    SetError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
  // With -1 the terminator is converted and counted too, so "ab" returns 3. With an explicit
  // length, embedded zeros are converted like other characters and no terminator is added.
  const size_t n = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  size_t out = 0;
  const size_t cap = static_cast<size_t>(cchWideChar);
  char16_t buf[2];
  for (size_t i = 0; i < n;) {
    char32_t cp;
    if (!DecodeUtf8(s, n, i, cp)) {
      if (strict) {
        SetError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    const size_t len = EncodeUtf16(cp, buf);
    for (size_t k = 0; k < len; ++k, ++out) {
      // In a size query units are counted but not stored.
      if (!cap) continue;
      // Tested for each unit, so when the buffer is too small the units already written stay in
      // it.
      if (out >= cap) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      lpWideCharStr[out] = buf[k];
    }
  }
  if (out > 0x7FFFFFFF) {
    SetError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  return static_cast<int>(out);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
  // With CP_UTF8 the default-character arguments must be null. The other code pages accept them,
  // but lpDefaultChar is not used: a lone surrogate becomes U+FFFD all the same.
  if (!KnownCodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) ||
      (lpMultiByteStr && static_cast<const void*>(lpWideCharStr) == static_cast<const void*>(lpMultiByteStr)) ||
      (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS | WC_COMPOSITECHECK)) {
    SetError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
  size_t n = 0;
  if (cchWideChar == -1) {
    while (lpWideCharStr[n]) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(cchWideChar);
  }
  const std::u16string_view in(lpWideCharStr, n);
  const size_t cap = static_cast<size_t>(cbMultiByte);
  size_t out = 0;
  bool usedDefault = false;
  char buf[4];
  for (size_t i = 0; i < n;) {
    const winlayer::Utf16Step step = winlayer::NextUtf16(in, i);
    i += step.units;
    char32_t cp = step.cp;
    if (step.lone) {
      if (strict) {
        SetError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
      usedDefault = true;
    }
    const size_t len = EncodeUtf8(cp, buf);
    if (cap) {
      // The whole sequence must fit before any of it is copied, so the output never ends inside a
      // character.
      if (out + len > cap) {
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
      }
      memcpy(lpMultiByteStr + out, buf, len);
    }
    out += len;
  }
  // Reached only when the whole input was converted; the earlier error returns leave the caller's
  // flag untouched.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
  if (out > 0x7FFFFFFF) {
    SetError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  return static_cast<int>(out);
}

int WINAPI lstrlenW(LPCWSTR lpString) {
  if (!lpString) return 0;
  int n = 0;
  while (lpString[n]) ++n;
  return n;
}

int WINAPI lstrlenA(LPCSTR lpString) { return lpString ? static_cast<int>(strlen(lpString)) : 0; }

namespace winlayer::kern {

// A null pointer gives an empty string. Replace mode cannot fail, so the result needs no check.
std::string Narrow(LPCWSTR s) {
  std::string out;
  if (s) winlayer::Utf16ToUtf8(s, out, winlayer::TextErrors::Replace);
  return out;
}

std::u16string Widen(const char* s) {
  std::u16string out;
  if (s) winlayer::Utf8ToUtf16(s, out, winlayer::TextErrors::Replace);
  return out;
}

}  // namespace winlayer::kern

// ---- COM apartments ------------------------------------------------------------
namespace {
// Counts this thread's successful initialisations. t_comApartment has a meaning only while this is
// above zero.
thread_local int t_comDepth = 0;
thread_local bool t_comApartment = false;  // single-threaded apartment
}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved) return E_INVALIDARG;
  if (winlayer::FaultHit("CoInitializeEx")) {
    // An injected fault reports the thread's last error as an HRESULT, or E_FAIL if that error is
    // zero.
    const DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
  }
  const bool sta = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
  if (t_comDepth > 0) {
    // A refused change of mode leaves the depth alone, so it must not be matched by a
    // CoUninitialize call.
    if (sta != t_comApartment) return RPC_E_CHANGED_MODE;
    ++t_comDepth;
    // S_FALSE is a success that has raised the depth and needs its own CoUninitialize.
    return S_FALSE;
  }
  t_comApartment = sta;
  t_comDepth = 1;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  // Surplus calls are ignored. Once the depth is back at zero, the thread may choose the other
  // apartment kind.
  if (t_comDepth > 0) --t_comDepth;
}

namespace winlayer::control {
int ComInitDepth() { return t_comDepth; }
}  // namespace winlayer::control
