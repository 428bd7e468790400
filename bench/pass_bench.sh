#!/bin/sh
# Measures one single pass over a job of 1,000 guests against the simulated
# node and compares it with merely starting the same simulator processes,
# with the same arguments, from a minimal driver. Then measures the idle
# loop: resident memory and wake-ups between two checks.
# Usage: bench/pass_bench.sh BUILD-DIR   (a release build with benchmarks)
set -eu
. "$(dirname "$0")/node_name.sh"
build=$(cd "$1" && pwd)
idlewarden=$build/cmd/idlewarden/idlewarden
pvesim=$build/tools/pvesim/pvesim
driver=$build/bench/spawn_driver
work=$(mktemp -d)
trap 'kill $daemon 2>/dev/null || true; rm -rf "$work"' EXIT
daemon=

mkdir "$work/bin"
ln -s "$pvesim" "$work/bin/pvesh"
export PATH="$work/bin:$PATH" PVESIM_STATE="$work/state.json"

# 1,000 guests on this node: a third running, a third idle since their
# backup, a third started after it. The idle third was backed up stopped by
# one vzdump run whose log the service reads; every guest's configuration
# file, beside the job file, was last written during that backup.
python3 - "$work/state.json" "$(node_name)" <<'PY'
import json, os, sys, time
work = os.path.dirname(sys.argv[1])
node = sys.argv[2]
configs = os.path.join(work, "nodes", node, "qemu-server")
os.makedirs(configs)
ctime = 1714532400
def local(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))
guests, backups, tasks = [], [], []
log = ["INFO: starting new backup job: vzdump --all 1 --storage bench --mode stop"]
for i in range(1000):
    vmid = 1000 + i
    kind = i % 3
    guests.append({"vmid": vmid, "name": f"g{vmid}", "type": "qemu",
                   "status": "running" if kind == 0 else "stopped",
                   "uptime": 3600 if kind == 0 else 0, "node": "@local"})
    backups.append({"volid": f"bench:backup/vzdump-qemu-{vmid}-2024_05_01-03_00_00.vma.zst",
                    "vmid": vmid, "ctime": ctime, "size": 1, "format": "vma.zst"})
    if kind == 1:
        log += [f"INFO: Starting Backup of VM {vmid} (qemu)",
                f"INFO: Backup started at {local(ctime)}",
                "INFO: status = stopped",
                "INFO: backup mode: stop",
                f"INFO: Finished Backup of VM {vmid} (00:00:01)",
                f"INFO: Backup finished at {local(ctime + 1)}"]
    if kind == 2:
        tasks.append({"node": "@local", "type": "qmstart", "id": str(vmid),
                      "starttime": 1714536000, "endtime": 1714536001, "status": "OK"})
    config = os.path.join(configs, f"{vmid}.conf")
    with open(config, "w") as f:
        f.write(f"name: g{vmid}\nmemory: 2048\nscsi0: local-lvm:vm-{vmid}-disk-0,size=8G\n")
    os.utime(config, (ctime + 1, ctime + 1))
# A task that ended before the backup: the history reaches back past it.
tasks.append({"node": "@local", "type": "aptupdate", "id": "", "starttime": ctime - 3600,
              "endtime": ctime - 3500, "status": "OK"})
tasks.append({"node": "@local", "type": "vzdump", "id": "", "starttime": ctime - 2,
              "endtime": ctime + 60, "status": "OK", "log": log + ["TASK OK"]})
json.dump({"nodes": ["@local"], "guests": guests, "storages": {"bench": backups},
           "tasks": tasks}, open(sys.argv[1], "w"))
PY
printf 'vzdump: bench\n\tschedule daily\n\tstorage bench\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n' > "$work/jobs.cfg"
printf 'dry_run: true\ncheck_interval: 60s\n' > "$work/config.yaml"

now() { date +%s.%N; }

PVESIM_CALLS="$work/calls.log"
export PVESIM_CALLS
t0=$(now)
"$idlewarden" --once --config "$work/config.yaml" --jobs-file "$work/jobs.cfg" 2> "$work/pass.log"
t1=$(now)
unset PVESIM_CALLS
pass=$(echo "$t1 - $t0" | bc -l)
starts=$(wc -l < "$work/calls.log")
baseline=$("$driver" "$work/bin/pvesh" "$work/calls.log")
printf 'single pass over 1000 guests: %.3f s (%d pvesh runs; goal: at most 10)\n' "$pass" "$starts"
printf 'decisions: %d backed up, %d skipped\n' "$(grep -c '\[BACKUP\]' "$work/pass.log")" \
  "$(grep -c '\[SKIP\]' "$work/pass.log")"
printf 'same %d process starts from a minimal driver: %.3f s\n' "$starts" "$baseline"
printf 'ratio: %.3f (goal: at most 1.10)\n' "$(echo "$pass / $baseline" | bc -l)"

# The idle loop: no managed jobs, a check every 60 s.
: > "$work/empty.cfg"
"$idlewarden" --config "$work/config.yaml" --jobs-file "$work/empty.cfg" 2> "$work/loop.log" &
daemon=$!
sleep 2
switches() { cat /proc/$daemon/task/*/status | awk '/voluntary_ctxt_switches/ { s += $2 } END { print s }'; }
before=$(switches)
sleep 20
after=$(switches)
rss=$(awk '/VmRSS/ { print $2 }' /proc/$daemon/status)
printf 'idle daemon: resident memory %d KiB (goal: under 8192 KiB)\n' "$rss"
printf 'idle daemon: %d context switches in 20 s between checks (goal: 0)\n' "$((after - before))"
kill -TERM $daemon
wait $daemon
daemon=
