#!/usr/bin/env bash
# Makes a throwaway release world from a build tree, for tests and the demo:
#   OUT/release.key   a fresh Ed25519 release key (private, 0600)
#   OUT/release.pub   its public half as a key-list line
#   OUT/dl/pd-setup   the installer with its signature sidecar pd-setup.sig
#   OUT/pd-conn-V.pkg the stand-in Connector packed as signed release V
#   OUT/bucket/       a bucket folder whose "stable" channel lists that release
# Usage: make-release.sh BUILD_DIR OUT_DIR [VERSION]
set -euo pipefail
build=$1
out=$2
version=${3:-1.2.3}
release_tool=$build/pd-release
standin=$build/testsupport/standin-conn/pd-conn-standin

mkdir -p "$out/dl" "$out/bucket"
chmod 0755 "$out" "$out/dl"
"$release_tool" keygen --out "$out/release.key" >"$out/release.pub"
cp "$build/pd-setup" "$out/dl/pd-setup"
"$release_tool" sign-file --key "$out/release.key" "$out/dl/pd-setup"
"$release_tool" pack --key "$out/release.key" --binary "$standin" --name pd-conn \
  --version "$version" --goos linux --goarch amd64 --out "$out/pd-conn-$version.pkg"
"$release_tool" index --key "$out/release.key" --bucket "$out/bucket" --channel stable \
  "$out/pd-conn-$version.pkg" >/dev/null
