#!/usr/bin/env bash
# Runs a scenario script against the real installer without touching the
# machine: private mount, network and PID namespaces, empty tmpfs over
# /usr/local/bin, /etc/systemd/system and /opt, a private TMPDIR on tmpfs,
# loopback only, the recording systemctl first on PATH and, when asked, a
# loopback release bucket. Every process started inside ends with it.
#
# Usage: sandbox.sh BUILD_DIR WORK_DIR SCRIPT
#   PD_E2E_BUCKET  bucket folder to serve; BUCKET_URL names it inside
#   PD_E2E_ADDRS   addresses (with prefix) for an interface beside loopback,
#                  so the machine has addresses other hosts could reach
#
# Inside, SCRIPT is sourced with WORK_DIR as the current directory and can use
#   run NAME CMD...  runs CMD with an empty pipe as standard input, keeping
#                    OUT/NAME.out, OUT/NAME.err and OUT/NAME.rc
#   $OUT             WORK_DIR/out, where results are kept
#   $PD_STANDIN_DIR  the stand-in Connector's and systemctl's state folder
# Afterwards OUT holds: files (path and mode of everything below the fixed
# paths), tmpdir (what TMPDIR holds), logs (a copy of the installer's log
# directory), log.jsonl (every installer log line),
# conn.record and systemctl.record (the Connector's and systemctl's argument
# lines) and unit (the service unit file, when present).
set -uo pipefail

if [ "${PD_SANDBOX_INSIDE:-}" != 1 ]; then
  PD_SANDBOX_INSIDE=1 exec unshare --mount --net --pid --fork --mount-proc \
    --propagation private bash "$0" "$@"
fi

build=$(realpath "$1")
work=$(realpath "$2")
script=$(realpath "$3")
here=$(dirname "$(realpath "$0")")

ip link set lo up
if [ -n "${PD_E2E_ADDRS:-}" ]; then
  ip link add pd-e2e0 type veth peer name pd-e2e1 || exit 92
  for a in $PD_E2E_ADDRS; do
    case $a in
    *:*) ip addr add "$a" dev pd-e2e0 nodad ;;
    *) ip addr add "$a" dev pd-e2e0 ;;
    esac || exit 92
  done
  ip link set pd-e2e0 up && ip link set pd-e2e1 up
fi
for d in /usr/local/bin /etc/systemd/system /opt; do
  mkdir -p "$d" && mount -t tmpfs -o mode=0755 tmpfs "$d" || exit 90
done
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR" && mount -t tmpfs -o mode=1777 tmpfs "$TMPDIR" || exit 91
export PD_STANDIN_DIR=$work/state
export OUT=$work/out
mkdir -p "$PD_STANDIN_DIR" "$OUT"
chmod 0755 "$work"
export PATH=$build/testsupport/fake-systemctl:$PATH

if [ -n "${PD_E2E_BUCKET:-}" ]; then
  python3 "$here/../bucket/bucket_server.py" --root "$PD_E2E_BUCKET" --host 127.0.0.1 \
    >"$work/bucket.port" 2>/dev/null &
  for _ in $(seq 100); do
    grep -q '^PORT ' "$work/bucket.port" 2>/dev/null && break
    sleep 0.05
  done
  BUCKET_URL=http://127.0.0.1:$(sed -n 's/^PORT //p' "$work/bucket.port")
  export BUCKET_URL
fi

# Standard input is an empty pipe: no terminal, so nothing is asked.
run() {
  local name=$1
  shift
  true | "$@" >"$OUT/$name.out" 2>"$OUT/$name.err"
  echo $? >"$OUT/$name.rc"
}

cd "$work"
# No terminal anywhere in the scenario: the installer asks nothing.
exec < <(:)
# shellcheck source=/dev/null
source "$script"

find /usr/local/bin /etc/systemd/system /opt -mindepth 1 -printf '%p %m\n' | sort >"$OUT/files"
ls -A "$TMPDIR" >"$OUT/tmpdir"
cp -a "$TMPDIR/pd-setup-logs" "$OUT/logs" 2>/dev/null
find "$TMPDIR/pd-setup-logs" -type f -name '*.jsonl' 2>/dev/null | sort | xargs -r cat \
  >"$OUT/log.jsonl"
cat "$PD_STANDIN_DIR/record" >"$OUT/conn.record" 2>/dev/null
cat "$PD_STANDIN_DIR/systemctl.record" >"$OUT/systemctl.record" 2>/dev/null
cp /etc/systemd/system/pd-conn.service "$OUT/unit" 2>/dev/null || true
exit 0
