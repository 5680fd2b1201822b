// The focus-tracking calibration of zoom lenses (types 6, 8, 9, 10 and 13): the sharpest focus at each
// zoom point, found in motor steps by a coarse and a fine climb, becomes the lens's focus-tracking
// tables. The types share the procedure and differ in their constants (a member table). The lens's own
// curve is what is measured: the focus value is the AF tiles' (the AE tiles' mean luma has no peak at
// focus).
#include <cstdlib>
#include <cstring>

#include "lens_focus_cal.h"
#include "src/drivers/periph/lens.h"
#include "src/image/img_kernel.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t COARSE_SPEED = 0x3480;
constexpr uint32_t SETTLE_MS = 120, POLL_MS = 2, START_WAIT_MS = 100, MOVE_WAIT_MS = 10000;
constexpr uint32_t ZOOM_SPEED = 200, ZOOM_STEP = 120, ZOOM_LAST_STEP = 50;
constexpr uint32_t COARSE_TURNS = 3, FINE_TURNS = 5;   // rises and then falls needed, more than these
constexpr int32_t POSITION_UNIT = 64, TABLE_BASE = 137;
constexpr int MAX_POINTS = 14;

// The fixed offsets of the types (the far table's distance below the measured position, in table
// units). Types 10 and 13 have none of their own: they take type 6's, type 13's two extra points its
// last one's.
constexpr int32_t OFFSETS_6[MAX_POINTS] = {12, 16, 22, 28, 33, 39, 46, 52, 58, 65, 74, 76, 76, 76};
constexpr int32_t OFFSETS_9[MAX_POINTS] = {9, 81, 156, 237, 321, 407, 492, 569, 625, 639, 583, 531};

// A member of the family. Positions are in the tables' unit (64 focus steps); 0 for none.
struct track_member {
  uint8_t type;
  int points;   // zoom points
  const int32_t* offsets;
  uint32_t coarse_move, coarse_moves, coarse_back;
  uint32_t fine_move, fine_moves, fine_back;
  int32_t start, stop;   // where the searches start (the focus moved there first) and where they end
  int intermediate;      // entries of the table the points are spread over first (0: none)
  int entries;           // the result's entries
};
// Type 6 as its Part gives it; 9 stops its searches at 0x352 and goes through a 120-entry table; 8 is
// 9 with moves half as long, twice as many; 10 searches from 0x680 to 0x79C with moves of half type
// 6's (its range is 284 units), through 123 entries into 124; 13 has fourteen zoom points, searches
// from 0x500 to 0x5FA and takes up to 0x259 fine moves.
constexpr track_member MEMBERS[] = {
    {6, 12, OFFSETS_6, 0x3C0, 30, 0x780, 0x40, 450, 0x1A40, 0, 0, 0, LENS_TRACK_ENTRIES},
    {9, 12, OFFSETS_9, 0x3C0, 30, 0x780, 0x40, 450, 0x1A40, 0, 0x352, 120, LENS_TRACK_ENTRIES},
    {8, 12, OFFSETS_9, 0x1E0, 60, 0x3C0, 0x20, 900, 0xD20, 0, 0x352, 120, LENS_TRACK_ENTRIES},
    {10, 12, OFFSETS_6, 0x1E0, 40, 0x3C0, 0x20, 600, 0xD20, 0x680, 0x79C, 123, 124},
    {13, 14, OFFSETS_6, 0x3C0, 30, 0x780, 0x40, 0x259, 0x1A40, 0x500, 0x5FA, 0, LENS_TRACK_ENTRIES},
};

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
// than 'turns' times and then fell more than 'turns' times in a row; -1 without, or when the next move
// would pass 'stop' (focus steps, 0 for none).
int64_t climb(uint32_t move, uint32_t moves, uint32_t turns, uint32_t settle_ms, uint32_t stop) {
  uint32_t max = 0, up = 0, down = 0;
  int64_t at_max = -1;
  for (uint32_t i = 0; i < moves; i++) {
    const uint32_t from = read_motors().focus;
    if (stop && from + move > stop) return -1;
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

// The focus moved to 'target' (focus steps), towards whichever end it lies.
void focus_to(uint32_t target) {
  const uint32_t at = read_motors().focus;
  if (at < target) lens_focus_far(COARSE_SPEED, target - at);
  if (at > target) lens_focus_near(COARSE_SPEED, at - target);
  wait_for(WAIT_IDLE);
}

// 'n' values spread evenly over 'out_n' entries: entry i lies at i (n - 1) / (out_n - 1) between the
// values, linearly.
void spread(const int32_t* in, int n, int32_t* out, int out_n) {
  for (int i = 0; i < out_n; i++) {
    const int64_t at = int64_t{i} * (n - 1), den = out_n - 1;
    const int a = static_cast<int>(at / den);
    const int64_t w = at % den;
    out[i] = a + 1 < n ? static_cast<int32_t>(in[a] + (in[a + 1] - in[a]) * w / den) : in[n - 1];
  }
}

// The result's table of one kind (far or near) from the zoom points' values.
void table_of(const track_member& m, const int32_t* points, int32_t* out) {
  if (m.type == 6) {
    uint16_t t[LENS_TRACK_ENTRIES];
    img_lens_track_interpolate(points, t);
    for (int i = 0; i < LENS_TRACK_ENTRIES; i++) out[i] = static_cast<int16_t>(t[i]);
    return;
  }
  if (!m.intermediate) return spread(points, m.points, out, m.entries);
  int32_t between[LENS_TRACK_ENTRIES];
  spread(points, m.points, between, m.intermediate);
  spread(between, m.intermediate, out, m.entries);
}

int track_calibrate(const track_member& m, img_cal_request* request) {
  if (!request || !request->data || request->size < LENS_TRACK_RESULT_BYTES) return img_lens_cal_refuse(request);
  // The 3A steps aside while the lens is under calibration control.
  img_aaa_enable_t saved{};
  img_get_aaa_enable(&saved);
  img_aaa_enable_t off = saved;
  off.ae = off.awb = off.af = 0;
  img_set_aaa_enable(&off);
  img_lens_cal_io.sleep_ms(START_WAIT_MS);
  wait_for(WAIT_IDLE);

  const uint32_t start = static_cast<uint32_t>(m.start * POSITION_UNIT),
                 stop = static_cast<uint32_t>(m.stop * POSITION_UNIT);
  int32_t peak[MAX_POINTS], reading1[MAX_POINTS], reading2[MAX_POINTS];
  int result = 0;
  for (int zp = 0; zp < m.points && result == 0; zp++) {
    if (start) focus_to(start);
    const int64_t coarse = climb(m.coarse_move, m.coarse_moves, COARSE_TURNS, 0, stop);
    if (coarse < 0) {
      printk("Lens calibration fail(coarse)(zp: %d)", zp);
      result = -1;
      break;
    }
    back_to_before(coarse, m.coarse_back);
    img_lens_cal_io.sleep_ms(SETTLE_MS);
    const int64_t fine = climb(m.fine_move, m.fine_moves, FINE_TURNS, SETTLE_MS, stop);
    if (fine < 0) {
      printk("Lens calibration fail(fine)(zp: %d)", zp);
      result = -1;
      break;
    }
    peak[zp] = static_cast<int32_t>(fine);
    reading2[zp] = lens_calib_control(LENS_CMD_READING2, zp);
    reading1[zp] = lens_calib_control(LENS_CMD_READING1, zp);
    back_to_before(fine, m.fine_back);
    if (zp < m.points - 1) {
      const uint32_t from = read_motors().zoom;
      lens_zoom_in(ZOOM_SPEED, zp == m.points - 2 ? ZOOM_LAST_STEP : ZOOM_STEP);
      wait_for(WAIT_ZOOM_MOVED, from);
      img_lens_cal_io.sleep_ms(SETTLE_MS);
    }
  }
  if (result == 0) {
    int32_t far[MAX_POINTS], near[MAX_POINTS], sum = 0;
    for (int zp = 0; zp < m.points; zp++) {
      const int32_t p = peak[zp] / POSITION_UNIT;
      far[zp] = p - m.offsets[zp] - TABLE_BASE;
      near[zp] = p - reading2[zp] - m.offsets[zp] - TABLE_BASE;
      sum += reading1[zp];
    }
    uint8_t* b = request->data;
    memset(b, 0, LENS_TRACK_RESULT_BYTES);
    int32_t table[LENS_TRACK_ENTRIES];
    put16(b, static_cast<uint32_t>(m.entries));
    put16(b + 2, 254);
    table_of(m, far, table);
    for (int i = 0; i < m.entries; i++) put16(b + 4 + 2 * i, static_cast<uint32_t>(table[i]));
    table_of(m, near, table);
    for (int i = 0; i < m.entries; i++) put16(b + 4 + 2 * (LENS_TRACK_ENTRIES + i), static_cast<uint32_t>(table[i]));
    put16(b + 2 * 256, static_cast<uint32_t>(sum / m.points));
    request->status = 2;
    request->result_len = 1;
  } else {
    img_lens_cal_refuse(request);
  }
  img_set_aaa_enable(&saved);
  return result;
}

int member_calibrate(uint8_t type, img_cal_request* request) {
  for (const track_member& m : MEMBERS)
    if (m.type == type) return track_calibrate(m, request);
  return img_lens_cal_refuse(request);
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

int img_lens_cal_type6(img_cal_request* request) { return member_calibrate(6, request); }
int img_lens_cal_type8(img_cal_request* request) { return member_calibrate(8, request); }
int img_lens_cal_type9(img_cal_request* request) { return member_calibrate(9, request); }
int img_lens_cal_type10(img_cal_request* request) { return member_calibrate(10, request); }
int img_lens_cal_type13(img_cal_request* request) { return member_calibrate(13, request); }
