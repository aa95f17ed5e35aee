#!/usr/bin/env bash
# Checks what a user installs: `cmake --install` into a staging folder puts the three programs and
# their manual pages in place, the installed programs run, every page renders without warnings,
# and cpack builds the Debian package with those files and its library dependencies.
# Usage: scripts/package_check.sh [build-dir]   (a configured and built folder; default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$stage/usr" >/dev/null
version=$(sed -n 's/^project(udpxfer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
for p in receiver sender linkem; do
  bin=$stage/usr/bin/$p
  page=$stage/usr/share/man/man1/$p.1.gz
  [ -x "$bin" ] || fail "$bin not installed"
  [ -f "$page" ] || fail "$page not installed"
  "$bin" -h 2>"$stage/help" || fail "$p -h exited $?"
  grep -q "^Usage of " "$stage/help" || fail "$p -h printed no usage"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "$p.1 renders with warnings:"$'\n'"$warnings"
  zcat "$page" | grep -q "^\.TH .* \"udpxfer $version\"" || fail "$p.1 does not name version $version"
done
for p in sender linkem; do
  got=$("$stage/usr/bin/$p" -version)
  [ "$got" = "$p $version" ] || fail "$p -version printed '$got', want '$p $version'"
done

(cd "$build" && cpack -G DEB -B "$stage/pkg" >"$stage/cpack.log" 2>&1) ||
  fail "cpack failed:"$'\n'"$(cat "$stage/cpack.log")"
deb=$(ls "$stage"/pkg/udpxfer_"$version"_*.deb 2>/dev/null) || fail "cpack made no udpxfer_${version}_*.deb"
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/receiver usr/bin/sender usr/bin/linkem usr/share/man/man1/receiver.1.gz \
         usr/share/man/man1/sender.1.gz usr/share/man/man1/linkem.1.gz; do
  grep -q " \./$f\$" <<<"$contents" || fail "$f missing from $deb"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libfmt libxxhash; do
  grep -q "$lib" <<<"$depends" || fail "package does not depend on $lib: $depends"
done
echo "package check: $(basename "$deb") and the staged install are complete"
