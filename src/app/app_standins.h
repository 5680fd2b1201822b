// What the frame calls of the application's parts that are not built yet: each stand-in logs its
// call ("app stand-in: NAME") and answers as the part's callers rely on. The player stand-in answers
// the Boot Splash's open and stop and, after its mode switch, posts the state word the splash waits for.
#pragma once

#include <cstdint>

struct scardmgr_status;
struct calendar_time;

// The system time in milliseconds (32 bits, wrapping).
uint32_t app_now_ms();

// The application's task names files in UTF-16, as the middleware sets every task up; its own few
// file names are 8-bit. Begin answers the caller's mode, end puts it back.
int app_narrow_names_begin();
void app_narrow_names_end(int was);

// Called where a later part's operation runs; logs it.
void app_standin(const char* name);

// The start-up picture, on the ROM drive.
constexpr const char* APP_SPLASH_PICTURE = "z:\\logo.jpg";
int app_player_open(const char* path);
// A player operation (304 = 0x130 stops every player: the video, photo and thumbnail pipes) through
// the device table's QMP_play_control; player command 0xC000020D, the zoom-navigation report, through
// its own op.
int app_player_control(uint32_t command, uint32_t argument);
// The recorder layer's mode switch; the switch into the picture or the movie playback mode (7,
// 0x20000000 or 0x10000000) posts 0x00000007 once it is made, as the pipeline's ready word, and the
// switch into the thumbnail mode (8) posts 0x00000008.
int app_player_transit(int32_t mode, uint32_t flag);
// The output set-up: the panel, layout 1.
void app_set_vout_mode();
// 1 while USB bus power is present.
uint32_t app_usb_bus_power();

// GPIO through the board description: a line the chip does not have reads high and drives nothing.
uint16_t app_gpio_read(uint32_t line);
void app_gpio_write(uint32_t line, int high);
void app_gpio_output(uint32_t line);
void app_gpio_input(uint32_t line);

// The device and middleware calls of the frame, as one table: the camera's own, or a test's.
struct app_device_ops {
  void (*play_beep)(uint32_t id);
  int32_t (*reset_layout)();
  uint16_t (*gpio_read)(uint32_t line);
  void (*gpio_write)(uint32_t line, int high);
  void (*gpio_output)(uint32_t line);
  uint32_t (*usb_bus_power)();
  int32_t (*rec_transit)(int32_t mode, uint32_t flag);
  void (*power_off)();
  void (*reboot)();
  void (*read_adc)(uint32_t v[4]);
  // The movie recorder's state (0xBA002003), -1 when it cannot be asked.
  int32_t (*rec_state)();
  // The name of the index-th movie the recorder has open for writing: 0, or -1 past the last.
  int (*rec_open_movie)(int index, char16_t* out, int len);
  // The image pipeline's latest AE tile statistics and their size, nullptr when there are none.
  const uint8_t* (*ae_tiles)(uint32_t* size);
  // Free space in KB of the drive "X:" (the middleware's figure: 0 without a medium, negative on an error).
  int32_t (*free_space_kb)(char letter);
  void (*gpio_input)(uint32_t line);
  // The USB class that runs (0 or less: none).
  int (*usb_class)();
  // The graphics service's command words (0xB5...) and the sensor image's (0xB6...).
  int32_t (*graphics)(uint32_t cmd, uintptr_t a, uintptr_t b);
  int32_t (*image)(uint32_t cmd, uintptr_t a, uintptr_t b);
  // The scene's brightness from the image pipeline, -1 when it has none.
  int32_t (*scene_brightness)();
  // The speaker's level 0..64.
  int (*set_volume)(uint32_t level);
  // The card manager's status record of a slot: 0, or negative when it cannot be read.
  int (*card_status)(int slot, scardmgr_status* out);
  // Whether a USB host has configured the device (1) since the class started.
  int (*usb_host_configured)();
  // The audio output route (mw_audio_set_output): 1 headphone, 2 line, 4 line at high level, 7 and 8
  // beside HDMI.
  int (*audio_output)(uint32_t route);
  // The text of a string slot of the string pack in one language (QMP_gobj_set_string).
  int32_t (*set_string)(uint32_t language, uint32_t slot, const char16_t* text);
  // A setting of the movie recorder (one of the APP_REC_ words below) with its values.
  int32_t (*recorder)(uint32_t what, const uint32_t* v, int n);
  // The output's display mode (QMP_disp_config_vout): the device (0 panel, 1 TV, 2 HDMI), the mode id
  // and the two option bytes.
  int32_t (*vout_config)(uint32_t device, uint32_t mode, uint32_t variant, uint32_t extra);
  // The display service's command words (0xB7...): the HDMI sink query (0xB7000017, the sink's modes
  // into the word at a; -1 none, 0 or 1 its kind), the panel setting (0xB7000019).
  int32_t (*display)(uint32_t cmd, uintptr_t a, uintptr_t b);
  // The camera's clock (the calendar record of the RTC driver): 0, or negative when it cannot be read
  // or set.
  int (*get_time)(calendar_time* out);
  int (*set_time)(const calendar_time* t);
  // 1 once the console has taken the movie recorder (APP_CONSOLE_RECORDER: t rec, t play, t editor)
  // or set an output up (APP_CONSOLE_OUTPUT: t gui start lcd|tv, t play): the application then leaves it
  // alone. nullptr answers 0.
  int (*console_holds)(uint32_t what);
  // The audio input's levels for the level meter (audio_in_get_levels): channels 0 to min(n, 2) - 1,
  // -59 (quiet) to 0. nullptr leaves them as they are.
  void (*audio_levels)(int32_t* out, uint32_t n);
  // The player's open (QMP_play_open: a UTF-16 path and the mode, 0 a still picture): 0 when the
  // player took it (it reports the picture shown, 0x40040008, or not shown, 0x40040009), -1 when it
  // refused. nullptr refuses.
  int32_t (*play_open)(const char16_t* path, int32_t mode);
  // The player's operations (QMP_play_control: 301 play, 303 step, 304 stop, 310 and 311 play forward
  // and backward at a speed, 312 pause, 320 seek) and its time in ms (QMP_play_get_time). nullptr: the
  // operation answers 0 and the time 0.
  int32_t (*play_control)(int32_t op, uint32_t arg);
  int32_t (*play_time)();
  // The audio input's level meter on (1) or off (0) (audio_in_flag_set / audio_in_flag_clear): the
  // input measures the levels audio_levels reads only while it is on. nullptr: nothing.
  void (*audio_meter)(int on);
  // The image pipeline's bad-pixel maps (the APP_BPC_ operations below). nullptr answers -1.
  int32_t (*bpc)(uint32_t op, uintptr_t a, uintptr_t b);
  // The auto exposure as the calibrations hold it (the APP_AE_ operations below). nullptr answers -1.
  int32_t (*ae)(uint32_t op, uint32_t a, uint32_t b);
  // The thumbnail player's strip of five (QMP_play_open_clip_list): a file (empty: none) moved into the
  // strip from its start (direction 1) or its end, the mode its turn; flag 0xFF sends the move, a slot
  // number only loads the file. And a still of the strip (QMP_play_show_clip): the clip of an index
  // shown at a value (a movie's time in ms). nullptr: nothing, answering 0.
  int32_t (*clip_open)(const char16_t* path, int32_t mode, int32_t direction, int32_t keep, uint8_t flag);
  int32_t (*clip_show)(int32_t value, int32_t index, int32_t keep);
  // The video decoder (the APP_YUV_ questions below). nullptr: no input locked, no standard found.
  int32_t (*yuv_decoder)(uint32_t what, uint8_t* out);
  // The players' zoom-navigation report (QMP_play_set_zoom_report, player command 0xC000020D): 1 on
  // around the mode menu's pictures, 0 off. nullptr: nothing, answering 0.
  int32_t (*zoom_report)(int32_t mode);
  // The photo shown again turned by a rotation code (QMP_play_rotate: 0, 0x1000, 0x3000, 0x2000).
  // nullptr: nothing, answering 0.
  int32_t (*play_rotate)(uint32_t code);
  // The item of the playlist playing that holds a time in ms (QMP_play_item_at_time): its index, its
  // first file's name copied into name (64 units) when given. nullptr: item 0, the name left.
  int32_t (*play_item_at_time)(int32_t ms, char16_t* name);
  // The paused movie's picture written as a photo (QMP_play_capture_still with 0): 0 once written, -1
  // when refused. nullptr refuses.
  int32_t (*play_capture_still)(uint32_t mode);
  // The picture's zoom in percent, its window moved by (a, b) pixels (QMP_play_zoom): 0 when applied,
  // negative when refused. nullptr refuses (-1).
  int32_t (*play_zoom)(int32_t a, int32_t b, int32_t zoom);
  // The frames a scan step advances, by the application's rule (player command 0xC000020C): the rule
  // gets the clip's IDR interval, M, M x N and the scan's speed (0x100 the normal one). 0 when the player
  // took it. nullptr: nothing, answering 0.
  int32_t (*play_step_rule)(uint32_t (*rule)(uint16_t idr, uint16_t m, uint32_t mn, uint32_t speed));
  // The photo player's fade into the next photo (QMP_play_set_fade: {0xff, 1000} a slide show's, {0, 0}
  // cleared and shown again, {-1, -1} cleared), and its extra horizontal output factor (QMP_play_cmd204,
  // 1/256). nullptr: nothing, answering 0.
  int32_t (*play_fade)(int32_t level, int32_t duration);
  int32_t (*play_h_factor)(uint32_t value);
  // The zoomed movie's position (QMP_play_get_zoom_info): eight words, the whole picture's {x, y, w, h}
  // and its visible part's, in the panel's OSD pixels. nullptr: nothing read, answering -1.
  int32_t (*play_zoom_info)(int32_t* rects);
};
// APP_YUV_LOCK: the decoder's lock flags (bit 0 a sync lock, bit 1 the composite input, bits 3 and 4 a
// component input; 0 none, 0x80 the decoder cannot tell). APP_YUV_DETECT: the YUV input mode of the
// standard detected (100 + the standard's number) into *out: 0, or negative when none was found.
constexpr uint32_t APP_YUV_LOCK = 1, APP_YUV_DETECT = 2;
// APP_AE_TEST: the AE's test mode a (0 off, 1 held on the target b). APP_AE_SHUTTER_LIMIT: the sensor's
// largest shutter index (its fixed properties), the limit a held exposure must stay under. APP_AE_AGC:
// the sensor's highest gain index in the low half, its indices a doubling (6 dB) in the high half.
constexpr uint32_t APP_AE_TEST = 1, APP_AE_SHUTTER_LIMIT = 2, APP_AE_AGC = 3;
// APP_BPC_MAPS_GET and _SET: the map descriptor (a: its 74 bytes, the pipeline's stored header) read or
// handed back. APP_BPC_DETECT: a detection capture into the map of mode a (1 video, 4 still) with the
// 17-byte parameters at b: the count found, or -1. APP_BPC_FLAG: the detection flag set (a = 1) or
// cleared (0). APP_BPC_CLEAR: the map of mode a emptied. APP_BPC_MAP_SIZE: the map of page a (0 the full
// readout, 1 two-by-two binning) as {width_bits, height} into the two u32 at b; -1 when the sensor has
// no such readout. APP_BPC_PAGE_OF: the page the map of mode a lies on (the video's follows its readout).
constexpr uint32_t APP_BPC_MAPS_GET = 1, APP_BPC_MAPS_SET = 2, APP_BPC_DETECT = 3, APP_BPC_FLAG = 4, APP_BPC_CLEAR = 5,
                   APP_BPC_MAP_SIZE = 6, APP_BPC_PAGE_OF = 7;
constexpr uint32_t APP_CONSOLE_RECORDER = 1, APP_CONSOLE_OUTPUT = 2;
// The recorder settings of the utility layer: the rate control {mode, bit/s, tuning word, tuning
// byte}, the GOP {mode, M, N, IDR}, the video mode {a, b, encode entry}, the record buffer's wait flags
// and frame threshold {flags, frames}, the PCBR monitor's nine values. The camera's video mode also
// sets this recorder's encoder, memory, streams and monitors for the mode's encode entry.
constexpr uint32_t APP_REC_RATE = 0xBA00200C, APP_REC_GOP = 0xBA00201E, APP_REC_VIDEO_MODE = 0xBA002077,
                   APP_REC_BUFFER = 0xBA00200F, APP_REC_PCBR_MONITOR = 0xB1008011;
// The media files' configuration of the active drive read again (no values).
constexpr uint32_t APP_REC_MEDIA_REFRESH = 0xBC00005E;
// The unfinished movie repaired by the movie editor, which reports 0x40090000 or a failure (no
// values); the recorder's temporary index registered at start, so that the card check can ask it
// for an unfinished movie before the recorder takes it (no values).
constexpr uint32_t APP_REC_MOVIE_RECOVER = 0xBB000027, APP_REC_INDEX_SETUP = 0xB4000001;
// The container of a recording kind {kind, format} (the still's: {2, 5}, the EXIF muxer's JPG).
constexpr uint32_t APP_REC_MUX_FORMAT = 0xBA002015;
// The sound recorder's file, stream and sound (no values): a WAV file of 16-bit PCM at 48 kHz, one
// channel, from the audio input's stream.
constexpr uint32_t APP_REC_SOUND_SETUP = 0xBA0020F0;
// The size of the second stream recorded beside the main one {width, height} ({0, 0}: none), and the
// size the stills are captured at {width, height}.
constexpr uint32_t APP_REC_SECOND_STREAM = 0xBA0020F1, APP_REC_STILL_SIZE = 0xBA0020F2;
void app_set_device_ops(const app_device_ops* ops);   // nullptr: the camera's own
const app_device_ops& app_device();
// A graphic object shown, hidden or given a bitmap through the device's graphics op (which keeps the
// car recorder's drawing off the console's screen).
void app_obj_show(uint32_t object);
void app_obj_hide(uint32_t object);
void app_obj_bitmap(uint32_t object, uint32_t bitmap);
// Whether the console holds the movie recorder, or the outputs (the device table's answer, false
// without one).
bool app_console_holds_recorder();
bool app_console_holds_output();

// Plays a beep through the audio layer.
void app_play_beep(uint32_t id);
// 0 when the calibration version file is on the card.
int app_check_cal_version();
