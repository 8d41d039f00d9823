// The program's descriptions of itself, made from the command table and each
// command's option table, so that they cannot drift from what it parses: the
// manual page, the bash and zsh completions, and the --version text.
#pragma once

#include <string>

namespace host {

// radidido(1) in man(7) markup.
std::string ManPage();
// For /usr/share/bash-completion/completions/radidido (bash-completion's helpers).
std::string BashCompletion();
// For /usr/share/zsh/vendor-completions/_radidido.
std::string ZshCompletion();
// "radidido VERSION" and the versions of the libraries it runs on.
std::string VersionText();

}  // namespace host
