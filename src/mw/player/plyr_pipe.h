// The frame the still pipes (photo, sound, thumbnail) share around their own work: the one context
// init takes, the ready lines, the state operation and its transitions between IDLE and the pipe's
// active state, the display's notices, the colour set-up command and the requests that come as
// blocks of the message pool.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "plyr.h"
#include "plyr_video.h"
#include "src/mw/format/fmt.h"

// The pipe's one context: false (and the line logged) when an earlier init took it.
bool plyr_pipe_claim(bool* taken, const char* kind);
// The pipe's ready lines (the demux manager's too when it has a demux half) and its lock bits given.
void plyr_pipe_ready(const char* kind, bool demux_half, FLGPTN locks);
int32_t plyr_pipe_zero(int32_t handle);       // enable and disable: 0
int32_t plyr_pipe_reserved(int32_t handle);   // -1

// A transition between IDLE and the pipe's active state: its own word `go` enters it, PLYR_GO_IDLE
// leaves it; each does the pipe's part (enter, leave) first. Another pair is refused with the pipe's
// line. Done, the state and its sub-state (active_sub, or 0 in IDLE; under the lock bit) are set.
// The application is told the state unless the argument asks quiet (the other words carry none).
struct plyr_transit_t {
  mw_cmd_t go;
  uint8_t active;
  int32_t active_sub;
  FLGPTN lock;
  const char* kind;          // "photo": plyr_photo_stm_..._transit_to()
  const char* active_name;   // "play" or "multi"
};
void plyr_transit(const plyr_transit_t& t, mw_cmd_t word, uintptr_t arg, uint8_t* state, int32_t* sub_state,
                  void (*enter)(void*), void (*leave)(void*), void* ctx);

// The pipe's state operation, in the flow-control task under the display lock: transitions to
// transit, the rest to queued without their flags.
template <typename C>
int32_t plyr_pipe_state(C* c, mw_cmd_t cmd, uintptr_t arg, void (*transit)(mw_cmd_t, uintptr_t, C*),
                        void (*queued)(mw_cmd_t, uintptr_t, C*)) {
  plyr_wait_event(PLYR_EV_DISPLAY_LOCK);
  if (cmd & PLYR_CLASS_TRANSIT)
    transit(cmd, arg, c);
  else
    queued(cmd & ~PLYR_FLAGS, arg, c);
  plyr_set_event(PLYR_EV_DISPLAY_LOCK);
  return 0;
}

// The display's notices queued to a pipe: a channel configured (its settle), a reset's step back
// (0xC000040F) and a layer done (0xC0000410 with the channel: the pipe is no longer busy). taken:
// the word was one of them; changed: the pipe then looks at the change, on `channel` (the layer's,
// or the caller's fallback for a reset).
struct plyr_notice_t {
  bool taken, changed;
  int channel;
};
plyr_notice_t plyr_vout_notice(mw_cmd_t word, uintptr_t arg, int32_t player_id, int32_t* resets, int32_t* busy,
                               int reset_channel);

// 0xC0000215 {reset, nine coefficients and the three offsets}: the pipe's colour set-up words, back
// to `init` when reset is set.
int32_t plyr_csc_cmd(uintptr_t arg, const int32_t init[12], int32_t csc[12]);

// A request that came as a block of the message pool: copied out and the block given back; false
// when the word names no block.
template <typename R>
bool plyr_take_block(uintptr_t arg, R* out) {
  static_assert(std::is_trivially_copyable_v<R>);
  void* b = plyr_block_at(arg);
  if (!b) return false;
  memcpy(static_cast<void*>(out), b, sizeof(R));
  plyr_block_rel(b);
  return true;
}

// The demux manager asked for a step of the pipe's player, and the step's end waited for.
void plyr_demux_ask(int32_t player_id, uint32_t code, uint32_t word);
// The pipe's demux generation moved on under the demux lock (steps asked before it are stale), then
// a tick for the demux manager.
void plyr_demux_next(uint32_t* gen);
// A block of the message pool {name, word} for the demux manager: its word, or 0 without a block.
uint32_t plyr_name_block(const char16_t* name, uint32_t word);
// The IAV object's bits area as the demuxers take it.
fmt_iav_ref plyr_object_ref(int32_t obj);
// The channels' enables (the display asked for each enabled channel's information).
void plyr_read_enables(int16_t on[2]);
// The JPEG decode set-up of the object on the black background, with the cross-fade given.
void plyr_jpeg_decode_setup(int32_t obj, uint32_t fade_start, uint32_t fade_step, uint32_t fade_frames);

// The demux step of a pipe's image request (a block {name, op}): the picture read as
// plyr_demux_image reads it, its lines named for the pipe.
void plyr_demux_image_req(uintptr_t arg, const char* kind, int count, const int32_t* formats,
                          const mw_stream_ops_t* stream);
