#!/usr/bin/env bash
# Starts DCMTK's wlmscpfs as a modality worklist server for the tests; traffic goes to
# 127.0.0.1 only.
#
# Usage: start-worklist.sh PORT WORKLIST_DIR [AET] [--seed-examples] [--foreground]
#
#   WORKLIST_DIR/AET/ holds the entries (*.wl) and a "lockfile"; the called AE title of a
#   C-FIND picks the sub-folder (AET defaults to WLMSCP). Each *.dump there without its *.wl
#   is converted with dump2dcm first. --seed-examples copies DCMTK's ten example entries
#   (/usr/share/doc/dcmtk/examples/wlistdb/OFFIS/wklist*.dump) into an empty folder.
#
#   Starts wlmscpfs in the background, waits until it answers a C-ECHO, then prints its PID
#   (also in WORKLIST_DIR/wlmscpfs.pid). Log: WORKLIST_DIR/wlmscpfs.log.
#   Stop it with: kill "$(cat WORKLIST_DIR/wlmscpfs.pid)".
#   --foreground: run wlmscpfs in the foreground instead.
#
# Environment (optional):
#   WLM_ARGS           more wlmscpfs options, e.g. "-v" or "--sleep-during 2"
#   WLM_START_TIMEOUT  seconds to wait until it answers (15)
#   TCP_NODELAY        exported (1); see start-orthanc.sh
#
# Query it: findscu -W -aec WLMSCP 127.0.0.1 PORT -k PatientName= -k "ScheduledProcedureStepSequence[0].Modality=MR"
# Debian package (scripts/install-deps.sh): dcmtk. wlmscpfs listens on all interfaces and
# forks one child per association.
set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n '2,/^set /{/^#/p}' "$0" >&2
  exit 2
fi
PORT=$1
DIR=$2
shift 2
AET=WLMSCP
SEED=0
FOREGROUND=0
for a in "$@"; do
  case "$a" in
    --seed-examples) SEED=1 ;;
    --foreground) FOREGROUND=1 ;;
    -*) echo "unknown option $a" >&2; exit 2 ;;
    *) AET=$a ;;
  esac
done
TIMEOUT=${WLM_START_TIMEOUT:-15}
export TCP_NODELAY=${TCP_NODELAY:-1}
EXAMPLES=/usr/share/doc/dcmtk/examples/wlistdb/OFFIS

for t in wlmscpfs dump2dcm echoscu; do
  command -v "$t" >/dev/null || { echo "$t not found (run scripts/install-deps.sh)" >&2; exit 1; }
done

mkdir -p "$DIR/$AET"
DIR=$(cd "$DIR" && pwd)
DB="$DIR/$AET"
touch "$DB/lockfile"

if [ "$SEED" = "1" ] && ! ls "$DB"/*.wl >/dev/null 2>&1; then
  if ls "$EXAMPLES"/wklist*.dump >/dev/null 2>&1; then
    cp "$EXAMPLES"/wklist*.dump "$DB"/
  else
    echo "no example entries in $EXAMPLES" >&2
    exit 1
  fi
fi

shopt -s nullglob
for d in "$DB"/*.dump; do
  wl="${d%.dump}.wl"
  [ -f "$wl" ] || dump2dcm -q -g "$d" "$wl"
done
shopt -u nullglob

# shellcheck source=peer-ports.sh
. "$(dirname "$0")/peer-ports.sh"
if port_busy "$PORT"; then echo "port $PORT is already in use" >&2; exit 1; fi

# shellcheck disable=SC2206
EXTRA=(${WLM_ARGS:-})
if [ "$FOREGROUND" = "1" ]; then
  exec wlmscpfs "${EXTRA[@]}" -dfp "$DIR" "$PORT"
fi

wlmscpfs "${EXTRA[@]}" -dfp "$DIR" "$PORT" > "$DIR/wlmscpfs.log" 2>&1 &
PID=$!
echo "$PID" > "$DIR/wlmscpfs.pid"

ready() { listens_on "$PID" "$PORT" && echoscu -q -to 2 -aec "$AET" 127.0.0.1 "$PORT" 2>/dev/null; }
wait_until_ready wlmscpfs "$PID" "$DIR/wlmscpfs.log" "$TIMEOUT" ready
echo "$PID"
