#!/usr/bin/python3
"""A reader of the GUI's resource packs written from their published tables alone (it shares no code
with the firmware or the builder): it walks fonts.bin, strings.bin and bitmaps.bin and fails on any
offset or size outside its file, falling glyph x-offsets, a string without its terminator, or a bitmap
whose runs do not give exactly width x height pixels.

  gui_packs.py check DIR                    walk the three packs of DIR, print a summary
  gui_packs.py text DIR HEIGHT LANG ID OUT [HEIGHT LANG ID OUT...]
                                            draw string ID of language LANG in the font of HEIGHT as a PNG
  gui_packs.py bitmap DIR SET INDEX OUT     decode one bitmap to a PNG of palette indexes (palette.bin)
"""
import struct
import sys


class Bad(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Bad(what)


def u16(b, o):
    need(o + 2 <= len(b), "u16 at %d past the end" % o)
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    need(o + 4 <= len(b), "u32 at %d past the end" % o)
    return struct.unpack_from("<I", b, o)[0]


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- fonts.bin ----

def fonts(b):
    need(u16(b, 0) == 0x1234 and u16(b, 2) == 0x0100, "fonts: magic or version")
    hdr, page_entry = u16(b, 4), u16(b, 6)
    npages, font_entry, nfonts = u16(b, 0x80), u16(b, 0x82), u16(b, 0x84)
    need(hdr == 146 and page_entry == 24 and font_entry == 48, "fonts: header or entry sizes")
    need(b[8:8 + 120].rstrip(b"\0") == b"fonts", "fonts: name")
    pages = []
    at = hdr + nfonts * font_entry
    for p in range(npages):
        e = at + 24 * p
        flags, loaded, _, height = b[e], b[e + 1], b[e + 2], b[e + 3]
        bpr, first, last = u16(b, e + 4), u16(b, e + 6), u16(b, e + 8)
        off, nxt, size = u32(b, e + 12), u32(b, e + 16), u32(b, e + 20)
        need(flags & 2 and loaded == 0 and nxt == 0, "page %d: flags, loaded or next" % p)
        need(first <= last, "page %d: characters %x-%x" % (p, first, last))
        need(off + size <= len(b), "page %d: data %d+%d past the file" % (p, off, size))
        n = last - first + 2
        need(size == 2 * n + bpr * height, "page %d: size %d, not offsets and strip" % (p, size))
        xs = [u16(b, off + 2 * i) for i in range(n)]
        need(all(xs[i] <= xs[i + 1] for i in range(n - 1)), "page %d: x-offsets fall" % p)
        need(xs[-1] <= 4 * bpr, "page %d: glyphs past the strip" % p)
        pages.append(dict(height=height, bpr=bpr, first=first, last=last, xs=xs, strip=off + 2 * n))
    out = []
    for f in range(nfonts):
        e = hdr + font_entry * f
        height, p0, p1, c0, c1 = (u16(b, e + 2 * i) for i in range(5))
        name = b[e + 10:e + 48].rstrip(b"\0").decode()
        need(p0 <= p1 < npages, "font %d: pages %d-%d" % (f, p0, p1))
        for p in range(p0, p1 + 1):
            pg = pages[p]
            need(pg["height"] == height, "font %d: page %d height" % (f, p))
            need(c0 <= pg["first"] and pg["last"] <= c1, "font %d: page %d outside the font" % (f, p))
            need(p == p0 or pages[p - 1]["last"] < pg["first"], "font %d: pages overlap" % f)
        out.append(dict(height=height, name=name, pages=list(range(p0, p1 + 1)), first=c0, last=c1))
    return out, pages


def glyph(b, pages, font, c):
    for p in font["pages"]:
        pg = pages[p]
        if pg["last"] >= c:
            if c < pg["first"]:
                return None
            x0, x1 = pg["xs"][c - pg["first"]], pg["xs"][c - pg["first"] + 1]
            return (pg, x0, x1) if x1 > x0 else None
    return None


# ---- strings.bin ----

def strings(b):
    need(u16(b, 0) == 0x3456 and u16(b, 2) == 0x0100 and u16(b, 4) == 32, "strings: magic, version or header")
    L, N = u16(b, 6), u16(b, 8)
    sizes = [u32(b, 32 + 4 * l) for l in range(L)]
    offs = [u32(b, 32 + 4 * L + 4 * l) for l in range(L)]
    table = []
    for l in range(L):
        data = offs[l] + 4 * N
        need(data + sizes[l] <= len(b), "language %d: block past the file" % l)
        texts = []
        for i in range(N):
            o = u32(b, offs[l] + 4 * i)
            if o == 0 and l:
                texts.append(None)   # no translation: English shows
                continue
            need(o + 2 <= sizes[l], "language %d string %d: offset %d past the data" % (l, i, o))
            end = o
            while True:
                need(end + 2 <= sizes[l], "language %d string %d: no terminator" % (l, i))
                if u16(b, data + end) == 0:
                    break
                end += 2
            texts.append(b[data + o:data + end].decode("utf-16-le"))
        table.append(texts)
    return table


def text_of(table, lang, i):
    t = table[lang][i]
    return table[0][i] if t is None else t


# ---- bitmaps.bin ----

def decode(b, off, size):
    need(size >= 16 and off + size <= len(b), "bitmap at %d size %d past the file" % (off, size))
    flags, bpp, w, h = b[off], b[off + 1], u16(b, off + 2), u16(b, off + 4)
    key, n = u32(b, off + 8), u32(b, off + 12)
    need(flags & 1 and bpp == 8, "bitmap at %d: not run-length coded 8 bits" % off)
    need(16 + n == size, "bitmap at %d: data size %d in an entry of %d" % (off, n, size))
    px, p, end = [], off + 16, off + 16 + n
    for _ in range(h):
        row = []
        while len(row) < w:
            need(p < end, "bitmap at %d: runs end early" % off)
            c = b[p]
            p += 1
            k = (c & 0x7f) + 1
            if c < 0x80:
                need(p < end, "bitmap at %d: run without value" % off)
                row += [b[p]] * k
                p += 1
            else:
                need(p + k <= end, "bitmap at %d: literals past the data" % off)
                row += list(b[p:p + k])
                p += k
        need(len(row) == w, "bitmap at %d: a row of %d pixels, not %d" % (off, len(row), w))
        px.append(row)
    need(p == end, "bitmap at %d: %d bytes left after the rows" % (off, end - p))
    return dict(w=w, h=h, key=key & 0xff, keyed=bool(flags & 0x10), px=px)


def bitmaps(b):
    need(u16(b, 0) == 0x2345 and u16(b, 2) == 0x0100 and u16(b, 4) == 32 and u16(b, 6) == 16,
         "bitmaps: magic, version or sizes")
    S, E = u16(b, 8), u16(b, 10)
    need(32 + 16 * S * E <= len(b), "bitmaps: directory past the file")
    sets = []
    for s in range(S):
        entries = []
        for i in range(E):
            e = 32 + 16 * (s * E + i)
            off, size, loaded, refs, addr = u32(b, e), u32(b, e + 4), u16(b, e + 8), u16(b, e + 10), u32(b, e + 12)
            need(loaded == 0 and refs == 0 and addr == 0, "set %d entry %d: run-time fields not 0" % (s, i))
            entries.append(decode(b, off, size) if size else None)
        sets.append(entries)
    return sets


def check(d):
    fb, sb, bb = read(d + "/fonts.bin"), read(d + "/strings.bin"), read(d + "/bitmaps.bin")
    fl, pages = fonts(fb)
    table = strings(sb)
    sets = bitmaps(bb)
    pal = read(d + "/palette.bin")
    need(len(pal) == 1024, "palette: %d bytes" % len(pal))
    # Every character a string shows has a glyph in the two large fonts.
    for f in fl:
        if f["height"] in (24, 48):
            for l in range(len(table)):
                for i in range(len(table[l])):
                    for c in text_of(table, l, i):
                        need(ord(c) < 0x20 or glyph(fb, pages, f, ord(c)), "font %d lacks U+%04X" % (f["height"], ord(c)))
    print("fonts", len(fl), "pages", len(pages), "languages", len(table), "strings", len(table[0]),
          "bitmap sets", len(sets), "bitmaps", sum(e is not None for s in sets for e in s))


def draw_text(d, height, lang, i, out):
    from PIL import Image
    fb = read(d + "/fonts.bin")
    fl, pages = fonts(fb)
    t = text_of(strings(read(d + "/strings.bin")), lang, i)
    font = next(f for f in fl if f["height"] == height)
    cells = [glyph(fb, pages, font, ord(c)) for c in t]
    w = sum(x1 - x0 for g in cells if g for _, x0, x1 in [g])
    im = Image.new("L", (max(w, 1) + 8, height + 8), 255)
    x = 4
    for g in cells:
        if not g:
            continue
        pg, x0, x1 = g
        for y in range(height):
            for cx in range(x0, x1):
                v = (fb[pg["strip"] + y * pg["bpr"] + cx // 4] >> (6 - 2 * (cx % 4))) & 3
                if v == 1:
                    im.putpixel((x + cx - x0, 4 + y), 0)
        x += x1 - x0
    im.save(out)


def draw_bitmap(d, s, i, out):
    from PIL import Image
    bm = bitmaps(read(d + "/bitmaps.bin"))[s][i]
    need(bm is not None, "no bitmap %d in set %d" % (i, s))
    pal = read(d + "/palette.bin")
    im = Image.new("P", (bm["w"], bm["h"]))
    im.putpalette(list(pal[:768]))
    im.putdata([v for row in bm["px"] for v in row])
    im.save(out)


if __name__ == "__main__":
    try:
        a = sys.argv
        if a[1] == "check":
            check(a[2])
        elif a[1] == "text":
            # Any number of texts in one run: HEIGHT LANGUAGE ID OUT for each.
            need(len(a) > 3 and (len(a) - 3) % 4 == 0, "text takes HEIGHT LANGUAGE ID OUT for each text")
            for k in range(3, len(a), 4):
                draw_text(a[2], int(a[k]), int(a[k + 1]), int(a[k + 2]), a[k + 3])
        elif a[1] == "bitmap":
            draw_bitmap(a[2], int(a[3]), int(a[4]), a[5])
        else:
            raise Bad("unknown command " + a[1])
    except Bad as e:
        print("BAD:", e)
        sys.exit(1)
