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
# Sweep mode (WAN_SWEEP=N) runs N links drawn at random instead of the profiles, each run as a
# profile is (bottleneck on the data direction, half the RTT added each way). Five profiles say
# little about the links in between; a sweep finds the corners where the rate control or the
# loss recovery falls over. The draw is python3's Mersenne Twister seeded with WAN_SWEEP_SEED and
# its values are rounded, so a seed gives the same links on any machine, and link i is the same
# whatever N is (every link takes the same ten draws). Each link:
#   rate       2 to 100 MB/s, log-uniform
#   RTT        2 to 600 ms, log-uniform
#   loss       data direction: none (1/4); independent, 0.1 to 5 % log-uniform (1/2); bursts (1/4):
#              Gilbert-Elliott with burst-exit=0.25 and burst-loss=1 (bursts of 4 datagrams on
#              average) and burst-enter set so that the stationary loss is a mean of 0.5 to 3 %,
#              log-uniform
#   queue      1/4, 1/2, 1 or 2 bandwidth-delay products, at least 64 KiB
#   feedback   a third of the links also lose 0.5 to 5 % (log-uniform) of the reverse direction
#   reorder    a fifth hold back 1 % of the data datagrams (linkem's reorder=0.01)
#   placement  the loss before or after the rate cap, half each, when linkem has loss-after-cap;
#              a linkem without it puts all loss before the cap (loss_place=before-only)
#   file       rate × 10 s, at least 8 MiB and at most 128 MiB (or WAN_SWEEP_MAX_SIZE)
# A link that has not finished after 10 × its ideal time (size / ((1 − loss) × rate)) + 30 s is
# stopped and counts as failed.
#
# Usage: bench/wan.sh [SIZE]
#        WAN_SWEEP=N [WAN_SWEEP_SEED=S] [WAN_SWEEP_MAX_SIZE=SIZE] bench/wan.sh
#   SIZE      file size in bytes, or with a suffix K, M, G (powers of 1024); default 128M.
#             Not taken in sweep mode, where each link's size is drawn.
# Environment:
#   BUILD_DIR     build directory holding the programs (default: build)
#   WAN_PROFILES  profiles to run, space-separated (default: the first five, in the order above)
#   WAN_SEED      seed of linkem's loss (default: 1); a sweep draws one per link instead
#   WAN_REV       extra linkem settings for the reverse direction, e.g. "loss=0.05" to lose
#                 heartbeats too (default: none)
#   WAN_LOGS      a directory to keep each profile's program logs in (default: not kept)
#   SENDER_ARGS   extra sender options (default: none)
#   WAN_SWEEP           number of links to draw and run; sweep mode when set
#   WAN_SWEEP_SEED      seed of the draw, a non-negative integer (default: 1)
#   WAN_SWEEP_MAX_SIZE  cap on every link's file, for quick checks, as SIZE (default: 128M)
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
# In sweep mode, instead:
#   link index=... rate_mbps=... rtt_ms=... loss_model=none|independent|burst loss_pct=...
#        fb_loss_pct=... reorder_pct=... queue_bdp=... queue=... loss_place=before|after|
#        before-only|na linkem_seed=... size=... timeout_s=... seconds=... goodput_mbps=...
#        ratio=... waste_pct=... waste_met=yes|no retransmitted=... parity=... queue_dropped=...
#        lost=... sender_status=... receiver_status=... verified=yes|no
#       as for a profile; loss_pct is the data direction's mean loss (the ratio's loss),
#       fb_loss_pct the reverse direction's; waste_met: verified and waste ≤ 1.5 × loss + 3 %;
#       sender_status 124 is the link's timeout
#   summary links=... verified=... failed=... ratio_median=... ratio_p10=... ratio_worst=...
#           waste_median_pct=... waste_p90_pct=... waste_worst_pct=... waste_met=...
#           waste_met_p90=... loss_after_cap=yes|no seed=...
#       ratios over all links, a failed link's as 0; wastes over the links whose sender reported
#       them; percentiles interpolate between ranks; waste_met and waste_met_p90: links verified
#       with waste ≤ 1.5 × loss + 3 % and ≤ 2 × loss + 6 %
#   target name=sweep_... want=... got=... met=yes|no
#       ratio median ≥ 0.90, 10th percentile ≥ 0.75, worst ≥ 0.50; waste ≤ 1.5 × loss + 3 % on
#       at least half the links and ≤ 2 × loss + 6 % on at least 90 % of them (got: how many
#       did), worst ≤ 25 % (not met while a link's sender reported no waste)
# Exit status 0 when every profile or link delivered the file intact (targets are reported, not
# enforced).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
profiles=${WAN_PROFILES:-metro wan-1pct wan-2pct transcont sat-5pct}
seed=${WAN_SEED:-1}
rev_extra=${WAN_REV:-}
sweep=${WAN_SWEEP:-}
read -r -a extra_sender_args <<<"${SENDER_ARGS:-}"

die() { echo "wan: $*" >&2; exit 2; }

# Bytes in a size given as a number with an optional K, M or G suffix.
to_bytes() {
  local n
  case $1 in
    *[kK]) n=$((${1%?} * 1024)) ;;
    *[mM]) n=$((${1%?} * 1024 * 1024)) ;;
    *[gG]) n=$((${1%?} * 1024 * 1024 * 1024)) ;;
    *) n=$1 ;;
  esac
  if ! [[ $n =~ ^[0-9]+$ ]] || ((10#$n == 0)); then die "bad size '$1'"; fi
  echo "$n"
}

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

if [ -n "$sweep" ]; then
  if ! [[ $sweep =~ ^[0-9]+$ ]] || ((10#$sweep == 0)); then
    die "bad WAN_SWEEP '$sweep': want a number of links"
  fi
  (($# == 0)) || die "a sweep draws each link's file size; cap it with WAN_SWEEP_MAX_SIZE"
  sweep_seed=${WAN_SWEEP_SEED:-1}
  [[ $sweep_seed =~ ^[0-9]+$ ]] || die "bad WAN_SWEEP_SEED '$sweep_seed': want an integer ≥ 0"
  max_size=$(to_bytes "${WAN_SWEEP_MAX_SIZE:-128M}")
else
  size=$(to_bytes "${1:-128M}")
  for p in $profiles; do profile_settings "$p" >/dev/null || die "unknown profile '$p'"; done
fi

bench_name=wan
# shellcheck source=bench/common.sh
source bench/common.sh
find_programs "$build"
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


make_file() {
  echo "wan: making a file of $1 bytes" >&2
  head -c "$1" /dev/urandom >"$work/full.bin"
  sync "$work/full.bin"
}

# A hard link when the whole file is wanted, to spare a copy of up to 128 MiB.
make_payload() {
  if [ "$1" = "$(stat -c %s "$work/full.bin")" ]; then
    ln -f "$work/full.bin" "$work/payload.bin"
  else
    head -c "$1" "$work/full.bin" >"$work/payload.bin"
  fi
}

# Sends $work/payload.bin through linkem and appends the transfer's record to $work/results.
#   run_link KIND NAME RATE RTT_MS LOSS FWD REV LINKEM_SEED TIMEOUT_S
# LOSS is the data direction's mean loss, for the ratio only; the loss itself, the queue and any
# other impairment are in FWD and REV (linkem settings, possibly empty), to which this adds the
# delay and the rate cap.
all_ok=1
: >"$work/results"
run_link() {
  local kind=$1 name=$2 rate=$3 rtt=$4 loss=$5 fwd_extra=$6 rev_link=$7 lseed=$8 limit=$9
  local psize half_ms fwd rev rpid rport lpid lport sstatus rstatus t0 t1 summary chunks retrans
  local parity fwdstats qdrop lost verified f
  psize=$(stat -c %s "$work/payload.bin")
  half_ms=$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')
  rm -rf "$work/out" "$work"/*.log

  "$receiver_bin" -listen 127.0.0.1:0 -out "$work/out" 2>"$work/receiver.log" &
  rpid=$!
  pids+=("$rpid")
  rport=$(await_in_log "$work/receiver.log" 'listening on 127\.0\.0\.1:\K\d+')

  fwd="delay=${half_ms}ms,rate=$rate"
  [ -n "$fwd_extra" ] && fwd="$fwd,$fwd_extra"
  rev="delay=${half_ms}ms"
  [ -n "$rev_link" ] && rev="$rev,$rev_link"
  [ -n "$rev_extra" ] && rev="$rev,$rev_extra"
  "$linkem_bin" -listen 127.0.0.1:0 -to "127.0.0.1:$rport" -seed "$lseed" -idle 30s \
    -fwd "$fwd" -rev "$rev" 2>"$work/linkem.log" &
  lpid=$!
  pids+=("$lpid")
  lport=$(await_in_log "$work/linkem.log" 'relaying 127\.0\.0\.1:\K\d+')

  sstatus=0
  timeout -k 10 "$limit" "$sender_bin" -to "127.0.0.1:$lport" "${extra_sender_args[@]}" \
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
  fwdstats=$(grep -F '[linkem] forward:' "$work/linkem.log" | tail -1 || true)
  qdrop=$(grep -oP 'queue-dropped=\K\d+' <<<"$fwdstats" || echo NA)
  lost=$(grep -oP ' lost=\K\d+' <<<"$fwdstats" || echo NA)
  verified=no
  if [ "$sstatus" = 0 ] && [ "$rstatus" = 0 ] &&
    cmp -s "$work/payload.bin" "$work/out/payload.bin"; then
    verified=yes
  else
    all_ok=0
    { echo "wan: $kind $name failed; last log lines:"; tail -n 5 "$work"/*.log; } >&2
  fi
  if [ -n "${WAN_LOGS:-}" ]; then
    mkdir -p "$WAN_LOGS"
    for f in "$work"/*.log; do cp "$f" "$WAN_LOGS/$name.$(basename "$f")"; done
  fi
  echo "$name $rate $rtt $loss $psize ${t0:-NA} ${t1:-NA} $chunks $retrans $parity $qdrop $lost" \
    "$sstatus $rstatus $verified" >>"$work/results"
  rm -rf "$work/out" "$work/payload.bin"
}

# One line per link: index rate rtt_ms model mean_loss fb_loss reorder queue_bdp queue place
# linkem_seed size timeout_s fwd rev, with "-" for empty settings.
draw_links() {
  python3 - "$@" <<'PY'
import math
import random
import sys

n, seed, cap, after_ok = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "yes"
MIB = 1 << 20
rng = random.Random(seed)

def logu(lo, hi, u):
    return lo * (hi / lo) ** u

# Rounded so that a last-bit difference between two machines' pow cannot change a link.
def sig(x, digits):
    return float(f"{x:.{digits}g}")

for i in range(1, n + 1):
    u = [rng.random() for _ in range(10)]
    rate = int(sig(logu(2e6, 100e6, u[0]), 4))
    rtt = round(logu(2, 600, u[1]), 1)
    model = "none" if u[2] < 0.25 else "independent" if u[2] < 0.75 else "burst"
    fwd = []
    loss = 0.0
    if model == "independent":
        loss = sig(logu(0.001, 0.05, u[3]), 3)
        fwd.append(f"loss={loss:g}")
    elif model == "burst":
        loss = sig(logu(0.005, 0.03, u[3]), 3)
        # Stationary share of the bad state, enter / (enter + exit), is the mean loss.
        enter = sig(loss * 0.25 / (1 - loss), 4)
        fwd.append(f"burst-enter={enter:g},burst-exit=0.25,burst-loss=1")
    bdps = (0.25, 0.5, 1, 2)[min(3, int(u[4] * 4))]
    queue = max(64 * 1024, int(rate * rtt / 1000 * bdps))
    fwd.append(f"queue={queue}")
    fb = sig(logu(0.005, 0.05, u[6]), 3) if u[5] < 1 / 3 else 0.0
    reorder = 0.01 if u[7] < 0.2 else 0.0
    if reorder:
        fwd.append(f"reorder={reorder:g}")
    place = "before" if u[8] < 0.5 else "after"
    if model == "none":
        place = "na"
    elif not after_ok:
        place = "before-only"
    elif place == "after":
        fwd.append("loss-after-cap=true")
    lseed = 1 + int(u[9] * (2**31 - 1))
    size = min(cap, max(8 * MIB, min(128 * MIB, rate * 10)))
    limit = math.ceil(10 * size / ((1 - loss) * rate) + 30)
    rev = f"loss={fb:g}" if fb else "-"
    print(i, rate, f"{rtt:g}", model, f"{loss:g}", f"{fb:g}", f"{reorder:g}", f"{bdps:g}", queue,
          place, lseed, size, limit, ",".join(fwd), rev)
PY
}

# The lines on standard output, from $work/results (and in a sweep, $work/links).
report() {
  python3 - "$@" <<'PY'
import math
import sys

def num(v):
    return None if v == "NA" else float(v)

def fmt(v, form):
    return "NA" if v is None else format(v, form)

def record(line):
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
    measured = (f"size={size} seconds={fmt(secs, '.3f')} goodput_mbps={fmt(mbps, '.2f')}"
                f" ratio={fmt(ratio, '.3f')} waste_pct={fmt(waste, '.1f')}")
    counts = (f"retransmitted={fmt(retrans, '.0f')} parity={fmt(parity, '.0f')}"
              f" queue_dropped={qdrop} lost={lost} sender_status={sstatus}"
              f" receiver_status={rstatus} verified={verified}")
    return dict(name=name, rate=rate, rtt=rtt, loss=loss, ratio=ratio, waste=waste,
                verified=verified == "yes", measured=measured, counts=counts)

def profiles(results):
    targets = []
    for line in open(results):
        r = record(line)
        name, loss, ratio, waste = r["name"], r["loss"], r["ratio"], r["waste"]
        print(f"profile name={name} rate_mbps={r['rate'] / 1e6:g} rtt_ms={r['rtt']}"
              f" loss_pct={loss * 100:g} {r['measured']} {r['counts']}")
        ok_ratio = "yes" if ratio is not None and ratio >= 0.85 else "no"
        want_waste = 1.5 * loss * 100 + 2
        ok_waste = "yes" if waste is not None and r["verified"] and waste <= want_waste else "no"
        targets.append(f"target name={name}_ratio want=>=0.85 got={fmt(ratio, '.3f')} met={ok_ratio}")
        targets.append(f"target name={name}_waste want=<={want_waste:.2f}% got={fmt(waste, '.1f')}%"
                       f" met={ok_waste}")
    print("\n".join(targets))

# Linear between the closest ranks, as numpy's default.
def quantile(xs, q):
    if not xs:
        return None
    s = sorted(xs)
    h = (len(s) - 1) * q
    lo = math.floor(h)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (h - lo) * (s[hi] - s[lo])

def yes(b):
    return "yes" if b else "no"

def sweep(results, links, after_ok, seed):
    recs = [record(line) for line in open(results)]
    ratios, wastes, met, met90 = [], [], 0, 0
    for lk, r in zip((line.split() for line in open(links)), recs):
        (index, _, rtt, model, loss, fb, reorder, bdps, queue, place, lseed, _, limit, _,
         _) = lk
        waste = r["waste"]
        ok = r["verified"] and waste is not None and waste <= 1.5 * r["loss"] * 100 + 3
        met += ok
        met90 += r["verified"] and waste is not None and waste <= 2 * r["loss"] * 100 + 6
        ratios.append(r["ratio"] if r["verified"] and r["ratio"] is not None else 0.0)
        if waste is not None:
            wastes.append(waste)
        print(f"link index={index} rate_mbps={r['rate'] / 1e6:g} rtt_ms={rtt} loss_model={model}"
              f" loss_pct={float(loss) * 100:g} fb_loss_pct={float(fb) * 100:g}"
              f" reorder_pct={float(reorder) * 100:g} queue_bdp={bdps} queue={queue}"
              f" loss_place={place} linkem_seed={lseed} timeout_s={limit} {r['measured']}"
              f" waste_met={yes(ok)} {r['counts']}")
    n = len(recs)
    good = sum(r["verified"] for r in recs)
    rmed, r10, rworst = quantile(ratios, 0.5), quantile(ratios, 0.1), min(ratios, default=None)
    wmed, w90, wworst = quantile(wastes, 0.5), quantile(wastes, 0.9), max(wastes, default=None)
    print(f"summary links={n} verified={good} failed={n - good} ratio_median={fmt(rmed, '.3f')}"
          f" ratio_p10={fmt(r10, '.3f')} ratio_worst={fmt(rworst, '.3f')}"
          f" waste_median_pct={fmt(wmed, '.1f')} waste_p90_pct={fmt(w90, '.1f')}"
          f" waste_worst_pct={fmt(wworst, '.1f')} waste_met={met} waste_met_p90={met90}"
          f" loss_after_cap={after_ok} seed={seed}")
    for what, want, got in (("median", 0.90, rmed), ("p10", 0.75, r10), ("worst", 0.50, rworst)):
        print(f"target name=sweep_ratio_{what} want=>={want:.2f} got={fmt(got, '.3f')}"
              f" met={yes(got is not None and got >= want)}")
    print(f"target name=sweep_waste_median want=<=1.5*loss+3%_on_half got={met}/{n}"
          f" met={yes(n > 0 and met >= n / 2)}")
    print(f"target name=sweep_waste_p90 want=<=2*loss+6%_on_90% got={met90}/{n}"
          f" met={yes(n > 0 and met90 >= 0.9 * n)}")
    print(f"target name=sweep_waste_worst want=<=25% got={fmt(wworst, '.1f')}%"
          f" met={yes(len(wastes) == n and wworst is not None and wworst <= 25)}")

if sys.argv[1] == "profiles":
    profiles(sys.argv[2])
else:
    sweep(*sys.argv[2:])
PY
}

if [ -z "$sweep" ]; then
  make_file "$size"
  for name in $profiles; do
    read -r rate rtt loss div < <(profile_settings "$name")
    make_payload $((size / div))
    queue=$(awk -v r="$rate" -v t="$rtt" 'BEGIN { printf "%d", r * t / 1000 }')
    echo "wan: profile $name: rate=$rate B/s rtt=${rtt}ms loss=$loss queue=$queue" \
      "size=$((size / div))" >&2
    run_link profile "$name" "$rate" "$rtt" "$loss" "loss=$loss,queue=$queue" "" "$seed" 600
  done
  report profiles "$work/results"
  [ "$all_ok" = 1 ]
  exit
fi

# A linkem without loss-after-cap rejects the setting; with it, all loss stays before the cap.
after_ok=no
linkem_help=$("$linkem_bin" -h 2>&1 || true)
[[ $linkem_help == *loss-after-cap* ]] && after_ok=yes
draw_links "$sweep" "$sweep_seed" "$max_size" "$after_ok" >"$work/links"
echo "wan: sweep of $sweep links, seed $sweep_seed, loss after the cap possible: $after_ok" >&2
make_file "$(awk 'BEGIN { m = 0 } $12 > m { m = $12 } END { print m }' "$work/links")"
while read -r i rate rtt model loss fb reorder bdps queue place lseed lsize limit fwd rev; do
  [ "$rev" = - ] && rev=
  make_payload "$lsize"
  echo "wan: link $i/$sweep: rate=$rate B/s rtt=${rtt}ms loss=$model:$loss feedback_loss=$fb" \
    "reorder=$reorder queue=$queue (${bdps} BDP) loss_place=$place size=$lsize" \
    "timeout=${limit}s" >&2
  run_link sweep "link-$i" "$rate" "$rtt" "$loss" "$fwd" "$rev" "$lseed" "$limit" </dev/null
done <"$work/links"
report sweep "$work/results" "$work/links" "$after_ok" "$sweep_seed"
[ "$all_ok" = 1 ]
