#!/usr/bin/env bash
# Times verified acquisition of a release package from a loopback bucket
# (checked download, then a second open that stages the binary) against
# standard tools doing the same steps: curl to a file, sha512sum of it, tar
# extraction of the binary, sha512sum of the binary and a second extraction.
# Prints wall time and peak RSS of each (/usr/bin/time -v) and the ratio.
#
#   acquire_bench.sh --tool-dir BUILD --acquire PATH/relz_acquire
#                    [--size-mib N] [--runs N]
set -euo pipefail

size_mib=256
runs=3
tool_dir=
acquire=
while [ $# -gt 0 ]; do
  case $1 in
    --tool-dir) tool_dir=$2; shift 2 ;;
    --acquire) acquire=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
server=$here/../../testsupport/bucket/bucket_server.py
release=$tool_dir/pd-release

work=$(mktemp -d "${TMPDIR:-/tmp}/pdbench-XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
# Everything the runs leave behind stays inside the scratch directory.
mkdir "$work/tmp"
export TMPDIR=$work/tmp

# A binary of real machine code interleaved with incompressible bytes, sized
# so the package comes out a little under the requested size.
make_binary() {
  /usr/bin/python3 - "$work/pd-conn" $(( size_mib * 1024 * 1024 )) <<'PY'
import os, sys
out, want = sys.argv[1], int(sys.argv[2])
length = want * 3 // 2
files = []
for top in ("/usr/lib", "/usr/bin"):
    for root, _, names in os.walk(top):
        for n in names:
            p = os.path.join(root, n)
            if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > 200000:
                files.append(p)
files.sort()
written = 0
with open(out, "wb") as f:
    i = 0
    while written < length:
        code = b""
        while len(code) < 6 << 20 and files:
            with open(files[i % len(files)], "rb") as src:
                code += src.read()
            i += 1
        for block in (code[:6 << 20], os.urandom(4 << 20)):
            block = block[:length - written]
            f.write(block)
            written += len(block)
PY
}
make_binary
pub=$("$release" keygen --out "$work/key.pem")
"$release" pack --key "$work/key.pem" --binary "$work/pd-conn" --name pd-conn --version 1.0.0 \
  --goos linux --goarch amd64 --out "$work/pkg.tgz"
key=$("$release" index --key "$work/key.pem" --bucket "$work/bucket" --channel stable "$work/pkg.tgz")
pkg_bytes=$(stat -c %s "$work/pkg.tgz")
rm -f "$work/pkg.tgz"

/usr/bin/python3 "$server" --root "$work/bucket" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$work/port")
base=http://127.0.0.1:$port

ours() {
  "$acquire" "$base" "$pub" > /dev/null
}
tools() {
  local d=$work/tools
  rm -rf "$d"; mkdir -p "$d/x1" "$d/x2"
  curl -sSf -o "$d/pkg.tgz" "$base/$key"
  sha512sum "$d/pkg.tgz" > /dev/null
  tar -xzf "$d/pkg.tgz" -C "$d/x1" pd-conn
  sha512sum "$d/x1/pd-conn" > /dev/null
  tar -xzf "$d/pkg.tgz" -C "$d/x2" pd-conn
  rm -rf "$d"
}
export -f ours tools
export acquire base pub key work

measure() {  # prints "<wall seconds> <peak RSS KiB>" of bash -c "$1"
  /usr/bin/time -f '%e %M' -o "$work/time" bash -c "$1"
  cat "$work/time"
}

echo "package: $pkg_bytes bytes, binary: $(stat -c %s "$work/pd-conn") bytes"
ours; tools  # warm the page cache
best_ours=; best_tools=; rss_ours=0
for i in $(seq "$runs"); do
  read -r w_o m_o < <(measure ours)
  read -r w_t m_t < <(measure tools)
  echo "run $i: ours ${w_o}s (peak RSS ${m_o} KiB)  tools ${w_t}s"
  best_ours=$(echo "$w_o ${best_ours:-$w_o}" | awk '{print ($1<$2)?$1:$2}')
  best_tools=$(echo "$w_t ${best_tools:-$w_t}" | awk '{print ($1<$2)?$1:$2}')
  [ "$m_o" -gt "$rss_ours" ] && rss_ours=$m_o
done
ratio=$(echo "$best_ours $best_tools" | awk '{printf "%.2f", $1/$2}')
echo "best: ours ${best_ours}s, tools ${best_tools}s, ratio ${ratio} (target <= 0.5)"
echo "peak RSS ours: $(( rss_ours / 1024 )) MiB (target < 32 MiB)"
left=$(find "$TMPDIR" -mindepth 1 | wc -l)
if [ "$left" -ne 0 ]; then echo "files left in TMPDIR: $left" >&2; exit 1; fi
