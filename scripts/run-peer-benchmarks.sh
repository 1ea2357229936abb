#!/usr/bin/env bash
# Builds the Release configuration and runs the benchmarks that measure the plug-in against its
# peers in the same run (Benchmarks/README.md): the 512-slice load against GDCM, the
# folder saves against DCMTK and GDCM, the PACS roads against findscu, getscu and movescu
# with a dcmqrscp it starts on 127.0.0.1 (Tests/Peers/start-dcmqrscp.sh), and the whole commands
# (`tessaron load`, `tessaron save --folder`, `tessaron find`) against the peers' whole programs,
# each figure with its spread over the runs and the machine's load average during them, and the
# whole `tessaron load` of compressed copies of the series against GDCM's program. About 8 minutes on an
# idle 8-core machine; every ratio is printed on a line of its own with both figures and the goal.
#
# Usage: scripts/run-peer-benchmarks.sh [benchmark options...]
#   e.g. --benchmark_filter=LoadAgainstGdcm (options go to both programs; a program none of whose
#   benchmarks the filter matches is not run, and a filter that matches none at all exits 2)
# Environment: JOBS (build jobs, default nproc); TESSARON_BENCH_REPETITIONS (runs per figure,
# medians; default 3, 1 for the compressed saves), TESSARON_BENCH_SLICES (512) and
# TESSARON_BENCH_INSTANCES (500) shrink the work for a quick look.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}" --target PeerLoadSaveBenchmark PeerNetworkBenchmark tessaron-gdcm-peer tessaron-dcmtk-peer tessaron \
  >build/peer-benchmarks-build.log 2>&1 || { tail -n 60 build/peer-benchmarks-build.log; exit 1; }

# Each program runs only when its benchmarks match the options given (a --benchmark_filter names
# benchmarks of one program or of both); a filter that matches none of them is an error.
ran=0
for program in PeerLoadSaveBenchmark PeerNetworkBenchmark; do
  matched=$("build/release/bin/$program" --benchmark_list_tests "$@" 2>/dev/null) || {
    "build/release/bin/$program" --benchmark_list_tests "$@" >/dev/null || true
    exit 2
  }
  [ -n "$matched" ] || continue
  "build/release/bin/$program" "$@"
  ran=1
done
if [ "$ran" -eq 0 ]; then
  echo "No benchmark matches these options: $*. The benchmarks:" >&2
  for program in PeerLoadSaveBenchmark PeerNetworkBenchmark; do
    "build/release/bin/$program" --benchmark_list_tests | sed 's|/iterations:.*||; s|^|  |' >&2
  done
  exit 2
fi
