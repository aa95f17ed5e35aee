#!/usr/bin/env bash
# Fairness benchmark: how the sender shares a bottleneck, with itself and with TCP.
#
# Part "shared": two transfers of ours, started together, through one linkem bottleneck that
# both cross (one rate cap and one drop-tail queue of one bandwidth-delay product on the data
# direction, half the round trip added each way, no loss), at round trips of 10, 50 and 200 ms.
# Each file is sized so that a half share of the link takes SECONDS. It needs a linkem that
# relays several pairs through one bottleneck (-listen A,B -to X,Y); with an older one the part
# is reported as unsupported and skipped.
#
# Part "tcp": ours against one TCP flow (iperf3) in a private network namespace whose loopback
# has an MTU of 1500 and a token bucket of 400 Mbit/s (50 MB/s) with a 512 KiB queue in front of
# it, which every packet in either direction crosses. First TCP alone for SECONDS; then, per mode
# of the sender (the default one and, when `sender -h` lists it, a background one), ours alone,
# then ours and TCP started together, TCP running for SECONDS and our file sized so that a half
# share of the link takes SECONDS. Throughputs during the overlap come from counters sampled
# ten times a second: the bytes TCP's receiving end has taken in (ss) and the bytes our receiver
# has written to its file (its I/O counter), both goodput.
#
# Usage: bench/fair.sh [SECONDS]
#   SECONDS   how long each run is meant to last (default 10); the files are sized from it.
# Environment:
#   BUILD_DIR        build directory holding the programs (default: build)
#   FAIR_PARTS       parts to run, space-separated: shared, tcp (default: both)
#   FAIR_RTTS        round trips of the shared part in ms (default: "10 50 200")
#   FAIR_RATE        the shared part's bottleneck in bytes per second of UDP payload
#                    (default: 20000000)
#   FAIR_TCP_CC      TCP's congestion control in the tcp part (default: cubic; the machine's
#                    default here may be another)
#   FAIR_BACKGROUND_ARGS  sender options that select its background mode, when `sender -h` does
#                    not name it plainly (default: found in `sender -h`, a boolean option whose
#                    name or text says background or low priority)
#   FAIR_LOGS        a directory to keep each run's program logs in (default: not kept)
#   SENDER_ARGS      extra sender options for every run of ours (default: none)
#
# Output (standard output; progress goes to standard error), one record per line, key=value:
#   shared supported=no
#       linkem relays a single pair: the shared part was skipped
#   shared rtt_ms=... rate_mbps=... queue=... size=... flow1_seconds=... flow1_mbps=...
#          flow2_seconds=... flow2_mbps=... sum_share=... jain=... end_gap_s=...
#          aggregate_share=... queue_dropped=... verified=yes|no
#       flowN_seconds: from that sender's first log line to its receiver's "hash verified" line;
#       flowN_mbps = size / flowN_seconds (MB = 10^6 bytes); sum_share = (flow1 + flow2) / rate;
#       jain = (x1 + x2)² / (2 (x1² + x2²)); end_gap_s: between the two "hash verified" lines.
#       Both use each flow's whole run, so a flow that ends early and leaves the link to the other
#       still scores well on them: end_gap_s is the sharper sign of an unequal split.
#       aggregate_share: both files over the span from the first start to the last end, ÷ rate.
#       queue_dropped: datagrams linkem dropped at the full bottleneck queue (data direction)
#   tcp supported=no reason=...
#       the namespace, its qdisc or a tool was missing: the tcp part was skipped
#   tcp_alone cc=... mbps=... share=...
#       iperf3's received rate alone on the link; share = mbps / 50
#   mode name=background present=yes|no options=...
#       whether the sender has a background mode, and the options that select it (joined by
#       commas); without one only the default mode is measured
#   ours_alone mode=... size=... seconds=... mbps=... share=... verified=yes|no
#       our file alone on the link, timed as in the shared part; share = mbps / 50
#   against_tcp mode=... cc=... size=... overlap_s=... tcp_mbps=... ours_mbps=...
#               tcp_fair_share=... tcp_vs_alone=... jain=... ours_goodput_mbps=... verified=yes|no
#       overlap: from our sender's "accepted" line (its first data) to whichever of the two ended
#       first (TCP: its last byte received; ours: "hash verified"); tcp_mbps and ours_mbps over
#       the overlap; tcp_fair_share = tcp_mbps / 25; tcp_vs_alone = tcp_mbps / tcp_alone;
#       jain over the two; ours_goodput_mbps: size over our whole run, as for ours_alone
#   target name=... want=... got=... met=yes|no
#       shared, per round trip: jain ≥ 0.95 and sum_share ≥ 0.85. tcp, default mode:
#       tcp_fair_share ≥ 0.5; background mode: tcp_vs_alone ≥ 0.9 and ours_alone share ≥ 0.8
# Exit status 0 when every transfer that ran delivered the file intact (targets are reported,
# not enforced; a skipped part does not count), 2 when the benchmark could not run at all.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

seconds=${1:-10}
build=${BUILD_DIR:-build}
parts=${FAIR_PARTS:-shared tcp}
rtts=${FAIR_RTTS:-10 50 200}
shared_rate=${FAIR_RATE:-20000000}
tcp_cc=${FAIR_TCP_CC:-cubic}
read -r -a extra_sender_args <<<"${SENDER_ARGS:-}"

die() { echo "fair: $*" >&2; exit 2; }

[[ $seconds =~ ^[0-9]+$ ]] && ((seconds > 0)) || die "bad SECONDS '$seconds'"
[[ $shared_rate =~ ^[0-9]+$ ]] && ((shared_rate > 0)) || die "bad FAIR_RATE '$shared_rate'"
for p in $parts; do [[ $p == shared || $p == tcp ]] || die "unknown part '$p'"; done
for r in $rtts; do [[ $r =~ ^[0-9]+$ ]] && ((r > 0)) || die "bad round trip '$r'"; done

bench_name=fair
# shellcheck source=bench/common.sh
source bench/common.sh
find_programs "$build"
command -v python3 >/dev/null || die "python3 not found (scripts/setup.sh installs it)"

# The tcp part's link: tbf's rate counts whole frames, so neither flow gets all of it as payload.
tcp_link=50000000
tcp_qdisc="tbf rate 400mbit burst 64kb limit 512kb"
iperf_port=5201 # inside the private namespace only
# Long enough for a run that crawls, short enough that a stuck one does not hold the machine.
deadline=$((seconds * 20 + 60))

work=$(mktemp -d /tmp/fair.XXXXXX)
pids=()
netns=
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # Deleting the namespace takes its loopback and the qdisc with it.
  [ -n "$netns" ] && ip netns del "$netns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# Drops a reaped process from the ones the exit handler ends, so that it never signals a process
# that got the number later. Usage: forget PID
forget() {
  local p keep=()
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# Stops a process this script started. Usage: stop_pid PID
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}

# Waits for a process this script started; sets VAR to its exit status. Usage: reap PID VAR
reap() {
  local reap_status=0
  wait "$1" || reap_status=$?
  forget "$1"
  printf -v "$2" %s "$reap_status"
}

# Waits at most 30 s for a receiver to end by itself (after the close, or when its sender fell
# silent), then ends it; sets VAR to its exit status. Usage: reap_receiver PID VAR
reap_receiver() {
  timeout 30 tail --pid="$1" -f /dev/null || kill "$1" 2>/dev/null || true
  reap "$1" "$2"
}

keep_logs() {
  [ -n "${FAIR_LOGS:-}" ] || return 0
  mkdir -p "$FAIR_LOGS"
  local f
  for f in "$work"/*.log "$work"/*.samples "$work"/*.json; do
    [ -e "$f" ] && cp "$f" "$FAIR_LOGS/$1.$(basename "$f")"
  done
  return 0
}

first_tod() { grep -m1 -F "$2" "$1" 2>/dev/null | tod_seconds || true; }

make_file() {
  echo "fair: making a file of $2 bytes" >&2
  head -c "$2" /dev/urandom >"$1"
  sync "$1"
}

: >"$work/results"
all_ok=1

# ---------------------------------------------------------------------------------------------
# Part shared: two of ours through one linkem bottleneck.

run_shared() {
  local size=$((shared_rate * seconds / 2))
  local rtt
  for rtt in $rtts; do
    local half queue
    half=$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')
    queue=$((shared_rate * rtt / 1000))
    echo "fair: shared: rate=$shared_rate B/s rtt=${rtt}ms queue=$queue size=$size x 2" >&2
    rm -rf "$work"/out1 "$work"/out2 "$work"/*.log

    local r1 r2 rp1 rp2
    "$receiver_bin" -listen 127.0.0.1:0 -out "$work/out1" 2>"$work/receiver1.log" &
    r1=$!
    pids+=("$r1")
    "$receiver_bin" -listen 127.0.0.1:0 -out "$work/out2" 2>"$work/receiver2.log" &
    r2=$!
    pids+=("$r2")
    rp1=$(await_in_log "$work/receiver1.log" 'listening on 127\.0\.0\.1:\K\d+')
    rp2=$(await_in_log "$work/receiver2.log" 'listening on 127\.0\.0\.1:\K\d+')

    local lpid
    "$linkem_bin" -listen 127.0.0.1:0,127.0.0.1:0 -to "127.0.0.1:$rp1,127.0.0.1:$rp2" \
      -idle 30s -fwd "delay=${half}ms,rate=$shared_rate,queue=$queue" -rev "delay=${half}ms" \
      2>"$work/linkem.log" &
    lpid=$!
    pids+=("$lpid")
    # One "relaying" line per pair, in order; an older linkem rejects the list and exits.
    local lports=()
    for _ in $(seq 100); do
      mapfile -t lports < <(grep -oP 'relaying 127\.0\.0\.1:\K\d+' "$work/linkem.log" || true)
      ((${#lports[@]} >= 2)) && break
      kill -0 "$lpid" 2>/dev/null || break
      sleep 0.05
    done
    if ((${#lports[@]} < 2)); then
      {
        echo "fair: linkem does not relay two pairs through one bottleneck (-listen A,B -to X,Y);"
        echo "fair: skipping the shared part. linkem said:"
        sed 's/^/  /' "$work/linkem.log"
      } >&2
      stop_pid "$lpid"
      stop_pid "$r1"
      stop_pid "$r2"
      echo "shared_unsupported" >>"$work/results"
      return 0
    fi

    [ -e "$work/shared.bin" ] || make_file "$work/shared.bin" "$size"
    local s1 s2 st1 st2
    timeout "$deadline" "$sender_bin" -to "127.0.0.1:${lports[0]}" "${extra_sender_args[@]}" \
      -name flow1.bin "$work/shared.bin" 2>"$work/sender1.log" &
    s1=$!
    timeout "$deadline" "$sender_bin" -to "127.0.0.1:${lports[1]}" "${extra_sender_args[@]}" \
      -name flow2.bin "$work/shared.bin" 2>"$work/sender2.log" &
    s2=$!
    pids+=("$s1" "$s2")
    reap "$s1" st1
    reap "$s2" st2
    local rt1 rt2
    reap_receiver "$r1" rt1
    reap_receiver "$r2" rt2
    stop_pid "$lpid"

    local v1=no v2=no
    [ "$st1" = 0 ] && [ "$rt1" = 0 ] && cmp -s "$work/shared.bin" "$work/out1/flow1.bin" && v1=yes
    [ "$st2" = 0 ] && [ "$rt2" = 0 ] && cmp -s "$work/shared.bin" "$work/out2/flow2.bin" && v2=yes
    if [ "$v1$v2" != yesyes ]; then
      all_ok=0
      { echo "fair: shared rtt=${rtt}ms failed; last log lines:"; tail -n 5 "$work"/*.log; } >&2
    fi
    # Its final counts, summed over the lines it prints for this direction.
    local qdrop
    qdrop=$(grep -F '[linkem] forward:' "$work/linkem.log" | grep -oP 'queue-dropped=\K\d+' |
      awk '{ n += $1 } END { print NR ? n : "NA" }' || true)
    local a0 a1 b0 b1
    a0=$(first_tod "$work/sender1.log" '[sender] ')
    b0=$(first_tod "$work/sender2.log" '[sender] ')
    a1=$(first_tod "$work/receiver1.log" '[receiver] hash verified:')
    b1=$(first_tod "$work/receiver2.log" '[receiver] hash verified:')
    echo "shared $rtt $shared_rate $queue $size ${a0:-NA} ${a1:-NA} ${b0:-NA} ${b1:-NA} $qdrop" \
      "$v1 $v2" >>"$work/results"
    keep_logs "shared-rtt$rtt"
    rm -rf "$work"/out1 "$work"/out2
  done
  rm -f "$work/shared.bin"
}

# ---------------------------------------------------------------------------------------------
# Part tcp: ours against one TCP flow in a private namespace.

# The prefix that runs a command inside the namespace: a word list rather than a function, so
# that a command started in the background is the process $! names, not a subshell around it.
inns=()

# Samples, ten times a second until stopped, "time-of-day-seconds tcp_bytes ours_bytes" in the
# namespace: the bytes received by the iperf3 server's sockets and the bytes our receiver has
# written (its I/O counter: the file, which it writes in order, and its few log lines). Each
# keeps its last value once the socket or the process is gone.
sampler='
import datetime, re, subprocess, sys, time
out, port, receiver, limit = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
seen, written = {}, 0
end = time.monotonic() + limit
with open(out, "w") as f:
    while time.monotonic() < end:
        ss = subprocess.run(["ss", "-tinH", "( sport = :" + port + " )"],
                            capture_output=True, text=True).stdout
        peer = None
        for line in ss.splitlines():
            if not line.startswith((" ", "\t")):
                fields = line.split()
                peer = fields[-1] if fields else None
                continue
            m = re.search(r"bytes_received:(\d+)", line)
            if m and peer:
                seen[peer] = max(seen.get(peer, 0), int(m.group(1)))
        try:
            with open("/proc/" + receiver + "/io") as io:
                for l in io:
                    if l.startswith("wchar:"):
                        written = max(written, int(l.split()[1]))
        except OSError:
            pass
        t = datetime.datetime.now()
        tod = t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6
        f.write(f"{tod:.6f} {sum(seen.values())} {written}\n")
        f.flush()
        time.sleep(0.1)
'

# Why the tcp part cannot run here, or nothing.
tcp_blocker() {
  [ "$(id -u)" = 0 ] || { echo "not-root"; return; }
  local c
  for c in ip tc ss iperf3; do
    command -v "$c" >/dev/null || { echo "no-$c(apt-get-install-iproute2-iperf3)"; return; }
  done
}

# Makes the namespace and its bottleneck; on failure says what failed and returns 1.
setup_netns() {
  netns=fair.$$.$RANDOM
  local step
  for step in "ip netns add $netns" \
    "ip netns exec $netns ip link set lo up" \
    "ip netns exec $netns ip link set lo mtu 1500" \
    "ip netns exec $netns tc qdisc add dev lo root $tcp_qdisc"; do
    # shellcheck disable=SC2086 # each step is a plain word list
    if ! $step 2>"$work/netns.err"; then
      echo "fair: '$step' failed: $(tr '\n' ' ' <"$work/netns.err")" >&2
      [[ $step == "ip netns add"* ]] && netns=
      return 1
    fi
  done
  inns=(ip netns exec "$netns")
  echo "fair: namespace $netns: $("${inns[@]}" tc qdisc show dev lo | head -1)" >&2
}

# One iperf3 client run for SECONDS, printing JSON; the command, so that it can be run in the
# background as a process of its own.
tcp_client=(timeout $((seconds + 30)) iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$seconds"
  -C "$tcp_cc" -J)

# Our file alone on the link, or ours against TCP. Usage: ours_run MODE alone|tcp SENDER_OPTS...
ours_run() {
  local mode=$1 kind=$2
  shift 2
  local size=$((tcp_link * seconds / 2))
  rm -rf "$work/out" "$work"/*.log "$work"/*.samples "$work/tcp.json"
  local r rp
  "${inns[@]}" "$receiver_bin" -listen 127.0.0.1:0 -out "$work/out" 2>"$work/receiver.log" &
  r=$!
  pids+=("$r")
  rp=$(await_in_log "$work/receiver.log" 'listening on 127\.0\.0\.1:\K\d+')

  local smp c=
  "${inns[@]}" python3 -c "$sampler" "$work/run.samples" "$iperf_port" "$r" "$deadline" &
  smp=$!
  pids+=("$smp")
  await_in_log "$work/run.samples" '^\S+' >/dev/null

  local s st tst=0
  if [ "$kind" = tcp ]; then
    "${inns[@]}" "${tcp_client[@]}" >"$work/tcp.json" &
    c=$!
    pids+=("$c")
  fi
  "${inns[@]}" timeout "$deadline" "$sender_bin" -to "127.0.0.1:$rp" "${extra_sender_args[@]}" \
    "$@" "$work/tcp.bin" 2>"$work/sender.log" &
  s=$!
  pids+=("$s")
  reap "$s" st
  [ -n "$c" ] && reap "$c" tst
  local rt
  reap_receiver "$r" rt
  sleep 0.2 # one more sample after the end
  stop_pid "$smp"

  local v=no
  [ "$st" = 0 ] && [ "$rt" = 0 ] && cmp -s "$work/tcp.bin" "$work/out/tcp.bin" && v=yes
  if [ "$v" != yes ] || [ "$tst" != 0 ]; then
    all_ok=0
    { echo "fair: $kind run in mode $mode failed; last log lines:"
      tail -n 5 "$work"/*.log; } >&2
  fi
  local s0 sa s1
  s0=$(first_tod "$work/sender.log" '[sender] ')
  sa=$(first_tod "$work/sender.log" ' accepted')
  s1=$(first_tod "$work/receiver.log" '[receiver] hash verified:')
  if [ "$kind" = alone ]; then
    echo "ours_alone $mode $size ${s0:-NA} ${s1:-NA} $v" >>"$work/results"
  else
    cp "$work/run.samples" "$work/against-$mode.samples.keep"
    echo "against $mode $size ${s0:-NA} ${sa:-NA} ${s1:-NA} $v $work/against-$mode.samples.keep" \
      "$tcp_cc" >>"$work/results"
  fi
  keep_logs "tcp-$mode-$kind"
  rm -rf "$work/out"
}

# The sender options of its background mode, from FAIR_BACKGROUND_ARGS or its usage text; none
# when it has no such mode.
background_args() {
  if [ -n "${FAIR_BACKGROUND_ARGS:-}" ]; then
    echo "$FAIR_BACKGROUND_ARGS"
    return
  fi
  { "$sender_bin" -h 2>&1 || true; } | python3 -c '
import re, sys
# Go-style usage: "  -name [type]" then its text on lines indented by a tab.
opts, cur = [], None
for line in sys.stdin:
    m = re.match(r"^  -(\S+)(?: (\S+))?\s*$", line)
    if m:
        cur = [m.group(1), m.group(2), ""]
        opts.append(cur)
    elif cur and line.startswith("\t"):
        cur[2] += " " + line.strip()
want = re.compile(r"background|low[- ]?prio|scavenger", re.I)
for name, typ, text in opts:
    if typ is None and (want.search(name) or want.search(text)):
        print("-" + name)
        break
'
}

run_tcp() {
  local why
  why=$(tcp_blocker)
  if [ -n "$why" ]; then
    echo "fair: cannot run the tcp part: $why" >&2
    echo "tcp_unsupported $why" >>"$work/results"
    return 0
  fi
  if ! setup_netns; then
    echo "tcp_unsupported netns-or-tc-failed" >>"$work/results"
    return 0
  fi
  make_file "$work/tcp.bin" $((tcp_link * seconds / 2))

  local srv
  "${inns[@]}" iperf3 -s --forceflush -B 127.0.0.1 -p "$iperf_port" \
    >"$work/iperf3-server.log" 2>&1 &
  srv=$!
  pids+=("$srv")
  await_in_log "$work/iperf3-server.log" 'Server listening' >/dev/null

  echo "fair: tcp: TCP ($tcp_cc) alone for ${seconds}s" >&2
  "${inns[@]}" "${tcp_client[@]}" >"$work/tcp-alone.json" || true
  local alone
  alone=$(python3 -c '
import json, sys
try:
    r = json.load(open(sys.argv[1]))
    print(r["end"]["sum_received"]["bits_per_second"] / 8)
except (OSError, ValueError, KeyError):
    sys.exit(1)' "$work/tcp-alone.json") ||
    die "iperf3 alone failed: $(grep -oP '"error":\s*\K.*' "$work/tcp-alone.json" || true)"
  echo "tcp_alone $tcp_cc $alone" >>"$work/results"

  local bg
  read -r -a bg <<<"$(background_args)"
  local modes=default
  if ((${#bg[@]})); then
    modes="default background"
    echo "fair: background mode: ${bg[*]}" >&2
    echo "background $(IFS=,; echo "${bg[*]}")" >>"$work/results"
  else
    echo "fair: the sender lists no background mode" >&2
    echo "no_background" >>"$work/results"
  fi
  local mode args
  for mode in $modes; do
    args=()
    [ "$mode" = background ] && args=("${bg[@]}")
    echo "fair: tcp: ours ($mode) alone" >&2
    ours_run "$mode" alone "${args[@]}"
    echo "fair: tcp: ours ($mode) against TCP ($tcp_cc) for ${seconds}s" >&2
    ours_run "$mode" tcp "${args[@]}"
  done
  stop_pid "$srv"
  rm -f "$work/tcp.bin"
}

for p in $parts; do
  case $p in
    shared) run_shared ;;
    tcp) run_tcp ;;
  esac
done

python3 - "$work/results" "$tcp_link" <<'PY'
import sys

results, link = sys.argv[1], float(sys.argv[2])


def num(v):
    return None if v == "NA" else float(v)


def fmt(v, form):
    return "NA" if v is None else format(v, form)


def span(a, b):
    return None if a is None or b is None else (b - a) % 86400  # across midnight


def rate(size, secs):
    return size / secs if secs else None


def jain(x, y):
    if x is None or y is None or x + y <= 0:
        return None
    return (x + y) ** 2 / (2 * (x * x + y * y))


def at(samples, col, t):
    """The counter in column col at time t, linear between samples."""
    for (ta, *va), (tb, *vb) in zip(samples, samples[1:]):
        if ta <= t <= tb:
            f = 0 if tb == ta else (t - ta) / (tb - ta)
            return va[col] + f * (vb[col] - va[col])
    return None


targets = []


def target(name, got, want, ok):
    met = "yes" if got is not None and ok(got) else "no"
    targets.append(f"target name={name} want={want} got={fmt(got, '.3f')} met={met}")


tcp_alone = None
for line in open(results):
    f = line.split()
    kind = f[0]
    if kind == "shared_unsupported":
        print("shared supported=no")
    elif kind == "shared":
        rtt, rt, queue, size = f[1], float(f[2]), f[3], int(f[4])
        a0, a1, b0, b1 = map(num, f[5:9])
        qdrop, v1, v2 = f[9], f[10], f[11]
        sa, sb = span(a0, a1), span(b0, b1)
        xa, xb = rate(size, sa), rate(size, sb)
        both = xa is not None and xb is not None
        total = xa + xb if both else None
        sum_share = total / rt if both else None
        j = jain(xa, xb)
        gap = abs(a1 - b1) if a1 is not None and b1 is not None else None
        agg = None
        if None not in (a0, a1, b0, b1):
            agg = 2 * size / span(min(a0, b0), max(a1, b1)) / rt
        verified = "yes" if v1 == v2 == "yes" else "no"
        mb = lambda v: None if v is None else v / 1e6
        print(f"shared rtt_ms={rtt} rate_mbps={rt / 1e6:g} queue={queue} size={size}"
              f" flow1_seconds={fmt(sa, '.3f')} flow1_mbps={fmt(mb(xa), '.2f')}"
              f" flow2_seconds={fmt(sb, '.3f')} flow2_mbps={fmt(mb(xb), '.2f')}"
              f" sum_share={fmt(sum_share, '.3f')} jain={fmt(j, '.3f')} end_gap_s={fmt(gap, '.3f')}"
              f" aggregate_share={fmt(agg, '.3f')} queue_dropped={qdrop} verified={verified}")
        target(f"shared_rtt{rtt}_jain", j, ">=0.95", lambda v: v >= 0.95)
        target(f"shared_rtt{rtt}_sum_share", sum_share, ">=0.85", lambda v: v >= 0.85)
    elif kind == "tcp_unsupported":
        print(f"tcp supported=no reason={f[1]}")
    elif kind == "tcp_alone":
        tcp_alone = float(f[2])
        print(f"tcp_alone cc={f[1]} mbps={tcp_alone / 1e6:.2f} share={tcp_alone / link:.3f}")
    elif kind == "no_background":
        print("mode name=background present=no")
    elif kind == "background":
        print(f"mode name=background present=yes options={f[1]}")
    elif kind == "ours_alone":
        mode, size, s0, s1, v = f[1], int(f[2]), num(f[3]), num(f[4]), f[5]
        secs = span(s0, s1) if v == "yes" else None
        x = rate(size, secs)
        share = None if x is None else x / link
        print(f"ours_alone mode={mode} size={size} seconds={fmt(secs, '.3f')}"
              f" mbps={fmt(None if x is None else x / 1e6, '.2f')} share={fmt(share, '.3f')}"
              f" verified={v}")
        if mode == "background":
            target("ours_alone_share_background", share, ">=0.8", lambda v: v >= 0.8)
    elif kind == "against":
        mode, size, s0, sa, s1, v, path, cc = f[1], int(f[2]), num(f[3]), num(f[4]), \
            num(f[5]), f[6], f[7], f[8]
        samples = [tuple(map(float, l.split())) for l in open(path) if len(l.split()) == 3]
        tcp_end = None
        if samples:
            last = samples[-1][1]
            tcp_end = next((s[0] for s in samples if s[1] >= last), None)
        ours_end = s1 if v == "yes" else (samples[-1][0] if samples else None)
        t_a = sa
        t_b = None if tcp_end is None or ours_end is None else min(tcp_end, ours_end)
        overlap = tcp_x = ours_x = None
        if t_a is not None and t_b is not None and t_b > t_a:
            overlap = t_b - t_a
            ta_, tb_ = at(samples, 0, t_a), at(samples, 0, t_b)
            ua, ub = at(samples, 1, t_a), at(samples, 1, t_b)
            if None not in (ta_, tb_, ua, ub):
                tcp_x = (tb_ - ta_) / overlap
                ours_x = (ub - ua) / overlap
        fair = None if tcp_x is None else tcp_x / (link / 2)
        vs_alone = None if tcp_x is None or not tcp_alone else tcp_x / tcp_alone
        j = jain(tcp_x, ours_x)
        good = rate(size, span(s0, s1)) if v == "yes" else None
        mb = lambda v: None if v is None else v / 1e6
        print(f"against_tcp mode={mode} cc={cc} size={size} overlap_s={fmt(overlap, '.3f')}"
              f" tcp_mbps={fmt(mb(tcp_x), '.2f')} ours_mbps={fmt(mb(ours_x), '.2f')}"
              f" tcp_fair_share={fmt(fair, '.3f')} tcp_vs_alone={fmt(vs_alone, '.3f')}"
              f" jain={fmt(j, '.3f')} ours_goodput_mbps={fmt(mb(good), '.2f')} verified={v}")
        if mode == "default":
            target("tcp_fair_share_default", fair, ">=0.5", lambda v: v >= 0.5)
        else:
            target(f"tcp_vs_alone_{mode}", vs_alone, ">=0.9", lambda v: v >= 0.9)
if targets:
    print("\n".join(targets))
PY
[ "$all_ok" = 1 ]
