#!/usr/bin/python3
"""Damages one file of a small series in every syntax `tessaron save` writes, at many places, and
compares what `tessaron load` makes of the folder with what the peers decode of the damaged file,
each in a process of its own: DCMTK's dcmconv +te (uncompressed and deflated), dcmdjpeg (JPEG),
dcmdjpls (JPEG-LS), and OpenJPEG's opj_decompress on the frame's code stream (JPEG 2000).

Usage: scripts/damage-sweep.py BUILD_DIR [--positions N] [--syntax N]... [--anywhere] [--one-file]
                                 [--psot-zero] [--work DIR] [--jobs N]

--anywhere changes bytes anywhere in the file (its header too), not only in its pixels; --one-file
saves the series as one multi-frame file and damages that file, loaded alone; --psot-zero gives the
last tile-part of each saved JPEG 2000 stream the length 0 (as other writers leave it; the save
always writes the length) and also writes an end-of-codestream marker (FF D9) at many places of
that tile-part's data.

BUILD_DIR holds bin/tessaron and lib/libTessaronDicom.so. Every disagreement is printed as one
block: a crash or sanitizer report, a hang, the whole series lost, an intact slice that loads other
values, the damaged file loaded with values other than the peer's, or loaded without a word where
the peer refuses it. Positions and changed bytes depend only on the arguments.
Needs Debian's python3 with pydicom and numpy, dcmtk and libopenjp2-tools.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.pixel_data_handlers.util import apply_modality_lut

SYNTAXES = {0: "ImplicitLittle", 1: "ExplicitLittle", 2: "Deflated", 3: "ExplicitBig", 4: "Jpeg", 5: "JpegLossless",
            6: "JpegLsLossless", 7: "JpegLsNearLossless", 8: "Jpeg2000", 9: "Jpeg2000Lossless"}
SLICES = 6
SIZE = 64


def run(argv, timeout=120, env=None):
    try:
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return 124, (e.stdout or b"").decode("utf-8", "replace"), (e.stderr or b"").decode("utf-8", "replace")


def write_source(folder):
    """A 6-slice 64x64 MR series, 12 of 16 bits unsigned, smooth with noise, explicit VR LE."""
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20261214)
    uid = "2.25.1202612141"
    for s in range(SLICES):
        ds = Dataset()
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.4"
        meta.MediaStorageSOPInstanceUID = f"{uid}.4.{s + 1}"
        meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
        ds.file_meta = meta
        ds.SOPClassUID = meta.MediaStorageSOPClassUID
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.PatientName = "Damage^Sweep"
        ds.PatientID = "SWEEP1"
        ds.StudyInstanceUID = uid + ".1"
        ds.SeriesInstanceUID = uid + ".2"
        ds.FrameOfReferenceUID = uid + ".3"
        ds.Modality = "MR"
        ds.SeriesNumber = 1
        ds.InstanceNumber = s + 1
        ds.ImagePositionPatient = [0, 0, 2.0 * s]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [0.5, 0.5]
        ds.SliceThickness = 2
        ds.Rows = ds.Columns = SIZE
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
        y, x = np.mgrid[0:SIZE, 0:SIZE]
        ds.PixelData = (x * 20 + y * 30 + s * 100 + rng.integers(0, 200, (SIZE, SIZE))).astype(np.uint16).tobytes()
        ds.save_as(os.path.join(folder, f"s{s}.dcm"), write_like_original=False)


class Host:
    def __init__(self, build):
        self.exe = os.path.join(build, "bin", "tessaron")
        self.plugin = os.path.join(build, "lib", "libTessaronDicom.so")
        self.env = dict(os.environ, TCP_NODELAY="1", ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")

    def __call__(self, scratch, *args, timeout=60):
        return run([self.exe, "--settings", os.path.join(scratch, "settings.json"), "--plugin", self.plugin] + list(args),
                   timeout, self.env)


def pixel_region(data, syntax):
    """(start, end) of the bytes to change: the frame's code stream (its first fragment) of an
    encapsulated file, the Pixel Data value of a native one, the deflated stream of a deflated one."""
    if syntax == 2:
        group = struct.unpack_from("<I", data, 140)[0]
        return 144 + group, len(data)
    tag = b"\x7f\xe0\x00\x10" if syntax == 3 else b"\xe0\x7f\x10\x00"
    at = data.rfind(tag)
    if syntax == 0:
        return at + 8, len(data)
    value = at + 12
    if syntax in (1, 3):
        return value, len(data)
    offset_table = struct.unpack_from("<I", data, value + 4)[0]
    fragment = value + 8 + offset_table
    length = struct.unpack_from("<I", data, fragment + 4)[0]
    return fragment + 8, fragment + 8 + length


def code_stream(data):
    """The JPEG 2000 code stream of a single-frame file: its fragments joined."""
    if data.rfind(b"\xe0\x7f\x10\x00") < 0:
        raise struct.error("no Pixel Data")
    at = data.rfind(b"\xe0\x7f\x10\x00") + 12
    at += 8 + struct.unpack_from("<I", data, at + 4)[0]
    stream = b""
    while at + 8 <= len(data) and data[at:at + 4] == b"\xfe\xff\x00\xe0":
        length = struct.unpack_from("<I", data, at + 4)[0]
        stream += data[at + 8:at + 8 + length]
        at += 8 + length
    return stream


def fragments(data):
    """The fragments of an encapsulated file, after its offset table."""
    at = data.rfind(b"\xe0\x7f\x10\x00") + 12
    at += 8 + struct.unpack_from("<I", data, at + 4)[0]
    found = []
    while at + 8 <= len(data) and data[at:at + 4] == b"\xfe\xff\x00\xe0":
        length = struct.unpack_from("<I", data, at + 4)[0]
        found.append(data[at + 8:at + 8 + length])
        at += 8 + length
    return found


def rescaled(ds, frame, stored):
    """The real values of a frame: the rescale of its functional groups (per frame, then shared), else
    the top-level one."""
    for groups in (ds.get("PerFrameFunctionalGroupsSequence"), ds.get("SharedFunctionalGroupsSequence")):
        if not groups:
            continue
        per_frame = groups is ds.get("PerFrameFunctionalGroupsSequence")
        if per_frame and frame >= len(groups):
            continue
        item = groups[frame] if per_frame else groups[0]
        if "PixelValueTransformationSequence" in item:
            transform = item.PixelValueTransformationSequence[0]
            return stored * float(transform.RescaleSlope) + float(transform.RescaleIntercept)
    return stored * float(ds.get("RescaleSlope", 1)) + float(ds.get("RescaleIntercept", 0))


def opj_decode(stream, scratch):
    """(values, words): one JPEG 2000 code stream as opj_decompress decodes it in its own process,
    or None and why it refuses."""
    coded, raw = os.path.join(scratch, "frame.j2k"), os.path.join(scratch, "frame.rawl")
    with open(coded, "wb") as f:
        f.write(stream)
    if os.path.exists(raw):
        os.remove(raw)
    rc, out, err = run(["opj_decompress", "-quiet", "-i", coded, "-o", raw])
    if rc != 0 or not os.path.exists(raw):
        return None, f"opj_decompress exit {rc}: {(out + err).strip()[-300:]}"
    values = np.fromfile(raw, dtype="<u2")
    if values.size != SIZE * SIZE:
        return None, f"opj_decompress gave {values.size} samples"
    return values.reshape(SIZE, SIZE).astype(np.float64), (out + err).strip()


def peer_decode_frames(path, syntax, scratch, header_path=None):
    """(frames, words): the peer's real values of each frame of the file, or None and why it refuses.
    JPEG 2000: one code stream per fragment (as the save writes them)."""
    if syntax in (8, 9):
        with open(path, "rb") as f:
            data = f.read()
        try:
            # The rescale as the intact file gives it: OpenJPEG decodes the code streams alone.
            header = pydicom.dcmread(header_path or path, stop_before_pixels=True)
        except Exception as e:
            return None, f"its header cannot be read: {e}"
        if data.rfind(b"\xe0\x7f\x10\x00") < 0:
            return None, "no Pixel Data"
        try:
            streams = fragments(data)
        except struct.error:
            return None, "its fragments cannot be read (cut inside their items)"
        frames = []
        for stream in streams:
            values, words = opj_decode(stream, scratch)
            if values is None:
                return None, f"{words} (frame {len(frames) + 1})"
            frames.append(rescaled(header, len(frames), values))
        return (frames, "") if frames else (None, "no fragments")
    decoded = os.path.join(scratch, "peer.dcm")
    tool = {4: ["dcmdjpeg"], 5: ["dcmdjpeg"], 6: ["dcmdjpls"], 7: ["dcmdjpls"]}.get(syntax, ["dcmconv", "+te"])
    if os.path.exists(decoded):
        os.remove(decoded)
    rc, out, err = run(tool + [path, decoded])
    if rc != 0:
        return None, f"{tool[0]} exit {rc}: {(out + err).strip()[-300:]}"
    try:
        ds = pydicom.dcmread(decoded)
        stored = ds.pixel_array.astype(np.float64)
        stored = list(stored) if stored.ndim == 3 else [stored]
        return [rescaled(ds, k, frame) for k, frame in enumerate(stored)], (out + err).strip()
    except Exception as e:  # what DCMTK wrote, pydicom cannot read: a refusal as well
        return None, f"{tool[0]} wrote what pydicom cannot read: {e}"


def peer_decode(path, syntax, scratch):
    """(values, words): the peer's real values of the file, or None and why it refuses."""
    decoded = os.path.join(scratch, "peer.dcm")
    if syntax in (8, 9):
        with open(path, "rb") as f:
            try:
                stream = code_stream(f.read())
            except struct.error:
                return None, "its fragments cannot be read (cut inside their items)"
        return opj_decode(stream, scratch)
    tool = {4: ["dcmdjpeg"], 5: ["dcmdjpeg"], 6: ["dcmdjpls"], 7: ["dcmdjpls"]}.get(syntax, ["dcmconv", "+te"])
    if os.path.exists(decoded):
        os.remove(decoded)
    rc, out, err = run(tool + [path, decoded])
    if rc != 0:
        return None, f"{tool[0]} exit {rc}: {(out + err).strip()[-300:]}"
    try:
        ds = pydicom.dcmread(decoded)
        return apply_modality_lut(ds.pixel_array, ds).astype(np.float64), (out + err).strip()
    except Exception as e:  # what DCMTK wrote, pydicom cannot read: a refusal as well
        return None, f"{tool[0]} wrote what pydicom cannot read: {e}"


def our_slices(host, folder, scratch):
    """The slices `tessaron save` writes of what it loads from `folder`, by z position."""
    target = os.path.join(scratch, "ours")
    for name in os.listdir(scratch):
        if name.startswith("ours"):
            shutil.rmtree(os.path.join(scratch, name))
    rc, out, err = host(scratch, "save", folder, target, "--folder", "--write-set", "compression=1")
    slices = {}
    for name in os.listdir(scratch):
        if not name.startswith("ours"):
            continue
        for file in os.listdir(os.path.join(scratch, name)):
            ds = pydicom.dcmread(os.path.join(scratch, name, file))
            z = round(float(ds.ImagePositionPatient[2]) / 2) if "ImagePositionPatient" in ds else None
            slices.setdefault(z, []).append(apply_modality_lut(ds.pixel_array, ds).astype(np.float64))
    return slices, rc, out + err


def last_tile_part(stream):
    """(start, start of its data) of the last tile-part of a raw JPEG 2000 code stream, walked by
    the lengths of its main header's segments and of its tile-parts."""
    at = 2
    while stream[at:at + 2] != b"\xff\x90":
        at += 2 + struct.unpack_from(">H", stream, at + 2)[0]
    while True:
        length = struct.unpack_from(">I", stream, at + 6)[0]
        if length == 0 or stream[at + length:at + length + 2] != b"\xff\x90":
            break
        at += length
    data = at + 12
    while stream[data:data + 2] != b"\xff\x93":
        data += 2 + struct.unpack_from(">H", stream, data + 2)[0]
    return at, data + 2


def with_last_psot_zero(data, syntax):
    """A single-frame JPEG 2000 file whose code stream's last tile-part gives the length 0."""
    start, end = pixel_region(data, syntax)
    part, _ = last_tile_part(data[start:end])
    return data[:start + part + 6] + bytes(4) + data[start + part + 10:]


def end_markers_inside(syntax, positions):
    """(name, change) pairs: FF D9 written at evenly spread places of the data of the last
    tile-part of a single-frame JPEG 2000 file's code stream."""
    found = []
    for k in range(positions):
        fraction = (k + 0.5) / positions

        def change(d, f=fraction):
            start, end = pixel_region(d, syntax)
            stream = d[start:end]
            _, data = last_tile_part(stream)
            at = start + data + int((stream.rfind(b"\xff\xd9") - data - 2) * f)
            return d[:at] + b"\xff\xd9" + d[at + 2:]
        found.append((f"FF D9 written at {fraction:.1%} of the last tile-part's data", change))
    return found


def damages(syntax, positions, rng, anywhere=False):
    """(name, change) pairs: cuts at evenly spread fractions of the file, and two bytes changed at
    evenly spread places of the pixel region (a few bytes apart), or of the whole file."""
    found = []
    for k in range(positions):
        fraction = (k + 0.5) / positions
        found.append((f"cut at {fraction:.0%}", lambda d, f=fraction: d[:int(len(d) * f)]))
    for k in range(positions):
        fraction = (k + 0.5) / positions
        seed = rng.randrange(1 << 30)

        def change(d, f=fraction, seed=seed):
            local = random.Random(seed)
            start, end = (0, len(d)) if anywhere else pixel_region(d, syntax)
            at = start + int((end - start - 4) * f)
            d = bytearray(d)
            d[at] ^= local.randrange(1, 256)
            d[at + 1 + local.randrange(3)] ^= local.randrange(1, 256)
            return bytes(d)
        found.append((f"two bytes changed at {fraction:.1%} of the " + ("file" if anywhere else "pixels"), change))
    if syntax == 2:
        found += short_clean_inflations(rng, 3)
    return found


def short_clean_inflations(rng, count):
    """Two-byte changes of a deflated stream after which it still inflates cleanly to its end,
    but to fewer bytes than before: the file ends before its pixels do."""
    made = []
    for attempt in range(count):
        seed = rng.randrange(1 << 30)

        def change(d, seed=seed):
            local = random.Random(seed)
            start, end = pixel_region(d, 2)
            whole = len(zlib.decompress(d[start:], -15))
            for _ in range(200000):
                at = local.randrange(start + (end - start) // 4, end - 8)
                e = bytearray(d)
                e[at] ^= local.randrange(1, 256)
                e[at + 1] ^= local.randrange(1, 256)
                o = zlib.decompressobj(-15)
                try:
                    size = len(o.decompress(bytes(e[start:])))
                except zlib.error:
                    continue
                if o.eof and size < whole:
                    return bytes(e)
            return d
        made.append((f"two bytes changed, inflates cleanly but short ({attempt})", change))
    return made


def judge(host, syntax, name, change, series, work, index, reference):
    scratch = tempfile.mkdtemp(dir=work)
    folder = os.path.join(scratch, "series")
    shutil.copytree(series, folder)
    victim_index = index % SLICES
    victim = os.path.join(folder, f"IMG_{victim_index}")
    with open(victim, "rb") as f:
        data = f.read()
    damaged = change(data)
    with open(victim, "wb") as f:
        f.write(damaged)
    problems = []
    if damaged == data:
        shutil.rmtree(scratch)
        return []
    rc, out, err = host(scratch, "load", folder)
    said = out + err
    head = f"{SYNTAXES[syntax]} ({syntax}), {name}, IMG_{victim_index}"
    if rc == 124:
        problems.append("hang: load did not end within 60 s")
    elif rc not in (0, 1) or "Sanitizer" in err or "runtime error" in err:
        problems.append(f"crash: exit {rc}")
    elif rc == 1:
        problems.append("whole series lost")
    peer, words = peer_decode(victim, syntax, scratch)
    if not problems:
        found, src, saved = our_slices(host, folder, scratch)
        if "VOLUME" not in out:
            problems.append("the intact slices no longer load as a volume (" + ", ".join(
                line.strip() for line in out.splitlines() if line.startswith("[")) + ")")
        # A damaged header may give the damaged file another position, or none: an image at a slice's
        # position that is not that slice's is the damaged file's.
        slices, elsewhere = {}, 0
        for z, images in found.items():
            for values in images:
                intact_match = z in reference and z != victim_index and np.array_equal(values, reference[z])
                if intact_match or (z == victim_index and z not in slices):
                    slices[z] = values
                else:
                    elsewhere += 1
        for k in range(SLICES):
            if k == victim_index:
                continue
            if k not in slices:
                problems.append(f"intact slice {k} missing or with other values than its peer's decode")
        named = victim in said
        if victim_index in slices:
            if peer is None and not named:
                problems.append(f"damaged file loaded without a word where the peer refuses it ({words})")
            elif peer is not None and not np.array_equal(slices[victim_index], peer):
                diff = np.argwhere(slices[victim_index] != peer)
                problems.append(f"damaged file loaded with other values than the peer's ({len(diff)} differ, first at "
                                f"{tuple(diff[0])}: {slices[victim_index][tuple(diff[0])]} instead of {peer[tuple(diff[0])]})"
                                + (" (named)" if named else " without a word"))
        elif elsewhere and peer is None and not named:
            problems.append(f"damaged file loads at another position, or none, without a word where the peer refuses it ({words})")
        elif elsewhere:
            pass  # loads at another position (its header damaged): its values are not compared
        elif not named and len(damaged) < 132 and "1 file skipped (no DICOM File Meta" in said:
            pass  # cut inside its preamble: no DICOM file any more, counted among the skipped files
        elif not named:
            problems.append("damaged file left out without being named")
    result = []
    if problems:
        keep = os.path.join(work, "kept", f"{syntax}-{index}")
        os.makedirs(keep, exist_ok=True)
        shutil.copy(victim, os.path.join(keep, f"IMG_{victim_index}"))
        result.append(f"### {head}\n- disagreement: {'; '.join(problems)}\n- damaged file kept: {keep}\n"
                      f"- ours (exit {rc}): {said.strip()[:1200]}\n- peer: {'refuses: ' + words if peer is None else 'decodes' + (' (' + words[:300] + ')' if words else '')}\n")
    shutil.rmtree(scratch)
    return result


def one_file_region(data, syntax):
    """(start, end) of the bytes to change in a multi-frame file: all its pixels, or all fragments."""
    start, end = pixel_region(data, syntax)
    if syntax in (0, 1, 2, 3):
        return start, end
    value = data.rfind(b"\xe0\x7f\x10\x00") + 12
    return value + 8 + struct.unpack_from("<I", data, value + 4)[0], len(data) - 8


def judge_one_file(host, syntax, name, change, intact, work, index, reference):
    """One multi-frame file damaged, loaded alone: it loads its frames as the peer decodes them, or
    is named."""
    scratch = tempfile.mkdtemp(dir=work)
    victim = os.path.join(scratch, "one.dcm")
    with open(intact, "rb") as f:
        data = f.read()
    damaged = change(data)
    if damaged == data:
        shutil.rmtree(scratch)
        return []
    with open(victim, "wb") as f:
        f.write(damaged)
    rc, out, err = host(scratch, "load", victim)
    said = out + err
    named = victim in err
    problems = []
    if rc == 124:
        problems.append("hang: load did not end within 60 s")
    elif rc not in (0, 1) or "Sanitizer" in err or "runtime error" in err:
        problems.append(f"crash: exit {rc}")
    peer, words = peer_decode_frames(victim, syntax, scratch, intact)
    if not problems:
        found, src, saved = our_slices(host, victim, scratch)
        slices = {z: images[0] for z, images in found.items()}
        if not slices and not named:
            problems.append("nothing loaded, and the file is not named")
        if slices and peer is None and not named:
            problems.append(f"loaded without a word where the peer refuses it ({words})")
        if slices and peer is not None:
            for k, values in sorted(slices.items()):
                if k >= len(peer) or not np.array_equal(values, peer[k]):
                    problems.append(f"frame {k} loads other values than the peer's" + (" (named)" if named else " without a word"))
                    break
        if slices and len(slices) < SLICES and not named:
            problems.append(f"{SLICES - len(slices)} frames left out without a word")
    result = []
    if problems:
        keep = os.path.join(work, "kept", f"one-{syntax}-{index}")
        os.makedirs(keep, exist_ok=True)
        shutil.copy(victim, keep)
        result.append(f"### one multi-frame file, {SYNTAXES[syntax]} ({syntax}), {name}\n- disagreement: {'; '.join(problems)}\n"
                      f"- damaged file kept: {keep}\n- ours (exit {rc}): {said.strip()[:1200]}\n"
                      f"- peer: {'refuses: ' + words if peer is None else 'decodes'}\n")
    shutil.rmtree(scratch)
    return result


def sweep_one_file(host, syntax, source, work, args):
    intact = os.path.join(work, f"one{syntax}.dcm")
    if not os.path.exists(intact):
        rc, out, err = host(work, "save", source, intact, "--write-set", f"compression={syntax}")
        if rc != 0:
            print(f"save compression={syntax} failed: {out}{err}")
            return 0
    reference, words = peer_decode_frames(intact, syntax, work)
    assert reference is not None and len(reference) == SLICES, words
    rng = random.Random(20261215 + syntax)
    cases = []
    for k in range(args.positions):
        fraction = (k + 0.5) / args.positions
        cases.append((f"cut at {fraction:.1%}", lambda d, f=fraction: d[:int(len(d) * f)]))
    for k in range(args.positions):
        fraction = (k + 0.5) / args.positions
        seed = rng.randrange(1 << 30)

        def change(d, f=fraction, seed=seed):
            local = random.Random(seed)
            start, end = (0, len(d)) if args.anywhere else one_file_region(d, syntax)
            at = start + int((end - start - 4) * f)
            d = bytearray(d)
            d[at] ^= local.randrange(1, 256)
            d[at + 1 + local.randrange(3)] ^= local.randrange(1, 256)
            return bytes(d)
        cases.append((f"two bytes changed at {fraction:.1%} of the " + ("file" if args.anywhere else "pixels"), change))
    found = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for blocks in pool.map(lambda c: judge_one_file(host, syntax, c[1][0], c[1][1], intact, work, c[0], reference),
                               enumerate(cases)):
            for block in blocks:
                found += 1
                print(block, flush=True)
    print(f"-- one file, {SYNTAXES[syntax]} ({syntax}): {len(cases)} cases done", flush=True)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--positions", type=int, default=20)
    parser.add_argument("--syntax", type=int, action="append")
    parser.add_argument("--work")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--anywhere", action="store_true", help="change bytes anywhere in the file, its header too")
    parser.add_argument("--one-file", action="store_true", help="save the series as one multi-frame file and damage it")
    parser.add_argument("--psot-zero", action="store_true",
                        help="JPEG 2000: the last tile-part of length 0, and FF D9 written inside its data")
    args = parser.parse_args()
    host = Host(os.path.abspath(args.build))
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="damage-sweep-"))
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "source")
    if not os.path.exists(source):
        write_source(source)
    found = 0
    for syntax in args.syntax or sorted(SYNTAXES):
        if args.one_file:
            found += sweep_one_file(host, syntax, source, work, args)
            continue
        psot_zero = args.psot_zero and syntax in (8, 9)
        series = os.path.join(work, f"c{syntax}" + ("-psot0" if psot_zero else ""))
        if not os.path.exists(series):
            rc, out, err = host(work, "save", source, series, "--folder", "--write-set", f"compression={syntax}")
            if rc != 0:
                print(f"save compression={syntax} failed: {out}{err}")
                continue
            for k in range(SLICES) if psot_zero else []:
                path = os.path.join(series, f"IMG_{k}")
                with open(path, "rb") as f:
                    data = f.read()
                with open(path, "wb") as f:
                    f.write(with_last_psot_zero(data, syntax))
        reference = {}
        for k in range(SLICES):
            reference[k], words = peer_decode(os.path.join(series, f"IMG_{k}"), syntax, work)
            assert reference[k] is not None, words
        rng = random.Random(20261214 + syntax)
        cases = damages(syntax, args.positions, rng, args.anywhere)
        if psot_zero:
            cases += end_markers_inside(syntax, args.positions)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = pool.map(lambda c: judge(host, syntax, c[1][0], c[1][1], series, work, c[0], reference), enumerate(cases))
            for blocks in results:
                for block in blocks:
                    found += 1
                    print(block, flush=True)
        print(f"-- {SYNTAXES[syntax]} ({syntax}): {len(cases)} cases done", flush=True)
    print(f"{found} disagreements; work folder {work}")


if __name__ == "__main__":
    main()
