// Test support for the daemon: a job file in a temporary directory, which
// is the cluster's directory too, a fake client, a dry-run runner, fake
// programs to send notifications with, a fixed node name and the log
// captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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
  void TearDown() override { base::SetClockForTesting(nullptr); }

  void writeJobs(const std::string& text) { dir.WriteFile("jobs.cfg", text); }

  // The service's clock: wall time and a monotonic reading that move
  // together.
  void setClock(int64_t unixSeconds) {
    clockNow = unixSeconds;
    base::SetClockForTesting([unixSeconds] {
      return base::Instant::FromClock(unixSeconds, 0, base::Zone::Local,
                                      base::MonoTime(std::chrono::seconds(unixSeconds)));
    });
  }
  int64_t clockNow = 0;

  // The evidence that proves the VMs on pve1 idle since a backup at
  // `backupTime`: pve1's history reaches back beyond it and holds the vzdump
  // run that made it, whose log shows each guest stopped, its backup
  // finished 40 s later; each configuration file was last written during
  // that backup.
  void backedUpWhileStopped(const std::vector<int64_t>& vmids, int64_t backupTime) {
    const std::string upid = "UPID:pve1:00001234:00005678:" + std::to_string(backupTime) + ":vzdump::root@pam:";
    client.histories["pve1"] = std::vector<pve::TaskItem>{
        {upid, "pve1", "vzdump", "", backupTime - 1, backupTime + 60, "OK"},
        {"UPID:pve1:old", "pve1", "qmstart", "1", backupTime - 86400, backupTime - 86399, "OK"}};
    auto local = [](int64_t seconds) {
      return base::FormatDateTime(base::Instant::FromUnix(seconds, 0, base::Zone::Local));
    };
    std::filesystem::create_directories(dir.Path() + "/nodes/pve1/qemu-server");
    std::vector<std::string> lines;
    for (int64_t vmid : vmids) {
      lines.push_back("INFO: Starting Backup of VM " + std::to_string(vmid) + " (qemu)");
      lines.push_back("INFO: Backup started at " + local(backupTime));
      lines.push_back("INFO: status = stopped");
      lines.push_back("INFO: Backup finished at " + local(backupTime + 40));
      const std::string config =
          dir.WriteFile("nodes/pve1/qemu-server/" + std::to_string(vmid) + ".conf", "memory: 512\n");
      const timespec times[2] = {{backupTime + 30, 0}, {backupTime + 30, 0}};
      utimensat(AT_FDCWD, config.c_str(), times, 0);
    }
    lines.push_back("TASK OK");
    client.logs[upid] = lines;
  }

  // A daemon over the current settings; build it after changing cfg.
  Daemon& daemon() {
    manager = std::make_unique<jobs::Manager>(jobsFile, cfg.Tag, cfg.DryRun);
    runner = std::make_unique<runner::Runner>(vzdumpPath, cfg.DryRun, dir.Path() + "/run");
    service = std::make_unique<Daemon>(
        cfg, *manager, client, *runner, "pve1",
        Places{stateDir, hypervisorStateDir, dir.Path(),
               notify::Programs{perlPath, sendmailPath, dpkgQueryPath}, dir.Path() + "/vzdump.conf"});
    return *service;
  }

  base::TempDir dir;
  std::string jobsFile = dir.Path() + "/jobs.cfg";
  std::string vzdumpPath = "/usr/bin/vzdump";
  // The service's own records, and the hypervisor scheduler's job states;
  // none unless a test writes one.
  std::string stateDir = dir.Path() + "/state";
  std::string hypervisorStateDir = dir.Path() + "/pve-manager-jobs";
  // Stand-ins for the node's perl and sendmail. Each call appends a line of
  // its arguments to "<program>.args" (perl only the first, which is -e,
  // since the second is its script, kept in "perl.script") and what it read
  // to "<program>.input", followed by a line "--".
  std::string perlPath = dir.WriteProgram(
      "perl", "echo \"$1\" >> \"$0.args\"; printf '%s' \"$2\" > \"$0.script\"; cat >> \"$0.input\"; "
              "printf '\\n--\\n' >> \"$0.input\"");
  // The node's packages as of Proxmox VE 8.4.
  std::string dpkgQueryPath = dir.WriteProgram(
      "dpkg-query", "printf 'libpve-notify-perl\\tii \\t8.0.11\\npve-manager\\tii \\t8.4.1\\n'");
  std::string sendmailPath = dir.WriteProgram(
      "sendmail", "echo \"$*\" >> \"$0.args\"; cat >> \"$0.input\"; printf '\\n--\\n' >> \"$0.input\"");
  config::Config cfg = config::DefaultConfig();
  pve::FakeClient client;
  base::LogCapture log;
  std::unique_ptr<jobs::Manager> manager;
  std::unique_ptr<runner::Runner> runner;
  std::unique_ptr<Daemon> service;
};

}  // namespace idlewarden::daemon
