#!/usr/bin/env bash
# Times whole `tessaron load` processes, as a user runs them, over folders this script makes
# (Benchmarks/README.md): 300 synthetic CT slices of 512 x 512, 16-bit signed (a 150 MiB volume),
# value (x + 2y + 5 slice) modulo 4096 less 1024, written with pydicom, then
#   leaving   RLE lossless as DCMTK's dcmcrle writes them (INTACT), against a copy whose every
#             15th slice's RLE header claims 255 segments (LEAVING: 20 files that do not decode);
#   deflated  with a random 0 to 9 added to each value (so that each slice deflates to about
#             265 KiB), deflated by DCMTK's `dcmconv +td`, against GDCM's series-reader program
#             (tessaron-gdcm-peer load FOLDER 300) on the same files.
# The folders are made once into build/whole-loads and kept; the two commands are timed with
# hyperfine (installed from Debian's package when missing), by default `-N -w 1 -r 6`.
#
# Usage: scripts/time-whole-loads.sh leaving|deflated [hyperfine options...]
# Environment: JOBS (build jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  leaving|deflated) what=$1; shift ;;
  *) echo "usage: $0 leaving|deflated [hyperfine options...]" >&2; exit 2 ;;
esac
[ $# -gt 0 ] || set -- -N -w 1 -r 6

bash scripts/install-deps.sh
if ! command -v hyperfine >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: hyperfine" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends hyperfine >/dev/null ||
    { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends hyperfine >/dev/null; }
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}" --target tessaron TessaronDicom tessaron-gdcm-peer >&2

root=$PWD/build/whole-loads
# Writes the uncompressed slices into FOLDER once, with NOISE: each value plus a random 0 to
# NOISE - 1 (0: none). write_source FOLDER NOISE
write_source() {
  local folder=$1 noise=$2
  [ -f "$folder.complete" ] && return 0
  rm -rf "$folder"
  mkdir -p "$folder"
  echo "Writing 300 slices into $folder" >&2
  /usr/bin/python3 - "$folder" "$noise" <<'EOF'
import sys, numpy
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

folder, noise, slices, size = sys.argv[1], int(sys.argv[2]), 300, 512
study, series, frame = generate_uid(), generate_uid(), generate_uid()
y, x = numpy.mgrid[0:size, 0:size]
random = numpy.random.default_rng(300)
for k in range(slices):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.PatientName, ds.PatientID = 'Synthetic^Phantom', 'SYNTH300'
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame
    ds.StudyDate, ds.Modality, ds.SeriesNumber, ds.InstanceNumber = '20261214', 'CT', 1, k + 1
    ds.ImageType = ['ORIGINAL', 'PRIMARY', 'AXIAL']
    ds.ImagePositionPatient = [0, 0, 2 * k]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing, ds.SliceThickness = [0.7, 0.7], 2
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.Rows = ds.Columns = size
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
    ds.RescaleIntercept, ds.RescaleSlope, ds.RescaleType = 0, 1, 'HU'
    values = ((x + 2 * y + 5 * k) % 4096) - 1024
    if noise:
        values = values + random.integers(0, noise, size=values.shape)
    ds.PixelData = values.astype('<i2').tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as('%s/IM%05d.dcm' % (folder, k), write_like_original=False)
EOF
  touch "$folder.complete"
}

# Each slice of SOURCE through one DCMTK tool into FOLDER: convert_each SOURCE FOLDER TOOL OPTIONS...
convert_each() {
  local source=$1 folder=$2
  shift 2
  [ -f "$folder.complete" ] && return 0
  rm -rf "$folder"
  mkdir -p "$folder"
  echo "Writing $folder with $*" >&2
  for file in "$source"/*.dcm; do
    "$@" "$file" "$folder/$(basename "$file")"
  done
  touch "$folder.complete"
}

tessaron=build/release/bin/tessaron
case $what in
  leaving)
    write_source "$root/source" 0
    convert_each "$root/source" "$root/intact" dcmcrle
    if [ ! -f "$root/leaving.complete" ]; then
      rm -rf "$root/leaving"
      cp -r "$root/intact" "$root/leaving"
      # Every 15th slice (the 8th, 23rd, ...): its RLE header's segment count made 255.
      /usr/bin/python3 - "$root/leaving" <<'EOF'
import sys, glob
files = sorted(glob.glob(sys.argv[1] + '/*.dcm'))
for k, name in enumerate(files):
    if k % 15 != 7:
        continue
    data = bytearray(open(name, 'rb').read())
    at = data.find(bytes([2, 0, 0, 0, 64, 0, 0, 0]))  # two segments, the first at byte 64
    if at < 0:
        sys.exit('no RLE header in ' + name)
    data[at] = 255
    open(name, 'wb').write(data)
EOF
      touch "$root/leaving.complete"
    fi
    hyperfine "$@" "$tessaron load $root/intact" "$tessaron load $root/leaving"
    ;;
  deflated)
    write_source "$root/source-noisy" 10
    convert_each "$root/source-noisy" "$root/deflated" dcmconv +td
    hyperfine "$@" "$tessaron load $root/deflated" "build/release/bin/tessaron-gdcm-peer load $root/deflated 300"
    ;;
esac
