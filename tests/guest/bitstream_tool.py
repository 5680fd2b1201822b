#!/usr/bin/python3
"""The host's side of the camera's bitstream channel, on python3-usb (pyusb): a file server.

The host polls with a 32-byte command (the signature, the code 0x1000f, six parameters); the camera
answers with 16 bytes (the magic, the pending operation's code, two values) and the data phase of
that operation follows. Files live in one directory, opened by a plain name: mode 'r' reads an
existing file, 'w' writes a new one; handles count from 1, a file that cannot be opened answers
0xffffffff. Reading past a file's end gives zeros.

  bitstream_tool.py serve DIR CLOSES   serves until CLOSES files were closed; prints each operation
"""
import os
import struct
import sys
import time

from usb_channel import TIMEOUT_MS, open_channel, read_exact

SIGNATURE, REPLY_MAGIC, POLL = 0x55434D44, 0x55525350, 0x1000F
NO_HANDLE = 0xFFFFFFFF


def serve(channel, root, closes):
    out, inp = channel
    files, next_handle, closed = {}, 1, 0
    while closed < closes:
        out.write(struct.pack("<8I", SIGNATURE, POLL, 0, 0, 0, 0, 0, 0), TIMEOUT_MS)
        magic, code, a, b = struct.unpack("<4I", read_exact(inp, 16))
        if magic != REPLY_MAGIC or code == 0:
            time.sleep(0.002)
            continue
        f = files.get(a)
        if code == 1:
            name = read_exact(inp, 16).split(b"\0")[0].decode("latin-1")
            out.write(b"ACK".ljust(32, b"\0"), TIMEOUT_MS)
            handle = NO_HANDLE
            if name and "/" not in name and not name.startswith(".") and chr(a) in "rw":
                try:
                    files[next_handle] = open(os.path.join(root, name), "rb" if chr(a) == "r" else "wb")
                    handle, next_handle = next_handle, next_handle + 1
                except OSError:
                    pass
            out.write(struct.pack("<I", handle), TIMEOUT_MS)
            out.write(b"ACK".ljust(32, b"\0"), TIMEOUT_MS)
            print("open %s %s %d" % (name, chr(a), handle))
        elif code == 2:   # the camera writes
            data = read_exact(inp, b)
            if f:
                f.write(data)
            print("write %d %d" % (a, len(data)))
        elif code in (3, 7):   # the camera reads
            data = f.read(b) if f else b""
            out.write(data.ljust(b, b"\0"), TIMEOUT_MS)
            print("%s %d %d" % ("read" if code == 3 else "read2", a, len(data)))
        elif code == 4:
            if f:
                f.close()
                del files[a]
            closed += 1
            print("close %d" % a)
        elif code == 5:
            size = os.fstat(f.fileno()).st_size if f else 0
            out.write(struct.pack("<Q", size), TIMEOUT_MS)
            print("size %d %d" % (a, size))
        elif code == 6:   # the command carries no position: back to the start
            if f:
                f.seek(0)
            print("seek %d" % a)


def main():
    if len(sys.argv) != 4 or sys.argv[1] != "serve":
        sys.exit(__doc__)
    serve(open_channel(), sys.argv[2], int(sys.argv[3]))


if __name__ == "__main__":
    main()
