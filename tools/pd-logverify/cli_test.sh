#!/bin/sh
# End-to-end check of the two log tools: pd-logdemo writes a signed, rotated,
# compressed log; pd-logverify accepts it, and rejects it once tampered with.
set -eu
bin=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/pdlogcli.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'demo-secret' >"$dir/key"
"$bin/pd-logdemo" --key-file "$dir/key" --dir "$dir/logs" --lines 3000 --threads 3 \
  --rotate-bytes 4096 --keep 100 --gzip --anchors "$dir/anchors" >/dev/null

set +e
"$bin/pd-logverify" --key-file "$dir/key" --anchors "$dir/anchors" "$dir"/logs/pd-logdemo.2* >"$dir/out"
rc=$?
set -e
[ $rc -eq 0 ] || { cat "$dir/out"; fail "intact log: exit $rc"; }
grep -q '^OK$' "$dir/out" || fail "intact log: no OK line"
lines=$(grep -o '[0-9]* lines' "$dir/out" | awk '{s += $1} END {print s}')
[ "$lines" -gt 3000 ] || fail "intact log: only $lines lines verified"

"$bin/pd-logverify" --key-file "$dir/key" --json "$dir"/logs/pd-logdemo.2* | grep -q '"ok": true' ||
  fail "json: not ok"

set +e
printf 'other' >"$dir/wrong"
"$bin/pd-logverify" --key-file "$dir/wrong" "$dir"/logs/pd-logdemo.2* >"$dir/out"
[ $? -eq 1 ] || fail "wrong key: exit not 1"
grep -q 'BROKEN at .* line 1: MAC mismatch' "$dir/out" || fail "wrong key: no break at line 1"

current=
for f in "$dir"/logs/pd-logdemo.2*.jsonl; do
  if [ "$(wc -l <"$f")" -ge 3 ]; then current=$(basename "$f"); break; fi
done
[ -n "$current" ] || fail "no plain file with three lines"
sed -i '3s/demo line/demo LINE/' "$dir/logs/$current"
"$bin/pd-logverify" --key-file "$dir/key" --json "$dir"/logs/pd-logdemo.2* >"$dir/out"
[ $? -eq 1 ] || fail "tampered: exit not 1"
grep -q "\"file\": \".*$current\"" "$dir/out" && grep -q '"line": 3' "$dir/out" ||
  { cat "$dir/out"; fail "tampered: break not at line 3 of $current"; }

"$bin/pd-logverify" --key-file "$dir/key" "$dir/nonexistent.jsonl" 2>/dev/null
[ $? -eq 2 ] || fail "missing file: exit not 2"
exit 0
