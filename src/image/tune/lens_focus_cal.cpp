// The focus calibrations of motorised lenses. Each searches the focus peak at zoom points by stepping
// the focus motor and reading the focus value of a frame taken after every step: a coarse climb from
// the near end of the range, a back-off, then a fine climb through the peak one focus step at a time.
// The zoom-focus calibration first tunes the zoom offset until the wide and tele peaks lie the lens's
// nominal travel apart, then records every zoom point's focus offset from the lens's stored curve.
#include "lens_focus_cal.h"

#include <cstdlib>
#include <cstring>

#include "kernel.h"
#include "mshutter_cal.h"
#include "src/drivers/periph/lens.h"
#include "src/image/af/af_frame.h"
#include "src/image/img_kernel.h"
#include "src/system/printk.h"

namespace {

int sleep_ms(uint32_t ms) { return dly_tsk(ms); }
int get_gain_index() {
  img_exposure_rec rec{};
  img_get_exposure(0, &rec);
  return rec.gain_index;
}
void set_gain_index(int index) {
  img_exposure_rec rec{};
  img_get_exposure(0, &rec);
  rec.gain_index = static_cast<uint16_t>(index);
  img_apply_exposure(0, &rec);
}

}   // namespace

img_lens_cal_io_t img_lens_cal_io = {img_cal_focus_value, sleep_ms, get_gain_index, set_gain_index};

uint32_t img_cal_focus_value() {
  static img_aaa_stat_buf_t stats;
  if (img_aaa_stat_fetch(&stats) < 0) return 0;
  uint32_t sum = 0;
  for (uint32_t t = 0; t < AF_TILES; t++) {
    const uint8_t* p = stats.bytes + IMG_AAA_AF_OFFSET + 8 * t + 4;
    sum += static_cast<uint32_t>(p[0] | p[1] << 8);
  }
  return sum / AF_TILES;
}

namespace {

constexpr uint32_t COARSE_STEP = 10, COARSE_STEPS = 140, COARSE_WAIT_MS = 100, COARSE_BACK = 30, CHECK_BACK = 20;
constexpr uint32_t FINE_STEPS = 1000, FINE_WAIT_MS = 120;
constexpr uint32_t MOVE_SPEED = 600;                         // motor steps a second, zoom and focus alike
constexpr uint32_t IDLE_POLL_MS = 2, IDLE_WAIT_MS = 10000;   // a motor that never stops fails the wait
constexpr int32_t START_FOCUS = 1450;                        // focus steps, where the zoom calibration parks the focus
constexpr int32_t OOPS_MARGIN = 1956;                        // the travel a wide peak must leave above it
constexpr int32_t ZOOM_OFFSET_NONE = -277;                   // a lens never calibrated
constexpr int MAX_OFFSET_PASSES = 64, MAX_OOPS = 8;
constexpr int MAX_ZOOM_POINTS = 32;
constexpr uint16_t VERBOSE_WORD = 1001;

bool g_verbose;

struct lens_geometry {
  uint32_t unit;
  int64_t start, end;   // the focus range in motor steps, searched from start towards end
  int dir;
};

lens_geometry geometry() {
  lens_info li;
  memset(&li, 0, sizeof li);
  lens_get_info(&li);
  lens_geometry g{};
  g.unit = li.step_unit ? li.step_unit : 1;
  g.start = li.ranges[7];
  g.end = li.focus_end;
  g.dir = g.end >= g.start ? 1 : -1;
  return g;
}

bool beyond(const lens_geometry& g, int64_t p) { return g.dir > 0 ? p > g.end : p < g.end; }

// Waits until both motors stand still; false when one keeps moving past the bound.
bool wait_idle() {
  for (uint32_t t = 0; t <= IDLE_WAIT_MS; t += IDLE_POLL_MS) {
    lens_focus_status fs{};
    lens_zoom_status zs{};
    lens_get_focus_status(&fs);
    lens_get_zoom_status(&zs);
    if (!fs.h[0] && !zs.busy) return true;
    img_lens_cal_io.sleep_ms(IDLE_POLL_MS);
  }
  return false;
}

int64_t focus_position() {
  lens_focus_status fs{};
  lens_get_focus_status(&fs);
  return fs.words[0];
}

bool focus_to(int64_t target) {
  const int64_t p = focus_position();
  if (target > p) lens_focus_far(MOVE_SPEED, static_cast<uint32_t>(target - p));
  if (target < p) lens_focus_near(MOVE_SPEED, static_cast<uint32_t>(p - target));
  return wait_idle();
}

bool zoom_to(int64_t target) {
  lens_zoom_status zs{};
  lens_get_zoom_status(&zs);
  const int64_t p = zs.position_steps;
  if (target > p) lens_zoom_in(MOVE_SPEED, static_cast<uint32_t>(target - p));
  if (target < p) lens_zoom_out(MOVE_SPEED, static_cast<uint32_t>(p - target));
  return wait_idle();
}

// The focus value after a move and the frame's wait.
uint32_t measure_at(int64_t position, uint32_t wait_ms) {
  focus_to(position);
  img_lens_cal_io.sleep_ms(wait_ms);
  return img_lens_cal_io.focus_value();
}

struct climb {
  uint32_t first, max, up, down;
  int64_t at_max;
  // A new maximum is a rise and ends a run of falls; a value under the maximum is a fall.
  void take(uint32_t fv, int64_t position) {
    if (fv > max) {
      max = fv;
      at_max = position;
      up++;
      down = 0;
    } else if (fv < max) {
      down++;
    }
  }
};

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

int fail(img_cal_request* r) { return img_lens_cal_refuse(r); }

// The 3A off for the searches (AE alone first, as the image manager steps down), restored after.
struct aaa_hold {
  img_aaa_enable_t saved{};
  int gain = 0;
  aaa_hold() {
    img_get_aaa_enable(&saved);
    gain = img_lens_cal_io.get_gain_index();
    img_aaa_enable_t e = saved;
    e.ae = 1;
    e.awb = e.af = 0;
    img_set_aaa_enable(&e);
    e.ae = 0;
    img_set_aaa_enable(&e);
  }
  ~aaa_hold() {
    img_lens_cal_io.set_gain_index(gain);
    img_set_aaa_enable(&saved);
  }
};

struct zoom_cal {
  int agc0, fno0;
  int32_t points[MAX_ZOOM_POINTS];
  int count;
};

// The zoom to a point (with the zoom offset) and the gain that keeps the exposure while the f-number
// follows the zoom.
void go_to_point(const zoom_cal& z, int zp, int32_t offset) {
  zoom_to(int64_t{z.points[zp]} + offset);
  const int fno = lens_calib_control(LENS_CMD_FNO, zp);
  const int agc = z.agc0 - (fno - z.fno0) / 8;
  printk("ae_info.agc_index = %d (%d %d) %d", agc, z.fno0, fno, zp);
  img_lens_cal_io.set_gain_index(agc);
}

int32_t closer(int32_t d_a, int32_t off_a, int32_t d_b, int32_t off_b, bool tie_a) {
  const int32_t a = std::abs(d_a - LENS_CAL_ZOOM_TRAVEL), b = std::abs(d_b - LENS_CAL_ZOOM_TRAVEL);
  return a < b || (a == b && tie_a) ? off_a : off_b;
}

// Both calibrations: the zoom offset, then every point's focus offset into the request's record.
int zoom_focus(img_cal_request* r, bool af_lens) {
  if (!r || !r->data) return fail(r);
  g_verbose = (r->status | r->result_len << 8) == VERBOSE_WORD;
  zoom_cal z{};
  z.count = lens_calib_control(LENS_CMD_ZOOM_POINTS, 0);
  if (z.count < 2 || z.count > MAX_ZOOM_POINTS) return fail(r);
  const uint32_t words = static_cast<uint32_t>(z.count) + 14, bytes = words * 2;
  if (r->size < bytes + 4) return fail(r);
  for (int i = 0; i < z.count; i++) z.points[i] = lens_calib_control(LENS_CMD_ZOOM_POINT, i);
  const lens_geometry g = geometry();
  if (af_lens) printk("==== AF calibration 1 begins at %d", static_cast<int>(focus_position() / g.unit));
  aaa_hold hold;
  z.agc0 = img_lens_cal_io.get_gain_index();
  z.fno0 = lens_calib_control(LENS_CMD_FNO, 0);
  printk("agc_idx_init = %d;  fno = %d", z.agc0, z.fno0);
  int32_t org = lens_calib_control(LENS_CMD_ZOOM_OFFSET, 0);
  printk("zoom_offset_org = 0x%x", static_cast<unsigned>(org));
  if (org == ZOOM_OFFSET_NONE) org = 0;
  focus_to(g.start + int64_t{g.dir} * START_FOCUS * g.unit);

  const int32_t end_steps = static_cast<int32_t>(std::llabs(g.end - g.start) / g.unit);
  int32_t offset = org, prev_d = 0, prev_off = 0, final = 0;
  bool have_prev = false, done = false;
  int oops = 0;
  for (int pass = 0; pass < MAX_OFFSET_PASSES && !done; pass++) {
    img_focus_peak_t wide{}, tele{};
    go_to_point(z, 0, offset);
    if (img_focus_peak_search(0, IMG_PEAK_CAL, LENS_CMD_STORED_FOCUS, &wide) < 0) {
      if (af_lens) printk("NG1(%d %d)", 0, static_cast<int>(wide.fv_max));
      return fail(r);
    }
    if (wide.coarse + OOPS_MARGIN > end_steps) {
      printk("Oops (%d %d %d)", wide.coarse, OOPS_MARGIN, end_steps);
      if (++oops > MAX_OOPS) return fail(r);
      offset += 4;
      have_prev = false;
      continue;
    }
    go_to_point(z, z.count - 1, offset);
    if (img_focus_peak_search(static_cast<uint32_t>(z.count - 1), IMG_PEAK_CAL, LENS_CMD_STORED_FOCUS, &tele) < 0) {
      if (af_lens) printk("NG2(%d %d)", z.count - 1, static_cast<int>(tele.fv_max));
      return fail(r);
    }
    const int32_t d = tele.peak - wide.peak - (offset - org) / 2;
    printk("======== zoom_offset: %d %d   Fw: %d, Ft: %d (%d), Diff: %d", offset, org, wide.peak, tele.peak,
           tele.peak - wide.peak, d);
    if (d == LENS_CAL_ZOOM_TRAVEL) {
      final = offset;
      printk("Z_CAL done 3: %d", final);
      done = true;
    } else if (have_prev && prev_d > LENS_CAL_ZOOM_TRAVEL && d < LENS_CAL_ZOOM_TRAVEL) {
      final = closer(prev_d, prev_off, d, offset, true);
      printk("Z_CAL done 1: %d (%d %d)", final, prev_d, d);
      done = true;
    } else if (have_prev && prev_d < LENS_CAL_ZOOM_TRAVEL && d > LENS_CAL_ZOOM_TRAVEL) {
      final = closer(prev_d, prev_off, d, offset, false);
      printk("Z_CAL done 2: %d (%d %d)", final, prev_d, d);
      done = true;
    } else {
      prev_d = d;
      prev_off = offset;
      have_prev = true;
      offset += d > LENS_CAL_ZOOM_TRAVEL ? 1 : -1;
    }
  }
  if (!done) {
    printk("Lens calibration fail(zoom offset)(%d)", offset);
    return fail(r);
  }
  int16_t found[MAX_ZOOM_POINTS];
  for (int i = 0; i < z.count; i++) {
    img_focus_peak_t p{};
    go_to_point(z, i, final);
    if (img_focus_peak_search(static_cast<uint32_t>(i), IMG_PEAK_CAL, LENS_CMD_STORED_FOCUS, &p) < 0) return fail(r);
    printk("f_offset: %d -> %d, off: %d", p.peak - p.offset, p.peak, p.offset);
    found[i] = static_cast<int16_t>(p.offset);
  }
  uint8_t* b = r->data;
  memset(b, 0, bytes + 4);
  put16(b, words);
  put16(b + 2, bytes);
  put16(b + 4, LENS_CAL_TAG);
  put16(b + 8, 1);
  put16(b + 28, static_cast<uint32_t>(z.count));
  put16(b + 30, static_cast<uint16_t>(final));
  for (int i = 0; i < z.count; i++) put16(b + 32 + 2 * i, static_cast<uint16_t>(found[i]));
  r->result_len = static_cast<uint8_t>(bytes + 4);
  return 0;
}

}   // namespace

int img_focus_peak_search(uint32_t zp, img_peak_rule rule, int stored_cmd, img_focus_peak_t* out) {
  const lens_geometry g = geometry();
  const int64_t u = g.unit;
  img_focus_peak_t res{};
  // Coarse: ten focus steps at a time from the start of the range.
  climb c{};
  c.first = c.max = measure_at(g.start, COARSE_WAIT_MS);
  c.at_max = g.start;
  bool found = false;
  uint32_t fv = c.first;
  for (uint32_t i = 1; i <= COARSE_STEPS && !found; i++) {
    const int64_t p = g.start + g.dir * int64_t{i} * COARSE_STEP * u;
    if (beyond(g, p)) break;
    fv = measure_at(p, COARSE_WAIT_MS);
    const uint32_t up_before = c.up;
    c.take(fv, p);
    // A dip in the first steps before a real climb is noise at the range's end, not a slope.
    if (i <= 6 && c.up == up_before && fv < c.max && c.up < 3) c.up = 0;
    if (g_verbose)
      printk("zp: %d, fp: %d, fv: %d, fv_max: %d, fp_max: %d(coarse), cb_up: %d, cb_down: %d", zp,
             static_cast<int>(p / u), fv, c.max, static_cast<int>(c.at_max / u), c.up, c.down);
    const bool rises = c.max * 10ull > c.first * 12ull;
    found = rule == IMG_PEAK_CAL ? c.up >= 2 && c.down >= 4 && rises
                                 : c.up >= 2 && c.down >= 1 && rises && fv * 10ull < c.max * 9ull;
  }
  res.coarse = static_cast<int32_t>(c.at_max / u);
  res.fv_max = c.max;
  if (!found) {
    printk("Lens calibration fail(coarse)(zp: %d)", zp);
    if (out) *out = res;
    return -1;
  }
  printk("Find Peak(coarse)(zp: %d, fp_max: %d)", zp, res.coarse);
  // Fine: one focus step at a time through the peak, from just before it.
  int64_t p = c.at_max - g.dir * int64_t{rule == IMG_PEAK_CAL ? COARSE_BACK : CHECK_BACK} * u;
  if (g.dir > 0 ? p < g.start : p > g.start) p = g.start;
  focus_to(p);
  img_lens_cal_io.sleep_ms(FINE_WAIT_MS);
  climb f{};
  f.first = f.max = img_lens_cal_io.focus_value();
  f.at_max = p;
  found = false;
  for (uint32_t i = 1; i <= FINE_STEPS && !found; i++) {
    p += g.dir * u;
    if (beyond(g, p)) break;
    fv = measure_at(p, FINE_WAIT_MS);
    f.take(fv, p);
    if (g_verbose)
      printk("zp: %d, fp: %d, fv: %d, fv_max: %d, fp_max: %d(fine)", zp, static_cast<int>(p / u), fv, f.max,
             static_cast<int>(f.at_max / u));
    found = f.up > 5 && f.down > 5;
  }
  res.fv_max = f.max;
  res.peak = static_cast<int32_t>(f.at_max / u);
  if (!found) {
    printk("Lens calibration fail(fine)(zp: %d)", zp);
    if (out) *out = res;
    return -1;
  }
  res.offset = res.peak - lens_calib_control(stored_cmd, static_cast<int>(zp));
  printk("Find Peak(fine)(zp: %d, fp_max: %d, off: %d)", zp, res.peak, res.offset);
  if (out) *out = res;
  return 0;
}

int img_lens_cal_own_record(img_cal_request* request) {
  if (!request || !request->data || request->size < 4) return fail(request);
  g_verbose = (request->status | request->result_len << 8) == VERBOSE_WORD;
  lens_info li;
  memset(&li, 0, sizeof li);
  lens_get_info(&li);
  const uint32_t lower = li.ranges[3], upper = li.ranges[4] > lower ? li.ranges[4] : lower;
  const lens_geometry g = geometry();
  aaa_hold hold;
  uint32_t focus[LENS_RECORD_POINTS], zoom[LENS_RECORD_POINTS];
  for (int zp = 0; zp < LENS_RECORD_POINTS; zp++) {
    const uint32_t want = lower + (upper - lower) * static_cast<uint32_t>(zp) / (LENS_RECORD_POINTS - 1);
    zoom_to(want);
    lens_zoom_status zs{};
    lens_get_zoom_status(&zs);
    zoom[zp] = zs.position_steps;
    img_focus_peak_t p{};
    if (img_focus_peak_search(static_cast<uint32_t>(zp), IMG_PEAK_CAL, LENS_CMD_STORED_FOCUS, &p) < 0)
      return fail(request);
    focus[zp] = static_cast<uint32_t>(int64_t{p.peak} * g.unit);
    printk("f_record: %d at zoom %d", static_cast<int>(focus[zp]), static_cast<int>(zoom[zp]));
  }
  const int bytes = lens_make_cal_data(LENS_RECORD_POINTS, focus, zoom, request->data + 4, request->size - 4u);
  if (bytes < 0) {
    printk("Lens calibration fail(record)");
    return fail(request);
  }
  put16(request->data, IMG_CAL_OK);
  put16(request->data + 2, static_cast<uint32_t>(bytes));
  request->status = 2;
  request->result_len = 1;
  return 0;
}

int img_lens_zoom_focus_cal(img_cal_request* request) { return zoom_focus(request, false); }
int img_lens_af_cal(img_cal_request* request) { return zoom_focus(request, true); }

// The check: one search at the first zoom point against the check's stored position; the record holds
// {1, 4, peak, offset}.
int img_lens_focus_peak_check(img_cal_request* request) {
  if (!request || !request->data || request->size < 8) return fail(request);
  g_verbose = (request->status | request->result_len << 8) == VERBOSE_WORD;
  aaa_hold hold;
  int32_t zoom_offset = lens_calib_control(LENS_CMD_ZOOM_OFFSET, 0);
  if (zoom_offset == ZOOM_OFFSET_NONE) zoom_offset = 0;
  zoom_to(int64_t{lens_calib_control(LENS_CMD_ZOOM_POINT, 0)} + zoom_offset);
  img_focus_peak_t p{};
  if (img_focus_peak_search(0, IMG_PEAK_CHECK, LENS_CMD_CHECK_FOCUS, &p) < 0) return fail(request);
  uint8_t* b = request->data;
  memset(b, 0, 8);
  put16(b, IMG_CAL_OK);
  put16(b + 2, 4);
  put16(b + 4, static_cast<uint16_t>(p.peak));
  put16(b + 6, static_cast<uint16_t>(p.offset));
  request->result_len = 8;
  return 0;
}

int img_lens_cal_zoom_lens(uint8_t op, img_cal_request* request) {
  switch (op) {
    case LENS_CAL_FOCUS: return img_lens_zoom_focus_cal(request);
    case LENS_CAL_MSHUTTER: return img_mshutter_calibrate(request);
    default: return fail(request);
  }
}

int img_lens_cal_af_lens(uint8_t op, img_cal_request* request) {
  switch (op) {
    case LENS_CAL_FOCUS: return img_lens_af_cal(request);
    case LENS_CAL_PEAK_CHECK: return img_lens_focus_peak_check(request);
    case LENS_CAL_MSHUTTER: return 0;
    default: return fail(request);
  }
}
