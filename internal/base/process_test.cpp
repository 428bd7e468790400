/*
 * Tests the running of external programs by writing small shell scripts into a fresh temporary
 * directory and passing them to RunCapture, RunReading and StartWithOutputOn. The cases check the
 * output and the failure text and stage, the descriptors, process group and signal dispositions
 * the child starts with, and input passed through memory. They also cover time limits against
 * whole process groups and runs whose pipes stay held by a leftover process. Tests that change the
 * process's signal mask or dispositions restore them before making any assertion.
 */
#include "internal/base/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/base/return_guard.hpp"
#include "internal/base/temp_dir.hpp"
#include "internal/base/test_env.hpp"

namespace idlewarden::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An empty string stands for success, so each case can compare its expected failure text, or "",
// directly.
std::string failureText(const CaptureResult& r) { return r.Failure ? r.Failure->Cause.Text() : ""; }

std::string xs(size_t n) { return std::string(n, 'x'); }

// A reader that takes the whole output into `into`.
OutputReader readAllInto(std::string& into) {
  // The lambda captures `into` by reference, so the string must outlive the run. The iterator
  // reads until OutputBuffer's underflow returns eof, which happens only once the output pipe has
  // ended.
  return [&into](std::istream& output) { into.assign(std::istreambuf_iterator<char>(output), {}); };
}

// Each test gets its own TempDir, so programs written under the same name in different tests
// cannot collide.
class ProcessTest : public ::testing::Test {
 protected:
  CaptureResult capture(std::string_view body, std::vector<std::string> args = {},
                        std::optional<TimeLimit> limit = std::nullopt) {
    // Every call rewrites the script named "tool", so each case in a loop runs its own body.
    return RunCapture({dir.WriteProgram("tool", body), std::move(args)}, limit);
  }

  TempDir dir;
};

TEST_F(ProcessTest, CaptureReportsOutputAndOutcome) {
  ScopedEnv marker("IDLEWARDEN_TEST_MARKER", "from the service");
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* body;
    std::vector<std::string> args;
    std::string wantOutput;
    std::string wantFailure;
  };
  // The second case shows that arguments reach the program untouched by a shell: "$#" is 4, the
  // "*" and "$HOME" stay literal and the empty argument survives as "||". The kill cases show that
  // output written before death is kept, and that the failure text is strsignal's wording with a
  // lowered first letter.
  const Case cases[] = {
      {"echo a; echo b >&2; echo c", {}, "a\nb\nc\n", ""},
      {"printf '%s|' \"$#\" \"$@\"", {"a b", "*", "$HOME", ""}, "4|a b|*|$HOME||", ""},
      {"echo out; exit 3", {}, "out\n", "exit status 3"},
      {"echo partial; kill -KILL $$", {}, "partial\n", "signal: killed"},
      {"kill -TERM $$", {}, "", "signal: terminated"},
      {"readlink /proc/$$/fd/0", {}, "/dev/null\n", ""},
      // The service's own environment and working directory.
      {"echo \"$IDLEWARDEN_TEST_MARKER\"; pwd -P", {}, "from the service\n" + cwd + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CaptureResult r = capture(c.body, c.args);
    EXPECT_EQ(r.Output, c.wantOutput);
    EXPECT_EQ(failureText(r), c.wantFailure);
    // Every failure in these cases happens after a successful start, so the stage is always Run.
    if (r.Failure) {
      EXPECT_EQ(r.Failure->Stage, RunStage::Run);
    }
  }
}

// Input larger than a pipe holds reaches the program whole, though the
// program reads none of it before it has written a line.
TEST_F(ProcessTest, InputIsReadFromStandardInput) {
  // The text is made to look like shell syntax so that the test shows it arrives verbatim. The 1
  // MiB tail is larger than a pipe holds, and because it comes from a file in memory, the script's
  // "echo start" is never stuck behind it.
  const std::string input = "$(rm -rf x) `id` \"quoted\"\n" + xs(1 << 20);
  CaptureResult r = RunCapture({dir.WriteProgram("tool", "echo start; wc -c"), {}, input});
  ASSERT_FALSE(r.Failure) << failureText(r);
  // wc -c counts every byte of the input, so its count must equal input.size().
  EXPECT_EQ(r.Output, "start\n" + std::to_string(input.size()) + "\n");
  CaptureResult whole = RunCapture({dir.WriteProgram("cat", "cat"), {}, input});
  EXPECT_EQ(whole.Output, input);
}

TEST_F(ProcessTest, CaptureTakesMoreThanThePipeHolds) {
  // One mebibyte passes through the single pipe, far more than the pipe holds. It arrives in
  // kReadChunk pieces and must add up exactly.
  CaptureResult r = capture("head -c 1048576 /dev/zero | tr '\\0' x");
  EXPECT_EQ(r.Output, std::string(1048576, 'x'));
  EXPECT_FALSE(r.Failure);
}

TEST_F(ProcessTest, ChildSharesOnlyTheOutputPipe) {
  // ls runs as the script's child, so it lists the script's descriptors: our
  // pipe must show up as fds 1 and 2 and nowhere else.
  CaptureResult r = capture("readlink /proc/$$/fd/1; ls -l /proc/$$/fd");
  ASSERT_FALSE(r.Failure) << failureText(r);
  // The first line is readlink's view of fd 1, the pipe's name as /proc shows it.
  std::string ourPipe = r.Output.substr(0, r.Output.find('\n'));
  ASSERT_THAT(ourPipe, ::testing::StartsWith("pipe:"));
  int seen = 0;
  for (size_t pos = r.Output.find("-> " + ourPipe); pos != std::string::npos;
       pos = r.Output.find("-> " + ourPipe, pos + 1)) {
    ++seen;
  }
  // Two matches stand for fds 1 and 2. A third would mean the pipe's write end also reached the
  // child on another descriptor.
  EXPECT_EQ(seen, 2) << r.Output;
}

TEST_F(ProcessTest, ChildLeadsItsOwnProcessGroup) {
  // Field 1 of /proc/<pid>/stat is the pid and field 5 the process group, so two equal values mean
  // the script leads its own group.
  CaptureResult r = capture("set -- $(cat /proc/$$/stat); echo \"$1 $5\"");
  ASSERT_FALSE(r.Failure) << failureText(r);
  std::string pid = r.Output.substr(0, r.Output.find(' '));
  EXPECT_EQ(r.Output, pid + " " + pid + "\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignals) {
  // The service blocks SIGTERM for its signal waiter and may ignore others;
  // the child must die of them all the same.
  sigset_t term;
  sigset_t saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The mask and the ignored dispositions apply to the test process, and the child inherits them
  // unless SpawnSetup's SETSIGMASK and SETSIGDEF reset them.
  pthread_sigmask(SIG_BLOCK, &term, &saved);
  auto previous = signal(SIGINT, SIG_IGN);
  // The service ignores SIGPIPE for its log; vzdump must still end on a
  // broken pipe as it expects.
  auto previousPipe = signal(SIGPIPE, SIG_IGN);
  // Each script signals itself; the missing "survived" shows the signal took its default action.
  CaptureResult terminated = capture("kill -TERM $$; echo survived");
  CaptureResult interrupted = capture("kill -INT $$; echo survived");
  CaptureResult brokenPipe = capture("kill -PIPE $$; echo survived");
  // The dispositions and mask are restored before any assertion runs, so a failing expectation
  // cannot leave them changed for later tests.
  signal(SIGPIPE, previousPipe);
  signal(SIGINT, previous);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  EXPECT_EQ(terminated.Output, "");
  EXPECT_EQ(failureText(terminated), "signal: terminated");
  EXPECT_EQ(interrupted.Output, "");
  EXPECT_EQ(failureText(interrupted), "signal: interrupt");
  EXPECT_EQ(brokenPipe.Output, "");
  EXPECT_EQ(failureText(brokenPipe), "signal: broken pipe");
}

TEST_F(ProcessTest, FindsBareNamesAlongPath) {
  dir.WriteProgram("idlewarden-fake-tool", "echo found \"$0\"");
  ScopedEnv path("PATH", dir.Path() + ":/usr/bin:/bin");
  // The name has no "/", so posix_spawnp looks it up along PATH. "$0" then reports the full path
  // it found.
  CaptureResult r = RunCapture({"idlewarden-fake-tool", {}});
  EXPECT_EQ(r.Output, "found " + dir.Path() + "/idlewarden-fake-tool\n");
  EXPECT_FALSE(r.Failure);
}

TEST_F(ProcessTest, StartFailuresNameTheProgram) {
  std::string notExecutable = dir.WriteFile("plain", "echo hi\n");
  // With PATH holding only the temporary directory, the bare name cannot be found. ENOENT for a
  // bare name gives the PATH wording, while a path gets strerror's text with its first letter
  // lowered.
  ScopedEnv path("PATH", dir.Path());
  struct Case {
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {"idlewarden-no-such-tool",
       "exec: \"idlewarden-no-such-tool\": executable file not found in $PATH"},
      {dir.Path() + "/missing", "exec: \"" + dir.Path() + "/missing\": no such file or directory"},
      {notExecutable, "exec: \"" + notExecutable + "\": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    CaptureResult captured = RunCapture({c.program, {}});
    ASSERT_TRUE(captured.Failure);
    EXPECT_EQ(captured.Failure->Stage, RunStage::Start);
    EXPECT_EQ(captured.Failure->Cause.Text(), c.want);
    EXPECT_EQ(captured.Output, "");

    // STDERR_FILENO is 2, so StartWithOutputOn first copies it above the standard streams. The
    // start failure must read exactly like RunCapture's.
    auto started = StartWithOutputOn({c.program, {}}, STDERR_FILENO);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.want);
  }
}

TEST_F(ProcessTest, MissingPipeIsItsOwnStage) {
  std::string program = dir.WriteProgram("tool", "echo hi");
  std::optional<RunError> captured;
  std::optional<RunError> read;
  bool called = false;
  {
    // The expected text shows pipe2 failing with EMFILE within this scope, before any program
    // starts.
    ScopedNoNewDescriptors noDescriptors;
    captured = RunCapture({program, {}}).Failure;
    read = RunReading({program, {}}, std::nullopt, [&](std::istream&) { called = true; }).Failure;
  }
  for (const auto& failure : {captured, read}) {
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Stage, RunStage::Pipe);
    EXPECT_EQ(failure->Cause.Text(), "pipe: too many open files");
  }
  // startPiped fails before readChild builds the stream, so the reader never runs.
  EXPECT_FALSE(called);
}

TEST_F(ProcessTest, TimeLimitStopsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* body;
    TimeLimit limit;
  };
  // The background sleep holds the pipe open: only a signal to the whole
  // group lets the output end. The second script ignores SIGTERM and needs
  // the SIGKILL after the grace. The third closes its output and runs on.
  const Case cases[] = {
      {"terminated", "sleep 30 & echo started; wait", {milliseconds(50), seconds(30)}},
      {"killed", "trap '' TERM; echo started; sleep 30", {milliseconds(50), milliseconds(50)}},
      {"output closed", "echo started; exec >/dev/null 2>&1; exec sleep 30",
       {milliseconds(50), seconds(30)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureResult r = capture(c.body, {}, c.limit);
    EXPECT_EQ(r.Output, "started\n");
    // FormatDuration renders the 50 ms limit as "50ms".
    EXPECT_EQ(failureText(r), "Zeitlimit von 50ms ueberschritten");
  }
}

TEST_F(ProcessTest, RunWithinTheTimeLimitSucceeds) {
  CaptureResult r = capture("echo done", {}, TimeLimit{seconds(60)});
  EXPECT_EQ(r.Output, "done\n");
  EXPECT_FALSE(r.Failure);
}

TEST_F(ProcessTest, ReadingHandsOnTheOutputAsItComes) {
  // The reader sees the first line while the program still waits on it:
  // "go" is written only after the reader has read "ready".
  std::string go = dir.Path() + "/go";
  std::string first;
  // The script writes "done" only after the reader has created "go" in response to "ready". That
  // proves lines reach the reader while the program is still running.
  ReadResult r = RunReading(
      {dir.WriteProgram("tool", "echo ready; echo note >&2; while [ ! -e '" + go +
                                    "' ]; do sleep 0.01; done; echo done"),
       {}},
      TimeLimit{seconds(60)}, [&](std::istream& output) {
        std::getline(output, first);
        dir.WriteFile("go", "");
        std::string rest;
        std::getline(output, rest);
        first += "|" + rest;
      });
  EXPECT_EQ(first, "ready|done");
  EXPECT_EQ(r.KeptErrors, "note\n");
  EXPECT_FALSE(r.Failure);
}

TEST_F(ProcessTest, ReadingKeepsTheEndOfStandardError) {
  // Every case writes far more than a pipe holds on standard output after
  // what the reader takes, so the unread rest must be drained for the
  // program to end.
  const std::string last(kKeptErrorBytes - 5, 'y');
  const std::string moreOutput = "head -c 1048576 /dev/zero | tr '\\0' a; ";
  struct Case {
    const char* name;
    std::string body;
    std::string wantKept;
    std::string wantFailure;
  };
  const Case cases[] = {
      {"short and failed", moreOutput + "echo kaputt >&2; echo mehr >&2; exit 2", "kaputt\nmehr\n",
       "exit status 2"},
      {"exactly the kept size", moreOutput + "head -c 65536 /dev/zero | tr '\\0' x >&2",
       std::string(kKeptErrorBytes, 'x'), ""},
      {"long, its end kept",
       moreOutput + "{ head -c 1048576 /dev/zero | tr '\\0' x; printf 'Ende\\n'; "
                    "head -c 65531 /dev/zero | tr '\\0' y; } >&2; exit 5",
       "[1048576 Bytes ausgelassen]\nEnde\n" + last, "exit status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string taken(4, '\0');
    ReadResult r = RunReading({dir.WriteProgram("tool", c.body), {}}, std::nullopt,
                              [&](std::istream& output) { output.read(taken.data(), 4); });
    EXPECT_EQ(taken, "aaaa");
    EXPECT_EQ(r.KeptErrors, c.wantKept);
    EXPECT_EQ(r.Failure ? r.Failure->Cause.Text() : "", c.wantFailure);
  }
}

TEST_F(ProcessTest, ReadingHandsOnStandardOutputAlone) {
  // Standard error must be read while the reader waits for standard
  // output: in the second case the program fills it before it writes its
  // answer.
  struct Case {
    const char* name;
    std::string body;
    std::string wantAnswer;
    std::string wantKept;
  };
  const Case cases[] = {
      {"a warning beside the answer", "echo 'perl: warning: Setting locale failed.' >&2; echo '[]'",
       "[]\n", "perl: warning: Setting locale failed.\n"},
      {"more on standard error first than a pipe holds",
       "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo '[]'", "[]\n",
       "[983040 Bytes ausgelassen]\n" + xs(kKeptErrorBytes)},
      {"both streams interleaved", "echo 1; echo a >&2; echo 2; echo b >&2", "1\n2\n", "a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    ReadResult r =
        RunReading({dir.WriteProgram("tool", c.body), {}}, TimeLimit{seconds(60)}, readAllInto(answer));
    EXPECT_EQ(answer, c.wantAnswer);
    EXPECT_EQ(r.KeptErrors, c.wantKept);
    EXPECT_FALSE(r.Failure);
  }
}

TEST_F(ProcessTest, ReadingGivesStandardErrorAPipeOfItsOwn) {
  // ls runs as the script's child, so it lists the script's descriptors:
  // each pipe must show up once, as fd 1 and fd 2.
  std::string answer;
  ReadResult r = RunReading(
      {dir.WriteProgram("tool", "readlink /proc/$$/fd/1; readlink /proc/$$/fd/2 >&2; ls -l /proc/$$/fd"), {}},
      std::nullopt, readAllInto(answer));
  ASSERT_FALSE(r.Failure) << r.Failure->Cause.Text();
  std::string outputPipe = answer.substr(0, answer.find('\n'));
  std::string errorPipe = r.KeptErrors.substr(0, r.KeptErrors.find('\n'));
  ASSERT_THAT(outputPipe, ::testing::StartsWith("pipe:"));
  ASSERT_THAT(errorPipe, ::testing::StartsWith("pipe:"));
  EXPECT_NE(outputPipe, errorPipe);
  for (const std::string& pipe : {outputPipe, errorPipe}) {
    SCOPED_TRACE(pipe);
    int seen = 0;
    for (size_t pos = answer.find("-> " + pipe); pos != std::string::npos;
         pos = answer.find("-> " + pipe, pos + 1)) {
      ++seen;
    }
    // ls writes its listing to fd 1, where lines for fds 1 and 2 each name one pipe. A second
    // match for either pipe would mean the pipe was handed down twice.
    EXPECT_EQ(seen, 1) << answer;
  }
}

TEST_F(ProcessTest, ProgramsThatLeaveAHolderOfTheirPipesEndTheRun) {
  // Each program leaves a process behind that holds its output pipes for a
  // minute. The run must end with the program's own outcome. The last two
  // have left the process group, out of the time limit's reach; the very
  // last never falls quiet.
  const std::string bg = dir.Path() + "/bg";
  // The background sleep inherits fds 1 and 2, and its pid goes to `bg` so the test can kill it
  // afterwards.
  const std::string leaveHolder = "sleep 60 & echo $! > '" + bg + "'; ";
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"capture",
       [&] {
         // The run ends kQuietAfterExit after the shell's exit, with exit status 3 as its outcome
         // despite the open pipe.
         CaptureResult r = capture(leaveHolder + "echo done; exit 3");
         return r.Output + "|" + failureText(r);
       },
       "done\n|exit status 3"},
      {"reading",
       [&] {
         std::string answer;
         ReadResult r =
             RunReading({dir.WriteProgram("tool", leaveHolder + "echo done; echo note >&2; exit 3"), {}},
                        TimeLimit{std::chrono::minutes(5)}, readAllInto(answer));
         return answer + r.KeptErrors + "|" + (r.Failure ? r.Failure->Cause.Text() : "");
       },
       "done\nnote\n|exit status 3"},
      {"reading past the time limit",
       [&] {
         std::string answer;
         ReadResult r = RunReading(
             {dir.WriteProgram("tool", "setsid sleep 60 & echo $! > '" + bg + "'; echo started; exec sleep 30"),
              {}},
             TimeLimit{milliseconds(50), seconds(30)}, readAllInto(answer));
         return r.Failure ? r.Failure->Cause.Text() : "";
       },
       "Zeitlimit von 50ms ueberschritten"},
      {"reading past the time limit, the holder never quiet",
       [&] {
         std::string answer;
         // This holder writes every 0.1 s and is never quiet. Only the watchdog's exhaustion after
         // the SIGKILL, once the child has ended, makes next() close the pipes.
         ReadResult r = RunReading({dir.WriteProgram("tool", "setsid sh -c 'while :; do echo x; sleep 0.1; done' & "
                                                             "echo $! > '" + bg + "'; exec sleep 30"),
                                    {}},
                                   TimeLimit{milliseconds(50), milliseconds(50)}, readAllInto(answer));
         return r.Failure ? r.Failure->Cause.Text() : "";
       },
       "Zeitlimit von 50ms ueberschritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps KillRecordedProcess from acting on a pid left by an earlier
    // case.
    std::filesystem::remove(bg);
    std::string got;
    // Thirty seconds is shorter than the holders' 60 s sleep, so a run that waited for them would
    // miss the bound.
    EXPECT_TRUE(ReturnsWithin(seconds(30), [&] { got = c.run(); }, [&] { KillRecordedProcess(bg); }))
        << "the run waited for the process that held its pipes";
    // The holder is killed after every case so that it does not outlive the test.
    KillRecordedProcess(bg);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ProcessTest, ReadingIsBoundByTheTimeLimit) {
  // The reader waits for output that never comes; the limit ends the wait.
  std::string read;
  // The reader blocks in underflow while the shell sleeps. The watchdog's 50 ms timeout in
  // next()'s poll sends SIGTERM to the group, and the output then ends.
  ReadResult r = RunReading({dir.WriteProgram("tool", "echo started; echo begonnen >&2; sleep 30"), {}},
                            TimeLimit{milliseconds(50), seconds(30)}, [&](std::istream& output) {
                              read.assign(std::istreambuf_iterator<char>(output), {});
                            });
  EXPECT_EQ(read, "started\n");
  EXPECT_EQ(r.KeptErrors, "begonnen\n");
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Cause.Text(), "Zeitlimit von 50ms ueberschritten");
}

TEST_F(ProcessTest, ReadingDoesNotCallTheReaderWhenTheProgramDoesNotStart) {
  bool called = false;
  ReadResult r = RunReading({dir.Path() + "/missing", {}}, std::nullopt,
                            [&](std::istream&) { called = true; });
  EXPECT_FALSE(called);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Stage, RunStage::Start);
  // Nothing was kept because readChild returns before any pipe exists.
  EXPECT_EQ(r.KeptErrors, "");
}

TEST_F(ProcessTest, StartedProgramWritesIntoTheGivenFile) {
  const std::string log = dir.Path() + "/log";
  // The descriptor is close-on-exec and the test closes it right after the start. The child still
  // writes to the file because dup2 into fds 1 and 2 clears that flag on the copies.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto started = StartWithOutputOn(
      {dir.WriteProgram("tool",
                        "echo out; echo err >&2; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; "
                        "set -- $(cat /proc/$$/stat); [ \"$1\" = \"$5\" ] && echo leads its group; exit 3"),
       {}},
      fd);
  ::close(fd);
  ASSERT_TRUE(started) << started.error().Text();
  std::optional<Error> failure = started->Wait();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Text(), "exit status 3");
  // fd 0 is /dev/null while fds 1 and 2 are the log, and "leads its group" confirms the separate
  // process group.
  EXPECT_EQ(ReadFile(log).value_or(""), "out\nerr\n/dev/null\n" + log + "\n" + log + "\nleads its group\n");
}

TEST_F(ProcessTest, StartedProgramTellsItsEnd) {
  const std::string go = dir.Path() + "/go";
  auto started = StartWithOutputOn(
      {dir.WriteProgram("tool", "while [ ! -e '" + go + "' ]; do sleep 0.01; done"), {}}, STDERR_FILENO);
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_GE(started->ExitFd(), 0);
  // The script is still looping until "go" exists, so the program cannot have ended yet.
  EXPECT_FALSE(started->Ended());
  dir.WriteFile("go", "");
  pollfd ended{started->ExitFd(), POLLIN, 0};
  // The pidfd becomes readable when the program exits; 30000 ms only bounds a hang.
  ASSERT_EQ(::poll(&ended, 1, 30000), 1);
  // Asking does not reap, so Wait can still collect the exit status 0 and return none.
  EXPECT_TRUE(started->Ended());
  EXPECT_FALSE(started->Wait());
}

}  // namespace
}  // namespace idlewarden::base
