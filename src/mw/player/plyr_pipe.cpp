// The frame the still pipes share (see plyr_pipe.h).
#include "plyr_pipe.h"

#include <cstdio>

#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

namespace {

// Carries a still pipe through its fixed steps, while the pipe's own work comes in as callbacks,
// tables and pointers to its fields. A pipe is claimed once, announces itself and gives its lock
// bits, then moves between IDLE and its active state on command words. Requests for the demux
// manager travel as two-word pool blocks, built on one side and copied out on the other. The
// caller owns the state, counters and generation, so nothing is kept here between calls.
constexpr uint32_t TRANSIT_QUIET = 0x80000;
constexpr uint32_t APP_TELL = 0xB0000093;

}   // namespace

bool plyr_pipe_claim(bool* taken, const char* kind) {
  if (*taken) {
    printk("mw_plyr_%s_init(): max pipe num exercising", kind);
    return false;
  }
  *taken = true;
  return true;
}

void plyr_pipe_ready(const char* kind, bool demux_half, FLGPTN locks) {
  printk("Player %s pipeline controller ready", kind);
  printk("Playback %s manager ready", kind);
  if (demux_half) printk("DeMux manager ready");
  plyr_set_event(locks);
}

int32_t plyr_pipe_zero(int32_t) { return 0; }
int32_t plyr_pipe_reserved(int32_t) { return -1; }

void plyr_transit(const plyr_transit_t& t, mw_cmd_t word, uintptr_t arg, uint8_t* state, int32_t* sub_state,
                  void (*enter)(void*), void (*leave)(void*), void* ctx) {
  // The flag bits are stripped first, since the word with them still on would not match t.go. Any
  // word other than go then counts as a move to IDLE.
  uint32_t w = word & ~PLYR_FLAGS;
  uint8_t target = w == t.go ? t.active : static_cast<uint8_t>(PLYR_IDLE);
  // Only the two transition words carry an argument, so a stray bit 0x80000 in another word cannot
  // silence the report below.
  if (w != t.go && w != PLYR_GO_IDLE) arg = 0;
  bool done = false;
  if (*state == PLYR_IDLE && target == t.active) {
    if (enter) enter(ctx);
    done = true;
  } else if (*state == t.active && target == PLYR_IDLE) {
    if (leave) leave(ctx);
    done = true;
  } else if (*state != target) {
    if (*state == PLYR_IDLE)
      printk("plyr_%s_stm_idle_transit_to(): Cannot do idle to %d", t.kind, target);
    else
      printk("plyr_%s_stm_%s_transit_to(): Cannot do %s to %d", t.kind, t.active_name, t.active_name, target);
  }
  // The state is written after enter or leave has run, so both callbacks still find the old one in
  // *state.
  if (done) {
    *state = target;
    plyr_locked_write(t.lock, sub_state, target == t.active ? t.active_sub : 0);
  }
  // Sent even when nothing changed or the move was refused; the application then hears the state
  // that still stands.
  if (!(arg & TRANSIT_QUIET)) QMP_system_cmd(APP_TELL, *state, 0);
}

plyr_notice_t plyr_vout_notice(mw_cmd_t word, uintptr_t arg, int32_t player_id, int32_t* resets, int32_t* busy,
                               int reset_channel) {
  switch (word) {
    case PLYR_VOUT_CONFIGURED: plyr_vout_settle(player_id, busy); return {true, false, 0};
    case 0xC000040F:
      // The count stops at zero, so a notice without a pending reset does not drive it negative.
      if (*resets > 0) (*resets)--;
      return {true, true, reset_channel};
    case PLYR_VOUT_LAYER_DONE:
      *busy = 0;
      if (*resets > 0) (*resets)--;
      return {true, true, static_cast<int>(arg)};
    default: return {false, false, 0};
  }
}

int32_t plyr_csc_cmd(uintptr_t arg, const int32_t init[12], int32_t csc[12]) {
  auto* w = reinterpret_cast<const int32_t*>(arg);
  if (!w) return -1;
  // A non-zero first word makes the other twelve irrelevant; with zero there, the request must be
  // 13 words long.
  memcpy(csc, w[0] ? init : w + 1, 12 * sizeof(int32_t));
  return 0;
}

void plyr_demux_ask(int32_t player_id, uint32_t code, uint32_t word) {
  // The old done bit is cleared before the post: left set, it would end the wait at once, and
  // cleared later, it could wipe out the answer.
  clr_flg(G_player.flag, ~PLYR_EV_DEMUX_DONE);
  plyr_dmgr_post(code, static_cast<uint32_t>(player_id), word);
  plyr_wait_event(PLYR_EV_DEMUX_DONE);
}

void plyr_demux_next(uint32_t* gen) {
  plyr_wait_event(PLYR_EV_DEMUX_LOCK);
  (*gen)++;
  plyr_set_event(PLYR_EV_DEMUX_LOCK);
  // The delay follows the release of the lock, so a task waiting for it can run meanwhile.
  dly_tsk(17);
}

uint32_t plyr_name_block(const char16_t* name, uint32_t word) {
  auto* b = static_cast<uintptr_t*>(static_cast<void*>(plyr_block_get(2 * sizeof(uintptr_t))));
  if (!b) return 0;
  // Only the pointer goes into the block, so the name must stay in place until the demux step has
  // read it.
  b[0] = reinterpret_cast<uintptr_t>(name);
  b[1] = word;
  return plyr_word_of(b);
}

fmt_iav_ref plyr_object_ref(int32_t obj) {
  // The end passed on is one past the limit: base 0x1000 and limit 0x1FFF give 0x1000 and 0x2000.
  return {obj, static_cast<uint32_t>(iavobj_get_bits_base(obj)), static_cast<uint32_t>(iavobj_get_bits_limit(obj)) + 1};
}

void plyr_read_enables(int16_t on[2]) {
  for (int ch = 0; ch < 2; ch++) {
    on[ch] = plyr_channel_on(ch) ? 1 : 0;
    if (on[ch]) mw_display_func(0xB7000020, static_cast<uintptr_t>(ch), 0);
  }
}

void plyr_jpeg_decode_setup(int32_t obj, uint32_t fade_start, uint32_t fade_step, uint32_t fade_frames) {
  jpeg_decode_setup_req s{};
  s.obj_id = obj;
  s.cross_fade_alpha_start = fade_start;
  s.cross_fade_alpha_step = fade_step;
  s.cross_fade_total_frames = fade_frames;
  s.background_y = 0x10;
  s.background_cb = s.background_cr = 0x80;
  set_jpeg_decode_setup(&s);
}

void plyr_demux_image_req(uintptr_t arg, const char* kind, int count, const int32_t* formats,
                          const mw_stream_ops_t* stream) {
  uintptr_t b[2];
  if (!plyr_take_block(arg, &b)) return;
  char lines[4][96];
  snprintf(lines[0], sizeof lines[0], "plyr_%s_demux_handler: Can not get registered format", kind);
  snprintf(lines[1], sizeof lines[1], "plyr_%s_demux_handler(): exifdemux_func->open() fail.", kind);
  snprintf(lines[2], sizeof lines[2], "plyr_%s_demux_handler(): exifdemux_func->process() fail.", kind);
  snprintf(lines[3], sizeof lines[3], "plyr_%s_demux_handler(): exifdemux_func->close() fail.", kind);
  // The order is fixed: format, open, process, close. The texts live on this stack frame and last
  // only for the call below.
  const char* const msgs[4] = {lines[0], lines[1], lines[2], lines[3]};
  plyr_demux_image(reinterpret_cast<const char16_t*>(b[0]), count, formats, stream, static_cast<uint32_t>(b[1]), msgs);
}
