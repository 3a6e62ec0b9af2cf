#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite:
# the normal build, an AddressSanitizer+UndefinedBehaviorSanitizer build,
# a ThreadSanitizer build of the logging library and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# configure_and_build DIR "TARGETS" [CMAKE ARGS...]: TARGETS empty builds everything.
configure_and_build() {
  local dir=$1 targets=$2; shift 2
  local target_args=()
  for t in $targets; do target_args+=(--target "$t"); done
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j"$jobs" "${target_args[@]}" -- --no-print-directory >"$dir.build.log" 2>&1 ||
    { tail -n 80 "$dir.build.log"; exit 1; }
}
run_ctest() {
  local dir=$1; shift
  echo "== ctest in $dir $*"
  (cd "$dir" && ctest --output-on-failure --timeout 900 -j2 "$@")
}

# The container tree for the systemd test downloads while the build compiles.
container=testsupport/systemd/container.sh
if why=$(bash $container probe); then
  bash $container prepare >build.container-prepare.log 2>&1 &
  prepare_pid=$!
else
  echo "== the systemd container test will be skipped: ${why#container: }"
  prepare_pid=
fi

status=0
configure_and_build build ""
if [ -n "$prepare_pid" ] && ! wait "$prepare_pid"; then
  echo "== preparing the container tree failed:"; tail -n 20 build.container-prepare.log
fi
run_ctest build -LE bench || status=1

configure_and_build build-asan "" -DPD_SANITIZE=ON -DPD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan -LE 'systemd|bench' || status=1

# Only the logging library runs threads of its own.
configure_and_build build-tsan "pd_loglib_test" -DPD_TSAN=ON -DPD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan -L tsan || status=1

if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  fuzzers=$(for f in fuzz/*/CMakeLists.txt; do d=${f%/CMakeLists.txt}; echo "${d#fuzz/}_fuzz"; done)
  CC=clang CXX=clang++ configure_and_build build-fuzz "$fuzzers" -DPD_FUZZ=ON -DPD_BENCH=OFF
  run_ctest build-fuzz -L fuzz || status=1
fi

exit $status
