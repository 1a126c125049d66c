#!/usr/bin/env bash
# Builds the library for the simulated Windows host and runs the demo on the
# default simulated flash disk (or on the host that MIVRA_SIM_HOST names).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host --target mivra_demo
exec build/host/examples/mivra_demo
