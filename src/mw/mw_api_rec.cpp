// The public interface of the recorders, formats, index files, storage monitor and streams, and the
// recovery of an unfinished movie.
#include "mw_api_rec.h"

#include <cstring>
#include <initializer_list>

#include "mw_monitor.h"
#include "mw_neighbours.h"
#include "mw_system.h"
#include "mw_util.h"
#include "mw_wstr.h"
#include "src/mw/dmf/idx_store.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/fmt.h"
#include "src/mw/recorder/rec_av.h"
#include "src/system/printk.h"

namespace {

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }
// The step through uint32_t keeps a negative id from sign-extending: -1 becomes 0xFFFFFFFF in a
// 64-bit argument, not a word of all ones.
uintptr_t u(int32_t v) { return static_cast<uintptr_t>(static_cast<uint32_t>(v)); }

int32_t rec(mw_cmd_t cmd, int32_t target, uintptr_t arg) { return mw_recorder_func(cmd, u(target), arg); }
// Read anew at each call, so a command sent after a mode switch goes to the recorder that is
// current then. A function that calls this twice relies on no switch happening in between.
int32_t cur() { return mw_cur_recorder; }

// The fourth word of 0xBA00200C and 0xBA00200D: p4's low byte in the low half, its upper half above.
uint32_t pack_p4(uint32_t p4) { return (p4 & 0xFF) | ((p4 >> 16) << 16); }

// Rounds to a multiple of the unit: 20000 with 8192 gives 16384. A unit of 0 returns the value
// unchanged, which keeps the audio division below from dividing by zero when the recorder reports
// a frame size of 0.
uint32_t round_down(uint32_t v, uint32_t unit) { return unit ? v / unit * unit : v; }

// A threshold leaving room for 1.5 s, 0.5 s or 0.2 s of the stream, by the length N (in 100 ms) of
// the memory; with 0.5 s or less there is no room to leave.
uint32_t threshold(uint32_t per_s, uint32_t n) {
  // The room left shrinks with the memory: at n = 40 (4 s) and 1,000,000 bytes a second the
  // threshold is 1,000,000 * 25 / 10 = 2,500,000, that is 1.5 s below the full 4,000,000. The
  // bounds also keep the unsigned subtractions from going below zero.
  if (n > 30) return per_s * (n - 15) / 10;
  if (n > 20) return per_s * (n - 5) / 10;
  if (n > 5) return per_s * (n - 2) / 10;
  printk("IAV memory size is too small , < 500ms");
  return per_s * n / 10;
}

// Asks the movie recorder for its rates and memory sizes, lets mw_rec_divide_memory share the
// memory out, and sends one 0xBA002061 per resulting record. Then the four caller's words go to
// both the movie and the pccam recorder. The answers to these sends are not looked at, so the
// result is 0 in every case.
int32_t setup_iav_memory(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, bool second) {
  int32_t movie = mw_rec_movie();
  mw_rec_mem_inputs in{};
  for (int i = 0; i < 2; i++) {
    in.extra_enabled[i] = static_cast<uint32_t>(rec(0xBA002089, movie, static_cast<uintptr_t>(i))) & 0xFF;
    in.extra_period_ms[i] = static_cast<uint32_t>(rec(0xBA00208A, movie, static_cast<uintptr_t>(i)));
    in.extra_frame_bytes[i] = static_cast<uint32_t>(rec(0xBA00208E, movie, static_cast<uintptr_t>(i)));
  }
  in.audio_fps = static_cast<uint32_t>(rec(0xBA002065, movie, 0));
  in.audio_frame_bytes = static_cast<uint32_t>(rec(0xBA002066, movie, 0));
  in.bits_bytes = static_cast<uint32_t>(rec(0xBA002060, movie, 0));
  // The second form holds back 500,000 bytes before dividing. The comparison matters because the
  // value is unsigned: 400,000 must become 0 and not wrap to a huge size.
  if (second) in.bits_bytes = in.bits_bytes > 500000 ? in.bits_bytes - 500000 : 0;
  in.desc_bytes = static_cast<uint32_t>(rec(0xBA002063, movie, 0));
  in.video_fps = static_cast<uint32_t>(rec(0xBA002067, movie, 0));
  // The video bit rate is the caller's second argument, not something the recorder is asked for.
  // It must be in bits a second, as the division turns it into bytes with / 8.
  in.video_bps = p2;
  mw_rec_mem_t out[4];
  int n = 0;
  mw_rec_divide_memory(in, out, &n);
  for (int i = 0; i < n; i++) rec(0xBA002061, movie, p(&out[i]));
  uint32_t r[4] = {p1, p2, p3, pack_p4(p4)};
  mw_cmd_t cmd = second ? 0xBA00200D : 0xBA00200C;
  rec(cmd, movie, p(r));
  rec(cmd, mw_rec_pccam(), p(r));
  return 0;
}

// The still memory record from the current recorder's sizes; false when one is unknown.
bool still_memory(mw_rec_mem_t* m) {
  // Both sizes come from the current recorder, where -1 means unknown. They are rounded down to
  // whole units, so 100,000 bytes of the first become 98,304 (12 * 8192), and the same figure
  // serves as both size and threshold.
  int32_t C = rec(0xBA002060, cur(), 0), D = rec(0xBA002063, cur(), 0);
  if (C == -1 || D == -1) return false;
  auto c = round_down(static_cast<uint32_t>(C), 8192);
  *m = {3, c, c, round_down(static_cast<uint32_t>(D), 1024), 0, 2, 0};
  // Sending the record is part of this function's work, so callers need not send it again. The
  // comma drops the recorder's answer: true means that both sizes were known, not that the record
  // was accepted.
  return rec(0xBA002061, cur(), p(m)), true;
}

// Every format parameter travels as {0, parameter, value} to one format instance. The value may
// itself be an address, which is why it is pointer-sized.
int32_t fmt_param(int32_t instance, uint32_t param, uintptr_t value) {
  uintptr_t r[3] = {0, param, value};
  return mw_format_func(MW_FMT_SET_PARAM, u(instance), p(r));
}

// A mux format record {kind, instance, 0, extension} then its stream record, to all recorders.
struct mux_rec {
  uintptr_t kind, instance, zero;
  const char16_t* ext;
};
// A write_stream of -2 means no stream record: the answer is then the one to the format record.
// Otherwise the format's answer is dropped and the stream's is returned. The format record goes
// first in both cases.
int32_t send_mux(uint32_t kind, int32_t instance, const char16_t* ext, int32_t write_stream, int32_t target) {
  mux_rec m{kind, u(instance), 0, ext};
  int32_t r = rec(0xBA002015, target, p(&m));
  if (write_stream == -2) return r;
  uintptr_t s[4] = {kind, u(write_stream), 0, u(mw_ids.str_fio)};
  return rec(0xBA002020, target, p(s));
}

// The position in this table is the index callers pass, so entries may not be moved or removed,
// and a longer table needs the limit of 66 raised in both functions that check it. Entry 54 is all
// zeros yet passes that check, and entries 3 and 30 are equal, so a configuration cannot be traced
// back to one index.
const mw_rec_encode_config_t k_encode_configs[67] = {
    {1920, 1080, 1, 0, 3},  {1920, 1080, 2, 0, 0},  {1920, 1080, 1, 0, 1},  {1920, 1080, 1, 0, 15},
    {1440, 1080, 1, 0, 3},  {1440, 1080, 2, 0, 0},  {1440, 1080, 1, 0, 1},  {960, 540, 1, 0, 3},
    {960, 540, 2, 0, 0},    {960, 540, 1, 0, 1},    {1280, 720, 1, 0, 3},   {1280, 720, 1, 0, 1},
    {720, 480, 1, 0, 3},    {720, 480, 1, 0, 1},    {720, 480, 2, 0, 0},    {848, 480, 1, 0, 3},
    {848, 480, 1, 0, 1},    {640, 480, 1, 0, 3},    {640, 480, 1, 0, 1},    {640, 360, 1, 0, 3},
    {640, 360, 1, 0, 1},    {432, 240, 1, 0, 3},    {432, 240, 1, 0, 1},    {320, 240, 1, 0, 3},
    {320, 240, 1, 0, 1},    {352, 240, 1, 0, 3},    {352, 240, 1, 0, 1},    {1920, 1080, 1, 0, 50},
    {1920, 1080, 2, 0, 25}, {1920, 1080, 1, 0, 25}, {1920, 1080, 1, 0, 15}, {1440, 1080, 1, 0, 50},
    {1440, 1080, 2, 0, 25}, {1440, 1080, 1, 0, 25}, {960, 540, 1, 0, 50},   {960, 540, 2, 0, 25},
    {960, 540, 1, 0, 25},   {1280, 720, 1, 0, 50},  {1280, 720, 1, 0, 25},  {720, 576, 1, 0, 50},
    {720, 576, 1, 0, 25},   {720, 576, 2, 0, 25},   {848, 480, 1, 0, 50},   {848, 480, 1, 0, 25},
    {640, 480, 1, 0, 50},   {640, 480, 1, 0, 25},   {640, 360, 1, 0, 50},   {640, 360, 1, 0, 25},
    {432, 240, 1, 0, 50},   {432, 240, 1, 0, 25},   {320, 240, 1, 0, 50},   {320, 240, 1, 0, 25},
    {352, 288, 1, 0, 50},   {352, 288, 1, 0, 25},   {0, 0, 0, 0, 0},        {320, 240, 1, 0, 120},
    {320, 240, 1, 0, 180},  {320, 240, 1, 0, 240},  {320, 240, 1, 0, 300},  {432, 240, 1, 0, 120},
    {432, 240, 1, 0, 180},  {432, 240, 1, 0, 240},  {432, 240, 1, 0, 300},  {1440, 810, 1, 0, 1},
    {1440, 810, 1, 0, 25},  {1280, 960, 1, 0, 1},   {1280, 960, 1, 0, 25},
};

// ---- recovery ----

constexpr uint32_t BLOCK = 1536;
// A byte offset into the block, while NAME_UNITS counts 16-bit units. The whole name field must
// lie within the block: (1536 - 40) / 2 leaves space for at most 748 units.
constexpr uint32_t NAME_AT = 40;
constexpr int NAME_UNITS = FMT_URL_UNITS;

// What read_index hands back. A non-zero block belongs to the caller, who must give it to
// release(). The id is the index number when there is a block, and the allocation's error code
// when there is none.
struct index_read {
  uintptr_t block;   // 0: no memory
  int32_t id;
};

// The folder part of a path (up to its last '\'), compared without case.
bool same_folder(const char16_t* a, const char16_t* b) {
  // The lengths are compared before the text, so a subfolder does not match its parent: for
  // "A:\MOVIE\X.MOV" the folder part is 8 units, and any other name must have its last separator
  // at the same place. A path without a separator matches nothing.
  const char16_t* sa = mw_wstr_rchr(a, u'\\');
  const char16_t* sb = mw_wstr_rchr(b, u'\\');
  if (!sa || !sb || sa - a != sb - b) return false;
  return mw_wstr_ncasecmp(a, b, static_cast<int32_t>(sa - a)) == 0;
}

// These numbers are the ones QMP_rec_set_mux_format takes for MOV, MP4, AVI, TS and MTS.
// stored_name refuses any other type, so a still or sound file named in the index is neither
// repaired nor deleted.
bool is_movie_type(int32_t type) { return type == 2 || type == 3 || type == 0x19 || type == 0x1000 || type == 0x1002; }

// Reads the first 1,536 bytes of the movie recorder's index into a block from pool 1. With the
// temporary index (a file beside the movie), the index opened is the last movie's, found by the
// media-file manager.
// With 'keep' the index stays on the card after the read (the repair that follows rebuilds the movie
// from it); otherwise its close deletes it with the movie it served.
index_read read_index(const char* who, uint32_t cmd_word, char16_t* last_movie, bool keep) {
  index_read out{0, -1};
  mw_mpl_req req{0, MW_MPL_PLAIN, BLOCK};
  int r = QMP_system_cmd(0xB0000011, 1, p(&req));
  if (r != 0) {
    // Only this failure returns without a block. The message is sent from here, so movie_recover
    // can simply return and its caller still gets a report.
    printk("%s(): Cannot get HEAP for r_movie", who);
    mw_hmsg_send(0x40090001);
    out.id = r;
    return out;
  }
  out.block = req.addr;
  // The zeros are what later failures rest on: if there is no index, no context or no file to
  // read, the block comes back with an empty name field and stored_name finds nothing.
  memset(reinterpret_cast<void*>(out.block), 0, BLOCK);
  // The index the movie recorder uses; a recorder that cannot say leaves the first one registered
  // (the one QMP_rec_set_index_type gave it).
  int32_t answer = rec(0xBA002082, mw_rec_movie(), 0);
  // Only the low byte of the answer is the index number, and -1 is tested first since its low byte
  // would read as 255.
  int32_t i = answer == -1 ? 0 : answer & 0xFF;
  out.id = i;
  const mw_index_ops_t* ops = nullptr;
  if (mw_index_func(0xB4000002, u(i), p(&ops)) != 0 || !ops) return out;
  ctx_index_t* ctx = mw_index_get_context();
  if (!ctx) return out;
  // Emptied before the search, so that a search that finds nothing leaves an empty string, which
  // the tests here and in stored_name read as "no last movie".
  last_movie[0] = 0;
  QMP_dmf_get_last_file(2, last_movie, NAME_UNITS);
  char16_t idx[NAME_UNITS] = {};
  const char16_t* name = nullptr;
  // Only the temporary index needs a file name, derived from the last movie's. When no such file
  // is found the name stays null and the whole open, read and close sequence is skipped. The other
  // index kinds are opened with a null name.
  if (ops == &idx_temp_rec) {
    if (last_movie[0] && dmf_check_tmp_file(idx, NAME_UNITS, last_movie) == 0 && idx[0]) name = idx;
  }
  if (ops != &idx_temp_rec || name) {
    if (ops->open) ops->open(ctx, name, static_cast<uint32_t>(-2));
    if (ops->read && ctx->instance) ops->read(ctx, 0, BLOCK, reinterpret_cast<void*>(out.block));
    // The index number goes along only when the caller passed 0xB4000008 as its word, as
    // movie_recover does; the deletion passes 0 and sends 0. Unlike the read and the close, this
    // does not depend on the open having produced an instance.
    if (ops->func) ops->func(0xB4000008, cmd_word == 0xB4000008 ? u(i) : 0);
    // Must come before the close, since it is the close that deletes the index.
    if (keep && ops->set && ctx->instance) ops->set(ctx, MW_INDEX_KEEP_STORE, 1);
    if (ops->close && ctx->instance) ops->close(ctx);
  }
  mw_index_rel_context(ctx);
  return out;
}

// The unfinished movie's name from the recovery information: only when it ends within its field,
// is a movie's name, and lies in the movie folder, since the name decides which clip is repaired or
// deleted.
const char16_t* stored_name(uintptr_t block, const char16_t* last_movie) {
  auto* name = reinterpret_cast<const char16_t*>(block + NAME_AT);
  int n = 0;
  while (n < NAME_UNITS && name[n]) n++;
  // This test has to stay first. A full field has no terminator and must not reach the functions
  // below that walk the string. An empty one also covers the early exits of read_index, after
  // which last_movie was never filled and may not be looked at.
  if (n == 0 || n == NAME_UNITS) return nullptr;
  if (!is_movie_type(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(name)))) return nullptr;
  if (!last_movie[0] || !same_folder(name, last_movie)) return nullptr;
  // The result points into the block, so it is valid only until release().
  return name;
}

// Accepts 0 for "no block". The 1 is the same pool number read_index allocates from, and the two
// must agree.
void release(uintptr_t block) {
  if (block) QMP_system_cmd(0xB0000012, 1, block);
}

}   // namespace

// Shares the memory by time, not by size: n is how many tenths of a second fit at the combined
// byte rate, and each stream gets n tenths of its own. With 16,000,000 bit/s of video, 50 audio
// frames of 640 bytes and 10,160,000 bytes, the rate is 2,032,000 and n is 50. Video then gets
// 10,000,000 rounded down to 9,994,240 with a threshold of 7,000,000, and audio gets 160,000 with
// 112,000.
uint32_t mw_rec_divide_memory(const mw_rec_mem_inputs& in, mw_rec_mem_t out[4], int* count) {
  bool enabled[2];
  uint32_t rate = in.video_bps / 8 + in.audio_fps * in.audio_frame_bytes;
  uint32_t v = in.video_bps / 8, a = in.audio_fps * in.audio_frame_bytes, per_s = in.video_fps + in.audio_fps;
  for (int i = 0; i < 2; i++) {
    // An extra stream without a frame period has no frames to give room to.
    enabled[i] = (in.extra_enabled[i] & 0xFF) && in.extra_period_ms[i] != 0;
    if (!enabled[i]) continue;
    // The division gives whole frames a second: a period of 33 ms counts as 30. The same rounding
    // is used when the stream's record is built below, so the shares match the rate they were
    // computed from.
    rate += 1000 / in.extra_period_ms[i] * in.extra_frame_bytes[i];
    per_s += 1000 / in.extra_period_ms[i];
  }
  // The product is 32 bits wide, so the memory must stay below about 429 million bytes. Without
  // any rate n is 0, and the video and audio shares are empty.
  uint32_t n = rate ? 10 * in.bits_bytes / rate : 0;
  // F is the number of seconds of descriptors that fit, at 16 bytes for each frame of every
  // stream: 76,800 bytes at 80 frames a second give 76,800 / 1,280 = 60, which is also the upper
  // limit.
  uint32_t F = per_s ? in.desc_bytes / (16 * per_s) : 0;
  if (F > 60) F = 60;
  uint32_t E = in.video_fps, A = in.audio_fps;
  int k = 0;
  // F is unsigned, so F - 1 is formed only when F is not 0; otherwise it would wrap.
  out[k++] = {
      0, round_down(v * n / 10, 8192), threshold(v, n), round_down(E * F * 16, 8192), F ? (F - 1) * E * 16 : 0, 3, 0};
  out[k++] = {2, round_down(a * n / 10, in.audio_frame_bytes), threshold(a, n), A * F * 16, F ? (F - 1) * A * 16 : 0, 1,
              0};
  for (uint32_t i = 0; i < 2; i++) {
    if (!enabled[i]) continue;
    uint32_t fps = 1000 / in.extra_period_ms[i];
    // One unit is added before rounding down, so an extra stream gets at least what it needs:
    // 150,000 bytes become 158,192 and then 155,648. A period above 1000 ms gives 0 frames a
    // second, and the stream still receives 8192 and 1024 bytes.
    out[k++] = {4, round_down(fps * in.extra_frame_bytes[i] * n / 10 + 8192, 8192),
                0, round_down(F * fps * 16 + 1024, 1024),
                0, 0,
                i};
  }
  *count = k;
  // At most two fixed and two extra records are written, which is why the caller's array has four
  // places. The result is the time that fits, in tenths of a second.
  return n;
}

// The places in rec_sm are fixed: movie 0, sound 1, pccam 2, photo 3. Whatever fills the table
// must keep this order, as the commands below choose their recorder by it.
int32_t mw_rec_movie() { return mw_ids.rec_sm[0]; }
int32_t mw_rec_sound() { return mw_ids.rec_sm[1]; }
int32_t mw_rec_pccam() { return mw_ids.rec_sm[2]; }
int32_t mw_rec_photo() { return mw_ids.rec_sm[3]; }

// The digits are pasted onto 0xBA002, so cmd054 sends 0xBA002054. The target is an expression
// evaluated inside the generated function, which lets cur() and the recorder ids be looked up at
// call time.
#define MW_REC_DEF_P1(n, target) \
  int32_t QMP_rec_cmd##n(uint32_t p1) { return rec(0xBA002##n, target, p1); }
#define MW_REC_DEF_0(n, target) \
  int32_t QMP_rec_cmd##n() { return rec(0xBA002##n, target, 0); }
#define MW_REC_DEF_P2(n, target)                     \
  int32_t QMP_rec_cmd##n(uint32_t p1, uint32_t p2) { \
    uint32_t r[2] = {p1, p2};                        \
    return rec(0xBA002##n, target, p(r));            \
  }
#define MW_CUR_P1(n) MW_REC_DEF_P1(n, cur())
#define MW_CUR_0(n) MW_REC_DEF_0(n, cur())
#define MW_CUR_P2(n) MW_REC_DEF_P2(n, cur())
#define MW_MOVIE_P1(n) MW_REC_DEF_P1(n, mw_rec_movie())
#define MW_MOVIE_0(n) MW_REC_DEF_0(n, mw_rec_movie())
#define MW_PCCAM_P1(n) MW_REC_DEF_P1(n, mw_rec_pccam())
#define MW_PCCAM_0(n) MW_REC_DEF_0(n, mw_rec_pccam())
#define MW_ALL_P1(n) MW_REC_DEF_P1(n, MW_REC_ALL)
// The list a number stands in decides both its recorder and the form of its argument, so moving a
// number to another list changes where its command goes.
MW_REC_CUR_P1(MW_CUR_P1)
MW_REC_CUR_0(MW_CUR_0)
MW_REC_CUR_P2(MW_CUR_P2)
MW_REC_MOVIE_P1(MW_MOVIE_P1)
MW_REC_MOVIE_0(MW_MOVIE_0)
MW_REC_PCCAM_0(MW_PCCAM_0)
MW_REC_PCCAM_P1(MW_PCCAM_P1)
MW_REC_ALL_P1(MW_ALL_P1)

int32_t QMP_rec_wait_flags(uint32_t p1) { return rec(0xBA00200F, mw_rec_movie(), p1); }
int32_t QMP_rec_cmd016(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
  uint32_t r[4] = {p1, p2, p3, p4};
  return rec(0xBA002016, mw_rec_movie(), p(r));
}
int32_t QMP_rec_cmd092(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
  uint32_t r[4] = {p1, p2, p3, p4};
  return rec(0xBA002092, mw_rec_movie(), p(r));
}
int32_t QMP_rec_cmd08f(uint32_t p1, uint32_t p2) {
  uint32_t r[2] = {p1, p2};
  return rec(0xBA00208F, mw_rec_movie(), p(r));
}
int32_t QMP_rec_cmd083(uint32_t p1) { return rec(0xBA002083, mw_rec_sound(), p1); }
int32_t QMP_rec_sound_cmd016(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
  uint32_t r[4] = {p1, p2, p3, p4};
  return rec(0xBA002016, mw_rec_sound(), p(r));
}
int32_t QMP_rec_cmd054(uint32_t p1, uint32_t p2) {
  uint32_t r[2] = {p1, p2};
  return rec(0xBA002054, MW_REC_ALL, p(r));
}
int32_t QMP_rec_cmd00e(uint8_t p1, uint8_t p2, uint8_t p3) {
  uint8_t r[3] = {p1, p2, p3};
  return rec(0xBA00200E, mw_rec_movie(), p(r));
}
int32_t QMP_rec_cmd01e(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4) {
  uint8_t r[5] = {p1, p2, p3, p4, 0};
  return rec(0xBA00201E, cur(), p(r));
}
int32_t QMP_rec_cmd029(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5, uint8_t p6) {
  uint8_t r[6] = {p1, p2, p3, p4, p5, p6};
  return rec(0xBA002029, cur(), p(r));
}
int32_t QMP_rec_cmd03b(uint16_t p1, uint16_t p2) {
  uint16_t r[2] = {p1, p2};
  return rec(0xBA00203B, cur(), p(r));
}
int32_t QMP_rec_cmd050(uint32_t p1, uint16_t p2, uint16_t p3) {
  struct {
    uint32_t a;
    uint16_t b, c;
  } r{p1, p2, p3};
  return rec(0xBA002050, mw_rec_pccam(), p(&r));
}
// For 0xBA000005 the parameter number takes the place of the recorder id, so these settings
// address no particular recorder.
int32_t QMP_rec_set_param007(uint32_t p1) { return mw_recorder_func(0xBA000005, 0xBA008007, p1); }
int32_t QMP_rec_set_param00d() { return mw_recorder_func(0xBA000005, 0xBA00800D, 1); }
int32_t QMP_rec_set_param012(uint32_t p1) { return mw_recorder_func(0xBA000005, 0xBA008012, p1); }
int32_t QMP_rec_cmd006(uint32_t p1, uint32_t p2, uint32_t p3) {
  mw_recorder_func(0xBA000005, 0xBA008004, p1);
  uint32_t r[2] = {p2, p3};
  return rec(0xBA002006, cur(), p(r));
}

int32_t QMP_rec_setup_iav_memory(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
  return setup_iav_memory(p1, p2, p3, p4, false);
}
int32_t QMP_rec_setup_iav_memory2(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
  return setup_iav_memory(p1, p2, p3, p4, true);
}

// The last two arguments are ignored. If a size is unknown, nothing is sent to the sensor image
// manager and no 0xBA002010 goes out. Otherwise the memory record goes first, and the answer
// returned is the sensor image manager's.
int32_t QMP_rec_setup_photo_memory(uint32_t p1, uint32_t, uint32_t) {
  mw_rec_mem_t m;
  if (!still_memory(&m)) return -1;
  rec(0xBA002010, cur(), p1);
  return mw_sensorimg_func(0xB6000901, p1, 0);
}
int32_t QMP_rec_set_still_memory(uint32_t p1) {
  mw_rec_mem_t m;
  if (!still_memory(&m)) return -1;
  return rec(0xBA002002, MW_REC_ALL, p1);
}
int32_t QMP_rec_cmd01c(const uint32_t* p1) {
  mw_rec_mem_t m;
  if (!p1 || !still_memory(&m)) return -1;
  return rec(0xBA00201C, cur(), p(p1));
}

// Picks a format instance and file extension, asks the movie recorder with 0xBA00207C whether it
// can take it, then sends the choice to all recorders, followed by the formats for stills. The
// pccam and sound formats leave early, since they concern a single recorder.
int32_t QMP_rec_set_mux_format(uint32_t kind, uint32_t format) {
  mw_recorder_func(0xBA000005, 0xBA00800F, 1);
  mw_recorder_func(0xBA000005, 0xBA008010, 1);
  int32_t movie = mw_rec_movie(), aio = mw_ids.str_aio, fio = mw_ids.str_fio;
  int32_t instance = -1, answer = 0;
  const char16_t* ext = nullptr;
  switch (format) {
    case 1:
      mw_recorder_func(0xBA000005, 0xBA00800F, 3);
      mw_recorder_func(0xBA000005, 0xBA008010, 3);
      instance = mw_ids.fmt_mux1, ext = u"MP4", answer = rec(0xBA00207C, movie, 1);
      break;
    case 2: instance = mw_ids.fmt_mov_mux, ext = u"MOV", answer = rec(0xBA00207C, movie, 0); break;
    case 3: instance = mw_ids.fmt_mp4_mux, ext = u"MP4", answer = rec(0xBA00207C, movie, 0); break;
    case 0x19: instance = mw_ids.fmt_avi_mux, ext = u"AVI", answer = rec(0xBA00207C, movie, 0); break;
    case 0x1000: instance = mw_ids.fmt_ts_mux, ext = u"TS", answer = rec(0xBA00207C, movie, 0); break;
    case 0x1002: instance = mw_ids.fmt_mts_mux, ext = u"MTS", answer = rec(0xBA00207C, movie, 0); break;
    // For kind 2 the JPG format is first sent without a stream, and an answer of -1 ends the call
    // below. Other kinds go on with instance 0 and no extension.
    case 5:
      if (kind == 2) answer = send_mux(2, mw_ids.fmt_exif_mux, u"JPG", -2, MW_REC_ALL);
      instance = 0, ext = kind == 2 ? u"JPG" : nullptr;
      break;
    case 0xF:
    case 0x2001: {
      rec(0xBA00207C, mw_rec_pccam(), 0);
      mux_rec m{kind, u(format == 0xF ? mw_ids.fmt_pccam : mw_ids.fmt_pccam2), 0, u"EXT"};
      return rec(0xBA002015, mw_rec_pccam(), p(&m));
    }
    case 0x2002: {
      mux_rec m{kind, u(mw_ids.fmt_pccam), 0, u"EXT"};
      return rec(0xBA002015, movie, p(&m));
    }
    case 8:
    case 10:
    case 0x16: {
      if (format == 8 && kind == 1) {
        mux_rec m{kind, u(mw_ids.fmt_plain), 0, u"RAW"};
        return rec(0xBA002015, mw_rec_pccam(), p(&m));
      }
      // Format 8 acts only on kind 1 (pccam, "RAW") and kind 5 (sound, "AAC"); for other kinds
      // nothing more is sent and the answer is 0. Formats 10 and 0x16 skip both tests and reach
      // the sound recorder with any kind.
      if (format == 8 && kind != 5) return 0;
      uintptr_t s[4] = {kind, u(aio), 0, 0};
      rec(0xBA002020, mw_rec_sound(), p(s));
      int32_t writer = format == 0x16 ? mw_ids.fmt_wav : format == 8 ? mw_ids.fmt_aac : mw_ids.fmt_plain;
      mux_rec m{kind, u(writer), 0, format == 0x16 ? u"WAV" : u"AAC"};
      return rec(0xBA002015, mw_rec_sound(), p(&m));
    }
    default: printk("Recorder no support this mux_format"); return -1;
  }
  if (answer == -1) {
    printk("Recorder no support this mux_format");
    return -1;
  }
  int32_t r = send_mux(kind, instance, ext, aio, MW_REC_ALL);
  struct still {
    uint32_t kind;
    int32_t instance;
    const char16_t* ext;
    int32_t stream;
  };
  // Sent after the main format whatever the kind. Only the entry for kind 8 depends on the format:
  // "TDT" for 0x1002, "THM" otherwise. The function returns the answer to the last entry, so the
  // order decides which answer the caller sees.
  const still stills[] = {
      {2, mw_ids.fmt_exif_mux, u"JPG", aio},
      {7, mw_ids.fmt_plain, u"JPG", fio},
      {8, format == 0x1002 ? mw_ids.fmt_tdt : mw_ids.fmt_exif_mux, format == 0x1002 ? u"TDT" : u"THM", fio},
      {4, mw_ids.fmt_plain, u"JPG", fio},
      {9, mw_ids.fmt_exif_mux, u"JPG", fio},
      {6, mw_ids.fmt_exif_mux, u"JPG", aio},
  };
  for (const still& s : stills) r = send_mux(s.kind, s.instance, s.ext, s.stream, MW_REC_ALL);
  return r;
}

int32_t QMP_rec_set_still_mux(uint32_t which) {
  return which == 0 ? send_mux(7, mw_ids.fmt_plain, u"JPG", mw_ids.str_fio, MW_REC_ALL)
                    : send_mux(7, mw_ids.fmt_exif_mux, u"JPG", mw_ids.str_aio, MW_REC_ALL);
}

// Selector 6 or 8 gives the pccam recorder its stream, and any other value gives it 0. Selector 9
// does that too, and then gives the movie recorder the str_ext stream.
int32_t QMP_rec_set_streams(uint32_t p1, uint32_t which) {
  uintptr_t s[4] = {p1, which == 6 ? u(mw_ids.str_pccam) : which == 8 ? u(mw_ids.str_usbmjpeg) : 0, 0, 0};
  rec(0xBA002020, mw_rec_pccam(), p(s));
  if (which == 9) {
    uintptr_t e[4] = {p1, u(mw_ids.str_ext), 0, 0};
    rec(0xBA002020, mw_rec_movie(), p(e));
  }
  return 0;
}

// The recorder takes 0xBA00201B as its pause (whose answer is this record's address): the time is
// read from the movie recorder's time record instead, so that asking for it never pauses a
// recording.
int32_t QMP_rec_get_time_ms(uint64_t* out) {
  // The record counts 90 ticks to the millisecond, so 900,000 becomes 10,000 ms. Without a record
  // the result is -1 and the output is left untouched.
  const uint64_t* t = rec_av_time_record();
  if (!out || !t) return -1;
  *out = *t / 90;
  return 0;
}

int32_t QMP_rec_set_thumbnail(uint32_t mode) {
  int32_t movie = mw_rec_movie();
  if (mode != 0) {
    int32_t f = rec(0xBA002068, movie, 1), r = rec(0xBA00206A, movie, 0);
    uint32_t R[4];
    // The first test is needed because -1 can stand for both an unset id and a refused question:
    // without it the two would compare equal and select the MTS sizes.
    bool ts = mw_ids.fmt_mts_mux >= 0 && f == mw_ids.fmt_mts_mux;
    const uint32_t wide[4] = {416, 240, 240, 55}, ts_std[4] = {320, 240, 240, 55}, r2[4] = {160, 120, 90, 95},
                   r3[4] = {160, 120, 106, 95}, std4[4] = {160, 120, 120, 95};
    memcpy(R, ts ? (r == 2 ? wide : ts_std) : (r == 2 ? r2 : r == 3 ? r3 : std4), sizeof R);
    rec(0xBA002069, movie, p(R));
  }
  uint32_t value = mode == 2 ? 0x2000 : 0;
  fmt_param(mw_ids.fmt_mp4_mux, 0xB300801E, value);
  fmt_param(mw_ids.fmt_avi_mux, 0xB300801E, value);
  rec(0xBA002040, movie, mode == 2 ? 2 : mode);
  return 0;
}

int32_t QMP_rec_set_encode_config(uint8_t p1, uint8_t p2, uint32_t index) {
  if (index > 66) {
    printk("No such encode config %d", static_cast<int>(index));
    return -1;
  }
  const mw_rec_encode_config_t& e = k_encode_configs[index];
  // The record is laid out by hand: p1 and p2, two zero bytes, width at 4, height at 6, scan at 8,
  // a zero, and the rate code at 10. Index 10 gives 1280, 720, 1 and 3 in these places.
  uint8_t r[12] = {p1, p2, 0, 0};
  memcpy(r + 4, &e.width, 2);
  memcpy(r + 6, &e.height, 2);
  r[8] = e.scan;
  r[9] = 0;
  memcpy(r + 10, &e.rate_code, 2);
  return rec(0xBA002077, cur(), p(r));
}

int32_t QMP_rec_get_encode_config(uint32_t index, mw_rec_encode_config_t* out) {
  if (index > 66) {
    printk("No such encode config %d", static_cast<int>(index));
    return -1;
  }
  if (out) *out = k_encode_configs[index];
  return 0;
}

int32_t QMP_rec_set_index_type(int type) { return mw_index_setup(type); }

int32_t QMP_rec_cmd085_all(uint32_t p1) {
  // All three recorders are told before any answer is checked, so one failure does not keep the
  // command from the others.
  int32_t a = rec(0xBA002085, mw_rec_movie(), p1), b = rec(0xBA002085, mw_rec_pccam(), p1),
          c = rec(0xBA002085, mw_rec_photo(), p1);
  return a < 0 || b < 0 || c < 0 ? -1 : 0;
}
int32_t QMP_rec_cmd053_both(uint32_t p1) {
  rec(0xBA002053, mw_rec_movie(), p1);
  return rec(0xBA002053, mw_rec_photo(), p1);
}

int32_t QMP_fmt_set_isomux_c(uint32_t p1) {
  fmt_param(mw_ids.fmt_mp4_mux, 0xB300800C, p1);
  return fmt_param(mw_ids.fmt_avi_mux, 0xB300800C, p1);
}
int32_t QMP_fmt_set_isomux_08(uint32_t p1) { return fmt_param(mw_ids.fmt_mov_mux, 0xB3008008, p1); }
int32_t QMP_fmt_set_isomux_0a(uint32_t p1) { return fmt_param(mw_ids.fmt_mp4_mux, 0xB300800A, p1); }
int32_t QMP_fmt_set_13(uint32_t p1) {
  fmt_param(mw_ids.fmt_avi_mux, 0xB3008013, p1);
  return fmt_param(mw_ids.fmt_iso_demux, 0xB3008013, p1);
}
int32_t QMP_fmt_set_avi_15_17(uint32_t p1, uint32_t p2) {
  fmt_param(mw_ids.fmt_avi_mux, 0xB3008015, p1);
  return fmt_param(mw_ids.fmt_avi_mux, 0xB3008017, p2);
}

// Parameters whose value is the address of a small record: the record lives in the caller's frame
// for the time of the call, as the format copies what it keeps.
int32_t fmt_rec(int32_t instance, uint32_t param, std::initializer_list<uint32_t> words) {
  // The record has three words, so the list may hold no more. With two words the third stays 0.
  uint32_t r[3] = {};
  size_t i = 0;
  for (uint32_t w : words) r[i++] = w;
  return fmt_param(instance, param, p(r));
}
int32_t QMP_fmt_set_isomux_09(uint32_t p1, uint32_t p2, uint32_t p3) {
  return fmt_rec(mw_ids.fmt_mp4_mux, 0xB3008009, {p1, p2, p3});
}
int32_t QMP_fmt_set_param(uint32_t p1, uint32_t p2, uint32_t p3) {
  return fmt_rec(mw_ids.fmt_exif_mux, 0xB3008002, {p1, p2, p3});
}
int32_t QMP_fmt_set_exif_01(uint32_t p1, uint32_t p2, uint32_t p3) {
  return fmt_rec(mw_ids.fmt_exif_mux, 0xB3008001, {p1, p2, p3});
}
int32_t QMP_fmt_set_exif_04(uint32_t p1, uint32_t p2) { return fmt_rec(mw_ids.fmt_exif_mux, 0xB3008004, {p1, p2}); }
int32_t QMP_fmt_set_exif_03(uint32_t p1, uint32_t p2) { return fmt_rec(mw_ids.fmt_exif_mux, 0xB3008003, {p1, p2}); }
int32_t QMP_fmt_set_exif_28(uint32_t p1, uint32_t p2, uint32_t p3) {
  return fmt_rec(mw_ids.fmt_exif_mux, 0xB3008028, {p1, p2, p3});
}
int32_t QMP_fmt_set_exif_2c(uint32_t p1, uint32_t p2, uint32_t p3) {
  return fmt_rec(mw_ids.fmt_exif_mux, 0xB300802C, {p1, p2, p3});
}
int32_t QMP_fmt_set_isomux2_2d(uint32_t p1, uint32_t p2) { return fmt_rec(mw_ids.fmt_mov_mux, 0xB300802D, {p1, p2}); }
int32_t QMP_fmt_set_isomux2_29(uint32_t p1, uint32_t p2) { return fmt_rec(mw_ids.fmt_mov_mux, 0xB3008029, {p1, p2}); }
int32_t QMP_fmt_set_ts_private(const uint8_t* data, uint32_t length) {
  // Checked before either parameter is set, so a refused length leaves the muxer's settings as
  // they were.
  if (length > 64) {
    printk("out of private data length");
    return -1;
  }
  fmt_param(mw_ids.fmt_ts_mux, 0xB3008020, length);
  return fmt_param(mw_ids.fmt_ts_mux, 0xB300801F, p(data));
}
int32_t QMP_fmt_set_ts_0d(uint32_t p1) { return fmt_param(mw_ids.fmt_ts_mux, 0xB300800D, p1); }
// Two 16-bit values share one word: 1 and 2 give 0x00010002. p2 must stay below 0x10000, or it
// runs into p1's half.
int32_t QMP_fmt_set_1d(uint32_t p1, uint32_t p2) { return fmt_param(mw_ids.fmt_mux1, 0xB300801D, (p1 << 16) | p2); }

// The values are those of QMP_rec_set_mux_format, so a format added there needs its case here as
// well.
int32_t mw_fmt_instance_of_mux(uint32_t value) {
  switch (value) {
    case 1: return mw_ids.fmt_mux1;
    case 2: return mw_ids.fmt_mov_mux;
    case 3: return mw_ids.fmt_mp4_mux;
    case 5: return mw_ids.fmt_exif_mux;
    case 8:
    case 10: return mw_ids.fmt_plain;
    case 0xF:
    case 0x2002: return mw_ids.fmt_pccam;
    case 0x2001: return mw_ids.fmt_pccam2;
    case 0x16: return mw_ids.fmt_wav;
    case 0x19: return mw_ids.fmt_avi_mux;
    case 0x1000: return mw_ids.fmt_ts_mux;
    case 0x1002: return mw_ids.fmt_mts_mux;
    default: printk("Recorder no support this mux_format"); return -1;
  }
}
int32_t QMP_fmt_set_by_value(uint32_t value, uint32_t p2) {
  return mw_format_func(MW_FMT_QUERY, u(mw_fmt_instance_of_mux(value)), p2);
}

int32_t QMP_rec_cmd00a(const mw_rec_raw_cfg_t* record, uint32_t p2, uint32_t p3) {
  if (!record) return -1;
  // For kind 2 the sensor side is prepared with the record's size before the recorder gets the
  // command.
  if (record->kind == 2) {
    img_capture_size size{record->width, record->height, record->opt1, record->opt2};
    img_prepare_capture(&size, p2, p3);
  }
  // The recorder reads the record during the call; a copy keeps the caller's own out of its reach.
  mw_rec_raw_cfg_t copy = *record;
  rec(0xBA00200A, cur(), p(&copy));
  return 0;
}

int32_t QMP_index_cmd008() { return mw_index_func(0xB4000008, 0, 0); }
int32_t QMP_mon_register_postproc(const void* record) {
  return mw_monitor_func(0xB100000B, u(mw_monitor_ids[MW_MON_STORAGE]), p(record));
}
int32_t QMP_mon_enable_postproc(uint32_t slot, uint32_t enable) {
  uint32_t r[2] = {slot, enable};
  return mw_monitor_func(0xB100000C, u(mw_monitor_ids[MW_MON_STORAGE]), p(r));
}
int32_t QMP_stream_register(const mw_stream_ops_t* record, int32_t* id) {
  return mw_stream_func(MW_STREAM_REGISTER, p(record), p(id));
}
const mw_stream_ops_t* QMP_stream_lookup(uint32_t, int32_t id) {
  // Starts as null, so a lookup that writes nothing gives the caller null.
  const mw_stream_ops_t* local = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, u(id), p(&local));
  return local;
}

// Returns 0 on every path; the outcome reaches the caller as a message. The index is read with
// keep set because the editor rebuilds the movie from it, so it must outlast the close.
int movie_recover() {
  char16_t last[NAME_UNITS];
  index_read ix = read_index("movie_recover", 0xB4000008, last, true);
  if (!ix.block) return 0;
  const char16_t* name = stored_name(ix.block, last);
  int32_t type = name ? mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(name)) : 0;
  // A TS movie (0x1000) passes stored_name but has no editor here, so it takes the message branch
  // like a missing name.
  int32_t editor = type == 2 || type == 3 ? mw_ids.editors[0]
                   : type == 0x19         ? mw_ids.editors[4]
                   : type == 0x1002       ? mw_ids.editors[2]
                                          : -1;
  if (name && editor != -1) {
    edt_list_add_t req{reinterpret_cast<const char16_t*>(ix.block + NAME_AT), static_cast<uint32_t>(mw_ids.str_fio),
                       static_cast<uint32_t>(mw_ids.str_fio)};
    mw_editor_func(0xBB000011, u(editor), p(&req));
    mw_editor_func(0xBB000027, u(editor), 0);
  } else {
    // Nothing to hand the editor: its report would never come, and the caller waits for one.
    mw_hmsg_send(0x40090001);
  }
  // Released only after both editor commands have returned, as the request carries an address
  // inside the block.
  release(ix.block);
  return 0;
}

int app_video_unsaved_movie_delete() {
  // The active slot gives the drive letter: 0 is "A:", 1 is "B:", and a negative slot falls back
  // to 3, "D:".
  char16_t root[3] = {static_cast<char16_t>(u'A' + (mw_get_active_slot() < 0 ? 3 : mw_get_active_slot())), u':', 0};
  int32_t handle = mw_dmf_func(MW_DMF_GET_IMPL, p(root), 2);
  mw_index_func(0xB4000008, 0, 0);
  char16_t last[NAME_UNITS];
  index_read ix = read_index("app_video_unsaved_movie_delete", 0, last, false);
  // Three outcomes can be told apart only in part: the allocation's error code when there was no
  // memory, -1 when no acceptable name was found, and otherwise the answer of the delete itself.
  if (!ix.block) return ix.id;
  const char16_t* name = stored_name(ix.block, last);
  int32_t r = -1;
  if (name) {
    uintptr_t del[2] = {2, ix.block + NAME_AT};
    r = mw_dmf_func(MW_DMF_DEL_FILE, u(handle), p(del));
  }
  // Sent whether or not a file was deleted, once the index has been read. The block is given back
  // after the delete, whose record points into it.
  mw_index_func(0xB4000007, 0, 0);
  release(ix.block);
  return r;
}
