// Test support for the daemon: a job file in a temporary directory, a fake
// client, a dry-run runner, a fixed node name and the log captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/log_capture.hpp"
#include "internal/base/temp_dir.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/jobs/manager.hpp"
#include "internal/pve/fake_client.hpp"
#include "internal/runner/vzdump.hpp"

namespace idlewarden::daemon {

class DaemonTest : public ::testing::Test {
 protected:
  void writeJobs(const std::string& text) { dir.WriteFile("jobs.cfg", text); }

  // A daemon over the current settings; build it after changing cfg.
  Daemon& daemon() {
    manager = std::make_unique<jobs::Manager>(jobsFile, cfg.Tag, cfg.DryRun);
    runner = std::make_unique<runner::Runner>(vzdumpPath, cfg.DryRun);
    service = std::make_unique<Daemon>(cfg, *manager, client, *runner, "pve1");
    return *service;
  }

  base::TempDir dir;
  std::string jobsFile = dir.Path() + "/jobs.cfg";
  std::string vzdumpPath = "/usr/bin/vzdump";
  config::Config cfg = config::DefaultConfig();
  pve::FakeClient client;
  base::LogCapture log;
  std::unique_ptr<jobs::Manager> manager;
  std::unique_ptr<runner::Runner> runner;
  std::unique_ptr<Daemon> service;
};

}  // namespace idlewarden::daemon
