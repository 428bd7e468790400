// Cutting schedule texts into their parts. White space is what Unicode
// counts as such, as everywhere in the service's texts.
#pragma once

#include <string_view>
#include <vector>

namespace idlewarden::scheduler {

// The pieces between runs of white space; none for a blank text.
std::vector<std::string_view> splitWords(std::string_view text);

// Every piece between separators, empty ones included: "1,,2" gives three.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator);

}  // namespace idlewarden::scheduler
