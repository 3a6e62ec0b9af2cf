#!/usr/bin/env bash
# Sets up the machine, builds pd-setup and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
echo "\$ pd-setup --help"; ./build/pd-setup --help || true
echo; echo "\$ pd-setup version"; ./build/pd-setup version || true
