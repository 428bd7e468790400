// Every pvesh answer the service reads: the same bytes go to each decoder,
// so that one corpus of answers of all kinds feeds them all. A backup item
// with a creation time from the listing keeps exactly that time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/require.hpp"
#include "internal/pve/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  (void)idlewarden::pve::DecodeClusterGuests(answer);
  (void)idlewarden::pve::DecodeClusterNodes(answer);
  (void)idlewarden::pve::DecodeTasks(answer);
  (void)idlewarden::pve::DecodeTaskLog(answer);
  (void)idlewarden::pve::DecodeBackupConfig(answer);
  if (auto backups = idlewarden::pve::DecodeStorageBackups(answer)) {
    for (const auto& item : *backups) {
      idlewarden::fuzz::Require(item.CTime <= 0 || item.CreatedAt.UnixSeconds() == item.CTime,
                                "a positive ctime is the creation time");
    }
  }
  return 0;
}
