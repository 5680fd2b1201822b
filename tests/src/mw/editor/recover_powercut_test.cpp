// Power cuts while a clip is recorded and while it is rebuilt. A seeded campaign cuts the card
// model's power inside a frame's writes, between two frames, during an index spill, during the
// close's cluster insertion, and during a rebuild; the next boot runs the movie recovery as the
// camera will at start. Judged on the card image: ffprobe and ffmpeg -xerror accept the rebuilt
// clip, its frame count is the one the recovery reported and its pictures are the first frames of
// the clip as recorded uncut; the two clips closed before it are unchanged; fsck.fat -n finds at
// most lost clusters; the recording's index is gone.
//
// Every boot runs in a child process over the same image, as a real camera boots again on the
// same card. The campaign's 200 cut points are 100 cases of 2; without CAM_POWERCUT_FULL in the
// environment a seeded share of them runs (the rest are skipped), so CI stays short.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "dcf_card.h"
#include "drv_harness.h"
#include "fat_image.h"
#include "iso_test_util.h"
#include "platform/board/chips/sdcard.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/idx_store.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/avimux.h"
#include "src/mw/format/iso/msmp4mux.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_wstr.h"
#include "src/shell/quvsh.h"
#include "tests/harness/file_bytes.h"

namespace {

constexpr int W = 160, H = 120, FRAMES = 120, GOP_N = 15;
constexpr int CASES = 100, CUTS_PER_CASE = 2;
const char* const X264 = "keyint=15:min-keyint=15:scenecut=0:bframes=0";

enum cut_kind { CUT_IN_FRAME, CUT_BETWEEN_FRAMES, CUT_IN_SPILL, CUT_IN_INSERTION, CUT_IN_RECOVERY, CUT_KINDS };
const char* const KIND_NAMES[CUT_KINDS] = {"in a frame", "between frames", "in an index spill",
                                           "in the close's cluster insertion", "in a rebuild"};

uint64_t blocks_written(const sdcard* card) {
  uint64_t n = 0;
  for (const sdcard_trace_entry& e : sdcard_trace(card))
    if (e.index == 24 || e.index == 25) n += e.blocks;
  return n;
}

// What a recording boot saw: the blocks on the card after each process call and around close, the
// calls that spilled the index, the first FAT write and last of the close (the cluster insertion).
struct progress {
  std::vector<uint64_t> after_call;
  std::vector<int> spill_calls;
  std::vector<uint32_t> frames_after_call;
  uint64_t start = 0, close_start = 0, close_end = 0, insert_first = 0, insert_last = 0;
  uint32_t frames = 0;
  bool closed = false;
};
progress g_prog;

std::string write_lines(const std::vector<uint64_t>& v) {
  std::ostringstream o;
  for (uint64_t x : v) o << x << ' ';
  return o.str();
}

// The first and last block count inside [from, to) at which a FAT sector was written: the
// cluster insertion is the close's only change to the allocation tables.
void find_insertion(const sdcard* card, uint64_t from, uint64_t to, uint32_t fat_first, uint32_t fat_end) {
  uint64_t n = 0;
  for (const sdcard_trace_entry& e : sdcard_trace(card)) {
    if (e.index != 24 && e.index != 25) continue;
    uint64_t at = n;
    n += e.blocks;
    if (at < from || at >= to || e.arg < fat_first || e.arg >= fat_end) continue;
    if (!g_prog.insert_first) g_prog.insert_first = at + 1;
    g_prog.insert_last = n;
  }
}

const std::vector<iso_frame>& clip_frames(std::string* raw = nullptr) {
  static std::vector<iso_frame> frames;
  static std::string path;
  if (frames.empty()) frames = iso_x264_frames(W, H, FRAMES, X264, &path);
  if (raw) *raw = path;
  return frames;
}

// The FAT area of the card image: from the reserved sectors to the first data sector.
void fat_area(const std::string& card, uint32_t* first, uint32_t* end) {
  uint8_t b[512] = {};
  std::ifstream f(card, std::ios::binary);
  f.read(reinterpret_cast<char*>(b), sizeof b);
  uint32_t reserved = b[14] | b[15] << 8, fats = b[16];
  uint32_t fat_sectors = b[36] | b[37] << 8 | b[38] << 16 | uint32_t{b[39]} << 24;
  *first = reserved;
  *end = reserved + fats * fat_sectors;
}

// The flavour recorded, and a cut made once this many frames are on their way (0: none).
const mw_format_ops_t* g_flavour = &fmt_mp4mux_rec;
uint32_t g_cut_at_frames = 0;

// The clip recorded: the x264 frames, or a field-coded stream (made here: no encoder installed makes
// field pairs) of as many frames of 176 x 144, an IDR pair every GOP_N frames.
bool g_fields = false;
constexpr int FIELDS_W = 176, FIELDS_H = 144;
const std::vector<fmt_field>& field_stream() {
  static const std::vector<fmt_field> fields = fmt_paff_stream(FIELDS_W, FIELDS_H, FRAMES, GOP_N, GOP_N);
  return fields;
}

// With AAC sound (48 kHz stereo) beside the pictures, following their time.
bool g_sound = false;
const std::vector<iso_frame>& sound_frames() {
  static const std::vector<iso_frame> frames = iso_aac_frames(200, 48000, 2);
  return frames;
}

// One recording in the camera, cut after `cut` more blocks when cut is not 0.
void record(uint64_t cut, uint32_t fat_first, uint32_t fat_end) {
  dcf_configure(DCF_TYPE2);
  ASSERT_EQ(dcf_activate(), 0);
  char16_t name[64] = {};
  bool avi = g_flavour == &fmt_avimux_rec;
  ASSERT_EQ(dmf_create_file(2, avi ? u"AVI" : u"MP4", name, 64, 0), 0);
  ASSERT_EQ(iav_pool_init(0x200000), 0);
  iso_producer v, a;
  ASSERT_TRUE(v.make(256 * 1024, 64));
  iso_recording m;
  m.setup(name, g_flavour, g_fields ? FIELDS_W : W, g_fields ? FIELDS_H : H, 30000, 1001, 1, GOP_N, 1);
  if (g_fields) m.rec.pic_per_frame = 2;
  m.rec.video_obj = v.ref();
  if (g_sound) {
    ASSERT_TRUE(a.make(32 * 1024, 64));
    m.sound(48000, 2);
    m.rec.audio_obj = a.ref();
  }
  sdcard* card = sdcard_in_slot(0);
  g_prog = progress{};
  g_prog.start = blocks_written(card);
  if (cut) sdcard_cut_power_after_writes(card, cut, true);
  ASSERT_EQ(m.open(), 0);
  static const std::vector<iso_frame> fields = iso_field_frames(field_stream());
  const std::vector<iso_frame>& frames = g_fields ? fields : clip_frames();
  static const std::vector<iso_frame> no_sound;
  const std::vector<iso_frame>& sound = g_sound ? sound_frames() : no_sound;
  size_t fed = 0, fed_a = 0;
  bool ended = false, ended_a = !g_sound;
  uint32_t seq = 0;
  for (int guard = 0; guard < 100000; guard++) {
    while (fed < frames.size() &&
           v.put(frames[fed].bytes.data(), uint32_t(frames[fed].bytes.size()), frames[fed].type, frames[fed].pts))
      fed++;
    if (fed == frames.size() && !ended) ended = v.put_eos();
    while (g_sound && fed_a < sound.size() && sound[fed_a].pts <= frames[fed ? fed - 1 : 0].pts + 3003 &&
           a.put(sound[fed_a].bytes.data(), uint32_t(sound[fed_a].bytes.size()), 0, sound[fed_a].pts))
      fed_a++;
    if (ended && !ended_a) ended_a = a.put_eos();
    int r = m.process(1);
    v.release();
    if (g_sound) a.release();
    auto* x = avi ? nullptr : static_cast<ctx_fmt_isomux_t*>(m.ctx->instance);
    g_prog.after_call.push_back(blocks_written(card) - g_prog.start);
    g_prog.frames_after_call.push_back(m.rec.video_count);
    if (x && x->snap_seq != seq) {
      g_prog.spill_calls.push_back(static_cast<int>(g_prog.after_call.size()) - 1);
      seq = x->snap_seq;
    }
    g_prog.frames = m.rec.video_count;
    if (g_cut_at_frames && m.rec.video_count >= g_cut_at_frames) {
      sdcard_cut_power_after_writes(card, 1, true);
      g_cut_at_frames = 0;
    }
    if (r == ISOMUX_ALL_ENDED || (r < 0 && r != ISOMUX_NOT_READY)) break;
  }
  g_prog.close_start = blocks_written(card) - g_prog.start;
  m.close();
  g_prog.close_end = blocks_written(card) - g_prog.start;
  find_insertion(card, g_prog.start + g_prog.close_start, g_prog.start + g_prog.close_end, fat_first, fat_end);
  if (g_prog.insert_first) {
    g_prog.insert_first -= g_prog.start;
    g_prog.insert_last -= g_prog.start;
  }
  g_prog.closed = true;
}

struct recover_result {
  int answer = -9;
  int kept = -1;         // frames the recovery reported keeping
  uint64_t blocks = 0;   // written by the rebuild
  bool cut = false;
};
recover_result g_rr;
std::string g_console;   // what "t editor recover" printed

int console_putc(void*, int c, int) {
  if (c) g_console += static_cast<char>(c);
  return 0;
}
int console_flush(void*) { return 0; }

// "t editor recover" twice at a console: the rebuild, then nothing left to rebuild.
void recover_at_console() {
  dcf_configure(DCF_TYPE2);
  ASSERT_EQ(dcf_activate(), 0);
  ASSERT_EQ(mw_index_setup(0), 0);
  VP block = nullptr;
  ASSERT_EQ(pget_mpl(1, sizeof(quvsh_env), &block), E_OK);
  auto* env = static_cast<quvsh_env*>(block);
  memset(env, 0, sizeof *env);
  for (int i = 0; i < QUVSH_ARG_SLOTS; i++) env->argv[i] = env->args[i];
  env->in_flags = env->out_flags = QUVSH_IO_CONSOLE;
  env->putc = console_putc;
  env->flush = console_flush;
  for (int run = 0; run < 2; run++) {
    env->argc = 3;
    snprintf(env->args[0], QUVSH_NAME_LEN, "t");
    snprintf(env->args[1], QUVSH_NAME_LEN, "editor");
    snprintf(env->args[2], QUVSH_NAME_LEN, "recover");
    quvsh_run_command(env);
    g_console += "status " + std::to_string(env->status) + "\n";
  }
}

void recover(uint64_t cut) {
  dcf_configure(DCF_TYPE2);
  ASSERT_EQ(dcf_activate(), 0);
  ASSERT_EQ(mw_index_setup(0), 0);
  sdcard* card = sdcard_in_slot(0);
  uint64_t start = blocks_written(card);
  if (cut) sdcard_cut_power_after_writes(card, cut, true);
  char16_t name[64] = {};
  g_rr.answer = mw_movie_recover(mw_ids.str_fio, name, 64);
  g_rr.blocks = blocks_written(card) - start;
}

int kept_printed() {
  int kept = -1;
  for (const std::string& l : drv_prints()) {
    unsigned v = 0, a = 0, k = 0;
    if (sscanf(l.c_str(), "fmt_isomux_recover(): vcfno %u acfno %u kcfno %u", &v, &a, &k) == 3 ||
        sscanf(l.c_str(), "fmt_avimux_recover(): vcfno %u acfno %u kcfno %u", &v, &a, &k) == 3)
      kept = int(v);
  }
  return kept;
}

// A boot in a child process; what it learnt comes back through a file.
template <typename F>
bool boot_child(const std::string& card, const std::string& out, F body) {
  pid_t pid = fork();
  if (pid == 0) {
    int ok = mw_insert_card(card) == 0 ? 1 : 0;
    bool done = ok && mw_run_camera(body, 60000);
    FILE* f = fopen(out.c_str(), "w");
    if (f) {
      fprintf(f, "%d %d %d %llu %d\n", done ? 1 : 0, g_rr.answer, kept_printed(),
              static_cast<unsigned long long>(g_rr.blocks), g_prog.closed ? 1 : 0);
      fprintf(f, "%llu %llu %llu %llu %llu %u\n", static_cast<unsigned long long>(g_prog.close_start),
              static_cast<unsigned long long>(g_prog.close_end), static_cast<unsigned long long>(g_prog.insert_first),
              static_cast<unsigned long long>(g_prog.insert_last), static_cast<unsigned long long>(g_prog.start),
              g_prog.frames);
      fprintf(f, "%s\n", write_lines(g_prog.after_call).c_str());
      std::vector<uint64_t> sp(g_prog.spill_calls.begin(), g_prog.spill_calls.end());
      fprintf(f, "%s\n", write_lines(sp).c_str());
      std::vector<uint64_t> fr(g_prog.frames_after_call.begin(), g_prog.frames_after_call.end());
      fprintf(f, "%s\n", write_lines(fr).c_str());
      fprintf(f, "%s", g_console.c_str());
      fclose(f);
    }
    _exit(0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct child_report {
  bool done = false;
  int answer = -9, kept = -1;
  uint64_t rec_blocks = 0;
  bool closed = false;
  progress prog;
};

std::vector<uint64_t> read_numbers(const std::string& line) {
  std::vector<uint64_t> v;
  std::istringstream in(line);
  uint64_t x;
  while (in >> x) v.push_back(x);
  return v;
}

child_report read_report(const std::string& path) {
  child_report r;
  std::ifstream in(path);
  std::string l1, l2, l3, l4, l5;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  std::getline(in, l4);
  std::getline(in, l5);
  std::vector<uint64_t> a = read_numbers(l1), b = read_numbers(l2);
  if (a.size() == 5) {
    r.done = a[0] != 0;
    r.answer = static_cast<int>(static_cast<int64_t>(a[1] > 0x7fffffff ? int64_t(a[1]) - (int64_t(1) << 32) : a[1]));
    r.kept = static_cast<int>(a[2] > 0x7fffffff ? int64_t(a[2]) - (int64_t(1) << 32) : int64_t(a[2]));
    r.rec_blocks = a[3];
    r.closed = a[4] != 0;
  }
  if (b.size() == 6) {
    r.prog.close_start = b[0];
    r.prog.close_end = b[1];
    r.prog.insert_first = b[2];
    r.prog.insert_last = b[3];
    r.prog.start = b[4];
    r.prog.frames = static_cast<uint32_t>(b[5]);
  }
  r.prog.after_call = read_numbers(l3);
  for (uint64_t x : read_numbers(l4)) r.prog.spill_calls.push_back(static_cast<int>(x));
  for (uint64_t x : read_numbers(l5)) r.prog.frames_after_call.push_back(static_cast<uint32_t>(x));
  return r;
}

// Made once per build and kept in the cache: the card with two closed clips, the uncut recording
// of the third (its blocks and phases, its pictures), and the blocks an uncut rebuild writes.
struct campaign_base {
  std::string card;   // two closed clips
  std::string md5_1, md5_2;
  child_report reference;   // the third clip recorded uncut
  std::string ref_md5s;     // its pictures
  uint64_t rebuild_blocks = 0;
  uint32_t fat_first = 0, fat_end = 0;
};

std::string copy_clip(const std::string& card, const std::string& host_name, const char* ext = "MP4") {
  std::string host = scratch_dir() + "/" + host_name;
  if (run_cmd("mcopy -n -o -i '" + card + "' ::/DCIM/100MEDIA/FILE0003." + ext + " '" + host + "'") != 0) return "";
  return host;
}

std::string cache(const std::string& name) { return iso_cache_dir() + "/" + name; }
bool have(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

const campaign_base& base() {
  static campaign_base b;
  static bool made = false;
  if (made) return b;
  made = true;
  b.card = cache("powercut_base.img");
  std::string rep = cache("powercut_ref.txt"), cut_rep = cache("powercut_rebuild.txt");
  std::string tmp = scratch_dir() + "/base.img";
  // One test process makes the base while the others wait for it.
  if (iso_cache_lock lock("powercut"); !have(b.card) || !have(rep) || !have(cut_rep)) {
    std::string made_card = mw_make_card("base_make.img", 64);
    fat_area(made_card, &b.fat_first, &b.fat_end);
    for (int i = 0; i < 2; i++)
      boot_child(made_card, scratch_dir() + "/closed.txt", [&] { record(0, b.fat_first, b.fat_end); });
    run_cmd("cp --sparse=always '" + made_card + "' '" + tmp + "'");
    // The reference: the third clip uncut, and a rebuild of it cut early in its recording.
    std::string ref_card = scratch_dir() + "/ref.img";
    run_cmd("cp --sparse=always '" + made_card + "' '" + ref_card + "'");
    boot_child(ref_card, scratch_dir() + "/ref.txt", [&] { record(0, b.fat_first, b.fat_end); });
    std::string rebuild_card = scratch_dir() + "/rebuild.img";
    child_report ref = read_report(scratch_dir() + "/ref.txt");
    run_cmd("cp --sparse=always '" + made_card + "' '" + rebuild_card + "'");
    boot_child(rebuild_card, scratch_dir() + "/cutrec.txt",
               [&] { record(ref.prog.close_start - 3, b.fat_first, b.fat_end); });
    boot_child(rebuild_card, scratch_dir() + "/rebuild.txt", [&] { recover(0); });
    std::string clip = copy_clip(ref_card, "ref.mp4");
    iso_verdict j = iso_judge(clip);
    std::ofstream(cache("powercut_ref.md5")) << j.md5s;
    run_cmd("cp '" + scratch_dir() + "/ref.txt' '" + rep + ".part' && mv -f '" + rep + ".part' '" + rep + "'");
    run_cmd("cp '" + scratch_dir() + "/rebuild.txt' '" + cut_rep + ".part' && mv -f '" + cut_rep + ".part' '" +
            cut_rep + "'");
    run_cmd("mv -f '" + tmp + "' '" + b.card + "'");
  }
  fat_area(b.card, &b.fat_first, &b.fat_end);
  b.reference = read_report(rep);
  b.rebuild_blocks = read_report(cut_rep).rec_blocks;
  std::ifstream in(cache("powercut_ref.md5"));
  std::stringstream ss;
  ss << in.rdbuf();
  b.ref_md5s = ss.str();
  b.md5_1 = mw_card_md5(b.card, "DCIM/100MEDIA/FILE0001.MP4");
  b.md5_2 = mw_card_md5(b.card, "DCIM/100MEDIA/FILE0002.MP4");
  return b;
}

std::string first_lines(const std::string& text, int n) {
  std::string out;
  std::istringstream in(text);
  std::string l;
  for (int i = 0; i < n && std::getline(in, l); i++) out += l + "\n";
  return out;
}

// A copy of the base card to cut and rebuild on (PATH.img) and the file its boots report through
// (PATH.txt), both under the scratch directory.
struct cut_card {
  std::string card, rep;
};
cut_card copy_base(const campaign_base& b, const std::string& tag) {
  cut_card c{scratch_dir() + "/" + tag + ".img", scratch_dir() + "/" + tag + ".txt"};
  if (run_cmd("cp --sparse=always '" + b.card + "' '" + c.card + "'") != 0) c.card.clear();
  return c;
}

// What any cut and rebuild must leave: the two clips closed before untouched, a file system that
// loses no data, and no index of the interrupted recording.
void expect_rest_of_card_intact(const std::string& card, const campaign_base& b) {
  EXPECT_EQ(mw_card_md5(card, "DCIM/100MEDIA/FILE0001.MP4"), b.md5_1);
  EXPECT_EQ(mw_card_md5(card, "DCIM/100MEDIA/FILE0002.MP4"), b.md5_2);
  std::string fsck;
  EXPECT_TRUE(mw_fsck_clean(card, &fsck, true)) << fsck;
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/FILE0003.IDX")) << "the index outlived the rebuild";
}

// A recording the power cut leaves its index on the card under the media files' name for it (the
// movie's name with ".IDX"), the one the next boot's recovery looks for.
void expect_index_left(const std::string& card) {
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FILE0003.IDX"));
  EXPECT_FALSE(dcf_card_has(card, "DCIM/100MEDIA/UILE0003.IDX"));
}

// A rebuilt clip that plays without an error, holds the frames the recovery reported and shows the
// first pictures of the recording (one md5 a line).
void expect_plays_as_recorded(const iso_verdict& j, int kept, const std::string& recorded_md5s) {
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.decode_errors, "");
  EXPECT_NE(j.probe.find("nb_frames=" + std::to_string(kept) + "\n"), std::string::npos) << j.probe;
  EXPECT_EQ(j.md5s, first_lines(recorded_md5s, kept)) << "the pictures kept are the recording's first";
}

// The third clip recorded in another form (a flavour, field pairs, sound) and cut once CUT_FRAMES
// frames are on their way, then rebuilt at the next boot (after `between` has damaged the card, when
// given): the rebuild's report. The form is the campaign's again afterwards. A rebuild keeps at
// least the first two groups, and no more than was cut.
constexpr int CUT_FRAMES = 80;
child_report cut_and_rebuild(const cut_card& copy, const campaign_base& b, const mw_format_ops_t* flavour, bool fields,
                             bool sound = false, void (*between)(const std::string& card) = nullptr) {
  g_flavour = flavour;
  g_fields = fields;
  g_sound = sound;
  g_cut_at_frames = CUT_FRAMES;
  bool recorded = boot_child(copy.card, copy.rep, [&] { record(0, b.fat_first, b.fat_end); });
  g_flavour = &fmt_mp4mux_rec;
  g_fields = false;
  g_sound = false;
  g_cut_at_frames = 0;
  if (recorded) expect_index_left(copy.card);
  if (recorded && between) between(copy.card);
  child_report r;
  if (recorded && boot_child(copy.card, copy.rep, [&] { recover(0); })) r = read_report(copy.rep);
  if (r.answer == 0) {
    EXPECT_GE(r.kept, 2 * GOP_N);
    EXPECT_LE(r.kept, CUT_FRAMES);
  }
  return r;
}

struct cut_plan {
  cut_kind kind;
  uint64_t record_cut;    // blocks into the recording
  uint64_t rebuild_cut;   // blocks into the rebuild (kind CUT_IN_RECOVERY)
};

// Seeded: cut i of the campaign.
cut_plan plan_cut(int i, const campaign_base& b) {
  std::mt19937 rng(20261217u + static_cast<uint32_t>(i) * 7919u);
  const progress& p = b.reference.prog;
  auto pick = [&](uint64_t lo, uint64_t hi) {
    if (hi <= lo) return lo;
    return lo + std::uniform_int_distribution<uint64_t>(0, hi - lo - 1)(rng);
  };
  // Calls after the first two groups are on the card, so that most cuts leave something to rebuild.
  int first_call = 0;
  while (first_call < int(p.frames_after_call.size()) && p.frames_after_call[first_call] < 2 * GOP_N + 2) first_call++;
  int calls = static_cast<int>(p.after_call.size());
  auto call_range = [&](int c, uint64_t* lo, uint64_t* hi) {
    *lo = c > 0 ? p.after_call[c - 1] : 0;
    *hi = p.after_call[c];
  };
  cut_plan c{static_cast<cut_kind>(i % CUT_KINDS), 0, 0};
  uint64_t lo = 0, hi = 0;
  switch (c.kind) {
    case CUT_IN_FRAME: {
      int k = int(pick(first_call, calls));
      call_range(k, &lo, &hi);
      c.record_cut = pick(lo + 1, hi + 1);
      break;
    }
    case CUT_BETWEEN_FRAMES: c.record_cut = p.after_call[pick(first_call, calls)]; break;
    case CUT_IN_SPILL: {
      std::vector<int> spills;
      for (int s : p.spill_calls)
        if (s >= first_call) spills.push_back(s);
      int k = spills.empty() ? calls - 1 : spills[pick(0, spills.size())];
      call_range(k, &lo, &hi);
      c.record_cut = pick(lo + 1, hi + 1);
      break;
    }
    case CUT_IN_INSERTION:
      c.record_cut =
          p.insert_first ? pick(p.insert_first, p.insert_last + 1) : pick(p.close_start + 1, p.close_end + 1);
      break;
    case CUT_IN_RECOVERY:
      c.record_cut = pick(p.after_call[first_call], p.close_end + 1);
      c.rebuild_cut = pick(1, b.rebuild_blocks + 1);
      break;
    default: break;
  }
  if (c.record_cut == 0) c.record_cut = 1;
  return c;
}

// Cases in the seeded share that CI runs.
bool in_share(int case_index) { return case_index % 12 == 5; }

// One line per cut on stdout, for the campaign's summary.
void report(int i, const cut_plan& c, uint32_t fed, bool closed, int answer, int kept) {
  printf("powercut %d kind=%d fed=%u closed=%d answer=%d kept=%d lost=%d\n", i, int(c.kind), fed, closed ? 1 : 0,
         answer, kept, kept >= 0 && !closed ? int(fed) - kept : 0);
}

class PowerCut : public ::testing::TestWithParam<int> {};

TEST_P(PowerCut, TheNextBootRebuildsAPlayableClip) {
  int ci = GetParam();
  if (!getenv("CAM_POWERCUT_FULL") && !in_share(ci)) GTEST_SKIP() << "outside the CI share";
  const campaign_base& b = base();
  ASSERT_FALSE(b.md5_1.empty());
  ASSERT_FALSE(b.md5_2.empty());
  ASSERT_GT(b.reference.prog.frames, 0u);
  ASSERT_TRUE(b.reference.closed);
  for (int k = 0; k < CUTS_PER_CASE; k++) {
    int i = ci * CUTS_PER_CASE + k;
    cut_plan c = plan_cut(i, b);
    SCOPED_TRACE("cut " + std::to_string(i) + " " + KIND_NAMES[c.kind] + " after " + std::to_string(c.record_cut) +
                 " blocks" + (c.rebuild_cut ? ", rebuild cut after " + std::to_string(c.rebuild_cut) : ""));
    const cut_card copy = copy_base(b, "cut" + std::to_string(i));
    const std::string &card = copy.card, &rep = copy.rep;
    ASSERT_FALSE(card.empty());
    ASSERT_TRUE(boot_child(card, rep, [&] { record(c.record_cut, b.fat_first, b.fat_end); }));
    child_report rec = read_report(rep);
    uint32_t fed = rec.prog.frames;
    if (getenv("CAM_POWERCUT_KEEP"))
      run_cmd("cp --sparse=always '" + card + "' /tmp/powercut_" + std::to_string(i) + "_cut.img");
    ASSERT_TRUE(boot_child(card, rep, [&] { recover(c.rebuild_cut); }));
    child_report first = read_report(rep), last = first;
    if (c.rebuild_cut) {
      ASSERT_TRUE(boot_child(card, rep, [&] { recover(0); }));
      last = read_report(rep);
    }
    int kept = last.kept >= 0 ? last.kept : first.kept;
    SCOPED_TRACE("fed " + std::to_string(fed) + " closed " + std::to_string(rec.closed) + ", answers " +
                 std::to_string(first.answer) + " " + std::to_string(last.answer) + ", kept " + std::to_string(kept));
    bool rebuilt = last.answer == 0 || (last.answer == 1 && first.answer <= 0 && first.kept >= 0);
    expect_rest_of_card_intact(card, b);
    if (last.answer == 1 && first.answer == 1) {
      // No index left: the close had finished the file before the power went, so it is whole.
      kept = FRAMES;
    } else if (!rebuilt) {
      // Only a recording too short to rebuild is given up.
      EXPECT_LT(fed, uint32_t(3 * GOP_N)) << "answers " << first.answer << " " << last.answer;
      report(i, c, fed, rec.closed, last.answer, -1);
      continue;
    }
    report(i, c, fed, rec.closed || kept == FRAMES, last.answer, kept);
    std::string clip = copy_clip(card, "cut" + std::to_string(i) + ".mp4");
    ASSERT_FALSE(clip.empty());
    iso_verdict j = iso_judge(clip);
    if (getenv("CAM_POWERCUT_KEEP") && (j.decode_status != 0 || !j.decode_errors.empty()))
      run_cmd("cp --sparse=always '" + card + "' /tmp/powercut_" + std::to_string(i) + ".img");
    expect_plays_as_recorded(j, kept, b.ref_md5s);
    // The loss is bounded (see the report): at most two groups of pictures behind the frames written.
    if (!rec.closed) {
      EXPECT_LE(int(fed) - kept, 2 * GOP_N) << fed << " written, " << kept << " kept";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Campaign, PowerCut, ::testing::Range(0, CASES));

}   // namespace

namespace {

// ---- stored state the rebuild must not trust ----

std::vector<uint8_t> read_host(const std::string& path) { return ::file_bytes(path); }
void write_host(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

enum snap_damage { TEAR_NEWEST, TEAR_BOTH, OTHER_MOVIE, PAST_REGION, UDTA_BELOW_HEADER, UDTA_SMALL };
struct snap_case {
  const char* name;
  snap_damage damage;
  bool rebuilt;
  uint32_t udta_entry = 0;   // bytes of a user-data entry the settings hold when the recovery runs
};

// The newest whole copy of the snapshot pair: its copy number, or -1.
int newest_copy(const std::vector<uint8_t>& idx) {
  int best = -1;
  uint32_t best_seq = 0;
  for (int k = 0; k < 2; k++) {
    isomux_snap_movie_t m;
    memcpy(&m, idx.data() + ISOMUX_SLOT_MOVIE + k * ISOMUX_SNAP_MOVIE_BYTES, sizeof m);
    if (m.check != fmt_isomux_crc32(&m, offsetof(isomux_snap_movie_t, check))) continue;
    if (best < 0 || m.seq > best_seq) {
      best = k;
      best_seq = m.seq;
    }
  }
  return best;
}

void damage(std::vector<uint8_t>& idx, snap_damage d) {
  int k = newest_copy(idx);
  ASSERT_GE(k, 0);
  uint8_t* movie = idx.data() + ISOMUX_SLOT_MOVIE + k * ISOMUX_SNAP_MOVIE_BYTES;
  uint8_t* inst = idx.data() + ISOMUX_SLOT_INST + k * ISOMUX_SNAP_INST_BYTES;
  switch (d) {
    case TEAR_NEWEST:
      movie[offsetof(isomux_snap_movie_t, width)] ^= 0x5a;
      break;   // a copy written half: its check word fails
    case TEAR_BOTH:
      movie[offsetof(isomux_snap_movie_t, width)] ^= 0x5a;
      idx[ISOMUX_SLOT_INST + (1 - k) * ISOMUX_SNAP_INST_BYTES + offsetof(isomux_snap_inst_t, region)] ^= 0x5a;
      break;
    case OTHER_MOVIE: {   // whole, but naming the clip before
      isomux_snap_movie_t m;
      memcpy(&m, movie, sizeof m);
      m.url[mw_wstr_len(m.url) - 5] = u'2';
      m.check = fmt_isomux_crc32(&m, offsetof(isomux_snap_movie_t, check));
      memcpy(movie, &m, sizeof m);
      // The older copy too, so no whole snapshot names this clip.
      uint8_t* older = idx.data() + ISOMUX_SLOT_MOVIE + (1 - k) * ISOMUX_SNAP_MOVIE_BYTES;
      older[offsetof(isomux_snap_movie_t, width)] ^= 0x5a;
      break;
    }
    case PAST_REGION: {   // whole, with a write position past the end of its region
      isomux_snap_inst_t i;
      memcpy(&i, inst, sizeof i);
      i.wpos[ISO_R_VSIZE] = i.region[ISO_R_VOFF] + 4096;
      i.check = fmt_isomux_crc32(&i, offsetof(isomux_snap_inst_t, check));
      memcpy(inst, &i, sizeof i);
      idx[ISOMUX_SLOT_INST + (1 - k) * ISOMUX_SNAP_INST_BYTES + offsetof(isomux_snap_inst_t, region)] ^= 0x5a;
      break;
    }
    case UDTA_BELOW_HEADER:   // whole, with a user-data box too short for its own header
    case UDTA_SMALL: {        // whole, with a user-data box of 16 bytes
      isomux_snap_inst_t i;
      memcpy(&i, inst, sizeof i);
      i.udta_limit = d == UDTA_SMALL ? 16 : 4;
      i.check = fmt_isomux_crc32(&i, offsetof(isomux_snap_inst_t, check));
      memcpy(inst, &i, sizeof i);
      break;
    }
  }
}

class RecoverTrust : public ::testing::TestWithParam<snap_case> {};

TEST_P(RecoverTrust, ADamagedOrUncheckedSnapshotIsNotBelieved) {
  const snap_case& c = GetParam();
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const progress& p = b.reference.prog;
  // Cut between two frames well into the clip: several snapshots are on the card.
  size_t call = p.after_call.size() * 2 / 3;
  const cut_card copy = copy_base(b, "trust");
  const std::string &card = copy.card, &rep = copy.rep;
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(boot_child(card, rep, [&] { record(p.after_call[call], b.fat_first, b.fat_end); }));
  std::string idx_host = scratch_dir() + "/FILE0003.IDX";
  ASSERT_EQ(run_cmd("mcopy -n -o -i '" + card + "' ::/DCIM/100MEDIA/FILE0003.IDX '" + idx_host + "'"), 0);
  std::vector<uint8_t> idx = read_host(idx_host);
  ASSERT_GT(idx.size(), 4096u);
  int newest = newest_copy(idx);
  ASSERT_GE(newest, 0);
  isomux_snap_inst_t older{};
  memcpy(&older, idx.data() + ISOMUX_SLOT_INST + (1 - newest) * ISOMUX_SNAP_INST_BYTES, sizeof older);
  damage(idx, c.damage);
  write_host(idx_host, idx);
  ASSERT_EQ(run_cmd("mcopy -o -i '" + card + "' '" + idx_host + "' ::/DCIM/100MEDIA/FILE0003.IDX"), 0);
  std::string before = mw_card_md5(card, "DCIM/100MEDIA/FILE0003.MP4");
  ASSERT_TRUE(boot_child(card, rep, [&] {
    if (c.udta_entry) {
      static const std::vector<uint8_t> data(c.udta_entry, 0x5a);
      isomux_udta_req req{0x75736572u, c.udta_entry, data.data()};
      ASSERT_EQ(fmt_isomux_set(0, ISOMUX_SET_UDTA_ADD, reinterpret_cast<uintptr_t>(&req)), 0);
    }
    recover(0);
  }));
  child_report r = read_report(rep);
  expect_rest_of_card_intact(card, b);
  if (!c.rebuilt) {
    EXPECT_EQ(r.answer, -1);
    EXPECT_EQ(mw_card_md5(card, "DCIM/100MEDIA/FILE0003.MP4"), before) << "a refused clip is left as it was";
    return;
  }
  ASSERT_EQ(r.answer, 0);
  expect_plays_as_recorded(iso_judge(copy_clip(card, "trust.mp4")), r.kept, b.ref_md5s);
  EXPECT_GT(r.kept, 0);
  // The older snapshot was used: it knows a group less than the newest, whose rebuild would keep
  // more frames than the older one holds.
  if (c.damage == TEAR_NEWEST) {
    EXPECT_LE(uint32_t(r.kept), older.video_frames);
  }
}

const snap_case kSnapCases[] = {
    {"newest_copy_torn_the_older_serves", TEAR_NEWEST, true},
    {"both_copies_torn", TEAR_BOTH, false},
    {"snapshot_names_another_clip", OTHER_MOVIE, false},
    {"write_position_past_its_region", PAST_REGION, false},
    {"user_data_box_shorter_than_its_header", UDTA_BELOW_HEADER, false},
    // The settings' entry no longer fits the box the recording sized: it is left out.
    {"user_data_entry_larger_than_the_recordings_box", UDTA_SMALL, true, 100},
};
INSTANTIATE_TEST_SUITE_P(Cases, RecoverTrust, ::testing::ValuesIn(kSnapCases),
                         [](const ::testing::TestParamInfo<snap_case>& i) { return std::string(i.param.name); });

}   // namespace

namespace {

TEST(RecoverConsole, TEditorRecoverRebuildsTheLastClipThenFindsNothing) {
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const progress& p = b.reference.prog;
  const cut_card copy = copy_base(b, "console");
  const std::string &card = copy.card, &rep = copy.rep;
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(boot_child(card, rep, [&] { record(p.after_call[p.after_call.size() / 2], b.fat_first, b.fat_end); }));
  ASSERT_TRUE(boot_child(card, rep, [&] { recover_at_console(); }));
  std::ifstream in(rep);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string said = text.substr(text.find("editor:") == std::string::npos ? 0 : text.find("editor:"));
  EXPECT_EQ(said,
            "editor: D:\\DCIM\\100MEDIA\\FILE0003.MP4 recovered\r\nstatus 0\n"
            "editor: no interrupted recording\r\nstatus 0\n");
  std::string clip = copy_clip(card, "console.mp4");
  iso_verdict j = iso_judge(clip);
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.probe_errors, "");
}

// A rebuild the card stops half-way (it refuses writes for a while) leaves the recording for a later
// run in the same boot: the index stays on the card, but nothing of the index module stays taken, so
// however many runs fail, the one after the card is writable again rebuilds the clip.
TEST(RecoverRetry, RebuildsThatTheCardStoppedLeaveTheIndexForALaterRun) {
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const progress& p = b.reference.prog;
  const cut_card copy = copy_base(b, "retry");
  ASSERT_FALSE(copy.card.empty());
  ASSERT_TRUE(
      boot_child(copy.card, copy.rep, [&] { record(p.after_call[p.after_call.size() / 2], b.fat_first, b.fat_end); }));
  ASSERT_TRUE(boot_child(copy.card, copy.rep, [&] {
    sdcard* card = sdcard_in_slot(0);
    for (int run = 0; run < 4; run++) {
      sdcard_set_temporary_write_protect(card, run < 3);
      if (run == 0) {
        recover(0);
      } else {
        char16_t name[64] = {};
        g_rr.answer = mw_movie_recover(mw_ids.str_fio, name, 64);
      }
      g_console += std::to_string(g_rr.answer) + (run < 3 ? " " : "\n");
    }
  }));
  child_report r = read_report(copy.rep);
  std::ifstream in(copy.rep);
  std::string line;
  for (int l = 0; l < 6; l++) std::getline(in, line);
  int answers[4] = {9, 9, 9, 9};
  ASSERT_EQ(sscanf(line.c_str(), "%d %d %d %d", &answers[0], &answers[1], &answers[2], &answers[3]), 4) << line;
  EXPECT_EQ(answers[0], -1) << "the card stopped the first rebuild";
  EXPECT_NE(answers[1], 0);
  EXPECT_NE(answers[2], 0);
  EXPECT_EQ(answers[3], 0) << "the run after the card takes writes again rebuilds the clip";
  expect_plays_as_recorded(iso_judge(copy_clip(copy.card, "retry.mp4")), r.kept, b.ref_md5s);
  expect_rest_of_card_intact(copy.card, b);
}

}   // namespace

namespace {

// The MS-MP4 flavour is rebuilt like the others: its own header (type box with the "MSNV" brand and
// the profile box) stays, and the clip plays.
TEST(RecoverMsMp4, AnInterruptedMsMp4ClipIsRebuiltWithItsProfileHeader) {
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const cut_card copy = copy_base(b, "msmp4");
  ASSERT_FALSE(copy.card.empty());
  child_report r = cut_and_rebuild(copy, b, &fmt_msmp4mux_rec, false);
  ASSERT_EQ(r.answer, 0);
  std::string clip = copy_clip(copy.card, "msmp4.mp4");
  std::vector<uint8_t> head = read_host(clip);
  ASSERT_GT(head.size(), 64u);
  EXPECT_EQ(std::string(head.begin() + 4, head.begin() + 12), "ftypMSNV");
  EXPECT_EQ(std::string(head.begin() + 32, head.begin() + 40), "uuidPROF");
  expect_plays_as_recorded(iso_judge(clip), r.kept, b.ref_md5s);
  expect_rest_of_card_intact(copy.card, b);
}

// The newest snapshot of the index, whole (its check word sealed again), with a frame rate so high
// that the pictures kept last less than one sound frame.
void snapshot_rate_past_the_sound(const std::string& card) {
  std::string idx_host = scratch_dir() + "/FILE0003.IDX";
  ASSERT_EQ(run_cmd("mcopy -n -o -i '" + card + "' ::/DCIM/100MEDIA/FILE0003.IDX '" + idx_host + "'"), 0);
  std::vector<uint8_t> idx = read_host(idx_host);
  int k = newest_copy(idx);
  ASSERT_GE(k, 0);
  isomux_snap_movie_t m;
  uint8_t* at = idx.data() + ISOMUX_SLOT_MOVIE + k * ISOMUX_SNAP_MOVIE_BYTES;
  memcpy(&m, at, sizeof m);
  m.rate = 0x10101010;
  m.check = fmt_isomux_crc32(&m, offsetof(isomux_snap_movie_t, check));
  memcpy(at, &m, sizeof m);
  write_host(idx_host, idx);
  ASSERT_EQ(run_cmd("mcopy -o -i '" + card + "' '" + idx_host + "' ::/DCIM/100MEDIA/FILE0003.IDX"), 0);
}

// Such a snapshot leaves the rebuilt sound track without a frame, and so without a chunk: its chunk
// table has no entry, shorter than the one-entry table of a track with sound. The movie box must be
// as long as its boxes say, or it runs over the media data's header and no player opens the clip.
TEST(RecoverMsMp4, ASoundTrackThatKeepsNoFrameLeavesTheMovieBoxWhole) {
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const cut_card copy = copy_base(b, "msmp4_no_sound_kept");
  ASSERT_FALSE(copy.card.empty());
  child_report r = cut_and_rebuild(copy, b, &fmt_msmp4mux_rec, false, true, snapshot_rate_past_the_sound);
  ASSERT_EQ(r.answer, 0);
  std::string clip = copy_clip(copy.card, "msmp4_no_sound_kept.mp4");
  iso_verdict j = iso_judge(clip);
  EXPECT_EQ(j.probe_errors, "");
  EXPECT_EQ(j.decode_status, 0) << j.decode_errors;
  EXPECT_EQ(j.decode_errors, "");
  EXPECT_NE(j.probe.find("nb_read_frames=" + std::to_string(r.kept) + "\n"), std::string::npos) << j.probe;
  EXPECT_NE(j.probe.find("codec_name=aac\n"), std::string::npos) << j.probe;
  // The pictures are the recording's first; at the snapshot's rate a player's clock would merge
  // them, so each is taken as it is decoded.
  std::string md5s;
  run_cmd(
      "ffmpeg -v error -i '" + clip + "' -map 0:v:0 -fps_mode passthrough -f framemd5 - | grep -v '^#' | sed 's/.*,//'",
      &md5s);
  EXPECT_EQ(md5s, first_lines(b.ref_md5s, r.kept));
  expect_rest_of_card_intact(copy.card, b);
}

}   // namespace

namespace {

// A field-coded clip cut during its recording is rebuilt like any other: a sample is a field pair,
// so the rebuild counts, checks and keeps whole pairs, and the clip plays as the first pictures of
// the stream itself.
TEST(RecoverFields, AnInterruptedFieldCodedClipKeepsWholePairs) {
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const cut_card copy = copy_base(b, "fields");
  ASSERT_FALSE(copy.card.empty());
  child_report r = cut_and_rebuild(copy, b, &fmt_mp4mux_rec, true);
  ASSERT_EQ(r.answer, 0);
  EXPECT_EQ(r.kept % GOP_N, 1) << "up to the last IDR pair whose next frame is on the card";
  std::vector<uint8_t> stream;
  for (const fmt_field& f : field_stream()) stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
  std::string raw = fmt_write_temp("fields.264", stream);
  std::string clip = copy_clip(copy.card, "fields.mp4");
  iso_verdict j = iso_judge(clip);
  expect_plays_as_recorded(j, r.kept, iso_raw_md5s(raw));
  EXPECT_NE(j.probe.find("nb_read_frames=" + std::to_string(r.kept) + "\n"), std::string::npos) << j.probe;
  iso_readers o = iso_read_elsewhere(clip, "%FrameCount% %ScanType%", false);
  EXPECT_EQ(o.mediainfo, std::to_string(r.kept) + " Interlaced\n");
  EXPECT_EQ(o.qt_status, 0);
  EXPECT_EQ(o.qt_buffers, r.kept);
  expect_rest_of_card_intact(copy.card, b);
}

}   // namespace

namespace {

// ---- AVI recordings ----

// An AVI clip with AAC sound cut off during its recording (after the frames given, or during the
// close), then rebuilt at the next boot, once or by a rebuild cut after some blocks and a second one
// at the boot after. The rebuilt clip plays, holds the frames the recovery reported and shows the
// recording's first pictures; the loss is at most two groups; the rest of the card is untouched.
// Cases marked full run only with CAM_POWERCUT_FULL in the environment (CI runs the others).
struct avi_cut_case {
  const char* name;
  uint32_t cut_at_frames;   // 0: after the last frame, before the close
  uint64_t rebuild_cut;     // blocks into the first rebuild (0: not cut)
  bool full = false;
};

class RecoverAvi : public ::testing::TestWithParam<avi_cut_case> {};

TEST_P(RecoverAvi, AnInterruptedAviClipIsRebuiltToItsLastWholeGroup) {
  const avi_cut_case& c = GetParam();
  if (c.full && !getenv("CAM_POWERCUT_FULL")) GTEST_SKIP() << "outside the CI share";
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const cut_card copy = copy_base(b, std::string("avi_") + c.name);
  ASSERT_FALSE(copy.card.empty());
  g_flavour = &fmt_avimux_rec;
  g_sound = true;
  g_cut_at_frames = c.cut_at_frames ? c.cut_at_frames : FRAMES;
  bool recorded = boot_child(copy.card, copy.rep, [&] { record(0, b.fat_first, b.fat_end); });
  g_flavour = &fmt_mp4mux_rec;
  g_sound = false;
  g_cut_at_frames = 0;
  ASSERT_TRUE(recorded);
  child_report rec = read_report(copy.rep);
  EXPECT_FALSE(rec.closed && c.cut_at_frames) << "the cut ends the recording";
  expect_index_left(copy.card);
  ASSERT_TRUE(boot_child(copy.card, copy.rep, [&] { recover(c.rebuild_cut); }));
  child_report first = read_report(copy.rep), last = first;
  if (c.rebuild_cut) {
    EXPECT_NE(first.answer, 0) << "the first rebuild was cut";
    ASSERT_TRUE(boot_child(copy.card, copy.rep, [&] { recover(0); }));
    last = read_report(copy.rep);
  }
  // A cut after the rebuilt file was whole (and its index gone) leaves nothing for the next boot.
  bool whole_before_cut = c.rebuild_cut && last.answer == 1 && first.kept >= 0;
  ASSERT_TRUE(last.answer == 0 || whole_before_cut) << "answers " << first.answer << " " << last.answer;
  int kept = whole_before_cut ? first.kept : last.kept;
  uint32_t fed = rec.prog.frames;
  EXPECT_GT(kept, 0);
  EXPECT_LE(uint32_t(kept), fed);
  EXPECT_LE(int(fed) - kept, 2 * GOP_N) << fed << " written, " << kept << " kept";
  std::string clip = copy_clip(copy.card, std::string("avi_") + c.name + ".avi", "AVI");
  ASSERT_FALSE(clip.empty());
  iso_verdict j = iso_judge(clip);
  expect_plays_as_recorded(j, kept, b.ref_md5s);
  std::string info;
  run_cmd("mediainfo --Inform='Video;%Format% %FrameCount%' '" + clip + "'", &info);
  EXPECT_EQ(info, "AVC " + std::to_string(kept) + "\n");
  expect_rest_of_card_intact(copy.card, b);
}

const avi_cut_case kAviCuts[] = {
    {"cut_after_40_frames", 40, 0},
    {"cut_after_80_frames", 80, 0, true},
    {"cut_after_95_frames", 95, 0},
    {"cut_after_the_last_frame", 0, 0, true},
    // An uncut rebuild of the clip cut after 80 frames writes 32 blocks.
    {"rebuild_cut_after_3_blocks", 80, 3, true},
    {"rebuild_cut_after_14_blocks", 80, 14},
    {"rebuild_cut_after_26_blocks", 80, 26, true},
};
INSTANTIATE_TEST_SUITE_P(Cuts, RecoverAvi, ::testing::ValuesIn(kAviCuts),
                         [](const ::testing::TestParamInfo<avi_cut_case>& i) { return std::string(i.param.name); });

}   // namespace

namespace {

// The state an AVI recording saved in its index is believed only when it names the movie and its
// counts fit the index's regions: otherwise the clip is left as it was.
enum avi_damage { AVI_OTHER_MOVIE, AVI_PAST_REGION, AVI_MORE_KEYS_THAN_HELD };
struct avi_trust_case {
  const char* name;
  avi_damage damage;
  bool full = false;   // as avi_cut_case's
};

class RecoverAviTrust : public ::testing::TestWithParam<avi_trust_case> {};

TEST_P(RecoverAviTrust, AStateThatDoesNotFitItsIndexIsNotBelieved) {
  const avi_trust_case& c = GetParam();
  if (c.full && !getenv("CAM_POWERCUT_FULL")) GTEST_SKIP() << "outside the CI share";
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const cut_card copy = copy_base(b, std::string("avi_trust_") + c.name);
  ASSERT_FALSE(copy.card.empty());
  g_flavour = &fmt_avimux_rec;
  g_cut_at_frames = 80;
  bool recorded = boot_child(copy.card, copy.rep, [&] { record(0, b.fat_first, b.fat_end); });
  g_flavour = &fmt_mp4mux_rec;
  g_cut_at_frames = 0;
  ASSERT_TRUE(recorded);
  std::string idx_host = scratch_dir() + "/avi_trust_" + c.name + ".idx";
  ASSERT_EQ(run_cmd("mcopy -n -o -i '" + copy.card + "' ::/DCIM/100MEDIA/FILE0003.IDX '" + idx_host + "'"), 0);
  std::vector<uint8_t> idx = read_host(idx_host);
  ASSERT_GE(idx.size(), AVIMUX_IDX_REGIONS);
  mw_movie_info_t m;
  avimux_instance_t x;
  memcpy(&m, idx.data() + AVIMUX_IDX_MOVIE, sizeof m);
  memcpy(&x, idx.data() + AVIMUX_IDX_INST, offsetof(avimux_instance_t, mem));
  switch (c.damage) {
    case AVI_OTHER_MOVIE: m.url[mw_wstr_len(m.url) - 5] = u'2'; break;   // FILE0002.AVI
    case AVI_PAST_REGION: x.wpos[AVI_R_VIDEO] = x.region[AVI_R_AUDIO] + 4096; break;
    case AVI_MORE_KEYS_THAN_HELD: x.key_count += 1000; break;
  }
  memcpy(idx.data() + AVIMUX_IDX_MOVIE, &m, sizeof m);
  memcpy(idx.data() + AVIMUX_IDX_INST, &x, offsetof(avimux_instance_t, mem));
  write_host(idx_host, idx);
  ASSERT_EQ(run_cmd("mcopy -o -i '" + copy.card + "' '" + idx_host + "' ::/DCIM/100MEDIA/FILE0003.IDX"), 0);
  std::string before = mw_card_md5(copy.card, "DCIM/100MEDIA/FILE0003.AVI");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(boot_child(copy.card, copy.rep, [&] { recover(0); }));
  child_report r = read_report(copy.rep);
  EXPECT_EQ(r.answer, -1);
  EXPECT_EQ(mw_card_md5(copy.card, "DCIM/100MEDIA/FILE0003.AVI"), before) << "a refused clip is left as it was";
  expect_rest_of_card_intact(copy.card, b);
}

const avi_trust_case kAviTrust[] = {
    {"state_names_another_clip", AVI_OTHER_MOVIE, true},
    {"write_position_past_its_region", AVI_PAST_REGION},
    {"more_key_frames_than_the_index_holds", AVI_MORE_KEYS_THAN_HELD, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, RecoverAviTrust, ::testing::ValuesIn(kAviTrust),
                         [](const ::testing::TestParamInfo<avi_trust_case>& i) { return std::string(i.param.name); });

}   // namespace

namespace {

// Drop of an AVI clip whose recording was cut off: the file, the index it left and its entry in the
// media-file database go (the last movie the database lists is the clip before); the other clips
// stay as they were.
TEST(DropAvi, TheDroppedClipLeavesTheCardTheIndexAndTheDatabase) {
  const campaign_base& b = base();
  ASSERT_TRUE(b.reference.closed);
  const cut_card copy = copy_base(b, "avi_drop");
  ASSERT_FALSE(copy.card.empty());
  g_flavour = &fmt_avimux_rec;
  g_cut_at_frames = 80;
  bool recorded = boot_child(copy.card, copy.rep, [&] { record(0, b.fat_first, b.fat_end); });
  g_flavour = &fmt_mp4mux_rec;
  g_cut_at_frames = 0;
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(dcf_card_has(copy.card, "DCIM/100MEDIA/FILE0003.IDX"));
  ASSERT_TRUE(boot_child(copy.card, copy.rep, [&] {
    dcf_configure(DCF_TYPE2);
    ASSERT_EQ(dcf_activate(), 0);
    ASSERT_EQ(mw_index_setup(0), 0);
    int32_t handle = mw_ids.editors[4];
    edt_instance_t* in = edtmgr_instance(handle);
    ASSERT_NE(in, nullptr);
    auto h = static_cast<uintptr_t>(handle);
    int was = ff_is_unicode();
    ff_set_my_unicode(1);
    mw_editor_func(MW_EDITOR_CLEAN_EDIT_LIST, h, 0);
    edt_list_add_t add{u"D:\\DCIM\\100MEDIA\\FILE0003.AVI", static_cast<uint32_t>(mw_ids.str_fio),
                       static_cast<uint32_t>(mw_ids.str_fio)};
    ASSERT_EQ(mw_editor_func(MW_EDITOR_ADD_EDIT_LIST, h, reinterpret_cast<uintptr_t>(&add)), 0);
    in->last_result = -9;
    mw_editor_func(MW_EDITOR_DROP_FILE | MW_EDITOR_SYNC, h, 0);
    g_rr.answer = in->last_result;
    char16_t last[64] = {};
    char text[64 * 3] = {};
    QMP_dmf_get_last_file(2, last, 64);
    mw_wstr_to_str(last, text);
    g_console = std::string("last ") + text + "\n";
    ff_set_my_unicode(was);
  }));
  child_report r = read_report(copy.rep);
  EXPECT_EQ(r.answer, 0);
  std::ifstream in(copy.rep);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("last D:\\DCIM\\100MEDIA\\FILE0002.MP4\n"), std::string::npos) << text;
  EXPECT_FALSE(dcf_card_has(copy.card, "DCIM/100MEDIA/FILE0003.AVI"));
  expect_rest_of_card_intact(copy.card, b);
}

}   // namespace
