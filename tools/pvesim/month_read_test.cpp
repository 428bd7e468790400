// Reading what idlewarden prints for the month: the decisions of a pass and
// the items of a report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/pvesim/month_night.hpp"
#include "tools/pvesim/month_report.hpp"

namespace idlewarden::pvesim {
namespace {

// ReadDecisions flattens the decisions job after job, each tagged with its job's id. The "broken"
// job's empty decisions array adds nothing but is still accepted. Fields such as backed_up and
// skipped_bytes are ignored, and a null last_backup does not fail the read.
TEST(MonthReadTest, DecisionsComeJobAfterJobWithTheirKind) {
  auto decisions = ReadDecisions(R"({"jobs":[
      {"id":"nightly-all","storage":"backup","backed_up":2,"skipped":1,"skipped_bytes":123456,
       "decisions":[{"vmid":110,"backup":true,"kind":"running","last_backup":"2025-03-01T02:00:02Z"},
                    {"vmid":111,"backup":false,"kind":"idle","last_backup":"2025-03-01T02:00:05Z"}]},
      {"id":"broken","storage":"backup","decisions":[]},
      {"id":"nightly-offsite","storage":"offsite",
       "decisions":[{"vmid":112,"backup":true,"kind":"no_backup","last_backup":null}]}]})");
  // ASSERT rather than EXPECT, because the loop below dereferences the result and must not run on
  // an error.
  ASSERT_TRUE(decisions.has_value()) << decisions.error();
  std::vector<std::string> seen;
  for (const Decision& d : *decisions) {
    // Each decision becomes one line of text, so the whole sequence, order included, is compared
    // at once.
    seen.push_back(d.Job + " " + std::to_string(d.VMID) + (d.Backup ? " backup " : " skip ") + d.Kind);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"nightly-all 110 backup running", "nightly-all 111 skip idle",
                                            "nightly-offsite 112 backup no_backup"}));
}

// Items come out job after job and guest after guest, each carrying its job's id and its guest's
// VMID. A job with no guests adds nothing.
TEST(MonthReadTest, ReportItemsCarryTheirJobAndGuest) {
  auto report = ReadMonthReport(R"({"from":"2025-03-01T03:00:00Z","to":"2025-03-11T03:00:00Z","days":10,
      "jobs":[{"id":"nightly-all","storage":"backup","guests":[
        {"vmid":110,"items":[{"volid":"backup:backup/a","time":"t","skippable":false,"kind":"no_backup"},
                             {"volid":"backup:backup/b","time":"t","skippable":true,"kind":"idle"}]},
        {"vmid":111,"items":[{"volid":"backup:backup/c","time":"t","skippable":false}]}]},
              {"id":"nightly-offsite","storage":"offsite","guests":[]}]})");
  ASSERT_TRUE(report.has_value()) << report.error();
  // From and To are kept as the text the report gives, not parsed.
  EXPECT_EQ(report->From, "2025-03-01T03:00:00Z");
  EXPECT_EQ(report->To, "2025-03-11T03:00:00Z");
  std::vector<std::string> seen;
  // An item without "kind" gets an empty Kind, which shows as the trailing space of the last
  // expected line.
  for (const ReportItem& i : report->Items) {
    seen.push_back(i.Job + " " + std::to_string(i.VMID) + " " + i.VolID + (i.Skippable ? " skippable " : " needed ") +
                   i.Kind);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"nightly-all 110 backup:backup/a needed no_backup",
                                            "nightly-all 110 backup:backup/b skippable idle",
                                            "nightly-all 111 backup:backup/c needed "}));
}

// A pass's or a report's output that the month cannot go on with.
TEST(MonthReadTest, OutputsThatAreNotTheDocumentFail) {
  // Name labels a case in the failure message; Output is what the program would have printed.
  struct Case {
    const char* Name;
    const char* Output;
  };
  const Case decisions[] = {
      {"empty", ""},
      {"log text", "[SKIP]   VMID 111: idle\n"},
      {"two documents", R"({"jobs":[]} {"jobs":[]})"},
      {"no jobs", "{}"},
      {"a job without decisions", R"({"jobs":[{"id":"nightly-all"}]})"},
      {"a decision without kind", R"({"jobs":[{"id":"a","decisions":[{"vmid":110,"backup":true}]}]})"},
      {"a VMID as text", R"({"jobs":[{"id":"a","decisions":[{"vmid":"110","backup":true,"kind":"idle"}]}]})"},
  };
  // Each must fail: text that is not JSON, two documents in one output, a missing required field,
  // and a value of the wrong JSON type.
  for (const Case& c : decisions) EXPECT_FALSE(ReadDecisions(c.Output).has_value()) << c.Name;
  const Case reports[] = {
      {"empty", ""},
      {"no end", R"({"from":"x","jobs":[]})"},
      {"a guest without items", R"({"from":"x","to":"y","jobs":[{"id":"a","guests":[{"vmid":110}]}]})"},
      {"an item without volid",
       R"({"from":"x","to":"y","jobs":[{"id":"a","guests":[{"vmid":110,"items":[{"skippable":true}]}]}]})"},
      {"skippable as text",
       R"({"from":"x","to":"y","jobs":[{"id":"a","guests":[{"vmid":110,"items":[{"volid":"v","skippable":"yes"}]}]}]})"},
  };
  // A missing "to", "items" or "volid" and a skippable given as text all fail; "kind" is the only
  // item field that may be left out.
  for (const Case& c : reports) EXPECT_FALSE(ReadMonthReport(c.Output).has_value()) << c.Name;
}

}  // namespace
}  // namespace idlewarden::pvesim
