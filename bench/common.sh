# Helpers shared by the end-to-end benchmark scripts; sourced, not run. The script sets
# bench_name (for messages) before sourcing.

# Sets receiver_bin, sender_bin and linkem_bin to the programs in the build folder $1, and ends the
# script through its die unless all three are built.
find_programs() {
  receiver_bin=$1/cmd/receiver/receiver
  sender_bin=$1/cmd/sender/sender
  linkem_bin=$1/tools/linkem/linkem
  local b
  for b in "$receiver_bin" "$sender_bin" "$linkem_bin"; do
    [ -x "$b" ] || die "$b not found: build first (scripts/setup.sh)"
  done
}

# Prints the first group of the first match of a Perl regex in FILE, waiting at most 10 s for it.
await_in_log() {
  local file=$1 re=$2 v
  for _ in $(seq 200); do
    v=$(grep -oP "$re" "$file" 2>/dev/null | head -1 || true)
    [ -n "$v" ] && { echo "$v"; return 0; }
    sleep 0.05
  done
  echo "$bench_name: nothing matching '$re' in $file:" >&2
  cat "$file" >&2 || true
  return 1
}

# Seconds since midnight of a log line's time-of-day prefix (HH:MM:SS.micro).
tod_seconds() { awk -F'[:. ]' '{ printf "%.6f\n", $1 * 3600 + $2 * 60 + $3 + $4 / 1e6 }'; }

# The number before LABEL in the sender's summary line SUMMARY (", 12 retransmitted,"), or NA.
summary_count() { grep -oP ", \K\d+(?= $2)" <<<"$1" || echo NA; }
