// The focus calibrations of motorised lenses: the focus-peak search they share (a coarse climb over the
// focus range, then a fine one through the peak), the zoom-focus calibration of zoom lenses (the zoom
// offset that gives the lens its nominal wide-to-tele focus travel, then the focus offset of every zoom
// point), the AF-lens calibration and its focus-peak check. They run in the calibration framework's
// task and block it for seconds: every focus step waits 100-120 ms for a frame of the new position.
#pragma once

#include <cstdint>

#include "lens_cal.h"

// What the calibrations measure with and wait on: the focus value of the newest frame (the mean of
// its AF tiles' values), a wait, and the AE's gain index (the calibrations hold the exposure while the
// f-number changes with the zoom). Tests put a lens model in their place.
struct img_lens_cal_io_t {
  uint32_t (*focus_value)();
  int (*sleep_ms)(uint32_t ms);
  int (*get_gain_index)();
  void (*set_gain_index)(int index);
};
extern img_lens_cal_io_t img_lens_cal_io;

// The focus value of the newest AF statistics: the mean of the 40 tiles' second filter values.
uint32_t img_cal_focus_value();

// The peak tests of the two users: the calibrations', and the check's (a single fall, but the value
// must have dropped under 90 % of the maximum, and a shorter back-off).
enum img_peak_rule : uint8_t { IMG_PEAK_CAL = 0, IMG_PEAK_CHECK = 1 };
struct img_focus_peak_t {
  int32_t coarse;   // the coarse peak, in focus steps
  int32_t peak;     // the fine peak, in focus steps
  int32_t offset;   // from the lens's stored focus position of the zoom point
  uint32_t fv_max;
};
// The focus-peak search at zoom point 'zp': 0, or -1 with the failing phase's line. 'stored_cmd' is the
// lens calibration command that gives the point's stored focus position (0x23, or 0x22 for the check).
int img_focus_peak_search(uint32_t zp, img_peak_rule rule, int stored_cmd, img_focus_peak_t* out);

// Zoom lenses (kind 11): item 1 the zoom-focus calibration, 3 the mechanical shutter's.
int img_lens_cal_zoom_lens(uint8_t op, img_cal_request* request);
// AF lenses (kind 12): item 1 the AF-lens calibration, 2 the focus-peak check, 3 nothing to do.
int img_lens_cal_af_lens(uint8_t op, img_cal_request* request);
int img_lens_zoom_focus_cal(img_cal_request* request);
int img_lens_af_cal(img_cal_request* request);
int img_lens_focus_peak_check(img_cal_request* request);

// The focus calibration of a lens that keeps a record of its own (the lens module): at twelve zoom
// positions spread over the zoom's travel the focus-peak search finds the sharpest focus, and the lens
// makes its record of the points. The result buffer holds {1, the record's length, the record}, which
// the calibration framework stores and start-up hands back to the lens as its data. 0, or -1 at the
// first point without a peak or a record the lens refuses.
int img_lens_cal_own_record(img_cal_request* request);
constexpr int LENS_RECORD_POINTS = 12;

// The lens calibration commands these use.
enum : int {
  LENS_CMD_ZOOM_OFFSET = 0x0c,
  LENS_CMD_ZOOM_POINTS = 0x0d,
  LENS_CMD_ZOOM_POINT = 0x0e,
  LENS_CMD_FNO = 0x0f,
  LENS_CMD_CHECK_FOCUS = 0x22,
  LENS_CMD_STORED_FOCUS = 0x23,
};
// The nominal wide-to-tele focus travel, in focus steps, the zoom offset is tuned to.
constexpr int32_t LENS_CAL_ZOOM_TRAVEL = 716;
constexpr uint16_t LENS_CAL_TAG = 0xBEEF;

// The focus-tracking calibration of zoom lenses of type 6: at each of twelve zoom points a coarse and a
// fine climb of the focus motor find the sharpest position; the points, less the type's fixed offsets,
// interpolated into the 126-entry tracking tables (far, then near) of the result, with the average of
// the lens's first reading at word 256. 0, or -1 at the first point without a peak (the lens stays
// where the search stopped).
int img_lens_cal_type6(img_cal_request* request);
// The family's other members, the same procedure with their own constants: type 9 stops its searches
// at focus position 0x352 (the tables' unit, 64 focus steps), has its own offsets and spreads the
// points over a 120-entry table first, then that over the 126 entries; type 8 is type 9 with moves
// half as long and twice as many; type 10 searches positions 0x680 to 0x79C and spreads through 123
// entries into a result of 124; type 13 has fourteen zoom points and searches 0x500 to 0x5FA with at
// most 0x259 fine moves. The near table always starts at word 128, the average at word 256.
int img_lens_cal_type8(img_cal_request* request);
int img_lens_cal_type9(img_cal_request* request);
int img_lens_cal_type10(img_cal_request* request);
int img_lens_cal_type13(img_cal_request* request);
constexpr int LENS_TRACK_POINTS = 12, LENS_TRACK_ENTRIES = 126;
constexpr uint32_t LENS_TRACK_RESULT_BYTES = 257 * 2;
// The lens's two readings at a zoom point (its calibration commands): the first averaged into the
// result, the second the near table's distance below the far one.
enum : int { LENS_CMD_READING1 = 0x24, LENS_CMD_READING2 = 0x25 };
// The tracking tables' interpolation of the twelve points: entry i lies between points i / 12 and
// i / 12 + 1 at weight i % 12; the last entry is the last point.
void img_lens_track_interpolate(const int32_t points[LENS_TRACK_POINTS], uint16_t out[LENS_TRACK_ENTRIES]);
