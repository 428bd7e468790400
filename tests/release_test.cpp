// --release: the way out, on the built executable.
#include <gmock/gmock.h>

#include "tests/e2e_support.hpp"

namespace idlewarden::e2e {
namespace {

// Two jobs carry the tag: one disabled, and one already enabled whose comment is only the tag. The
// untagged job must come through release byte for byte.
const char* kJobs =
    "vzdump: nightly\n\tschedule daily\n\tcomment Nightly %3A all #idle-warden\n\tenabled 0\n\n"
    "vzdump: weekly\n\tschedule sun 01:00\n\tcomment #idle-warden\n\tenabled 1\n\n"
    "vzdump: manual\n\tschedule 02:30\n\tcomment not managed\n\tenabled 0\n";

class Release : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    write("jobs.cfg", kJobs);
  }
  std::unique_ptr<Process> release(std::vector<std::string> more) {
    // SetUp writes only jobs.cfg, so the --config path names a file this fixture never creates.
    std::vector<std::string> args = {"--release", "--config", path("missing.yaml"), "--jobs-file", path("jobs.cfg")};
    args.insert(args.end(), more.begin(), more.end());
    return start(args);
  }
};

TEST_F(Release, GivesEveryTaggedJobBackForGoodAndSaysWhatChanged) {
  auto p = release({});
  ASSERT_EQ(p->Wait(), 0) << p->err;
  EXPECT_EQ(p->out,
            "Job 'nightly': Kommentar 'Nightly %3A all #idle-warden' -> 'Nightly %3A all', enabled 1 \u2014 der "
            "Proxmox-Scheduler fuehrt ihn wieder aus\n"
            "Job 'weekly': Kommentar '#idle-warden' entfernt, war schon enabled 1 \u2014 der Proxmox-Scheduler "
            "fuehrt ihn wieder aus\n");
  // The tag and the blank before it are cut from the comment. A comment that held only the tag
  // loses its line entirely, as the weekly job shows.
  EXPECT_EQ(read("jobs.cfg"),
            "vzdump: nightly\n\tschedule daily\n\tcomment Nightly %3A all\n\tenabled 1\n\n"
            "vzdump: weekly\n\tschedule sun 01:00\n\tenabled 1\n\n"
            "vzdump: manual\n\tschedule 02:30\n\tcomment not managed\n\tenabled 0\n");

  // Nothing is left to give back.
  auto again = release({});
  ASSERT_EQ(again->Wait(), 0) << again->err;
  EXPECT_EQ(again->out, "Keine Jobs mit Tag '#idle-warden' gefunden.\n");
}

TEST_F(Release, OneJobADryRunAndAJobThatIsNotThere) {
  auto dry = release({"--job", "nightly", "--dry-run"});
  ASSERT_EQ(dry->Wait(), 0) << dry->err;
  EXPECT_THAT(dry->out, ::testing::StartsWith("[dry-run] Job 'nightly': Kommentar"));
  // A dry run reports with a "[dry-run]" prefix and leaves the job file exactly as SetUp wrote it.
  EXPECT_EQ(read("jobs.cfg"), kJobs);

  auto one = release({"--job", "weekly"});
  ASSERT_EQ(one->Wait(), 0) << one->err;
  EXPECT_THAT(one->out, ::testing::StartsWith("Job 'weekly': "));
  // After releasing only weekly, nightly still has its tag and enabled 0, so --job touches just
  // the named job.
  EXPECT_THAT(read("jobs.cfg"), ::testing::HasSubstr("comment Nightly %3A all #idle-warden\n\tenabled 0\n"));

  auto missing = release({"--job", "hourly"});
  // A job name not in the file ends with status 1, an error message naming the file, and nothing
  // on stdout.
  EXPECT_EQ(missing->Wait(), 1);
  EXPECT_THAT(missing->Messages(),
              ::testing::Contains("Fehler: Job 'hourly' steht nicht in " + path("jobs.cfg")));
  EXPECT_EQ(missing->out, "");
}

}  // namespace
}  // namespace idlewarden::e2e
