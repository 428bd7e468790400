/*
 * Turns a Flaw into the German message the service shows for it, one case for each FlawKind. Key
 * and Value are inserted as they stand, and what each holds depends on the kind.
 */
#include "internal/jobs/flaw.hpp"

#include <fmt/format.h>

namespace idlewarden::jobs {

namespace {

// The repeated line as written: with Key "schedule" and Value "daily" it is "schedule daily"; with
// an empty Value it is the key alone.
std::string lineOf(const Flaw& f) { return f.Value.empty() ? f.Key : fmt::format("{} {}", f.Key, f.Value); }

}  // namespace

std::string Describe(const Flaw& f) {
  switch (f.Kind) {
    case FlawKind::UnknownKey:
      return fmt::format("unbekannte Eigenschaft '{}' (Wert '{}') verwirft Proxmox", f.Key, f.Value);
    case FlawKind::BadValue:
      return fmt::format("ungueltigen Wert '{}' fuer '{}' verwirft Proxmox", f.Value, f.Key);
    case FlawKind::RepeatedKey:
      return fmt::format("'{}' steht mehrfach im Abschnitt, Proxmox ignoriert die Zeile '{}'", f.Key, lineOf(f));
    case FlawKind::StrayLine:
      // For a stray line, Value holds the whole line, and Key is not used.
      return fmt::format("Zeile '{}' ist keine Eigenschaft und beginnt keinen neuen Job, Proxmox ignoriert sie "
                         "und zaehlt die Zeilen darunter zu diesem Job",
                         f.Value);
    case FlawKind::NoSchedule:
      return "kein Zeitplan (schedule), Proxmox liest den Abschnitt nicht als Job";
    case FlawKind::NoSelection:
      return "keine Auswahl der Gaeste (vmid, all 1, exclude oder pool), Proxmox verweigert den Start";
    case FlawKind::VMIDsWithAll:
      return "vmid zusammen mit all, Proxmox verweigert den Start";
    case FlawKind::VMIDsWithPool:
      return "vmid zusammen mit pool, Proxmox verweigert den Start";
    case FlawKind::LongID:
      return fmt::format("Job-ID laenger als {} Zeichen, vzdump verweigert den Start", kMaxJobIDLength);
    case FlawKind::NoGuest:
      // A non-empty Value names the pool that matched no guest; an empty one means the selection
      // as a whole.
      if (!f.Value.empty()) {
        return fmt::format("kein Gast des Clusters gehoert zu Pool '{}' (einen unbekannten Pool verweigert "
                           "Proxmox beim Start)",
                           f.Value);
      }
      return "die Auswahl des Jobs haelt keinen Gast des Clusters";
  }
  // Reached only for a Kind outside the listed enumerators.
  return "";
}

}  // namespace idlewarden::jobs
