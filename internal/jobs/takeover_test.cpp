// The takeover reads the job file as the hypervisor does: each case is a
// file whose tagged job the hypervisor reads otherwise than the sections
// suggest, or would refuse; it names the jobs the takeover manages, what
// it reads of them, and the text it writes.
#include "internal/jobs/takeover.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace idlewarden::jobs {
namespace {

// The tag as given, with its "#"; the sections in the cases carry it in their comment lines.
constexpr std::string_view kTag = "#idle-warden";

// A reduced view of a managed Job that the cases can spell out. It keeps only the flaw kinds, in
// the order buildJob adds them (stray lines, then line verdicts, then refusals). Enabled defaults
// to true, so most cases leave it out.
struct Managed {
  std::string ID;
  std::vector<FlawKind> Flaws{};
  std::vector<int64_t> VMIDs{};
  bool Enabled = true;

  bool operator==(const Managed&) const = default;
};

// Lets GoogleTest print a Managed in a failed comparison; flaw kinds appear as the integer values
// of their enum.
void PrintTo(const Managed& m, std::ostream* os) {
  *os << m.ID << " flaws";
  for (FlawKind k : m.Flaws) *os << ' ' << static_cast<int>(k);
  *os << " vmids";
  for (int64_t v : m.VMIDs) *os << ' ' << v;
  *os << (m.Enabled ? " enabled" : " disabled");
}

// Projects Takeover::Managed into Managed in file order, dropping each flaw's key and value.
std::vector<Managed> managed(const Takeover& t) {
  std::vector<Managed> out;
  for (const Job& job : t.Managed) {
    Managed m{job.ID, {}, job.VMIDs, job.Enabled};
    for (const Flaw& f : job.Flaws) m.Flaws.push_back(f.Kind);
    out.push_back(m);
  }
  return out;
}

// Longer than kMaxJobIDLength, so addRefusals adds FlawKind::LongID.
const std::string kLongID(51, 'x');

// Every case runs with the default policy, TakeEveryTaggedJob, which switches off an enabled
// tagged job only when it has no flaws.
TEST(TakeOver, ReadsTheJobFileAsTheHypervisorDoes) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Managed> want;
    std::vector<std::string> switchedOff;
    std::string newText;  // empty: nothing written
  };
  // In the blank-line case, " \t \n" is not empty, so "above" stays open. "vzdump: tagged" becomes
  // a stray line, and the comment under it joins "above", which is thus the tagged job and, having
  // a flaw, is left alone. In the CRLF case the lone "\r" line likewise keeps "first" open, so the
  // second schedule and vmid lines repeat keys. In "semi", which has no enabled line, "\tenabled
  // 0\n" goes in right after the header's line feed.
  const Case cases[] = {
      {"a list split at ';' selects each guest",
       "vzdump: semi\n\tschedule 21:00\n\tvmid 101;103\n\tcomment #idle-warden\n",
       {{"semi", {}, {101, 103}}},
       {"semi"},
       "vzdump: semi\n\tenabled 0\n\tschedule 21:00\n\tvmid 101;103\n\tcomment #idle-warden\n"},
      {"a line of blanks does not end the section; the header under it starts no job",
       "vzdump: above\n\tschedule 21:00\n\tvmid 101\n \t \nvzdump: tagged\n\tcomment #idle-warden\n",
       {{"above", {FlawKind::StrayLine}, {101}}},
       {},
       ""},
      {"a CRLF file's empty line does not end the section",
       "vzdump: first\r\n\tschedule 21:00\r\n\tvmid 101\r\n\r\nvzdump: second\r\n\tschedule 22:00\r\n"
       "\tvmid 102\r\n\tcomment #idle-warden\r\n",
       {{"first", {FlawKind::StrayLine, FlawKind::RepeatedKey, FlawKind::RepeatedKey}, {101}}},
       {},
       ""},
      {"a CRLF file whose job is one section is switched off in its own line breaks",
       "vzdump: crlf\r\n\tschedule 21:00\r\n\tvmid 101\r\n\tenabled 1 \r\n\tcomment #idle-warden\r\n",
       {{"crlf", {}, {101}}},
       {"crlf"},
       "vzdump: crlf\r\n\tschedule 21:00\r\n\tvmid 101\r\n\tenabled 0 \r\n\tcomment #idle-warden\r\n"},
      {"a header directly under another section's properties starts no job",
       "vzdump: plain\n\tschedule 21:00\n\tvmid 101\nvzdump: tagged\n\tcomment #idle-warden\n\tenabled 1\n",
       {{"plain", {FlawKind::StrayLine}, {101}}},
       {},
       ""},
      {"'enabled no' leaves the job enabled",
       "vzdump: no\n\tschedule 21:00\n\tvmid 101\n\tenabled no\n\tcomment #idle-warden\n",
       {{"no", {FlawKind::BadValue}, {101}}},
       {},
       ""},
      {"of two sections with one ID the last counts and is the one switched off",
       "vzdump: twin\n\tschedule 21:00\n\tvmid 101\n\tcomment #idle-warden\n\n"
       "vzdump: twin\n\tschedule 22:00\n\tvmid 102\n\tcomment #idle-warden\n",
       {{"twin", {}, {102}}},
       {"twin"},
       "vzdump: twin\n\tschedule 21:00\n\tvmid 101\n\tcomment #idle-warden\n\n"
       "vzdump: twin\n\tenabled 0\n\tschedule 22:00\n\tvmid 102\n\tcomment #idle-warden\n"},
      {"of a key given twice the first line counts",
       "vzdump: dup\n\tschedule 21:00\n\tvmid 101\n\tenabled 1\n\tcomment #idle-warden\n\tenabled 0\n",
       {{"dup", {FlawKind::RepeatedKey}, {101}}},
       {},
       ""},
      {"keys are case-sensitive: an unknown key is dropped",
       "vzdump: upper\n\tschedule 21:00\n\tall 1\n\tVMID 101\n\tcomment #idle-warden\n",
       {{"upper", {FlawKind::UnknownKey}}},
       {},
       ""},
      {"a value that fails its check is dropped",
       "vzdump: limit\n\tschedule 21:00\n\tvmid 101\n\tbwlimit 10k\n\tmode fast\n\tprune-backups keep-daily\n"
       "\tcomment #idle-warden\n",
       {{"limit", {FlawKind::BadValue, FlawKind::BadValue, FlawKind::BadValue}, {101}}},
       {},
       ""},
      {"'all 0' alone selects nothing",
       "vzdump: none\n\tschedule 21:00\n\tall 0\n\tcomment #idle-warden\n",
       {{"none", {FlawKind::NoSelection}}},
       {},
       ""},
      {"'all yes' is dropped and leaves no selection",
       "vzdump: yes\n\tschedule 21:00\n\tall yes\n\tcomment #idle-warden\n",
       {{"yes", {FlawKind::BadValue, FlawKind::NoSelection}}},
       {},
       ""},
      {"a vmid list with a guest ID written with a leading zero is dropped",
       "vzdump: zero\n\tschedule 21:00\n\tvmid 101,0102\n\tcomment #idle-warden\n",
       {{"zero", {FlawKind::BadValue, FlawKind::NoSelection}}},
       {},
       ""},
      {"a vmid list together with all",
       "vzdump: both\n\tschedule 21:00\n\tvmid 101\n\tall 1\n\tcomment #idle-warden\n",
       {{"both", {FlawKind::VMIDsWithAll}, {101}}},
       {},
       ""},
      {"a vmid list together with a pool",
       "vzdump: pooled\n\tschedule 21:00\n\tvmid 101\n\tpool nacht\n\tcomment #idle-warden\n",
       {{"pooled", {FlawKind::VMIDsWithPool}, {101}}},
       {},
       ""},
      {"a job without schedule",
       "vzdump: never\n\tvmid 101\n\tcomment #idle-warden\n",
       {{"never", {FlawKind::NoSchedule}, {101}}},
       {},
       ""},
      {"an ID longer than vzdump takes",
       "vzdump: " + kLongID + "\n\tschedule 21:00\n\tvmid 101\n\tcomment #idle-warden\n",
       {{kLongID, {FlawKind::LongID}, {101}}},
       {},
       ""},
  };
  // SCOPED_TRACE adds the case name to every failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Takeover t = TakeOver(c.text, kTag);
    EXPECT_EQ(managed(t), c.want);
    EXPECT_EQ(t.SwitchedOff, c.switchedOff);
    EXPECT_EQ(t.NewText, c.newText);
  }
}

// The last twin is the one counted. Its "enabled maybe" is a BadValue flaw, so this policy wishes
// it given back. Only its "enabled 0" line changes; its "enabled maybe" line and the first twin's
// "enabled 0" stay byte for byte.
TEST(TakeOver, GivesBackOnlyTheSectionTheHypervisorCountsAndOnlyItsSwitchedOffLines) {
  const std::string text =
      "vzdump: twin\n\tschedule 21:00\n\tvmid 101\n\tenabled 0\n\tcomment #idle-warden\n\n"
      "vzdump: twin\n\tschedule 21:00\n\tvmid 101\n\tenabled maybe\n\tenabled 0\n\tcomment #idle-warden\n";
  // Gives back exactly the jobs that have flaws and leaves the rest; TakeOver acts on GiveBack
  // only for a job that reads as switched off.
  Takeover t = TakeOver(text, kTag, [](const Job& job, bool) {
    return job.Flaws.empty() ? Wish::Leave : Wish::GiveBack;
  });
  EXPECT_EQ(t.GivenBack, std::vector<std::string>{"twin"});
  EXPECT_EQ(t.NewText,
            "vzdump: twin\n\tschedule 21:00\n\tvmid 101\n\tenabled 0\n\tcomment #idle-warden\n\n"
            "vzdump: twin\n\tschedule 21:00\n\tvmid 101\n\tenabled maybe\n\tenabled 1\n\tcomment #idle-warden\n");
}

// "enabled no" is dropped as a BadValue, so the job stays enabled yet has a flaw. TakeOver ignores
// the SwitchOff wish, switches nothing off and writes no text.
TEST(TakeOver, NeverSwitchesOffAJobWithFlawsWhateverThePolicyWishes) {
  const std::string text = "vzdump: no\n\tschedule 21:00\n\tvmid 101\n\tenabled no\n\tcomment #idle-warden\n";
  Takeover t = TakeOver(text, kTag, [](const Job&, bool) { return Wish::SwitchOff; });
  EXPECT_TRUE(t.SwitchedOff.empty());
  EXPECT_EQ(t.NewText, "");
}

}  // namespace
}  // namespace idlewarden::jobs
