// The decoder's IAV frame operations: the next coded frame of the audio-decode object, with the start
// aligned to the first video frame and, on request, one frame skipped or the current one repeated.
#include "audio_play.h"
#include "io.h"
#include "src/dsp/iav_obj.h"
#include "src/system/printk.h"

namespace {

constexpr int TRIES = 128;

// The signed 64-bit result holds any 32-bit address beside a negative "nothing there" value, so
// the sign is tested before narrowing.
const bits_info_t* desc_at_rp(int obj) {
  int64_t d = iavobj_get_desc_rp(obj);
  return d < 0 ? nullptr : static_cast<const bits_info_t*>(dram_ptr(static_cast<uint32_t>(d)));
}

// Moves the read pointer past the bad descriptor, so the next take doesn't meet it again.
void size_error(int obj, adec_frame_t* f) {
  printk("Error Audio Bitstream Size !!!!");
  dly_tsk(1);
  adec_frame_clear(f);
  adec_release_desc(obj);
}

}   // namespace

// Size becomes 0xffffffff, not 0: callers must go by the return value, not the size, to know that
// no frame came.
void adec_frame_clear(adec_frame_t* f) {
  f->number = f->pts = f->addr = f->size = 0xffffffffu;
  f->flags = 0;
  f->end = 0;
}

// type_size packs the byte count above bit 7 and the flags in bits 0-2: 0x20001 gives size 512,
// flags 1 and end set.
void adec_desc_to_frame(adec_frame_t* f, const bits_info_t* d) {
  f->number = d->frame;
  f->pts = d->time;
  f->addr = d->start;
  f->size = d->type_size >> 8;
  f->flags = d->type_size & 7;
  f->end = f->flags == 1;
  // The difference is unsigned, so a time that steps backwards wraps to a huge value and is
  // reported too; a drift of 0 turns the check off.
  if (d->time - adec_last_pts > adec.drift && adec.drift) printk(" APTS from IAV Drift[%u,%u]", d->time, adec_last_pts);
  adec_last_pts = d->time;
}

void adec_release_desc(int obj) { iavobj_update_desc_rp(obj); }

namespace {
// The frame at the read pointer, once: -1 with the caller's empty-ring text (tag) or the size error.
int take_one(int obj, adec_frame_t* f, const char* tag) {
  const bits_info_t* d = desc_at_rp(obj);
  if (!d) {
    adec_frame_clear(f);
    if (!adec.end_of_input) printk("%sADEC PCM Empty, Get IAV Desc Error", tag);
    return -1;
  }
  if ((d->type_size >> 8) == 0) {
    size_error(obj, f);
    return -1;
  }
  // The descriptor stays at the read pointer while the frame is in use; release_held() in the task
  // gives it back before a later take.
  adec_desc_to_frame(f, d);
  adec_taken_pts = f->pts;
  return 0;
}
}   // namespace

int adec_take_normal(int obj, adec_frame_t* f) { return take_one(obj, f, "[Normal]"); }

int adec_take_first(int obj, adec_frame_t* f) {
  for (int i = 0; i < TRIES; i++) {
    const bits_info_t* d = desc_at_rp(obj);
    if (!d) continue;
    adec_desc_to_frame(f, d);
    adec_taken_pts = f->pts;
    // Returns 0 with started clear, which start() takes as no sound to play and goes back to idle.
    if (adec.abort) {
      adec.fsm.next_state = 1;
      adec.started = 0;
      audio_ctrl.dec_end = 1;
      return 0;
    }
    // The signed difference survives counter wrap: pts 0x10 against start 0xfffffff0 gives 32 and
    // is kept, while 100 against 150 gives -50 and is released.
    if (static_cast<int32_t>(f->pts - static_cast<uint32_t>(adec.video_start)) < 0) {
      adec_release_desc(obj);
      continue;
    }
    audio_ctrl.av_offset = static_cast<int32_t>(f->pts - static_cast<uint32_t>(adec.video_start));
    adec.started = 1;
    return 0;
  }
  if (!adec.started) printk("audio can't sync with video in 100 audio frames ");
  adec_frame_clear(f);
  return -1;
}

int adec_take_skip(int obj, adec_frame_t* f) {
  bool skipped = false;
  for (int i = 0; i < TRIES && !skipped; i++) {
    const bits_info_t* d = desc_at_rp(obj);
    if (!d) {
      adec_frame_clear(f);
      if (!adec.end_of_input) printk("ADEC PCM Empty, Get IAV Desc Error");
      continue;
    }
    adec_desc_to_frame(f, d);
    if (f->size == 0) size_error(obj, f);
    // The end frame is handed out instead of skipped, since the task ends the stream on its flag.
    if (f->end) {
      adec.skip_req = 0;
      return 0;
    }
    adec_release_desc(obj);
    skipped = true;
  }
  // skip_req stays set here, so the next take tries the skip again.
  if (!skipped) {
    printk("[AVSYNC] ADEC Skip 100 Frames A/V Sync Failed");
    return -1;
  }
  adec.skip_req = 0;
  return take_one(obj, f, "[SkipFrame]");
}

// Repeating works because release_held() keeps the descriptor while repeat_req is set: the read
// pointer still stands on the frame just played.
int adec_take_repeat(int obj, adec_frame_t* f) {
  for (int i = 0; i < TRIES; i++) {
    const bits_info_t* d = desc_at_rp(obj);
    if (!d) {
      adec_frame_clear(f);
      if (!adec.end_of_input) printk("[Repeat]ADEC PCM Empty, Get IAV Desc Error");
      continue;
    }
    if ((d->type_size >> 8) == 0) {
      size_error(obj, f);
      continue;
    }
    adec_desc_to_frame(f, d);
    if (f->end) {
      adec.repeat_req = 0;
      return 0;
    }
    adec_taken_pts = f->pts;
    adec.repeat_active = 1;
    adec.repeat_req = 0;
    return 0;
  }
  printk("[AVSYNC] ADEC Repeat 100 Frames A/V Sync Failed");
  return -1;
}

int adec_take_frame(int obj, adec_frame_t* f) {
  if (adec.video_start == -1) {
    adec_frame_clear(f);
    printk("[ADEC] First Valid Video PTS unknown");
    return -1;
  }
  if (!adec.started) return adec_take_first(obj, f);
  // With both requests set, the skip goes first and the repeat waits for a later call.
  if (adec.skip_req) return adec_take_skip(obj, f);
  if (adec.repeat_req) return adec_take_repeat(obj, f);
  return adec_take_normal(obj, f);
}
