#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target under OUT/<target>/: small real inputs, written by the
# tools the tests use as judges and the build's firmware file. Usage: make_seeds.sh OUT FW_DIR
set -euo pipefail
out=$1
fw=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
# The scripts below need only python's own library: every one is started as the interpreter itself,
# without the site's modules, not through whatever launcher comes first on PATH (a version manager's shim
# costs ~0.15 s of processor time a start, about as much as the script it starts).
py=$(command python3 -c 'import sys; print(sys.executable)')
python3() { "$py" -S "$@"; }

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
# HE-AAC (SBR in fill elements) from the firmware's own encoder, which the Debian tools cannot make.
mkaac=$fw/../tools/mkaac/mkaac
"$mkaac" 1 48000 1 32000 t "$tmp/he_mono.aac" && { printf '\x02'; cat "$tmp/he_mono.aac"; } >"$d/adts_he_mono"
"$mkaac" 1 44100 2 48000 t "$tmp/he_stereo.aac" && { printf '\x02'; cat "$tmp/he_stereo.aac"; } >"$d/adts_he_stereo"
"$mkaac" 1 48000 2 64000 l "$tmp/he_stereo.latm" && { printf '\x03'; cat "$tmp/he_stereo.latm"; } >"$d/latm_he_stereo"
"$mkaac" 1 32000 1 56000 l "$tmp/he_mono.latm" && { printf '\x03'; cat "$tmp/he_mono.latm"; } >"$d/latm_he_mono"
"$mkaac" 1 32000 2 32000 t "$tmp/he_stereo32.aac" && { printf '\x02'; cat "$tmp/he_stereo32.aac"; } >"$d/adts_he_stereo32"
# the same streams with the SBR options: stereo downmixed (mode bit 6), mono at the core rate (bit 7)
{ printf '\x42'; cat "$tmp/he_stereo.aac"; } >"$d/adts_he_stereo_downmix"
{ printf '\x82'; cat "$tmp/he_mono.aac"; } >"$d/adts_he_mono_same_rate"
# The SBR modes against the core's choice (mode bits 2-3: 1 complex banks, 2 real low-power banks).
{ printf '\x06'; cat "$tmp/he_stereo.aac"; } >"$d/adts_he_stereo_hq"
{ printf '\x0a'; cat "$tmp/he_mono.aac"; } >"$d/adts_he_mono_lp"
{ printf '\x8a'; cat "$tmp/he_stereo.aac"; } >"$d/adts_he_stereo_lp_same_rate"
{ printf '\x4b'; cat "$tmp/he_stereo.latm"; } >"$d/latm_he_stereo_lp_downmix"
# HE-AACv2: a mono core whose SBR extended data carries parametric stereo.
"$mkaac" 3 48000 2 40000 t "$tmp/ps.aac" && { printf '\x02'; cat "$tmp/ps.aac"; } >"$d/adts_he_ps"
"$mkaac" 3 44100 2 24000 l "$tmp/ps.latm" && { printf '\x03'; cat "$tmp/ps.latm"; } >"$d/latm_he_ps"
{ printf '\x42'; cat "$tmp/ps.aac"; } >"$d/adts_he_ps_downmix"
{ printf '\x0a'; cat "$tmp/ps.aac"; } >"$d/adts_he_ps_lp"
# ADIF (which ffmpeg does not write): the header with one program configuration element of the
# stream's profile, rate and channels, then the ADTS frames' raw data blocks one after the other.
python3 - "$tmp" "$d" <<'PY'
import sys
tmp, d = sys.argv[1], sys.argv[2]
for name in ('mono', 'stereo'):
    b = open(f'{tmp}/{name}.aac', 'rb').read()
    frames, p = [], 0
    while p + 7 <= len(b) and b[p] == 0xff and b[p + 1] & 0xf0 == 0xf0:
        n = ((b[p + 3] & 3) << 11) | (b[p + 4] << 3) | (b[p + 5] >> 5)
        frames.append(b[p:p + n]); p += n
    h = frames[0]
    profile, rate, chans = h[2] >> 6, (h[2] >> 2) & 15, ((h[2] & 1) << 2) | (h[3] >> 6)
    bits = []
    def put(v, n):
        bits.extend((v >> i) & 1 for i in range(n - 1, -1, -1))
    for c in b'ADIF':
        put(c, 8)
    put(0, 3)                 # no copyright id, original/copy, home
    put(1, 1)                 # variable rate: no buffer fullness
    put(64000, 23)            # bit rate
    put(0, 4)                 # one program configuration element:
    put(0, 4); put(profile, 2); put(rate, 4)
    put(1, 4); put(0, 4); put(0, 4); put(0, 2); put(0, 3); put(0, 4)   # one front element
    put(0, 3)                 # no mixdowns
    put(1 if chans == 2 else 0, 1); put(0, 4)   # a CPE or an SCE, tag 0
    bits.extend([0] * (-len(bits) % 8))
    put(0, 8)                 # no comment
    out = bytes(int(''.join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
    out += b''.join(f[7 if f[1] & 1 else 9:] for f in frames)
    open(f'{d}/adif_{name}', 'wb').write(bytes([1]) + out)
PY

# ---- mp3dec: a window byte, then an MP3 or MP2 stream of 0.1 s (MPEG-1, 2 and 2.5, mono and stereo, an
# ID3v2 tag, a free-format stream made by clearing the bit-rate index of a 48 kHz MP2) ----
d=$out/mp3dec && rm -rf "$d" && mkdir -p "$d"
mp3seed() {   # name window-byte rate channels codec-and-options format
  ffmpeg -v error -f lavfi -i "sine=f=440:d=0.1:r=$3" -ac "$4" -c:a $5 -f "$6" "$tmp/$1"
  { printf "\\x$2"; cat "$tmp/$1"; } >"$d/$1"
}
mp3seed l3_44k_stereo 03 44100 2 "libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0" mp3
mp3seed l3_44k_tag 01 44100 1 "libmp3lame -b:a 64k -id3v2_version 3 -metadata title=seed" mp3
mp3seed l3_22k_mono 02 22050 1 "libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0" mp3
mp3seed l3_8k_mono 00 8000 1 "libmp3lame -b:a 16k -write_xing 0 -id3v2_version 0" mp3
mp3seed l3_32k_short 04 32000 2 "libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 -af volume=8" mp3
mp3seed l2_48k_stereo 03 48000 2 "mp2 -b:a 192k" mp2
mp3seed l2_24k_mono 01 24000 1 "mp2 -b:a 48k" mp2
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
b = bytearray(open(f'{d}/l2_48k_stereo', 'rb').read())
p = 1
while p + 4 <= len(b) and b[p] == 0xff:
    b[p + 2] &= 0x0f   # free format: 48 kHz at 192 kb/s has no padding, 576 bytes a frame
    p += 576
open(f'{d}/l2_48k_free', 'wb').write(bytes(b))
PY

# ---- fat: card images, FAT12/16/32, bare and partitioned, with long names, a tree and a few files ----
# Kept small (a few KB each: one-sector clusters, a one-sector root directory, few reserved sectors),
# so that mutations land in the structures rather than in zeros between them.
d=$out/fat && rm -rf "$d" && mkdir -p "$d"
printf 'hello from the card\n' >"$tmp/small.txt"
# Not piped into head: seq killed by the closed pipe would fail the script under pipefail, now and then.
seq 1 1200 >"$tmp/numbers.txt"
head -c 1500 "$tmp/numbers.txt" >"$tmp/five.bin"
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
fat_image fat12 256 "-F 12 -n CARD -s 1 -r 16"
fat_image fat16 2100 "-F 16 -s 1 -r 16 -f 1"
# mtools takes a FAT32 volume this small for FAT12, so this one stays as mkfs.fat made it.
mkfs.fat -C -i 12345678 "$tmp/fat32.img" 512 -F 32 -s 1 -f 1 -R 8 -n SMALL32 >/dev/null 2>&1
strip_zeros "$tmp/fat32.img" "$d/fat32"
# A partition table in front: the volume in partition 1 from sector 8 (type 0x06, FAT16).
python3 - "$d/fat16" "$d/mbr_fat16" <<'PY'
import sys
v = open(sys.argv[1], 'rb').read()
mbr = bytearray(512)
mbr[446:462] = bytes([0, 1, 9, 0, 6, 254, 63, 0]) + (8).to_bytes(4, 'little') + (4200).to_bytes(4, 'little')
mbr[510:512] = b'\x55\xaa'
open(sys.argv[2], 'wb').write(bytes(mbr) + bytes(512 * 7) + v)
PY

# ---- cardmgr: a mode byte, the chain's first cluster and length, and the card's first sectors ----
d=$out/cardmgr && rm -rf "$d" && mkdir -p "$d"
python3 - "$out/fat" "$d" <<'PY'
import struct, sys
src, d = sys.argv[1], sys.argv[2]
for name, mode, first, count in (('fat32', 4, 3, 5), ('fat16', 1, 2, 3), ('fat12', 2, 2, 1), ('mbr_fat16', 0, 4, 2)):
    v = open(f'{src}/{name}', 'rb').read()
    open(f'{d}/{name}', 'wb').write(bytes([mode]) + struct.pack('<2I', first, count) + v)
PY

# ---- fwfile: a mode byte (bit 0: seal the images' crc32) and the build's firmware file ----
d=$out/fwfile && rm -rf "$d" && mkdir -p "$d"
{ printf '\000'; cat "$fw/firmware.bin"; } >"$d/firmware"
{ printf '\001'; cat "$fw/firmware.bin"; } >"$d/firmware_sealed"

# ---- quvsh_parse: scripts (the ROM drive's, and one of each construct) ----
d=$out/quvsh_parse && rm -rf "$d" && mkdir -p "$d"
cp "$here/../../romfs/scripts/hello.ash" "$d/hello.ash"
printf 'echo one; echo two | cat > d:\\out.txt\nls -l d:\\ >> log &\n' >"$d/lists"
printf 'if test -e d:\\x\nthen\n  echo yes\nelse\n  echo no # why\nfi\n' >"$d/if"
printf "while true\ndo\n  sleep 1; (echo 'a quoted word' < in)\ndone\nuntil false; do t nvd; done\n" >"$d/loops"
# the parse's errors: a string left open, more commands than a tree may hold
printf "echo 'left open\nls\n" >"$d/open_string"
python3 -c 'print("e;" * 1100)' >"$d/too_many_commands"

# ---- quvsh_script: the script file the shell runs from the card (d:\s.ash): the shell tests' script,
# the parser's seeds, and scripts that use the card, pipes, jobs, loops stopped by Ctrl-C and themselves ----
d=$out/quvsh_script && rm -rf "$d" && mkdir -p "$d"
cp "$out/quvsh_parse/"* "$d/"
printf 'echo from script\nif true ; then echo yes ; fi\n' >"$d/card_script"
printf 'echo a > d:\\x.txt\necho b >> d:\\x.txt\ncat d:\\x.txt | md5\nmkdir d:\\dir\ncp d:\\x.txt d:\\dir\\y.txt\nls d:\\dir\nrm d:\\x.txt\n' >"$d/files"
printf 'sleep 1 &\n(echo one; echo two) | cat < d:\\s.ash > /dev/null\njobs\ntime ls\n' >"$d/jobs"
printf 'while true\ndo\n  echo again >> d:\\log\ndone\n' >"$d/endless"
printf 'echo deeper\nd:\\s.ash\n' >"$d/itself"
printf 'until false; do sleep 1; done\n' >"$d/sleeps"
printf 'reboot\nwritel 0 0\nkill 1\necho still here\n' >"$d/refused"

# ---- quvsh_edit: a mode byte (bit 0 echo, bit 1 a short line) and keys ----
d=$out/quvsh_edit && rm -rf "$d" && mkdir -p "$d"
printf '\001ls\r' >"$d/plain"
printf '\001abc\033[D\010X\033[2~Y\033[5~Z\r\033[A\033[A\033[B\r' >"$d/keys"
printf '\003first\rsecond line\r\033[A\033[C\003' >"$d/short"

# ---- quvsh_history: a mode byte (bit 0 Up first, bit 1 a line typed before drive a: was ready, bit 2 no file) and
# the history file as the shell writes it: whole lines with their LF ----
d=$out/quvsh_history && rm -rf "$d" && mkdir -p "$d"
printf '\000echo one\necho two\n' >"$d/two_lines"
printf '\001echo one\necho two\n' >"$d/two_lines_up"
printf '\002' >"$d/empty" && printf '\007' >"$d/no_file"
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
lines = ''.join('echo %d\n' % i for i in range(300))
open(f'{d}/ring_full', 'wb').write(b'\x01' + lines.encode())
open(f'{d}/file_grown', 'wb').write(b'\x00' + ''.join('ls d:\\%d\n' % i for i in range(600)).encode())
open(f'{d}/long_line', 'wb').write(b'\x03ls\n' + b'x' * 300 + b'\nls -l\n' + b'y' * 255 + b'\n')
open(f'{d}/no_last_lf', 'wb').write(b'\x01pwd\ncd d:\\')
open(f'{d}/controls', 'wb').write(b'\x01echo \x1b[A\r\n\x03\x7f\x08\n\xff\xfe\n')
PY

# ---- calscript: calibration scripts as a production line writes them ----
d=$out/calscript && rm -rf "$d" && mkdir -p "$d"
printf '// white balance, low colour temperature\r\ncal wb 1 400 500 20 20 60\r\n' >"$d/wb.txt"
printf 'cal vignette {100, 0x1F, 0, 0, 50, 3, 0, 10, 20}\n' >"$d/vignette.txt"
printf 'cal status all\ncal reset gyro\n' >"$d/status.txt"
printf 'cal badpixel 0 30 1000 1 1 5 1 160 160 / //x\r\n' >"$d/badpixel.txt"

# ---- dzscan: the digital-zoom scan's step lists (first byte 0: dzscan.bin, 1: dzscanc.bin) ----
d=$out/dzscan && rm -rf "$d" && mkdir -p "$d"
printf '\000\003\000\020\040\000\021\041\000\022\042\000' >"$d/fresh_three.bin"
printf '\001\002\001\020\040\002\021\041\000' >"$d/status_second.bin"
printf '\000\001\001\020\040\002' >"$d/done.bin"
printf '\000\002\000\020' >"$d/short.bin"

# ---- lyrics: .lrc files beside the sounds, as lyric editors write them ----
d=$out/lyrics && rm -rf "$d" && mkdir -p "$d"
printf '[ar:Artist]\r\n[ti:Title]\r\n[00:05.20]Hello\r\n[00:09.00][00:12.50]Again\r\n' >"$d/tags.lrc"
printf '[00:01.00]<00:01.00>Word <00:01.50>by <00:02.00>word\n[01:02.03]end' >"$d/words.lrc"

# ---- bpcmap: packed bad-pixel maps (flags, pitch, lines, width, then the packed bytes) ----
d=$out/bpcmap && rm -rf "$d" && mkdir -p "$d"
printf '\x00\x1f\x03\xff\xff\x2d\x03\x00\x00\x10' >"$d/forward.bin"
printf '\x01\x03\x02\x13\x00\x12\x05\x00\x2c' >"$d/reversed.bin"
printf '\x00\x00\x00\x07\xff\xff\xff\x00' >"$d/runs.bin"

# ---- app_batch: "t app" batch files as an operator writes them ----
d=$out/app_batch && rm -rf "$d" && mkdir -p "$d"
printf '# three OK presses\nloop 3\nhmi 0xfffe0011\nend\n' >"$d/loop3.txt"
printf 'key 2 0\nsleep 2500\nkey 2 1\nloop 2\nloop 2\nhmi 0xfffe0001\nend\nend\n' >"$d/nested.txt"
printf 'sleep 100\r\nhmi 4294967295\r\nkey 51 0\nkey 3 0\nsleep 1600\nkey 3 1\nkey 51 1' >"$d/crlf.txt"

# ---- tapp: "t app" lines as an operator types them ----
d=$out/tapp && rm -rf "$d" && mkdir -p "$d"
printf 'hmi 0xfffe0011\nkey 2 0\nkey 2 1\nptk_lv 5\n' >"$d/keys.txt"
printf 'nvd save pref 0\nmempool\ncsc 1 2 3\nvdspmon on\n' >"$d/misc.txt"
printf 'stream_thruput file d 0\nstream_thruput mem q 512\nhmi 4294967296\nsleep 100\n' >"$d/refused.txt"

# ---- bootparam: a placement byte and a tag list as the boot loader writes it ----
d=$out/bootparam && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def tags(line, place=0, extra=b''):
    w = lambda *v: struct.pack('<%dI' % len(v), *v)
    b = w(5, 0x54410001, 1, 4096, 0) + w(4, 0x54410002, 0x08000000, 0xc0000000) + extra
    if line:
        t = line.encode() + b'\0'
        t += b'\0' * (-len(t) % 4)
        b += w(len(line) + 3, 0x54410009) + t
    return bytes([place]) + b + w(0, 0)
open(f'{d}/plain', 'wb').write(tags('usb=disable audio=disable'))
open(f'{d}/lists', 'wb').write(tags('sdprf2_cache=1,2,3,4 k=a,,b k=c bare  e= rtc=flash', 1))
open(f'{d}/skipped', 'wb').write(tags('sdio=enable', 0, struct.pack('<4I', 4, 0x54410005, 0xc1000000, 4096)))
open(f'{d}/none', 'wb').write(tags(''))
PY

# ---- nvd, nftl: the images are the firmware's own (made by the targets); the seeds are mode bytes ----
d=$out/nvd && rm -rf "$d" && mkdir -p "$d"
printf '\000' >"$d/pref" && printf '\003' >"$d/calib_sealed" && printf '\016' >"$d/pref_sealed_saves"
# nvd_file: the same, mode bits 2-3 the size asked (the object's, one less, one more, a read-only file), bit 4
# reads failing from a sector on;
# two with an object record changed under a sealed CRC (a size one more, of the same sector count; a
# first sector moved)
d=$out/nvd_file && rm -rf "$d" && mkdir -p "$d"
printf '\000' >"$d/pref" && printf '\003' >"$d/calib_sealed" && printf '\004' >"$d/one_less"
printf '\011' >"$d/one_more" && printf '\014' >"$d/read_only"
printf '\002\034\000\001' >"$d/size_sealed" && printf '\003\040\000\001' >"$d/first_sealed"
printf '\020' >"$d/reads_fail" && printf '\061' >"$d/reads_fail_late"
# nvd_backup: an instance byte and a backup file as the pre-process writes it (the 184-byte context, the
# gap to 512, the objects' bytes): pref with the sizes the target's partition holds, calib with no object
d=$out/nvd_backup && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def backup(inst, sizes):
    offs, run = [], 0
    for n in sizes:
        offs.append(run)
        run += n
    rec = struct.pack('<2I5I5I16sII', 5, sum(1 for n in sizes if n), *offs, *sizes,
                      ('d:\\nvd_%d.bin' % inst).encode(), run, max(sizes))
    recs = [bytes(72), bytes(72)]
    recs[inst] = rec
    ctx = b'd:\\fw.bin'.ljust(32, b'\0') + bytes(8) + recs[0] + recs[1]
    data = b''.join(bytes((i * 7 + k) & 255 for i in range(n)) for k, n in enumerate(sizes))
    return bytes([inst]) + ctx + bytes(512 - len(ctx)) + data
open(f'{d}/pref', 'wb').write(backup(0, [1, 1200, 513, 3000, 0]))
open(f'{d}/calib_empty', 'wb').write(backup(1, [0, 0, 0, 0, 0]))
PY
# mkboot_cfg: the file "mkboot -c" writes, and one with a key twice, a key without its value and commas
d=$out/mkboot_cfg && rm -rf "$d" && mkdir -p "$d"
printf '# QUVORETTE QUVPROM CONFIGURATION FILE\n# SECTOR MEDIA BOOT\n\nSDBOOT_START_BLOCK\t0x00000002\nSDBOOT_BLOCKS\t0x00000000\nSDBOOT_MEM_TARGET\t0xc0100000\nSDBOOT_INIT_DELAY\t0x00000100\nSDBOOT_DRAM_CFG\t\t0x1000000a\n' >"$d/default"
printf 'SDBOOT_START_BLOCK 0x40,SDBOOT_START_BLOCK 0x80\r\nSDBOOT_DLL0\nSDBOOT_DDRIO_CALIB' >"$d/odd"
d=$out/nftl && rm -rf "$d" && mkdir -p "$d"
printf '\001' >"$d/table_area" && printf '\000' >"$d/scan"
printf '\003' >"$d/table_area_2k" && printf '\002' >"$d/scan_2k"
# ---- nftl_fault: workloads with the chip's faults scheduled in between (nftl_fault_fuzz.cpp gives the
# records): a program failing in a merge, an erase failing for good, an unreadable page, a corrected
# bit, a worn-out block reclaimed, a mount after a power loss ----
d=$out/nftl_fault && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def w(s, n, op=0): return bytes([op | (8 if n > 256 else 0)]) + struct.pack('<H', s) + bytes([(n - 1) & 255])
def r(s, n): return w(s, n, 1)
def prog(nth, good=False): return bytes([2 | (8 if good else 0), nth - 1])
def erase(nth, good=False): return bytes([3 | (8 if good else 0), nth - 1])
def flip(nth, byte, two=False, reads=1): return bytes([4 | (8 if two else 0) | (reads - 1) << 4, nth - 1]) + struct.pack('<H', byte)
close, save, reclaim, lost = b'\x05', b'\x06', b'\x0e', b'\x07'
seeds = {
    'workload': b'\x01' + w(10, 100) + r(0, 300) + close + w(300, 40) + r(256, 256),
    'program_fails_in_merge': b'\x01' + prog(3) + w(20, 30) + r(0, 256) + close + r(0, 256),
    'erase_fails_for_good': b'\x00' + erase(1, True) + w(5, 10) + close + r(0, 256),
    'unreadable_page': b'\x01' + flip(2, 700, True, 16) + w(30, 8) + r(0, 256) + close,
    'corrected_bit': b'\x00' + flip(1, 100) + r(0, 256) + r(256, 256),
    'worn_block_reclaimed': b'\x01' + prog(1, True) + w(600, 300) + reclaim + w(700, 20) + save,
    'power_loss': b'\x01' + w(40, 60) + lost + r(0, 300) + w(41, 3) + lost,
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- h264: a reader byte (0-1 the parser, 8 with the SPS patch; 2 the unit scanner; 3 the SEI skip;
# 4 the parameter-set extraction; 5 the bit reader) and frames from libx264 ----
d=$out/h264 && rm -rf "$d" && mkdir -p "$d"
for c in "320x240 baseline" "640x360 main" "176x144 high" "352x288 high444"; do
  set -- $c
  pix=yuv420p && [ "$2" = high444 ] && pix=yuv444p
  ffmpeg -v error -f lavfi -i "testsrc=size=$1:rate=25" -frames:v 2 -pix_fmt "$pix" -c:v libx264 -profile:v "$2" \
    -x264-params "aud=1" -f h264 "$tmp/$1.h264"
done
python3 - "$d" "$tmp" <<'PY'
import glob, os, sys
d, tmp = sys.argv[1], sys.argv[2]
for f in sorted(glob.glob(f'{tmp}/*.h264')):
    b = open(f, 'rb').read()[:6000]
    name = os.path.basename(f)[:-5]
    for mode in (0, 8, 2, 4, 5, 13):
        open(f'{d}/{name}_{mode}', 'wb').write(bytes([mode]) + b)
    # The SEI skip looks at a frame that begins with its SEI unit.
    at = b.find(b'\x00\x00\x01\x06')
    if at > 0:
        open(f'{d}/{name}_sei', 'wb').write(bytes([3]) + b[at - 1:])
PY

# ---- gobj_res: a pack byte (0 fonts, 1 strings, 2 bitmaps, 3 one bitmap file) and the build's pack; the
# font pack cut after its first pages (the rest reads as past the file) ----
d=$out/gobj_res && rm -rf "$d" && mkdir -p "$d"
res=$fw/../res
{ printf '\000'; head -c 16000 "$res/fonts.bin"; } >"$d/fonts"
{ printf '\001'; cat "$res/strings.bin"; } >"$d/strings"
{ printf '\002'; head -c 60000 "$res/bitmaps.bin"; } >"$d/bitmaps"
python3 - "$res/bitmaps.bin" "$d/bitmap_file" <<'PY'
import struct, sys
b = open(sys.argv[1], 'rb').read()
off, size = struct.unpack_from('<II', b, 32 + 16 * 502)
open(sys.argv[2], 'wb').write(bytes([3]) + b[off:off + size])
PY

# ---- romfs: ROM images made by the build's mkromfs from small trees (a sound, a script in a folder,
# a picture's name, an empty file) ----
d=$out/romfs && rm -rf "$d" && mkdir -p "$d"
mkromfs=$fw/../tools/mkromfs/mkromfs
mkdir -p "$tmp/rom/scripts" "$tmp/rom1"
head -c 3000 "$here/../../romfs/optone_8k.pcm" >"$tmp/rom/optone_8k.pcm"
cp "$here/../../romfs/scripts/hello.ash" "$tmp/rom/scripts/hello.ash"
printf 'x' >"$tmp/rom/logo.jpg" && : >"$tmp/rom/null.aac"
printf 'about\n' >"$tmp/rom1/about.txt"
"$mkromfs" "$d/tree" "$tmp/rom" >/dev/null
"$mkromfs" "$d/one" "$tmp/rom1" >/dev/null

# ---- edid: the E-EDID fixtures of the HDMI sink model, written by the build's mkedid ----
d=$out/edid && rm -rf "$d" && mkdir -p "$d"
for n in tv dvi broken multi; do "$fw/../tools/mkedid/mkedid" "$n" "$d/$n"; done
# ---- edid_read: the same sinks behind the sink model, a 4-byte set-up in front (edid_read_fuzz.cpp):
# clean reads setting 720p or 1080i, a sink without a segment pointer, one leaving the bus in block 1,
# a cable pulled in block 0, a clock held 1.2 s (past the driver's patience) and a short image ----
e=$out/edid_read && rm -rf "$e" && mkdir -p "$e"
python3 - "$d" "$e" <<'PY'
import sys
d, e = sys.argv[1], sys.argv[2]
def seed(name, fixture, flags=0, at=0, mode=1, stretch=0, cut=None):
    b = open(f'{d}/{fixture}', 'rb').read()
    if cut: b = b[:cut]
    open(f'{e}/{name}', 'wb').write(bytes([flags, at & 255, at >> 8, stretch << 4 | mode]) + b)
seed('tv_720p', 'tv')
seed('dvi_1080i', 'dvi', mode=3)
seed('multi', 'multi')
seed('multi_no_segment_pointer', 'multi', flags=1)
seed('tv_leaves_bus', 'tv', flags=2, at=150)
seed('tv_pulled', 'tv', flags=4, at=60, mode=2)
seed('tv_held_clock', 'tv', flags=6, at=20, stretch=6)
seed('multi_short_no_cec', 'multi', flags=8, cut=300)
PY

# ---- usb: the host transfers the USB tests send (usb_fuzz.cpp gives the record layout): the
# enumeration's requests, the mass-storage class requests, and the SCSI commands a host's driver
# sends on a card, with a read and a write of its first sectors, a bad CBW and reset recovery ----
d=$out/usb && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def ctl(t, r, v, i, n, data=b''): return bytes([0]) + struct.pack('<BBHHH', t, r, v, i, n) + data
def cmd(cdb, dir_in, n, data=b'', lun=0):
    return bytes([1, lun, len(cdb)]) + cdb + bytes([1 if dir_in else 0]) + struct.pack('<H', n) + data
def raw_out(b): return bytes([2]) + struct.pack('<H', len(b)) + b
def raw_in(n): return bytes([3]) + struct.pack('<H', n)
reset = bytes([4])
rw10 = lambda op, lba, cnt: bytes([op, 0]) + struct.pack('>IBH', lba, 0, cnt) + bytes([0])
seeds = {
    'enumerate': ctl(0x80, 6, 0x0100, 0, 18) + ctl(0x80, 6, 0x0200, 0, 255) + ctl(0x80, 6, 0x0600, 0, 10) +
                 ctl(0x80, 6, 0x0300, 0, 255) + ctl(0x80, 6, 0x0302, 0x0409, 255) + ctl(0x80, 0, 0, 0, 2) +
                 ctl(0x80, 8, 0, 0, 1) + ctl(0x00, 9, 1, 0, 0) + ctl(0x81, 0x0a, 0, 0, 1),
    'class': ctl(0xa1, 0xfe, 0, 0, 1) + ctl(0x21, 0xff, 0, 0, 0) + ctl(0x02, 1, 0, 0x81, 0) +
             ctl(0x02, 3, 0, 0x01, 0) + ctl(0x82, 0, 0, 0x81, 2),
    'scsi': cmd(bytes(6), True, 0) + cmd(bytes([0x12, 0, 0, 0, 36, 0]), True, 36) +
            cmd(bytes([0x03, 0, 0, 0, 18, 0]), True, 18) + cmd(bytes([0x25]) + bytes(9), True, 8) +
            cmd(bytes([0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0]), True, 252) +
            cmd(bytes([0x1a, 0, 0x3f, 0, 192, 0]), True, 192) + cmd(bytes([0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 192, 0]), True, 192) +
            cmd(bytes([0x1e, 0, 0, 0, 1, 0]), False, 0) + cmd(bytes([0x1b, 0, 0, 0, 1, 0]), False, 0) +
            cmd(bytes([0x2f, 0]) + struct.pack('>IBH', 0, 0, 1) + bytes(1), False, 0),
    'readwrite': cmd(rw10(0x28, 0, 2), True, 1024) + cmd(rw10(0x2a, 40, 1), False, 512, bytes(range(256)) * 2) +
                 cmd(rw10(0x28, 40, 1), True, 512) + cmd(bytes([0x08, 0, 0, 1, 1, 0]), True, 512) +
                 cmd(bytes([0x0a, 0, 0, 41, 1, 0]), False, 512, b'\xa5' * 512) +
                 cmd(rw10(0x28, 0xffffff00, 1), True, 512),
    'badcbw': raw_out(b'USBC' + bytes(27)) + raw_in(13) + reset +
              raw_out(struct.pack('<4sIIBBB', b'USBC', 7, 36, 0x80, 0, 6) + bytes([0x12, 0, 0, 0, 36]) + bytes(11)) +
              raw_in(36) + raw_in(13) + raw_out(b'USBC' + bytes(20)) + reset + cmd(bytes([0x12, 0, 0, 0, 36, 0]), True, 36, lun=9),
    'mismatch': cmd(rw10(0x28, 0, 1), False, 512, bytes(512)) + reset + cmd(rw10(0x28, 0, 4), True, 512) + reset +
                cmd(rw10(0x2a, 1, 1), True, 512) + reset + cmd(bytes([0x12, 0, 0, 0, 36, 0]), True, 0),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- usb_vendor: the vendor channels' blocks (usb_vendor_fuzz.cpp gives the record layout): the tuning
# tool's version word, a table read and write, a refused block, a dump; the bitstream tool's poll, hello,
# parameters and key ----
d=$out/usb_vendor && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def aaa(group, index, phases, sizes=(), a1=0, a2=0, signed=True):
    s = list(sizes) + [0] * (4 - len(sizes))
    return bytes([0, 1 if signed else 0]) + b'DMCU' + struct.pack('<III4H', phases << 16 | group << 8 | index, a1, a2, *s)
def bits(code, *params):
    p = list(params) + [0] * (6 - len(params))
    return bytes([0, 1]) + b'DMCU' + struct.pack('<7I', code, *p)
def out(b): return bytes([1]) + struct.pack('<H', len(b)) + b
def inn(n): return bytes([2]) + struct.pack('<H', n)
seeds = {
    'aaa_version': bytes([0]) + bytes([0, 1]) + b'DMCU' + struct.pack('<III4H', 0x53, 0, 0, 0, 0, 0, 0) + inn(8),
    'aaa_table': bytes([0]) + aaa(1, 5, 1, [3785]) + inn(3785) + inn(16) + aaa(1, 6, 1, [3785]) + out(bytes(3785)) + inn(16),
    'aaa_refused': bytes([0]) + aaa(3, 32, 1, [1]) + aaa(1, 2, 1, [19]) + aaa(1, 0, 1, [1], signed=False) + aaa(0, 5, 1, [8193]),
    'aaa_dump': bytes([0]) + aaa(1, 10, 0) + inn(16) + aaa(0, 5, 1, [8192]) + inn(8192) + inn(16),
    'bitstream': bytes([1]) + bits(0x1000f) + bits(0xf000) + bits(0x1000, 1, 2, 3, 4, 5, 6) + bits(0x3000) + bits(0x1000f),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- uavc: the video class's requests (uavc_fuzz.cpp gives the record layout): the probe's GETs,
# a probe and a commit, the units' controls, streaming on and off, the other personalities ----
d=$out/uavc && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def ctl(t, r, v, i, n, data=b''): return bytes([0]) + struct.pack('<BBHHH', t, r, v, i, n) + data
def req(get, r, sel, ent, intf, n, data=b''): return bytes([1, 1 if get else 0, r, sel, ent, intf]) + struct.pack('<H', n) + data
def alt(intf, a): return bytes([2, intf, a])
probe = struct.pack('<HBBIHHHHHII', 0, 1, 2, 666666, 0, 0, 7000, 0, 0, 0, 0)
seeds = {
    'probe': req(1, 0x87, 1, 0, 1, 26) + req(1, 0x81, 1, 0, 1, 26) + req(1, 0x82, 1, 0, 1, 26) +
             req(1, 0x83, 1, 0, 1, 26) + req(0, 0x01, 1, 0, 1, 26, probe) + req(0, 0x01, 2, 0, 1, 26, probe) +
             req(0, 0x01, 1, 0, 1, 20, probe[:20]) + req(1, 0x86, 1, 0, 1, 1),
    'units': req(1, 0x81, 2, 5, 0, 2) + req(0, 0x01, 2, 5, 0, 2, b'\xf6\xff') + req(1, 0x82, 3, 5, 0, 2) +
             req(1, 0x81, 2, 1, 0, 2) + req(1, 0x81, 1, 10, 0, 4) + req(0, 0x01, 4, 10, 0, 1, b'\x01') +
             req(1, 0x81, 2, 9, 0, 2) + req(0, 0x01, 2, 9, 0, 2, b'\x00\x0a') + req(1, 0x81, 1, 0, 0, 1),
    'stream': alt(1, 1) + alt(1, 0) + ctl(0x40, 0x01, 0, 0, 0) + ctl(0x21, 0x01, 0x0100, 1, 30, bytes(30)) + alt(1, 1),
    # each other personality with a class request to its first entities and a SET_INTERFACE
    'personalities': b''.join(bytes([3, p]) + req(1, 0x81, 2, 5, 0, 2) + req(1, 0x81, 2, 9, 0, 2) + alt(1, 1)
                              for p in (1, 2, 3, 4, 0)),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- net: the peer's frames of a network boot (net_fuzz.cpp gives the record layout), as the wire
# test's scripted server sends them: TFTP data blocks, a fragment, a stranger's block, an ARP request
# and a ping for the board ----
d=$out/net && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
board_mac, peer_mac = bytes([2, 0, 0, 0, 0, 2]), bytes([2, 0, 0, 0, 0, 1])
peer, board = bytes([10, 9, 0, 1]), bytes([10, 9, 0, 2])
def ip_frame(proto, payload, frag=0x4000):
    ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), 0x1234, frag, 64, proto, 0, peer, board)
    return board_mac + peer_mac + b'\x08\x00' + ip + payload
def udp(src, payload, frag=0x4000):
    return ip_frame(17, struct.pack('>HHHH', src, 0, 8 + len(payload), 0) + payload, frag)
def data(block, b): return struct.pack('>HH', 3, block) + b
def rec(frame, flags=7): return bytes([flags]) + struct.pack('<H', len(frame)) + frame
arp_req = b'\xff' * 6 + peer_mac + b'\x08\x06' + struct.pack('>HHBBH', 1, 0x0800, 6, 4, 1) + peer_mac + peer + bytes(6) + board
ping = ip_frame(1, struct.pack('>BBHHH', 8, 0, 0, 0x4242, 1) + bytes(range(32)))
seeds = {
    'short': rec(udp(2000, data(1, b'hello'))),
    'two_blocks': rec(udp(2000, data(1, bytes(range(256)) * 2))) + rec(udp(2000, data(2, b'\x5a' * 188))),
    'fragment': rec(udp(2000, data(1, b'\xaa' * 512), 0x2000), 0x87) + rec(udp(2000, data(1, b'\x11' * 512))) +
                rec(udp(3000, data(2, b'\xee' * 100)), 0x87) + rec(udp(2000, data(2, b'\x22' * 100))),
    'error': rec(udp(2000, struct.pack('>HH', 5, 1) + b'File not found\0')),
    'arp_ping': rec(arp_req, 0x80) + rec(ping, 0x82) + rec(udp(2000, data(1, b'x'))),
    'empty': rec(udp(2000, data(1, b''))),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- recover: a base byte (the recordings recover_fuzz.cpp makes: 0 MP4 with GPS, 1 MOV with
# sound, 2 MS-MP4, 3 field pairs, 4 AVI with sound; bit 7 leaves the check words unsealed) and
# damage records ----
d=$out/recover && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def raw(f, at, b): return bytes([f]) + struct.pack('<IB', at, len(b)) + b   # 0 index, 1 movie
def word(which, w, v): return bytes([2, which]) + struct.pack('<HI', w, v)   # which: bit 1 instance
def entry(region, k, v): return bytes([3, region]) + struct.pack('<HI', k, v)
def size(f, n): return bytes([4 + f]) + struct.pack('<I', n)                  # 0 movie, 1 index
seeds = {}
for k in range(4):
    seeds[f'plain{k}'] = bytes([k])
    seeds[f'sync_falls{k}'] = bytes([k]) + entry(4, 2, 1)
    seeds[f'movie_cut{k}'] = bytes([k]) + size(0, 24000)
    seeds[f'index_cut{k}'] = bytes([k]) + size(1, 6000)
seeds['torn0'] = bytes([0x80]) + raw(0, 40, b'\x5a\x5a')
seeds['torn_both1'] = bytes([0x81]) + raw(0, 40, b'\x5a') + raw(0, 768 + 40, b'\x5a')
seeds['offsets2'] = bytes([2]) + entry(3, 5, 0x10000000) + entry(1, 0, 0)
seeds['later_mdat3'] = bytes([3]) + raw(1, 2048 * 3, b'mdat\x00\x00\x00\x02')
seeds['words0'] = bytes([0]) + word(2, 60, 0xffffffff) + word(0, 30, 0)
seeds['grown1'] = bytes([1]) + size(0, 0xffffffff) + entry(2, 3, 0x7fffffff)
for name, b in {'plain': b'', 'movie_cut': size(0, 24000), 'index_cut': size(1, 3000),
                'keys_fall': entry(2, 2, 0x01000000), 'counts': word(2, 8, 5000)}.items():
    seeds[f'avi_{name}'] = bytes([4]) + b
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- The boot loader's readers (xmodem, gunzip, usbdl, bldcmd) ----
# xmodem: a placement byte and the sender's answers to the loader's requests (xmodem_fuzz.cpp gives the
# record layout), as sx (lrzsz) answers a receiver on a pseudo-terminal: CRC and checksum blocks of
# 128 bytes, 1 KB blocks, a block sent again after a NAK, a repeat, a cancel, too little room, a stall.
d=$out/xmodem && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" "$tmp" <<'PY'
import os, random, select, struct, subprocess, sys, tty
d, tmp = sys.argv[1], sys.argv[2]
SOH, STX, EOT, ACK, NAK = 1, 2, 4, 6, 0x15

def read_n(fd, n, wait=5.0):
    out = b''
    while len(out) < n:
        r, _, _ = select.select([fd], [], [], wait)
        if not r:
            break
        try:
            b = os.read(fd, n - len(out))
        except OSError:
            break
        if not b:
            break
        out += b
    return out

def session(data, one_k=False, crc=True, nak_block=0):
    path = f'{tmp}/xm.bin'
    open(path, 'wb').write(data)
    m, s = os.openpty()
    tty.setraw(s)
    args = ['sx', '-q', '-O'] + (['-k'] if one_k else []) + [path]
    p = subprocess.Popen(args, stdin=s, stdout=s, stderr=subprocess.DEVNULL)
    os.close(s)
    answers, req, blocks, naked = [], b'C' if crc else bytes([NAK]), 0, False
    while True:
        os.write(m, req)
        first = read_n(m, 1)
        if not first:
            break
        c = first[0]
        if c in (SOH, STX):
            ans = first + read_n(m, 2 + (128 if c == SOH else 1024) + (2 if crc else 1))
        elif c == EOT:
            ans = first
        else:
            ans = first + read_n(m, 64, 0.5)
        answers.append(ans)
        if c == EOT:
            os.write(m, bytes([ACK]))
            break
        if c not in (SOH, STX):
            break
        blocks += 1
        req = bytes([ACK])
        if blocks == nak_block and not naked:
            req, naked = bytes([NAK]), True
            blocks -= 1
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    os.close(m)
    return answers

def rec(b, flags=0):
    return bytes([flags]) + struct.pack('<H', len(b)) + b

def seed(name, answers, place=0, flags=None):
    out = bytes([place])
    for i, a in enumerate(answers):
        out += rec(a, flags[i] if flags and i in flags else 0)
    open(f'{d}/{name}', 'wb').write(out)

rnd = random.Random(7)
small = bytes(rnd.randrange(256) for _ in range(300))
large = bytes(rnd.randrange(256) for _ in range(2600))
crc128 = session(small)
seed('crc_128', crc128)
seed('crc_1k', session(large, one_k=True))
# Five silent answers to the loader's 'C': it asks for checksum blocks from then on.
seed('checksum_128', [b''] * 5 + session(small, crc=False))
seed('resent_block', session(large, nak_block=2))
# sx's cancel when it is interrupted: ten CANs and ten backspaces.
seed('cancelled', crc128[:1] + [bytes([0x18] * 10 + [8] * 10)])
seed('block_repeated', crc128[:1] + crc128[:1] + crc128[1:])
seed('silent_after_one', crc128[:1])
# 384 bytes of room for 2.6 KB: the loader must cancel at the fourth block.
seed('no_room', session(large), place=1 | 2 << 1)
# The first block cut in two, its second half 12 s later: past the byte time-out.
b = crc128[0]
seed('stalled_block', [b[:60], b[60:]] + crc128[1:], flags={0: 0x80, 1: 4 << 3})
PY

# gunzip: a room byte (4 KB << (byte & 7) below the staging area) and a gzip member, as gzip writes them:
# text at -9 and -1, with and without its name, an empty file, incompressible bytes (stored blocks),
# a header with extra field and comment around gzip's own data, one too large for its room.
d=$out/gunzip && rm -rf "$d" && mkdir -p "$d"
seq 1 2000 >"$tmp/gz_text"
# The same bytes on every run: seeds from /dev/urandom would give each build other seeds.
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(3000).randbytes(3000))' >"$tmp/gz_noise"
: >"$tmp/gz_empty"
head -c 100000 /dev/zero >"$tmp/gz_zeros"
gz_seed() {   # name room-byte gzip-options file
  { printf "\\x$2"; gzip -c $3 "$4"; } >"$d/$1"
}
gz_seed text_best 02 "-9" "$tmp/gz_text"
gz_seed text_fast_no_name 02 "-1 -n" "$tmp/gz_text"
gz_seed empty 00 "-9" "$tmp/gz_empty"
gz_seed stored 00 "-9 -n" "$tmp/gz_noise"
gz_seed too_large_for_room 03 "-9 -n" "$tmp/gz_zeros"
gzip -c -n -9 "$tmp/gz_text" >"$tmp/gz_text.gz"
python3 - "$tmp/gz_text.gz" "$d/extra_and_comment" <<'PY'
import sys
g = open(sys.argv[1], 'rb').read()
h = bytearray(g[:10])
h[3] |= 0x04 | 0x08 | 0x10   # FEXTRA, FNAME, FCOMMENT
out = bytes([2]) + bytes(h) + b'\x06\x00AB\x02\x00xy' + b'seq.txt\0' + b'a comment\0' + g[10:]
open(sys.argv[2], 'wb').write(out)
PY

# usbdl: a mode byte and host operations (usbdl_fuzz.cpp gives the layout), the sequences of the USB
# download's tests: a host-driven session (target, file, read-back, words, end), refused targets, the
# partition-table queries, one image at full speed and near the upper bound, the control requests, a
# bus reset in the middle of a file.
d=$out/usbdl && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys, zlib
d = sys.argv[1]
def pattern(n, seed):
    out = bytearray()
    for _ in range(n):
        seed = (seed * 1103515245 + 12345) & 0xffffffff
        out.append(seed >> 24)
    return bytes(out)
def ctl(t, r, v, i, n, data=b''): return bytes([0]) + struct.pack('<BBHHH', t, r, v, i, n) + data
def cmd(n, *w): return bytes([1, n]) + struct.pack('<4I', *(list(w) + [0] * (4 - len(w))))
def raw_out(b): return bytes([2]) + struct.pack('<H', len(b)) + b
def raw_in(n): return bytes([3]) + struct.pack('<H', n)
def file(b, crc=None): return bytes([4, 1 if crc is not None else 0]) + struct.pack('<IH', crc or 0, len(b)) + b
reset = bytes([5])
reply = raw_in(16)
f = pattern(1500, 5)
seeds = {
    'session': bytes([0]) + cmd(0, 0x02, 0xc0200000) + reply + file(f) + cmd(2, 0, 1, 0xc0200000, len(f)) + reply +
               cmd(3) + raw_in(len(f)) + reply + cmd(0, 0x08, 2, 0xc0300000, 0xcafef00d) + reply +
               cmd(0, 0x08, 1, 0xc0200000) + reply + cmd(4) + reply + cmd(0, 0x11) + reply,
    'refused': bytes([0]) + cmd(0, 0x02, 0xc0000000) + reply + file(pattern(600, 2)) +
               cmd(0, 0x08, 2, 0xc0000000, 1) + reply + cmd(0, 0x08, 1, 0xbffffffc) + reply +
               cmd(2, 0, 1, 0xc7fffff0, 0x100) + reply + cmd(0, 0x11) + reply,
    'queries': bytes([0]) + cmd(2, 0, 16) + reply + cmd(3) + raw_in(2048) + reply + cmd(2, 0, 12) + reply +
               cmd(2, 0, 11) + reply + cmd(3) + raw_in(2048) + reply + cmd(2, 0, 99) + reply + cmd(0, 0x11) + reply,
    'one_image_full_speed': bytes([1 | 1 << 1]) + file(pattern(2000, 9)),
    'one_image_upper_bound_bad_crc': bytes([2 << 1]) + file(pattern(1024, 3), 0x12345678),
    'control': bytes([0]) + ctl(0x80, 6, 0x0100, 0, 18) + ctl(0x80, 6, 0x0200, 0, 255) + ctl(0x80, 6, 0x0305, 0, 64) +
               ctl(0x80, 6, 0x0700, 0, 64) + ctl(0x80, 6, 0x0600, 0, 10) + ctl(0x80, 6, 0x0302, 0x409, 8) +
               ctl(0xa1, 0xfe, 0, 0, 1) + ctl(0x00, 3, 1, 0, 0) + ctl(0x02, 1, 0, 0x81, 0) + cmd(0, 0x11) + reply,
    'reset_in_a_file': bytes([0]) + cmd(0, 0x02, 0xc0400000) + reply + cmd(1, 0) + raw_out(pattern(512, 4)) + reset +
                       cmd(0, 0x02, 0xc0400000) + reply + file(pattern(512, 4)) + cmd(0, 0x11) + reply,
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# bldcmd: lines typed at the loader's prompt, as the shell tests type them: help, the memory commands
# and their errors, the device record, the flash commands, the boots on a flash without images, the
# network commands without a link, a download nobody sends, a diagnostic that runs until a key.
d=$out/bldcmd && rm -rf "$d" && mkdir -p "$d"
printf 'help\nhelp dump\nhelp nosuch\nreset\nshow logo\nshow flash\nshow ptb\nshow bb\nshow netboot\nshow x\n' >"$d/help_show"
printf 'r8 0xc0100000\nr16 0x60000000\nr32 0xc7fffffc\nw8 0xc0200000 0xff\nw16 0xc0200002 0x1234\nw32 0xc0200004 4294967295\nr32 0xc8000000\nw8 0xc0000000 1\nw16 0xc0200000 0x10000\n' >"$d/memory_words"
printf 'dump 8 0xc0200000 - 0xc0200020\ndump 32 0x7ffffff0 - 0x7fffffff\ndump 16 0xc7fffff0 - 0xc8000000\nsetmem 8 0xc0300000 - 0xc0300100 : 0x5a\nsetmem 32 0xc7fffff8 - 0xc7ffffff : 0xdeadbeef\nsetmem 16 0xc00ffff0 - 0xc0100010 : 1\ndump 8 0xc0300000 - 0xc02fffff\n' >"$d/memory_ranges"
printf 'setenv sn CAM-0042\nsetenv auto_boot 1\nsetenv cmdline console=tty0 mem=64M quiet\nsetenv eth_mac 02:00:00:00:00:02\nsetenv lan_ip 10.0.0.2\nsetenv lan_mask 255.255.255.0\nsetenv tftpd 10.0.0.1\nsetenv pri_addr 0xc0100000\nsetenv pri_file pri.bin\nsetenv pri_comp 1\nsetenv lan_gw 1.2.3\nsetenv nosuch 1\nshow netboot\n' >"$d/setenv"
printf 'erase rmd\nerase nosuch\nerase\nnand_erase 2000 4\n\nshow bb\n' >"$d/flash"
printf 'boot\nboot console=ttyS0\nbios\nnetboot\nnetboot root=/dev/ram\nping 10.0.0.1\nping 300.1.1.1\n' >"$d/boots"
printf 'xmdl 0xc0100000\nxmdl 0xc0000000\nxmdl firmware\ndiag adc\ndiag\ndiag nosuch\n' >"$d/waits"
printf 'he\nd 8 0xc0100000\nr 0xc0100000\n  \t show\t ptb  \nsetenv sn %%s\n' >"$d/prefixes"

# ==== The boot loader's partition loads (fuzzbld) ====
# bldpart: a command byte, a read-fault byte, bad blocks, eight entry records and the device record
# (bldpart_fuzz.cpp gives the layout): the main program plain and gzip-compressed (as gzip writes it, a
# file name in its header), the DSP microcode's version table, each booted, listed and started as the
# PBA image; a bad first block, a failing read, a damaged trailer, a load address in the loader's own
# memory, an image longer than its partition, one past the end of DRAM, an erased table.
d=$out/bldpart && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import gzip, random, struct, sys, zlib
d = sys.argv[1]
MAGIC, DATE = 0x8732dfe6, 0x07ea0c11
pattern = lambda n, seed: random.Random(seed).randbytes(n)
def entry(data=b'', addr=0, flag=0, length=None, crc=None, magic=MAGIC, fix=0):
    length = len(data) if length is None else length
    crc = zlib.crc32(data) if crc is None else crc
    e = struct.pack('<7I', crc, 0x00010003, DATE, length, addr, flag, magic)
    return bytes([fix]) + e + struct.pack('<H', len(data)) + data
erased = bytes([0]) + b'\xff' * 28 + struct.pack('<H', 0)
def dsp_table():
    blob = lambda ver, date: b'\0' * 32 + struct.pack('<II', ver, date) + b'\0' * 24
    code, memd = blob(0x00020005, 0x07ea0b01), blob(0x00010002, 0x07ea0a02)
    head = struct.pack('<4I', 32, len(code), zlib.crc32(code), 0xffffffff)
    head += struct.pack('<4I', 32 + len(code), len(memd), zlib.crc32(memd), 0xffffffff)
    return head + code + memd
def dev(cmdline=b'console=ttyS0 mem=128M'):
    rec = bytearray(2048 - 0xe0)
    rec[0x101 - 0xe0] = 1
    rec[0x102 - 0xe0:0x102 - 0xe0 + len(cmdline)] = cmdline
    rec[0x38c - 0xe0:0x38c - 0xe0 + 4] = struct.pack('<I', MAGIC)
    return bytes(rec[:0x390 - 0xe0])
def flash(cmd, pri, dsp=None, fault=0, bad=b'', pba=None):
    ents = [entry(b'', 0, 1, 2048), entry(b'', 0xc0000000, 0, 0x20000, 0), pri, erased, erased,
            entry(b'', 0, 1, 0x10000, 0), dsp or erased, pba or erased]
    return bytes([cmd, fault, len(bad)]) + bad + b''.join(ents) + dev()
main = pattern(6000, 7)
gz = gzip.compress(main, mtime=0)
co = zlib.compressobj(9, zlib.DEFLATED, -15)
named = b'\x1f\x8b\x08\x08\0\0\0\0\0\x03pri.bin\0' + co.compress(main) + co.flush() + struct.pack('<II', zlib.crc32(main), len(main))
dsp = entry(dsp_table(), 0xc34fffb0)
pri = entry(main, 0xc0100000)
pri_gz = entry(named, 0xc0100000, 2)
bad_trailer = named[:-8] + struct.pack('<II', zlib.crc32(main) ^ 1, len(main))
seeds = {
    'boot_plain': flash(0, pri, dsp),
    'boot_gzip': flash(0, pri_gz, dsp),
    'list': flash(2, pri_gz, dsp),
    'bios': flash(1, pri, dsp, pba=entry(main, 0xc0200000)),
    'words_gzip_default': flash(3, entry(gz, 0xc0400000, 2), dsp),
    'bad_first_block': flash(0, pri, dsp, bad=bytes([1 << 5 | 0, 3 << 5 | 0])),
    'failing_read': flash(0, pri, dsp, fault=3),
    'damaged_trailer': flash(0, entry(bad_trailer, 0xc0100000, 2), dsp),
    'loader_memory': flash(0, entry(main, 0xc0010000), dsp),
    'longer_than_partition': flash(0, entry(main, 0xc0100000, 0, 0x500000 + 0x800, 0), dsp),
    'past_dram': flash(0, entry(main, 0xc7fff000), dsp),
    'erased': bytes([0, 0, 0]) + erased * 8,
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ==== The boot loader's card boot (fuzzbldsd) ====
# bldsd: a card byte, a command byte, register and EXT_CSD patches, faults, then the table and images
# as bldpart has them (bldsd_fuzz.cpp gives the layout): bldpart's boots, listings and refusals taken
# from its seeds (their NAND bytes replaced by a card's) on each kind of card, the loader's own start,
# a card too small for the partitions, no card, a card slow to come ready, a card whose CSD lies, a
# failing identification and table read, a block damaged in the test read and while the images load,
# a main program whose first sector lies across a DMA boundary.
d=$out/bldsd && rm -rf "$d" && mkdir -p "$d"
python3 - "$out/bldpart" "$d" <<'PY'
import struct, sys
src, d = sys.argv[1], sys.argv[2]
def table(name):
    b = open(f'{src}/{name}', 'rb').read()
    return b[3 + b[2]:]   # past the command, read-fault and bad-block bytes
SD, SD1, SDHC, MMC, SMALL, NONE = 0x04, 0x05, 0x02, 0x07, 0x00, 0x40
READY_5MS, READY_50MS = 0x20, 0x30
def with_addr(t, e, addr):   # entry record e of a table loading at addr
    t, pos = bytearray(t), 0
    for _ in range(e):
        pos += 31 + struct.unpack('<H', t[pos + 29:pos + 31])[0]
    t[pos + 1 + 0x10:pos + 1 + 0x14] = struct.pack('<I', addr)
    return bytes(t)
def card(kind, cmd, name, regs=(), ext=(), faults=(), addr=None):
    b = bytes([kind, cmd, len(regs)]) + b''.join(bytes(r) for r in regs)
    b += bytes([len(ext)]) + b''.join(bytes([a & 0xff, a >> 8, v]) for a, v in ext)
    t = table(name) if addr is None else with_addr(table(name), 2, addr)
    return b + bytes([len(faults)]) + b''.join(bytes(f) for f in faults) + t
NO_RESPONSE, RESPONSE_CRC, DATA_CRC = 1, 2, 3
seeds = {
    'sd_boot_plain': card(SD, 0, 'boot_plain'),
    'sdhc_boot_gzip': card(SDHC, 0, 'boot_gzip'),
    'mmc_list': card(MMC, 2, 'list'),
    'sd_v1_bios': card(SD1, 1, 'bios'),
    'sd_words_gzip_default': card(SD, 3, 'words_gzip_default'),
    'sd_start': card(SD, 4, 'boot_plain'),
    'mmc_start_erased': card(MMC, 4, 'erased'),
    'sd_damaged_trailer': card(SD, 0, 'damaged_trailer'),
    'sd_loader_memory': card(SDHC, 0, 'loader_memory'),
    'sd_longer_than_partition': card(SD, 0, 'longer_than_partition'),
    'sd_past_dram': card(SD, 0, 'past_dram'),
    'small_card': card(SMALL, 0, 'boot_plain'),
    'sd_slow_ready_boot': card(SD | READY_5MS, 0, 'boot_plain'),
    'mmc_slow_ready_list': card(MMC | READY_50MS, 2, 'list'),
    # The main program's first sector across a 512 KB boundary of the DMA.
    'sd_pri_across_dma_region': card(SD, 0, 'boot_plain', addr=0xc017ff00),
    'no_card': card(NONE, 0, 'boot_plain'),
    # A standard-capacity card whose CSD says version 2 and more sectors; an MMC card whose
    # EXT_CSD sector count is cut.
    'sd_csd_v2': card(SD, 0, 'boot_plain', regs=[(16, 0x40), (23, 0x3f)]),
    'mmc_ext_csd': card(MMC, 0, 'boot_plain', ext=[(212, 0), (213, 0), (214, 1)]),
    'sd_table_no_response': card(SD, 0, 'boot_plain', faults=[(NO_RESPONSE, 18, 0, 1)]),
    'sd_identify_crc': card(SD, 0, 'boot_plain', faults=[(RESPONSE_CRC, 2, 0, 0)]),
    'sd_dsp_block_damaged': card(SD, 0, 'boot_plain', faults=[(DATA_CRC, 0xff, 0, 2)]),
    'sd_pri_block_damaged': card(SDHC, 0, 'boot_gzip', faults=[(DATA_CRC, 0xff, 1, 3)]),
    'sd_test_read_damaged': card(SD, 0, 'boot_plain', faults=[(DATA_CRC, 0xff, 0, 0)]),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ==== decoders and readers without a target before (fuzzmisc) ====
# ---- adpcm: a mode byte (bit 0 stereo, bit 1 one stream rather than a frame per block, bits 2-3 the
# samples per block: 0 the camera's 2041, 2 from two more bytes, 3 from one), then the blocks: the data
# chunks of ffmpeg's adpcm_ima_wav files (tones, and a clipped square that drives the predictor to its
# limits), as one stream and as a frame per block ----
d=$out/adpcm && rm -rf "$d" && mkdir -p "$d"
ffmpeg -v error -f lavfi -i "sine=f=440:d=0.3:r=16000" -ac 1 -c:a adpcm_ima_wav -block_size 1024 -y "$tmp/m2041.wav"
ffmpeg -v error -f lavfi -i "sine=f=440:d=0.3:r=16000" -f lavfi -i "sine=f=997:d=0.3:r=16000" -filter_complex amerge \
  -c:a adpcm_ima_wav -block_size 2048 -y "$tmp/s2041.wav"
ffmpeg -v error -f lavfi -i "aevalsrc=if(lt(mod(t\,0.01)\,0.005)\,1.5\,-1.5):d=0.3:s=16000" -ac 2 \
  -c:a adpcm_ima_wav -block_size 1024 -y "$tmp/s1017.wav"
ffmpeg -v error -f lavfi -i "sine=f=3000:d=0.1:r=16000" -ac 1 -c:a adpcm_ima_wav -block_size 256 -y "$tmp/m505.wav"
python3 - "$tmp" "$d" <<'PY'
import struct, sys
tmp, d = sys.argv[1], sys.argv[2]
def chunk(b, name):
    p = 12
    while p + 8 <= len(b):
        n = struct.unpack('<I', b[p + 4:p + 8])[0]
        if b[p:p + 4] == name:
            return b[p + 8:p + 8 + n]
        p += 8 + n + (n & 1)
    raise SystemExit('no %s chunk' % name)
for name in ('m2041', 's2041', 's1017', 'm505'):
    b = open(f'{tmp}/{name}.wav', 'rb').read()
    tag, chans, rate, _, align, _, _, per_block = struct.unpack('<HHIIHHHH', chunk(b, b'fmt ')[:20])
    assert tag == 0x11
    data = chunk(b, b'data')
    blocks = [data[i:i + align] for i in range(0, len(data) - align + 1, align)]
    mode = 1 if chans == 2 else 0
    if per_block == 2041:
        rest = b''
    elif per_block > 256:
        mode, rest = mode | 8, (per_block - 1).to_bytes(2, 'big')
    else:
        mode, rest = mode | 12, bytes([per_block - 1])
    open(f'{d}/alone_{name}', 'wb').write(bytes([mode | 2]) + rest + b''.join(blocks))
    framed = b''.join(len(k).to_bytes(2, 'big') + k for k in blocks)
    open(f'{d}/frames_{name}', 'wb').write(bytes([mode]) + rest + framed)
# the record unusable: no samples, and three channels
open(f'{d}/unusable_empty', 'wb').write(bytes([0x31]) + bytes(16))
open(f'{d}/unusable_three', 'wb').write(bytes([0x32]) + bytes(16))
PY

# ---- cec: frames from the other devices on the bus, each a byte (bits 0-3 the length less one, bits
# 4-7 the pause before it in 10 ms steps) and the frame: the television's requests to the camera at
# address 1 (power status, deck status and control, OSD name, physical address, record on and off,
# play, standby, abort), broadcasts and frames for others ----
d=$out/cec && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
def seq(*frames, pause=5):
    return b''.join(bytes([(len(f) - 1) | pause << 4]) + bytes(f) for f in frames)
seeds = {
    'requests': seq([0x01, 0x8f], [0x01, 0x1a, 0x01], [0x01, 0x42, 0x01], [0x01, 0x46], [0x01, 0x83]),
    'record': seq([0x01, 0x09, 0x01], [0x01, 0x0b], [0x01, 0x41, 0x25], [0x01, 0x1a, 0x03]),
    'standby': seq([0x01, 0x36], [0x01, 0x8f], [0x0f, 0x82, 0x00, 0x00], [0x0f, 0x85]),
    'abort': seq([0x01, 0xff], [0x01, 0x00, 0x8f, 0x00], [0x01, 0x99]),
    'not_ours': seq([0x02, 0x8f], [0x0f, 0x8f], [0x01, 0x47, 0x54, 0x56], [0x01]),
    'back_to_back': seq([0x01, 0x8f], [0x01, 0x8f], [0x01, 0x1a, 0x01], [0x01, 0x46], pause=0),
    'long': seq([0x01, 0x47] + [0x41] * 14, [0x0f, 0x87, 0x00, 0x00, 0x01]),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- isodemux: small movies as the camera writes them (H.264 with B pictures in decode order, AAC,
# a text track; the maker box in the movie's user data telling M 3, N 30, one GOP per IDR), in MP4
# and MOV, one of three GOPs, and one without the maker box that the target's GOP table describes ----
d=$out/isodemux && rm -rf "$d" && mkdir -p "$d"
printf '1\n00:00:00,000 --> 00:00:00,300\n$GPRMC,100000.00,A\n' > "$tmp/gps.srt"
src="-f lavfi -i testsrc=size=160x120:rate=30000/1001 -f lavfi -i sine=f=1000:r=48000"
x264="-c:v libx264 -profile:v main -pix_fmt yuv420p -x264-params keyint=30:bframes=2:b-adapt=0:scenecut=0"
ffmpeg -v error -y $src -i "$tmp/gps.srt" -map 0 -map 1 -map 2 -frames:v 12 -t 0.4 $x264 -c:a aac -b:a 32k \
  -c:s mov_text -video_track_timescale 90000 "$tmp/clip.mp4"
ffmpeg -v error -y $src -map 0 -map 1 -frames:v 12 -t 0.4 $x264 -c:a aac -b:a 32k -video_track_timescale 90000 \
  "$tmp/clip.mov"
ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=30000/1001 -frames:v 8 -c:v libx264 -profile:v main \
  -pix_fmt yuv420p -x264-params keyint=30:bframes=0:sar=12/11 -video_track_timescale 90000 "$tmp/plain.mp4"
# Three GOPs, so that the movie editor's cuts of the target find key frames to cut at.
ffmpeg -v error -y $src -map 0 -map 1 -frames:v 75 -t 2.5 $x264 -c:a aac -b:a 32k -video_track_timescale 90000 \
  "$tmp/long.mp4"
python3 - "$tmp" "$d" <<'PY'
import struct, sys
tmp, d = sys.argv[1], sys.argv[2]
def boxes(b, at, end):
    while at + 8 <= end:
        size, kind = struct.unpack('>I4s', b[at:at + 8])
        yield at, size, kind
        at += size
def with_maker(b):
    # The maker box (version 0.1: 40 bytes) in a user-data box right after the movie header, where
    # the camera puts it; the movie box ends the file, so no chunk offset moves.
    maker = struct.pack('>I4sHHBBBBIIIII', 40, b'QUVO', 16, 9, 1, 3, 30, 0, 1, 1001, 30000, 500000, 0)
    maker += struct.pack('>I', 0)
    udta = struct.pack('>I4s', 8 + len(maker), b'udta') + maker
    for at, size, kind in boxes(b, 0, len(b)):
        if kind == b'moov' and at + size == len(b):
            for m, msize, mkind in boxes(b, at + 8, at + size):
                if mkind == b'mvhd':
                    cut = m + msize
                    moov = struct.pack('>I4s', size + len(udta), b'moov') + b[at + 8:cut] + udta + b[cut:]
                    # The camera's MOV names its data handler 'alis'.
                    return b[:at] + moov.replace(b'dhlrurl ', b'dhlralis')
    raise SystemExit('moov not last')
for name in ('clip.mp4', 'clip.mov', 'long.mp4'):
    b = open(f'{tmp}/{name}', 'rb').read()
    open(f'{d}/{name.replace(".", "_")}', 'wb').write(with_maker(b))
open(f'{d}/plain_mp4', 'wb').write(open(f'{tmp}/plain.mp4', 'rb').read())
PY

# ---- avidemux: the camera's own AVI files (a short clip of H.264, AAC and a data stream as its muxer
# writes it) and the damaged copies kept beside it ----
d=$out/avidemux && rm -rf "$d" && mkdir -p "$d"
cp "$here/regress/avidemux/"* "$d/"

# ---- auddemux: sound files of the tools the audio demuxers' tests read (ADTS, AC-3 and swapped
# AC-3, MP3 of MPEG-1, 2 and 2.5 CBR and VBR, one behind an ID3v2 tag, PCM and IMA-ADPCM WAV, an
# ADIF header over raw AAC frames) and the kept inputs ----
d=$out/auddemux && rm -rf "$d" && mkdir -p "$d"
cp "$here/regress/auddemux/"* "$d/"
tone="sine=f=440:d=0.3:r="
ffmpeg -v error -f lavfi -i "${tone}48000" -ac 2 -c:a aac -b:a 64k -f adts "$d/adts_48k"
ffmpeg -v error -f lavfi -i "${tone}44100" -ac 1 -c:a aac -b:a 32k -f adts "$d/adts_44k"
ffmpeg -v error -f lavfi -i "${tone}48000" -ac 2 -c:a ac3 -b:a 96k -f ac3 "$d/ac3"
dd conv=swab if="$d/ac3" of="$d/ac3_swapped" 2>/dev/null
ffmpeg -v error -f lavfi -i "${tone}44100" -ac 2 -c:a libmp3lame -b:a 64k -id3v2_version 0 -f mp3 "$d/mp3_cbr1"
ffmpeg -v error -f lavfi -i "${tone}44100" -ac 2 -c:a libmp3lame -q:a 4 -f mp3 "$d/mp3_vbr1_tagged"
ffmpeg -v error -f lavfi -i "${tone}22050" -ac 1 -c:a libmp3lame -q:a 6 -id3v2_version 0 -f mp3 "$d/mp3_vbr2"
ffmpeg -v error -f lavfi -i "${tone}8000" -ac 1 -c:a libmp3lame -b:a 16k -id3v2_version 0 -f mp3 "$d/mp3_cbr25"
ffmpeg -v error -f lavfi -i "${tone}16000" -ac 1 -c:a pcm_s16le -bitexact -f wav "$d/wav_pcm"
ffmpeg -v error -f lavfi -i "${tone}16000" -ac 2 -c:a adpcm_ima_wav -bitexact -f wav "$d/wav_ima"
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
adts = open(f'{d}/adts_48k', 'rb').read()
raw, i = b'', 0
while i + 7 <= len(adts):
    n = ((adts[i + 3] & 3) << 11) | (adts[i + 4] << 3) | (adts[i + 5] >> 5)
    raw += adts[i + (7 if adts[i + 1] & 1 else 9):i + n]
    i += n
bits = []
def put(v, n): bits.extend((v >> k) & 1 for k in range(n - 1, -1, -1))
for c in b'ADIF': put(c, 8)
put(0, 4); put(64000, 23); put(0, 4); put(0, 20)
put(0, 4); put(1, 2); put(3, 4); put(1, 4); put(0, 20); put(1, 1); put(0, 4)
while len(bits) % 8: bits.append(0)
put(0, 8)
head = bytes(int(''.join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
open(f'{d}/adif', 'wb').write(head + raw)
PY

# ---- tplist: text playlists (UTF-16LE, every field ended by '|', numbers in hex) as the playlist
# writer lays them out: a header line, then play items naming clips ----
d=$out/tplist && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def hx(v, n): return '%0*x' % (n, v)
def item(clip, parts=1):
    body = '|' + hx(1, 2) + '|' + clip + '|' + hx(parts, 4) + '|' + hx(1024, 8) + '|' + hx(0, 8) + '|' + hx(0xffffffff, 8) + '|'
    n = 8 + len(body) + 8
    return hx(n, 8) + body + hx(n, 8) + '\r\n'
def playlist(clips, token='#2026-12-17|'):
    items = ''.join(item(c) for c in clips)
    start = (len(token) + 86 + 2) * 2
    end = start + len(items) * 2
    rate = ''.join(hx(b, 2) for b in struct.pack('<d', 30000 / 1001))
    h = (token + hx(start if clips else 0, 8) + '|' + hx(end if clips else 0, 8) + '|' + hx(len(clips), 4) + '|' +
         hx(end, 8) + '|' + hx(end, 8) + '|' + hx(0, 4) + '|' + hx(1280, 8) + '|' + hx(720, 8) + '|' + rate + '|' +
         hx(1, 4) + '|\r\n')
    return (h + items).encode('utf-16-le')
seeds = {
    'two_clips': playlist(['DCIM\\100MEDIA\\FILE0001.MP4', 'DCIM\\100MEDIA\\FILE0002.MOV']),
    'one_clip': playlist(['MISC\\CLIP1.TST']),
    'no_clip': playlist([]),
    'long_name': playlist(['DCIM\\100MEDIA\\' + 'A' * 200 + '.MP4', 'B.MP4']),
    'titled': playlist(['X.MP4'] * 5, token='#Holiday at the sea, day two|'),
}
# Playlists as the playlist module writes them (every clip with its mark item, the counts right),
# followed by edits {operation, first, second} and their count: marks set, removed and walked,
# clips moved, the title changed, the playlist closed and opened again.
def framed(clips, token='#2026-12-17'):
    pis = ''
    for path, size, _ in clips:
        body = '|01|' + path + '|0001|' + hx(size, 8) + '|' + hx(0, 8) + '|' + hx(0xffffffff, 8) + '|'
        pis += hx(8 + len(body) + 8, 8) + body + hx(8 + len(body) + 8, 8) + '\r\n'
    mks = ''
    for _, _, marks in clips:
        body = '|' + hx(len(marks), 4) + '|' + ''.join(hx(0, 4) + '|' + hx(t, 8) + '|00|' for t in marks)
        mks += hx(8 + len(body) + 8, 8) + body + hx(8 + len(body) + 8, 8) + '\r\n'
    start = (len(token) + 1 + 88) * 2
    pend = start + len(pis) * 2
    end = pend + len(mks) * 2
    rate = ''.join(hx(b, 2) for b in struct.pack('<d', 30000 / 1001))
    h = (token + '|' + hx(start, 8) + '|' + hx(pend, 8) + '|' + hx(len(clips), 4) + '|' + hx(pend, 8) + '|' +
         hx(end, 8) + '|' + hx(sum(len(m) for _, _, m in clips), 4) + '|' + hx(1280, 8) + '|' + hx(720, 8) + '|' +
         rate + '|' + hx(1, 4) + '|\r\n')
    return (h + pis + mks).encode('utf-16-le')
def edits(*e): return b''.join(bytes(x) for x in e) + bytes([len(e)])
three = [('DCIM\\100MEDIA\\FILE0001.MP4', 1024, [0]), ('DCIM\\100MEDIA\\FILE0002.MP4', 2048, [0, 9000]),
         ('DCIM\\100MEDIA\\FILE0003.MP4', 512, [0])]
seeds.update({
    'edit_marks': framed(three) + edits((0, 0, 5), (0, 0, 5), (0, 1, 2), (5, 3, 0), (5, 4, 0), (5, 5, 2), (1, 1, 0),
                                        (1, 3, 0), (1, 0, 0)),
    'edit_moves': framed(three) + edits((2, 2, 0), (3, 0, 0), (4, 0, 2), (4, 2, 0), (2, 0, 0), (3, 2, 0), (7, 0, 0),
                                        (5, 0, 0)),
    'edit_title': framed(three, token='#Night drive') + edits((6, 25, 3), (6, 0, 0), (6, 5, 1), (1, 4, 0), (1, 0, 0)),
    'edit_gone_clip': framed(three[:1] + [('DCIM\\100MEDIA\\FILE0009.MP4', 999999, [0])] + three[1:]) +
                      edits((5, 1, 0), (1, 1, 0), (2, 1, 0)),
})
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- dbx: date files of the date-sort database (little-endian ids), then walk, insert and remove
# steps ----
d=$out/dbx && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def dates(files):
    b = bytes([len(files) - 1])
    for i, (code, data) in enumerate(files):
        if i: b += struct.pack('<H', code)
        b += struct.pack('<H', len(data)) + data
    return b
def ids(*v): return struct.pack('<%di' % len(v), *v)
ID = lambda folder, n: 0x40000000 | folder << 17 | n
walk = bytes([2, 4, 4, 4, 5, 0, 0, 1, 3, 6])
ins = lambda idv, pick: bytes([9]) + struct.pack('<iH', idv, pick)
rem = lambda pick: bytes([11]) + struct.pack('<I', pick)
seeds = {
    'three_dates': dates([(0, ids(ID(100, 1), ID(100, 2), ID(101, 5))), (16721, ids(ID(100, 3))),
                          (20000, ids(ID(102, 1), ID(102, 9)))]) + walk + ins(ID(100, 4), 0x8000) + rem(3) + rem(1)
                   + rem(1) + rem(1),
    'one_date_empty_file': dates([(0, b'')]) + walk + ins(ID(100, 1), 0x8000) + ins(ID(100, 1), 0x8000) + rem(1),
    'damaged': dates([(0, ids(9, 3, 3, 7) + b'\x01\x02'), (300, b'\xff' * 7)]) + walk + ins(5, 0x8000)
               + ins(1, 0x8001) + rem(1) + rem(5) + rem(3),
    'new_dates': dates([(0, ids(1))]) + ins(2, 0x0100) + ins(3, 0x0050) + walk + rem(1),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ==== DCF names and SD/MMC card registers (fuzzdcf) ====
# ---- dcf: four configuration bytes (scheme and prefix mode, flag toggles, policy and limits), then
# records: folders, files (name forms, size, read-only) and requests for new names, as the cards of
# the DCF tests lay them out ----
d=$out/dcf && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
SUFFIX = {'MEDIA': 0, 'IMAGE': 1, 'SOUND': 2, 'VIDEO': 3, 'OTHER': 4, 'media': 5}
PREFIX = {None: 0, 'FILE': 1, 'QUVI': 2, 'QUVV': 3, 'ABCD': 4, 'MMDDHHMM_': 5, '100_': 7, 'FI01': 8}
EXT = {'JPG': 0, 'MP4': 1, 'MOV': 2, 'AAC': 3, 'WAV': 4, 'THM': 10, 'TXT': 13, 'IDX': 14}
def head(scheme=1, pfix=None, toggles=0, policy=0, max_file=0, min_dir=0, max_dir=0):
    b0 = scheme | (0 if pfix is None else 4 | pfix << 3)
    return bytes([b0, toggles, policy | max_file << 2 | min_dir << 5, max_dir])
def folder(number, suffix='MEDIA', root=False):
    return bytes([0 | (4 if root else 0)]) + struct.pack('<H', number) + bytes([SUFFIX[suffix]])
# parts: a movie laid out with 24 + number % 16 split parts; the size byte picks what is done to the
# movie afterwards ((size >> 1) % 4: 0 nothing, 1 delete, 2 copy, 3 move to the next folder)
def file(where, number, ext='JPG', prefix=None, size=100, ro=False, form=0, parts=False):
    op = 1 | form << 2 | (0x10 if ro else 0) | (0x40 if parts else 0)
    return bytes([op, where, PREFIX[prefix]]) + struct.pack('<H', number) + bytes([EXT[ext], 0, size])
def raw(where, name, size=10):
    return bytes([3, where, len(name) - 1]) + name.encode('latin-1') + bytes([size])
def create(vrtype=0, ext=0, part=None):
    req = vrtype | ext << 2 | (0 if part is None else 0x20 | part << 2)
    return bytes([2 | req << 2])
# where: 0 the root folder DCIM, 1 the card's root, 2... the folders in their order
seeds = {
    'all_media': head() + folder(100) + folder(101) + folder(102) + file(4, 5) + file(4, 9, 'MP4') +
        file(4, 3, size=0) + file(4, 7, 'TXT') + file(3, 40, 'MOV', ro=True) + file(3, 40, 'THM') +
        create(0) + create(2) + create(2, part=0) + create(2, part=1),
    'three_types': head(scheme=0) + folder(100) + file(2, 12, 'WAV') + file(2, 13, 'MP4') + create(1, 1) +
        create(0) + create(2, 1),
    'three_groups': head(scheme=2) + folder(100, 'IMAGE') + folder(100, 'VIDEO') + folder(101, 'IMAGE') +
        file(2, 1, prefix='QUVI') + file(3, 1, 'MP4', prefix='QUVV') + file(4, 77, prefix='QUVI') +
        create(0) + create(2) + create(1),
    'configurable': head(scheme=3, pfix=3) + folder(100) + file(2, 2, 'MP4', prefix='MMDDHHMM_') +
        file(2, 4, 'MP4', prefix='MMDDHHMM_', ro=True) + create(2) + create(2) + create(0),
    'ring': head(policy=3, max_file=4) + folder(100) + file(2, 1) + file(2, 2, ro=True) + file(2, 3) +
        create(0) + create(0) + create(0),
    'wrap_lowest': head(policy=2) + folder(999) + file(2, 9999) + file(2, 1) + create(0) + create(0),
    'full_folder': head(max_file=2) + folder(100) + folder(104, 'OTHER') + file(2, 1) + file(2, 2) +
        raw(0, 'notes.txt', 0) + raw(1, 'AUTORUN.INF') + folder(5, root=True) + create(0) + create(2),
    'kept_empty': head(toggles=0x20) + folder(100) + folder(105) + file(2, 120) + create(0),
    'foreign_names': head() + folder(100) + folder(101, 'OTHER') + raw(2, 'file0004.jpg') +
        file(2, 8, prefix='FI01', form=0) + file(2, 9, form=1) + file(3, 50) + create(0),
    'split_movies': head() + folder(100) + file(2, 1, 'MP4', prefix='FILE', size=2, parts=True) +
        file(2, 2, 'MP4', prefix='FILE', size=4, parts=True) + file(2, 3, 'MP4', prefix='FILE', size=6, parts=True) +
        file(2, 4, 'MP4', prefix='FILE', size=7, parts=True, ro=True),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- sdcard: the card's kind, size and options, the card layer's boot parameters, the registers the
# card tells (CID, CSD, SCR, EXT_CSD changes) and faults on commands, as SD and MMC cards fill them ----
d=$out/sdcard && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import struct, sys
d = sys.argv[1]
def reg(n, fields):
    v = 0
    for start, length, value in fields:
        v |= (value & ((1 << length) - 1)) << start
    return v.to_bytes(n, 'big')
def csd_v1(c_size, mult, bl_len=9, structure=0, spec=0, ccc=0x5b5):
    return reg(16, [(126, 2, structure), (122, 4, spec), (112, 8, 0x26), (96, 8, 0x32), (84, 12, ccc),
                    (80, 4, bl_len), (79, 1, 1), (62, 12, c_size), (59, 3, 7), (56, 3, 6), (53, 3, 7),
                    (50, 3, 6), (47, 3, mult), (46, 1, 1), (39, 7, 0x7f), (26, 3, 2), (22, 4, bl_len)])
def csd_v2(c_size):
    return reg(16, [(126, 2, 1), (112, 8, 0x0e), (96, 8, 0x32), (84, 12, 0x5b5), (80, 4, 9),
                    (48, 22, c_size), (46, 1, 1), (39, 7, 0x7f), (26, 3, 2), (22, 4, 9)])
def cid(mid, name):
    return reg(16, [(120, 8, mid), (104, 16, 0x5143)] + [(96 - 8 * i, 8, ord(c)) for i, c in enumerate(name)] +
               [(56, 8, 0x10), (24, 32, 0x12345678), (8, 12, (26 << 4) | 12)])
SCR = bytes([0x02, 0x35, 0x80, 0, 0, 0, 0, 0])
def card(kind, size=0, b1=0, ccs=None, sd_v1=False, slow_hs=False, width=0, ready=0, regs=None, ext=(), faults=()):
    b0 = kind | (4 if sd_v1 else 0) | (8 if slow_hs else 0) | width << 4 | (0 if ccs is None else 0x80 | ccs << 6)
    b = bytes([b0, b1 | (0x20 if regs is None else 0), size | ready << 2])
    b += regs if regs is not None else bytes(40)
    b += bytes([len(ext)]) + b''.join(struct.pack('<HB', at, v) for at, v in ext)
    for k, index, count in faults:
        b += bytes([k, index, count])
    return b
SDSC, SDHC, MMC, SDIO = 0, 1, 2, 3
sec = lambda n: [(212 + i, (n >> 8 * i) & 0xff) for i in range(4)]
seeds = {
    'sdsc_own': card(SDSC, 1),
    'sdsc_v1_own': card(SDSC, 1, sd_v1=True),
    'sdhc_own_high_speed': card(SDHC, 2, b1=1),
    'mmc_own': card(MMC, 0, b1=0x08),
    'mmc_sectors_own_4bit': card(MMC, 2, b1=2),
    'sdio': card(SDIO),
    'sdsc_told': card(SDSC, 1, regs=cid(0x03, 'SD16M') + csd_v1(1023, 3) + SCR),
    'sdsc_2g_told': card(SDSC, 3, ccs=0, regs=cid(0x03, 'SD2G0') + csd_v1(4095, 7, bl_len=10) + SCR),
    'sdhc_told': card(SDHC, 2, b1=1, ccs=1, regs=cid(0x1d, 'SD8G0') + csd_v2(16383) + SCR),
    'mmc_told': card(MMC, 1, b1=0x08, regs=cid(0x15, 'MMC64M') + csd_v1(255, 7, structure=3, spec=4, ccc=0x0f5) + bytes(8),
                     ext=[(196, 3)]),
    'mmc_sectors_told': card(MMC, 2, b1=0x08, ccs=1, regs=cid(0x15, 'MMC4G0') + csd_v1(0xfff, 7, structure=3, spec=4, ccc=0x0f5) +
                             bytes(8), ext=[(196, 3)] + sec(8388608)),
    'sdhc_faults': card(SDHC, 0, b1=0x09, faults=[(1, 8, 0), (3, 17, 1), (2, 64 + 41, 0)]),
    'mmc_bus_test_fails': card(MMC, 0, b1=0x08, faults=[(3, 14, 0), (4, 19, 0)]),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ==== the IR receiver and the IEC 61937 bursts (fuzzir) ====
# ---- ir: a mode byte (protocol, widths or frames), then chunks of widths or frame records ----
d=$out/ir && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
def nec(code, one=22):
    w = [118, 59]
    for bit in range(31, -1, -1):
        w += [7, one if code >> bit & 1 else 7]
    return w + [7]
def aeha(b):
    w = [46, 22]
    for x in b:
        for bit in range(7, -1, -1):
            w += [5, 16 if x >> bit & 1 else 5]
    return w + [5]
def sirc(address, command):
    bits = command & 0x7f | (address & 0x1f) << 7
    w = [30]
    for i in range(12):
        w += [6, 15 if bits >> i & 1 else 6]
    return w
def rc5(address, command, toggle):
    bits = 3 << 12 | toggle << 11 | address << 6 | command
    h = []
    for b in range(13, -1, -1):
        h += [0, 1] if bits >> b & 1 else [1, 0]
    w, i = [], 1
    while i < len(h):
        n = 1
        while i + n < len(h) and h[i + n] == h[i]:
            n += 1
        if i + n == len(h) and h[i] == 0:
            break
        w.append(11 if n == 1 else 22)
        i += n
    return w
def widths(proto, ws, chunk=64):
    out = bytearray([proto])
    for k in range(0, len(ws), chunk):
        part = ws[k:k + chunk]
        out.append(len(part) - 1)
        for x in part:
            out += bytes([x]) if x < 0xfe else bytes([0xff, x & 0xff, x >> 8])
    return bytes(out)
gap = [300]
seeds = {
    'nec_frame_and_repeat': widths(0, gap + nec(0x00ffb04f) + gap + [118, 28, 7]),
    'nec_split': widths(0, gap + nec(0x00ff6897) + gap + nec(0x00ff50af), chunk=30),
    'nec_stray_and_bad_space': widths(0, [300, 5] + nec(0x00ffa857, 13) + gap + nec(0x00ffd02f), chunk=17),
    'aeha_frame': widths(1, gap + aeha([0x11, 0x22, 0x80, 0x40, 0x20, 0x10])),
    'sirc_frames': widths(2, gap + sirc(0x11, 0x15) + gap + sirc(0x1f, 0x7f), chunk=9),
    'rc5_frames': widths(3, gap + rc5(5, 0x2a, 0) + gap + rc5(0x1f, 0x15, 1) + [500], chunk=7),
    # Noise longer than the ring between two frames.
    'nec_noise_between_frames': widths(0, gap + nec(0x00ff6897) + [1, 300] * 300 + gap + nec(0x00ffb04f), chunk=50),
    # Frame records: a byte (kind, gap), the fields, a byte for the widths' places in their ranges.
    'nec_records': bytes([4, 0x00, 0x4f, 0xb0, 0xff, 0x00, 7, 2 | 4, 0, 0, 0, 0, 9, 3, 1 << 2, 0x2f, 0xd0, 0xff, 0, 200]),
    'aeha_records': bytes([5, 0, 0x11, 0x22, 0x80, 0x40, 0x20, 0x10, 3, 3, 8, 1, 2, 3, 4, 5, 6, 77]),
    'sirc_records': bytes([6, 0, 0x11, 0x15, 1, 3, 4, 0x1f, 0x7f, 250]),
    'rc5_records': bytes([7, 0, 0x05, 0x2a, 1, 0, 0x9f, 0x15, 2, 3, 4, 0x00, 0x3f, 99]),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- iec61937: a mode byte (words or bursts, the ring), then the S/PDIF words or burst records ----
d=$out/iec61937 && rm -rf "$d" && mkdir -p "$d"
tone="sine=f=1000:r=48000:d=0.1"
ffmpeg -v error -f lavfi -i "$tone" -ac 2 -c:a ac3 -b:a 96k -f spdif -y "$tmp/ac3.spdif"
ffmpeg -v error -f lavfi -i "$tone" -ac 2 -c:a aac -b:a 64k -f adts -y "$tmp/aac.adts"
ffmpeg -v error -i "$tmp/aac.adts" -c copy -f spdif -y "$tmp/aac.spdif"
python3 - "$tmp" "$d" <<'PY'
import struct, sys
tmp, d = sys.argv[1], sys.argv[2]
def words(path):
    b = open(path, 'rb').read()
    return list(struct.unpack('<%dH' % (len(b) // 2), b[:len(b) // 2 * 2]))
def squeeze(w, keep=16):
    # The zeros that fill each burst's period, cut to a few words: seeds stay small.
    out, run = [], 0
    for x in w:
        run = run + 1 if x == 0 else 0
        if run <= keep:
            out.append(x)
    return out
def bursts(w):
    out, i = [], 0
    while i + 4 <= len(w):
        if w[i] == 0xF872 and w[i + 1] == 0x4E1F:
            pc, pd = w[i + 2], w[i + 3]
            n = pd >> 3
            payload = b''.join(struct.pack('>H', x) for x in w[i + 4:i + 4 + (n + 1) // 2])[:n]
            out.append((pc, pd, payload))
            i += 4 + (n + 1) // 2
        else:
            i += 1
    return out
def as_words(mode, w):
    return bytes([mode]) + struct.pack('<%dH' % len(w), *w)
def as_records(mode, items):
    b = bytearray([mode])
    for it in items:
        if it[0] == 'burst':
            _, pc, pd, payload = it
            b += bytes([0]) + struct.pack('<HH', pc, pd) + payload
        elif it[0] == 'junk':
            b += bytes([2 | (len(it[1]) - 1) << 2]) + struct.pack('<%dH' % len(it[1]), *it[1])
        else:
            b += bytes([3 | it[1] << 2])
    return bytes(b)
ac3 = squeeze(words(f'{tmp}/ac3.spdif'))[:3000]
aac = squeeze(words(f'{tmp}/aac.spdif'))[:3000]
pause = [('burst', 0x0003, 0x0020, bytes(4))]
seeds = {
    'ac3_words': as_words(0, ac3),
    'aac_words_small_ring': as_words(2, aac),
    'ac3_bursts_junk_between': as_records(5, [('burst', *x) for x in bursts(ac3)[:2]] +
                                          [('junk', [0xF872, 0x1234, 0x4E1F, 0xF871])] + [('stuff', 2)] +
                                          [('burst', *x) for x in bursts(ac3)[2:3]]),
    'aac_bursts_and_pause': as_records(7, [('burst', *x) for x in bursts(aac)[:3]] + pause + [('stuff', 1)] + pause),
}
for name, b in seeds.items():
    open(f'{d}/{name}', 'wb').write(b)
PY

# ---- tper: the drivers' test commands, a line each as typed after "t " (tper_fuzz.cpp): one seed per
# form the drivers' tests type, and the sequences they type them in ----
d=$out/tper && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
forms = [
    'adc', 'adc enable', 'adc disable', 'adc sense', 'adc set_rate 60', 'adc frob',
    'adc acquire d:\\adc.txt 4 1',
    'gpio', 'gpio dump', 'gpio 81 sw out1', 'gpio 70 sw out1', 'gpio 72 sw out0', 'gpio 70 hw',
    'gpio 40 sw in-poll', 'gpio 41 sw in-isr',
    'pwm', 'pwm 1', 'pwm 2 config 1', 'pwm 5 enable', 'pwm 1 config 0 1', 'pwm 0 config_levels 30 70 100',
    'pwm 0 set_level 40', 'pwm 0 get_level', 'pwm 0 enable', 'pwm 3 disable', 'pwm 3 set_level 10',
    'pwm 0 pwm_config_clocks 2 2 0 0',
    'stepper_motor',
    'idc', 'idc frob', 'idc check', 'idc config 0 0x30', 'idc config 1 0x4a 9', 'idc speed 50', 'idc speed 10',
    'idc read 0x10', 'idc read 0x10 65',
    'sysmon', 'sysmon feed 100 1', 'sysmon remove 0', 'sysmon feed 5 1',
    'hdmi', 'hdmi check', 'hdmi mode 1', 'hdmi mode 2 1', 'hdmi audio 48000', 'hdmi audio 44100 0', 'hdmi stop',
    'hdmi cec otp', 'hdmi cec status', 'hdmi cec osd camera', 'hdmi cec play 5', 'hdmi cec deck 1', 'hdmi cec menu 0',
]
for i, f in enumerate(forms):
    open(f'{d}/form_{i:02d}', 'w').write(f + '\n')
seqs = {
    'pwm_levels': ['pwm 0 config_levels 30 70 100', 'pwm 0 set_level 40', 'pwm 0 get_level'],
    'pwm_pair': ['pwm 3 config 0 1', 'pwm 3 set_level 10', 'pwm 3 enable', 'pwm 4', 'pwm 3 disable'],
    'gpio_outputs': ['gpio 70 sw out1', 'gpio 72 sw out0', 'gpio dump', 'gpio 70 hw'],
    'idc_bus': ['idc config 0 0x30 2', 'idc write 0x20 7 8 0x109', 'idc read 0x10 2', 'idc scan 0 2 0x10', 'idc check'],
    'idc_wide': ['idc config 1 0x4a 11', 'idc speed 100', 'idc write 0x1234 0xbeef', 'idc read 0x1234 3'],
    'adc_capture': ['adc enable', 'adc set_rate 10', 'adc acquire d:\\adc.txt 1 1', 'adc', 'adc disable'],
    'hdmi_session': ['hdmi check', 'hdmi mode 1', 'hdmi audio 48000 0', 'hdmi cec otp', 'hdmi stop'],
    'sysmon_dog': ['sysmon feed 20 0', 'sysmon remove 0', 'sysmon remove 10'],
}
for name, lines in seqs.items():
    open(f'{d}/{name}', 'w').write('\n'.join(lines) + '\n')
PY
# ==== the storage test commands (fuzztstg) ====
# tstg: lines typed after "t " at the shell, as the storage tests type them: the low-level NAND test,
# the raw-block operations, the SD diagnostics (each file starts the test mode they need), the fio
# family's runs and their usage errors, and the shell's own ways of running them.
d=$out/tstg && rm -rf "$d" && mkdir -p "$d"
printf 'flash 0\nflash 1 2\nflash 2\nflash\n' >"$d/flash"
printf 'flash_op\nflash_op sbb\nflash_op rs me inc 100 2 3\nflash_op rs s dump 100 5 1\nflash_op rp me rand 200 0 64\nflash_op rp x inc 1 0 1\nflash_op br rand 200 1 64\n' >"$d/flash_op_read"
printf 'flash_op ws me inc 100 2 3\nflash_op ws s zero 100 5 1\nflash_op ws m inc 1 250 7\nflash_op wp m inc 2047 60 5\nflash_op wp me rand 200 0 64\nflash_op cb 200 3 202\nflash_op erase 200 2\nflash_op erase 2040 9\n' >"$d/flash_op_write"
printf 'flash_op mbb 10 1 init\nflash_op mbb 11 2 0\nflash_op mbb 1 1 256\nflash_op sbb\nflash_op rbb late\nflash_op rbb all\nflash_op rbb some\n' >"$d/flash_op_marks"
printf 'flash_op destroy 400 s 5 0\nflash_op destroy 401 c 3 1\nflash_op destroy 1 x 1 0\nflash_op destroy 401 s 0 0\nflash_op thruput 65536 2\n' >"$d/flash_op_loops"
printf 'sd\nsd test_mode\nsd clkon 400 sd1\nsd clkoff sd1\nsd rs inc 0 1 sd1\nsd dsr sd1 0x10 0x4\nsd rs rand 0 1\nsd normal_mode\n' >"$d/sd_clock"
printf 'sd test_mode\nsd ws inc 100 3 sd1\nsd rs inc 100 3 sd1\nsd rs dec 100 3\nsd ws dec 200 2\nsd basic 25000 5 sd1\nsd vdata 12000 3 sd1\nsd rs inc 0 3 sd1\n' >"$d/sd_sectors"
printf 'sd test_mode\nsd parse mbr sd1\nsd parse bs sd1\nsd parse fs sd1\nsd chk_fmt quvo sd1\nsd chk_fmt sdhc sd1\nsd chk_fmt quvo sd1\nsd dc\n' >"$d/sd_parse"
printf 'sd timeout show sd1\nsd timeout 300 tran sd1\nsd timeout 40 init sdio\nsd timeout show\nsd test_mode now\nsd parse mbr sd3\nsd ws ones 0 1 sd1\nsd basic 25000 1 sd2\n' >"$d/sd_words"
printf 'fioprf_randvrfy d 5000 3 0 keep\nfioffs_randvrfy d 2\nfioprf_randvrfy d 0x10000 4\nfioprf_randvrfy d 0x40000 all 0 keep\nfioprf_lgfvrfy d 0x10000 0x40000\nfioprf_lgfvrfy d 4096 8192\nfioffs_uc d\n' >"$d/fio_verify"
printf 'fioprf_thruput d 0x10000 3\nfioffs_thruput d 0x2000000\nfioffs_thruput d\n' >"$d/fio_thruput"
printf 'chk_low_spd d 0x10000 100 20\nchk_low_spd d 0x20000 0 20 phy\nfast_ecn status\nfast_ecn off\nfast_ecn d all\nfast_ecn d 2\nfast_ecn on\n' >"$d/fio_misc"
printf 'fioprf_lgfvrfy d 4096\nfioprf_lgfvrfy d 0 4096\nfioprf_thruput sd1\nfioffs_randvrfy z\nfioffs_uc e\nfioprf_randvrfy d 0 1 0 keep x\nchk_low_spd d 1 2 3 phy x\nhelp\n' >"$d/fio_words"
printf 'sd rs inc 0 1 ; t flash_op sbb | t sd parse mbr sd1\nwhile true ; do t fioffs_uc d ; done\nfioffs_uc d > d:\\uc.txt\nsd test_mode ; t sd rs dump 0 1 sd1\n' >"$d/shell"

# ---- tmw: the middleware's test commands, a line each as typed after "t " (tmw_fuzz.cpp): the forms
# the recorder's tests and usage give, and a recording as the console test makes one ----
d=$out/tmw && rm -rf "$d" && mkdir -p "$d"
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
forms = [
    'rec', 'rec state', 'rec start 240', 'rec stop', 'rec idle', 'rec preview', 'rec split', 'rec pause',
    'rec resume', 'rec rate 1000', 'rec start 240 split abc',
    'iavinfo', 'iavinfo vid_enc', 'iavinfo aud_enc', 'iavinfo dsp_info', 'iavinfo dsp_ver', 'iavinfo dsp_msg',
    'iavinfo vout_info', 'iavinfo def_cmd', 'iavinfo dsp_cmd on', 'iavinfo vdsp off', 'iavinfo iav_dump',
    'editor', 'editor recover', 'editor divide D:\\DCIM\\100MEDIA\\FILE0001.MP4 3 1',
    'editor crop D:\\DCIM\\100MEDIA\\FILE0001.MP4 1.5 4',
]
for i, f in enumerate(forms):
    open(f'{d}/form_{i:02d}', 'w').write(f + '\n')
seqs = {
    'record_split': ['rec start 240 split 1 mode 3', 'rec state', 'rec split', 'rec stop'],
    'record_sound_mov': ['rec start 240 sound on fmt mov rc vbr', 'rec pause', 'rec resume', 'rec stop'],
    'record_second': ['rec start 240 second 320x240 second-rate 500 track on', 'rec rate 1500', 'rec stop'],
    'record_gop': ['rec start 240 gop 1 30 4', 'rec stop', 'rec start 240 gop 3 15 300'],
    'prerecord': ['rec start 240 pre 1000', 'rec start', 'rec stop', 'editor recover'],
    'record_divide': ['rec start 240 gop 1 30 1', 'rec stop', 'editor divide D:\\DCIM\\100MEDIA\\FILE0001.MP4 2 0',
                      'editor crop D:\\DCIM\\100MEDIA\\FILE0002.MP4 0.5 1.5'],
    'iav_log': ['iavinfo iavmsginit', 'iavinfo cmd_dbg on', 'rec start 240', 'rec stop', 'iavinfo iav_dump d:\\iav.txt'],
    'record_merge': ['rec start 240 sound on', 'rec stop', 'rec start 240 sound on', 'rec stop',
                     'editor merge D:\\DCIM\\100MEDIA\\FILE0001.MP4 D:\\DCIM\\100MEDIA\\FILE0002.MP4'],
    'record_pdel': ['rec start 240 gop 1 30 1 split 2', 'rec stop',
                    'editor pdel D:\\DCIM\\100MEDIA\\FILE0001.MP4 0.5 1.5',
                    'editor pdel D:\\DCIM\\100MEDIA\\FILE0001.MP4 1.5 2.5'],
    'record_avi_divide_crop': ['rec start 240 sound on fmt avi gop 1 30 1', 'rec stop',
                               'editor divide D:\\DCIM\\100MEDIA\\FILE0001.AVI 2 0',
                               'editor crop D:\\DCIM\\100MEDIA\\FILE0002.AVI 0.5 1.5'],
    'record_avi_pdel_merge': ['rec start 240 sound on fmt avi gop 1 30 1', 'rec stop', 'rec start 240 sound on fmt avi',
                              'rec stop', 'editor pdel D:\\DCIM\\100MEDIA\\FILE0001.AVI 0.5 1.5',
                              'editor merge D:\\DCIM\\100MEDIA\\FILE0001.AVI D:\\DCIM\\100MEDIA\\FILE0002.AVI'],
    'record_maker_drop': ['rec start 240', 'rec stop', 'editor maker D:\\DCIM\\100MEDIA\\FILE0001.MP4 camera-7',
                          'editor drop D:\\DCIM\\100MEDIA\\FILE0001.MP4', 'editor drop D:\\DCIM\\100MEDIA\\FILE0001.MP4'],
}
for name, lines in seqs.items():
    open(f'{d}/{name}', 'w').write('\n'.join(lines) + '\n')
PY

# ---- nmea: a receiver's seconds as it sends them (the first two bytes the camera's settings) ----
d="$out/nmea"; mkdir -p "$d"
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
def s(body):
    c = 0
    for ch in body.encode():
        c ^= ch
    return '$%s*%02X\r\n' % (body, c)
second = [s('GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,'),
          s('GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1'),
          s('GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00'),
          s('GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00'),
          s('GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00,,,,'),
          s('GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W'),
          s('GPVTG,054.7,T,034.4,M,005.5,N,010.2,K')]
seeds = {
    'fix_three_seconds': (b'\x03\x08', ''.join(second * 3)),
    'no_fix': (b'\x03\x00', s('GPRMC,000001,V,,,,,,,010100,,,N') + s('GPGGA,000001,,,,,0,00,,,M,,M,,')),
    'nmea23_mode_field_zone_minus': (b'\x07\xfb', s('GPRMC,235959,A,3751.65,S,14507.36,E,120.0,360.0,311299,,,A') * 2),
    'leap_day_no_usb_power': (b'\x02\x01', s('GPRMC,120000,A,4807.038,N,01131.000,E,000.0,000.0,290224,,')),
    'broken_lines': (b'\x03\x00', '$GPRMC,1235' + s('GPRMC,123519,A,4807.038,N,01131.000,E,,,230394,,') +
                     '$GPGSV,3,1,11' * 20 + '\n' + s('GPRMC,123519,A') + '\r\n\r\n$\n'),
}
for name, (head, text) in seeds.items():
    open(f'{d}/{name}', 'wb').write(head + text.encode())
PY

# ---- exifdemux, jpegrecode: photos of the writers the EXIF tests read (cjpeg with the standard and
# optimised tables, 4:2:2, ffmpeg's 4:2:2 (luma 2x2 over chroma 1x2, re-laid out by the re-coder) with and
# without restart markers, jpegtran with restart markers, exiftool-edited in either byte order with a
# thumbnail, a progressive thumbnail), small, and the muxer's own photo kept beside them ----
d=$out/exifdemux && rm -rf "$d" && mkdir -p "$d"
j=$out/jpegrecode && rm -rf "$j" && mkdir -p "$j"
cp "$here/regress/exifdemux/"* "$d/"
t=$(mktemp -d)
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 "$t/src.ppm"
ffmpeg -v error -y -f lavfi -i testsrc=size=32x24 -frames:v 1 "$t/t.ppm"
cjpeg "$t/src.ppm" > "$d/std.jpg"
cjpeg -optimize "$t/src.ppm" > "$d/opt420.jpg"
cjpeg -optimize -sample 2x1 "$t/src.ppm" > "$d/opt422.jpg"
jpegtran -optimize -restart 1B "$d/std.jpg" > "$d/restart.jpg"
ffmpeg -v error -y -i "$t/src.ppm" -pix_fmt yuvj422p -f mjpeg "$d/ff422.jpg"
jpegtran -restart 1B "$d/ff422.jpg" > "$d/ff422rst.jpg"
cjpeg -progressive "$t/t.ppm" > "$t/tp.jpg"
cjpeg -optimize "$t/t.ppm" > "$t/ts.jpg"
cp "$d/std.jpg" "$d/exif_mm.jpg"
exiftool -q -overwrite_original -ModifyDate='2024:05:06 07:08:09' -Orientation#=6 -ExifImageWidth=64 \
  -MakerNote='0123456789' '-ThumbnailImage<='"$t/ts.jpg" "$d/exif_mm.jpg"
cp "$d/std.jpg" "$d/exif_ii.jpg"
exiftool -q -overwrite_original -ExifByteOrder=II -Orientation#=3 -GPSLatitude=52.5 -GPSLatitudeRef=N \
  -GPSAltitude=34.5 '-ThumbnailImage<='"$t/tp.jpg" "$d/exif_ii.jpg"
for f in std opt420 opt422 restart ff422 ff422rst; do cp "$d/$f.jpg" "$j/$f.jpg"; done
rm -rf "$t"

echo "seeds made in $out"
