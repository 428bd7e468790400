// The service's log: one line per message on standard error, prefixed with
// the local date and time "YYYY/MM/DD HH:MM:SS ". A message that does not end
// with a line break gets one. Each line leaves in a single write(2), so lines
// never interleave. A line that cannot be written (standard error closed,
// its reader gone: EPIPE once SIGPIPE is ignored, or any other error) is
// dropped at once, without retrying and without stopping the caller. Tests
// replace the sink to read what was logged.
//
// When standard error is the journal (systemd's JOURNAL_STREAM names its
// device and inode), each line begins with its syslog priority, which
// journald takes and strips, in place of the date and time, which the
// journal records itself: <3> for errors (messages beginning "Fehler", and
// fatal ones), <4> for "Warnung:", <5> for "Hinweis:", <6> for the rest.
// On a terminal or in a file the lines stay as they are.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace idlewarden::base {

// Receives each complete line, time stamp and line break included.
using LogSink = std::function<void(std::string_view line)>;

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message, then ends the process at once with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Installs a sink in place of standard error; an empty sink restores it.
void SetLogSink(LogSink sink);

}  // namespace idlewarden::base
