// Base64 in the standard alphabet with padding (RFC 4648, section 4): the
// patches of the answers, the files and certificates written to nodes, and
// the texts read back from them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orlan::base64 {

// The length of the encoding of `n` bytes.
constexpr std::size_t EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoding of `in` at `o`, which has room for EncodedSize(in.size())
// characters; returns the end.
char* Write(char* o, std::string_view in);

// Appends the encoding of `in` to `out`.
void Append(std::string& out, std::string_view in);
std::string Encode(std::string_view in);

// True when `text` is standard padded Base64: a multiple of four characters of
// the alphabet, with at most two '=' at the end only. The empty text is.
bool IsStandard(std::string_view text);

// The bytes of `text`; an error naming the first offending byte ("base64:
// illegal data at input byte 5") or the length ("base64: length is not a
// multiple of 4").
Result<std::string> Decode(std::string_view text);

}  // namespace orlan::base64
