// Wide printf with Windows semantics; see winlayer/wprintf.h for the rules.
#include "winlayer/wprintf.h"

#include "winlayer/kernel.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Collects output either into a caller's fixed buffer (cut, always terminated)
// or into a growing string; counts every unit the text has.
struct Sink {
  // Used only while m_pStr is null; it may itself be null when m_cCap is 0, and then units are
  // just counted.
  WCHAR* m_pBuf = nullptr;
  // Capacity in units, with the terminator's place included.
  size_t m_cCap = 0;
  std::u16string* m_pStr = nullptr;
  // Goes on counting past the capacity; FinishBuffer compares the two to see whether the text was
  // cut.
  size_t m_cTotal = 0;

  void Put(WCHAR c) {
    if (m_pStr) {
      m_pStr->push_back(c);
    } else if (m_cTotal + 1 < m_cCap) {
      m_pBuf[m_cTotal] = c;
    }
    ++m_cTotal;
  }
  void Fill(WCHAR c, long n) {
    if (n <= 0) return;
    if (!m_pStr) {
      // Past the end of a fixed buffer only the count moves, so a huge width costs nothing.
      size_t room = m_cCap > m_cTotal + 1 ? m_cCap - 1 - m_cTotal : 0;
      // With capacity 10, 7 units counted and n = 5, room is 2: two units are stored and the count
      // rises to 12.
      size_t k = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
      for (size_t i = 0; i < k; ++i) m_pBuf[m_cTotal + i] = c;
      m_cTotal += static_cast<size_t>(n);
      return;
    }
    m_pStr->append(static_cast<size_t>(n), c);
    m_cTotal += static_cast<size_t>(n);
  }
  void PutAscii(const char* s, size_t n) {
    // Goes through unsigned char so that a byte above 0x7F is not sign-extended into a wrong unit.
    for (size_t i = 0; i < n; ++i) Put(static_cast<WCHAR>(static_cast<unsigned char>(s[i])));
  }
};

// Holds one parsed conversion and starts from these defaults at each percent sign. Where bLeft and
// bZero are both set, bLeft wins.
struct Directive {
  bool bLeft = false, bPlus = false, bSpace = false, bAlt = false, bZero = false;
  long nWidth = 0;
  long nPrec = -1;  // -1: none
  enum Len { kNone, kHH, kH, kL, kLL, kI64, kPtr, kSize, kMax, kLongDouble, kWide } len = kNone;
};

// Pads with spaces only, so the zero flag has no effect on strings and characters. Text longer
// than the width is never cut.
void PadAndPut(Sink& out, const Directive& sp, const WCHAR* s, size_t n) {
  long pad = sp.nWidth > static_cast<long>(n) ? sp.nWidth - static_cast<long>(n) : 0;
  if (!sp.bLeft) out.Fill(u' ', pad);
  for (size_t i = 0; i < n; ++i) out.Put(s[i]);
  if (sp.bLeft) out.Fill(u' ', pad);
}

void PutWideString(Sink& out, const Directive& sp, const WCHAR* s) {
  if (!s) s = u"(null)";
  size_t n = 0;
  // Never read past the precision: the string need not be terminated there.
  while ((sp.nPrec < 0 || n < static_cast<size_t>(sp.nPrec)) && s[n]) ++n;
  PadAndPut(out, sp, s, n);
}

void PutNarrowString(Sink& out, const Directive& sp, const char* s) {
  if (!s) s = "(null)";
  // The precision counts UTF-8 bytes here, not output units, and strnlen reads no further than
  // that. A cut inside a sequence turns its remains into U+FFFD.
  size_t n = sp.nPrec < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(sp.nPrec));
  std::u16string wide;
  if (n > 0 && n <= INT_MAX) {
    // Invalid sequences become U+FFFD, as the layer's conversion does everywhere.
    int cch = MultiByteToWideChar(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0);
    if (cch > 0) {
      wide.resize(static_cast<size_t>(cch));
      MultiByteToWideChar(CP_UTF8, 0, s, static_cast<int>(n), wide.data(), cch);
    }
  }
  PadAndPut(out, sp, wide.data(), wide.size());
}

// value is the magnitude and bNegative carries the sign. "%+06d" with 42 gives the prefix "+",
// three zeros of padding and then "42", so "+00042".
void PutInteger(Sink& out, const Directive& sp, unsigned long long value, bool bNegative, bool bSigned, int base,
                bool bUpper) {
  // The smallest base used is 8, where 64 bits need 22 digits.
  char digits[72];
  int nDigits = 0;
  const char* set = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are printed backwards below. Zero yields none: the default
  // precision of 1 supplies its "0", while "%.0d" prints nothing for it.
  for (unsigned long long v = value; v; v /= static_cast<unsigned>(base)) digits[nDigits++] = set[v % base];
  long nPrec = sp.nPrec < 0 ? 1 : sp.nPrec;
  long nZeros = nPrec > nDigits ? nPrec - nDigits : 0;
  char prefix[3] = {0, 0, 0};
  int nPrefix = 0;
  if (bSigned) {
    if (bNegative)
      prefix[nPrefix++] = '-';
    else if (sp.bPlus)
      prefix[nPrefix++] = '+';
    else if (sp.bSpace)
      prefix[nPrefix++] = ' ';
  }
  // The alternate form adds 0x or 0X in hexadecimal. In octal it adds a single leading zero,
  // unless the precision already puts one there: "%#o" with 8 prints "010".
  if (sp.bAlt && value != 0) {
    if (base == 16) {
      prefix[nPrefix++] = '0';
      prefix[nPrefix++] = bUpper ? 'X' : 'x';
    } else if (base == 8 && nZeros == 0) {
      nZeros = 1;
    }
  }
  long len = nPrefix + nZeros + nDigits;
  long pad = sp.nWidth > len ? sp.nWidth - len : 0;
  // A given precision switches zero padding off: "%06.3d" with 5 prints three spaces and "005".
  bool bZeroPad = sp.bZero && !sp.bLeft && sp.nPrec < 0;
  if (!sp.bLeft && !bZeroPad) out.Fill(u' ', pad);
  // The prefix goes after space padding but before zero padding, so a sign or 0x stays in front of
  // the zeros.
  out.PutAscii(prefix, static_cast<size_t>(nPrefix));
  if (bZeroPad) out.Fill(u'0', pad);
  out.Fill(u'0', nZeros);
  for (int i = nDigits - 1; i >= 0; --i) out.Put(static_cast<WCHAR>(digits[i]));
  if (sp.bLeft) out.Fill(u' ', pad);
}

void PutFloat(Sink& out, const Directive& sp, WCHAR conv, double value) {
  // Rebuilds the directive for snprintf. With all flags set it takes 11 characters, terminator
  // included. Width and precision are passed through the stars, so they add no digits here.
  char fmt[32];
  char* f = fmt;
  *f++ = '%';
  if (sp.bLeft) *f++ = '-';
  if (sp.bPlus) *f++ = '+';
  if (sp.bSpace) *f++ = ' ';
  if (sp.bAlt) *f++ = '#';
  if (sp.bZero) *f++ = '0';
  *f++ = '*';
  *f++ = '.';
  *f++ = '*';
  *f++ = static_cast<char>(conv);
  *f = 0;
  int width = static_cast<int>(sp.nWidth);
  int prec = static_cast<int>(sp.nPrec);
  char small[128];
  // snprintf returns the full length even when the text did not fit, which gives the exact size
  // for the second try. A precision of -1 counts as none given.
  int n = std::snprintf(small, sizeof small, fmt, width, prec, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.PutAscii(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, width, prec, value);
  out.PutAscii(big.data(), static_cast<size_t>(n));
}

long ClampToLong(long long v) { return v > INT_MAX ? INT_MAX : static_cast<long>(v); }

// Takes the list by pointer so that each va_arg advances the same list. The format must match the
// arguments, since their types are known only from it.
void Format(Sink& out, const WCHAR* fmt, va_list* ap) {
  const WCHAR* p = fmt;
  while (*p) {
    if (*p != u'%') {
      out.Put(*p++);
      continue;
    }
    // Remembered so that an unknown conversion can be copied out from its percent sign.
    const WCHAR* start = p++;
    Directive sp;
    for (;; ++p) {
      if (*p == u'-') sp.bLeft = true;
      else if (*p == u'+') sp.bPlus = true;
      else if (*p == u' ') sp.bSpace = true;
      else if (*p == u'#') sp.bAlt = true;
      else if (*p == u'0') sp.bZero = true;
      else break;
    }
    if (*p == u'*') {
      int w = va_arg(*ap, int);
      if (w < 0) {
        sp.bLeft = true;
        // Negating INT_MIN would overflow an int, so it becomes the largest width instead.
        sp.nWidth = w == INT_MIN ? INT_MAX : -w;
      } else {
        sp.nWidth = w;
      }
      ++p;
    } else {
      long long w = 0;
      // Clamped after each digit, so a long run of digits cannot overflow the sum.
      for (; *p >= u'0' && *p <= u'9'; ++p) w = w * 10 + (*p - u'0'), w = w > INT_MAX ? INT_MAX : w;
      sp.nWidth = ClampToLong(w);
    }
    if (*p == u'.') {
      ++p;
      if (*p == u'*') {
        int pr = va_arg(*ap, int);
        // A negative precision from the argument list counts as none, not as zero.
        sp.nPrec = pr < 0 ? -1 : pr;
        ++p;
      } else {
        // A dot without digits leaves this at zero, so "%.d" means "%.0d".
        long long pr = 0;
        for (; *p >= u'0' && *p <= u'9'; ++p) pr = pr * 10 + (*p - u'0'), pr = pr > INT_MAX ? INT_MAX : pr;
        sp.nPrec = ClampToLong(pr);
      }
    }
    // Length modifiers, Windows meanings: l is 32-bit, I is pointer-sized.
    if (p[0] == u'h' && p[1] == u'h') sp.len = Directive::kHH, p += 2;
    else if (p[0] == u'h') sp.len = Directive::kH, ++p;
    else if (p[0] == u'l' && p[1] == u'l') sp.len = Directive::kLL, p += 2;
    else if (p[0] == u'l') sp.len = Directive::kL, ++p;
    else if (p[0] == u'w') sp.len = Directive::kWide, ++p;
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') sp.len = Directive::kI64, p += 3;
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') sp.len = Directive::kL, p += 3;
    else if (p[0] == u'I') sp.len = Directive::kPtr, ++p;
    else if (p[0] == u'q') sp.len = Directive::kI64, ++p;
    else if (p[0] == u'z' || p[0] == u't') sp.len = Directive::kSize, ++p;
    else if (p[0] == u'j') sp.len = Directive::kMax, ++p;
    else if (p[0] == u'L') sp.len = Directive::kLongDouble, ++p;

    WCHAR conv = *p;
    // The terminator is not stepped over, so a format that ends inside a directive stops the outer
    // loop there.
    if (conv) ++p;
    switch (conv) {
      case u'%':
        out.Put(u'%');
        break;
      case u'd':
      case u'i': {
        long long v;
        // Types smaller than int arrive promoted to int and are narrowed again after reading. kL
        // falls to the default case because a Windows long has 32 bits, unlike the 64-bit long of
        // 64-bit Linux.
        switch (sp.len) {
          case Directive::kHH: v = static_cast<signed char>(va_arg(*ap, int)); break;
          case Directive::kH: v = static_cast<short>(va_arg(*ap, int)); break;
          case Directive::kLL:
          case Directive::kI64:
          case Directive::kMax: v = va_arg(*ap, long long); break;
          case Directive::kPtr:
          case Directive::kSize: v = va_arg(*ap, intptr_t); break;
          default: v = va_arg(*ap, int); break;
        }
        bool neg = v < 0;
        // Negated as unsigned, because the most negative long long has no positive counterpart; it
        // correctly gives 2^63.
        unsigned long long mag = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        PutInteger(out, sp, mag, neg, true, 10, false);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        unsigned long long v;
        switch (sp.len) {
          case Directive::kHH: v = static_cast<unsigned char>(va_arg(*ap, unsigned)); break;
          case Directive::kH: v = static_cast<unsigned short>(va_arg(*ap, unsigned)); break;
          case Directive::kLL:
          case Directive::kI64:
          case Directive::kMax: v = va_arg(*ap, unsigned long long); break;
          case Directive::kPtr:
          case Directive::kSize: v = va_arg(*ap, uintptr_t); break;
          default: v = va_arg(*ap, unsigned); break;
        }
        int base = conv == u'u' ? 10 : conv == u'o' ? 8 : 16;
        PutInteger(out, sp, v, false, false, base, conv == u'X');
        break;
      }
      case u'p': {
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
        Directive ps = sp;
        ps.bAlt = false;
        ps.bZero = false;
        // The precision gives a fixed digit count: with 8-byte pointers, 0x1A prints as
        // 000000000000001A, with no 0x in front.
        ps.nPrec = static_cast<long>(sizeof(void*) * 2);
        PutInteger(out, ps, v, false, false, 16, true);
        break;
      }
      case u'c':
      case u'C': {
        // In a wide format %c takes a wide character and %C a narrow one; h forces narrow, while l
        // or w forces wide. The narrow form keeps just the low byte and does not decode it.
        bool narrow = sp.len == Directive::kH || (conv == u'C' && sp.len != Directive::kL && sp.len != Directive::kWide);
        int v = va_arg(*ap, int);
        WCHAR c = narrow ? static_cast<WCHAR>(static_cast<unsigned char>(v)) : static_cast<WCHAR>(v);
        Directive cs = sp;
        PadAndPut(out, cs, &c, 1);
        break;
      }
      case u's':
      case u'S': {
        // The same rule picks the pointer type: %s and %ls read wide text, %S and %hs read narrow
        // text.
        bool narrow = sp.len == Directive::kH || (conv == u'S' && sp.len != Directive::kL && sp.len != Directive::kWide);
        if (narrow)
          PutNarrowString(out, sp, va_arg(*ap, const char*));
        else
          PutWideString(out, sp, va_arg(*ap, const WCHAR*));
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        // The length modifier is not looked at: even with L a double is read, since long double is
        // a double on Windows.
        PutFloat(out, sp, conv, va_arg(*ap, double));
        break;
      // The argument is still consumed, so that the conversions after it read the right ones.
      case u'n':
        (void)va_arg(*ap, void*);  // writing through %n is refused
        break;
      default:
        // Unknown or cut-off conversion: copied as it stands, no argument used.
        for (const WCHAR* q = start; q < p; ++q) out.Put(*q);
        break;
    }
  }
}

// Returns the length without the terminator, or -1 if the text and its terminator do not fit. With
// count 4, "abc" returns 3, while "abcd" leaves "abc" and returns -1. With count 0, a null buffer
// asks for the length.
int FinishBuffer(Sink& out, WCHAR* buffer, size_t count) {
  if (count == 0) return buffer ? -1 : (out.m_cTotal > INT_MAX ? -1 : static_cast<int>(out.m_cTotal));
  if (out.m_cTotal < count) {
    buffer[out.m_cTotal] = 0;
    return out.m_cTotal > INT_MAX ? -1 : static_cast<int>(out.m_cTotal);
  }
  buffer[count - 1] = 0;
  return -1;
}

}  // namespace

WINLAYER_API int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  if (!buffer && count) return -1;
  if (!format) {
    if (count) buffer[0] = 0;
    return -1;
  }
  Sink out;
  out.m_pBuf = buffer;
  out.m_cCap = count;
  va_list ap;
  // The copy leaves the caller's list alone. It also gives Format a true va_list to point to:
  // where that type is an array, a parameter has become a pointer and its address would have the
  // wrong type.
  va_copy(ap, args);
  Format(out, format, &ap);
  va_end(ap);
  return FinishBuffer(out, buffer, count);
}

WINLAYER_API int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf(buffer, count, format, args);
  va_end(args);
  return n;
}

// A null buffer with count 0 stores nothing and returns the needed length, without the terminator.
WINLAYER_API int _vscwprintf(const WCHAR* format, va_list args) { return _vsnwprintf(nullptr, 0, format, args); }

WINLAYER_API int _scwprintf(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int n = _vscwprintf(format, args);
  va_end(args);
  return n;
}

namespace winlayer {

// The text grows as needed, so nothing is cut. A null format gives an empty string.
std::u16string FormatWideV(const WCHAR* format, va_list args) {
  std::u16string text;
  if (!format) return text;
  Sink out;
  out.m_pStr = &text;
  va_list ap;
  va_copy(ap, args);
  Format(out, format, &ap);
  va_end(ap);
  return text;
}

std::u16string FormatWide(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string text = FormatWideV(format, args);
  va_end(args);
  return text;
}

}  // namespace winlayer
