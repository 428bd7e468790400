/*
 * Turns a decision into German text: Describe picks one sentence per Kind and fills it from the
 * fields of its Evidence, idle builds the longest sentence (for Kind::Idle), and KindName and
 * KindLabel map a Kind through the table kNames to a short machine name and a short label. Times
 * kept as Unix seconds are printed as RFC 3339 in UTC through utc, while LastBackup is an Instant
 * and is printed as it stands. A Kind that no case or table row covers still gets a text, never an
 * error.
 */
#include "internal/activity/decision.hpp"

#include <fmt/format.h>

namespace idlewarden::activity {

namespace {

// Whole seconds only: the nanosecond part is always 0, so 1714532400 prints as an RFC 3339 time in
// UTC with no fraction.
std::string utc(int64_t seconds) {
  return base::FormatRFC3339(base::Instant::FromUnix(seconds, 0, base::Zone::UTC));
}

// The files clause takes one of two forms. With LockNode empty, the configuration was not written
// after FinishedAt. With LockNode set, the only write was the backup's own lock, at At, on that
// node. The firewall clause is added only when FirewallUnchanged holds, and it is dated from
// StartedAt. Histories is the number of nodes whose task history was searched.
std::string idle(const Evidence& e) {
  std::string files =
      e.LockNode.empty()
          ? fmt::format("Konfiguration unveraendert seit {}", utc(e.FinishedAt))
          : fmt::format("Konfiguration nur durch Backup-Sperre geschrieben (um {} laut vzdump-Log "
                        "auf Node '{}')",
                        utc(e.At), e.LockNode);
  if (e.FirewallUnchanged) {
    files += fmt::format("; Firewall-Regeln unveraendert seit {}", utc(e.StartedAt));
  }
  return fmt::format("Gast ist gestoppt und war seit dem letzten Backup ({}) inaktiv (gestoppt "
                     "gesichert laut vzdump-Log auf Node '{}'; keine Aktivitaet in der "
                     "Task-Historie von {} Node(s); {})",
                     base::FormatRFC3339(e.LastBackup), e.Node, e.Histories, files);
}

}  // namespace

std::string Describe(const Decision& decision) {
  const Evidence& e = decision.Why;
  // Both strings are built before the switch for every kind, including kinds that use neither.
  // written pairs the file that changed (Path) with the moment it was written (At).
  const std::string last = base::FormatRFC3339(e.LastBackup);
  const std::string written = fmt::format("{} geschrieben um {}", e.Path, utc(e.At));
  switch (decision.What) {
    case Kind::NoBackup:
      return "Kein vorheriges Backup vorhanden (Erst-Backup erforderlich)";
    case Kind::VerificationFailed:
      return fmt::format("Letztes Backup hat die Verifikation nicht bestanden ({})", e.VolID);
    case Kind::VerificationUnclear:
      return fmt::format(
          "Verifikationsstatus '{}' des letzten Backups ({}) ist unklar — Sicherheitsbackup",
          e.Detail, e.VolID);
    case Kind::TooOld:
      // Limit is the configured max_skip_age, printed by FormatDuration in the same form that
      // ParseDuration reads.
      return fmt::format("Letztes Backup ({}) ist aelter als max_skip_age ({})", last,
                         base::FormatDuration(e.Limit));
    case Kind::StatusUnreadable:
      return fmt::format("Status konnte nicht ermittelt werden ({}) — Sicherheitsbackup", e.Detail);
    case Kind::NotListed:
      return fmt::format(
          "Status konnte nicht ermittelt werden (gast {} nicht in der Cluster-Liste) — "
          "Sicherheitsbackup",
          decision.VMID);
    case Kind::Running:
      // The plain status "running" is not repeated in the text. Any other running status, such as
      // a paused guest, is named. Uptime is in seconds.
      if (e.Detail == "running") {
        return fmt::format("Gast laeuft aktuell (Uptime: {})", base::FormatSeconds(e.Uptime));
      }
      return fmt::format("Gast laeuft aktuell (Status: {}, Uptime: {})", e.Detail,
                         base::FormatSeconds(e.Uptime));
    case Kind::StatusUnclear:
      return fmt::format("Status '{}' ist unklar — Sicherheitsbackup", e.Detail);
    case Kind::Locked:
      return fmt::format("Gast ist gesperrt (lock: {})", e.Detail);
    case Kind::HistoryUnreadable:
      return fmt::format("Task-Historie nicht abrufbar ({}) — Sicherheitsbackup", e.Detail);
    case Kind::NoNodes:
      return "Task-Historie nicht abrufbar (keine Nodes im Cluster gelistet) — Sicherheitsbackup";
    case Kind::HistoryShort:
      // At 0 stands for a history with no tasks at all. Otherwise At is the time of the oldest
      // task the node still lists, and that time is earlier than nothing reaching back to the last
      // backup.
      if (e.At == 0) {
        return fmt::format(
            "Task-Historie von Node '{}' ist leer und reicht nicht bis zum letzten Backup ({}) "
            "zurueck — Sicherheitsbackup",
            e.Node, last);
      }
      return fmt::format(
          "Task-Historie von Node '{}' reicht nur bis {} zurueck, nicht bis zum letzten Backup "
          "({}) — Sicherheitsbackup",
          e.Node, utc(e.At), last);
    case Kind::Activity:
      return fmt::format("Aktivitaet seit letztem Backup erkannt (Task {} um {} auf Node '{}')",
                         e.Detail, utc(e.At), e.Node);
    case Kind::BackupTaskMissing:
      return fmt::format(
          "Kein vzdump-Task zum letzten Backup ({}) in der Task-Historie gefunden — "
          "Sicherheitsbackup",
          last);
    // Detail here is the error text of the first run log that could not be read. No node is named,
    // because that case sets none.
    case Kind::LogUnreadable:
      return fmt::format("vzdump-Log zum letzten Backup ({}) nicht lesbar ({}) — Sicherheitsbackup",
                         last, e.Detail);
    case Kind::LogNoStatus:
      // The node is the block's own node, or the node of the first spanning run when no run log
      // held a block for the guest.
      return fmt::format(
          "vzdump-Log auf Node '{}' nennt keinen Status des Gastes beim letzten Backup ({}) — "
          "Sicherheitsbackup",
          e.Node, last);
    case Kind::BlockMissing:
      return fmt::format(
          "Kein Block in den vzdump-Logs hat das letzte Backup ({}, {}) erstellt — "
          "Sicherheitsbackup",
          last, e.VolID);
    case Kind::BlockAmbiguous:
      return fmt::format(
          "Mehrere Bloecke in den vzdump-Logs koennen das letzte Backup ({}, {}) erstellt haben — "
          "Sicherheitsbackup",
          last, e.VolID);
    // Detail is the status that the block reported. Any value other than "stopped" lands here.
    case Kind::RanAtBackup:
      return fmt::format(
          "Letztes Backup ({}) sah den Gast nicht gestoppt (vzdump-Log auf Node '{}': status = {})",
          last, e.Node, e.Detail);
    case Kind::LogError:
      // Detail is the block's error line. Such an error did not stop the backup, yet it still
      // leaves doubt.
      return fmt::format(
          "vzdump-Log auf Node '{}' zeigt einen Fehler beim letzten Backup ({}) des Gastes ('{}') — "
          "Sicherheitsbackup",
          e.Node, last, e.Detail);
    case Kind::LogNoFinish:
      return fmt::format(
          "vzdump-Log auf Node '{}' nennt kein Backup-Ende des Gastes beim letzten Backup ({}) — "
          "Sicherheitsbackup",
          e.Node, last);
    case Kind::TypeUnclear:
      return fmt::format("Gasttyp '{}' ist unklar — Sicherheitsbackup", e.Detail);
    case Kind::NodeMissing:
      return "Node des Gastes fehlt in der Cluster-Liste — Sicherheitsbackup";
    case Kind::FirewallUnreadable:
      return fmt::format("Firewall-Datei {} nicht lesbar ({}) — Sicherheitsbackup", e.Path, e.Detail);
    case Kind::FirewallChanged:
      return fmt::format("Firewall-Regeln seit dem letzten Backup geaendert ({})", written);
    case Kind::ConfigUnreadable:
      return fmt::format("Konfigurationsdatei {} nicht lesbar ({}) — Sicherheitsbackup", e.Path,
                         e.Detail);
    case Kind::ConfigChanged:
      return fmt::format("Konfiguration seit dem letzten Backup geaendert ({})", written);
    case Kind::LockLogUnreadable:
      return fmt::format(
          "vzdump-Log zur Konfigurationsaenderung ({}) nicht lesbar ({}) — Sicherheitsbackup",
          written, e.Detail);
    case Kind::BackupConfigUnreadable:
      return fmt::format(
          "Konfiguration im letzten Backup ({}) nicht abrufbar ({}) — Sicherheitsbackup", e.VolID,
          e.Detail);
    case Kind::ConfigDiffers:
      return fmt::format("Konfiguration weicht von der im letzten Backup ab ({})", written);
    case Kind::Idle:
      return idle(e);
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Kind. The number
  // is printed so the text stays readable.
  return fmt::format("Entscheidung unbekannter Art ({})", static_cast<int>(decision.What));
}

namespace {

// One row per Kind: Name is the machine name, and Label is a short German label for summaries.
struct Names {
  Kind What;
  std::string_view Name;
  std::string_view Label;
};

// namesOf searches this table, so the row order does not matter. A Kind with no row here falls
// back to "unknown".
constexpr Names kNames[] = {
    {Kind::NoBackup, "no_backup", "kein Backup davor"},
    {Kind::VerificationFailed, "verification_failed", "Verifikation fehlgeschlagen"},
    {Kind::VerificationUnclear, "verification_unclear", "Verifikation unklar"},
    {Kind::TooOld, "too_old", "aelter als max_skip_age"},
    {Kind::StatusUnreadable, "status_unreadable", "Status nicht abrufbar"},
    {Kind::NotListed, "not_listed", "nicht gelistet"},
    {Kind::Running, "running", "lief"},
    {Kind::StatusUnclear, "status_unclear", "Status unklar"},
    {Kind::Locked, "locked", "gesperrt"},
    {Kind::HistoryUnreadable, "history_unreadable", "Task-Historie nicht abrufbar"},
    {Kind::NoNodes, "no_nodes", "keine Nodes"},
    {Kind::HistoryShort, "history_short", "Task-Historie zu kurz"},
    {Kind::Activity, "activity", "Aktivitaet"},
    {Kind::BackupTaskMissing, "backup_task_missing", "vzdump-Task nicht gefunden"},
    {Kind::LogUnreadable, "log_unreadable", "vzdump-Log nicht lesbar"},
    {Kind::LogNoStatus, "log_no_status", "vzdump-Log ohne Status"},
    {Kind::BlockMissing, "block_missing", "Backup-Block nicht gefunden"},
    {Kind::BlockAmbiguous, "block_ambiguous", "Backup-Block mehrdeutig"},
    {Kind::RanAtBackup, "ran_at_backup", "lief beim Backup davor"},
    {Kind::LogError, "log_error", "Fehler im vzdump-Log"},
    {Kind::LogNoFinish, "log_no_finish", "vzdump-Log ohne Backup-Ende"},
    {Kind::TypeUnclear, "type_unclear", "Gasttyp unklar"},
    {Kind::NodeMissing, "node_missing", "Node fehlt"},
    {Kind::FirewallUnreadable, "firewall_unreadable", "Firewall-Datei nicht lesbar"},
    {Kind::FirewallChanged, "firewall_changed", "Firewall-Regeln geaendert"},
    {Kind::ConfigUnreadable, "config_unreadable", "Konfiguration nicht lesbar"},
    {Kind::ConfigChanged, "config_changed", "Konfiguration geaendert"},
    {Kind::LockLogUnreadable, "lock_log_unreadable", "vzdump-Log der Sperre nicht lesbar"},
    {Kind::BackupConfigUnreadable, "backup_config_unreadable", "Konfiguration im Backup nicht abrufbar"},
    {Kind::ConfigDiffers, "config_differs", "Konfiguration abweichend"},
    {Kind::Idle, "idle", "inaktiv"},
};

// Linear search, where the first matching row wins. The fallback is a static constant, so the
// returned reference stays valid. Its What field is never read.
const Names& namesOf(Kind kind) {
  for (const Names& names : kNames) {
    if (names.What == kind) return names;
  }
  static constexpr Names kUnknown{Kind::NoBackup, "unknown", "unbekannt"};
  return kUnknown;
}

}  // namespace

// The name comes from the table row, or is "unknown" for a Kind with no row.
std::string_view KindName(Kind kind) { return namesOf(kind).Name; }

std::string_view KindLabel(Kind kind) { return namesOf(kind).Label; }

}  // namespace idlewarden::activity
