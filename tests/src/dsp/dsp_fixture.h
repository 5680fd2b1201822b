// The DSP interface on a board with the chip's models and the DSP model: a kernel with the firmware's
// interrupt entry and tick, the memory map and pools, the message queues, the DSP interface started
// (iav_init) and, unless asked otherwise, the microcode images in place and the DSP booted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "kernel.h"

struct dsp_fixture_options {
  bool place_ucode = true;     // the three images at their addresses, the loader marked done
  int corrupt_image = -1;      // 0-2: flip a byte of that image after placing it
  bool start_loader = false;   // run ucld_init instead of marking the loader done
  bool boot = true;
  int mode = 0;
  bool debug_print = false;
  bool drivers = false;   // every driver started (the sensor needs I2C and GPIO), not only the interrupts
};

// Boots the board; 'body' runs in the first task (priority 10) after the set-up.
void dsp_fixture_boot(void (*body)(VP_INT), const dsp_fixture_options& opt = dsp_fixture_options());
// The three microcode images at their DRAM addresses, as the loader leaves them; corrupt_kind 0-2 flips
// a byte of that image. For fixtures that start the DSP interface themselves.
void dsp_fixture_place_images(int corrupt_kind = -1);
std::vector<std::string> dsp_prints_with(const std::string& part);
// The output of a host command (ffprobe, ffmpeg, djpeg), stdout only.
std::string dsp_run_tool(const std::string& cmd);
// The test program's scratch directory (removed when it ends), and a new file name in it ending in ext.
std::string dsp_scratch();
std::string dsp_temp_path(const char* ext);
// In the body: the sensor streaming in a mode and the DSP following it, its pictures at w x h.
void dsp_start_sensor(int sensor_mode, uint16_t rate_code, uint16_t w, uint16_t h);
bool dsp_printed(const std::string& text);
// Every message waiting in a message queue of the system core, oldest first (the queue is emptied).
struct dsp_mq_msg {
  uint32_t code, p1, p2;
};
std::vector<dsp_mq_msg> dsp_drain_mqueue(int q);

// The scene's clock in the encoded pictures: the row that crosses it and the chart's u at the row's
// first and last pixel, from the capture window on the sensor's array scaled to the encoded size.
// Taken while the board runs, with the sensor in the mode the pictures were encoded from.
struct dsp_clock_place {
  uint32_t row = ~0u;
  double u_first = 0, u_last = 0;
};
dsp_clock_place dsp_find_clock(uint32_t w, uint32_t h);
// The time (ms) the clock shows in one decoded 8-bit grey picture of width w; false when unreadable.
bool dsp_read_clock(const uint8_t* gray, uint32_t w, const dsp_clock_place& c, uint32_t* ms);

// The access units of an Annex B stream whose units each start with a delimiter (x264's aud=1).
std::vector<std::vector<uint8_t>> dsp_split_access_units(const std::vector<uint8_t>& stream);
