// The ISO movie editor's format record (editor instance 0): its recover command, which rebuilds
// the last recording from the index the muxer left on the card, and divide and crop of a recording
// as one timeline over the segments the recorder split it into (the cuts of one file in
// iso_cut.cpp); merge, partial delete, drop, the application's maker data and the thumbnail.
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "iso_cut.h"
#include "io.h"
#include "iso_recover.h"
#include "isodemux.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/editor/editor.h"
#include "src/mw/mw_edit.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t VR_MOVIE = 2;
constexpr uint32_t WATCH_PARAM = MW_STREAM_PARAM + 0x0A;

// What a sub-command runs with: the stream operations of the instance's stream id and its index id.
struct edit_state {
  const mw_stream_ops_t* ops;
  uint8_t index_id;
} g_state;

int nop() { return 0; }
int nop_param(uintptr_t, uint32_t, uintptr_t) { return 0; }
int nop_ctx(mw_format_ctx_t*) { return 0; }

void say_name(const char* fmt, const char16_t* name) {
  char text[FMT_URL_UNITS * 3] = {};
  char16_t tmp[FMT_URL_UNITS] = {};
  mw_wstr_ncpy(tmp, name, FMT_URL_UNITS - 1);
  mw_wstr_to_str(tmp, text);
  printk(fmt, text);
}

bool exists(const char16_t* name) {
  FF_STAT st;
  return ff_fstat(name, &st) == 0;
}

// A pool block released when the step ends.
struct pool_block {
  uintptr_t raw = 0;
  void* take(uint32_t size, const char* fail_text) {
    uintptr_t addr = 0;
    if (mw_mpl_get(MEM_POOL_CACHED, &addr, &raw, size) != 0 || !addr) {
      printk("%s", fail_text);
      raw = 0;
      return nullptr;
    }
    memset(reinterpret_cast<void*>(addr), 0, size);
    return reinterpret_cast<void*>(addr);
  }
  ~pool_block() {
    if (raw) mw_mpl_rel(MEM_POOL_CACHED, raw);
  }
};

// A stream context held for one step.
struct held_ctx {
  mw_stream_ctx_t* h = mw_stream_get_context();
  ~held_ctx() {
    if (h) mw_stream_rel_context(h);
  }
};

int recover_last(edt_instance_t* inst, char16_t* name) {
  if (QMP_dmf_get_last_file(VR_MOVIE, name, FMT_URL_UNITS) < 0 || !name[0]) {
    printk("iso_recover(): no movie to recover");
    return -1;
  }
  name[FMT_URL_UNITS - 1] = 0;
  // The caller names the file it means; the database's last movie must be that one.
  if (inst->list_count > 0 && mw_wstr_casecmp(inst->list[0], name) != 0) {
    say_name("iso_recover(): %s is not the last movie", inst->list[0]);
    return -1;
  }
  pool_block movie_block, ctx_block;
  auto* r = static_cast<mw_movie_info_t*>(
      movie_block.take(sizeof(mw_movie_info_t), "iso_recover(): Cannot get HEAP for r_movie"));
  auto* x = static_cast<ctx_fmt_isomux_t*>(
      ctx_block.take(sizeof(ctx_fmt_isomux_t), "iso_recover(): Cannot get HEAP for r_isomux_ctx"));
  if (!r || !x) return -1;
  // Only an index the recording left behind is opened: a missing one would be created.
  if (mw_index_func(0xB4000006, 0, 0) < 0) {
    say_name("iso_recover(): %s left no index", name);
    return -1;
  }
  held_ctx idx, out;
  if (!idx.h || !out.h) return -1;
  const mw_stream_ops_t* is = &fmt_isomux_idx_stream;
  is->set(idx.h, ISOMUX_IDX_SIZE, 0xFFFFFFFFu);
  if (is->open(idx.h, name, u"r+") != 0) {
    say_name("iso_recover(): cannot open the index of %s", name);
    return -1;
  }
  isomux_snap_movie_t m{};
  isomux_snap_inst_t i{};
  if (fmt_isomux_snap_read(is, idx.h, &m, &i) != 0) {
    is->close(idx.h);   // nothing in it can be trusted: the recording cannot be rebuilt
    return -1;
  }
  fmt_isomux_snap_restore(&m, &i, x, r);
  if (mw_wstr_casecmp(r->url, name) != 0) {
    say_name("iso_recover(): the index names another movie than %s", name);
    is->close(idx.h);
    return -1;
  }
  if (!exists(r->url)) {
    say_name("File %s doesn't exist! Skipping..", r->url);
    is->close(idx.h);
    return -1;
  }
  mw_wstr_cpy(r->url, name);
  r->p_source = {g_state.ops, &out.h};
  r->p_idx = {is, &idx.h};
  int rc = fmt_isomux_recover(x, r);
  // A refused recording keeps its file as it was and loses its index; an unfinished rebuild keeps
  // the index on the card for a later run, but gives back its file handle and index instance: held
  // open, two failed runs would leave no instance for the next rebuild or recording.
  if (rc == ISO_RECOVER_UNFINISHED) is->set(idx.h, ISOMUX_IDX_KEEP, 1);
  if (rc == ISO_RECOVER_REFUSED || rc == ISO_RECOVER_UNFINISHED) is->close(idx.h);
  return rc == 0 ? 0 : -1;
}

// The closing steps' flush of the active drive's file-system information.
int sync_active_slot() {
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  if (slot < 0) {
    printk("quvo_editor_iso_task(): MW_GET_ACTIVE_SLOT failed");
    return -1;
  }
  if (QMP_system_cmd(0xB0000088, static_cast<uintptr_t>(slot), 0) < 0) {
    printk("quvo_editor_iso_task(): MW_FSI_SYNC failed");
    return -1;
  }
  return 0;
}

int iso_recover_step(edt_instance_t* inst) {
  uintptr_t watch = 0;
  bool watched = g_state.ops->get(nullptr, WATCH_PARAM, &watch) == 0 && watch;
  if (watched) g_state.ops->set(nullptr, WATCH_PARAM, 0);
  char16_t name[FMT_URL_UNITS] = {};
  int r = recover_last(inst, name);
  if (watched) g_state.ops->set(nullptr, WATCH_PARAM, 1);
  if (r != 0) return r;
  if (sync_active_slot() != 0) return -1;
  int a = dmf_add_obj(VR_MOVIE, inst->list_count > 0 ? inst->list[0] : name);
  if (a < 0) {
    printk("quvo_editor_iso_task(): dmf_add_obj failed");
    return -1;
  }
  return a;
}

constexpr int EDIT_FREE_KB = 12288;

// The checks every cut makes before it touches a file: room on the card and an edit list. The
// recording's first name, or null (*rc then holds the answer).
const char16_t* edit_target(edt_instance_t* inst, const char* who, const char* what, int* rc) {
  int free_kb = edtmgr_get_free_space();
  if (free_kb < EDIT_FREE_KB) {
    printk("%s: Not enough space. Required: %d free: %d KB", who, EDIT_FREE_KB, free_kb);
    *rc = -2;
    return nullptr;
  }
  if (inst->list_count <= 0) {
    printk("%s: Edit list empty", who);
    *rc = -1;
    return nullptr;
  }
  if (inst->list_count > 1)
    printk("%s: Warning! Edit list entry = %d, only 1st entry will be %s!", who, static_cast<int>(inst->list_count),
           what);
  return inst->list[0];
}

constexpr int MAX_SEGMENTS = 64;

// A recording as one timeline: its files (the segments the recorder split it into) and where each
// starts. The frame duration, the key-frame period and the no_dts_offset test are the first
// segment's.
struct timeline {
  int n;
  char16_t name[MAX_SEGMENTS][FMT_URL_UNITS];
  iso_timeline t[MAX_SEGMENTS];
  uint64_t start[MAX_SEGMENTS];
  uint64_t first_key() const { return start[0] + t[0].first_key; }
  uint64_t last_key() const { return start[n - 1] + t[n - 1].last_key; }
};

// The recording's segments and their start times; false when one cannot be read.
bool load_timeline(const char16_t* first, timeline* tl, const char* who, const char* audio_who) {
  int n = dmf_get_segment_num(VR_MOVIE, first);
  printk("%s: segments = %d", who, n);
  if (n < 1) n = 1;
  if (n > MAX_SEGMENTS) {
    printk("%s: %d segments, more than %d", who, n, MAX_SEGMENTS);
    return false;
  }
  tl->n = n;
  for (int i = 0; i < n; i++) {
    if (i == 0)
      mw_wstr_ncpy(tl->name[0], first, FMT_URL_UNITS - 1);
    else if (dmf_get_split_file(VR_MOVIE, first, tl->name[i], FMT_URL_UNITS, i) < 0 || !tl->name[i][0])
      return false;
    if (iso_cut_timeline(tl->name[i], g_state.ops, &tl->t[i]) != 0) return false;
    uint32_t a = tl->t[i].audio_format;
    if (a != 0 && a != 0x11 && a != 1 && a != 0xFF && a != 0x2000)
      printk("%s: Warning! Unknown audio type 0x%x", audio_who, a);
    // Each segment starts where the one before it ends (the end of its last frame).
    tl->start[i] = i == 0 ? 0 : tl->start[i - 1] + static_cast<uint64_t>(tl->t[0].F * tl->t[i - 1].frames);
  }
  return true;
}

// The segment holding time t (the last one starting at or before it).
int segment_of(const timeline& tl, uint64_t t) {
  int s = 0;
  while (s + 1 < tl.n && tl.start[s + 1] <= t) s++;
  return s;
}

int rename_piece(const char16_t* from, const char16_t* to, const char* who = "edtmgr_iso_divide()") {
  char a[FMT_URL_UNITS * 3] = {}, b[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(from, a);
  mw_wstr_to_str(to, b);
  printk("%s: Rename %s to %s", who, a, b);
  return ff_move(from, to) == 0 ? 0 : -1;
}

// The cut itself, with the stream's watch parameter cleared while it runs.
template <typename Cut>
int watched_cut(Cut cut) {
  uintptr_t watch = 0;
  bool watched = g_state.ops->get(nullptr, WATCH_PARAM, &watch) == 0 && watch;
  if (watched) g_state.ops->set(nullptr, WATCH_PARAM, 0);
  int r = cut();
  if (watched) g_state.ops->set(nullptr, WATCH_PARAM, 1);
  return r;
}

// Forgets a segment's name: the database deletes the file (recreated empty first when it is gone,
// so that the database finds what it forgets).
void forget(const char16_t* name) {
  edtmgr_touch_dmf_entry(name);
  if (QMP_dmf_del_file(VR_MOVIE, name) < 0) ff_remove(name);
}

// The files on each side of the cut, in recording order: a cut in segment s gives the pieces
// (pieces[0] left, pieces[1] right) in its place; a cut at a boundary (s < 0) splits before
// segment b.
struct sides {
  const char16_t* left[MAX_SEGMENTS + 1];
  const char16_t* right[MAX_SEGMENTS + 1];
  int nl, nr;
};

sides sides_of(const timeline& tl, int s, int b, const char16_t* lp, const char16_t* rp) {
  sides x{};
  for (int i = 0; i < tl.n; i++) {
    if (i == s) {
      x.left[x.nl++] = lp;
      x.right[x.nr++] = rp;
    } else if (s >= 0 ? i < s : i < b) {
      x.left[x.nl++] = tl.name[i];
    } else {
      x.right[x.nr++] = tl.name[i];
    }
  }
  return x;
}

// Names the files by mode after the cut; the right result name of a delete-left is the recording's
// first name.
int name_by_mode(const timeline& tl, const sides& x, int s, uint32_t mode, char16_t* right_first) {
  switch (mode) {
    case EDT_DIVIDE_DELETE_RIGHT: {
      if (s >= 0 && rename_piece(x.left[x.nl - 1], tl.name[s]) != 0) return -1;
      for (int i = x.nr - 1; i >= 0; i--) {
        if (s >= 0 && i == 0) {
          if (ff_remove(x.right[0]) != 0) return -1;
        } else {
          forget(x.right[i]);
        }
      }
      return 0;
    }
    case EDT_DIVIDE_DELETE_LEFT: {
      printk("edtmgr_iso_divide(): delete left");
      for (int i = 0; i < x.nl; i++)
        if (ff_remove(x.left[i]) != 0) return -1;
      // The right files move down the chain to its first names, in order.
      for (int i = 0; i < x.nr; i++)
        if (mw_wstr_casecmp(x.right[i], tl.name[i]) != 0 && rename_piece(x.right[i], tl.name[i]) != 0) return -1;
      for (int i = x.nr; i < tl.n; i++) forget(tl.name[i]);
      return 0;
    }
    default: {
      if (s >= 0 && rename_piece(x.left[x.nl - 1], tl.name[s]) != 0) return -1;
      char16_t ext[8] = {};
      edtmgr_set_format(tl.name[0], ext);
      char16_t first[FMT_URL_UNITS] = {};
      for (int i = 0; i < x.nr; i++) {
        char16_t fresh[FMT_URL_UNITS] = {};
        if (dmf_create_file(VR_MOVIE, ext, fresh, FMT_URL_UNITS, i == 0 ? 0 : 1) != 0 || !fresh[0]) return -1;
        if (rename_piece(x.right[i], fresh) != 0) return -1;
        if (i == 0) mw_wstr_cpy(first, fresh);
        // The old name of a whole segment stays known to the database until it is forgotten.
        if (!(s >= 0 && i == 0)) forget(x.right[i]);
      }
      if (right_first) mw_wstr_cpy(right_first, first);
      return dmf_add_obj(VR_MOVIE, first) < 0 ? -1 : 0;
    }
  }
}

// Divides the recording (first name, timeline) at mark a and names the files by mode.
// A keep-both divide gives the right part's first name in right_first when asked.
int divide_recording(const timeline& tl, uint64_t a, uint32_t mode, char16_t* right_first = nullptr) {
  if (a < tl.first_key()) {
    printk("edtmgr_iso_divide(): Mark_A < 1st IDR %d %d", static_cast<int>(a), static_cast<int>(tl.first_key()));
    return -3;
  }
  if (a > tl.last_key()) {
    printk("edtmgr_iso_divide(): Mark_A > last IDR %d %d", static_cast<int>(a), static_cast<int>(tl.last_key()));
    return -3;
  }
  int s = segment_of(tl, a);
  uint64_t rel = a - tl.start[s];
  printk("edtmgr_iso_divide(): found seg=%d %d mark_a=%d %d", s, static_cast<int>(tl.start[s]), static_cast<int>(a),
         static_cast<int>(rel));
  int b = -1;   // a boundary before segment b, when the mark does not cut a file
  if (rel < tl.t[s].first_key) {
    printk("edtmgr_iso_divide(): Mark_A < 1st IDR of seg %d, %d %d", s, static_cast<int>(rel),
           static_cast<int>(tl.t[s].first_key));
    b = s;
  } else if (rel > tl.t[s].last_key) {
    printk("edtmgr_iso_divide(): Mark_A > last IDR of seg %d, %d %d", s, static_cast<int>(rel),
           static_cast<int>(tl.t[s].last_key));
    b = s + 1;
  }
  char16_t left[FMT_URL_UNITS] = {}, right[FMT_URL_UNITS] = {};
  if (b < 0) {
    const char16_t* name = tl.name[s];
    if (!iso_edit_temp_name(name, u"edtA", left) || !iso_edit_temp_name(name, u"edtB", right)) return -1;
    int r = watched_cut([&] { return iso_divide(rel, name, left, right, g_state.ops); });
    if (r != 0) return r;
  } else if (b <= 0 || b >= tl.n) {
    return -3;   // a boundary at either end cuts nothing off
  }
  sides x = sides_of(tl, b < 0 ? s : -1, b, left, right);
  return name_by_mode(tl, x, b < 0 ? s : -1, mode, right_first);
}

// The timeline of the instance's recording, in a block of the cached pool.
struct held_timeline {
  uintptr_t raw = 0;
  timeline* tl = nullptr;
  held_timeline() {
    uintptr_t addr = 0;
    if (mw_mpl_get(MEM_POOL_CACHED, &addr, &raw, sizeof(timeline)) == 0 && addr) tl = reinterpret_cast<timeline*>(addr);
  }
  ~held_timeline() {
    if (raw) mw_mpl_rel(MEM_POOL_CACHED, raw);
  }
};

int edit_divide(edt_instance_t* inst, uint32_t mode) {
  int rc = 0;
  const char16_t* name = edit_target(inst, "edtmgr_iso_divide()", "divided", &rc);
  if (!name) return rc;
  held_timeline h;
  if (!h.tl || !load_timeline(name, h.tl, "edtmgr_iso_divide()", "edt_dcf_divide()")) return -1;
  return divide_recording(*h.tl, inst->mark_a, mode & 0xFF);
}

int edit_crop(edt_instance_t* inst) {
  const char* who = "edtmgr_iso_crop()";
  int rc = 0;
  const char16_t* name = edit_target(inst, who, "cropped", &rc);
  if (!name) return rc;
  held_timeline h;
  if (!h.tl || !load_timeline(name, h.tl, who, "edt_dcf_crop()")) return -1;
  const timeline& tl = *h.tl;
  uint64_t a = inst->mark_a, b = inst->mark_b;
  if (b < a) std::swap(a, b);
  if (a == b) {
    printk("edtmgr_iso_crop(): crop Mark_A = Mark_B! Crop what?");
    return -3;
  }
  if (static_cast<double>(b - a) < tl.t[0].F * tl.t[0].group) {
    printk("edtmgr_iso_crop(): crop Interval too low");
    return -3;
  }
  if (a < tl.first_key()) {
    printk("edtmgr_iso_crop(): crop Mark_A < 1st IDR");
    if (b > tl.last_key()) {
      printk(" && Mark_B > last IDR");
      return -3;
    }
    return divide_recording(tl, b, EDT_DIVIDE_DELETE_RIGHT);
  }
  if (b > tl.last_key()) {
    printk("edtmgr_iso_crop(): Mark_B > last IDR %d %d %d", static_cast<int>(a), static_cast<int>(b),
           static_cast<int>(tl.last_key()));
    return divide_recording(tl, a, EDT_DIVIDE_DELETE_LEFT);
  }
  int sa = segment_of(tl, a), sb = segment_of(tl, b);
  printk("edtmgr_iso_crop(): crop %d %d mark_a=%d %d", sa, static_cast<int>(tl.start[sa]), static_cast<int>(a),
         static_cast<int>(a - tl.start[sa]));
  printk("edtmgr_iso_crop(): crop %d %d mark_b=%d %d", sb, static_cast<int>(tl.start[sb]), static_cast<int>(b),
         static_cast<int>(b - tl.start[sb]));
  if (sa == sb) {
    char16_t temp[FMT_URL_UNITS];
    const char16_t* seg = tl.name[sa];
    if (!iso_edit_temp_name(seg, u"edtA", temp)) return -1;
    uint64_t ra = a - tl.start[sa], rb = b - tl.start[sa];
    int r = watched_cut([&] { return iso_crop(ra, rb, seg, temp, g_state.ops); });
    if (r != 0) return r;
    // The crop is the whole recording: the other segments go, the result takes its first name.
    for (int i = tl.n - 1; i >= 1; i--)
      if (i != sa) forget(tl.name[i]);
    if (sa != 0 && ff_remove(tl.name[0]) != 0) return -1;
    return rename_piece(temp, tl.name[0], who);
  }
  bool b_early = b - tl.start[sb]<tl.t[sb].first_key, a_late = a - tl.start[sa]> tl.t[sa].last_key;
  if (b_early)
    printk("edtmgr_iso_crop(): Mark_B < 1st IDR of seg %d, %d %d", sb, static_cast<int>(b - tl.start[sb]),
           static_cast<int>(tl.t[sb].first_key));
  if (a_late)
    printk("edtmgr_iso_crop(): Mark_A > last IDR of seg %d, %d %d", sa, static_cast<int>(a - tl.start[sa]),
           static_cast<int>(tl.t[sa].last_key));
  if (b_early && a_late && sb == sa + 1) {
    printk("edtmgr_iso_crop(): Interval too small");
    return -3;
  }
  int r = divide_recording(tl, a, EDT_DIVIDE_DELETE_LEFT);
  if (r != 0) return r;
  // The rest is a recording under the first name again: the tail goes at B, on its new timeline.
  held_timeline h2;
  if (!h2.tl || !load_timeline(tl.name[0], h2.tl, who, "edt_dcf_crop()")) return -1;
  return divide_recording(*h2.tl, b - a, EDT_DIVIDE_DELETE_RIGHT);
}

constexpr uint32_t MERGE_MAX_KB = 3840000;

uint32_t file_kb(const char16_t* name) {
  FF_STAT st;
  return ff_fstat(name, &st) == 0 ? static_cast<uint32_t>(st.size / 1024) : 0;
}

// Joins B onto A: in the files when both are single recordings that together stay within the
// size a movie may have, else (or when the files cannot be joined) as segments in the database.
int merge_two_files(const char16_t* a, const char16_t* b, uint32_t stream_id) {
  const char* who = "edtmgr_iso_merge_two_files()";
  // A movie joined onto itself would be split twice over its own data.
  if (mw_wstr_casecmp(a, b) == 0) {
    printk("%s: the two candidates are one movie", who);
    return -1;
  }
  int chk = edtmgr_check_merging_files(a, b, stream_id, stream_id);
  if (chk == -5) printk("%s: Video context of 2 candidates are not the same!!", who);
  if (chk != 0) return chk;
  // The groups of pictures too: the joined key-frame table keeps one period.
  iso_timeline ta{}, tb{};
  if (iso_cut_timeline(a, g_state.ops, &ta) != 0 || iso_cut_timeline(b, g_state.ops, &tb) != 0) return -1;
  if (ta.group != tb.group || ta.F != tb.F) {
    printk("%s: Video context of 2 candidates are not the same!!", who);
    return -5;
  }
  bool single = dmf_get_segment_num(VR_MOVIE, a) <= 1 && dmf_get_segment_num(VR_MOVIE, b) <= 1;
  uint64_t kb = uint64_t{file_kb(a)} + file_kb(b);
  int r = 0;
  if (single && kb <= MERGE_MAX_KB) {
    char16_t temp[FMT_URL_UNITS] = {};
    if (!iso_edit_temp_name(a, u"edtA", temp)) return -1;
    r = watched_cut([&] { return iso_merge(a, b, temp, g_state.ops); });
    if (r == 0) {
      forget(b);
      r = rename_piece(temp, a, who);
    } else if (r == -7) {
      r = dmf_merge_file(VR_MOVIE, a, b) < 0 ? -1 : 0;
    }
  } else {
    r = dmf_merge_file(VR_MOVIE, a, b) < 0 ? -1 : 0;
  }
  char ta8[FMT_URL_UNITS * 3] = {}, tb8[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(a, ta8);
  mw_wstr_to_str(b, tb8);
  printk("%s: merge2: %s %s", who, ta8, tb8);
  return r;
}

int edit_merge(edt_instance_t* inst) {
  int free_kb = edtmgr_get_free_space();
  if (free_kb < EDIT_FREE_KB) {
    printk("edtmgr_iso_merge(): Not enough space. Required: %d free: %d KB", EDIT_FREE_KB, free_kb);
    return -2;
  }
  if (inst->list_count < 2) {
    printk("edtmgr_iso_merge(): Edit list index = %d", static_cast<int>(inst->list_count - 1));
    return -1;
  }
  int r = 0;
  for (int i = 1; i < inst->list_count; i++) {
    r = merge_two_files(inst->list[0], inst->list[i], inst->stream_id);
    char a[FMT_URL_UNITS * 3] = {}, b[FMT_URL_UNITS * 3] = {};
    mw_wstr_to_str(inst->list[0], a);
    mw_wstr_to_str(inst->list[i], b);
    printk("edtmgr_iso_merge(): %s << %s", a, b);
  }
  return r;
}

// A queued edit runs (in the editor task): the maker-data step, which runs in its caller's task,
// must not change the movie under it.
volatile bool g_edit_runs = false;

// A movie parsed by the demuxer, its file open for reading and writing (the maker data and the
// thumbnail change bytes in place).
struct open_for_write {
  mw_movie_info_t r{};
  isodemux_file_ctx c{};
  held_ctx h;
  const mw_stream_ops_t* ops = nullptr;
  bool open = false;
  ~open_for_write() {
    if (open) ops->close(h.h);
  }
  // false with the caller's message when the file cannot be opened or read.
  bool start(const char16_t* name, const mw_stream_ops_t* with, const char* open_fail) {
    ops = with;
    if (!h.h || ops->open(h.h, name, u"r+") != 0) {
      say_name(open_fail, name);
      return false;
    }
    open = true;
    r.media_type = MW_MEDIA_MOVIE;
    mw_wstr_ncpy(r.url, name, FMT_URL_UNITS - 1);
    mw_wstr_ncpy(c.url, name, FMT_URL_UNITS - 1);
    r.p_source = {ops, &h.h};
    r.pic_per_frame = r.gop_struct = r.gop_m = r.gop_n = 0xFF;
    r.idr_interval = 0xFF;
    r.aspect_x = r.aspect_y = 0xFF;
    if (fmt_isodemux_parse(&c, &r, ops, h.h) != 0 || !r.valid) {
      say_name(open_fail, name);
      return false;
    }
    return true;
  }
  // Writes n bytes at pos, then zeros up to pos + span.
  bool put(uint32_t pos, const void* bytes, uint32_t n, uint32_t span) {
    static const uint8_t zeros[256] = {};
    if (ops->seek(h.h, pos, 0) < 0) return false;
    if (n && ops->write(h.h, static_cast<int32_t>(n), bytes) != static_cast<int>(n)) return false;
    for (uint32_t done = n; done < span;) {
      uint32_t k = span - done < sizeof zeros ? span - done : static_cast<uint32_t>(sizeof zeros);
      if (ops->write(h.h, static_cast<int32_t>(k), zeros) != static_cast<int>(k)) return false;
      done += k;
    }
    return true;
  }
  bool finish() {
    open = false;
    return ops->close(h.h) == 0;
  }
};

// The application's maker text into the movie's user-data box (reserved by the muxer), in the
// caller's task with stream operations of its own. The rest of the box is zeroed: a shorter text
// than the one before leaves none of it behind.
int add_maker_data(edt_instance_t* inst, const char* text) {
  if (g_edit_runs) {
    printk("edtmgr_iso_add_maker_data(): an edit runs, try again when it ends");
    return -1;
  }
  if (inst->list_count <= 0 || !text) return -1;
  const mw_stream_ops_t* ops = nullptr;
  if (mw_stream_lookup(static_cast<int32_t>(inst->stream_id), &ops) != 0 || !ops) return -1;
  pool_block b;
  auto* m = static_cast<open_for_write*>(b.take(sizeof(open_for_write), "edtmgr_iso_add_maker_data(): no memory"));
  if (!m) return -1;
  new (m) open_for_write;
  int rc = -1;
  if (m->start(inst->list[0], ops, "edtmgr_iso_add_maker_data(): Opening file %s failed")) {
    auto len = static_cast<uint32_t>(strlen(text));
    if (len > m->r.comment_len || !m->r.comment_pos) {
      m->finish();
      printk("edtmgr_iso_add_maker_data(): Maker data string too long!");
    } else if (m->put(m->r.comment_pos, text, len, m->r.comment_len) && m->finish()) {
      inst->list_count = 0;
      rc = 0;
    }
  }
  m->~open_for_write();
  return rc;
}

// The thumbnail box's JPEG replaced by the one the picture encoder made: its length word, the JPEG
// (following its ring's wrap) and zeros to the end of the box. A JPEG larger than the box is
// refused and changes nothing.
int update_thumbnail(edt_instance_t* inst, const edt_thumb_src_t* src) {
  const char* who = "edtmgr_iso_update_thumbnail()";
  if (inst->list_count <= 0 || !src) return -1;
  int64_t at = iavobj_peek_next_frame(src->obj, 2);
  if (at < 0 || src->limit <= src->base) return -1;
  const auto* d = static_cast<const bits_info_t*>(dram_ptr(static_cast<uint32_t>(at)));
  uint32_t start = d->start, L = d->type_size >> 8, ring = src->limit - src->base;
  if (start < src->base || start >= src->limit || L == 0 || L > ring) return -1;
  pool_block b;
  auto* m = static_cast<open_for_write*>(b.take(sizeof(open_for_write), "edtmgr_iso_update_thumbnail(): no memory"));
  if (!m) return -1;
  new (m) open_for_write;
  int rc = -1;
  char text[FMT_URL_UNITS * 3] = {};
  snprintf(text, sizeof text, "%s: Opening file %%s failed", who);
  if (m->start(inst->list[0], g_state.ops, text)) {
    uint32_t payload = m->r.thm_box_size;
    if (!m->r.thm_box_pos || uint64_t{L} + 4 > payload) {
      printk("%s: thm size %d is larger than reserved size %d!", who, static_cast<int>(L),
             static_cast<int>(payload + 8));
      m->finish();
    } else {
      const uint8_t len[4] = {uint8_t(L >> 24), uint8_t(L >> 16), uint8_t(L >> 8), uint8_t(L)};
      uint32_t first = src->limit - start < L ? src->limit - start : L;
      const auto* jpeg = static_cast<const uint8_t*>(dram_ptr(start));
      bool ok = m->put(m->r.thm_box_pos, len, 4, 4) && m->put(m->r.thm_box_pos + 4, jpeg, first, first);
      if (!ok) printk("%s: fmt_write_stream() failed.", who);
      if (ok && first < L) ok = m->put(m->r.thm_box_pos + 4 + first, dram_ptr(src->base), L - first, L - first);
      ok = ok && m->put(m->r.thm_box_pos + 4 + L, nullptr, 0, payload - 4 - L);
      if (!m->finish() || !ok) {
        printk("%s: file operation failed", who);
      } else {
        inst->list_count = 0;
        rc = 0;
      }
    }
  }
  m->~open_for_write();
  return rc;
}

// Drop: the movie and its index go, and so does its entry in the media-file database (the entry of
// a file that is gone would list it with no size).
int drop_file(edt_instance_t* inst) {
  if (inst->list_count <= 0) {
    printk("edtmgr_iso_drop(): Edit list empty");
    return -1;
  }
  return edtmgr_drop_movie(inst->list[0], g_state.index_id, "edtmgr_iso_drop()", "quvo_editor_iso_task()");
}

// Partial delete: the key frames' interval between the marks goes. Inside one segment the file is
// cut in place; from before the first key frame or to past the last one it is a divide; across
// segments a divide at each mark and a merge of what is left.
int edit_partial_delete(edt_instance_t* inst) {
  const char* who = "edtmgr_iso_partial_delete()";
  int rc = 0;
  const char16_t* name = edit_target(inst, who, "partial deleted", &rc);
  if (!name) return rc;
  held_timeline h;
  if (!h.tl || !load_timeline(name, h.tl, who, "edt_dcf_partial_delete()")) return -1;
  const timeline& tl = *h.tl;
  uint64_t a = inst->mark_a, b = inst->mark_b;
  if (b < a) std::swap(a, b);
  if (a == b) {
    printk("%s: Mark_A = Mark_B! partial delete what?", who);
    return -3;
  }
  if (static_cast<double>(b - a) < tl.t[0].F * tl.t[0].group) {
    printk("%s:  Interval too low", who);
    return -3;
  }
  if (a < tl.first_key()) {
    printk("%s:  Mark_A < 1st IDR", who);
    if (b > tl.last_key()) {
      printk(" && Mark_B > last IDR");
      return -3;
    }
    return divide_recording(tl, b, EDT_DIVIDE_DELETE_LEFT);
  }
  if (b > tl.last_key()) return divide_recording(tl, a, EDT_DIVIDE_DELETE_RIGHT);
  int sa = segment_of(tl, a), sb = segment_of(tl, b);
  printk("%s: %d %d mark_a=%d %d", who, sa, static_cast<int>(tl.start[sa]), static_cast<int>(a),
         static_cast<int>(a - tl.start[sa]));
  printk("%s: %d %d mark_b=%d %d", who, sb, static_cast<int>(tl.start[sb]), static_cast<int>(b),
         static_cast<int>(b - tl.start[sb]));
  if (sa == sb) {
    char16_t temp[FMT_URL_UNITS];
    const char16_t* seg = tl.name[sa];
    if (!iso_edit_temp_name(seg, u"edtA", temp)) return -1;
    uint64_t ra = a - tl.start[sa], rb = b - tl.start[sa];
    int r = watched_cut([&] { return iso_partial_delete(ra, rb, seg, temp, g_state.ops); });
    if (r != 0) return r;
    return rename_piece(temp, seg, who);
  }
  bool b_early = b - tl.start[sb]<tl.t[sb].first_key, a_late = a - tl.start[sa]> tl.t[sa].last_key;
  if (b_early)
    printk("%s: Mark_B < 1st IDR of seg %d, %d %d", who, sb, static_cast<int>(b - tl.start[sb]),
           static_cast<int>(tl.t[sb].first_key));
  if (a_late)
    printk("%s: Mark_A > last IDR of seg %d, %d %d", who, sa, static_cast<int>(a - tl.start[sa]),
           static_cast<int>(tl.t[sa].last_key));
  // No key frame between the marks: nothing to delete, which the caller must hear (not a success).
  if (b_early && a_late && sb == sa + 1) return -3;
  char16_t right[FMT_URL_UNITS] = {};
  int r = divide_recording(tl, a, EDT_DIVIDE_KEEP_BOTH, right);
  if (r != 0) return r;
  held_timeline h2;
  if (!right[0] || !h2.tl || !load_timeline(right, h2.tl, who, "edt_dcf_partial_delete()")) return -1;
  r = divide_recording(*h2.tl, b - a, EDT_DIVIDE_DELETE_LEFT);
  if (r != 0) return r;
  return merge_two_files(tl.name[0], right, inst->stream_id);
}

int isoedit_process(mw_format_ctx_t*, uint32_t op, uintptr_t arg, uintptr_t extra) {
  auto* inst = reinterpret_cast<edt_instance_t*>(arg);
  if (!inst) return -1;
  if (op == EDT_OP_ADD_MAKER_DATA) return add_maker_data(inst, reinterpret_cast<const char*>(extra));
  if (mw_stream_lookup(static_cast<int32_t>(inst->stream_id), &g_state.ops) != 0 || !g_state.ops) return -1;
  g_edit_runs = true;
  if (op != EDT_OP_UPDATE_THUMBNAIL && op != EDT_OP_ADD_MAKER_DATA) g_state.index_id = inst->index_id;
  int r = 0;
  switch (op) {
    case EDT_OP_RECOVER: r = iso_recover_step(inst); break;
    case EDT_OP_DIVIDE: r = edit_divide(inst, static_cast<uint32_t>(extra)); break;
    case EDT_OP_CROP: r = edit_crop(inst); break;
    case EDT_OP_DROP_FILE: r = drop_file(inst); break;
    case EDT_OP_MERGE: r = edit_merge(inst); break;
    case EDT_OP_PARTIAL_DELETE: r = edit_partial_delete(inst); break;
    case EDT_OP_UPDATE_THUMBNAIL: r = update_thumbnail(inst, reinterpret_cast<const edt_thumb_src_t*>(extra)); break;
    default: printk("fmt_isoedit_process: unknown function"); break;
  }
  g_state.ops = nullptr;
  g_edit_runs = false;
  return r;
}

int isoedit_func(uint32_t cmd, uintptr_t arg) {
  static constexpr const char16_t* EXTS[] = {u"MP4", u"MOV", nullptr};
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), EXTS);
    case MW_FMT_GET_KIND: return FMT_KIND_EDIT;
    default: printk("ISODEMUX fmt_isoedit_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

const mw_format_ops_t fmt_isoeditor_rec = {nop, nop_param, nop_param, nop_ctx, nop_ctx, isoedit_process, isoedit_func};
