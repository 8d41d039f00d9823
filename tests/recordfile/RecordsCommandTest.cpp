// `radidido records`: JSON lines to a record file through the loaded module,
// and a record file back to the same lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/records/RecordsJson.h"
#include "winlayer/asf_reader.h"

namespace {

namespace fs = std::filesystem;
using host::records::Base64Decode;
using host::records::Base64Encode;
using host::records::JsonString;
using host::records::JsonValue;
using host::records::ParseJson;

// exitCode is -1 when the command did not exit normally, a value no test here expects.
struct RunResult {
  int exitCode;
  std::string out;
  std::string err;
};

// Reads in binary, so bytes come back unchanged. A file that cannot be opened gives the same empty
// string as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fixture is built anew for each test, so every test gets its own empty folder and can compare
// the folder's complete contents.
class RecordsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/records-cmd-XXXXXX";
    m_dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  // Runs the program through the shell, with its three streams tied to helper files in the test
  // folder. args goes into the command as it stands, so callers put paths in single quotes, and
  // such a path must not contain a single quote itself.
  RunResult Program(const std::string& args, const std::string& input) {
    const std::string in = Path("stdin.txt"), out = Path("stdout.txt"), err = Path("stderr.txt");
    std::ofstream(in, std::ios::binary) << input;
    // The variables are set or dropped on the command itself, so values from the environment of
    // the test run do not reach the program.
    std::string cmd = "env -u RADIDIDO_MODULE RADIDIDO_LOG_LEVEL=2 '" + std::string(RADIDIDO_PROGRAM_FILE) + "' " +
                      args + " <'" + in + "' >'" + out + "' 2>'" + err + "'";
    int status = std::system(cmd.c_str());
    // Members of a braced list are initialised from left to right, and both output files are read
    // here, before they are removed below.
    RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
    // The helper files must go before returning, otherwise Leftovers would list them beside what
    // the program left.
    fs::remove(in);
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  // Names in the folder besides the helper files: what a run left behind.
  std::vector<std::string> Leftovers() const {
    // The directory order is unspecified; comparing with a literal list works because the tests
    // expect one name at most.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_dir)) names.push_back(e.path().filename().string());
    return names;
  }
  std::string m_dir;
};

// A closing newline adds no empty last line: "a\nb\n" gives two lines, so the size is the number
// of lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string B64(const std::vector<uint8_t>& v) { return Base64Encode(v.data(), v.size()); }

// A linear congruential generator whose 32-bit state wraps around, so the same seed gives the same
// bytes on each run. Each byte is taken from bits 16 to 23 of the state: with seed 1 the state
// becomes 1103527590 and the first byte is 198.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
  return v;
}

// The header fields that differ between two runs: file identifiers and creation time.
std::vector<uint8_t> WithoutIdentity(std::vector<uint8_t> f) {
  // Anything shorter is returned unchanged, which keeps the fixed offsets below, up to 86, inside
  // the buffer. Those offsets count on file properties being the first object after the 30-byte
  // ASF header start: 30 + 24 = 54 for the file id. The file size at 70 to 77 stays in the
  // comparison.
  if (f.size() < 100) return f;
  std::fill(f.begin() + 54, f.begin() + 70, 0);   // file properties: file id
  std::fill(f.begin() + 78, f.begin() + 86, 0);   // creation date
  // The header object's own size stands after its 16-byte GUID and is also the offset of the data
  // object. That object repeats the file id after its GUID and size, at 16 + 8 = 24, so it has to
  // be cleared there too.
  uint64_t header = 0;
  std::memcpy(&header, &f[16], 8);
  if (header + 40 <= f.size()) std::fill(f.begin() + std::ptrdiff_t(header + 24), f.begin() + std::ptrdiff_t(header + 40), 0);
  return f;
}

// Goes from lines to file, to lines, to a second file. Lines are compared as text, so the input
// below has to use the same key order and spacing that the dump prints.
TEST_F(RecordsCommand, WriteThenDumpGivesTheLinesBackAndDumpWriteReproducesTheFile) {
  const size_t lengths[] = {0, 1, 1360, 5000, 1u << 20};
  std::string input;
  // The stream type line has to stand before the room line; the other order is refused, as the bad
  // input cases show.
  input += R"({"stream_type": "{11223344-5566-7788-99AA-BBCCDDEEFF00}", "stream_subtype": "{4E2DDA8A-A16D-4555-B363-9495BD56DF5D}"})"
           "\n";
  input += "{\"room\": " + JsonString(u"R\u00e9union \U0001F600 \"room\"") + "}\n";
  const char* attrs[] = {"Copyright", "CopyrightURL", "Description", "Author", "WM/Provider",
                         "WM/Publisher", "WM/ProtectionType", "WM/Year"};
  for (const char* a : attrs) input += std::string("{\"attribute\": \"") + a + "\", \"value\": \"v " + a + "\"}\n";
  input += "\n";  // blank lines are skipped
  // Starts at 0 and roughly triples with each record: 0, 12345678902, 49382715609. After about
  // twenty steps it wraps past 2^64 and drops, so the times cover many magnitudes and do not only
  // ascend.
  uint64_t time = 0;
  uint32_t seed = 1;
  std::vector<std::string> recordLines;
  // Five lengths times six types give 30 records, from empty data up to 1 MiB, each with its own
  // seed and so its own content.
  for (size_t len : lengths) {
    for (int type = 1; type <= 6; ++type) {
      std::string line;
      std::string t = std::to_string(time);
      // The fields depend on the type: 1 and 2 carry a value and a flag beside the data, 4 carries
      // three integers and a text, and the rest carry data alone.
      if (type == 1 || type == 2) {
        line = "{\"type\": " + std::to_string(type) + ", \"time\": " + t + ", \"value\": " + std::to_string(seed * 7) +
               ", \"flag\": " + std::to_string(seed % 256) + ", \"data\": \"" + B64(Pattern(len, seed)) + "\"}";
      } else if (type == 4) {
        std::u16string text;
        // The units run from 0x20 to at most 0x20 + 0xCFFF = 0xD01F, below the surrogates at
        // 0xD800, so the long texts hold no unpaired surrogate by accident.
        for (size_t i = 0; i < len / 4; ++i) text.push_back(char16_t(0x20 + (i * 31 + seed) % 0xD000));
        // For length 1, len / 4 is 0 and the loop adds nothing, so this case is used for an
        // unpaired surrogate, which must also survive the trip through the file.
        if (len == 1) text = u"\xD800 lone surrogate";
        line = "{\"type\": 4, \"time\": " + t + ", \"values\": [" + std::to_string(seed) + ", 0, 4294967295], \"text\": " +
               JsonString(text) + "}";
      } else {
        line = "{\"type\": " + std::to_string(type) + ", \"time\": " + t + ", \"data\": \"" + B64(Pattern(len, seed)) + "\"}";
      }
      recordLines.push_back(line);
      input += line + "\n";
      time = time * 3 + 12345678901ull + seed;
      ++seed;
    }
  }
  // The largest unsigned 64-bit time, 2^64 - 1. A double cannot hold it exactly, so the line only
  // comes back unchanged if the number is handled as an integer throughout.
  recordLines.push_back("{\"type\": 6, \"time\": 18446744073709551615, \"data\": \"AA==\"}");
  input += recordLines.back() + "\n";

  const std::string first = Path("first.asf");
  RunResult w = Program("records write '" + first + "'", input);
  ASSERT_EQ(w.exitCode, 0) << w.err;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"first.asf"}) << "no temporary file stays";

  RunResult d = Program("records dump '" + first + "'", "");
  ASSERT_EQ(d.exitCode, 0) << d.err;
  auto lines = Lines(d.out);
  // The 2 stands for the stream type line and the format line. With 8 attributes and 31 records
  // that makes 41; the blank input line has no counterpart.
  ASSERT_EQ(lines.size(), 2 + std::size(attrs) + recordLines.size());
  EXPECT_EQ(lines[0],
            R"({"stream_type": "{11223344-5566-7788-99AA-BBCCDDEEFF00}", "stream_subtype": "{4E2DDA8A-A16D-4555-B363-9495BD56DF5D}"})");
  // This line is parsed and not compared as text, because the dump adds a format block that the
  // input did not have.
  JsonValue format;
  std::string why;
  ASSERT_TRUE(ParseJson(lines[1], &format, &why)) << why;
  ASSERT_NE(format.Find("room"), nullptr);
  EXPECT_EQ(format.Find("room")->text, u"R\u00e9union \U0001F600 \"room\"");
  std::vector<uint8_t> block;
  ASSERT_TRUE(Base64Decode(format.Find("format")->text, &block));
  ASSERT_GE(block.size(), 12u);
  // The block starts with its own length word; its first byte equals the whole length as long as
  // the block is under 256 bytes.
  EXPECT_EQ(block[0], block.size());
  for (size_t i = 0; i < std::size(attrs); ++i)
    EXPECT_EQ(lines[2 + i], std::string("{\"attribute\": \"") + attrs[i] + "\", \"value\": \"v " + attrs[i] + "\"}");
  // Records come back as they went in: times exact, bytes and texts unchanged.
  for (size_t i = 0; i < recordLines.size(); ++i) EXPECT_EQ(lines[2 + std::size(attrs) + i], recordLines[i]) << i;

  const std::string second = Path("second.asf");
  // The dump is fed back as it was printed, so this run gets its format from the dumped format
  // line and not from a room name alone.
  RunResult w2 = Program("records write '" + second + "'", d.out);
  ASSERT_EQ(w2.exitCode, 0) << w2.err;
  std::string a = Slurp(first), b = Slurp(second);
  EXPECT_EQ(WithoutIdentity(std::vector<uint8_t>(a.begin(), a.end())),
            WithoutIdentity(std::vector<uint8_t>(b.begin(), b.end())));
}

TEST_F(RecordsCommand, BadInputNamesLineAndFieldAndWritesNoFile) {
  const std::string room = "{\"room\": \"r\"}\n";
  // Several inputs sit just past a limit: 18446744073709551616 is 2^64, 4294967296 is 2^32 and
  // flag 256 is one over a byte. "BQAAAA==" decodes to 05 00 00 00, a length word of 5 in a block
  // of 4 bytes. In the first case the text before the newline has 12 characters, so the error is
  // at column 13.
  struct Case {
    std::string input;
    // Looked up as a substring after the program's prefix, so an entry may give just the start of
    // the message.
    const char* error;
  } cases[] = {
      {"{\"room\": \"r\"\n", "line 1: not JSON (at column 13: expected ',' or '}')"},
      {"[1, 2]\n", "line 1: a line must hold one JSON object"},
      {"{\"colour\": 1}\n", "line 1: no known field"},
      {"{\"type\": 3, \"time\": 0, \"data\": \"\"}\n", "line 1: field 'type': a record must come after the format line"},
      {room + "{\"type\": 3, \"time\": 0, \"data\": \"AAA\"}\n", "line 2: field 'data': is not base64"},
      {room + "{\"type\": 3, \"time\": 0, \"data\": \"\", \"colour\": 1}\n", "line 2: field 'colour': not a field"},
      {room + "{\"type\": 3, \"data\": \"\"}\n", "line 2: field 'time': missing"},
      {room + "{\"type\": 3, \"time\": 1.5, \"data\": \"\"}\n", "line 2: field 'time': must be an integer"},
      {room + "{\"type\": 3, \"time\": 18446744073709551616, \"data\": \"\"}\n", "line 2: field 'time': must be"},
      {room + "{\"type\": 7, \"time\": 0, \"data\": \"\"}\n", "line 2: field 'type': must be an integer from 1 to 6"},
      {room + "{\"type\": 1, \"time\": 0, \"value\": 1, \"flag\": 256, \"data\": \"\"}\n",
       "line 2: field 'flag': must be an integer from 0 to 255"},
      {room + "{\"type\": 1, \"time\": 0, \"value\": 4294967296, \"flag\": 1, \"data\": \"\"}\n",
       "line 2: field 'value': must be"},
      {room + "{\"type\": 4, \"time\": 0, \"values\": [1, 2], \"text\": \"\"}\n",
       "line 2: field 'values': must be an array of 3 integers"},
      {room + "{\"type\": 4, \"time\": 0, \"values\": [1, 2, 3], \"text\": 5}\n", "line 2: field 'text': must be a string"},
      {room + "{\"stream_type\": \"{3111F6AE-8F0B-4BAD-B691-03C717BA9AAF}\", \"stream_subtype\": \"{3111F6AE-8F0B-4BAD-B691-03C717BA9AAF}\"}\n",
       "line 2: field 'stream_type': must come before the format line"},
      {"{\"stream_type\": \"nope\", \"stream_subtype\": \"{3111F6AE-8F0B-4BAD-B691-03C717BA9AAF}\"}\n",
       "line 1: field 'stream_type': is not a GUID"},
      {room + "{\"attribute\": \"Colour\", \"value\": \"x\"}\n", "line 2: field 'attribute': 'Colour' is none of"},
      {room + "{\"attribute\": \"Author\", \"value\": \"" + std::string(32767, 'x') + "\"}\n",
       "line 2: field 'value': SetAttribute failed: E_INVALIDARG"},
      {"{\"format\": \"BQAAAA==\"}\n", "line 1: field 'format': its length word says 5 bytes, the block has 4"},
      {room + room, "line 2: field 'room': the file has one format line"},
      {room + "{\"type\": 3, \"time\": 0, \"data\": \"\"}\n{\"attribute\": \"Author\", \"value\": \"x\"}\n",
       "line 3: field 'attribute': must come before the first record"},
      {"{\"attribute\": \"Author\", \"value\": \"x\"}\n", "line 1: field 'attribute': must come after the format line"},
      {"", "no format or room line"},
  };
  // The target exists beforehand, so a run that truncated or replaced it before finding the error
  // would be noticed. All cases share it, since each must leave it untouched.
  const std::string out = Path("out.asf");
  std::ofstream(out) << "old";
  for (const auto& c : cases) {
    // Cut to 120 characters because one case holds an attribute value of 32767 characters.
    SCOPED_TRACE(c.input.substr(0, 120));
    RunResult r = Program("records write '" + out + "'", c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(std::string("radidido records: ") + c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no file written"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(out), "old") << "an error leaves the named file as it was";
    EXPECT_EQ(Leftovers(), std::vector<std::string>{"out.asf"});
  }
}

TEST_F(RecordsCommand, DumpRefusesWhatIsNoRecordFile) {
  const std::string text = Path("text.asf");
  std::ofstream(text) << "not an asf file, only some text of enough length to be read as one";
  RunResult r = Program("records dump '" + text + "'", "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not an ASF file"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  RunResult missing = Program("records dump '" + Path("missing.asf") + "'", "");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

  // Wrong usage exits with 2, while a command that ran and failed exits with 1.
  RunResult usage = Program("records", "");
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.err.find("usage: radidido records write OUT.asf"), std::string::npos);
}

// A truncated file still yields the records that are whole, but the exit code and the message must
// report the loss.
TEST_F(RecordsCommand, DumpOfACutFileShowsTheWholeRecordsAndFails) {
  const std::string file = Path("cut.asf");
  std::string input = "{\"room\": \"r\"}\n";
  for (int i = 0; i < 50; ++i)
    input += "{\"type\": 3, \"time\": " + std::to_string(i) + ", \"data\": \"" + B64(Pattern(300, i)) + "\"}\n";
  ASSERT_EQ(Program("records write '" + file + "'", input).exitCode, 0);
  fs::resize_file(file, fs::file_size(file) - 700);
  RunResult r = Program("records dump '" + file + "'", "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("file ends"), std::string::npos) << r.err;
  auto lines = Lines(r.out);
  ASSERT_GT(lines.size(), 30u);
  // The uncut file would give 52 lines, two head lines and 50 records, so fewer than 52 means that
  // at least one record was lost.
  EXPECT_LT(lines.size(), 52u);
  // Record i stands at line index i + 2, so the last of n lines holds record n - 3: with 40 lines
  // that is time 37. Its data is generated again from the same seed, which shows that the last
  // line printed is a complete record.
  EXPECT_EQ(lines.back(), "{\"type\": 3, \"time\": " + std::to_string(lines.size() - 3) + ", \"data\": \"" +
                              B64(Pattern(300, int(lines.size() - 3))) + "\"}");
}

TEST(RecordsJson, StringsAndBase64RoundTripExactly) {
  // Covers the empty text, characters that need escaping, control characters, a surrogate pair and
  // surrogates standing alone.
  const std::u16string texts[] = {u"", u"plain", u"quote \" backslash \\ tab \t nl \n", u"\x01\x1f",
                                  u"\u00e9\u4e2d\U0001F600", u"\xD800 and \xDC00 alone"};
  for (const auto& t : texts) {
    JsonValue v;
    std::string why;
    ASSERT_TRUE(ParseJson(JsonString(t), &v, &why)) << why;
    EXPECT_EQ(v.text, t);
  }
  // Written by hand: every escape, \u in both cases, a surrogate pair.
  const std::pair<const char*, std::u16string> escaped[] = {
      {R"("\b\f\n\r\t\"\\\/")", u"\b\f\n\r\t\"\\/"},
      {R"("\u00e9\u00E9\uABCD\uabcd\u0000")", std::u16string(u"\u00e9\u00e9\uabcd\uabcd\0", 5)},
      {R"("a\uD83D\uDE00b\ud83d\ude00")", u"a\U0001F600b\U0001F600"},
  };
  // The second expected text is built with an explicit length of 5, because it ends in U+0000,
  // where a plain pointer constructor would stop.
  for (const auto& [json, text] : escaped) {
    JsonValue v;
    std::string why;
    ASSERT_TRUE(ParseJson(json, &v, &why)) << json << ": " << why;
    EXPECT_EQ(v.text, text) << json;
  }
  // Lengths 0 to 6 cover each remainder modulo 3, and so the endings with no, two and one padding
  // characters, as well as empty input.
  for (size_t n = 0; n < 7; ++n) {
    auto bytes = Pattern(n, 9);
    std::string b = Base64Encode(bytes.data(), bytes.size());
    std::vector<uint8_t> back;
    ASSERT_TRUE(Base64Decode(std::u16string(b.begin(), b.end()), &back));
    EXPECT_EQ(back, bytes);
  }
  // The last two have valid characters and padding, but leftover bits that are not zero: R is
  // 010001, of which only the top two bits belong to the byte, and C is 000010, which leaves 10
  // over. Accepting them would let two texts stand for the same bytes.
  std::vector<uint8_t> out;
  for (const char16_t* bad : {u"A", u"AB=C", u"A===", u"AB*=", u"AR==", u"ABC="})
    EXPECT_FALSE(Base64Decode(bad, &out)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  JsonValue v;
  std::string why;
  // In order: a repeated key, a byte that UTF-8 never uses, an overlong encoding, a leading zero,
  // a trailing comma and a missing colon.
  for (const char* bad : {"{\"a\": 1, \"a\": 2}", "\"\xff\"", "\"\xc0\xaf\"", "01", "[1,]", "{\"a\" 1}"})
    EXPECT_FALSE(ParseJson(bad, &v, &why)) << bad;
}

// Columns start at 1 and count bytes, not characters. In the second case the opening takes columns
// 1 to 7 and the two-byte letter takes 8 and 9, so the cut sequence begins at column 10.
TEST(RecordsJson, MalformedUtf8IsNamedWhereItBeginsAndKeysStayWhole) {
  struct Case {
    const char* json;
    const char* error;  // "" parses
  } cases[] = {
      {"{\"k\": \"x\xc3(y\"}", "at column 9: text is not UTF-8"},      // lead byte without its continuation
      {"{\"k\": \"\xc3\xa9\xe4\xb8\"}", "at column 10: text is not UTF-8"},  // cut before the closing quote
      {"{\"k\": \"\xed\xa0\x80\"}", "at column 8: text is not UTF-8"},       // an encoded surrogate
      {"{\"k\": \"\xf4\x90\x80\x80\"}", "at column 8: text is not UTF-8"},   // above U+10FFFF
      {"{\"k\": \"\xe0\x80\xaf\"}", "at column 8: text is not UTF-8"},       // overlong
      // Two keys that differ only outside ASCII are two keys.
      {"{\"\xc3\xa9\": 1, \"\xc3\xbc\": 2}", ""},
      {"{\"\xc3\xa9\": 1, \"\xc3\xa9\": 2}", "field '\xc3\xa9' given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonValue v;
    std::string why;
    // An empty error string means that the text has to parse, so the expected result is read from
    // its first character.
    EXPECT_EQ(ParseJson(c.json, &v, &why), *c.error == 0);
    if (*c.error) {
      EXPECT_NE(why.find(c.error), std::string::npos) << why;
    }
  }
  JsonValue v;
  std::string why;
  ASSERT_TRUE(ParseJson("{\"\xc3\xa9\": \"\xe4\xb8\xad\\ud83d\\ude00\"}", &v, &why)) << why;
  ASSERT_NE(v.Find("\xc3\xa9"), nullptr);
  EXPECT_EQ(v.Find("\xc3\xa9")->text, u"\u4e2d\U0001F600");
}

TEST_F(RecordsCommand, AnOutputNameThatIsNoUtf8IsRefusedAndLeavesNothing) {
  // The byte 0xFF cannot occur in UTF-8, yet the shell and the file system can carry it in a name.
  const std::string out = Path("bad\xff.asf");
  RunResult r = Program("records write '" + out + "'", "{\"room\": \"r\"}\n");
  EXPECT_EQ(r.exitCode, 1);
  // Compared whole, so nothing else may appear on the error stream, and the name has to be echoed
  // with its bytes unchanged.
  EXPECT_EQ(r.err, "radidido records: cannot write '" + out + "': the name is not UTF-8\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
