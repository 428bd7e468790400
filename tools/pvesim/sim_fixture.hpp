// Test fixture: runs the built pvesim in a temporary directory, through links
// named pvesh and vzdump as the service meets it, against a state file that
// the test writes. The clock is fixed (PVESIM_NOW) and local time is UTC;
// "@local" in the state stands for this machine's node, `local`.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/temp_dir.hpp"

namespace idlewarden::pvesim {

using Json = nlohmann::ordered_json;

struct RunResult {
  int Status = -1;  // exit status, or -1 when the program did not exit normally
  std::string Out;
  std::string Err;
};

class SimTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1714532400;  // 2024-05-01T03:00:00Z

  void SetUp() override;

  void WriteState(const Json& state) const;
  std::string ReadStateText() const;
  Json ReadState() const;

  // Runs the link of that name with the arguments and the environment `Env`.
  RunResult Run(const std::string& role, const std::vector<std::string>& args) const;
  RunResult Exec(const std::string& program, const std::vector<std::string>& args) const;

  // The standard output of a successful run, read as JSON.
  Json Answer(const RunResult& run) const;

  std::vector<std::string> Calls() const;

  // A file's whole text ("" when it cannot be read), and its modification
  // time in Unix seconds (-1 when it does not exist).
  static std::string ReadFile(const std::string& path);
  static int64_t ModifiedAt(const std::string& path);

  // pvesh's arguments for this node's backups on `storage`, and for the
  // tasks of `node` since the given Unix second.
  std::vector<std::string> ContentQuery(const std::string& storage) const;
  static std::vector<std::string> TasksQuery(const std::string& node, int64_t since);

  base::TempDir temp;
  const std::string dir = temp.Path();
  std::string local;
  std::string statePath;
  std::map<std::string, std::string> Env;
};

}  // namespace idlewarden::pvesim
