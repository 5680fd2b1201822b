// The middleware's small services: memory-pool blocks (pool 0xFFFF is the IAV memory), task
// statistics, drive queries, flushing, the root drive, the active storage slot, image scaling by
// repeat maps and the JPEG quantisation tables the recorders give the DSP.
#pragma once

#include <cstdint>

constexpr uint32_t MW_POOL_IAV = 0xFFFF;

// The request record of system command 0xB0000011: block is -1 on entry for a plain allocation.
struct mw_mpl_req {
  uintptr_t addr;
  uintptr_t block;
  uint32_t size;
};
constexpr uintptr_t MW_MPL_PLAIN = ~uintptr_t{0};

int mw_mpl_get(uint32_t pool, uintptr_t* addr, uintptr_t* block, uint32_t size);
int mw_mpl_rel(uint32_t pool, uintptr_t block);

// A zeroed block of the cached pool held for a scope and given back when it goes; addr is null when the
// pool had none.
struct mw_pool_block {
  uintptr_t raw = 0;
  void* addr = nullptr;
  explicit mw_pool_block(uint32_t size);
  ~mw_pool_block();
  mw_pool_block(const mw_pool_block&) = delete;
  mw_pool_block& operator=(const mw_pool_block&) = delete;
};
int mw_mpl_chk(uint32_t pool);

int mw_tskstat_reset();
int mw_tskstat_dump();
void mw_sync_and_reboot();

int mw_get_cluster_size(uint32_t letter);
int mw_get_capacity(uint32_t letter);
int mw_get_free_space(uint32_t letter);
int mw_sync_all();
int mw_set_root(const char16_t* path);
int mw_set_active_slot(const int32_t* slot);
int mw_get_active_slot();

// Flushes every card, settles the image pipeline and posts 0x40060000 (or 0x40060001).
int mw_async_sync();

// One count per source index, each starting at 1: how often that column (row) occurs in the
// destination. Extents are x + width (y + height).
void mw_scale_map(int32_t src_w, int32_t dst_w, int32_t src_h, int32_t dst_h, int32_t* map_x, int32_t* map_y);

struct mw_scale_req {
  uint32_t src_addr, src_pitch, src_height;
  uint32_t dst_addr, dst_pitch, dst_height;
  uint32_t src_x, src_y, src_w, src_h;
  uint32_t dst_x, dst_y, dst_w, dst_h;
  uint32_t mode;     // 2: a byte per pixel; 0 and 1: pairs of bytes
  uint32_t report;   // store the destination rectangle actually covered
};
int mw_scale_image(mw_scale_req* req);

// 64 luminance then 64 chrominance entries in zig-zag order, scaled to the JPEG quality.
void mw_build_curve_table(uint8_t* dst, int quality);

// Pass-throughs to the application queue.
int mw_hmsg_rcv(uint32_t* code);
int mw_hmsg_timer_start(uint32_t slot, uint32_t period_ms);
int mw_hmsg_timer_stop(uint32_t slot);
int mw_nop();
// Key input: the hook that turns key events into application messages, and the configuration word.
int mw_key_hook_on();
int mw_key_hook_off();
int mw_key_set_config(uint32_t value);
