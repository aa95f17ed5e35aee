#!/usr/bin/env bash
# WAN benchmark: sends one generated file from the real sender to the real receiver through the
# linkem relay, which plays a long, lossy link, and prints one line per link profile.
#
# Each profile is a bottleneck rate in bytes per second of UDP payload, a round-trip time (half of
# it added in each direction), and a loss rate on the data direction (sender to receiver). The
# bottleneck sits on the data direction with a drop-tail queue of one bandwidth-delay product
# (rate × round-trip time); the heartbeats come back at no rate cap and without loss.
#
#   profile     rate (B/s)   RTT     loss   file
#   metro       50000000     10ms    0.1 %  SIZE
#   wan-1pct    50000000     50ms    1 %    SIZE
#   wan-2pct    50000000     100ms   2 %    SIZE
#   transcont   12500000     200ms   1 %    SIZE
#   sat-5pct    5000000      600ms   5 %    SIZE / 4
#
# Two more, run only when named in WAN_PROFILES: links a little slower than a rate start-up
# reaches by doubling (32 and 64 MB/s), where a round that nearly keeps up is taken as keeping
# up and the next doubling overflows the queue for a round.
#   wan-58        58000000   100ms   2 %    SIZE
#   transcont-29  29000000   200ms   1 %    SIZE
#
# Usage: bench/wan.sh [SIZE]
#   SIZE      file size in bytes, or with a suffix K, M, G (powers of 1024); default 128M.
# Environment:
#   BUILD_DIR     build directory holding the programs (default: build)
#   WAN_PROFILES  profiles to run, space-separated (default: the first five, in the order above)
#   WAN_SEED      seed of linkem's loss (default: 1)
#   WAN_REV       extra linkem settings for the reverse direction, e.g. "loss=0.05" to lose
#                 heartbeats too (default: none)
#   WAN_LOGS      a directory to keep each profile's program logs in (default: not kept)
#   SENDER_ARGS   extra sender options (default: none)
#
# Output (standard output; progress goes to standard error), one record per line, key=value:
#   profile name=... rate_mbps=... rtt_ms=... loss_pct=... size=... seconds=... goodput_mbps=...
#           ratio=... waste_pct=... retransmitted=... parity=... queue_dropped=... lost=...
#           sender_status=... receiver_status=... verified=yes|no
#       seconds: from the sender's first log line (its start) to the receiver's "hash verified"
#       line; goodput = size / seconds (MB = 10^6 bytes); ratio = goodput / ((1 − loss) × rate);
#       waste = datagrams sent beyond the file's chunk count (retransmitted chunks and parity
#       shards), as a share of that count; queue_dropped and lost: datagrams linkem dropped at the
#       full bottleneck queue and by its random loss
#   target name=... want=... got=... met=yes|no
#       per profile: ratio ≥ 0.85 and waste ≤ 1.5 × loss + 2 %
# Exit status 0 when every profile delivered the file intact (targets are reported, not enforced).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

size_arg=${1:-128M}
build=${BUILD_DIR:-build}
profiles=${WAN_PROFILES:-metro wan-1pct wan-2pct transcont sat-5pct}
seed=${WAN_SEED:-1}
rev_extra=${WAN_REV:-}
read -r -a extra_sender_args <<<"${SENDER_ARGS:-}"

die() { echo "wan: $*" >&2; exit 2; }

case $size_arg in
  *[kK]) size=$((${size_arg%?} * 1024)) ;;
  *[mM]) size=$((${size_arg%?} * 1024 * 1024)) ;;
  *[gG]) size=$((${size_arg%?} * 1024 * 1024 * 1024)) ;;
  *) size=$size_arg ;;
esac
[[ $size =~ ^[0-9]+$ ]] && ((size > 0)) || die "bad size '$size_arg'"

# name rate_bytes_per_s rtt_ms loss_fraction size_divisor
profile_settings() {
  case $1 in
    metro) echo "50000000 10 0.001 1" ;;
    wan-1pct) echo "50000000 50 0.01 1" ;;
    wan-2pct) echo "50000000 100 0.02 1" ;;
    transcont) echo "12500000 200 0.01 1" ;;
    sat-5pct) echo "5000000 600 0.05 4" ;;
    wan-58) echo "58000000 100 0.02 1" ;;
    transcont-29) echo "29000000 200 0.01 1" ;;
    *) return 1 ;;
  esac
}
for p in $profiles; do profile_settings "$p" >/dev/null || die "unknown profile '$p'"; done

receiver_bin=$build/cmd/receiver/receiver
sender_bin=$build/cmd/sender/sender
linkem_bin=$build/tools/linkem/linkem
for b in "$receiver_bin" "$sender_bin" "$linkem_bin"; do
  [ -x "$b" ] || die "$b not found: build first (scripts/setup.sh)"
done
command -v python3 >/dev/null || die "python3 not found (scripts/setup.sh installs it)"

work=$(mktemp -d /tmp/wan.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bench_name=wan
# shellcheck source=bench/common.sh
source bench/common.sh

echo "wan: making a file of $size bytes" >&2
head -c "$size" /dev/urandom >"$work/full.bin"
sync "$work/full.bin"

all_ok=1
: >"$work/results"
for name in $profiles; do
  read -r rate rtt loss div < <(profile_settings "$name")
  psize=$((size / div))
  if [ "$div" = 1 ]; then
    ln -f "$work/full.bin" "$work/payload.bin"
  else
    head -c "$psize" "$work/full.bin" >"$work/payload.bin"
  fi
  half_ms=$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')
  queue=$(awk -v r="$rate" -v t="$rtt" 'BEGIN { printf "%d", r * t / 1000 }')
  echo "wan: profile $name: rate=$rate B/s rtt=${rtt}ms loss=$loss queue=$queue size=$psize" >&2
  rm -rf "$work/out" "$work"/*.log

  "$receiver_bin" -listen 127.0.0.1:0 -out "$work/out" 2>"$work/receiver.log" &
  rpid=$!
  pids+=("$rpid")
  rport=$(await_in_log "$work/receiver.log" 'listening on 127\.0\.0\.1:\K\d+')

  rev="delay=${half_ms}ms"
  [ -n "$rev_extra" ] && rev="$rev,$rev_extra"
  "$linkem_bin" -listen 127.0.0.1:0 -to "127.0.0.1:$rport" -seed "$seed" -idle 30s \
    -fwd "loss=$loss,delay=${half_ms}ms,rate=$rate,queue=$queue" -rev "$rev" \
    2>"$work/linkem.log" &
  lpid=$!
  pids+=("$lpid")
  lport=$(await_in_log "$work/linkem.log" 'relaying 127\.0\.0\.1:\K\d+')

  sstatus=0
  timeout 600 "$sender_bin" -to "127.0.0.1:$lport" "${extra_sender_args[@]}" \
    "$work/payload.bin" 2>"$work/sender.log" || sstatus=$?
  rstatus=0
  # The receiver ends by itself: after the close, or 5 s after the sender fell silent.
  timeout 30 tail --pid="$rpid" -f /dev/null || kill "$rpid" 2>/dev/null || true
  wait "$rpid" || rstatus=$?
  kill -TERM "$lpid" 2>/dev/null || true
  wait "$lpid" || true

  t0=$(grep -m1 -F '[sender] ' "$work/sender.log" | tod_seconds || true)
  t1=$(grep -m1 -F '[receiver] hash verified:' "$work/receiver.log" | tod_seconds || true)
  summary=$(grep -m1 -F '[sender] sent ' "$work/sender.log" || true)
  chunks=$(summary_count "$summary" chunks)
  retrans=$(summary_count "$summary" retransmitted)
  parity=$(summary_count "$summary" 'parity shards sent')
  fwd=$(grep -F '[linkem] forward:' "$work/linkem.log" | tail -1 || true)
  qdrop=$(grep -oP 'queue-dropped=\K\d+' <<<"$fwd" || echo NA)
  lost=$(grep -oP ' lost=\K\d+' <<<"$fwd" || echo NA)
  verified=no
  if [ "$sstatus" = 0 ] && [ "$rstatus" = 0 ] &&
    cmp -s "$work/payload.bin" "$work/out/payload.bin"; then
    verified=yes
  else
    all_ok=0
    { echo "wan: profile $name failed; last log lines:"; tail -n 5 "$work"/*.log; } >&2
  fi
  if [ -n "${WAN_LOGS:-}" ]; then
    mkdir -p "$WAN_LOGS"
    for f in "$work"/*.log; do cp "$f" "$WAN_LOGS/$name.$(basename "$f")"; done
  fi
  echo "$name $rate $rtt $loss $psize ${t0:-NA} ${t1:-NA} $chunks $retrans $parity $qdrop $lost" \
    "$sstatus $rstatus $verified" >>"$work/results"
  rm -rf "$work/out" "$work/payload.bin"
done

python3 - "$work/results" <<'PY'
import sys

def num(v):
    return None if v == "NA" else float(v)

def fmt(v, form):
    return "NA" if v is None else format(v, form)

targets = []
for line in open(sys.argv[1]):
    (name, rate, rtt, loss, size, t0, t1, chunks, retrans, parity, qdrop, lost, sstatus,
     rstatus, verified) = line.split()
    rate, loss, size = float(rate), float(loss), int(size)
    t0, t1, chunks, retrans, parity = map(num, (t0, t1, chunks, retrans, parity))
    secs = mbps = ratio = waste = None
    if verified == "yes" and t0 is not None and t1 is not None:
        secs = (t1 - t0) % 86400  # across midnight
        if secs > 0:
            mbps = size / secs / 1e6
            ratio = size / secs / ((1 - loss) * rate)
    if chunks and retrans is not None and parity is not None:
        waste = (retrans + parity) / chunks * 100
    print(f"profile name={name} rate_mbps={rate / 1e6:g} rtt_ms={rtt} loss_pct={loss * 100:g}"
          f" size={size} seconds={fmt(secs, '.3f')} goodput_mbps={fmt(mbps, '.2f')}"
          f" ratio={fmt(ratio, '.3f')} waste_pct={fmt(waste, '.1f')}"
          f" retransmitted={fmt(retrans, '.0f')} parity={fmt(parity, '.0f')}"
          f" queue_dropped={qdrop} lost={lost} sender_status={sstatus}"
          f" receiver_status={rstatus} verified={verified}")
    ok_ratio = "yes" if ratio is not None and ratio >= 0.85 else "no"
    want_waste = 1.5 * loss * 100 + 2
    ok_waste = "yes" if waste is not None and verified == "yes" and waste <= want_waste else "no"
    targets.append(f"target name={name}_ratio want=>=0.85 got={fmt(ratio, '.3f')} met={ok_ratio}")
    targets.append(f"target name={name}_waste want=<={want_waste:.2f}% got={fmt(waste, '.1f')}%"
                   f" met={ok_waste}")
print("\n".join(targets))
PY
[ "$all_ok" = 1 ]
