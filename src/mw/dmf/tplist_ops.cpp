// The text playlists: the list of playlist files found in the playlist folder, one playlist open at a
// time with a current clip and a current mark, and the edits. Every edit writes a whole new file beside
// the playlist and replaces the playlist only when that file is complete, so a refused or interrupted
// edit leaves the playlist as it was. Items are found by walking their lengths from the section's
// start; only the header and the current items are held in memory.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "dmf.h"
#include "src/drivers/soc/calendar.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/scardmgr.h"
#include "src/system/printk.h"
#include "tplist.h"

namespace {

constexpr int32_t MAX_LISTS = 999;
constexpr uint32_t NAME_UNITS = 128;
constexpr uint32_t COPY_UNITS = 256;
constexpr uint32_t HEADER_LINE_UNITS = 88;   // the ten fields, each ended by '|', and CR LF
constexpr uint32_t ELEMENT_BYTES = 54;       // a part's element: 27 characters
constexpr uint32_t MARK_BYTES = 34;          // a mark: 17 characters
constexpr hmsg_code_t MSG_PLIST_LIMIT = 0x40060005;

struct tplist_state {
  // Configuration.
  int32_t width;
  char16_t folder[33], base[33], ext[5];
  bool configured;
  // The playlist numbers found, ascending, and the current one.
  uint32_t list[MAX_LISTS];
  int32_t count, cur;
  // The open playlist.
  FF_FILE* f;
  char16_t name[NAME_UNITS];
  tplist_info info;
  int32_t clips;
  int32_t clip;     // the current clip's position
  int32_t mark;     // the current mark's index in its clip
  int32_t before;   // marks of the clips before the current one
  tplist_pi_item pi;
  tplist_mark_item mk;
  // The reference clip's format; the GOP word is not in the file, so a reopened playlist has none.
  uint32_t ref_gop;
};

tplist_state g_tp;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
template <typename T>
T* at(uintptr_t w) {
  return reinterpret_cast<T*>(w);
}

// ---- names ----

int32_t active_slot() {
  int32_t slot = QMP_system_cmd(0xB0000084, 0, 0);
  return slot >= 0 && slot < 26 ? slot : -1;
}

bool card_wp(int32_t slot) {
  scardmgr_status st{};
  if (slot < 0 || scardmgr_get_status(slot, &st) < 0) {
    printk("tplist_is_card_WP: scardmgr_get_status Fail...");
    return true;
  }
  if (st.write_protect) {
    printk("The Card's Write protect is on");
    return true;
  }
  return false;
}

bool slot_wp() { return card_wp(active_slot()); }

bool name_wp(const char16_t* name) {
  if (!name || !name[0]) return slot_wp();
  char16_t c = name[0];
  return card_wp(c >= u'a' && c <= u'z' ? c - u'a' : c - u'A');
}

// The folder path with its closing backslash: "D:\MISC\".
int folder_path(char16_t* out) {
  int32_t slot = active_slot();
  if (slot < 0) return -1;
  out[0] = static_cast<char16_t>(u'A' + slot);
  out[1] = 0;
  mw_wstr_cat(out, u":\\");
  mw_wstr_cat(out, g_tp.folder);
  mw_wstr_cat(out, u"\\");
  return 0;
}

int list_to_filename(int32_t number, char16_t* out) {
  if (number < 0) {
    printk("list_to_filename: Error list index(%d)", static_cast<int>(number));
    return -1;
  }
  if (folder_path(out) != 0) {
    printk("list_to_filename: fail to MW_GET_ACTIVE_SLOT");
    return -1;
  }
  mw_wstr_cat(out, g_tp.base);
  int n = mw_wstr_len(out);
  for (int i = g_tp.width - 1; i >= 0; i--, number /= 10) out[n + i] = static_cast<char16_t>(u'0' + number % 10);
  out[n + g_tp.width] = 0;
  mw_wstr_cat(out, u".");
  mw_wstr_cat(out, g_tp.ext);
  return 0;
}

// The playlist number of a name: the digits between the base name and the '.'; -1 for another name.
int32_t tplist_fn_to_id(const char16_t* path) {
  if (!path) return -1;
  const char16_t* base = mw_wstr_rchr(path, u'\\');
  base = base ? base + 1 : path;
  int bl = mw_wstr_len(g_tp.base);
  if (mw_wstr_ncasecmp(base, g_tp.base, bl) != 0) return -1;
  int32_t v = 0, digits = 0;
  const char16_t* s = base + bl;
  for (; *s >= u'0' && *s <= u'9' && digits < 9; s++, digits++) v = v * 10 + (*s - u'0');
  if (digits == 0 || *s != u'.' || mw_wstr_casecmp(s + 1, g_tp.ext) != 0) return -1;
  return v;
}

int32_t list_find(uint32_t number) {
  for (int32_t i = 0; i < g_tp.count; i++)
    if (g_tp.list[i] == number) return i;
  return -1;
}

uint32_t list_highest() { return g_tp.count ? g_tp.list[g_tp.count - 1] : 0; }

bool list_full() {
  if (g_tp.count < MAX_LISTS && list_highest() < MAX_LISTS) return false;
  mw_hmsg_send(MSG_PLIST_LIMIT);
  return true;
}

void list_add(uint32_t number) {
  int32_t i = g_tp.count++;
  for (; i > 0 && g_tp.list[i - 1] > number; i--) g_tp.list[i] = g_tp.list[i - 1];
  g_tp.list[i] = number;
  g_tp.cur = i;
}

void write_name(uintptr_t out, int32_t index) {
  if (out && index >= 0 && index < g_tp.count)
    list_to_filename(static_cast<int32_t>(g_tp.list[index]), at<char16_t>(out));
}

// ---- reading the open playlist ----

// The length (characters) that opens the item at a byte offset; 0 when it does not read.
uint32_t item_units(FF_FILE* f, uint32_t offset) {
  char16_t d[9] = {};
  if (ff_fseek(f, offset, 0) != 0 || ff_fread(d, 2, 8, f) != 8) return 0;
  return tplist_hex(d);
}

uint32_t item_bytes(FF_FILE* f, uint32_t offset) { return item_units(f, offset) * 2 + 4; }

// The offset of item k of a section from its start.
uint32_t nth_item(FF_FILE* f, uint32_t start, int32_t k) {
  uint32_t off = start;
  for (int32_t i = 0; i < k; i++) off += item_bytes(f, off);
  return off;
}

uint32_t clip_marks(FF_FILE* f, uint32_t mark_item) {
  tplist_mark_item m{};
  m.offset = mark_item;
  return tplist_get_mark_item(f, &m) == 0 ? m.count : 0;
}

// Makes clip c (mark m of it) current; reads both items. 0, or -1 when the playlist has no such clip.
int load_current(int32_t c, int32_t m) {
  tplist_state& s = g_tp;
  s.pi = {};
  s.mk = {};
  s.clip = s.mark = s.before = 0;
  if (!s.f || c < 0 || c >= s.clips) return -1;
  s.pi.offset = nth_item(s.f, s.info.pi_start, c);
  uint32_t off = s.info.mark_start;
  for (int32_t i = 0; i < c; i++) {
    s.before += static_cast<int32_t>(clip_marks(s.f, off));
    off += item_bytes(s.f, off);
  }
  s.mk.offset = off;
  if (tplist_get_pi_item(s.f, &s.pi, nullptr, 0) != 0 || tplist_get_mark_item(s.f, &s.mk) != 0) return -1;
  s.clip = c;
  s.mark = m < s.mk.count ? m : 0;
  return 0;
}

void close_open() {
  tplist_state& s = g_tp;
  if (s.f) ff_fclose(s.f);
  s.f = nullptr;
  s.name[0] = 0;
  s.info = {};
  s.pi = {};
  s.mk = {};
  s.clips = s.clip = s.mark = s.before = 0;
}

int reopen(const char16_t* name) {
  tplist_state& s = g_tp;
  char16_t keep[NAME_UNITS];
  mw_wstr_cpy(keep, name);
  close_open();
  s.f = ff_fopen(keep, u"r+");
  if (!s.f) return -1;
  // The playlist stays open between commands, whichever task sends them: it belongs to none (a task
  // leaving a console command has its files closed).
  ff_fgive(s.f, 0);
  mw_wstr_cpy(s.name, keep);
  if (tplist_get_plist_info(s.f, &s.info) != 0) {
    close_open();
    return -1;
  }
  s.clips = s.info.clip_count;
  return 0;
}

// ---- checking a playlist's framing ----

// The item at off within [off, end): opened and closed by the same length, CR LF behind it. Its
// length in characters, 0 when it does not hold.
uint32_t framed(FF_FILE* f, uint32_t off, uint32_t end) {
  uint32_t units = item_units(f, off);
  if (units < 18 || uint64_t{off} + uint64_t{units} * 2 + 4 > end) return 0;
  char16_t tail[11] = {};
  if (ff_fseek(f, off + units * 2 - 16, 0) != 0 || ff_fread(tail, 2, 10, f) != 10) return 0;
  if (tail[8] != u'\r' || tail[9] != u'\n') return 0;
  tail[8] = 0;
  return tplist_hex(tail) == units ? units : 0;
}

// Hex fields of the given digit counts, each ended by '|', from a byte offset (at most 27 characters).
bool fixed_fields(FF_FILE* f, uint32_t off, std::initializer_list<uint32_t> widths) {
  char16_t buf[27];
  uint32_t n = 0;
  for (uint32_t w : widths) n += w + 1;
  if (n > 27 || ff_fseek(f, off, 0) != 0 || ff_fread(buf, 2, n, f) != int64_t{n}) return false;
  uint32_t at = 0;
  for (uint32_t w : widths) {
    for (uint32_t i = 0; i < w; i++, at++) {
      char16_t c = buf[at];
      if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
    }
    if (buf[at++] != u'|') return false;
  }
  return true;
}

// A play item's fields: length and kind, the path, the part count, then every part's element.
bool pi_fields(FF_FILE* f, const tplist_pi_item& it) {
  if (!fixed_fields(f, it.offset, {8, 2}) || !fixed_fields(f, it.ele_offset - 10, {4})) return false;
  for (uint32_t k = 0; k < it.parts; k++)
    if (!fixed_fields(f, it.ele_offset + k * ELEMENT_BYTES, {8, 8, 8})) return false;
  return true;
}

// A mark item's fields: length and count, then every mark (part, time, flag).
bool mark_fields(FF_FILE* f, const tplist_mark_item& m) {
  if (!fixed_fields(f, m.offset, {8, 4})) return false;
  for (uint32_t k = 0; k < m.count; k++)
    if (!fixed_fields(f, m.mark_offset + k * MARK_BYTES, {4, 8, 2})) return false;
  return true;
}

// The playlist's sections as the header gives them: every item framed by its lengths, each play item
// exactly as long as its fields, each mark item as its marks, every field of its fixed width, both
// sections filled and the counts those of the items. Lengths that stood still, went back or ran past a section would
// have the walks loop or read outside it.
bool valid_layout(FF_FILE* f, const tplist_info& h, uint64_t size) {
  if (h.clip_count == 0 && h.pi_start == 0 && h.mark_start == 0) return h.mark_count == 0;
  uint32_t header_end = (h.token_len + 1 + HEADER_LINE_UNITS) * 2;
  if (h.pi_start != header_end || h.pi_end != h.mark_start || h.mark_end != size || h.pi_end < h.pi_start ||
      h.mark_end < h.mark_start)
    return false;
  uint32_t clips = 0, marks = 0;
  for (uint32_t off = h.pi_start; off < h.pi_end; clips++) {
    uint32_t units = framed(f, off, h.pi_end);
    tplist_pi_item it{};
    it.offset = off;
    if (!units || tplist_get_pi_item(f, &it, nullptr, 0) != 0 ||
        units != 26 + it.name_len + ELEMENT_BYTES / 2 * uint32_t{it.parts} || it.parts == 0 || !pi_fields(f, it))
      return false;
    off += units * 2 + 4;
  }
  uint32_t items = 0;
  for (uint32_t off = h.mark_start; off < h.mark_end; items++) {
    uint32_t units = framed(f, off, h.mark_end);
    tplist_mark_item m{};
    m.offset = off;
    if (!units || tplist_get_mark_item(f, &m) != 0 || units != 22 + MARK_BYTES / 2 * uint32_t{m.count} ||
        !mark_fields(f, m))
      return false;
    marks += m.count;
    off += units * 2 + 4;
  }
  return clips == h.clip_count && items == clips && marks == h.mark_count;
}

// ---- writing a new file beside the playlist ----

// A file put together from pieces of the playlist and new text, written sequentially.
struct out_file {
  FF_FILE* f = nullptr;
  char16_t name[NAME_UNITS + 4] = {};
  uint32_t at = 0;
  bool ok = false;

  bool open(const char16_t* playlist, const char16_t* suffix) {
    mw_wstr_cpy(name, playlist);
    mw_wstr_cat(name, suffix);
    f = ff_fopen(name, u"w+");
    ok = f != nullptr;
    return ok;
  }
  void units(const char16_t* s, uint32_t n) {
    if (ok && n) ok = ff_fseek(f, at, 0) == 0 && ff_fwrite(s, 2, n, f) == int64_t{n};
    at += n * 2;
  }
  void hex(uint32_t v, int width, const char16_t* after) {
    char16_t d[8];
    int n = uitohex(v, d, width);
    if (n < 0) {
      ok = false;
      return;
    }
    units(d, static_cast<uint32_t>(n));
    units(after, static_cast<uint32_t>(mw_wstr_len(after)));
  }
  // bytes of src from a byte offset, in blocks of 256 characters (tplist_copy_mark_section).
  void range(FF_FILE* src, uint32_t from, uint32_t bytes) {
    char16_t buf[COPY_UNITS];
    while (ok && bytes) {
      uint32_t n = bytes > COPY_UNITS * 2 ? COPY_UNITS : bytes / 2;
      if (n == 0 || ff_fseek(src, from, 0) != 0 || ff_fread(buf, 2, n, src) != int64_t{n}) {
        printk("tplist_copy_mark_section: could not read to length from src");
        ok = false;
        return;
      }
      units(buf, n);
      from += n * 2;
      bytes -= n * 2;
    }
  }
  // The header token and a header of zeros; the sections follow.
  void begin(const char16_t* title, tplist_info* info) {
    if (ok) ok = tplist_write_token(f, title, info) == 0;
    tplist_info zero{};
    zero.token_len = info->token_len;
    if (ok) ok = tplist_write_plist_info(f, &zero) == 0;
    at = (info->token_len + 1 + HEADER_LINE_UNITS) * 2;
  }
  void drop() {
    if (f) ff_fclose(f);
    f = nullptr;
    ff_remove(name);
  }
};

// The title of the open playlist (what its token holds behind '#').
void open_title(char16_t* title) {
  tplist_state& s = g_tp;
  title[0] = 0;
  char16_t t[TPLIST_TITLE_MAX + 2] = {};
  uint32_t n = s.info.token_len > 1 ? s.info.token_len - 1 : 0;
  if (n > TPLIST_TITLE_MAX || ff_fseek(s.f, 2, 0) != 0 || (n && ff_fread(t, 2, n, s.f) != int64_t{n})) return;
  t[n] = 0;
  mw_wstr_cpy(title, t);
}

// A new file beside the open playlist, its header token the playlist's title.
bool begin_copy(out_file& o, const char16_t* suffix, tplist_info* h) {
  if (!o.open(g_tp.name, suffix)) return false;
  char16_t title[TPLIST_TITLE_MAX + 2];
  open_title(title);
  o.begin(title, h);
  return true;
}

// Ends a new file: the header with its sections, then it replaces the open playlist, which is
// reopened with clip c (mark m) current. -1 leaves the playlist as it was.
int replace_open(out_file& o, tplist_info& h, int32_t c, int32_t m, const char* who) {
  tplist_state& s = g_tp;
  if (h.clip_count == 0) {
    h.pi_start = h.pi_end = h.mark_start = h.mark_end = 0;
    h.mark_count = 0;
  }
  if (o.ok) o.ok = tplist_write_plist_info(o.f, &h) == 0;
  if (!o.ok) {
    printk("%s: could not tplist_write_plist_info", who);
    o.drop();
    return -1;
  }
  ff_fclose(o.f);
  o.f = nullptr;
  char16_t name[NAME_UNITS];
  mw_wstr_cpy(name, s.name);
  uint32_t ref_gop = s.ref_gop;
  close_open();
  if (ff_remove(name) != 0 || ff_rename(o.name, name) != 0 || reopen(name) != 0) {
    printk("%s[%d]: open new plist fail...(%d)", who, __LINE__, -1);
    return -1;
  }
  g_tp.ref_gop = ref_gop;
  load_current(c, m);
  return 0;
}

// A file of the card opened by name while it may be the open playlist, which the file layer holds
// open: the playlist is closed for the while and opened again as it was (current clip and mark, the
// reference's GOP word).
struct parked {
  char16_t name[NAME_UNITS];
  bool was_open;
  int32_t c, m;
  uint32_t gop;
  explicit parked(const char16_t* n) {
    mw_wstr_ncpy(name, n, NAME_UNITS - 1);
    name[NAME_UNITS - 1] = 0;
    was_open = g_tp.f && mw_wstr_casecmp(g_tp.name, name) == 0;
    c = g_tp.clip, m = g_tp.mark, gop = g_tp.ref_gop;
    if (was_open) close_open();
  }
  ~parked() {
    if (was_open && reopen(name) == 0) {
      g_tp.ref_gop = gop;
      load_current(c, m);
    }
  }
};

// ---- cleaning ----

// A clip whose files are all on the card with the sizes its elements recorded.
bool clip_present(FF_FILE* f, const tplist_pi_item& it, const char16_t* path) {
  FF_STAT st{};
  if (ff_fstat(path, &st) != 0 || st.size >> 32 || static_cast<uint32_t>(st.size) != it.size0) return false;
  for (uint32_t k = 1; k < it.parts; k++) {
    uint32_t v[3];
    char16_t part[NAME_UNITS];
    if (tplist_get_ele(f, it.ele_offset + k * ELEMENT_BYTES, v, 3) != 0 ||
        dmf_get_split_file(2, path, part, NAME_UNITS, static_cast<int32_t>(k)) != 0 || ff_fstat(part, &st) != 0 ||
        st.size >> 32 || static_cast<uint32_t>(st.size) != v[0])
      return false;
  }
  return true;
}

// Rewrites the playlist without the clips whose files are gone. The new playlist is put together
// beside it ("_PI": header and play items, "_MK": the mark items, then appended) and replaces it only
// when whole; a playlist that lost nothing is left untouched.
int tplist_flush_list(const char16_t* name) {
  if (slot_wp()) return -1;
  FF_FILE* f = ff_fopen(name, u"r");
  if (!f) {
    printk("tplist_flush_list(%d): fail to ff_fopen", __LINE__);
    return -1;
  }
  tplist_info h{};
  FF_STAT st{};
  if (tplist_get_plist_info(f, &h) != 0 || ff_fstat(name, &st) != 0 || !valid_layout(f, h, st.size)) {
    printk("tplist_flush_list: %s", "the playlist's items are not framed by their lengths, not a valid playlist");
    ff_fclose(f);
    return -1;
  }
  // First pass: is anything gone?
  uint32_t dropped = 0;
  for (uint32_t off = h.pi_start, k = 0; k < h.clip_count; k++) {
    tplist_pi_item it{};
    it.offset = off;
    char16_t path[NAME_UNITS];
    if (tplist_get_pi_item(f, &it, path, NAME_UNITS) != 0 || !clip_present(f, it, path)) dropped++;
    off = tplist_next_pi(it);
  }
  if (dropped == 0) {
    ff_fclose(f);
    return 0;
  }
  out_file pi, mk;
  if (!pi.open(name, u"_PI") || !mk.open(name, u"_MK")) {
    printk("tplist_flush_list(%d): fail to ff_fopen", __LINE__);
    pi.drop();
    mk.drop();
    ff_fclose(f);
    return -1;
  }
  char16_t title[TPLIST_TITLE_MAX + 2] = {};
  {
    uint32_t n = h.token_len > 1 ? h.token_len - 1 : 0;
    if (n <= TPLIST_TITLE_MAX && ff_fseek(f, 2, 0) == 0 && (n == 0 || ff_fread(title, 2, n, f) == int64_t{n}))
      title[n] = 0;
  }
  tplist_info nh = h;
  pi.begin(title, &nh);
  nh.clip_count = 0;
  nh.mark_count = 0;
  uint32_t mark_off = h.mark_start;
  for (uint32_t off = h.pi_start, k = 0; k < h.clip_count; k++) {
    tplist_pi_item it{};
    it.offset = off;
    char16_t path[NAME_UNITS];
    tplist_get_pi_item(f, &it, path, NAME_UNITS);
    uint32_t mbytes = item_bytes(f, mark_off);
    if (clip_present(f, it, path)) {
      pi.range(f, off, it.length + 4);
      mk.range(f, mark_off, mbytes);
      nh.clip_count++;
      nh.mark_count = static_cast<uint16_t>(nh.mark_count + clip_marks(f, mark_off));
    }
    off = tplist_next_pi(it);
    mark_off += mbytes;
  }
  nh.pi_start = (nh.token_len + 1 + HEADER_LINE_UNITS) * 2;
  nh.pi_end = nh.mark_start = pi.at;
  if (mk.ok && mk.at) pi.range(mk.f, 0, mk.at);
  nh.mark_end = pi.at;
  ff_fclose(f);
  mk.drop();
  if (!pi.ok || !mk.ok) {
    printk("tplist_flush_list(%d): fail to tplist_copy_section", __LINE__);
    pi.drop();
    return -1;
  }
  if (nh.clip_count == 0) {
    // Every clip gone: the playlist reads as a new one, its header line alone.
    pi.drop();
    if (!pi.open(name, u"_PI")) return -1;
    tplist_info z{};
    if (tplist_write_token(pi.f, title, &z) != 0 || tplist_write_plist_info(pi.f, &z) != 0) {
      pi.drop();
      return -1;
    }
    ff_fclose(pi.f);
  } else {
    if (tplist_write_plist_info(pi.f, &nh) != 0) {
      pi.drop();
      return -1;
    }
    ff_fclose(pi.f);
  }
  pi.f = nullptr;
  if (ff_remove(name) != 0 || ff_rename(pi.name, name) != 0) {
    printk("tplist_flush_list(%d): fail to ff_fopen", __LINE__);
    return -1;
  }
  return 0;
}

// ---- list commands ----

int configure(uintptr_t a) {
  const uintptr_t* w = at<const uintptr_t>(a);
  if (!w || !w[0] || !w[1] || !w[2]) {
    printk("invalid parameters for Text playlist configuration");
    return -1;
  }
  auto* folder = at<const char16_t>(w[0]);
  auto* base = at<const char16_t>(w[1]);
  auto* ext = at<const char16_t>(w[2]);
  int32_t width = static_cast<int32_t>(w[3]);
  if (mw_wstr_len(folder) > 32 || mw_wstr_len(base) > 32 || mw_wstr_len(ext) > 4 || width < 3 || width > 8) {
    printk("invalid parameters for Text playlist configuration");
    return -1;
  }
  mw_wstr_cpy(g_tp.folder, folder);
  mw_wstr_cpy(g_tp.base, base);
  mw_wstr_cpy(g_tp.ext, ext);
  g_tp.width = width;
  g_tp.configured = true;
  return 0;
}

int scan() {
  tplist_state& s = g_tp;
  if (!s.configured) return 0;
  close_open();
  s.count = s.cur = 0;
  char16_t pattern[NAME_UNITS];
  if (list_to_filename(0, pattern) != 0) return -1;
  char16_t* digits = mw_wstr_rchr(pattern, u'.') - s.width;
  for (int i = 0; i < s.width; i++) digits[i] = u'?';
  static FF_DTA dta;
  for (int r = ff_fsfirst(pattern, 0x61, &dta); r == 0; r = ff_fsnext(&dta)) {
    if (dta.size == 0) continue;
    auto* ln = reinterpret_cast<const char16_t*>(dta.long_name);
    int32_t n = tplist_fn_to_id(ln[0] ? ln : reinterpret_cast<const char16_t*>(dta.short_name));
    if (n <= 0) continue;
    if (s.count >= MAX_LISTS) {
      printk("Reach Max plist amount limit!");
      continue;
    }
    s.list[s.count++] = static_cast<uint32_t>(n);
  }
  // Directory order is not number order.
  for (int32_t i = 1; i < s.count; i++)
    for (int32_t j = i; j > 0 && s.list[j - 1] > s.list[j]; j--) {
      uint32_t t = s.list[j];
      s.list[j] = s.list[j - 1];
      s.list[j - 1] = t;
    }
  s.cur = s.count ? s.count - 1 : 0;
  if (list_highest() >= MAX_LISTS) mw_hmsg_send(MSG_PLIST_LIMIT);
  return 0;
}

int create(uintptr_t out) {
  auto* name = at<char16_t>(out);
  if (slot_wp() || list_full()) return -1;
  uint32_t n = list_highest() + 1;
  char16_t path[NAME_UNITS];
  if (list_to_filename(static_cast<int32_t>(n), path) != 0) return -1;
  close_open();
  // The folder is made with the first playlist, not by the scan: a card that is only read is not
  // written to when it is inserted.
  char16_t dir[NAME_UNITS];
  folder_path(dir);
  dir[mw_wstr_len(dir) - 1] = 0;
  FF_STAT st{};
  if (ff_fstat(dir, &st) != 0) ff_mkdir(dir);
  calendar_time t{};
  QMP_system_cmd(0xB0000061, p(&t), 0);
  // The creation date as the title: "2026-12-17".
  char16_t wtitle[11];
  const int fields[3][2] = {{t.year, 4}, {t.mon + 1, 2}, {t.mday, 2}};
  int k = 0;
  for (const auto& [value, digits] : fields) {
    if (k) wtitle[k++] = u'-';
    for (int i = digits - 1, v = value; i >= 0; i--, v /= 10)
      wtitle[k + i] = static_cast<char16_t>(u'0' + (v % 10 + 10) % 10);
    k += digits;
  }
  wtitle[k] = 0;
  FF_FILE* f = ff_fopen(path, u"w+");
  tplist_info h{};
  bool ok = f && tplist_write_token(f, wtitle, &h) == 0 && tplist_write_plist_info(f, &h) == 0;
  if (f && ff_fclose(f) != 0) ok = false;
  if (!ok) {
    if (f) ff_remove(path);
    if (name) name[0] = 0;
    return -1;
  }
  if (name) mw_wstr_cpy(name, path);
  list_add(n);
  return 0;
}

int remove_playlist(const char16_t* name) {
  tplist_state& s = g_tp;
  if (name_wp(name)) return -1;
  int32_t n = tplist_fn_to_id(name);
  int32_t i = n < 0 ? -1 : list_find(static_cast<uint32_t>(n));
  if (i < 0) {
    printk("tplist_remove: could not find playlist file..(%d)", static_cast<int>(n));
    return -1;
  }
  if (s.f && mw_wstr_casecmp(s.name, name) == 0) close_open();
  for (int32_t k = i; k + 1 < s.count; k++) s.list[k] = s.list[k + 1];
  s.count--;
  if (s.cur > i || s.cur >= s.count) s.cur = s.cur > 0 ? s.cur - 1 : 0;
  return mw_async_op_cmd(MW_AOP_DELETE, p(name), 0) < 0 ? -1 : 0;
}

int copy_playlist(const char16_t* name, char16_t* out) {
  if (!name || !out || name_wp(name)) return -1;
  if (g_tp.count >= MAX_LISTS || list_highest() >= MAX_LISTS) return -1;
  uint32_t n = list_highest() + 1;
  parked held(name);
  if (list_to_filename(static_cast<int32_t>(n), out) != 0 || ff_copy(held.name, out) != 0) {
    out[0] = 0;
    return -1;
  }
  list_add(n);
  return 0;
}

int open_playlist(const char16_t* name) {
  tplist_state& s = g_tp;
  close_open();
  int32_t n = tplist_fn_to_id(name);
  int32_t i = n < 0 ? -1 : list_find(static_cast<uint32_t>(n));
  if (i < 0) {
    printk("tplist_open: This playlist doesn't exist");
    return -1;
  }
  s.cur = i;
  if (tplist_flush_list(name) != 0) {
    printk("tplist_open: tplist_flush_list fail");
    return -1;
  }
  if (reopen(name) != 0) {
    printk("tplist_open: Could not open playlist file...(1)");
    return -1;
  }
  s.ref_gop = 0;
  load_current(0, 0);
  return 0;
}

int set_title(const char16_t* name, const char16_t* title) {
  if (!name || name_wp(name)) return -1;
  parked held(name);
  name = held.name;
  FF_FILE* f = ff_fopen(name, u"r");
  if (!f) {
    printk("tplist_set_title: Fail to ff_fopen...(1)");
    return -1;
  }
  tplist_info h{};
  out_file o;
  if (tplist_get_plist_info(f, &h) != 0 || !o.open(name, u"_t")) {
    if (!o.f) printk("tplist_set_title: Fail to ff_fopen...(2)");
    ff_fclose(f);
    o.drop();
    return -1;
  }
  tplist_info nh = h;
  o.begin(title, &nh);
  if (h.clip_count) {
    int32_t shift = static_cast<int32_t>(nh.token_len) * 2 - static_cast<int32_t>(h.token_len) * 2;
    nh.pi_start += static_cast<uint32_t>(shift);
    nh.pi_end += static_cast<uint32_t>(shift);
    nh.mark_start += static_cast<uint32_t>(shift);
    nh.mark_end += static_cast<uint32_t>(shift);
    o.range(f, h.pi_start, h.mark_end - h.pi_start);
  }
  if (o.ok) o.ok = tplist_write_plist_info(o.f, &nh) == 0;
  ff_fclose(f);
  if (!o.ok) {
    o.drop();
    return -1;
  }
  ff_fclose(o.f);
  o.f = nullptr;
  return ff_remove(name) == 0 && ff_rename(o.name, name) == 0 ? 0 : -1;
}

// ---- clips ----

// The clip's format beside the reference: 0 accepted (the first movie clip becomes the reference),
// 1 no file information, 2 another picture size, 3 another rate, field mode or GOP.
int tplist_resolution_check(const char16_t* clip, int32_t media_class) {
  printk("tplist_resolution_check");
  tplist_state& s = g_tp;
  const mw_format_ops_t* fmt = nullptr;
  mw_file_info_t info{};
  info.media_class = static_cast<uint32_t>(media_class);
  mw_file_info_req_t req{nullptr, clip, &info, mw_ids.str_fio, mw_ids.str_fio};
  if (mw_format_func(MW_FMT_FIND_DEMUXER, p(clip), p(&fmt)) != 1 || !fmt) return 1;
  req.fmt = fmt;
  if (mw_format_func(MW_FMT_GET_FILE_INFO, p(&req), 0) != 0) return 1;
  tplist_info& h = s.info;
  bool set = h.ref_width && h.ref_height && h.ref_frame_rate != 0 && s.ref_gop;
  if (set) {
    if (info.width != h.ref_width || info.height != h.ref_height) return 2;
    if (info.frame_rate != h.ref_frame_rate || info.pic_per_frame != h.ref_pic_per_frame || info.gop_word != s.ref_gop)
      return 3;
  } else if (media_class == 1) {
    h.ref_width = info.width;
    h.ref_height = info.height;
    h.ref_frame_rate = info.frame_rate;
    h.ref_pic_per_frame = info.pic_per_frame;
    s.ref_gop = info.gop_word;
  }
  return 0;
}

int add_clip(uintptr_t a) {
  tplist_state& s = g_tp;
  const uintptr_t* w = at<const uintptr_t>(a);
  if (!w) return -1;
  auto* name = at<const char16_t>(w[0]);
  auto* clip = at<const char16_t>(w[2]);
  FF_STAT st{};
  if (!clip || slot_wp() || ff_fstat(clip, &st) != 0) return -1;
  if (!s.f || !name || mw_wstr_casecmp(s.name, name) != 0) return -1;
  int32_t media_class = mw_format_func(MW_FMT_GET_MEDIA_CLASS, p(clip), 0);
  tplist_info keep = s.info;
  uint32_t keep_gop = s.ref_gop;
  if (tplist_resolution_check(clip, media_class) != 0) {
    s.info = keep;
    s.ref_gop = keep_gop;
    return -1;
  }
  bool movie = media_class == 1;
  tplist_pi_item it{};
  it.kind = movie ? 1 : 0;
  it.parts = static_cast<uint16_t>(movie ? dmf_get_segment_num(2, clip) : 1);
  if (it.parts == 0) it.parts = 1;
  it.size0 = static_cast<uint32_t>(st.size);
  it.start0 = 0;
  it.end0 = movie ? 0xffffffffu : 0;
  tplist_mark_item m{};
  m.count = movie ? 1 : 0;

  out_file o;
  tplist_info h = s.info;
  if (!begin_copy(o, u"_", &h)) return -1;
  uint32_t pi_start = o.at;
  if (s.clips) o.range(s.f, s.info.pi_start, s.info.pi_end - s.info.pi_start);
  it.offset = o.at;
  if (o.ok) o.ok = tplist_write_pi_item(o.f, &it, clip) == 0;
  o.at = tplist_next_pi(it);
  uint32_t mark_start = o.at;
  if (s.clips) o.range(s.f, s.info.mark_start, s.info.mark_end - s.info.mark_start);
  m.offset = o.at;
  if (o.ok) o.ok = tplist_write_mark_item(o.f, &m) == 0;
  o.at = m.offset + m.length + 4;
  h.pi_start = pi_start;
  h.pi_end = h.mark_start = mark_start;
  h.mark_end = o.at;
  h.clip_count = static_cast<uint16_t>(s.clips + 1);
  h.mark_count = static_cast<uint16_t>(s.info.mark_count + m.count);
  int32_t c = s.clips ? s.clip : 0, cm = s.mark;
  if (replace_open(o, h, c, cm, "tplist_add_file") != 0) {
    s.info = keep;
    return -1;
  }
  return 0;
}

// Clip c taken out of the open playlist; the current clip keeps its place or, when it was c, the
// clip that follows (the new last one when c was last).
int remove_clip(int32_t c) {
  tplist_state& s = g_tp;
  if (!s.f) {
    printk("tplist_remove_file: No playlist opened!");
    return -1;
  }
  if (s.clips == 0) return -1;
  if (c < 0 || c >= s.clips) {
    printk("tplist_remove_file: fail to remove %d from %d", static_cast<int>(c), static_cast<int>(s.clips));
    return -1;
  }
  if (slot_wp()) return -1;
  uint32_t pi_at = nth_item(s.f, s.info.pi_start, c), pi_len = item_bytes(s.f, pi_at);
  uint32_t mk_at = nth_item(s.f, s.info.mark_start, c), mk_len = item_bytes(s.f, mk_at);
  uint32_t marks = clip_marks(s.f, mk_at);
  out_file o;
  tplist_info h = s.info;
  if (!begin_copy(o, u"_rf", &h)) return -1;
  h.pi_start = o.at;
  o.range(s.f, s.info.pi_start, pi_at - s.info.pi_start);
  o.range(s.f, pi_at + pi_len, s.info.pi_end - pi_at - pi_len);
  h.pi_end = h.mark_start = o.at;
  o.range(s.f, s.info.mark_start, mk_at - s.info.mark_start);
  o.range(s.f, mk_at + mk_len, s.info.mark_end - mk_at - mk_len);
  h.mark_end = o.at;
  h.clip_count = static_cast<uint16_t>(s.clips - 1);
  h.mark_count = static_cast<uint16_t>(s.info.mark_count - marks);
  int32_t cur = s.clip, m = s.mark;
  if (cur > c) {
    cur--;
  } else if (cur == c) {
    m = 0;
    if (cur >= s.clips - 1) cur = s.clips - 2;
  }
  return replace_open(o, h, cur, m, "tplist_remove_file");
}

// The clip at position a moved to position b, the other clips keeping their order.
int move_clip(int32_t a, int32_t b) {
  tplist_state& s = g_tp;
  bool fwd = b < a;
  const char* who = fwd ? "tplist_shift_file_forward" : "tplist_shift_file_backward";
  if (!s.f || s.clips == 0) {
    printk("%s: No playlist opened!", who);
    return -1;
  }
  int32_t last = s.clips - 1;
  if (a < 0 || a > last) {
    printk("%s: Error pos=%d, total=%d", who, static_cast<int>(a), static_cast<int>(s.clips));
    return -1;
  }
  if (fwd && a == 0) {
    printk("tplist_shift_file_forward: reach the 1st element");
    return -1;
  }
  if (!fwd && a == last) {
    printk("tplist_shift_file_forward: reach the last element");
    return -1;
  }
  if (b < 0 || b > last) {
    printk("%s: Error tpos=%d, total=%d", who, static_cast<int>(b), static_cast<int>(s.clips));
    return -1;
  }
  if (slot_wp()) return -1;
  out_file o;
  tplist_info h = s.info;
  if (!begin_copy(o, fwd ? u"_ff" : u"_fb", &h)) return -1;
  int32_t lo = fwd ? b : a, hi = fwd ? a : b;   // the span [lo, hi] turns by one place
  for (int sec = 0; sec < 2; sec++) {
    uint32_t start = sec == 0 ? s.info.pi_start : s.info.mark_start;
    uint32_t end = sec == 0 ? s.info.pi_end : s.info.mark_end;
    if (sec == 0)
      h.pi_start = o.at;
    else
      h.pi_end = h.mark_start = o.at;
    uint32_t lo_at = nth_item(s.f, start, lo), a_at = nth_item(s.f, start, a), a_len = item_bytes(s.f, a_at);
    uint32_t hi_end = nth_item(s.f, start, hi + 1);
    o.range(s.f, start, lo_at - start);
    if (fwd) {
      o.range(s.f, a_at, a_len);
      o.range(s.f, lo_at, a_at - lo_at);
    } else {
      o.range(s.f, a_at + a_len, hi_end - a_at - a_len);
      o.range(s.f, a_at, a_len);
    }
    o.range(s.f, hi_end, end - hi_end);
  }
  h.mark_end = o.at;
  int32_t m = s.clip == a ? s.mark : 0;
  return replace_open(o, h, b, m, who);
}

// ---- marks ----

// The name of the current mark's part (the clip's name for part 0) and its global index.
int give_mark(uintptr_t a, const char* who) {
  tplist_state& s = g_tp;
  const uintptr_t* w = at<const uintptr_t>(a);
  if (!w || !w[0] || !w[2]) {
    printk("%s: invalid input parameter...", who);
    return -1;
  }
  uint32_t v[3] = {};
  char16_t clip[NAME_UNITS];
  if (tplist_get_ele(s.f, s.mk.mark_offset + static_cast<uint32_t>(s.mark) * MARK_BYTES, v, 3) != 0) return -1;
  tplist_pi_item it = s.pi;
  if (tplist_get_pi_item(s.f, &it, clip, NAME_UNITS) != 0) return -1;
  auto* out = at<char16_t>(w[0]);
  int32_t cap = static_cast<int32_t>(w[1]);
  if (v[0] == 0) {
    if (mw_wstr_len(clip) >= cap) return -1;
    mw_wstr_cpy(out, clip);
  } else if (dmf_get_split_file(2, clip, out, cap, static_cast<int32_t>(v[0])) != 0) {
    return -1;
  }
  *at<int32_t>(w[2]) = s.before + s.mark;
  return 0;
}

// The clip and index in it of a global mark index; -1 when the playlist has no such mark.
int locate_mark(int32_t global, int32_t* clip, int32_t* local) {
  tplist_state& s = g_tp;
  if (global < 0 || global >= s.info.mark_count) return -1;
  uint32_t off = s.info.mark_start;
  int32_t sum = 0;
  for (int32_t c = 0; c < s.clips; c++) {
    int32_t n = static_cast<int32_t>(clip_marks(s.f, off));
    if (global < sum + n) {
      *clip = c;
      *local = global - sum;
      return 0;
    }
    sum += n;
    off += item_bytes(s.f, off);
  }
  return -1;
}

int mark_walk(mw_cmd_t cmd, uintptr_t a) {
  tplist_state& s = g_tp;
  static const char* const WHO[] = {"tplist_get_first_mark", "tplist_get_last_mark", "tplist_get_cur_mark", "",
                                    "tplist_get_next_mark",  "tplist_get_prev_mark"};
  const char* who = WHO[cmd - 0xBD00001A];
  const uintptr_t* w = at<const uintptr_t>(a);
  if (!w || !w[0] || !w[2]) {
    printk("%s: invalid input parameter...", who);
    return -1;
  }
  if (!s.f || s.info.mark_count == 0) {
    printk("No valid Mark exists");
    return -1;
  }
  int32_t total = s.info.mark_count, g = s.before + s.mark;
  switch (cmd) {
    case 0xBD00001A: g = 0; break;
    case 0xBD00001B: g = total - 1; break;
    case 0xBD00001E: g = (g + 1) % total; break;
    case 0xBD00001F: g = (g + total - 1) % total; break;
    default: break;
  }
  int32_t c = 0, m = 0;
  if (locate_mark(g, &c, &m) != 0 || ((c != s.clip || !s.mk.offset) && load_current(c, m) != 0)) return -1;
  s.mark = m;
  return give_mark(a, who);
}

int set_cur_mark(int32_t g) {
  tplist_state& s = g_tp;
  int32_t c = 0, m = 0;
  if (!s.f || s.info.mark_count == 0) {
    printk("No valid Mark exists");
    return -1;
  }
  if (locate_mark(g, &c, &m) != 0) {
    printk("invalid m_pos(%d), the valid amount is %d", static_cast<int>(g), static_cast<int>(s.info.mark_count));
    return -1;
  }
  if (c != s.clip && load_current(c, m) != 0) return -1;
  s.mark = m;
  return 0;
}

// A mark item rewritten with count marks: its marks before `cut` from the old item, then `add` (17
// characters, or none), then the old marks from `resume` on.
void write_mark_item(out_file& o, FF_FILE* f, const tplist_mark_item& old, uint32_t count, uint32_t cut,
                     const char16_t* add, uint32_t resume) {
  uint32_t units = 22 + MARK_BYTES / 2 * count;
  o.hex(units, 4, u"|");
  o.hex(count, 2, u"|");
  o.range(f, old.mark_offset, cut * MARK_BYTES);
  if (add) o.units(add, MARK_BYTES / 2);
  o.range(f, old.mark_offset + resume * MARK_BYTES, (old.count - resume) * MARK_BYTES);
  o.hex(units, 4, u"\r\n");
}

// The playlist with clip c's mark item rewritten as write_mark_item does; dm marks more or fewer.
int rewrite_marks(const tplist_mark_item& old, int32_t c, int dm, uint32_t cut, const char16_t* add, uint32_t resume,
                  const char* suffix_who, const char16_t* suffix, int32_t cur, int32_t m) {
  tplist_state& s = g_tp;
  out_file o;
  tplist_info h = s.info;
  if (!begin_copy(o, suffix, &h)) return -1;
  h.pi_start = o.at;
  o.range(s.f, s.info.pi_start, s.info.pi_end - s.info.pi_start);
  h.pi_end = h.mark_start = o.at;
  o.range(s.f, s.info.mark_start, old.offset - s.info.mark_start);
  write_mark_item(o, s.f, old, static_cast<uint32_t>(old.count + dm), cut, add, resume);
  uint32_t after = old.offset + old.length + 4;
  o.range(s.f, after, s.info.mark_end - after);
  h.mark_end = o.at;
  h.mark_count = static_cast<uint16_t>(s.info.mark_count + dm);
  (void)c;
  return replace_open(o, h, cur, m, suffix_who);
}

int remove_mark(const char16_t* name, int32_t g) {
  tplist_state& s = g_tp;
  if (!s.f) {
    printk("tplist_remove_mark: No playlist opened!");
    return -1;
  }
  if (s.clips == 0) return -1;
  // A mark at the count is past the last one: refused as any above it.
  if (g < 0 || g >= s.info.mark_count) {
    printk("tplist_remove_mark: fail to remove %d from %d", static_cast<int>(g), static_cast<int>(s.info.mark_count));
    return -1;
  }
  if (name_wp(name)) return -1;
  printk("tplist_get_nth_mk_ele");
  int32_t c = 0, m = 0;
  if (locate_mark(g, &c, &m) != 0) {
    printk("tplist_get_nth_mk_ele: fail to get mark_item--%d", static_cast<int>(g));
    return -1;
  }
  tplist_mark_item old{};
  old.offset = nth_item(s.f, s.info.mark_start, c);
  if (tplist_get_mark_item(s.f, &old) != 0) {
    printk("tplist_get_nth_mk_ele: tplist_get_mark_ele fail");
    return -1;
  }
  if (old.count == 1) return remove_clip(c);
  printk("tplist_remove_mark_imp");
  int32_t cur = s.clip, cm = s.mark;
  if (c == cur) {
    if (m < cm) {
      cm--;
    } else if (m == cm && m == old.count - 1) {
      // The clip's last mark: the next clip's first, or the previous mark when it was the playlist's last.
      if (cur + 1 < s.clips)
        cur++, cm = 0;
      else
        cm--;
    }
  }
  return rewrite_marks(old, c, -1, static_cast<uint32_t>(m), nullptr, static_cast<uint32_t>(m + 1),
                       "tplist_remove_mark_imp", u"_rm", cur, cm);
}

// The first of parts [from, to] whose end lies above t; -1 when none does.
int32_t part_for(const tplist_pi_item& it, uint32_t from, uint32_t to, uint32_t t) {
  for (uint32_t k = from; k <= to && k < it.parts; k++) {
    uint32_t v[3];
    if (tplist_get_ele(g_tp.f, it.ele_offset + k * ELEMENT_BYTES, v, 3) != 0) return -1;
    if (v[2] > t) return static_cast<int32_t>(k);
  }
  return -1;
}

int set_mark(uintptr_t a) {
  tplist_state& s = g_tp;
  const uintptr_t* w = at<const uintptr_t>(a);
  if (!w || !w[0] || !w[2]) return -1;
  auto* clip = at<const char16_t>(w[0]);
  int32_t anchor = static_cast<int32_t>(w[1]);
  uint32_t t = at<const uint32_t>(w[2])[1];
  if (!s.f) {
    printk("tplist_set_mark[%d]: no playlist is opened...", static_cast<int>(anchor));
    return -1;
  }
  if (s.clips == 0 || slot_wp()) return -1;
  if (anchor < 0 || anchor >= s.info.mark_count) {
    printk("tplist_set_mark: Error mark_pos=%d, total=%d", static_cast<int>(anchor),
           static_cast<int>(s.info.mark_count));
    return -1;
  }
  // The clip by its name, and the marks before it.
  int32_t c = -1, before = 0;
  tplist_pi_item it{};
  uint32_t moff = s.info.mark_start;
  it.offset = s.info.pi_start;
  for (int32_t k = 0; k < s.clips; k++) {
    char16_t path[NAME_UNITS];
    if (tplist_get_pi_item(s.f, &it, path, NAME_UNITS) != 0) return -1;
    if (mw_wstr_casecmp(path, clip) == 0) {
      c = k;
      break;
    }
    before += static_cast<int32_t>(clip_marks(s.f, moff));
    moff += item_bytes(s.f, moff);
    it.offset = tplist_next_pi(it);
  }
  if (c < 0) {
    printk("tplist_set_mark: Cannot find this file in current playlist!!");
    return -1;
  }
  tplist_mark_item mk{};
  mk.offset = moff;
  if (tplist_get_mark_item(s.f, &mk) != 0) return -1;
  // The anchor must be one of this clip's marks: another clip's index would be read past the item.
  int32_t local = anchor - before;
  if (local < 0 || local >= mk.count) {
    printk("tplist_set_mark: Error mark_pos=%d, total=%d", static_cast<int>(anchor),
           static_cast<int>(s.info.mark_count));
    return -1;
  }
  uint32_t am[3], ae[3];
  if (tplist_get_ele(s.f, mk.mark_offset + static_cast<uint32_t>(local) * MARK_BYTES, am, 3) != 0) return -1;
  if (t == am[1]) {
    printk("tplist_set_mark: MARK-IN Time already exist...(%d)", 1);
    return -1;
  }
  if (t < am[1]) {
    printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 1);
    return -1;
  }
  if (am[0] >= it.parts || tplist_get_ele(s.f, it.ele_offset + am[0] * ELEMENT_BYTES, ae, 3) != 0) return -1;
  if (t < ae[1]) {
    printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 2);
    return -1;
  }
  int32_t part = -1;
  if (local < mk.count - 1) {
    uint32_t nm[3];
    if (tplist_get_ele(s.f, mk.mark_offset + static_cast<uint32_t>(local + 1) * MARK_BYTES, nm, 3) != 0) return -1;
    if (t == nm[1]) {
      printk("tplist_set_mark: MARK-IN Time already exist...(%d)", 3);
      return -1;
    }
    if (t > nm[1]) {
      printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 3);
      return -1;
    }
    part = nm[0] == am[0] ? static_cast<int32_t>(am[0]) : part_for(it, am[0], nm[0] ? nm[0] - 1 : 0, t);
    if (part < 0) {
      printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 4);
      return -1;
    }
  } else {
    part = part_for(it, am[0], it.parts - 1u, t);
    if (part < 0) {
      printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 5);
      return -1;
    }
  }
  char16_t mark[MARK_BYTES / 2 + 1];
  uitohex(static_cast<uint32_t>(part), mark, 2);
  mark[4] = u'|';
  uitohex(t, mark + 5, 4);
  mark[13] = u'|';
  uitohex(0, mark + 14, 1);
  mark[16] = u'|';
  uint32_t cut = static_cast<uint32_t>(local + 1);
  return rewrite_marks(mk, c, 1, cut, mark, cut, "tplist_set_mark", u"_sm", c, local + 1);
}

// ---- files by name ----

int read_title(const char16_t* name, char16_t* out, int32_t cap) {
  if (!name || !out || cap <= 0) return -1;
  parked held(name);
  FF_FILE* f = ff_fopen(held.name, u"r");
  char16_t buf[25] = {};
  int64_t n = f ? ff_fread(buf, 2, 24, f) : 0;
  if (f) ff_fclose(f);
  int32_t end = -1;
  for (int32_t i = 1; i < n; i++)
    if (buf[i] == u'|') {
      end = i;
      break;
    }
  if (n < 1 || buf[0] != u'#' || end < 0 || end > cap) {
    printk("tplist_get_title: invalid playlist");
    return -1;
  }
  memcpy(out, buf + 1, static_cast<size_t>(end - 1) * 2);
  out[end - 1] = 0;
  return 0;
}

int file_date(const char16_t* name, int32_t* out) {
  FF_STAT st{};
  if (!name || !out || ff_fstat(name, &st) != 0) return -1;
  out[0] = 1980 + (st.mdate >> 9);
  out[1] = (st.mdate >> 5) & 15;
  out[2] = st.mdate & 31;
  out[3] = st.mtime >> 11;
  out[4] = (st.mtime >> 5) & 63;
  out[5] = (st.mtime & 31) * 2;
  return 0;
}

// The path of the open playlist's clip at position 0 / last.
bool is_end_clip(const char16_t* clip, bool last) {
  tplist_state& s = g_tp;
  if (!s.f || !clip || s.clips == 0) return false;
  tplist_pi_item it{};
  it.offset = nth_item(s.f, s.info.pi_start, last ? s.clips - 1 : 0);
  char16_t path[NAME_UNITS];
  return tplist_get_pi_item(s.f, &it, path, NAME_UNITS) == 0 && mw_wstr_casecmp(path, clip) == 0;
}

int pre_get_first(uintptr_t a) {
  const uintptr_t* w = at<const uintptr_t>(a);
  if (!w || !w[0] || !w[1]) return -1;
  parked held(at<const char16_t>(w[0]));
  FF_FILE* f = ff_fopen(held.name, u"r");
  tplist_info h{};
  tplist_pi_item it{};
  int r = -1;
  if (f && tplist_get_plist_info(f, &h) == 0 && h.clip_count) {
    it.offset = h.pi_start;
    r = tplist_get_pi_item(f, &it, at<char16_t>(w[1]), static_cast<uint32_t>(w[2]));
  }
  if (f) ff_fclose(f);
  return r;
}

int remove_empty() {
  tplist_state& s = g_tp;
  if (slot_wp()) return -1;
  char16_t cur[NAME_UNITS] = {};
  if (s.f) mw_wstr_cpy(cur, s.name);
  close_open();
  for (int32_t i = 0; i < s.count;) {
    char16_t name[NAME_UNITS];
    list_to_filename(static_cast<int32_t>(s.list[i]), name);
    FF_FILE* f = ff_fopen(name, u"r");
    tplist_info h{};
    FF_STAT st{};
    uint32_t left = 0;
    bool read = f && tplist_get_plist_info(f, &h) == 0 && ff_fstat(name, &st) == 0 && valid_layout(f, h, st.size);
    if (!read) {
      printk("tplist_remove_empty: fail to tplist_check_list_status");
    } else {
      tplist_pi_item it{};
      it.offset = h.pi_start;
      for (uint32_t k = 0; k < h.clip_count; k++) {
        char16_t path[NAME_UNITS];
        if (tplist_get_pi_item(f, &it, path, NAME_UNITS) != 0) break;
        if (clip_present(f, it, path)) left++;
        it.offset = tplist_next_pi(it);
      }
    }
    if (f) ff_fclose(f);
    if (read && left == 0) {
      ff_remove(name);
      for (int32_t k = i; k + 1 < s.count; k++) s.list[k] = s.list[k + 1];
      s.count--;
      if (s.cur >= s.count) s.cur = s.count ? s.count - 1 : 0;
      if (mw_wstr_casecmp(cur, name) == 0) cur[0] = 0;
      continue;
    }
    i++;
  }
  if (cur[0]) open_playlist(cur);
  return 0;
}

// The video time of a time in a movie clip of the playlist: part 0's start plus the time, in the
// part whose end lies above it. Another kind of file answers at once (1 for an ordinary file or a
// playlist, -1 for an image or a sound, the time 0). With no playlist open, the current one is opened
// for the call.
int get_mark_vpts(uintptr_t a) {
  tplist_state& s = g_tp;
  const uintptr_t* w = at<const uintptr_t>(a);
  if (!w || !w[0] || !w[3] || s.count == 0) return -1;
  auto* clip = at<const char16_t>(w[0]);
  auto* out = at<uint32_t>(w[3]);
  uint32_t time = static_cast<uint32_t>(w[1]);
  int32_t media_class = mw_format_func(MW_FMT_GET_MEDIA_CLASS, p(clip), 0);
  if (media_class != 1) {
    *out = 0;
    return media_class == 0 || media_class == 4 ? 1 : -1;
  }
  bool own = !s.f;
  if (own) {
    char16_t name[NAME_UNITS];
    if (list_to_filename(static_cast<int32_t>(s.list[s.cur]), name) != 0 || reopen(name) != 0) {
      printk("tplist_get_mark_vpts: tplist_get_cur_plist fail");
      return -1;
    }
  }
  int r = -1;
  // The current clip first, then every clip from the first.
  for (int32_t k = -1; k < s.clips; k++) {
    tplist_pi_item it{};
    it.offset = k < 0 ? s.pi.offset : nth_item(s.f, s.info.pi_start, k);
    char16_t path[NAME_UNITS];
    if (it.offset == 0) continue;
    if (tplist_get_pi_item(s.f, &it, path, NAME_UNITS) != 0) {
      printk("tplist_get_mark_vpts: fail to get filename");
      break;
    }
    if (mw_wstr_casecmp(path, clip) != 0) continue;
    uint32_t v = it.start0 + time;
    for (uint32_t part = 0; part < it.parts && r < 0; part++) {
      uint32_t e[3];
      if (tplist_get_ele(s.f, it.ele_offset + part * ELEMENT_BYTES, e, 3) != 0) {
        printk("tplist_get_nth_pi_ele_in_item: fail to tplist_get_pi_ele");
        break;
      }
      if (v < e[2]) {
        *out = v;
        r = 0;
      }
    }
    if (r == 0 && k >= 0 && !own) load_current(k, 0);   // the clip found becomes the current one
    break;
  }
  if (own) close_open();
  return r;
}

int32_t tplist_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  tplist_state& s = g_tp;
  const uintptr_t* w = at<const uintptr_t>(a);
  switch (cmd) {
    case 0xBD000010: return configure(a);
    case 0xBD000011: return scan();
    case 0xBD000012:
      if (!a || s.count == 0) return -1;
      write_name(a, s.cur);
      return 0;
    case 0xBD000013: {
      int32_t n = tplist_fn_to_id(at<const char16_t>(a));
      int32_t i = n < 0 ? -1 : list_find(static_cast<uint32_t>(n));
      if (i < 0) {
        printk("tplist_set_cur_plist: tplist_fn_to_id fail");
        return -1;
      }
      s.cur = i;
      return 0;
    }
    case 0xBD000014:
    case 0xBD000015:
    case 0xBD000016:
    case 0xBD000017:
      if (s.count == 0) return -1;
      s.cur = cmd == 0xBD000014   ? 0
              : cmd == 0xBD000015 ? s.count - 1
              : cmd == 0xBD000016 ? (s.cur + 1) % s.count
                                  : (s.cur + s.count - 1) % s.count;
      write_name(a, s.cur);
      return 0;
    case 0xBD000018: {
      int32_t n = tplist_fn_to_id(at<const char16_t>(a));
      if (n < 0) {
        printk("tplist_get_plist_pos: tplist_fn_to_id fail");
        return -1;
      }
      int32_t i = list_find(static_cast<uint32_t>(n));
      if (i < 0) printk("tplist_get_plist_pos: not a valid playlist filename");
      return i;
    }
    case 0xBD000019: return pre_get_first(a);
    case 0xBD00001A:
    case 0xBD00001B:
    case 0xBD00001C:
    case 0xBD00001E:
    case 0xBD00001F: return mark_walk(cmd, a);
    case 0xBD00001D: return set_cur_mark(static_cast<int32_t>(a));
    case 0xBD000020:
    case 0xBD000021: return is_end_clip(at<const char16_t>(a), cmd == 0xBD000021) ? 1 : 0;
    case 0xBD000022: return create(a);
    case 0xBD000023: return remove_playlist(at<const char16_t>(a));
    case 0xBD000024: return s.count;
    case 0xBD000025: return remove_empty();
    case 0xBD000026: return copy_playlist(at<const char16_t>(a), at<char16_t>(b));
    case 0xBD000027: return open_playlist(at<const char16_t>(a));
    case 0xBD000028: close_open(); return 0;
    case 0xBD000029: {
      FF_STAT st{};
      if (!a || !b || ff_fstat(at<const char16_t>(a), &st) != 0) return -1;
      *at<int32_t>(b) = st.attr & 1;
      return 0;
    }
    case 0xBD00002A: {
      FF_STAT st{};
      if (!a || ff_fstat(at<const char16_t>(a), &st) != 0) return -1;
      uint8_t attr = static_cast<uint8_t>(b ? (st.attr | 1) : (st.attr & ~1u));
      parked held(at<const char16_t>(a));
      return ff_chmod_path(held.name, attr) == 0 ? 0 : -1;
    }
    case 0xBD00002B: return set_title(at<const char16_t>(a), at<const char16_t>(b));
    case 0xBD00002C:
      return w ? read_title(at<const char16_t>(w[0]), at<char16_t>(w[1]), static_cast<int32_t>(w[2])) : -1;
    case 0xBD00002D: return file_date(at<const char16_t>(a), at<int32_t>(b));
    case 0xBD00002E: return s.f ? s.info.mark_count : -1;
    case 0xBD000030: return add_clip(a);
    case 0xBD000031: return remove_mark(at<const char16_t>(a), static_cast<int32_t>(b));
    case 0xBD000033: return move_clip(static_cast<int32_t>(b), static_cast<int32_t>(b) - 1);
    case 0xBD000034: return move_clip(static_cast<int32_t>(b), static_cast<int32_t>(b) + 1);
    case 0xBD000035: {
      if (!w) return -1;
      int32_t from = static_cast<int32_t>(w[1]), to = static_cast<int32_t>(w[2]);
      return from == to ? 0 : move_clip(from, to);
    }
    case 0xBD000038:
      if (!w) return -1;
      if (w[0]) mw_wstr_cpy(at<char16_t>(w[0]), s.folder);
      if (w[1]) mw_wstr_cpy(at<char16_t>(w[1]), s.base);
      if (w[2]) mw_wstr_cpy(at<char16_t>(w[2]), s.ext);
      if (w[3]) *at<int32_t>(w[3]) = s.width;
      return 0;
    case 0xBD000039: return set_mark(a);
    case 0xBD00003A: return get_mark_vpts(a);
    default: return -1;
  }
}

int tplist_init() {
  close_open();
  g_tp = {};
  g_tp.width = 4;
  mw_wstr_cpy(g_tp.folder, u"MISC");
  // The application's base name: a playlist made before the configuration arrives is found by it.
  mw_wstr_cpy(g_tp.base, u"pList");
  mw_wstr_cpy(g_tp.ext, u"pls");
  return 0;
}

int tplist_svc(uintptr_t, uintptr_t) { return 0; }
int tplist_status() { return 0; }

}   // namespace

const mw_impl_ops_t mw_plist_rec = {
    tplist_init, {tplist_svc, tplist_svc, tplist_svc, tplist_svc}, tplist_func, tplist_status};
