"""The kernel of a bzImage uncompressed, for qemu to start at its PVH entry: the ELF image the
bzImage carries (xz or gzip), written to OUT when it has the entry's note; exit status 1 otherwise.
Started this way the emulated machine skips the bzImage's own decompression (some six seconds of
emulation for a distribution's kernel).

    unpack_kernel.py BZIMAGE OUT
"""
import lzma
import struct
import sys
import zlib

# The note of the 32-bit physical entry a PVH loader starts the kernel at.
XEN_ELFNOTE_PHYS32_ENTRY = 18


def payloads(data):
    """Each ELF image that a compressed stream inside the data decompresses to."""
    for magic, decompressor in ((b"\xfd7zXZ\x00", lambda: lzma.LZMADecompressor(lzma.FORMAT_XZ)),
                                (b"\x1f\x8b\x08", lambda: zlib.decompressobj(31))):
        at = data.find(magic)
        while at >= 0:
            try:
                out = decompressor().decompress(data[at:])
            except (lzma.LZMAError, zlib.error):
                out = b""
            if out[:4] == b"\x7fELF":
                yield out
            at = data.find(magic, at + 1)


def has_pvh_entry(elf):
    """Whether a little-endian 64-bit ELF image has a "Xen" note of the PVH entry in a note segment."""
    if elf[4:6] != b"\x02\x01":
        return False
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        kind, _, offset, _, _, size = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        if kind != 4:   # PT_NOTE
            continue
        at, end = offset, offset + size
        while at + 12 <= end:
            namesz, descsz, note = struct.unpack_from("<III", elf, at)
            name = elf[at + 12:at + 12 + namesz].rstrip(b"\0")
            if name == b"Xen" and note == XEN_ELFNOTE_PHYS32_ENTRY:
                return True
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    for elf in payloads(data):
        if has_pvh_entry(elf):
            with open(sys.argv[2], "wb") as f:
                f.write(elf)
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
