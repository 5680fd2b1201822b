// The public interface of the recorders, the formats, the index files, the storage monitor, the
// stream registry and the audio switches: each function sends one middleware command word to one
// module (most of them to one recorder instance) in the caller's task. A few carry real logic: the
// division of the encoder's memory, the container choice, the encode configurations, the thumbnail
// set-up, and recovery and deletion of an unfinished movie.
#pragma once

#include <cstdint>

#include "mw.h"

// Recorder instances of the start-up id table.
int32_t mw_rec_movie();
int32_t mw_rec_sound();
int32_t mw_rec_pccam();
int32_t mw_rec_photo();
constexpr int32_t MW_REC_ALL = 0;

// ---- recorder wrappers: QMP_rec_cmdNNN sends 0xBA002NNN ----
// current, (p1)
#define MW_REC_CUR_P1(X) \
  X(043)                 \
  X(011) X(012) X(013) X(019) X(01f) X(023) X(026) X(014) X(05c) X(058) X(059) X(06b) X(06c) X(021) X(022) X(004) X(08c)
// current, (0)
#define MW_REC_CUR_0(X) X(07d) X(01a) X(01d) X(084) X(055) X(056) X(057) X(03f) X(005) X(08d)
// current, rec{p1, p2}
#define MW_REC_CUR_P2(X) X(017) X(018) X(024) X(027) X(041) X(064) X(06d)
// movie, (p1) and (0)
#define MW_REC_MOVIE_P1(X) X(086) X(025) X(007) X(087) X(091)
#define MW_REC_MOVIE_0(X) X(008) X(009) X(049) X(080)
// PC camera
#define MW_REC_PCCAM_0(X) X(051) X(052)
#define MW_REC_PCCAM_P1(X) X(037) X(05a)
// all recorders, (p1) and rec{p1, p2}
#define MW_REC_ALL_P1(X) X(04d) X(081) X(05e) X(05d)

#define MW_REC_DECL_P1(n) int32_t QMP_rec_cmd##n(uint32_t p1);
#define MW_REC_DECL_0(n) int32_t QMP_rec_cmd##n();
#define MW_REC_DECL_P2(n) int32_t QMP_rec_cmd##n(uint32_t p1, uint32_t p2);
MW_REC_CUR_P1(MW_REC_DECL_P1)
MW_REC_CUR_0(MW_REC_DECL_0)
MW_REC_CUR_P2(MW_REC_DECL_P2)
MW_REC_MOVIE_P1(MW_REC_DECL_P1)
MW_REC_MOVIE_0(MW_REC_DECL_0)
MW_REC_PCCAM_0(MW_REC_DECL_0)
MW_REC_PCCAM_P1(MW_REC_DECL_P1)
MW_REC_ALL_P1(MW_REC_DECL_P1)
#undef MW_REC_DECL_P1
#undef MW_REC_DECL_0
#undef MW_REC_DECL_P2

int32_t QMP_rec_wait_flags(uint32_t p1);   // 0xBA00200F, movie
int32_t QMP_rec_cmd016(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
int32_t QMP_rec_cmd092(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
int32_t QMP_rec_cmd08f(uint32_t p1, uint32_t p2);
int32_t QMP_rec_cmd083(uint32_t p1);   // sound
int32_t QMP_rec_sound_cmd016(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
int32_t QMP_rec_cmd054(uint32_t p1, uint32_t p2);   // all
int32_t QMP_rec_cmd00e(uint8_t p1, uint8_t p2, uint8_t p3);
int32_t QMP_rec_cmd01e(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4);
int32_t QMP_rec_cmd029(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4, uint8_t p5, uint8_t p6);
int32_t QMP_rec_cmd03b(uint16_t p1, uint16_t p2);
int32_t QMP_rec_cmd050(uint32_t p1, uint16_t p2, uint16_t p3);
int32_t QMP_rec_set_param007(uint32_t p1);
int32_t QMP_rec_set_param00d();
int32_t QMP_rec_set_param012(uint32_t p1);
int32_t QMP_rec_cmd006(uint32_t p1, uint32_t p2, uint32_t p3);

// ---- with logic ----
// The encoder memory record of 0xBA002061.
struct mw_rec_mem_t {
  uint32_t kind, bits_size, bits_thres, desc_size, desc_thres, count, sub;
};
// What the division of the encoder's memory starts from (the movie recorder's answers and the video
// bit rate), and the records it sends: video, audio, then each enabled extra stream. Returns N, the
// memory's length in units of 100 ms.
struct mw_rec_mem_inputs {
  uint32_t extra_enabled[2], extra_period_ms[2], extra_frame_bytes[2];
  uint32_t audio_fps, audio_frame_bytes, bits_bytes, desc_bytes, video_fps, video_bps;
};
uint32_t mw_rec_divide_memory(const mw_rec_mem_inputs& in, mw_rec_mem_t out[4], int* count);
int32_t QMP_rec_setup_iav_memory(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
int32_t QMP_rec_setup_iav_memory2(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4);
int32_t QMP_rec_setup_photo_memory(uint32_t p1, uint32_t p2, uint32_t p3);
int32_t QMP_rec_set_still_memory(uint32_t p1);
int32_t QMP_rec_cmd01c(const uint32_t* p1);
int32_t QMP_rec_set_mux_format(uint32_t kind, uint32_t format);
int32_t QMP_rec_set_still_mux(uint32_t which);
int32_t QMP_rec_set_streams(uint32_t p1, uint32_t which);
int32_t QMP_rec_get_time_ms(uint64_t* out);
int32_t QMP_rec_set_thumbnail(uint32_t mode);
struct mw_rec_encode_config_t {
  uint16_t width, height;
  uint8_t scan, reserved;
  uint16_t rate_code;
};
static_assert(sizeof(mw_rec_encode_config_t) == 8);
int32_t QMP_rec_set_encode_config(uint8_t p1, uint8_t p2, uint32_t index);
int32_t QMP_rec_get_encode_config(uint32_t index, mw_rec_encode_config_t* out);
int32_t QMP_rec_set_index_type(int type);
int32_t QMP_rec_cmd085_all(uint32_t p1);
int32_t QMP_rec_cmd053_both(uint32_t p1);

// ---- formats: parameter 0xB3000004 of an instance ----
int32_t QMP_fmt_set_isomux_c(uint32_t p1);
int32_t QMP_fmt_set_isomux_08(uint32_t p1);
int32_t QMP_fmt_set_isomux_0a(uint32_t p1);
int32_t QMP_fmt_set_13(uint32_t p1);
int32_t QMP_fmt_set_avi_15_17(uint32_t p1, uint32_t p2);
int32_t QMP_fmt_set_isomux_09(uint32_t p1, uint32_t p2, uint32_t p3);
int32_t QMP_fmt_set_param(uint32_t p1, uint32_t p2, uint32_t p3);
int32_t QMP_fmt_set_exif_01(uint32_t p1, uint32_t p2, uint32_t p3);
int32_t QMP_fmt_set_exif_04(uint32_t p1, uint32_t p2);
int32_t QMP_fmt_set_exif_03(uint32_t p1, uint32_t p2);
int32_t QMP_fmt_set_exif_28(uint32_t p1, uint32_t p2, uint32_t p3);
int32_t QMP_fmt_set_exif_2c(uint32_t p1, uint32_t p2, uint32_t p3);
int32_t QMP_fmt_set_isomux2_2d(uint32_t p1, uint32_t p2);
int32_t QMP_fmt_set_isomux2_29(uint32_t p1, uint32_t p2);
// The TS muxer's private data: at most 64 bytes ("out of private data length" and -1 above).
int32_t QMP_fmt_set_ts_private(const uint8_t* data, uint32_t length);
int32_t QMP_fmt_set_ts_0d(uint32_t p1);
// Parameter 0xB300801D of the muxer of mux value 1: (p1 << 16) | p2.
int32_t QMP_fmt_set_1d(uint32_t p1, uint32_t p2);
// The format instance of a recorder's mux value (1, 2, 3, 5, 8, 10, 0xF, 0x16, 0x19, 0x1000, 0x1002,
// 0x2001, 0x2002); any other prints "Recorder no support this mux_format" and gives -1.
int32_t mw_fmt_instance_of_mux(uint32_t value);
// The format query 0xB3000118 to the instance of the mux value, with p2.
int32_t QMP_fmt_set_by_value(uint32_t value, uint32_t p2);

// The encoder configuration record of 0xBA00200A, as the recorders read it: the action (2 a raw
// capture, which prepares the image pipeline first; 1 the encoder's size and rate), the picture
// size, two option bytes (a raw capture's raw flag and picture format) and the encode stream.
struct mw_rec_raw_cfg_t {
  uint8_t kind;
  uint16_t width, height;
  uint8_t opt1, opt2;
  uint8_t stream;
};
int32_t QMP_rec_cmd00a(const mw_rec_raw_cfg_t* record, uint32_t p2, uint32_t p3);

// ---- index, monitor, stream ----
int32_t QMP_index_cmd008();
int32_t QMP_mon_register_postproc(const void* record);
int32_t QMP_mon_enable_postproc(uint32_t slot, uint32_t enable);
int32_t QMP_stream_register(const mw_stream_ops_t* record, int32_t* id);
const mw_stream_ops_t* QMP_stream_lookup(uint32_t p1, int32_t id);

// ---- an unfinished movie after a power loss ----
// Repairs the movie the movie recorder's index names; 0. The editor reports 0x40090000 or a failure;
// without a movie to repair (or memory to read the index) 0x40090001 is posted at once.
int movie_recover();
// Deletes it instead; the media-file manager's answer.
int app_video_unsaved_movie_delete();
