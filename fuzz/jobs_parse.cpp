// The job file reader, and what the writer makes of its records: the text
// FormatJobsCfg writes reads back to the same records, except where the
// writer drops a value it never writes (a bandwidth limit of 0 or less, the
// spelling of known keys' raw values, the lines the reader dropped).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/require.hpp"
#include "internal/jobs/parser.hpp"
#include "internal/jobs/properties.hpp"

namespace {

using idlewarden::fuzz::Require;
using idlewarden::jobs::Job;

// The fields that the writer keeps whole.
Job kept(const Job& job) {
  Job k = job;
  if (k.BWLimit < 0) k.BWLimit = 0;
  std::erase_if(k.RawProperties, [](const auto& p) { return idlewarden::jobs::isKnownKey(p.first); });
  // The writer has an order of its own; the lines' order is the file's.
  k.Properties.clear();
  // The writer leaves out the lines that the reader dropped.
  k.Flaws.clear();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto jobs = idlewarden::jobs::ParseJobsCfg({reinterpret_cast<const char*>(data), size});
  Require(jobs.has_value(), "any text reads");

  std::string written = idlewarden::jobs::FormatJobsCfg(*jobs);
  auto reread = idlewarden::jobs::ParseJobsCfg(written);
  Require(reread.has_value(), "the written job file reads");
  Require(reread->size() == jobs->size(), "every written job reads back");
  for (size_t i = 0; i < jobs->size(); ++i) {
    Require(kept((*reread)[i]) == kept((*jobs)[i]), "a written job reads back with its values");
  }
  Require(idlewarden::jobs::FormatJobsCfg(*reread) == written, "writing what was read back gives the same text");
  return 0;
}
