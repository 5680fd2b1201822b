// The image kernel's AF entry and start: the algorithm by the AF type byte of the exchange record,
// the type itself from the lens kind. A lens of no AF kind (the board's fixed lens) selects nothing,
// and the entry refuses every frame.
#include <cstring>

#include "af_contrast.h"
#include "af_frame.h"
#include "af_step.h"
#include "src/drivers/periph/lens.h"
#include "src/image/idsp/img_dsp.h"
#include "src/image/img_kernel.h"

af_frame_info img_af_frame;

namespace {

struct af_algorithm_rec {
  af_algorithm id;
  uint8_t first_type, last_type;
  void (*init)(af_frame_info* info);
  int (*frame)(af_frame_info* info);
};

void step_init(af_frame_info*) { af_step_init(); }

// The algorithms built, by the AF types they serve (the end is marked by AF_ALGO_NONE).
const af_algorithm_rec ALGORITHMS[] = {
    {AF_ALGO_STEP, AF_TYPE_STEP_FIRST, AF_TYPE_STEP_LAST, step_init, af_step_frame},
    {AF_ALGO_CONTRAST, AF_TYPE_CONTRAST_FIRST, AF_TYPE_CONTRAST_LAST, af_contrast_init, af_contrast_frame},
    {AF_ALGO_NONE, 0, 0, nullptr, nullptr},
};

af_algorithm g_selected = AF_ALGO_NONE;
uint8_t g_debug[16];
uint32_t g_debug_bytes;
// The AF filter configuration as last sent.
img_af_filter_config_t g_filter;

// The tile grid of the video modes and of mode 2, over a 1080p capture window until the kernel
// fits it to its own.
img_af_tile_geometry_t g_geometry[2] = {{0, 0, 1920, 1080, 240, 216, 8, 5, {0, 0}},
                                        {0, 0, 1920, 1080, 240, 216, 8, 5, {0, 0}}};

const af_algorithm_rec* algorithm_of(uint8_t type) {
  for (const af_algorithm_rec* a = ALGORITHMS; a->id != AF_ALGO_NONE; a++)
    if (type >= a->first_type && type <= a->last_type) return a;
  return nullptr;
}

// The AF grid over the capture window as the DSP has it, sent to the DSP (when it takes a statistics
// geometry now); the algorithms see the same grid.
void fit_window() {
  img_af_tile_geometry_t g{};
  if (img_set_af_window(AF_TILE_COLUMNS, AF_TILE_ROWS, &g) == 0) g_geometry[0] = g_geometry[1] = g;
}

}   // namespace

void img_af_gather_input(af_frame_info* info, const img_aaa_stat_buf_t* stats, uint8_t frame_rate, uint16_t exposure) {
  lens_focus_status fs{};
  lens_get_focus_status(&fs);
  lens_zoom_status zs{};
  lens_get_zoom_status(&zs);
  info->stats = stats;
  info->frame_rate = frame_rate;
  // A new exposure is the change of scene the searches watch for.
  info->scene_word = static_cast<uint16_t>(exposure >> 4);
  info->exposure_word = exposure;
  info->focus_pos = info->drv_position = fs.words[0];
  info->limit_near = fs.words[1];
  info->limit_far = fs.words[2];
  info->limit_far2 = fs.words[3];
  info->limit_near2 = fs.words[4];
  info->lens_busy = fs.h[0] ? 1 : 0;
  info->zoom_pos = zs.position_steps;
  info->zoom_moving = zs.busy ? 1 : 0;
  // Unchanged targets mean no move.
  info->focus_target = info->focus_pos;
  info->zoom_target = info->zoom_pos;
  info->zoom_request = 0;
}

void img_af_apply(const af_frame_info* info) {
  if (info->focus_target != info->focus_pos) {
    const uint32_t t = info->focus_target, p = info->focus_pos;
    if (t > p)
      lens_focus_far(info->focus_speed, t - p);
    else
      lens_focus_near(info->focus_speed, p - t);
  }
  if (info->zoom_request && info->zoom_target != info->zoom_pos) {
    const uint32_t t = info->zoom_target, p = info->zoom_pos;
    if (t > p)
      lens_zoom_in(info->zoom_speed, t - p);
    else
      lens_zoom_out(info->zoom_speed, p - t);
  }
}

uint8_t img_af_command(uint8_t af_param) { return af_param == 2 || af_param == 4 ? af_param : 1; }

int img_af_frame_step(af_frame_info* info, const img_aaa_stat_buf_t* stats, uint8_t frame_rate, uint16_t exposure,
                      uint8_t cmd) {
  if (!info) return -1;
  img_af_gather_input(info, stats, frame_rate, exposure);
  info->cmd_class = 1;
  info->cmd = cmd;
  const int rc = img_af_entry(info);
  if (rc == 0) img_af_apply(info);
  return rc;
}

int img_af_entry(af_frame_info* info) {
  if (!info) return -1;
  const af_algorithm_rec* a = algorithm_of(info->af_type);
  return a ? a->frame(info) : -1;
}

af_algorithm img_af_start(af_frame_info* info) {
  g_selected = AF_ALGO_NONE;
  if (!info) return g_selected;
  lens_info li;
  memset(&li, 0, sizeof li);
  lens_get_info(&li);
  info->af_type = li.kind;
  const af_algorithm_rec* a = algorithm_of(info->af_type);
  if (!a) return g_selected;
  // A focusing lens needs the DSP's AF statistics: its grid over the capture window as the DSP has it,
  // and the filters.
  fit_window();
  a->init(info);
  g_selected = a->id;
  img_af_set_filter(&g_filter);
  return g_selected;
}

af_algorithm img_af_algorithm() { return g_selected; }

void img_af_set_debug(const void* rec, uint32_t bytes) {
  g_debug_bytes = rec && bytes <= sizeof g_debug ? bytes : 0;
  if (g_debug_bytes) memcpy(g_debug, rec, g_debug_bytes);
}
uint32_t img_af_debug(void* out) {
  if (out && g_debug_bytes) memcpy(out, g_debug, g_debug_bytes);
  return g_debug_bytes;
}

int img_af_get_filter(img_af_filter_config_t* out) {
  if (!out) return -1;
  *out = g_filter;
  return 0;
}
int img_af_set_filter(const img_af_filter_config_t* in) {
  if (!in) return -1;
  g_filter = *in;
  img_set_af_filter(&g_filter, 1);   // refused while the DSP takes no image commands
  return 0;
}

int img_af_get_geometry(uint8_t mode, img_af_tile_geometry_t* out) {
  if (!out) return -1;
  *out = g_geometry[mode == 2 ? 1 : 0];
  return 0;
}
int img_af_set_geometry(uint8_t mode, const img_af_tile_geometry_t* in) {
  if (!in || in->columns == 0 || in->rows == 0 || in->tile_width == 0 || in->tile_height == 0) return -1;
  g_geometry[mode == 2 ? 1 : 0] = *in;
  return 0;
}
