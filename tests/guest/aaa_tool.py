#!/usr/bin/python3
"""The 3A tuning tool's side of the camera's tuning channel, on python3-usb (pyusb).

A command is a 32-byte block on the bulk OUT endpoint (the signature, the command word, two
arguments, up to four data-phase sizes); unless the word is the version word 0x53 the camera
acknowledges it (8 bytes: the magic, a status), then the data phases move in order and a 16-byte
reply ends it. The tool runs the operations named on its command line in turn, on one channel:

  aaa_tool.py OPERATION...
  preview FILE               the picture geometry (group 1 index 3: the pitch and the rows), then the
                             preview's two planes (group 0 index 4) into FILE as one NV12 frame
  checks                     four blocks the camera refuses, then the version word
  table IN OUT               parameter table 1 written from IN (group 1 index 6), read back into OUT (index 5)
  settings                   a stored failing strength, the iris's limits, the image DSP's dump read back
  capture                    group 1 index 8 with the capture request (the camera writes a still)
  lsusb FILE                 lsusb -v of the camera into FILE
  raw                        the start of the capture's raw picture (group 0 index 3), asked for again
                             while there is none yet (the camera takes the still after its reply to
                             the capture), then a read past it
  cable                      group 1 index 8 with the cable's insertion word (the application starts the
                             tuning class again)
"""
import struct
import subprocess
import sys
import time

from usb_channel import TIMEOUT_MS, open_channel, read_exact

SIGNATURE, ACK_MAGIC, VERSION_WORD = 0x55434D44, 0x5552AAAA, 0x53
# How often the raw picture is asked for before the capture is taken as having left none (ten minutes
# of tries: the run's own bound ends it sooner).
RAW_TRIES = 6000


def command(channel, word, arg1=0, arg2=0, reads=(), declared=None, writes=(), signature=SIGNATURE):
    """The data phases: the writes' bytes to the camera, then the reads' sizes to the host; the block's
    sizes are theirs unless declared apart. Returns (ack, the reads' data, reply words)."""
    out, inp = channel
    declared = [len(w) for w in writes] + list(reads) if declared is None else list(declared)
    sizes = declared + [0] * (4 - len(declared))
    out.write(struct.pack("<8I", signature, word, arg1, arg2, *sizes), TIMEOUT_MS)
    if word != VERSION_WORD:
        magic, status = struct.unpack("<2I", read_exact(inp, 8))
        if magic != ACK_MAGIC or status:
            return status if magic == ACK_MAGIC else -1, [], None
    for data in writes:
        out.write(data, TIMEOUT_MS)
    phases = [read_exact(inp, n) for n in reads]
    return 0, phases, struct.unpack("<4I", read_exact(inp, 16))


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    channel = open_channel()
    while args:
        name = args.pop(0)
        takes = {"preview": 1, "table": 2, "lsusb": 1}.get(name, 0)
        if len(args) < takes:
            sys.exit(__doc__)
        operands, args = args[:takes], args[takes:]
        run(channel, name, operands)
        sys.stdout.flush()


def run(channel, name, operands):
    if name == "preview":
        ack, (geometry,), reply = command(channel, 0x10103, reads=[32])
        pitch, rows = struct.unpack("<2H", geometry[:4])
        if ack or reply[1] or not pitch or not rows:
            sys.exit("no picture geometry (acknowledgement %d)" % ack)
        ack, planes, reply = command(channel, 0x20004, reads=[pitch * rows, pitch * rows // 2])
        if ack or reply[1] or [len(p) for p in planes] != [pitch * rows, pitch * rows // 2]:
            sys.exit("no preview (acknowledgement %d)" % ack)
        with open(operands[0], "wb") as f:
            f.write(b"".join(planes))
        print("preview %dx%d" % (pitch, rows))
    elif name == "checks":
        # Blocks the camera refuses, each by its acknowledgement status.
        for what, word, declared, signature in (("reversed signature", 0x10100, [1], 0x444D4355),
                                                 ("group 3 index 32", 0x10320, [1], SIGNATURE),
                                                 ("two phases for one", 0x20102, [20, 20], SIGNATURE),
                                                 ("19 bytes for 20", 0x10102, [19], SIGNATURE)):
            ack, _, _ = command(channel, word, declared=declared, signature=signature)
            print("refused %s: acknowledgement %d" % (what, ack))
        ack, (major, minor), reply = command(channel, VERSION_WORD, reads=[4, 4])
        print("version %08x %08x, reply %08x" % (struct.unpack("<I", major) + struct.unpack("<I", minor) +
                                                 (reply[1],)))
    elif name == "table":
        # Parameter table 1 written from a file (group 1 index 6), then read back (index 5) into another.
        with open(operands[0], "rb") as f:
            table = f.read()
        ack, _, written = command(channel, 0x10106, 1, writes=[table])
        ack2, (back,), read = command(channel, 0x10105, 1, reads=[len(table)])
        with open(operands[1], "wb") as f:
            f.write(back)
        print("table: written %d %08x, read %d %08x" % (ack, written[1], ack2, read[1]))
    elif name == "settings":
        # A resampler strength past 20 fails yet is stored (group 3 index 29, read back by 28); an iris
        # position outside the lens's limits fails, one inside succeeds (group 2 index 16); the image
        # DSP's dump (group 1 index 10) read back whole (group 0 index 5).
        _, _, reply = command(channel, 0x1031D, writes=[bytes([21, 3])])
        _, (back,), _ = command(channel, 0x1031C, reads=[2])
        print("strength 21: reply %08x, read back %d %d" % (reply[1], back[0], back[1]))
        for position in (400, 365):
            _, _, reply = command(channel, 0x10210, writes=[struct.pack("<I", position)])
            print("iris %d: reply %08x" % (position, reply[1]))
        _, _, reply = command(channel, 0x010A)
        ack, (dump,), reply2 = command(channel, 0x10005, reads=[8192])
        print("dump: reply %08x, read %d bytes, reply %08x" % (reply[1], len(dump), reply2[1]))
    elif name == "capture":
        ack, _, reply = command(channel, 0x10108, 0x40080000, 0, declared=[4])
        print("capture: acknowledgement %d, reply %s" % (ack, " ".join("%08x" % w for w in reply or ())))
    elif name == "lsusb":
        with open(operands[0], "wb") as f:
            subprocess.run(["lsusb", "-v", "-d", "4255:"], stdout=f, stderr=subprocess.STDOUT, check=False)
    elif name == "raw":
        # The first 64 KB of the raw picture the capture left, the sensor's 10-bit samples in 16-bit
        # words; a read larger than any picture is refused (acknowledgement 6) and moves nothing, as is
        # one before the capture has left a picture: asked again a tenth of a second later.
        for _ in range(RAW_TRIES):
            ack, phases, reply = command(channel, 0x10003, reads=[65536])
            if ack != 6:
                break
            time.sleep(0.1)
        data = phases[0] if phases else b""
        samples = struct.unpack("<%dH" % (len(data) // 2), data)
        print("raw: acknowledgement %d, read %d bytes, largest sample %d, reply %08x" %
              (ack, len(data), max(samples) if samples else -1, reply[1] if reply else 0xFFFFFFFF))
        ack, _, _ = command(channel, 0x10003, declared=[0x10000000])
        print("raw past the picture: acknowledgement %d" % ack)
    elif name == "cable":
        ack, _, reply = command(channel, 0x10108, 0x00030001, 0, declared=[4])
        print("cable: acknowledgement %d, reply %s" % (ack, " ".join("%08x" % w for w in reply or ())))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
