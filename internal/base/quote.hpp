// Quote prints a text the way "%q" shows it: in double quotes, with a
// backslash before embedded quotes and backslashes, the usual escapes for
// control characters (\n, \t, ...), \xNN for bytes that are not valid UTF-8
// and \uNNNN for characters that cannot be printed.
#pragma once

#include <string>
#include <string_view>

namespace idlewarden::base {

std::string Quote(std::string_view text);

// Decodes one UTF-8 character at the front of `s`. Returns its code point
// and length, or length 0 when the bytes there are not valid UTF-8.
struct DecodedRune {
  char32_t rune;
  size_t length;
};
DecodedRune DecodeRune(std::string_view s);

}  // namespace idlewarden::base
