// The video pipe's demux half, run by the player's demux manager task: the open over a playlist's
// items and every item's split files (one time line: each segment starts where the one before
// ends), the feed of the demuxer into the decoder's objects, the crossings from one split file to
// the next, the end and boundary reports and the decoder's error count.
#include <cstring>

#include "io.h"
#include "plyr.h"
#include "plyr_video.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

// Stored in a record's `video_pts` or `audio_pts`, this marks that track as finished. `check_eos`
// acts only when both tracks hold it.
constexpr uint64_t ENDED = ~uint64_t{0};
constexpr int32_t MOVIE_VRTYPE = 2;
constexpr uint32_t TYPE_PLAYLIST = 0x11;
constexpr uint32_t TAG_AC3 = 0x2000, TAG_IMA_ADPCM = 0x11;
constexpr uint64_t SELECT_SLACK = 100;   // a time this close past a segment's start is still the one before

// The demux generation: feed requests count only while the demux's copy equals the counter.
uint32_t g_generation = 1, g_generation_seen = 1;
int32_t g_last_result = 0;

uintptr_t p(const void* x) { return reinterpret_cast<uintptr_t>(x); }

// The format layer writes the result through the third word of the block. `t` starts at 0, so 0
// comes back if nothing is written.
uint64_t frame_end(const mw_movie_info_t* r, uint32_t n) {
  uint64_t t = 0;
  const uintptr_t blk[3] = {p(r), n, p(&t)};
  mw_format_func(MW_FMT_FRAME_TIME, 0, p(blk));
  return t;
}

// The end of a segment's last frame on the time line.
uint64_t segment_end(const plyr_video_demux_t& d, int s) {
  // A frame's time counts from the start of its own file, so the segment's start is added to reach
  // the time line. A file with no pictures is asked for frame 0 rather than for a wrapped index.
  const mw_movie_info_t* r = d.seg_info[s];
  return frame_end(r, r->video_count ? r->video_count - 1 : 0) + d.seg_start[s];
}

void post(plyr_video_ctx* c, uint32_t code, uint32_t word) {
  plyr_stmgr_post(code, static_cast<uint32_t>(c->player_id), word);
}

// An end or boundary report: the end time's low word and the demuxer command that found it.
void post_report(plyr_video_ctx* c, uint32_t code, uint64_t t, uint32_t cmd) {
  // The block travels with the message as a physical address and is not released here. The low
  // word of the time comes first, unlike the blocks `take_time` reads, where the high word comes
  // first.
  uint32_t* b = plyr_block_get(8);
  b[0] = static_cast<uint32_t>(t);
  b[1] = cmd;
  post(c, code, plyr_word_of(b));
}

// Reads a 64-bit time, high word first, and releases the block, so a message's word can be taken
// only once. Words 1 and 0x10 give 0x100000010. The word must name a real block.
uint64_t take_time(uintptr_t word) {
  auto* b = static_cast<uint32_t*>(plyr_block_at(word));
  uint64_t t = uint64_t{b[0]} << 32 | b[1];
  plyr_block_rel(b);
  return t;
}

// The 64-bit argument goes down as two 32-bit halves, low half first, so a time survives where
// `uintptr_t` has 32 bits. Returns -1 while no segment is open.
int process(plyr_video_demux_t& d, uint32_t mode, uint64_t arg) {
  if (!d.fmt_ops || !d.fmt_ctx) return -1;
  return d.fmt_ops->process(d.fmt_ctx, mode, static_cast<uintptr_t>(arg & 0xFFFFFFFFu),
                            static_cast<uintptr_t>(arg >> 32));
}

// A time search for a shown time t, on the demuxer's line.
int time_search(plyr_video_demux_t& d, uint32_t mode, uint64_t t) {
  // The delay comes from the current record, so the right segment must be selected before the
  // search.
  return process(d, mode, t + fmt_reorder_delay(d.cur_info));
}

void give_streams(plyr_video_demux_t& d, mw_movie_info_t* r) {
  r->p_source = {d.stream[0], &d.pos[0]};
  r->p_idx = {d.stream[1], &d.pos[1]};
}

// A segment becomes the current one: its offsets on the time line and what follows it.
void make_current(plyr_video_demux_t& d, int s) {
  // `s` counts from 0 here, while `seg_cur` counts from 1. This only sets up the record.
  // `open_segment` must follow, because it takes its record from `cur_info`.
  mw_movie_info_t* r = d.seg_info[s];
  d.cur_info = r;
  r->vdts_off = d.seg_start[s];
  r->audio_pts_base = d.seg_aoff[s];
  for (auto& m : r->misc) m.pts_base = d.seg_start[s];
  // What follows it: the demuxer ends the stream's pictures only at the true end.
  r->link_mode = static_cast<uint32_t>(d.seg_kind[s + 1]);
}

// Opens the current segment through the demuxer.
int open_segment(plyr_video_demux_t& d) {
  mw_movie_info_t* r = d.cur_info;
  give_streams(d, r);
  mw_format_ctx_t* ctx = nullptr;
  mw_format_func(MW_FMT_GET_CONTEXT, p(&ctx), 0);
  if (!ctx) return -1;
  ctx->media_type = MW_MEDIA_MOVIE;
  ctx->info = r;
  // The context is stored before the open is tried, so `close_segment` can still release it after
  // a failed open.
  d.fmt_ctx = ctx;
  int rc = d.fmt_ops->open(ctx);
  if (rc < 0) {
    printk("plyr_video_demux_open_segment cannot open fmt");
    return rc;
  }
  // A record already marked as parsed skips this step, for instance when playback comes back to a
  // segment it has been in.
  if (!r->parsed) d.fmt_ops->process(ctx, FMT_OP_GET_INFO, 0, 0);
  uintptr_t file = 0;
  if (d.pos[0] && d.stream[0]->get(d.pos[0], MW_STREAM_PARAM + 0x03, &file) == 0 && file) {
    d.file_handle = file;
    // Bytes per second times seconds per frame gives the bytes of an average picture, which are
    // then counted in 4096-byte units with a floor of 6. At 24,000,000 bits, scale 1001 and time
    // scale 30000, a picture is 100,100 bytes and `n` is 24. A time scale of 0 gives 0 and so ends
    // at the floor.
    double per_frame = r->time_scale ? r->video_bitrate / 8.0 * r->scale / r->time_scale : 0;
    auto n = static_cast<uint32_t>(per_frame / 4096);
    QMP_system_cmd(0xB0000085, file, n > 6 ? n : 6);
  }
  // Feed requests are accepted again from here. After a crossing this undoes the 1 that
  // `check_eos` had set.
  d.eos_state = 0;
  return 0;
}

// Each part is cleared once it has been given back, so a second call does nothing. `fmt_ops` must
// still be set while a context is open.
void close_segment(plyr_video_demux_t& d) {
  if (d.file_handle) QMP_system_cmd(0xB0000086, d.file_handle, 0);
  d.file_handle = 0;
  if (d.fmt_ctx) {
    d.fmt_ops->close(d.fmt_ctx);
    mw_format_func(MW_FMT_REL_CONTEXT, 0, p(d.fmt_ctx));
  }
  d.fmt_ctx = nullptr;
}

// Leaves the open segment for segment s (counted from 1) and opens it.
void switch_to(plyr_video_demux_t& d, int s) {
  // The old segment is closed first because both segments read through the same two stream
  // positions.
  close_segment(d);
  make_current(d, s - 1);
  d.seg_cur = s;
  open_segment(d);
}

// The record of a segment, its tracks on the first segment's objects.
void share_objects(mw_movie_info_t* r, const mw_movie_info_t* first) {
  // With shared objects the files of the whole line feed the same decoder buffers, so a crossing
  // does not change the object that `feed` announces.
  r->video_obj = first->video_obj;
  r->audio_obj = first->audio_obj;
  for (int k = 0; k < 2; k++) r->misc[k].obj = first->misc[k].obj;
}

mw_movie_info_t* cached(const char16_t* name) {
  mw_movie_info_t* r = nullptr;
  mw_format_func(MW_FMT_CACHE_MOVIE, p(&r), p(name));
  return r;
}

int32_t playlist(uint32_t cmd, uintptr_t a = 0, uintptr_t b = 0) { return mw_playlist_func(cmd, a, b); }

// A playlist's item names: the first (0xBD00001A) or the next (0xBD00001E).
bool item_name(uint32_t cmd, char16_t* name) {
  int32_t index = -1;
  const uintptr_t rec[3] = {p(name), FMT_URL_UNITS, p(&index)};
  return playlist(cmd, p(rec)) == 0 && name[0];
}

// A count of zero or less means the name is not split, and it is handled as one file.
int files_of(const char16_t* name) {
  int n = dmf_get_segment_num(MOVIE_VRTYPE, name);
  return n > 0 ? n : 1;
}

// Builds the time line (message 0xC0000808). 0 also when nothing opens: the first feed finds no
// record and the control half no pictures.
int open_movie(plyr_video_ctx* c, const char16_t* path) {
  plyr_video_demux_t& d = c->dm;
  char16_t name[FMT_URL_UNITS] = {};
  bool is_list = static_cast<uint32_t>(mw_format_func(MW_FMT_GET_TYPE_BY_EXT, 0, p(path))) == TYPE_PLAYLIST;
  if (is_list) {
    if (playlist(0xBD000027, p(path)) != 0 || !item_name(0xBD00001A, name)) {
      printk("plyr_video_demux_handler: Cannot open plist");
      return 0;
    }
    d.plist_items = playlist(0xBD00002E);
    if (d.plist_items < 1) d.plist_items = 1;
  } else {
    mw_wstr_ncpy(name, path, FMT_URL_UNITS - 1);
    d.plist_items = 1;
  }
  const mw_format_ops_t* fmt = nullptr;
  // The format is looked up once, from the first item's name, and then serves every segment of the
  // line.
  if (plyr_find_format_by_id(name, PLYR_VIDEO_FORMATS, c->formats, &fmt) != 1 || !fmt) {
    printk("plyr_video_demux_handler: Can not get registered format");
    if (is_list) playlist(0xBD000028, p(path), 1);
    return 0;
  }
  d.fmt_ops = fmt;
  for (int k = 0; k < 2; k++) {
    if (!d.stream[k]) d.stream[k] = &mw_stream_fio;
    if (!d.pos[k]) d.pos[k] = mw_stream_get_context();
  }
  d.seg_total = 0;
  int files = files_of(name);
  int s = 0;
  // The gap added to each later segment's audio offset. It is worked out once, from the first
  // segment's audio.
  uint32_t a_dur = 1;
  mw_movie_info_t* first = nullptr;   // of the whole line: its objects go to every segment
  for (int i = 0; i < d.plist_items; i++) {
    // The last item's name is already in `name` at this point, so the playlist is not read again.
    if (is_list && i == d.plist_items - 1) playlist(0xBD000028, p(path), 1);
    mw_movie_info_t* item_first = nullptr;
    char16_t item[FMT_URL_UNITS];
    mw_wstr_ncpy(item, name, FMT_URL_UNITS - 1);
    item[FMT_URL_UNITS - 1] = 0;
    // The test comes before any slot of this item is used. `seg_total` is a running reservation
    // here, while `s` counts the segments really filled.
    if (d.seg_total + files > PLYR_VIDEO_SEGS) {
      // More split files than the line holds: the pipe plays nothing rather than a part of it.
      printk("plyr_video_demux_handler: more than %d segments", PLYR_VIDEO_SEGS);
      d.seg_total = 0;
      d.fmt_ops = nullptr;
      // For the last item the call at the top of the loop has already been made, so it is made
      // here only for earlier items.
      if (is_list && i < d.plist_items - 1) playlist(0xBD000028, p(path), 1);
      return 0;
    }
    d.seg_total += files;
    // A file that cannot be found or cached ends its item's loop without advancing `s`, so the
    // line keeps no hole and the next item takes the same slot.
    for (int j = 0; j < files; j++, s++) {
      char16_t part[FMT_URL_UNITS] = {};
      if (j == 0)
        mw_wstr_cpy(part, item);
      else if (dmf_get_split_file(MOVIE_VRTYPE, item, part, FMT_URL_UNITS, j) < 0 || !part[0])
        break;
      mw_movie_info_t* r = cached(part);
      if (!r) break;
      if (j == 0) item_first = r;
      if (s == 0) {
        first = r;
        d.seg_info[0] = d.cur_info = r;
        d.seg_start[0] = d.seg_aoff[0] = 0;
        r->vdts_off = r->audio_pts_base = 0;
        for (auto& m : r->misc) m.pts_base = 0;
        // `seg_kind` is not filled in yet, so what follows the first segment is worked out
        // directly from the item and file counts.
        r->link_mode = d.plist_items == 1 && files == 1 ? PLYR_SEG_ONLY : files == 1 ? PLYR_SEG_ITEM : PLYR_SEG_SPLIT;
        if (open_segment(d) < 0) return 0;
        // One audio frame in ticks is a constant divided by the sample rate. At 48000 that is
        // 138240000 / 48000 = 2880 for AC3 and 92160000 / 48000 = 1920 for the default case. A
        // rate of 0 is caught first, which also avoids dividing by zero.
        if (!r->audio_rate)
          a_dur = 1;
        else if (!r->audio_format)
          a_dur = 0;
        else
          a_dur = (r->audio_format == TAG_AC3         ? 138240000u
                   : r->audio_format == TAG_IMA_ADPCM ? 183690000u
                                                      : 92160000u) /
                  r->audio_rate;
      } else {
        // Entry `s` describes the boundary in front of segment `s`, that is, how the segment
        // before it is followed.
        d.seg_kind[s] = j == 0 ? PLYR_SEG_ITEM : PLYR_SEG_SPLIT;
        share_objects(r, first);
        // This needs the previous record's frame count, so the segments have to be filled in
        // order. If the first two files last 900000 and 600000 ticks, the starts are 0, 900000 and
        // 1500000.
        d.seg_start[s] = segment_end(d, s - 1);
        d.seg_aoff[s] = d.seg_start[s] + a_dur;
        d.seg_info[s] = r;
        if (!r->parsed) {
          // An item's first file must be parsed before its other split files, because their
          // information is derived from that record.
          if (!item_first->parsed) {
            const uintptr_t blk[4] = {p(fmt), p(item_first), static_cast<uintptr_t>(d.stream_id),
                                      static_cast<uintptr_t>(d.stream_id)};
            mw_format_func(MW_FMT_GET_MEDIA_INFO, p(blk), 0);
          }
          if (r != item_first) {
            const uintptr_t blk[3] = {p(r), p(item_first), static_cast<uintptr_t>(d.stream_id)};
            mw_format_func(MW_FMT_GET_MEDIA_INFO_EX, p(fmt), p(blk));
          }
          // Set again after the parse, so the first segment's objects stand whatever the parse
          // wrote into the record.
          share_objects(r, first);
        }
      }
    }
    if (i + 1 < d.plist_items) {
      if (!item_name(0xBD00001E, name)) break;
      files = files_of(name);
    }
  }
  // The reservation is replaced by the number of segments really filled, which is smaller when a
  // file was missing.
  d.seg_total = s;
  d.seg_kind[d.seg_total] = PLYR_SEG_END;
  if (d.seg_total == 1) d.seg_kind[1] = PLYR_SEG_ONLY;
  d.seg_cur = 1;
  return 0;
}

// What follows the current segment.
int32_t next_kind(const plyr_video_demux_t& d) { return d.seg_kind[d.seg_cur]; }

// A missing record counts as an error too. This is how a failed open gets reported, since
// `open_movie` returns 0 either way.
void check_error(plyr_video_ctx* c) {
  const mw_movie_info_t* r = c->dm.cur_info;
  if (!r || r->error == 1 || !r->valid) post(c, DSP_RUN_TIME_ERROR, 0);
}

// A scan's word: bits 16-31 the direction (1 forward, 2 backward), bits 0-15 the frames a step.
bool forward_word(uint32_t mode) { return mode == FMT_OP_FORWARD || (mode >> 16) == 1; }

// Runs after a feed or an audio resume. Once both tracks have ended it either reports the end of
// the line or moves to the neighbouring segment in the direction of play.
void check_eos(plyr_video_ctx* c, uint32_t mode) {
  plyr_video_demux_t& d = c->dm;
  mw_movie_info_t* r = d.cur_info;
  if (!r || r->video_pts != ENDED || r->audio_pts != ENDED || r->error) return;
  d.eos_state = 1;
  if (!r->valid) {
    // Without a valid record the end cannot be computed from its frames, so the decoder's present
    // time is sent. The peek leaves the decoder clock's period tracking untouched.
    post_report(c, PMSG_VIDEO_EOS, static_cast<uint64_t>(plyr_video_get_cur_pts(true, c)), mode);
    return;
  }
  if (forward_word(mode) || (mode >> 16) == 0) {
    uint64_t end = segment_end(d, d.seg_cur - 1);
    if (d.seg_cur >= d.seg_total) {
      printk("DMGR: demux eos %lld", static_cast<long long>(end));
      post_report(c, PMSG_VIDEO_EOS, end, mode);
      return;
    }
    printk("DMGR: demux cross split files -- %lld", static_cast<long long>(end));
    // Only the step to another playlist item is reported. A crossing between split files of one
    // item is just logged. The test must come before the switch, which moves `seg_cur`.
    if (next_kind(d) == PLYR_SEG_ITEM) {
      printk("DMGR: snd PMSG_VIDEO_PLIST_EOS to pbmgr");
      post_report(c, PMSG_VIDEO_PLIST_EOS, end, mode);
    }
    switch_to(d, d.seg_cur + 1);
    mw_movie_info_t* n = d.cur_info;
    // After an audio resume in another segment, the picture position is still remembered. Until
    // the crossings reach that segment, its video stays marked as ended and only audio is fed. If
    // pictures stopped in the segment starting at 1500000 and audio resumed at 0, the segment at
    // 900000 is crossed with audio alone, and the one at 1500000 gets its picture position back.
    if (d.resume_vdts_off || d.resume_vno || d.resume_aux1 || d.resume_aux2) {
      if (n->vdts_off != d.resume_vdts_off) {
        printk("DMGR: cur vdts_off %lld != %lld, assign vdts as MAX_TIMESTAMP", static_cast<long long>(n->vdts_off),
               static_cast<long long>(d.resume_vdts_off));
        n->video_pts = ENDED;
      } else {
        printk("DMGR: plyr_video_demux_check_eos, assign vno as %d, cur vdts_off %lld", d.resume_vno,
               static_cast<long long>(n->vdts_off));
        n->vno = d.resume_vno;
        n->movi_pos = d.resume_aux1;
        n->ix_bytes = d.resume_aux2;
        d.resume_vdts_off = 0;
        d.resume_vno = d.resume_aux1 = d.resume_aux2 = 0;
        // The remembered position was already past the last picture, so there is no video left to
        // feed in this segment.
        if (n->vno == n->video_count) {
          printk("DMGR: vno = vcfno, assign vdts as MAX_TIMESTAMP");
          n->video_pts = ENDED;
        }
      }
    }
    return;
  }
  // Going backward, the line ends at the first segment, and the time of its first frame is
  // reported.
  if (d.seg_cur <= 1) {
    uint64_t end = frame_end(d.seg_info[0], 0) + d.seg_start[0];
    printk("DMGR: demux eos %lld", static_cast<long long>(end));
    post_report(c, PMSG_VIDEO_EOS, end, mode);
    return;
  }
  printk("DMGR: demux cross split files -- %lld", static_cast<long long>(segment_end(d, d.seg_cur - 1)));
  // The previous segment is entered from its end. The switch comes first because the search needs
  // the new record and context, and the backward speed is then set again on the fresh context.
  switch_to(d, d.seg_cur - 1);
  uint64_t end = segment_end(d, d.seg_cur - 1);
  time_search(d, FMT_OP_TIME_SEARCH_BW, end);
  process(d, FMT_OP_SPEED_BW, d.demux_mode);
}

// The segment holding t: the last whose start plus 100 ticks is not above t. 1 when it changed.
int select_segment(plyr_video_demux_t& d, uint64_t t) {
  if (d.seg_total <= 1) return 0;
  int s = 1;
  for (int k = 2; k <= d.seg_total; k++)
    if (d.seg_start[k - 1] + SELECT_SLACK <= t) s = k;
  if (s == d.seg_cur) return 0;
  switch_to(d, s);
  return 1;
}

// There is no separate flag. All four values at zero mean that nothing is remembered.
bool resume_remembered(const plyr_video_demux_t& d) {
  return d.resume_vdts_off || d.resume_vno || d.resume_aux1 || d.resume_aux2;
}

void forget_resume(plyr_video_demux_t& d) {
  d.resume_vdts_off = 0;
  d.resume_vno = d.resume_aux1 = d.resume_aux2 = 0;
}

void resume_audio(plyr_video_ctx* c, uint32_t code, uint64_t t) {
  plyr_video_demux_t& d = c->dm;
  d.eos_state = 0;
  mw_movie_info_t* r = d.cur_info;
  if (!r) return;
  // The picture position must be read before `select_segment`, which may replace the current
  // record.
  uint64_t off = r->vdts_off;
  uint32_t vno = r->vno, aux1 = r->movi_pos, aux2 = r->ix_bytes;
  // True when nothing is remembered yet. A second resume before the pictures are reached again
  // thus keeps the first position.
  bool noted = !resume_remembered(d);
  if (select_segment(d, t)) {
    printk(code == PLYR_VDMX_FAKE_RESUME_A ? "DMGR: Fake RESUNE A, rem vno as %d, vdts off as %lld"
                                           : "DMGR: RESUNE A, rem vno as %d, vdts off as %lld",
           vno, static_cast<long long>(off));
    d.cur_info->video_pts = ENDED;
    if (noted) d.resume_vdts_off = off, d.resume_vno = vno, d.resume_aux1 = aux1, d.resume_aux2 = aux2;
  }
  // Read again because the selection may have made another record current.
  r = d.cur_info;
  // Without audio to resume, the track is marked as ended, so `check_eos` below can cross or
  // report at once if the video has ended too.
  if (code == PLYR_VDMX_FAKE_RESUME_A || !r->audio_format || !r->audio_count)
    r->audio_pts = ENDED;
  else
    process(d, FMT_OP_RESUME_AUDIO, t);
  check_error(c);
  check_eos(c, FMT_OP_FORWARD);
}

// A feed: the pictures the demuxer wrote are announced to the decoder.
int feed(plyr_video_ctx* c, uint32_t cmd, uint32_t n) {
  plyr_video_demux_t& d = c->dm;
  mw_movie_info_t* r = d.cur_info;
  if (!r || !d.fmt_ctx) return -1;
  int id = r->video_obj.id;
  // The write position is taken before the demuxer runs, because it is where the new data starts.
  // A start that does not follow the last end is only logged, and the data is announced all the
  // same.
  auto w = static_cast<uint32_t>(iavobj_get_bits_wp(id));
  int rc = process(d, cmd, n);
  g_last_result = rc;
  if (rc > 0) {
    uint8_t state = dsp_get_dec_state();
    if (state != DEC_H264DEC_STATE) printk("update bits fifo in wrong dsp state %d", state);
    if (w != d.bits_end + 1) printk("0x5006 start %x != end %x + 1 ", w, d.bits_end);
    // The DSP model decodes only what it is told of: every feed is announced.
    iavobj_feed_decoder(id, w, static_cast<uint32_t>(rc));
  }
  // The last position written, inclusive. If the write position is now 0x1200, this holds 0x11FF
  // and the next feed is expected to start at 0x1200.
  d.bits_end = static_cast<uint32_t>(iavobj_get_bits_wp(id)) - 1;
  return rc;
}

// A feed request of the decoder's notices: the command by the play's sub-state.
void update_bits_fifo(plyr_video_ctx* c, uint32_t n) {
  plyr_video_demux_t& d = c->dm;
  mw_movie_info_t* r = d.cur_info;
  // Requests are dropped when they are out of date, when the end was reached or the movie closed,
  // or when the record has an error.
  if (g_generation_seen != g_generation || d.eos_state != 0 || !r || r->error) return;
  uint32_t cmd = 0;
  switch (plyr_video_get_substate(c)) {
    // Without an audio track, normal play becomes a forward scan with a step of one frame.
    case PLYR_VSUB_NORMAL: cmd = r->audio_format && r->audio_count ? FMT_OP_FORWARD : FMT_OP_FWD_SCAN | 1; break;
    case PLYR_VSUB_PAUSED:
      cmd = d.demux_mode | (plyr_video_get_direction(c) == 0 ? FMT_OP_FWD_SCAN : FMT_OP_BWD_SCAN);
      break;
    case PLYR_VSUB_FWD_SCAN: cmd = d.demux_mode | FMT_OP_FWD_SCAN; break;
    case PLYR_VSUB_BWD_SCAN: cmd = d.demux_mode | FMT_OP_BWD_SCAN; break;
    default: return;
  }
  feed(c, cmd, n);
  check_error(c);
  check_eos(c, cmd);
}

void done() { plyr_set_event(PLYR_EV_DEMUX_DONE); }

void close_movie(plyr_video_ctx* c) {
  plyr_video_demux_t& d = c->dm;
  // The value 2 is not zero, so feed requests that arrive after the close are ignored.
  d.eos_state = 2;
  // Must come before the positions are released and `fmt_ops` is cleared, since closing the
  // context uses the format's operations.
  close_segment(d);
  for (auto*& pos : d.pos)
    if (pos) mw_stream_rel_context(pos), pos = nullptr;
  d.fmt_ops = nullptr;
  d.cur_info = nullptr;
  d.seg_total = 0;
}

}   // namespace

// ---- the blocks of the player's messages ----

uint32_t* plyr_block_get(uint32_t size) {
  // Waits for as long as the pool is empty, so the caller never gets null but may be held up. The
  // block comes back zeroed.
  VP blk = nullptr;
  while (get_mpl(G_player.mpl, size, &blk) != E_OK || !blk) dly_tsk(10);
  memset(blk, 0, size);
  return static_cast<uint32_t*>(blk);
}

void plyr_block_rel(void* block) {
  if (block) rel_mpl(G_player.mpl, block);
}

// Null and the word 0 stand for each other in both directions between this and `plyr_block_at`.
uint32_t plyr_word_of(const void* block) { return block ? dram_phys(block) : 0; }

void* plyr_block_at(uintptr_t word) { return word ? dram_ptr(static_cast<uint32_t>(word)) : nullptr; }

// ---- the demux-manager record's slots ----

int plyr_video_demux_init(plyr_video_ctx* c) {
  c->dm = plyr_video_demux_t{};
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("plyr_video_demux_init: can't create mutex");
    return -1;
  }
  c->dm.dmgr_mutex = m;
  c->dm.err.err_max_total = 100;
  c->dm.err.err_max_count = 10;
  c->dm.eos_state = 0;
  printk("DeMux manager ready");
  c->dm.initialised = 1;
  // The first dispatch waits for this event, so it is set only once the record is ready.
  plyr_set_event(PLYR_EV_DEMUX_LOCK);
  return 0;
}

// Runs one message under the demux lock. The player's own requests end with `done()`, while the
// notices from the decoder and the audio side do not signal it.
int plyr_video_dmgr_dispatch(uint32_t code, uintptr_t arg, plyr_video_ctx* c) {
  plyr_video_demux_t& d = c->dm;
  plyr_wait_event(PLYR_EV_DEMUX_LOCK);
  auto n = static_cast<uint32_t>(arg);
  switch (code) {
    case PLYR_VDMX_CLOSE:
      close_movie(c);
      done();
      break;
    case PLYR_VDMX_FEED:
    case PLYR_VDMX_FEED_FWD:
    case PLYR_VDMX_FEED_BWD: {
      uint32_t cmd = code == PLYR_VDMX_FEED       ? FMT_OP_FORWARD
                     : code == PLYR_VDMX_FEED_FWD ? d.demux_mode | FMT_OP_FWD_SCAN
                                                  : d.demux_mode | FMT_OP_BWD_SCAN;
      // Unlike `update_bits_fifo`, these direct feeds test neither the generation nor `eos_state`.
      if (d.cur_info && !d.cur_info->error) {
        feed(c, cmd, n);
        check_error(c);
        check_eos(c, cmd);
      } else {
        g_last_result = -1;
      }
      done();
      break;
    }
    case PLYR_VDMX_FAKE_RESUME_A:
    case PLYR_VDMX_RESUME_A:
      resume_audio(c, code, take_time(arg));
      done();
      break;
    case PLYR_AUDIO_DEC_NOTICE:
      printk("DMGR: Detected run time error from audio...");
      post(c, AUDIO_RUN_TIME_ERROR, 0);
      break;
    case PLYR_VDMX_SYNC:
      // Feed requests handled between an invalidate and this message are dropped. From here on
      // they count again.
      g_generation_seen = g_generation;
      done();
      break;
    case PLYR_VDMX_OPEN:
      open_movie(c, static_cast<const char16_t*>(plyr_block_at(arg)));
      printk("DMGR: Reset resume a related values.");
      // A position remembered from the previous movie must not be applied at a crossing in the new
      // one.
      forget_resume(d);
      check_error(c);
      done();
      break;
    case PLYR_VDMX_MODE:
      d.demux_mode = n;
      done();
      break;
    case PLYR_VDMX_SEEK_FWD:
    case PLYR_VDMX_SEEK_BWD: {
      uint64_t t = take_time(arg);
      bool fw = code == PLYR_VDMX_SEEK_FWD;
      // The segment is chosen first, as the search adds the current record's delay and runs on its
      // context. The speed is set after the search.
      select_segment(d, t);
      d.eos_state = 0;
      time_search(d, fw ? FMT_OP_TIME_SEARCH_FW : FMT_OP_TIME_SEARCH_BW, t);
      process(d, fw ? FMT_OP_SPEED_FW : FMT_OP_SPEED_BW, d.demux_mode);
      check_error(c);
      // Seeking positions the whole play anew, so a picture position kept for an audio resume no
      // longer applies.
      forget_resume(d);
      done();
      break;
    }
    case PLYR_VDMX_LOOKUP: {
      uint64_t t = take_time(arg);
      select_segment(d, t);
      // The time is passed as it came, without the reorder delay that `time_search` adds.
      process(d, 0x19, t);
      done();
      break;
    }
    case DSP_EV_FRAME_THRES: update_bits_fifo(c, n); break;
    case DSP_EV_MEM_RUNOUT: update_bits_fifo(c, 4); break;
    case DSP_EV_EOS_WATCH: post_report(c, PMSG_VIDEO_EOS, 0, 0); break;
    case DSP_EV_PLIST_WATCH: post_report(c, PMSG_VIDEO_PLIST_EOS, 0, 0); break;
    case DSP_EV_DEC_STATUS:
      if (plyr_video_count_error(&d.err, n, dsp_get_dec_error_total())) post(c, DSP_RUN_TIME_ERROR, 0);
      break;
    default: break;
  }
  plyr_set_event(PLYR_EV_DEMUX_LOCK);
  return 0;
}

int plyr_video_demux_func(mw_cmd_t cmd, uintptr_t arg, plyr_video_ctx* c) {
  // The argument points to two words: the item number and the address that receives the result.
  // For the start time, -1 is also stored there when the item does not exist.
  auto* w = reinterpret_cast<const uintptr_t*>(arg);
  if (!w) return -1;
  auto item = static_cast<int32_t>(w[0]);
  if (cmd == 0xC0000206) {
    int64_t t = plyr_video_plist_item_start(item, c);
    *reinterpret_cast<int64_t*>(w[1]) = t;
    return t == -1 ? -1 : 0;
  }
  if (cmd == 0xC0000207) return plyr_video_plist_item_name(item, reinterpret_cast<char16_t*>(w[1]), c);
  return -1;
}

// ---- queries ----

namespace {
// The segment index (from 0) where item n begins; -1 past the list.
int item_segment(int32_t n, const plyr_video_demux_t& d) {
  if (n < 0 || n >= d.plist_items) return -1;
  if (n == 0) return 0;
  // Counts the item boundaries and skips those between split files. If segments 1 to 3 have the
  // kinds split, item, split, then item 1 begins at index 2.
  int32_t k = 0;
  for (int s = 1; s < d.seg_total; s++)
    if (d.seg_kind[s] == PLYR_SEG_ITEM && ++k == n) return s;
  return -1;
}
}   // namespace

int64_t plyr_video_plist_item_start(int32_t n, const plyr_video_ctx* c) {
  int s = item_segment(n, c->dm);
  return s < 0 ? -1 : static_cast<int64_t>(c->dm.seg_start[s]);
}

int plyr_video_plist_item_name(int32_t n, char16_t* wname, const plyr_video_ctx* c) {
  if (!wname) return -1;
  int s = item_segment(n, c->dm);
  if (s < 0 || !c->dm.seg_info[s]) {
    // The caller's buffer is emptied on failure, so it does not keep an old name.
    wname[0] = 0;
    return -1;
  }
  mw_wstr_cpy(wname, c->dm.seg_info[s]->url);
  return 0;
}

uint64_t plyr_video_total_duration(const plyr_video_ctx* c) {
  const plyr_video_demux_t& d = c->dm;
  return d.seg_total > 0 ? segment_end(d, d.seg_total - 1) : 0;
}

// The start must lie strictly after `t`. With items at 0, 900000 and 1500000, a time of 900000
// gives 1500000, and a time in the last item gives the total duration.
uint64_t plyr_video_next_item_time(uint64_t t, const plyr_video_ctx* c) {
  for (int32_t n = 1; n < c->dm.plist_items; n++) {
    int64_t s = plyr_video_plist_item_start(n, c);
    if (s >= 0 && static_cast<uint64_t>(s) > t) return static_cast<uint64_t>(s);
  }
  return plyr_video_total_duration(c);
}

uint64_t plyr_video_first_frame_time(const plyr_video_ctx* c) {
  const plyr_video_demux_t& d = c->dm;
  return d.seg_total > 0 ? frame_end(d.seg_info[0], 0) + d.seg_start[0] : 0;
}

uint64_t plyr_video_seek_landed(const plyr_video_ctx* c) {
  return c->dm.cur_info ? fmt_landed_time(c->dm.cur_info) : 0;
}

uint32_t plyr_video_demux_eos(const plyr_video_ctx* c) { return c->dm.eos_state; }

int32_t plyr_video_demux_last_result() { return g_last_result; }

void plyr_video_demux_invalidate(plyr_video_ctx*) {
  // Taking the lock keeps the counter from moving while a message is being handled. The delay
  // comes after the lock is given back, so the demux task can run during it.
  plyr_wait_event(PLYR_EV_DEMUX_LOCK);
  g_generation++;
  plyr_set_event(PLYR_EV_DEMUX_LOCK);
  dly_tsk(17);
}

void plyr_video_demux_sync(plyr_video_ctx* c) { plyr_dmgr_request(c->player_id); }

int32_t plyr_video_get_substate(plyr_video_ctx* c) { return plyr_locked_read(PLYR_EV_VIDEO_LOCK, &c->sub_state); }

int32_t plyr_video_get_direction(plyr_video_ctx* c) { return plyr_locked_read(PLYR_EV_VIDEO_LOCK2, &c->direction); }

// Extends the decoder's wrapping time to 64 bits. Bits 0-28 are the offset and bits 29-30 a period
// number that wraps after four.
int64_t plyr_video_get_cur_pts(bool peek, plyr_video_ctx* c) {
  int32_t s = c->sub_state;
  if (s == PLYR_VSUB_IDLE || s == PLYR_VSUB_READY) return -1;
  uint32_t v = dsp_get_dec_latest_pts();
  if (v == 0xFFFFFFFFu) return -1;
  auto period = static_cast<uint8_t>((v >> 29) & 3);
  // A changed period moves the base by one period, up or down by the direction of play. Going
  // forward from period 0 with base 0, a value of 0x20000010 raises the base to 0x20000000 and
  // returns 0x20000010. Only one step is made per call, so calls without peek must come at least
  // once a period.
  if (period != c->pts_period && !peek) {
    if (c->direction == 0) {
      c->pts_base += 0x20000000;
      c->pts_period = static_cast<uint8_t>((c->pts_period + 1) & 3);
    } else {
      c->pts_base -= 0x20000000;
      // Adding 3 modulo 4 is one step back, so period 0 becomes 3 without going negative.
      c->pts_period = static_cast<uint8_t>((c->pts_period + 3) & 3);
    }
  }
  return static_cast<int64_t>(c->pts_base + (v & 0x1FFFFFFF));
}
