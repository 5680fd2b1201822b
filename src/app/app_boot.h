// Start-up configuration: the video-mode table, the card's file-naming scheme and the movie container
// chosen by the boot line's "dravoapp" values, and the clock's range check.
#pragma once

#include <cstdint>

// Words 0-12 video modes by video system, 13-18 by TV type, 19-23 the panel.
constexpr int APP_VIDEO_MODES = 24;
extern uint32_t app_video_mode_table[APP_VIDEO_MODES];
void app_build_video_mode_table();
void app_read_display_options();

// The boot line as the choices read it (bp_exists by default; a test's own).
void app_boot_set_lookup(int (*lookup)(const char* key, const char* value));

enum app_dcf_scheme { APP_DCF_TYPE1, APP_DCF_TYPE2, APP_DCF_TYPE3, APP_DCF_ROADX };
app_dcf_scheme app_choose_dcf_scheme();
int app_dcf_scheme_type1();
int app_dcf_scheme_type2();
int app_dcf_scheme_type3();
int app_dcf_scheme_roadx();

// One container choice: the recorder's mux format, the audio codec and mode (0: by the core clock),
// sys_status.audio_type and the line printed.
struct app_container_row {
  const char* option;
  uint32_t format, codec;
  int mode;
  uint8_t audio_type;
  const char* message;
};
const app_container_row& app_choose_dcf_container();
const app_container_row& app_choose_avchd_audio();
int app_set_container(const app_container_row& row);
uint32_t app_core_clock_hz();

// The naming scheme, container and media-file settings of the start (the file-system step).
int app_setup_file_system();
// sys_status.thumb_app: 27, or 33 in advanced thumbnail mode where the file system allows it.
int app_choose_thumb_app();
// A calendar year outside 2013..2030 is set back to 2013-01-01 00:00:00 (1); 0 when it was in range.
int app_check_clock();

// The media-file manager's configuration: bits set and cleared, and the prefix mode when not -1.
int app_dmf_config(uint32_t set, uint32_t clear, int pfix_mode);
// Continuous numbering by the preference file_number, and the current file ids of movies, photos and
// sounds into last_file_id.
int app_apply_file_number();
// The current file ids of movies, photos and sounds into last_file_id, the configuration untouched:
// setting it activates the drive again, which forgets the movie being recorded (its next part could
// not be named).
void app_save_file_ids();

// The graphics of the start: the ROM's palette with its blend table, its packs, the layouts, the
// language of the preferences and the blending pool; the OSD layer on. -1 (nothing done) without the
// palette.
int app_setup_graphics();
