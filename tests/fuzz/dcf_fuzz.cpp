// The DCF reading a card it did not write: the input lays out folders and files (names, sizes,
// read-only attributes) on a small FAT volume in memory, in and beside D:\DCIM, configures the DCF
// in one of the application's four folder-naming schemes with its own flags, folder-full policy and
// limits, activates the drive as the asynchronous operation manager does (the first refresh, then the
// full refresh in "DCF_Refresh_tsk"), and asks for new names as a recorder does, writing each file it
// is given. The answers are judged, not only the absence of a crash:
// - a new name lies in a numbered folder from the lowest configured folder number to 999, under the
//   scheme's suffix (unless any suffix may be filled), and carries a file number from 1 to 9999 (to
//   the ring size with ring naming) that the recorder can write;
// - a new name is never on the card yet, and no file of the same group already holds its folder and
//   file number; without a wrapping policy its number lies past every number the folder holds;
// - what the DCF does not take for its own is left alone: files outside the numbered folders (even
//   empty ones, attributes too) and files of other extensions keep their sizes, and no file with data
//   disappears (ring naming deletes only the files of the name it gives next, whatever their
//   extension, as it must for the companions);
// - the file counts it answers are no more than the files there are;
// - then every DCF movie the index holds is deleted, copied or moved to a new folder as the input's
//   size byte chooses, through the asynchronous operation manager as on the camera; movies split into
//   more parts than one walk of their companions takes are laid out among them. A deletion answered 0
//   leaves no part of the movie, a copy answered 0 carries every part with its size and a move leaves
//   none behind; files outside the numbered folders stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dcf_scheme.h"
#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/mw/dmf/dcf_v2/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/storage/ff.h"

namespace {

using str = std::u16string;

constexpr int MAX_RECORDS = 64;
constexpr int MAX_CREATES = 12;
constexpr int DRIVE_D = 'd' - 'a';
constexpr uint32_t WRITTEN = 64;   // bytes the recorder writes into each file it is given

// The application's schemes: root type(s), folder suffix and file prefix per root type.
const char16_t* const SUFFIX[4][3] = {
    {u"MEDIA", u"MEDIA", u"MEDIA"},
    {u"MEDIA", u"MEDIA", u"MEDIA"},
    {u"IMAGE", u"SOUND", u"VIDEO"},
    {u"MEDIA", u"MEDIA", u"MEDIA"},
};
const char16_t* const PREFIX[4][3] = {
    {u"FILE", u"FILE", u"FILE"},
    {u"FILE", u"FILE", u"FILE"},
    {u"QUVI", u"QUVS", u"QUVV"},
    {u"MMDDHHMM_", u"MMDDHHMM_", u"MMDDHHMM_"},
};

// The media-file manager as a fresh boot leaves it before the application's configuration: no
// instances, no kinds, no DCF objects on any drive (the DCF's task, mutexes and queue stay).
void forget_configuration() {
  dcf_wait_refresh();
  int32_t none = -1;
  mw_set_active_slot(&none);
  dmf_instance_count = 0;
  memset(dmf_instances, 0, sizeof dmf_instances);
  for (int32_t& m : dmf_vrtype_map) m = 4;
  for (int i = 0; i < DCF_DRIVES; i++) {
    dcf_drive_t& d = G_dcf->drives[i];
    memset(d.obj, 0, sizeof d.obj);
    d.slot = -1;
    d.flags = 0;
    G_dcf->letters[i] = 0;
  }
  for (int i = 0; i < DCF_OBJS; i++) {
    G_dcf->objs[i].in_use = false;
    G_dcf->types[i] = -1;
  }
  G_dcf->count = 0;
  G_dcf->cur_slot = -1;
  G_dcf->state = 0;
  G_dcf->abort = 0;
}

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  ff_set_my_unicode(1);
  ff_unicode_init(1);   // every task names files in UTF-16, the operation manager's too, as mw_init sets
  fuzz_card::make('d', 1024);
  mw_asyncop_init();   // deletions, copies and moves of the DCF are carried out by it
  // The middleware's registration of the DCF as media-file implementations 0 and 2.
  int32_t ids[2] = {255, 255};
  for (int i = 0; i < 2; i++)
    mw_dmf_cmd(MW_DMF_REGISTER, reinterpret_cast<uintptr_t>(&mw_dmf_recs[i]), reinterpret_cast<uintptr_t>(&ids[i]));
  if (ids[0] != 0 || ids[1] != 2 || !G_dcf) __builtin_trap();
}

using fuzz_input::input_t;

using reader = fuzz_input::reader;

// File extensions and the root type the scan counts them as (-1: not counted; -2: no DCF file at
// all, whatever the name).
struct ext_t {
  const char16_t* ext;
  int type;
};
const ext_t EXTS[] = {
    {u".JPG", 0},   {u".MP4", 2},  {u".MOV", 2},  {u".AAC", 1},  {u".WAV", 1},  {u".AVI", 2},
    {u".TS", 2},    {u".AC3", 1},  {u".MP3", -1}, {u".PCM", -1}, {u".THM", -1}, {u".IFO", -2},
    {u".M2TS", -2}, {u".TXT", -2}, {u".IDX", -2}, {u".DAT", -2}, {u"", -2},     {u".JPEG", -2},
};
constexpr int N_EXTS = sizeof EXTS / sizeof EXTS[0];

const char16_t* const FOLDER_SUFFIXES[] = {u"MEDIA", u"IMAGE", u"SOUND", u"VIDEO", u"OTHER",
                                           u"media", u"Video", u"MED_A", u"",      u"LONGSUFFIX"};
const char16_t* const FILE_PREFIXES[] = {nullptr /* the scheme's own */,
                                         u"FILE",
                                         u"QUVI",
                                         u"QUVV",
                                         u"ABCD",
                                         u"MMDDHHMM_",
                                         u"12251530_",
                                         u"100_",
                                         u"FI01",
                                         u"FILE_"};

// Extensions a recorder asks for, by root type.
const char16_t* const CREATE_EXTS[3][4] = {
    {u"JPG", u"JPG", u"JPG", u"JPG"},
    {u"AAC", u"WAV", u"AC3", u"AAC"},
    {u"MP4", u"MOV", u"AVI", u"TS"},
};

struct folder_t {
  str path;       // "D:\\DCIM\\104MEDIA"
  str name;       // "104MEDIA"
  bool in_dcim;   // directly under the root folder
};

enum cls_t { DCF_NAME, NOT_DCF, UNKNOWN };

struct file_t {
  str path;
  int folder;   // index in the folders, -1: the root folder, -2: the card's root
  cls_t cls;
  int number;   // the file number of a DCF name
  int type;     // its root type
  str prefix;
  uint64_t size;
  uint8_t attr;
  bool created;             // given by the DCF
  std::vector<str> parts;   // the split parts laid out beside a movie
};

struct config_t {
  dcf_scheme scheme;
  dcf_config_t cfg;
};

struct card_t {
  config_t c;
  std::vector<folder_t> folders;
  std::vector<file_t> files;
  std::vector<uint32_t> creates;
};

// FUZZ_TRACE=1 prints the card laid out and the names given.
const bool g_trace = getenv("FUZZ_TRACE") != nullptr;

std::string ascii(const char16_t* s) {
  std::string a;
  for (; *s && a.size() < 80; s++) a += *s < 0x7f && *s >= 0x20 ? char(*s) : '?';
  return a;
}

bool digit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool same_nocase(const str& a, const str& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
    if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
    if (x != y) return false;
  }
  return true;
}

str num(uint32_t v, int width) {
  str s(width, u'0');
  for (int i = width - 1; i >= 0; i--, v /= 10) s[i] = char16_t(u'0' + v % 10);
  return s;
}

str raw_name(reader& rd) {
  uint32_t n = 1 + rd.u8() % 24;
  str s;
  for (uint32_t i = 0; i < n; i++) {
    char16_t c = char16_t(rd.u8());
    if (c == 0 || c == u'\\' || c == u'/') c = u'_';
    s += c;
  }
  return s;
}

// A path's last name without its extension.
str base_of(const str& path) {
  str name = path.substr(path.rfind(u'\\') + 1);
  return name.substr(0, name.rfind(u'.'));
}

bool stat_of(const str& path, FF_STAT* st) { return ff_fstat(path.c_str(), st) == 0; }

// The prefix length the scan measures the object's names by (the configured prefix, or the generated
// one of the prefix modes; the kind-0 schemes keep their own 8-character names in the date modes).
int prefix_len(const config_t& c, int type) {
  if (c.cfg.flags & DCF_F_DIR_PREFIX) return 4;
  if ((c.cfg.flags & DCF_F_PFIX_MODE) && (c.scheme == DCF_ROADX || c.cfg.file_pfix_mode <= 1)) {
    switch (c.cfg.file_pfix_mode) {
      case 1: return 4;
      case 2: return 5;
      case 3:
      case 4: return 9;
      default: break;
    }
  }
  return int(std::char_traits<char16_t>::length(PREFIX[c.scheme][type]));
}

config_t read_config(reader& rd) {
  config_t c{};
  uint32_t b0 = rd.u8(), b1 = rd.u8(), b2 = rd.u8(), b3 = rd.u8();
  c.scheme = dcf_scheme(b0 & 3);
  dcf_config_t& g = c.cfg;
  g = {DCF_DEFAULT_FLAGS, 999, 900, 999, 100, 0, 0};
  // The prefix modes: in the kind-2 scheme the date modes only with a placeholder prefix of their
  // length, as the application uses them; the kind-0 schemes take any.
  uint32_t mode = (b0 >> 3) % 5;
  if ((b0 & 4) && (c.scheme != DCF_ROADX || mode != 2)) {
    g.flags |= DCF_F_PFIX_MODE;
    g.file_pfix_mode = uint8_t(mode);
  }
  if (b0 & 0x40) g.flags |= DCF_F_DIR_PREFIX;
  if (b0 & 0x80) g.flags |= DCF_F_LAST_PLUS_ONE;
  static const uint32_t TOGGLE[8] = {DCF_F_MKDIR,           DCF_F_WRAP_DIR,   DCF_F_KEEP_EMPTY,  DCF_F_ANY_SUFFIX,
                                     DCF_F_EXACT_MOVIE_DIR, DCF_F_KEEP_INDEX, DCF_F_KEEP_EMPTY2, DCF_F_LOCK_ALL_TYPES};
  for (int i = 0; i < 8; i++)
    if (b1 & (1u << i)) g.flags ^= TOGGLE[i];
  static const uint16_t MAX_FILE[8] = {999, 9999, 1, 2, 3, 5, 10, 100};
  static const uint16_t MIN_DIR[4] = {100, 101, 998, 999};
  static const uint16_t MAX_DIR[4] = {999, 998, 105, 100};
  g.policy = uint8_t(b2 & 3);
  g.max_file_num = MAX_FILE[(b2 >> 2) & 7];
  g.min_dir_num = MIN_DIR[(b2 >> 5) & 3];
  g.max_dir_num = MAX_DIR[b3 & 3];
  if (b3 & 4) g.flags &= ~DCF_F_CLEAN_DIRS;
  return c;
}

void write_file(const str& path, uint32_t size) {
  FF_FILE* f = ff_fopen(path.c_str(), u"w");
  if (!f) return;
  uint8_t buf[4096];
  for (uint32_t i = 0; i < size && i < sizeof buf; i++) buf[i] = uint8_t(i * 7 + 1);
  if (size) ff_fwrite(buf, 1, size, f);
  ff_fclose(f);
}

// A file as the card holds it after its making: kept in the list only when it is there.
void keep_file(card_t& k, file_t f) {
  FF_STAT st;
  if (!stat_of(f.path, &st) || (st.attr & FF_ATTR_DIR)) return;
  f.size = st.size;
  f.attr = uint8_t(st.attr);
  if (g_trace)
    fprintf(stderr, "dcf: %s %s %llu bytes%s\n", f.created ? "given" : "file", ascii(f.path.c_str()).c_str(),
            static_cast<unsigned long long>(f.size), (f.attr & FF_ATTR_RDONLY) ? " read-only" : "");
  k.files.push_back(f);
}

void make_folder(card_t& k, reader& rd, uint32_t op) {
  bool in_dcim = !(op & 4);
  str name;
  if (op & 8) {
    name = raw_name(rd);
  } else {
    name = num(rd.u16() % 1000, 3);
    name += FOLDER_SUFFIXES[rd.u8() % (sizeof FOLDER_SUFFIXES / sizeof FOLDER_SUFFIXES[0])];
  }
  str path = (in_dcim ? u"D:\\DCIM\\" : u"D:\\") + name;
  FF_STAT st;
  if (stat_of(path, &st) || ff_mkdir(path.c_str()) != 0) return;
  k.folders.push_back({path, name, in_dcim});
  if (g_trace) fprintf(stderr, "dcf: folder %s\n", ascii(path.c_str()).c_str());
}

void make_file(card_t& k, reader& rd, uint32_t op) {
  file_t f{};
  uint32_t where = rd.u8() % (k.folders.size() + 2);
  f.folder = where == 0 ? -1 : where == 1 ? -2 : int(where - 2);
  str dir = f.folder == -1 ? str(u"D:\\DCIM") : f.folder == -2 ? str(u"D:") : k.folders[f.folder].path;
  str name;
  f.cls = UNKNOWN;
  uint32_t form = (op >> 2) & 3;
  if ((op & 3) == 3 || form == 3) {
    name = raw_name(rd);
  } else {
    uint32_t pi = rd.u8() % (sizeof FILE_PREFIXES / sizeof FILE_PREFIXES[0]);
    f.number = int(rd.u16() % 10000);
    const ext_t& e = EXTS[rd.u8() % N_EXTS];
    f.type = e.type;
    int own = int(rd.u8() % 3);   // the root type whose prefix a name of the scheme's own carries
    f.prefix = FILE_PREFIXES[pi] ? FILE_PREFIXES[pi] : PREFIX[k.c.scheme][own];
    name = f.prefix + num(uint32_t(f.number), 4);
    if (form == 1) name += u"_SMALL";
    if (form == 2) name = name.substr(0, name.size() - 1);   // a number one digit short
    name += e.ext;
    if (e.type == -2) f.cls = NOT_DCF;
    if (form == 0 && e.type >= 0) f.cls = DCF_NAME;
  }
  f.path = dir + u"\\" + name;
  FF_STAT st;
  if (stat_of(f.path, &st)) return;   // the name is taken (case aside)
  uint32_t size = rd.u8();
  if (op & 0x20) size *= 16;
  write_file(f.path, size);
  if (op & 0x10) ff_chmod_path(f.path.c_str(), FF_ATTR_RDONLY | FF_ATTR_ARCHIVE);
  // A movie split into more parts than one walk of its companions takes: the last two prefix
  // characters become the part number.
  if ((op & 0x40) && f.cls == DCF_NAME && f.type == DCF_MOVIE && f.prefix.size() == 4 && f.folder >= 0) {
    int n = 24 + f.number % 16;
    str ext = f.path.substr(f.path.rfind(u'.'));
    for (int i = 1; i <= n; i++) {
      str part = dir + u"\\" + f.prefix.substr(0, 2) + num(uint32_t(i), 2) + num(uint32_t(f.number), 4) + ext;
      FF_STAT st;
      if (stat_of(part, &st)) continue;
      write_file(part, 16 + uint32_t(i));
      f.parts.push_back(part);
    }
  }
  size_t before = k.files.size();
  keep_file(k, f);
  if (k.files.size() > before)
    for (const str& part : f.parts) keep_file(k, {part, f.folder, UNKNOWN, f.number, DCF_MOVIE, u"", 0, 0, false, {}});
}

// The root types of the group that numbers a root type's files (the all-media object numbers for
// all; the first two schemes' objects share one group, the third's three each number their own).
bool same_group(dcf_scheme s, int a, int b) { return s != DCF_TYPE3 || a == b; }

// A created name: "D:\DCIM\" + 3 digits + suffix + "\" + prefix + 4 digits + ext.
struct parsed_t {
  bool ok;
  int folder, number;
  str folder_name, prefix;
};

parsed_t parse_created(const str& name, int plen) {
  parsed_t p{};
  const str root = u"D:\\DCIM\\";
  if (name.compare(0, root.size(), root) != 0) return p;
  size_t sep = name.find(u'\\', root.size());
  if (sep == str::npos || name.find(u'\\', sep + 1) != str::npos) return p;
  p.folder_name = name.substr(root.size(), sep - root.size());
  if (p.folder_name.size() < 3 || !digit(p.folder_name[0]) || !digit(p.folder_name[1]) || !digit(p.folder_name[2]))
    return p;
  p.folder = (p.folder_name[0] - u'0') * 100 + (p.folder_name[1] - u'0') * 10 + (p.folder_name[2] - u'0');
  str base = name.substr(sep + 1);
  size_t dot = base.rfind(u'.');
  if (dot == str::npos || int(dot) != plen + 4) return p;
  p.prefix = base.substr(0, plen);
  p.number = 0;
  for (size_t i = plen; i < dot; i++) {
    if (!digit(base[i])) return p;
    p.number = p.number * 10 + (base[i] - u'0');
  }
  p.ok = true;
  return p;
}

const folder_t* folder_of(const card_t& k, const file_t& f) { return f.folder >= 0 ? &k.folders[f.folder] : nullptr; }

// An empty movie that an interrupted recording's index beside it names (its own base, or the base
// with 'U' eight characters before the dot, and ".IDX"): kept for the recovery, and counted.
bool indexed(const card_t& k, const file_t& f) {
  if (f.size != 0 || f.type != DCF_MOVIE) return false;
  str base = base_of(f.path), u = base;
  if (u.size() >= 8) u[u.size() - 8] = u'U';
  for (const file_t& g : k.files) {
    if (g.folder != f.folder) continue;
    str name = g.path.substr(g.path.rfind(u'\\') + 1);
    if (same_nocase(name, base + u".IDX") || same_nocase(name, u + u".IDX")) return true;
  }
  return false;
}

// A name the scan takes for a file of this group in this folder: a DCF name of the expected base
// length, with data, of a root type of the group, in a folder of that name directly under the root.
bool holds(const card_t& k, const file_t& f, const str& folder_name, int type) {
  const folder_t* d = folder_of(k, f);
  if (f.cls != DCF_NAME || (f.size == 0 && !indexed(k, f)) || !d || !d->in_dcim || !same_nocase(d->name, folder_name))
    return false;
  if (!same_group(k.c.scheme, f.type, type)) return false;
  int base = k.c.scheme == DCF_ROADX ? prefix_len(k.c, type) + 4 : 8;
  if (int(f.prefix.size()) + 4 != base) return false;
  // Two digits before the number make a split part, not a main file.
  size_t n = f.prefix.size();
  return !(n >= 2 && digit(f.prefix[n - 1]) && digit(f.prefix[n - 2]));
}

void create_files(card_t& k) {
  const dcf_config_t& g = k.c.cfg;
  for (uint32_t req : k.creates) {
    int vrtype = int(req & 3);
    if (vrtype == 3) vrtype = 2;
    const char16_t* ext = CREATE_EXTS[vrtype][(req >> 2) & 3];
    // Bit 5: a split part (1), a secondary file (2) or the secondary file of a part (3) of the last movie.
    int kind = (req & 0x20) ? 1 + int((req >> 2) & 3) % 3 : 0;
    char16_t out[64];
    memset(out, 0x5a, sizeof out);
    int r = dmf_create_file(vrtype, ext, out, 64, kind);
    if (g_trace)
      fprintf(stderr, "dcf: create type %d .%s kind %d -> %d %s\n", vrtype, ascii(ext).c_str(), kind, r,
              ascii(out).c_str());
    if (r != 0) {
      if (out[0] != 0) __builtin_trap();   // a refusal names nothing
      continue;
    }
    str name(out);
    if (name.size() >= 64) __builtin_trap();
    FF_STAT st;
    bool was_there = stat_of(name, &st);
    if (kind != 0) {
      // Split parts and secondary files of the last movie: written when new.
      if (!was_there) {
        write_file(name, WRITTEN);
        keep_file(k, {name, -3, UNKNOWN, 0, 2, u"", 0, 0, true, {}});
      }
      continue;
    }
    parsed_t p = parse_created(name, prefix_len(k.c, vrtype));
    if (!p.ok || was_there) __builtin_trap();
    if (p.folder < g.min_dir_num || p.folder > g.max_dir_num) __builtin_trap();   // the folders the scan takes
    int top = g.policy == 3 ? g.max_file_num : 9999;
    if (p.number < 1 || p.number > top) __builtin_trap();
    str suffix = p.folder_name.substr(3);
    if (!(g.flags & DCF_F_ANY_SUFFIX) && suffix != SUFFIX[k.c.scheme][vrtype]) __builtin_trap();
    // No file of the group holds the folder and number yet; without a wrapping policy the number lies
    // past every number the folder holds.
    for (const file_t& f : k.files) {
      if (!holds(k, f, p.folder_name, vrtype)) continue;
      FF_STAT now;
      if (!stat_of(f.path, &now)) continue;   // deleted by the ring naming
      if (f.number == p.number && (g.policy != 3 || f.prefix == p.prefix)) __builtin_trap();
      if (g.policy < 2 && f.number > p.number) __builtin_trap();
    }
    write_file(name, WRITTEN);
    file_t made{name, -3, DCF_NAME, p.number, vrtype, p.prefix, 0, 0, true, {}};
    for (size_t i = 0; i < k.folders.size(); i++)
      if (k.folders[i].in_dcim && same_nocase(k.folders[i].name, p.folder_name)) made.folder = int(i);
    if (made.folder == -3) {
      k.folders.push_back({u"D:\\DCIM\\" + p.folder_name, p.folder_name, true});
      made.folder = int(k.folders.size() - 1);
    }
    size_t before = k.files.size();
    keep_file(k, made);
    if (k.files.size() == before) __builtin_trap();   // the recorder could not write the name it was given
  }
}

// What the DCF does not own is left as it was; nothing with data is lost.
void check_card(const card_t& k) {
  const dcf_config_t& g = k.c.cfg;
  int64_t countable = 0;
  for (size_t i = 0; i < k.files.size(); i++) {
    const file_t& f = k.files[i];
    // A name the ring naming freed and gave again is judged as the file given.
    bool again = false;
    for (size_t j = i + 1; j < k.files.size(); j++) again |= k.files[j].created && same_nocase(k.files[j].path, f.path);
    if (again) continue;
    FF_STAT st;
    bool there = stat_of(f.path, &st);
    const folder_t* d = folder_of(k, f);
    bool numbered = d && d->in_dcim && d->name.size() >= 3 && digit(d->name[0]);
    if (!numbered && !f.created) {
      if (!there || st.size != f.size || uint8_t(st.attr) != f.attr) __builtin_trap();
      continue;
    }
    // An empty read-only file stays and counts, and so does an empty movie an index names.
    if (f.size || (f.attr & FF_ATTR_RDONLY) || indexed(k, f)) countable++;
    if (there) {
      if (st.size != f.size) __builtin_trap();
      continue;
    }
    // Gone: the scan deletes empty DCF files; beyond that only the ring naming deletes, and only
    // what held a name it then gave (the same base, any extension: companions, and whatever else
    // carries the name).
    bool given = false;
    if (g.policy == 3 && d)
      for (const file_t& c : k.files)
        if (c.created && c.folder == f.folder && same_nocase(base_of(c.path), base_of(f.path))) given = true;
    if (!given && (f.size != 0 || f.cls == NOT_DCF)) __builtin_trap();
  }
  for (int t = 0; t < 4; t++) {
    int32_t n = QMP_dmf_get_file_amount(t);
    if (n > countable) __builtin_trap();
  }
}

bool exists(const str& path, uint64_t* size = nullptr) {
  FF_STAT st;
  if (!stat_of(path, &st)) return false;
  if (size) *size = st.size;
  return true;
}

// The path of a file in another folder: the folder number one up (one down from 999), same suffix.
str other_folder(const str& path) {
  size_t sep = path.rfind(u'\\');
  size_t dsep = path.rfind(u'\\', sep - 1);
  str folder = path.substr(dsep + 1, sep - dsep - 1);
  int n = (folder[0] - u'0') * 100 + (folder[1] - u'0') * 10 + (folder[2] - u'0');
  return path.substr(0, dsep + 1) + num(uint32_t(n == 999 ? 998 : n + 1), 3) + folder.substr(3) + path.substr(sep);
}

void wait_operations() {
  while (mw_async_op_pending() > 0) dly_tsk(1);
}

// Every movie the index holds (and whose files carry no lock) deleted, copied or moved as its size
// byte chooses; split parts go with it whatever their number.
void file_ops(card_t& k) {
  int vr_all = k.c.scheme == DCF_TYPE2 || k.c.scheme == DCF_ROADX ? 3 : -1;
  std::vector<file_t> files = k.files;
  for (const file_t& f : files) {
    const folder_t* d = folder_of(k, f);
    // The index holds only what lies in a numbered folder.
    bool numbered = d && d->name.size() >= 3 && digit(d->name[0]) && digit(d->name[1]) && digit(d->name[2]);
    if (!numbered || f.type != DCF_MOVIE || !holds(k, f, d->name, f.type) || !exists(f.path)) continue;
    bool locked = false;
    for (const file_t& g : files)
      if (g.folder == f.folder && g.number == f.number && (g.attr & FF_ATTR_RDONLY)) locked = true;
    uint32_t what = uint32_t(f.size >> 1) % 4;
    int vr = vr_all >= 0 ? vr_all : f.type;
    std::vector<str> all = f.parts;
    all.insert(all.begin(), f.path);
    std::vector<uint64_t> sizes;
    for (const str& p : all) {
      uint64_t n = 0;
      exists(p, &n);
      sizes.push_back(n);
    }
    if (what == 1) {
      int r = QMP_dmf_del_file(vr, f.path.c_str());
      wait_operations();
      if (g_trace) fprintf(stderr, "dcf: delete %s -> %d\n", ascii(f.path.c_str()).c_str(), r);
      if (r == 0 && !locked)
        for (const str& p : all)
          if (exists(p)) __builtin_trap();   // a part left behind
    } else if (what >= 2) {
      str dst = other_folder(f.path);
      bool fresh = !exists(dst);
      for (const str& p : f.parts) fresh = fresh && !exists(other_folder(p));
      int r = what == 2 ? QMP_dmf_copy_file(vr, f.path.c_str(), dst.c_str())
                        : QMP_dmf_mov_file(vr, f.path.c_str(), dst.c_str());
      wait_operations();
      if (g_trace) fprintf(stderr, "dcf: %s %s -> %d\n", what == 2 ? "copy" : "move", ascii(f.path.c_str()).c_str(), r);
      if (r != 0 || !fresh || locked) continue;
      for (size_t i = 0; i < all.size(); i++) {
        uint64_t n = 0;
        if (!exists(other_folder(all[i]), &n) || n != sizes[i]) __builtin_trap();   // not carried
        if (what == 3 && exists(all[i])) __builtin_trap();                          // left behind
      }
    }
  }
  // Files outside the numbered folders are not the DCF's.
  for (const file_t& f : k.files) {
    const folder_t* d = folder_of(k, f);
    bool numbered = d && d->in_dcim && d->name.size() >= 3 && digit(d->name[0]);
    FF_STAT st;
    if (!numbered && !f.created && (!stat_of(f.path, &st) || st.size != f.size)) __builtin_trap();
  }
}

void run_input(const void* arg) {
  const auto* in = static_cast<const input_t*>(arg);
  reader rd{in->data, in->size};
  forget_configuration();
  fuzz_card::restore();
  card_t k;
  k.c = read_config(rd);
  if (ff_mkdir(u"D:\\DCIM") != 0) __builtin_trap();
  for (int i = 0; i < MAX_RECORDS && rd.more(); i++) {
    uint32_t op = rd.u8();
    switch (op & 3) {
      case 0: make_folder(k, rd, op); break;
      case 1:
      case 3: make_file(k, rd, op); break;
      case 2:
        if (k.creates.size() < MAX_CREATES) k.creates.push_back(op >> 2);
        break;
    }
  }
  dcf_configure(k.c.scheme);
  // A refused configuration (a first folder above the last the scan accepts) leaves the one before.
  if (mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<uintptr_t>(&k.c.cfg)) != 0) {
    if (k.c.cfg.min_dir_num <= k.c.cfg.max_dir_num) __builtin_trap();
    mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&k.c.cfg));
  }
  // The drive becomes the active one and the operation manager has the DCF refresh it.
  const int32_t d = DRIVE_D;
  mw_set_active_slot(&d);
  int32_t id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 3);
  if (id < 0) id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 0);
  if (mw_dmf_cmd(MW_DMF_REFRESH, static_cast<uintptr_t>(id < 0 ? 0 : id), reinterpret_cast<uintptr_t>(u"D:")) != 0)
    __builtin_trap();
  create_files(k);
  dcf_wait_refresh();
  check_card(k);
  file_ops(k);
  dcf_wait_refresh();
  wait_operations();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  input_t in{data, size};
  fuzz_task::run(setup, run_input, &in);
  return 0;
}
