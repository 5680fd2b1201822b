// The slow shutter (img_slowshutter.cpp): the sensor's frame rate lowered or raised in fixed steps
// (60/30/15/8/4 and 50/25/12/6/3 frames a second) over six frames, the recorder told the divider so
// that its encoder keeps the stream's time base, the exposure traded at the frame the new rate
// applies: the shutter to the longest time the new rate allows, the gain down by as much.
#pragma once

#include <cstdint>

struct img_slowshutter_req_t {
  uint8_t active, mode, target_fps, current_fps, divider, start, in_progress, gain_pending, kept_fps, ready;
  uint16_t gain;
  uint32_t start_vsync;
};
struct img_slowshutter_state_t {
  uint8_t fps, gain_steps, sensor_mode, frame_length_changes;
  uint16_t frame, frames_needed, apply_frame;
  int16_t shutter_delta;
  uint8_t sensor_type;   // the sensor's type byte, taken with its mode
};
extern img_slowshutter_req_t img_slowshutter_req;
extern img_slowshutter_state_t img_slowshutter_state;

constexpr uint16_t IMG_SLOWSHUTTER_END_FRAME = 6;

// 0 started, 1 nothing to do or kept for the end of the change running, -1 refused (sensor modes 8
// and 9, a rate without a step from the sensor's native rate: the running rate is kept).
int img_set_slowshutter(uint8_t mode, uint8_t fps);
// The records at the sensor's current rate (divider 1).
void img_init_slowshutter();
// Once a frame from the per-frame application.
void img_slowshutter_step();
// {target fps, in progress, ready, 0, frame (u16), frames needed}.
int img_get_slowshutter_state(uint8_t out[7]);
