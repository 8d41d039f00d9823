/*
 * Pins down the wide printf functions of winlayer with fixed expected texts: Windows conversions
 * on UTF-16 strings, cut output and bad arguments. In the conversion table each format runs twice,
 * through FormatWide into a string and through _snwprintf into a buffer, and both must give the
 * expected text. The remaining tests cover pointers, small buffers and length queries.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "winlayer/wprintf.h"

namespace {

struct Formatted {
  int result;
  std::u16string text;
};

template <class... Args>
Formatted Sn(const WCHAR* fmt, Args... args) {
  // 512 units hold the longest row with its terminator, so no row is cut here.
  WCHAR buf[512];
  int n = _snwprintf(buf, 512, fmt, args...);
  return {n, buf};
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  // This serves readable failure messages only. Each unit outside ASCII becomes one question mark,
  // so different texts can look alike and the exact comparison is still needed.
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

struct Row {
  std::u16string want;
  std::u16string viaString;
  Formatted viaBuffer;
  const char* source;
};

// The arguments are expanded once for each function and once more as text for the trace, so they
// must have no side effects.
#define ROW(want, ...) Row{want, winlayer::FormatWide(__VA_ARGS__), Sn(__VA_ARGS__), #__VA_ARGS__}

TEST(WidePrintf, Conversions) {
  // Null strings print as (null), and a precision cuts that text as well: %.3s leaves "(nu".
  const char16_t* nullWide = nullptr;
  const char* nullNarrow = nullptr;
  // Some rows turn on one detail. A negative * width aligns left, so -5 with 42 gives "[42   ]",
  // and %.0d prints nothing for 0. The h sizes keep the low bits: 0x1FFFF prints as 65535 with
  // %hu, and 0x1FF as 255 with %hhu. Each bad UTF-8 byte becomes one U+FFFD, and an unknown
  // conversion such as %y is copied as it stands.
  const Row rows[] = {
      ROW(u"plain", u"plain"),
      ROW(u"100%", u"100%%"),
      ROW(u"-42 42 7", u"%d %i %u", -42, 42, 7u),
      ROW(u"4294967295 -1", u"%u %d", 0xFFFFFFFFu, -1),
      ROW(u"ff FF 17", u"%x %X %o", 255u, 255u, 15u),
      ROW(u"0xff 0XFF 017 0", u"%#x %#X %#o %#x", 255u, 255u, 15u, 0u),
      ROW(u"[   42] [42   ] [00042] [+42] [ 42]", u"[%5d] [%-5d] [%05d] [%+d] [% d]", 42, 42, 42, 42, 42),
      ROW(u"[-0042] [  -42] [  007]", u"[%05d] [%*d] [%5.3d]", -42, 5, -42, 7),
      ROW(u"[42   ] [x]", u"[%*d] [%.0d%s]", -5, 42, 0, u"x"),
      // A precision turns the 0 flag off.
      ROW(u"[     042] [   -005] [   0ff]", u"[%08.3d] [%07.3d] [%06.3x]", 42, -5, 255u),
      ROW(u"18446744073709551615 -9223372036854775808", u"%I64u %I64d", UINT64_MAX, INT64_MIN),
      ROW(u"123456789abcdef0", u"%I64x", 0x123456789ABCDEF0ull),
      ROW(u"12345678901 -12345678901", u"%llu %lld", 12345678901ull, -12345678901ll),
      // l is 32 bits, as on Windows: a DWORD goes with %lu.
      ROW(u"4000000000 -2 x", u"%lu %ld %s", DWORD(4000000000u), LONG(-2), u"x"),
      ROW(u"65535 -1 255", u"%hu %hd %hhu", 0x1FFFF, 0xFFFF, 0x1FF),
      ROW(u"wide narrow", u"%s %S", u"wide", "narrow"),
      ROW(u"narrow wide wide", u"%hs %ls %ws", "narrow", u"wide", u"wide"),
      ROW(u"\u00e9t\u00e9 \U0001F600", u"%S %S", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"),
      ROW(u"bad\uFFFD\uFFFDend", u"%S", "bad\xff\xc3" "end"),
      ROW(u"(null) (null) (nu", u"%s %S %.3s", nullWide, nullNarrow, nullWide),
      ROW(u"[  abc] [abc  ] [ab]", u"[%5s] [%-5S] [%.2s]", u"abc", "abc", u"abc"),
      ROW(u"[ab] [abc]", u"[%.*S] [%.*s]", 2, "abcdef", 3, u"abcdef"),
      ROW(u"A \u20ac B [  c]", u"%c %c %C [%3c]", u'A', 0x20AC, 'B', u'c'),
      ROW(u"3.14 3.141593e+00 0.5 [  2.50]", u"%.2f %e %g [%6.2f]", 3.14159, 3.1415926, 0.5, 2.5),
      ROW(u"1e+100", u"%g", 1e100),
      ROW(u"%y %", u"%y %"),
      ROW(u"sz 5 tail", u"sz %Iu tail", static_cast<size_t>(5)),
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.source);
    EXPECT_EQ(Narrow(r.viaString), Narrow(r.want));
    EXPECT_EQ(r.viaString, r.want);
    EXPECT_EQ(r.viaBuffer.text, r.want);
    // The result counts UTF-16 units without the terminator, so a character outside the basic
    // plane counts as two.
    EXPECT_EQ(r.viaBuffer.result, static_cast<int>(r.want.size()));
  }
}

TEST(WidePrintf, PointerIsFixedWidthHex) {
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(0xABCDu));
  std::u16string s = winlayer::FormatWide(u"%p", p);
  // Two digits per byte of the pointer, upper case and without 0x: with 8-byte pointers, 12 zeros
  // stand before ABCD.
  std::u16string want(sizeof(void*) * 2 - 4, u'0');
  want += u"ABCD";
  EXPECT_EQ(s, want);
}

TEST(WidePrintf, CutTextNeverOverrunsAndIsTerminated) {
  const std::u16string full = u"Frame = 12345, Name = abcdefghij";
  constexpr WCHAR kGuard = 0xBEEF;
  // The text has 32 units, so the sizes run from 0 to 35 and cover both sides of the point where
  // it just fits.
  for (size_t count = 0; count <= full.size() + 3; ++count) {
    SCOPED_TRACE(count);
    WCHAR buf[64];
    for (WCHAR& c : buf) c = kGuard;
    int n = _snwprintf(buf, count, u"Frame = %d, Name = %s", 12345, u"abcdefghij");
    for (size_t i = count; i < 64; ++i) ASSERT_EQ(buf[i], kGuard) << "wrote past the buffer at " << i;
    // Size 0 has no room even for the terminator; the loop above has checked that the whole buffer
    // stayed untouched.
    if (count == 0) {
      EXPECT_EQ(n, -1);
      continue;
    }
    // 33 units hold the text and its terminator, and the result is 32. With 32 units the result is
    // -1 and 31 characters remain in front of the terminator.
    if (count > full.size()) {
      EXPECT_EQ(n, static_cast<int>(full.size()));
      EXPECT_EQ(std::u16string(buf), full);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(std::u16string(buf), full.substr(0, count - 1));
    }
  }
}

TEST(WidePrintf, LengthQueriesAndBadArguments) {
  EXPECT_EQ(_scwprintf(u"%d-%s", 123, u"ab"), 6);
  // A null buffer with size 0 asks for the length; with any other size, as in the next check, it
  // is an error.
  EXPECT_EQ(_snwprintf(nullptr, 0, u"%d", 12345), 5);
  EXPECT_EQ(_snwprintf(nullptr, 10, u"%d", 1), -1);
  WCHAR buf[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(_snwprintf(buf, 4, nullptr), -1);
  // Even a null format leaves a terminated, empty text in the buffer.
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(winlayer::FormatWide(nullptr), u"");
  // A width far beyond any buffer is cut, not overrun.
  EXPECT_EQ(_snwprintf(buf, 4, u"%100000d", 1), -1);
  // Padding takes the three places before the terminator, and the digit lies behind the cut.
  EXPECT_EQ(std::u16string(buf), u"   ");
  EXPECT_EQ(winlayer::FormatWide(u"%2000d", 7).size(), 2000u);
  EXPECT_EQ(_snwprintf(buf, 4, u"%*d", INT_MAX, 1), -1);
  EXPECT_EQ(std::u16string(buf), u"   ");
  // A length beyond int cannot be reported.
  EXPECT_EQ(_snwprintf(nullptr, 0, u"%*d%*d", INT_MAX, 1, INT_MAX, 1), -1);
}

}  // namespace
