#!/usr/bin/env bash
# Builds the library for the simulated Windows host and runs the demo's main
# job on a simulated flash disk, in a scratch folder (build/demo, or the
# folder MIVRA_DEMO_DIR names) that holds the host folders the demo copies
# from and the areas it reads back.
#
# Without MIVRA_SIM_HOST the disk is the default one, started afresh; its
# image and host description stay in the scratch folder, and the command
# printed at the end runs the demo again from that disk.  MIVRA_SIM_HOST
# names another simulated host instead (a relative name is taken from the
# caller's folder): the demo gives it its own folders, whatever `root` the
# file says, and leaves its disks where the file keeps them.
set -euo pipefail
caller=$PWD
repo=$(cd "$(dirname "$0")/.." && pwd)

# A path as the caller gave it, taken from the caller's folder.
from_caller() {
  case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s' "$caller/$1" ;;
  esac
}

given=${MIVRA_SIM_HOST:-}
if [ -n "$given" ]; then
  ini=$(from_caller "$given")
  if [ ! -f "$ini" ] || [ ! -r "$ini" ]; then
    echo "demo: MIVRA_SIM_HOST=$given cannot be read (looked at $ini)" >&2
    exit 2
  fi
  ini=$(cd "$(dirname "$ini")" && pwd)/$(basename "$ini")
fi

cd "$repo"
bash tools/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host --target mivra_demo

scratch=$(from_caller "${MIVRA_DEMO_DIR:-$repo/build/demo}")
if [ -z "$given" ]; then
  rm -rf "$scratch"          # the default disk starts afresh
else
  # The host named may be the one a default run left here (its description
  # and disk image): only the folders and the areas read back are renewed.
  rm -rf "$scratch/root" "$scratch/public.img" "$scratch/secure.img" "$scratch/cdrom.iso"
fi
mkdir -p "$scratch/root/C/DEMO/FILES/NOTES" "$scratch/root/C/DEMO/CD/DOCS" "$scratch/root/C/DEMO/OUT"
scratch=$(cd "$scratch" && pwd)
printf 'Files copied by the demo.\r\n' > "$scratch/root/C/DEMO/FILES/README.TXT"
printf 'A longer file name.\r\n' > "$scratch/root/C/DEMO/FILES/Meeting notes 2027.txt"
printf 'first\r\n' > "$scratch/root/C/DEMO/FILES/NOTES/FIRST.TXT"
printf '[autorun]\r\nlabel=Mivra demo\r\n' > "$scratch/root/C/DEMO/CD/AUTORUN.INF"
printf 'The CD-ROM area of the demo disk.\r\n' > "$scratch/root/C/DEMO/CD/DOCS/Read me first.txt"

if [ -z "$given" ]; then
  # The embedded default host, with a root folder and the disk's image here.
  cat > "$scratch/host.ini" <<INI
[host]
os_build = 2600
admin = 1
guest = 0
relay = absent
root = $scratch/root
[disk]
letter = E
kind = 3A6
capacity_mib = 128
lun1 = cdrom
lun1_letter = F
image = $scratch/disk.img
INI
  run=$scratch/host.ini
else
  # The named host with the demo's folders as its root: the description
  # again, beside the demo's folders, its `root` replaced and its other
  # relative paths taken from its own folder as before.
  run=$scratch/run.ini
  {
    if ! grep -qiE '^[[:space:]]*\[[[:space:]]*host[[:space:]]*\]' "$ini"; then
      printf '[host]\nroot = %s\n' "$scratch/root"
    fi
    awk -v root="$scratch/root" -v base="$(dirname "$ini")" '
      function trim(s) { sub(/^[ \t\r]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
      {
        text = $0
        if (match(text, /(^|[ \t])[;#]/)) text = substr(text, 1, RSTART - 1)
        text = trim(text)
        if (substr(text, 1, 1) == "[") {
          name = tolower(text)
          gsub(/[][ \t]/, "", name)
          section = name
          print $0
          if (section == "host") print "root = " root
          next
        }
        eq = index(text, "=")
        if (eq) {
          key = trim(substr(text, 1, eq - 1))
          value = trim(substr(text, eq + 1))
          if (section == "host" && key == "root") next
          if ((key == "image" || key == "relay_program") && value != "" && value != "none" &&
              substr(value, 1, 1) != "/") {
            print key " = " base "/" value
            next
          }
        }
        print $0
      }' "$ini"
  } > "$run"
fi
MIVRA_SIM_HOST=$run build/host/examples/mivra_demo "$scratch"

if [ -z "$given" ]; then
  shown=$scratch
  case $scratch in "$caller"/*) shown=${scratch#"$caller"/} ;; esac
  echo
  echo "The simulated disk's state is kept in $shown/disk.img.  To run the demo"
  echo "again from that disk:"
  echo "  MIVRA_SIM_HOST=$shown/host.ini bash $0"
fi
