// The Image Manager: the task that owns the image kernel, its request queue and the 2 KB pool the
// request blocks come from, the request codes with the form of their parameters, and the start of the
// "Image Manager" and "Digital Zoom" tasks. Other tasks change the kernel only by posting requests.
#pragma once

#include <cstdint>

#include "kernel.h"

// Request codes (the message code of a request).
enum img_req_code : uint32_t {
  IMGR_AAA_FRAME = 0x01,
  IMGR_NOP = 0x02,
  IMGR_SENSOR_POWER = 0x03,
  IMGR_BLACK_LEVEL = 0x04,
  IMGR_BAD_PIXEL = 0x05,
  IMGR_LENS_SHADING_REC = 0x06,
  IMGR_NOISE_LEVEL = 0x07,
  IMGR_FILTER_SELECTOR = 0x08,
  IMGR_RGB2RGB = 0x09,
  IMGR_IMG_GAMMA = 0x0A,
  IMGR_RGB2YUV = 0x0B,
  IMGR_COLOUR_ADJUST = 0x0C,
  IMGR_BRIGHTNESS = 0x0D,
  IMGR_CONTRAST = 0x0E,
  IMGR_SATURATION = 0x0F,
  IMGR_HUE = 0x10,
  IMGR_COLOUR_EFFECT = 0x11,
  IMGR_RAW_CAPTURE_PARAMS = 0x12,
  IMGR_LUMA_SHARPNESS = 0x13,
  IMGR_CFA_NOISE_FILTER = 0x14,
  IMGR_DGAIN_SAT_LEVEL = 0x15,
  IMGR_CHROMA_MEDIAN = 0x16,
  IMGR_LUMA_DIR_FILTER = 0x17,
  IMGR_SET_MODE = 0x18,
  IMGR_AAA_STAT_SWITCH = 0x19,
  IMGR_SPARE_BYTE = 0x1A,
  IMGR_AAA_ENABLE = 0x1B,
  IMGR_AE_TILES = 0x1C,
  IMGR_AF_TILES = 0x1D,
  IMGR_AE_TABLE = 0x1E,
  IMGR_AE_CONTROL = 0x1F,
  IMGR_AE_CURVE = 0x22,
  IMGR_DGAIN_2 = 0x24,
  IMGR_AWB_TABLE = 0x25,
  IMGR_AWB_MODE = 0x26,
  IMGR_WB_GAIN = 0x27,
  IMGR_COLOR_TEMP_SHIFT = 0x28,
  IMGR_AF_CONTROL = 0x2A,
  IMGR_AF_TABLE = 0x2B,
  IMGR_LENS_INIT = 0x2C,
  IMGR_LENS_PARK = 0x2D,
  IMGR_ZOOM_MOVE = 0x2E,
  IMGR_ZOOM_STOP = 0x2F,
  IMGR_FOCUS_MOVE = 0x30,
  IMGR_FOCUS_STOP = 0x31,
  IMGR_EXPOSURE_NOW = 0x32,
  IMGR_IRIS = 0x33,
  IMGR_AGC_INDEX = 0x34,
  IMGR_FLASH_MODE = 0x35,
  IMGR_MODE_RECORD = 0x36,
  IMGR_NOP_2 = 0x37,
  IMGR_VIDEO_SOURCE = 0x38,
  IMGR_AE_OFF = 0x39,
  IMGR_AE_ENABLE = 0x3C,
  IMGR_AWB_ENABLE = 0x3D,
  IMGR_AF_ENABLE = 0x3E,
  IMGR_DZOOM = 0x3F,
  IMGR_DZOOM_SYNC = 0x40,
  IMGR_SENSOR_REINIT = 0x41,
  IMGR_SHUTTER = 0x42,
  IMGR_SLOW_SHUTTER = 0x43,
  IMGR_RESAMPLER_BW = 0x46,
  IMGR_CFA_LEAKAGE = 0x47,
  IMGR_AAA_DEBUG_STAT = 0x48,
  IMGR_AAA_ENABLE_4 = 0x49,
  IMGR_SENSOR_CLK_OFF = 0x4A,
  IMGR_SENSOR_CLK_ON = 0x4B,
  IMGR_BURST = 0x4C,
  IMGR_ZOOM_HOME = 0x4D,
  IMGR_FOCUS_HOME = 0x4E,
  IMGR_STABILIZER = 0x53,
  IMGR_NOP_3 = 0x55,
  IMGR_LENS_SHADING = 0x56,
  IMGR_TABLE_A = 0x59,
  IMGR_TABLE_AB = 0x5A,
  IMGR_FRAME = 0xFFFE,
};

// What a request carries in p1 or p2: nothing or a value, or the DRAM address of a block from the
// request pool, which the Image Manager gives back after the handler. A caller's record (0x32's p2)
// stays the caller's.
enum img_req_arg : uint8_t { IMG_ARG_NONE, IMG_ARG_VALUE, IMG_ARG_BLOCK, IMG_ARG_RECORD };

struct img_req_form {
  uint32_t code;
  img_req_arg p1, p2;
  uint16_t size1, size2;   // block sizes
  int (*handler)(uint32_t p1, uint32_t p2);
};
// The form of a code; null for a code without a handler.
const img_req_form* img_req_form_of(uint32_t code);

struct img_mgr_state_t {
  int16_t queue;
  int16_t task;
  int16_t pool;
  uint32_t pool_memory;   // DRAM address of the pool's 2 KB
  uint8_t frame_handler_installed;
};
extern img_mgr_state_t img_mgr_state;

// The pair a sender needs: the request queue, then the request pool; -1 until the Image Manager is up.
struct img_mgr_ids_t {
  int16_t queue;
  int16_t pool;
};
extern img_mgr_ids_t img_mgr_ids;
void img_mgr_set_queue_ids(int16_t queue, int16_t pool);

// The task records of the further image tasks.
struct img_task_rec {
  uint8_t running;
  int16_t task;
  int16_t flag;
  uint8_t irq_installed;
};
extern img_task_rec img_dzoom_task_rec;
extern img_task_rec img_stab_task_rec;
constexpr FLGPTN IMG_STAB_FRAME_BIT = 1;
// The stabiliser's flag: set when a window change ends (its task's wait clears it with the frame bit).
constexpr FLGPTN IMG_STAB_CHANGED_BIT = 2;

constexpr uint32_t IMG_REQ_QUEUE_LEN = 128;
constexpr uint32_t IMG_REQ_POOL_SIZE = 0x800;
constexpr PRI IMG_MGR_PRI = 32;
constexpr PRI IMG_DZOOM_PRI = 13;
constexpr PRI IMG_STAB_PRI = 17;

// The AF setting record the tuner's panel reads and writes whole: the capability (0 none .. 7 all), then
// the continuous and the still AF's focus range (0-4), focus area (0-5) and parameter, with the
// continuous AF's value and the still AF's time-out.
#pragma pack(push, 1)
struct img_af_setting_t {
  uint8_t capability, spare;
  uint8_t caf_range, caf_area, caf_param;
  uint16_t caf_value;
  uint8_t saf_range, saf_area, saf_param;
  uint16_t saf_timeout;
};
#pragma pack(pop)
static_assert(sizeof(img_af_setting_t) == 12);
void img_get_af_setting(img_af_setting_t* out);
void img_set_af_setting(const img_af_setting_t* in);

int img_mgr_init();
// The console's "t img" (img_tcmd.cpp).
void img_tcmd_init();
// Where "t img -wb_cal 4" keeps the unit's white-balance calibration record (its 24 bytes, as the
// sensor-image word 0xB600086A reads them): the application's calibration store registers itself at
// its start; 0 when stored. Null: nothing stores it.
void img_tcmd_set_wb_store(int (*store)(const uint8_t rec[24]));
void img_mgr_task(VP_INT);
// Runs the handler of a request and gives its block(s) back to the pool.
void img_mgr_dispatch(uint32_t code, uint32_t p1, uint32_t p2);

// Posting from a task: a request with values only, or with one or two blocks copied from the caller's
// data (polling allocation: -1 and nothing posted when the pool has no room). The block goes into p1
// or p2 by the code's form. 0 when posted.
int img_post(uint32_t code, uint32_t p1, uint32_t p2);
// n1, n2: the bytes copied into each block (at most its size; the rest of the block is cleared).
int img_post_blocks(uint32_t code, uint32_t value, const void* data1, uint32_t n1, const void* data2, uint32_t n2);
