// The service's command-line options, with their defaults and the German
// help texts of the usage listing.
#pragma once

#include <vector>

#include "internal/base/flags.hpp"

namespace idlewarden {

// The second field marks an entry as a switch: every switch here defaults to "false" and main
// reads it with flags.Switch, while the other entries carry a value that main reads with
// flags.Text. A default does not always win: main copies "dry-run" into the configuration only
// when flags.Given contains it, so the config file's setting otherwise stands. The "days" text
// must parse as a whole number of at least 1, so "30" gives a 30-day report and "0" exits with
// status 2. The empty "job" default means no single job is named.
inline const std::vector<base::FlagSpec> kOptions = {
    {"version", true, "false", "Programmversion anzeigen"},
    {"config", false, "/etc/idlewarden/config.yaml", "Pfad zur Konfigurationsdatei"},
    {"jobs-file", false, "/etc/pve/jobs.cfg", "Pfad zur Proxmox jobs.cfg"},
    {"dry-run", true, "false", "Testlauf: Keine Backups ausfuehren und Jobs nicht modifizieren"},
    {"once", true, "false", "Einmaliger Durchlauf statt Dauerbetrieb als Daemon"},
    {"plan", true, "false",
     "Plan anzeigen: Zeitplan, naechste Starts und Gaeste jedes getaggten Jobs; aendert nichts"},
    {"report", true, "false",
     "Bericht: was idlewarden in den letzten Tagen gespart haette, beurteilt aus den Backups, "
     "vzdump-Logs und Task-Historien des Clusters; aendert nichts"},
    {"days", false, "30", "Tage, die --report zurueckschaut"},
    {"job", false, "", "Nur diesen Job in --report zeigen oder mit --release zurueckgeben (Job-ID)"},
    {"release", true, "false",
     "Getaggte Jobs endgueltig an den Proxmox-Scheduler zurueckgeben: Tag aus dem Kommentar "
     "entfernen, enabled 1"},
    {"json", true, "false",
     "Mit --report oder --once: ein JSON-Dokument auf die Standardausgabe statt Text"},
    {"vzdump", false, "/usr/bin/vzdump", "Pfad zum vzdump-Programm"},
    {"perl", false, "/usr/bin/perl",
     "Pfad zum Perl-Interpreter, mit dem Benachrichtigungen ueber PVE::Notify gehen"},
    {"sendmail", false, "/usr/sbin/sendmail", "Pfad zum sendmail-Programm fuer Benachrichtigungen per Mail"},
    {"state-dir", false, "/var/lib/idlewarden",
     "Zustandsverzeichnis: letzter Start und Uebernahme jedes Jobs, bleibt ueber Neustarts erhalten"},
    {"run-dir", false, "/run/idlewarden",
     "Laufzeitverzeichnis: Sperre gegen eine zweite Instanz, Ausgabe des laufenden vzdump"},
};

}  // namespace idlewarden
