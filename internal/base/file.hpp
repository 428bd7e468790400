// Reading whole files. The error's text is the system's explanation
// (strerror), so that callers can put their own message with the path in
// front of it.
#pragma once

#include <expected>
#include <string>

#include "internal/base/error.hpp"

namespace idlewarden::base {

std::expected<std::string, Error> ReadFile(const std::string& path);

// The system's explanation of an errno value, as an Error.
Error SystemError(int errnum);

}  // namespace idlewarden::base
