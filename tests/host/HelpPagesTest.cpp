// The manual page and the shell completions the build made: every command and
// every option of the tables the program parses with is in them, and bash
// completes with them as a user sees it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramText.h"
#include "Needs.h"
#include "host/Commands.h"
#include "host/HostOptions.h"

namespace {

using host::CommandOptions;
using Row = CommandOptions::Row;

// A command's own rows; the shared ones every page lists once.
std::vector<Row> CommandRows(const CommandOptions& table) { return table.Rows(); }

std::vector<Row> SharedRows() {
  host::HostOptions unused;
  return host::HostOptionTable(&unused).Rows();
}

// The text from the line that begins with `start` to the first line after it
// that begins with one of `ends`.
std::string Block(const std::string& text, const std::string& start, const std::vector<std::string>& ends) {
  const size_t from = text.find("\n" + start);
  if (from == std::string::npos) return "";
  size_t to = text.size();
  for (const std::string& end : ends) {
    const size_t at = text.find("\n" + end, from + 1 + start.size());
    if (at != std::string::npos) to = std::min(to, at);
  }
  return text.substr(from, to - from);
}

// The manual's part for one command: its headings (records has two) up to
// the next command's or the next section.
std::string ManCommand(const std::string& man, const std::string& command) {
  const std::string heading = ".SS \"radidido " + command;
  size_t from = man.find(heading + " ");
  if (from == std::string::npos) from = man.find(heading + "\"");
  if (from == std::string::npos) return "";
  size_t to = man.find("\n.SH", from);
  for (size_t at = man.find("\n.SS \"radidido ", from); at != std::string::npos && at < to;
       at = man.find("\n.SS \"radidido ", at + 1))
    if (man.compare(at + 1, heading.size() + 1, heading + " ") != 0 &&
        man.compare(at + 1, heading.size() + 1, heading + "\"") != 0)
      to = std::min(to, at);
  return man.substr(from, to - from);
}

// `word` standing alone in a word list or a case pattern.
bool HasWord(const std::string& text, const std::string& word) {
  const std::string bounds = " '|\n\t";
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    if (at > 0 && bounds.find(text[at - 1]) != std::string::npos && at + word.size() < text.size() &&
        (bounds + ")").find(text[at + word.size()]) != std::string::npos)
      return true;
  return false;
}

// The manual's text with roff's minus signs as the plain hyphens of the tables.
std::string Unescaped(std::string man) {
  for (size_t at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at)) man.erase(at, 1);
  return man;
}

class HelpPages : public ::testing::Test {
 protected:
  std::string m_man = ReadAll(RADIDIDO_MAN_PAGE);
  std::string m_bash = ReadAll(RADIDIDO_BASH_COMPLETION);
  std::string m_zsh = ReadAll(RADIDIDO_ZSH_COMPLETION);
};

// Walks every command's table: each option in the manual under its command,
// in that command's bash case and zsh arguments.
TEST_F(HelpPages, EveryCommandAndOptionOfTheTablesIsInTheManualAndTheCompletions) {
  ASSERT_FALSE(m_man.empty() || m_bash.empty() || m_zsh.empty());
  ASSERT_GE(host::CommandTable().size(), 4u);
  for (const auto& [name, command] : host::CommandTable()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(command.options);
    const CommandOptions table = command.options();
    const std::string man = ManCommand(m_man, name);
    const std::string bash = Block(m_bash, "    " + name + ")", {"      ;;"});
    const std::string zsh = Block(m_zsh, "      " + name + ")", {"        ;;"});
    ASSERT_FALSE(man.empty()) << "no manual section for " << name;
    ASSERT_FALSE(bash.empty()) << "no bash case for " << name;
    ASSERT_FALSE(zsh.empty()) << "no zsh case for " << name;
    EXPECT_NE(man.find(command.summary), std::string::npos);
    EXPECT_NE(m_zsh.find("'" + name + ":"), std::string::npos) << "the command is not offered";
    for (const Row& row : CommandRows(table)) {
      SCOPED_TRACE(row.name);
      // Under its group's heading, where it has one.
      if (!row.group.empty()) {
        const size_t heading = man.find("\\fI" + row.group + ":\\fR");
        EXPECT_NE(heading, std::string::npos) << row.group;
        EXPECT_GT(man.find("\\fB\\-\\-" + row.name + "\\fR"), heading);
      }
      EXPECT_NE(man.find("\\fB\\-\\-" + row.name + "\\fR"), std::string::npos);
      if (!row.valueName.empty()) {
        EXPECT_NE(man.find("\\fB\\-\\-" + row.name + "\\fR \\fI"), std::string::npos);
      }
      EXPECT_NE(Unescaped(man).find(row.help.substr(0, 12)), std::string::npos);
      EXPECT_TRUE(HasWord(bash, "--" + row.name));
      EXPECT_TRUE(zsh.find("'--" + row.name + (row.valueName.empty() ? "[" : "=[")) != std::string::npos ||
                  zsh.find(",--" + row.name + (row.valueName.empty() ? "}" : "=}")) != std::string::npos);
      if (row.shortName) {
        const std::string letter = std::string("-") + row.shortName;
        EXPECT_NE(man.find("\\fB\\" + letter + "\\fR"), std::string::npos);
        EXPECT_TRUE(HasWord(bash, letter));
        EXPECT_NE(zsh.find("{" + letter + ","), std::string::npos);
      }
    }
    // The shared options complete after every command too.
    for (const Row& row : SharedRows()) EXPECT_TRUE(HasWord(bash, "--" + row.name)) << row.name;
  }
  const std::string options = Block(m_man, ".SH OPTIONS", {".SH"});
  const std::string zshShared = Block(m_zsh, "local -a shared=(", {")"});
  for (const Row& row : SharedRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(options.find("\\fB\\-\\-" + row.name + "\\fR \\fI"), std::string::npos);
    EXPECT_NE(zshShared.find("'--" + row.name + "=["), std::string::npos);
  }
  EXPECT_NE(options.find("\\fB\\-\\-version\\fR"), std::string::npos);
}

TEST_F(HelpPages, TheManualRendersWithoutWarningsAndTheZshFileParses) {
  RADIDIDO_NEED(testsupport::MissingPrograms({"man", "zsh"}));
  const std::string warnings =
      Shell("MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l '" RADIDIDO_MAN_PAGE "' 2>&1 >/dev/null");
  EXPECT_EQ(warnings, "");
  EXPECT_NE(Shell("MANWIDTH=80 man -l '" RADIDIDO_MAN_PAGE "' 2>/dev/null").find("radidido record"), std::string::npos);
  EXPECT_EQ(Shell("zsh -n '" RADIDIDO_ZSH_COMPLETION "' 2>&1 && echo parsed"), "parsed\n");
}

// bash completes a command line as bash-completion's own helpers hand it
// over: the words (with "=" a word of its own, as COMP_WORDBREAKS splits
// it) and the index of the one under the cursor, the last.
struct BashCase {
  std::vector<std::string> words;
  std::set<std::string> expected;  // exactly these
};

TEST_F(HelpPages, BashCompletesCommandsOptionsAndTheirValues) {
  constexpr char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";
  RADIDIDO_NEED(testsupport::MissingPrograms({"bash", kBashCompletion}));
  const std::string dir = ::testing::TempDir() + "radidido_completion_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/take.mp4") << "";
  const BashCase cases[] = {
      {{"radidido", "rec"}, {"record", "records"}},
      {{"radidido", "--ver"}, {"--version"}},
      {{"radidido", "record", "--disp"}, {"--display"}},
      {{"radidido", "record", "--display", ""}, {"auto", "virtual", "wayland", "x11"}},
      {{"radidido", "record", "--display", "=", "w"}, {"wayland"}},
      {{"radidido", "record", "--on-source-lost", "k"}, {"keep"}},
      {{"radidido", "--log", "x.log", "record", "--fp"}, {"--fps"}},
      {{"radidido", "record", "--log-l"}, {"--log-level"}},
      {{"radidido", "record", "--region", ""}, {}},
      {{"radidido", "record", "ta"}, {"take.mp4"}},
      {{"radidido", "repair", "ta"}, {"take.mp4"}},
      {{"radidido", "records", ""}, {"dump", "write"}},
      {{"radidido", "records", "dump", "ta"}, {"take.mp4"}},
      {{"radidido", "info", "--he"}, {"--help"}},
      {{"radidido", "info", "--fp"}, {}},
  };
  for (const BashCase& c : cases) {
    std::string words, line;
    for (const std::string& w : c.words) {
      words += " '" + w + "'";
      line += (line.empty() || w == "=" || (!line.empty() && line.back() == '=') ? "" : " ") + w;
    }
    const std::string script = "cd '" + dir + "' && source " + kBashCompletion + " && source '" +
                               RADIDIDO_BASH_COMPLETION + "' && COMP_WORDS=(" + words + ") && COMP_CWORD=" +
                               std::to_string(c.words.size() - 1) + " && COMP_LINE='" + line +
                               "' && COMP_POINT=${#COMP_LINE} && _radidido && printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::ofstream(dir + "/case.sh") << script;
    std::istringstream out(Shell("bash --norc --noprofile '" + dir + "/case.sh' 2>&1"));
    std::set<std::string> got;
    for (std::string w; std::getline(out, w);)
      if (!w.empty()) got.insert(w);
    std::string joined;
    for (const std::string& w : got) joined += " " + w;
    EXPECT_EQ(got, c.expected) << line << " ->" << joined;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
