// Cutting a byte stream into lines as it arrives, with a bound on what one
// line may hold, so that a program printing without line breaks cannot make
// the service hold its whole output. A line is handed on without its "\n"
// and a "\r" right before it; empty lines too; a last line without "\n" when
// the stream ends. A line longer than kMaxLineBytes is handed on cut to its
// first kMaxLineBytes bytes, followed by " [... <n> Bytes ausgelassen]"
// naming the bytes left out; the lines after it are handed on as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace idlewarden::base {

// The most of one line that is handed on whole.
inline constexpr size_t kMaxLineBytes = 65536;

using LineHandler = std::function<void(std::string_view line)>;

// Holds at most kMaxLineBytes of the line under way. The handler must stay
// valid while the splitter is in use.
class LineSplitter {
 public:
  explicit LineSplitter(const LineHandler& onLine) : onLine(onLine) {}

  // Takes the next bytes of the stream and hands on every line they complete.
  void Feed(std::string_view bytes);
  // The stream has ended: hands on a last line that had no "\n".
  void Finish();

 private:
  void take(std::string_view part);
  void endLine();

  const LineHandler& onLine;
  std::string pending;
  uint64_t dropped = 0;
  bool lastWasCarriageReturn = false;
};

}  // namespace idlewarden::base
