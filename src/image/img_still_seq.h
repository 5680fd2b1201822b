// The still sequences of image-kernel mode 4 (img_still_seq.cpp): one step a video frame, chosen by
// the attached sensor's type, from arming the flash through the still exposure and the recorder's
// capture request to the picture's end, repeated for each picture of a burst; the raw capture; the
// routines every sequence shares (the raw-progress check, the capture request, the restore after a
// capture); and the EXIF information of each picture (img_still_exif.cpp).
#pragma once

#include <cstdint>

#include "img_kernel.h"
#include "src/dsp/iav_api.h"
#include "src/mw/format/exif.h"
#include "src/mw/mw.h"

constexpr uint32_t IMG_STILL_PICTURES = 5;   // exposure entries of a burst

#pragma pack(push, 1)
// The still exposure the 3A leaves for the capture: the last still's AE values, its white balance,
// and one exposure entry per burst picture (the single picture takes entry 0). An entry with an
// exposure index of 0 holds no exposure: the picture is taken at the exposure the sensor has.
struct img_still_result_t {
  uint8_t finished, awb_valid;
  uint16_t ae_values[3];
  uint32_t wb_word, colour_word;
  uint8_t reserved[12];
  uint16_t exif_value;
  uint8_t reserved2[2];
  img_exposure_rec entry[IMG_STILL_PICTURES];
};
#pragma pack(pop)
static_assert(sizeof(img_still_result_t) == 32 + 14 * IMG_STILL_PICTURES);
extern img_still_result_t img_still_result;

// The capture control fields the sequences keep between frames.
struct img_capture_ctrl_t {
  uint8_t burst_ready, more_pending;
  uint8_t raw_seen, pictures_seen;   // pictures_seen: the DSP configuration's flag
  uint8_t last_enc_state;
  uint32_t last_pic_total, last_raw_count, pic_total;
};
extern img_capture_ctrl_t img_capture_ctrl;
// A capture's control fields afresh, the DSP's raw pictures counted from the ones it has taken.
void img_capture_ctrl_start();

struct img_raw_progress_t {
  uint32_t count;   // pictures encoded: the DSP's total of main pictures and thumbnails / 2
  uint8_t raw_done, more_pending;
};

// The flash as the sequences arm it, and the still's timing.
struct img_flash_cfg_t {
  uint8_t shutter_sel;
  uint8_t mshutter_gpio;   // the mechanical shutter's interrupt line's GPIO (0: none wired)
  uint8_t pulse_flash_armed, gpio_flash_armed, trigger_state;
  uint8_t flash_gpio;   // the flash's interrupt line's GPIO (0: none wired)
};
struct img_still_timing_t {
  uint8_t flash_pending;
  uint8_t reached_told;              // the recorder heard the still mode is reached
  uint8_t remaining;                 // pictures still to take (img_burst_remaining)
  uint8_t picture;                   // the picture being taken (its exposure entry)
  uint8_t exposure_written;          // a still exposure was written (the video one goes back at the end)
  uint8_t sensor_switched;           // the sensor went to its still mode (the restore gives the video one back)
  uint8_t pictures;                  // pictures the still takes (more than 1: a burst)
  uint8_t asked;                     // of them, those the recorder has asked for
  uint8_t mshutter_frame;            // the frame a mechanical-shutter still takes its picture in (2 or 3)
  uint32_t frame_count;              // a mechanical-shutter still's own frame counter
  uint8_t picture_done;              // its picture has come (it ends three frames later)
  uint32_t pulse_start, pulse_end;   // a pulse-flash still's trigger pulse, in sensor lines
  uint8_t capture_asked;             // its raw capture has been asked for
  uint32_t start_ms;
  uint32_t wait_frames;   // frames spent waiting for the encoder or for the picture
  uint32_t still_done;
};
extern img_flash_cfg_t img_flash_cfg;
extern img_still_timing_t img_still_timing;

// What the sequences call outside the kernel (the recorder's command entry by default; a test may
// put its own in).
int img_dsp_timer_mode();   // the DSP into its timer mode without waiting for it
struct img_still_ops {
  int32_t (*recorder)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);
  int (*timer_mode)() = img_dsp_timer_mode;
  int (*stop_encoder)() = stop_jpeg;   // the still's JPEG encoder stopped
};
extern img_still_ops img_still_io;
void img_still_io_default();

// A still waits this many frames for the recorder's encoder at step 4, and this many from the
// capture request for its picture, before it gives up (the capture window and sensor mode restored,
// the still done, the recorder told the still mode is reached if it was not yet).
constexpr uint32_t IMG_STILL_ENCODER_WAIT = 150;
constexpr uint32_t IMG_STILL_PICTURE_WAIT = 300;

// One frame of a normal still (the kernel's frame_in_mode is the step); dispatches by the sensor
// type. Returns still_done.
uint32_t img_still_vsync();
// A still ended before its last picture (the burst cut short): the end of its last picture's
// sequence, now.
void img_still_end_now();
// The type-4 electronic still's board signal: the board 0x302 drives line 41 high as an output, the
// board 0x303 line 57; any other board has none.
void img_still_board_signal();
// The raw capture (still flags 0x20 without bit 0): sets the kernel's capture_done.
void img_raw_capture_vsync();
// The raw encode at the first vertical sync (still flag bit 1): the capture during video with the
// stored raw-capture parameters at frame 3, done at frame 5.
void img_raw_encode_vsync();
constexpr uint32_t IMG_RAW_CAPTURE_PARAMS_BYTES = 20;
extern uint8_t img_raw_capture_params[IMG_RAW_CAPTURE_PARAMS_BYTES];
// The bad-pixel-detection capture (flags 0x21 with the AE off): a raw picture in the sensor's still
// mode; the detection itself is the calibration's.
void img_bpc_capture_vsync();
// The mode-5 sequence, one call a frame of mode 5 with the restore byte set (restore 1 while a mode
// change is pending): the DSP's timer mode, the sensor's mode 16 and its capture window, the
// recorder's motion-JPEG start; once a change is asked for, the timer mode again, the video source's
// capture window and sensor mode back, the statistics windows again, the recorder's video mode, and
// the change applied.
void img_mode5_vsync(int restore);
struct img_mode5_state_t {
  uint8_t mark_active;
  uint32_t frame_mark;   // the frame the way back starts at
};
extern img_mode5_state_t img_mode5_state;
int img_raw_capture_progress(img_raw_progress_t* out);
int img_request_raw_capture(uint32_t kind, int16_t count);
void img_restore_capture_window();
// Pictures of a burst inside one still (0 or 1: one picture).
int img_set_burst_total(uint8_t total);
// The recorder asks for each picture of a burst: true when a picture of the running (or just ended)
// burst is asked for, which the still mode there already serves.
bool img_still_burst_asks();
// The still burst record (sensor-image 0xB6000847): the pictures of a burst and each picture's
// exposure bracket (signed, 32nds of a doubling). Kept, the burst's pictures become the kernel's, and
// the recorder is told the count so that it takes as many.
constexpr uint32_t IMG_BURST_RECORD_BYTES = 6;
struct img_burst_record_t {
  uint8_t count;
  int8_t bracket[IMG_BURST_RECORD_BYTES - 1];
};
extern img_burst_record_t img_burst_record;
int img_set_burst_record(const uint8_t* rec);
void img_burst_record_init();
// The board's flash unit (none: the EXIF flash reads "no flash function") and the user's flash mode
// (0 off, 1 automatic, 2 on).
extern uint8_t img_flash_unit, img_flash_mode;
// Lines the pulse of an electronic-shutter flash still starts after the sensor's entry line (set by
// the flash tuning; the pulse takes it once).
extern uint32_t img_flash_offset;

// ---- the preflash of mode 3 (img_preflash.cpp) ----
constexpr uint32_t IMG_PREFLASH_BYTES = 96 * 12;   // the AE tiles of the preflash frame
extern uint8_t img_preflash_buffer[IMG_PREFLASH_BYTES];
extern uint16_t img_preflash_length;   // the flash's length: x 100 turns of a busy-wait
// One step a frame of the kernel's preflash step byte (1 to 6).
void img_preflash_step();

// ---- the EXIF information of each picture (img_still_exif.cpp) ----
// Fills picture i's record from the sensor as the still exposure left it.
void img_fill_still_exif(uint32_t picture);
// Picture i's record; -1 when no still has filled it.
int img_get_still_exif(uint32_t picture, exif_image_info_t* out);
int img_set_still_exif(uint32_t picture, const exif_image_info_t* in);
// Forgets every picture's record (a new still starts).
void img_init_still_exif();
// What the EXIF muxer asks for capture i: its record, or the last picture's when the capture was a
// still of its own (a burst the recorder asks for picture by picture); -1 with none.
int img_still_exif_for_capture(uint32_t capture, void* out);
