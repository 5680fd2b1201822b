// The lens calibrations: one entry that chooses the procedure by the lens kind, the mechanical-shutter
// delay calibration, and the focus calibrations of motorised lenses. They run in the calibration
// framework's task and block it for seconds. A lens without a calibration (the board's fixed lens) is
// refused: the result buffer's status word 2 and -1, the lens untouched.
#pragma once

#include <cstdint>

// The calibration framework's request: the result buffer and its size. The buffer's first u16 gets
// the status (1 success, 2 failure), the second the length of the data that follow; 'result_len' the
// bytes written.
struct img_cal_request {
  uint16_t size;
  uint8_t* data;
  uint8_t status;   // the framework's completion byte
  uint8_t result_len;
};
constexpr uint16_t IMG_CAL_OK = 1, IMG_CAL_FAILED = 2;

// Calibration items.
enum : uint8_t { LENS_CAL_FOCUS = 1, LENS_CAL_IRIS = 2, LENS_CAL_MSHUTTER = 3 };
// Item 2 of an AF lens is its focus-peak check.
constexpr uint8_t LENS_CAL_PEAK_CHECK = LENS_CAL_IRIS;

// The image kernel's lens-calibration entry (sensor-image command 0xB60008A9): 0, or -1 refused or
// failed (the mechanical-shutter calibration's own -2 and -3 pass through).
int img_lens_calibrate(uint8_t item, img_cal_request* request);
// The mechanical-shutter delay calibration: 0, -1 no mechanical shutter, -2 no convergence, -3
// abnormal lighting.
int img_mshutter_calibrate(img_cal_request* request);
// The refusal: status 2 in the result buffer, -1.
int img_lens_cal_refuse(img_cal_request* request);
