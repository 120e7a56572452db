// Safe forms for values that end up in node commands and configuration files.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orlan::shell {

// The value as one shell word: unchanged when it is non-empty and every
// character is one of A-Za-z0-9@%+=:,./_- (so ordinary values keep their exact
// text), otherwise single-quoted with each ' written as '"'"'.
std::string ShellQuote(std::string_view value);

// Accepts a plain registry host or repository: host[:port][/path], with a host
// of letters, digits, '.', '-', '_' (or a bracketed IPv6 address), a decimal
// port and path segments of letters, digits, '.', '-', '_' (no "." or ".."
// segment; one trailing "/" allowed). Anything else (blanks, quotes, shell
// characters) is rejected with an error naming the variable.
Status ValidateRegistryHost(std::string_view value, std::string_view variable_name);

}  // namespace orlan::shell
