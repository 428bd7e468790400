/*
 * Cuts schedule texts into pieces, returning views into the caller's text. splitWords skips each
 * run of white space, decoded rune by rune, and takes each run of other bytes as a word; splitAt
 * cuts at each occurrence of the separator and keeps empty pieces.
 */
#include "internal/scheduler/words.hpp"

#include "internal/base/quote.hpp"
#include "internal/base/text.hpp"

namespace idlewarden::scheduler {

namespace {

// The length of the white-space character at text[i], or 0.
size_t spaceAt(std::string_view text, size_t i) {
  base::DecodedRune r = base::DecodeRune(text.substr(i));
  return r.length > 0 && base::IsSpace(r.rune) ? r.length : 0;
}

}  // namespace

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  for (;;) {
    for (size_t n; i < text.size() && (n = spaceAt(text, i)) > 0;) i += n;
    if (i == text.size()) return words;
    size_t start = i;
    while (i < text.size() && spaceAt(text, i) == 0) ++i;
    words.push_back(text.substr(start, i - start));
  }
}

std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    // The piece before the check is taken first, so a text without the separator gives one piece,
    // the text itself.
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

}  // namespace idlewarden::scheduler
