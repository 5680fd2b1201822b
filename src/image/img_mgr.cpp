// The Image Manager task owns the image kernel: it runs every request handler and the per-frame work,
// one message at a time, so the kernel's records have one writer. Senders take their parameter blocks
// from the 2 KB request pool and never touch them again; the Image Manager gives each block back after
// its handler. The Digital Zoom task, woken by the video input's line 2, releases the per-frame
// synchronisation that kernel code waits on before it sends the next frame's commands.
#include "img_mgr.h"

#include "aaa/aaa.h"
#include "aaa/aaa_link.h"
#include "idsp/img_dsp.h"
#include "img_bpc.h"
#include "img_colour.h"
#include "dis/gyro_params.h"
#include "img_dzoom.h"
#include "img_eis.h"
#include "img_frame.h"
#include "img_iq_tables.h"
#include "img_kernel.h"
#include "img_requests.h"
#include "img_shading.h"
#include "img_slowshutter.h"
#include "img_snapshot.h"
#include "img_still_seq.h"

#include <cstring>
#include <iterator>

#include "io.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/img_tuning.h"
#include "src/system/memmap.h"
#include "src/system/mqueue.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

img_mgr_state_t img_mgr_state;
// Senders use these ids, while the task and release() use those in img_mgr_state. Both must name
// the same queue and pool, because a block taken through one is given back through the other.
img_mgr_ids_t img_mgr_ids = {-1, -1};
img_task_rec img_dzoom_task_rec;
img_task_rec img_stab_task_rec;

namespace {

constexpr SIZE IMG_MGR_STACK = 0x10000;
constexpr SIZE IMG_DZOOM_STACK = 0x2000;
constexpr SIZE IMG_STAB_STACK = 0x2000;
// TA_CLR clears the flag when a wait is released, so a set bit gives one round of work. Bits set
// again while that work runs merge into one further round.
constexpr ATR FLAG_MANY_WAITERS_CLEAR = TA_WMUL | TA_CLR;
constexpr FLGPTN DZOOM_FRAME_BIT = 1;

uint8_t img_mgr_stack[IMG_MGR_STACK];
uint8_t img_dzoom_stack[IMG_DZOOM_STACK];
uint8_t img_stab_stack[IMG_STAB_STACK];

// Gives the codes that do nothing a row in g_forms, so img_req_form_of finds them and
// img_post_blocks accepts them.
int req_done(uint32_t, uint32_t) { return 0; }
int req_frame(uint32_t frame, uint32_t) { return img_aaa_frame_handler(frame); }
// Parameters travel as 32-bit words and each handler narrows them to its setter's type. Higher
// bits are lost without an error: a mode of 0x104 arrives as 4.
int req_set_mode(uint32_t mode, uint32_t value) {
  return img_set_mode(static_cast<uint8_t>(mode), static_cast<uint16_t>(value));
}
int req_video_source(uint32_t source, uint32_t) { return img_set_video_source(static_cast<uint8_t>(source)); }
int req_slow_shutter(uint32_t mode, uint32_t fps) {
  return img_set_slowshutter(static_cast<uint8_t>(mode), static_cast<uint8_t>(fps));
}
// A block arrives as the DRAM address of its pool block.
template <typename T>
const T* block(uint32_t addr) {
  // The pointer is good only while the handler runs, as img_mgr_dispatch gives the block back
  // right after it. A setter that needs the data later has to copy it.
  return static_cast<const T*>(dram_ptr(addr));
}
int req_dzoom(uint32_t rec, uint32_t) {
  img_dzoom_request(block<img_dzoom_req_t>(rec));
  return 0;
}
int req_dzoom_sync(uint32_t, uint32_t) {
  img_dzoom_sync();
  return 0;
}
int req_sensor_reinit(uint32_t, uint32_t) {
  img_dzoom_reinit_sensor();
  return 0;
}
int req_burst(uint32_t rec, uint32_t) { return img_set_burst_record(block<uint8_t>(rec)); }
int req_flash_mode(uint32_t mode, uint32_t) {
  img_flash_mode = static_cast<uint8_t>(mode);
  return 0;
}
int req_raw_params(uint32_t rec, uint32_t) {
  // The row in g_forms uses the same constant as its block size, so the copy stays inside the
  // block. Keep the two together.
  memcpy(img_raw_capture_params, block<uint8_t>(rec), IMG_RAW_CAPTURE_PARAMS_BYTES);
  return 0;
}
int req_rgb2yuv(uint32_t mode, uint32_t base) {
  return img_set_rgb2yuv_raw(static_cast<uint8_t>(mode), block<img_rgb_to_yuv_t>(base));
}
int req_rgb2rgb(uint32_t mode, uint32_t m) {
  return img_set_rgb2rgb(static_cast<uint8_t>(mode), block<img_rgb2rgb_t>(m));
}
int req_tone_curve(uint32_t mode, uint32_t c) {
  return img_set_tone_curve(static_cast<uint8_t>(mode), block<img_tone_curve_t>(c));
}
// Signed values cross the queue as unsigned words and are cast back: -5 is sent as 0xFFFFFFFB and
// reads as -5 again. The 16-bit ones below keep the low half, so 0xFFFFFFF6 becomes -10.
int req_ct_shift(uint32_t v, uint32_t) { return img_set_colour_temp_shift(static_cast<int32_t>(v)); }
int req_colour_adjust(uint32_t rec, uint32_t) { return img_set_colour_adjust(block<img_colour_adjust_t>(rec)); }
int req_brightness(uint32_t v, uint32_t) { return img_set_brightness(static_cast<int16_t>(v)); }
int req_contrast(uint32_t v, uint32_t) { return img_set_contrast(static_cast<uint16_t>(v)); }
int req_saturation(uint32_t v, uint32_t) { return img_set_saturation(static_cast<uint16_t>(v)); }
int req_hue(uint32_t v, uint32_t) { return img_set_hue(static_cast<int16_t>(v)); }
int req_colour_effect(uint32_t v, uint32_t) { return img_set_colour_effect(static_cast<uint8_t>(v)); }
int req_black_level(uint32_t level, uint32_t) { return img_apply_black_level(block<int16_t>(level)); }
int req_lens_shading(uint32_t mode, uint32_t rec) {
  return img_set_lens_shading(static_cast<uint8_t>(mode), block<img_shading_rec_t>(rec));
}
// Both parameters are pool blocks here, 24 and 17 bytes by the row in g_forms, and both are given
// back after the call.
int req_shading_tables(uint32_t req, uint32_t header) {
  return img_set_shading_tables(block<img_shading_tables_req_t>(req), block<uint8_t>(header));
}
int req_stat_switch(uint32_t on, uint32_t) { return img_set_aaa_stat_switch(static_cast<uint8_t>(on)); }
int req_aaa_enable(uint32_t rec, uint32_t) { return img_set_aaa_enable(block<img_aaa_enable_t>(rec)); }
int req_ae_enable(uint32_t on, uint32_t param) {
  return img_set_aaa_fn_enable(IMG_AE, static_cast<uint8_t>(on), static_cast<uint16_t>(param));
}
int req_awb_enable(uint32_t on, uint32_t param) {
  return img_set_aaa_fn_enable(IMG_AWB, static_cast<uint8_t>(on), static_cast<uint16_t>(param));
}
int req_af_enable(uint32_t on, uint32_t param) {
  return img_set_aaa_fn_enable(IMG_AF, static_cast<uint8_t>(on), static_cast<uint16_t>(param));
}
int req_stabiliser(uint32_t on, uint32_t) {
  if (on)
    img_eis_enable();
  else
    img_eis_disable();
  return 0;
}
int req_adj_enable(uint32_t on, uint32_t) { return img_set_adj_enable(static_cast<uint8_t>(on)); }
int req_ae_off(uint32_t, uint32_t) { return img_set_ae_off(); }
int req_wb_gain(uint32_t mode, uint32_t gains) {
  return img_set_wb_gain(static_cast<uint8_t>(mode), block<img_wb_gains_t>(gains));
}
// The caller's record, which stays the caller's.
int req_exposure_now(uint32_t mode, uint32_t rec) {
  // The record form means that no copy is made: the word is the DRAM address of the sender's own
  // record, and release() leaves it alone. The record must stay valid and unchanged until this
  // handler has run.
  return img_apply_exposure(static_cast<uint8_t>(mode), block<img_exposure_rec>(rec));
}
int req_bad_pixel(uint32_t mode, uint32_t rec) {
  return img_bpc_apply(static_cast<uint8_t>(mode), block<img_bpc_corr_t>(rec));
}
int req_ae_control(uint32_t rec, uint32_t) { return img_set_ae_control(block<img_ae_control_t>(rec)); }
int req_awb_mode(uint32_t mode, uint32_t) { return img_set_awb_mode(static_cast<uint8_t>(mode)); }
int req_dgain2(uint32_t v, uint32_t) {
  // Only stored; nothing is sent to the sensor or the DSP by this request.
  img_aaa.dgain2 = static_cast<uint16_t>(v);
  return 0;
}
template <img_aaa_blob WHICH>
int req_blob(uint32_t rec, uint32_t) {
  // One handler is made per record kind. The block size in its row must cover what the setter
  // copies for that kind, as 0x460 does for ae_table and 210 for ae_curve.
  return img_set_aaa_blob(WHICH, dram_ptr(rec));
}
int req_aaa_window(uint32_t mode, uint32_t w) {
  return img_set_aaa_window(static_cast<uint8_t>(mode), block<img_aaa_window_rec>(w));
}

int req_af_window(uint32_t mode, uint32_t w) {
  return img_set_af_window_direct(static_cast<uint8_t>(mode), block<img_aaa_window_rec>(w));
}

int req_sensor_power(uint32_t on, uint32_t) { return img_set_sensor_low_power(static_cast<uint8_t>(on)); }
int req_noise_level(uint32_t level, uint32_t) { return img_set_noise_level(static_cast<uint8_t>(level)); }
int req_filter_selector(uint32_t v, uint32_t) { return img_set_filter_selector(static_cast<uint8_t>(v)); }
int req_luma_sharpness(uint32_t rec, uint32_t) { return img_set_luma_sharpness_rec(block<uint8_t>(rec)); }
int req_cfa_noise(uint32_t rec, uint32_t) { return img_set_cfa_noise_filter_rec(block<uint8_t>(rec)); }
int req_dgain_sat(uint32_t v, uint32_t) { return img_set_dgain_sat_level_value(static_cast<uint16_t>(v)); }
int req_chroma_median(uint32_t v, uint32_t) { return img_set_chroma_median(static_cast<uint8_t>(v)); }
int req_luma_dir(uint32_t v, uint32_t) { return img_set_luma_dir_filter(static_cast<uint8_t>(v)); }
int req_resampler(uint32_t rec, uint32_t) {
  // The two bytes are read directly, so the row's size of 2 is the least this handler can work
  // with.
  const uint8_t* b = block<uint8_t>(rec);
  return img_set_resampler_bw(b[0], b[1]);
}
int req_cfa_leakage(uint32_t rec, uint32_t) { return img_set_cfa_leakage_rec(block<uint8_t>(rec)); }
int req_spare_byte(uint32_t rec, uint32_t) { return img_set_spare_byte(block<uint8_t>(rec)); }
int req_mode_record(uint32_t mode, uint32_t rec) {
  return img_set_mode_record(static_cast<uint8_t>(mode), block<uint8_t>(rec));
}
int req_stat_debug(uint32_t rec, uint32_t) { return img_set_stat_debug(block<uint8_t>(rec)); }
// Shares its setter with the two-table request; the null second table tells the setter that only
// the first one came.
int req_table_a(uint32_t a, uint32_t) { return img_set_ext_tables(block<uint8_t>(a), nullptr); }
int req_table_ab(uint32_t a, uint32_t b) { return img_set_ext_tables(block<uint8_t>(a), block<uint8_t>(b)); }
int req_sensor_clock_off(uint32_t, uint32_t) { return img_sensor_clock(false); }
int req_sensor_clock_on(uint32_t, uint32_t) { return img_sensor_clock(true); }
// The direct sensor and lens writes.
int req_shutter(uint32_t index, uint32_t) { return sensor_set_shutter(0, static_cast<uint16_t>(index)); }
int req_agc_index(uint32_t index, uint32_t) { return sensor_set_agc_index(static_cast<uint16_t>(index)); }
int req_iris(uint32_t value, uint32_t) {
  lens_set_iris(static_cast<uint16_t>(value));
  return 0;
}
// A lens operation without arguments; its driver's answer is the lens's own (not every lens has it).
template <auto OP>
int req_lens(uint32_t, uint32_t) {
  // The operation is a template argument, so each lens function gets a handler of the common
  // signature without a wrapper of its own. Its return value is dropped and the request counts as
  // done.
  OP();
  return 0;
}
int req_lens_init(uint32_t rec, uint32_t) {
  lens_init(block<uint8_t>(rec));
  return 0;
}
int req_zoom_move(uint32_t rec, uint32_t) { return img_lens_zoom_move(block<img_lens_move_t>(rec)); }
int req_focus_move(uint32_t rec, uint32_t) { return img_lens_focus_move(block<img_lens_move_t>(rec)); }

// Short names for the rows below, which read: code, form of the first and of the second parameter,
// their block sizes, handler. The form decides what img_post_blocks copies and what release()
// gives back, so a wrong letter would lose a block or free something that is not one. A size
// counts only for a block.
constexpr img_req_arg N = IMG_ARG_NONE, V = IMG_ARG_VALUE, B = IMG_ARG_BLOCK, R = IMG_ARG_RECORD;

// Every code with a handler, with the form of its parameters.
const img_req_form g_forms[] = {
    {IMGR_AAA_FRAME, V, N, 0, 0, req_frame},
    {IMGR_NOP, N, N, 0, 0, req_done},
    {IMGR_SENSOR_POWER, V, N, 0, 0, req_sensor_power},
    {IMGR_BLACK_LEVEL, B, N, 8, 0, req_black_level},
    {IMGR_BAD_PIXEL, V, B, 0, 9, req_bad_pixel},
    {IMGR_LENS_SHADING_REC, V, B, 0, 24, req_lens_shading},
    {IMGR_NOISE_LEVEL, V, N, 0, 0, req_noise_level},
    {IMGR_FILTER_SELECTOR, V, N, 0, 0, req_filter_selector},
    {IMGR_RGB2RGB, V, B, 0, 18, req_rgb2rgb},
    {IMGR_IMG_GAMMA, V, B, 0, 0x604, req_tone_curve},
    {IMGR_RGB2YUV, V, B, 0, 24, req_rgb2yuv},
    {IMGR_COLOUR_ADJUST, B, N, 8, 0, req_colour_adjust},
    {IMGR_BRIGHTNESS, V, N, 0, 0, req_brightness},
    {IMGR_CONTRAST, V, N, 0, 0, req_contrast},
    {IMGR_SATURATION, V, N, 0, 0, req_saturation},
    {IMGR_HUE, V, N, 0, 0, req_hue},
    {IMGR_COLOUR_EFFECT, V, N, 0, 0, req_colour_effect},
    {IMGR_RAW_CAPTURE_PARAMS, B, N, IMG_RAW_CAPTURE_PARAMS_BYTES, 0, req_raw_params},
    {IMGR_LUMA_SHARPNESS, B, N, 11, 0, req_luma_sharpness},
    {IMGR_CFA_NOISE_FILTER, B, N, 10, 0, req_cfa_noise},
    {IMGR_DGAIN_SAT_LEVEL, V, N, 0, 0, req_dgain_sat},
    {IMGR_CHROMA_MEDIAN, V, N, 0, 0, req_chroma_median},
    {IMGR_LUMA_DIR_FILTER, V, N, 0, 0, req_luma_dir},
    {IMGR_SET_MODE, V, V, 0, 0, req_set_mode},
    {IMGR_AAA_STAT_SWITCH, V, N, 0, 0, req_stat_switch},
    {IMGR_SPARE_BYTE, B, N, 4, 0, req_spare_byte},
    {IMGR_AAA_ENABLE, B, N, 8, 0, req_aaa_enable},
    {IMGR_AE_TILES, V, B, 0, 20, req_aaa_window},
    {IMGR_AF_TILES, V, B, 0, 20, req_af_window},
    {IMGR_AE_TABLE, B, N, 0x460, 0, req_blob<IMG_AE_TABLE>},
    {IMGR_AE_CONTROL, B, N, 24, 0, req_ae_control},
    {IMGR_AE_CURVE, B, N, 210, 0, req_blob<IMG_AE_CURVE>},
    {IMGR_DGAIN_2, V, N, 0, 0, req_dgain2},
    {IMGR_AWB_TABLE, B, N, 0x304, 0, req_blob<IMG_AWB_TABLE>},
    {IMGR_AWB_MODE, V, N, 0, 0, req_awb_mode},
    {IMGR_WB_GAIN, V, B, 0, 6, req_wb_gain},
    {IMGR_COLOR_TEMP_SHIFT, V, N, 0, 0, req_ct_shift},
    {IMGR_AF_CONTROL, B, N, 14, 0, req_blob<IMG_AF_CONTROL>},
    {IMGR_AF_TABLE, B, N, 98, 0, req_blob<IMG_AF_TABLE>},
    {IMGR_LENS_INIT, B, N, 12, 0, req_lens_init},
    {IMGR_LENS_PARK, N, N, 0, 0, req_lens<lens_park>},
    {IMGR_ZOOM_MOVE, B, N, 8, 0, req_zoom_move},
    {IMGR_ZOOM_STOP, N, N, 0, 0, req_lens<lens_zoom_stop>},
    {IMGR_FOCUS_MOVE, B, N, 8, 0, req_focus_move},
    {IMGR_FOCUS_STOP, N, N, 0, 0, req_lens<lens_focus_stop>},
    {IMGR_EXPOSURE_NOW, V, R, 0, 14, req_exposure_now},
    {IMGR_IRIS, V, N, 0, 0, req_iris},
    {IMGR_AGC_INDEX, V, N, 0, 0, req_agc_index},
    {IMGR_FLASH_MODE, V, N, 0, 0, req_flash_mode},
    {IMGR_MODE_RECORD, V, B, 0, 10, req_mode_record},
    {IMGR_NOP_2, N, N, 0, 0, req_done},
    {IMGR_VIDEO_SOURCE, V, N, 0, 0, req_video_source},
    {IMGR_AE_OFF, V, N, 0, 0, req_ae_off},
    {IMGR_AE_ENABLE, V, V, 0, 0, req_ae_enable},
    {IMGR_AWB_ENABLE, V, V, 0, 0, req_awb_enable},
    {IMGR_AF_ENABLE, V, V, 0, 0, req_af_enable},
    {IMGR_DZOOM, B, N, sizeof(img_dzoom_req_t), 0, req_dzoom},
    {IMGR_DZOOM_SYNC, N, N, 0, 0, req_dzoom_sync},
    {IMGR_SENSOR_REINIT, V, N, 0, 0, req_sensor_reinit},
    {IMGR_SHUTTER, V, N, 0, 0, req_shutter},
    {IMGR_SLOW_SHUTTER, V, V, 0, 0, req_slow_shutter},
    {IMGR_RESAMPLER_BW, B, N, 2, 0, req_resampler},
    {IMGR_CFA_LEAKAGE, B, N, 9, 0, req_cfa_leakage},
    {IMGR_AAA_DEBUG_STAT, B, N, 80, 0, req_stat_debug},
    {IMGR_AAA_ENABLE_4, V, N, 0, 0, req_adj_enable},
    {IMGR_SENSOR_CLK_OFF, N, N, 0, 0, req_sensor_clock_off},
    {IMGR_SENSOR_CLK_ON, N, N, 0, 0, req_sensor_clock_on},
    {IMGR_BURST, B, N, IMG_BURST_RECORD_BYTES, 0, req_burst},
    {IMGR_ZOOM_HOME, N, N, 0, 0, req_lens<lens_zoom_pi>},
    {IMGR_FOCUS_HOME, N, N, 0, 0, req_lens<lens_focus_pi>},
    {IMGR_STABILIZER, V, N, 0, 0, req_stabiliser},
    {IMGR_NOP_3, N, N, 0, 0, req_done},
    {IMGR_LENS_SHADING, B, B, 24, 17, req_shading_tables},
    {IMGR_TABLE_A, B, N, IMG_EXT_TABLE_BYTES, 0, req_table_a},
    {IMGR_TABLE_AB, B, B, IMG_EXT_TABLE_BYTES, IMG_EXT_TABLE_BYTES, req_table_ab},
    {IMGR_FRAME, V, N, 0, 0, req_frame},
};

void release(img_req_arg form, uint32_t word) {
  // Only the block form is given back; values and callers' records pass through. dram_ptr turns
  // the word back into the address that pget_mpl handed out, which rel_mpl needs.
  if (form == IMG_ARG_BLOCK && word != 0 && img_mgr_state.pool > 0) rel_mpl(img_mgr_state.pool, dram_ptr(word));
}

// A further image task's loop: a frame's work each time its flag's bit is set, while its running flag
// stays set.
void frame_loop(img_task_rec* rec, FLGPTN bit, void (*frame)()) {
  // The task sets this itself when it starts. Clearing it ends the loop only after the next wait
  // returns, so whoever stops the task must also set the flag's bit.
  rec->running = 1;
  while (rec->running) {
    FLGPTN got = 0;
    // The delay keeps a wait that fails at once, for example on flag id 0 after a failed creation,
    // from spinning and starving tasks of lower priority.
    if (wai_flg(rec->flag, bit, TWF_ORW, &got) != E_OK) {
      dly_tsk(1);
      continue;
    }
    frame();
  }
}

void img_dzoom_task(VP_INT) { frame_loop(&img_dzoom_task_rec, DZOOM_FRAME_BIT, img_dzoom_frame); }

bool init_fail() {
  printk(" Image Manager Init Fail!!");
  return false;
}

// A further image task and the event flag that wakes it: false when the task cannot be created.
bool create_task(img_task_rec* rec, void (*entry)(VP_INT), PRI pri, SIZE bytes, uint8_t* stack) {
  // The flag is made and stored before the task, because TA_ACT makes the task ready inside
  // acre_tsk and its loop waits on rec->flag at once. When no flag can be had the id is 0 and the
  // task is still created.
  T_CFLG cf{FLAG_MANY_WAITERS_CLEAR, 0};
  ER_ID f = acre_flg(&cf);
  rec->flag = f > 0 ? static_cast<int16_t>(f) : 0;
  T_CTSK c{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(entry), pri, bytes, stack};
  ER_ID t = acre_tsk(&c);
  if (t <= 0) return false;
  rec->task = static_cast<int16_t>(t);
  return true;
}

// The stabiliser's frames: the digital form (gyro configuration 0) on the DSP's motion estimate, the
// gyro form on the gyro's rates.
void stab_frame() {
  if (img_vsync_rec.gyro_config == 0)
    img_eis_frame_dis();
  else
    img_eis_frame_gyro();
}
void img_stab_task(VP_INT) { frame_loop(&img_stab_task_rec, IMG_STAB_FRAME_BIT, stab_frame); }

// A board configured for a stabiliser (the gyro description's model not 0xff) gets it and its task.
bool create_stabiliser() {
  gyro_board_cfg g;
  // Whatever gyro_get_board_cfg leaves unset reads as 0, and a model of 0 selects the digital
  // form, not the case without a stabiliser.
  memset(&g, 0, sizeof g);
  gyro_get_board_cfg(&g);
  // Stored for every board, 0xff included, and before the task exists, since stab_frame chooses
  // its form by this value on each frame.
  img_vsync_rec.gyro_config = g.model;
  // Having no stabiliser is a success, so create_objects goes on.
  if (g.model == 0xff) return true;
  // Has to come before create_task, as the task may run its first frame as soon as it is created.
  img_eis_init(g.model);
  if (!create_task(&img_stab_task_rec, img_stab_task, IMG_STAB_PRI, IMG_STAB_STACK, img_stab_stack)) return init_fail();
  task_set_name(img_stab_task_rec.task, "Image Stabilizer");
  return true;
}

bool create_objects() {
  VP mem = nullptr;
  // The pool's memory is taken from the system's cached pool first, and the kernel then builds the
  // request pool inside it. All blocks that senders fill come out of these IMG_REQ_POOL_SIZE
  // bytes.
  if (get_mpl(MEM_POOL_CACHED, IMG_REQ_POOL_SIZE, &mem) != E_OK || !mem) {
    printk("img buffer alloc memory error");
    return init_fail();
  }
  img_mgr_state.pool_memory = dram_phys(mem);
  T_CMPL cm{0, IMG_REQ_POOL_SIZE, mem};
  ER_ID pool = acre_mpl(&cm);
  if (pool <= 0) return init_fail();
  img_mgr_state.pool = static_cast<int16_t>(pool);
  mem_tuning_pool_add(pool);   // the tables on their way to the image kernel
  int q = cre_mqueue(IMG_REQ_QUEUE_LEN);
  if (q <= 0) return init_fail();
  // Must be stored before the task is created: the task is ready at once and receives from
  // img_mgr_state.queue.
  img_mgr_state.queue = static_cast<int16_t>(q);
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(img_mgr_task), IMG_MGR_PRI, IMG_MGR_STACK, img_mgr_stack};
  ER_ID t = acre_tsk(&ct);
  if (t <= 0) return init_fail();
  img_mgr_state.task = static_cast<int16_t>(t);
  if (!create_task(&img_dzoom_task_rec, img_dzoom_task, IMG_DZOOM_PRI, IMG_DZOOM_STACK, img_dzoom_stack))
    return init_fail();
  task_set_name(img_mgr_state.task, "Image Manager");
  task_set_name(img_dzoom_task_rec.task, "Digital Zoom");
  if (!img_snapshot_init()) return init_fail();
  // create_stabiliser has already printed the failure message, so it is not printed a second time
  // here.
  if (!create_stabiliser()) return false;
  // Senders get the ids only now, when the queue has its receiver. Until then img_mgr_ids holds
  // the -1 that img_mgr_init put there.
  img_mgr_set_queue_ids(img_mgr_state.queue, img_mgr_state.pool);
  img_frame_init();
  return true;
}

}   // namespace

const img_req_form* img_req_form_of(uint32_t code) {
  // The rows are searched in order and the first match wins, so a second row with the same code
  // would have no effect. A code without a row gives null, which both callers in this file treat
  // as a request to refuse.
  for (const img_req_form& f : g_forms)
    if (f.code == code) return &f;
  return nullptr;
}

void img_mgr_set_queue_ids(int16_t queue, int16_t pool) { img_mgr_ids = {queue, pool}; }

int img_mgr_init() {
  // Safe only before acre_tsk, since the Image Manager runs on this memory from then on.
  memset(img_mgr_stack, 0, sizeof img_mgr_stack);
  img_mgr_state = {};
  img_dzoom_task_rec = {};
  img_stab_task_rec = {};
  img_mgr_ids = {-1, -1};
  // All zero means IMG_MODE_IDLE at frame 0, and the source record cleared next means that no
  // video source is selected.
  img_kernel_state = {};
  img_vin_source = {};
  img_burst_record_init();
  img_flash_mode = 0;
  img_request_records_init();
  img_aaa_stat_init();
  img_aaa_records_init();
  // Only one registration of callbacks is taken per run, so the previous run's is forgotten before
  // the 3A is linked.
  img_aaa_callbacks_reset();
  aaa_link();
  iq_sets_init();
  aaa_tcmd_init();
  img_tcmd_init();
  img_colour_init();
  img_black_init();
  img_shading_init();
  // Runs after img_aaa_records_init and img_colour_init because it writes into the same records;
  // in the other order their start values would replace the table's.
  img_iq_tables_init();
  // The tasks and interrupts start in here and read the records set up above, so those steps have
  // to stay before it.
  create_objects();
  img_dzoom_clear();
  printk_dsp_mesg_off();
  return 0;
}

void img_mgr_task(VP_INT) {
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    // A failed receive leaves no message to run, so the task sleeps briefly and tries again
    // instead of looping at full speed.
    if (rcv_mqueue(img_mgr_state.queue, &code, &p1, &p2) < 0) {
      dly_tsk(1);
      continue;
    }
    img_mgr_dispatch(code, p1, p2);
  }
}

void img_mgr_dispatch(uint32_t code, uint32_t p1, uint32_t p2) {
  const img_req_form* f = img_req_form_of(code);
  // A code without a row is dropped with its words untouched, as their form is unknown.
  // img_post_blocks refuses the same codes, so none of its blocks end up here.
  if (!f) return;
  // The blocks are given back after the handler, which still reads them, and whatever it returns.
  // The sender therefore gets no result: a posted request's 0 only says that it was queued.
  if (f->handler) f->handler(p1, p2);
  release(f->p1, p1);
  release(f->p2, p2);
}

int img_post(uint32_t code, uint32_t p1, uint32_t p2) {
  // The words go out as they are, without a look at the code's form. A caller that posts a
  // block-form code this way must pass the physical address of a block from the request pool,
  // because the dispatcher will release it.
  return snd_mqueue(img_mgr_ids.queue, code, p1, p2) < 0 ? -1 : 0;
}

int img_post_blocks(uint32_t code, uint32_t value, const void* data1, uint32_t n1, const void* data2, uint32_t n2) {
  const img_req_form* f = img_req_form_of(code);
  if (!f) return -1;
  // The one value fills both words, so a row with two value forms gets it twice: IMGR_SET_MODE
  // with 3 would carry mode 3 and value 3. Requests with two different values go through img_post.
  uint32_t words[2] = {value, value};
  const void* data[2] = {data1, data2};
  const img_req_arg forms[2] = {f->p1, f->p2};
  const uint16_t sizes[2] = {f->size1, f->size2};
  const uint32_t copies[2] = {n1, n2};
  VP blocks[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; i++) {
    if (forms[i] != IMG_ARG_BLOCK) continue;
    if (!data[i]) {
      // A failure on the second block gives the first one back, so a request that was not sent
      // leaves nothing taken from the pool.
      if (i == 1 && blocks[0]) rel_mpl(img_mgr_ids.pool, blocks[0]);
      return -1;
    }
    // pget_mpl does not wait: with the pool full the sender gets -1 at once and is not held until
    // the Image Manager frees a block.
    if (pget_mpl(img_mgr_ids.pool, sizes[i], &blocks[i]) != E_OK || !blocks[i]) {
      if (i == 1 && blocks[0]) rel_mpl(img_mgr_ids.pool, blocks[0]);
      return -1;
    }
    // The handler reads the row's full size whatever the caller supplied. For a 9-byte form, 6
    // bytes given are followed by 3 zeros, and of 12 given only the first 9 are copied.
    memset(blocks[i], 0, sizes[i]);
    memcpy(blocks[i], data[i], copies[i] < sizes[i] ? copies[i] : sizes[i]);
    // The message carries the physical address, which block() and release() turn back with
    // dram_ptr.
    words[i] = dram_phys(blocks[i]);
  }
  // Unused and record-form words go out as 0, not as a copy of value. The record of
  // IMGR_EXPOSURE_NOW therefore has to be posted by its address through img_post.
  if (forms[0] != IMG_ARG_BLOCK && forms[0] != IMG_ARG_VALUE) words[0] = 0;
  if (forms[1] != IMG_ARG_BLOCK && forms[1] != IMG_ARG_VALUE) words[1] = 0;
  return img_post(code, words[0], words[1]);
}

namespace {
// This setting does not pass through the queue: it is copied in the calling task, and img_mgr_init
// does not reset it, so it stays as last set.
img_af_setting_t g_af_setting;
}   // namespace

void img_get_af_setting(img_af_setting_t* out) {
  // A null pointer is ignored here and in the setter; the caller gets no sign that nothing was
  // copied.
  if (out) *out = g_af_setting;
}
void img_set_af_setting(const img_af_setting_t* in) {
  if (in) g_af_setting = *in;
}
