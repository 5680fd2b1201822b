// How the board was created (board.h creates it): what the models read of it.
#pragma once

#include <cstdint>
#include <string>

constexpr int BOARD_HOST_CPU_AUTO = -1;
constexpr int BOARD_HOST_CPU_ANY = -2;
// The chip's delay of a frame's 3A statistics, in frames (dsp_aaa.cpp checks it against the DSP's).
constexpr uint8_t BOARD_AAA_DELAY_FRAMES = 2;

struct board_config {
  std::string dir;         // board directory (persistent state); empty: nothing persists
  bool realtime = false;   // pace the clock to the wall clock
  uint64_t seed = 1;
  bool debug_print = false;   // echo captured debug prints on stderr
  bool bare = false;          // no chip models: only DRAM, the bus and the clock (unit tests)
  // The host processor every thread of the board runs on (only one runs at a time, and a hand-off
  // between threads on one processor is the cheapest): BOARD_HOST_CPU_AUTO takes one of those the
  // process may use that no other process's board holds, so that boards started side by side (parallel
  // tests) spread over the processors (by process id when all are held); BOARD_HOST_CPU_ANY leaves the
  // threads where the host puts them.
  int host_cpu = BOARD_HOST_CPU_AUTO;
  // Host threads the models may compute on at once (the DSP's picture pass and encoder), bound to as
  // many processors from host_cpu's on; 0: up to four. Changes host time only, never a result.
  int dsp_threads = 0;
  // The boot-source straps: boot from the card in the socket instead of the NAND.
  bool boot_from_card = false;
  // The lens: 0 the fixed lens; a lens kind: the motorised lens module of that kind (chips/lens_motor.h).
  uint8_t lens_motor_kind = 0;
  // Frames between a picture and the message that delivers its 3A statistics (platform/dsp/dsp_aaa.h):
  // the chip's 2 (BOARD_AAA_DELAY_FRAMES); 0 delivers a frame's statistics with its own message.
  uint8_t aaa_delay_frames = BOARD_AAA_DELAY_FRAMES;
  // The image stabiliser the board is configured for: BOARD_STAB_NONE (the camera as built), or
  // BOARD_STAB_DIS (digital stabilisation on the DSP's motion estimate, no gyro fitted), or
  // BOARD_STAB_EIS (a two-axis gyro on the ADC, chips/gyro.h). Straps 13 (a stabiliser) and 14 (a gyro
  // fitted) tell the firmware.
  uint8_t stabiliser = 0;
  // The board's id as its variant straps (16-17) give it to the firmware: BOARD_ID_303 (the camera as
  // built, whose line 41 is an input the application watches and whose signal line is 57),
  // BOARD_ID_302 (the variant with its signal on line 41) or BOARD_ID_NONE (the straps open).
  uint16_t board_id = 0x303;
};
constexpr uint8_t BOARD_STAB_NONE = 0, BOARD_STAB_DIS = 1, BOARD_STAB_EIS = 2;
constexpr uint32_t BOARD_STAB_STRAP = 1u << 13, BOARD_GYRO_STRAP = 1u << 14;
constexpr uint16_t BOARD_ID_NONE = 0, BOARD_ID_302 = 0x302, BOARD_ID_303 = 0x303;
// The variant straps: 1 the board 0x302, 2 the board 0x303, 0 none.
constexpr uint32_t BOARD_ID_STRAP_SHIFT = 16, BOARD_ID_STRAP_MASK = 3u << BOARD_ID_STRAP_SHIFT;
constexpr uint32_t board_id_straps(uint16_t id) {
  return id == BOARD_ID_302 ? 1u << BOARD_ID_STRAP_SHIFT : id == BOARD_ID_303 ? 2u << BOARD_ID_STRAP_SHIFT : 0;
}

const board_config& board_cfg();
