#!/bin/sh
# A stand-in for the relay program, for the service manager's tests: it
# reports RUNNING as soon as it starts and STOPPED on the stop control.
status="$MIVRA_SIM_RUNTIME/$MIVRA_SIM_SERVICE.status"
report() { echo "$1 0 0 0 1" > "$status.tmp" && mv "$status.tmp" "$status"; }
trap 'report 3; report 1; exit 0' TERM
report 4
while :; do sleep 0.02; done
