// The call log that PVESIM_CALLS names: one line per run, the role and the
// arguments joined by single blanks. Tests read it to check which queries
// were made and in which order; a benchmark replays its argument lists.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace idlewarden::pvesim {

// Appends the line in one write, so that runs at the same time keep their
// lines whole.
std::expected<void, std::string> AppendCall(const std::string& path, std::string_view role,
                                            const std::vector<std::string>& args);

}  // namespace idlewarden::pvesim
