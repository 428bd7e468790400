// Cutting a fuzz input into pieces at a separator byte; a final separator
// ends the last piece and adds no empty one.
#pragma once

#include <string_view>
#include <vector>

namespace idlewarden::fuzz {

inline std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return pieces;
}

}  // namespace idlewarden::fuzz
