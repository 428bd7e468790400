// Unicode-aware text helpers for byte strings that are usually, but not
// necessarily, UTF-8. Bytes that are not valid UTF-8 are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace idlewarden::base {

// True for the characters Unicode classes as white space: the ASCII blank,
// \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// The text without the white space at both of its ends.
std::string_view TrimSpace(std::string_view text);

// The text with every letter turned to its Unicode lower case (one code point
// for one code point, as the C library's UTF-8 locale knows them).
std::string ToLower(std::string_view text);

// Appends the shortest UTF-8 encoding of the code point `r`.
void AppendRune(std::string& out, char32_t r);

}  // namespace idlewarden::base
