#!/bin/sh
# Short fuzzing run: smoke.sh FUZZER SEED_DIR [libFuzzer flags...]
# The seeds are copied to a scratch corpus that is removed afterwards.
set -u
fuzzer=$1; seeds=$2; shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/pdfuzz-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/corpus"
cp "$seeds"/* "$work/corpus/" 2>/dev/null
# Crash inputs are kept beside the build, not in the scratch directory.
artifacts=$(pwd)/
cd "$work" && "$fuzzer" -artifact_prefix="$artifacts" "$@" "$work/corpus"
