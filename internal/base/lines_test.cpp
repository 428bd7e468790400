#include "internal/base/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace idlewarden::base {
namespace {

std::string xs(size_t n) { return std::string(n, 'x'); }

// A line of x cut at the bound, with the note of the bytes left out.
std::string cut(size_t left) {
  return xs(kMaxLineBytes) + " [... " + std::to_string(left) + " Bytes ausgelassen]";
}

// The lines a splitter hands on while `feed` feeds it, and when it finishes.
template <typename Feed>
std::vector<std::string> linesOf(Feed feed) {
  std::vector<std::string> lines;
  const LineHandler onLine = [&](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter(onLine);
  feed(splitter);
  splitter.Finish();
  return lines;
}

std::vector<std::string> fedInPiecesOf(std::string_view stream, size_t size) {
  return linesOf([&](LineSplitter& splitter) {
    for (size_t at = 0; at < stream.size(); at += size) splitter.Feed(stream.substr(at, size));
  });
}

std::vector<std::string> fedSplitAt(std::string_view stream, size_t border) {
  return linesOf([&](LineSplitter& splitter) {
    splitter.Feed(stream.substr(0, border));
    splitter.Feed(stream.substr(border));
  });
}

// Shows a line readably: a long run of one byte as "<byte>*<count>", line
// ends escaped.
std::string shown(std::string_view line) {
  std::string out = "\"";
  for (size_t at = 0; at < line.size();) {
    size_t run = line.find_first_not_of(line[at], at);
    size_t count = (run == std::string_view::npos ? line.size() : run) - at;
    std::string byte = line[at] == '\r' ? "\\r" : line[at] == '\n' ? "\\n" : std::string(1, line[at]);
    if (count > 8) {
      out += "{" + byte + "*" + std::to_string(count) + "}";
    } else {
      for (size_t i = 0; i < count; ++i) out += byte;
    }
    at += count;
  }
  return out + "\"";
}

// Exact comparison whose failure message stays short for lines of 64 KiB.
::testing::AssertionResult sameLines(const std::vector<std::string>& got,
                                     const std::vector<std::string>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto list = [](const std::vector<std::string>& lines) {
    std::string out = "[";
    for (const auto& line : lines) out += (out.size() > 1 ? ", " : "") + shown(line);
    return out + "]";
  };
  return ::testing::AssertionFailure() << "got " << list(got) << ", want " << list(want);
}

// The same lines must come out however the stream arrives: whole, in pieces
// of each of `sizes`, and in two pieces split at each of `borders`.
void expectLinesHoweverFed(std::string_view stream, const std::vector<std::string>& want,
                           const std::vector<size_t>& sizes, const std::vector<size_t>& borders) {
  EXPECT_TRUE(sameLines(linesOf([&](LineSplitter& splitter) { splitter.Feed(stream); }), want)) << "whole";
  for (size_t size : sizes) {
    EXPECT_TRUE(sameLines(fedInPiecesOf(stream, size), want)) << "in pieces of " << size;
  }
  for (size_t border : borders) {
    if (border > stream.size()) continue;
    EXPECT_TRUE(sameLines(fedSplitAt(stream, border), want)) << "split at " << border;
  }
}

TEST(LineSplitter, SplitsLinesHoweverTheBytesArrive) {
  struct Case {
    std::string stream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"x\ry\n\r\n", {"x\ry", ""}},
      // Only the "\r" right before the "\n" belongs to the line end.
      {"a\r\r\nb\n", {"a\r", "b"}},
      {"one\ntwo\n", {"one", "two"}},
      {"\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.stream));
    // Every border, so also each one inside a line and inside "\r\n".
    std::vector<size_t> sizes;
    std::vector<size_t> borders;
    for (size_t n = 1; n <= c.stream.size(); ++n) {
      sizes.push_back(n);
      borders.push_back(n);
    }
    expectLinesHoweverFed(c.stream, c.want, sizes, borders);
  }
}

TEST(LineSplitter, HandsOnEachLineOnceComplete) {
  std::vector<std::string> lines;
  const LineHandler onLine = [&](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter(onLine);
  splitter.Feed("a\nb");
  EXPECT_EQ(lines, (std::vector<std::string>{"a"}));
  splitter.Feed("c\r");
  EXPECT_EQ(lines, (std::vector<std::string>{"a"}));
  splitter.Feed("\nd");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc"}));
  splitter.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", "d"}));
}

// Pieces around the bound: a line's end falling on it, one byte before and
// after, and borders between a "\r" there and its "\n".
const std::vector<size_t> kSizesAroundTheBound = {1, 7, 4096, kMaxLineBytes - 1, kMaxLineBytes,
                                                  kMaxLineBytes + 1};
const std::vector<size_t> kBordersAroundTheBound = {1, kMaxLineBytes - 1, kMaxLineBytes, kMaxLineBytes + 1,
                                                    kMaxLineBytes + 2};

TEST(LineSplitter, KeepsLinesUpToTheBoundWhole) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one byte short, also as a last line", xs(65535) + "\n" + xs(65535), {xs(65535), xs(65535)}},
      {"the longest whole line", xs(65536) + "\nafter\n", {xs(65536), "after"}},
      {"a carriage return at the bound ends the line", xs(65536) + "\r\nafter\r\n", {xs(65536), "after"}},
      {"the longest whole last line", xs(65536), {xs(65536)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectLinesHoweverFed(c.stream, c.want, kSizesAroundTheBound, kBordersAroundTheBound);
  }
}

TEST(LineSplitter, CutsOverlongLinesAndGoesOn) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the final error after a long line",
       xs(200000) + "\nERROR: final\n",
       {xs(65536) + " [... 134464 Bytes ausgelassen]", "ERROR: final"}},
      {"one byte too long", xs(65537) + "\nafter\n", {cut(1), "after"}},
      {"a carriage return after the bound", xs(65537) + "\r\nafter\n", {cut(1), "after"}},
      {"a long last line without a line break", "before\n" + xs(70000), {"before", cut(70000 - 65536)}},
      {"two long lines, the second many times the bound",
       "before\n" + xs(100000) + "\n" + xs(1048576) + "\nend\n",
       {"before", cut(100000 - 65536), cut(1048576 - 65536), "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectLinesHoweverFed(c.stream, c.want, kSizesAroundTheBound, kBordersAroundTheBound);
  }
}

}  // namespace
}  // namespace idlewarden::base
