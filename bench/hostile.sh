#!/usr/bin/env bash
# Hostile-peer benchmark: what an admitted but ill-meaning sender can make the receiver hold.
# Each probe starts a fresh receiver in a memory cgroup (256 MiB by default, no swap) and runs
# bench/hostile_peer.py against it from the one address the receiver admits, so every datagram
# is looked at. Then one honest transfer through the same cgroup shows that the limit leaves
# room for the real work.
#
#   probe               what the peer sends                                   datagrams
#   sparse_stride1000   DATA for chunks 0, 1000, 2000, ... of a 1 TiB file    1,000,000
#   sparse_stride3      DATA for chunks 0, 3, 6, ... of a 1 TiB file          1,000,000
#   parity_10000x244    PARITY 0..243 of blocks 0..9999 of a 100 GiB file,    2,440,000
#                       no DATA, each prefix announcing 100 data + 244 parity
#   parity_10000x127    the same with 128 data + 127 parity announced: a code   1,270,000
#                       that exists, so a shard is worth keeping until 128 arrive
#   mixed               DATA and PARITY for random chunks and blocks (seeded) 1,000,000
# In every probe the watermark cannot pass chunk 0, so nothing the receiver keeps can be written
# out and given back: whatever it holds on to, it holds until the session ends.
#
# Usage: bench/hostile.sh
# Environment:
#   BUILD_DIR         build directory holding the programs (default: build)
#   HOSTILE_PROBES    probes to run, space-separated (default: all five, in the order above)
#   HOSTILE_RATE      the peer's datagrams per second (default: 50000; about the most one
#                     Python process sends, and little enough that the receiver's socket
#                     buffer is not simply overflowed)
#   HOSTILE_LIMIT_MIB the cgroup's memory limit (default: 256)
#   HOSTILE_CGROUP_PARENT
#                     the cgroup v1 memory cgroup to make the limited one in (default: this
#                     shell's own memory cgroup, /sys/fs/cgroup/memory itself for a shell at the
#                     root); without a usable one the programs run without a limit, with a
#                     warning on standard error
#   HOSTILE_HONEST_SIZE  size of the honest transfer's file in bytes, or with a suffix K, M, G
#                     (default: 64M)
#   HOSTILE_LOGS      a directory to keep each probe's program logs in (default: not kept)
#
# Output (standard output; progress goes to standard error), one record per line, key=value:
#   hostile probe=... datagrams=... recv_peak_rss_mib=... heartbeats_after=yes|no
#           receiver_status=... oom_killed=yes|no sent=... heartbeats=... cgroup_peak_mib=...
#       datagrams: what the probe is meant to send; sent: what it did send (less when the
#       receiver died under it: the peer is stopped then). recv_peak_rss_mib: the receiver's
#       peak resident set: the larger of its VmHWM, sampled while it runs and last just before
#       it is stopped, and the peak wait4 reports as it exits (known after an OOM kill too; it
#       counts shared library pages the cgroup may not). heartbeats_after: whether a HEARTBEAT still came in
#       the 2 s after the flood. receiver_status: its exit status, 143 when this script ended
#       it with SIGTERM after the probe (it still waits for its inactivity timeout then), 137
#       for SIGKILL. oom_killed: the cgroup's OOM killer ended it. cgroup_peak_mib: the
#       cgroup's peak charge (the process and the page cache of what it wrote), NA without one.
#   honest verified=yes|no recv_peak_rss_mib=... receiver_status=... oom_killed=yes|no
#          seconds=... cgroup_peak_mib=...
#       the real sender's file of HOSTILE_HONEST_SIZE through a fresh receiver in the cgroup,
#       compared byte for byte; seconds is the sender's whole run
#   target name=peak_rss_under_128mib probe=... want=<=128 got=... met=yes|no
#       one per probe and one for the honest transfer; an OOM kill never meets it
# Exit status 0 when the honest transfer verified (the probes' targets are reported, not
# enforced), 2 when the benchmark could not run.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
rate=${HOSTILE_RATE:-50000}
limit_mib=${HOSTILE_LIMIT_MIB:-256}
probes=${HOSTILE_PROBES:-sparse_stride1000 sparse_stride3 parity_10000x244 parity_10000x127 mixed}
honest_arg=${HOSTILE_HONEST_SIZE:-64M}

die() { echo "hostile: $*" >&2; exit 2; }

case $honest_arg in
  *[kK]) honest_size=$((${honest_arg%?} * 1024)) ;;
  *[mM]) honest_size=$((${honest_arg%?} * 1024 * 1024)) ;;
  *[gG]) honest_size=$((${honest_arg%?} * 1024 * 1024 * 1024)) ;;
  *) honest_size=$honest_arg ;;
esac
[[ $honest_size =~ ^[0-9]+$ ]] && ((honest_size > 0)) || die "bad size '$honest_arg'"
[[ $rate =~ ^[0-9]+$ ]] && ((rate > 0)) || die "HOSTILE_RATE must be a positive integer"
[[ $limit_mib =~ ^[0-9]+$ ]] && ((limit_mib > 0)) || die "HOSTILE_LIMIT_MIB must be positive"

bench_name=hostile
# shellcheck source=bench/common.sh
source bench/common.sh
find_programs "$build"
peer=bench/hostile_peer.py
command -v python3 >/dev/null || die "python3 not found (scripts/setup.sh installs it)"
[ -f "$peer" ] || die "$peer not found"


work=$(mktemp -d /tmp/hostile.XXXXXX)
cgroup=
probe_pid=
rwrap=
we_killed=0
cleanup() {
  set +e
  [ -n "$probe_pid" ] && kill -TERM "$probe_pid" 2>/dev/null
  stop_receiver
  if [ -n "$cgroup" ]; then
    # The cgroup can go once its last process has: bounded, as a killed process takes a moment.
    for _ in $(seq 50); do
      rmdir "$cgroup" 2>/dev/null && break
      sleep 0.1
    done
    [ -d "$cgroup" ] && echo "hostile: could not remove $cgroup" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a program, waits for it at most DEADLINE seconds (then kills it), and writes
# "status user_s sys_s maxrss_kib killed" of that process alone to OUT, killed being 1 when the
# deadline ran out. The child joins CGROUP (unless empty) before it becomes the program, so that
# nothing else is charged there. Its pid goes to PIDFILE.
# Usage: python3 -c "$measure" OUT PIDFILE DEADLINE CGROUP PROGRAM ARGS...
measure='
import os, signal, sys, time
out, pidfile, deadline, cgroup, argv = (sys.argv[1], sys.argv[2], float(sys.argv[3]),
                                        sys.argv[4], sys.argv[5:])
pid = os.fork()
if pid == 0:
    try:
        if cgroup:
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                f.write(f"{os.getpid()}\n")
        os.execv(argv[0], argv)
    except OSError as e:
        print(f"hostile: cannot start {argv[0]}: {e}", file=sys.stderr, flush=True)
    finally:
        os._exit(127)
with open(pidfile, "w") as f:
    f.write(f"{pid}\n")
end = time.monotonic() + deadline
killed = 0
while True:
    got, status, ru = os.wait4(pid, os.WNOHANG)
    if got == pid:
        break
    if time.monotonic() > end:
        os.kill(pid, signal.SIGKILL)
        killed = 1
        _, status, ru = os.wait4(pid, 0)
        break
    time.sleep(0.05)
code = os.waitstatus_to_exitcode(status)
code = code if code >= 0 else 128 - code
with open(out + ".tmp", "w") as f:
    f.write(f"{code} {ru.ru_utime:.3f} {ru.ru_stime:.3f} {ru.ru_maxrss} {killed}\n")
os.rename(out + ".tmp", out)
sys.exit(code)
'


# --- the memory cgroup ---------------------------------------------------------------------

cg_write() { { echo "$2" >"$cgroup/$1"; } 2>/dev/null; }
cg_read() { cat "$cgroup/$1" 2>/dev/null || echo NA; }
# OOM kills in the cgroup so far (NA where the kernel does not count them).
oom_kills() {
  [ -n "$cgroup" ] || { echo NA; return; }
  awk '$1 == "oom_kill" { print $2; found = 1 } END { if (!found) print "NA" }' \
    "$cgroup/memory.oom_control" 2>/dev/null || echo NA
}

setup_cgroup() {
  local root=/sys/fs/cgroup/memory parent own
  if [ ! -d "$root" ]; then
    echo "hostile: no cgroup v1 memory controller at $root: running without a memory limit" >&2
    return
  fi
  own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3; exit }' /proc/self/cgroup)
  parent=${HOSTILE_CGROUP_PARENT:-$root${own%/}}
  cgroup=$parent/udpxfer-hostile-$$
  local limit=$((limit_mib * 1024 * 1024))
  if ! mkdir "$cgroup" 2>/dev/null; then
    echo "hostile: cannot make $cgroup: running without a memory limit" >&2
    cgroup=
    return
  fi
  # Without swap in the limit, the process's pages could go to swap instead of meeting it.
  if ! cg_write memory.limit_in_bytes "$limit" ||
    [ "$(cg_read memory.limit_in_bytes)" != "$limit" ] ||
    { [ -e "$cgroup/memory.memsw.limit_in_bytes" ] &&
      ! cg_write memory.memsw.limit_in_bytes "$limit"; } ||
    ! sh -c 'echo $$ >"$1/cgroup.procs"' _ "$cgroup" 2>/dev/null; then
    echo "hostile: cannot limit memory in $cgroup: running without a memory limit" >&2
    rmdir "$cgroup" 2>/dev/null || true
    cgroup=
    return
  fi
  echo "hostile: programs run in $cgroup, limited to $limit_mib MiB" >&2
}
setup_cgroup

# --- the receiver --------------------------------------------------------------------------

# Starts a receiver in the cgroup; sets rwrap (its measuring wrapper), rpid and rport. A start
# that fails is tried again, a few times.
start_receiver() {
  local deadline=$1 attempt
  for attempt in 1 2 3; do
    rm -rf "$work/out" "$work/receiver.log" "$work/receiver.rusage" "$work/receiver.pid"
    python3 -c "$measure" "$work/receiver.rusage" "$work/receiver.pid" "$deadline" \
      "$cgroup" "$receiver_bin" -listen 127.0.0.1:0 -out "$work/out" 2>"$work/receiver.log" &
    rwrap=$!
    we_killed=0
    if rport=$(await_in_log "$work/receiver.log" 'listening on 127\.0\.0\.1:\K\d+'); then
      rpid=$(cat "$work/receiver.pid")
      return 0
    fi
    stop_receiver
    echo "hostile: the receiver did not start (attempt $attempt)" >&2
    sleep 1
  done
  return 1
}

# Ends the receiver if it still runs (SIGTERM, then SIGKILL after 10 s) and reaps its wrapper.
stop_receiver() {
  [ -n "$rwrap" ] || return 0
  local p
  p=$(cat "$work/receiver.pid" 2>/dev/null || true)
  if [ ! -s "$work/receiver.rusage" ] && [ -n "$p" ]; then
    kill -TERM "$p" 2>/dev/null || true
    for _ in $(seq 100); do
      [ -s "$work/receiver.rusage" ] && break
      sleep 0.1
    done
    if ! [ -s "$work/receiver.rusage" ]; then
      we_killed=1
      kill -KILL "$p" 2>/dev/null || true
    fi
  fi
  wait "$rwrap" 2>/dev/null || true
  rwrap=
}

# The receiver's VmHWM in KiB, or $2 when it cannot be read (gone, or a zombie).
vmhwm() {
  local k v _ got=$2
  if [ -r "/proc/$1/status" ]; then
    while read -r k v _; do
      [ "$k" = VmHWM: ] && got=$v
    done <"/proc/$1/status" 2>/dev/null || true
  fi
  echo "$got"
}

# Whether the receiver has ended (its wrapper has written the outcome).
receiver_gone() { [ -s "$work/receiver.rusage" ]; }

# The receiver's outcome: sets rstatus, maxrss (KiB), rkilled (by the deadline), oom and
# peak_mib (the larger of wait4's figure and the last VmHWM sample).
receiver_outcome() {
  local hwm=$1 oom_before=$2 oom_after
  read -r rstatus _ _ maxrss rkilled <"$work/receiver.rusage" ||
    { rstatus=NA maxrss='' rkilled=0; }
  oom_after=$(oom_kills)
  oom=no
  if [ "$oom_before" != NA ] && [ "$oom_after" != NA ]; then
    ((oom_after > oom_before)) && oom=yes
  elif [ "$rstatus" = 137 ] && [ "$rkilled" = 0 ] && [ "$we_killed" = 0 ]; then
    oom=yes  # no count to look at: a SIGKILL nobody here sent
  fi
  local best=${maxrss:-0}
  [[ $hwm =~ ^[0-9]+$ ]] && ((hwm > best)) && best=$hwm
  if ((best > 0)); then
    peak_mib=$(awk -v k="$best" 'BEGIN { printf "%.1f", k / 1024 }')
  else
    peak_mib=NA
  fi
}

# Each run's peak is its own: the cgroup outlives the receivers.
reset_cgroup_peak() {
  if [ -n "$cgroup" ]; then cg_write memory.max_usage_in_bytes 0 || true; fi
}

cgroup_peak() {
  local v
  v=$(cg_read memory.max_usage_in_bytes)
  [[ $v =~ ^[0-9]+$ ]] && awk -v b="$v" 'BEGIN { printf "%.1f", b / 1048576 }' || echo NA
}

keep_logs() {
  [ -n "${HOSTILE_LOGS:-}" ] || return 0
  mkdir -p "$HOSTILE_LOGS"
  local f
  for f in "$work"/*.log "$work"/*.out; do
    [ -e "$f" ] && cp "$f" "$HOSTILE_LOGS/$1.$(basename "$f")"
  done
  return 0
}

target() {
  local name=$1 got=$2 oom=$3 met=no
  if [ "$oom" = no ] && [ "$got" != NA ] && awk -v g="$got" 'BEGIN { exit !(g <= 128) }'; then
    met=yes
  fi
  targets+=("target name=peak_rss_under_128mib probe=$name want=<=128 got=$got met=$met")
}

# --- the probes ----------------------------------------------------------------------------

targets=()
run_probe() {
  local name=$1 datagrams=$2
  shift 2
  echo "hostile: probe $name ($datagrams datagrams at $rate/s)" >&2
  # Time enough for the flood at its rate, the listening after it and a slow start, then some.
  local budget=$((datagrams / rate + 60))
  start_receiver $((budget + 60)) || die "the receiver would not start"
  reset_cgroup_peak
  local oom_before hwm=NA deadline=$((SECONDS + budget)) told=0 pstatus=0
  oom_before=$(oom_kills)
  rm -f "$work/probe.out" "$work/probe.log"
  python3 "$peer" --to "127.0.0.1:$rport" "$@" --rate "$rate" --listen-after 2 \
    >"$work/probe.out" 2>"$work/probe.log" &
  probe_pid=$!
  # While the peer floods, the receiver's high-water mark is sampled; once the receiver is gone
  # the peer is stopped, since a flood into a closed port tells nothing more.
  while kill -0 "$probe_pid" 2>/dev/null; do
    receiver_gone || hwm=$(vmhwm "$rpid" "$hwm")
    if ((told == 0)) && receiver_gone; then
      kill -TERM "$probe_pid" 2>/dev/null || true
      told=1
    fi
    if ((SECONDS > deadline)); then
      echo "hostile: probe $name overran ${budget}s: stopping it" >&2
      kill -KILL "$probe_pid" 2>/dev/null || true
    fi
    sleep 0.1
  done
  wait "$probe_pid" || pstatus=$?
  probe_pid=
  # Still alive, the receiver waits out its inactivity timeout: its peak is read now, just
  # before it is told to stop.
  receiver_gone || hwm=$(vmhwm "$rpid" "$hwm")
  local cg_peak
  cg_peak=$(cgroup_peak)
  stop_receiver
  receiver_outcome "$hwm" "$oom_before"

  local line sent heartbeats after
  line=$(grep -m1 '^probe ' "$work/probe.out" || true)
  sent=$(grep -oP '\bsent=\K\d+' <<<"$line" || echo NA)
  heartbeats=$(grep -oP '\bheartbeats=\K\d+' <<<"$line" || echo NA)
  after=no
  [ "$(grep -oP '\bheartbeats_after_flood=\K\d+' <<<"$line" || echo 0)" -gt 0 ] && after=yes
  if [ -z "$line" ]; then
    { echo "hostile: probe $name printed nothing (status $pstatus):"; cat "$work/probe.log"; } >&2
  fi
  echo "hostile probe=$name datagrams=$datagrams recv_peak_rss_mib=$peak_mib" \
    "heartbeats_after=$after receiver_status=$rstatus oom_killed=$oom sent=$sent" \
    "heartbeats=$heartbeats cgroup_peak_mib=$cg_peak"
  target "$name" "$peak_mib" "$oom"
  keep_logs "$name"
  rm -rf "$work/out" "$work/probe.out" "$work/probe.log"
}

for p in $probes; do
  case $p in
    sparse_stride1000) run_probe "$p" 1000000 --mode sparse --stride 1000 --count 1000000 ;;
    sparse_stride3) run_probe "$p" 1000000 --mode sparse --stride 3 --count 1000000 ;;
    parity_10000x244) run_probe "$p" 2440000 --mode parity --blocks 10000 --shards 244 ;;
    parity_10000x127)
      run_probe "$p" 1270000 --mode parity --blocks 10000 --shards 127 --data-shards 128 ;;
    mixed) run_probe "$p" 1000000 --mode mixed --count 1000000 --seed 1 ;;
    *) die "unknown probe '$p' (known: sparse_stride1000 sparse_stride3 parity_10000x244" \
         "parity_10000x127 mixed)" ;;
  esac
done

# --- the honest transfer -------------------------------------------------------------------

echo "hostile: honest transfer of $honest_size bytes" >&2
head -c "$honest_size" /dev/urandom >"$work/payload.bin"
start_receiver 300 || die "the receiver would not start"
reset_cgroup_peak
oom_before=$(oom_kills)
sstatus=0
t0=$(date +%s.%N)
timeout 120 "$sender_bin" -to "127.0.0.1:$rport" "$work/payload.bin" 2>"$work/sender.log" ||
  sstatus=$?
seconds=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
# After a verified file the receiver lingers a few seconds and ends by itself.
hwm=NA
for _ in $(seq 150); do
  receiver_gone && break
  hwm=$(vmhwm "$rpid" "$hwm")
  sleep 0.1
done
cg_peak=$(cgroup_peak)
stop_receiver
receiver_outcome "$hwm" "$oom_before"
verified=no
if [ "$sstatus" = 0 ] && [ "$rstatus" = 0 ] && cmp -s "$work/payload.bin" "$work/out/payload.bin"
then
  verified=yes
else
  { echo "hostile: honest transfer failed (sender $sstatus, receiver $rstatus); logs:"
    cat "$work/sender.log" "$work/receiver.log"; } >&2
fi
echo "honest verified=$verified recv_peak_rss_mib=$peak_mib receiver_status=$rstatus" \
  "oom_killed=$oom seconds=$seconds cgroup_peak_mib=$cg_peak"
target honest "$peak_mib" "$oom"
keep_logs honest
printf '%s\n' "${targets[@]}"
[ "$verified" = yes ]
