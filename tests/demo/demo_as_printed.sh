#!/usr/bin/env bash
# Runs the demo as the README and the demo itself print it: from the
# repository's root twice in a row (the plain command, then the command the
# demo prints at its end, which starts from the disk the first run left),
# then from another folder with a host description of the README's keys
# named by a relative path.  Every check command the demo prints must pass
# as printed, and a description that is not there must be named where it
# was looked for.
# Usage: demo_as_printed.sh <repository root>
set -uo pipefail
repo=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Runs a demo command line in a folder; its output in $work/out.
run() {
  local folder=$1 line=$2
  echo "== ($folder) $line"
  (cd "$folder" && eval "$line") > "$work/out" 2>&1
  local status=$?
  grep -v '^  \[' "$work/out" | sed 's/^/   | /' | head -80
  return $status
}

# The check commands the last run printed work as printed.
check_printed() {
  local folder=$1 checks
  checks=$(grep -E '^  (fsck\.fat|isoinfo) ' "$work/out")
  [ -n "$checks" ] || fail "no check commands printed"
  while IFS= read -r check; do
    (cd "$folder" && eval "$check") > /dev/null 2>&1 || fail "printed check failed: $check"
  done <<< "$checks"
  if grep -q 'failed' "$work/out"; then fail "a step failed"; fi
  if grep -qE '[0-9]{10} MB' "$work/out"; then fail "a size wrapped"; fi
}

# 1. The README's command, twice: the plain one, then the one it prints.
run "$repo" "bash tools/demo.sh" || fail "bash tools/demo.sh"
check_printed "$repo"
hint=$(grep -E '^  MIVRA_SIM_HOST=.* bash ' "$work/out" | sed 's/^  //')
[ "$hint" = "MIVRA_SIM_HOST=build/demo/host.ini bash tools/demo.sh" ] ||
  fail "closing hint: '$hint'"
grep -q 'secure area         0 sectors' "$work/out" || fail "the first run did not start afresh"
run "$repo" "$hint" || fail "$hint"
check_printed "$repo"
# It started from the disk the first run had formatted.
grep -A2 '^Found:' "$work/out" | grep -q 'secure area     65536 sectors' ||
  fail "the second run did not start from the kept disk"

# 2. A description of the README's keys, without a root, named relatively
#    from another folder.
mkdir -p "$work/caller/sub"
cat > "$work/caller/sub/myhost.ini" <<'INI'
[host]
os_build = 2600      ; Windows XP
admin = 1
relay = absent
[disk]
letter = E
kind = 3A6
capacity_mib = 96
lun1 = cdrom
lun1_letter = F
image = mydisk.img
INI
run "$work/caller" "MIVRA_SIM_HOST=sub/myhost.ini bash $repo/tools/demo.sh" || fail "relative description"
check_printed "$work/caller"
[ -s "$work/caller/sub/mydisk.img" ] || fail "the disk image is not beside its description"
grep -q '80 MB public and secure, of which 24 MB secure; 16 MB CD-ROM' "$work/out" ||
  fail "the description's disk was not the one formatted"

# 3. A description that is not there: the script and the library name the
#    place they looked.
run "$work/caller" "MIVRA_SIM_HOST=nothere.ini bash $repo/tools/demo.sh" && fail "a missing description ran"
grep -qF "looked at $work/caller/nothere.ini" "$work/out" || fail "demo.sh does not say where it looked"
run "$work/caller" "MIVRA_SIM_HOST=nothere.ini $repo/build/host/examples/mivra_demo" &&
  fail "the program ran without its description"
grep -qF "looked at $work/caller/nothere.ini" "$work/out" || fail "the host does not say where it looked"

# 4. A disk too small for the demo's areas: refused with its size, no
#    wrapped sizes.
printf '[host]\nos_build = 2600\n[disk]\nletter = E\ncapacity_mib = 3\nlun1 = none\n' > "$work/caller/tiny.ini"
run "$work/caller" "MIVRA_SIM_HOST=tiny.ini bash $repo/tools/demo.sh" && fail "a 3 MiB disk was formatted"
grep -q 'too small' "$work/out" || fail "the 3 MiB disk's refusal names no reason"
if grep -qE '[0-9]{10} MB' "$work/out"; then fail "a size wrapped"; fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
