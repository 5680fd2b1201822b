// The motorised lens module a board may carry in place of the fixed lens (the board setting
// "--lens motor[:KIND]"): a focus and a zoom stepping motor behind a small driver chip on I2C bus 0 at
// 0x18 / 0x19 (7-bit 0x0c), and the lens whose sharpness follows the focus. The module wires the
// board's strap bit 12, so the firmware knows it is there without asking the bus.
//
// Registers: 16-bit words, high byte first, word w at register index 2w, auto-increment:
//   0 identification 0x4c4d; 1 the module's lens kind (low byte);
//   2 status (bit 0 the focus motor moves, bit 1 the zoom motor); 3 focus position; 4 zoom position
//     (motor steps; read together they are one picture of the motors);
//   5 focus speed, 6 focus target; 7 zoom speed, 8 zoom target: a target's low byte written starts the
//     motor toward it at the speed written before it (motor steps a second; 0 or more than the motor's
//     own: its own), so one transfer of the pair starts a move.
// A target beyond the motor's travel stops at its end.
//
// The lens: the sharpest focus for a subject at d metres ("scene distance D") lies at
// LENS_MOTOR_FOCUS_INF - LENS_MOTOR_FOCUS_NEAR / d motor steps (the far end of the travel is infinity);
// a step off it widens the blur by LENS_MOTOR_BLUR_PER_STEP parts of the picture width, up to
// LENS_MOTOR_BLUR_MAX. The sensor sees the scene's own blur or the lens's, the larger.
#pragma once

#include <cstdint>

constexpr int LENS_MOTOR_I2C_BUS = 0;
constexpr uint8_t LENS_MOTOR_I2C_ADDR7 = 0x0c;
constexpr uint16_t LENS_MOTOR_ID = 0x4c4d;
constexpr uint32_t LENS_MOTOR_STRAP = 1u << 12;
constexpr uint8_t LENS_MOTOR_DEFAULT_KIND = 8;
constexpr uint32_t LENS_MOTOR_FOCUS_STEPS = 2000, LENS_MOTOR_ZOOM_STEPS = 1100;
constexpr uint32_t LENS_MOTOR_MAX_STEPS_PER_S = 20000;
constexpr double LENS_MOTOR_FOCUS_INF = 1700, LENS_MOTOR_FOCUS_NEAR = 800;
constexpr double LENS_MOTOR_BLUR_PER_STEP = 0.00025, LENS_MOTOR_BLUR_MAX = 0.45;

enum : uint8_t {
  LENS_MOTOR_W_ID = 0,
  LENS_MOTOR_W_KIND = 1,
  LENS_MOTOR_W_STATUS = 2,
  LENS_MOTOR_W_FOCUS = 3,
  LENS_MOTOR_W_ZOOM = 4,
  LENS_MOTOR_W_FOCUS_SPEED = 5,
  LENS_MOTOR_W_FOCUS_TARGET = 6,
  LENS_MOTOR_W_ZOOM_SPEED = 7,
  LENS_MOTOR_W_ZOOM_TARGET = 8,
  LENS_MOTOR_WORDS = 9,
};

// Needs the I2C master and the scene attached first; kind 0 attaches nothing (the fixed lens).
void lens_motor_attach(uint8_t kind);
void lens_motor_register_verbs();
bool lens_motor_present();

// Test interface: the motors now, the sharpest focus at a distance, and the blur the lens gives now.
uint32_t lens_motor_focus();
uint32_t lens_motor_zoom();
bool lens_motor_busy();
uint32_t lens_motor_best(double distance);
double lens_motor_blur();
