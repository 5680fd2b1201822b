// The picture mux contexts of the movie recorder: the photos of a still capture and the pictures
// taken while recording. Each context holds an image record the EXIF muxer reads; the DSP's picture
// messages reach it through the movie recorder's mux slot, and it writes each picture (a main
// picture and its thumbnail) to a file the media-file manager names, then ends, giving the picture
// mux lock back.
#include <cstring>

#include "io.h"
#include "rec_av.h"
#include "rec_mmgr.h"
#include "rec_support.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/dsp_types.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/exif.h"
#include "src/mw/mw.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

mmgr_photo_report_t mmgr_photo_report;

namespace {

enum : uint8_t { ST_IDLE = 0, ST_START = 1, ST_WRITE = 2 };
enum : int { R_NONE = 0, R_STREAM = 0x81, R_CREATE = 0x82, R_MUX = 0x83, R_PHOTO_STREAM = 0x84 };
constexpr uint32_t FLUSH = 0xffff;
constexpr uint32_t PHOTO_START = 0x40030021, PIV_START = 0x40030022, PIV_STOP = 0x40030023;
constexpr uint32_t PICTURES_READY = 0x50000001;
constexpr uint32_t MJPEG_START = 0x40030041, MJPEG_READY = 0x50000005, HMSG_MJPEG_WRITING = 0x40030005;
constexpr uint32_t IFLG_FIRST_DATA = 0x1000, IFLG_DONE = 0x2000;
constexpr uint32_t STREAM_IS_STORAGE = MW_STREAM_SPECIAL + 0x08, STREAM_WAIT_FREE = MW_STREAM_SPECIAL + 0x01;
constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t NOT_PHOTO_BUFFER_START = 0xc0000000u, NOT_PHOTO_BUFFER_END = 0xcfffffffu;
constexpr uint32_t FLUSH_MS_PER_PICTURE = 300;
constexpr int32_t LOCK_MS = 10000;
constexpr uint32_t PIV_SCAN = 60001;
constexpr uint32_t PIV_MUX_FRAMES = 60000;
constexpr int FRAME_CLASS_PICTURE = 2;

rec_av_ctx_t* inst_of(const mmgr_ctx_t* ctx) { return rec_av_inst(ctx->instance); }

void inst_flags(const mmgr_ctx_t* ctx, uint32_t bits) {
  rec_av_ctx_t* c = inst_of(ctx);
  if (c) rec_av_setflags(c->index, bits);
}
void loud_flags(const mmgr_ctx_t* ctx, uint32_t bits) {
  if (!ctx->quiet) inst_flags(ctx, bits);
}

uint32_t now_ms() {
  SYSTIM t = 0;
  get_tim(&t);
  return static_cast<uint32_t>(t);
}

bits_info_t* nth_desc(int obj, uint32_t n) {
  if (obj <= 0 || iavobj_check_avail_desc(obj) < static_cast<int>(n)) return nullptr;
  int64_t a = iavobj_peek_next_frame(obj, n);
  return a <= 0 ? nullptr : static_cast<bits_info_t*>(dram_ptr(static_cast<uint32_t>(a)));
}
uint32_t size_of(const bits_info_t* d) { return d ? bits_info_size(d) : 0; }

bool on_storage(const mmgr_image_ctx_t* m) {
  return m->file_ops && m->file_ops->func && m->file_ops->func(STREAM_IS_STORAGE, 0) == 1;
}

// The format and its media record, the stream context: what one picture's writing needs.
bool take_output(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m) {
  if (!ctx->format) {
    const mw_format_ops_t* f = nullptr;
    if (mw_format_func(MW_FMT_GET_IMPL, m->format_id, reinterpret_cast<uintptr_t>(&f)) != 0 || !f) return false;
    ctx->format = f;
  }
  mw_format_ctx_t* fc = nullptr;
  if (mw_format_func(MW_FMT_GET_CONTEXT, reinterpret_cast<uintptr_t>(&fc), 0) != 0 || !fc) return false;
  m->fctx = fc;
  fc->media_type = MW_MEDIA_IMAGE;
  fc->info = m->info;
  fc->instance = nullptr;
  ctx->media = fc;
  m->file_ctx = mw_stream_get_context();
  m->info->p_source = {m->file_ops, &m->file_ctx};
  return m->file_ctx != nullptr;
}

// The stream (after its writes have reached the card) and the media record given back.
void release_output(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m) {
  if (m->file_ctx) {
    if (m->file_ops && m->file_ops->func)
      m->file_ops->func(STREAM_WAIT_FREE, reinterpret_cast<uintptr_t>(m->info->url));
    mw_stream_rel_context(m->file_ctx);
  }
  m->file_ctx = nullptr;
  if (m->fctx) mw_format_func(MW_FMT_REL_CONTEXT, 0, reinterpret_cast<uintptr_t>(m->fctx));
  m->fctx = nullptr;
  ctx->media = nullptr;
}

// The end of every picture context: the picture mux lock back, the context released; a spare
// object's recorder is told it may take the object away.
void end_context(mmgr_ctx_t* ctx) {
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  int32_t spare = m && m->spare_obj ? m->bits_obj : 0;
  if (m) {
    m->spare_obj = 0;
    release_output(ctx, m);
  }
  ctx->state = ST_IDLE;
  rel_image_context(ctx);
  recorder_set_flags(REC_LOCK_MUX_PRI);
  if (spare > 0) rec_stm_post(REC_EV_SPARE_OBJ_DONE, static_cast<uint32_t>(spare), ctx->pipe);
}

// A name that could not be opened as a stream leaves no file: it is made, closed and deleted.
void drop_name(const char16_t* name, const char16_t* mode) {
  FF_FILE* f = ff_fopen(name, mode);
  if (f) ff_fclose(f);
  QMP_dmf_del_file(0, name);
}

bool storage_present() {
  int slot = mw_get_active_slot();
  return slot >= 0 && mw_get_free_space(static_cast<uint32_t>('A' + slot)) >= 0;
}

// ---- photos ----

// Names (or reopens) the picture's file; the stream's open mode.
int name_photo(mmgr_image_ctx_t* m, const char16_t** mode) {
  char16_t* name = m->info->url;
  if (!on_storage(m)) {
    static const char16_t base[] = u"QUVB0001.";
    memcpy(name, base, sizeof base);
    mw_wstr_cat(name, m->ext);
    *mode = u"w";
    return 0;
  }
  if (mw_wstr_casecmp(m->ext, u"THM") == 0 || mw_wstr_casecmp(m->ext, u"TDT") == 0) {
    // The file beside the current one, by the name the context holds (the movie's).
    bool thm = mw_wstr_casecmp(m->ext, u"THM") == 0;
    *mode = thm ? u"w" : u"a";
    char16_t cur[FMT_URL_UNITS] = {};
    memcpy(cur, name, sizeof cur);
    return QMP_dmf_get_cor_file(thm ? 0 : 2, 6, cur, name, FMT_URL_UNITS);
  }
  if (m->append && m->file_open) {
    m->file_open = 0;
    *mode = u"r+";
    return QMP_dmf_get_cur_file(0, name, FMT_URL_UNITS);
  }
  *mode = u"w";
  m->file_open = 1;
  return dmf_create_file(0, m->ext, name, FMT_URL_UNITS, 0);
}

uint32_t photo_mode(const mmgr_image_ctx_t* m) {
  bool small = mw_wstr_casecmp(m->ext, u"THM") == 0 || mw_wstr_casecmp(m->ext, u"TDT") == 0;
  return small ? EXIFMUX_PICTURE_ALONE : EXIFMUX_PHOTO;
}

// An image context of the request's instance with the request's output, size and object; nullptr
// (and the text) when the pool has none.
mmgr_ctx_t* take_image_of(const mmgr_image_req_t* req, const mmgr_ctx_req& cr, const char* fail_text) {
  mmgr_ctx_t* ctx = cr.pool ? mw_mmgr_get_image_context(&cr) : nullptr;
  if (!ctx) {
    printk("%s", fail_text);
    return nullptr;
  }
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  m->format_id = req->format_id;
  m->file_stream = req->stream;
  memcpy(m->ext, req->ext, sizeof req->ext);
  m->width = req->width;
  m->height = req->height;
  m->bits_obj = req->bits_obj;
  mw_stream_func(MW_STREAM_LOOKUP, static_cast<uint32_t>(m->file_stream), reinterpret_cast<uintptr_t>(&m->file_ops));
  ctx->state = ST_IDLE;
  ctx->start_code = 0;
  return ctx;
}

// The same over the movie recorder's pool.
mmgr_ctx_t* take_image(const mmgr_image_req_t* req, const char* fail_text) {
  rec_av_ctx_t* c = rec_av_inst(req->instance);
  mmgr_ctx_req cr{c ? c->rec_id : uint8_t{0}, req->instance, c ? c->mux_pool : nullptr};
  return take_image_of(req, cr, fail_text);
}

// The context's pictures may lie anywhere in the object.
void whole_object(mmgr_image_ctx_t* m, int obj) {
  m->bits_start = static_cast<uint32_t>(iavobj_get_bits_base(obj));
  m->bits_end = static_cast<uint32_t>(iavobj_get_bits_limit(obj)) + 1;
}

// The muxer's record: the picture object and the sizes the EXIF header tells.
void bind_record(mmgr_image_ctx_t* m) {
  mw_image_info_t& r = *m->info;
  r.pic_obj = {m->bits_obj, static_cast<uint32_t>(iavobj_get_bits_base(m->bits_obj)),
               static_cast<uint32_t>(iavobj_get_bits_limit(m->bits_obj)) + 1};
  r.width = m->width;
  r.height = m->height;
  r.thm_width = m->thumb_width;
  r.thm_height = m->thumb_height;
  r.capture_index = m->burst_index;
}

}   // namespace

namespace {

// A photo context's record from the request. Pictures that share a file (append): the next one
// reopens the file the last one created (the capture that starts a photo clears the mark), and the
// muxer writes such a file in its three-picture form; file_open is the instance's mark (0 none).
void photo_fields(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m, const mmgr_image_req_t* req, uint16_t file_open) {
  m->thumb_width = req->thumb_width;
  m->thumb_height = req->thumb_height;
  m->pictures = req->pictures;
  m->append = req->append;
  m->kind = req->kind & 0x7f;
  ctx->quiet = req->kind & MMGR_PIC_QUIET ? 1 : 0;
  m->frame_class = 0;
  m->file_open = m->append ? file_open : 0;
  m->info->three_pic = m->append ? 1 : 0;
  m->own_picture = req->movie_thumb ? 0 : 1;
  m->into_movie = req->into_movie ? 1 : 0;
  m->spare_obj = req->spare_obj;
  if (m->kind == MMGR_PIC_TWO_FRAMES) {
    whole_object(m, req->bits_obj);
  } else {
    m->bits_start = NOT_PHOTO_BUFFER_START;
    m->bits_end = NOT_PHOTO_BUFFER_END;
  }
  m->raw_size = uint32_t{req->width} * req->height * 2;
  m->written = 0;
  m->burst_index = rec_core.still_left ? static_cast<uint8_t>((rec_core.burst_count & 0xff) - rec_core.still_left) : 0;
}

}   // namespace

int mmgr_init_photo(const mmgr_image_req_t* req) {
  mmgr_ctx_t* ctx = take_image(req, "mmgr_init_photo: unable to get context");
  if (!ctx) return -1;
  rec_av_ctx_t* c = inst_of(ctx);
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  photo_fields(ctx, m, req, c ? c->photo_file_open : 0);
  if (req->into_movie)
    mw_wstr_ncpy(m->info->url, req->into_movie, FMT_URL_UNITS - 1);
  else if (req->movie_thumb && c->rec_thm)
    QMP_dmf_get_cur_file(2, m->info->url, FMT_URL_UNITS);
  bind_record(m);
  return 0;
}

namespace {

// Drops the context's pictures until the end-of-stream descriptor, for at most the time its pictures
// would take.
void drain(mmgr_image_ctx_t* m, const char* text) {
  uint32_t t0 = now_ms(), limit = m->pictures * FLUSH_MS_PER_PICTURE;
  while (now_ms() - t0 <= limit) {
    bits_info_t* d = nth_desc(m->bits_obj, 1);
    if (d && size_of(d) == BITS_INFO_EOS_SIZE) break;
    if (!d || size_of(d) == 0) {
      QMP_system_cmd(SYS_WAIT_FRAMES, 1, 100);
      continue;
    }
    printk("%s=%x %x %x", text, d->start, size_of(d), d->type_size & 0xff);
    iavobj_remove_next_frame(m->bits_obj);
  }
}

}   // namespace

namespace {

// The context's remaining frames dropped and the context ended. The photo recorder's (pure) contexts
// share the preview's picture object with the captures after them: the capture's end-of-stream is
// taken out too, and the caller tells the state manager.
void image_flush(mmgr_ctx_t* ctx, bool pure) {
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (!m) return;
  if (ctx->state == ST_START) loud_flags(ctx, IFLG_FIRST_DATA);
  drain(m, pure ? "PHOTOMMGR: size" : "size");
  if (pure && size_of(nth_desc(m->bits_obj, 1)) == BITS_INFO_EOS_SIZE) {
    printk("PHOTOMMGR: get EOS frame");
    iavobj_remove_next_frame(m->bits_obj);
  }
  // The object is the capture's: it is deleted when the DSP has ended its session (the capture's
  // end), not while the DSP may still write the session's end into it.
  ctx->state = ST_IDLE;
  if (!ctx->quiet) {
    inst_flags(ctx, IFLG_DONE);
    if (!pure) rec_stm_post(REC_EV_STREAM_END, 0, ctx->pipe);
  }
  mmgr_photo_report.flushed++;
  end_context(ctx);
  rec_hmsg(HMSG_REC_PICTURE_DONE);
}

}   // namespace

void mmgr_image_flush(mmgr_ctx_t* ctx) { image_flush(ctx, false); }

namespace {

// Writes the context's next picture (a main picture and its thumbnail) to its file: R_NONE when it
// is written, else the failure's result after the context's flush.
int write_one(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m, void (*flush)(mmgr_ctx_t*), int stream_fail = R_STREAM) {
  if (!take_output(ctx, m)) {
    release_output(ctx, m);
    flush(ctx);
    return R_CREATE;
  }
  const char16_t* mode = u"w";
  if (name_photo(m, &mode) < 0 || !m->info->url[0]) {
    printk("mmgr_photo_write: DMF create fail");
    release_output(ctx, m);
    flush(ctx);
    return R_CREATE;
  }
  rec_av_ctx_t* c = m->append ? inst_of(ctx) : nullptr;
  if (c && mode[0] == u'r') {
    // The file's own thumbnail goes into the reserve the picture before left in it.
    m->info->ifd1_len_pos = c->photo_ifd1_len_pos;
    m->info->thm_pos = c->photo_thm_pos;
  } else if (c && m->format_id == static_cast<uint32_t>(mw_ids.fmt_exif_mux)) {
    // A new file starts with the muxer's first pass, whatever an earlier file left unfinished.
    if (ctx->format->set) ctx->format->set(0, EXIFMUX_THREE_PIC, 1);
  }
  if (m->file_ops->open(m->file_ctx, m->info->url, mode) != 0) {
    printk("mmgr_photo_write: stream open fail");
    drop_name(m->info->url, mode);
    release_output(ctx, m);
    flush(ctx);
    return stream_fail;
  }
  int r = ctx->format->open(m->fctx);
  int p = r == 0 ? ctx->format->process(m->fctx, photo_mode(m), 0, 0) : -1;
  if (r == 0 && ctx->format->close(m->fctx) != 0) printk("mmgr_photo_write: format close fail");
  if (m->file_ops->close(m->file_ctx) != 0) printk("mmgr_photo_write: stream close fail");
  if (p != 0) {
    // A picture the muxer could not write leaves no file, and the context's other frames go.
    printk("mmgr_photo_write: format process fail %d", p);
    if (mode[0] == u'w') QMP_dmf_del_file(0, m->info->url);
    release_output(ctx, m);
    flush(ctx);
    return R_MUX;
  }
  m->pictures--;
  if (c) {
    c->photo_file_open = static_cast<uint8_t>(m->file_open);
    c->photo_ifd1_len_pos = m->info->ifd1_len_pos;
    c->photo_thm_pos = m->info->thm_pos;
  }
  mmgr_photo_report.files++;
  memcpy(mmgr_photo_report.last, m->info->url, sizeof mmgr_photo_report.last);
  release_output(ctx, m);
  return R_NONE;
}

}   // namespace

namespace {

void photo_flush(mmgr_ctx_t* ctx) { image_flush(ctx, true); }

// Writes the context's pictures, each to a file of its own (or the file the still options share).
// The photo recorder's (pure) contexts write from the preview's picture object, which the next
// capture codes into: the capture's end-of-stream behind the last picture is taken out.
int picture_write(uint32_t n, mmgr_ctx_t* ctx, bool pure) {
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (!m || ctx->state == ST_IDLE) return R_NONE;
  if (ctx->state == ST_START) {
    loud_flags(ctx, IFLG_FIRST_DATA);
    ctx->state = ST_WRITE;
  }
  rec_av_ctx_t* c = inst_of(ctx);
  for (uint32_t i = 0; i < n || n == FLUSH; i += 2) {
    bits_info_t* d = nth_desc(m->bits_obj, 1);
    uint32_t size = size_of(d);
    if (size == 0 && n != FLUSH) return R_NONE;
    if (size == BITS_INFO_EOS_SIZE || size == 0) {
      if (size == BITS_INFO_EOS_SIZE) iavobj_remove_next_frame(m->bits_obj);
      ctx->state = ST_IDLE;
      loud_flags(ctx, IFLG_DONE);
      end_context(ctx);
      return R_NONE;
    }
    int w = pure ? write_one(ctx, m, photo_flush, R_PHOTO_STREAM) : write_one(ctx, m, mmgr_image_flush);
    if (w != R_NONE) return w;
    if (pure) {
      bits_info_t* next = nth_desc(m->bits_obj, 1);
      printk("PHOTOMMGR: peek_size = 0x%x  %d", size_of(next), static_cast<int>(m->pictures));
      if (size_of(next) == BITS_INFO_EOS_SIZE) iavobj_remove_next_frame(m->bits_obj);
      if (rec_core.still_left == 0 && c) c->pic_room = c->pic_estimate = 0;
    } else if (c && c->burst) {
      ctx->state = ST_IDLE;
      end_context(ctx);
      rec_hmsg(HMSG_REC_PICTURE_DONE);
      return R_NONE;
    }
    if (m->pictures == 0) {
      ctx->state = ST_IDLE;
      loud_flags(ctx, IFLG_DONE);
      end_context(ctx);
      rec_hmsg(HMSG_REC_PICTURE_DONE);
      return R_NONE;
    }
    if (n == FLUSH) break;
  }
  return R_NONE;
}

}   // namespace

int mmgr_photo_write(uint32_t n, mmgr_ctx_t* ctx) { return picture_write(n, ctx, false); }

namespace {

// A movie's record thumbnail while the flag is 2 goes into the thumbnail box the movie's muxer
// reserved (MP4 and MOV; the context's name is the movie's); other movies have it beside them in a
// THM file, as at flag 1. A thumbnail asked for a movie on the card goes into its box whatever
// its container.
bool thumb_for_movie(const mmgr_ctx_t* ctx, const mmgr_image_ctx_t* m) {
  if (m->into_movie) return true;
  rec_av_ctx_t* c = inst_of(ctx);
  if (!c || c->rec_thm != 2 || mw_wstr_casecmp(m->ext, u"THM") != 0) return false;
  const char16_t* ext = fmt_get_extension(m->info->url);
  return ext && (mw_wstr_casecmp(ext, u"MP4") == 0 || mw_wstr_casecmp(ext, u"MOV") == 0);
}

// The thumbnail frame (the encode's second, after its main picture) written into the movie's box by
// the ISO movie editor's thumbnail update; a movie without room for it keeps its box, and the
// context ends through its flush.
int thumb_into_movie(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m) {
  if (ctx->state == ST_START) {
    loud_flags(ctx, IFLG_FIRST_DATA);
    ctx->state = ST_WRITE;
  }
  uint32_t main_size = size_of(nth_desc(m->bits_obj, 1)), thumb_size = size_of(nth_desc(m->bits_obj, 2));
  if (main_size == 0 || thumb_size == 0) return R_NONE;
  if (main_size == BITS_INFO_EOS_SIZE || thumb_size == BITS_INFO_EOS_SIZE) {
    mmgr_image_flush(ctx);
    return R_NONE;
  }
  char16_t list[2][EDT_NAME_UNITS] = {};
  mw_wstr_ncpy(list[0], m->info->url, EDT_NAME_UNITS - 1);
  edt_instance_t inst{};
  inst.used = 1;
  inst.list = list;
  inst.list_count = 1;
  inst.stream_id = inst.stream_id2 = static_cast<uint32_t>(m->file_stream);
  edt_thumb_src_t src{m->bits_obj, m->bits_start, m->bits_end, static_cast<uint16_t>(m->thumb_width),
                      static_cast<uint16_t>(m->thumb_height)};
  const char16_t* ext = fmt_get_extension(m->info->url);
  const mw_format_ops_t& editor = ext && mw_wstr_casecmp(ext, u"AVI") == 0 ? mw_avi_editor_rec : fmt_isoeditor_rec;
  if (editor.process(nullptr, EDT_OP_UPDATE_THUMBNAIL, reinterpret_cast<uintptr_t>(&inst),
                     reinterpret_cast<uintptr_t>(&src)) != 0) {
    printk("mmgr: the thumbnail did not go into the movie");
    mmgr_image_flush(ctx);
    return R_MUX;
  }
  iavobj_remove_next_frame(m->bits_obj);
  iavobj_remove_next_frame(m->bits_obj);
  if (size_of(nth_desc(m->bits_obj, 1)) == BITS_INFO_EOS_SIZE) iavobj_remove_next_frame(m->bits_obj);
  m->pictures = 0;
  mmgr_photo_report.files++;
  memcpy(mmgr_photo_report.last, m->info->url, sizeof mmgr_photo_report.last);
  ctx->state = ST_IDLE;
  loud_flags(ctx, IFLG_DONE);
  end_context(ctx);
  rec_hmsg(HMSG_REC_PICTURE_DONE);
  return R_NONE;
}

// The photo branch of the picture message: the kinds that write nothing, the card and its space,
// then the writing.
int photo_pictures(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m, uint32_t n) {
  rec_av_ctx_t* c = inst_of(ctx);
  switch (m->kind) {
    case MMGR_PIC_RAW: {
      if (ctx->state == ST_START) {
        inst_flags(ctx, IFLG_FIRST_DATA);
        ctx->state = ST_WRITE;
      }
      uint32_t y = 0, uv = 0, pitch = 0, raw = dsp_get_raw_pic_addr();
      dsp_get_encode_pic_info(&y, &uv, &pitch);
      printk("MMGR_RAWADDR=%x MMGR_Y_ADDR=%x MMGR_UV_ADDR=%x", raw, y, uv);
      rec_raw_result_publish(raw, y, uv);
      recorder_set_flags(REC_LOCK_MUX_PRI);
      rec_stm_post(REC_EV_STREAM_END, 0x80000, ctx->pipe);
      recorder_set_flags(REC_CORE_RAW_VALID);
      inst_flags(ctx, IFLG_FIRST_DATA | IFLG_DONE);
      end_context(ctx);
      return R_NONE;
    }
    case MMGR_PIC_SIGNAL:
      printk("MMGR_IMAGE_SIGNAL_FCTL");
      end_context(ctx);
      return R_NONE;
    case MMGR_PIC_DROP:
      printk("MMGR_IMAGE_FLUSH_BUFFER");
      mmgr_image_flush(ctx);
      return R_NONE;
    default: break;
  }
  bool file = on_storage(m);
  if (file && n != FLUSH) {
    if (!storage_present()) {
      printk("No card present");
      mmgr_image_flush(ctx);
      return R_NONE;
    }
    uint32_t free_kb = rec_free_space_kb();
    uint32_t size = size_of(nth_desc(m->bits_obj, 1));
    if (m->kind == MMGR_PIC_TWO_FRAMES) size += size_of(nth_desc(m->bits_obj, 2));
    if (size / 1024 + 1024 > free_kb) {
      printk("encoded jpeg size > freespace!");
      mmgr_photo_report.no_space++;
      if (!ctx->quiet) rec_stm_post(REC_EV_SPACE_LOW, 0, ctx->pipe);
      mmgr_image_flush(ctx);
      return R_NONE;
    }
    if (m->kind == MMGR_PIC_TWO_FRAMES) {
      uint32_t need = ctx->quiet ? size_of(nth_desc(m->bits_obj, 1)) + 51200 : size;
      if (need > m->bits_end - m->bits_start) {
        printk(" MMGR: Bitstream buffer < Picture size!");
        mmgr_image_flush(ctx);
        return R_NONE;
      }
    }
  }
  bool last = m->pictures == 1 && rec_core.still_left == 0 && !ctx->quiet;
  if (m->kind == MMGR_PIC_TWO_FRAMES && file) {
    if (last) rec_stm_post(REC_EV_STREAM_END, 0, ctx->pipe);
    if (n != FLUSH && thumb_for_movie(ctx, m)) return thumb_into_movie(ctx, m);
    return mmgr_photo_write(n, ctx);
  }
  if (m->kind == MMGR_PIC_FILE) {
    if (last) rec_stm_post(REC_EV_STREAM_END, 0, ctx->pipe);
    return mmgr_photo_write(n, ctx);
  }
  int r = mmgr_photo_write(n, ctx);
  if (m->pictures == 0 && rec_core.still_left == 0 && !ctx->quiet) rec_stm_post(REC_EV_STREAM_END, 0, ctx->pipe);
  (void)c;
  return r;
}

}   // namespace

namespace {

// The picture-in-video and motion-JPEG contexts: whole pictures from anywhere in the object, each
// into a file of its own (thumbnail sizes 160 x 120); nullptr (and the text) without a context.
mmgr_image_ctx_t* picture_context(const mmgr_image_req_t* req, const char* fail_text, uint32_t pictures) {
  mmgr_ctx_t* ctx = take_image(req, fail_text);
  if (!ctx) return nullptr;
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  m->kind = req->kind;
  ctx->quiet = 0;
  m->frame_class = FRAME_CLASS_PICTURE;
  m->own_picture = 1;
  m->file_open = 0;
  m->append = 0;
  m->pictures = pictures;
  m->written = 0;
  m->thumb_width = 160;
  m->thumb_height = 120;
  m->raw_size = 0xffffff;
  whole_object(m, req->bits_obj);
  m->burst_index = 0;
  bind_record(m);
  return m;
}

}   // namespace

int mmgr_init_piv(const mmgr_image_req_t* req) {
  // Without a context nothing would ever end the picture: the caller starts nothing.
  mmgr_image_ctx_t* m = picture_context(req, " mmgr_init_piv get context fail", 1);
  if (!m) return -1;
  // The pictures lie among the video frames: the muxer looks for them past the frames.
  m->info->pic_mode = 2;
  return 0;
}

int mmgr_init_still_in_stream(const mmgr_image_req_t* req) {
  mmgr_image_ctx_t* m = picture_context(req, " mmgr_init_still_in_stream get context fail", 1);
  if (!m) return -1;
  m->in_stream = 1;
  return 0;
}

int mmgr_init_still_mjpeg(const mmgr_image_req_t* req) {
  mmgr_image_ctx_t* m = picture_context(req, " mmgr_init_still_mjpeg get context fail", req->pictures);
  if (!m) return -1;
  m->motion_jpeg = 1;
  return 0;
}

namespace {

// The end of a motion-JPEG capture's context: the object (and what the DSP left in it) deleted, the
// picture mux lock back, the recorder and the application told.
void end_mjpeg(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m) {
  m->written = 0;
  iavobj_clear_frame_thres_sync(m->bits_obj);
  iavobj_clear_mem_runout_sync(m->bits_obj);
  iavobj_delete(m->bits_obj);
  m->bits_obj = -1;
  ctx->state = ST_IDLE;
  loud_flags(ctx, REC_IFLG_MJPEG_DONE);
  rec_stm_post(REC_EV_PIC_CLOSED, 0, ctx->pipe);
  rec_hmsg(HMSG_REC_PICTURE_DONE);
  end_context(ctx);
}

// A motion-JPEG capture's pictures: each into a file of its own. A picture the muxer drops (-2)
// leaves no file and is not counted. The context ends once its pictures are written and the DSP has
// ended its session (the object is deleted only when the DSP no longer writes into it), or when the
// session ends with some dropped, which would otherwise leave the capture waiting for pictures that
// never come.
int mjpeg_pictures(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m, uint32_t n) {
  if (ctx->state == ST_START) {
    inst_flags(ctx, REC_IFLG_MJPEG_FIRST);
    ctx->state = ST_WRITE;
  }
  for (uint32_t i = 0;; i++) {
    bits_info_t* d = nth_desc(m->bits_obj, 1);
    uint32_t size = size_of(d);
    if (size == BITS_INFO_EOS_SIZE || (size == 0 && n == FLUSH)) {
      end_mjpeg(ctx, m);
      return R_NONE;
    }
    if (size == 0 || m->pictures == 0 || (n != FLUSH && i >= n)) return R_NONE;
    printk("mmgr_c_image_data_ready %d %d %d", static_cast<int>(i), static_cast<int>(n), static_cast<int>(m->pictures));
    if (!take_output(ctx, m)) {
      release_output(ctx, m);
      printk(" mmgr_c_image_data_ready: format open fail");
      end_mjpeg(ctx, m);
      return R_MUX;
    }
    char16_t* name = m->info->url;
    if (dmf_create_file(0, m->ext, name, FMT_URL_UNITS, 0) != 0 || !name[0]) {
      printk(" mmgr_c_image_data_ready: DMF create fail");
      release_output(ctx, m);
      end_mjpeg(ctx, m);
      return R_CREATE;
    }
    if (m->file_ops->open(m->file_ctx, name, u"w") != 0) {
      printk(" mmgr_c_image_data_ready: stream open fail");
      drop_name(name, u"w");
      release_output(ctx, m);
      end_mjpeg(ctx, m);
      return R_STREAM;
    }
    int opened = ctx->format->open(m->fctx);
    if (opened != 0) printk(" mmgr_c_image_data_ready: format open fail");
    rec_hmsg(HMSG_MJPEG_WRITING);
    int p = opened == 0 ? ctx->format->process(m->fctx, EXIFMUX_PHOTO_NO_THUMB, n, 0) : -1;
    if (opened == 0 && ctx->format->close(m->fctx) != 0) printk(" mmgr_c_image_data_ready: format close fail");
    if (m->file_ops->close(m->file_ctx) != 0) printk(" mmgr_c_image_data_ready: stream close fail");
    if (p != 0) {
      // Dropped (-2) or not written: no file is left for it, and the picture goes.
      printk(" mmgr_c_image_data_ready: picture dropped (%d)", p);
      QMP_dmf_del_file(0, name);
      if (nth_desc(m->bits_obj, 1) == d) iavobj_remove_next_frame(m->bits_obj);
      mmgr_photo_report.dropped++;
    } else {
      m->pictures--;
      m->written++;
      mmgr_photo_report.files++;
      memcpy(mmgr_photo_report.last, name, sizeof mmgr_photo_report.last);
    }
    release_output(ctx, m);
  }
}

// The end of a picture-in-video context: its lock back, the recorder's busy byte cleared.
void end_piv(mmgr_ctx_t* ctx) {
  rec_av_ctx_t* c = inst_of(ctx);
  ctx->state = ST_IDLE;
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (m) release_output(ctx, m);
  rel_image_context(ctx);
  recorder_set_flags(REC_LOCK_MUX_PIC);
  if (c) c->piv_busy = 0;
}

// The next picture among the video frames not yet written; nullptr when the frames end first (a
// descriptor without data) or none is there.
bits_info_t* next_piv_picture(int obj) {
  int avail = iavobj_check_avail_desc(obj);
  for (uint32_t k = 1; k <= PIV_SCAN && static_cast<int>(k) <= avail; k++) {
    bits_info_t* d = nth_desc(obj, k);
    if (!d || size_of(d) == 0) return nullptr;
    if (fmt_desc_classify(reinterpret_cast<const uint32_t*>(d)) == FRAME_CLASS_PICTURE &&
        d->frame != BITS_INFO_CONSUMED)
      return d;
  }
  return nullptr;
}

int piv_fail(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m, bits_info_t* d, const char* text, int result) {
  printk(" mmgr_piv_data_ready2: %s", text);
  // The picture and its thumbnail are given up: frames the video's writer waits behind.
  d->frame = BITS_INFO_CONSUMED;
  bits_info_t* thumb = next_piv_picture(m->bits_obj);
  if (thumb && (thumb->type_size & 7) == 6) thumb->frame = BITS_INFO_CONSUMED;
  release_output(ctx, m);
  end_piv(ctx);
  return result;
}

// The pictures of a picture-in-video context, each written as a file of its own.
int piv_pictures(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m, uint32_t n) {
  printk("[ [ [IMAGE PIV DATA READY %d] ] ] %x", static_cast<int>(n), static_cast<unsigned>(ctx->slot));
  if (ctx->state == ST_START) ctx->state = ST_WRITE;
  for (;;) {
    bits_info_t* d = next_piv_picture(m->bits_obj);
    if (!d) return R_NONE;
    if (size_of(d) == BITS_INFO_EOS_SIZE) {
      d->frame = BITS_INFO_CONSUMED;
      end_piv(ctx);
      return R_NONE;
    }
    if (!take_output(ctx, m)) return piv_fail(ctx, m, d, "format open fail", R_MUX);
    char16_t* name = m->info->url;
    if (dmf_create_file(0, m->ext, name, FMT_URL_UNITS, 0) != 0 || !name[0])
      return piv_fail(ctx, m, d, "DMF create fail", R_CREATE);
    if (m->file_ops->open(m->file_ctx, name, u"w") != 0) {
      drop_name(name, u"w");
      return piv_fail(ctx, m, d, "stream open fail", R_STREAM);
    }
    if (ctx->format->open(m->fctx) != 0) {
      m->file_ops->close(m->file_ctx);
      QMP_dmf_del_file(0, name);
      return piv_fail(ctx, m, d, "format open fail", R_MUX);
    }
    // A picture among the video frames is written alone; a still beside the stream is the first two
    // frames of its object, written with its thumbnail.
    int p = ctx->format->process(m->fctx, m->in_stream ? EXIFMUX_PHOTO : EXIFMUX_PHOTO_NO_THUMB, PIV_MUX_FRAMES, 0);
    int closed = ctx->format->close(m->fctx);
    int stream_closed = m->file_ops->close(m->file_ctx);
    if (p != 0) {
      QMP_dmf_del_file(0, name);
      return piv_fail(ctx, m, d, "format process fail", R_MUX);
    }
    if (closed != 0) return piv_fail(ctx, m, d, "format close fail", R_MUX);
    if (stream_closed != 0) return piv_fail(ctx, m, d, "stream close fail", R_STREAM);
    mmgr_photo_report.files++;
    memcpy(mmgr_photo_report.last, name, sizeof mmgr_photo_report.last);
    release_output(ctx, m);
    // Each request is one picture: the context ends with it, so that the next request finds the
    // recorder free (its busy byte refuses every request until then).
    if (--m->pictures == 0) {
      end_piv(ctx);
      return R_NONE;
    }
  }
}

}   // namespace

int mmgr_image_mux(mmgr_ctx_t* ctx, uint32_t code, uint32_t param) {
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (!m) return R_NONE;
  switch (code) {
    case PHOTO_START:
      if (ctx->state == ST_IDLE && m->frame_class == 0) {
        ctx->start_code = code;
        ctx->state = ST_START;
      }
      return R_NONE;
    case PIV_START:
      if (ctx->state == ST_IDLE && m->frame_class == FRAME_CLASS_PICTURE) {
        if (recorder_take_flags(REC_LOCK_MUX_PIC, LOCK_MS) != 0) printk("mmgr: the picture-in-video lock is held");
        ctx->start_code = code;
        ctx->state = ST_START;
      }
      return R_NONE;
    case PIV_STOP:
      if (ctx->state != ST_IDLE && m->frame_class == FRAME_CLASS_PICTURE) {
        ctx->start_code = code;
        printk("mmgr stop piv capture");
        end_piv(ctx);
      }
      return R_NONE;
    case MJPEG_START:
      if (ctx->state == ST_IDLE && m->motion_jpeg) {
        ctx->start_code = code;
        if (recorder_wait_flags(REC_LOCK_MUX_PRI, LOCK_MS) != 0) printk("mmgr: the picture mux lock is held");
        ctx->state = ST_START;
      }
      return R_NONE;
    case MJPEG_READY:
      if (ctx->state == ST_IDLE || !m->motion_jpeg) return R_NONE;
      printk("mmgr MJPEG data ready %d", static_cast<int>(param));
      return mjpeg_pictures(ctx, m, param);
    case PICTURES_READY:
      if (ctx->state == ST_IDLE || m->motion_jpeg) return R_NONE;
      if (m->frame_class == 0) return photo_pictures(ctx, m, param);
      return piv_pictures(ctx, m, param);
    default: return R_NONE;
  }
}

// ---- the photo recorder's pictures ----

int mmgr_init_pure_photo(const mmgr_image_req_t* req) {
  mmgr_ctx_t* ctx = take_image(req, "mmgr_init_pure_photo: unable to get context");
  if (!ctx) return -1;
  // The format is looked up at once: a capture whose pictures could not be written starts nothing.
  const mw_format_ops_t* f = nullptr;
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (mw_format_func(MW_FMT_GET_IMPL, m->format_id, reinterpret_cast<uintptr_t>(&f)) != 0 || !f || !m->file_ops) {
    printk("mmgr_init_pure_photo: no format or stream for the pictures");
    rel_image_context(ctx);
    return -1;
  }
  ctx->format = f;
  // A photo is never a movie's picture: the mark only clears its own-picture byte.
  photo_fields(ctx, m, req, 0);
  bind_record(m);
  return 0;
}

namespace {

int photo_write(uint32_t n, mmgr_ctx_t* ctx) { return picture_write(n, ctx, true); }

void photo_signal(const mmgr_ctx_t* ctx) {
  if (ctx->quiet) return;
  rec_stm_post(REC_EV_STREAM_END, 0, ctx->pipe);
}

// The card, its room and the object's room for the next picture; false when the context was flushed.
bool photo_checks(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m, rec_av_ctx_t* c) {
  if (!storage_present()) {
    printk("PHOTOMMGR: No card present");
    photo_flush(ctx);
    photo_signal(ctx);
    return false;
  }
  uint32_t free_kb = rec_free_space_kb();
  uint32_t size = size_of(nth_desc(m->bits_obj, 1));
  printk("full %d", static_cast<int>(size));
  uint32_t thm = 0;
  if (m->kind == MMGR_PIC_TWO_FRAMES) {
    thm = size_of(nth_desc(m->bits_obj, 2));
    size += thm;
  }
  printk("thm %d", static_cast<int>(thm));
  printk("total size %d", static_cast<int>(size));
  if (size / 1024 + 1024 > free_kb) {
    printk("PHOTOMMGR: encoded jpeg size > freespace!");
    mmgr_photo_report.no_space++;
    photo_flush(ctx);
    if (!ctx->quiet) rec_stm_post(REC_EV_SPACE_LOW, 0, ctx->pipe);
    return false;
  }
  printk("total size %d", static_cast<int>(size));
  uint32_t buffer = m->bits_end - m->bits_start;
  if (m->kind == MMGR_PIC_TWO_FRAMES && size > buffer) {
    printk(" PHOTOMMGR: Bitstream buffer %d < Picture size %d!", static_cast<int>(buffer), static_cast<int>(size));
    photo_flush(ctx);
    photo_signal(ctx);
    return false;
  }
  if (c) {
    uint32_t unsaved = static_cast<uint32_t>(iavobj_check_unsaved_size(m->bits_obj));
    uint32_t room = m->kind == MMGR_PIC_TWO_FRAMES ? buffer : free_kb * 1024;
    c->pic_estimate = size / 4 * 5;
    c->pic_room = room > unsaved ? room - unsaved : 0;
  }
  return true;
}

}   // namespace

int recmux_photo_func(uint32_t code, uint32_t param, int slot) {
  mmgr_ctx_t* ctx = mmgr_slot_ctx(slot);
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (!m) return R_NONE;
  if (code == PHOTO_START) {
    if (ctx->state == ST_IDLE) {
      ctx->start_code = code;
      ctx->state = ST_START;
    }
    return R_NONE;
  }
  if (code != PICTURES_READY) {
    printk("No such command recmux_photo_func");
    return R_NONE;
  }
  if (ctx->state == ST_IDLE) return R_NONE;
  rec_av_ctx_t* c = inst_of(ctx);
  uint32_t n = param;
  if (n == FLUSH && !ctx->quiet) {
    rec_stm_post(REC_EV_STREAM_END, 0, ctx->pipe);
    inst_flags(ctx, IFLG_DONE);
  }
  switch (m->kind) {
    case MMGR_PIC_RAW:
    case MMGR_PIC_SIGNAL: return mmgr_image_mux(ctx, code, param);
    default: break;
  }
  if (on_storage(m) && n != FLUSH && !photo_checks(ctx, m, c)) return R_NONE;
  bool last_one = rec_core.still_left == 0 && !ctx->quiet;
  if (m->kind == MMGR_PIC_FILE) {
    int r = photo_write(n, ctx);
    if (m->pictures == 0 && last_one) rec_stm_post(REC_EV_STREAM_END, 0, ctx->pipe);
    return r;
  }
  if (m->pictures == 1 && last_one) rec_stm_post(REC_EV_STREAM_END, 0, ctx->pipe);
  return photo_write(n, ctx);
}

// ---- the playback capture's picture ----

int mmgr_init_capvpic(const mmgr_capvpic_req_t* req) {
  printk("mmgr_init_capvpic_start");
  mmgr_ctx_req cr{req->rec_id, req->pic.instance, req->pool};
  mmgr_ctx_t* ctx = take_image_of(&req->pic, cr, "mmgr_init_capvpic: unable to get context");
  if (!ctx) return -1;
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  // One photo of two frames, its record otherwise as the pool cleared it (no append, no burst).
  ctx->quiet = 1;
  m->thumb_width = req->pic.thumb_width;
  m->thumb_height = req->pic.thumb_height;
  m->pictures = 1;
  m->kind = MMGR_PIC_TWO_FRAMES;
  whole_object(m, req->pic.bits_obj);
  m->raw_size = uint32_t{req->pic.width} * req->pic.height * 2;
  // A side file's picture is named from the movie's name (the context's file name).
  if (req->file_name) mw_wstr_ncpy(m->info->url, req->file_name, MMGR_NAME_UNITS - 1);
  m->info->has_exif_info = req->info ? 1 : 0;
  if (req->info) m->info->exif = *req->info;
  bind_record(m);
  printk("mmgr_init_capvpic_end");
  return 0;
}

namespace {

// The playback capture's end, written or not: every recorder past idle (the capture's) goes back.
void pbcap_done() { rec_stm_post(REC_EV_STREAM_END, 0, 0); }

void pbcap_flush(mmgr_ctx_t* ctx) {
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (!m) return;
  drain(m, "PHOTOMMGR: size");
  uint8_t pipe = ctx->pipe;
  mmgr_photo_report.flushed++;
  end_context(ctx);
  rec_stm_post(REC_EV_STREAM_END, 0, pipe);
}

int pbcap_write(uint32_t n, mmgr_ctx_t* ctx) {
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (!m || ctx->state == ST_IDLE) return R_NONE;
  ctx->state = ST_WRITE;
  uint32_t size = size_of(nth_desc(m->bits_obj, 1));
  if (size == 0 && n != FLUSH) return R_NONE;
  if (size == BITS_INFO_EOS_SIZE || size == 0) {
    if (size == BITS_INFO_EOS_SIZE) iavobj_remove_next_frame(m->bits_obj);
    end_context(ctx);
    pbcap_done();
    return R_NONE;
  }
  int w = write_one(ctx, m, pbcap_flush);
  if (w != R_NONE) return w;
  if (m->pictures == 0) {
    end_context(ctx);
    pbcap_done();
  }
  return R_NONE;
}

// The picture message: the card, the room for both pictures on it and in the object, then the file.
int pbcap_pictures(mmgr_ctx_t* ctx, mmgr_image_ctx_t* m, uint32_t n) {
  if (n != FLUSH && on_storage(m)) {
    if (!storage_present()) {
      printk("PHOTOMMGR: No card present");
      pbcap_flush(ctx);
      return R_NONE;
    }
    uint32_t size = size_of(nth_desc(m->bits_obj, 1)) + size_of(nth_desc(m->bits_obj, 2));
    if (size / 1024 + 1024 > rec_free_space_kb()) {
      printk("PHOTOMMGR: encoded jpeg size > freespace!");
      mmgr_photo_report.no_space++;
      pbcap_flush(ctx);
      return R_NONE;
    }
    if (size > m->bits_end - m->bits_start) {
      printk(" PHOTOMMGR: Bitstream buffer < Picture size!");
      pbcap_flush(ctx);
      return R_NONE;
    }
  }
  return pbcap_write(n, ctx);
}

}   // namespace

int rec_pbcap_mux(uint32_t code, uint32_t param, int slot) {
  mmgr_ctx_t* ctx = mmgr_slot_ctx(slot);
  mmgr_image_ctx_t* m = mmgr_image_of(ctx);
  if (!m) return R_NONE;
  switch (code) {
    case PHOTO_START:
      if (ctx->state == ST_IDLE) {
        if (recorder_take_flags(REC_LOCK_MUX_PRI, LOCK_MS) != 0) printk("PHOTOMMGR: the picture mux lock is held");
        ctx->start_code = code;
        ctx->state = ST_START;
      }
      return R_NONE;
    case PICTURES_READY: return ctx->state == ST_IDLE ? R_NONE : pbcap_pictures(ctx, m, param);
    default: printk("No such command recmux_photo_func"); return R_NONE;
  }
}
