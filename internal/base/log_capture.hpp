// Test support: collects what is logged while it lives.
#pragma once

#include <string>
#include <vector>

#include "internal/base/log.hpp"

namespace idlewarden::base {

class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written, time stamp and line break included.
  const std::vector<std::string>& Lines() const { return lines; }

  // The messages: each line without its time stamp and final line break.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string m = l.substr(kStampLength);
      m.pop_back();
      out.push_back(m);
    }
    return out;
  }

 private:
  static constexpr size_t kStampLength = sizeof("2006/01/02 15:04:05 ") - 1;
  std::vector<std::string> lines;
};

}  // namespace idlewarden::base
