#include "internal/pve/json_reader.hpp"

#include <cstdint>
#include <cstring>

#include "internal/base/quote.hpp"

namespace idlewarden::pve {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isASCII(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080u) == 0;
}

// Offset of the first byte that is not part of valid UTF-8, or the size.
// Answers are mostly ASCII, which is skipped eight bytes at a time.
size_t firstInvalid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && isASCII(text.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t length = base::DecodeRune(text.substr(i)).length;
    if (length == 0) return i;
    i += length;
  }
  return i;
}

}  // namespace

std::optional<std::string> repairUTF8(std::string_view text) {
  size_t bad = firstInvalid(text);
  if (bad == text.size()) return std::nullopt;
  std::string out(text.substr(0, bad));
  while (bad < text.size()) {
    out += kReplacement;
    text.remove_prefix(bad + 1);
    bad = firstInvalid(text);
    out.append(text.substr(0, bad));
  }
  return out;
}

std::string syntaxErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace idlewarden::pve
