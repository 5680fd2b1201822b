// The ISO movie editor's format record (editor instance 0) and its recover command, which rebuilds
// the last recording from the index the muxer left on the card. Divide, crop, merge, partial delete,
// drop, maker data and the thumbnail are not built yet: they answer -1.
#include <cstring>

#include "iso_recover.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/editor/editor.h"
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

int iso_recover_step(edt_instance_t* inst) {
  uintptr_t watch = 0;
  bool watched = g_state.ops->get(nullptr, WATCH_PARAM, &watch) == 0 && watch;
  if (watched) g_state.ops->set(nullptr, WATCH_PARAM, 0);
  char16_t name[FMT_URL_UNITS] = {};
  int r = recover_last(inst, name);
  if (watched) g_state.ops->set(nullptr, WATCH_PARAM, 1);
  if (r != 0) return r;
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  if (slot < 0) {
    printk("quvo_editor_iso_task(): MW_GET_ACTIVE_SLOT failed");
    return -1;
  }
  if (QMP_system_cmd(0xB0000088, static_cast<uintptr_t>(slot), 0) < 0) {
    printk("quvo_editor_iso_task(): MW_FSI_SYNC failed");
    return -1;
  }
  int a = dmf_add_obj(VR_MOVIE, inst->list_count > 0 ? inst->list[0] : name);
  if (a < 0) {
    printk("quvo_editor_iso_task(): dmf_add_obj failed");
    return -1;
  }
  return a;
}

int isoedit_process(mw_format_ctx_t*, uint32_t op, uintptr_t arg, uintptr_t) {
  auto* inst = reinterpret_cast<edt_instance_t*>(arg);
  if (!inst) return -1;
  if (mw_stream_lookup(static_cast<int32_t>(inst->stream_id), &g_state.ops) != 0 || !g_state.ops) return -1;
  if (op != EDT_OP_UPDATE_THUMBNAIL && op != EDT_OP_ADD_MAKER_DATA) g_state.index_id = inst->index_id;
  int r = 0;
  switch (op) {
    case EDT_OP_RECOVER: r = iso_recover_step(inst); break;
    case EDT_OP_UPDATE_THUMBNAIL:
    case EDT_OP_DIVIDE:
    case EDT_OP_CROP:
    case EDT_OP_PARTIAL_DELETE:
    case EDT_OP_MERGE:
    case EDT_OP_DROP_FILE:
    case EDT_OP_ADD_MAKER_DATA:
      printk("fmt_isoedit_process: %u is not built yet", op);
      r = -1;
      break;
    default: printk("fmt_isoedit_process: unknown function"); break;
  }
  g_state.ops = nullptr;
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
