#!/usr/bin/env bash
# Installs what is missing, builds the command-line host and the DICOM plug-in (Release, into
# build/release) and loads LOCATION with them, printing every loaded data object.
#   ./run.sh [LOCATION] [load options...]      e.g. ./run.sh ~/scans/ct --json
# Without LOCATION the synthetic CT series in Data/SampleCT is loaded. JOBS sets the number of
# build jobs (default: every core), BUILD_DIR the build folder. LOCATION is anything
# `tessaron load` takes: a file, a folder, a DICOMDIR, a URL, several of them joined with "##".
set -euo pipefail

# Local paths are taken relative to the caller's folder; URLs pass unchanged.
resolve() {
  local part out=""
  local rest="$1"
  while :; do
    part=${rest%%##*}
    case "$part" in
      *://*|file:*) ;;
      *) part=$(realpath -m -- "$part") ;;
    esac
    out="${out:+$out##}$part"
    [ "$rest" = "${rest#*##}" ] && break
    rest=${rest#*##}
  done
  printf '%s' "$out"
}

if [ $# -gt 0 ]; then
  LOCATION=$(resolve "$1")
  shift
else
  LOCATION=""
fi

cd "$(dirname "$0")"
LOCATION=${LOCATION:-$PWD/Data/SampleCT}

# stdout is the load's alone (./run.sh LOCATION --json | jq ...): installing and building report on stderr.
bash scripts/install-deps.sh >&2

BUILD_DIR=${BUILD_DIR:-build/release}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target tessaron TessaronDicom >&2

exec "$BUILD_DIR/bin/tessaron" --plugin "$BUILD_DIR/lib/libTessaronDicom.so" load "$LOCATION" "$@"
