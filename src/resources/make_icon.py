#!/usr/bin/env python3
"""Build step: renders the application icon's vector source with ImageMagick
and writes a Windows icon file of 16, 24, 32, 48 and 256 pixels.

Usage: make_icon.py CONVERT SOURCE.svg OUTPUT.ico
       make_icon.py --check CONVERT SOURCE.svg

--check only renders the picture, so configuring finds an ImageMagick that
cannot read SVG before the build needs the icon.

ImageMagick only renders raw RGBA pixels; the icon file is written here, so it
carries nothing but pixels (no dates, names or other metadata) and two builds
give the same bytes. The sizes below 256 are 32-bit DIBs with an AND mask,
the 256-pixel image is a PNG, as Windows expects them.
"""
import struct
import subprocess
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
MASTER = 256


# ImageMagick's SVG coder; apt installs it only as a recommended package.
SVG_CODER_PACKAGE = "libmagickcore-6.q16-6-extra"


def render_master(convert, source):
    """The picture at MASTER pixels as RGBA rows, or exit with a message that
    names the package an ImageMagick without its SVG coder lacks."""
    run = subprocess.run([convert, "-background", "none", source, "-depth", "8", "rgba:-"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0 or len(run.stdout) != MASTER * MASTER * 4:
        raise SystemExit("make_icon.py: %s cannot render %s at %dx%d; install the Debian package %s "
                         "(ImageMagick's SVG coder), for example with scripts/install-deps.sh\n%s"
                         % (convert, source, MASTER, MASTER, SVG_CODER_PACKAGE,
                            run.stderr.decode("utf-8", "replace").rstrip()))
    return run.stdout


def render(convert, source):
    """{size: RGBA rows top to bottom} for every size."""
    master = render_master(convert, source)
    images = {MASTER: master}
    for size in SIZES:
        if size != MASTER:
            images[size] = subprocess.run(
                [convert, "-size", "%dx%d" % (MASTER, MASTER), "-depth", "8", "rgba:-",
                 "-resize", "%dx%d" % (size, size), "-depth", "8", "rgba:-"],
                input=master, check=True, stdout=subprocess.PIPE).stdout
            if len(images[size]) != size * size * 4:
                raise SystemExit("make_icon.py: resizing to %d pixels failed" % size)
    return images


def dib(size, rgba):
    """BITMAPINFOHEADER, BGRA rows bottom-up, then the AND mask (set where
    the image is fully transparent), rows padded to 32 bits."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = [rgba[y * size * 4:(y + 1) * size * 4] for y in range(size)]
    pixels = b"".join(bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    stride = (size + 31) // 32 * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon_file(images):
    entries = [(size, png(size, images[size]) if size >= 256 else dib(size, images[size])) for size in SIZES]
    offset = 6 + 16 * len(entries)
    directory = struct.pack("<HHH", 0, 1, len(entries))
    for size, data in entries:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + b"".join(data for _, data in entries)


def main(argv):
    if len(argv) == 4 and argv[1] == "--check":
        render_master(argv[2], argv[3])
        return 0
    if len(argv) != 4:
        sys.stderr.write("usage: make_icon.py CONVERT SOURCE.svg OUTPUT.ico | --check CONVERT SOURCE.svg\n")
        return 2
    data = icon_file(render(argv[1], argv[2]))
    with open(argv[3], "wb") as handle:
        handle.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
