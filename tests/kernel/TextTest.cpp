// The layer's text API: UTF-8 <-> UTF-16 in both error modes, one step of
// UTF-16 decoding, and UTF-8 encoding, checked against a table.
#include <gtest/gtest.h>

#include <string>

#include "windows.h"
#include "winlayer/text.h"

using winlayer::TextErrors;

namespace {

// Runs two tables of samples through the UTF-8 and UTF-16 converters in Strict and Replace mode,
// then through MultiByteToWideChar and WideCharToMultiByte, so that both interfaces are held to
// the same results. A row needs one expected text for both modes, because valid input converts
// alike in either. A new row is therefore picked up by two tests and must fit their buffers of 64
// units. Separate tests cover the default mode, decoding one step at a time, and encoding at the
// length limits.
struct Utf8Case {
  const char* what;
  std::string in;
  bool strictOk;
  std::u16string replaced;  // the Replace result (and the Strict one when strictOk)
};

// In the malformed rows each byte that belongs to no valid sequence gives its own U+FFFD, and
// decoding resumes at the very next byte. So E2 82 followed by '(' gives two replacements and then
// '(', and a surrogate encoded in three bytes gives three. The row with a NUL passes explicit
// lengths, since a plain literal would stop at it.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true, u""},
    {"ASCII", "abc", true, u"abc"},
    {"embedded NUL", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
    {"two bytes", "\xC3\xA9", true, u"\u00E9"},
    {"three bytes", "\xE2\x82\xAC", true, u"\u20AC"},
    {"four bytes", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
    {"largest", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", true, u"a\u00E9\u20AC\U0001F600z"},
    {"lone continuation", "a\x80z", false, u"a\uFFFDz"},
    {"invalid lead", "\xFF\xFE", false, u"\uFFFD\uFFFD"},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"truncated two", "a\xC3", false, u"a\uFFFD"},
    {"truncated three", "\xE2\x82", false, u"\uFFFD\uFFFD"},
    {"truncated four", "\xF0\x9F\x98", false, u"\uFFFD\uFFFD\uFFFD"},
    {"bad continuation", "\xC3(", false, u"\uFFFD("},
    {"bad third byte", "\xE2\x82(", false, u"\uFFFD\uFFFD("},
    {"overlong two", "\xC0\xAF", false, u"\uFFFD\uFFFD"},
    {"overlong three", "\xE0\x80\xAF", false, u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four", "\xF0\x80\x80\xAF", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"encoded high surrogate", "\xED\xA0\x80", false, u"\uFFFD\uFFFD\uFFFD"},
    {"encoded low surrogate", "\xED\xBF\xBF", false, u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
};

// The same scheme in the other direction: replaced is the Replace result, and also the Strict one
// when strictOk is set.
struct Utf16Case {
  const char* what;
  std::u16string in;
  bool strictOk;
  std::string replaced;
};

// A lone surrogate becomes the three bytes EF BF BD. In the last row D800 is replaced by itself
// and D83D still pairs with DE00, so an unpaired high surrogate must not swallow the unit after
// it.
const Utf16Case kUtf16Cases[] = {
    {"empty", u"", true, ""},
    {"ASCII", u"abc", true, "abc"},
    {"two bytes", u"\u00E9", true, "\xC3\xA9"},
    {"three bytes", u"\u20AC", true, "\xE2\x82\xAC"},
    {"pair", u"\U0001F600", true, "\xF0\x9F\x98\x80"},
    {"largest pair", u"\U0010FFFF", true, "\xF4\x8F\xBF\xBF"},
    {"lone high", std::u16string{u'a', 0xD800, u'z'}, false, "a\xEF\xBF\xBDz"},
    {"lone low", std::u16string{0xDC00}, false, "\xEF\xBF\xBD"},
    {"high at the end", std::u16string{u'a', 0xDBFF}, false, "a\xEF\xBF\xBD"},
    {"reversed pair", std::u16string{0xDC00, 0xD800}, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"two highs then a low", std::u16string{0xD800, 0xD83D, 0xDE00}, false, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

}  // namespace

TEST(TextTest, Utf8ToUtf16FollowsTheTableInBothModes) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.what);
    // Old content in the output shows that a conversion replaces the string and does not append to
    // it, and that a failed one clears it.
    std::u16string out = u"junk";
    EXPECT_EQ(winlayer::Utf8ToUtf16(c.in, out, TextErrors::Strict), c.strictOk);
    EXPECT_EQ(out, c.strictOk ? c.replaced : u"") << "Strict failure leaves the output empty";
    out = u"junk";
    // Replace mode reports success even for malformed input, so its return value does not tell
    // whether anything was replaced.
    EXPECT_TRUE(winlayer::Utf8ToUtf16(c.in, out, TextErrors::Replace));
    EXPECT_EQ(out, c.replaced);
  }
}

TEST(TextTest, Utf16ToUtf8FollowsTheTableInBothModes) {
  for (const Utf16Case& c : kUtf16Cases) {
    SCOPED_TRACE(c.what);
    std::string out = "junk";
    EXPECT_EQ(winlayer::Utf16ToUtf8(c.in, out, TextErrors::Strict), c.strictOk);
    EXPECT_EQ(out, c.strictOk ? c.replaced : "");
    out = "junk";
    EXPECT_TRUE(winlayer::Utf16ToUtf8(c.in, out, TextErrors::Replace));
    EXPECT_EQ(out, c.replaced);
  }
}

TEST(TextTest, StrictIsTheDefault) {
  std::u16string wide;
  // Both inputs are malformed, a lead byte with nothing after it and a lone high surrogate.
  // Replace mode would return true for them, so false proves which mode applies when the argument
  // is left out.
  EXPECT_FALSE(winlayer::Utf8ToUtf16("\xC3", wide));
  std::string narrow;
  EXPECT_FALSE(winlayer::Utf16ToUtf8(std::u16string{0xD800}, narrow));
}

TEST(TextTest, NextUtf16StepsOverPairsAndReportsLoneSurrogates) {
  // Index 0 holds a plain letter, 1 and 2 a pair, 3 a low surrogate with no high one before it,
  // and 4 a high surrogate with nothing after it.
  const std::u16string s{u'a', 0xD83D, 0xDE00, 0xDC01, 0xD802};
  winlayer::Utf16Step step = winlayer::NextUtf16(s, 0);
  EXPECT_EQ(step.cp, U'a');
  EXPECT_EQ(step.units, 1u);
  EXPECT_FALSE(step.lone);
  step = winlayer::NextUtf16(s, 1);
  EXPECT_EQ(step.cp, U'\U0001F600');
  EXPECT_EQ(step.units, 2u);
  EXPECT_FALSE(step.lone);
  // Starting in the middle of a pair must not look back at the unit before. Callers therefore have
  // to advance by units to stay on character boundaries.
  step = winlayer::NextUtf16(s, 2);
  EXPECT_EQ(step.cp, char32_t{0xDE00}) << "a low surrogate on its own is lone";
  EXPECT_EQ(step.units, 1u);
  EXPECT_TRUE(step.lone);
  step = winlayer::NextUtf16(s, 3);
  EXPECT_EQ(step.cp, char32_t{0xDC01});
  EXPECT_TRUE(step.lone);
  step = winlayer::NextUtf16(s, 4);
  EXPECT_EQ(step.cp, char32_t{0xD802}) << "a high surrogate at the end is lone";
  EXPECT_EQ(step.units, 1u);
  EXPECT_TRUE(step.lone);
}

TEST(TextTest, AppendUtf8EncodesEachLength) {
  std::string out;
  // These are the first and last values on each side of a change in length: 7F and 80, 7FF and
  // 800, FFFF and 10000, plus the largest code point. They encode to 1, 1, 2, 2, 3, 3, 4 and 4
  // bytes, 20 in all, collected in one string because AppendUtf8 adds to what is there.
  for (char32_t cp : {U'\x41', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    winlayer::AppendUtf8(out, cp);
  }
  EXPECT_EQ(out, "\x41\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
}

TEST(TextTest, TheWindowsCallsAgreeWithTheApi) {
  for (const Utf8Case& c : kUtf8Cases) {
    // The Windows call refuses a length of 0, while the layer's own function accepts empty text,
    // so this row cannot be compared.
    if (c.in.empty()) continue;
    SCOPED_TRACE(c.what);
    std::u16string buf(64, u'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, c.in.data(), static_cast<int>(c.in.size()), buf.data(), 64);
    ASSERT_GT(n, 0);
    // The buffer is longer than the result, so it is cut to the returned count before the
    // comparison.
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.replaced);
    // The strict call returns a count or 0, and the comparison turns that into the yes or no held
    // in strictOk.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(), static_cast<int>(c.in.size()),
                                  buf.data(), 64) > 0,
              c.strictOk);
  }
  for (const Utf16Case& c : kUtf16Cases) {
    if (c.in.empty()) continue;
    SCOPED_TRACE(c.what);
    std::string buf(64, '\0');
    const int n = WideCharToMultiByte(CP_UTF8, 0, c.in.data(), static_cast<int>(c.in.size()), buf.data(), 64,
                                      nullptr, nullptr);
    ASSERT_GT(n, 0);
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.replaced);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.in.data(), static_cast<int>(c.in.size()),
                                  buf.data(), 64, nullptr, nullptr) > 0,
              c.strictOk);
  }
}
