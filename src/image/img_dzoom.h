// The digital zoom: a table of zoom steps from the sensor driver (a crop of the sensor readout each,
// some with a readout of their own) walked by a four-stage pipeline, one stage per part of the
// hardware: 1 the sensor's crop and the recorder's preview, 2 a stage that only keeps the pace, 3 the
// video input's capture window (and the sensor window when the readout changes), 4 the sensor mode.
// The Digital Zoom task advances the stages once a frame, one frame apart; the 3A is held off during
// the move and comes back three frames after it.
#pragma once

#include <cstdint>

#include "src/drivers/vin/ov5653.h"

#pragma pack(push, 1)
// What 0xB60008A3 takes (8 bytes): direction 0 in, 1 out (others keep the step), speed 1-5 (other
// values the middle speed), the steps to move from the current one.
struct img_dzoom_req_t {
  uint8_t direction;
  uint8_t spare;
  uint16_t speed;
  uint32_t steps;
};
// What 0xB60008A5 answers: a zoom request is being worked on, the zoom is moving, the first stage's
// step.
struct img_dzoom_status_t {
  uint8_t request_active;
  uint8_t busy;
  uint16_t stage1_step;
};
// What 0xB60008A2 answers: the steps of the table in use and its last step's ratio x 1000.
struct img_dzoom_words_t {
  uint16_t total_steps;
  uint16_t max_ratio;
};
#pragma pack(pop)
static_assert(sizeof(img_dzoom_req_t) == 8 && sizeof(img_dzoom_status_t) == 4 && sizeof(img_dzoom_words_t) == 4);

constexpr int IMG_DZOOM_STAGES = 4;
enum img_dzoom_stage_state : uint8_t { DZ_STAGE_IDLE = 0, DZ_STAGE_RUNNING = 1, DZ_STAGE_DONE = 2 };

struct img_dzoom_stage_t {
  uint8_t state;
  int16_t step;
  uint8_t prev_change, change, delay;
};

struct img_dzoom_ctrl_t {
  uint8_t active, in_progress, direction;
  uint16_t increment;
  uint8_t request_active;
  int16_t current, target;
  uint16_t frame_counter;
  img_dzoom_stage_t stage[IMG_DZOOM_STAGES];
  int8_t running[IMG_DZOOM_STAGES];   // the stage in each slot, -1 for an empty slot
  uint8_t busy;
};
extern img_dzoom_ctrl_t img_dzoom_ctrl;

struct img_dzoom_state_t {
  uint8_t first_step, reinit_zoom_out, sync_requested, reinit_done, last_steps;
  uint8_t sensor_type;
  uint8_t exponent0;                   // binning exponent of step 0
  uint16_t binning_factor;             // 2^(exponent of step 0 - exponent of the step a zoom started from)
  uint8_t pattern;                     // the kernel's Bayer pattern (the current step's)
  int16_t done_flag;                   // bit 0: the zoom done
  const sensor_readout_entry* table;   // the video (or still) table of the source
  uint16_t step_count, min_step, max_step;
  img_dzoom_words_t words;
  uint8_t completion_start, speed_index;
  uint32_t end_frame;   // the zoom task's frame at which the move ended
  uint32_t frame;       // frames the zoom task has counted
};
extern img_dzoom_state_t img_dzoom_state;

// The delay (frames) a stage waits after a move, by the speed index and whether the readout mode
// changed at the previous and at this move.
uint8_t img_dzoom_delay(uint8_t speed_index, bool previous_change, bool change);

// Caller's task: -1 in a slow-shutter change, in a capture, within 6 frames of a mode switch, or
// without room in the request pool; else the request is posted to the Image Manager.
int img_dzoom_post_request(const img_dzoom_req_t* req);
// Image Manager: a request (ignored while a zoom is busy), the synchronisation (the target cut to
// where stage 1 has got), the sensor re-initialisation.
void img_dzoom_request(const img_dzoom_req_t* req);
void img_dzoom_sync();
void img_dzoom_reinit_sensor();
// Caller's task (0xB60008A4): the synchronisation posted, then waited for while a zoom is busy.
int img_dzoom_stop();
// Digital Zoom task, once a frame, in this order.
void img_dzoom_frame_step();
void img_dzoom_check_done();
// The records cleared, the zoom-done flag made (at the Image Manager's start, before a sensor runs);
// img_dzoom_init also reads the sensor's status and zoom tables.
void img_dzoom_clear();
void img_dzoom_init();
// At a video-source selection: the source's table and the Bayer pattern of its current step.
void img_dzoom_setup();
void img_dzoom_aaa_switch(int on);
int img_dzoom_get_status(img_dzoom_status_t* out);
int img_dzoom_get_words(img_dzoom_words_t* out);
// The zoom ratio x 1000 of the current step against step 0; -1 (nothing written) when the two steps'
// binning differ or is above 1, or without a table.
int img_dzoom_get_ratio(uint32_t* out);
// The AE/AWB statistics window fitted to an active window of w x h out of the source's W x H.
int img_rescale_aaa_windows(uint16_t w, uint16_t h, uint16_t full_w, uint16_t full_h);
