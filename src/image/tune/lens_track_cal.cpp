// The focus-tracking calibration of type-6 zoom lenses: the sharpest focus at each of twelve zoom
// points, found in motor steps by a coarse and a fine climb, becomes the lens's focus-tracking tables.
// The lens's own curve is what is measured: the focus value is the AF tiles' (the AE tiles' mean luma
// has no peak at focus).
#include <cstdlib>
#include <cstring>

#include "lens_focus_cal.h"
#include "src/drivers/periph/lens.h"
#include "src/image/img_kernel.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t COARSE_MOVE = 0x3C0, COARSE_MOVES = 30, COARSE_SPEED = 0x3480;
constexpr uint32_t COARSE_BACK = 0x780, FINE_MOVE = 0x40, FINE_MOVES = 450, FINE_BACK = 0x1A40;
constexpr uint32_t SETTLE_MS = 120, POLL_MS = 2, START_WAIT_MS = 100, MOVE_WAIT_MS = 10000;
constexpr uint32_t ZOOM_SPEED = 200, ZOOM_STEP = 120, ZOOM_LAST_STEP = 50;
constexpr uint32_t COARSE_TURNS = 3, FINE_TURNS = 5;   // rises and then falls needed, more than these
constexpr int32_t POSITION_UNIT = 64, TABLE_BASE = 137;
constexpr int32_t OFFSETS[LENS_TRACK_POINTS] = {12, 16, 22, 28, 33, 39, 46, 52, 58, 65, 74, 76};

struct motors {
  uint32_t focus, zoom;
  bool focus_busy, zoom_busy;
};
motors read_motors() {
  lens_focus_status fs{};
  lens_zoom_status zs{};
  lens_get_focus_status(&fs);
  lens_get_zoom_status(&zs);
  return {fs.words[0], zs.position_steps, fs.h[0] != 0, zs.busy != 0};
}

// Polls until the motors stand still and, for a move, the moved motor has left 'from'; bounded.
enum wait_kind { WAIT_IDLE, WAIT_FOCUS_MOVED, WAIT_ZOOM_MOVED };
bool wait_for(wait_kind kind, uint32_t from = 0) {
  for (uint32_t t = 0; t <= MOVE_WAIT_MS; t += POLL_MS) {
    const motors m = read_motors();
    const bool done = kind == WAIT_FOCUS_MOVED  ? m.focus != from && !m.focus_busy
                      : kind == WAIT_ZOOM_MOVED ? m.zoom != from && !m.zoom_busy
                                                : !m.focus_busy && !m.zoom_busy;
    if (done) return true;
    img_lens_cal_io.sleep_ms(POLL_MS);
  }
  return false;
}

// A climb towards far in moves of 'move' steps: the position of the highest value once it rose more
// than 'turns' times and then fell more than 'turns' times in a row; -1 without.
int64_t climb(uint32_t move, uint32_t moves, uint32_t turns, uint32_t settle_ms) {
  uint32_t max = 0, up = 0, down = 0;
  int64_t at_max = -1;
  for (uint32_t i = 0; i < moves; i++) {
    const uint32_t from = read_motors().focus;
    lens_focus_far(COARSE_SPEED, move);
    if (!wait_for(WAIT_FOCUS_MOVED, from)) return -1;   // at the end of the range
    if (settle_ms) img_lens_cal_io.sleep_ms(settle_ms);
    const uint32_t fv = img_lens_cal_io.focus_value();
    if (at_max < 0 || fv > max) {
      if (at_max >= 0) up++;
      max = fv;
      at_max = read_motors().focus;
      down = 0;
    } else if (fv < max) {
      down++;
    }
    if (up > turns && down > turns) return at_max;
  }
  return -1;
}

void back_to_before(int64_t peak, uint32_t extra) {
  const uint32_t at = read_motors().focus;
  uint32_t steps = static_cast<uint32_t>(std::llabs(int64_t{at} - peak)) + extra;
  if (steps > at) steps = at;
  if (steps) lens_focus_near(COARSE_SPEED, steps);
  wait_for(WAIT_IDLE);
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}   // namespace

void img_lens_track_interpolate(const int32_t points[LENS_TRACK_POINTS], uint16_t out[LENS_TRACK_ENTRIES]) {
  for (int i = 0; i < LENS_TRACK_ENTRIES; i++) {
    const int a = i / LENS_TRACK_POINTS, w = i % LENS_TRACK_POINTS;
    int32_t v = points[a];
    if (i == LENS_TRACK_ENTRIES - 1)
      v = points[LENS_TRACK_POINTS - 1];
    else if (a + 1 < LENS_TRACK_POINTS)
      v = points[a] + (points[a + 1] - points[a]) * w / LENS_TRACK_POINTS;
    out[i] = static_cast<uint16_t>(v);
  }
}

int img_lens_cal_type6(img_cal_request* request) {
  if (!request || !request->data || request->size < LENS_TRACK_RESULT_BYTES) return img_lens_cal_refuse(request);
  // The 3A steps aside while the lens is under calibration control.
  img_aaa_enable_t saved{};
  img_get_aaa_enable(&saved);
  img_aaa_enable_t off = saved;
  off.ae = off.awb = off.af = 0;
  img_set_aaa_enable(&off);
  img_lens_cal_io.sleep_ms(START_WAIT_MS);
  wait_for(WAIT_IDLE);

  int32_t peak[LENS_TRACK_POINTS], reading1[LENS_TRACK_POINTS], reading2[LENS_TRACK_POINTS];
  int result = 0;
  for (int zp = 0; zp < LENS_TRACK_POINTS && result == 0; zp++) {
    const int64_t coarse = climb(COARSE_MOVE, COARSE_MOVES, COARSE_TURNS, 0);
    if (coarse < 0) {
      printk("Lens calibration fail(coarse)(zp: %d)", zp);
      result = -1;
      break;
    }
    back_to_before(coarse, COARSE_BACK);
    img_lens_cal_io.sleep_ms(SETTLE_MS);
    const int64_t fine = climb(FINE_MOVE, FINE_MOVES, FINE_TURNS, SETTLE_MS);
    if (fine < 0) {
      printk("Lens calibration fail(fine)(zp: %d)", zp);
      result = -1;
      break;
    }
    peak[zp] = static_cast<int32_t>(fine);
    reading2[zp] = lens_calib_control(LENS_CMD_READING2, zp);
    reading1[zp] = lens_calib_control(LENS_CMD_READING1, zp);
    back_to_before(fine, FINE_BACK);
    if (zp < LENS_TRACK_POINTS - 1) {
      const uint32_t from = read_motors().zoom;
      lens_zoom_in(ZOOM_SPEED, zp == LENS_TRACK_POINTS - 2 ? ZOOM_LAST_STEP : ZOOM_STEP);
      wait_for(WAIT_ZOOM_MOVED, from);
      img_lens_cal_io.sleep_ms(SETTLE_MS);
    }
  }
  if (result == 0) {
    int32_t far[LENS_TRACK_POINTS], near[LENS_TRACK_POINTS], sum = 0;
    for (int zp = 0; zp < LENS_TRACK_POINTS; zp++) {
      const int32_t p = peak[zp] / POSITION_UNIT;
      far[zp] = p - OFFSETS[zp] - TABLE_BASE;
      near[zp] = p - reading2[zp] - OFFSETS[zp] - TABLE_BASE;
      sum += reading1[zp];
    }
    uint8_t* b = request->data;
    memset(b, 0, LENS_TRACK_RESULT_BYTES);
    uint16_t table[LENS_TRACK_ENTRIES];
    put16(b, LENS_TRACK_ENTRIES);
    put16(b + 2, 254);
    img_lens_track_interpolate(far, table);
    for (int i = 0; i < LENS_TRACK_ENTRIES; i++) put16(b + 4 + 2 * i, table[i]);
    img_lens_track_interpolate(near, table);
    for (int i = 0; i < LENS_TRACK_ENTRIES; i++) put16(b + 4 + 2 * (LENS_TRACK_ENTRIES + i), table[i]);
    put16(b + 2 * 256, static_cast<uint32_t>(sum / LENS_TRACK_POINTS));
    request->status = 2;
    request->result_len = 1;
  } else {
    img_lens_cal_refuse(request);
  }
  img_set_aaa_enable(&saved);
  return result;
}
