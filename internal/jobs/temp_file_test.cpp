/*
 * Checks two guarantees of the temporary-file helpers, each inside a fresh TempDir. writeTempFile
 * must fail with "File exists" whatever kind of entry already holds its chosen name, and must
 * leave that entry and anything it points to unchanged. removeTempFiles must delete only the
 * entries whose names match the temporary pattern.
 */
#include "internal/jobs/temp_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/base/temp_dir.hpp"

namespace idlewarden::jobs {
namespace {

namespace fs = std::filesystem;

// Reads the file in binary mode, so the comparison sees every byte exactly as written.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TempFile, NeverWritesThroughANamePlantedBeforeIt) {
  struct Case {
    std::string_view what;
    std::function<void(const std::string& victim, const std::string& at)> plant;
  };
  // The four entries are a copy, a hard link, a symbolic link to the victim, and a dangling link
  // whose target does not exist yet; the last case catches a write that would create a file
  // through the link.
  const Case cases[] = {
      {"file", [](const std::string& victim, const std::string& at) { fs::copy_file(victim, at); }},
      {"hard link", [](const std::string& victim, const std::string& at) { fs::create_hard_link(victim, at); }},
      {"symbolic link", [](const std::string& victim, const std::string& at) { fs::create_symlink(victim, at); }},
      {"dangling link",
       [](const std::string& victim, const std::string& at) { fs::create_symlink(victim + ".neu", at); }},
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    const std::string victim = dir.WriteFile("opfer", "unberuehrt\n");
    // The name is chosen first and planted second, so writeTempFile finds it already taken.
    const std::string at = tempFilePath(dir.Path() + "/");
    c.plant(victim, at);
    auto written = writeTempFile(at, "vzdump: a\n");
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error().Text(), at + ": File exists") << c.what;
    EXPECT_EQ(readAll(victim), "unberuehrt\n") << c.what;
    // The dangling link's target must still be absent afterwards.
    EXPECT_FALSE(fs::exists(victim + ".neu")) << c.what;
    // What was there stays; the caller decides whether to clear it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << c.what;
  }
}

TEST(TempFile, RemovesOnlyTemporaryFiles) {
  base::TempDir dir;
  const std::string d = dir.Path() + "/";
  // The expected result removes the two numeric suffixes and the empty suffix, and keeps the name
  // without a leading dot, "tmpx" without its dot, and the real configuration.
  for (const char* name : {".jobs.cfg.tmp.1", ".jobs.cfg.tmp.4242", ".jobs.cfg.tmp.", "jobs.cfg", ".jobs.cfg.tmpx",
                           "jobs.cfg.tmp.7"}) {
    dir.WriteFile(name, "x");
  }
  // A link with a temporary name is removed while jobs.cfg still reads "x", so the link itself
  // went, not its target.
  fs::create_symlink(d + "jobs.cfg", d + ".jobs.cfg.tmp.9");
  fs::create_directory(d + ".jobs.cfg.tmp.dir");
  removeTempFiles(d);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".jobs.cfg.tmp.dir", ".jobs.cfg.tmpx", "jobs.cfg", "jobs.cfg.tmp.7"}));
  EXPECT_EQ(readAll(d + "jobs.cfg"), "x");
}

}  // namespace
}  // namespace idlewarden::jobs
