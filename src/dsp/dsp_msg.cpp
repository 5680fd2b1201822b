/*
 * Translates the DSP's status messages into driver state and into notices for other tasks. The
 * interrupt handlers complete operation-mode switches, flush commands and set an event flag. Two
 * tasks wait on those flags, and each wake reads one slot of dsp_msg_queue into dsp_enc_msg or
 * dsp_dec_msg, moves the bitstream objects on, posts to the queues bound in iav_sync and steps the
 * reader. iav_init sets up interrupts, flags and tasks; until dsp_msg_queue_init supplies the slot
 * ring, the null reader makes both translators return at once. Interrupts, tasks and getters share
 * the message copies, dsp_ctl and iav_state, so related words are copied under the CPU lock.
 */
#include "dsp_msg.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "dsp_cmdq.h"
#include "dsp_core.h"
#include "dsp_neighbours.h"
#include "dsp_regs.h"
#include "dsp_util.h"
#include "iav_obj.h"
#include "iav_tcmd.h"
#include "io.h"
#include "src/drivers/soc/irq.h"
#include "src/system/build_info.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

dsp_msg_queue_t dsp_msg_queue;
dsp_enc_msg_t dsp_enc_msg;
dsp_dec_msg_t dsp_dec_msg;
// These values go by position, so a field added to or moved within dsp_ctl_t shifts them. The
// DSP_NO_ADDR entries stand for "no address yet".
dsp_ctl_t dsp_ctl = {0, 0, 0xffffffffu, 0, 0, DSP_NO_ADDR, DSP_NO_ADDR, 0};
iav_state_t iav_state;

namespace {

// In µITRON the smaller number is the higher priority, so the VOUT task runs ahead of the VDSP
// task when both are ready.
constexpr PRI VDSP_PRI = 15;
constexpr PRI VOUT_PRI = 14;
constexpr SIZE TASK_STACK = 4096;
// iav_cmd_watchdog takes 4 off its countdown at each call. The period and that step must change
// together, or the countdown no longer runs in milliseconds.
constexpr RELTIM WD_PERIOD_MS = 4;
// 2560 bytes, the span invalidated for each statistics block. iav_set_dsp_obj writes the same size
// as a literal, so change both together.
constexpr uint32_t AAA_BLOCK_SIZE = 0xa00;
// The largest PTS step between two encode messages that is not counted as a jump. The step is an
// unsigned difference, so a PTS that goes back counts too: 100 after 200 gives 4294967196.
constexpr uint32_t PTS_JUMP = 300000;
constexpr int DEC_ERR_REPORT_STEP = 10;

// Ids are 0 when the kernel could not create the object.
ID g_vdsp_flag, g_vout_flag, g_event_flag;
ID g_vdsp_task, g_vout_task;
bool g_started;

uint32_t rd32(const uint8_t* p) { return dsp_get32(p); }

// A polling send to a bound queue: a full or absent queue loses the message.
bool post(int queue, uint32_t code, uint32_t p1, uint32_t p2 = 0) {
  // An id of 0 or less means no queue is bound. A caller that tests the result can keep its
  // counter on failure and so offer the same pictures again with the next message.
  if (queue <= 0) return false;
  return psnd_mqueue(queue, code, p1, p2) == 0;
}

void counters_clear() {
  iav_state.vdsp_count = iav_state.aux_count = iav_state.dec_count = 0;
  iav_state.enc_msg_count = iav_state.dec_msg_count = 0;
}

// A state left at zero would read as ENC_IDLE_STATE, the first entry of ENC_STATE_NAMES, so it is
// set to unknown until a message arrives. The zeroed pre_state means that no stream is open.
void enc_copy_clear() {
  memset(&dsp_enc_msg, 0, sizeof dsp_enc_msg);
  dsp_enc_msg.state = ENC_UNKNOWN_STATE;
}
void dec_copy_clear() {
  memset(&dsp_dec_msg, 0, sizeof dsp_dec_msg);
  dsp_dec_msg.state = DEC_UNKNOWN_STATE;
}

// Mode answers are exchanged in the first slot, wherever the reader stands, hence start and not
// rp. The result is null before the queue is set up, which the interrupt handlers test.
uint32_t* first_slot_word() { return reinterpret_cast<uint32_t*>(dsp_msg_queue.start); }

// end is the last byte of the ring, not one past it. With 256-byte messages in 1024 bytes, offsets
// run 0, 256, 512, 768; the next, 1024, is above 1023 and wraps to 0. The queue size must be a
// multiple of the message size, or the last slot would run past the end.
void advance_reader() {
  dsp_msg_queue_t& q = dsp_msg_queue;
  q.rp += q.msg_size;
  if (q.rp > q.end) q.rp = q.start;
}

bool in_mode(uint8_t mode) { return dsp_get_op_mode() == mode; }

// At an interrupt of the new mode's path: the mode word follows the DSP's answer in word 0 of the first
// slot, and the expected answer completes the switch. True when it did.
bool take_mode_answer(uint32_t* word0, uint32_t expected, uint32_t* leaving, void (*clear_old_copy)()) {
  // Stored even when it is not the expected answer. While the slot still holds the 0xffffffff
  // mark, the mode reads as 255, so neither the encode nor the decode path handles messages.
  dsp_ctl.op_mode = *word0;
  if (*word0 != expected) return false;
  iav_state.switch_req = 0;
  *leaving = 0;
  // The answer came in the first slot, so reading in the new mode begins there.
  dsp_msg_queue.rp = dsp_msg_queue.start;
  clear_old_copy();
  counters_clear();
  // Set last, so that a task waiting for the switch finds the new mode, the reader and the cleared
  // old copy already in place.
  iset_flg(dsp_core_flag(), DSP_FLAG_SWITCH_DONE);
  return true;
}

// At an interrupt of the old mode's path: mark the first slot for the DSP's answer.
void mark_leaving(uint32_t* word0, uint32_t* leaving, ID flag, FLGPTN bit) {
  *word0 = 0xffffffffu;
  *leaving = 1;
  // This is the last wake of the old mode's task: with leaving set, its interrupt handler no
  // longer sets the flag for ordinary messages.
  iset_flg(flag, bit);
}

// ---- Encode message translation ----
void memory_sync(int id, int kind, uint32_t code) {
  // Depending on mem_type, the amount compared is a number of descriptors or a number of unsaved
  // bytes. A negative amount is treated as no answer and leaves the latch as it was.
  iav_sync_param_t* s = iav_sync_slot(kind);
  if (!s || id <= 0) return;
  int64_t value = s->mem_type == IAV_MEM_DESC ? iavobj_check_avail_desc(id) : iavobj_check_unsaved_size(id);
  if (value < 0) return;
  if (s->mem_thres && value >= s->mem_thres) {
    // over_thresh_flg is a latch: one notice goes out per crossing, not one per message. It is set
    // only when the post succeeded, so a full queue is tried again at the next message.
    if (!dsp_enc_msg.over_thresh_flg && s->mem_queue > 0 && post(s->mem_queue, code, static_cast<uint32_t>(value)))
      dsp_enc_msg.over_thresh_flg = 1;
  } else {
    // Falling below the threshold re-arms the notice; a threshold of 0 turns the notice off and
    // also lands here.
    dsp_enc_msg.over_thresh_flg = 0;
  }
}

// The pictures a DSP total counted since the last message. A total below the last one is a count the
// DSP started again (a new encode whose first message already counts pictures): those are new, and the
// difference would wrap into billions of descriptors.
uint32_t since(uint32_t total, uint32_t last) { return total >= last ? total - last : total; }

// The end-of-stream search: advance over the DSP's descriptors until the one just passed is its end
// mark. The descriptor count bounds it: a stream whose end mark never arrives stops after one full
// turn of the ring instead of spinning the task for ever.
void close_stream_to_eos(int vid) {
  const iav_obj_t* o = iavobj_get(vid);
  if (!o || !o->desc_len) return;
  for (uint32_t i = 0; i < o->total_desc; i++) {
    // desc_wp and desc_limit point at last bytes, so the next descriptor begins one byte on. With
    // 16-byte descriptors from 0x1000 to 0x103f, a desc_wp of 0x101f gives 0x1020, and 0x103f
    // wraps to 0x1000. The address is taken before the object is advanced and tested after, so the
    // end mark itself is counted as passed.
    uint32_t d = o->desc_wp >= o->desc_limit ? o->desc_base : o->desc_wp + 1;
    iavobj_dsp_frame_done(vid);
    if (rd32(static_cast<const uint8_t*>(dram_ptr(d))) == BITS_INFO_EOS_FRAME) return;
  }
  printk("ERR: no end of stream in %u descriptors", static_cast<unsigned>(o->total_desc));
}

// Tells the stream's reader that it has ended: a count of 0xffff is the end mark in place of a
// number of pictures, and IAV_EVENT_EOS tells the same to tasks waiting on the event flag. An
// enc_pause_pts of 0xffffffff means no pause is recorded.
void end_of_video_stream(int vid_queue) {
  dsp_enc_msg.h264_pic_counter = 0;
  iav_state.enc_started = 0;
  post(vid_queue, VIDEO_DATA_READY, 0xffff);
  set_flg(g_event_flag, IAV_EVENT_EOS);
  dsp_ctl.enc_pause_pts = 0xffffffffu;
  iav_state.pts_jump_count = 0;
}

// Stills coded beside the stream (the MJPEG-with-H.264 capture): their main pictures and thumbnails
// are the picture-encode object's frames, announced to its queue once its threshold is reached.
void stills_beside_stream(int pic, uint32_t new_jpeg, uint32_t new_thumb) {
  dsp_enc_msg_t& e = dsp_enc_msg;
  iav_sync_param_t& s = iav_sync[IAV_PICTURE_ENC];
  // A thumbnail takes a descriptor of its own, so both kinds advance the object.
  for (uint32_t i = 0; i < new_jpeg + new_thumb; i++) iavobj_dsp_frame_done(pic);
  uint32_t pictures = e.jpeg_pic_counter + e.thumb_pic_counter;
  if (s.frame_thres && s.frame_queue > 0 && pictures >= s.frame_thres &&
      post(s.frame_queue, IMAGE_DATA_READY, pictures))
    e.jpeg_pic_counter = e.thumb_pic_counter = 0;
  if (new_jpeg + new_thumb) memory_sync(pic, IAV_PICTURE_ENC, IMAGE_UNSAVED_OVER_THRESHOLD);
}

// pre_state is the memory between messages: 0 while no stream is open, non-zero from the first
// busy or paused message until the idle message that closes the stream. That makes the closing
// steps run once per stream.
void video_mode(int vid, int pic, uint32_t new_h264, uint32_t new_jpeg, uint32_t new_thumb, uint32_t pts_step) {
  dsp_enc_msg_t& e = dsp_enc_msg;
  iav_sync_param_t& s = iav_sync[IAV_VIDEO_ENC];
  // A video message shows that the DSP has left timer mode. A request still pending (1) is kept.
  if (iav_state.timer_mode_req == 2) iav_state.timer_mode_req = 0;
  // A pause seen while no stream is open. The non-zero pre_state keeps the next paused message
  // from posting the notice again, even when an error code skips the branch below.
  if (e.pre_state == 0 && e.state == ENC_PAUSE_STATE) {
    dsp_ctl.enc_pause_pts = e.pts_value;
    post(s.frame_queue, VIDEO_ENCODE_PAUSED, 0);
    e.pre_state = 2;
  }
  if ((e.state == ENC_BUSY_STATE || e.state == ENC_PAUSE_STATE) && e.error_code == 0) {
    e.pre_state = 1;
    if (pts_step > PTS_JUMP) iav_state.pts_jump_count++;
    const bool beside = iav_state.mjpeg_h264 != 0;
    if (beside) {
      stills_beside_stream(pic, new_jpeg, new_thumb);
      // These pictures belong to the picture-encode object and were advanced there. Left in, they
      // would also move the video object past descriptors that were not filled.
      new_jpeg = 0;
    }
    // Without the capture beside the stream, JPEG pictures share the video object's descriptors
    // with the H.264 ones.
    for (uint32_t i = 0; i < new_h264 + new_jpeg; i++) iavobj_dsp_frame_done(vid);
    // The first pictures of a stream are announced at once, whatever the threshold, and later ones
    // in groups. With a threshold of 15, the first message that has 1 picture posts 1; the next
    // notice waits until at least 15 have gathered and carries the real count, 16 if two arrived
    // together.
    if (e.h264_pic_counter >= 1 && !iav_state.enc_started && s.frame_queue > 0 && s.frame_thres) {
      post(s.frame_queue, VIDEO_DATA_READY, e.h264_pic_counter);
      e.h264_pic_counter = 0;
      iav_state.enc_started = 1;
    } else if (s.frame_thres && s.frame_queue > 0 && e.h264_pic_counter >= s.frame_thres) {
      if (post(s.frame_queue, VIDEO_DATA_READY, e.h264_pic_counter)) e.h264_pic_counter = 0;
    }
    // Stills in the stream are announced from the first one on, with no threshold.
    if (!beside && e.jpeg_pic_counter >= 1 && s.frame_queue > 0) {
      if (post(s.frame_queue, IMAGE_DATA_READY, e.jpeg_pic_counter)) e.jpeg_pic_counter = 0;
    }
    memory_sync(vid, IAV_VIDEO_ENC, VIDEO_UNSAVED_OVER_THRESHOLD);
  } else if (e.state == ENC_IDLE_STATE && e.pre_state != 0) {
    e.over_thresh_flg = 0;
    e.pre_state = 0;
    iav_state.mjpeg_h264 = 0;   // the capture beside the stream ends with it
    // The descriptors up to the end mark must be counted before the end notice goes out, or the
    // reader would be told of the end while the last entries were still unaccounted for.
    close_stream_to_eos(vid);
    end_of_video_stream(s.frame_queue);
  } else if (e.state == ENC_IDLE_STATE) {
    // Keeps the next stream's first picture on the immediate-notice path.
    iav_state.enc_started = 0;
  }
}

// The DSP fell into timer mode by itself while a stream was open: close the stream by hand. The loop
// that skips the DSP's filled descriptors is bounded by the descriptor count.
void close_stream_by_hand(int vid) {
  const iav_obj_t* o = iavobj_get(vid);
  if (!o || !o->desc_len) return;
  uint32_t n = 0;
  for (; n < o->total_desc; n++) {
    uint32_t d = o->desc_wp >= o->desc_limit ? o->desc_base : o->desc_wp + 1;
    // The word at offset 12 holds the size in its upper 24 bits and a type in the low byte. A size
    // of 0 marks a descriptor that has not been filled, where the search stops.
    if ((rd32(static_cast<const uint8_t*>(dram_ptr(d + 12))) >> 8) == 0) break;
    iavobj_dsp_frame_done(vid);
  }
  uint32_t d = o->desc_wp >= o->desc_limit ? o->desc_base : o->desc_wp + 1;
  uint8_t* p = static_cast<uint8_t*>(dram_ptr(d));
  // An end mark already in place is left alone. Otherwise the mark and the end size are written
  // first and the object is advanced after, so the descriptor is complete before it is counted.
  if (rd32(p) != BITS_INFO_EOS_FRAME) {
    uint32_t eos = BITS_INFO_EOS_FRAME, size = BITS_INFO_EOS_SIZE << 8;
    memcpy(p, &eos, 4);
    memcpy(p + 12, &size, 4);
    iavobj_dsp_frame_done(vid);
  }
}

// timer_mode_req is 0 with no request, 1 when timer mode was asked for and 2 once it is dealt
// with. A request answered without an error wakes whoever waits on DSP_FLAG_TIMER_MODE. With 0 the
// DSP entered the mode unasked, and setting 2 at the end keeps the following timer-mode messages
// from reporting it again; video_mode returns 2 to 0.
void timer_mode(int vid) {
  dsp_enc_msg_t& e = dsp_enc_msg;
  if (iav_state.timer_mode_req == 1 && e.error_code == 0) {
    set_flg(dsp_core_flag(), DSP_FLAG_TIMER_MODE);
    iav_state.timer_mode_req = 2;
    return;
  }
  if (iav_state.timer_mode_req) {
    iav_state.timer_mode_req = 2;
    return;
  }
  printk("Illegal signal detected by DSP. Enter TIMER_MODE automatically.");
  if (iav_state.enc_started) {
    e.over_thresh_flg = 0;
    e.pre_state = 0;
    close_stream_by_hand(vid);
    end_of_video_stream(iav_sync[IAV_VIDEO_ENC].frame_queue);
  }
  post(iav_state.illegal_signal_queue, ILLEGAL_SIGNAL_TIMER_MODE, 0);
  iav_state.timer_mode_req = 2;
}

// Handles still capture. The frame queue is told of finished pictures, while the memory queue is
// told of raw and YUV buffers as their addresses appear and of the end of the session.
void rjpeg_mode(int pic, uint32_t new_jpeg, uint32_t new_thumb) {
  dsp_enc_msg_t& e = dsp_enc_msg;
  iav_sync_param_t& s = iav_sync[IAV_PICTURE_ENC];
  if (e.state == ENC_BUSY_STATE || (e.state == ENC_IDLE_STATE && new_jpeg + new_thumb)) {
    e.pre_state = 1;
    for (uint32_t i = 0; i < new_jpeg + new_thumb; i++) iavobj_dsp_frame_done(pic);
    if (e.state == ENC_BUSY_STATE) memory_sync(pic, IAV_PICTURE_ENC, IMAGE_UNSAVED_OVER_THRESHOLD);
  }
  if (s.mem_queue > 0) {
    SYSTIM now = 0;
    get_tim(&now);
    // An address is announced when it differs from the last one announced. DSP_NO_ADDR clears that
    // memory, so the same buffer can be announced again for the next picture. The memory changes
    // only after a successful post, which makes a full queue retry at the next message. The YUV
    // address below follows the same rule.
    if (e.raw_pic_addr != DSP_NO_ADDR && e.raw_pic_addr != dsp_ctl.last_raw_addr) {
      printk("send raw_addr_ready_msg, time = %u, addr = %X", static_cast<unsigned>(now),
             static_cast<unsigned>(e.raw_pic_addr));
      if (post(s.mem_queue, RAW_ADDR_READY, 0))
        dsp_ctl.last_raw_addr = e.raw_pic_addr;
      else
        printk("ERR: snd msg in jpeg encode mode");
    } else if (e.raw_pic_addr == DSP_NO_ADDR) {
      dsp_ctl.last_raw_addr = DSP_NO_ADDR;
    }
    if (e.encode_y_pic_addr != DSP_NO_ADDR && e.encode_y_pic_addr != dsp_ctl.last_enc_addr) {
      printk("send yuv_enc_addr_ready_msg, time = %u", static_cast<unsigned>(now));
      if (post(s.mem_queue, YUV_ENC_ADDR_READY, 0))
        dsp_ctl.last_enc_addr = e.encode_y_pic_addr;
      else
        printk("ERR: snd msg in jpeg encode mode");
    } else if (e.encode_y_pic_addr == DSP_NO_ADDR) {
      dsp_ctl.last_enc_addr = DSP_NO_ADDR;
    }
  }
  // Outside the busy state a single picture is enough, so the last few do not wait for a group
  // that will not fill. While busy, a threshold of 2 is met by one main picture with its
  // thumbnail, since both are counted.
  uint32_t thres = e.state == ENC_BUSY_STATE ? s.frame_thres : 1;
  if (thres && (s.frame_queue > 0 || s.mem_queue > 0) && e.total_still_pic_counter >= thres) {
    printk("send IMAGE_DATA_READY at BUSY");
    if (post(s.frame_queue, IMAGE_DATA_READY, e.total_still_pic_counter)) {
      printk("jpeg_pic_counter = %u", static_cast<unsigned>(e.jpeg_pic_counter));
      printk("thumb_pic_counter = %u", static_cast<unsigned>(e.thumb_pic_counter));
      // total_still_pic_counter needs no clearing here: the next message computes it again from
      // these two.
      e.jpeg_pic_counter = e.thumb_pic_counter = 0;
    } else {
      printk("ERR: snd IMAGE_DATA_READY at BUSY");
    }
    printk("send JPEG_IMAGE_DATA_READY at BUSY");
    if (!post(s.mem_queue, JPEG_IMAGE_DATA_READY, e.total_still_pic_counter))
      printk("ERR: snd JPEG_IMAGE_DATA_READY at BUSY");
  }
  if (e.state == ENC_IDLE_STATE && e.pre_state != 0) {
    iav_state.enc_started = 0;
    printk("ENC_IDLE_STATE");
    e.pre_state = 0;
    for (uint32_t i = 0; i < new_jpeg + new_thumb + 1; i++) iavobj_dsp_frame_done(pic);
    e.jpeg_pic_counter = e.thumb_pic_counter = e.total_still_pic_counter = 0;
    printk("send IMAGE_DATA_READY (EOS)");
    // The session's end goes out in two forms: 0xffff as the picture count on the frame queue, and
    // a message code of its own on the memory queue.
    if (!post(s.frame_queue, IMAGE_DATA_READY, 0xffff)) printk("ERR: snd IMAGE_DATA_READY (EOS)");
    if (!post(s.mem_queue, RJPEG_SESSION_COMPLETE, 0)) printk("ERR: snd RJPEG_SESSION_COMPLETE");
  }
}

// Motion JPEG has no thumbnails to count, and its notices go through the picture-encode queues
// under codes of their own.
void mjpeg_mode(int pic, uint32_t new_jpeg) {
  dsp_enc_msg_t& e = dsp_enc_msg;
  iav_sync_param_t& s = iav_sync[IAV_PICTURE_ENC];
  if (e.state == ENC_BUSY_STATE) {
    e.pre_state = 1;
    for (uint32_t i = 0; i < new_jpeg; i++) iavobj_dsp_frame_done(pic);
    if (s.frame_thres && s.frame_queue > 0 && e.jpeg_pic_counter >= s.frame_thres)
      if (post(s.frame_queue, MJPEG_DATA_READY, e.jpeg_pic_counter)) e.jpeg_pic_counter = 0;
    memory_sync(pic, IAV_PICTURE_ENC, MJPEG_UNSAVED_OVER_THRESHOLD);
  } else if (e.state == ENC_IDLE_STATE && e.pre_state) {
    e.pre_state = 0;
    // One step more than the new pictures, so the object also passes one closing descriptor before
    // the 0xffff notice.
    for (uint32_t i = 0; i < new_jpeg + 1; i++) iavobj_dsp_frame_done(pic);
    e.jpeg_pic_counter = 0;
    post(s.frame_queue, MJPEG_DATA_READY, 0xffff);
    set_flg(g_event_flag, IAV_EVENT_EOS);
  }
}

// ---- Tasks and the watchdog ----
void iav_vdsp_task(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(g_vdsp_flag, VDSP_FLAG_MSG, TWF_ORW, &got) != E_OK) continue;
    // A message has arrived, so the running countdown is stopped first; the states below decide
    // whether it starts again.
    if (iav_state.cyclic_running) {
      stp_cyc(iav_state.cyclic_id);
      iav_state.cyclic_running = 0;
    }
    bool enc = in_mode(ENCODE_MODE);
    bool handle = false;
    // The countdown is loaded before the cyclic handler is started, so its first call cannot see
    // the previous value.
    auto restart_watchdog = [] {
      iav_state.wd_countdown = iav_state.wd_reload;
      sta_cyc(iav_state.cyclic_id);
      iav_state.cyclic_running = 1;
    };
    // States 0 and 1 re-arm the watchdog at each encode message. State 3 handles one message
    // unarmed and moves to 4; the next message in encode mode re-arms and returns to 0, so normal
    // running resumes at the second message. Other states, such as 2, handle messages with the
    // watchdog stopped.
    switch (iav_state.wd_state) {
      case 0:
      case 1:
        if (enc) {
          restart_watchdog();
          handle = true;
        }
        break;
      case 3:
        iav_state.wd_state = 4;
        handle = true;
        break;
      case 4:
        if (enc) {
          restart_watchdog();
          iav_state.wd_state = 0;
          handle = true;
        }
        break;
      default: handle = true; break;
    }
    // The mode is tested again because some states above ask for handling without looking at it,
    // and an interrupt can change the mode between the two tests.
    if (handle && in_mode(ENCODE_MODE)) {
      iav_state.enc_msg_count++;
      dsp_enc_msg_handler(iav_bound_obj(IAV_VIDEO_ENC), iav_bound_obj(IAV_PICTURE_ENC));
    }
  }
}

void iav_vout_task(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    if (wai_flg(g_vout_flag, VOUT_FLAG_MSG, TWF_ORW, &got) != E_OK) continue;
    if (in_mode(DECODE_MODE)) {
      iav_state.dec_msg_count++;
      // The picture-encode object is passed along because a capture made during playback lands in
      // its buffer.
      dsp_dec_msg_handler(iav_bound_obj(IAV_VIDEO_DEC), iav_bound_obj(IAV_PICTURE_ENC));
    }
  }
}

// iav_set_wd_period stores the period plus 1, so the countdown meets exactly 1 when the period is
// a multiple of 4: 12 ms is loaded as 13 and goes 9, 5, 1. At 1, in state 0 or 1, commands are
// disabled; 0 then means at rest. dsp_isr_vdsp enables them again.
void iav_cmd_watchdog(VP_INT) {
  if (iav_state.wd_countdown > 1) {
    iav_state.wd_countdown -= 4;
    if (iav_state.wd_countdown == 1 && iav_state.wd_state <= 1) dsp_cmd_disable();
    if (iav_state.wd_countdown <= 1) iav_state.wd_countdown = 0;
  }
}

ID make_flag(ATR atr) {
  T_CFLG cflg = {atr, 0};
  ER_ID id = acre_flg(&cflg);
  return id > 0 ? id : 0;
}

// Without TA_ACT the new task stays dormant until act_tsk, so its name is set before it first
// runs. The null stack pointer leaves the stack to the kernel.
ID make_task(void (*fn)(VP_INT), PRI pri, const char* name) {
  T_CTSK ctsk = {TA_HLNG, 0, reinterpret_cast<FP>(fn), pri, TASK_STACK, nullptr};
  ER_ID id = acre_tsk(&ctsk);
  if (id <= 0) return 0;
  task_set_name(id, name);
  act_tsk(id);
  return id;
}

}   // namespace

// ---- Start-up ----
void iav_init(uint32_t dsp_base, uint32_t dsp_size, uint32_t pool_size) {
  g_started = true;
  dsp_mem_layout_init(dsp_base, dsp_size);
  iav_pool_init(pool_size);
  // The queue's pointers must be null before the interrupts are enabled, since the handlers take a
  // null start as "no slots yet".
  memset(&dsp_msg_queue, 0, sizeof dsp_msg_queue);
  enc_copy_clear();
  dec_copy_clear();
  // These sources are edge-triggered, so each handler has to clear its latched edge before it
  // returns. VDSP is taken on the falling edge, the other two on the rising one.
  vic_set_type(DSP_IRQ_AUX, VIC_RISING_EDGE);
  vic_set_type(DSP_IRQ_VDSP, VIC_FALLING_EDGE);
  vic_set_type(DSP_IRQ_VOUT0, VIC_RISING_EDGE);
  uint32_t flags = IRQF_MASK_WHILE_RUNNING | IRQF_SHARED;
  request_irq(DSP_IRQ_AUX, flags, dsp_isr_aux, 0);
  request_irq(DSP_IRQ_VDSP, flags, dsp_isr_vdsp, 0);
  request_irq(DSP_IRQ_VOUT0, flags, dsp_isr_dec, 0);
  irq_enable(DSP_IRQ_AUX, dsp_isr_aux);
  irq_enable(DSP_IRQ_VDSP, dsp_isr_vdsp);
  irq_enable(DSP_IRQ_VOUT0, dsp_isr_dec);
  // Each flag is made before its task, because make_task starts the task at once and its first act
  // is to wait on the flag. TA_CLR clears the flag when a wait is met, so several interrupts that
  // come before the task runs give a single wake.
  g_vdsp_flag = make_flag(TA_TFIFO | TA_WMUL | TA_CLR);
  g_vdsp_task = make_task(iav_vdsp_task, VDSP_PRI, "iav_vdsp");
  g_vout_flag = make_flag(TA_TFIFO | TA_WMUL | TA_CLR);
  g_vout_task = make_task(iav_vout_task, VOUT_PRI, "iav_vout");
  g_event_flag = make_flag(TA_TFIFO | TA_WMUL | TA_CLR);
  // Made without TA_STA, so the watchdog stays stopped until the VDSP task starts it for an encode
  // message.
  T_CCYC ccyc = {TA_HLNG, 0, reinterpret_cast<FP>(iav_cmd_watchdog), WD_PERIOD_MS, 0};
  ER_ID cyc = acre_cyc(&ccyc);
  iav_state.cyclic_id = static_cast<int16_t>(cyc > 0 ? cyc : 0);
  dsp_vout_init();
  dsp_payload_init();
  iav_tcmd_init();
}

bool iav_started() { return g_started; }

// Sets up the ring of message slots. A null start leaves the reader and the end null as well,
// which keeps both translators idle.
void dsp_msg_queue_init(void* start, uint32_t size, uint32_t msg_size) {
  dsp_msg_queue_t& q = dsp_msg_queue;
  q.msg_size = msg_size;
  q.queue_size = size;
  q.start = static_cast<uint8_t*>(start);
  q.rp = q.start;
  q.end = q.start ? q.start + size - 1 : nullptr;
}

void dsp_msg_copies_clear() {
  enc_copy_clear();
  dec_copy_clear();
}

ID iav_vdsp_flag() { return g_vdsp_flag; }
ID iav_vout_flag() { return g_vout_flag; }
ID iav_event_flag_id() { return g_event_flag; }

// ---- Interrupt handlers ----
void dsp_isr_vdsp(uintptr_t) {
  iav_state_t& s = iav_state;
  uint32_t* word0 = first_slot_word();
  // The answer is taken before the check for a new departure. Success clears switch_req, so the
  // same interrupt does not then treat the finished switch as a request to leave encode mode.
  if (s.leaving_dec && word0) take_mode_answer(word0, ENCODE_MODE, &s.leaving_dec, dec_copy_clear);
  if (s.switch_req && !s.leaving_enc && in_mode(ENCODE_MODE) && word0)
    mark_leaving(word0, &s.leaving_enc, g_vdsp_flag, VDSP_FLAG_MSG);
  s.vdsp_count++;
  // Passage from state 1 to 2. With the fast setting it happens at this interrupt; otherwise the
  // first interrupt only sets one_frame_delay and the second makes the change.
  if (s.wd_state == 1) {
    if (!s.wd_fast_timer) {
      if (!s.one_frame_delay) {
        s.one_frame_delay = 1;
      } else {
        s.wd_state = 2;
        s.one_frame_delay = 0;
        s.timer_mode_entered = 1;
      }
    } else {
      s.wd_state = 2;
      s.timer_mode_entered = 1;
    }
  }
  // In normal encoding the handler flushes commands and wakes the task. While leaving, commands
  // still go out but the task is not woken, since the first slot now holds the mark and not a
  // message.
  if (in_mode(ENCODE_MODE) && !s.leaving_enc) {
    dsp_cmd_flush_to_area(0);
    iset_flg(g_vdsp_flag, VDSP_FLAG_MSG);
  } else if (s.leaving_enc) {
    dsp_cmd_flush_to_area(0);
  }
  static SYSTIM last = 0;
  SYSTIM now = 0;
  get_tim(&now);
  iav_log(1, iav_msg.vdsp_on, "vdsp %u, delta %u", static_cast<unsigned>(now), static_cast<unsigned>(now - last));
  last = now;
  // Undoes the watchdog's disable at each frame in states 0 and 1; in the higher states this
  // happens only once timer_mode_entered is set. Commands are enabled before the staged ones are
  // copied.
  if (in_mode(ENCODE_MODE) && (s.wd_state <= 1 || s.timer_mode_entered)) {
    dsp_cmd_enable();
    dsp_cmd_copy_tmp_to_area();
  }
  vic_clear_edge(DSP_IRQ_VDSP);
}

void dsp_isr_dec(uintptr_t) {
  // With no record bound to VOUT 0, nothing but the edge is handled, so a mode switch cannot
  // progress through this interrupt either.
  if (!dsp_vout_is_bound(0)) {
    vic_clear_edge(DSP_IRQ_VOUT0);
    return;
  }
  iav_state_t& s = iav_state;
  uint32_t* word0 = first_slot_word();
  // Decode mode enables commands once, when the switch completes; the encode path does so at its
  // frame interrupts.
  if (s.leaving_enc && word0 && take_mode_answer(word0, DECODE_MODE, &s.leaving_enc, enc_copy_clear)) dsp_cmd_enable();
  if (s.switch_req && !s.leaving_dec && in_mode(DECODE_MODE) && word0)
    mark_leaving(word0, &s.leaving_dec, g_vout_flag, VOUT_FLAG_MSG);
  s.dec_count++;
  if (in_mode(DECODE_MODE) && !s.leaving_dec) {
    dsp_cmd_flush_to_area(0);
    iset_flg(g_vout_flag, VOUT_FLAG_MSG);
  }
  // The i-forms are the lock calls for interrupt context. They keep other interrupts from
  // splitting the commit of the display set-up, which runs here in whatever mode the DSP is.
  iloc_cpu();
  dsp_vout_commit_at_irq(0);
  iunl_cpu();
  if (s.leaving_dec) dsp_cmd_flush_to_area(0);
  vic_clear_edge(DSP_IRQ_VOUT0);
}

void dsp_isr_aux(uintptr_t) {
  iav_state.aux_count++;
  dsp_vin_shadow_update();
  vic_clear_edge(DSP_IRQ_AUX);
}

// ---- Translations ----
void dsp_enc_msg_handler(int vid, int pic) {
  dsp_msg_queue_t& q = dsp_msg_queue;
  if (!q.rp) return;
  const uint8_t* m = q.rp;
  dsp_enc_msg_t& e = dsp_enc_msg;
  // The step is taken against the previous message's PTS, so it must be computed before pts_value
  // is overwritten below.
  uint32_t new_pts = rd32(m + ENC_MSG_PTS);
  uint32_t pts_step = new_pts - e.pts_value;
  {
    loc_cpu();
    e.pts_value = new_pts;
    e.fade_in_out_gain = rd32(m + ENC_MSG_FADE);
    e.encode_op_mode = static_cast<uint8_t>(rd32(m + ENC_MSG_OP_MODE));
    e.state = m[ENC_MSG_STATE];
    e.capture_state = m[ENC_MSG_CAP_STATE];
    e.num_cmds = rd32(m + ENC_MSG_NUM_CMDS);
    e.error_code = rd32(m + ENC_MSG_ERROR);
    unl_cpu();
  }
  // A requested audio start is delayed by one message: the first after the request turns 1 into 2,
  // the second starts the input and clears the request.
  if (iav_state.audio_sync_req == 2) {
    audio_input_start();
    iav_state.audio_sync_req = 0;
  } else if (iav_state.audio_sync_req == 1) {
    iav_state.audio_sync_req = 2;
  }
  loc_cpu();
  uint32_t h264 = rd32(m + ENC_MSG_H264_TOTAL);
  // A total of 0 means the DSP's count has restarted, so pictures not yet announced are dropped
  // with it. Otherwise the new pictures are the difference: 103 after 100 gives 3, while 2 after
  // 100 gives 2.
  if (h264 == 0) e.total_pic_encoded_h264_mode = e.h264_pic_counter = 0;
  uint32_t new_h264 = since(h264, e.total_pic_encoded_h264_mode);
  e.h264_pic_counter += new_h264;
  e.total_pic_encoded_h264_mode = h264;
  // Start of a still capture. The old totals are zeroed before the JPEG and thumbnail totals are
  // read, so the DSP's whole count is taken as new, and the forgotten addresses let the first
  // buffers be announced. This must stay ahead of the update of pre_encode_op_mode, which the test
  // needs at its previous value.
  if (!iav_state.enc_started && e.encode_op_mode == RJPEG_MODE &&
      (e.pre_encode_op_mode == VIDEO_MODE || e.pre_encode_op_mode == TIMER_MODE || e.state == ENC_BUSY_STATE)) {
    iav_state.enc_started = 1;
    e.total_still_pic_counter = e.total_pic_encoded_jpeg_mode = e.jpeg_pic_counter = 0;
    e.total_thumbnail_encoded_jpeg_mode = e.thumb_pic_counter = 0;
    dsp_ctl.last_raw_addr = dsp_ctl.last_enc_addr = DSP_NO_ADDR;
  }
  e.pre_encode_op_mode = e.encode_op_mode;
  uint32_t jpeg = rd32(m + ENC_MSG_JPEG_TOTAL);
  if (jpeg == 0) e.total_pic_encoded_jpeg_mode = e.jpeg_pic_counter = 0;
  uint32_t new_jpeg = since(jpeg, e.total_pic_encoded_jpeg_mode);
  e.jpeg_pic_counter += new_jpeg;
  e.total_pic_encoded_jpeg_mode = jpeg;
  uint32_t thumb = rd32(m + ENC_MSG_THUMB_TOTAL);
  uint32_t new_thumb = since(thumb, e.total_thumbnail_encoded_jpeg_mode);
  e.thumb_pic_counter += new_thumb;
  e.total_thumbnail_encoded_jpeg_mode = thumb;
  e.total_still_pic_counter = e.jpeg_pic_counter + e.thumb_pic_counter;
  uint32_t raw = rd32(m + ENC_MSG_RAW_ADDR);
  // DSP_NO_ADDR is kept unconverted, because rjpeg_mode compares against it.
  e.raw_pic_addr = raw == DSP_NO_ADDR ? raw : arm_addr(raw);
  e.raw_pic_pitch = rd32(m + ENC_MSG_RAW_PITCH);
  e.raw_pic_width = rd32(m + ENC_MSG_RAW_W);
  e.raw_pic_height = rd32(m + ENC_MSG_RAW_H);
  dsp_ctl.raw_pic_count = rd32(m + ENC_MSG_RAW_COUNT);
  e.thumbnail_pic_y_addr = rd32(m + ENC_MSG_THUMB_Y);
  e.thumbnail_pic_uv_addr = rd32(m + ENC_MSG_THUMB_UV);
  e.thumbnail_pic_y_pitch = rd32(m + ENC_MSG_THUMB_PITCH);
  e.encode_y_pic_addr = rd32(m + ENC_MSG_ENC_Y);
  e.encode_uv_pic_addr = rd32(m + ENC_MSG_ENC_UV);
  e.encode_yuv_pitch = rd32(m + ENC_MSG_ENC_PITCH);
  e.preview_y_pic_addr = rd32(m + ENC_MSG_PREV_Y);
  e.preview_uv_pic_addr = rd32(m + ENC_MSG_PREV_UV);
  e.preview_yuv_pitch = rd32(m + ENC_MSG_PREV_PITCH);
  uint32_t aaa = rd32(m + ENC_MSG_AAA_ADDR);
  unl_cpu();
  // No new statistics block: the one in hand is invalidated again, so the CPU does not read stale
  // cached data if the DSP wrote to it.
  if (aaa == DSP_NO_ADDR) {
    if (e.aaa_data_fifo && dram_contains(dram_ptr(e.aaa_data_fifo), AAA_BLOCK_SIZE))
      cache_invalidate_range(dram_ptr(e.aaa_data_fifo), AAA_BLOCK_SIZE);
  } else {
    // The block in hand becomes the previous one, the address that dsp_get_aaa_data_addr returns.
    // It is invalidated before that address is published, so a reader finds the DSP's data and not
    // old cache lines.
    if (e.aaa_data_fifo) cache_invalidate_range(dram_ptr(e.aaa_data_fifo), AAA_BLOCK_SIZE);
    loc_cpu();
    iav_state.prev_aaa_addr = e.aaa_data_fifo;
    e.aaa_data_fifo = arm_addr(aaa);
    e.aaa_data_size = rd32(m + ENC_MSG_AAA_SIZE);
    iav_state.aaa_blocks++;
    unl_cpu();
  }
  // The mode handlers work from the copy filled above, so they come last. The reader advances
  // after them for an unlisted mode too, or the task would read the same slot for ever.
  switch (e.encode_op_mode) {
    case VIDEO_MODE: video_mode(vid, pic, new_h264, new_jpeg, new_thumb, pts_step); break;
    case RJPEG_MODE: rjpeg_mode(pic, new_jpeg, new_thumb); break;
    case MJPEG_MODE: mjpeg_mode(pic, new_jpeg); break;
    case TIMER_MODE: timer_mode(vid); break;
    default: break;
  }
  advance_reader();
}

namespace {
// A capture of the picture on show is in the picture-encode object's buffer: the main picture from
// its base, the thumbnail in its last 51200 bytes. Two descriptors and one announcement.
void playback_capture_done(int pic, const uint8_t* m) {
  // During playback jpeg_bits_fifo receives the byte size of the captured JPEG, although
  // iav_set_dsp_obj puts a buffer address in the same field. The thumbnail's size was already
  // copied by the caller.
  dsp_dec_msg_t& d = dsp_dec_msg;
  const iav_obj_t* po = pic > 0 ? iavobj_get(pic) : nullptr;
  if (!po) return;
  d.jpeg_bits_fifo = rd32(m + DEC_MSG_JPEG_SIZE);
  // The last word packs the size above a type byte, 5 for the main picture and 6 for the
  // thumbnail: a size of 0x1234 gives 0x123405. bits_limit is the last byte of the buffer, so the
  // final 51200 bytes begin at bits_limit - 51199.
  bits_info_t a = {1, 0, po->bits_base, (d.jpeg_bits_fifo << 8) | 5};
  bits_info_t b = {1, 0, po->bits_limit - 51199, (d.jpeg_thumbnail_size << 8) | 6};
  iavobj_write_desc(pic, &a);
  iavobj_write_desc(pic, &b);
  post(iav_sync[IAV_PICTURE_ENC].frame_queue, IMAGE_DATA_READY, 2);
}
}   // namespace

void dsp_dec_msg_handler(int vid, int pic) {
  dsp_msg_queue_t& q = dsp_msg_queue;
  if (!q.rp) return;
  const uint8_t* m = q.rp;
  dsp_dec_msg_t& d = dsp_dec_msg;
  loc_cpu();
  d.state = m[DEC_MSG_STATE];
  d.num_cmds = rd32(m + DEC_MSG_NUM_CMDS);
  d.error_status = rd32(m + DEC_MSG_ERR_STATUS);
  d.total_error_count = rd32(m + DEC_MSG_ERR_TOTAL);
  d.latest_clock_counter = rd32(m + DEC_MSG_CLOCK);
  d.latest_pts = rd32(m + DEC_MSG_PTS);
  d.yuv422_y_addr = rd32(m + DEC_MSG_YUV_Y);
  d.yuv422_uv_addr = rd32(m + DEC_MSG_YUV_UV);
  d.jpeg_rescale_pitch = rd32(m + DEC_MSG_RESCALE_PITCH);
  memcpy(&d.jpeg_rescale_width, m + DEC_MSG_RESCALE_W, 2);
  memcpy(&d.jpeg_rescale_height, m + DEC_MSG_RESCALE_H, 2);
  d.jpeg_rescale_y_addr = rd32(m + DEC_MSG_RESCALE_Y);
  d.jpeg_rescale_uv_addr = rd32(m + DEC_MSG_RESCALE_UV);
  d.jpeg_y_addr = rd32(m + DEC_MSG_JPEG_Y);
  d.jpeg_uv_addr = rd32(m + DEC_MSG_JPEG_UV);
  d.jpeg_pitch = rd32(m + DEC_MSG_JPEG_PITCH);
  d.jpeg_width = rd32(m + DEC_MSG_JPEG_W);
  d.jpeg_height = rd32(m + DEC_MSG_JPEG_H);
  d.jpeg_thumbnail_size = rd32(m + DEC_MSG_THUMB_SIZE);
  unl_cpu();
  iav_sync_param_t& s = iav_sync[IAV_VIDEO_DEC];
  // The first error is reported at once, then again after ten more: totals of 1, 11 and 21 for
  // errors that come singly. The memory is cleared when the DSP shows no error and a total of 0.
  if (d.error_status) {
    if (iav_state.last_dec_err_reported == 0 ||
        d.total_error_count >= iav_state.last_dec_err_reported + DEC_ERR_REPORT_STEP) {
      post(s.frame_queue, DECODE_ERROR, d.error_status, d.total_error_count);
      iav_state.last_dec_err_reported = d.total_error_count;
    }
  } else if (d.total_error_count == 0) {
    iav_state.last_dec_err_reported = 0;
  }
  // Sound starts when the picture's PTS lies in the requested range, both ends included. A PTS
  // that steps over the range leaves the request pending.
  if (iav_state.audio_sync_req == 1 && d.latest_pts >= dsp_ctl.audio_sync_pts &&
      d.latest_pts <= dsp_ctl.audio_sync_pts + iav_state.audio_sync_window) {
    audio_output_start();
    iav_state.audio_sync_req = 0;
  }
  uint32_t pic_number = rd32(m + DEC_MSG_PIC_NUMBER);
  // The select word decides which object the stream is read from: 0 means the second decode
  // object, any other value the one passed in.
  int dec_obj = dsp_ctl.dec_obj_select == 0 ? iav_bound_obj(IAV_VIDEO_DEC2) : vid;
  // States not listed here are recorded in d.state but leave pre_state alone, so pre_state names
  // the last of the three handled states and survives the transitions between them.
  switch (d.state) {
    case DEC_IDLE_STATE:
      d.decoded_pic_number = pic_number;
      // Coming out of H.264 decoding, the counts are cleared so that the next stream starts from
      // 0. This overrides the picture number stored just above.
      if (d.pre_state == DEC_H264DEC_STATE) d.decode_count = d.decoded_pic_number = d.jpeg_frame_count = 0;
      d.pre_state = DEC_IDLE_STATE;
      break;
    case DEC_H264DEC_STATE: {
      if (d.pre_state == DEC_JPEGSTILL_STATE) d.jpeg_frame_count = 0;
      d.pre_state = DEC_H264DEC_STATE;
      uint32_t jf = rd32(m + DEC_MSG_JPEG_FRAMES);
      // Only a count exactly one higher is taken as a capture; the new count is stored in either
      // case.
      if (jf == d.jpeg_frame_count + 1) playback_capture_done(pic, m);
      d.jpeg_frame_count = jf;
      const iav_obj_t* o = iavobj_get(dec_obj);
      uint32_t rp = arm_addr(rd32(m + DEC_MSG_BITS_RP));
      if (o && o->bits_len) {
        uint32_t old = d.h264_bits_fifo;
        // Bytes the DSP has read since the last message. After a wrap it is the tail plus the
        // head: with a buffer from 0x1000 to 0x1fff, an old pointer of 0x1f00 and a new one of
        // 0x1010, 0x10 + 0xff + 1 gives 0x110. The 1 is there because bits_limit is the last byte.
        uint32_t consumed = rp >= old ? rp - old : (rp - o->bits_base) + (o->bits_limit - old) + 1;
        if (consumed) {
          iavobj_dsp_update_bits_rp(dec_obj, consumed);
          d.h264_bits_fifo = rp;
        }
      }
      // Signed 64-bit arithmetic makes a restarted count show as negative. Then the whole number
      // is new: 3 after 500 adds 3 pictures.
      int64_t step = static_cast<int64_t>(pic_number) - d.decoded_pic_number;
      if (step < 0) step = pic_number;
      d.decode_count += static_cast<uint32_t>(step);
      d.decoded_pic_number = pic_number;
      // Only the threshold is announced and the rest carries over: with a threshold of 10 and 12
      // pictures, 10 are posted and 2 kept. At most one such notice goes out per message.
      if (s.frame_thres && s.frame_queue > 0 && d.decode_count >= s.frame_thres)
        if (post(s.frame_queue, VIDEO_DATA_READY, s.frame_thres)) d.decode_count -= s.frame_thres;
      // Each window is one-shot: the first picture inside it posts the notice and switches the
      // window off until it is set again.
      if (iav_state.pts_win1_on && d.latest_pts >= iav_state.pts_win1_lo && d.latest_pts <= iav_state.pts_win1_hi) {
        post(s.frame_queue, PTS_WINDOW_REACHED, 0);
        iav_state.pts_win1_on = 0;
        iav_state.pts_win1_lo = iav_state.pts_win1_hi = 0;
      }
      if (iav_state.pts_win2_on && d.latest_pts >= iav_state.pts_win2_lo && d.latest_pts <= iav_state.pts_win2_hi) {
        post(s.frame_queue, PTS_WINDOW2_REACHED, 0);
        iav_state.pts_win2_on = 0;
        iav_state.pts_win2_lo = iav_state.pts_win2_hi = 0;
      }
      // Here the threshold is a lower limit, and there is no latch: the notice repeats with every
      // message while the data left is at or below it. A negative amount is not reported.
      if (dec_obj > 0 && s.mem_thres && s.mem_queue > 0) {
        int64_t v =
            s.mem_type == IAV_MEM_DESC ? iavobj_check_avail_desc(dec_obj) : iavobj_check_undecoded_size(dec_obj);
        if (v >= 0 && v <= s.mem_thres) post(s.mem_queue, DECODE_DATA_LOW, static_cast<uint32_t>(v));
      }
      break;
    }
    case DEC_JPEGSTILL_STATE: {
      d.decoded_pic_number = pic_number;
      // The capture count is the DSP's own: a change seen on entering the state is not a capture.
      uint32_t cc = rd32(m + DEC_MSG_JPEG_CAPTURES);
      if (d.pre_state == DEC_JPEGSTILL_STATE && cc == d.jpeg_capture_count + 1) playback_capture_done(pic, m);
      d.jpeg_capture_count = cc;
      d.pre_state = DEC_JPEGSTILL_STATE;
      break;
    }
    default: break;
  }
  advance_reader();
}

// ---- Getters and settings ----
namespace {
// The value is copied under the lock and used after it. In µITRON, unl_cpu unlocks whatever came
// before, so this must not be called with the CPU already locked: it would end the caller's lock
// early.
template <typename T>
T locked(const T& v) {
  loc_cpu();
  T copy = v;
  unl_cpu();
  return copy;
}
bool enc() { return dsp_get_op_mode() == ENCODE_MODE; }
bool dec() { return dsp_get_op_mode() == DECODE_MODE; }
}   // namespace

// Only the low byte of the mode word is returned, so the 0xffffffff of an unanswered switch reads
// as 255 and matches neither mode.
uint8_t dsp_get_op_mode() { return static_cast<uint8_t>(dsp_ctl.op_mode); }
void dsp_set_op_mode(uint32_t word) { dsp_ctl.op_mode = word; }
uint8_t dsp_get_enc_op_mode() { return dsp_enc_msg.encode_op_mode; }
uint8_t dsp_get_enc_state() { return dsp_enc_msg.state; }
uint8_t dsp_get_dec_state() { return dsp_dec_msg.state; }
uint8_t dsp_get_capture_state() { return locked(dsp_enc_msg.capture_state); }
// Returns the previous block, one behind the DSP's newest address. Like most encode getters here
// it gives 0 outside encode mode.
uint32_t dsp_get_aaa_data_addr() { return enc() ? locked(iav_state.prev_aaa_addr) : 0; }
uint32_t dsp_get_aaa_block_count() { return locked(iav_state.aaa_blocks); }
// Takes no lock and tests no mode, so it can be used where the CPU is already locked.
uint32_t dsp_get_dec_latest_pts_nolock() { return dsp_dec_msg.latest_pts; }
// Outside decode mode the answer is 0xffffffff and not 0, so it differs from a PTS of 0.
uint32_t dsp_get_dec_latest_pts() { return dec() ? locked(dsp_dec_msg.latest_pts) : 0xffffffffu; }
uint32_t dsp_get_dec_pic_count() { return dec() ? locked(dsp_dec_msg.decoded_pic_number) : 0xffffffffu; }
uint32_t dsp_get_raw_pic_addr() { return enc() ? locked(dsp_enc_msg.raw_pic_addr) : 0; }
uint32_t dsp_get_raw_pic_count() { return enc() ? locked(dsp_ctl.raw_pic_count) : 0; }
uint32_t dsp_get_h264_pic_total() { return enc() ? locked(dsp_enc_msg.total_pic_encoded_h264_mode) : 0; }
uint32_t dsp_get_jpeg_pic_total() {
  if (!enc()) return 0;
  // One lock covers both totals, so the sum comes from a single message.
  loc_cpu();
  uint32_t v = dsp_enc_msg.total_pic_encoded_jpeg_mode + dsp_enc_msg.total_thumbnail_encoded_jpeg_mode;
  unl_cpu();
  return v;
}
uint32_t dsp_get_enc_pts() { return enc() ? locked(dsp_enc_msg.pts_value) : 0; }
uint32_t dsp_get_enc_pause_pts() { return enc() ? locked(dsp_ctl.enc_pause_pts) : 0; }
uint32_t dsp_get_fade_gain() { return enc() ? locked(dsp_enc_msg.fade_in_out_gain) : 0; }
uint32_t dsp_get_dec_error_total() { return dec() ? locked(dsp_dec_msg.total_error_count) : 0; }

namespace {
// Copies words out under the CPU lock when the mode matches, so that a translation in progress is not
// seen half-done.
void copy_out(bool when, std::initializer_list<std::pair<uint32_t*, const uint32_t*>> fields) {
  // In the wrong mode the caller's variables are left untouched, so they need a value beforehand.
  // The list holds pointers to the sources, which means that the reading itself happens under the
  // lock; a null destination is skipped.
  if (!when) return;
  loc_cpu();
  for (const auto& f : fields)
    if (f.first) *f.first = *f.second;
  unl_cpu();
}
}   // namespace

void dsp_get_dec_pts_clock(uint32_t* pts, uint32_t* clock) {
  copy_out(dec(), {{pts, &dsp_dec_msg.latest_pts}, {clock, &dsp_dec_msg.latest_clock_counter}});
}
void dsp_get_raw_pic_info(uint32_t* addr, uint32_t* pitch, uint32_t* width, uint32_t* height) {
  const dsp_enc_msg_t& e = dsp_enc_msg;
  copy_out(
      enc(),
      {{addr, &e.raw_pic_addr}, {pitch, &e.raw_pic_pitch}, {width, &e.raw_pic_width}, {height, &e.raw_pic_height}});
}
void dsp_get_thumbnail_pic_info(uint32_t* y, uint32_t* uv, uint32_t* pitch) {
  const dsp_enc_msg_t& e = dsp_enc_msg;
  copy_out(enc(), {{y, &e.thumbnail_pic_y_addr}, {uv, &e.thumbnail_pic_uv_addr}, {pitch, &e.thumbnail_pic_y_pitch}});
}
void dsp_get_thumbnail_addr(uint32_t* y, uint32_t* uv) { dsp_get_thumbnail_pic_info(y, uv, nullptr); }
void dsp_get_encode_pic_info(uint32_t* y, uint32_t* uv, uint32_t* pitch) {
  const dsp_enc_msg_t& e = dsp_enc_msg;
  copy_out(enc(), {{y, &e.encode_y_pic_addr}, {uv, &e.encode_uv_pic_addr}, {pitch, &e.encode_yuv_pitch}});
}
void dsp_get_preview_pic_info(uint32_t* y, uint32_t* uv, uint32_t* pitch) {
  const dsp_enc_msg_t& e = dsp_enc_msg;
  copy_out(enc(), {{y, &e.preview_y_pic_addr}, {uv, &e.preview_uv_pic_addr}, {pitch, &e.preview_yuv_pitch}});
}
void dsp_get_dec_yuv_addr(uint32_t* y, uint32_t* uv) {
  copy_out(dec(), {{y, &dsp_dec_msg.yuv422_y_addr}, {uv, &dsp_dec_msg.yuv422_uv_addr}});
}
void dsp_get_dec_jpeg_info(uint32_t* y, uint32_t* uv, uint32_t* pitch, uint32_t* width, uint32_t* height) {
  const dsp_dec_msg_t& d = dsp_dec_msg;
  copy_out(dec(), {{y, &d.jpeg_y_addr},
                   {uv, &d.jpeg_uv_addr},
                   {pitch, &d.jpeg_pitch},
                   {width, &d.jpeg_width},
                   {height, &d.jpeg_height}});
}
// The result 0 says only that the DSP is in decode mode. With a pitch of 0xffffffff there is no
// rescaled picture and out is not written.
int dsp_get_dec_rescale_info(dsp_rescale_info* out) {
  if (!dec()) return -1;
  loc_cpu();
  const dsp_dec_msg_t& d = dsp_dec_msg;
  if (out && d.jpeg_rescale_pitch != 0xffffffffu)
    *out = {d.jpeg_rescale_pitch, d.jpeg_rescale_width, d.jpeg_rescale_height, d.jpeg_rescale_y_addr,
            d.jpeg_rescale_uv_addr};
  unl_cpu();
  return 0;
}

void iav_req_audio_sync_start() {
  loc_cpu();
  iav_state.audio_sync_req = 1;
  unl_cpu();
}

// The lock publishes request, PTS and window together, so the decode handler cannot act on the
// request with an older PTS.
void iav_req_audio_sync_start_at(uint32_t pts, uint32_t window) {
  loc_cpu();
  iav_state.audio_sync_req = 1;
  dsp_ctl.audio_sync_pts = pts;
  iav_state.audio_sync_window = window;
  unl_cpu();
}

// The window reaches width to both sides of pts: 1000 with 300 gives 700 to 1300. A width larger
// than pts puts the lower end at 0 instead of wrapping.
void iav_set_pts_window(uint32_t pts, uint32_t width, int on) {
  iav_state.pts_win1_hi = pts + width;
  iav_state.pts_win1_lo = width > pts ? 0 : pts - width;
  iav_state.pts_win1_on = static_cast<uint8_t>(on);
}

// Unlike the first window, this one is width long and begins 100 before pts: 1000 with 300 gives
// 900 to 1200. For a pts of 100 or less it begins at 0.
void iav_set_pts_window2(uint32_t pts, uint32_t width, int on) {
  iav_state.pts_win2_hi = pts + width - 100;
  iav_state.pts_win2_lo = pts <= 100 ? 0 : pts - 100;
  iav_state.pts_win2_on = static_cast<uint8_t>(on);
}

void iav_register_illegal_signal_queue(int queue) {
  printk("register illegal video signal id");
  iav_state.illegal_signal_queue = queue;
}

void dsp_set_dec_obj_select(uint32_t word) { dsp_ctl.dec_obj_select = word; }

int iav_set_dsp_obj(int kind, int id) {
  // The id is stored before the object is looked up, so an id with no object behind it also
  // replaces the binding and returns 0; only the set-up below is left out.
  if (kind < 0 || kind > 9 || kind == 7) return -1;
  iav_state.obj[kind] = id;
  const iav_obj_t* o = iavobj_get(id);
  if (!o) return 0;
  // The first decode object sets the read pointer only while the select word is non-zero, so
  // dsp_set_dec_obj_select has to be called before the object is bound. Starting at the buffer's
  // base makes the first count of consumed bytes right.
  if ((kind == IAV_VIDEO_DEC && dsp_ctl.dec_obj_select) || kind == IAV_VIDEO_DEC2) {
    dsp_dec_msg.h264_bits_fifo = o->bits_base;
    dsp_dec_msg.bits_fifo_length = o->bits_len;
  } else if (kind == IAV_PICTURE_DEC) {
    dsp_dec_msg.jpeg_bits_fifo = o->bits_base;
  } else if (kind == IAV_AAA_STAT) {
    // Both addresses start at the buffer's base, so the statistics getter has an address to return
    // before the DSP names its first block.
    dsp_enc_msg.aaa_data_fifo = o->bits_base;
    iav_state.prev_aaa_addr = o->bits_base;
    dsp_enc_msg.aaa_data_size = 0xa00;
  }
  return 0;
}

// The extra 1 is what lets iav_cmd_watchdog, counting down in fours, stop at exactly 1.
void iav_set_wd_period(int which, uint32_t ms) {
  if (which == 0)
    iav_state.wd_reload = static_cast<int32_t>(ms + 1);
  else if (which == 1)
    dsp_ctl.timer_mode_period = ms + 1;
}

void iav_set_wd_state(uint8_t state) {
  // Two moves are refused without notice: 0 to 3, and 2 to 1, which would repeat the passage that
  // dsp_isr_vdsp has already completed.
  if ((iav_state.wd_state == 0 && state == 3) || (iav_state.wd_state == 2 && state == 1)) return;
  iav_state.wd_state = state;
}

void iav_set_wd_timer_fast(uint8_t flag) { iav_state.wd_fast_timer = flag; }
void iav_set_event(FLGPTN bits) { set_flg(g_event_flag, bits); }

// Waits without a timeout until all the given bits are set together. The flag has TA_CLR, so the
// met wait clears its other bits too.
int iav_wait_event(FLGPTN bits) {
  FLGPTN got = 0;
  return wai_flg(g_event_flag, bits, TWF_ANDW, &got) == E_OK ? 0 : -1;
}

void iav_clear_counters() { counters_clear(); }
uint32_t iav_frame_irq_count() { return iav_state.vdsp_count + iav_state.dec_count; }

const char* dsp_op_mode_name(uint32_t mode) {
  static const char* const NAMES[] = {"ENCODE_MODE", "DECODE_MODE", "RESET_MODE", "UNKNOWN_MODE"};
  return mode < 4 ? NAMES[mode] : "UNKNOWN_MODE";
}

namespace {

// The tables are indexed by the value itself, so their order must follow the enumerators, and the
// counts given in the field lists must follow the tables' lengths.
const char* const ENC_OP_NAMES[] = {"STOP_V_ENC", "VIDEO_MODE", "SJPEG_MODE", "MJPEG_MODE",
                                    "FST3A_MODE", "RJPEG_MODE", "TIMER_MODE"};
const char* const ENC_STATE_NAMES[] = {"ENC_IDLE_STATE", "ENC_BUSY_STATE",      "ENC_PAUSE_STATE",  "ENC_FLUSH_STATE",
                                       "ENC_RJPEG_STOP", "ENC_RJPEG_RESUMABLE", "ENC_UNKNOWN_STATE"};
const char* const CAP_STATE_NAMES[] = {"CAP_IDLE_STATE", "CAP_BUSY_STATE"};
const char* const DEC_STATE_NAMES[] = {"DEC_IDLE_STATE",
                                       "DEC_H264DEC_STATE",
                                       "DEC_H264DEC_IDLE_STATE",
                                       "DEC_TRANSITION_1_TO_0_STATE",
                                       "DEC_TRANSITION_1_TO_2_STATE",
                                       "DEC_JPEGSTILL_STATE",
                                       "DEC_TRANSITION_5_TO_0",
                                       "DEC_MULTISCENE_STATE",
                                       "DEC_TRANSITION_7_TO_0_STATE",
                                       "DEC_UNKNOWN_STATE"};

// One line of the status dump: a field of a message copy by its offset, printed in hexadecimal, in
// decimal, or by the name its value has.
enum field_form : uint8_t { HEX32, DEC32, HEX8, HEX16, DEC16, NAMED8 };
struct status_field {
  const char* label;   // the name with its tabs and "= "
  uint16_t offset;
  field_form form;
  const char* const* names = nullptr;
  uint8_t name_count = 0;
};

#define ENC(f) static_cast<uint16_t>(offsetof(dsp_enc_msg_t, f))
#define DEC(f) static_cast<uint16_t>(offsetof(dsp_dec_msg_t, f))
// The form has to match the field's width: a 32-bit form on a one-byte field would print its
// neighbours as well.
const status_field ENC_FIELDS[] = {
    {"num_cmds \t\t= ", ENC(num_cmds), HEX32},
    {"aaa_data_fifo \t\t= ", ENC(aaa_data_fifo), HEX32},
    {"aaa_data_size \t\t= ", ENC(aaa_data_size), HEX32},
    {"h264_bits_fifo \t\t= ", ENC(h264_bits_fifo), HEX32},
    {"h264_bits_size \t\t= ", ENC(h264_bits_size), HEX32},
    {"jpeg_bits_fifo \t\t= ", ENC(jpeg_bits_fifo), HEX32},
    {"jpeg_bits_size \t\t= ", ENC(jpeg_bits_size), HEX32},
    {"raw_pic_addr \t\t= ", ENC(raw_pic_addr), HEX32},
    {"thumbnail_pic_y_addr \t= ", ENC(thumbnail_pic_y_addr), HEX32},
    {"thumbnail_pic_uv_addr \t= ", ENC(thumbnail_pic_uv_addr), HEX32},
    {"thumbnail_pic_y_pitch \t= ", ENC(thumbnail_pic_y_pitch), DEC32},
    {"encode_y_pic_addr \t= ", ENC(encode_y_pic_addr), HEX32},
    {"encode_uv_pic_addr \t= ", ENC(encode_uv_pic_addr), HEX32},
    {"encode_yuv_pitch \t= ", ENC(encode_yuv_pitch), DEC32},
    {"preview_y_pic_addr \t= ", ENC(preview_y_pic_addr), HEX32},
    {"preview_uv_pic_addr \t= ", ENC(preview_uv_pic_addr), HEX32},
    {"preview_yuv_pitch \t= ", ENC(preview_yuv_pitch), DEC32},
    {"total_pic_encoded_h264_mode = ", ENC(total_pic_encoded_h264_mode), HEX32},
    {"total_pic_encoded_jpeg_mode = ", ENC(total_pic_encoded_jpeg_mode), HEX32},
    {"total_thumbnail_encoded_jpeg_mode = ", ENC(total_thumbnail_encoded_jpeg_mode), HEX32},
    {"encode_op_mode \t\t= ", ENC(encode_op_mode), NAMED8, ENC_OP_NAMES, 7},
    {"pre_encode_op_mode \t= ", ENC(pre_encode_op_mode), NAMED8, ENC_OP_NAMES, 7},
    {"state \t\t\t= ", ENC(state), NAMED8, ENC_STATE_NAMES, 7},
    {"pre_state \t\t= ", ENC(pre_state), HEX8},
    {"capture_state \t\t= ", ENC(capture_state), NAMED8, CAP_STATE_NAMES, 2},
    {"h264_pic_counter \t= ", ENC(h264_pic_counter), HEX32},
    {"jpeg_pic_counter \t= ", ENC(jpeg_pic_counter), HEX32},
    {"thumb_pic_counter \t= ", ENC(thumb_pic_counter), HEX32},
    {"total_still_pic_counter = ", ENC(total_still_pic_counter), HEX32},
    {"over_thresh_flg \t= ", ENC(over_thresh_flg), HEX32},
    {"pts_value \t\t= ", ENC(pts_value), HEX32},
    {"error_code \t\t= ", ENC(error_code), HEX32},
    {"fade_in_out_gain \t= ", ENC(fade_in_out_gain), HEX32},
    {"raw_pic_pitch \t\t= ", ENC(raw_pic_pitch), DEC32},
    {"raw_pic_width \t\t= ", ENC(raw_pic_width), DEC32},
    {"raw_pic_height \t\t= ", ENC(raw_pic_height), DEC32},
};
const status_field DEC_FIELDS[] = {
    {"num_cmds \t\t= ", DEC(num_cmds), HEX32},
    {"latest_clock_counter \t= ", DEC(latest_clock_counter), HEX32},
    {"latest_pts \t\t= ", DEC(latest_pts), HEX32},
    {"jpeg_frame_count \t= ", DEC(jpeg_frame_count), HEX32},
    {"yuv422_y_addr \t\t= ", DEC(yuv422_y_addr), HEX32},
    {"yuv422_uv_addr \t\t= ", DEC(yuv422_uv_addr), HEX32},
    {"h264_bits_fifo \t\t= ", DEC(h264_bits_fifo), HEX32},
    {"jpeg_bits_fifo \t\t= ", DEC(jpeg_bits_fifo), DEC32},
    {"state \t\t\t= ", DEC(state), NAMED8, DEC_STATE_NAMES, 10},
    {"pre_state \t\t= ", DEC(pre_state), NAMED8, DEC_STATE_NAMES, 10},
    {"error_status \t\t= ", DEC(error_status), HEX32},
    {"total_error_count \t= ", DEC(total_error_count), HEX32},
    {"decode_count \t\t= ", DEC(decode_count), HEX32},
    {"decoded_pic_number \t= ", DEC(decoded_pic_number), HEX32},
    {"bits_fifo_length \t= ", DEC(bits_fifo_length), HEX32},
    {"jpeg_thumbnail_size \t= ", DEC(jpeg_thumbnail_size), DEC32},
    {"jpeg_rescale_pitch \t= ", DEC(jpeg_rescale_pitch), DEC32},
    {"jpeg_rescale_width \t= ", DEC(jpeg_rescale_width), DEC16},
    {"jpeg_rescale_height \t= ", DEC(jpeg_rescale_height), DEC16},
    {"jpeg_rescale_y_addr \t= ", DEC(jpeg_rescale_y_addr), HEX32},
    {"jpeg_rescale_uv_addr \t= ", DEC(jpeg_rescale_uv_addr), HEX32},
    {"jpeg_y_addr \t\t= ", DEC(jpeg_y_addr), HEX32},
    {"jpeg_uv_addr \t\t= ", DEC(jpeg_uv_addr), HEX32},
    {"jpeg_pitch \t\t= ", DEC(jpeg_pitch), DEC32},
    {"jpeg_width \t\t= ", DEC(jpeg_width), DEC32},
    {"jpeg_height \t\t= ", DEC(jpeg_height), DEC32},
    {"jpeg_capture_count \t= ", DEC(jpeg_capture_count), HEX32},
};
#undef ENC
#undef DEC

// Offsets are applied to a local copy of the message, so the same loop serves both structures. A
// named value past its table prints UNKNOWN, such as an operation mode of 7 with 7 names.
void print_fields(const char* title, const void* copy, const status_field* f, size_t n) {
  const uint8_t* base = static_cast<const uint8_t*>(copy);
  printk("%s", title);
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = base + f[i].offset;
    uint16_t h;
    memcpy(&h, p, 2);
    switch (f[i].form) {
      case HEX32: printk("%s0x%x", f[i].label, static_cast<unsigned>(dsp_get32(p))); break;
      case DEC32: printk("%s%d", f[i].label, static_cast<int>(dsp_get32(p))); break;
      case HEX8: printk("%s0x%x", f[i].label, static_cast<unsigned>(*p)); break;
      case HEX16: printk("%s0x%x", f[i].label, static_cast<unsigned>(h)); break;
      case DEC16: printk("%s%u", f[i].label, static_cast<unsigned>(h)); break;
      case NAMED8: printk("%s%s", f[i].label, *p < f[i].name_count ? f[i].names[*p] : "UNKNOWN"); break;
    }
  }
}

ID g_mw_event_flag;

}   // namespace

// In any mode but decode the encode copy is printed. The copy is made under the lock and printed
// after it, so the slow output does not hold interrupts off.
void iav_print_status() {
  if (dec()) {
    dsp_dec_msg_t d = locked(dsp_dec_msg);
    print_fields("DSP decode message: ", &d, DEC_FIELDS, sizeof DEC_FIELDS / sizeof DEC_FIELDS[0]);
    return;
  }
  dsp_enc_msg_t e = locked(dsp_enc_msg);
  print_fields("DSP encode message: ", &e, ENC_FIELDS, sizeof ENC_FIELDS / sizeof ENC_FIELDS[0]);
}

void dsp_print_dec_status() {
  if (!dec()) return;
  dsp_dec_msg_t d = locked(dsp_dec_msg);
  printk("Latest Clock Counter : 0x%X", static_cast<unsigned>(d.latest_clock_counter));
  printk("Latest Picture PTS : 0x%X", static_cast<unsigned>(d.latest_pts));
  printk("ERROR_STATUS : 0x%X", static_cast<unsigned>(d.error_status));
  printk("ERROR_COUNT : 0x%X", static_cast<unsigned>(d.total_error_count));
  printk("TOTAL_DECODED_PIC : %d", static_cast<int>(d.decoded_pic_number));
}

void iav_check_audio_dec_low() {
  int id = iav_bound_obj(IAV_AUDIO_DEC);
  const iav_sync_param_t& s = iav_sync[IAV_AUDIO_DEC];
  if (id <= 0 || s.mem_type != IAV_MEM_DESC || !s.mem_thres || s.mem_queue <= 0) return;
  const iav_obj_t* o = iavobj_get(id);
  if (!o) return;
  // Short of data: the frames left to the decoder (its filled descriptors) at or below the
  // threshold; the notice carries the free ones, room for as many frames.
  int filled = iavobj_check_avail_desc(id);
  if (filled < 0) return;
  uint32_t free_desc = o->total_desc > static_cast<uint32_t>(filled) ? o->total_desc - filled : 0;
  // The i-form of the send is the one for interrupt context. With 64 descriptors, 4 of them filled
  // and a threshold of 8, the notice goes out and carries 60.
  if (static_cast<uint32_t>(filled) <= s.mem_thres) ipsnd_mqueue(s.mem_queue, AUDIO_DECODE_DATA_LOW, free_desc, 0);
}

void iav_build_info(const char** text, uint32_t* version, uint32_t* time) {
  if (text) *text = IAV_BUILD_TEXT;
  if (version) *version = IAV_BUILD_VERSION;
  if (time) *time = build_info_stamp(build_info_name(0));
}

void iav_set_mw_event_flag(ID flag) { g_mw_event_flag = flag; }

int mw_set_event_bit(uint32_t n) {
  // Bits run from 0 to 31; a larger shift would be undefined for a 32-bit pattern. With no flag
  // registered the call fails.
  if (g_mw_event_flag <= 0 || n > 31) return -1;
  return set_flg(g_mw_event_flag, FLGPTN{1} << n) == E_OK ? 0 : -1;
}

// Ends the video stream from the CPU's side, without waiting for the DSP's idle message.
void iav_detect_enc_busy() {
  printk("detect ENC_BUSY_STATE");
  int vid = iav_bound_obj(IAV_VIDEO_ENC);
  const iav_obj_t* o = iavobj_get(vid);
  if (o && o->desc_len) {
    loc_cpu();
    uint32_t d = o->desc_wp >= o->desc_limit ? o->desc_base : o->desc_wp + 1;
    uint8_t* p = static_cast<uint8_t*>(dram_ptr(d));
    // Keeps the descriptor's type byte and replaces the size above it with the end size. Under the
    // lock, the address word and this one change together, and only then is the descriptor
    // counted.
    uint32_t w3 = (dsp_get32(p + 12) & 0xffu) | (BITS_INFO_EOS_SIZE << 8);
    uint32_t start = DSP_NO_ADDR;
    memcpy(p + 8, &start, 4);
    memcpy(p + 12, &w3, 4);
    unl_cpu();
    iavobj_dsp_frame_done(vid);
  }
  loc_cpu();
  // With pre_state at 0, the next idle message does not close the stream a second time, and with
  // the total at 0 the next count is measured from the start. The end notice is posted after this,
  // so its receiver finds the stream already closed.
  dsp_enc_msg.h264_pic_counter = 0;
  dsp_enc_msg.total_pic_encoded_h264_mode = 0;
  dsp_enc_msg.pre_state = 0;
  iav_state.enc_started = 0;
  dsp_ctl.enc_pause_pts = 0xffffffffu;
  unl_cpu();
  post(iav_sync[IAV_VIDEO_ENC].frame_queue, VIDEO_DATA_READY, 0xffff);
}
