#!/usr/bin/env bash
# Installs what is missing, builds, and moves a real file across a lossy loopback link:
# sender -> linkem (drops a share of the datagrams each way) -> receiver. Then checks the copy.
# Usage: scripts/demo.sh [size in MiB (default 64)] [loss probability (default 0.02)]
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-64}
loss=${2:-0.02}

scripts/setup.sh build >/dev/null
bin=build
work=$(mktemp -d /tmp/udpxfer-demo.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# Waits (at most 10 s) for a program's log to name the port it bound, and prints it.
port_of() {
  local log=$1 pattern=$2 port=""
  for _ in $(seq 200); do
    port=$(grep -oP "$pattern" "$log" 2>/dev/null | head -1 || true)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.05
  done
  echo "no port in $log" >&2; return 1
}

echo "== making a ${size_mib} MiB test file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/demo.bin"

"$bin/cmd/receiver/receiver" -listen 127.0.0.1:0 -out "$work/received" 2>"$work/receiver.log" &
rpid=$!; pids+=("$rpid")
rport=$(port_of "$work/receiver.log" 'listening on 127\.0\.0\.1:\K\d+')

"$bin/tools/linkem/linkem" -listen 127.0.0.1:0 -to "127.0.0.1:$rport" -loss "$loss" -idle 15s \
  2>"$work/linkem.log" &
pids+=("$!")
lport=$(port_of "$work/linkem.log" 'relaying 127\.0\.0\.1:\K\d+')

echo "== sending through a link that drops $(awk "BEGIN{print $loss*100}") % of datagrams each way"
set +e
"$bin/cmd/sender/sender" -to "127.0.0.1:$lport" "$work/demo.bin"
sstatus=$?
wait "$rpid"
rstatus=$?
set -e

echo "== receiver log"
lines=$(wc -l <"$work/receiver.log")
if [ "$lines" -le 16 ]; then
  cat "$work/receiver.log"
else
  head -n 6 "$work/receiver.log"
  echo "   ... $((lines - 12)) more lines (mostly blocks rebuilt from parity) ..."
  tail -n 6 "$work/receiver.log"
fi
echo "== result"
echo "sender exit status $sstatus, receiver exit status $rstatus"
if cmp -s "$work/demo.bin" "$work/received/demo.bin"; then
  echo "the received file is byte-identical to the original"
else
  echo "the received file differs from the original" >&2
  exit 1
fi
[ "$sstatus" -eq 0 ] && [ "$rstatus" -eq 0 ]
