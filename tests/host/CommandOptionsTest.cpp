// The option table that every command parses with.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "host/CommandOptions.h"

using host::CommandOptions;
using host::ParseFixed;
using host::ParseList;
using host::ParseNumber;
using host::ParseRate;
using host::ParseSize;

namespace {

// Builds what main receives from a list of strings: writable pointers, with a null after the last
// one that argc() does not count. The pointers lead into `strings`, so neither change those
// strings nor copy the object while `ptrs` is in use.
struct Argv {
  explicit Argv(std::vector<std::string> a) : strings(std::move(a)) {
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

// What a parse of the sample table saw.
struct Seen {
  bool bFlag = false;
  bool bYes = false;
  std::string name;
  // -1 lies outside the 1 to 25 that the table accepts, so it marks a count that was never set.
  long long count = -1;
  std::vector<std::string> operands;
};

// The setters keep pSeen, not a copy of what it points to, so the Seen must outlive the returned
// table.
CommandOptions SampleTable(Seen* pSeen) {
  CommandOptions table({"sample IN [options]"});
  table.Flag("flag", "a flag", [pSeen] { pSeen->bFlag = true; });
  table.Value("name", "TEXT", "a value", [pSeen](const std::string& v, std::string* pError) {
    // A setter can refuse a value by returning false, and the text it writes then becomes the
    // whole error, without the "bad --name" form used for numbers.
    if (v == "refused") {
      *pError = "the setter refuses 'refused'";
      return false;
    }
    pSeen->name = v;
    return true;
  });
  // The limits do the checking, while "1 to 25" is just the text shown in the error. Change them
  // together.
  table.Number("count", "N", "a number", 1, 25, "1 to 25", [pSeen](long long n) { pSeen->count = n; });
  // A name that starts another's: "--name" must not be taken for it.
  table.Flag("names", "a longer name", [] {});
  // Short() gives its letter to the row added just before it, here "yes".
  table.Flag("yes", "a flag with a letter", [pSeen] { pSeen->bYes = true; }).Short('y');
  return table;
}

// Builds a new table for each parse, so nothing is left over from an earlier case. Operands are
// collected in the same Seen as the option values.
CommandOptions::Outcome ParseSample(std::vector<std::string> args, Seen* pSeen, std::string* pError) {
  Argv a(std::move(args));
  return SampleTable(pSeen).Parse(a.argc(), a.ptrs.data(), &pSeen->operands, pError);
}

TEST(CommandOptions, ParsesRowsAndOperandsInAnyOrder) {
  // "--name=x=y" is split at the first '=' and gives "x=y". "--name --flag" takes the next
  // argument whatever it looks like, so the flag stays unset. "--name=" is an empty value, not a
  // missing one. After "--", even "--count" is an operand.
  struct Case {
    std::vector<std::string> args;
    bool bFlag;
    std::string name;
    long long count;
    std::vector<std::string> operands;
  } cases[] = {
      {{"sample"}, false, "", -1, {}},
      {{"sample", "in", "--flag", "--name", "a b", "out"}, true, "a b", -1, {"in", "out"}},
      {{"sample", "--name=x=y", "--count=7", "in"}, false, "x=y", 7, {"in"}},
      // A value may look like an option; "--" ends the options; "-" is an operand.
      {{"sample", "--name", "--flag", "-", "--", "--count", "-x"}, false, "--flag", -1, {"-", "--count", "-x"}},
      {{"sample", "--name=", "--count", "25"}, false, "", 25, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Seen seen;
    std::string error;
    EXPECT_EQ(ParseSample(c.args, &seen, &error), CommandOptions::Outcome::Run) << error;
    EXPECT_EQ(seen.bFlag, c.bFlag);
    EXPECT_EQ(seen.name, c.name);
    EXPECT_EQ(seen.count, c.count);
    EXPECT_EQ(seen.operands, c.operands);
  }
  // The letter and the long name must reach the same setter, and neither may swallow the operand
  // before it.
  for (const char* yes : {"-y", "--yes"}) {
    Seen seen;
    std::string error;
    EXPECT_EQ(ParseSample({"sample", "in", yes}, &seen, &error), CommandOptions::Outcome::Run) << error;
    EXPECT_TRUE(seen.bYes) << yes;
    EXPECT_EQ(seen.operands, std::vector<std::string>{"in"});
  }
}

TEST(CommandOptions, RefusesWithOneReason) {
  // The full message is compared, so the wording is part of what is tested. An unknown option is
  // named without its value: "--bogus=1" is reported as '--bogus'. A number out of range (26) and
  // one with trailing text (3x) give the same form of message.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"sample", "--bogus"}, "unknown option '--bogus'"},
      {{"sample", "--bogus=1"}, "unknown option '--bogus'"},
      // getopt_long would take these abbreviations; the table does not.
      {{"sample", "--fla"}, "unknown option '--fla'"},
      {{"sample", "--cou", "3"}, "unknown option '--cou'"},
      {{"sample", "--he"}, "unknown option '--he'"},
      {{"sample", "-x"}, "unknown option '-x'"},
      {{"sample", "--count"}, "--count needs a value"},
      {{"sample", "in", "--name"}, "--name needs a value"},
      {{"sample", "--flag=1"}, "--flag takes no value"},
      {{"sample", "--count", "26"}, "bad --count '26' (1 to 25)"},
      {{"sample", "--count=3x"}, "bad --count '3x' (1 to 25)"},
      {{"sample", "--name", "refused"}, "the setter refuses 'refused'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Seen seen;
    std::string error;
    EXPECT_EQ(ParseSample(c.args, &seen, &error), CommandOptions::Outcome::Error);
    EXPECT_EQ(error, c.error);
  }
}

TEST(CommandOptions, HelpAnywhereAndAGeneratedUsage) {
  for (const char* help : {"--help", "-h"}) {
    Seen seen;
    std::string error;
    // The unknown option stands after the help option and is not reported, so asking for help wins
    // over a mistake later on the line.
    EXPECT_EQ(ParseSample({"sample", "in", "--flag", help, "--bogus"}, &seen, &error), CommandOptions::Outcome::Help)
        << help;
  }
  Seen seen;
  CommandOptions shared({});
  // A null setter will do here, as this table is listed but not parsed.
  shared.Value("log", "FILE", "where the log goes", nullptr);
  CommandOptions table = SampleTable(&seen);
  table.Section("shared", shared).Note("a closing line");
  // The --help row is added by the table itself, after its own rows and before the sections. Its
  // letter -h works but is not listed. The explanations line up in one column whatever the length
  // of the option.
  EXPECT_EQ(table.Usage(),
            "usage: radidido sample IN [options]\n"
            "  --flag                      a flag\n"
            "  --name TEXT                 a value\n"
            "  --count N                   a number\n"
            "  --names                     a longer name\n"
            "  -y, --yes                   a flag with a letter\n"
            "  --help                      print this text\n"
            "shared:\n"
            "  --log FILE                  where the log goes\n"
            "a closing line\n");
  // The short form puts each option in brackets, with the name of its value and without the
  // explanation.
  EXPECT_EQ(shared.Brackets(), "[--log FILE]");
}

TEST(CommandOptions, GroupedRowsAreListedUnderTheirHeadingsInTheOrderTheGroupsOpened) {
  CommandOptions shared({});
  shared.Value("log", "FILE", "where the log goes", nullptr);
  CommandOptions table({"sample [options]"});
  // Named first, the groups are shown in this order whatever rows come
  // first; one without rows is not shown.
  table.Group("what").Group("empty").Group("sound");
  // Rows go to the group named last, here "sound". It still prints below "what", which was opened
  // first.
  table.Value("audio", "SOURCE", "the sound", nullptr);
  // Naming a group that exists goes back to it and opens no second heading.
  table.Group("what").Flag("region", "a rectangle", [] {});
  // A row added later to a group opened earlier still stands under it.
  table.Group("what").Flag("window", "a window", [] {}).Short('w');
  // Going back to a group before adding a section does not move the section: "diagnostics" still
  // comes after the groups.
  table.Group("sound");
  table.Section("diagnostics", shared);
  EXPECT_EQ(table.Usage(),
            "usage: radidido sample [options]\n"
            "  --help                      print this text\n"
            "what:\n"
            "  --region                    a rectangle\n"
            "  -w, --window                a window\n"
            "sound:\n"
            "  --audio SOURCE              the sound\n"
            "diagnostics:\n"
            "  --log FILE                  where the log goes\n");
  // A group without rows is left out here as well as in the usage text.
  EXPECT_EQ(table.Groups(), (std::vector<std::string>{"what", "sound"}));
  // Rows() keeps the order in which rows were added, not the order shown: audio, region, window.
  // The built-in --help is not counted among them.
  ASSERT_EQ(table.Rows().size(), 3u);
  EXPECT_EQ(table.Rows()[0].group, "sound");
  EXPECT_EQ(table.Rows()[2].group, "what");
}

// Take picks out the options of its own table and closes the gaps, leaving the remaining arguments
// for another parser. It must therefore pass over options it does not know, such as -h or -ab,
// without an error. It accepts no abbreviation, so "--lo" stays, and it stops at "--".
TEST(CommandOptions, TakeLeavesOtherOptionsInPlace) {
  std::string log;
  CommandOptions shared({});
  shared.Value("log", "FILE", "", [&log](const std::string& v, std::string*) {
    log = v;
    return true;
  });
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::string log;
  } cases[] = {
      {{"p", "cmd", "-h", "--log", "a", "--fps=3", "x"}, {"p", "cmd", "-h", "--fps=3", "x"}, "a"},
      {{"p", "-ab", "--lo", "b", "cmd"}, {"p", "-ab", "--lo", "b", "cmd"}, ""},
      {{"p", "cmd", "--", "--log", "c"}, {"p", "cmd", "--", "--log", "c"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The string is shared by the cases through the setter's capture, so a value from the case
    // before must be cleared.
    log.clear();
    Argv a(c.args);
    // Take lowers this count by what it removes: in the first case "--log" and "a" go, and 7
    // arguments become 5.
    int argc = a.argc();
    std::string error;
    ASSERT_TRUE(shared.Take(&argc, a.ptrs.data(), &error)) << error;
    EXPECT_EQ(std::vector<std::string>(a.ptrs.data(), a.ptrs.data() + argc), c.rest);
    // The shortened list must again end in a null, as the argument list of main does.
    EXPECT_EQ(a.ptrs[size_t(argc)], nullptr);
    EXPECT_EQ(log, c.log);
  }
}

// Text is refused rather than repaired: a leading zero, a plus sign, spaces or trailing characters
// all fail. A value one past LLONG_MAX is refused instead of being clamped to it. Hexadecimal
// needs both bHex and the 0x prefix in these cases, so "0x10" fails without the flag while "0x1F"
// gives 31 with it.
TEST(ParseNumber, WholeDecimalTextWithinItsRange) {
  struct Case {
    const char* text;
    long long lo, hi;
    bool bHex;
    bool ok;
    long long value;
  } cases[] = {
      {"25", 1, 25, false, true, 25},
      {"1", 1, 25, false, true, 1},
      {"0", 0, 1, false, true, 0},
      {"-3", -5, 5, false, true, -3},
      {"-9223372036854775808", LLONG_MIN, LLONG_MAX, false, true, LLONG_MIN},
      {"9223372036854775807", LLONG_MIN, LLONG_MAX, false, true, LLONG_MAX},
      {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, false, 0},
      {"99999999999999999999", LLONG_MIN, LLONG_MAX, false, false, 0},
      {"0", 1, 25, false, false, 0},
      {"26", 1, 25, false, false, 0},
      {"", 1, 25, false, false, 0},
      {"-", -5, 5, false, false, 0},
      {"010", 1, 25, false, false, 0},
      {"0x10", 1, 25, false, false, 0},
      {"5x", 1, 25, false, false, 0},
      {" 5", 1, 25, false, false, 0},
      {"5 ", 1, 25, false, false, 0},
      {"+5", 1, 25, false, false, 0},
      {"1e1", 1, 25, false, false, 0},
      {"0x1F", 1, 0xFFFFFFFFll, true, true, 31},
      {"0XfF", 1, 0xFFFFFFFFll, true, true, 255},
      {"0x", 1, 0xFFFFFFFFll, true, false, 0},
      {"0x100000000", 1, 0xFFFFFFFFll, true, false, 0},
      {"0xg", 1, 0xFFFFFFFFll, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // None of the accepted cases yields -1, so this start value shows whether the parser wrote to
    // the result.
    long long v = -1;
    std::string error;
    EXPECT_EQ(ParseNumber("--n", c.text, c.lo, c.hi, "a hint", &v, &error, c.bHex), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(v, -1) << "a refused text leaves the value alone";
      // The message is put together from the option name, the text as given and the hint passed
      // in.
      EXPECT_EQ(error, std::string("bad --n '") + c.text + "' (a hint)");
    }
  }
}

// Seconds, rates, sizes and lists are read on the same digits as numbers:
// whatever one of their numbers would refuse, they refuse whole.
TEST(ParseValues, EveryFormRefusesWhatANumberRefuses) {
  // Selects which parser a row is sent to, so that the four forms can share one table and one set
  // of checks.
  enum class Kind { Seconds, Rate, Size, List };
  struct Case {
    Kind kind;
    const char* text;
    bool ok;
    double a, b;  // seconds or rate; width and height; the list's first and last
  } cases[] = {
      {Kind::Seconds, "2", true, 2, 0},
      {Kind::Seconds, "2.5", true, 2.5, 0},
      {Kind::Seconds, "0.000000001", true, 1e-9, 0},
      {Kind::Seconds, "0.0000000001", false, 0, 0},
      {Kind::Seconds, "0", false, 0, 0},
      {Kind::Seconds, "02", false, 0, 0},
      {Kind::Seconds, "1.", false, 0, 0},
      {Kind::Seconds, ".5", false, 0, 0},
      {Kind::Seconds, "1.-5", false, 0, 0},
      {Kind::Seconds, "+1", false, 0, 0},
      {Kind::Seconds, " 1", false, 0, 0},
      {Kind::Seconds, "1e1", false, 0, 0},
      {Kind::Seconds, "0x10", false, 0, 0},
      {Kind::Rate, "4M", true, 4e6, 0},
      {Kind::Rate, "2500k", true, 2.5e6, 0},
      {Kind::Rate, "1.5M", true, 1.5e6, 0},
      {Kind::Rate, "128000", true, 128000, 0},
      {Kind::Rate, "999", false, 0, 0},
      {Kind::Rate, "0x1p20", false, 0, 0},
      {Kind::Rate, "04M", false, 0, 0},
      {Kind::Rate, "+4M", false, 0, 0},
      {Kind::Rate, "4 M", false, 0, 0},
      {Kind::Rate, "M", false, 0, 0},
      {Kind::Rate, "4MM", false, 0, 0},
      {Kind::Rate, "inf", false, 0, 0},
      {Kind::Size, "640x480", true, 640, 480},
      {Kind::Size, "640X480", true, 640, 480},
      {Kind::Size, "0640x480", false, 0, 0},
      {Kind::Size, "640x0480", false, 0, 0},
      {Kind::Size, "640x", false, 0, 0},
      {Kind::Size, "640x480x", false, 0, 0},
      {Kind::Size, "+640x480", false, 0, 0},
      {Kind::Size, "640x 480", false, 0, 0},
      {Kind::Size, "1x480", false, 0, 0},
      {Kind::List, "1,2,3,4", true, 1, 4},
      {Kind::List, "-1,2,3,4", true, -1, 4},
      {Kind::List, "1,2,3", false, 0, 0},
      {Kind::List, "1,2,3,4,", false, 0, 0},
      {Kind::List, "1,2,3,4,5", false, 0, 0},
      {Kind::List, "1,02,3,4", false, 0, 0},
      {Kind::List, "1, 2,3,4", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    bool ok = false;
    double a = -1, b = -1;
    switch (c.kind) {
      case Kind::Seconds:
        // The lower limit lies between two rows: 0.000000001 is 1e-9 and passes, while
        // 0.0000000001 is 1e-10 and falls below 5e-10, as does 0.
        ok = ParseFixed("--v", c.text, 5e-10, 1e6, "a hint", &a, &error);
        break;
      case Kind::Rate: {
        int64_t rate = -1;
        // The suffixes are decimal: "2500k" is 2500 times 1000, or 2,500,000. With a minimum of
        // 1000, "999" is well formed but too small.
        ok = ParseRate("--v", c.text, 1000, 1e10, "a hint", &rate, &error);
        // Rates up to 1e10 fit a double exactly, so the conversion cannot hide a difference.
        a = static_cast<double>(rate);
        break;
      }
      case Kind::Size: {
        int w = -1, h = -1;
        // The limits of 2 and 16384 hold for both sides, so "1x480" fails on its width alone. The
        // separator may be x or X.
        ok = ParseSize("--v", c.text, 2, 16384, "a hint", &w, &h, &error);
        a = w, b = h;
        break;
      }
      case Kind::List: {
        // The array must have room for the count passed below. The text must hold exactly that
        // many numbers: three, five or a trailing comma are refused.
        long long v[4] = {-1, -1, -1, -1};
        ok = ParseList("--v", c.text, 4, -10, 10, "a hint", v, &error);
        // Only the first and last numbers are compared, which is enough to show that the list was
        // read from end to end in order.
        a = static_cast<double>(v[0]), b = static_cast<double>(v[3]);
        break;
      }
    }
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(a, c.a);
      // Seconds and rates do not set b, which stays at -1 while their rows hold 0, so it is
      // compared just for sizes and lists.
      if (c.kind == Kind::Size || c.kind == Kind::List) {
        EXPECT_DOUBLE_EQ(b, c.b);
      }
      EXPECT_EQ(error, "");
    } else {
      // The error quotes the whole text even when one number in it is at fault: "1,02,3,4" is
      // reported in full, not as '02'.
      EXPECT_EQ(error, std::string("bad --v '") + c.text + "' (a hint)");
    }
  }
}

}  // namespace
