// The application's utility layer: the preferences turned into the encoder's rate control, GOP and
// record buffer, the video output's mode for the panel, the TV or HDMI, the flashlight, and the checks
// of whether a movie can be played here.
#pragma once

#include <cstdint>

// ---- Rate control ----
struct app_rc_record {
  uint8_t mode;   // 1 CBR, 2 PCBR, 3 VBR
  uint32_t bitrate;
  uint32_t tuning_word;
  uint8_t tuning_byte;
};
// The bit rate of a resolution code and quality (0 H, 1 M, 2 L) in the table, in bit/s; 0 for a code
// or quality outside it.
uint32_t app_rc_table_bitrate(uint32_t code, uint32_t quality);
// The record by the preferences (automatic or manual), sent to the recorder: 0.
int app_rc_qmode_selector();
const app_rc_record& app_rc_current();
// The buffer class by the bit rate (pref 0x36) and the recorder's wait flags and frame threshold.
int app_set_record_buffer();
// The GOP command by the preferences and the resolution: 0, or -1 when nothing was sent.
int app_set_gop();

// The recorder's pre-recording for an application: entering (from preview, when switching is
// allowed) sets the image pipeline, output, encoder settings as for a recording and asks for the
// pre-recording state (recorder mode 2); leaving it asks for preview again. -1 when pre-recording is
// off in the preferences, else 0.
int app_enter_record_mode(int app, int enter);

// ---- Video output ----
// Display-mode slots A-F (words 13-18 of the video-mode table) and the panel's (word 19).
enum app_vout_slot { APP_VOUT_A, APP_VOUT_B, APP_VOUT_C, APP_VOUT_D, APP_VOUT_E, APP_VOUT_F };
uint32_t app_vout_slot_mode(app_vout_slot s);
uint32_t app_vout_panel_mode();
constexpr uint32_t APP_VOUT_PANEL = 0, APP_VOUT_TV = 1, APP_VOUT_HDMI = 2, APP_VOUT_NONE = 0xff;
// The slots for the TV system of pref tv_type (0 NTSC, 1 PAL; another value changes nothing): 0.
int app_vout_select_tv_system();
// The mode the output takes for a requested one (sys_status vout_variant set beside it).
uint32_t app_select_vout_mode(uint32_t requested);
// sys_status output_hd by the mode and the output.
void app_update_vout_hd_flag(uint32_t mode);
// The requested mode by the preferred resolution.
uint32_t app_vout_mode_for_resolution();
// Programs the output for a mode (nothing when mode, byte 0x13 and output type are those of the last
// call): the display's answer, 0 when nothing was to be done.
int32_t app_set_vout_mode(uint32_t mode);
// The output by what is plugged: HDMI (its sink's modes queried; a sink that does not answer clears
// the HDMI flag), the TV line or the AV output, else the panel; then its mode for the resolution set.
// The output's answer.
int32_t app_select_output_device();
// Slot D: the players' and thumbnail views' mode.
uint32_t app_get_playback_vout_mode();
// The requested mode for a movie by its width, interlace flag (2 interlaced) and frame rate: the SD
// widths (320, 352, 640, 720) the progressive SD slot E, 1280 the 720-line D, 848 D above 162 MHz and E
// at or below, 1440 and 1920 interlaced the 1080i slot B, progressive the 1080p60 slot A at 31 frames
// or more and the 1080p30 slot C below; another width the mode requested now.
uint32_t app_vout_mode_for_video(uint32_t width, uint32_t interlace, uint32_t rate);
// A movie about to play on a television (TV or HDMI) asks its mode when it is not the one requested;
// the panel has its one mode whatever is asked, and keeps it.
void app_vout_for_video(uint32_t width, uint32_t interlace, uint32_t rate);
// The preview window 320 x 240, 320 x 192 or 320 x 224 by the aspect (0 the photo size's, 1 4:3, 2, 3).
int app_set_preview_window(int aspect);
// The recorder's streams as the dual-streams preference asks: on, a second stream the size of the
// preview window (where the stamp lays its second lines out) beside the main one; off, none.
int32_t app_apply_stream_config();

// ---- Output events (0x120000 + n) of the menus, lists and players ----
// Those a busy or not yet ready application keeps in sys_status 0xc4 for later, and those it ignores
// until ready.
bool app_output_event_kept(uint32_t word);
bool app_output_event_when_ready(uint32_t word);
// A player's word that may be an output event: before the player is ready a kept one waits in
// sys_status (the last one only); true when it is an output event to act on now.
bool app_output_event_due(uint32_t word, bool ready);
// The event acted on: the resolution put aside or back, the display reset and the outputs looked at
// again, the jack application, the remembered event replayed, the output's mode set again.
void app_output_event(uint32_t word);

// ---- Flashlight ----
// By pref 0x5d (2 on, 1 auto) GPIO 46 high unless pref 0x54 or 0x49 blocks it (pref 0x5d back to 0);
// off: the line low. 0.
int app_set_flashlight();
constexpr uint32_t APP_LINE_FLASHLIGHT = 46;

// ---- Playback checks ----
struct app_media_video {
  uint32_t width;
  uint32_t frame_rate;   // frames per second
  uint8_t cavlc;         // the stream is CAVLC coded
};
// 0 when this core clock decodes the movie, -1 (printed why) when not.
int app_check_video_playable(const app_media_video& v);

// Back to the state of a start (tests).
void app_util_reset();
