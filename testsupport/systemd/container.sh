#!/usr/bin/env bash
# Boots a minimal Debian tree with systemd as PID 1 in a throwaway container, so
# the installer can be exercised against a real service manager.
#
#   container.sh probe                 exit 0 when this machine can run a container,
#                                      else print why and exit 2
#   container.sh prepare               build (once) and print the cached tree
#   container.sh boot NAME             boot the tree as machine NAME; wait for systemd
#   container.sh exec NAME CMD...      run CMD inside (clean environment, time-out)
#   container.sh copy NAME SRC DEST    copy a host file or folder into the container
#   container.sh stop NAME             power it off, then clean up
#   container.sh cleanup NAME          end what is left of NAME and remove its traces
#
# The tree is cached outside the checkout, keyed by a hash of what goes into it,
# and never changed by a boot: every boot runs on a throwaway overlay. Each boot
# runs in cgroups of its own; everything it leaves on the host is removed by
# cleanup. Only processes this script started are ever signalled, by PID.
#
# Environment: PD_CONTAINER_CACHE (cache root, default /var/cache/pd-setup-test),
# PD_CONTAINER_MIRROR (apt source for the tree; default: the host's own),
# PD_CONTAINER_EXEC_TIMEOUT (seconds per exec, default 300).
set -euo pipefail

readonly CACHE_ROOT=${PD_CONTAINER_CACHE:-/var/cache/pd-setup-test}
readonly STATE_ROOT=/run/pd-setup-test
readonly CGROUP_PARENT=pd-setup-test
readonly EXEC_TIMEOUT=${PD_CONTAINER_EXEC_TIMEOUT:-300}
readonly DEBOOTSTRAP_TIMEOUT=1800
readonly BOOT_TIMEOUT=120
readonly STOP_TIMEOUT=60
SELF=$(readlink -f "${BASH_SOURCE[0]}")
readonly SELF

# Packages of the tree: systemd as init, and what the installer, the stand-in
# Connector and the test scripts need at run time inside (shared libraries of
# binaries built on the host, curl for health checks, python3 for helpers).
readonly PACKAGES=(
  systemd systemd-sysv dbus ca-certificates curl openssl python3 procps
  libcurl4 libssl3 libarchive13 zlib1g libfmt9
)

die() {
  echo "container: $*" >&2
  exit 1
}

# The release the host runs, so that binaries built here also run inside.
suite() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "cannot tell the host's release from /etc/os-release"
  echo "$codename"
}

# The first Debian source the host's apt is configured with for the suite's
# main component (one-line and deb822 formats).
host_mirror() {
  local s=$1 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v s="$s" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == s) { for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit } }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v s="$s" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " s " ") &&
            (" " comps " ") ~ / main / && enabled != "no" && uri != "") { print uri; exit }
        types = suites = comps = uri = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0
        else if (key == "suites") suites = $0
        else if (key == "components") comps = $0
        else if (key == "enabled") enabled = tolower($0)
        else if (key == "uris") { split($0, u, " "); uri = u[1] }
      }
      END { flush() }' "$f"
  done
}

tree_path() {
  local s key
  s=$(suite)
  key=$(printf '%s\n' "$s" "$(dpkg --print-architecture)" minbase "${PACKAGES[@]}" |
    sha256sum | cut -c1-12)
  echo "$CACHE_ROOT/$s-$key"
}

cmd_prepare() {
  local tree s mirror tmp
  tree=$(tree_path)
  if [ -f "$tree/.pd-complete" ]; then
    echo "$tree"
    return
  fi
  command -v debootstrap >/dev/null || die "debootstrap is not installed (run scripts/setup.sh)"
  mkdir -p "$CACHE_ROOT"
  exec 9>"$CACHE_ROOT/.lock"
  flock -w "$DEBOOTSTRAP_TIMEOUT" 9 || die "timed out waiting for another prepare"
  if [ -f "$tree/.pd-complete" ]; then
    echo "$tree"
    return
  fi
  s=$(suite)
  mirror=${PD_CONTAINER_MIRROR:-$(host_mirror "$s" | head -n1)}
  [ -n "$mirror" ] || die "no apt source for '$s main' is configured on this machine"
  tmp="$tree.partial"
  rm -rf "$tmp" "$tree"
  echo "container: building the $s tree from $mirror (this takes a few minutes once)" >&2
  local include
  include=$(IFS=,; echo "${PACKAGES[*]}")
  if ! timeout "$DEBOOTSTRAP_TIMEOUT" debootstrap --variant=minbase --include="$include" \
      "$s" "$tmp" "$mirror" >"$CACHE_ROOT/debootstrap.log" 2>&1; then
    tail -n 30 "$CACHE_ROOT/debootstrap.log" >&2
    rm -rf "$tmp"
    die "debootstrap failed (log: $CACHE_ROOT/debootstrap.log)"
  fi
  customize_tree "$tmp"
  touch "$tmp/.pd-complete"
  mv "$tmp" "$tree"
  prune_other_trees "$tree"
  echo "$tree"
}

# Trees built from an older package list are dead weight once a new one
# exists; they go while no container of ours runs on them.
prune_other_trees() {
  local keep=$1 t
  [ -z "$(ls -A "$STATE_ROOT" 2>/dev/null)" ] || return 0
  for t in "${keep%-*}"-*; do
    [ "$t" != "$keep" ] && [ -f "$t/.pd-complete" ] && rm -rf "$t"
  done
  return 0
}

# Trims the fresh tree to what a headless test boot needs.
customize_tree() {
  local t=$1
  rm -f "$t"/var/cache/apt/archives/*.deb
  echo pdtest >"$t/etc/hostname"
  # No login prompts on a passive console; nothing to wait for there.
  ln -sf /dev/null "$t/etc/systemd/system/console-getty.service"
  ln -sf /dev/null "$t/etc/systemd/system/getty@.service"
  # A fixed machine id keeps the overlay boots quiet and alike.
  : >"$t/etc/machine-id"
}

cmd_probe() {
  local why=""
  if [ "$(id -u)" -ne 0 ]; then
    why="not running as root"
  elif ! command -v systemd-nspawn >/dev/null; then
    why="systemd-nspawn is not installed (package systemd-container; run scripts/setup.sh)"
  elif ! command -v nsenter >/dev/null; then
    why="nsenter is not installed (package util-linux)"
  elif ! unshare --mount --pid --uts --ipc --net --fork true 2>/dev/null; then
    why="the kernel or sandbox refuses new mount/pid/uts/ipc/net namespaces"
  elif [ ! -d /sys/fs/cgroup ] || ! ls /sys/fs/cgroup >/dev/null 2>&1; then
    why="no cgroup file system at /sys/fs/cgroup"
  elif ! grep -qw overlay /proc/filesystems && ! modprobe -q overlay 2>/dev/null; then
    why="the kernel has no overlay file system"
  fi
  if [ -n "$why" ]; then
    echo "container: cannot run a container on this machine: $why"
    exit 2
  fi
}

check_name() {
  [[ $1 =~ ^[a-z0-9][a-z0-9-]{0,40}$ ]] || die "bad machine name '$1'"
}

state_dir() { echo "$STATE_ROOT/$1"; }

# Cgroup folders of a run: below the caller's own cgroup in each hierarchy the
# service manager tracks processes with (the unified one and, on hybrid hosts,
# the named "systemd" one). Resource controllers are left as they are.
cgroup_dirs() {
  local name=$1 line id ctrl path
  while IFS= read -r line; do
    id=${line%%:*}
    ctrl=${line#*:}
    path=${ctrl#*:}
    ctrl=${ctrl%%:*}
    if [ "$id" = 0 ] && [ -z "$ctrl" ]; then
      if [ -f /sys/fs/cgroup/unified/cgroup.procs ]; then
        echo "/sys/fs/cgroup/unified${path%/}/$CGROUP_PARENT/$name"
      elif [ -f /sys/fs/cgroup/cgroup.procs ] && [ ! -d /sys/fs/cgroup/systemd ]; then
        echo "/sys/fs/cgroup${path%/}/$CGROUP_PARENT/$name"
      fi
    elif [ "$ctrl" = name=systemd ] && [ -f /sys/fs/cgroup/systemd/cgroup.procs ]; then
      echo "/sys/fs/cgroup/systemd${path%/}/$CGROUP_PARENT/$name"
    fi
  done </proc/self/cgroup
}

leader_pid() {
  local f
  f="$(state_dir "$1")/leader"
  [ -s "$f" ] || die "machine $1 is not running"
  cat "$f"
}

# PID of the container's init: a descendant of nspawn that is PID 1 in its own
# namespace.
find_leader() {
  local nspawn=$1 pid ppid nspid
  for pid in $(find "$2" -name cgroup.procs -exec cat {} + 2>/dev/null) \
      $(pgrep -P "$nspawn" 2>/dev/null); do
    nspid=$(awk '/^NSpid:/ {print $NF}' "/proc/$pid/status" 2>/dev/null) || continue
    [ "$nspid" = 1 ] && [ "$pid" != 1 ] || continue
    ppid=$pid
    while [ -n "$ppid" ] && [ "$ppid" -gt 1 ]; do
      if [ "$ppid" = "$nspawn" ]; then
        echo "$pid"
        return 0
      fi
      ppid=$(awk '/^PPid:/ {print $2}' "/proc/$ppid/status" 2>/dev/null)
    done
  done
  return 1
}

cmd_boot() {
  local name=$1 tree st d nspawn started leader deadline first
  check_name "$name"
  tree=$(cmd_prepare)
  st=$(state_dir "$name")
  [ ! -e "$st" ] || die "machine $name exists already (cleanup it first)"
  mkdir -p "$st"
  # Note whether the host had /run/systemd, so cleanup removes only what this
  # boot adds.
  : >"$st/preexisting"
  [ -e /run/systemd ] && echo /run/systemd >>"$st/preexisting"
  cgroup_dirs "$name" >"$st/cgroups"
  while read -r d; do mkdir -p "$d"; done <"$st/cgroups"
  first=$(head -n1 "$st/cgroups")

  # The wrapper moves itself into the run's cgroups before it becomes nspawn,
  # so the container and everything in it stays there.
  setsid bash -c '
    while read -r d; do echo $$ >"$d/cgroup.procs"; done <"$1/cgroups"
    exec systemd-nspawn --quiet --boot --directory="$2" --machine="$3" \
      --private-network --volatile=overlay --console=passive \
      --register=no --keep-unit
  ' pd-nspawn "$st" "$tree" "$name" </dev/null >"$st/nspawn.log" 2>&1 &
  nspawn=$!
  echo "$nspawn" >"$st/nspawn"
  started=$(start_time "$nspawn")
  echo "$started" >"$st/nspawn-start"

  # The container lives no longer than whoever booted it: should that process
  # die without stopping it (killed at a time-out, say), the watchdog does.
  local owner=$PPID
  setsid bash "$SELF" watch "$name" "$owner" "$(start_time "$owner")" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$st/watchdog"
  start_time $! >"$st/watchdog-start"

  deadline=$((SECONDS + BOOT_TIMEOUT))
  until leader=$(find_leader "$nspawn" "$first"); do
    if ! alive "$nspawn" "$started"; then
      cat "$st/nspawn.log" >&2
      cmd_cleanup "$name"
      die "systemd-nspawn ended before the container booted"
    fi
    if [ $SECONDS -ge $deadline ]; then
      cmd_cleanup "$name"
      die "no container init after ${BOOT_TIMEOUT}s"
    fi
    sleep 0.1
  done
  echo "$leader" >"$st/leader"

  # Right after nspawn starts its child, the leader may not be systemd yet, and
  # systemd answers "offline" until it has set itself up.
  local state=""
  while [ $SECONDS -lt $deadline ] && alive "$nspawn" "$started"; do
    if [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ]; then
      state=$(timeout $((deadline - SECONDS + 1)) nsenter -t "$leader" -a -- \
        systemctl is-system-running --wait 2>/dev/null) || true
      case "$state" in offline | unknown | "") ;; *) break ;; esac
    fi
    sleep 0.1
  done
  case "$state" in
    running) ;;
    *)
      echo "container: $name booted as '$state'; failed units:" >&2
      nsenter -t "$leader" -a -- systemctl --no-pager --failed >&2 || true
      cmd_cleanup "$name"
      die "container $name did not reach the running state"
      ;;
  esac
}

cmd_exec() {
  local name=$1 leader
  shift
  leader=$(leader_pid "$name")
  timeout --kill-after=10 "$EXEC_TIMEOUT" nsenter -t "$leader" -a -- \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

cmd_copy() {
  local name=$1 src=$2 dest=$3 leader
  leader=$(leader_pid "$name")
  [ -e "$src" ] || die "copy: no $src"
  [ ! -e "/proc/$leader/root$dest" ] || die "copy: $dest exists inside"
  mkdir -p "/proc/$leader/root$(dirname "$dest")"
  cp -a "$src" "/proc/$leader/root$dest"
}

# The nspawn process of a run, as "PID START", when it still runs.
running_nspawn() {
  local st
  st=$(state_dir "$1")
  local pid start
  pid=$(cat "$st/nspawn" 2>/dev/null) || return 1
  start=$(cat "$st/nspawn-start" 2>/dev/null) || return 1
  alive "$pid" "$start" && echo "$pid $start"
}

cmd_stop() {
  local name=$1 st leader deadline
  check_name "$name"
  st=$(state_dir "$name")
  leader=$(cat "$st/leader" 2>/dev/null) || leader=""
  if [ -n "$leader" ] && running_nspawn "$name" >/dev/null; then
    timeout 30 nsenter -t "$leader" -a -- systemctl --no-block poweroff >/dev/null 2>&1 || true
    deadline=$((SECONDS + STOP_TIMEOUT))
    while running_nspawn "$name" >/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  fi
  cmd_cleanup "$name"
}

# Start time of a process in clock ticks since boot, to tell it from a later
# process that got the same PID.
start_time() {
  awk '{sub(/^.*\) /, ""); print $20}' "/proc/$1/stat" 2>/dev/null
}

# Whether the process PID that started at START still runs (a zombie does not).
alive() {
  [ -n "$1" ] && [ -n "$2" ] && [ "$(start_time "$1")" = "$2" ] &&
    [ "$(awk '{sub(/^.*\) /, ""); print $1}' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

cmd_watch() {
  local name=$1 owner=$2 started=$3
  while running_nspawn "$name" >/dev/null; do
    if [ "$(start_time "$owner")" != "$started" ]; then
      cmd_stop "$name"
      return
    fi
    sleep 1
  done
}

cmd_cleanup() {
  local name=$1 st nspawn d pid pids watchdog
  check_name "$name"
  st=$(state_dir "$name")
  [ -d "$st" ] || return 0
  watchdog=$(cat "$st/watchdog" 2>/dev/null) || watchdog=""
  if [ -n "$watchdog" ] && [ "$watchdog" != "$BASHPID" ] &&
      [ "$(start_time "$watchdog")" = "$(cat "$st/watchdog-start" 2>/dev/null)" ]; then
    kill "$watchdog" 2>/dev/null || true
  fi
  # Whatever still runs in the run's cgroups was started by this run.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    local left=0
    if nspawn=$(running_nspawn "$name"); then
      kill -KILL "${nspawn% *}" 2>/dev/null || true
      left=1
    fi
    while read -r d; do
      [ -d "$d" ] || continue
      pids=$(find "$d" -name cgroup.procs -exec cat {} + 2>/dev/null)
      for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null || true
        left=1
      done
    done <"$st/cgroups"
    [ $left = 0 ] && break
    sleep 0.2
  done
  while read -r d; do
    [ -d "$d" ] || continue
    find "$d" -depth -type d -exec rmdir {} + 2>/dev/null || true
    rmdir "$(dirname "$d")" 2>/dev/null || true
  done <"$st/cgroups"
  rm -rf "/run/systemd/nspawn/propagate/$name" "/run/systemd/nspawn/unix-export/$name"
  # nspawn's own folders go when they are empty; /run/systemd only when this
  # boot made it.
  rmdir /run/systemd/nspawn/{locks,propagate,unix-export} 2>/dev/null || true
  rmdir /run/systemd/nspawn 2>/dev/null || true
  grep -qxF /run/systemd "$st/preexisting" 2>/dev/null || rmdir /run/systemd 2>/dev/null || true
  rm -rf "$st"
  rmdir "$STATE_ROOT" 2>/dev/null || true
}

main() {
  local cmd=${1:-}
  [ $# -gt 0 ] && shift
  case "$cmd" in
    probe) cmd_probe ;;
    prepare) cmd_prepare ;;
    boot) [ $# -eq 1 ] || die "usage: boot NAME"; cmd_boot "$1" ;;
    exec) [ $# -ge 2 ] || die "usage: exec NAME CMD..."; cmd_exec "$@" ;;
    copy) [ $# -eq 3 ] || die "usage: copy NAME SRC DEST"; cmd_copy "$@" ;;
    stop) [ $# -eq 1 ] || die "usage: stop NAME"; cmd_stop "$1" ;;
    cleanup) [ $# -eq 1 ] || die "usage: cleanup NAME"; cmd_cleanup "$1" ;;
    watch) [ $# -eq 3 ] || die "usage: watch NAME OWNER STARTED"; cmd_watch "$@" ;;
    *) die "usage: container.sh probe|prepare|boot|exec|copy|stop|cleanup ..." ;;
  esac
}

main "$@"
