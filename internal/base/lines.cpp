/*
 * Feed passes the text before each newline to take. take keeps at most kMaxLineBytes in pending
 * and counts the rest in dropped. endLine then hands the line on and resets.
 */
#include "internal/base/lines.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace idlewarden::base {

void LineSplitter::Feed(std::string_view bytes) {
  for (;;) {
    size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      take(bytes);
      return;
    }
    take(bytes.substr(0, newline));
    // The flag survives between Feed calls, so "\r" and "\n" arriving separately still end one
    // line. If bytes were dropped, the "\r" was the last of them. With 65537 bytes then "\r\n",
    // dropped goes from 2 to 1.
    if (lastWasCarriageReturn) {
      // The "\r" of "\r\n" ends the line, also when the cut left it out.
      if (dropped > 0) {
        --dropped;
      } else {
        pending.pop_back();
      }
    }
    endLine();
    bytes.remove_prefix(newline + 1);
  }
}

void LineSplitter::Finish() {
  if (!pending.empty() || dropped > 0) endLine();
}

void LineSplitter::take(std::string_view part) {
  // An empty part would have no back(). Returning early also keeps the flag from an earlier "\r".
  if (part.empty()) return;
  size_t room = kMaxLineBytes - pending.size();
  size_t kept = std::min(room, part.size());
  pending.append(part.data(), kept);
  dropped += part.size() - kept;
  lastWasCarriageReturn = part.back() == '\r';
}

void LineSplitter::endLine() {
  if (dropped > 0) {
    onLine(fmt::format("{} [... {} Bytes ausgelassen]", pending, dropped));
  } else {
    onLine(pending);
  }
  pending.clear();
  dropped = 0;
  lastWasCarriageReturn = false;
}

}  // namespace idlewarden::base
