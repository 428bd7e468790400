/*
 * Stores each job's start record as a small JSON object of Unix seconds, one file per job in the
 * directory given to StartRecords. Write leaves out zero instants, and Read turns missing or
 * non-integer members back into zero instants, so a record survives the round trip, with its
 * instants coming back in local time. pathOf escapes the job ID into the file name, and the file
 * is replaced as a whole through base::ReplaceFile.
 */
#include "internal/daemon/start_record.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"

namespace idlewarden::daemon {

namespace {

// Letters, digits, '-', '_' and '.' go into the file name unchanged; every other byte, '/' and '%'
// among them, is escaped by pathOf.
bool keptAsIs(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

base::Instant instantMember(const nlohmann::json& doc, const char* name) {
  auto found = doc.find(name);
  // A member that is missing or not an integer (a float, a string, null) reads as the zero
  // instant, the same as one that Write left out.
  if (found == doc.end() || !found->is_number_integer()) return base::Instant();
  return base::Instant::FromUnix(found->get<int64_t>(), 0, base::Zone::Local);
}

}  // namespace

std::expected<StartRecord, base::Error> StartRecords::Read(std::string_view jobID) const {
  const std::string path = pathOf(jobID);
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(base::Wrapf(text.error(), "{}: {}", path, text.error()));
  // Without exceptions, malformed text parses to a discarded value, which is not an object, so the
  // check below rejects it.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected(base::Errorf("{}: kein gueltiger Zustand", path));
  StartRecord record{instantMember(doc, "last_start"), instantMember(doc, "taken_over"),
                     instantMember(doc, "pending"), instantMember(doc, "pending_since")};
  // Half of a pending occurrence is none: a due time alone, or an
  // occurrence without it, is taken as the occurrence itself.
  if (record.Pending.IsZero()) record.Pending = record.PendingSince;
  // Example: a file holding only "pending": 100 gives Pending and PendingSince both 100; a file
  // with neither leaves both zero.
  if (record.PendingSince.IsZero()) record.PendingSince = record.Pending;
  return record;
}

std::expected<void, base::Error> StartRecords::Write(std::string_view jobID, const StartRecord& record) const {
  ::mkdir(dir.c_str(), 0755);
  nlohmann::json doc = nlohmann::json::object();
  if (!record.LastStart.IsZero()) doc["last_start"] = record.LastStart.UnixSeconds();
  if (!record.TakenOver.IsZero()) doc["taken_over"] = record.TakenOver.UnixSeconds();
  // The two pending members are written together or not at all, decided by Pending alone.
  if (record.HasPending()) {
    doc["pending"] = record.Pending.UnixSeconds();
    doc["pending_since"] = record.PendingSince.UnixSeconds();
  }
  const std::string path = pathOf(jobID);
  auto written = base::ReplaceFile(path, doc.dump() + "\n");
  if (!written) return std::unexpected(base::Wrapf(written.error(), "{}: {}", path, written.error()));
  return {};
}

std::string StartRecords::pathOf(std::string_view jobID) const {
  std::string name;
  for (char c : jobID) {
    if (keptAsIs(c)) {
      name += c;
    } else {
      // Because '%' is itself escaped (as %25), two different job IDs never share a file name;
      // "a/b" becomes "a%2Fb".
      name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  // Example: dir "/var/lib/idlewarden" and ID "backup 1" give
  // "/var/lib/idlewarden/job-backup%201.json".
  return fmt::format("{}/job-{}.json", dir, name);
}

}  // namespace idlewarden::daemon
