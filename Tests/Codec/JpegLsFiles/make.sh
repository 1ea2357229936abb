#!/usr/bin/env bash
# Writes the JPEG-LS files of this folder with DCMTK's own JPEG-LS encoder (dcmcjpls, the coder the
# writer used before it had its own) and their values as DCMTK's decoder (dcmdjpls) gives them, so
# that the plug-in's codec can be held to both. Kept for the record: the files are committed, and
# rerunning this with another DCMTK may write other bitstreams.
#   NAME.dcm   the encoded file
#   NAME.raw   its Pixel Data as dcmdjpls decodes it (little endian, planar as the file states)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 - "$scratch" <<'PY'
import sys
import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

out = sys.argv[1]
rng = np.random.default_rng(57)

def image(rows, cols, frames, samples, top):
    y, x = np.mgrid[0:rows, 0:cols]
    planes = []
    for f in range(frames):
        chans = []
        for s in range(samples):
            smooth = (x * (s + 1) * 7 + y * 5 + f * 11) % (top // 2 + 1)
            noise = rng.integers(0, max(2, top // 64), size=(rows, cols))
            v = smooth + noise
            v[rows // 3: rows // 3 + 3, :] = top          # a bright band (full range)
            v[:, cols // 2] = 0
            chans.append(np.clip(v, 0, top))
        planes.append(np.stack(chans, axis=-1))
    return np.stack(planes)                               # frames, rows, cols, samples

def write(name, bits_allocated, bits_stored, signed, samples, planar, frames=1, rows=21, cols=33):
    top = (1 << bits_stored) - 1
    values = image(rows, cols, frames, samples, top).astype(np.int64)
    if signed:
        values = values - (1 << (bits_stored - 1))
        values = values & ((1 << bits_allocated) - 1)     # two's complement in the allocated bits
    dtype = np.uint8 if bits_allocated == 8 else np.uint16
    values = values.astype(dtype)
    if samples == 3 and planar == 1:
        values = np.transpose(values, (0, 3, 1, 2))       # frames, samples, rows, cols
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid(entropy_srcs=[name])
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid(entropy_srcs=["study"])
    ds.SeriesInstanceUID = generate_uid(entropy_srcs=["series"])
    ds.Modality = "OT"
    ds.PatientName = "JpegLs^" + name
    ds.PatientID = "57"
    ds.Rows, ds.Columns = rows, cols
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = "RGB" if samples == 3 else "MONOCHROME2"
    if samples == 3:
        ds.PlanarConfiguration = planar
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = bits_allocated, bits_stored, bits_stored - 1
    ds.PixelRepresentation = 1 if signed else 0
    ds.PixelData = values.tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(f"{out}/{name}.dcm", write_like_original=False)

write("grey8", 8, 8, False, 1, 0)
write("grey12", 16, 12, False, 1, 0)
write("grey16", 16, 16, False, 1, 0)
write("grey12signed", 16, 12, True, 1, 0)
write("grey16signed", 16, 16, True, 1, 0)
write("grey16frames", 16, 16, False, 1, 0, frames=3)
write("rgb8", 8, 8, False, 3, 0)
write("rgb8planar", 8, 8, False, 3, 1)
write("rgb16", 16, 16, False, 3, 0)
write("grey16large", 16, 16, False, 1, 0, frames=2, rows=64, cols=96)
PY

encode() { # NAME SOURCE OPTIONS...
	local name=$1 source=$2; shift 2
	dcmcjpls "$@" "$scratch/$source.dcm" "$here/$name.dcm"
	dcmdjpls "$here/$name.dcm" "$scratch/$name.decoded.dcm"
	/usr/bin/python3 -c 'import sys, pydicom; open(sys.argv[2], "wb").write(pydicom.dcmread(sys.argv[1]).PixelData)' \
		"$scratch/$name.decoded.dcm" "$here/$name.raw"
}

# The writer's settings: the raw encoder for lossless, near-lossless with NEAR 2 (the cooked road),
# interleave following the planar configuration.
for source in grey8 grey12 grey16 grey12signed grey16signed grey16frames rgb8 rgb8planar rgb16; do
	encode "$source-lossless" "$source" +el +pr +iv
done
for source in grey8 grey12 grey16 grey16frames rgb8 rgb8planar rgb16; do
	encode "$source-near" "$source" +en +md 2 +iv
done
# Each interleave mode, lossless and near-lossless, and frames over several fragments.
for mode in il is in; do
	encode "rgb8-lossless-$mode" rgb8 +el +pr "+$mode"
	encode "rgb8-near-$mode" rgb8 +en +md 2 "+$mode"
done
encode "rgb16-lossless-il" rgb16 +el +pr +il
encode "grey16large-lossless-fragments" grey16large +el +pr +fs 1
