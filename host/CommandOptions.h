// One declarative option table per command: each row names an option, says
// whether it takes a value, carries its help line and a setter. The table
// drives getopt_long and generates the command's usage text, so adding an
// option is one row plus the field its setter fills.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Reads a whole text as an integer within [lo, hi]: decimal digits without a
// leading zero, an optional '-' (and "0x" hex only where bHex), nothing
// before or after.
// On failure *pError is "bad --OPTION 'TEXT' (HINT)".
bool ParseNumber(std::string_view option, std::string_view text, long long lo, long long hi, std::string_view hint,
                 long long* pValue, std::string* pError, bool bHex = false);
// The rest of the option values, on the same digits: seconds as digits with
// up to nine after a point ("2.5"); a rate with an optional k or M ("4M",
// "2500k", "1.5M"); a size "WxH"; a comma-separated list of `count` numbers
// ("X,Y,W,H"). Each refuses what ParseNumber refuses in any of its numbers,
// with the same "bad --OPTION 'TEXT' (HINT)".
bool ParseFixed(std::string_view option, std::string_view text, double lo, double hi, std::string_view hint,
                double* pValue, std::string* pError);
bool ParseRate(std::string_view option, std::string_view text, double lo, double hi, std::string_view hint,
               int64_t* pValue, std::string* pError);
bool ParseSize(std::string_view option, std::string_view text, long long lo, long long hi, std::string_view hint,
               int* pWidth, int* pHeight, std::string* pError);
bool ParseList(std::string_view option, std::string_view text, size_t count, long long lo, long long hi,
               std::string_view hint, long long* pValues, std::string* pError);

class CommandOptions {
 public:
  // A setter gets the option's value ("" for a flag); false with *pError set
  // refuses it.
  using Setter = std::function<bool(const std::string& value, std::string* pError)>;

  struct Row {
    std::string name;       // without the leading "--"
    std::string valueName;  // "" for a flag
    std::string help;
    Setter set;
    char shortName = 0;     // a one-letter spelling (-y), 0: none
    std::string group = {};  // the heading it is listed under, "" for none
  };

  enum class Outcome { Run, Help, Error };

  // `synopsis` lines follow "usage: " in the usage text, the first one after
  // "radidido ", the rest indented beneath it.
  explicit CommandOptions(std::vector<std::string> synopsis) : m_synopsis(std::move(synopsis)) {}

  CommandOptions& Flag(std::string name, std::string help, std::function<void()> set);
  CommandOptions& Value(std::string name, std::string valueName, std::string help, Setter set);
  // An integer option within [lo, hi]; `hint` completes its error message.
  CommandOptions& Number(std::string name, std::string valueName, std::string help, long long lo, long long hi,
                         std::string hint, std::function<void(long long)> set);
  // Gives the row added last a one-letter spelling as well ("-y").
  CommandOptions& Short(char letter);
  // The rows added from here on are listed under `heading` ("sound") in the
  // usage text and the manual, the groups in the order first named (so a
  // table may name them all first, in the order it wants them shown).
  CommandOptions& Group(std::string heading);
  // Rows of another table shown under their own heading in the usage text,
  // not parsed here: the options every command shares, which main() takes.
  CommandOptions& Section(std::string heading, const CommandOptions& rows);
  // A line closing the usage text.
  CommandOptions& Note(std::string line);

  // Parses argv[1..argc) (argv[0] is the command), every operand into
  // *pOperands in order. --help and -h answer Help; a bad option, a missing
  // or refused value answer Error with a one-line reason.
  Outcome Parse(int argc, char** argv, std::vector<std::string>* pOperands, std::string* pError) const;

  // Takes this table's options out of argv wherever they stand, before a
  // "--" that ends them, and leaves everything else in order; argc shrinks
  // to match and argv[argc] becomes null. False with a reason on a missing
  // or refused value.
  bool Take(int* pArgc, char** argv, std::string* pError) const;

  // Parse for `command`, answering what the user sees: -1 to go on, else the
  // exit status (0 after printing the usage for --help, 2 after one line
  // "radidido COMMAND: REASON (see radidido COMMAND --help)").
  int ParseFor(const char* command, int argc, char** argv, std::vector<std::string>* pOperands) const;

  std::string Usage() const;
  // "[--log FILE] [--log-level N]": the rows as a synopsis fragment.
  std::string Brackets() const;
  void PrintUsage(FILE* out) const { std::fputs(Usage().c_str(), out); }

  // The table as data, for the manual page and the shell completions.
  const std::vector<std::string>& Synopsis() const { return m_synopsis; }
  const std::vector<Row>& Rows() const { return m_rows; }
  const std::vector<std::pair<std::string, std::vector<Row>>>& Sections() const { return m_sections; }
  const std::vector<std::string>& Notes() const { return m_notes; }
  // The headings that hold rows, in the order they are shown; "" first for
  // rows of none.
  std::vector<std::string> Groups() const;

 private:
  std::vector<std::string> m_synopsis;
  std::vector<Row> m_rows;
  std::vector<std::pair<std::string, std::vector<Row>>> m_sections;
  std::vector<std::string> m_notes;
  std::string m_group;
  std::vector<std::string> m_groups;
};

}  // namespace host
