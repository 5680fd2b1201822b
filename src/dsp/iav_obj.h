// IAV objects: pairs of rings shared with the DSP, a bitstream buffer and a buffer of 16-byte frame
// descriptors (`bits_info_t`, dsp_types.h), bound to stream kinds, with one synchronisation slot per
// stream kind through which frames and memory use are announced.
#pragma once

#include <cstdint>

#include "dsp_types.h"
#include "kernel.h"

constexpr int IAV_OBJ_MAX = 9;

struct iav_obj_t {
  uint32_t id;
  uint32_t bits_len, bits_base, bits_limit, bits_wp, bits_rp, bits_aligned;
  uintptr_t bits_raw;
  uint32_t desc_len, desc_base, desc_limit, desc_wp, desc_rp, desc_aligned;
  uintptr_t desc_raw;
  uint32_t total_desc;
  int32_t avail_desc_count;
  // Descriptors the encoder wrote over before they were read (their frames are lost).
  uint32_t overruns;
};

struct iav_sync_param_t {
  int16_t frame_queue;
  uint32_t frame_thres;
  int16_t mem_queue;
  uint32_t mem_type;   // 1 bitstream bytes, 2 descriptors
  uint32_t mem_thres;
};

// Stream kinds.
enum iav_kind {
  IAV_VIDEO_ENC = 0,
  IAV_AUDIO_ENC = 1,
  IAV_PICTURE_ENC = 2,
  IAV_VIDEO_DEC = 3,
  IAV_AUDIO_DEC = 4,
  IAV_PICTURE_DEC = 5,
  IAV_AAA_STAT = 6,
  IAV_VIDEO_DEC2 = 9,
  IAV_RAW_ENC = 10,
  IAV_EXT0 = 11,
  IAV_EXT1 = 12,
};
constexpr uint32_t IAV_MEM_BITS = 1;
constexpr uint32_t IAV_MEM_DESC = 2;

struct iav_bind_t {
  int32_t obj[13];
  ID pool;
  int32_t ext_count;
};
extern iav_bind_t iav_bind;
extern iav_obj_t iav_objs[IAV_OBJ_MAX];
extern iav_sync_param_t iav_sync[6];

int iav_pool_init(uint32_t size);
int iav_mem_alloc(void** aligned, void** raw, uint32_t size);
int iav_mem_free(void* raw);
uint32_t iav_mem_max_free();

int iavobj_create(uint32_t bits_len, uint32_t desc_len);
int iavobj_delete(int id);
int iav_bind_obj(int kind, int id);
int iavobj_set_ext_use_mode(int id);
int iavobj_flush_buffer(int id);
const iav_obj_t* iavobj_get(int id);   // nullptr for an id that names no live object
int iav_bound_obj(int kind);           // the id bound to a kind, 0 none
bool iavobj_is_bound(int id);          // whether the object is bound to any stream kind
// The synchronisation slot of a kind (raw encode shares the picture-encode slot); nullptr for others.
iav_sync_param_t* iav_sync_slot(int kind);

int iavobj_get_bits_buf_info(int id, uint32_t out[6]);
int64_t iavobj_get_bits_base(int id);
int64_t iavobj_get_bits_limit(int id);
int64_t iavobj_get_bits_buf_len(int id);
int64_t iavobj_get_desc_base(int id);
int64_t iavobj_get_desc_limit(int id);
int64_t iavobj_get_desc_buf_len(int id);

int iavobj_dsp_frame_done(int id);
int iavobj_write_desc(int id, const bits_info_t* desc);
int64_t iavobj_peek_next_frame(int id, uint32_t n);
int iavobj_remove_next_frame(int id);
int64_t iavobj_check_unsaved_size(int id);
int iavobj_check_avail_desc(int id);
int64_t iavobj_get_desc_wp(int id);
int iavobj_update_desc_wp(int id);
int64_t iavobj_get_desc_rp(int id);
int iavobj_update_desc_rp(int id);
int64_t iavobj_get_bits_wp(int id);
int64_t iavobj_get_bits_rp(int id);
int iavobj_write_bits(int id, uint32_t size);
int64_t iavobj_query_bits_space(int id);
int64_t iavobj_check_undecoded_size(int id);
int iavobj_dsp_update_bits_rp(int id, uint32_t size);
// A decoder object's descriptor write position moved on by 'bytes' (wrapping), without counting
// descriptors: the writer has filled them in place.
int iavobj_advance_desc_wp(int id, uint32_t bytes);
// Checker addresses: the byte n + 1 after the bitstream write position, and the byte after an address
// (the base after the limit), both within the ring.
int64_t iavobj_get_checker_addr(int id, uint32_t n);
int64_t iavobj_get_next_checker_addr(int id, uint32_t addr);
// Tells the DSP that the bytes from start (an address in the ring) up to the write position hold
// num_pics more pictures (a decoder object only).
int iavobj_feed_decoder(int id, uint32_t start, uint32_t num_pics);

int iavobj_set_frame_thres_sync(int queue, int id, uint32_t frames);
int iavobj_clear_frame_thres_sync(int id);
int iavobj_set_mem_runout_sync(int queue, int id, uint32_t type, uint32_t threshold);
int iavobj_clear_mem_runout_sync(int id);
