// The JSON type of the simulator (members keep their order, as in the files)
// and the result of a pvesh query.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace idlewarden::pvesim {

using Json = nlohmann::ordered_json;

// What a pvesh query answers: the JSON it prints, or the message it fails with.
using Answer = std::expected<Json, std::string>;

}  // namespace idlewarden::pvesim
