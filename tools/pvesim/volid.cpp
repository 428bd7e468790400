/*
 * Formats Unix times as local-time text for backup file names and log lines, and builds backup
 * volume IDs from them. Both formatters use localtime_r, so their text follows the process's time
 * zone.
 */
#include "tools/pvesim/volid.hpp"

#include <fmt/format.h>

#include <ctime>

namespace idlewarden::pvesim {

std::string VzdumpTimeText(int64_t unixSeconds) {
  std::tm tm{};
  time_t t = static_cast<time_t>(unixSeconds);
  localtime_r(&t, &tm);
  return fmt::format("{:04}_{:02}_{:02}-{:02}_{:02}_{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LogTimeText(int64_t unixSeconds) {
  std::tm tm{};
  time_t t = static_cast<time_t>(unixSeconds);
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FillTimePlaceholder(std::string_view volid, int64_t unixSeconds) {
  std::string out;
  // Each pass copies the text before the found placeholder plus the time and drops it from the
  // view; whatever follows the last placeholder is appended at the end, so a volid without a
  // placeholder comes back unchanged.
  for (size_t at = volid.find(kTimePlaceholder); at != std::string_view::npos;
       at = volid.find(kTimePlaceholder)) {
    out.append(volid.substr(0, at)).append(VzdumpTimeText(unixSeconds));
    volid.remove_prefix(at + kTimePlaceholder.size());
  }
  return out.append(volid);
}

std::string ArchiveFormat(std::string_view guestType) {
  // Every type other than "lxc" gets "vma.zst".
  return guestType == "lxc" ? "tar.zst" : "vma.zst";
}

std::string BackupVolid(std::string_view storage, std::string_view guestType, int64_t vmid,
                        int64_t unixSeconds) {
  return fmt::format("{}:backup/vzdump-{}-{}-{}.{}", storage, guestType, vmid,
                     VzdumpTimeText(unixSeconds), ArchiveFormat(guestType));
}

}  // namespace idlewarden::pvesim
