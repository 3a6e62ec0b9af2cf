#!/usr/bin/env bash
# Times a whole "pd-setup install --package" of a large signed package inside
# the test sandbox, side by side with standard tools doing the same file work
# (SHA-512 of the package, extraction of the binary, SHA-512 of the binary,
# a second extraction and the copy to the target), and reports the median
# wall times, their ratio and the installer's peak resident set size.
#
# Usage: install_bench.sh BUILD_DIR [PACKAGE_MIB] [ROUNDS]
# Targets: ratio <= 0.5, peak RSS < 32 MiB.
set -euo pipefail
build=$(realpath "$1")
mib=${2:-256}
rounds=${3:-3}
here=$(dirname "$(realpath "$0")")
e2e=$here/../../testsupport/e2e

work=$(mktemp -d "${TMPDIR:-/tmp}/pd-install-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$e2e/make-release.sh" "$build" "$work/rel" >/dev/null

# The stand-in Connector followed by incompressible padding: it still runs,
# and the package is as large as the binary.
big=$work/pd-conn
cp "$build/testsupport/standin-conn/pd-conn-standin" "$big"
head -c $((mib * 1024 * 1024)) /dev/urandom >>"$big"
"$build/pd-release" pack --key "$work/rel/release.key" --binary "$big" --name pd-conn \
  --version 1.2.3 --goos linux --goarch amd64 --out "$work/big.pkg"
rm "$big"

cat >"$work/scenario.sh" <<'SCENARIO'
# measure NAME CMD...: appends "NAME seconds peak-rss-KiB" to $OUT/times.
measure() {
  local name=$1
  shift
  python3 - "$@" >>"$OUT/times" <<PY
import resource, subprocess, sys, time
start = time.monotonic()
rc = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL)
wall = time.monotonic() - start
if rc != 0:
    sys.exit("$name exited with %d" % rc)
print("$name %.3f %d" % (wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}
tools() {
  mkdir -p "$TMPDIR/x1" "$TMPDIR/x2"
  sha512sum "$PKG" >/dev/null
  tar -xzf "$PKG" -C "$TMPDIR/x1" pd-conn
  sha512sum "$TMPDIR/x1/pd-conn" >/dev/null
  tar -xzf "$PKG" -C "$TMPDIR/x2" pd-conn
  cp "$TMPDIR/x2/pd-conn" /usr/local/bin/pd-conn.tools
}
export -f tools
for _ in $(seq "$ROUNDS"); do
  measure tools bash -c tools
  rm -rf "$TMPDIR/x1" "$TMPDIR/x2" /usr/local/bin/pd-conn.tools
  measure pd-setup "$SETUP" install --package "$PKG" --access local
  "$SETUP" uninstall --yes >/dev/null
done
SCENARIO

mkdir -p "$work/sandbox"
PD_SETUP_RELEASE_PUBKEY=$(cat "$work/rel/release.pub") SETUP=$work/rel/dl/pd-setup \
  PKG=$work/big.pkg ROUNDS=$rounds "$e2e/sandbox.sh" "$build" "$work/sandbox" "$work/scenario.sh"

python3 - "$work/sandbox/out/times" "$(stat -c %s "$work/big.pkg")" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
def med(name): return statistics.median(float(r[1]) for r in rows if r[0] == name)
tools, setup = med("tools"), med("pd-setup")
rss = max(int(r[2]) for r in rows if r[0] == "pd-setup") / 1024
ratio = setup / tools
print("package: %.1f MiB, %d rounds" % (int(sys.argv[2]) / 2**20, len(rows) // 2))
print("standard tools:           %.2f s (median)" % tools)
print("pd-setup install:         %.2f s (median)" % setup)
print("ratio:                    %.2f (target <= 0.5) %s" % (ratio, "ok" if ratio <= 0.5 else "MISSED"))
print("pd-setup peak RSS:        %.1f MiB (target < 32) %s" % (rss, "ok" if rss < 32 else "MISSED"))
PY
