// The movie recovery as the camera runs it at start ("t editor recover"): a camera with its drivers,
// storage and middleware, a 16 MB FAT16 card as drive d: holding a closed clip and a recording the
// power cut interrupted (the movie file and its index, as the muxer left them on the card). The
// recordings are made here at the first input, by the firmware's own muxer on the card, and the card
// image is taken at the cut:
//   base 0  MP4 with a GPS text track, 1 KB clusters
//        1  MOV with AAC sound, 1 KB clusters
//        2  MS-MP4 with AAC sound, 2 KB clusters
//        3  MP4 of field pairs, 2 KB clusters
//        4  AVI with AAC sound, 1 KB clusters
// Each input then damages that card's two files and the recovery runs on it:
//   byte 0: the base (bits 0-1; bit 2 set: base 4); bit 7 leaves the ISO snapshots' check words as
//           the input left them (otherwise they are sealed again, so that damaged values reach the
//           recovery's own checks; the AVI muxer's saved state carries none)
//   then records, op % 6:
//     0  index bytes:   u32 offset (mod the size), u8 length, the bytes
//     1  movie bytes:   u32 offset (mod the size), u8 length, the bytes
//     2  snapshot word: u8 copy (bit 0) and kind (bit 1: instance, else movie), u16 word, u32 value
//        (AVI: a word of the saved movie record or instance)
//     3  index entry:   u8 region, u16 entry, u32 value (big-endian at the newest snapshot's region;
//        AVI: a 32-bit word of the saved instance's region, as written)
//     4  movie size:    u32; below the size cuts the file there, above adds up to 64 KB of zeros
//     5  index size:    u32, the same
// Multi-byte fields little-endian; bytes the input runs short of read as zero. RECOVER_FUZZ_PRINT in
// the environment shows what the camera printed for each input. A finding: a crash,
// a sanitizer report, a recovery that does not end, a card the recovery damaged beyond the file it
// mends (the closed clip changed, a refused recording changed, fsck.fat finding more than lost
// clusters), or a movie reported rebuilt that a player could not read.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board_prints.h"
#include "chips/sdcard.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "fuzz_input.h"
#include "harness.h"
#include "iso_test_util.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dcf_v2/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/idx_store.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/avimux.h"
#include "src/mw/format/iso/msmp4mux.h"
#include "src/mw/mw.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/hmsg.h"
#include "tests/harness/scratch_dir.h"

namespace {

constexpr int SLOT_D = 3;
constexpr uint32_t CARD_KB = 16 * 1024, BLOCK = 512;
constexpr uint32_t GROW_MAX = 64 * 1024;
constexpr uint64_t JOB_LIMIT_MS = 20000;   // simulated time a recovery may take
constexpr uint32_t W = 96, H = 64, GOP_N = 10;
constexpr uint32_t FIELDS_W = 176, FIELDS_H = 144;   // the field-coded stream's size

struct base_spec {
  const char* name;
  const mw_format_ops_t* fmt;
  const char16_t* ext;
  int geometry;   // 0: 1 KB clusters, 1: 2 KB
  bool sound, gps, fields;
  uint32_t w, h;
  uint32_t cut_frames;
};
constexpr int BASES = 5, AVI_BASE = 4;
const base_spec SPECS[BASES] = {
    {"mp4_gps", &fmt_mp4mux_rec, u"MP4", 0, false, true, false, W, H, 45},
    {"mov_sound", &fmt_movmux_rec, u"MOV", 0, true, false, false, W, H, 52},
    {"msmp4_sound", &fmt_msmp4mux_rec, u"MP4", 1, true, false, false, W, H, 38},
    {"mp4_fields", &fmt_mp4mux_rec, u"MP4", 1, false, false, true, FIELDS_W, FIELDS_H, 41},
    {"avi_sound", &fmt_avimux_rec, u"AVI", 0, true, false, false, W, H, 47},
};

struct base_card {
  std::vector<uint8_t> image;
  std::vector<uint32_t> diff;   // blocks where the image differs from the reference image
  std::u16string movie, index, closed;
  std::vector<uint8_t> movie_bytes, index_bytes, closed_bytes;
};

std::string g_card_path;
int g_card_fd = -1;
std::vector<uint8_t> g_blank[2];   // the formatted cards; blank 0 is the reference
base_card g_bases[BASES];
std::set<uint32_t> g_dirty;   // blocks on the card that may differ from the reference
std::vector<iso_frame> g_video, g_audio, g_fields;
volatile bool g_booted = false;

// A harness step or a check that failed: what, and what the camera printed for the input.
[[noreturn]] void broken(const char* what) {
  fprintf(stderr, "recover_fuzz: %s\n", what);
  for (const std::string& l : drv_prints()) fprintf(stderr, "  | %s\n", l.c_str());
  __builtin_trap();
}

// ---- the card image on the host ----

std::vector<uint8_t> blank_image(const char* mkfs_options) {
  std::string path = g_card_path + ".blank";
  std::string cmd = "rm -f '" + path + "' && mkfs.fat -C " + mkfs_options + " -i 20261218 '" + path + "' " +
                    std::to_string(CARD_KB) + " >/dev/null 2>&1";
  if (run_cmd(cmd) != 0) __builtin_trap();
  std::vector<uint8_t> b(uint64_t{CARD_KB} * 1024);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) __builtin_trap();
  close(fd);
  unlink(path.c_str());
  return b;
}

void put_blocks(const std::vector<uint8_t>& image, uint32_t first, uint32_t count) {
  ssize_t n = static_cast<ssize_t>(count) * BLOCK;
  if (pwrite(g_card_fd, image.data() + uint64_t{first} * BLOCK, static_cast<size_t>(n), off_t{first} * BLOCK) != n)
    __builtin_trap();
}

// The blocks the camera wrote since the last call, from the card's command trace.
void note_written() {
  sdcard* card = sdcard_in_slot(0);
  bool bytes = sdcard_kind_of(card) == SDCARD_SDSC;
  for (const sdcard_trace_entry& e : sdcard_trace(card))
    if (!e.app && (e.index == 24 || e.index == 25))
      for (uint32_t b = 0; b < e.blocks; b++) g_dirty.insert((bytes ? e.arg / BLOCK : e.arg) + b);
  sdcard_trace_clear(card);
}

// Puts image on the card: only the blocks that differ from what the card holds.
void restore(const std::vector<uint8_t>& image, const std::vector<uint32_t>& diff) {
  note_written();
  for (uint32_t b : diff) g_dirty.insert(b);
  for (uint32_t b : g_dirty) put_blocks(image, b, 1);
  g_dirty.clear();
  g_dirty.insert(diff.begin(), diff.end());
}

std::vector<uint32_t> diff_blocks(const std::vector<uint8_t>& image) {
  std::vector<uint32_t> d;
  for (uint32_t b = 0; b < image.size() / BLOCK; b++)
    if (memcmp(image.data() + uint64_t{b} * BLOCK, g_blank[0].data() + uint64_t{b} * BLOCK, BLOCK) != 0) d.push_back(b);
  return d;
}

std::vector<uint8_t> read_card() {
  note_written();
  std::vector<uint8_t> b(uint64_t{CARD_KB} * 1024);
  if (pread(g_card_fd, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) __builtin_trap();
  return b;
}

// ---- in the camera ----

// The card as the camera finds it after a restart: d: mounted again over the image and the media
// files' database refreshed.
void remount(const std::vector<uint8_t>& image, const std::vector<uint32_t>& diff) {
  scardmgr_umount(SLOT_D);
  restore(image, diff);
  if (scardmgr_mount(SLOT_D) < 0) __builtin_trap();
  // The print-order, database and playlist modules are not built: their refusals (-4, -8, -16) add up.
  int sr = mw_set_root(u"D:");
  if (sr == -1 || sr == -2) __builtin_trap();
  int32_t id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 3);
  if (id < 0) id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 0);
  mw_dmf_cmd(MW_DMF_REFRESH, static_cast<uintptr_t>(id < 0 ? 0 : id), reinterpret_cast<uintptr_t>(u"D:"));
}

std::vector<uint8_t> read_whole(const std::u16string& name) {
  std::vector<uint8_t> b;
  FF_FILE* f = ff_fopen(name.c_str(), u"r");
  if (!f) return b;
  uint8_t buf[4096];
  int64_t n;
  while ((n = ff_fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  ff_fclose(f);
  return b;
}

bool write_whole(const std::u16string& name, const std::vector<uint8_t>& b) {
  ff_remove(name.c_str());
  FF_FILE* f = ff_fopen(name.c_str(), u"w");
  if (!f) return false;
  bool ok = b.empty() || ff_fwrite(b.data(), 1, b.size(), f) == static_cast<int64_t>(b.size());
  return ff_fclose(f) == 0 && ok;
}

// Writes the bytes of now that differ from was (the same size) in place, so the file keeps its
// clusters as the power cut left them.
bool write_changes(const std::u16string& name, const std::vector<uint8_t>& was, const std::vector<uint8_t>& now) {
  FF_FILE* f = nullptr;
  bool ok = true;
  for (size_t i = 0; i < now.size() && ok;) {
    if (now[i] == was[i]) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < now.size() && now[j] != was[j]) j++;
    if (!f) f = ff_fopen(name.c_str(), u"r+");
    ok = f && ff_fseek(f, static_cast<int64_t>(i), 0) == 0 &&
         ff_fwrite(now.data() + i, 1, j - i, f) == static_cast<int64_t>(j - i);
    i = j;
  }
  if (f && ff_fclose(f) != 0) ok = false;
  return ok;
}

// One recording on the card: frames (each type 1 begins a group) as the base describes them, cut when `cut` is not
// 0 and that many frames are on their way: the card image is then taken, as the power cut leaves it.
std::vector<uint8_t> record(const base_spec& s, uint32_t frames, uint32_t cut) {
  char16_t name[64] = {};
  if (dmf_create_file(2, s.ext, name, 64, 0) != 0) broken("no name for the recording");
  iso_producer v, a, g;
  if (!v.make(128 * 1024, 64) || !a.make(32 * 1024, 64) || !g.make(8 * 1024, 32)) __builtin_trap();
  iso_recording m;
  m.setup(name, s.fmt, s.w, s.h, 30000, 1001, 1, GOP_N, 1);
  if (s.fields) m.rec.pic_per_frame = 2;
  m.rec.video_obj = v.ref();
  if (s.sound) {
    m.sound(48000, 2);
    m.rec.audio_obj = a.ref();
  }
  if (s.gps) {
    for (uint32_t k = 0; k < 4; k++) {
      std::string t = "$GPRMC," + std::to_string(100000 + k) + ".00,A";
      g.put(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()), 0, k * 90000);
    }
    g.put_eos();
    m.rec.misc_count = 1;
    m.rec.misc[0].obj = g.ref();
    m.rec.misc[0].handler = 0x67707364;   // 'gpsd'
    m.rec.misc[0].ticks = 90000;
  }
  if (m.open() != 0) broken("the muxer does not open");
  const std::vector<iso_frame>& video = s.fields ? g_fields : g_video;
  uint32_t units = s.fields ? 2 * frames : frames;
  size_t nv = 0, na = 0;
  bool v_end = false, a_end = !s.sound;
  std::vector<uint8_t> image;
  for (int guard = 0; guard < 100000; guard++) {
    while (nv < units && nv < video.size() &&
           v.put(video[nv].bytes.data(), static_cast<uint32_t>(video[nv].bytes.size()), video[nv].type, video[nv].pts))
      nv++;
    if (nv == units && !v_end) v_end = v.put_eos();
    // The sound follows the pictures' time.
    while (s.sound && na < g_audio.size() && g_audio[na].pts <= video[nv ? nv - 1 : 0].pts + 3003 &&
           a.put(g_audio[na].bytes.data(), static_cast<uint32_t>(g_audio[na].bytes.size()), 0, g_audio[na].pts))
      na++;
    if (s.sound && v_end && !a_end) a_end = a.put_eos();
    int r = m.process(1);
    v.release();
    a.release();
    if (cut && m.rec.video_count >= cut) {
      image = read_card();
      break;
    }
    if (r == ISOMUX_ALL_ENDED || (r < 0 && r != ISOMUX_NOT_READY)) break;
  }
  m.close();
  iavobj_delete(v.id);
  iavobj_delete(a.id);
  iavobj_delete(g.id);
  if (cut && image.empty()) __builtin_trap();
  return image;
}

const char16_t* const MEDIA_DIR = u"D:\\DCIM\\100MEDIA\\";

void make_base(int k) {
  const base_spec& s = SPECS[k];
  const std::vector<uint8_t>& blank = g_blank[s.geometry];
  remount(blank, diff_blocks(blank));
  record(s, 15, 0);
  base_card& b = g_bases[k];
  b.image = record(s, 3 * s.cut_frames, s.cut_frames);
  b.diff = diff_blocks(b.image);
  remount(b.image, b.diff);
  std::u16string dir = MEDIA_DIR;
  b.closed = dir + u"FILE0001." + s.ext;
  b.movie = dir + u"FILE0002." + s.ext;
  b.index = dir + u"FILE0002.IDX";
  b.closed_bytes = read_whole(b.closed);
  b.movie_bytes = read_whole(b.movie);
  b.index_bytes = read_whole(b.index);
  uint32_t head = k == AVI_BASE ? AVIMUX_IDX_REGIONS : ISOMUX_REGION_BASE;
  if (b.closed_bytes.empty() || b.movie_bytes.empty() || b.index_bytes.size() < head) __builtin_trap();
}

using fuzz_input::reader;

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    if (at + i < b.size()) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void resize(std::vector<uint8_t>& b, uint32_t want) {
  if (want < b.size())
    b.resize(want);
  else
    b.resize(b.size() + want % (GROW_MAX + 1), 0);
}

uint32_t newest_copy(const std::vector<uint8_t>& idx) {
  isomux_snap_movie_t m[2];
  memcpy(m, idx.data() + ISOMUX_SLOT_MOVIE, sizeof m[0]);
  memcpy(&m[1], idx.data() + ISOMUX_SLOT_MOVIE + ISOMUX_SNAP_MOVIE_BYTES, sizeof m[1]);
  return m[1].seq > m[0].seq ? 1 : 0;
}

// The check words of both snapshot copies, computed again over what the input left.
void seal(std::vector<uint8_t>& idx) {
  if (idx.size() < ISOMUX_REGION_BASE) return;
  for (uint32_t c = 0; c < 2; c++) {
    isomux_snap_movie_t m;
    isomux_snap_inst_t i;
    uint8_t* pm = idx.data() + ISOMUX_SLOT_MOVIE + c * ISOMUX_SNAP_MOVIE_BYTES;
    uint8_t* pi = idx.data() + ISOMUX_SLOT_INST + c * ISOMUX_SNAP_INST_BYTES;
    memcpy(&m, pm, sizeof m);
    memcpy(&i, pi, sizeof i);
    m.check = fmt_isomux_crc32(&m, offsetof(isomux_snap_movie_t, check));
    i.check = fmt_isomux_crc32(&i, offsetof(isomux_snap_inst_t, check));
    memcpy(pm, &m, sizeof m);
    memcpy(pi, &i, sizeof i);
  }
}

// A word of the AVI muxer's saved state: the movie record or the instance.
void avi_state_word(std::vector<uint8_t>& idx, bool inst, uint32_t word, uint32_t v) {
  uint32_t bytes = inst ? static_cast<uint32_t>(offsetof(avimux_instance_t, mem)) : sizeof(mw_movie_info_t);
  size_t at = (inst ? AVIMUX_IDX_INST : AVIMUX_IDX_MOVIE) + 4 * (word % (bytes / 4));
  if (at + 4 <= idx.size()) memcpy(idx.data() + at, &v, 4);
}

// A 32-bit word of a region of the AVI index, at the region the saved instance names.
void avi_entry_word(std::vector<uint8_t>& idx, uint32_t region, uint32_t k, uint32_t v) {
  if (idx.size() < AVIMUX_IDX_REGIONS) return;
  avimux_instance_t x;
  memcpy(&x, idx.data() + AVIMUX_IDX_INST, offsetof(avimux_instance_t, mem));
  uint64_t at = uint64_t{x.region[region % AVI_REGIONS]} + 4ull * k;
  if (at + 4 <= idx.size()) memcpy(idx.data() + at, &v, 4);
}

// The base's two files with the input's damage.
void damage(reader& in, std::vector<uint8_t>& movie, std::vector<uint8_t>& idx, bool avi) {
  while (in.n) {
    uint8_t op = in.u8() % 6;
    switch (op) {
      case 0:
      case 1: {
        std::vector<uint8_t>& f = op == 1 ? movie : idx;
        uint32_t at = in.u32();
        uint32_t len = in.u8();
        if (f.empty()) break;
        at %= f.size();
        for (uint32_t i = 0; i < len; i++) {
          uint8_t v = in.u8();
          if (at + i < f.size()) f[at + i] = v;
        }
        break;
      }
      case 2: {
        uint8_t which = in.u8();
        uint32_t word = in.u16(), v = in.u32();
        bool inst = which & 2;
        if (avi) {
          avi_state_word(idx, inst, word, v);
          break;
        }
        uint32_t words = (inst ? sizeof(isomux_snap_inst_t) : sizeof(isomux_snap_movie_t)) / 4;
        size_t at = (inst ? ISOMUX_SLOT_INST + (which & 1) * ISOMUX_SNAP_INST_BYTES
                          : ISOMUX_SLOT_MOVIE + (which & 1) * ISOMUX_SNAP_MOVIE_BYTES) +
                    4 * (word % words);
        if (at + 4 <= idx.size()) memcpy(idx.data() + at, &v, 4);
        break;
      }
      case 3: {
        uint32_t region = in.u8(), k = in.u16(), v = in.u32();
        if (avi) {
          avi_entry_word(idx, region, k, v);
          break;
        }
        region %= ISO_REGIONS;
        if (idx.size() < ISOMUX_REGION_BASE) break;
        isomux_snap_inst_t i;
        memcpy(&i, idx.data() + ISOMUX_SLOT_INST + newest_copy(idx) * ISOMUX_SNAP_INST_BYTES, sizeof i);
        put_be32(idx, uint64_t{i.region[region]} + 4ull * k, v);
        break;
      }
      case 4: resize(movie, in.u32()); break;
      default: resize(idx, in.u32()); break;
    }
  }
}

bool lays_out(const std::u16string& name, const std::vector<uint8_t>& was, const std::vector<uint8_t>& now) {
  if (now.size() != was.size()) return write_whole(name, now);
  return write_changes(name, was, now);
}

// ---- the judge of a rebuilt file ----

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
constexpr uint32_t tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

struct box {
  uint32_t type;
  uint64_t at, size;   // the payload
};

// The boxes in [from, to); false when one does not fit.
bool children(const std::vector<uint8_t>& f, uint64_t from, uint64_t to, std::vector<box>* out) {
  out->clear();
  for (uint64_t at = from; at < to;) {
    if (to - at < 8) return false;
    uint64_t size = be32(&f[at]), head = 8;
    uint32_t type = be32(&f[at + 4]);
    if (size == 1) {
      if (to - at < 16) return false;
      size = uint64_t{be32(&f[at + 8])} << 32 | be32(&f[at + 12]);
      head = 16;
    } else if (size == 0) {
      size = to - at;
    }
    if (size < head || size > to - at) return false;
    out->push_back({type, at + head, size - head});
    at += size;
  }
  return true;
}

const box* find(const std::vector<box>& bs, uint32_t type) {
  for (const box& b : bs)
    if (b.type == type) return &b;
  return nullptr;
}

// What a player needs of a rebuilt file: top-level boxes that chain to its end, a type box first,
// one movie box and one media data box; in every track a sample table whose tables fit their boxes,
// chunk offsets inside the media data and sync samples naming samples the track has; a sound track
// described as the recording's sound (`sound`, its sample entry's type, or 0 without sound). "" when so.
std::string judge(const std::vector<uint8_t>& f, uint32_t sound) {
  std::vector<box> top, kids, tracks;
  if (!children(f, 0, f.size(), &top)) return "the top-level boxes do not chain to the end of the file";
  int moovs = 0, mdats = 0;
  for (const box& b : top) {
    moovs += b.type == tag("moov");
    mdats += b.type == tag("mdat");
  }
  if (top.empty() || top[0].type != tag("ftyp") || moovs != 1 || mdats != 1) {
    std::string seen;
    for (const box& b : top)
      seen += " " + std::string{char(b.type >> 24), char(b.type >> 16), char(b.type >> 8), char(b.type)} + "@" +
              std::to_string(b.at) + "+" + std::to_string(b.size);
    return "not one ftyp, moov and mdat:" + seen;
  }
  const box* mdat = find(top, tag("mdat"));
  if (!children(f, find(top, tag("moov"))->at, find(top, tag("moov"))->at + find(top, tag("moov"))->size, &tracks))
    return "the movie box's children do not fit";
  int video = 0;
  for (const box& t : tracks) {
    if (t.type != tag("trak")) continue;
    box cur = t;
    uint32_t handler = 0;
    for (uint32_t step : {tag("mdia"), tag("minf"), tag("stbl")}) {
      if (!children(f, cur.at, cur.at + cur.size, &kids) || !find(kids, step))
        return "a track without its sample table";
      const box* hdlr = find(kids, tag("hdlr"));
      if (step == tag("minf") && hdlr && hdlr->size >= 12) handler = be32(&f[hdlr->at + 8]);
      cur = *find(kids, step);
    }
    if (!children(f, cur.at, cur.at + cur.size, &kids)) return "the sample table's boxes do not fit";
    if (handler == tag("soun")) {
      const box* stsd = find(kids, tag("stsd"));
      if (!stsd || stsd->size < 16) return "a sound track without its description";
      if (be32(&f[stsd->at + 12]) != sound) return "a sound track described as another sound than recorded";
    }
    const box* stsz = find(kids, tag("stsz"));
    const box* stco = find(kids, tag("stco"));
    const box* co64 = find(kids, tag("co64"));
    const box* stss = find(kids, tag("stss"));
    if (!stsz || stsz->size < 12 || (!stco && !co64)) return "a sample table without sizes or chunk offsets";
    uint32_t samples = be32(&f[stsz->at + 8]);
    if (be32(&f[stsz->at + 4]) == 0 && stsz->size < 12 + 4ull * samples) return "more sample sizes than the box holds";
    const box* co = stco ? stco : co64;
    uint32_t wide = stco ? 4 : 8;
    if (co->size < 8) return "a chunk offset box too short";
    uint32_t chunks = be32(&f[co->at + 4]);
    if (co->size < 8 + uint64_t{wide} * chunks) return "more chunk offsets than the box holds";
    for (uint32_t k = 0; k < chunks; k++) {
      const uint8_t* e = &f[co->at + 8 + uint64_t{wide} * k];
      uint64_t off = wide == 4 ? be32(e) : uint64_t{be32(e)} << 32 | be32(e + 4);
      if (off < mdat->at || off >= mdat->at + mdat->size)
        return "chunk offset " + std::to_string(off) + " outside the media data [" + std::to_string(mdat->at) + ", " +
               std::to_string(mdat->at + mdat->size) + ")";
    }
    if (stss) {
      video++;
      if (samples == 0) return "a video track without samples";
      uint32_t n = stss->size >= 8 ? be32(&f[stss->at + 4]) : 0;
      if (stss->size < 8 + 4ull * n) return "more sync samples than the box holds";
      for (uint32_t k = 0; k < n; k++) {
        uint32_t s = be32(&f[stss->at + 8 + 4ull * k]);
        if (s < 1 || s > samples) return "a sync sample the track does not have";
      }
    }
  }
  return video == 1 ? "" : "not one video track";
}

uint32_t le32(const uint8_t* p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }

// The chunk with code `code` among the chunks of [from, to) (lists by their list type), or none;
// false when the chunks do not chain to `to`.
bool avi_chunk(const std::vector<uint8_t>& f, uint64_t from, uint64_t to, uint32_t code, box* out) {
  bool found = false;
  for (uint64_t at = from; at < to;) {
    if (to - at < 8) return false;
    uint32_t id = be32(&f[at]), size = le32(&f[at + 4]);
    uint64_t next = at + 8 + size + (size & 1);
    if (next > to && at + 8 + size != to) return false;
    bool list = id == tag("LIST") || id == tag("RIFF");
    if (list && size < 4) return false;
    if (!found && (list ? be32(&f[at + 8]) : id) == code) {
      *out = {code, at + 8 + (list ? 4 : 0), size - (list ? 4 : 0)};
      found = true;
    }
    at = next > to ? to : next;
  }
  if (!found) *out = {0, 0, 0};
  return true;
}

// What a player needs of a rebuilt AVI file: its RIFF parts chain to its end, the header lists and
// "movi" fit, the standard indexes the super indexes name are where they say, with as many entries
// as the header's frames (and the sound's chunks), each naming a chunk inside the media data (the
// "movi" lists), the first video chunk a key frame; sound described as recorded. "" when so.
std::string judge_avi(const std::vector<uint8_t>& f, bool sound) {
  if (f.size() < 12 || be32(&f[0]) != tag("RIFF") || be32(&f[8]) != tag("AVI ")) return "no RIFF AVI header";
  uint64_t first_end = 8ull + le32(&f[4]);
  if (first_end > f.size()) return "the first RIFF runs past the file";
  box hdrl{}, movi{}, avih{}, strl{}, indx{};
  if (!avi_chunk(f, 12, first_end, tag("hdrl"), &hdrl) || !hdrl.size ||
      !avi_chunk(f, 12, first_end, tag("movi"), &movi) || !movi.size)
    return "no hdrl or movi list in the first RIFF";
  // The media data: the first RIFF's "movi" list and those of the AVIX parts.
  std::vector<std::pair<uint64_t, uint64_t>> media{{movi.at, movi.at + movi.size}};
  for (uint64_t at = first_end; at < f.size(); at += 8ull + le32(&f[at + 4])) {
    if (f.size() - at < 24 || be32(&f[at]) != tag("RIFF") || be32(&f[at + 8]) != tag("AVIX") ||
        at + 8 + le32(&f[at + 4]) > f.size() || be32(&f[at + 20]) != tag("movi"))
      return "the RIFF parts do not chain to the end of the file";
    media.push_back({at + 24, at + 8 + le32(&f[at + 4])});
  }
  if (!avi_chunk(f, hdrl.at, hdrl.at + hdrl.size, tag("avih"), &avih) || avih.size < 56) return "no avih";
  uint32_t frames = le32(&f[avih.at + 16]), streams = le32(&f[avih.at + 24]);
  if (frames == 0 || streams != (sound ? 2u : 1u)) return "the main header names no frames or other streams";
  // The stream lists in order: video, then the sound.
  uint64_t at = hdrl.at;
  for (uint32_t st = 0; st < streams; st++) {
    if (!avi_chunk(f, at, hdrl.at + hdrl.size, tag("strl"), &strl) || !strl.size) return "a stream list is missing";
    at = strl.at + strl.size;
    box strh{};
    if (!avi_chunk(f, strl.at, strl.at + strl.size, tag("strh"), &strh) || strh.size < 56 ||
        !avi_chunk(f, strl.at, strl.at + strl.size, tag("indx"), &indx) || indx.size < 40)
      return "a stream list without its header or super index";
    if (be32(&f[strh.at]) != (st == 0 ? tag("vids") : tag("auds"))) return "the streams are not video then sound";
    uint64_t ix = uint64_t{le32(&f[indx.at + 24])} | uint64_t{le32(&f[indx.at + 28])} << 32;
    uint32_t n_expect = st == 0 ? frames : le32(&f[strh.at + 32]);
    if (ix + 32 > f.size() || be32(&f[ix]) != (st == 0 ? tag("ix00") : tag("ix01")))
      return "a standard index is not where its super index says";
    uint32_t n = le32(&f[ix + 12]);
    if (n != n_expect || ix + 32 + 8ull * n > f.size())
      return "a standard index with other entries than its stream has";
    uint64_t base = uint64_t{le32(&f[ix + 20])} | uint64_t{le32(&f[ix + 24])} << 32;
    for (uint32_t k = 0; k < n; k++) {
      uint32_t off = le32(&f[ix + 32 + 8 * k]), size = le32(&f[ix + 36 + 8 * k]);
      if (st == 0 && k == 0 && (size & 0x80000000u)) return "the first video frame is no key frame";
      uint64_t data = base + off, end = data + (size & 0x7FFFFFFFu);
      bool inside = false;
      for (const auto& [from, to] : media) inside = inside || (data >= from + 8 && end <= to);
      if (!inside)
        return "index entry " + std::to_string(k) + " of stream " + std::to_string(st) + " lies outside the media data";
    }
  }
  return "";
}

struct job {
  const uint8_t* data;
  size_t size;
  bool pending;
  int answer;
} g_job;

void run_job() {
  reader in{g_job.data, g_job.size};
  uint8_t head = in.u8();
  int k = head & 4 ? AVI_BASE : head & 3;
  bool avi = k == AVI_BASE;
  base_card& b = g_bases[k];
  remount(b.image, b.diff);
  std::vector<uint8_t> movie = b.movie_bytes, idx = b.index_bytes;
  bool undamaged = in.n == 0;
  damage(in, movie, idx, avi);
  if (!(head & 0x80) && !avi) seal(idx);
  if (!lays_out(b.movie, b.movie_bytes, movie) || !lays_out(b.index, b.index_bytes, idx)) __builtin_trap();
  char16_t name[64] = {};
  g_job.answer = mw_movie_recover(mw_ids.str_fio, name, 64);
  // The harness itself: a recording left as the power cut left it is rebuilt.
  if (undamaged && g_job.answer != 0) broken("the undamaged recording was not rebuilt");
  // What the recovery must not touch: the clip closed before; and a recording it gave up (its index
  // gone) or did not take for one (1: nothing deleted on a doubt) stays as it was.
  if (read_whole(b.closed) != b.closed_bytes) {
    fprintf(stderr, "recover_fuzz: the closed clip changed\n");
    __builtin_trap();
  }
  FF_STAT st;
  bool refused = g_job.answer == -1 && ff_fstat(b.index.c_str(), &st) != 0;
  if ((refused || g_job.answer == 1) && read_whole(b.movie) != movie) {
    fprintf(stderr, "recover_fuzz: the movie changed, but the recovery answered %d\n", g_job.answer);
    __builtin_trap();
  }
  std::vector<uint8_t> after = read_whole(b.movie);
  if (const char* keep = getenv("RECOVER_FUZZ_KEEP")) {
    FILE* f = fopen(keep, "wb");
    if (f) fwrite(after.data(), 1, after.size(), f), fclose(f);
  }
  if (g_job.answer == 0) {
    std::string why = avi ? judge_avi(after, SPECS[k].sound) : judge(after, SPECS[k].sound ? tag("mp4a") : 0);
    if (!why.empty()) broken(("the rebuilt movie is broken: " + why).c_str());
  }
  if (g_job.answer == 1 && read_whole(b.index) != idx) {
    fprintf(stderr, "recover_fuzz: nothing was recovered, but the index changed\n");
    __builtin_trap();
  }
  if (getenv("RECOVER_FUZZ_PRINT")) {
    fprintf(stderr, "recover_fuzz: the recovery answered %d; the movie %zu bytes, %zu after\n", g_job.answer,
            movie.size(), read_whole(b.movie).size());
    for (const std::string& l : drv_prints()) fprintf(stderr, "  | %s\n", l.c_str());
  }
  // The volume as the camera leaves it: at most clusters lost (the power cut loses the chain it was
  // writing), never a chain or a directory broken.
  scardmgr_umount(SLOT_D);
  fsck_result r = run_fsck_file(g_card_path);
  if (!r.clean && !r.only_lost) {
    fprintf(stderr, "recover_fuzz: fsck.fat finds the card damaged:\n%s\n", r.output.c_str());
    __builtin_trap();
  }
}

void first_task(VP_INT) {
  drv_start_camera();
  if (!drv_wait_card(SLOT_D, SCARDMGR_EV_READY, 60000)) __builtin_trap();
  mw_init();
  dcf_root_param_t media{};
  static const uintptr_t k_media[5] = {0, reinterpret_cast<uintptr_t>(u"DCIM"), reinterpret_cast<uintptr_t>(u"MEDIA"),
                                       reinterpret_cast<uintptr_t>(u"FILE"), reinterpret_cast<uintptr_t>(u"SMALL")};
  for (int i = 0; i < 5; i++) media.w[i] = k_media[i];
  QMP_config_dmf(0, 3, &media);
  if (mw_index_setup(0) != 0 || iav_pool_init(0x200000) != 0) __builtin_trap();
  for (int k = 0; k < BASES; k++) make_base(k);
  g_booted = true;
  harness_first_task_never_returns();
  for (;;) {
    if (g_job.pending) {
      board_debug_clear_lines();
      run_job();
      g_job.pending = false;
    }
    hmsg_code_t w = 0;
    while (hmsg_trcv(&w, TMO_POL) == E_OK) continue;   // the editor's result words, unread
    dly_tsk(1);
  }
}

void boot() {
  g_card_path = scratch_dir("recover_fuzz") + "/card.img";
  g_card_fd = open(g_card_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (g_card_fd < 0) __builtin_trap();
  g_blank[0] = blank_image("-F 16 -s 2");
  g_blank[1] = blank_image("-F 16 -s 4");
  put_blocks(g_blank[0], 0, CARD_KB * 2);
  g_dirty.clear();
  g_video = iso_x264_frames(W, H, 160, "keyint=10:min-keyint=10:scenecut=0:bframes=0", nullptr);
  g_fields = iso_field_frames(fmt_paff_stream(FIELDS_W, FIELDS_H, 160, GOP_N, GOP_N));
  g_audio = iso_aac_frames(300, 48000, 2);
  if (g_video.size() != 160 || g_fields.empty() || g_audio.empty()) __builtin_trap();
  sdcard_options so;
  so.create = false;
  if (sdcard_insert(0, g_card_path, SDCARD_SDSC, so) != 0) __builtin_trap();
  drv_boot(first_task);
  for (int ms = 0; !g_booted && ms < 600000; ms += 10) drv_run_ms(10);
  if (!g_booted) __builtin_trap();
}

// The recordings are made before the first input, outside libFuzzer's time limit (they take seconds
// of a loaded host); the replay test, which does not call this, boots at its first input.
bool g_started = false;

}   // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boot();
  g_started = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_started) boot();
  g_started = true;
  g_job = {data, size, true, 0};
  for (uint64_t ms = 0; g_job.pending && ms < JOB_LIMIT_MS; ms++) drv_run_ms(1);
  if (g_job.pending) {
    fprintf(stderr, "recover_fuzz: the recovery did not end within %llu ms\n",
            static_cast<unsigned long long>(JOB_LIMIT_MS));
    __builtin_trap();
  }
  g_job.data = nullptr;
  return 0;
}
