#!/usr/bin/env bash
# Installs and removes the Connector with pd-setup against a real systemd: a
# minimal Debian tree booted with systemd as PID 1 in a container, the stand-in
# Connector doing real daemon-reload/enable/start/stop/disable work.
#
#   run_test.sh PD_SETUP PD_RELEASE STANDIN_CONN
#
# Exits 77 (skipped) only when this machine cannot run a container at all.
set -euo pipefail

readonly SKIP=77
HERE=$(cd "$(dirname "$0")" && pwd)
readonly HERE
readonly CONTAINER="$HERE/container.sh"

[ $# -eq 3 ] || { echo "usage: run_test.sh PD_SETUP PD_RELEASE STANDIN_CONN" >&2; exit 2; }
readonly PD_SETUP=$1 PD_RELEASE=$2 STANDIN=$3
for f in "$PD_SETUP" "$PD_RELEASE" "$STANDIN"; do
  [ -x "$f" ] || { echo "FAIL: $f is not built" >&2; exit 1; }
done

if ! why=$("$CONTAINER" probe); then
  echo "SKIPPED: ${why#container: }"
  exit $SKIP
fi

MACHINE="pdtest-$$-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
readonly MACHINE
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pd-systemd-test.XXXXXX")
readonly WORK
cleanup() {
  "$CONTAINER" stop "$MACHINE" >/dev/null 2>&1 || "$CONTAINER" cleanup "$MACHINE" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Paths inside the container.
readonly KIT=/opt/pdtest                 # what the test brings in
readonly UNIT=/etc/systemd/system/pd-conn.service
readonly TARGET=/usr/local/bin/pd-conn
readonly UNINSTALLER=/usr/local/bin/pd-setup
readonly STD_DATA=/opt/Halvorn/pd-conn
readonly CONN_VERSION=2.0.0
readonly BUCKET_PORT=8080

passed=0
step() { echo "== $*"; }
ok() { passed=$((passed + 1)); }

# Runs a command inside; stdout, stderr and status land in $WORK/out, err, rc.
run() {
  set +e
  "$CONTAINER" exec "$MACHINE" "$@" >"$WORK/out" 2>"$WORK/err"
  echo $? >"$WORK/rc"
  set -e
}
inside() { "$CONTAINER" exec "$MACHINE" "$@"; }

diagnose() {
  echo "--- stdout of the last command"; cat "$WORK/out" 2>/dev/null || true
  echo "--- stderr of the last command"; cat "$WORK/err" 2>/dev/null || true
  echo "--- pd-conn service"
  inside systemctl --no-pager status pd-conn 2>&1 | head -n 20 || true
  inside journalctl --no-pager -n 30 -u pd-conn 2>&1 || true
  echo "--- unit file"; inside cat "$UNIT" 2>&1 || true
  echo "--- installer log"; inside sh -c 'tail -n 20 /tmp/pd-setup-logs/pd-setup.jsonl' 2>&1 || true
}

fail() {
  echo "FAIL: $*"
  diagnose
  echo "$passed passed, 1 failed"
  exit 1
}

expect_rc() {
  local want=$1 what=$2
  [ "$(cat "$WORK/rc")" = "$want" ] || fail "$what: exit status $(cat "$WORK/rc"), want $want"
  ok
}

# Compares the last command's stdout with the expected text on stdin.
expect_stdout() {
  local what=$1
  cat >"$WORK/want"
  if ! diff -u "$WORK/want" "$WORK/out" >"$WORK/diff"; then
    cat "$WORK/diff"
    fail "$what: console output differs"
  fi
  ok
}

expect_inside() {
  local what=$1
  shift
  inside "$@" >/dev/null 2>&1 || fail "$what"
  ok
}

expect_not_inside() {
  local what=$1
  shift
  ! inside "$@" >/dev/null 2>&1 || fail "$what"
  ok
}

# systemctl's one-word answer for a query on the unit.
unit_state() { inside systemctl "$1" pd-conn 2>/dev/null || true; }

http_status() { inside curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" 2>/dev/null || true; }

pd_setup() {
  local bin=$1
  shift
  # The installer hands its environment to the Connector it runs, so the
  # stand-in learns here to drive systemd for real.
  run env PD_SETUP_RELEASE_PUBKEY="$PUBKEY" PD_STANDIN_MODE=systemd "$bin" "$@"
}

expect_service_running() {
  local what=$1
  [ "$(unit_state is-active)" = active ] || fail "$what: pd-conn is not active"
  [ "$(unit_state is-enabled)" = enabled ] || fail "$what: pd-conn is not enabled"
  # The Admin UI is the unit's own process, not a daemon left by an installer
  # step.
  local main cmdline
  main=$(inside systemctl show -P MainPID pd-conn)
  cmdline=$(inside sh -c "tr '\0' ' ' </proc/$main/cmdline")
  [[ $cmdline == "$TARGET serve "* ]] || fail "$what: the service's main process is '$cmdline'"
  ok
}

# Gone from systemd altogether, not just stopped: no unit file, no enablement
# link, nothing loaded, nothing answering on the Admin UI port.
expect_service_gone() {
  local what=$1
  expect_not_inside "$what: unit file $UNIT is left" test -e "$UNIT"
  expect_not_inside "$what: enablement link is left" \
    sh -c 'ls /etc/systemd/system/*.wants/pd-conn.service'
  local load
  load=$(inside systemctl show -P LoadState pd-conn)
  [ "$load" = not-found ] || fail "$what: systemd still knows pd-conn (LoadState=$load)"
  [ "$(unit_state is-active)" != active ] || fail "$what: pd-conn still active"
  [ "$(http_status http://127.0.0.1:8883/health)" = 000 ] || fail "$what: something answers on 8883"
  ok
}

install_report() {
  local access=$1 data=$2 scheme=http
  [ "$access" = network ] && scheme=https
  cat <<EOF
[1/8] Verifying installer integrity
[2/8] Checking for an existing installation
[3/8] Downloading and verifying the Storage Connector
[4/8] Installing the Storage Connector binary
[5/8] Registering the system service
[6/8] Starting the service
[7/8] Waiting for the Admin UI to answer
[8/8] Installing the uninstaller

The Pendrel Storage Connector $CONN_VERSION is installed and running.
Data directory: $data

Open the setup wizard in a browser to create the first administrator and enroll this Connector:
  $scheme://127.0.0.1:8883/
EOF
  [ "$access" = network ] &&
    printf '\n%s\n' "The certificate is self signed, so the browser shows a warning on first contact; that is expected."
  printf '\n%s\n' "For air gapped enrollment from the command line, see: pd-conn enroll --help"
}

uninstall_report() {
  local third=$1
  cat <<EOF
[1/4] Stopping and removing the service
[2/4] Removing the Storage Connector binary
[3/4] $third
[4/4] Removing the uninstaller

The Pendrel Storage Connector was removed.
EOF
}

kept_report() {
  uninstall_report "Keeping the data directory"
  echo "Your data was kept at $1; delete that directory yourself if you no longer need it."
}

# --- release kit, made on the host with a throwaway key ----------------------
step "making a throwaway release key, a signed installer and a signed Connector release"
PUBKEY=$("$PD_RELEASE" keygen --out "$WORK/release.key" | tail -n1)
readonly PUBKEY
mkdir -p "$WORK/kit" "$WORK/bucket"
cp "$PD_SETUP" "$WORK/kit/pd-setup"
"$PD_RELEASE" sign-file --key "$WORK/release.key" "$WORK/kit/pd-setup" >/dev/null
"$PD_RELEASE" pack --key "$WORK/release.key" --binary "$STANDIN" --name pd-conn \
  --version "$CONN_VERSION" --goos linux --goarch amd64 --out "$WORK/kit/pd-conn.pkg" >/dev/null
"$PD_RELEASE" index --key "$WORK/release.key" --bucket "$WORK/bucket" --channel stable \
  "$WORK/kit/pd-conn.pkg" >/dev/null

# --- container ----------------------------------------------------------------
step "booting a container with systemd as init"
"$CONTAINER" prepare >/dev/null
"$CONTAINER" boot "$MACHINE"
for f in pd-setup pd-setup.sig pd-conn.pkg; do
  "$CONTAINER" copy "$MACHINE" "$WORK/kit/$f" "$KIT/$f"
done
"$CONTAINER" copy "$MACHINE" "$WORK/bucket" "$KIT/bucket"
inside chmod 0755 "$KIT/pd-setup"

run ldd "$KIT/pd-setup"
! grep -q 'not found' "$WORK/out" || fail "pd-setup lacks shared libraries inside the container"
ok

# The stand-in Connector keeps its state here and reports this version.
readonly STANDIN_STATE=/run/pd-conn-standin
inside sh -c "mkdir -p $STANDIN_STATE && echo $CONN_VERSION >$STANDIN_STATE/version"

# A loopback release bucket inside the container, run as a systemd service.
"$CONTAINER" copy "$MACHINE" "$HERE/../bucket/bucket_server.py" "$KIT/bucket_server.py"
inside systemd-run --quiet --unit=pd-bucket \
  python3 "$KIT/bucket_server.py" --root "$KIT/bucket" --port "$BUCKET_PORT"
for _ in $(seq 50); do
  [ "$(http_status "http://127.0.0.1:$BUCKET_PORT/pd-conn/channels.json")" = 200 ] && break
  sleep 0.2
done
[ "$(http_status "http://127.0.0.1:$BUCKET_PORT/pd-conn/channels.json")" = 200 ] || fail "the bucket server did not come up"

# --- local install from a package --------------------------------------------
step "local install from a signed package"
pd_setup "$KIT/pd-setup" install --silent --package "$KIT/pd-conn.pkg"
expect_rc 0 "local install"
install_report local "$STD_DATA" | expect_stdout "local install"
expect_service_running "local install"
[ "$(http_status http://127.0.0.1:8883/health)" = 200 ] || fail "local install: health is not 200"
ok
expect_inside "local install: uninstaller not installed" test -x "$UNINSTALLER"
expect_inside "local install: uninstaller sidecar not installed" test -f "$UNINSTALLER.sig"
inside sh -c "mkdir -p '$STD_DATA' && echo keep >'$STD_DATA/keep-me'"

step "a second install is refused"
pd_setup "$KIT/pd-setup" install --silent --package "$KIT/pd-conn.pkg"
expect_rc 1 "second install"
grep -qxF "Error: pd-conn is already installed (version $CONN_VERSION): to update it, run \"pd-conn update apply\" or use the Admin UI; to reinstall from scratch, run \"pd-setup uninstall\" first" \
  "$WORK/err" || fail "second install: not the already-installed error"
ok
expect_service_running "after the refused install"

step "uninstall keeps the data"
pd_setup "$UNINSTALLER" uninstall --yes
expect_rc 0 "uninstall"
kept_report "$STD_DATA" | expect_stdout "uninstall"
expect_service_gone "uninstall"
expect_not_inside "uninstall: binary left" test -e "$TARGET"
expect_not_inside "uninstall: uninstaller left" test -e "$UNINSTALLER"
expect_not_inside "uninstall: uninstaller sidecar left" test -e "$UNINSTALLER.sig"
expect_inside "uninstall: data not kept" test -f "$STD_DATA/keep-me"

# --- network install from the bucket ---------------------------------------------
step "network install from the loopback bucket"
pd_setup "$KIT/pd-setup" install --access network --base-url "http://127.0.0.1:$BUCKET_PORT"
expect_rc 0 "network install"
install_report network "$STD_DATA" | expect_stdout "network install"
expect_service_running "network install"
[ "$(http_status -k https://127.0.0.1:8883/health)" = 200 ] || fail "network install: https health is not 200"
ok
[ "$(http_status http://127.0.0.1:8883/health)" != 200 ] || fail "network install: still plain http"
ok
[ "$(inside cat "$STANDIN_STATE/web")" = "$(printf 'bindto=0.0.0.0:8883\ntls=selfsigned')" ] ||
  fail "network install: config web not applied as asked"
ok
pd_setup "$UNINSTALLER" uninstall --yes
expect_rc 0 "uninstall after the network install"
expect_service_gone "uninstall after the network install"
# The stand-in keeps its web setting outside the data directory; later
# scenarios install for local access again.
inside rm -f "$STANDIN_STATE/web"

# --- custom data directory, purged -------------------------------------------------
step "install with a custom data directory, then uninstall --purge"
pd_setup "$KIT/pd-setup" install --silent --package "$KIT/pd-conn.pkg" --datadir /srv/pd-data
expect_rc 0 "custom data directory install"
install_report local /srv/pd-data | expect_stdout "custom data directory install"
inside grep -q -- '--datadir.*/srv/pd-data' "$UNIT" || fail "the unit does not name /srv/pd-data"
ok
inside sh -c 'mkdir -p /srv/pd-data && echo data >/srv/pd-data/keys'
pd_setup "$UNINSTALLER" uninstall --purge --yes
expect_rc 0 "uninstall --purge"
uninstall_report "Deleting the data directory" | expect_stdout "uninstall --purge"
expect_service_gone "uninstall --purge"
expect_not_inside "uninstall --purge: /srv/pd-data left" test -e /srv/pd-data
expect_inside "uninstall --purge: the standard data directory was touched" test -f "$STD_DATA/keep-me"

# --- direct clean-up ------------------------------------------------------------
step "uninstall after the binary was deleted by hand"
pd_setup "$KIT/pd-setup" install --silent --package "$KIT/pd-conn.pkg"
expect_rc 0 "install before the direct clean-up"
expect_service_running "install before the direct clean-up"
inside rm -f "$TARGET"
pd_setup "$UNINSTALLER" uninstall --yes
expect_rc 0 "uninstall without the binary"
kept_report "$STD_DATA" | expect_stdout "uninstall without the binary"
expect_service_gone "uninstall without the binary"

echo "$passed passed, 0 failed"
