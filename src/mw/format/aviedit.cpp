// The AVI movie editor's format record (editor instance 4): its recover command, which rebuilds the
// last recording from the index the muxer left on the card, the maker data (the application's text
// into the file's comment), the thumbnail update, the drop, and divide and crop of a recording as
// one timeline over its segments (edt_cuts.cpp; the cuts of one file in aviedit_cut.cpp), partial
// delete and merge.
#include <cstring>

#include "avidemux.h"
#include "aviedit_cut.h"
#include "avimux.h"
#include "fmt_timing.h"
#include "iso/iso_cut.h"
#include "iso/isomux.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/editor/editor.h"
#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t VR_MOVIE = 2;
constexpr uint32_t WATCH_PARAM = MW_STREAM_PARAM + 0x0A;

// The editor's state: the stream operations of the current edit and the instance's index id.
struct aviedit_state {
  const mw_stream_ops_t* ops;
  uint8_t index_id = 0xFF;
} g_edit;

// The records a recovery reads back from the index: one recovery at a time runs in the editor task.
mw_movie_info_t g_movie;
avimux_instance_t g_muxer;

int nop() { return 0; }
int nop_param(uintptr_t, uint32_t, uintptr_t) { return 0; }
int nop_ctx(mw_format_ctx_t*) { return 0; }

// Reads the movie record (bytes 0-1535) and the muxer instance (1536-2047) the recording saved.
int read_saved(fmt_stream_t is, fmt_handle_t ih, mw_movie_info_t* r, avimux_instance_t* x) {
  memset(r, 0, sizeof *r);
  memset(x, 0, sizeof *x);
  if (fmt_idx_seek_read(is, ih, AVIMUX_IDX_MOVIE, sizeof *r, r) != static_cast<int>(sizeof *r)) return -1;
  auto kept = static_cast<uint32_t>(offsetof(avimux_instance_t, mem));
  if (fmt_idx_seek_read(is, ih, AVIMUX_IDX_INST, kept, x) != static_cast<int>(kept)) return -1;
  x->start_v = r->video_fourcc ? r->vdts_off : 0;
  x->start_a = r->audio_format ? r->audio_pts_base : 0;
  // Only what the file itself holds is trusted of the saved pointers: none.
  r->p_source = {};
  r->p_idx = {};
  r->idx_mem = nullptr;
  r->audio_obj = {};
  r->video_obj = {};
  for (fmt_misc_track& t : r->misc) t.obj = {};
  r->url[FMT_URL_UNITS - 1] = 0;
  return 0;
}

// The last movie is the one the edit list names; its index names that movie too.
int avi_recover(edt_instance_t* inst, char16_t* name) {
  if (QMP_dmf_get_last_file(VR_MOVIE, name, FMT_URL_UNITS) < 0 || !name[0]) {
    printk("avi_recover(): no movie to recover");
    return -1;
  }
  name[FMT_URL_UNITS - 1] = 0;
  char text[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(name, text);
  if (inst->list_count > 0 && mw_wstr_casecmp(inst->list[0], name) != 0) {
    printk("avi_recover(): %s is not the last movie", text);
    return -1;
  }
  // Only an index the recording left behind is opened: a missing one would be created.
  if (mw_index_func(0xB4000006, 0, 0) < 0) {
    printk("avi_recover(): %s left no index", text);
    return -1;
  }
  mw_stream_ctx_t* ih = mw_stream_get_context();
  mw_stream_ctx_t* oh = mw_stream_get_context();
  auto done = [&](int code) {
    if (ih) mw_stream_rel_context(ih);
    if (oh) mw_stream_rel_context(oh);
    return code;
  };
  if (!ih || !oh) return done(-1);
  const mw_stream_ops_t* is = &fmt_isomux_idx_stream;
  is->set(ih, ISOMUX_IDX_SIZE, 0xFFFFFFFFu);
  char16_t idx_name[FMT_URL_UNITS] = {};
  dmf_left_index_name(name, idx_name, FMT_URL_UNITS);
  if (is->open(ih, idx_name, u"r+") != 0) {
    printk("avi_recover(): cannot open the index of %s", text);
    return done(-1);
  }
  mw_movie_info_t* r = &g_movie;
  avimux_instance_t* x = &g_muxer;
  int rc = AVIMUX_RECOVER_REFUSED;
  if (read_saved(is, ih, r, x) != 0) {
    printk("avi_recover(): Cannot read the index");
  } else if (mw_wstr_casecmp(r->url, name) != 0) {
    printk("avi_recover(): the index names another movie than %s", text);
  } else if (FF_STAT st; ff_fstat(name, &st) != 0) {
    printk("File %s doesn't exist! Skipping..", text);
  } else {
    mw_wstr_cpy(r->url, name);
    r->p_source = {g_edit.ops, &oh};
    r->p_idx = {is, &ih};
    rc = fmt_avimux_recover(x, r);
    if (rc == 0) return done(0);   // the index went with the rebuilt file
  }
  // A refused recording keeps its file as it was and loses its index; an unfinished rebuild keeps
  // the index for a later run.
  if (rc == AVIMUX_RECOVER_UNFINISHED) is->set(ih, ISOMUX_IDX_KEEP, 1);
  is->close(ih);
  return done(-1);
}

// The recovery, then the closing steps: the file system flushed and the movie in the database.
int recover_step(edt_instance_t* inst) {
  uintptr_t watch = 0;
  bool watched = g_edit.ops->get(nullptr, WATCH_PARAM, &watch) == 0 && watch;
  if (watched) g_edit.ops->set(nullptr, WATCH_PARAM, 0);
  char16_t name[FMT_URL_UNITS] = {};
  int r = avi_recover(inst, name);
  if (watched) g_edit.ops->set(nullptr, WATCH_PARAM, 1);
  if (r != 0) return r;
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  if (slot < 0) {
    printk("quvo_editor_avi_task(): MW_GET_ACTIVE_SLOT failed");
    return -1;
  }
  if (QMP_system_cmd(0xB0000088, static_cast<uintptr_t>(slot), 0) < 0) {
    printk("quvo_editor_avi_task(): MW_FSI_SYNC failed");
    return -1;
  }
  if (dmf_add_obj(VR_MOVIE, name) < 0) {
    printk("quvo_editor_avi_task(): dmf_add_obj failed");
    return -1;
  }
  return 0;
}

// An edit in place (maker data, thumbnail): the file of edit-list entry 0 open for update and
// parsed, then change(record, ops, handle) decides and writes; 0 or -1. It runs in the caller's
// task, with records of its own.
struct in_place {
  mw_movie_info_t r;
  avidemux_file_ctx c;
};

template <typename F>
int edit_in_place(edt_instance_t* inst, const mw_stream_ops_t* ops, const char* open_fail, F change) {
  if (inst->list_count <= 0 || !ops) return -1;
  char name[FMT_URL_UNITS * 3] = {};
  mw_wstr_to_str(inst->list[0], name);
  uintptr_t addr = 0, raw = 0;
  if (mw_mpl_get(1, &addr, &raw, sizeof(in_place)) != 0 || !addr) return -1;
  auto* m = reinterpret_cast<in_place*>(addr);
  memset(static_cast<void*>(m), 0, sizeof *m);
  mw_stream_ctx_t* h = mw_stream_get_context();
  int rc = -1;
  if (!h || ops->open(h, inst->list[0], u"r+") != 0) {
    printk(open_fail, name);
  } else {
    m->r.media_type = MW_MEDIA_MOVIE;
    mw_wstr_ncpy(m->r.url, inst->list[0], FMT_URL_UNITS - 1);
    mw_wstr_ncpy(m->c.url, inst->list[0], FMT_URL_UNITS - 1);
    m->r.p_source = {ops, &h};
    m->r.p_idx = {ops, &h};
    if (fmt_avidemux_parse(&m->c, &m->r, ops, h) != 0)
      printk(open_fail, name);
    else
      rc = change(m->r, ops, h, name);
    if (ops->close(h) != 0) rc = -1;
  }
  if (h) mw_stream_rel_context(h);
  mw_mpl_rel(1, raw);
  if (rc == 0) inst->list_count = 0;
  return rc;
}

// n zero bytes at the stream's position.
bool put_zeros(const mw_stream_ops_t* ops, mw_stream_ctx_t* h, uint32_t n) {
  static const uint8_t zeros[256] = {};
  for (uint32_t k; n > 0; n -= k) {
    k = n < sizeof zeros ? n : static_cast<uint32_t>(sizeof zeros);
    if (ops->write(h, static_cast<int32_t>(k), zeros) != static_cast<int>(k)) return false;
  }
  return true;
}

// The maker data: the application's text into the comment of the INFO list, zero-filled to its end
// (a shorter text leaves nothing of the one before).
int add_maker_data(edt_instance_t* inst, const char* text) {
  const mw_stream_ops_t* ops = nullptr;
  if (!text || mw_stream_lookup(static_cast<int32_t>(inst->stream_id), &ops) != 0) return -1;
  return edit_in_place(inst, ops, "edtmgr_avi_add_maker_data(): Opening file %s failed",
                       [&](const mw_movie_info_t& r, const mw_stream_ops_t* s, mw_stream_ctx_t* h, const char* name) {
                         auto len = static_cast<uint32_t>(strnlen(text, AVI_COMMENT_BYTES + 1));
                         if (!r.comment_pos || len > r.comment_len) {
                           printk("edtmgr_avi_add_maker_data(): Maker data string too long!");
                           return -1;
                         }
                         if (s->seek(h, r.comment_pos, 0) < 0) {
                           printk("edtmgr_avi_add_maker_data(): Seeking file %s failed", name);
                           return -1;
                         }
                         if (s->write(h, static_cast<int32_t>(len), text) != static_cast<int>(len) ||
                             !put_zeros(s, h, r.comment_len - len)) {
                           printk("edtmgr_avi_add_maker_data(): Writing to file %s failed", name);
                           return -1;
                         }
                         return 0;
                       });
}

// The thumbnail: the picture encoder's thumbnail JPEG (the second frame after its object's read
// position, its bytes wrapping at the ring's end) into the thumbnail box the muxer reserved: the
// length word, the JPEG, zeros to the box's end. A JPEG larger than the box changes nothing.
int update_thumbnail(edt_instance_t* inst, const edt_thumb_src_t* src) {
  if (!src || src->limit <= src->base) return -1;
  int64_t at = iavobj_peek_next_frame(src->obj, 2);
  if (at < 0) return -1;
  const auto* d = static_cast<const uint32_t*>(dram_ptr(static_cast<uint32_t>(at)));
  uint32_t start = d[2], L = d[3] >> 8, ring = src->limit - src->base;
  if (start < src->base || start >= src->limit || L == 0 || L > ring) return -1;
  return edit_in_place(inst, g_edit.ops, "edtmgr_avi_add_maker_data(): Opening file %s failed",
                       [&](const mw_movie_info_t& r, const mw_stream_ops_t* s, mw_stream_ctx_t* h, const char*) {
                         if (!r.thm_box_pos || r.thm_box_size < uint64_t{L} + 12) {
                           printk("edtmgr_avi_update_thumbnail(): thm size %d is larger than reserved size %d!",
                                  static_cast<int>(L), static_cast<int>(r.thm_box_size));
                           return -1;
                         }
                         uint32_t first = src->limit - start < L ? src->limit - start : L;
                         bool ok =
                             s->seek(h, r.thm_box_pos, 0) >= 0 && put_le32(s, h, L) == 4 &&
                             s->write(h, static_cast<int32_t>(first), dram_ptr(start)) == static_cast<int>(first) &&
                             (first == L || s->write(h, static_cast<int32_t>(L - first), dram_ptr(src->base)) ==
                                                static_cast<int>(L - first)) &&
                             put_zeros(s, h, r.thm_box_size - L - 12);
                         if (!ok) {
                           printk("edtmgr_avi_update_thumbnail(): file operation failed");
                           return -1;
                         }
                         // A cached record read before keeps the box's new picture (its size stays
                         // the file's, so the cache would not read it again).
                         mw_movie_info_t* c = fmt_cache_lookup(inst->list[0]);
                         if (c && c->parsed) {
                           c->thm_size = L;
                           c->thm_width = src->width;
                           c->thm_height = src->height;
                         }
                         return 0;
                       });
}

// The cuts of one AVI file; the recording's timeline over its segments is the editors' own.
// A merge of one listed file does nothing and answers 0.
const edt_cut_format AVI_CUTS = {"avi",     avi_cut_timeline,   avi_divide, avi_crop, avi_partial_delete,
                                 avi_merge, iso_edit_temp_name, 0};

int aviedit_process(mw_format_ctx_t*, uint32_t op, uintptr_t arg, uintptr_t extra) {
  auto* inst = reinterpret_cast<edt_instance_t*>(arg);
  if (!inst) return -1;
  if (op == EDT_OP_ADD_MAKER_DATA) return add_maker_data(inst, reinterpret_cast<const char*>(extra));
  if (mw_stream_lookup(static_cast<int32_t>(inst->stream_id), &g_edit.ops) != 0 || !g_edit.ops) return -1;
  if (op >= EDT_OP_DIVIDE && op <= EDT_OP_DROP_FILE) g_edit.index_id = inst->index_id;
  int r = 0;
  switch (op) {
    case EDT_OP_RECOVER: r = recover_step(inst); break;
    case EDT_OP_DROP_FILE:
      // The file and its database entry go together (an entry added back for the removed file
      // would list a movie that is gone).
      if (inst->list_count <= 0) {
        printk("edtmgr_avi_drop(): Edit list empty");
        r = -1;
        break;
      }
      r = edtmgr_drop_movie(inst->list[0], g_edit.index_id, "edtmgr_avi_drop()", "quvo_editor_avi_task()");
      break;
    case EDT_OP_UPDATE_THUMBNAIL: r = update_thumbnail(inst, reinterpret_cast<const edt_thumb_src_t*>(extra)); break;
    case EDT_OP_DIVIDE: r = edt_cut_divide(&AVI_CUTS, inst, g_edit.ops, static_cast<uint32_t>(extra)); break;
    case EDT_OP_CROP: r = edt_cut_crop(&AVI_CUTS, inst, g_edit.ops); break;
    case EDT_OP_PARTIAL_DELETE: r = edt_cut_partial_delete(&AVI_CUTS, inst, g_edit.ops); break;
    case EDT_OP_MERGE: r = edt_cut_merge(&AVI_CUTS, inst, g_edit.ops); break;
    default: printk("fmt_aviedit_process: unknown function"); break;
  }
  g_edit.ops = nullptr;
  return r;
}

int aviedit_set(uintptr_t, uint32_t cmd, uintptr_t value) {
  if (cmd == AVIMUX_SET_RIFF_LIMIT) avi_cut_set_riff_limit(static_cast<uint32_t>(value));
  return 0;
}

int aviedit_func(uint32_t cmd, uintptr_t arg) {
  static constexpr const char16_t* EXTS[] = {u"AVI", nullptr};
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: return fmt_accept_ext(reinterpret_cast<const char16_t*>(arg), EXTS);
    case MW_FMT_GET_KIND: return FMT_KIND_EDIT;
    default: printk("AVIEDIT fmt_aviedit_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

const mw_format_ops_t mw_avi_editor_rec = {nop,     aviedit_set,     nop_param,   nop_ctx,
                                           nop_ctx, aviedit_process, aviedit_func};
