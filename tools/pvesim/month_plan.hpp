// The month's simulated cluster and what happens in it each day: three
// nodes ("@local", "pve2", "pve3"), 36 guests in four kinds, and the events
// of one day drawn from a seeded generator, so that the same seed gives the
// same month.
//
// - servers run all the time; now and then one is rebooted;
// - idle guests stay stopped for good;
// - lab guests are started a few times a month, run for an hour up to more
//   than a day (across a night's backup), are sometimes rebooted, reset or
//   paused and resumed, and are stopped by a task or powered off from
//   inside; while stopped they are now and then restored or rolled back;
// - movers are lab guests that, while stopped, migrate to another node;
// - idle VM 112 has a second disk of 1 TiB, so its backup takes long;
// - the idle guests of this node have their configuration looked after
//   now and then, on fixed days (kEpisodes in month_plan.cpp): options set
//   without a task, firewall rules added, a container's file system mounted
//   and changed, the VMID re-used for a new guest or a clone, a disk added
//   or grown; and things that change no data: snapshots taken and deleted,
//   a disk moved to another storage;
// - and episodes that find where a node differs from a kind simulator: a
//   firewall edit during the long backup of 112; a guest started and
//   stopped during a long run, then a burst of console tasks that makes
//   the node drop the oldest-ended half of its history; a guest powered off
//   during the night between the tagged jobs' backups and a run that
//   waited for them; a backup that logs an error and still finishes.
//
// How busy the nodes are, how much history they keep and whether the edits
// without a task happen is the plan's ClusterShape (below).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/pvesim/guest_files.hpp"
#include "tools/pvesim/json.hpp"

namespace idlewarden::pvesim {

enum class Kind { Server, Idle, Lab, Mover };

struct PlannedGuest {
  int64_t VMID = 0;
  std::string Type;  // "qemu" or "lxc"
  Kind Role = Kind::Idle;
  std::string Node;
  bool Running = false;
  int64_t StopAt = 0;  // a running lab guest's planned end
};

// What kind of cluster the month runs on.
struct ClusterShape {
  // Other tasks (consoles, updates) a day on this node: LocalTasks and up
  // to LocalSpread - 1 more. The other nodes have 10 a day.
  int64_t LocalTasks = 0;
  int64_t LocalSpread = 1;
  // How many finished tasks each node keeps.
  int64_t History = 0;
  // Whether the episodes that change a guest without any task happen:
  // options set, firewall rules added, a container mounted and unmounted.
  bool EditsWithoutTask = false;
};

// A busy local node (60 to 90 other tasks a day) whose history of 400
// tasks reaches back about five days, with every kind of episode.
inline constexpr ClusterShape kBusyCluster{.LocalTasks = 60, .LocalSpread = 31, .History = 400,
                                           .EditsWithoutTask = true};

// Every node as quiet as the others (10 other tasks a day) and keeping
// 1,400 finished tasks, the most a real node keeps, so that every history
// reaches over the whole month; only the episodes that leave a task.
inline constexpr ClusterShape kQuietCluster{.LocalTasks = 10, .LocalSpread = 1, .History = 1400,
                                            .EditsWithoutTask = false};

class MonthPlan {
 public:
  MonthPlan(uint64_t seed, int64_t firstNight, ClusterShape shape);

  // The cluster before the first day: guests (servers with firewall
  // rules), nodes, empty storages "backup", "offsite" and "archive", no
  // tasks.
  Json InitialState() const;

  // Applies the events of the day that ends with the night `night`: from
  // ten minutes after the previous night's runs began, or after they ended
  // when they took longer, to ten minutes before this one; the episodes
  // come at their hours, also while those runs go on. Returns what they did
  // to the guests' files, in order. Fails when an event was not allowed (a
  // fault of the plan).
  std::expected<FileChanges, std::string> Day(Json& doc, int64_t night);

  // Applies what happens on the night `night` a second before the node's
  // vzdump runs so far are done (a guest powered off from inside); fails
  // like Day.
  std::expected<FileChanges, std::string> Night(Json& doc, int64_t night);

 private:
  struct Step {
    int64_t At;
    int64_t VMID;   // 0 for a noise task
    std::string What;      // an event name, or the noise task's type
    std::string Argument;  // the event's argument (events.hpp), or the noise task's node
    std::string ID;        // the noise task's ID
  };

  void planGuest(PlannedGuest& guest, int64_t from, int64_t to, std::vector<Step>& steps);
  void planRun(PlannedGuest& guest, int64_t from, int64_t to, std::vector<Step>& steps);
  void planNoise(int64_t from, int64_t to, std::vector<Step>& steps);
  void planEpisodes(int64_t night, std::vector<Step>& steps) const;
  int64_t below(int64_t n);  // 0 <= x < n
  bool chance(int percent);

  std::mt19937_64 rng;
  int64_t firstNight;
  ClusterShape shape;
  std::vector<PlannedGuest> guests;
};

}  // namespace idlewarden::pvesim
