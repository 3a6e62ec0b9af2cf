#!/usr/bin/env bash
# Sets up the machine, builds everything, and shows a full install and
# uninstall of the Storage Connector (a stand-in of it) by the real pd-setup:
# a throwaway release key signs pd-setup and a release in a loopback bucket,
# and both runs happen in private mount, network and PID namespaces with
# tmpfs over /usr/local/bin, /etc/systemd/system, /opt and TMPDIR, so the
# machine itself is left as it was. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
echo "== building (this takes a while on a fresh clone)"
mkdir -p build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/demo-configure.log 2>&1 ||
  { cat build/demo-configure.log; exit 1; }
cmake --build build -j"$(nproc)" >build/demo-build.log 2>&1 ||
  { tail -n 40 build/demo-build.log; exit 1; }

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo/work"
echo "== making a throwaway release key, signing pd-setup, publishing release 1.2.3"
testsupport/e2e/make-release.sh "$root/build" "$demo/release"
echo "   release key (public): $(cat "$demo/release/release.pub")"

cat >"$demo/scenario.sh" <<'SCENARIO'
say() { printf '\n$ %s\n' "$*"; }
say "PD_SETUP_BASE_URL=$BUCKET_URL pd-setup install"
PD_SETUP_BASE_URL=$BUCKET_URL "$SETUP" install
echo "(exit status $?)"
say "ls -l /usr/local/bin"
ls -l /usr/local/bin
say "curl http://127.0.0.1:8883/health"
curl -s --noproxy "*" http://127.0.0.1:8883/health
say "pd-setup uninstall --yes"
/usr/local/bin/pd-setup uninstall --yes
echo "(exit status $?)"
say "ls -l /usr/local/bin"
ls -l /usr/local/bin
SCENARIO

echo "== running pd-setup in a sandbox"
PD_SETUP_RELEASE_PUBKEY=$(cat "$demo/release/release.pub") SETUP=$demo/release/dl/pd-setup \
  PD_E2E_BUCKET=$demo/release/bucket \
  testsupport/e2e/sandbox.sh "$root/build" "$demo/work" "$demo/scenario.sh"

echo
echo "== logs"
echo "Inside the sandbox both runs logged to TMPDIR/pd-setup-logs ($demo/work/tmp/pd-setup-logs,"
echo "a tmpfs that ended with the sandbox); a copy is in $demo/work/out/logs:"
ls -l "$demo/work/out/logs"
