// The OV5653 image sensor: a 2592 x 1944 Bayer array behind a register file on I2C bus 0 at 0x6c/0x6d
// (16-bit register index, 8-bit values, auto-increment), power-down on GPIO 23 (high powers down),
// reset on GPIO 10 (low resets), frame start on GPIO 70 (falling edge at each frame start).
//
// Timing: the frame takes HTS x (VTS + the extra lines of 0x350c-0x350d) / (4 x the sensor clock the
// clock controller gives), HTS in 0x380c-0x380d and VTS in 0x380e-0x380f; a line takes HTS / (4 x the
// clock). The sensor streams while it is powered, out of reset, out of software standby (0x3008 bit 6)
// and clocked.
//
// What a frame shows: the array window of HW x VH pixels (0x3804-0x3807), centred on the array and
// moved from the centre by the start registers (0x3800-0x3803, signed), delivered as HO x VO pixels
// (0x3808-0x380b; the scaler, 0x5901 bit 2, halves the width), flipped by 0x3818 bit 5 (the colour order then changes
// from BGGR to GRBG) and mirrored by bit 6 (the sensor moves its window by a column, so the order stays). The exposure
// is 0x3500-0x3502 in sixteenths of a line (whole lines count; at most the frame length); the analog gain is the 9-bit
// value of 0x350a bit 0 and 0x350b: each of bits 4-8 doubles it, bits 0-3 add sixteenths. In binned readouts (0x3621
// bit 7) two more bits double it: 0x3621 bit 6 clear, and 0x3613 bit 7 set. With 0x3406 bit 0 set the white-balance
// gains 0x3400-0x3405 (0x400 = 1) scale red, green and blue.
//
// Register group 0 (0x3212): 0x00 starts recording writes into the group, 0x10 ends it, 0xa0 launches
// it; a launched group is applied at the next frame start (at once while the sensor does not stream).
// Latency, as on sensors of this kind: the registers in force at a frame start set that frame's gain,
// and the exposure of the frame after it (the next frame's rows start integrating during this one). So
// an exposure written during frame N is seen in frame N + 2, a gain in frame N + 1.
#pragma once

#include <cstdint>
#include <vector>

#include "sim.h"

constexpr int OV5653_I2C_BUS = 0;
constexpr uint8_t OV5653_I2C_ADDR7 = 0x36;   // 0x6c / 0x6d
constexpr int OV5653_PWDN_GPIO = 23;
constexpr int OV5653_RESET_GPIO = 10;
constexpr int OV5653_VSYNC_GPIO = 70;
constexpr uint32_t OV5653_ARRAY_WIDTH = 2592, OV5653_ARRAY_HEIGHT = 1944;
constexpr uint32_t OV5653_BLACK_LEVEL = 16;   // of 1023

// Needs the I2C, GPIO, clock controller and video-input models attached first.
void ov5653_attach();

// Test interface.
uint8_t ov5653_model_reg(uint16_t reg);
void ov5653_model_set_chip_id(uint16_t id);   // what 0x300a-0x300b read (0x5651 on the board)
bool ov5653_model_streaming();
uint64_t ov5653_model_frames();   // frame starts since power-on
// What the latest frame start put in force.
struct ov5653_frame_info {
  uint32_t seq;
  sim_time_t start;
  sim_time_t period;   // to the next frame start
  uint32_t hts, vts, extra_lines;
  uint32_t exposure_lines;   // in force for this frame (the registers of the frame start before)
  double gain;               // analog gain of this frame, binning bits included
  uint32_t width, height;
  bool flip, mirror;
};
ov5653_frame_info ov5653_model_frame();
// A line for each frame start from now on, written to the file at 'path' (none for an empty path):
// "start-seconds seq exposure-lines line-seconds analog-gain", the frame's own exposure and gain as
// ov5653_model_frame gives them. False when the file cannot be written.
bool ov5653_model_set_frame_log(const char* path);

// Defective pixels, in array coordinates: hot ones deliver full scale, dead ones black. The event verb
// "sensor defects N" sets N of them from the board's seed; none at power-on.
struct ov5653_defect {
  uint32_t x, y;
  bool hot;
};
void ov5653_model_set_defects(uint32_t n, uint64_t seed);
const std::vector<ov5653_defect>& ov5653_model_defects();
// The black level (of 1023) a frame of analog gain 'gain' delivers: OV5653_BLACK_LEVEL, plus the
// "sensor black_slope N" levels for every whole 6 dB of gain.
uint32_t ov5653_model_black_level(double gain);
