/*
 * Turns jobs back into job-file text: each job becomes a "vzdump: ID" header followed by
 * tab-indented property lines in one fixed key order.
 */
#include <string>

#include "internal/jobs/parser.hpp"
#include "internal/jobs/properties.hpp"

namespace idlewarden::jobs {

namespace {

void writeProperty(std::string& out, std::string_view key, std::string_view value) {
  out += '\t';
  out += key;
  // A property with an empty value is written as its key alone, e.g. "\tkey\n".
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
  out += '\n';
}

void writeIfSet(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) writeProperty(out, key, value);
}

void writeJob(std::string& out, const Job& job) {
  out += "vzdump: ";
  out += job.ID;
  out += '\n';
  writeIfSet(out, "schedule", job.Schedule);
  writeIfSet(out, "storage", job.Storage);
  writeIfSet(out, "vmid", formatIDList(job.VMIDs));
  if (job.All) writeProperty(out, "all", "1");
  writeIfSet(out, "exclude", formatIDList(job.Exclude));
  writeIfSet(out, "mode", job.Mode);
  // bwlimit gets a line only when it is above 0.
  if (job.BWLimit > 0) writeProperty(out, "bwlimit", std::to_string(job.BWLimit));
  writeIfSet(out, "compress", job.Compress);
  writeIfSet(out, "notes-template", job.NotesTemplate);
  writeIfSet(out, "prune-backups", job.PruneBackups);
  writeIfSet(out, "mailnotification", job.MailNotification);
  writeIfSet(out, "mailto", job.MailTo);
  writeIfSet(out, "node", job.Node);
  // enabled is always written, as 1 or 0, unlike the keys above, which are left out when empty.
  writeProperty(out, "enabled", job.Enabled ? "1" : "0");
  writeIfSet(out, "comment", job.Comment);
  // Raw properties follow the known ones only when isKnownKey rejects their key, so each known key
  // is written once, from its field.
  for (const auto& [key, value] : job.RawProperties) {
    if (!isKnownKey(key)) writeProperty(out, key, value);
  }
}

}  // namespace

std::string FormatJobsCfg(const std::vector<Job>& jobs) {
  std::string out;
  for (size_t i = 0; i < jobs.size(); ++i) {
    // The empty line goes only between two jobs, so an empty vector gives an empty string.
    if (i > 0) out += '\n';
    writeJob(out, jobs[i]);
  }
  return out;
}

}  // namespace idlewarden::jobs
