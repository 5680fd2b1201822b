/*
 * Boots a simulated board whose first task brings the firmware up and then calls the test's body,
 * and helps that body read results back. The body and options pass from dsp_fixture_boot to the
 * task through file-level variables, so each boot replaces the previous pair. For clock checks,
 * dsp_start_sensor comes first, dsp_find_clock then works out where the clock lies from the live
 * sensor state, and dsp_read_clock applies that place to a decoded picture.
 */
#include "dsp_fixture.h"

#include <cstdio>
#include <cstring>

#include "board_prints.h"
#include "chips/ov5653.h"
#include "chips/scene.h"
#include "soc/vin.h"
#include "io.h"
#include "platform/dsp/ucode_blob.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/ucld.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/system/tskstat.h"
#include "tests/harness/scratch_dir.h"
#include "tests/harness/host_shell.h"

namespace {

void (*g_body)(VP_INT);
dsp_fixture_options g_opt;

void fixture_task(VP_INT) {
  mem_map_init();
  tskstat_init(rct_get_apb_freq(), nullptr);
  mem_pools_init();
  mqueue_init();
  task_name_table_clear();
  if (g_opt.drivers)
    drivers_init();
  else
    irq_init();
  dsp_ctrl_init();
  if (g_opt.place_ucode) dsp_fixture_place_images(g_opt.corrupt_image);
  // start_loader wins over marking the loader done; with neither option set, ucld.status is left
  // as it was.
  if (g_opt.start_loader)
    ucld_init();
  else if (g_opt.place_ucode)
    ucld.status = UCLD_STATUS_LOADED;
  iav_init(0xc3500000u, 0x4b00000u, 0x1000000u);
  if (g_opt.boot) dsp_boot(g_opt.mode);
  g_body(0);
}

}   // namespace

void dsp_fixture_place_images(int corrupt_kind) {
  for (const ucode::ucode_file& f : ucode::UCODE_FILES) {
    std::vector<uint8_t> img = ucode::make_blob(f.kind, f.size, ucode::UCODE_VERSION, ucode::UCODE_DATE);
    // XOR with a non-zero mask always changes the byte, and the image keeps its size.
    if (static_cast<int>(f.kind) == corrupt_kind) img[img.size() / 2] ^= 0x5a;
    memcpy(dram_ptr(f.addr), img.data(), img.size());
  }
}

void dsp_fixture_boot(void (*body)(VP_INT), const dsp_fixture_options& opt) {
  g_body = body;
  g_opt = opt;
  drv_options d;
  d.debug_print = opt.debug_print;
  drv_boot(fixture_task, 0, d);
}

std::vector<std::string> dsp_prints_with(const std::string& part) {
  std::vector<std::string> out;
  for (const board_print_line& l : board_debug_lines())
    if (l.text.find(part) != std::string::npos) out.push_back(l.text);
  return out;
}

bool dsp_printed(const std::string& text) {
  for (const board_print_line& l : board_debug_lines())
    if (l.text == text) return true;
  return false;
}

std::string dsp_scratch() {
  static const std::string dir = scratch_dir("dsp_test");
  return dir;
}

std::string dsp_temp_path(const char* ext) {
  // The count runs for the whole process, so no two calls return the same name; ext is appended as
  // given, dot included.
  static int made = 0;
  return dsp_scratch() + "/" + std::to_string(made++) + ext;
}

std::string dsp_run_tool(const std::string& cmd) { return host_output(cmd); }

void dsp_start_sensor(int sensor_mode, uint16_t rate_code, uint16_t w, uint16_t h) {
  sensor_init(sensor_mode);
  video_preproc_req pre{};
  pre.vin_frame_rate = rate_code;
  pre.vidcap_w = pre.main_w = pre.encode_w = w;
  pre.vidcap_h = pre.main_h = pre.encode_h = h;
  set_video_preproc(&pre);
  dly_tsk(100);   // the DSP follows the sensor's frames from here
}

namespace {
// High byte at r, low byte at r + 1: 0x0a then 0x20 gives 0x0a20, or 2592.
uint32_t sensor_reg16(uint16_t r) { return static_cast<uint32_t>(ov5653_model_reg(r) << 8 | ov5653_model_reg(r + 1)); }
}   // namespace

dsp_clock_place dsp_find_clock(uint32_t w, uint32_t h) {
  dsp_clock_place c;
  const vin_frame& f = vin_model_last_frame();
  ov5653_frame_info s = ov5653_model_frame();
  double hw = sensor_reg16(0x3804), vh = sensor_reg16(0x3806);
  // The window is centred on the array, then shifted by a signed offset: 0xfff0 moves it by -16.
  double x0 = (OV5653_ARRAY_WIDTH - hw) / 2 + static_cast<int16_t>(sensor_reg16(0x3800));
  double y0 = (OV5653_ARRAY_HEIGHT - vh) / 2 + static_cast<int16_t>(sensor_reg16(0x3802));
  double sx = hw / s.width, sy = vh / s.height;
  // Maps pixel centres, hence the halves: with src_x 0 and a 1920-wide frame encoded at 960, x = 0
  // lands at column 0.5, midway between the first two. Mirroring is undone before scaling to the
  // array, so u_first exceeds u_last on a mirrored picture.
  auto u_of = [&](double x) {
    double col = f.src_x + (x + 0.5) * f.width / w - 0.5;
    double dx = s.mirror ? s.width - 1.0 - col : col;
    return (x0 + (dx + 0.5) * sx) / OV5653_ARRAY_WIDTH;
  };
  double v = (SCENE_CLOCK_V0 + SCENE_CLOCK_V1) / 2;
  // The same mapping run backwards, from the middle of the clock's band to an encoded row. The
  // band must lie within the captured rows, since a negative value cannot be converted to
  // uint32_t.
  double dy = (v * OV5653_ARRAY_HEIGHT - y0) / sy - 0.5;
  double capture_row = (s.flip ? s.height - 1 - dy : dy) - f.src_y;
  c.row = static_cast<uint32_t>(capture_row * h / f.height);
  c.u_first = u_of(0);
  c.u_last = u_of(w - 1);
  return c;
}

// Needs a place filled in by dsp_find_clock for this same width, because u_last belongs to pixel w
// - 1.
bool dsp_read_clock(const uint8_t* gray, uint32_t w, const dsp_clock_place& c, uint32_t* ms) {
  std::vector<float> luma(w);
  for (uint32_t x = 0; x < w; x++) luma[x] = gray[size_t{c.row} * w + x];
  return scene_read_clock(luma.data(), static_cast<int>(w), c.u_first, c.u_last, ms);
}

std::vector<dsp_mq_msg> dsp_drain_mqueue(int q) {
  std::vector<dsp_mq_msg> out;
  dsp_mq_msg m{};
  while (prcv_mqueue(q, &m.code, &m.p1, &m.p2) == 0) out.push_back(m);
  return out;
}

std::vector<std::vector<uint8_t>> dsp_split_access_units(const std::vector<uint8_t>& b) {
  std::vector<size_t> starts;
  // A unit starts at a four-byte start code followed by NAL type 9, the delimiter. Bytes before
  // the first one are dropped, and a stream without any gives no units.
  for (size_t i = 0; i + 4 < b.size(); i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1f) == 9) starts.push_back(i);
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
    units.emplace_back(b.begin() + static_cast<ptrdiff_t>(starts[k]), b.begin() + static_cast<ptrdiff_t>(end));
  }
  return units;
}
