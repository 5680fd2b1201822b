// The movie mux context: turns the encoded frames of one movie stream into a sequence of files. It
// names and creates each file through the media-file manager, writes it through the muxer and the
// file stream, keeps the pre-recording buffer within its limits, continues in a new file when the
// muxer reports a limit in the split modes, and reports to the state machine and the application.
#include <cmath>
#include <cstring>

#include "rec_av.h"
#include "io.h"
#include "rec_mmgr.h"
#include "rec_still.h"
#include "rec_support.h"
#include "src/dsp/dsp_types.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

mmgr_movie_report_t mmgr_movie_report;

// The index stream the muxer keeps its tables in while recording (rec_mux_link.cpp).
const mw_stream_ops_t* rec_movie_index_stream();
uint32_t rec_movie_reserve_kb(const mw_format_ctx_t* fctx, uint32_t bitrate);

namespace {

// Writing after a pause (4) is writing as in 2, with the times moved once over the pause. In 5 the
// recording's last file has ended before the recording (its size limit without splitting, or a file
// that could not be made or written): the frames go into no file until the stop.
enum : uint8_t { ST_IDLE = 0, ST_START = 1, ST_WRITE = 2, ST_HOLD = 3, ST_RESUMED = 4, ST_DRAIN = 5 };
// The DSP interface's word that the video encoder has started.
constexpr uint32_t MMGR_VIDEO_ENCODE_STARTED = 0x50000040;
enum : int { R_NONE = 0, R_SPLIT = 1, R_MUX_ERROR = 0x81, R_CREATE = 0x82, R_OPEN = 0x83, R_NO_STORAGE = 0x85 };
constexpr uint32_t NO_SPLIT = 0xFFFFFFFFu;
constexpr uint32_t FLUSH = 0xffff;
constexpr int32_t LOCK_MS = 10000;
constexpr int FLUSH_BUSY_TRIES = 20;   // 2 s of a muxer waiting for the end of a stream
constexpr uint32_t MONITOR_RESUME = 0xB1000006, MONITOR_PAUSE = 0xB1000007;
constexpr uint32_t STREAM_IS_STORAGE = MW_STREAM_SPECIAL + 0x08;
constexpr uint32_t STREAM_RATE = MW_STREAM_PARAM + 0x0C;
constexpr uint64_t END_TIME = ~uint64_t{0};
constexpr uint32_t PTS_MASK = 0x3FFFFFFFu;   // the encoder's 30-bit time word
constexpr uint32_t TRACK_GPS = 0x67707320;   // "gps"
constexpr int64_t UNSET = -1;

rec_av_ctx_t* inst_of(mmgr_ctx_t* ctx) { return rec_av_inst(ctx->instance); }

// The time word of the main stream's first picture in its first file, where the second stream's
// first file begins too.
uint32_t g_main_start;
bool g_main_start_set;
void follow_main(mmgr_movie_ctx_t* m, uint32_t t0);
bool main_first_time(int obj, uint32_t* t);

// The n-th descriptor (from 1) still in an object's ring; nullptr past its end.
bits_info_t* nth_desc(int obj, int n) {
  int64_t a = iavobj_peek_next_frame(obj, static_cast<uint32_t>(n));
  return a <= 0 ? nullptr : static_cast<bits_info_t*>(dram_ptr(static_cast<uint32_t>(a)));
}

// Both streams' pictures lie in one video object: the second stream's carry frame words of the
// muxer's descriptor class 1, the main stream's of class 0. A descriptor already taken (its frame
// word the consumed mark) belongs to neither.
bool of_stream(const mmgr_movie_ctx_t* m, const bits_info_t* d) {
  return d->frame != BITS_INFO_CONSUMED &&
         fmt_desc_classify(reinterpret_cast<const uint32_t*>(d)) == static_cast<int>(m->stream_id);
}

uint32_t mux_lock(const mmgr_movie_ctx_t* m) { return m->stream_id == 0 ? REC_LOCK_MUX_PRI : REC_LOCK_MUX_SEC; }
uint32_t open_bit(const mmgr_movie_ctx_t* m) { return m->stream_id == 0 ? REC_CORE_PRI_OPEN : REC_CORE_SEC_OPEN; }

void signal_gone(mmgr_ctx_t* ctx) {
  rec_av_ctx_t* c = inst_of(ctx);
  if (c) rec_av_setflags(c->index, REC_IFLG_FILE_GONE);
}

void monitors_off(mmgr_ctx_t* ctx) {
  rec_av_ctx_t* c = inst_of(ctx);
  if (!c || !c->monitors_running || ctx->start_code != MMGR_MOVIE_START) return;
  if (c->monitors[3] != 255) mw_monitor_func(MONITOR_PAUSE, c->monitors[3], 0);
  if (c->monitors[4] != 255) mw_monitor_func(MONITOR_PAUSE, c->monitors[4], 0);
  c->monitors_running = 0;
}

// The storage monitor is validated with the reserve the muxer keeps for the file's index and the
// last seconds of video, counting the DSP's unsaved data and the stream's banks as well.
void monitors_on(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) {
  rec_av_ctx_t* c = inst_of(ctx);
  if (!c) return;
  if (c->monitors[3] != 255) {
    int32_t words[3] = {static_cast<int32_t>(rec_movie_reserve_kb(m->fctx, m->bitrate)), 1, m->file_stream};
    mw_monitor_func(MONITOR_RESUME, c->monitors[3], reinterpret_cast<uintptr_t>(words));
  }
  if (m->brmon_mode == 2 && c->monitors[4] != 255) mw_monitor_func(MONITOR_RESUME, c->monitors[4], 0);
  c->monitors_running = 1;
}

bool file_on_storage(const mmgr_movie_ctx_t* m) {
  const mw_stream_ops_t* s = m->file_ops;
  return s && s->func && s->func(STREAM_IS_STORAGE, 0) == 1;
}

bool storage_present() {
  int slot = mw_get_active_slot();
  if (slot < 0) return false;
  return mw_get_free_space(static_cast<uint32_t>('A' + slot)) >= 0;
}

void bind_info(mmgr_movie_ctx_t* m) {
  mw_movie_info_t& r = m->info;
  r.p_source = {m->file_ops, &m->file_ctx};
  r.p_idx = {m->index_ops, &m->index_ctx_stream};
  memcpy(r.url, m->file_name, sizeof r.url);
  r.idx_mem = m->side_buf;
  r.limit = m->limit;
  r.video_pts = 0;
  r.audio_pts = m->audio_on ? 0 : END_TIME;
}

// Frees the streams, the index and the format context of the current file.
void release_file(mmgr_movie_ctx_t* m, mmgr_ctx_t* ctx) {
  if (m->file_ctx) mw_stream_rel_context(m->file_ctx);
  if (m->index_ctx_stream) mw_stream_rel_context(m->index_ctx_stream);
  m->file_ctx = m->index_ctx_stream = nullptr;
  if (m->fctx) mw_format_func(MW_FMT_REL_CONTEXT, 0, reinterpret_cast<uintptr_t>(m->fctx));
  m->fctx = nullptr;
  ctx->media = nullptr;
}

bool take_streams(mmgr_movie_ctx_t* m) {
  m->file_ctx = mw_stream_get_context();
  m->index_ctx_stream = m->index_ops ? mw_stream_get_context() : nullptr;
  return m->file_ctx && (!m->index_ops || m->index_ctx_stream);
}

void record_file_done(mmgr_movie_ctx_t* m) {
  uint32_t frames = m->info.video_count;
  mmgr_movie_report_t& rp = mmgr_movie_report;
  if (m->stream_id == 0) {
    if (rp.files < 80) rp.file_frames[rp.files] = frames;
    rp.files++;
    rp.frames += frames;
  } else {
    if (rp.second_files < 80) rp.second_file_frames[rp.second_files] = frames;
    rp.second_files++;
    rp.second_frames += frames;
  }
  m->frames_total += frames;
}

// Ends the current file: the muxer writes its header and closes the stream.
void close_file(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) {
  if (m->file_ops && m->file_ops->func) m->file_ops->func(MW_STREAM_WATCH_OFF, 0);
  m->closed = 1;
  m->info.video_pts = END_TIME;
  m->info.audio_pts = END_TIME;
  if (ctx->format && m->fctx) {
    if (ctx->format->close(m->fctx) != 0) printk("MMGR: closing %d failed", static_cast<int>(m->split_count));
  }
  // A muxer that leaves the output open (the dummy muxer) has it closed here.
  if (m->file_ops && m->file_ctx && m->file_ctx->priv) m->file_ops->close(m->file_ctx);
  record_file_done(m);
  release_file(m, ctx);
  signal_gone(ctx);
}

void drop_file(mmgr_movie_ctx_t* m) {
  if (!m->file_name[0]) return;
  FF_FILE* f = ff_fopen(m->file_name, u"w");
  if (f) ff_fclose(f);
  QMP_dmf_del_file(2, m->file_name);
  ff_remove(m->file_name);
  if (m->tmp_name[0]) ff_remove(m->tmp_name);
  m->file_name[0] = 0;
  m->tmp_name[0] = 0;
}

// The recording goes on without a file: the context stays, and takes every frame of its stream out
// of the objects as it comes (counted), so that the encoders always find room (a sound encoder that
// waits for it never sees its stop) and the stop finds the stream's end. Its mux lock goes back when
// the context is released, at the stream's end or the stop's close.
void drain_from_now(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, uint8_t why) {
  ctx->state = ST_DRAIN;
  if (m->stream_id == 0 && !mmgr_movie_report.dropped_why) mmgr_movie_report.dropped_why = why;
}

// Gives a file up after a failure: nothing of it is kept; the recording goes on without a file.
void abandon(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, bool opened) {
  printk("detect_dmf_fail_in_video_rec");
  signal_gone(ctx);
  m->closed = 1;
  if (opened && ctx->format && m->fctx) {
    m->info.video_pts = m->info.audio_pts = END_TIME;
    ctx->format->close(m->fctx);
  }
  release_file(m, ctx);
  drain_from_now(ctx, m, MMGR_DROPPED_FAILED);
}

// Names and creates the next file and opens the muxer on it; the result byte on failure.
int open_file(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, bool continued) {
  if (!ctx->format) {
    const mw_format_ops_t* f = nullptr;
    if (mw_format_func(MW_FMT_GET_IMPL, m->format_id, reinterpret_cast<uintptr_t>(&f)) != 0 || !f) return R_CREATE;
    ctx->format = f;
  }
  mw_format_ctx_t* fc = nullptr;
  if (mw_format_func(MW_FMT_GET_CONTEXT, reinterpret_cast<uintptr_t>(&fc), 0) != 0 || !fc) return R_CREATE;
  m->fctx = fc;
  fc->media_type = MW_MEDIA_MOVIE;
  fc->info = &m->info;
  fc->instance = nullptr;
  ctx->media = fc;
  m->tmp_name[0] = 0;
  m->index_name[0] = 0;
  if (!take_streams(m)) return R_CREATE;
  if (file_on_storage(m)) {
    if (!storage_present()) return R_NO_STORAGE;
    // The second stream's file is named after the main stream's current file: a continued one after
    // its current split part (the name of the first part alone would take the place of the first
    // file's second-stream file).
    bool part = continued && m->split_mode != MMGR_SPLIT_NEW_MOVIE;
    int32_t kind = m->stream_id == 0 ? (part ? 1 : 0) : (part ? 3 : 2);
    if (m->stream_id > 1) printk("Unknown stream id %d", static_cast<int>(m->stream_id));
    if (dmf_create_file(2, m->ext, m->file_name, MMGR_NAME_UNITS, kind) != 0 || !m->file_name[0]) return R_CREATE;
    // The muxer's temporary index takes the media-file manager's name for it (the recovery looks for
    // that one); a dropped file takes its index with it.
    if (ctx->format->func && ctx->format->func(MW_FMT_MUX_QUERY1, 0) == 0 &&
        (dmf_get_tmp_file(m->tmp_name, MMGR_NAME_UNITS, m->file_name) != 0 || !m->tmp_name[0]))
      return R_CREATE;
    // A format that keeps a corresponding file (its index) takes that name from the manager too.
    if (ctx->format->func && ctx->format->func(MW_FMT_MUX_QUERY2, 0) == 0 &&
        (QMP_dmf_get_cor_file(2, 2, m->file_name, m->index_name, MMGR_NAME_UNITS) < 0 || !m->index_name[0]))
      return R_CREATE;
    if (m->stream_id == 0) {
      memcpy(mmgr_movie_report.tmp_name, m->tmp_name, sizeof m->tmp_name);
      memcpy(mmgr_movie_report.index_name, m->index_name, sizeof m->index_name);
    }
  } else {
    static const char16_t base[] = u"QUVB0001.";
    memcpy(m->file_name, base, sizeof base);
    mw_wstr_cat(m->file_name, m->ext);
  }
  bind_info(m);
  if (ctx->format->open(fc) != 0) {
    rec_stm_post(REC_EV_FILE_LIMIT, 0, ctx->pipe);
    return R_OPEN;
  }
  if (m->file_ops->func) m->file_ops->func(MW_STREAM_WATCH_ON, 0);
  if (m->file_ops->set) m->file_ops->set(m->file_ctx, STREAM_RATE, m->bitrate / 8);
  recorder_set_flags(open_bit(m));
  m->closed = 0;
  m->limits_seen = 0;
  return R_NONE;
}

void report_first_pts(mmgr_movie_ctx_t* m, int which_file) {
  if (which_file >= 80 || m->stream_id != 0) return;
  // The first frame this file will take: the oldest one of the stream not yet consumed.
  for (int n = 1; n < 64; n++) {
    const bits_info_t* d = nth_desc(m->video_obj, n);
    if (!d) return;
    if (of_stream(m, d)) {
      mmgr_movie_report.first_pts[which_file] = d->time;
      return;
    }
  }
}

// Takes the extension tracks out of the muxer's reckoning (kept to be let in again after a pause).
void park_tracks(mmgr_movie_ctx_t* m) {
  mw_movie_info_t& r = m->info;
  for (int i = 0; i < r.misc_count && i < 2; i++)
    if (r.misc[i].pts != END_TIME) {
      m->track_pts[i] = r.misc[i].pts;
      r.misc[i].pts = END_TIME;
    }
}

// One muxer call; with a flush, calls again while the muxer waits for the rest of the stream.
int process(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, uint32_t count) {
  int r = ctx->format->process(m->fctx, FMT_OP_FORWARD, count == FLUSH ? 0 : count, 0);
  if (count == FLUSH) {
    int busy = 0;
    while (r >= 0 || r == -2) {
      // The extension tracks end with the pictures: a sample due after the last one never comes.
      if (r == -2 && m->info.video_pts == END_TIME) park_tracks(m);
      if (r == -2) {
        if (++busy > FLUSH_BUSY_TRIES) break;
        dly_tsk(100);
      }
      r = ctx->format->process(m->fctx, FMT_OP_FORWARD, 0, 0);
    }
    // The stream never ended (the encoder stopped without its end-of-stream frame): end the file.
    if (r == -2) r = -6;
  }
  ctx->v_done = m->info.video_count;
  ctx->a_done = m->info.audio_count;
  // The recorder's time record follows the main stream's pictures as they go into the files.
  rec_av_ctx_t* c = inst_of(ctx);
  if (c && m->stream_id == 0 && !c->paused)
    c->pause_record = static_cast<uint64_t>((m->frames_total + m->info.video_count) * m->info.video_frame_ticks);
  return r;
}

// Closes the file and gives the context up: its mux lock back, the context released.
void end_context(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m);
void release_drained(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m);

// Whether the main stream has begun a file since this second-stream file was named: the name the
// next second-stream file would take differs from the current one.
bool main_moved_on(const mmgr_movie_ctx_t* m) {
  char16_t next[MMGR_NAME_UNITS] = {};
  int32_t kind = m->split_mode == MMGR_SPLIT_NEW_MOVIE ? 2 : 3;
  if (dmf_create_file(2, m->ext, next, MMGR_NAME_UNITS, kind) != 0 || !next[0]) return false;
  return mw_wstr_casecmp(next, m->file_name) != 0;
}

// The limits' file change of the split modes: close this file, open the next, go on.
int next_file(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, int cond) {
  m->split_at = NO_SPLIT;
  m->info.limit = m->limit;
  // The second stream changes file after the main stream (its names follow the main stream's); a
  // limit of its own before that would name the next file as the current one: its recording ends.
  if (m->stream_id == 1 && file_on_storage(m) && !main_moved_on(m)) {
    printk("MMGR: the second stream reached a limit before the main stream split (%d)", cond);
    end_context(ctx, m);
    return R_NONE;
  }
  printk("@@Autosplit[%d]: %d  Condition: %d", static_cast<int>(m->stream_id), static_cast<int>(m->split_count), cond);
  if (m->split_count == 1) m->continued = 1;
  m->split_count++;
  printk("adts=%lld vdts=%lld", static_cast<long long>(m->adts), static_cast<long long>(m->vdts));
  m->adts = m->vdts = UNSET;
  // Split mode 2 goes on along the recording's time line: the next file says where its pictures and
  // its sound begin on it, the time the files before it took (its own times still begin at 0).
  if (m->split_mode == 2) {
    const mw_movie_info_t& r = m->info;
    m->vdts_off += llround(r.video_count * r.video_frame_ticks);
    if (m->audio_on) m->pts_off += llround(r.audio_count * r.audio_chunk_ticks);
  }
  close_file(ctx, m);
  m->info.vdts_off = static_cast<uint64_t>(m->vdts_off);
  m->info.audio_pts_base = static_cast<uint64_t>(m->pts_off);
  int r = open_file(ctx, m, true);
  if (r != R_NONE) {
    monitors_off(ctx);
    if (r == R_NO_STORAGE) printk("MMGR: No storage present");
    drop_file(m);
    abandon(ctx, m, false);
    return r == R_NO_STORAGE ? R_NO_STORAGE : R_OPEN;
  }
  if (m->split_mode >= 3) {
    char name[MMGR_NAME_UNITS];
    mw_wstr_to_str(m->file_name, name);
    printk("PRIMARY_STREAM filename:%s", name);
  }
  rec_hmsg(HMSG_REC_AUTO_SPLIT);
  report_first_pts(m, static_cast<int>(mmgr_movie_report.files));
  return R_SPLIT;
}

void end_context(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) {
  monitors_off(ctx);
  close_file(ctx, m);
  recorder_set_flags(mux_lock(m));
  ctx->state = ST_IDLE;
  rel_movie_context(ctx);
}

// The latest presentation time among the stream's pictures not yet written (the encoder's 30-bit
// time word extended past its wraps), kept for the resume after a pause.
void note_times(mmgr_movie_ctx_t* m) {
  int n = iavobj_check_avail_desc(m->video_obj);
  for (int i = 1; i <= n; i++) {
    bits_info_t* d = nth_desc(m->video_obj, i);
    if (!d) break;
    if (!of_stream(m, d) || bits_info_size(d) == BITS_INFO_EOS_SIZE) continue;
    uint64_t t = d->time & PTS_MASK;
    if (!m->times_seen) {
      m->last_shown = t;
      m->times_seen = 1;
      continue;
    }
    uint64_t cur = m->last_shown & PTS_MASK;
    uint64_t T = (m->last_shown & ~uint64_t{PTS_MASK}) + t;
    if (t < cur && cur - t > PTS_MASK / 2) T += PTS_MASK + 1;                   // the word wrapped
    if (t > cur && t - cur > PTS_MASK / 2 && T > PTS_MASK) T -= PTS_MASK + 1;   // from before a wrap
    if (T > m->last_shown) m->last_shown = T;
  }
}

// The split modes that go on in a new file.
bool splits(const mmgr_movie_ctx_t* m) { return m->split_mode >= 2 && m->split_mode <= MMGR_SPLIT_NEW_MOVIE; }

// A split asked for (the split command on the main stream, or the main stream's new file for the
// second stream) ends the file in front of the stream's next IDR frame: the muxer's size check,
// made at each IDR frame, is given a limit the file has passed already. Only the split modes change
// file; without them a split request is not a limit.
void arm_split(mmgr_movie_ctx_t* m) {
  if (m->split_at != 0) return;
  m->split_at = NO_SPLIT;
  if (!splits(m)) {
    printk("MMGR: split request ignored in split mode %d", static_cast<int>(m->split_mode));
    return;
  }
  m->info.limit = 1;
}

int write_frames(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, uint32_t count) {
  note_times(m);
  arm_split(m);
  int result = R_NONE;
  for (int round = 0; round < 4; round++) {
    int r = process(ctx, m, count);
    if (r >= 0 || r == -2) return result;
    if (r == -6) {
      end_context(ctx, m);
      return result;
    }
    if (r == -1) {
      monitors_off(ctx);
      close_file(ctx, m);
      drain_from_now(ctx, m, MMGR_DROPPED_FAILED);
      return R_MUX_ERROR;
    }
    // -3 size, -4 frames (the split time among them), -5 time stamps: the muxer stopped before an
    // IDR frame that stays in the buffer for the next file.
    if (splits(m)) {
      int s = next_file(ctx, m, r);
      if (s != R_SPLIT) return s == R_NONE ? result : s;
      result = R_SPLIT;
      continue;
    }
    // Without splitting the application is told and ends the recording. The file ends here, in
    // front of the IDR frame: its index was sized for the limit, and frames written on until the
    // stop would run past it and cost the whole file its movie box.
    if (!m->limits_seen) {
      m->limits_seen = 1;
      rec_stm_post(REC_EV_FILE_LIMIT, 0, ctx->pipe);
    }
    monitors_off(ctx);
    close_file(ctx, m);
    drain_from_now(ctx, m, MMGR_DROPPED_LIMIT);
    return result;
  }
  return result;
}

// Marks the end-of-stream descriptors of an object consumed, so that the muxer never sees them;
// true when there was one. In the video object only the stream's own (cls), in the sound's any.
bool hide_eos(int obj, int cls = -1) {
  if (obj <= 0) return false;
  bool seen = false;
  int n = iavobj_check_avail_desc(obj);
  for (int i = 1; i <= n; i++) {
    bits_info_t* d = nth_desc(obj, i);
    if (!d) break;
    if (cls >= 0 && fmt_desc_classify(reinterpret_cast<const uint32_t*>(d)) != cls) continue;
    if (d->frame != BITS_INFO_CONSUMED && bits_info_size(d) == BITS_INFO_EOS_SIZE) {
      d->frame = BITS_INFO_CONSUMED;
      seen = true;
    }
  }
  return seen;
}

// Whether pictures of the stream are still waiting for the muxer (end-of-stream marks aside).
bool video_left(mmgr_movie_ctx_t* m) {
  int n = iavobj_check_avail_desc(m->video_obj);
  for (int i = 1; i <= n; i++) {
    bits_info_t* d = nth_desc(m->video_obj, i);
    if (!d) break;
    if (of_stream(m, d) && bits_info_size(d) != BITS_INFO_EOS_SIZE) return true;
  }
  return false;
}

// The sound recorded after the last picture before a pause (the sound stops after the pictures):
// dropped, so that sound and pictures go on in step after the resume. False while the sound's end
// of stream has not come.
bool drop_audio_tail(mmgr_movie_ctx_t* m) {
  int n = iavobj_check_avail_desc(m->audio_obj);
  int eos = 0;
  for (int i = 1; i <= n && !eos; i++) {
    const bits_info_t* d = nth_desc(m->audio_obj, i);
    if (!d) break;
    if (bits_info_size(d) == BITS_INFO_EOS_SIZE) eos = i;
  }
  if (!eos) return false;
  for (int i = 1; i < eos; i++)
    if (bits_info_t* d = nth_desc(m->audio_obj, i)) d->frame = BITS_INFO_CONSUMED;
  return true;
}

// Marks every frame still in an object's ring consumed.
void drop_all(int obj) {
  int n = iavobj_check_avail_desc(obj);
  for (int i = 1; i <= n; i++)
    if (bits_info_t* d = nth_desc(obj, i)) d->frame = BITS_INFO_CONSUMED;
}

// The frames of a recording without a file (ST_DRAIN) leave the objects, the pictures counted; at
// the stream's end the context is released.
int drain(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, uint32_t count) {
  int n = iavobj_check_avail_desc(m->video_obj);
  uint32_t pictures = 0;
  for (int i = 1; i <= n; i++) {
    bits_info_t* d = nth_desc(m->video_obj, i);
    if (!d) break;
    if (!of_stream(m, d)) continue;
    if (bits_info_size(d) != BITS_INFO_EOS_SIZE) pictures++;
    d->frame = BITS_INFO_CONSUMED;
  }
  (m->stream_id == 0 ? mmgr_movie_report.dropped : mmgr_movie_report.second_dropped) += pictures;
  if (m->audio_on) drop_all(m->audio_obj);
  for (int i = 0; i < m->n_tracks && i < 2; i++) drop_all(m->tracks[i].obj);
  if (count == FLUSH) release_drained(ctx, m);
  return R_NONE;
}

void release_drained(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) {
  recorder_set_flags(mux_lock(m));
  ctx->state = ST_IDLE;
  rel_movie_context(ctx);
}

// A file that failed during the stop's flush (a card pulled: the last writes and the index fail)
// leaves the context draining, but the stream has ended: no flush comes after this one, so the
// context is released now and its mux lock goes back to the stop that waits for it.
int flushed(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, uint32_t param, int result) {
  if (param == FLUSH && ctx->state == ST_DRAIN) release_drained(ctx, m);
  return result;
}

// A pause: the file stays open and takes every picture up to the encoder's end of stream, which is
// kept out of it (and the sound's). Once every picture before it is in the file (the muxer may wait
// for the sound to catch up with the last ones) the pause is told, with the time recorded.
// The muxer is not called before the end of stream is in the ring: a call writes the pictures it
// finds as it goes, and one that waits on the card (the index written at a group's start) would
// meet an end of stream that came meanwhile and end the file.
int hold_frames(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, uint32_t count) {
  if (hide_eos(m->video_obj, static_cast<int>(m->stream_id))) m->held_eos = 1;
  if (!m->held_eos) return R_NONE;
  hide_eos(m->audio_obj);
  // With the pictures ended the tracks wait: the muxer would hold the last pictures back for them.
  park_tracks(m);
  int r = write_frames(ctx, m, count == FLUSH ? 0 : count);
  if (ctx->state != ST_HOLD || m->hold_done || video_left(m)) return r;
  if (m->audio_on && !drop_audio_tail(m)) return r;
  for (int i = 0; i < m->n_tracks && i < 2; i++) drop_all(m->tracks[i].obj);
  m->hold_done = 1;
  rec_av_ctx_t* c = inst_of(ctx);
  if (c) c->pause_record = static_cast<uint64_t>((m->frames_total + m->info.video_count) * m->info.video_frame_ticks);
  recorder_set_flags(REC_CORE_PAUSE_CLOSED);
  return r;
}

// The first pictures after a resume: the encoder's times went on through the pause, the file's do
// not. The muxer reads a picture's time against the file's first one, which moves by the pause, so
// that the first picture after it follows the last one before by one frame period.
bool rebase_after_pause(mmgr_movie_ctx_t* m) {
  hide_eos(m->audio_obj);
  int n = iavobj_check_avail_desc(m->video_obj);
  const bits_info_t* first = nullptr;
  for (int i = 1; i <= n && !first; i++) {
    bits_info_t* d = nth_desc(m->video_obj, i);
    if (!d) break;
    if (!of_stream(m, d)) continue;
    if (bits_info_size(d) == BITS_INFO_EOS_SIZE) {
      d->frame = BITS_INFO_CONSUMED;
      continue;
    }
    first = d;
  }
  if (!first) return false;
  mw_movie_info_t& r = m->info;
  for (int i = 0; i < r.misc_count && i < 2; i++)
    if (r.misc[i].pts == END_TIME) r.misc[i].pts = m->track_pts[i];
  // A file not begun yet takes its times from its own first picture.
  if (r.video_count == 0 || !m->times_seen) return true;
  uint64_t t = first->time & PTS_MASK, cur = m->last_shown & PTS_MASK;
  uint64_t T = (m->last_shown & ~uint64_t{PTS_MASK}) + t;
  if (t < cur) T += PTS_MASK + 1;
  auto period = static_cast<uint64_t>(r.video_frame_ticks * (r.field_flag ? 2 : 1) + 0.5);
  uint64_t expected = m->last_shown + period;
  if (T > expected) {
    uint64_t gap = T - expected;
    // Only the file's origin moves: the last anchor's stamp stays on the encoder's clock, where the
    // muxer finds the word's wraps. The last picture's moves with the origin: the muxer reads the
    // file's length from the two at the next group's start, and a pause longer than the time
    // recorded before it would make that length negative, a time limit that ends the recording.
    r.enc_pts_first += gap;
    r.enc_pts_cur += gap;
  }
  m->last_shown = T;
  // The restarted encoder begins its groups anew: the muxer follows the anchor pictures by their
  // place in the group, counted from here.
  uint32_t M = r.gop_m ? r.gop_m : 1;
  r.frame_counter = (r.frame_counter + M - 1) / M * M;
  return true;
}

// The first frames after a start: create the file and write.
int start_file(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m, uint32_t count) {
  // The second stream's file takes its name from the main stream's, and its first picture from
  // where the main stream's file begins.
  if (m->stream_id == 1) {
    if (storage_present() && recorder_ref_flags(REC_CORE_PRI_OPEN) != 0) return R_NONE;
    if (g_main_start_set) follow_main(m, g_main_start);
  } else {
    g_main_start_set = main_first_time(m->video_obj, &g_main_start);
  }
  ctx->state = ST_WRITE;
  int r = open_file(ctx, m, false);
  if (r == R_NO_STORAGE) {
    printk("MMGR: No storage present");
    signal_gone(ctx);
    m->closed = 1;
    release_file(m, ctx);
    drain_from_now(ctx, m, MMGR_DROPPED_FAILED);
    if (m->stream_id == 0) mmgr_movie_report.first_open = -1;
    return R_NO_STORAGE;
  }
  if (r != R_NONE) {
    drop_file(m);
    abandon(ctx, m, false);
    if (m->stream_id == 0) mmgr_movie_report.first_open = -1;
    return r;
  }
  if (m->stream_id == 0) mmgr_movie_report.first_open = 1;
  if (ctx->start_code == MMGR_MOVIE_START && file_on_storage(m)) monitors_on(ctx, m);
  report_first_pts(m, static_cast<int>(mmgr_movie_report.files));
  rec_av_ctx_t* c = inst_of(ctx);
  if (c) c->encoding = 1;
  // The record thumbnail's picture once the encoder runs (the DSP makes its preview then).
  if (c && m->stream_id == 0 && ctx->start_code == MMGR_MOVIE_START) rec_thumb_copy(c);
  return write_frames(ctx, m, count);
}

// Drops the oldest group of pictures of this stream: every frame up to the next I frame.
bool drop_oldest_group(mmgr_movie_ctx_t* m) {
  int obj = m->video_obj;
  int n = iavobj_check_avail_desc(obj);
  bool dropped = false;
  for (int i = 1; i <= n; i++) {
    bits_info_t* d = nth_desc(obj, i);
    if (!d) break;
    if (!of_stream(m, d)) continue;
    if (bits_info_size(d) == BITS_INFO_EOS_SIZE) break;
    uint32_t type = d->type_size & 7;
    if (dropped && (type == 1 || type == 2)) break;
    d->frame = BITS_INFO_CONSUMED;
    dropped = true;
  }
  return dropped;
}

// The stream's oldest picture not yet taken; nullptr when none (or only its end of stream).
const bits_info_t* oldest_own(const mmgr_movie_ctx_t* m) {
  int n = iavobj_check_avail_desc(m->video_obj);
  for (int i = 1; i <= n; i++) {
    const bits_info_t* d = nth_desc(m->video_obj, i);
    if (!d) return nullptr;
    if (!of_stream(m, d)) continue;
    return bits_info_size(d) == BITS_INFO_EOS_SIZE ? nullptr : d;
  }
  return nullptr;
}

bool oldest_is_i(const mmgr_movie_ctx_t* m) {
  const bits_info_t* d = oldest_own(m);
  uint32_t type = d ? d->type_size & 7 : 1;
  return type == 1 || type == 2;
}

// Whether time a lies before time b on the encoder's 30-bit clock (across its wrap).
bool time_before(uint32_t a, uint32_t b) { return ((a - b) & PTS_MASK) > PTS_MASK / 2; }

// The main stream's oldest picture not yet taken, its time word; false when there is none.
bool main_first_time(int obj, uint32_t* t) {
  int n = iavobj_check_avail_desc(obj);
  for (int i = 1; i <= n; i++) {
    const bits_info_t* d = nth_desc(obj, i);
    if (!d) break;
    if (d->frame == BITS_INFO_CONSUMED || bits_info_size(d) == BITS_INFO_EOS_SIZE) continue;
    if (fmt_desc_classify(reinterpret_cast<const uint32_t*>(d)) != 0) continue;
    *t = d->time & PTS_MASK;
    return true;
  }
  return false;
}

// The second stream begins where the main stream begins: its groups older than the main stream's
// first picture t0 go (the main stream's own rules decide what the buffer keeps).
void follow_main(mmgr_movie_ctx_t* m, uint32_t t0) {
  for (int guard = 0; guard < 1000; guard++) {
    const bits_info_t* d = oldest_own(m);
    if (!d) return;
    uint32_t type = d->type_size & 7;
    if ((type == 1 || type == 2) && !time_before(d->time & PTS_MASK, t0)) return;
    if (!drop_oldest_group(m)) return;
  }
}

// What the pre-recording buffer holds of both streams from the main stream's oldest picture on:
// frames dropped are marked, and only leave the object at the next release, so the object's own
// counts would still show them.
void held_since_main(const mmgr_movie_ctx_t* m, uint64_t* bytes, uint32_t* frames) {
  *bytes = 0;
  *frames = 0;
  uint32_t t0 = 0;
  bool have = main_first_time(m->video_obj, &t0);
  int n = iavobj_check_avail_desc(m->video_obj);
  for (int i = 1; i <= n; i++) {
    const bits_info_t* d = nth_desc(m->video_obj, i);
    if (!d) break;
    if (d->frame == BITS_INFO_CONSUMED || bits_info_size(d) == BITS_INFO_EOS_SIZE) continue;
    if (!have || time_before(d->time & PTS_MASK, t0)) continue;
    *bytes += bits_info_size(d);
    (*frames)++;
  }
}

// The pre-recording buffer: within its byte and descriptor limits, starting at an I frame. The
// second stream follows the main one.
void prerecord_rule(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) {
  rec_av_ctx_t* c = inst_of(ctx);
  if (!c) return;
  uint32_t t0 = 0;
  if (m->stream_id == 1) {
    if (main_first_time(m->video_obj, &t0)) follow_main(m, t0);
    return;
  }
  if (!m->desc_set) {
    m->v_desc_limit = c->buf.v_desc / 16 > 60 ? c->buf.v_desc / 16 - 60 : 1;
    m->desc_set = 1;
  }
  for (int guard = 0; guard < 1000; guard++) {
    uint64_t held = 0;
    uint32_t descs = 0;
    held_since_main(m, &held, &descs);
    bool over = (c->prerec_allowed && held > c->prerec_allowed) || descs > m->v_desc_limit || !oldest_is_i(m);
    if (!over || !drop_oldest_group(m)) break;
  }
}

// At the start of a recording after pre-recording: drop whole groups older than the pre-record time.
void prerecord_trim(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) {
  rec_av_ctx_t* c = inst_of(ctx);
  if (!c || !c->prerecorded || !c->prerec_limit_ms) return;
  uint32_t t0 = 0;
  if (m->stream_id == 1) {
    if (main_first_time(m->video_obj, &t0)) follow_main(m, t0);
    return;
  }
  const rec_vfmt_t& f = c->vfmt[0];
  uint32_t fps = f.frame_duration ? f.time_scale / f.frame_duration + 1 : 31;
  uint32_t group = uint32_t{f.gop_n} * (f.idr_interval ? f.idr_interval : 1);
  for (int guard = 0; guard < 1000; guard++) {
    int n = iavobj_check_avail_desc(m->video_obj);
    uint32_t frames = 0;
    for (int i = 1; i <= n; i++) {
      bits_info_t* d = nth_desc(m->video_obj, i);
      if (!d) break;
      if (of_stream(m, d) && bits_info_size(d) != BITS_INFO_EOS_SIZE) frames++;
    }
    if (frames <= group || (frames - group) * 1000 / fps <= c->prerec_limit_ms) break;
    if (!drop_oldest_group(m)) break;
    dly_tsk(1);
  }
}

int movie_mux(mmgr_ctx_t* ctx, uint32_t code, uint32_t param) {
  mmgr_movie_ctx_t* m = mmgr_movie_of(ctx);
  if (!m) return 0;
  switch (code) {
    case MMGR_MOVIE_START:
      if (ctx->state != ST_IDLE) return 0;
      prerecord_trim(ctx, m);
      ctx->start_code = code;
      recorder_wait_flags(mux_lock(m), LOCK_MS);
      ctx->state = ST_START;
      if (m->stream_id == 0 && inst_of(ctx)) rec_thumb_copy(inst_of(ctx));
      return 0;
    case MMGR_VIDEO_ENCODE_STARTED:
      if ((ctx->state == ST_START || ctx->state == ST_WRITE) && m->stream_id == 0 && inst_of(ctx))
        rec_thumb_copy(inst_of(ctx));
      return 0;
    case MMGR_MOVIE_PAUSE:
      // Nothing to hold without a file.
      if (ctx->state == ST_DRAIN) {
        recorder_set_flags(REC_CORE_PAUSE_CLOSED);
        return 0;
      }
      // Once to hold the file, again when the sound has stopped too.
      if (ctx->state == ST_HOLD) return hold_frames(ctx, m, 0);
      if (ctx->state != ST_WRITE && ctx->state != ST_RESUMED) return 0;
      ctx->state = ST_HOLD;
      m->held_eos = m->hold_done = 0;
      recorder_set_flags(REC_CORE_PAUSE_CLOSED);
      return hold_frames(ctx, m, 0);
    case MMGR_MOVIE_RESUME:
      if (ctx->state != ST_HOLD) return 0;
      ctx->state = ST_RESUMED;
      m->rebase = 1;
      return 0;
    case MMGR_MOVIE_EDITOR: printk("MMGR: EDITOR mode forbidden!"); return 0;
    case MMGR_MOVIE_CLOSE:
      // A context that never opened its file (pre-recording, a start without frames) is given up
      // whole: its mux lock back and the context released, so the stop that waits for the lock ends.
      if (ctx->state == ST_HOLD || ctx->state == ST_WRITE || ctx->state == ST_RESUMED) {
        end_context(ctx, m);
      } else if (ctx->state == ST_DRAIN) {
        release_drained(ctx, m);
      } else {
        if (ctx->state == ST_START) recorder_set_flags(mux_lock(m));
        signal_gone(ctx);
        release_file(m, ctx);
        rel_movie_context(ctx);
      }
      return 0;
    case MMGR_MOVIE_DROP:
      if (ctx->state == ST_START || ctx->state == ST_DRAIN) recorder_set_flags(mux_lock(m));
      release_file(m, ctx);
      rel_movie_context(ctx);
      return 0;
    case MMGR_SPLIT_NOW:
      if (m->stream_id == 0) m->split_at = 0;
      return 0;
    case MMGR_FORCE_STOP_I:
      // The open file's own option: the muxer's default is copied into each file at its open, so
      // setting it would miss this file and cut every later one.
      if (ctx->format && m->fctx && ctx->format->set(reinterpret_cast<uintptr_t>(m->fctx), 0xB3008000, param) != 0)
        printk("mmgr_set_force_stop_on_i %d error: %d", static_cast<int>(param), -1);
      return 0;
    case 0x50000000:
      switch (ctx->state) {
        case ST_IDLE:
          if (param == FLUSH)
            recorder_set_flags(REC_CORE_PRE_ENDED);
          else
            prerecord_rule(ctx, m);
          return 0;
        case ST_START: return flushed(ctx, m, param, start_file(ctx, m, param));
        case ST_WRITE: return flushed(ctx, m, param, write_frames(ctx, m, param));
        case ST_HOLD: return hold_frames(ctx, m, param);
        case ST_DRAIN: return drain(ctx, m, param);
        case ST_RESUMED:
          if (m->rebase) {
            if (!rebase_after_pause(m)) return 0;
            m->rebase = 0;
          }
          return flushed(ctx, m, param, write_frames(ctx, m, param));
        default: return 0;
      }
    default: return 0;
  }
}

// The recording's extension tracks as the muxer's extra tracks, one sample a period.
void setup_tracks(const rec_av_ctx_t* c, mmgr_movie_ctx_t* m) {
  mw_movie_info_t& r = m->info;
  m->n_tracks = 0;
  for (int i = 0; i < 2; i++) {
    const rec_ext_track_t& t = c->tracks[i];
    if (t.obj <= 0 || m->stream_id != 0) continue;
    mmgr_track_t& k = m->tracks[m->n_tracks];
    if (t.owner == REC_EXT_OWNER_GPS) {
      k.kind = TRACK_GPS;
    } else {
      printk("undefinded ext track type ");
      k.kind = 0x10000u + static_cast<uint32_t>(i);
    }
    k.obj = t.obj;
    k.consumed = 0;
    k.period_ticks = t.period * 90;
    fmt_misc_track& f = r.misc[m->n_tracks];
    f = fmt_misc_track{};
    f.handler = k.kind;
    f.obj = {t.obj, static_cast<uint32_t>(iavobj_get_bits_base(t.obj)),
             static_cast<uint32_t>(iavobj_get_bits_limit(t.obj)) + 1};
    f.ticks = k.period_ticks;
    m->n_tracks++;
  }
  r.misc_count = m->n_tracks;
}

}   // namespace

int mmgr_setup_movie(rec_av_ctx_t* c, int stream) {
  mmgr_ctx_req req{c->rec_id, c->index, c->mux_pool};
  mmgr_ctx_t* ctx = mw_mmgr_get_movie_context(&req);
  if (!ctx) return -1;
  mmgr_movie_ctx_t* m = mmgr_movie_of(ctx);
  const rec_vfmt_t& f = c->vfmt[stream];
  const rec_vfmt_t& main = c->vfmt[0];
  const rec_venc_t& v = c->venc[stream];
  // The second stream's file is an "MP4" beside the main one, in its own format when it has one.
  m->format_id = f.format_id ? f.format_id : main.format_id;
  if (stream == 0) {
    memcpy(m->ext, f.name, sizeof m->ext);
  } else {
    static const char16_t mp4[] = u"MP4";
    memset(m->ext, 0, sizeof m->ext);
    memcpy(m->ext, mp4, sizeof mp4);
  }
  m->file_stream = static_cast<int32_t>(c->kinds[2].stream_value);
  m->file_ops = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, static_cast<uint32_t>(m->file_stream), reinterpret_cast<uintptr_t>(&m->file_ops));
  if (!m->file_ops) {
    rel_movie_context(ctx);
    return -1;
  }
  m->index_ops = rec_movie_index_stream();
  // The split settings are the recording's, kept in the main stream's format.
  m->limit = main.size_limit_mb * 1024;
  m->split_mode = main.split_mode;
  m->split_time = main.split_time;
  // The muxer ends a file before the IDR frame that would take it past the split time (-4, its frame
  // limit), which in the split modes is where the next file begins. The second stream has no time
  // limit of its own: it changes file at its next IDR frame once the main stream has (the mux
  // manager asks it to), so that its files and their names go in step with the main ones; its
  // index is planned for the main's split time all the same.
  m->info.time_limit_s = stream == 0 ? main.split_time : 0;
  m->info.plan_s = stream == 0 ? 0 : main.split_time;
  m->split_at = NO_SPLIT;
  m->split_count = 1;
  m->closed = 0;
  // The muxer takes each sound frame it writes out of the shared sound object, so the sound goes
  // into the main stream's file alone.
  m->audio_on = stream == 0 && c->content != 1 && c->aenc->obj > 0;
  m->adts = m->vdts = UNSET;
  m->vdts_off = m->pts_off = 0;
  m->info.vdts_off = m->info.audio_pts_base = 0;
  m->video_obj = f.obj;
  m->audio_obj = m->audio_on ? c->aenc->obj : -1;
  m->a_consumed = m->audio_on ? 0 : 0xFFFFFF;
  m->stream_id = static_cast<uint32_t>(stream);
  m->bitrate = v.avg_bitrate;
  m->brmon_mode = 0;
  mw_movie_info_t& r = m->info;
  r.media_type = MW_MEDIA_MOVIE;
  r.file_type = m->format_id;
  r.video_fourcc = 0x34363248;   // "H264"
  r.video_bitrate = v.avg_bitrate;
  r.gop_m = v.M;
  r.gop_n = v.N;
  r.gop_struct = 0;   // the encoder's B pictures are not hierarchical
  r.idr_interval = v.idr_interval;
  r.pic_per_frame = v.interlace ? 2 : 1;
  r.width = f.width;
  r.height = f.height;
  r.aspect_x = f.aspect_x ? f.aspect_x : 1;
  r.aspect_y = f.aspect_y ? f.aspect_y : 1;
  r.rate = f.time_scale;
  r.scale = f.frame_duration;
  r.time_scale = 90000;
  r.video_frame_ticks = f.frame_ticks;
  r.clock_ratio = 1.0;
  // The stream's sound as the recorder coded it (0xFF AAC, 0x11 IMA-ADPCM, 1 PCM); 0 without sound.
  r.audio_format = m->audio_on ? f.audio_tag : 0;
  r.audio_channels = f.audio_channels;
  r.audio_rate = f.audio_rate;
  r.audio_bits = 16;
  r.frmsz_a = static_cast<uint16_t>(f.audio_samples);
  r.video_obj = {f.obj, static_cast<uint32_t>(iavobj_get_bits_base(f.obj)),
                 static_cast<uint32_t>(iavobj_get_bits_limit(f.obj)) + 1};
  r.audio_obj = m->audio_on ? fmt_iav_ref{m->audio_obj, static_cast<uint32_t>(iavobj_get_bits_base(m->audio_obj)),
                                          static_cast<uint32_t>(iavobj_get_bits_limit(m->audio_obj)) + 1}
                            : fmt_iav_ref{m->audio_obj, 0, 0};
  r.recorder_words[16] = static_cast<uint8_t>(mw_get_active_slot());
  r.desc_class = static_cast<uint32_t>(stream);
  setup_tracks(c, m);
  ctx->state = ST_IDLE;
  ctx->start_code = 0;
  if (stream == 0) {
    mmgr_movie_report = mmgr_movie_report_t{};
    g_main_start_set = false;
    c->pause_record = 0;
  }
  return 0;
}

int mmgr_movie_open(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) { return open_file(ctx, m, false); }

void mmgr_movie_close(mmgr_ctx_t* ctx, mmgr_movie_ctx_t* m) {
  if (m->fctx) close_file(ctx, m);
  release_file(m, ctx);
}

int mmgr_video_data_ready(uint32_t count, mmgr_ctx_t* ctx) {
  mmgr_movie_ctx_t* m = mmgr_movie_of(ctx);
  return m ? write_frames(ctx, m, count) : 0;
}

void detect_dmf_fail_in_video_rec(mmgr_ctx_t* ctx) {
  mmgr_movie_ctx_t* m = mmgr_movie_of(ctx);
  if (m) abandon(ctx, m, true);
}

int mmgr_piv_data_ready2(uint32_t code, uint32_t param, int slot) {
  mmgr_ctx_t* ctx = mmgr_slot_ctx(slot);
  if (!ctx) return 0;
  if (ctx->type == MW_MEDIA_MOVIE) return movie_mux(ctx, code, param);
  if (ctx->type == MW_MEDIA_IMAGE) return mmgr_image_mux(ctx, code, param);
  return 0;
}
