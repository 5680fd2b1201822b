#!/usr/bin/env python3
"""Reads a camera preference record (the 1024-byte image of the "pref" store's object 0) by its own
table of fields, written from the record's description and sharing nothing with the firmware.

  pref_reader.py FILE                 prints every named field
  pref_reader.py FILE --fresh         checks the record a fresh camera saves: the default image with
                                      the car reset's values and the values every start forces
  pref_reader.py FILE --expect NAME=VALUE ...   checks single fields (numbers, or text for byte runs)
  pref_reader.py --make OUT [NAME=VALUE ...] [--size N]   writes the default image with fields changed
                                      (byte runs as comma lists: stamp_enable=1,0,0,0)

Exit status 0 when every check holds, 1 otherwise (each difference printed).
"""
import struct
import sys

SIZE = 1024

# offset, width (1, 2, 4 little-endian; 's2' signed; 'bN' a run of N bytes; 'cN' N characters), name,
# default image value, car reset value (None: untouched), value forced at start (None: not forced).
FIELDS = [
    (0x00, 2, "version", 0x0A16, None, None),
    (0x02, 1, "video_system", 0, 0, None),
    (0x03, 1, "app_type", 0, None, 1),
    (0x04, 1, "language", 0, 3, None),
    (0x05, 1, "system_mode", 0, None, 1),  # the car recorder's start: recording mode
    (0x06, 1, "byte_06", 0, None, 0),
    (0x07, 1, "byte_07", 1, None, None),
    (0x09, 1, "byte_09", 0, None, None),
    (0x0A, 1, "tv_type", 1, 1, None),
    (0x0B, 1, "audio_power", 0, None, 0),
    (0x0C, 4, "video_resolution", 0, 2, None),
    (0x10, 1, "pre_record", 0, None, 0),
    (0x11, 1, "time_lapse", 0, None, None),
    (0x12, 1, "dual_streams", 0, None, None),
    (0x13, 1, "rc_mode", 0, None, None),
    (0x14, 1, "rc_qmode", 0, 0, None),
    (0x15, "b8", "rc_params", [1, 150, 0, 50, 50, 50, 96, 50], None, None),
    (0x1D, "b4", "gop_params", [1, 4, 32, 128], None, None),
    (0x21, "b3", "eng_params", [0, 0, 2], None, None),
    (0x24, "b18", "mctf_params", [64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0], None, None),
    (0x37, 1, "iso_mode", 0, None, 1),
    (0x3B, 1, "flicker", 1, None, 1),  # follows flicker_saved, 1 after the car reset
    (0x3C, "b6", "img_params", [0] * 6, None, None),
    (0x42, 1, "ae_mode", 0, None, None),
    (0x43, 1, "white_balance", 0, 0, None),
    (0x44, 1, "digital_effect", 0, None, None),
    (0x45, 1, "contrast", 0, 0, None),
    (0x46, 1, "sharpness", 0, 0, None),
    (0x47, 1, "metering", 0, None, None),
    (0x48, 1, "iso", 0, 0, None),
    (0x49, 1, "aeb_mode", 0, None, None),
    (0x4A, 1, "video_out_mode", 0, None, None),
    (0x4B, 1, "anti_flicker_auto", 0, None, 0),
    (0x4C, 1, "volume", 64, None, None),
    (0x4D, 1, "file_system", 0, None, 0),
    (0x4E, 1, "usb_function", 0, None, None),
    (0x4F, 1, "photo_quality", 0, 2, None),
    (0x50, 4, "photo_size", 3, 2, None),
    (0x54, 1, "sequence_capture", 0, 0, 0),
    (0x55, 1, "auto_power_off", 0, 2, None),
    (0x56, 2, "auto_off_hold", 0, 0, None),
    (0x58, 2, "power_source", 1, None, 2),
    (0x5A, 2, "battery_level", 0, None, 4),
    (0x5C, 1, "play_options", 0, None, None),
    (0x5D, 1, "flashlight", 0, 0, 0),
    (0x5E, 1, "byte_5e", 0, None, None),
    (0x5F, 1, "byte_5f", 0, None, 0),
    (0x60, "b3", "lcd_adjust", [65, 65, 125], None, None),
    (0x63, 1, "file_number", 0, None, 1),
    (0x64, 1, "date_stamp", 0, 3, None),
    (0x65, 1, "digital_zoom", 0, None, 1),
    (0x66, "s2", "ae_bias", 6, 6, None),
    (0x68, "b12", "last_file_id", [0] * 12, None, None),
    (0x74, 4, "reset_request", 0, None, None),
    (0x78, 1, "audio_type", 0, None, None),
    (0x79, 1, "audio_freq", 0, None, None),
    (0x7A, 1, "slide_show", 0, None, None),
    (0x7B, 1, "mode_by_menu", 0, None, 0),
    (0x7C, 4, "photo_shot_size", 0, None, None),
    (0x80, 4, "remain_shots", 0, None, None),
    (0x84, 2, "photo_size_kb", 0, None, None),
    (0x86, 1, "usb_all_folders", 0, None, 0),
    (0x87, 1, "flashlight_saved", 0, None, None),
    (0x88, 4, "play_position", 0, None, None),
    (0x9F, 1, "battery_type", 0, None, None),
    (0xA0, 1, "beep_off", 0, 0, None),
    (0xA1, 1, "byte_a1", 0, 0, 0),
    (0xA2, 1, "video_quality_2", 0, None, None),
    (0xA3, 1, "byte_a3", 0, None, 0),
    (0xA4, 1, "loop_segment", 0, 4, None),
    (0xA5, 1, "mic_status", 0, None, None),
    (0xA6, 1, "mic_status1", 0, None, None),
    (0xA9, 2, "lcd_auto_off", 0, 3, None),
    (0xAB, 2, "idle_key_action", 0, 0, 0),
    (0xAF, 1, "night_mode", 0, 2, None),
    (0xB0, 1, "power_on_delay", 0, 0, None),
    (0xB1, 1, "power_on_record", 0, 1, None),
    (0xB2, 1, "power_off_delay", 0, 3, None),
    (0xB4, 1, "mic_off", 0, 0, None),
    (0xB6, 1, "quiet_restart", 0, 0, None),
    (0xB7, 1, "Gsensor_trigger_val", 0, 0, None),
    (0xB8, "b6", "gsensor_calib", [0] * 6, None, None),
    (0xC4, "c10", "vehicle_number", "\0" * 10, "0000000000", None),
    (0xCE, 4, "night_time_from", 0, 19, None),
    (0xD2, 4, "night_time_to", 0, 10, None),
    (0xD6, 1, "flicker_saved", 0, 1, None),
    (0xD7, "b4", "stamp_enable", [0] * 4, [0] * 4, None),
    (0xDB, 1, "gps_time_update", 0, 1, None),
    (0xDC, 1, "gps_log_off", 0, 0, None),
    (0xDD, 1, "byte_dd", 0, None, 0),
    (0xDE, 1, "gmt_setup", 0, 4, None),
    (0xDF, 1, "active_slot_setup", 0, 0, None),
    (0xE0, 1, "lcd_brightness_val", 0, 4, None),
    (0xE1, 1, "byte_e1", 0, 0, 0),
    (0xE2, 1, "speed_cut", 0, 0, None),
    (0xE3, 1, "byte_e3", 0, 0, 0),
    (0xE5, 1, "byte_e5", 0, 2, None),
    (0xE6, 1, "stamp_color", 0, 0, None),
    (0xE7, 4, "motion_triggered", 0, None, 0),
    (0xEB, 4, "motion_record_ticks", 0, None, None),
    (0xEF, 4, "motion_warmup", 0, None, 0),
    (0xF3, 1, "motion_detect", 0, 0, 0),
]


def span(width):
    if isinstance(width, int):
        return width
    return int(width[1:])


def read(image, offset, width):
    if width in (1, 2, 4):
        return int.from_bytes(image[offset:offset + width], "little")
    if width == "s2":
        return struct.unpack_from("<h", image, offset)[0]
    n = span(width)
    if width[0] == "c":
        return image[offset:offset + n].decode("latin-1")
    return list(image[offset:offset + n])


def write(image, offset, width, value):
    if width in (1, 2, 4):
        image[offset:offset + width] = int(value).to_bytes(width, "little")
    elif width == "s2":
        struct.pack_into("<h", image, offset, int(value))
    elif width[0] == "c":
        image[offset:offset + span(width)] = value.encode("latin-1")
    else:
        image[offset:offset + span(width)] = bytes(value)


def by_name(name):
    for f in FIELDS:
        if f[2] == name:
            return f
    raise SystemExit("no field " + name)


def default_image():
    image = bytearray(SIZE)
    for off, width, _name, d, _r, _b in FIELDS:
        write(image, off, width, d)
    return image


def parse_value(width, text):
    if isinstance(width, str) and width[0] == "c":
        return text
    if isinstance(width, str) and width[0] == "b":
        return [int(v, 0) for v in text.split(",")]
    return int(text, 0)


def fresh_expectations():
    want = {}
    for off, width, name, d, r, b in FIELDS:
        value = d
        if r is not None:
            value = r
        if b is not None:
            value = b
        want[name] = value
    return want


def check(image, want):
    bad = 0
    for name, value in want.items():
        off, width = by_name(name)[0:2]
        got = read(image, off, width)
        if got != value:
            print("%s: %r, want %r" % (name, got, value))
            bad += 1
    return bad


def main(argv):
    if len(argv) >= 2 and argv[0] == "--make":
        image = default_image()
        size = SIZE
        args = argv[2:]
        i = 0
        while i < len(args):
            if args[i] == "--size":
                size = int(args[i + 1], 0)
                i += 2
                continue
            name, text = args[i].split("=", 1)
            off, width = by_name(name)[0:2]
            write(image, off, width, parse_value(width, text))
            i += 1
        data = bytes(image[:size]) + bytes(max(0, size - SIZE))
        with open(argv[1], "wb") as out:
            out.write(data)
        return 0
    if not argv:
        print(__doc__)
        return 1
    with open(argv[0], "rb") as f:
        image = f.read()
    if len(image) != SIZE:
        print("record of %d bytes, want %d" % (len(image), SIZE))
        return 1
    if len(argv) == 1:
        for off, width, name, _d, _r, _b in FIELDS:
            print("%s=%r" % (name, read(image, off, width)))
        return 0
    if argv[1] == "--fresh":
        bad = check(image, fresh_expectations())
        named = set()
        for off, width, *_ in FIELDS:
            named.update(range(off, off + span(width)))
        for i in range(SIZE):
            if i not in named and image[i] != 0:
                print("unnamed byte 0x%x: %d, want 0" % (i, image[i]))
                bad += 1
        return 1 if bad else 0
    if argv[1] == "--expect":
        want = {}
        for item in argv[2:]:
            name, text = item.split("=", 1)
            want[name] = parse_value(by_name(name)[1], text)
        return 1 if check(image, want) else 0
    print(__doc__)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
