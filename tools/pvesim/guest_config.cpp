/*
 * Edits a guest configuration as text by parsing it into the main section's lines and a list of
 * named sections, changing those lists, and printing them back with Config::Text. Every public
 * function parses its input afresh, so each result is normalized: trailing blanks are trimmed,
 * empty lines are dropped and one empty line is put before each section header. Lines are
 * classified by their key, the text before the first colon. isDisk and the backup filters decide
 * what counts as a disk and what a backup keeps. RestoredConfig is built on CutConfig's output.
 */
#include "tools/pvesim/guest_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "tools/pvesim/text.hpp"

namespace idlewarden::pvesim {

namespace {

// Name holds the header without its brackets; Lines holds the section's non-empty lines in file
// order.
struct Section {
  std::string Name;
  std::vector<std::string> Lines;
};

// A file taken apart. Empty lines carry nothing, so they are dropped, and
// Text() puts one before each section header as the hypervisor writes it.
struct Config {
  std::vector<std::string> Main;
  std::vector<Section> Sections;

  // Each line gets its own "\n", so a non-empty result ends in a newline and an empty Config gives
  // an empty string. The "\n" written before each header is the only source of blank lines.
  std::string Text() const {
    std::string out;
    for (const std::string& line : Main) out += line + "\n";
    for (const Section& s : Sections) {
      out += fmt::format("\n[{}]\n", s.Name);
      for (const std::string& line : s.Lines) out += line + "\n";
    }
    return out;
  }
};

// Strips trailing spaces, tabs and carriage returns, so CRLF input parses like LF input; a line
// made only of those characters becomes empty and is then dropped.
std::string rightTrimmed(std::string_view line) {
  size_t end = line.find_last_not_of(" \t\r");
  return std::string(end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1));
}

// Lines before the first "[...]" header go to Main, and each later line goes to the latest
// section. Leading blanks are kept, so " [x]" is no header.
Config parse(std::string_view text) {
  Config config;
  std::vector<std::string>* into = &config.Main;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string line = rightTrimmed(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty()) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      config.Sections.push_back({line.substr(1, line.size() - 2), {}});
      // into is re-pointed after every push_back, because growing Sections can move the Section
      // objects it pointed into.
      into = &config.Sections.back().Lines;
      continue;
    }
    into->push_back(std::move(line));
  }
  return config;
}

// Everything before the first colon. A line without one, such as "#vzdump#note", gets the empty
// key.
std::string_view keyOf(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

// Only leading spaces are stripped here, because parse already trimmed the end; later colons stay,
// so "scsi0: a:b" gives "a:b".
std::string_view valueOf(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = line.substr(colon + 1);
  while (value.starts_with(' ')) value.remove_prefix(1);
  return value;
}

// "<prefix><digits>" with at least one digit.
bool numbered(std::string_view key, std::string_view prefix) {
  // The size check rejects the bare prefix, so "unused" alone is not numbered; "unusedx" fails the
  // digit test.
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return false;
  return std::ranges::all_of(key.substr(prefix.size()),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Any type other than "lxc" is treated as a VM. A bus line with media=cdrom, like "ide2:
// local:iso/x.iso,media=cdrom", is not a disk, so it gets no map line, resize or move.
bool isDisk(std::string_view line, std::string_view type) {
  std::string_view key = keyOf(line);
  if (type == "lxc") return key == "rootfs" || numbered(key, "mp");
  bool bus = numbered(key, "scsi") || numbered(key, "virtio") || numbered(key, "sata") || numbered(key, "ide") ||
             key == "efidisk0" || key == "tpmstate0";
  return bus && valueOf(line).find("media=cdrom") == std::string_view::npos;
}

// What a VM's backup leaves out of the main section.
bool leftOutOfVMBackup(std::string_view line) {
  // The dump lines have no usable key and are matched by prefix. Dropping old "#qmdump#" lines
  // keeps CutConfig from repeating the map lines it appends itself.
  std::string_view key = keyOf(line);
  return key == "lock" || key == "parent" || numbered(key, "unused") || line.starts_with("#vzdump#") ||
         line.starts_with("#qmdump#");
}

// The storage a disk line names: "local-lvm" in "scsi0: local-lvm:vm-1-disk-0,size=8G".
std::string_view storageOf(std::string_view diskLine) {
  // A value without a colon yields the empty storage, which CutConfig and MoveDisk skip.
  std::string_view value = valueOf(diskLine);
  size_t colon = value.find(':');
  return colon == std::string_view::npos ? std::string_view() : value.substr(0, colon);
}

std::vector<std::string>::iterator findKey(std::vector<std::string>& lines, std::string_view key) {
  return std::ranges::find_if(lines, [&](const std::string& line) { return keyOf(line) == key; });
}

std::vector<std::string>::iterator firstDisk(std::vector<std::string>& lines, std::string_view type) {
  return std::ranges::find_if(lines, [&](const std::string& line) { return isDisk(line, type); });
}

// Uses only the low 24 bits of vmid, as one uppercase hex byte each: vmid 120 (0x78) gives
// "BC:24:11:00:00:78".
std::string macOf(int64_t vmid) {
  return fmt::format("BC:24:11:{:02X}:{:02X}:{:02X}", (vmid >> 16) & 0xFF, (vmid >> 8) & 0xFF, vmid & 0xFF);
}

// "size=32G" in a disk line becomes "size=40G"; a line without a size gets one.
std::string grown(const std::string& line) {
  size_t at = line.find("size=");
  if (at == std::string::npos) return line + ",size=8G";
  size_t digits = at + 5;
  size_t end = digits;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
  std::optional<int64_t> size = ParseInt(std::string_view(line).substr(digits, end - digits));
  // The 8 is added in whatever unit follows the digits, so "size=600M" becomes "size=608M". Only
  // the first "size=" in the line changes.
  return line.substr(0, digits) + std::to_string(size.value_or(0) + 8) + line.substr(end);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not matched
  // again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Acts only on the first "parent:" line, and only when it names `from`. With `to` absent the line
// is removed, so the chain ends there.
void setParent(std::vector<std::string>& lines, std::string_view from, const std::optional<std::string>& to) {
  auto parent = findKey(lines, "parent");
  if (parent == lines.end() || valueOf(*parent) != from) return;
  if (to) {
    *parent = "parent: " + *to;
  } else {
    lines.erase(parent);
  }
}

}  // namespace

// Each value is fixed or comes from the arguments; the vmid appears in the MAC address and in the
// volume name. A nameless container gets the hostname "CT<vmid>", while a nameless VM gets no name
// line.
std::string DefaultConfig(int64_t vmid, std::string_view type, std::string_view name) {
  if (type == "lxc") {
    return fmt::format(
        "arch: amd64\ncores: 1\nhostname: {}\nmemory: 512\n"
        "net0: name=eth0,bridge=vmbr0,hwaddr={},ip=dhcp,type=veth\nostype: debian\n"
        "rootfs: local-lvm:subvol-{}-disk-0,size=8G\nswap: 512\n",
        name.empty() ? fmt::format("CT{}", vmid) : std::string(name), macOf(vmid), vmid);
  }
  std::string nameLine = name.empty() ? "" : fmt::format("name: {}\n", name);
  return fmt::format(
      "boot: order=scsi0;net0\ncores: 2\nmemory: 2048\n{}net0: virtio={},bridge=vmbr0\nostype: l26\n"
      "scsi0: local-lvm:vm-{}-disk-0,size=32G\nscsihw: virtio-scsi-single\n",
      nameLine, macOf(vmid), vmid);
}

// Sections, "[PENDING]" included, never reach the result. A VM's map lines follow all kept lines,
// one per disk with a storage, in disk order: "scsi0: local-lvm:vm-1-disk-0,size=8G" adds
// "#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:". The lines are joined without a final newline,
// unlike Text().
std::string CutConfig(std::string_view text, std::string_view type) {
  Config config = parse(text);
  std::vector<std::string> lines;
  for (const std::string& line : config.Main) {
    std::string_view key = keyOf(line);
    bool out = type == "lxc" ? key == "lock" || key == "parent" : leftOutOfVMBackup(line);
    if (!out) lines.push_back(line);
  }
  if (type != "lxc") {
    for (const std::string& line : config.Main) {
      if (!isDisk(line, type) || storageOf(line).empty()) continue;
      std::string_view key = keyOf(line);
      lines.push_back(fmt::format("#qmdump#map:{}:drive-{}:{}:raw:", key, key, storageOf(line)));
    }
  }
  return Join(lines, "\n");
}

// Looks only in the main section, so a key set only in a snapshot or in "[PENDING]" gives none.
std::optional<std::string> ConfigOption(std::string_view text, std::string_view key) {
  Config config = parse(text);
  auto line = findKey(config.Main, key);
  if (line == config.Main.end()) return std::nullopt;
  return std::string(valueOf(*line));
}

// Only the first line of the key is replaced; a new key goes to the end of the main section.
std::string SetConfigOption(std::string_view text, std::string_view key, std::string_view value) {
  Config config = parse(text);
  std::string line = fmt::format("{}: {}", key, value);
  auto old = findKey(config.Main, key);
  if (old == config.Main.end()) {
    config.Main.push_back(std::move(line));
  } else {
    *old = std::move(line);
  }
  return config.Text();
}

std::string RemoveConfigOption(std::string_view text, std::string_view key) {
  Config config = parse(text);
  std::erase_if(config.Main, [&](const std::string& line) { return keyOf(line) == key; });
  return config.Text();
}

// Any section of that name blocks it, "[PENDING]" too. The copy is taken before the main parent is
// replaced, so the chain runs back: with "parent: daily", adding s1 gives "[s1]" holding "parent:
// daily", and "parent: s1" at the top of the main section.
std::optional<std::string> AddSnapshot(std::string_view text, std::string_view name, int64_t at) {
  Config config = parse(text);
  if (std::ranges::find(config.Sections, name, &Section::Name) != config.Sections.end()) return std::nullopt;
  Section snapshot{std::string(name), {}};
  for (const std::string& line : config.Main) {
    if (keyOf(line) != "lock") snapshot.Lines.push_back(line);
  }
  snapshot.Lines.push_back(fmt::format("snaptime: {}", at));
  std::erase_if(config.Main, [](const std::string& line) { return keyOf(line) == "parent"; });
  config.Main.insert(config.Main.begin(), fmt::format("parent: {}", name));
  config.Sections.push_back(std::move(snapshot));
  return config.Text();
}

std::optional<std::string> DeleteSnapshot(std::string_view text, std::string_view name) {
  Config config = parse(text);
  auto gone = std::ranges::find(config.Sections, name, &Section::Name);
  if (gone == config.Sections.end()) return std::nullopt;
  std::optional<std::string> parent;
  // The parent is read before the erase, because gone is invalid afterwards.
  if (auto line = findKey(gone->Lines, "parent"); line != gone->Lines.end()) parent = std::string(valueOf(*line));
  config.Sections.erase(gone);
  setParent(config.Main, name, parent);
  // With main "parent: s2" and [s2] "parent: s1", deleting s2 leaves main "parent: s1". Deleting
  // s1, which has no parent, then removes the main section's parent line.
  for (Section& s : config.Sections) setParent(s.Lines, name, parent);
  return config.Text();
}

std::vector<std::string> DiskKeys(std::string_view text, std::string_view type) {
  std::vector<std::string> keys;
  for (const std::string& line : parse(text).Main) {
    if (isDisk(line, type)) keys.emplace_back(keyOf(line));
  }
  return keys;
}

// Only an uppercase unit letter right after the digits counts. K multiplies by 1024 once and T
// four times, so "size=32G" adds 32 × 1024³ = 34359738368. Digits with no letter count as bytes,
// and a disk without "size=" adds nothing.
int64_t DiskBytes(std::string_view text, std::string_view type) {
  int64_t total = 0;
  for (const std::string& line : parse(text).Main) {
    if (!isDisk(line, type)) continue;
    size_t at = line.find("size=");
    if (at == std::string::npos) continue;
    size_t end = at + 5;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    int64_t size = ParseInt(std::string_view(line).substr(at + 5, end - at - 5)).value_or(0);
    const std::string_view units = "KMGT";
    size_t unit = end < line.size() ? units.find(line[end]) : std::string_view::npos;
    for (size_t i = 0; unit != std::string_view::npos && i <= unit; ++i) size *= 1024;
    total += size;
  }
  return total;
}

// The storage comes from the first disk, or is "local-lvm" when there is none. The disk number is
// the count of existing disks, while the slot is the lowest free index. On DefaultConfig(120,
// "qemu", ...) scsi0 is taken, which gives "scsi1: local-lvm:vm-120-disk-1,size=16G".
std::string AddDisk(std::string_view text, std::string_view type, int64_t vmid) {
  Config config = parse(text);
  auto first = firstDisk(config.Main, type);
  std::string storage = first == config.Main.end() ? "local-lvm" : std::string(storageOf(*first));
  size_t disks = DiskKeys(text, type).size();
  std::string_view prefix = type == "lxc" ? "mp" : "scsi";
  int slot = 0;
  while (findKey(config.Main, fmt::format("{}{}", prefix, slot)) != config.Main.end()) ++slot;
  if (type == "lxc") {
    config.Main.push_back(
        fmt::format("mp{}: {}:subvol-{}-disk-{},mp=/mnt/data{},size=16G", slot, storage, vmid, disks, slot));
  } else {
    config.Main.push_back(fmt::format("scsi{}: {}:vm-{}-disk-{},size=16G", slot, storage, vmid, disks));
  }
  return config.Text();
}

std::string ResizeDisk(std::string_view text, std::string_view type) {
  Config config = parse(text);
  auto disk = firstDisk(config.Main, type);
  if (disk != config.Main.end()) *disk = grown(*disk);
  return config.Text();
}

// Only the storage before the value's first colon changes: "scsi0:
// local-lvm:vm-120-disk-0,size=32G" becomes "scsi0: ceph:vm-120-disk-0,size=32G".
std::string MoveDisk(std::string_view text, std::string_view type, std::string_view storage) {
  Config config = parse(text);
  auto disk = firstDisk(config.Main, type);
  if (disk == config.Main.end() || storageOf(*disk).empty()) return config.Text();
  std::string_view key = keyOf(*disk);
  std::string_view value = valueOf(*disk);
  *disk = fmt::format("{}: {}{}", key, storage, value.substr(value.find(':')));
  return config.Text();
}

// All sections are dropped. Every name-key line is rewritten, and a name line is appended when the
// source has none.
std::string CloneConfig(std::string_view text, std::string_view type, int64_t source, int64_t target,
                        std::string_view name) {
  Config config = parse(text);
  std::vector<std::string> lines;
  const std::string nameKey = type == "lxc" ? "hostname" : "name";
  bool named = false;
  for (std::string line : config.Main) {
    std::string_view key = keyOf(line);
    if (key == "lock" || key == "parent" || numbered(key, "unused")) continue;
    if (key == nameKey) {
      line = fmt::format("{}: {}", nameKey, name);
      named = true;
    }
    // The trailing "-" stops source 120 from matching "vm-1200-"; with target 130, "vm-120-disk-0"
    // becomes "vm-130-disk-0".
    for (std::string_view prefix : {"vm-", "subvol-"}) {
      line = replaced(line, fmt::format("{}{}-", prefix, source), fmt::format("{}{}-", prefix, target));
    }
    // Only the uppercase form that macOf writes is matched: 120 to 130 turns ":00:00:78" into
    // ":00:00:82".
    lines.push_back(replaced(line, macOf(source), macOf(target)));
  }
  if (!named) lines.push_back(fmt::format("{}: {}", nameKey, name));
  return Config{.Main = std::move(lines), .Sections = {}}.Text();
}

// The cut already lacks lock, parent, unused lines, sections and old dump lines. Dropping the map
// lines it added leaves what a restore writes, printed with a final newline.
std::string RestoredConfig(std::string_view text, std::string_view type) {
  Config restored;
  for (const std::string& line : parse(CutConfig(text, type)).Main) {
    if (!line.starts_with("#qmdump#map:")) restored.Main.push_back(line);
  }
  return restored.Text();
}

// The text is not parsed, so the rule goes after whatever ends the file, inside its last section.
// An empty file first gets an "[OPTIONS]" section that enables the firewall, and an empty
// "[RULES]" section.
std::string AddFirewallRule(std::string_view firewall, std::string_view rule) {
  std::string text(firewall);
  if (text.empty()) text = "[OPTIONS]\nenable: 1\n\n[RULES]\n\n";
  if (!text.ends_with('\n')) text += '\n';
  return text + std::string(rule) + "\n";
}

}  // namespace idlewarden::pvesim
