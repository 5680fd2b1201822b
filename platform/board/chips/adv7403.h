// The ADV7403 video decoder on I2C bus 0 at 0x42/0x43 (8-bit register index and values), with a
// composite source behind it: NTSC, PAL or nothing, switched by the event verb "cvbs".
//
// Register 0x0e bit 5 maps the second register map over 0x40-0x4c: interrupt status 1 at 0x42 (bit 0
// composite locked, bit 1 composite unlocked, bit 2 and bit 4 input locked, bit 3 input unlocked;
// sticky until written 1 to the clear register 0x43; 0x44 is its mask), the raw status at 0x49 (bits
// 0-2: 7 while a composite signal is locked, else 0) and storage for the rest. In the main map, status
// 1 at 0x10 reads bits 0 (input locked) and 2 (colour subcarrier locked) while a source is locked, and
// bits 4-6 the standard found (0 NTSC-M, 4 PAL-BGHID). A source is locked a short while after it
// appears or after the decoder is reset (0x0f bit 7). The component measurement registers (0xb1-0xb4,
// 0xca-0xcb) read as invalid until a component source is plugged (the event verb "ypbpr 480p|720p|1080i|
// none", or a test's measurement): a plugged one reads its standard's block length, sync length, lines
// per field and a 59.94-Hz rate count, and its plugging and unplugging raise the input-lock interrupts
// (bits 4 and 3).
//
// While locked the decoder sends BT.656 fields to the video-input block: 1440 bytes (720 pixels) of
// active video per line, 263 and 262 lines per field for NTSC (59.94 fields a second), 313 and 312 for
// PAL (50), the picture from line 12 of each field. While a component source is plugged and register
// 0x05 bit 0 selects the component processor (the driver's component tables set it), that source
// goes out instead, on the 16-bit bus (a pixel a clock, whole lines with their blanking): 480p as
// 858 x 525 at 27 MHz, the picture at clock 52 of line 32; 720p as 1650 x 750 at 74.25 / 1.001 MHz,
// at 220 of line 22; 1080i as fields of 563 and 562 lines of 2200, 540 lines each from 188 of line
// 20. Each is 59.94 frames (or fields) a second. The picture is the scene's chart.
#pragma once

#include <cstdint>

#include "sim.h"

constexpr int ADV7403_I2C_BUS = 0;
constexpr uint8_t ADV7403_I2C_ADDR7 = 0x21;   // 0x42 / 0x43
constexpr sim_time_t ADV7403_LOCK_TIME = 60 * SIM_MS;
constexpr uint32_t ADV7403_FIRST_ACTIVE_LINE = 12;

enum adv7403_source { ADV7403_SOURCE_NONE = 0, ADV7403_SOURCE_NTSC = 1, ADV7403_SOURCE_PAL = 2 };
enum adv7403_component {
  ADV7403_COMPONENT_NONE = 0,
  ADV7403_COMPONENT_480P,
  ADV7403_COMPONENT_720P,
  ADV7403_COMPONENT_1080I
};

// Needs the I2C and video-input models attached first. Registers the event verb "cvbs".
void adv7403_attach();
void adv7403_register_verbs();

// Test interface.
void adv7403_model_set_source(adv7403_source s);
adv7403_source adv7403_model_source();
bool adv7403_model_locked();
uint8_t adv7403_model_reg(int map, uint8_t reg);
// What the raw status register 0x49 reads from now on (-1: the model's own value).
void adv7403_model_force_raw_status(int value);
// A component measurement as the chip would report it: block length in 28.636 MHz clocks, vertical
// sync length and lines per field, and the frame-rate count of 0xca-0xcb (0: none).
void adv7403_model_set_measurement(uint16_t block, uint8_t sync, uint16_t lines, uint16_t rate_count);
uint64_t adv7403_model_fields();
// The component source behind the decoder (the verb "ypbpr").
void adv7403_model_set_component(adv7403_component c);
