#!/bin/sh
# The service's own cost at scale, against an instant pvesh (answer_pvesh)
# whose answers are files made beforehand, so that no simulator's time
# counts. Each figure is set beside its pvesh floor: the same pvesh runs,
# replayed from the call log by spawn_driver with the same answers. Own
# time = wall time - floor.
#
# 1. One dry-run pass (--once) over a job "all 1" of G guests on this node
#    of an N-node cluster, every node online with 1,400 tasks in its history
#    (consoles, snapshots, updates, its nightly vzdump runs), reaching back
#    ten days, past the backup. A quarter of the guests run; half are
#    stopped and idle since their backup; a quarter are stopped but were
#    started and stopped since (qmstart/qmstop tasks on this node, beyond
#    its 1,400). Every guest has one backup on storage "bench", made by one
#    vzdump run on this node whose log holds a block per guest, and its
#    configuration file, beside the job file, last written a day before.
#    Rows: 1000x3, 3000x3, 10000x3, 1000x32, 10000x32 (guests x nodes);
#    BENCH_GUESTS and/or BENCH_NODES run one row instead (defaults 10000
#    and 32).
# 2. --report --days 30 over 30 nightly vzdump runs on this node of 2,000
#    guests (BENCH_REPORT_GUESTS) each, on a 32-node cluster
#    (BENCH_REPORT_NODES): 30 backups per guest on storage "bench", each
#    node's history 1,400 tasks reaching back beyond the 30 days
#    (BENCH_REPORT_DAYS). A quarter of the guests run; half are idle; a
#    quarter are started and stopped once in the month.
#
# BENCH_BASELINE=BUILD-DIR also measures that build's idlewarden on the same
# answers, alternating with this one BENCH_ROUNDS (3) times, and prints both
# own times side by side (the before and after of a change).
# BENCH_TASKS sets the tasks per history (1400); BENCH_PASS=0 or
# BENCH_REPORT=0 leaves out a part. The goals are printed beside the
# figures; the script fails only when the data do not give real decisions
# (no skip) or an answer is missing, never on a time.
# Usage: bench/scale_bench.sh BUILD-DIR   (a release build with benchmarks)
set -eu
. "$(dirname "$0")/node_name.sh"
build=$(cd "$1" && pwd)
idlewarden=$build/cmd/idlewarden/idlewarden
driver=$build/bench/spawn_driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$build/bench/answer_pvesh" "$work/bin/pvesh"
export PATH="$work/bin:$PATH" TZ=UTC
unset PVESH_CALLS PVESH_ANSWERS
baseline=""
[ -z "${BENCH_BASELINE:-}" ] || baseline=$(cd "$BENCH_BASELINE" && pwd)/cmd/idlewarden/idlewarden
tasks=${BENCH_TASKS:-1400}

# generate MODE GUESTS NODES DAYS DIR: the answers in DIR/answers (one file
# per argument list, named as answer_pvesh finds it), the guests'
# configuration files below DIR/nodes, DIR/jobs.cfg and DIR/config.yaml.
generate() {
    python3 - "$@" "$tasks" "$(node_name)" <<'PY'
import json, os, sys, time

mode, guests, nodes, days, out, per_node = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
now = int(time.time())
HOUR, DAY = 3600, 86400
PAGE = 2000                 # pve::kTaskPageSize

here = sys.argv[7]
others = [f"bench{k:02d}" for k in range(2, nodes + 2) if f"bench{k:02d}" != here][:nodes - 1]
cluster = [here] + others
answers = os.path.join(out, "answers")
os.makedirs(answers)

def answer(args, value):
    h = 14695981039346656037
    for c in args.encode():
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    with open(os.path.join(answers, f"{h:016x}.json"), "w") as f:
        json.dump(value, f, separators=(",", ":"))
        f.write("\n")

pids = [0x1000]
def task(node, kind, ident, start, end):
    pids[0] += 1
    upid = f"UPID:{node}:{pids[0]:08X}:{pids[0] * 7:08X}:{start:08X}:{kind}:{ident}:root@pam:"
    return {"upid": upid, "node": node, "type": kind, "id": ident, "user": "root@pam",
            "pid": pids[0], "pstart": pids[0] * 7, "starttime": start, "endtime": end, "status": "OK"}

def local(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))
def stamp(t):
    return time.strftime("%Y_%m_%d-%H_%M_%S", time.localtime(t))

# A guest's kind: 0 running, 1 and 2 stopped and idle, 3 stopped but
# started and stopped since its backup (the pass) or once in the month (the
# report).
def kind(i):
    return i % 4

vmids = [1000 + i for i in range(guests)]
backups, logs = [], []      # logs: (task, lines)

# One vzdump run of every guest, this node, from `start`, 2 s a guest.
def run(start):
    lines = ["INFO: starting new backup job: vzdump --all 1 --storage bench --mode snapshot --node " + here]
    t = start + 5
    for i, vmid in enumerate(vmids):
        stopped = kind(i) != 0
        name = f"vzdump-qemu-{vmid}-{stamp(t)}.vma.zst"
        backups.append({"volid": f"bench:backup/{name}", "vmid": vmid, "ctime": t,
                        "size": 2147483648 + vmid, "format": "vma.zst", "content": "backup"})
        lines += [f"INFO: Starting Backup of VM {vmid} (qemu)",
                  f"INFO: Backup started at {local(t)}",
                  f"INFO: status = {'stopped' if stopped else 'running'}",
                  f"INFO: VM Name: g{vmid}",
                  f"INFO: backup mode: {'stop' if stopped else 'snapshot'}",
                  f"INFO: creating vzdump archive '/mnt/bench/dump/{name}'",
                  f"INFO: Finished Backup of VM {vmid} (00:00:01)",
                  f"INFO: Backup finished at {local(t + 1)}"]
        t += 2
    lines += ["INFO: Backup job finished successfully", "TASK OK"]
    end = t + 3
    logs.append((task(here, "vzdump", "", start, end), lines))
    return end

history = {n: [] for n in cluster}
if mode == "pass":
    night = (now // DAY - 1) * DAY + 3 * HOUR          # yesterday 03:00
    end = run(night)
    oldest = night - 10 * DAY
    # Its nightly runs before, not read: no backup of theirs is listed.
    for d in range(1, 10):
        history[here].append(task(here, "vzdump", "", night - d * DAY, night - d * DAY + 2 * guests + 8))
    t = end + 60
    for i, vmid in enumerate(vmids):
        if kind(i) == 3:
            history[here].append(task(here, "qmstart", str(vmid), t, t + 1))
            history[here].append(task(here, "qmstop", str(vmid), t + 2, t + 3))
            t += 4
    anchor = night
    extra = sum(1 for t in history[here] if t["type"] != "vzdump")   # beyond its tasks
else:
    nights = [(now - 6 * HOUR) // HOUR * HOUR - d * DAY for d in range(days)]
    for night in nights:
        end = run(night)
    oldest = nights[-1] - 3 * DAY
    # Each busy guest is started and stopped once, after one night's run
    # and before the next (days >= 2).
    for i, vmid in enumerate(vmids):
        if kind(i) == 3:
            night = nights[1 + (i // 4) % (days - 1)]
            t = night + 2 * guests + HOUR + (i // 4) * 4 % (DAY - 2 * guests - 2 * HOUR)
            history[here].append(task(here, "qmstart", str(vmid), t, t + 1))
            history[here].append(task(here, "qmstop", str(vmid), t + 2, t + 3))
    anchor = nights[0]
    extra = 0               # all within its tasks
history[here] += [t for t, _ in logs]

# Filling every history up to its tasks: consoles, snapshots, package
# updates and, on the other nodes, their own nightly vzdump runs twelve
# hours away from this node's (so that none spans a backup made here),
# spread from `oldest` to now; none may change a guest.
for n in cluster:
    own = history[n]
    if n != here:
        t = anchor + 12 * HOUR
        while t + 1200 >= now - 600:
            t -= DAY
        while t > oldest:
            own.append(task(n, "vzdump", "", t, t + 1200))
            t -= DAY
    need = per_node - (len(own) - (extra if n == here else 0))
    step = max(1, (now - 600 - oldest) // max(1, need))
    for k in range(max(0, need)):
        t = oldest + k * step
        what = k % 10
        if what < 6:
            own.append(task(n, "vncproxy", str(vmids[k % guests]), t, t + 30))
        elif what < 9:
            own.append(task(n, "qmsnapshot", str(vmids[(k * 7) % guests]), t, t + 5))
        else:
            own.append(task(n, "aptupdate", "", t, t + 20))
    own.sort(key=lambda t: (t["starttime"], t["pid"]), reverse=True)
    for page in range(len(own) // PAGE + 1):
        answer(f"get /nodes/{n}/tasks --source all --limit {PAGE} --start {page * PAGE} --output-format json",
               own[page * PAGE:(page + 1) * PAGE])

for t, lines in logs:
    answer(f"get /nodes/{here}/tasks/{t['upid']}/log --limit 0 --output-format json",
           [{"n": k + 1, "t": line} for k, line in enumerate(lines)])
answer("get /cluster/resources --type vm --output-format json",
       [{"id": f"qemu/{vmid}", "vmid": vmid, "name": f"g{vmid}", "type": "qemu", "node": here,
         "status": "running" if kind(i) == 0 else "stopped", "uptime": 86400 if kind(i) == 0 else 0,
         "maxmem": 2147483648, "maxdisk": 34359738368, "template": 0}
        for i, vmid in enumerate(vmids)])
answer("get /cluster/resources --type node --output-format json",
       [{"id": f"node/{n}", "node": n, "type": "node", "status": "online", "uptime": 864000,
         "maxcpu": 64, "maxmem": 549755813888} for n in cluster])
answer(f"get /nodes/{here}/storage/bench/content --content backup --output-format json", backups)

# Every configuration file last written a day before the first backup.
confdir = os.path.join(out, "nodes", here, "qemu-server")
os.makedirs(confdir)
written = min(b["ctime"] for b in backups) - DAY
for vmid in vmids:
    conf = os.path.join(confdir, f"{vmid}.conf")
    with open(conf, "w") as f:
        f.write(f"boot: order=scsi0\nmemory: 2048\nname: g{vmid}\nscsi0: local-lvm:vm-{vmid}-disk-0,size=32G\n")
    os.utime(conf, (written, written))
with open(os.path.join(out, "jobs.cfg"), "w") as f:
    f.write("vzdump: bench\n\tschedule daily\n\tstorage bench\n\tall 1\n\tcomment #idle-warden\n\tenabled 0\n")
with open(os.path.join(out, "config.yaml"), "w") as f:
    f.write("dry_run: true\ncheck_interval: 60s\ncluster_mode: local_only\n")
PY
}

# measure BINARY DIR ARGS...: runs idlewarden BINARY ARGS with the answers of DIR,
# standard output to DIR/out, standard error to DIR/log, the calls to
# DIR/calls; prints its wall time in seconds and its peak resident memory
# in KiB.
measure() {
    python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
idlewarden, dir, args = sys.argv[1], sys.argv[2], sys.argv[3:]
env = dict(os.environ, PVESH_ANSWERS=f"{dir}/answers", PVESH_CALLS=f"{dir}/calls")
with open(f"{dir}/out", "w") as out, open(f"{dir}/log", "w") as log:
    t0 = time.monotonic()
    done = subprocess.run([idlewarden] + args, stdout=out, stderr=log, env=env)
    wall = time.monotonic() - t0
if done.returncode != 0:
    sys.stderr.write(open(f"{dir}/log").read()[-3000:])
    sys.exit(f"idlewarden {' '.join(args)} failed with status {done.returncode}")
print(f"{wall:.3f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}")
PY
}

# floor DIR: the pvesh runs of DIR/calls replayed by spawn_driver with the
# same answers (and a call log of their own, as the measured run had).
floor() {
    PVESH_ANSWERS="$1/answers" PVESH_CALLS="$1/floor-calls" "$driver" "$work/bin/pvesh" "$1/calls"
}

# A missing answer shows in the service's log; it spoils the figures.
complete() {
    if grep -q 'answer_pvesh:' "$1/log"; then
        grep -m 5 'answer_pvesh:' "$1/log" >&2
        echo "scale_bench: a pvesh answer is missing (above); the figures would be wrong" >&2
        exit 1
    fi
}

# side_by_side DIR ARGS...: with BENCH_BASELINE, the own times of the
# baseline's idlewarden and of this build's on the answers of DIR,
# alternately, each against the floor of its own pvesh runs.
side_by_side() {
    [ -n "$baseline" ] || return 0
    sdir=$1
    shift
    before="" after=""
    round=0
    while [ "$round" -lt "${BENCH_ROUNDS:-3}" ]; do
        round=$((round + 1))
        for bin in "$baseline" "$idlewarden"; do
            rm -f "$sdir/calls" "$sdir/floor-calls"
            swall=$(measure "$bin" "$sdir" "$@" | cut -d' ' -f1)
            complete "$sdir"
            sown=$(printf '%.3f' "$(echo "$swall - $(floor "$sdir")" | bc -l)")
            if [ "$bin" = "$baseline" ]; then before="$before $sown"; else after="$after $sown"; fi
        done
    done
    echo "  own s, baseline:$before; this build:$after"
}

pass_row() {
    guests=$1 nodes=$2 dir=$work/pass-$1x$2
    mkdir "$dir"
    generate pass "$guests" "$nodes" 0 "$dir"
    result=$(measure "$idlewarden" "$dir" --once --config "$dir/config.yaml" --jobs-file "$dir/jobs.cfg")
    set -- $result
    wall=$1 peak=$2
    complete "$dir"
    base=$(floor "$dir")
    runs=$(grep -c '^pvesh ' "$dir/calls")
    skips=$(grep -c '\[SKIP\]' "$dir/log" || true)
    backups=$(grep -c '\[BACKUP\]' "$dir/log" || true)
    if [ "$skips" -eq 0 ]; then
        grep -m 5 '\[BACKUP\]' "$dir/log" >&2 || true
        echo "scale_bench: the pass over $guests guests x $nodes nodes skipped no guest; the data give no real decisions" >&2
        exit 1
    fi
    own=$(echo "$wall - $base" | bc -l)
    printf 'pass %d guests x %d nodes x %d tasks: own %.3f s (wall %.3f s, pvesh floor %.3f s, %d pvesh runs), %d skipped, %d backed up, peak %d MiB (goals: own <= 1 s, peak < 200 MiB)\n' \
        "$guests" "$nodes" "$tasks" "$own" "$wall" "$base" "$runs" "$skips" "$backups" "$((peak / 1024))"
    printf '%7d %6d %9.3f %9.3f %9.3f %6d %8d %10d %9d\n' "$guests" "$nodes" "$own" "$wall" "$base" \
        "$runs" "$skips" "$backups" "$((peak / 1024))" >> "$work/table"
    side_by_side "$dir" --once --config "$dir/config.yaml" --jobs-file "$dir/jobs.cfg"
    rm -rf "$dir"
}

if [ "${BENCH_PASS:-1}" != 0 ]; then
    if [ -n "${BENCH_GUESTS:-}${BENCH_NODES:-}" ]; then
        pass_row "${BENCH_GUESTS:-10000}" "${BENCH_NODES:-32}"
    else
        for row in 1000:3 3000:3 10000:3 1000:32 10000:32; do
            pass_row "${row%:*}" "${row#*:}"
        done
    fi
    printf '\nsingle dry-run pass, %d tasks per node history (own = wall - pvesh floor)\n' "$tasks"
    printf '%7s %6s %9s %9s %9s %6s %8s %10s %9s\n' guests nodes 'own s' 'wall s' 'floor s' runs skipped 'backed up' 'peak MiB'
    cat "$work/table"
    echo
fi

if [ "${BENCH_REPORT:-1}" != 0 ]; then
    guests=${BENCH_REPORT_GUESTS:-2000} nodes=${BENCH_REPORT_NODES:-32} days=${BENCH_REPORT_DAYS:-30}
    dir=$work/report
    mkdir "$dir"
    generate report "$guests" "$nodes" "$days" "$dir"
    result=$(measure "$idlewarden" "$dir" --report --days "$days" --config "$dir/config.yaml" --jobs-file "$dir/jobs.cfg")
    set -- $result
    wall=$1 peak=$2
    complete "$dir"
    base=$(floor "$dir")
    runs=$(grep -c '^pvesh ' "$dir/calls")
    # "Gesamt: <backups> Gast-Backups in <jobs> Job(s), verzichtbar: <skippable> (...)"
    set -- $(sed -n 's/^Gesamt: \([0-9]*\) Gast-Backups .*verzichtbar: \([0-9]*\) .*/\1 \2/p' "$dir/out")
    if [ $# -ne 2 ] || [ "$2" -eq 0 ]; then
        tail -n 5 "$dir/out" >&2
        echo "scale_bench: the report judged no backup skippable; the data give no real judgements" >&2
        exit 1
    fi
    own=$(echo "$wall - $base" | bc -l)
    printf 'report --days %d, %d guests x %d nodes x %d tasks: own %.3f s (wall %.3f s, pvesh floor %.3f s, %d pvesh runs), %d of %d backups skippable, peak %d MiB (goal: own <= 10 s)\n' \
        "$days" "$guests" "$nodes" "$tasks" "$own" "$wall" "$base" "$runs" "$2" "$1" "$((peak / 1024))"
    side_by_side "$dir" --report --days "$days" --config "$dir/config.yaml" --jobs-file "$dir/jobs.cfg"
fi
