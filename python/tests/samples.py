"""The shared samples and their expected pictures, and files built byte by
byte, for the Python tests."""

import csv
import hashlib
import os
import pathlib
import random
import struct

SAMPLES = pathlib.Path(os.environ.get("GEMIMG_SAMPLES_DIR") or
                       pathlib.Path(__file__).resolve().parents[2] / ".." / "shared" / "gem-samples")


class Sample:
    def __init__(self, folder, row):
        self.path = folder / row["file"]
        self.name = ("" if folder == SAMPLES else folder.name + "/") + row["file"]
        self.header = row["header"]
        self.planes = int(row["planes"])
        self.width = int(row["width"])
        self.height = int(row["height"])
        self.sha = row["rgb_sha256"]
        self.variant = row.get("variant", "")

    def __repr__(self):
        return self.name


def _manifest(folder):
    with open(folder / "MANIFEST.tsv", newline="") as f:
        return [Sample(folder, row) for row in csv.DictReader(f, delimiter="\t")]


def main_samples():
    return _manifest(SAMPLES)


def variant_samples():
    """The rarer kinds: variants/ and variants-new/."""
    return _manifest(SAMPLES / "variants") + _manifest(SAMPLES / "variants-new")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def header(version=1, words=8, planes=1, pattern=2, pixel_w=85, pixel_h=85, width=8, height=1, extra=()):
    """Header words, then zero words up to the header length."""
    b = struct.pack(">8H", version, words, planes, pattern, pixel_w, pixel_h, width, height)
    b += struct.pack(">%dH" % len(extra), *extra)
    return b + bytes(max(0, 2 * words - len(b)))


def ximg(planes, width, height, palette, records):
    """An XIMG file: its palette as (r, g, b) words on the 0-1000 scale."""
    words = [0x5849, 0x4D47, 0] + [c for entry in palette for c in entry]
    return header(words=11 + 3 * len(palette), planes=planes, width=width, height=height, extra=words) + records


def noise(seed, size=4096):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(size))


def four_planes_of_noise(width=16, height=16):
    """A plain four-plane file of noise, every plane of every row a literal."""
    plane = (width + 7) // 8
    rows = b"".join(b"\x80" + bytes([plane]) + noise(1000 * y + p, plane) for y in range(height) for p in range(4))
    return header(planes=4, width=width, height=height) + rows


def dpi(microns):
    return 150 if microns == 0 else (microns // 2 + 25400) // microns


def ffmpeg_rgb(data, width, height):
    """The picture ffmpeg's GEM decoder shows for the file's bytes: RGB rows
    top first. ffmpeg must be installed; a failure raises."""
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "picture.img"
        out = pathlib.Path(tmp) / "picture.rgb"
        src.write_bytes(data)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-c:v", "gem", "-i", str(src),
                        "-pix_fmt", "rgb24", "-f", "rawvideo", str(out)], check=True)
        rgb = out.read_bytes()
    if len(rgb) != 3 * width * height:
        raise AssertionError("ffmpeg gave %d bytes for %d x %d" % (len(rgb), width, height))
    return rgb
