// The offline `render` command: runs a GeneratePatches (or DiscoverVariables)
// request from a file through the same handlers as the server, without a
// listener or a certificate, and prints what the answer does to each template:
// the patched template, a unified diff of it, or which catalogue entries
// changed which paths.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::cmd {

// The first argument that selects the command: `orlan-extension render ...`.
inline constexpr std::string_view kRenderCommand = "render";

// Runs the command with the arguments after "render"; reads the request from
// `in` when the file is "-". Returns the exit status: 0 when the request was
// answered with "Success" (or after --help), 1 when it was answered with
// "Failure" (the message goes to `err`) or output could not be written, 2 for
// bad input (flags, unreadable file, not JSON, not a request of a known kind),
// with a one-line reason on `err`.
int RunRender(std::string_view program, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);

// JSON text indented by two spaces per level, "key": value, one member or
// element per line, empty objects and arrays as {} and [], and a final line
// break; numbers with a fraction or exponent keep one (1.0 stays 1.0).
std::string PrettyJson(const json::value& value);

// A unified diff (three lines of context, hunks as `diff -u` writes them) from
// `before` to `after`, compared line by line; empty when both are equal. A
// last line without a line break is marked "\ No newline at end of file".
// The edit script is a shortest one while it needs at most `max_edits` line
// insertions and deletions; beyond that, the lines between the common start
// and end are replaced as a whole (still a correct, only larger, diff).
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view from_name,
                        std::string_view to_name, std::size_t max_edits = 4000);

// Standard base64 with padding, as the response carries patches.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace orlan::cmd
