/*
 * Answers pvesh's task-list and task-log requests from the loaded State. ListTasks reads the
 * filter options through readFilter and the paging options through readWindow. It then gathers the
 * node's matching tasks in two passes, active first and finished second, keeping state order
 * within each pass, and copies a window of them. TaskLog checks the UPID's shape, looks the task
 * up by node and UPID, and pages its log lines, filling "{start}" in each. Every refusal comes
 * back as an unexpected string inside the Answer.
 */
#include "tools/pvesim/task_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tools/pvesim/volid.hpp"

namespace idlewarden::pvesim {

namespace {

// Used for both the list and the log when --limit is absent.
constexpr int64_t kDefaultLimit = 50;

// Parsed list options; an unset optional places no condition, and Active and Archive choose which
// kind of task may pass.
struct Filter {
  std::optional<int64_t> VMID, Since, Until;
  std::optional<std::string> Type;
  bool Active = false, Archive = true;

  // A task passes only when its kind is selected and every set condition holds. The vmid check
  // compares the listed "id" string with the decimal text of the number, so 100 matches "100" but
  // never "". Since and Until compare the absolute start time and are inclusive: Since=10 with
  // Until=20 keeps starts 10 and 20.
  bool Matches(const Task& task) const {
    const Json& t = task.Listed;
    int64_t start = t["starttime"].get<int64_t>();
    return (task.Active ? Active : Archive) && (!VMID || t["id"] == std::to_string(*VMID)) &&
           (!Type || t["type"] == *Type) && (!Since || start >= *Since) && (!Until || start <= *Until);
  }
};

// Unsupported options are checked first, so "--errors" fails even when a number given with it is
// malformed; after that, the first malformed number ends the reading.
std::expected<Filter, std::string> readFilter(const Options& options) {
  for (const char* unsupported : {"errors", "statusfilter", "userfilter"}) {
    if (options.Text(unsupported)) return std::unexpected(fmt::format("pvesim does not simulate --{}", unsupported));
  }
  Filter filter;
  // Each pointer to member receives the parsed optional, so an absent option leaves its field
  // unset.
  for (auto [name, field] : {std::pair{"vmid", &Filter::VMID}, {"since", &Filter::Since}, {"until", &Filter::Until}}) {
    auto value = options.Number(name);
    if (!value) return std::unexpected(value.error());
    filter.*field = *value;
  }
  filter.Type = options.Text("typefilter");
  std::string source = options.Text("source").value_or("archive");
  if (source != "archive" && source != "active" && source != "all") {
    return std::unexpected(fmt::format("value '{}' of --source is not one of archive, active, all", source));
  }
  // "all" sets both flags, "archive" only Archive, and "active" only Active.
  filter.Active = source != "archive";
  filter.Archive = source != "active";
  return filter;
}

// --start and --limit, with the limit's default.
std::expected<std::pair<int64_t, int64_t>, std::string> readWindow(const Options& options) {
  auto start = options.Number("start");
  auto limit = options.Number("limit");
  if (!start) return std::unexpected(start.error());
  if (!limit) return std::unexpected(limit.error());
  // An absent value counts as 0 for this check, so only given negatives are refused.
  if (start->value_or(0) < 0 || limit->value_or(0) < 0) {
    return std::unexpected("--start and --limit must not be negative");
  }
  // A limit of 0 is passed on unchanged: ListTasks then answers nothing, while TaskLog answers
  // every line.
  return std::pair{start->value_or(0), limit->value_or(kDefaultLimit)};
}

// Matches on node and UPID together, so a UPID that exists only on another node's list is not
// found. The pointer refers into state.Tasks.
const Task* findTask(const State& state, const std::string& node, const std::string& upid) {
  auto it = std::ranges::find_if(state.Tasks, [&](const Task& t) {
    return t.Listed["node"] == node && t.Listed["upid"] == upid;
  });
  return it == state.Tasks.end() ? nullptr : &*it;
}

// "{start}" in a log line is the task's start time as vzdump's log writes
// times, for states that give tasks by their age.
std::string withStart(std::string line, const Json& task) {
  const std::string_view placeholder = "{start}";
  // Only the first "{start}" in the line is replaced.
  size_t at = line.find(placeholder);
  if (at != std::string::npos) line.replace(at, placeholder.size(), LogTimeText(task["starttime"].get<int64_t>()));
  return line;
}

}  // namespace

Answer ListTasks(const State& state, const std::string& node, const Options& options) {
  // Filter errors are reported before paging errors.
  auto filter = readFilter(options);
  if (!filter) return std::unexpected(filter.error());
  auto window = readWindow(options);
  if (!window) return std::unexpected(window.error());
  auto [skip, limit] = *window;
  // The state's tasks are newest first; active ones come before the archive.
  std::vector<const Task*> matching;
  // The two passes put active tasks first wherever they sit in state.Tasks. With source "archive",
  // Active is false, so the first pass adds nothing.
  for (bool active : {true, false}) {
    for (const Task& task : state.Tasks) {
      if (task.Active == active && task.Listed["node"] == node && filter->Matches(task)) {
        matching.push_back(&task);
      }
    }
  }
  Json list = Json::array();
  // A skip past the end gives an empty list, and so does a limit of 0, because size < 0 never
  // holds. For example, with 60 matches, --start 57 --limit 5 yields indices 57 to 59.
  for (size_t i = static_cast<size_t>(skip); i < matching.size() && static_cast<int64_t>(list.size()) < limit; ++i) {
    list.push_back(matching[i]->Listed);
  }
  return list;
}

Answer TaskLog(const State& state, const std::string& node, const std::string& upid,
               const Options& options) {
  auto window = readWindow(options);
  if (!window) return std::unexpected(window.error());
  auto [skip, limit] = *window;
  // MakeUpid's form has exactly eight colons, the last one trailing after "root@pam", so "UPID:x"
  // is refused here before any lookup.
  if (!upid.starts_with("UPID:") || std::ranges::count(upid, ':') != 8) {
    return std::unexpected(fmt::format("unable to parse worker upid '{}'", upid));
  }
  const Task* task = findTask(state, node, upid);
  if (task == nullptr) return std::unexpected(fmt::format("no such task: '{}'", upid));
  Json lines = state.LogOf(*task);
  // An empty log answers this single line whatever the paging is.
  if (lines.empty()) return Json::array({{{"n", 1}, {"t", "no content"}}});
  Json answer = Json::array();
  // Here a limit of 0 means all lines. n is i+1, so numbering keeps each line's original position:
  // --start 100 begins at n=101.
  for (size_t i = static_cast<size_t>(skip); i < lines.size() && (limit == 0 || static_cast<int64_t>(answer.size()) < limit); ++i) {
    answer.push_back({{"n", i + 1}, {"t", withStart(lines[i].get<std::string>(), task->Listed)}});
  }
  return answer;
}

}  // namespace idlewarden::pvesim
