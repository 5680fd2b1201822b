// The DSP core: its memory layout and init data, boot, operation-mode switches, suspend and resume,
// the hang check, the microcode version, and the VOUT set-up records through which the DSP drives the
// display.
#pragma once

#include <cstdint>

#include "dsp_types.h"
#include "kernel.h"

struct dsp_mem_layout_t {
  uint32_t code, memd, data;   // the three microcode images
  uint32_t vin_shadow;
  uint32_t default_y, default_uv;
  uint32_t dsp_buf, dsp_buf_size;
};
extern dsp_mem_layout_t dsp_mem;

struct dsp_config_t {
  uint8_t saved_mode;
  uint8_t video_source;
  uint16_t msg_size;
  int16_t flag;
  uint32_t default_mode;
  uint32_t dram_base_value;
  uint32_t default_area_allocated;
  uint32_t booted;
  uint32_t chip_variant;
  uint32_t buf_base_minus_50;
  dsp_vout_setup_t* vout0;
};
extern dsp_config_t dsp_config;
extern dsp_init_data_t dsp_init_master;

struct dsp_ucode_version {
  uint16_t year;
  uint8_t month, day;
  uint16_t major, minor;
};

// How long the boot waits for the DSP's first status message, and the hang check for timer mode.
constexpr uint32_t DSP_BOOT_READY_MS = 2000;
constexpr uint32_t DSP_TIMER_MODE_POLL_MS = 1000;

void dsp_ctrl_init();
void dsp_mem_layout_init(uint32_t base, uint32_t size);
int dsp_set_dram_base(uint32_t code, uint32_t memd);
int dsp_boot(int mode);
int dsp_switch_mode(int mode);
void dsp_check_hang();
void dsp_hw_reset();
void dsp_suspend();
void dsp_resume();
void dsp_clock_stop();
void dsp_clock_start();
int dsp_get_ucode_version(dsp_ucode_version* out);
void dsp_print_init_data();
void dsp_print_default_cmds();
int dsp_default_cmd_create(int on);
bool dsp_default_mode_on();
void* dsp_get_default_config_addr();
void dsp_set_video_source(uint8_t source);
void dsp_vin_shadow_update();
uint32_t dsp_get_vin_shadow_word();
ID dsp_core_flag();
// Microcode loaded and accepted: the boot's outcome (0 none yet, 1 done, -1 the DSP never answered).
int dsp_boot_result();

// VOUT set-up.
void dsp_vout_init();
int dsp_vout_register_record(dsp_vout_setup_t* rec, int id);
void* dsp_vout_commit_setup(int id);
void dsp_vout_commit_at_irq(int id);
bool dsp_vout_is_bound(int id);
int dsp_vout_reset(int id);
int dsp_vout_restart(int id);
int dsp_vout_set_format(uint8_t format, uint8_t frame_rate, int id);
int dsp_vout_set_image_size(uint16_t width, uint16_t height, int interlace_shift, int width_shift, int id,
                            uint16_t line_offset);
int dsp_vout_set_osd_addr(int osd, uint32_t addr, int id);
// The whole output mode (format, frame rate, size) and one OSD's scan-out (address, size, line step,
// and the byte that says an interlaced output steps over the OSD's lines two at a time).
int dsp_vout_set_mode(uint8_t format, uint8_t frame_rate, uint16_t width, uint16_t height, int id);
int dsp_vout_set_osd(int osd, uint32_t addr, uint16_t width, uint16_t height, uint16_t pitch, uint8_t progressive,
                     int id);
// The first format of VOUT 0 once the display has a layer on: while the DSP record still says "off"
// (6), it takes the format and the DSP is told to restart its output.
int dsp_vout_restore_format(uint8_t format);
// The DSP's wake-up, as the hang check gives it (the display's VOUT 0 recovery uses it too).
void dsp_wake();
int dsp_vout_set_flip(uint8_t flip, int id);
int dsp_vout_set_default_image(const uint32_t* image, int use_image);
// The default image by a record: its planes, pitch and code (3 progressive, 6 interlaced or the
// built-in image, 0 the caller's image), for the VOUT the record names.
struct dsp_vout_default_image_rec {
  uint32_t y_addr, uv_addr;
  uint16_t pitch, code;
  int id;
};
int dsp_vout_set_default_image_rec(const dsp_vout_default_image_rec* rec);
// An OSD's size as the output scans it: the width narrowed by half the width shift, the height
// doubled per interlace shift, the pitch the width rounded up to 32 bytes.
int dsp_vout_set_osd_size(int osd, uint16_t width, uint16_t height, int interlace_shift, int width_shift, int id);
// The audio clock codes the DSP puts out with VOUT 0's picture (sampling clock, output clock).
void dsp_vout_set_audio_clocks(uint8_t sampling, uint8_t output);
int dsp_vout_print(int id);
const dsp_vout_setup_t* dsp_vout_master(int id);

// The decode command alone, in DECODE_MODE only (-1 otherwise): no play state is changed.
struct h264_decode_req;
int dsp_decode_only_cmd(const h264_decode_req* req);

// The builder payload buffers: the DSP-visible tables that commands pass by address (three tone
// curves of 512 bytes, two sets of four vignette gain tables of 2048 bytes, the 128-byte JPEG
// quantisation matrix), taken once from the cached heap, 32-byte aligned, when the DSP interface
// starts. A builder whose buffer is missing refuses its command rather than send a null address.
enum {
  DSP_PAYLOAD_TONE = 0,       // 0-2: red, green, blue
  DSP_PAYLOAD_VIGNETTE = 3,   // 3-6 set 0, 7-10 set 1: red, green even, green odd, blue
  DSP_PAYLOAD_QMATRIX = 11,
  DSP_PAYLOAD_COUNT = 12
};
constexpr uint32_t DSP_PAYLOAD_TONE_BYTES = 512;
constexpr uint32_t DSP_PAYLOAD_VIGNETTE_BYTES = 2048;
constexpr uint32_t DSP_PAYLOAD_QMATRIX_BYTES = 128;
void dsp_payload_init();
uint8_t* dsp_payload_buf(int which);
uint32_t dsp_payload_size(int which);
