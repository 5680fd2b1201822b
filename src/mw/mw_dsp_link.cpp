// The DSP interface as the middleware reaches it. When the DSP interface has started (iav_init ran,
// as the start-up does unless "iav=disable"), every call goes to it. Without it (a middleware alone on
// a board, as its own tests run it) this file stands in: the operation mode is kept here (3 until a
// boot), a boot or switch only records the mode, and the IAV memory is a kernel variable-size pool of
// the IAV pool's size carved from the cached heap at its first use, as the DSP interface carves its own.
#include "mw_dsp_link.h"

#include "kernel.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_obj.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t IAV_POOL_SIZE = 0x1000000;   // 16 MB, as the start-up gives the DSP interface
int g_op_mode = MW_DSP_MODE_UNKNOWN;
ID g_iav_pool = 0;

ID iav_pool() {
  if (g_iav_pool > 0) return g_iav_pool;
  VP blk = nullptr;
  if (pget_mpl(MEM_POOL_CACHED, IAV_POOL_SIZE, &blk) != E_OK) return 0;
  T_CMPL cmpl{TA_TFIFO, IAV_POOL_SIZE, blk};
  ER_ID id = acre_mpl(&cmpl);
  if (id <= 0) {
    rel_mpl(MEM_POOL_CACHED, blk);
    return 0;
  }
  g_iav_pool = id;
  return id;
}

}   // namespace

int mw_dsp_op_mode() {
  if (!iav_started()) return g_op_mode;
  return dsp_config.booted ? dsp_get_op_mode() : MW_DSP_MODE_UNKNOWN;
}

int mw_dsp_boot(int mode) {
  if (iav_started()) return dsp_boot(mode);
  if (g_op_mode == MW_DSP_MODE_UNKNOWN) g_op_mode = mode;
  return 0;
}

int mw_dsp_switch_mode(int mode) {
  if (iav_started()) return dsp_switch_mode(mode);
  if (g_op_mode != MW_DSP_MODE_UNKNOWN) g_op_mode = mode;
  return 0;
}

int mw_dsp_check_hang() {
  if (iav_started()) dsp_check_hang();
  return 0;
}

void mw_dsp_hw_reset() {
  if (iav_started()) dsp_hw_reset();
}

int mw_iav_mem_alloc(void** aligned, void** raw, uint32_t size) {
  if (iav_started()) return iav_mem_alloc(aligned, raw, size);
  ID pool = iav_pool();
  VP blk = nullptr;
  uint64_t want = raw ? uint64_t{size} + 32 : size;
  if (!aligned || pool <= 0 || want > 0xffffffffu || pget_mpl(pool, static_cast<UINT>(want), &blk) != E_OK) {
    printk("ERR: get mpl from iav buffer");
    return -1;
  }
  if (raw) {
    *raw = blk;
    *aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(blk) + 31) & ~uintptr_t{31});
  } else {
    *aligned = blk;
  }
  return 0;
}

int mw_iav_mem_free(void* raw) {
  if (iav_started()) return iav_mem_free(raw);
  ID pool = iav_pool();
  if (pool <= 0 || rel_mpl(pool, raw) != E_OK) {
    printk("ERR: free align mpl from iav buffer");
    return -1;
  }
  return 0;
}

uint32_t mw_iav_mem_max_free() {
  if (iav_started()) return iav_mem_max_free();
  ID pool = iav_pool();
  T_RMPL r{};
  if (pool <= 0 || ref_mpl(pool, &r) != E_OK) return 0;
  return r.fblksz;
}

uint32_t mw_dsp_enc_pts() { return iav_started() ? dsp_get_enc_pts() : 0; }
uint32_t mw_dsp_enc_pics() { return iav_started() ? dsp_get_h264_pic_total() : 0; }
void mw_dsp_dec_pts_clock(uint32_t* pts, uint32_t* clock) {
  if (iav_started()) {
    dsp_get_dec_pts_clock(pts, clock);
  } else {
    *pts = *clock = 0;
  }
}
uint32_t mw_dsp_dec_latest_pts() { return iav_started() ? dsp_get_dec_latest_pts() : 0; }
int64_t mw_dsp_unsaved_bytes() { return iav_started() ? iavobj_check_unsaved_size(iav_bind.obj[IAV_VIDEO_ENC]) : 0; }

// The encoder's real-time bit-rate scale (command 0xff0a), which the DSP takes at its next frame; only
// an encoding DSP has a rate to scale.
int mw_dsp_set_bitrate_scale(uint32_t scale) {
  if (!iav_started() || dsp_get_op_mode() != ENCODE_MODE) return -1;
  const uint32_t words[2] = {0xff0a, scale};
  return dsp_cmd_generic(words, 1);
}
