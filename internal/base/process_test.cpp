#include "internal/base/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/temp_dir.hpp"
#include "internal/base/test_env.hpp"

namespace idlewarden::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

std::string failureText(const CaptureResult& r) { return r.Failure ? r.Failure->Cause.Text() : ""; }

class ProcessTest : public ::testing::Test {
 protected:
  CaptureResult capture(std::string_view body, std::vector<std::string> args = {},
                        std::optional<TimeLimit> limit = std::nullopt) {
    return RunCapture({dir.WriteProgram("tool", body), std::move(args)}, limit);
  }

  std::vector<std::string> stream(std::string_view body,
                                  std::expected<void, RunError>* outcome = nullptr) {
    std::vector<std::string> lines;
    auto result = RunStream({dir.WriteProgram("tool", body), {}},
                            [&](std::string_view line) { lines.emplace_back(line); });
    if (outcome) *outcome = result;
    return lines;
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
    if (r.Failure) {
      EXPECT_EQ(r.Failure->Stage, RunStage::Run);
    }
  }
}

TEST_F(ProcessTest, CaptureTakesMoreThanThePipeHolds) {
  CaptureResult r = capture("head -c 1048576 /dev/zero | tr '\\0' x");
  EXPECT_EQ(r.Output, std::string(1048576, 'x'));
  EXPECT_FALSE(r.Failure);
}

TEST_F(ProcessTest, ChildSharesOnlyTheOutputPipe) {
  // ls runs as the script's child, so it lists the script's descriptors: our
  // pipe must show up as fds 1 and 2 and nowhere else.
  CaptureResult r = capture("readlink /proc/$$/fd/1; ls -l /proc/$$/fd");
  ASSERT_FALSE(r.Failure) << failureText(r);
  std::string ourPipe = r.Output.substr(0, r.Output.find('\n'));
  ASSERT_THAT(ourPipe, ::testing::StartsWith("pipe:"));
  int seen = 0;
  for (size_t pos = r.Output.find("-> " + ourPipe); pos != std::string::npos;
       pos = r.Output.find("-> " + ourPipe, pos + 1)) {
    ++seen;
  }
  EXPECT_EQ(seen, 2) << r.Output;
}

TEST_F(ProcessTest, ChildLeadsItsOwnProcessGroup) {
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
  pthread_sigmask(SIG_BLOCK, &term, &saved);
  auto previous = signal(SIGINT, SIG_IGN);
  // The service ignores SIGPIPE for its log; vzdump must still end on a
  // broken pipe as it expects.
  auto previousPipe = signal(SIGPIPE, SIG_IGN);
  CaptureResult terminated = capture("kill -TERM $$; echo survived");
  CaptureResult interrupted = capture("kill -INT $$; echo survived");
  CaptureResult brokenPipe = capture("kill -PIPE $$; echo survived");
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
  CaptureResult r = RunCapture({"idlewarden-fake-tool", {}});
  EXPECT_EQ(r.Output, "found " + dir.Path() + "/idlewarden-fake-tool\n");
  EXPECT_FALSE(r.Failure);
}

TEST_F(ProcessTest, StartFailuresNameTheProgram) {
  std::string notExecutable = dir.WriteFile("plain", "echo hi\n");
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

    bool called = false;
    auto streamed = RunStream({c.program, {}}, [&](std::string_view) { called = true; });
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().Stage, RunStage::Start);
    EXPECT_EQ(streamed.error().Cause.Text(), c.want);
    EXPECT_FALSE(called);
  }
}

TEST_F(ProcessTest, MissingPipeIsItsOwnStage) {
  std::string program = dir.WriteProgram("tool", "echo hi");
  std::optional<RunError> failure;
  {
    ScopedNoNewDescriptors noDescriptors;
    auto result = RunStream({program, {}}, [](std::string_view) {});
    if (!result) failure = result.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Stage, RunStage::Pipe);
  EXPECT_EQ(failure->Cause.Text(), "pipe: too many open files");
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
  ReadResult r = RunReading(
      {dir.WriteProgram("tool", "echo ready; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo done"), {}},
      TimeLimit{seconds(60)}, [&](std::istream& output) {
        std::getline(output, first);
        dir.WriteFile("go", "");
        std::string rest;
        std::getline(output, rest);
        first += "|" + rest;
      });
  EXPECT_EQ(first, "ready|done");
  EXPECT_EQ(r.KeptOutput, "ready\ndone\n");
  EXPECT_FALSE(r.Failure);
}

TEST_F(ProcessTest, ReadingKeepsTheEndOfTheOutput) {
  // Every case writes far more than the pipe holds after what the reader
  // takes, so the unread rest must be drained for the program to end.
  const std::string last(kKeptOutputBytes - 5, 'y');
  struct Case {
    const char* name;
    std::string body;
    std::string wantKept;
    std::string wantFailure;
  };
  const Case cases[] = {
      {"short and failed", "echo kaputt; echo mehr >&2; exit 2", "kaputt\nmehr\n", "exit status 2"},
      {"exactly the kept size",
       "head -c 65536 /dev/zero | tr '\\0' x", std::string(kKeptOutputBytes, 'x'), ""},
      {"long, its end kept",
       "head -c 1048576 /dev/zero | tr '\\0' x; printf 'Ende\\n'; head -c 65531 /dev/zero | tr '\\0' y; exit 5",
       "[1048576 Bytes ausgelassen]\nEnde\n" + last, "exit status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string taken(4, '\0');
    ReadResult r = RunReading({dir.WriteProgram("tool", c.body), {}}, std::nullopt,
                              [&](std::istream& output) { output.read(taken.data(), 4); });
    EXPECT_EQ(r.KeptOutput, c.wantKept);
    EXPECT_EQ(r.Failure ? r.Failure->Cause.Text() : "", c.wantFailure);
  }
}

TEST_F(ProcessTest, ReadingIsBoundByTheTimeLimit) {
  // The reader waits for output that never comes; the limit ends the wait.
  std::string read;
  ReadResult r = RunReading({dir.WriteProgram("tool", "echo started; sleep 30"), {}},
                            TimeLimit{milliseconds(50), seconds(30)}, [&](std::istream& output) {
                              read.assign(std::istreambuf_iterator<char>(output), {});
                            });
  EXPECT_EQ(read, "started\n");
  EXPECT_EQ(r.KeptOutput, "started\n");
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
  EXPECT_EQ(r.KeptOutput, "");
}

TEST_F(ProcessTest, StreamSplitsLines) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"printf 'a\\r\\nb\\n\\nc'", {"a", "b", "", "c"}},
      {"printf 'x\\ry\\n\\r\\n'", {"x\ry", ""}},
      {"printf '\\n'", {""}},
      {"true", {}},
      {"echo 1; echo 2 >&2; echo 3", {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::expected<void, RunError> outcome;
    EXPECT_EQ(stream(c.body, &outcome), c.want);
    EXPECT_TRUE(outcome);
  }
}

TEST_F(ProcessTest, StreamTakesLinesUpToTheLimit) {
  // 65,535 bytes and "\n" fit exactly; so does a last line of 65,535 bytes.
  std::string longest(kMaxLineBytes - 1, 'x');
  EXPECT_EQ(stream("head -c 65535 /dev/zero | tr '\\0' x; echo; head -c 65535 /dev/zero | tr '\\0' x"),
            (std::vector<std::string>{longest, longest}));
}

TEST_F(ProcessTest, StreamStopsAtAnOverlongLineButDrainsThePipe) {
  struct Case {
    const char* body;
    std::string wantFailure;
  };
  // After the overlong line comes far more than a pipe holds.
  const Case cases[] = {
      {"echo before; head -c 65536 /dev/zero | tr '\\0' x; echo; "
       "head -c 1048576 /dev/zero | tr '\\0' '\\n'",
       ""},
      {"echo before; head -c 102400 /dev/zero | tr '\\0' x; echo after; exit 4", "exit status 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::expected<void, RunError> outcome;
    EXPECT_THAT(stream(c.body, &outcome), ElementsAre("before"));
    EXPECT_EQ(outcome ? "" : outcome.error().Cause.Text(), c.wantFailure);
  }
}

TEST_F(ProcessTest, StreamReportsTheExit) {
  std::expected<void, RunError> outcome;
  EXPECT_THAT(stream("echo last words; kill -KILL $$", &outcome), ElementsAre("last words"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Stage, RunStage::Run);
  EXPECT_EQ(outcome.error().Cause.Text(), "signal: killed");
}

}  // namespace
}  // namespace idlewarden::base
