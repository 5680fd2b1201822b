/*
 * Runs a test body on the simulated system, keeps what the video input delivers and helps to read
 * those pictures. vin_run installs two callbacks before the body starts; they append to the lists
 * that vin_captured and vin_frame_starts hand out, and nothing here empties these lists. Pixels
 * are drawn on request by vin_render. The level and clock readers place them on the sensor array
 * by the sensor's present registers, so they suit frames of the mode that is still set.
 */
#include "vin_harness.h"

#include <cmath>

#include "chips/scene.h"

namespace {

std::vector<vin_capture>* g_caps = new std::vector<vin_capture>;
std::vector<sim_time_t>* g_starts = new std::vector<sim_time_t>;
void (*g_body)() = nullptr;
bool g_done = false;
constexpr uint64_t BODY_BOUND_MS = 60000;

void on_start(void*, const vin_frame&) { g_starts->push_back(sim_now()); }
void on_frame(void*, const vin_frame& f) {
  vin_capture c;
  c.frame = f;
  // Stored with the frame, so a later register write does not alter this frame's recorded flip and
  // mirror.
  c.sensor = ov5653_model_frame();
  g_caps->push_back(c);
}

}   // namespace

void vin_run(void (*body)(), uint64_t run_ms) {
  g_body = body;
  periph_boot([] {
    vin_consumer c;
    c.on_start = on_start;
    c.on_frame = on_frame;
    vin_model_set_consumer(c);
    if (g_body) g_body();
    g_done = true;
  });
  // Steps of 10 ms until the body is done, for 60 s at most; run_ms comes on top, even when the
  // bound was reached.
  for (uint64_t t = 0; !g_done && t < BODY_BOUND_MS; t += 10) drv_run_ms(10);
  drv_run_ms(run_ms);
}

const std::vector<vin_capture>& vin_captured() { return *g_caps; }
const std::vector<sim_time_t>& vin_frame_starts() { return *g_starts; }

std::vector<uint16_t> vin_render(const vin_frame& f) {
  std::vector<uint16_t> px(static_cast<size_t>(f.width) * f.height);
  if (!vin_frame_render(f, px.data(), f.bytes_per_line)) px.clear();
  return px;
}

namespace {
uint32_t sensor_reg16(uint16_t r) { return static_cast<uint32_t>(ov5653_model_reg(r) << 8 | ov5653_model_reg(r + 1)); }
}   // namespace

// Where the sensor's window lies on the array, from its registers (as the model's header gives it).
struct geometry {
  double x0, y0, sx, sy;
  const ov5653_frame_info* s;
  const vin_frame* f;
  // The half pixel aims at the pixel's centre. Mirroring counts from the right edge of the
  // readout: at width 1920 and src_x 0, column 0 is pixel 1919.
  double u_of(uint32_t col) const {
    double dx = s->mirror ? s->width - 1.0 - (f->src_x + col) : f->src_x + col;
    return (x0 + (dx + 0.5) * sx) / OV5653_ARRAY_WIDTH;
  }
  double v_of(uint32_t row) const {
    double dy = s->flip ? s->height - 1.0 - (f->src_y + row) : f->src_y + row;
    return (y0 + (dy + 0.5) * sy) / OV5653_ARRAY_HEIGHT;
  }
};
geometry geometry_of(const vin_frame& f) {
  // The result points at this static and at f: a further call overwrites the frame info of an
  // earlier geometry, and f must outlive the result.
  static ov5653_frame_info s;
  s = ov5653_model_frame();
  double hw = sensor_reg16(0x3804), vh = sensor_reg16(0x3806);
  // The window is centred on the array, then moved by a signed offset: 0xfffe moves it by -2.
  return geometry{(OV5653_ARRAY_WIDTH - hw) / 2 + static_cast<int16_t>(sensor_reg16(0x3800)),
                  (OV5653_ARRAY_HEIGHT - vh) / 2 + static_cast<int16_t>(sensor_reg16(0x3802)),
                  hw / s.width,
                  vh / s.height,
                  &s,
                  &f};
}

double vin_mean_level(const vin_frame& f) {
  std::vector<uint16_t> px = vin_render(f);
  if (px.empty()) return -1;
  geometry g = geometry_of(f);
  double sum = 0;
  size_t n = 0;
  for (uint32_t y = 0; y < f.height; y++) {
    double v = g.v_of(y);
    // The bar moves in and out of the crop, and the clock's cells change with the time.
    if ((v >= SCENE_MOVING_V0 && v < SCENE_MOVING_V1) || (v >= SCENE_CLOCK_V0 && v < SCENE_CLOCK_V1)) continue;
    for (uint32_t x = 0; x < f.width; x++) {
      uint16_t p = px[static_cast<size_t>(y) * f.width + x];
      // A pixel at or below the black level adds 0 but still counts in the mean.
      sum += p > OV5653_BLACK_LEVEL ? p - OV5653_BLACK_LEVEL : 0;
      n++;
    }
  }
  return n ? sum / static_cast<double>(n) : -1;
}

bool vin_read_clock(const vin_frame& f, uint32_t* ms) {
  std::vector<uint16_t> px = vin_render(f);
  if (px.empty() || f.height < 2) return false;
  geometry g = geometry_of(f);
  const ov5653_frame_info& s = *g.s;
  // The delivered row in the middle of the clock band, then a pair of rows of the capture there.
  double v = (SCENE_CLOCK_V0 + SCENE_CLOCK_V1) / 2;
  // This is v_of solved for the row; the next two lines undo the flip and the crop.
  double dy = (v * OV5653_ARRAY_HEIGHT - g.y0) / g.sy - 0.5;
  double row = s.flip ? s.height - 1 - dy : dy;
  long r = static_cast<long>(row) - static_cast<long>(f.src_y);
  if (r < 0 || r + 1 >= static_cast<long>(f.height)) return false;
  // An even start makes the pair hold both kinds of Bayer row. 541 becomes 540, and as r can only
  // fall here, r + 1 stays inside the frame.
  r &= ~1L;
  std::vector<float> luma(f.width);
  for (uint32_t x = 0; x < f.width; x++) luma[x] = static_cast<float>(px[r * f.width + x] + px[(r + 1) * f.width + x]);
  // In a mirrored picture the first column has the larger position, which tells the reader the
  // direction.
  return scene_read_clock(luma.data(), static_cast<int>(luma.size()), g.u_of(0), g.u_of(f.width - 1), ms);
}
