#!/bin/sh
# One dry-run pass over a job of 1,000 guests on one node of three, each
# node with 1,400 tasks in its history: half the guests running, a quarter
# stopped with nothing since their backup, a quarter stopped with a start
# task since; each quarter's backups made by one vzdump run whose log holds
# every guest's block; every guest's configuration file, beside the job
# file, last written a day before the backups. Prints the pass's pvesh
# runs, its wall time against the simulator, its wall time with
# PVESIM_DELAY=0.5 (a real node; skipped with BENCH_SLOW=0) and its peak
# resident memory.
# Usage: bench/history_bench.sh BUILD-DIR   (a release build)
set -eu
. "$(dirname "$0")/node_name.sh"
build=$(cd "$1" && pwd)
idlewarden=$build/cmd/idlewarden/idlewarden
pvesim=$build/tools/pvesim/pvesim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$pvesim" "$work/bin/pvesh"
export PATH="$work/bin:$PATH" PVESIM_STATE="$work/state.json" PVESIM_NOW=1714600000 TZ=UTC

python3 - "$work/state.json" "$work" "$(node_name)" <<'PY'
import json, os, sys, time
night = 1714532400          # the backups' run, 2024-05-01 03:00 UTC
confdir = f"{sys.argv[2]}/nodes/{sys.argv[3]}/qemu-server"
os.makedirs(confdir)
guests, backups, tasks = [], [], []
quarters = {q: [] for q in range(4)}
for i in range(1000):
    vmid = 1000 + i
    q = i * 4 // 1000       # 0, 1: running; 2: idle; 3: started since
    running = q < 2
    guests.append({"vmid": vmid, "name": f"g{vmid}", "type": "qemu",
                   "status": "running" if running else "stopped",
                   "uptime": 3600 if running else 0, "node": "@local"})
    quarters[q].append(vmid)
    conf = f"{confdir}/{vmid}.conf"
    with open(conf, "w") as f:
        f.write(f"memory: 2048\nname: g{vmid}\nscsi0: local-lvm:vm-{vmid}-disk-0,size=32G\n")
    os.utime(conf, (night - 86400, night - 86400))
for q, vmids in quarters.items():
    start = night + q * 300
    log = [f"INFO: starting new backup job: vzdump {','.join(map(str, vmids))} --storage bench"]
    for k, vmid in enumerate(vmids):
        t = start + k
        stopped = q >= 2
        backups.append({"volid": f"bench:backup/vzdump-qemu-{vmid}-{{time}}.vma.zst", "vmid": vmid,
                        "ctime": t, "size": 1, "format": "vma.zst"})
        log += [f"INFO: Starting Backup of VM {vmid} (qemu)", "INFO: Backup started at " + time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)),
                f"INFO: status = {'stopped' if stopped else 'running'}", f"INFO: VM Name: g{vmid}",
                f"INFO: backup mode: {'stop' if stopped else 'snapshot'}",
                f"INFO: Finished Backup of VM {vmid} (00:00:01)",
                "INFO: Backup finished at " + time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t + 1))]
    log += ["INFO: Backup job finished successfully", "TASK OK"]
    tasks.append({"node": "@local", "type": "vzdump", "id": "", "starttime": start,
                  "endtime": start + len(vmids), "status": "OK", "log": log})
for vmid in quarters[3]:
    tasks.append({"node": "@local", "type": "qmstart", "id": str(vmid), "starttime": night + 7200,
                  "endtime": night + 7201, "status": "OK", "log": ["TASK OK"]})
for node in ["@local", "pve2", "pve3"]:
    have = sum(1 for t in tasks if t["node"] == node)
    for k in range(1400 - have):   # consoles and updates, back to before the backups
        t = night - 3600 + k * 45
        tasks.append({"node": node, "type": "vncproxy", "id": str(1000 + k % 500), "starttime": t,
                      "endtime": t + 3, "status": "OK", "log": ["TASK OK"]})
json.dump({"nodes": ["@local", "pve2", "pve3"], "history": 1400, "guests": guests,
           "storages": {"bench": backups}, "tasks": tasks}, open(sys.argv[1], "w"))
PY
printf 'vzdump: bench\n\tschedule daily\n\tstorage bench\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n' > "$work/jobs.cfg"
printf 'dry_run: true\ncheck_interval: 60s\ncluster_mode: local_only\n' > "$work/config.yaml"

# Runs one pass; prints its wall time in seconds and its peak resident
# memory in KiB.
pass() {
    python3 - "$idlewarden" "$work" <<'PY'
import os, resource, subprocess, sys, time
idlewarden, work = sys.argv[1], sys.argv[2]
t0 = time.monotonic()
with open(f"{work}/pass.log", "w") as log:
    subprocess.run([idlewarden, "--once", "--config", f"{work}/config.yaml", "--jobs-file",
                    f"{work}/jobs.cfg"], stderr=log, check=True)
wall = time.monotonic() - t0
print(f"{wall:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

export PVESIM_CALLS="$work/calls"
set -- $(pass)
unset PVESIM_CALLS
runs=$(grep -c '^pvesh ' "$work/calls")
skips=$(grep -c '\[SKIP\]' "$work/pass.log" || true)
printf 'history pass, 1000 guests, 3 nodes x 1400 tasks: %d pvesh runs, %d skips\n' "$runs" "$skips"
printf 'history pass against the simulator: %s s\n' "$1"
printf 'history pass peak resident memory (largest process): %s KiB\n' "$2"
if [ "${BENCH_SLOW:-1}" != 0 ]; then
    set -- $(PVESIM_DELAY=0.5 pass)
    printf 'history pass with 0.5 s per pvesh start (a real node): %s s\n' "$1"
fi
