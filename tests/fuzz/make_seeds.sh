#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target under OUT/<target>/: small real inputs, written by the
# tools the tests use as judges. Usage: make_seeds.sh OUT
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# The image without its trailing zero bytes (the fuzz media read zeros past the input).
strip_zeros() { python3 - "$1" "$2" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read().rstrip(b'\0')
open(sys.argv[2], 'wb').write(d)
PY
}

# ---- aacdec: a mode byte (transport, raw rate index) and the stream ----
d=$out/aacdec && rm -rf "$d" && mkdir -p "$d"
sine="sine=f=440:d=0.1:r=48000"
ffmpeg -v error -f lavfi -i "$sine" -ac 1 -c:a aac -b:a 32k -f adts "$tmp/mono.aac"
ffmpeg -v error -f lavfi -i "$sine" -f lavfi -i "sine=f=1000:d=0.1:r=48000" -filter_complex amerge -c:a aac \
  -b:a 64k -f adts "$tmp/stereo.aac"
ffmpeg -v error -f lavfi -i "sine=f=300:d=0.1:r=22050" -ac 1 -c:a aac -b:a 24k -f adts "$tmp/mono22.aac"
ffmpeg -v error -f lavfi -i "$sine" -ac 2 -c:a aac -b:a 48k -f latm "$tmp/stereo.latm"
python3 - "$tmp" "$d" <<'PY'
import sys
tmp, d = sys.argv[1], sys.argv[2]
def adts_frames(b):
    p, f = 0, []
    while p + 7 <= len(b) and b[p] == 0xff and b[p + 1] & 0xf0 == 0xf0:
        n = ((b[p + 3] & 3) << 11) | (b[p + 4] << 3) | (b[p + 5] >> 5)
        f.append(b[p:p + n]); p += n
    return f
for name in ('mono', 'stereo', 'mono22'):
    b = open(f'{tmp}/{name}.aac', 'rb').read()
    open(f'{d}/adts_{name}', 'wb').write(bytes([2]) + b)
    # Raw access units at the stream's rate: rate index 3 is 48 kHz, 7 is 22.05 kHz.
    raw = bytes([(7 if name == 'mono22' else 3) << 2])
    for f in adts_frames(b):
        u = f[7 if f[1] & 1 else 9:]
        raw += len(u).to_bytes(2, 'big') + u
    open(f'{d}/raw_{name}', 'wb').write(raw)
open(f'{d}/latm_stereo', 'wb').write(bytes([3]) + open(f'{tmp}/stereo.latm', 'rb').read())
PY

# ---- fat: card images, FAT12/16/32, bare and partitioned, with long names, a tree and a few files ----
d=$out/fat && rm -rf "$d" && mkdir -p "$d"
printf 'hello from the card\n' >"$tmp/small.txt"
seq 1 1200 | head -c 5000 >"$tmp/five.bin"
fat_image() {   # name size_kb mkfs-options
  local img=$tmp/$1.img
  rm -f "$img"
  mkfs.fat -C -i 12345678 "$img" "$2" $3 >/dev/null
  MTOOLS_SKIP_CHECK=1 mmd -i "$img" ::/DCIM ::/DCIM/100MEDIA "::/a directory with a long name"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$tmp/small.txt" ::/README.TXT
  MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$tmp/five.bin" "::/DCIM/100MEDIA/A long file name.bin"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$tmp/small.txt" "::/a directory with a long name/x"
  strip_zeros "$img" "$d/$1"
}
fat_image fat12 1024 "-F 12 -n CARD"
fat_image fat16 4200 "-F 16 -s 1"
# mtools takes a FAT32 volume this small for FAT12, so this one stays as mkfs.fat made it.
mkfs.fat -C -i 12345678 "$tmp/fat32.img" 1024 -F 32 -s 1 -f 1 -n SMALL32 >/dev/null 2>&1
strip_zeros "$tmp/fat32.img" "$d/fat32"
# A partition table in front: the volume in partition 1 from sector 63 (type 0x06, FAT16).
python3 - "$d/fat16" "$d/mbr_fat16" <<'PY'
import sys
v = open(sys.argv[1], 'rb').read()
mbr = bytearray(512)
mbr[446:462] = bytes([0, 1, 1, 0, 6, 254, 63, 0]) + (63).to_bytes(4, 'little') + (8400).to_bytes(4, 'little')
mbr[510:512] = b'\x55\xaa'
open(sys.argv[2], 'wb').write(bytes(mbr) + bytes(512 * 62) + v)
PY

echo "seeds made in $out"
