/*
 * Builds the help texts as strings and leaves the printing to the caller. The page builders walk
 * CommandTable(), a map sorted by name, call each command's options() and turn the rows into
 * markup or shell code. KindOf and OperandsOf read value names and synopsis lines as data, so
 * rewording those also changes what the shells complete. Options common to all commands come from
 * SharedRows, while --help and --version are added by hand. Roff and the Zsh helpers escape table
 * text for their targets; BashCase inserts its words as they are.
 */
#include "host/HelpPages.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "host/Commands.h"
#include "host/HostOptions.h"
#include "media/Versions.h"

namespace host {

namespace {

using Row = CommandOptions::Row;

// What follows an option on the command line, as a completion offers it.
struct ValueKind {
  // Flag means that no value follows. The choices are filled for Choice alone.
  enum { Flag, File, Choice, Text } kind = Flag;
  std::vector<std::string> choices;
};

// "virtual|x11|wayland|auto" lists the words to take; FILE and PATH name
// files; anything else (N, X,Y,W,H, N|NAME) is typed.
ValueKind KindOf(const Row& row) {
  ValueKind out;
  if (row.valueName.empty()) return out;
  // Tested before the bar, so a name such as FILE|auto completes files and does not offer auto.
  if (row.valueName.find("FILE") != std::string::npos || row.valueName.find("PATH") != std::string::npos) {
    out.kind = ValueKind::File;
    return out;
  }
  // Every early return below leaves the kind as Text; it becomes Choice only after all words have
  // passed.
  out.kind = ValueKind::Text;
  if (row.valueName.find('|') == std::string::npos) return out;
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t bar = row.valueName.find('|', start);
    std::string word = row.valueName.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // Lowercase letters, digits, + and . make a literal word: virtual|x11|wayland|auto gives four
    // choices, while N|NAME fails at its first N. The scripts insert choices without quoting, so
    // allowing more characters here would need escaping there.
    for (char c : word)
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
            c == '.'))
        return out;
    // An empty word, as in a||b, also leaves the value as Text.
    if (word.empty()) return out;
    words.push_back(std::move(word));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  out.kind = ValueKind::Choice;
  out.choices = std::move(words);
  return out;
}

// A command's operands: the action words of its synopsis ("records write
// OUT.asf": write) and whether files follow.
struct Operands {
  std::vector<std::string> actions;
  bool bFiles = false;
};

Operands OperandsOf(const std::string& command, const CommandOptions& table) {
  Operands out;
  for (const std::string& line : table.Synopsis()) {
    // The name is skipped only where the line starts with it. For "records write OUT.asf" the scan
    // begins at 7, takes write as an action, and OUT.asf then sets bFiles.
    size_t at = line.rfind(command, 0) == 0 ? command.size() : 0;
    bool bFirst = true;
    while (at < line.size()) {
      while (at < line.size() && line[at] == ' ') ++at;
      const size_t end = line.find(' ', at);
      const std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? line.size() : end;
      if (word.empty() || word[0] == '(') break;  // the line's own explanation
      // Only the first word after the command can be an action. A leading [options] uses up that
      // place without counting as a file.
      if (bFirst && std::islower(static_cast<unsigned char>(word[0])))
        out.actions.push_back(word);
      else if (word != "[options]")
        out.bFiles = true;
      bFirst = false;
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& words, const char* separator = " ") {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

// A command's own rows; its sections are the options main() takes for every
// command, listed once for all.
std::vector<Row> OwnRows(const CommandOptions& table) { return table.Rows(); }

std::vector<Row> SharedRows() {
  // The setters made by HostOptionTable capture this address; a static object keeps it valid after
  // the rows are returned.
  static HostOptions unused;
  return HostOptionTable(&unused).Rows();
}

// --- man(7) ---

// Text as roff prints it: backslashes escaped, a leading dot or quote kept
// from reading as a request, and the hyphens of options made minus signs
// (so that they can be copied and searched for).
std::string Roff(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In "use --log-level" the first two dashes become minus signs and the one before level stays
    // a hyphen.
    const bool bOptionDash = c == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '-' || text[i - 1] == '(' ||
                                          text[i - 1] == '[' || text[i - 1] == '|' || text[i - 1] == '"');
    if (c == '\\')
      out += "\\e";
    else if (bOptionDash)
      out += "\\-";
    else
      out += c;
  }
  // The \& prints nothing but takes the first column. Only the start of the string is tested, so
  // the text must be a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// After .TP the next line is the tag and the rest is the indented text, so name and value must
// share one line and the help needs its own.
void ManRow(std::string& out, const Row& row) {
  out += ".TP\n";
  if (row.shortName) out += "\\fB\\-" + std::string(1, row.shortName) + "\\fR, ";
  out += "\\fB\\-\\-" + Roff(row.name) + "\\fR";
  if (!row.valueName.empty()) out += " \\fI" + Roff(row.valueName) + "\\fR";
  out += "\n" + Roff(row.help) + "\n";
}

}  // namespace

std::string ManPage() {
  std::string out;
  out += ".\\\" radidido(1), made from the program's option tables.\n";
  out += ".TH RADIDIDO 1 \"\" \"radidido " RADIDIDO_VERSION "\" \"User Commands\"\n";
  out += ".SH NAME\nradidido \\- record the screen with sound into a video file\n";
  out += ".SH SYNOPSIS\n";
  // .RI alternates roman and italic, so the brackets stay upright and the word options is slanted;
  // .br keeps one command to a line.
  for (const auto& [name, command] : CommandTable())
    out += ".B radidido " + Roff(name) + "\n.RI [ options ]\n.br\n";
  out += ".B radidido \\-\\-version\n";
  out += ".SH DESCRIPTION\n"
         ".B radidido\n"
         "is the command-line host of the RADidido recording module. It records the screen of an X11 server, "
         "a Wayland desktop (through the ScreenCast portal and PipeWire) or a built-in virtual desktop, with sound "
         "from PulseAudio or PipeWire, a WAV file or a test tone, into MP4, MOV, Matroska or WebM files.\n";
  out += ".SH COMMANDS\n";
  for (const auto& [name, command] : CommandTable()) {
    const CommandOptions table = command.options();
    // Each synopsis line becomes a subheading, with the summary once after the last. The full stop
    // is added here, so summaries are written without one.
    for (const std::string& line : table.Synopsis()) out += ".SS \"radidido " + Roff(line) + "\"\n";
    out += Roff(command.summary) + ".\n";
    ManRow(out, {"help", "", "print the command's options", nullptr, 'h'});
    // Scanning all rows once per group gathers a group under one heading even if the table mixes
    // them. Rows with an empty group get no heading.
    for (const std::string& group : table.Groups()) {
      if (!group.empty()) out += ".PP\n\\fI" + Roff(group) + ":\\fR\n";
      for (const Row& row : table.Rows())
        if (row.group == group) ManRow(out, row);
    }
    if (!table.Notes().empty()) {
      out += ".PP\n";
      for (const std::string& line : table.Notes()) out += Roff(line) + "\n.br\n";
    }
  }
  out += ".SH OPTIONS\nEvery command takes these, before or after its name:\n";
  for (const Row& row : SharedRows()) ManRow(out, row);
  ManRow(out, {"version", "", "print the version and the libraries it runs on, and exit", nullptr});
  out += ".SH ENVIRONMENT\n"
         ".TP\n.B RADIDIDO_DISPLAY\n\\fBvirtual\\fR, \\fBx11\\fR, \\fBwayland\\fR or \\fBauto\\fR: what "
         "\\fB\\-\\-display\\fR would say.\n"
         ".TP\n.B RADIDIDO_VIRTUAL_SCREEN\nthe virtual desktop's size and depth, \\fIW\\fRx\\fIH\\fRx\\fIBITS\\fR.\n"
         ".TP\n.B RADIDIDO_MODULE\nthe module file, as \\fB\\-\\-module\\fR.\n"
         ".TP\n.B RADIDIDO_LOG_LEVEL\nthe log level, as \\fB\\-\\-log\\-level\\fR.\n"
         ".TP\n.B PULSE_SERVER\nthe sound server to record from.\n";
  out += ".SH EXIT STATUS\n"
         "0 when the work is done; 1 when it failed; 2 for a mistake on the command line or a choice that "
         "cannot work; 3 when what was recorded went away (a window closed, the display ended) and the file was "
         "finished.\n";
  out += ".SH SEE ALSO\n.BR ffmpeg (1),\n.BR ffprobe (1)\n";
  return out;
}

namespace {

// --- bash ---

void BashCase(std::string& out, const std::string& pattern, const std::vector<Row>& rows, const Operands& operands) {
  // Appends one branch of the script's case on $command. The word before the cursor is tested
  // first, since after an option that takes a value neither option names nor operands fit.
  std::vector<std::string> typed, files, words;
  std::string choiceCases;
  for (const Row& row : rows) {
    const ValueKind kind = KindOf(row);
    words.push_back("--" + row.name);
    if (row.shortName) words.push_back(std::string("-") + row.shortName);
    if (kind.kind == ValueKind::Text) typed.push_back("--" + row.name);
    if (kind.kind == ValueKind::File) files.push_back("--" + row.name);
    // Each Choice option needs a line of its own because its words differ; file and typed options
    // share one pattern each.
    if (kind.kind == ValueKind::Choice)
      choiceCases += "        --" + row.name + ") COMPREPLY=($(compgen -W '" + Joined(kind.choices) +
                     "' -- \"$cur\")); return ;;\n";
  }
  words.push_back("--help");
  out += "    " + pattern + ")\n      case $prev in\n" + choiceCases;
  // An empty case pattern is a syntax error in bash, so these lines are written only when their
  // list has entries.
  if (!files.empty()) out += "        " + Joined(files, "|") + ") _filedir; return ;;\n";
  if (!typed.empty()) out += "        " + Joined(typed, "|") + ") return ;;\n";
  out += "      esac\n"
         "      if [[ $cur == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W '" + Joined(words) + "' -- \"$cur\"))\n";
  // Actions are offered for the first operand only, and files after it. Without actions the else
  // follows the if directly, so files complete from the first operand on.
  if (!operands.actions.empty())
    out += "      elif ((operand == 0)); then\n"
           "        COMPREPLY=($(compgen -W '" + Joined(operands.actions) + "' -- \"$cur\"))\n";
  if (operands.bFiles) out += "      else\n        _filedir\n";
  out += "      fi\n      ;;\n";
}

}  // namespace

std::string BashCompletion() {
  const std::vector<Row> shared = SharedRows();
  // The script's loop steps over the word after these options; otherwise the 3 in "--log-level 3
  // info" would be taken as the command. The list forms a case pattern, so the shared table must
  // keep at least one option with a value.
  std::vector<std::string> sharedValued, names;
  for (const Row& row : shared)
    if (!row.valueName.empty()) sharedValued.push_back("--" + row.name);
  for (const auto& [name, command] : CommandTable()) names.push_back(name);
  // With -s, _init_completion splits --opt=value, so prev holds the option in both spellings and
  // one test on $prev serves them.
  std::string out = "# bash completion for radidido, made from its option tables.\n"
                    "_radidido() {\n"
                    "  local cur prev words cword split\n"
                    "  _init_completion -s || return\n"
                    "  # The command, and how many operands stand between it and the word completed.\n"
                    "  local command='' operand=0 i\n"
                    "  for ((i = 1; i < cword; i++)); do\n"
                    "    case ${words[i]} in\n"
                    "      " + Joined(sharedValued, "|") + ") ((i++)) ;;\n"
                    "      -*) ;;\n"
                    "      *) if [[ -z $command ]]; then command=${words[i]}; else ((operand++)); fi ;;\n"
                    "    esac\n"
                    "  done\n"
                    "  case $command in\n";
  // Until a command is typed $command is empty, and this branch offers the command names in the
  // place of actions. The version row carries no help text because BashCase does not use it.
  std::vector<Row> top = shared;
  top.push_back({"version", "", "", nullptr});
  std::string topCase;
  BashCase(topCase, "''", top, Operands{names, false});
  out += topCase;
  for (const auto& [name, command] : CommandTable()) {
    const CommandOptions table = command.options();
    std::vector<Row> rows = OwnRows(table);
    rows.insert(rows.end(), shared.begin(), shared.end());
    BashCase(out, name, rows, OperandsOf(name, table));
  }
  out += "  esac\n"
         "} &&\n"
         "  complete -F _radidido radidido\n";
  return out;
}

namespace {

// --- zsh ---

// Inside a single-quoted zsh word.
std::string ZshQuoted(const std::string& text) {
  // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added and
  // the word reopened: module's becomes module'\''s.
  std::string out;
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}

// An _arguments description: brackets close it, so they are escaped.
std::string ZshDescription(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  // Quoting must come last: the loop above would double the backslash that it adds and break the
  // word.
  return ZshQuoted(out);
}

// Builds one _arguments spec. The log row gives '--log=[append log lines to FILE instead of
// stderr]:FILE:_files'. The = lets the value follow in the same word or the next; a flag has
// neither the = nor the part after the bracket.
std::string ZshSpec(const Row& row) {
  const ValueKind kind = KindOf(row);
  std::string value;
  if (kind.kind != ValueKind::Flag) {
    std::string message = row.valueName;
    // Colons separate the fields of a spec, so one inside the message would end it early.
    for (char& c : message)
      if (c == ':') c = ' ';
    // A single space as the action shows the message and offers no matches, as a typed value
    // needs.
    const std::string action = kind.kind == ValueKind::File     ? "_files"
                               : kind.kind == ValueKind::Choice ? "(" + Joined(kind.choices) + ")"
                                                                : " ";
    value = ":" + ZshQuoted(message) + ":" + action;
  }
  const std::string what = "[" + ZshDescription(row.help) + "]" + value;
  // The parentheses stop zsh from offering one form after the other was used. The braces stand
  // outside the quotes so that zsh expands them into two specs with the same description.
  if (row.shortName) {
    const std::string s = std::string("-") + row.shortName;
    return "'(" + s + " --" + row.name + ")'{" + s + ",--" + row.name + (kind.kind == ValueKind::Flag ? "" : "=") +
           "}'" + what + "'";
  }
  return "'--" + row.name + (kind.kind == ValueKind::Flag ? "" : "=") + what + "'";
}

}  // namespace

std::string ZshCompletion() {
  std::string out = "#compdef radidido\n# zsh completion for radidido, made from its option tables.\n\n"
                    "local -a shared=(\n";
  for (const Row& row : SharedRows()) out += "  " + ZshSpec(row) + "\n";
  // The double colon in *::argument makes $words start at the command, so $words[1] is its name
  // and its operands count from 1.
  out += ")\n"
         "local curcontext=$curcontext state line ret=1\n"
         "_arguments -C $shared \\\n"
         "  '(- *)--version[print the version and the libraries it runs on]' \\\n"
         "  '(- *)'{-h,--help}'[print the usage]' \\\n"
         "  '1:command:->command' '*::argument:->argument' && ret=0\n"
         "case $state in\n"
         "  command)\n"
         "    local -a commands=(\n";
  for (const auto& [name, command] : CommandTable())
    out += "      '" + name + ":" + ZshQuoted(command.summary) + "'\n";
  out += "    )\n"
         "    _describe -t commands command commands && ret=0\n"
         "    ;;\n"
         "  argument)\n"
         "    curcontext=${curcontext%:*:*}:radidido-$words[1]:\n"
         "    case $words[1] in\n";
  for (const auto& [name, command] : CommandTable()) {
    const CommandOptions table = command.options();
    out += "      " + name + ")\n        _arguments $shared \\\n";
    // Each spec ends in a line continuation, which works because the --help line always follows.
    // The operand specs bring their own.
    for (const Row& row : OwnRows(table)) out += "          " + ZshSpec(row) + " \\\n";
    out += "          '(- *)'{-h,--help}'[print the command'\\''s options]'";
    const Operands operands = OperandsOf(name, table);
    // With actions the file is operand 2, without them operand 1.
    int position = 1;
    if (!operands.actions.empty())
      out += " \\\n          '" + std::to_string(position++) + ":action:(" + Joined(operands.actions) + ")'";
    if (operands.bFiles) out += " \\\n          '" + std::to_string(position) + ":file:_files'";
    out += " && ret=0\n        ;;\n";
  }
  out += "    esac\n"
         "    ;;\n"
         "esac\n"
         "return ret\n";
  return out;
}

// RADIDIDO_VERSION must be a string literal, as it is joined to its neighbours at compile time.
std::string VersionText() { return "radidido " RADIDIDO_VERSION "\n" + media::LibraryVersions() + "\n"; }

}  // namespace host
