// The cuts of a recording as one timeline over the segment files the recorder split it into: the
// marks are checked against the recording's first and last key frames and mapped onto a segment;
// a cut inside a segment is the container's (edt_cut_format), a cut between segments renames files
// only. Crop and partial delete across segments are two divides (and a merge).
#include "edt_cuts.h"

#include <cstdio>
#include <utility>

#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_edit.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t VR_MOVIE = 2;
constexpr uint32_t WATCH_PARAM = MW_STREAM_PARAM + 0x0A;
constexpr int EDIT_FREE_KB = 12288;
constexpr int MAX_SEGMENTS = 64;
constexpr uint32_t MERGE_MAX_KB = 3840000;

// One sub-command's container and stream operations, and its function names for the messages.
struct cut_ctx {
  const edt_cut_format* f;
  const mw_stream_ops_t* ops;
  char divide[40], crop[40], partial[48], merge[40], merge_two[48];
  cut_ctx(const edt_cut_format* fmt, const mw_stream_ops_t* with) : f(fmt), ops(with) {
    snprintf(divide, sizeof divide, "edtmgr_%s_divide()", f->tag);
    snprintf(crop, sizeof crop, "edtmgr_%s_crop()", f->tag);
    snprintf(partial, sizeof partial, "edtmgr_%s_partial_delete()", f->tag);
    snprintf(merge, sizeof merge, "edtmgr_%s_merge()", f->tag);
    snprintf(merge_two, sizeof merge_two, "edtmgr_%s_merge_two_files()", f->tag);
  }
};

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

// A recording as one timeline: its files (the segments the recorder split it into) and where each
// starts. The frame duration, the key-frame period and the no_dts_offset test are the first
// segment's.
struct timeline {
  int n;
  char16_t name[MAX_SEGMENTS][FMT_URL_UNITS];
  edt_timeline t[MAX_SEGMENTS];
  uint64_t start[MAX_SEGMENTS];
  uint64_t first_key() const { return start[0] + t[0].first_key; }
  uint64_t last_key() const { return start[n - 1] + t[n - 1].last_key; }
};

// The recording's segments and their start times; false when one cannot be read.
bool load_timeline(const cut_ctx& c, const char16_t* first, timeline* tl, const char* who, const char* audio_who) {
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
    if (c.f->timeline(tl->name[i], c.ops, &tl->t[i]) != 0) return false;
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

int rename_piece(const char16_t* from, const char16_t* to, const char* who) {
  char a[FMT_URL_UNITS * 3] = {}, b[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(from, a);
  mw_wstr_to_str(to, b);
  printk("%s: Rename %s to %s", who, a, b);
  return ff_move(from, to) == 0 ? 0 : -1;
}

// The cut itself, with the stream's watch parameter cleared while it runs.
template <typename Cut>
int watched_cut(const mw_stream_ops_t* ops, Cut cut) {
  uintptr_t watch = 0;
  bool watched = ops->get(nullptr, WATCH_PARAM, &watch) == 0 && watch;
  if (watched) ops->set(nullptr, WATCH_PARAM, 0);
  int r = cut();
  if (watched) ops->set(nullptr, WATCH_PARAM, 1);
  return r;
}

// A cut the container has not built.
int not_built(const char* who) {
  printk("%s: not built for this container", who);
  return -1;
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
int name_by_mode(const cut_ctx& c, const timeline& tl, const sides& x, int s, uint32_t mode, char16_t* right_first) {
  switch (mode) {
    case EDT_DIVIDE_DELETE_RIGHT: {
      if (s >= 0 && rename_piece(x.left[x.nl - 1], tl.name[s], c.divide) != 0) return -1;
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
      printk("%s: delete left", c.divide);
      for (int i = 0; i < x.nl; i++)
        if (ff_remove(x.left[i]) != 0) return -1;
      // The right files move down the chain to its first names, in order.
      for (int i = 0; i < x.nr; i++)
        if (mw_wstr_casecmp(x.right[i], tl.name[i]) != 0 && rename_piece(x.right[i], tl.name[i], c.divide) != 0)
          return -1;
      for (int i = x.nr; i < tl.n; i++) forget(tl.name[i]);
      return 0;
    }
    default: {
      if (s >= 0 && rename_piece(x.left[x.nl - 1], tl.name[s], c.divide) != 0) return -1;
      char16_t ext[8] = {};
      edtmgr_set_format(tl.name[0], ext);
      char16_t first[FMT_URL_UNITS] = {};
      for (int i = 0; i < x.nr; i++) {
        char16_t fresh[FMT_URL_UNITS] = {};
        if (dmf_create_file(VR_MOVIE, ext, fresh, FMT_URL_UNITS, i == 0 ? 0 : 1) != 0 || !fresh[0]) return -1;
        if (rename_piece(x.right[i], fresh, c.divide) != 0) return -1;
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
int divide_recording(const cut_ctx& c, const timeline& tl, uint64_t a, uint32_t mode, char16_t* right_first = nullptr) {
  if (a < tl.first_key()) {
    printk("%s: Mark_A < 1st IDR %d %d", c.divide, static_cast<int>(a), static_cast<int>(tl.first_key()));
    return -3;
  }
  if (a > tl.last_key()) {
    printk("%s: Mark_A > last IDR %d %d", c.divide, static_cast<int>(a), static_cast<int>(tl.last_key()));
    return -3;
  }
  int s = segment_of(tl, a);
  uint64_t rel = a - tl.start[s];
  printk("%s: found seg=%d %d mark_a=%d %d", c.divide, s, static_cast<int>(tl.start[s]), static_cast<int>(a),
         static_cast<int>(rel));
  int b = -1;   // a boundary before segment b, when the mark does not cut a file
  if (rel < tl.t[s].first_key) {
    printk("%s: Mark_A < 1st IDR of seg %d, %d %d", c.divide, s, static_cast<int>(rel),
           static_cast<int>(tl.t[s].first_key));
    b = s;
  } else if (rel > tl.t[s].last_key) {
    printk("%s: Mark_A > last IDR of seg %d, %d %d", c.divide, s, static_cast<int>(rel),
           static_cast<int>(tl.t[s].last_key));
    b = s + 1;
  }
  char16_t left[FMT_URL_UNITS] = {}, right[FMT_URL_UNITS] = {};
  if (b < 0) {
    if (!c.f->divide) return not_built(c.divide);
    const char16_t* name = tl.name[s];
    if (!c.f->temp_name(name, u"edtA", left) || !c.f->temp_name(name, u"edtB", right)) return -1;
    int r = watched_cut(c.ops, [&] { return c.f->divide(rel, name, left, right, c.ops); });
    if (r != 0) return r;
  } else if (b <= 0 || b >= tl.n) {
    return -3;   // a boundary at either end cuts nothing off
  }
  sides x = sides_of(tl, b < 0 ? s : -1, b, left, right);
  return name_by_mode(c, tl, x, b < 0 ? s : -1, mode, right_first);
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

uint32_t file_kb(const char16_t* name) {
  FF_STAT st;
  return ff_fstat(name, &st) == 0 ? static_cast<uint32_t>(st.size / 1024) : 0;
}

// Joins B onto A: in the files when both are single recordings that together stay within the
// size a movie may have, else (or when the files cannot be joined) as segments in the database.
int merge_two_files(const cut_ctx& c, const char16_t* a, const char16_t* b, uint32_t stream_id) {
  const char* who = c.merge_two;
  // A movie joined onto itself would be split twice over its own data.
  if (mw_wstr_casecmp(a, b) == 0) {
    printk("%s: the two candidates are one movie", who);
    return -1;
  }
  int chk = edtmgr_check_merging_files(a, b, stream_id, stream_id);
  if (chk == -5) printk("%s: Video context of 2 candidates are not the same!!", who);
  if (chk != 0) return chk;
  // The groups of pictures too: the joined key-frame table keeps one period.
  edt_timeline ta{}, tb{};
  if (c.f->timeline(a, c.ops, &ta) != 0 || c.f->timeline(b, c.ops, &tb) != 0) return -1;
  if (ta.group != tb.group || ta.F != tb.F) {
    printk("%s: Video context of 2 candidates are not the same!!", who);
    return -5;
  }
  bool single = dmf_get_segment_num(VR_MOVIE, a) <= 1 && dmf_get_segment_num(VR_MOVIE, b) <= 1;
  uint64_t kb = uint64_t{file_kb(a)} + file_kb(b);
  int r = 0;
  if (single && kb <= MERGE_MAX_KB && c.f->merge) {
    char16_t temp[FMT_URL_UNITS] = {};
    if (!c.f->temp_name(a, u"edtA", temp)) return -1;
    r = watched_cut(c.ops, [&] { return c.f->merge(a, b, temp, c.ops); });
    if (r == 0) {
      forget(b);
      r = rename_piece(temp, a, who);
    } else if (r == -7) {
      r = dmf_merge_file(VR_MOVIE, a, b) < 0 ? -1 : 0;
    }
  } else if (single && kb <= MERGE_MAX_KB) {
    r = not_built(who);
  } else {
    r = dmf_merge_file(VR_MOVIE, a, b) < 0 ? -1 : 0;
  }
  char ta8[FMT_URL_UNITS * 3] = {}, tb8[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(a, ta8);
  mw_wstr_to_str(b, tb8);
  printk("%s: merge2: %s %s", who, ta8, tb8);
  return r;
}

// The start of a two-mark cut: room, an edit list and the recording's timeline, the marks in order,
// apart and at least a group of pictures apart. false with the answer in *rc when the cut ends here.
bool two_marks(const cut_ctx& c, edt_instance_t* inst, const char* who, const char* what, const char* dcf,
               const char* same_text, const char* short_text, held_timeline& h, uint64_t* a, uint64_t* b, int* rc) {
  const char16_t* name = edit_target(inst, who, what, rc);
  if (!name) return false;
  *rc = -1;
  if (!h.tl || !load_timeline(c, name, h.tl, who, dcf)) return false;
  *a = inst->mark_a;
  *b = inst->mark_b;
  if (*b < *a) std::swap(*a, *b);
  *rc = -3;
  if (*a == *b) {
    printk("%s: %s", who, same_text);
    return false;
  }
  if (static_cast<double>(*b - *a) < h.tl->t[0].F * h.tl->t[0].group) {
    printk("%s: %s", who, short_text);
    return false;
  }
  return true;
}

// The segments of the two marks (each told, with prefix), and whether B lies before its segment's
// first key frame and A after its segment's last one (told when they are different segments).
struct mark_segments {
  int sa, sb;
  bool b_early, a_late;
};

mark_segments segments_of(const timeline& tl, const char* who, const char* prefix, uint64_t a, uint64_t b) {
  mark_segments m{segment_of(tl, a), segment_of(tl, b), false, false};
  printk("%s: %s%d %d mark_a=%d %d", who, prefix, m.sa, static_cast<int>(tl.start[m.sa]), static_cast<int>(a),
         static_cast<int>(a - tl.start[m.sa]));
  printk("%s: %s%d %d mark_b=%d %d", who, prefix, m.sb, static_cast<int>(tl.start[m.sb]), static_cast<int>(b),
         static_cast<int>(b - tl.start[m.sb]));
  if (m.sa == m.sb) return m;
  m.b_early = b - tl.start[m.sb] < tl.t[m.sb].first_key;
  m.a_late = a - tl.start[m.sa] > tl.t[m.sa].last_key;
  if (m.b_early)
    printk("%s: Mark_B < 1st IDR of seg %d, %d %d", who, m.sb, static_cast<int>(b - tl.start[m.sb]),
           static_cast<int>(tl.t[m.sb].first_key));
  if (m.a_late)
    printk("%s: Mark_A > last IDR of seg %d, %d %d", who, m.sa, static_cast<int>(a - tl.start[m.sa]),
           static_cast<int>(tl.t[m.sa].last_key));
  return m;
}

}   // namespace

void edt_timeline_of(const mw_movie_info_t& r, edt_timeline* t) {
  t->F = static_cast<double>(static_cast<uint64_t>(r.scale * 1.0 * 90000.0 / r.rate));
  t->group = uint32_t{r.gop_n} * r.idr_interval;
  t->G = r.no_dts_offset ? t->group - r.gop_m + 1 : t->group;
  t->first_key = static_cast<uint64_t>(t->F * t->G);
  t->last_key = static_cast<uint64_t>(t->F * r.last_key_frame);
  t->last_frame = static_cast<uint64_t>(t->F * (r.video_count - 1));
  t->audio_format = r.audio_format;
  t->frames = r.video_count;
}

int edt_cut_divide(const edt_cut_format* f, edt_instance_t* inst, const mw_stream_ops_t* ops, uint32_t mode) {
  cut_ctx c(f, ops);
  int rc = 0;
  const char16_t* name = edit_target(inst, c.divide, "divided", &rc);
  if (!name) return rc;
  held_timeline h;
  if (!h.tl || !load_timeline(c, name, h.tl, c.divide, "edt_dcf_divide()")) return -1;
  return divide_recording(c, *h.tl, inst->mark_a, mode & 0xFF);
}

int edt_cut_crop(const edt_cut_format* f, edt_instance_t* inst, const mw_stream_ops_t* ops) {
  cut_ctx c(f, ops);
  const char* who = c.crop;
  held_timeline h;
  uint64_t a = 0, b = 0;
  int rc = 0;
  if (!two_marks(c, inst, who, "cropped", "edt_dcf_crop()", "crop Mark_A = Mark_B! Crop what?", "crop Interval too low",
                 h, &a, &b, &rc))
    return rc;
  const timeline& tl = *h.tl;
  if (a < tl.first_key()) {
    printk("%s: crop Mark_A < 1st IDR", who);
    if (b > tl.last_key()) {
      printk(" && Mark_B > last IDR");
      return -3;
    }
    return divide_recording(c, tl, b, EDT_DIVIDE_DELETE_RIGHT);
  }
  if (b > tl.last_key()) {
    printk("%s: Mark_B > last IDR %d %d %d", who, static_cast<int>(a), static_cast<int>(b),
           static_cast<int>(tl.last_key()));
    return divide_recording(c, tl, a, EDT_DIVIDE_DELETE_LEFT);
  }
  mark_segments m = segments_of(tl, who, "crop ", a, b);
  if (m.sa == m.sb) {
    if (!f->crop) return not_built(who);
    char16_t temp[FMT_URL_UNITS];
    const char16_t* seg = tl.name[m.sa];
    if (!f->temp_name(seg, u"edtA", temp)) return -1;
    uint64_t ra = a - tl.start[m.sa], rb = b - tl.start[m.sa];
    int r = watched_cut(ops, [&] { return f->crop(ra, rb, seg, temp, ops); });
    if (r != 0) return r;
    // The crop is the whole recording: the other segments go, the result takes its first name.
    for (int i = tl.n - 1; i >= 1; i--)
      if (i != m.sa) forget(tl.name[i]);
    if (m.sa != 0 && ff_remove(tl.name[0]) != 0) return -1;
    return rename_piece(temp, tl.name[0], who);
  }
  if (m.b_early && m.a_late && m.sb == m.sa + 1) {
    printk("%s: Interval too small", who);
    return -3;
  }
  int r = divide_recording(c, tl, a, EDT_DIVIDE_DELETE_LEFT);
  if (r != 0) return r;
  // The rest is a recording under the first name again: the tail goes at B, on its new timeline.
  held_timeline h2;
  if (!h2.tl || !load_timeline(c, tl.name[0], h2.tl, who, "edt_dcf_crop()")) return -1;
  return divide_recording(c, *h2.tl, b - a, EDT_DIVIDE_DELETE_RIGHT);
}

int edt_cut_merge(const edt_cut_format* f, edt_instance_t* inst, const mw_stream_ops_t* ops) {
  cut_ctx c(f, ops);
  int free_kb = edtmgr_get_free_space();
  if (free_kb < EDIT_FREE_KB) {
    printk("%s: Not enough space. Required: %d free: %d KB", c.merge, EDIT_FREE_KB, free_kb);
    return -2;
  }
  if (inst->list_count < 2) {
    printk("%s: Edit list index = %d", c.merge, static_cast<int>(inst->list_count - 1));
    return f->one_file_merge;
  }
  int r = 0;
  for (int i = 1; i < inst->list_count; i++) {
    r = merge_two_files(c, inst->list[0], inst->list[i], inst->stream_id);
    char a[FMT_URL_UNITS * 3] = {}, b[FMT_URL_UNITS * 3] = {};
    mw_wstr_to_str(inst->list[0], a);
    mw_wstr_to_str(inst->list[i], b);
    printk("%s: %s << %s", c.merge, a, b);
  }
  return r;
}

// Partial delete: the key frames' interval between the marks goes. Inside one segment the file is
// cut in place; from before the first key frame or to past the last one it is a divide; across
// segments a divide at each mark and a merge of what is left.
int edt_cut_partial_delete(const edt_cut_format* f, edt_instance_t* inst, const mw_stream_ops_t* ops) {
  cut_ctx c(f, ops);
  const char* who = c.partial;
  held_timeline h;
  uint64_t a = 0, b = 0;
  int rc = 0;
  if (!two_marks(c, inst, who, "partial deleted", "edt_dcf_partial_delete()", "Mark_A = Mark_B! partial delete what?",
                 " Interval too low", h, &a, &b, &rc))
    return rc;
  const timeline& tl = *h.tl;
  if (a < tl.first_key()) {
    printk("%s:  Mark_A < 1st IDR", who);
    if (b > tl.last_key()) {
      printk(" && Mark_B > last IDR");
      return -3;
    }
    return divide_recording(c, tl, b, EDT_DIVIDE_DELETE_LEFT);
  }
  if (b > tl.last_key()) return divide_recording(c, tl, a, EDT_DIVIDE_DELETE_RIGHT);
  mark_segments m = segments_of(tl, who, "", a, b);
  if (m.sa == m.sb) {
    if (!f->partial_delete) return not_built(who);
    char16_t temp[FMT_URL_UNITS];
    const char16_t* seg = tl.name[m.sa];
    if (!f->temp_name(seg, u"edtA", temp)) return -1;
    uint64_t ra = a - tl.start[m.sa], rb = b - tl.start[m.sa];
    int r = watched_cut(ops, [&] { return f->partial_delete(ra, rb, seg, temp, ops); });
    if (r != 0) return r;
    return rename_piece(temp, seg, who);
  }
  // No key frame between the marks: nothing to delete, which the caller must hear (not a success).
  if (m.b_early && m.a_late && m.sb == m.sa + 1) return -3;
  char16_t right[FMT_URL_UNITS] = {};
  int r = divide_recording(c, tl, a, EDT_DIVIDE_KEEP_BOTH, right);
  if (r != 0) return r;
  held_timeline h2;
  if (!right[0] || !h2.tl || !load_timeline(c, right, h2.tl, who, "edt_dcf_partial_delete()")) return -1;
  r = divide_recording(c, *h2.tl, b - a, EDT_DIVIDE_DELETE_LEFT);
  if (r != 0) return r;
  return merge_two_files(c, tl.name[0], right, inst->stream_id);
}
