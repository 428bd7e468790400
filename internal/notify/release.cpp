/*
 * Reads the installed versions of libpve-notify-perl and pve-manager from dpkg-query and turns
 * them into a call shape and a hostname rule. Every decision rests on CompareVersions, which
 * splits both versions into epoch, upstream and revision and compares them in that order, stopping
 * at the first difference. An empty version counts as the newest for ShapeFor and as not fully
 * qualified for HostnameIsFQDN.
 */
#include "internal/notify/release.hpp"

#include <iterator>
#include <sstream>

#include "internal/base/text.hpp"

namespace idlewarden::notify {

namespace {

struct Parts {
  std::string_view Epoch, Upstream, Revision;
};

Parts split(std::string_view version);
int compareEpochs(std::string_view a, std::string_view b);
int comparePart(std::string_view a, std::string_view b);

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const Parts x = split(a), y = split(b);
  if (int c = compareEpochs(x.Epoch, y.Epoch); c != 0) return c;
  if (int c = comparePart(x.Upstream, y.Upstream); c != 0) return c;
  return comparePart(x.Revision, y.Revision);
}

// One line per package: its name, its status in short ("ii " when
// installed) and its version. dpkg-query exits non-zero when a package is
// unknown, but still lists the others.
Release ReadRelease(const std::string& dpkgQuery) {
  std::string output;
  base::RunReading({dpkgQuery,
                    {"-W", "-f=${Package}\t${db:Status-Abbrev}\t${Version}\n", "libpve-notify-perl",
                     "pve-manager"}},
                   base::TimeLimit{std::chrono::seconds(30)},
                   [&](std::istream& in) {
                     // Takes the whole stream as one string; lines are parsed only after the run.
                     output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                   });
  Release release;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab1 = line.find('\t');
    // Both tabs must be present. For "pve-manager\tii \t8.2.4", tab1 is 11 and tab2 is 15, so the
    // status is "ii " and the version is "8.2.4".
    const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    const std::string_view status = std::string_view(line).substr(tab1 + 1, tab2 - tab1 - 1);
    // The second status letter is the current state, and only 'i' counts. A package with only its
    // config files left ("rc") keeps its version empty.
    if (status.size() < 2 || status[1] != 'i') continue;
    const std::string version(base::TrimSpace(std::string_view(line).substr(tab2 + 1)));
    const std::string_view name = std::string_view(line).substr(0, tab1);
    if (name == "libpve-notify-perl") release.NotifyVersion = version;
    // A name listed twice keeps its last version.
    if (name == "pve-manager") release.ManagerVersion = version;
  }
  return release;
}

CallShape ShapeFor(const Release& release) {
  const std::string& v = release.NotifyVersion;
  // "8.0.6" fails the first test and passes the second, giving Message; "8.0.4" falls through to
  // Target.
  if (v.empty() || CompareVersions(v, "8.0.7") >= 0) return CallShape::Template;
  if (CompareVersions(v, "8.0.5") >= 0) return CallShape::Message;
  return CallShape::Target;
}

std::string_view ShapeName(CallShape shape) {
  switch (shape) {
    case CallShape::Target:
      return "target";
    case CallShape::Message:
      return "message";
    case CallShape::Template:
      return "template";
  }
  // Reached only for a value outside the enumerators.
  return "template";
}

bool HostnameIsFQDN(const Release& release) {
  return !release.ManagerVersion.empty() && CompareVersions(release.ManagerVersion, "8.2.5") < 0;
}

namespace {

// "[epoch:]upstream[-revision]": the epoch ends at the first colon, the
// revision begins after the last hyphen.
Parts split(std::string_view version) {
  Parts parts;
  // "1:8.0.7-2" gives epoch "1", upstream "8.0.7" and revision "2". The hyphen is looked for only
  // after the epoch is cut off.
  if (size_t colon = version.find(':'); colon != std::string_view::npos) {
    parts.Epoch = version.substr(0, colon);
    version.remove_prefix(colon + 1);
  }
  if (size_t hyphen = version.rfind('-'); hyphen != std::string_view::npos) {
    parts.Revision = version.substr(hyphen + 1);
    version = version.substr(0, hyphen);
  }
  parts.Upstream = version;
  return parts;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

int compareEpochs(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  // With leading zeros dropped, "01" equals "1" and an empty epoch equals "0". A longer digit
  // string is then the larger number, and equal lengths compare character by character, with no
  // limit on length.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// A character's weight outside a run of digits: the end and digits 0,
// "~" below them, letters by their code, anything else after all letters.
int weight(std::string_view s, size_t i) {
  if (i >= s.size() || digit(s[i])) return 0;
  const char c = s[i];
  if (c == '~') return -1;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
  // Adding 256 puts every other character above all letters.
  return static_cast<unsigned char>(c) + 256;
}

// Alternating runs of non-digits, compared by weight, and of digits,
// compared as numbers.
int comparePart(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Runs while either side still has a non-digit, and a side at its end or at a digit weighs 0.
    // So "1.0~rc1" against "1.0" meets '~' (-1) against the end (0) and returns -1.
    while ((i < a.size() && !digit(a[i])) || (j < b.size() && !digit(b[j]))) {
      const int wa = weight(a, i), wb = weight(b, j);
      if (wa != wb) return wa < wb ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first = 0;
    while (i < a.size() && digit(a[i]) && j < b.size() && digit(b[j])) {
      // Only the first differing digit is kept, and a longer run wins regardless. "10" against "7"
      // records -6 but returns 1, because a still has a digit.
      if (first == 0) first = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && digit(a[i])) return 1;
    if (j < b.size() && digit(b[j])) return -1;
    if (first != 0) return first < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace

}  // namespace idlewarden::notify
