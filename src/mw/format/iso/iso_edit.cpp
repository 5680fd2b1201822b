// The ISO movie editor's format record (editor instance 0): its recover command, which rebuilds
// the last recording from the index the muxer left on the card, and divide and crop of a recording
// as one timeline over the segments the recorder split it into (edt_cuts.cpp; the cuts of one file in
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
#include "src/mw/editor/edt_cuts.h"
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
    fmt_say_name("iso_recover(): %s is not the last movie", inst->list[0]);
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
    fmt_say_name("iso_recover(): %s left no index", name);
    return -1;
  }
  held_ctx idx, out;
  if (!idx.h || !out.h) return -1;
  const mw_stream_ops_t* is = &fmt_isomux_idx_stream;
  is->set(idx.h, ISOMUX_IDX_SIZE, 0xFFFFFFFFu);
  char16_t idx_name[FMT_URL_UNITS] = {};
  dmf_left_index_name(name, idx_name, FMT_URL_UNITS);
  if (is->open(idx.h, idx_name, u"r+") != 0) {
    fmt_say_name("iso_recover(): cannot open the index of %s", name);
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
    fmt_say_name("iso_recover(): the index names another movie than %s", name);
    is->close(idx.h);
    return -1;
  }
  if (!exists(r->url)) {
    fmt_say_name("File %s doesn't exist! Skipping..", r->url);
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

// The cuts of one MP4 or MOV file; the recording's timeline over its segments is the editors' own.
const edt_cut_format ISO_CUTS = {"iso",     iso_cut_timeline,   iso_divide, iso_crop, iso_partial_delete,
                                 iso_merge, iso_edit_temp_name, -1};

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
      fmt_say_name(open_fail, name);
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
      fmt_say_name(open_fail, name);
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
  // The recorder's mux task updates a movie it has just written: with stream operations of its own,
  // and never while the editor task's edit holds the editor's state.
  if (g_edit_runs) {
    printk("%s: an edit runs, try again when it ends", who);
    return -1;
  }
  if (inst->list_count <= 0 || !src) return -1;
  const mw_stream_ops_t* ops = nullptr;
  if (mw_stream_lookup(static_cast<int32_t>(inst->stream_id), &ops) != 0 || !ops) return -1;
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
  if (m->start(inst->list[0], ops, text)) {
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

int isoedit_process(mw_format_ctx_t*, uint32_t op, uintptr_t arg, uintptr_t extra) {
  auto* inst = reinterpret_cast<edt_instance_t*>(arg);
  if (!inst) return -1;
  if (op == EDT_OP_ADD_MAKER_DATA) return add_maker_data(inst, reinterpret_cast<const char*>(extra));
  if (op == EDT_OP_UPDATE_THUMBNAIL) return update_thumbnail(inst, reinterpret_cast<const edt_thumb_src_t*>(extra));
  if (mw_stream_lookup(static_cast<int32_t>(inst->stream_id), &g_state.ops) != 0 || !g_state.ops) return -1;
  g_edit_runs = true;
  g_state.index_id = inst->index_id;
  int r = 0;
  switch (op) {
    case EDT_OP_RECOVER: r = iso_recover_step(inst); break;
    case EDT_OP_DIVIDE: r = edt_cut_divide(&ISO_CUTS, inst, g_state.ops, static_cast<uint32_t>(extra)); break;
    case EDT_OP_CROP: r = edt_cut_crop(&ISO_CUTS, inst, g_state.ops); break;
    case EDT_OP_DROP_FILE: r = drop_file(inst); break;
    case EDT_OP_MERGE: r = edt_cut_merge(&ISO_CUTS, inst, g_state.ops); break;
    case EDT_OP_PARTIAL_DELETE: r = edt_cut_partial_delete(&ISO_CUTS, inst, g_state.ops); break;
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
