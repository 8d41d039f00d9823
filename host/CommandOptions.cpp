/*
 * Keeps a command's options as table rows, runs getopt_long over them and reads option text into
 * range-checked numbers. Building calls append rows or adjust the last one; Parse then handles a
 * whole command line, while Take removes this table's options and leaves the rest in argv for
 * another parse. Both build getopt's arrays from the rows and call a row's setter as soon as its
 * option is met, so earlier setters have already run when a later option fails. Getopt's state is
 * global, so parses must not overlap or start inside a setter.
 */
#include "host/CommandOptions.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/Decimal.h"

namespace host {

namespace {

// getopt_long's value for row i; below it lie the short options and the codes
// getopt itself returns.
constexpr int kFirstRow = 256;
// '-' hands operands back in order, whatever POSIXLY_CORRECT says; ':'
// reports a missing value apart from an unknown option.
constexpr char kShortOptions[] = "-:h";
// With no letters listed, getopt answers '?' for each short option, -h included, and Take leaves
// those in argv.
constexpr char kTakeShortOptions[] = "-:";

// The getopt short-option string: the fixed part, then each row's letter
// (with ':' where it takes a value).
std::string ShortOptions(const char* fixed, const std::vector<CommandOptions::Row>& rows) {
  std::string out = fixed;
  for (const CommandOptions::Row& row : rows)
    if (row.shortName) {
      out += row.shortName;
      if (!row.valueName.empty()) out += ':';
    }
  return out;
}

// The row whose letter getopt returned, or null.
const CommandOptions::Row* ShortRow(const std::vector<CommandOptions::Row>& rows, int c) {
  for (const CommandOptions::Row& row : rows)
    if (row.shortName && row.shortName == c) return &row;
  return nullptr;
}

// The entries borrow each row's name pointer, so the rows must stay alive and unchanged while the
// result is in use. Row i answers with code 256 + i, which callers turn back into an index.
std::vector<option> LongOptions(const std::vector<CommandOptions::Row>& rows, bool bHelp) {
  std::vector<option> longs;
  for (size_t i = 0; i < rows.size(); ++i)
    longs.push_back({rows[i].name.c_str(), rows[i].valueName.empty() ? no_argument : required_argument, nullptr,
                     kFirstRow + static_cast<int>(i)});
  if (bHelp) longs.push_back({"help", no_argument, nullptr, 'h'});
  // getopt_long finds the end of the array by this all-zero entry.
  longs.push_back({nullptr, 0, nullptr, 0});
  return longs;
}

// The option as written, without its "=value".
std::string Written(const char* element) {
  const char* eq = std::strchr(element, '=');
  return eq ? std::string(element, eq) : std::string(element);
}

// getopt_long takes any unambiguous abbreviation; the options' names are
// only ever accepted whole.
bool WrittenWhole(const char* element, const std::string& name) {
  return element[0] == '-' && element[1] == '-' && Written(element + 2) == name;
}

// The argv element that held the option getopt_long just returned.
const char* OptionElement(char** argv, bool bTakesValue) {
  // For "--log FILE" optarg is the whole last element consumed, so the option stands one before
  // it; for "--log=FILE" optarg points inside the option's own element. Comparing pointers tells
  // the two apart.
  return bTakesValue && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
}

// getopt keeps its state in globals; a parse starts it afresh.
void ResetGetopt() {
  // Zero, unlike 1, makes glibc initialise fully and read the leading '-' of the new short-option
  // string again; opterr 0 silences getopt's own messages, since the callers word theirs.
  optind = 0;
  opterr = 0;
}

void AppendRow(std::string& out, const CommandOptions::Row& row) {
  std::string left = row.shortName ? std::string("  -") + row.shortName + ", --" + row.name : "  --" + row.name;
  if (!row.valueName.empty()) left += " " + row.valueName;
  // Help text starts at column 30; a left part of 30 characters or more gets two spaces instead,
  // so it never runs into the help.
  if (left.size() < 30) left.resize(30, ' ');
  else left += "  ";
  out += left + row.help + "\n";
}

}  // namespace

namespace {

// Answers false in every case so that a reader can return it directly. A null pError drops the
// message, which lets one reader try another and report the full text itself.
bool Refuse(std::string_view option, std::string_view text, std::string_view hint, std::string* pError) {
  if (pError) {
    *pError = "bad ";
    pError->append(option).append(" '").append(text).append("' (").append(hint).append(")");
  }
  return false;
}

}  // namespace

bool ParseNumber(std::string_view option, std::string_view text, long long lo, long long hi, std::string_view hint,
                 long long* pValue, std::string* pError, bool bHex) {
  // "010" reads as 8 to C and as 10 to people: neither guess is taken.
  const bool bHexText = bHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // The prefix must be the first two characters with something after it, so a bare "0x" or "-0x10"
  // goes to the decimal reading.
  if (!winlayer::ParseDigits(bHexText ? text.substr(2) : text, bHexText ? 16 : 10, lo, hi, pValue))
    return Refuse(option, text, hint, pError);
  return true;
}

bool ParseFixed(std::string_view option, std::string_view text, double lo, double hi, std::string_view hint,
                double* pValue, std::string* pError) {
  // For "2.5" the whole part is "2" and the fraction gives digits 5 over scale 10, so the value is
  // 2 + 5/10. Without a point, the npos length makes the whole text the integer part.
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  long long n = 0;
  // A point with nothing after it is refused. The nine-digit cap keeps digits and scale at or
  // below 1000000000, far from overflow.
  if ((dot != std::string_view::npos && fraction.empty()) || fraction.size() > 9 ||
      !winlayer::ParseDigits(whole, 10, 0, 999999999999LL, &n))
    return Refuse(option, text, hint, pError);
  long long digits = 0, scale = 1;
  for (char c : fraction) {
    if (c < '0' || c > '9') return Refuse(option, text, hint, pError);
    digits = digits * 10 + (c - '0');
    scale *= 10;
  }
  const double value = static_cast<double>(n) + static_cast<double>(digits) / static_cast<double>(scale);
  if (!(value >= lo && value <= hi)) return Refuse(option, text, hint, pError);
  *pValue = value;
  return true;
}

bool ParseRate(std::string_view option, std::string_view text, double lo, double hi, std::string_view hint,
               int64_t* pValue, std::string* pError) {
  // The suffix is cut off and becomes a factor: "1.5M" is read as 1.5 times 1e6 and stored as
  // 1500000.
  double scale = 1.0;
  std::string_view number = text;
  if (!number.empty() && (number.back() == 'k' || number.back() == 'K')) scale = 1e3;
  if (!number.empty() && (number.back() == 'm' || number.back() == 'M')) scale = 1e6;
  if (scale != 1.0) number.remove_suffix(1);
  double value = 0.0;
  // lo and hi apply to the scaled rate, so the inner call gets only a wide range. Its limit of
  // 1e12 times 1e6 still fits int64_t. It gets no error pointer because the message should quote
  // the text with its suffix.
  if (!ParseFixed(option, number, 0.0, 1e12, hint, &value, nullptr) || !(value * scale >= lo && value * scale <= hi))
    return Refuse(option, text, hint, pError);
  *pValue = static_cast<int64_t>(value * scale);
  return true;
}

bool ParseSize(std::string_view option, std::string_view text, long long lo, long long hi, std::string_view hint,
               int* pWidth, int* pHeight, std::string* pError) {
  // Splitting at the first x leaves any second one in the height, where "2x3" fails as a number.
  // Both sides share lo and hi, which must fit an int because of the casts below.
  const size_t x = text.find_first_of("xX");
  long long w = 0, h = 0;
  if (x == std::string_view::npos || !ParseNumber(option, text.substr(0, x), lo, hi, hint, &w, nullptr) ||
      !ParseNumber(option, text.substr(x + 1), lo, hi, hint, &h, nullptr))
    return Refuse(option, text, hint, pError);
  *pWidth = static_cast<int>(w);
  *pHeight = static_cast<int>(h);
  return true;
}

bool ParseList(std::string_view option, std::string_view text, size_t count, long long lo, long long hi,
               std::string_view hint, long long* pValues, std::string* pError) {
  // The last number takes everything to the end of the text, so with count 2 the text "1,2,3"
  // fails on "2,3", and too few commas fail on the search. Entries of pValues read before a
  // failure stay written.
  size_t start = 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t comma = k + 1 < count ? text.find(',', start) : text.size();
    if (comma == std::string_view::npos ||
        !ParseNumber(option, text.substr(start, comma - start), lo, hi, hint, &pValues[k], nullptr))
      return Refuse(option, text, hint, pError);
    start = comma + 1;
  }
  return true;
}

// The empty value name is what marks a row as a flag for getopt, the usage text and OptionElement.
CommandOptions& CommandOptions::Flag(std::string name, std::string help, std::function<void()> set) {
  return Value(std::move(name), "", std::move(help), [set = std::move(set)](const std::string&, std::string*) {
    set();
    return true;
  });
}

// The row copies the current group heading, so a later Group call does not move it.
CommandOptions& CommandOptions::Value(std::string name, std::string valueName, std::string help, Setter set) {
  m_rows.push_back({std::move(name), std::move(valueName), std::move(help), std::move(set), 0, m_group});
  return *this;
}

CommandOptions& CommandOptions::Number(std::string name, std::string valueName, std::string help, long long lo,
                                       long long hi, std::string hint, std::function<void(long long)> set) {
  // Built before name is moved away below; the setter keeps it so that its message reads "bad
  // --NAME ...".
  std::string option = "--" + name;
  return Value(std::move(name), std::move(valueName), std::move(help),
               [option = std::move(option), lo, hi, hint = std::move(hint), set = std::move(set)](
                   const std::string& value, std::string* pError) {
                 long long n = 0;
                 if (!ParseNumber(option, value, lo, hi, hint, &n, pError)) return false;
                 set(n);
                 return true;
               });
}

// Applies to the last row, so it must directly follow the call that added it; on an empty table it
// does nothing.
CommandOptions& CommandOptions::Short(char letter) {
  if (!m_rows.empty()) m_rows.back().shortName = letter;
  return *this;
}

// Naming a heading again reopens it without changing its place in the order, and an empty heading
// returns to ungrouped rows.
CommandOptions& CommandOptions::Group(std::string heading) {
  if (std::find(m_groups.begin(), m_groups.end(), heading) == m_groups.end()) m_groups.push_back(heading);
  m_group = std::move(heading);
  return *this;
}

// Headings without rows are left out, so naming them all in advance prints no empty groups.
std::vector<std::string> CommandOptions::Groups() const {
  std::vector<std::string> groups;
  if (std::any_of(m_rows.begin(), m_rows.end(), [](const Row& row) { return row.group.empty(); }))
    groups.push_back("");
  for (const std::string& group : m_groups)
    if (!group.empty() &&
        std::any_of(m_rows.begin(), m_rows.end(), [&group](const Row& row) { return row.group == group; }))
      groups.push_back(group);
  return groups;
}

// The rows are copied, so options added to the other table afterwards do not appear here.
CommandOptions& CommandOptions::Section(std::string heading, const CommandOptions& rows) {
  m_sections.emplace_back(std::move(heading), rows.m_rows);
  return *this;
}

CommandOptions& CommandOptions::Note(std::string line) {
  m_notes.push_back(std::move(line));
  return *this;
}

// Both out pointers must be non-null. Each getopt code is sorted by range: 1 is an operand, other
// codes below 256 are letters or errors, and the rest are row indexes.
CommandOptions::Outcome CommandOptions::Parse(int argc, char** argv, std::vector<std::string>* pOperands,
                                              std::string* pError) const {
  const std::vector<option> longs = LongOptions(m_rows, true);
  const std::string shorts = ShortOptions(kShortOptions, m_rows);
  ResetGetopt();
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == 1) {
      pOperands->push_back(optarg);
    } else if (const Row* pShort = c < kFirstRow ? ShortRow(m_rows, c) : nullptr) {
      if (!pShort->set(optarg ? optarg : "", pError)) return Outcome::Error;
    } else if (c == 'h') {
      // getopt_long also answers 'h' for abbreviations such as "--he", which are refused here like
      // those of any other option.
      if (!WrittenWhole(argv[optind - 1], "help") && std::strcmp(argv[optind - 1], "-h") != 0) {
        *pError = "unknown option '" + Written(argv[optind - 1]) + "'";
        return Outcome::Error;
      }
      return Outcome::Help;
    } else if (c == ':') {
      *pError = optopt >= kFirstRow ? "--" + m_rows[size_t(optopt - kFirstRow)].name + " needs a value"
                                    : std::string("-") + char(optopt) + " needs a value";
      return Outcome::Error;
    } else if (c == '?') {
      // optopt tells the causes apart: a row code means a flag was written with "=value", a letter
      // means an unknown short option, and 0 means an unknown or ambiguous long one.
      if (optopt >= kFirstRow)
        *pError = "--" + m_rows[size_t(optopt - kFirstRow)].name + " takes no value";
      else if (optopt != 0)
        *pError = std::string("unknown option '-") + char(optopt) + "'";
      else
        *pError = "unknown option '" + Written(argv[optind - 1]) + "'";
      return Outcome::Error;
    } else {
      const Row& row = m_rows[size_t(c - kFirstRow)];
      const char* element = OptionElement(argv, !row.valueName.empty());
      if (!WrittenWhole(element, row.name)) {
        *pError = "unknown option '" + Written(element) + "'";
        return Outcome::Error;
      }
      if (!row.set(optarg ? optarg : "", pError)) return Outcome::Error;
    }
  }
  // Getopt stops after a "--"; what follows is taken as operands even if it starts with a dash.
  for (int i = optind; i < argc; ++i) pOperands->push_back(argv[i]);
  return Outcome::Run;
}

// Compacts argv in place: {prog, rec, --log, f, x} with a --log row becomes {prog, rec, x} and
// argc 3. On false, argc is unchanged but argv may already be partly shifted.
bool CommandOptions::Take(int* pArgc, char** argv, std::string* pError) const {
  const std::vector<option> longs = LongOptions(m_rows, false);
  const int argc = *pArgc;
  int out = 1;
  // out never passes from, so copying forward overwrites only elements already dealt with.
  auto keep = [&](int from, int to) {
    for (int i = from; i < to; ++i) argv[out++] = argv[i];
  };
  ResetGetopt();
  for (;;) {
    // Remembers where this call's elements begin, so they can be put back whole. optind is still 0
    // before the first call, while the arguments start at 1.
    const int from = optind < 1 ? 1 : optind;
    const int c = getopt_long(argc, argv, kTakeShortOptions, longs.data(), nullptr);
    if (c == -1) {
      keep(from, argc);  // a "--" and what follows belong to the command
      break;
    }
    if (c == ':') {
      // No short options are listed, so only a row can lack its value and optopt is a row code.
      if (pError) *pError = "--" + m_rows[size_t(optopt - kFirstRow)].name + " needs a value";
      return false;
    }
    if (c < kFirstRow) {  // an operand or someone else's option
      // For a cluster like "-ab" optind moves on only after the last letter, so the earlier rounds
      // copy nothing and the element is kept once.
      keep(from, optind);
      continue;
    }
    const Row& row = m_rows[size_t(c - kFirstRow)];
    if (!WrittenWhole(OptionElement(argv, !row.valueName.empty()), row.name)) {
      // An abbreviation stays for the command, together with the following element if getopt took
      // that as its value.
      keep(from, optind);
      continue;
    }
    // Setters get a real string to write to even when the caller passed a null pError.
    std::string error;
    if (!row.set(optarg ? optarg : "", &error)) {
      if (pError) *pError = error;
      return false;
    }
  }
  // out is at most argc, so this slot exists as long as argv has its usual closing null entry.
  argv[out] = nullptr;
  *pArgc = out;
  return true;
}

int CommandOptions::ParseFor(const char* command, int argc, char** argv, std::vector<std::string>* pOperands) const {
  std::string error;
  // Run and Help return from inside the switch, so only Error reaches the message below it.
  switch (Parse(argc, argv, pOperands, &error)) {
    case Outcome::Run: return -1;
    case Outcome::Help: PrintUsage(stdout); return 0;
    case Outcome::Error: break;
  }
  std::fprintf(stderr, "radidido %s: %s (see radidido %s --help)\n", command, error.c_str(), command);
  return 2;
}

std::string CommandOptions::Brackets() const {
  std::string out;
  for (const Row& row : m_rows) {
    if (!out.empty()) out += " ";
    out += "[--" + row.name + (row.valueName.empty() ? "" : " " + row.valueName) + "]";
  }
  return out;
}

std::string CommandOptions::Usage() const {
  std::string out;
  for (size_t i = 0; i < m_synopsis.size(); ++i) out += (i == 0 ? "usage: radidido " : "       radidido ") + m_synopsis[i] + "\n";
  // Only shown, never parsed from here, so it needs no setter; Parse adds its own entry for help.
  const Row help{"help", "", "print this text", nullptr};
  // Grouped rows: --help first, then each group under its heading.
  const std::vector<std::string> groups = Groups();
  // False only when there are rows and none has a heading; --help is then listed after them
  // instead of first.
  const bool bGrouped = !(groups.size() == 1 && groups[0].empty());
  if (bGrouped) AppendRow(out, help);
  for (const std::string& group : groups) {
    if (bGrouped && !group.empty()) out += group + ":\n";
    for (const Row& row : m_rows)
      if (row.group == group) AppendRow(out, row);
  }
  if (!bGrouped) AppendRow(out, help);
  for (const auto& [heading, rows] : m_sections) {
    out += heading + ":\n";
    // Section rows are listed flat, in table order, whatever group they carry.
    for (const Row& row : rows) AppendRow(out, row);
  }
  for (const std::string& line : m_notes) out += line + "\n";
  return out;
}

}  // namespace host
