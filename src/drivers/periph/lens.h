// The lens and strobe-flash operations of the image pipeline. The lens is a class: a driver fills the
// operations record and registers it; callers go through the functions below. This board's driver is
// the fixed-focus lens without iris or shutter, and there is no flash: every operation answers at
// once; -1 means "not supported". A board with the motorised lens module (lens_motor.h) uses that
// module's driver instead, and a test may register a lens of its own in place of either.
#pragma once

#include <cstdint>

// The lens information. Byte 0 holds capability bits (bit 2: a mechanical shutter, bit 3: the iris
// capability), byte 3 the lens
// kind the image pipeline chooses its auto focus and calibrations by (0x80: the fixed lens; '@' and
// 'A' stepping-motor lenses; 5-63 contrast-AF lenses).
struct lens_info {
  uint8_t caps;   // 2 for the fixed lens
  uint8_t reserved0;
  uint8_t one;
  uint8_t kind;   // 0x80 for the fixed lens
  // 0x04: zoom, focus and iris ranges; [3] and [4] (0x10, 0x14) the lower and upper zoom position, [7]
  // (0x20) one end of the focus range.
  uint32_t ranges[8];
  uint32_t focus_end;        // 0x24: the other end of the focus range (0x20 > 0x24: smaller is nearer)
  uint16_t zero2b[2];        // 0x28
  uint16_t untouched[3];     // 0x2c: left as the caller had them
  uint16_t zero2[2];         // 0x32
  uint16_t zoom_speed;       // 0x36
  uint16_t focus_speed;      // 0x38
  uint16_t mshutter_delay;   // 0x3a
  uint16_t step_unit;        // 0x3c: motor steps per focus step (0 from the fixed lens: taken as 1)
};
static_assert(sizeof(lens_info) == 0x40);
constexpr uint8_t LENS_CAP_MSHUTTER = 0x04;
constexpr uint8_t LENS_CAP_IRIS = 0x08;   // the image pipeline's AF statistics follow it
constexpr uint8_t LENS_KIND_FIXED = 0x80;

struct lens_zoom_status {
  uint16_t position;
  uint32_t position_steps;   // the zoom position in motor steps
  uint16_t busy;             // non-zero while the zoom motor moves
  uint16_t c;
  uint8_t d;
};
static_assert(sizeof(lens_zoom_status) == 16);   // the image module's zoom status read-out
struct lens_focus_status {
  uint32_t words[5];   // [0] the focus position in motor steps
  uint16_t h[2];       // [0] non-zero while the focus motor moves
  uint8_t b;
};
static_assert(sizeof(lens_focus_status) == 28);
struct lens_iris_status {
  uint16_t values[5];
};

// A lens driver's operations. The motor moves start and return at once: the status records say when
// the motor stands still again.
struct lens_ops {
  void (*get_info)(lens_info* info);
  int (*get_zoom_status)(lens_zoom_status* status);
  int (*get_focus_status)(lens_focus_status* status);
  int (*zoom_move)(int direction, uint32_t speed, uint32_t steps);    // +1 tele, -1 wide
  int (*focus_move)(int direction, uint32_t speed, uint32_t steps);   // +1 far, -1 near
  int (*calib_lookup)(uint32_t index, uint32_t position, uint32_t* out);
  int (*get_calib_data)(void* out);
  int (*calib_control)(int command, int argument);
  int (*mech_shutter)(int close);
  int (*set_mshutter_delay)(uint16_t delay);
  int (*af_hook)();
  // What a lens with motors that know their place can do besides moving (null: not supported): the
  // initialisation (its 12-byte block), parking, the zoom's and the focus's return to their home
  // positions, the motors' positions, the zoom to a position (at most 'upper'), and the calibration
  // data stored for it (kind 0 the focus tracking, 1 the iris, 2 the mechanical shutter; 'value' the
  // data's length as the calibration reported it).
  int (*init)(const uint8_t* block) = nullptr;
  int (*park)() = nullptr;
  int (*zoom_home)() = nullptr;
  int (*focus_home)() = nullptr;
  int (*get_position)(uint32_t* zoom, uint32_t* focus) = nullptr;
  int (*zoom_to)(uint32_t target, uint32_t upper) = nullptr;
  int (*set_cal_data)(int kind, uint16_t value, const uint8_t* data) = nullptr;
  // A lens whose focus calibration is a record of its own (what start-up hands back through
  // set_cal_data): the record made from the sharpest focus (motor steps) at each measured zoom position,
  // its length, -1 when it cannot hold them. Null: the lens keeps no record; its kind's calibration
  // writes the tracking tables.
  int (*make_cal_data)(uint32_t points, const uint32_t* focus, const uint32_t* zoom, uint8_t* out,
                       uint32_t size) = nullptr;
  // A stepping-motor lens's tuning of the auto focus's fine search: its speed and step (motor steps)
  // tables of LENS_AF_FINE_ENTRIES each, a speed of 0 the search's own; 0, or -1 without. Null: the
  // lens has none, and the search steps a focus unit.
  int (*af_fine_tables)(const uint16_t** speed, const uint16_t** step) = nullptr;
};
constexpr uint32_t LENS_AF_FINE_ENTRIES = 40;
// The lens the board has from now on (null: the fixed lens again).
void lens_register(const lens_ops* ops);

void lens_get_info(lens_info* info);
int lens_get_zoom_status(lens_zoom_status* status);
int lens_get_focus_status(lens_focus_status* status);
int lens_get_iris_status(lens_iris_status* status);
int lens_init(const uint8_t* block = nullptr);
int lens_park();
int lens_zoom_in(uint32_t speed = 0, uint32_t steps = 0);
int lens_zoom_out(uint32_t speed = 0, uint32_t steps = 0);
int lens_zoom_stop();
int lens_focus_far(uint32_t speed = 0, uint32_t steps = 0);
int lens_focus_near(uint32_t speed = 0, uint32_t steps = 0);
int lens_focus_stop();
int lens_set_iris(int value);
int lens_mech_shutter(int on);
int lens_get_position(uint32_t* zoom, uint32_t* focus);
// The calibrated focus position for calibration point 'index' at zoom 'position'; non-zero when the
// point lies beyond the position, -1 without calibration data.
int lens_calib_lookup(uint32_t index, uint32_t position, uint32_t* out);
// The calibration data hold at most LENS_CALIB_POINTS zoom points: a reader's buffer of
// LENS_CALIB_BYTES takes them all.
constexpr uint32_t LENS_CALIB_POINTS = 64, LENS_CALIB_BYTES = 0x204 + 4 * LENS_CALIB_POINTS;
int lens_get_calib_data(void* out);
int lens_get_aperture_info(void* out);
int lens_query_zoom(void* out);
int lens_query_focus(void* out);
void lens_pre_capture();
void lens_set_frame_rate(uint32_t fps);
// The focus and the zoom back to their home positions.
int lens_focus_pi();
int lens_zoom_pi();
// The zoom to 'target', held at 'upper'; -1 without a zoom that can.
int lens_zoom_to(uint32_t target, uint32_t upper);
// Stored calibration data for the lens (kinds as the operation's): 0 where a lens has no use for them.
constexpr int LENS_CAL_DATA_AF = 0, LENS_CAL_DATA_IRIS = 1, LENS_CAL_DATA_MSHUTTER = 2;
int lens_set_cal_data(int kind, uint16_t value, const uint8_t* data);
// Whether the lens keeps a focus record of its own, and the record of measured points (-1 without).
bool lens_keeps_cal_record();
int lens_make_cal_data(uint32_t points, const uint32_t* focus, const uint32_t* zoom, uint8_t* out, uint32_t size);
// The lens's fine-search tables for the stepping-lens auto focus (the operation's); -1 without.
int lens_get_af_fine_tables(const uint16_t** speed, const uint16_t** step);
// A lens calibration command (0x0c zoom offset, 0x0d zoom point count, 0x0e zoom point, 0x0f f-number,
// 0x22 and 0x23 the stored focus position of a zoom point, ...): its value, -1 when the lens has none.
int lens_calib_control(int command, int argument);
int lens_set_mshutter_delay(uint16_t delay);
int lens_af_hook();
int flash_get_status(void* out);
int flash_trigger(int on);
int flash_charge_start();
int flash_charge_stop();
