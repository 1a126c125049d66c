#!/usr/bin/env bash
# Builds the library for the simulated Windows host and runs the demo's main
# job on the default simulated flash disk, in a scratch folder that keeps
# the disk's image and the host folders the demo copies from.  Set
# MIVRA_SIM_HOST to run it on another simulated host instead (its root must
# hold the C:\DEMO folders).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host --target mivra_demo

scratch=${MIVRA_DEMO_DIR:-build/demo}
rm -rf "$scratch"
mkdir -p "$scratch/root/C/DEMO/FILES/NOTES" "$scratch/root/C/DEMO/CD/DOCS" "$scratch/root/C/DEMO/OUT"
scratch=$(cd "$scratch" && pwd)
printf 'Files copied by the demo.\r\n' > "$scratch/root/C/DEMO/FILES/README.TXT"
printf 'A longer file name.\r\n' > "$scratch/root/C/DEMO/FILES/Meeting notes 2027.txt"
printf 'first\r\n' > "$scratch/root/C/DEMO/FILES/NOTES/FIRST.TXT"
printf '[autorun]\r\nlabel=Mivra demo\r\n' > "$scratch/root/C/DEMO/CD/AUTORUN.INF"
printf 'The CD-ROM area of the demo disk.\r\n' > "$scratch/root/C/DEMO/CD/DOCS/Read me first.txt"

if [ -z "${MIVRA_SIM_HOST:-}" ]; then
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
  export MIVRA_SIM_HOST="$scratch/host.ini"
fi
build/host/examples/mivra_demo "$scratch"
echo
echo "The simulated disk's state is kept in $scratch/disk.img (a later run of the"
echo "demo with MIVRA_SIM_HOST=$scratch/host.ini starts from it)."
