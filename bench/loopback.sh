#!/usr/bin/env bash
# Loopback benchmark: sends one generated file from the real sender to the real receiver on
# 127.0.0.1 at several loss rates and prints one line per case, next to two ceilings of this
# machine measured in the same run: raw UDP on loopback (iperf3, 1400-byte datagrams) and the
# same file over TCP into a file on the same disk, synced (netcat, then fdatasync).
#
# Usage: bench/loopback.sh [SIZE]
#   SIZE      file size in bytes, or with a suffix K, M, G (powers of 1024); default 1G.
#             Also settable as LOOPBACK_SIZE.
# Environment:
#   BUILD_DIR        build directory holding the programs (default: build)
#   LOOPBACK_LOSSES  loss rates in percent, space-separated (default: "0 1 5")
#   LOOPBACK_VIA     how loss is made: "drop" (the sender's -drop, default) or "linkem" (the relay
#                    between the programs; it costs a third process and two more socket calls per
#                    datagram, and becomes the bottleneck on a small machine)
#   IPERF_SECONDS    length of each iperf3 run (default: 4)
#   LOOPBACK_WARMUP  0 leaves out the untimed warm-up run before the cases (default: 1)
#   LOOPBACK_LOGS    a directory to keep each case's program logs in (default: not kept)
#   SENDER_ARGS      extra sender options, e.g. "-rate 240000000" to take the adaptive rate out
#                    of the measurement (default: none)
#
# Output (standard output; progress goes to standard error), one record per line, key=value:
#   ceiling udp_mbps=... before_mbps=... after_mbps=...
#       iperf3's receiver-side rate before and after the cases; the higher one is the ceiling
#   tcp_file tcp_mbps=... seconds=...
#       the file through netcat over TCP into a file, then fdatasync: a ceiling for a transfer
#       that ends with the file on disk
#   case loss_pct=... via=... size=... seconds=... goodput_mbps=... ratio=... recv_cpu_s=...
#        recv_peak_rss_mib=... rss_per_size=... retransmitted=... parity=... recv_sock_drops=...
#        sender_status=... receiver_status=... verified=yes|no start_to_verified_s=...
#        sender_wall_s=... sender_extra_s=... recv_cpu_s_per_gib=... vs_tcp_file=...
#       seconds: from the receiver's SESSION_REQ line to its "hash verified" line, the moment it
#       sends its first TRANSFER_COMPLETE; goodput = size / seconds (MB = 10^6 bytes); ratio =
#       goodput / ceiling; CPU (user+sys) and peak RSS of the receiver process over its whole
#       run; retransmitted and parity from the sender's summary; recv_sock_drops: datagrams the
#       kernel dropped because the receiver's socket buffer was full (loss the receiver caused);
#       start_to_verified_s: from the sender's start (hashing included) to "hash verified";
#       sender_wall_s: the sender's whole run; sender_extra_s: how long the sender ran on after
#       "hash verified"; vs_tcp_file: goodput / tcp_mbps
#   target name=... want=... got=... met=yes|no
# Exit status 0 when every case delivered the file intact (targets are reported, not enforced).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

size_arg=${1:-${LOOPBACK_SIZE:-1G}}
build=${BUILD_DIR:-build}
losses=${LOOPBACK_LOSSES:-0 1 5}
via=${LOOPBACK_VIA:-drop}
iperf_seconds=${IPERF_SECONDS:-4}
read -r -a extra_sender_args <<<"${SENDER_ARGS:-}"

die() { echo "loopback: $*" >&2; exit 2; }

case $size_arg in
  *[kK]) size=$((${size_arg%?} * 1024)) ;;
  *[mM]) size=$((${size_arg%?} * 1024 * 1024)) ;;
  *[gG]) size=$((${size_arg%?} * 1024 * 1024 * 1024)) ;;
  *) size=$size_arg ;;
esac
[[ $size =~ ^[0-9]+$ ]] && ((size > 0)) || die "bad size '$size_arg'"
[[ $via == drop || $via == linkem ]] || die "LOOPBACK_VIA must be drop or linkem, got '$via'"

bench_name=loopback
# shellcheck source=bench/common.sh
source bench/common.sh
find_programs "$build"
command -v iperf3 >/dev/null || die "iperf3 not found (scripts/setup.sh installs it)"
command -v python3 >/dev/null || die "python3 not found (scripts/setup.sh installs it)"
command -v nc >/dev/null || die "nc not found (scripts/setup.sh installs netcat-openbsd)"

work=$(mktemp -d /tmp/loopback.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/receiver.pid" ] && kill "$(cat "$work/receiver.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a program, waits for it at most DEADLINE seconds (then kills it), and writes
# "status user_s sys_s maxrss_kib" of that process alone to OUT. Its pid goes to PIDFILE.
# Usage: python3 -c "$measure" OUT PIDFILE DEADLINE PROGRAM ARGS...
measure='
import os, signal, sys, time
out, pidfile, deadline, argv = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
pid = os.fork()
if pid == 0:
    try:
        os.execv(argv[0], argv)
    finally:
        os._exit(127)
with open(pidfile, "w") as f:
    f.write(f"{pid}\n")
end = time.monotonic() + deadline
while True:
    got, status, ru = os.wait4(pid, os.WNOHANG)
    if got == pid:
        break
    if time.monotonic() > end:
        os.kill(pid, signal.SIGKILL)
        _, status, ru = os.wait4(pid, 0)
        break
    time.sleep(0.05)
code = os.waitstatus_to_exitcode(status)
code = code if code >= 0 else 128 - code
with open(out, "w") as f:
    f.write(f"{code} {ru.ru_utime:.3f} {ru.ru_stime:.3f} {ru.ru_maxrss}\n")
sys.exit(code)
'


# Datagrams the kernel dropped at the full receive buffer of the UDP socket bound to 127.0.0.1:PORT
# (NA once it is closed).
sock_drops() {
  local hex
  hex=$(printf '0100007F:%04X' "$1")
  awk -v a="$hex" '$2 == a { print $13; found = 1 } END { if (!found) print "NA" }' /proc/net/udp
}

# iperf3's receiver-side rate on loopback, MB/s.
udp_ceiling() {
  local port server_pid rate
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
  iperf3 -s -1 --forceflush -B 127.0.0.1 -p "$port" >"$work/iperf3-server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  await_in_log "$work/iperf3-server.log" 'Server listening' >/dev/null
  iperf3 -c 127.0.0.1 -p "$port" -u -l 1400 -b 0 -t "$iperf_seconds" -J >"$work/iperf3.json"
  wait "$server_pid" || true
  rate=$(python3 -c '
import json, sys
end = json.load(open(sys.argv[1]))["end"]
s = end.get("sum_received") or end["sum"]
bps = s["bits_per_second"]
if "sum_received" not in end:
    bps *= 1 - s.get("lost_percent", 0) / 100
print(f"{bps / 8 / 1e6:.1f}")' "$work/iperf3.json")
  echo "$rate"
}

# Seconds for the file through netcat over TCP on loopback into a file, synced to storage.
tcp_file_seconds() {
  local port t0 t1 server
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
  rm -f "$work/tcp.out"
  sh -c 'nc -l 127.0.0.1 "$1" >"$2" && sync -d "$2"' _ "$port" "$work/tcp.out" &
  server=$!
  pids+=("$server")
  # Bounded wait for the listener, then the client; the time runs from the client's start to
  # the synced file.
  for _ in $(seq 200); do
    ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && break
    sleep 0.01
  done
  t0=$(date +%s.%N)
  nc -N 127.0.0.1 "$port" <"$work/payload.bin"
  wait "$server"
  t1=$(date +%s.%N)
  rm -f "$work/tcp.out"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

echo "loopback: making a file of $size bytes" >&2
head -c "$size" /dev/urandom >"$work/payload.bin"
# Written back now, so that the first case does not pay for the write-back of its own input.
sync "$work/payload.bin"

echo "loopback: measuring the UDP ceiling with iperf3 (${iperf_seconds}s)" >&2
before=$(udp_ceiling)
echo "loopback: measuring the file over TCP with netcat and fdatasync" >&2
tcp_secs=$(tcp_file_seconds)

# An untimed first run at the first loss rate: the first process to touch a gigabyte of memory
# this machine has not used yet pays several times the CPU of every later one (the sandbox's
# first touch), which would make the first case measure the machine rather than the programs.
# LOOPBACK_WARMUP=0 leaves it out.
runs="$losses"
if [ "${LOOPBACK_WARMUP:-1}" != 0 ]; then runs="warmup $losses"; fi

all_ok=1
for run in $runs; do
  warmup=0
  loss=$run
  if [ "$run" = warmup ]; then
    warmup=1
    loss=${losses%% *}
  fi
  echo "loopback: $([ $warmup = 1 ] && echo "warm-up, untimed, " )case loss=${loss}% via $via" >&2
  prob=$(awk -v l="$loss" 'BEGIN { printf "%.4f", l / 100 }')
  rm -rf "$work/out" "$work"/*.log "$work/receiver.rusage" "$work/receiver.pid"

  python3 -c "$measure" "$work/receiver.rusage" "$work/receiver.pid" 900 \
    "$receiver_bin" -listen 127.0.0.1:0 -out "$work/out" 2>"$work/receiver.log" &
  rwrap=$!
  pids+=("$rwrap")
  rport=$(await_in_log "$work/receiver.log" 'listening on 127\.0\.0\.1:\K\d+')
  to=127.0.0.1:$rport

  sender_args=("${extra_sender_args[@]}")
  lwrap=
  if [ "$via" = linkem ]; then
    "$linkem_bin" -listen 127.0.0.1:0 -to "$to" -loss "$prob" -seed 1 -idle 30s \
      2>"$work/linkem.log" &
    lwrap=$!
    pids+=("$lwrap")
    to=127.0.0.1:$(await_in_log "$work/linkem.log" 'relaying 127\.0\.0\.1:\K\d+')
  elif [ "$loss" != 0 ]; then
    sender_args+=(-drop "$prob" -seed 1)
  fi

  sstatus=0
  ts0=$(date +%T.%6N)
  timeout 900 "$sender_bin" -to "$to" "${sender_args[@]}" "$work/payload.bin" \
    2>"$work/sender.log" || sstatus=$?
  ts1=$(date +%T.%6N)
  # The receiver lingers for 3 s after the close, longer than the sender's quiet period, so its
  # socket is still open here: the kernel's count of datagrams it dropped for a full receive
  # buffer says how much of the loss the receiver caused itself.
  sockdrops=$(sock_drops "$rport")
  rstatus=0
  wait "$rwrap" || rstatus=$?
  if [ -n "$lwrap" ]; then
    kill -TERM "$lwrap" 2>/dev/null || true
    wait "$lwrap" || true
  fi

  t0=$(grep -m1 -F '[receiver] SESSION_REQ from' "$work/receiver.log" | tod_seconds || true)
  t1=$(grep -m1 -F '[receiver] hash verified:' "$work/receiver.log" | tod_seconds || true)
  read -r _ utime stime maxrss <"$work/receiver.rusage" || true
  summary=$(grep -m1 -F '[sender] sent ' "$work/sender.log" || true)
  retrans=$(summary_count "$summary" retransmitted)
  parity=$(summary_count "$summary" 'parity shards sent')
  verified=no
  if [ "$sstatus" = 0 ] && [ "$rstatus" = 0 ] &&
    cmp -s "$work/payload.bin" "$work/out/payload.bin"; then
    verified=yes
  else
    all_ok=0
    { echo "loopback: case loss=${loss}% failed; logs:"; cat "$work"/*.log; } >&2
  fi
  if [ -n "${LOOPBACK_LOGS:-}" ]; then
    mkdir -p "$LOOPBACK_LOGS"
    for f in "$work"/*.log; do cp "$f" "$LOOPBACK_LOGS/loss${loss}.$(basename "$f")"; done
  fi
  if [ "$warmup" = 0 ]; then
    echo "$loss ${t0:-NA} ${t1:-NA} ${utime:-NA} ${stime:-NA} ${maxrss:-NA} $retrans $parity" \
      "$sockdrops $sstatus $rstatus $verified $(tod_seconds <<<"$ts0") $(tod_seconds <<<"$ts1")" \
      >>"$work/results"
  fi
  rm -rf "$work/out"
done

echo "loopback: measuring the UDP ceiling again" >&2
after=$(udp_ceiling)

python3 - "$work/results" "$before" "$after" "$size" "$via" "$tcp_secs" <<'PY'
import sys
results, before, after, size, via = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), \
    int(sys.argv[4]), sys.argv[5]
tcp_secs = float(sys.argv[6])
tcp_mbps = size / tcp_secs / 1e6
ceiling = max(before, after)
print(f"ceiling udp_mbps={ceiling:.1f} before_mbps={before:.1f} after_mbps={after:.1f}")
print(f"tcp_file tcp_mbps={tcp_mbps:.1f} seconds={tcp_secs:.3f}")
zero_mbps = None

def num(v):
    return None if v == "NA" else float(v)

def fmt(v, form):
    return "NA" if v is None else format(v, form)

targets = []
for line in open(results):
    (loss, t0, t1, ut, st, rss, retrans, parity, drops, sstatus, rstatus,
     verified, s0, s1) = line.split()
    t0, t1, ut, st, rss, s0, s1 = map(num, (t0, t1, ut, st, rss, s0, s1))
    secs = mbps = ratio = None
    if t0 is not None and t1 is not None:
        secs = (t1 - t0) % 86400  # across midnight
        if secs > 0:
            mbps = size / secs / 1e6
            ratio = mbps / ceiling
    cpu = None if ut is None else ut + st
    cpu_gib = None if cpu is None else cpu / (size / 2**30)
    wall = None if s0 is None or s1 is None else (s1 - s0) % 86400
    to_verified = None if s0 is None or t1 is None else (t1 - s0) % 86400
    extra = None if wall is None or to_verified is None else wall - to_verified
    vs_tcp = None if mbps is None else mbps / tcp_mbps
    rss_mib = None if rss is None else rss / 1024
    rss_ratio = None if rss is None else rss * 1024 / size
    print(f"case loss_pct={loss} via={via} size={size} seconds={fmt(secs, '.3f')}"
          f" goodput_mbps={fmt(mbps, '.1f')} ratio={fmt(ratio, '.3f')}"
          f" recv_cpu_s={fmt(cpu, '.2f')} recv_peak_rss_mib={fmt(rss_mib, '.1f')}"
          f" rss_per_size={fmt(rss_ratio, '.3f')} retransmitted={retrans} parity={parity}"
          f" recv_sock_drops={drops} sender_status={sstatus} receiver_status={rstatus}"
          f" verified={verified} start_to_verified_s={fmt(to_verified, '.3f')}"
          f" sender_wall_s={fmt(wall, '.3f')} sender_extra_s={fmt(extra, '.3f')}"
          f" recv_cpu_s_per_gib={fmt(cpu_gib, '.2f')} vs_tcp_file={fmt(vs_tcp, '.3f')}")

    def target(name, got, want, ok):
        met = "yes" if got is not None and ok(got) else "no"
        targets.append(f"target name={name} want={want} got={fmt(got, '.3f')} met={met}")

    if loss == "0":
        zero_mbps = mbps
        target("ratio_at_0pct", ratio, ">=0.8", lambda v: v >= 0.8)
        target("vs_tcp_file_at_0pct", vs_tcp, ">=1.0", lambda v: v >= 1.0)
    if loss == "5":
        target("ratio_at_5pct", ratio, ">=0.6", lambda v: v >= 0.6)
        if zero_mbps:
            target("vs_0pct_at_5pct", None if mbps is None else mbps / zero_mbps, ">=0.9",
                   lambda v: v >= 0.9)
    target(f"sender_extra_s_at_{loss}pct", extra, "<=0.2", lambda v: v <= 0.2)
    # The receiver gives back what it has written: its memory follows the transfer window.
    target(f"peak_rss_mib_at_{loss}pct", rss_mib, "<=128", lambda v: v <= 128)
print("\n".join(targets))
PY
[ "$all_ok" = 1 ]
