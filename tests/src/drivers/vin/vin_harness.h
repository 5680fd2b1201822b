// Runs a body as the first task on the drivers stage with the chip models, and collects what the
// video-input block hands on: each frame record, with the sensor model's frame information of its
// frame start.
#pragma once

#include <cstdint>
#include <vector>

#include "../periph/periph_harness.h"
#include "chips/ov5653.h"
#include "soc/vin.h"

struct vin_capture {
  vin_frame frame;
  ov5653_frame_info sensor;   // as the frame start put it in force
};

// Boots, runs body in the task until it returns, then the board for run_ms more of simulated time.
void vin_run(void (*body)(), uint64_t run_ms);
// Every frame the block handed on so far.
const std::vector<vin_capture>& vin_captured();
// Starts and ends of frames the block accepted (on_start), in simulated time.
const std::vector<sim_time_t>& vin_frame_starts();

// Host helpers on a captured sensor frame.
std::vector<uint16_t> vin_render(const vin_frame& f);
// Mean of the samples above the black level, over the frame but the rows of the moving bar and the
// clock (the parts of the chart that change from frame to frame).
double vin_mean_level(const vin_frame& f);
// The clock read back from the picture: the time of the frame in milliseconds; false when unreadable.
bool vin_read_clock(const vin_frame& f, uint32_t* ms);
