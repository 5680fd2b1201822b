// The player's public interface.
#pragma once

#include <cstdint>

// Opens a movie, a photo or a playlist (every item of it played as one movie; a playlist of photos or
// sounds shows or plays its first file); while the thumbnail player browses (MULTI, the browse mode) the file is
// a cell of its page instead: mode = the page's cell count | the rotation code << 12, 0 once sent. A movie's mode: 0
// open only, 1 open paused, 2 open and play at normal speed. 0, or the video player's answer to the first play command;
// -1 when the file is refused or cannot be read.
int32_t QMP_play_open(const char16_t* path, int32_t mode);
// A playback operation (301 play, 303 step, 304 stop, 310 forward at a speed, 311 backward, 312
// pause, 320 jump to a time in ms, 322 go to a playlist item): the video player's result, or 0 with
// every player idle.
int32_t QMP_play_control(int32_t op, uint32_t arg);
// The current time in ms of the sound player when it plays, else of the video player, else 0.
int32_t QMP_play_get_time();
// The playlist item that holds a time (ms; 0 before the second item's start), its first file's name
// (FMT_URL_UNITS units) copied into name when given.
int32_t QMP_play_item_at_time(int32_t ms, char16_t* name);
int32_t QMP_play_get_state(int32_t player);
int32_t QMP_play_get_substate(int32_t player);
// A picture of the paused movie (plyr_capture.cpp): mode 0 a photo, else the movie's side file;
// 0 when the recorder has ended it, -1 when the movie is not paused or the capture never ended.
int32_t QMP_play_capture_still(uint32_t mode);
// The photo on show (the photo player holding it frozen, freeze mode 3) into a JPEG photo through the
// playback-capture recorder; the player has its picture buffer back after it. -1 when the player
// has no frozen picture or the capture did not end.
int32_t QMP_play_capture_frame();
// Zoom and pan of the video: the check (0 allowed, the limit bits, -2 beyond the largest factor)
// and, when allowed, the move by (dx, dy) source pixels to the factor in percent.
int32_t QMP_play_zoom(int32_t dx, int32_t dy, int32_t zoom);
// The rule that gives the frames a scan step of the video player passes (from the clip's IDR interval,
// M, M x N and the speed; 0 counts as 1): the player's own rule until one is registered. -1 for none.
struct plyr_video_ctx;
using plyr_demux_speed_hdlr = uint32_t (*)(uint16_t idr, uint16_t m, uint32_t mn, uint32_t speed, plyr_video_ctx*);
int32_t QMP_play_set_demux_speed_hdlr(plyr_demux_speed_hdlr handler);
// The zoom report, the OSD scale mode, the alignment bits and the fit mode go to the video and the
// photo players both (-1 when either refuses); cmd225_photo to the photo player alone.
int32_t QMP_play_set_zoom_report(int32_t mode);
int32_t QMP_play_set_osd_scale(int32_t mode);
// Eight words, the whole picture and its visible part, of the photo player when it is active, else of
// the video player when it is; 0 with both idle.
int32_t QMP_play_get_zoom_info(int32_t* rects);
int32_t QMP_play_cmd224(int32_t win_w, int32_t win_h);   // the largest zoom factor for that window
int32_t QMP_play_cmd225(uint32_t align_bits);
int32_t QMP_play_cmd225_photo(uint32_t align_bits);
int32_t QMP_play_cmd229(uint8_t fit_mode);
int32_t QMP_play_set_video_csc(int32_t mode, const int32_t* coef);   // mode 0: the nine coefficients given
// The photo on show: turned (the rotation code x 0x1000), a fade for the next one {level, duration in
// ms} ({-1, -1} clears it without a new decode, {0, 0} clears it and decodes again), the frame
// description of a still capture (from byte 0x84 of the record).
int32_t QMP_play_rotate(uint32_t arg);
int32_t QMP_play_set_fade(int32_t level, int32_t duration);
int32_t QMP_play_capture_description(uint8_t* rec);
// The photo's extra horizontal output factor (1/256; 0x100 none) for the pictures opened after it.
int32_t QMP_play_cmd204(uint32_t value);
// The thumbnail player: the open flag of the next cell (a picture's main picture instead of its
// thumbnail, a movie's frame), the pictures shown for a cell that cannot be read and for the cells
// left after a force stop, the force stop, a parameter (0xC0008105 a movie's frame even beside a
// THM, 0xC0008106 the decode flag), its colour set-up (mode 0: the nine coefficients given).
int32_t QMP_play_set_open_flag(uint8_t flag);
int32_t QMP_play_thumb_open_fail_image(const char16_t* name);
int32_t QMP_play_thumb_force_stop_image(const char16_t* name);
int32_t QMP_play_thumb_force_stop();
int32_t QMP_play_thumb_set_param(uint32_t ident, uint32_t value);
int32_t QMP_play_set_thumb_csc(int32_t mode, const int32_t* coef);

// The multi-scene view (plyr_clips.cpp), a strip of clips the thumbnail player slides by one clip:
// a movie or picture into its cache (flag 0xFF: a free entry, else the entry of that number; extra:
// the clip's value), the strip moved by one clip (direction 1 towards the end, else towards the start;
// keep: the middle clip also behind the strip on the whole display; flag 0xFF sends the move), the
// strip's eight positions (1/10000 of the display; position 7 the whole display), a layout cleared,
// loaded and sent whole, and the still layouts (a clip shown with a value, a clip selected, none).
struct plyr_clip_layout_t;
int32_t QMP_play_open_multi(const char16_t* path, int32_t mode, uint8_t flag, int32_t extra);
int32_t QMP_play_open_clip_list(const char16_t* path, int32_t mode, int32_t direction, int32_t keep, uint8_t flag);
int32_t QMP_play_set_clip_layout(const int32_t* x, const int32_t* y, const int32_t* w, const int32_t* h);
int32_t QMP_play_clear_clip_list();
int32_t QMP_play_load_clip_list(const plyr_clip_layout_t* record);
int32_t QMP_play_show_clip(int32_t value, int32_t index, int32_t keep);
int32_t QMP_play_select_clip(int32_t index, int32_t keep);
int32_t QMP_play_reset_clip_layout(int32_t keep);
// The layout the module keeps (the last move's or still layout's).
const plyr_clip_layout_t* plyr_clip_layout();
