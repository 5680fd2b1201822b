// The public interface the camera application calls (QMP_...): one-line adapters that form one
// middleware command word each, pass their arguments on (as they are, or packed into a small record
// on their stack that lives for the call) and return the module's answer. Arguments are pointer-sized,
// since many carry an address; the display functions address channel 0, as the application does.
// Beside them: the sensor-image functions, the recorder and player mode switch and the playlist
// functions. The recorder, format, index, monitor and audio functions have their own header.
#pragma once

#include <cstdint>

#include "mw.h"

using qmp_arg = uintptr_t;

// ---- display (module 0xB7) ----
int32_t QMP_disp_check_vout_state(qmp_arg p1, qmp_arg p2);
int32_t QMP_disp_get_param002();
int32_t QMP_disp_nop();
int32_t QMP_disp_cmd009(qmp_arg p1);
int32_t QMP_disp_config_vout(qmp_arg device, qmp_arg mode, qmp_arg variant, qmp_arg extra);
int32_t QMP_disp_enable_layer(qmp_arg layers);
int32_t QMP_disp_disable_layer(qmp_arg layers);
int32_t QMP_disp_set_palette(qmp_arg rgb, qmp_arg blend);
int32_t QMP_disp_fill_osd(qmp_arg unused, qmp_arg colour);
int32_t QMP_disp_set_double_buffer();
int32_t QMP_disp_flip_osd();
int32_t QMP_disp_alloc_osd(qmp_arg unused, qmp_arg width, qmp_arg height);
int32_t QMP_disp_get_osd_buffer(qmp_arg p1);
int32_t QMP_disp_set_osd_window(qmp_arg key, qmp_arg unused, qmp_arg rect);
int32_t QMP_disp_del_osd_window_rect(qmp_arg key);
int32_t QMP_disp_set_osd_window_keep(qmp_arg key, qmp_arg unused, qmp_arg rect);
int32_t QMP_disp_del_osd_window_keep(qmp_arg key);
int32_t QMP_disp_set_window(qmp_arg key, qmp_arg count, qmp_arg cells);
int32_t QMP_disp_cmd012(qmp_arg key);
int32_t QMP_disp_add_osd_window(qmp_arg key, qmp_arg w, qmp_arg h);
int32_t QMP_disp_del_osd_window(qmp_arg key);
int32_t QMP_disp_set_variant(qmp_arg variant);
int32_t QMP_disp_stop_device();
int32_t QMP_disp_check_hdmi(qmp_arg out);
int32_t QMP_disp_set_osd_level(qmp_arg unused, qmp_arg level);
int32_t QMP_disp_cmd019(qmp_arg flip);
int32_t QMP_disp_set_rotate(qmp_arg rotate);
int32_t QMP_disp_get_image_rect(qmp_arg out);   // four u16: x, y, w, h
int32_t QMP_disp_set_3d_mode(qmp_arg channel, qmp_arg in, qmp_arg out);

// ---- graphics (module 0xB5) ----
int32_t QMP_gobj_load_resources(qmp_arg p1);
int32_t QMP_gobj_load_fonts(qmp_arg p1, qmp_arg p2, qmp_arg p3);
int32_t QMP_gobj_load_strings(qmp_arg p1, qmp_arg p2);
int32_t QMP_gobj_load_bitmaps(qmp_arg p1, qmp_arg p2);
int32_t QMP_gobj_start(qmp_arg count, qmp_arg layouts);
int32_t QMP_gobj_set_language(qmp_arg language);
int32_t QMP_gobj_cmd00a(qmp_arg values);
int32_t QMP_gobj_cmd00b(qmp_arg layout);
int32_t QMP_gobj_cmd00b_ch1(qmp_arg layout);
int32_t QMP_gobj_show(qmp_arg id);
int32_t QMP_gobj_hide(qmp_arg id);
int32_t QMP_gobj_set_pos(qmp_arg id, qmp_arg x, qmp_arg y);
int32_t QMP_gobj_set_pos_ch1(qmp_arg id, qmp_arg x, qmp_arg y);
int32_t QMP_gobj_set_size(qmp_arg id, qmp_arg w, qmp_arg h);
int32_t QMP_gobj_set_size_ch1(qmp_arg id, qmp_arg w, qmp_arg h);
int32_t QMP_gobj_set_pos_scaled(qmp_arg id, qmp_arg x, qmp_arg y);
int32_t QMP_gobj_set_pos_scaled_ch1(qmp_arg id, qmp_arg x, qmp_arg y);
int32_t QMP_gobj_set_size_scaled(qmp_arg id, qmp_arg w, qmp_arg h);
int32_t QMP_gobj_set_size_scaled_ch1(qmp_arg id, qmp_arg w, qmp_arg h);
int32_t QMP_gobj_cmd010(qmp_arg id, qmp_arg content);
int32_t QMP_gobj_set_string(qmp_arg language, qmp_arg id, qmp_arg text);
int32_t QMP_gobj_cmd012(qmp_arg id, qmp_arg content);
int32_t QMP_gobj_set_color(qmp_arg id, qmp_arg a, qmp_arg b);
int32_t QMP_gobj_hide_all();
int32_t QMP_gobj_hide_layer(qmp_arg layer);
int32_t QMP_gobj_show_layer(qmp_arg layer);
int32_t QMP_gobj_clear_layer(qmp_arg layer);
int32_t QMP_gobj_hit_test(qmp_arg x, qmp_arg y);
int32_t QMP_gobj_cmd01c();
int32_t QMP_gobj_reset_layout();
int32_t QMP_gobj_cmd01a(qmp_arg colour);
int32_t QMP_gobj_text_width(qmp_arg a, qmp_arg b);
int32_t QMP_gobj_text_width1(qmp_arg a);
int32_t QMP_gobj_get_strings(qmp_arg language, qmp_arg out);
int32_t QMP_gobj_set_blend(qmp_arg value);
int32_t QMP_gobj_set_osd_custom(qmp_arg on);
int32_t QMP_gobj_set_osd_size(qmp_arg width, qmp_arg height);
int32_t QMP_gobj_set_subkind(qmp_arg id, qmp_arg value);
int32_t QMP_gobj_set_value(qmp_arg id, qmp_arg value);
int32_t QMP_gobj_set_cfg00b(qmp_arg value);
int32_t QMP_gobj_save_osd();
int32_t QMP_gobj_set_blend_layout(qmp_arg on);
int32_t QMP_gobj_free_gblend(qmp_arg count, qmp_arg areas);
int32_t QMP_gobj_rotate(qmp_arg angle, qmp_arg mode, qmp_arg v1, qmp_arg v2);
int32_t QMP_gobj_grow_gblend(qmp_arg count);
int32_t QMP_gobj_gblend_draw(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4, qmp_arg p5, qmp_arg p6, qmp_arg p7,
                             qmp_arg p8);

// ---- system, storage and streams ----
int32_t QMP_system_get_time(qmp_arg time);
int32_t QMP_system_set_time(qmp_arg time);
int32_t QMP_system_cmd072(qmp_arg p1);
int32_t QMP_file_stat(const char16_t* path, qmp_arg p2, qmp_arg p3);
int32_t QMP_system_fw_version(int32_t what, int32_t index);
int32_t QMP_system_nop();
int32_t QMP_system_set_root(const char16_t* path);
int32_t QMP_system_set_active_slot(int32_t slot);
int32_t QMP_system_get_active_slot();
struct qmp_storage_status_t {
  uint8_t present;
  uint32_t medium_type;   // bit 0: a memory card
  uint8_t write_protect;
  uint32_t partition_type;
};
int32_t QMP_storage_status(const char16_t* path, qmp_storage_status_t* out);
int32_t QMP_storage_capacity_kb(const char16_t* path);
int32_t QMP_system_get_free_space(const char16_t* path);
int32_t QMP_async_cmd006(qmp_arg drive, qmp_arg options);
// Queue a file-mode change of a media file (type, mode) and a playlist operation on two names; a name
// longer than an operation slot holds (199 characters) is refused with -1.
int32_t QMP_async_cmd009(const char16_t* path, qmp_arg type, qmp_arg mode);
int32_t QMP_async_cmd00a(const char16_t* first, const char16_t* second, qmp_arg word);
int32_t QMP_stream_set_usb(qmp_arg value);

// ---- sensor image (module 0xB6) ----
// Each QMP_img_cmdXXX sends 0xB6000XXX to the sensor image manager once and returns its answer, with
// the arguments of its form: (p1, 0), (p1, p2), (0, 0), (0, 1) or (p2, 0).
// clang-format off
#define QMP_IMG_P1_CMDS(X) \
  X(810) X(812) X(820) X(821) X(822) X(823) X(824) X(828) X(82a) X(82e) X(82f) X(830) X(831) X(832) X(833) X(834) \
  X(835) X(836) X(837) X(838) X(839) X(83a) X(83b) X(845) X(847) X(848) X(84b) X(84d) X(84e) X(84f) X(851) X(852) \
  X(853) X(854) X(855) X(856) X(857) X(858) X(859) X(85b) X(85c) X(85d) X(85f) X(861) X(862) X(863) X(864) X(865) \
  X(868) X(869) X(86a) X(86b) X(86c) X(86d) X(86e) X(86f) X(870) X(872) X(873) X(874) X(875) X(876) X(879) X(87a) \
  X(87c) X(87d) X(87e) X(881) X(882) X(883) X(884) X(885) X(886) X(887) X(888) X(889) X(88a) X(88b) X(892) X(893) \
  X(894) X(895) X(896) X(898) X(899) X(89a) X(89b) X(89c) X(89d) X(89f) X(8a0) X(8a1) X(8a2) X(8a5) X(8a7) X(8a8) \
  X(8aa) X(8ab) X(8ac) X(8b3) X(8b4) X(8b5) X(8b6) X(8b8) X(8b9) X(8c0) X(8c1) X(8c2) X(8c4) X(8c5) X(8c6) X(8c8) \
  X(8d1) X(8d2) X(8f0)
#define QMP_IMG_P1P2_CMDS(X) \
  X(825) X(826) X(827) X(829) X(82b) X(82d) X(844) X(84a) X(850) X(85a) X(85e) X(860) X(866) X(867) X(871) X(87b) \
  X(8a9) X(8ad) X(8b0) X(8c3) X(8c7) X(8d3)
#define QMP_IMG_NOARG_CMDS(X) X(891) X(897) X(89e) X(8a4) X(8a6) X(8b1) X(8b2)
#define QMP_IMG_ONE_CMDS(X) X(813) X(814)
#define QMP_IMG_P2_CMDS(X) X(88e) X(88f)
// clang-format on

#define QMP_IMG_DECLARE_P1(n) int32_t QMP_img_cmd##n(qmp_arg p1);
#define QMP_IMG_DECLARE_P1P2(n) int32_t QMP_img_cmd##n(qmp_arg p1, qmp_arg p2);
#define QMP_IMG_DECLARE_NOARG(n) int32_t QMP_img_cmd##n();
QMP_IMG_P1_CMDS(QMP_IMG_DECLARE_P1)
QMP_IMG_P1P2_CMDS(QMP_IMG_DECLARE_P1P2)
QMP_IMG_NOARG_CMDS(QMP_IMG_DECLARE_NOARG)
QMP_IMG_ONE_CMDS(QMP_IMG_DECLARE_NOARG)
QMP_IMG_P2_CMDS(QMP_IMG_DECLARE_P1P2)
int32_t QMP_img_cmd601(qmp_arg p1);   // 0xB6001601
int32_t QMP_img_cmd82c(qmp_arg p1, qmp_arg p2);
int32_t QMP_img_cmd877(qmp_arg p1, qmp_arg p2, qmp_arg p3);
int32_t QMP_img_cmd878(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4, qmp_arg p5);
int32_t QMP_img_cmd88c(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4);
int32_t QMP_img_cmd88d(qmp_arg p1, qmp_arg p2, qmp_arg p3);
int32_t QMP_img_cmd890(qmp_arg p1, qmp_arg p2, qmp_arg p3);
int32_t QMP_img_cmd8b7(qmp_arg p1);
int32_t QMP_img_load_bad_pixel(qmp_arg p1);
int32_t QMP_img_save_bad_pixel(qmp_arg p1);
int32_t QMP_img_set_dzoom(qmp_arg p1);
int32_t QMP_vin_dec_detect(uint8_t* record);
int32_t QMP_vin_dec_lock_status();
int32_t QMP_vin_dec_query();
int32_t QMP_yuvimg_get015();
// The record 0xB6000890 passes: two words and a half-word.
struct qmp_img890_t {
  uint32_t a, b;
  uint16_t c;
};
constexpr uint32_t QMP_IMG82C_BYTES = 1540;

// ---- recorder and player mode switch ----
// Modes: 0-2, 4-6, 9 and 14 are recorder execution modes, 7 the player mode, 8 browsing.
constexpr int32_t STM_PLAY = 7;
constexpr int32_t STM_BROWSE = 8;
constexpr uint32_t STM_VIDEO_PLYR = 0x10000000, STM_PHOTO_PLYR = 0x20000000, STM_SOUND_PLYR = 0x40000000;
int32_t mw_rec_transit(int32_t mode, uint32_t flag);
extern mw_entry_t mw_rec_transit_recorder;   // mw_recorder_func
int32_t mw_player_streams_reset();

// ---- playlists (module 0xBD) ----
// how 0: register the playlist implementation and initialise it with {a, b, c, d}; how 1: initialise
// it for the AVCHD playlist folder; other values do nothing (0).
int32_t QMP_plist_init(int32_t how, qmp_arg a, qmp_arg b, qmp_arg c, qmp_arg d);
// QMP_plist_cmdXXX sends 0xBD000XXX: with (0, 0), (p1, p2), (p1, 0), or its three, four or five
// arguments packed into a record whose address goes first.
// clang-format off
#define QMP_PLIST_NOARG_CMDS(X) X(024) X(02e) X(025)
#define QMP_PLIST_P1P2_CMDS(X) X(02d) X(029) X(02a) X(02b) X(026) X(028) X(031) X(033) X(034)
#define QMP_PLIST_P1_CMDS(X) X(012) X(013) X(014) X(015) X(016) X(017) X(01d) X(020) X(021) X(018) X(022) X(023) X(027)
#define QMP_PLIST_REC3_CMDS(X) X(02c) X(019) X(01a) X(01b) X(01c) X(01e) X(01f) X(035)
// clang-format on
#define QMP_PLIST_DECLARE_NOARG(n) int32_t QMP_plist_cmd##n();
#define QMP_PLIST_DECLARE_P1P2(n) int32_t QMP_plist_cmd##n(qmp_arg p1, qmp_arg p2);
#define QMP_PLIST_DECLARE_P1(n) int32_t QMP_plist_cmd##n(qmp_arg p1);
#define QMP_PLIST_DECLARE_REC3(n) int32_t QMP_plist_cmd##n(qmp_arg p1, qmp_arg p2, qmp_arg p3);
QMP_PLIST_NOARG_CMDS(QMP_PLIST_DECLARE_NOARG)
QMP_PLIST_P1P2_CMDS(QMP_PLIST_DECLARE_P1P2)
QMP_PLIST_P1_CMDS(QMP_PLIST_DECLARE_P1)
QMP_PLIST_REC3_CMDS(QMP_PLIST_DECLARE_REC3)
int32_t QMP_plist_cmd030(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4);
int32_t QMP_plist_cmd02f(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4, qmp_arg p5);
// The folder record of 0xBD000010.
struct qmp_plist_init_t {
  qmp_arg folder, b, extension, d;
};
