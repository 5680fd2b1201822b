// The movie recorder's state machine and its state functions: one request at a time from the state
// transition manager, under the instance's lock bit; each transition's action sets up or tears down
// preview, pre-recording and recording, and the outcome is reported to the application as the state
// number. Events from the mux contexts, the storage monitor and the DSP become application messages.
#include <cstring>

#include "rec_av.h"
#include "rec_blend.h"
#include "rec_geometry.h"
#include "rec_mmgr.h"
#include "rec_still.h"
#include "rec_support.h"
#include "src/audio/audio.h"
#include "src/drivers/vout/vdev.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t RES_TAKE = 0xB8000005, RES_GIVE = 0xB8000006;
constexpr uint32_t RES_PREVIEW = 0xB8008005, RES_RECORD = 0xB8008006;
constexpr uintptr_t RES_WAIT_MS = 1000;
constexpr uint32_t MONITOR_RESUME = 0xB1000006, MONITOR_PAUSE = 0xB1000007, MONITOR_PLAYER = 0xB1000008;
constexpr uint32_t SYS_SOURCE_GONE = 0xB0000021, SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t SENSOR_MODE = 0xB6000850, YUV_START = 0xB6000012, IMG_LOAD_BAD_PIXEL = 0xB6000840;
constexpr uint32_t SENSOR_STOP = 0, SENSOR_VIDEO = 1, SENSOR_ENCODE = 5;

constexpr int R_OK = 0, R_FAIL = -1, R_LOST = -2, R_SILENT = -3;

// The core's system information for a sensor: the plain preview, no slow shutter, the LCD unrotated
// (nothing in this camera sets another).
constexpr system_info_setup_req SENSOR_SYSTEM_INFO{0, 0, 0};

void monitor(rec_av_ctx_t* c, int n, uint32_t cmd) {
  uint32_t id = c->monitors[n - 1];
  if (id != 255) mw_monitor_func(cmd, id, 0);
}

int resource(uint32_t cmd, uint32_t id, uintptr_t arg) { return mw_resource_func(cmd, id, arg); }

bool video_only(const rec_av_ctx_t* c) { return c->content == 1; }

// Switches the image pipeline and waits for its acknowledgement bit. A manager that refuses the
// switch will never acknowledge it, so the wait is skipped. The YUV input has no encode mode of its
// own: the encoder takes the pictures its video mode already sends, and the bit is set at once.
void image_mode(rec_av_ctx_t* c, uint32_t mode, uint32_t option, uint32_t bit) {
  rec_av_clear_flags(c->index, bit);
  int r;
  if (rec_core.input_kind == 1 && mode == SENSOR_ENCODE) {
    rec_av_setflags(c->index, bit);
    r = 0;
  } else if (rec_core.input_kind == 1) {
    r = mw_yuvimg_func(YUV_START, mode == SENSOR_STOP ? 0 : 1, 0);
  } else {
    r = mw_sensorimg_func(SENSOR_MODE, mode, option);
  }
  if (r >= 0) rec_av_take(c, bit);
}

void report(rec_av_ctx_t* c, uint32_t flags, int r) {
  // A lost source leaves no preview running: the state is 10, and the application hears 10 once,
  // also for a preview asked for again in 10 (1 there would tell it of a preview that is not).
  if (r == R_LOST) c->state = REC_STATE_NO_SIGNAL;
  if (!(flags & REC_TRANSIT_QUIET)) {
    if (r == R_LOST) {
      rec_hmsg(REC_STATE_NO_SIGNAL);
    } else if (r != R_SILENT) {
      rec_hmsg(c->state);
    }
  } else if (r == R_FAIL) {
    rec_hmsg(c->state);
  }
  if (flags & REC_TRANSIT_SIGNAL) set_flg(c->flag, REC_IFLG_HANDLED);
}

// ---- state functions ----

// The decoder asked for its standard against the one the video mode expects (100 + its mode): an
// answer of -2 (nothing found), another standard, or no decoder where none was named is a lost
// input. The detection waits for the decoder's lock, so a preview right after the input's set-up
// (which resets the decoder) starts on a locked signal. A decoder that cannot detect (0x80) passes.
int check_vin(rec_av_ctx_t* c, uint32_t expected) {
  uint8_t standard = 0xFF;
  int r = vin_dec_detect_standard(&standard);
  bool lost = r == -2 || (r == 0 && standard + 100u != expected) || (r == -1 && (expected & 0xFF) == 0xFF);
  if (!lost) return R_OK;
  printk("REC: no signal from the video decoder (standard %d, expected %d)", r == 0 ? standard + 100 : r,
         static_cast<int>(expected));
  // Nothing runs yet to tear down; the report makes the state 10.
  if (c->state != REC_STATE_NO_SIGNAL) c->state = REC_STATE_IDLE;
  return R_LOST;
}

int setup_preview(rec_av_ctx_t* c) {
  if (rec_core.input_kind == 1 && check_vin(c, rec_core.video_mode) != R_OK) return R_LOST;
  // The preview's set is requested for as long as the preview runs and liberated by its stop.
  if (resource(RES_TAKE, RES_PREVIEW, RES_WAIT_MS) < 0) printk("REC_state: Can't get resource to preview");
  // A DSP that is not encoding (decoding, or not started) takes the preview's set-up as its default
  // list, which it runs when its next mode starts; a sensor's system information goes first.
  const bool to_default_list = dsp_get_op_mode() != ENCODE_MODE;
  if (to_default_list) {
    dsp_default_cmd_create(1);
    if (rec_core.input_kind == 2 || rec_core.input_kind == 3) set_system_info_setup(&SENSOR_SYSTEM_INFO);
  }
  rec_preview_apply(c);
  if (to_default_list) dsp_default_cmd_create(0);
  monitor(c, 6, MONITOR_PLAYER);
  QMP_system_cmd(SYS_SOURCE_GONE, 0, 0);
  rec_mux_busy_set();
  image_mode(c, SENSOR_VIDEO, 0, REC_IFLG_VIDEO);
  // The sensor's video readout takes the stored bad-pixel maps (the image pipeline unpacks them once).
  if (rec_core.input_kind != 1) mw_sensorimg_func(IMG_LOAD_BAD_PIXEL, 1, 0);
  monitor(c, 2, MONITOR_RESUME);
  if (c->opt_2021 == 0) monitor(c, 1, MONITOR_RESUME);
  return R_OK;
}

int stop_preview(rec_av_ctx_t* c) {
  monitor(c, 2, MONITOR_PAUSE);
  monitor(c, 1, MONITOR_PAUSE);
  // Whatever sound the preview left running (its tasks and their flow memory) ends with it; after a
  // recording's own stop the tasks are stopped already and this costs one poll.
  audio_record_stop();
  rec_mux_drain();
  rec_capture_object_drop(c);
  rec_thumb_release(c);
  image_mode(c, SENSOR_STOP, 0, REC_IFLG_STOPPED);
  rec_preview_release_output(c);
  resource(RES_GIVE, RES_PREVIEW, 0);
  return R_OK;
}

void take_record_resource(rec_av_ctx_t* c, const char* text) {
  if (!video_only(c) && resource(RES_TAKE, RES_RECORD, RES_WAIT_MS) < 0) printk("%s", text);
}

void give_record_resource(rec_av_ctx_t* c, const char* text) {
  if (!video_only(c) && resource(RES_GIVE, RES_RECORD, 0) < 0) printk("%s", text);
}

// The encoders set up, the movie context made, the encoder started; pre-recording leaves the
// context waiting for its start command.
int start_encoding(rec_av_ctx_t* c, bool pre) {
  if (bp_exists("mwaudio", "disable")) {
    printk(" --> force video only record");
    c->content = 1;
  }
  if (!pre && !rec_check_movie_space(c, 0)) return R_FAIL;
  rec_capture_object_drop(c);
  rec_av_clear_flags(c->index, REC_IFLG_ENCODE);
  if (rec_setup_movie_encode(c) != 0) return R_FAIL;
  if (c->gblend_on) rec_blend_apply_pending(c);
  if (c->trick_num == 1 && c->trick_den == 1 && c->opt_2025 == 1) {
    // Trick recording keeps its own timing fields; nothing else reads them yet.
  }
  if (pre) {
    c->prerec_allowed = c->buf.v_bits > c->venc[0].avg_bitrate / 8 ? c->buf.v_bits - c->venc[0].avg_bitrate / 8 : 0;
    printk("==> prerecording allowed sz %d, IAV threshold %d", static_cast<int>(c->prerec_allowed),
           static_cast<int>(c->buf.v_thres));
    c->prerec_stage = 0;
  }
  if (!pre) rec_thumb_take(c, "==> REC THM on, get mpl normal recorder");
  rec_ext_tracks_setup(c);
  if (mmgr_setup_movie(c, 0) != 0) {
    rec_stop_movie_recorder(c, 0, true);
    rec_ext_tracks_end(c);
    return R_FAIL;
  }
  // The second stream's pictures must leave the shared object too: without their context the
  // recording does not start.
  if (c->vfmt[1].obj > 0 && mmgr_setup_movie(c, 1) != 0) {
    printk("rec_setup_movie_recorder: no movie context for the second stream");
    rec_mmgr_post(MMGR_MOVIE_DROP, 0, 0);
    rec_stop_movie_recorder(c, 0, true);
    rec_ext_tracks_end(c);
    return R_FAIL;
  }
  if (!pre) rec_mmgr_post(MMGR_MOVIE_START, 0, 0);
  image_mode(c, SENSOR_ENCODE, 0, pre ? 0u : uint32_t{REC_IFLG_ENCODE});
  if (rec_start_movie_encode(c) != 0) {
    rec_mmgr_post(MMGR_MOVIE_DROP, 0, 0);
    rec_stop_movie_recorder(c, 0, true);
    rec_ext_tracks_end(c);
    return R_FAIL;
  }
  rec_ext_tracks_run(c);
  c->prerecorded = pre;
  if (pre) {
    c->prerec_stage = 17;
    if (c->content == 0) monitor(c, 3, MONITOR_RESUME);
  }
  return R_OK;
}

int prerecord_to_record(rec_av_ctx_t* c) {
  if (!rec_check_movie_space(c, 0)) return R_FAIL;
  for (int i = 0; i < 100 && c->prerec_stage != 17; i++) QMP_system_cmd(SYS_WAIT_FRAMES, 1, 100);
  rec_thumb_take(c, "==> REC THM on, get mpl in pre-recording");
  rec_mmgr_post(MMGR_MOVIE_START, 0, 0);
  return R_OK;
}

// reason: 0 a normal stop, 1 a lost source, 2 an abort (both stop at once, without a fade out or a
// retry).
int stop_record(rec_av_ctx_t* c, bool pre, int reason = 0) {
  rec_av_clear_flags(c->index, REC_IFLG_VIDEO);
  c->stop_encode = 1;
  for (int i = 0; i < 1000 && c->piv_busy; i++) dly_tsk(1);
  // A picture asked for that never came is given up: its context would hold the picture-in-video
  // lock the stop waits for.
  if (c->piv_busy) rec_mmgr_post(0x40030023, 0, 0);
  rec_stop_movie_recorder(c, reason, pre);
  rec_ext_tracks_end(c);
  if (c->gblend_on) rec_blend_clear(c);
  image_mode(c, SENSOR_VIDEO, 0, REC_IFLG_VIDEO);
  QMP_system_cmd(SYS_WAIT_FRAMES, 2, 100);
  if (pre)
    rec_mmgr_post(MMGR_MOVIE_DROP, 0, 0);
  else
    rec_thumb_at_stop(c);
  c->stop_encode = 0;
  c->prerec_stage = 0;
  c->ext_busy = 0;
  c->prerecorded = 0;
  return R_OK;
}

int preview_transit_to(rec_av_ctx_t* c, uint32_t req, uint32_t flags) {
  switch (req) {
    case REC_STATE_IDLE: stop_preview(c); return R_OK;
    case REC_STATE_STILL_PREVIEW:
      if (rec_core.input_kind >= 2) image_mode(c, 2, (c->mode_flags & 0x8) ? 8 : 0, REC_IFLG_STILL);
      return R_OK;
    case REC_STATE_STILL_CAPTURE: return rec_av_preview_capture(c, flags, false);
    case REC_STATE_MRECORD:
    case REC_STATE_PRERECORD: {
      bool pre = req == REC_STATE_PRERECORD;
      take_record_resource(
          c, pre ? "REC_state: Can't get resource to PRERECORD" : "REC_state: Can't get resource to MRECORD");
      int r = start_encoding(c, pre);
      if (r != R_OK)
        give_record_resource(c,
                             pre ? "REC_state: Can't release from PRERECORD" : "REC_state: Can't release from MRECORD");
      return r;
    }
    default: (void)flags; return R_FAIL;
  }
}

int transit(rec_av_ctx_t* c, uint32_t req, uint32_t flags) {
  switch (c->state) {
    case REC_STATE_IDLE:
      if (req == REC_STATE_PREVIEW) return setup_preview(c);
      if (req == REC_STATE_PRERECORD) {
        take_record_resource(c, "REC_state: Can't get resource to PRERECORD");
        int r = start_encoding(c, true);
        if (r != R_OK) give_record_resource(c, "REC_state: Can't release from PRERECORD");
        return r;
      }
      if (req == 7 || req == 8) printk("%x is player's state", req);
      return R_FAIL;
    case REC_STATE_PREVIEW: return preview_transit_to(c, req, flags);
    case REC_STATE_STILL_PREVIEW:
      if (req == REC_STATE_PREVIEW) {
        image_mode(c, SENSOR_VIDEO, 0, REC_IFLG_VIDEO);
        return R_OK;
      }
      if (req == REC_STATE_STILL_PREVIEW || req == REC_STATE_FLOCK) return R_OK;
      if (req == REC_STATE_STILL_CAPTURE) return rec_av_preview_capture(c, flags, true);
      // Anything else drops back to video preview.
      image_mode(c, SENSOR_VIDEO, 0, REC_IFLG_VIDEO);
      c->state = REC_STATE_PREVIEW;
      return R_FAIL;
    case REC_STATE_FLOCK:
      if (req == REC_STATE_PREVIEW) {
        // The end of a burst finishes the capture; a still preview only goes back to video mode.
        if (c->burst && !c->still_locked) return rec_av_capture_end(c, flags | REC_TRANSIT_QUIET, false);
        c->still_locked = 0;
        image_mode(c, SENSOR_VIDEO, 0, REC_IFLG_VIDEO);
        return R_OK;
      }
      if (req == REC_STATE_STILL_CAPTURE) return rec_av_still_capture(c);
      return R_FAIL;
    case REC_STATE_STILL_CAPTURE:
      if (req == REC_STATE_PREVIEW) return rec_av_capture_end(c, flags, false);
      return R_FAIL;
    // The capture's stages: the picture is coded by the DSP from the capture command on.
    case REC_STATE_RAW_READY: return req == REC_STATE_YUV_READY ? R_OK : R_FAIL;
    case REC_STATE_YUV_READY: return req == REC_STATE_JPEG_ENCODE ? R_OK : R_FAIL;
    case REC_STATE_MRECORD:
      if (req == REC_STATE_IDLE || req == REC_STATE_PREVIEW) {
        bool abort = req == REC_STATE_PREVIEW && (flags & REC_TRANSIT_ABORT);
        stop_record(c, false, abort ? REC_STOP_ABORT : REC_STOP_NORMAL);
        if (req == REC_STATE_IDLE) stop_preview(c);
        give_record_resource(c, "REC_state: Can't release from MRECORD");
        return R_OK;
      }
      return R_FAIL;
    case REC_STATE_NO_SIGNAL:
      if (req == REC_STATE_IDLE) return R_OK;
      if (req == REC_STATE_PREVIEW) return setup_preview(c);
      return R_FAIL;
    case REC_STATE_11: return req == REC_STATE_PREVIEW ? setup_preview(c) : R_FAIL;
    case REC_STATE_PRERECORD:
      if (req == REC_STATE_IDLE || req == REC_STATE_PREVIEW) {
        stop_record(c, true);
        if (req == REC_STATE_IDLE) stop_preview(c);
        give_record_resource(c, "REC_state: Can't release from PRERECORD");
        return R_OK;
      }
      if (req == REC_STATE_MRECORD) return prerecord_to_record(c);
      return R_FAIL;
    default: return R_FAIL;
  }
}

// Source loss: a sensor only says so; a lost YUV input ends what runs and leaves the recorder in
// state 10.
void source_lost(rec_av_ctx_t* c, uint32_t param1) {
  if (rec_core.input_kind >= 2) {
    printk(" sensor source no signal ");
    return;
  }
  if (c->state == REC_STATE_NO_SIGNAL || param1 != 0) return;
  rec_av_take(c, REC_IFLG_LOCK);
  monitor(c, 1, MONITOR_PAUSE);
  monitor(c, 2, MONITOR_PAUSE);
  if (c->state == REC_STATE_MRECORD) {
    stop_record(c, false, REC_STOP_SOURCE_LOST);
    give_record_resource(c, "REC_state: Can't release from MRECORD");
  }
  stop_preview(c);
  rec_core.input_kind = 0;
  monitor(c, 6, MONITOR_PLAYER);
  QMP_system_cmd(SYS_SOURCE_GONE, 0, 0);
  c->state = REC_STATE_NO_SIGNAL;
  rec_hmsg(REC_STATE_NO_SIGNAL);
  set_flg(c->flag, REC_IFLG_LOCK);
}

}   // namespace

int rec_av_stm_transit(rec_av_ctx_t* c, uint32_t req, uint32_t flags) {
  rec_av_take(c, REC_IFLG_LOCK);
  int r = transit(c, req, flags);
  if (r == R_OK) c->state = static_cast<uint8_t>(req);
  report(c, flags, r);
  set_flg(c->flag, REC_IFLG_LOCK);
  return 0;
}

int rec_av_stop_record_now(rec_av_ctx_t* c, int reason) {
  rec_av_take(c, REC_IFLG_LOCK);
  int r = R_FAIL;
  if (c->state == REC_STATE_MRECORD) {
    stop_record(c, false, reason);
    give_record_resource(c, "REC_state: Can't release from MRECORD");
    c->state = REC_STATE_PREVIEW;
    r = R_OK;
  }
  report(c, REC_TRANSIT_SIGNAL, r);
  set_flg(c->flag, REC_IFLG_LOCK);
  return r == R_OK ? 0 : -1;
}

int rec_av_stm_handle(uint32_t code, uint32_t param1, int inst) {
  rec_av_ctx_t* c = rec_av_inst(inst);
  if (!c) return -1;
  switch (code) {
    case REC_MSG_TRANSIT: return rec_av_stm_transit(c, param1 & 0xFFFF, param1 & 0x00FF0000u);
    case REC_EV_FILE_LIMIT:
      if (c->state == REC_STATE_MRECORD || c->state == REC_STATE_MJPEG) rec_hmsg(HMSG_REC_FILE_LIMIT);
      return 0;
    case REC_EV_STREAM_END: return 0;
    case REC_EV_SPARE_OBJ_DONE: rec_capture_spare_done(c, static_cast<int32_t>(param1)); return 0;
    case REC_EV_STORAGE: rec_hmsg(HMSG_REC_FILE_LIMIT); return 0;
    case REC_EV_SPACE_LOW:
      if (c->state != 7) rec_hmsg(HMSG_REC_STORAGE_FULL);
      return 0;
    case REC_EV_MUX_FAIL: rec_hmsg(HMSG_REC_MUX_FAIL); return 0;
    case REC_EV_IO_SLOW:
      printk("SMSG_STORAGE_IO_LOW_SPEED");
      printk(" REC: UNSAVED_OVER_THRESHOLD %x", code);
      rec_hmsg(HMSG_REC_UNSAVED_OVER);
      return 0;
    case REC_EV_VIN_LOST:
    case 0x50000041: source_lost(c, param1); return 0;
    case REC_EV_PIC_CLOSED:
      if (c->state == REC_STATE_MRECORD || c->state == REC_STATE_MJPEG) rec_hmsg(HMSG_REC_PIC_CLOSED);
      // The end of a motion-JPEG capture's pictures ends the capture, as the split point's end does.
      if (c->state == REC_STATE_STILL_CAPTURE) {
        rec_av_take(c, REC_IFLG_LOCK);
        rec_av_mjpeg_capture_end(c, param1 & 0x00FF0000u);
        set_flg(c->flag, REC_IFLG_LOCK);
      }
      return 0;
    case REC_EV_SPLIT_POINT: return 0;
    case REC_EV_FLOCK:
      // The image pipeline's still 3A has its result: news to a still preview only (a capture that
      // asked for the still preview itself has gone on from it).
      if (c->state != REC_STATE_STILL_PREVIEW) return 0;
      c->still_locked = 1;
      return rec_av_stm_transit(c, REC_STATE_FLOCK, 0);
    case 0x50000004: set_flg(c->flag, REC_IFLG_JPEG_BUSY); return 0;
    case REC_DSP_RAW_READY:
    case REC_DSP_YUV_READY:
    case REC_DSP_JPEG_DONE: return rec_av_capture_event(c, code, param1 & 0x00FF0000u);
    case 0x50000009:
    case 0x5000000a:
    case 0x5000000b:
      printk(" REC: UNSAVED_OVER_THRESHOLD %x", code);
      rec_hmsg(HMSG_REC_UNSAVED_OVER);
      return 0;
    case 0x5000000c:
      rec_hmsg(HMSG_REC_UNSAVED_OVER);
      return rec_av_stm_transit(c, REC_STATE_PREVIEW, REC_TRANSIT_QUIET);
    default: return -1;
  }
}
