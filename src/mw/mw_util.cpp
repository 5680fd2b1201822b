// The middleware's utility services behind the system module's commands.
#include "mw_util.h"

#include <cstdlib>
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "mw.h"
#include "mw_dsp_link.h"
#include "mw_neighbours.h"
#include "mw_system.h"
#include "src/drivers/periph/key_input.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

// Carries out the work behind the system commands: pool blocks, statistics, drive queries, image
// scaling and quantisation tables. The pool functions hide two kinds of memory, the kernel's pools
// and the separate allocator chosen by MW_POOL_IAV, and mw_pool_block builds on them. Drive
// functions turn a letter into an index with drive_of and ask the card manager or the file layer.
// The active slot kept here is -1 while no drive is selected; mw_set_root changes it as it brings
// the other modules onto a drive.
int32_t g_active_slot = -1;

// Answers 0 when the pool cannot be queried; it serves only the message of a failed request.
uint32_t largest_free(ID pool) {
  T_RMPL r{};
  return ref_mpl(pool, &r) == E_OK ? r.fblksz : 0;
}

// Drive index of a letter: 'A'-'Z' below 0x61, 'a'-'z' from it; -1 otherwise.
int drive_of(uint32_t letter) {
  if (letter >= 'A' && letter <= 'Z') return static_cast<int>(letter - 'A');
  if (letter >= 'a' && letter <= 'z') return static_cast<int>(letter - 'a');
  return -1;
}

}   // namespace

// ---- memory pools ----

int mw_mpl_get(uint32_t pool, uintptr_t* addr, uintptr_t* block, uint32_t size) {
  // block is read as well as written, so the caller must initialise it: MW_MPL_PLAIN asks for the
  // block as it comes, anything else for a 32-byte aligned address.
  if (!addr || !block) return -1;
  bool plain = *block == MW_MPL_PLAIN;
  if (pool == MW_POOL_IAV) {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (mw_iav_mem_alloc(&aligned, plain ? nullptr : &raw, size) != 0) return -1;
    *addr = reinterpret_cast<uintptr_t>(aligned);
    if (!plain) *block = reinterpret_cast<uintptr_t>(raw);
    return 0;
  }
  VP blk = nullptr;
  // The 32 extra bytes leave room for moving the address up to a boundary. The sum is made in 64
  // bits because a size near 4 GB would wrap to a tiny request; it is refused with E_PAR instead.
  uint64_t want = plain ? size : uint64_t{size} + 32;
  // pget_mpl does not wait for memory, so an exhausted pool fails at once with the kernel's error
  // code.
  ER er = want > 0xffffffffu ? E_PAR : pget_mpl(static_cast<ID>(pool), static_cast<UINT>(want), &blk);
  if (er != E_OK) {
    printk("pget_mpl() failed in mw_mpl_get, available %d required %d Ercd = %d",
           static_cast<int>(largest_free(static_cast<ID>(pool))), static_cast<int>(want), er);
    return er;
  }
  // For an aligned request the two outputs differ: a block at 0x1004 gives the address 0x1020, and
  // it is 0x1004 that must be released. A plain request leaves *block unchanged.
  auto b = reinterpret_cast<uintptr_t>(blk);
  if (plain) {
    *addr = b;
  } else {
    *block = b;
    *addr = (b + 31) & ~uintptr_t{31};
  }
  return 0;
}

// Takes the block that mw_mpl_get reported, not the aligned address. Every failure becomes -1,
// with the kernel's code only printed.
int mw_mpl_rel(uint32_t pool, uintptr_t block) {
  if (pool == MW_POOL_IAV) return mw_iav_mem_free(reinterpret_cast<void*>(block)) == 0 ? 0 : -1;
  ER er = rel_mpl(static_cast<ID>(pool), reinterpret_cast<VP>(block));
  if (er != E_OK) {
    printk("rel_mpl() failed in mw_mpl_rel %d", er);
    return -1;
  }
  return 0;
}

// Answers the largest single block that can be had, not the sum of the free memory. A failed query
// gives the kernel's negative code.
int mw_mpl_chk(uint32_t pool) {
  if (pool == MW_POOL_IAV) return static_cast<int>(mw_iav_mem_max_free());
  T_RMPL r{};
  ER er = ref_mpl(static_cast<ID>(pool), &r);
  if (er != E_OK) {
    printk("ref_mpl() failed in mw_mpl_chk");
    return er;
  }
  return static_cast<int>(r.fblksz);
}

// ---- task statistics ----

int mw_tskstat_reset() {
  tskstat_reset();
  return 0;
}

int mw_tskstat_dump() {
  // The snapshot comes first so that the times printed below are read after it.
  tskstat_snapshot();
  printk("----- Task Statistics -----");
  printk(" ID      TIME    NAME");
  uint32_t total = 0;
  for (ID id = 1; id < TNUM_TSKID; id++) {
    T_RTST st{};
    if (ref_tst(id, &st) != E_OK) continue;
    // Lists only tasks that are running, ready, waiting or suspended; the total covers just these
    // and no interrupt time.
    if (!(st.tskstat & (TTS_RUN | TTS_RDY | TTS_WAI | TTS_SUS))) continue;
    uint32_t ms = 0;
    tskstat_get_task_time(id, &ms);
    const char* name = task_get_name(id);
    printk("%3d%10d    %s", id, static_cast<int>(ms), name ? name : "");
    total += ms;
  }
  printk("\nAll tasks totally take %3d msecs\n", static_cast<int>(total));
  printk("----- ISR Statistics -----");
  printk(" ID      TIME     COUNT");
  for (INTNO irq = 1; irq < 128; irq++) {
    uint32_t count = tskstat_get_isr_count(irq);
    // Lines that have not fired are left out of the list.
    if (!count) continue;
    uint32_t ms = 0;
    tskstat_get_isr_time(irq, &ms);
    printk("%3d%10d%10d", static_cast<int>(irq), static_cast<int>(ms), static_cast<int>(count));
  }
  return 0;
}

// The drives are synced before anything else, as mw_reboot masks the interrupts and does not
// return.
void mw_sync_and_reboot() {
  mw_sync_all();
  img_req_noop();
  dly_tsk(100);
  mw_reboot();
}

// ---- drives ----

int mw_get_cluster_size(uint32_t letter) {
  int drive = drive_of(letter);
  scardmgr_fs_info fs{};
  if (drive < 0 || scardmgr_get_fs_info(drive, &fs) != 0) return -1;
  // For example, 512 bytes per sector and 64 sectors per cluster give 32768.
  return static_cast<int>(uint32_t{fs.bytes_per_sector} * fs.sectors_per_cluster);
}

// The card manager's file-system information has no cluster count, so the capacity and the free
// space come from the drive's device information, with the same arithmetic.
int mw_get_capacity(uint32_t letter) {
  int drive = drive_of(letter);
  FF_DEVINF dev{};
  if (drive < 0 || ff_getdev(static_cast<char>('a' + drive), &dev) != 0) return -1;
  // The result is in KB: 100000 clusters of 64 sectors with 512 bytes give (512 * 100000 >> 10) *
  // 64 = 3200000.
  return static_cast<int>(uint64_t{dev.spc} * ((uint64_t{dev.bps} * dev.cls) >> 10));
}

int mw_get_free_space(uint32_t letter) {
  int drive = drive_of(letter);
  if (drive < 0) return -1;
  FF_DEVINF dev{};
  int r = ff_getdev(static_cast<char>('a' + drive), &dev);
  // Unlike mw_get_capacity, this passes on the file layer's own error, so the failure value need
  // not be -1.
  if (r != 0) {
    printk("Fail to ff_getdev(), maybe the drive is not formated yet");
    return r;
  }
  return static_cast<int>(dev.ecl * uint64_t{dev.bps} * dev.spc / 1024);
}

// Syncs in the fixed order of the table and skips slots that are unknown or hold no card. The
// results of ff_sync are not looked at, so the answer is 0 in every case.
int mw_sync_all() {
  static const int slots[] = {3, 4, 1, 2, 0, 11};
  for (int slot : slots) {
    if (!scardmgr_get_slot(slot)) continue;
    scardmgr_status st{};
    if (scardmgr_get_status(slot, &st) != 0 || !st.present) continue;
    ff_sync(static_cast<char>('a' + slot), 1);
  }
  return 0;
}

int mw_set_active_slot(const int32_t* slot) {
  if (slot) g_active_slot = *slot;
  return 0;
}

int mw_get_active_slot() { return g_active_slot; }

// Makes the drive of path the active one and has the other modules load from it. An unusable path
// or drive deselects the slot and counts as success.
int mw_set_root(const char16_t* path) {
  int drive = path ? drive_of(path[0]) : -1;
  scardmgr_status st{};
  if (drive < 0 || scardmgr_get_status(drive, &st) != 0 || !st.present || st.total_sectors == 0 || !(st.type & 1)) {
    g_active_slot = -1;
    return 0;
  }
  char letter = static_cast<char>('a' + drive);
  FF_VOLINF vol{};
  // Nothing has been changed yet, so this failure keeps the earlier active slot.
  if (ff_getvol(letter, &vol) != 0) {
    printk("mw_set_root: driver not ready...");
    return -1;
  }
  ff_set_drive_mode(letter, 0x80);
  int32_t previous = g_active_slot;
  g_active_slot = drive;
  int32_t media = mw_dmf_func(0xBC000004, reinterpret_cast<uintptr_t>(path), 0);
  // The media files are required: if they cannot be read, the earlier slot comes back and the
  // answer is -2.
  if (mw_dmf_func(0xBC000031, static_cast<uintptr_t>(static_cast<uint32_t>(media)), reinterpret_cast<uintptr_t>(path)) <
      0) {
    g_active_slot = previous;
    return -2;
  }
  // The index check asks the media files for the drive's last movie, so it comes once they are read.
  if (mw_index_func(0xB4000006, reinterpret_cast<uintptr_t>(path), 0) >= 0)
    mw_hmsg_send(0x4006000B);
  else
    mw_index_func(0xB4000007, 0, 0);
  // Each of the three modules is called even if one before it failed, and the drive stays active.
  // The weights keep the failures apart: -20 means print order (4) and playlist (16).
  int result = 0;
  if (mw_printorder_func(0xBE000007, reinterpret_cast<uintptr_t>(path), 0) < 0) result -= 4;
  if (mw_dbos_func(0xBF000006, reinterpret_cast<uintptr_t>(path), 0) < 0) result -= 8;
  if (mw_playlist_func(0xBD000011, 0, 0) < 0) result -= 16;
  return result;
}

int mw_async_sync() {
  mw_sync_all();
  int r = img_req_noop();
  dly_tsk(100);
  // The message follows the result of img_req_noop alone, since mw_sync_all has no failure to
  // report.
  mw_hmsg_send(r == 0 ? 0x40060000 : 0x40060001);
  return r;
}

// ---- image scaling ----

namespace {

// One dimension of the repeat map: the difference is spread as steps of every |s|-th index.
void scale_map_dim(int32_t src, int32_t dst, int32_t* map) {
  // map[i] is how often source index i appears in the output: 0 drops it, 1 keeps it, 2 doubles
  // it.
  for (int32_t i = 0; i < src; i++) map[i] = 1;
  if (src <= 0 || dst < 0) return;
  int32_t d = dst - src;
  if (d == 0) return;
  int32_t steps[40];
  int n = 0;
  // Splits the difference into passes that each touch every p-th index, p being a power of two.
  // For 16 to 22, d = 6 gives a step of 4 (4 indices), leaving 2, which gives the final step of 8:
  // 4 + 2 = 6.
  while (src % d != 0 && n < 39) {
    int32_t t = src;
    int32_t p = d < 0 ? -1 : 1;
    // Ends with t smaller than |d|, so d shrinks towards 0 below without reaching it or changing
    // sign, and src % d stays defined.
    while (std::abs(d) <= t) {
      t /= 2;
      p *= 2;
    }
    steps[n++] = p;
    d += d < 0 ? t : -t;
  }
  // Index 39 of the array is kept free for this last step, as the loop stops at 39.
  steps[n++] = src / d;
  for (int k = 0; k < n; k++) {
    int32_t s = steps[k];
    int32_t every = std::abs(s);
    for (int32_t i = 0; i < src; i += every) {
      if (s > 0) {
        map[i]++;
      } else {
        // When shrinking, an index already dropped by an earlier pass hands the removal on to the
        // next one still present. For 16 to 10, the first pass drops 0, 4, 8 and 12 and the second
        // drops 1 and 9.
        for (int32_t j = i; j < src; j++)
          if (map[j] != 0) {
            map[j]--;
            break;
          }
      }
    }
  }
}

}   // namespace

// Either map may be null to skip that dimension; a map needs as many entries as its source size.
void mw_scale_map(int32_t src_w, int32_t dst_w, int32_t src_h, int32_t dst_h, int32_t* map_x, int32_t* map_y) {
  if (map_x) scale_map_dim(src_w, dst_w, map_x);
  if (map_y) scale_map_dim(src_h, dst_h, map_y);
}

int mw_scale_image(mw_scale_req* r) {
  if (!r || r->src_x + r->src_w - 1 > r->src_pitch || r->src_y + r->src_h - 1 > r->src_height ||
      r->dst_x + r->dst_w - 1 > r->dst_pitch || r->dst_y + r->dst_h - 1 > r->dst_height || r->src_w <= 1 ||
      r->src_h <= 1 || r->mode > 2)
    return -1;
  // Modes 0 and 1 move pairs of bytes: the column map runs over half the width.
  uint32_t unit = r->mode == 2 ? 1 : 2;
  // The maps run from the image's origin to the far edge of each rectangle, not just over the
  // rectangle, so the scale is the ratio of the far edges.
  int32_t sw = static_cast<int32_t>((r->src_x + r->src_w) / unit),
          dw = static_cast<int32_t>((r->dst_x + r->dst_w) / unit);
  int32_t sh = static_cast<int32_t>(r->src_y + r->src_h), dh = static_cast<int32_t>(r->dst_y + r->dst_h);
  if (sw <= 0 || sh <= 0 || sw > 8192 || sh > 8192) return -1;
  // The maps are shared by all calls, so two calls must not overlap. Their 8192 entries are why
  // larger sizes are refused above.
  static int32_t map_x[8192], map_y[8192];
  mw_scale_map(sw, dw, sh, dh, map_x, map_y);
  const uint8_t* src = static_cast<const uint8_t*>(dram_ptr(r->src_addr));
  uint8_t* dst = static_cast<uint8_t*>(dram_ptr(r->dst_addr));
  uint32_t x0 = r->src_x / unit, dx0 = r->dst_x / unit, pitch_units = r->dst_pitch / unit;
  uint32_t out_y = 0, first_x = UINT32_MAX, last_x = 0, first_y = UINT32_MAX, last_y = 0;
  for (int32_t sy = 0; sy < sh; sy++) {
    for (int32_t rep = 0; rep < map_y[sy]; rep++, out_y++) {
      // Skipped rows still advance out_y through the loop header, which keeps the output position
      // in step with the map.
      if (static_cast<uint32_t>(sy) < r->src_y || out_y < r->dst_y) continue;
      // The map can add up to slightly more than the target size when a step does not divide the
      // source evenly, so the output is bounded here and again for the columns.
      if (out_y >= r->dst_height || out_y >= static_cast<uint32_t>(dh)) break;
      uint32_t out_x = 0;
      for (int32_t sx = 0; sx < sw; sx++) {
        for (int32_t c = 0; c < map_x[sx]; c++, out_x++) {
          if (static_cast<uint32_t>(sx) < x0 || out_x < dx0) continue;
          if (out_x >= pitch_units || out_x >= static_cast<uint32_t>(dw)) break;
          memcpy(dst + size_t{out_y} * r->dst_pitch + out_x * unit, src + size_t(sy) * r->src_pitch + size_t(sx) * unit,
                 unit);
          if (out_x < first_x) first_x = out_x;
          if (out_x > last_x) last_x = out_x;
        }
      }
      if (out_y < first_y) first_y = out_y;
      last_y = out_y;
    }
  }
  // Writes back the rectangle that was really filled, with columns turned back into bytes: pairs 4
  // to 9 give dst_x = 8 and dst_w = 12. If nothing was copied, the request keeps its values.
  if (r->report && first_x != UINT32_MAX && first_y != UINT32_MAX) {
    r->dst_x = first_x * unit;
    r->dst_w = (last_x - first_x + 1) * unit;
    r->dst_y = first_y;
    r->dst_h = last_y - first_y + 1;
  }
  return 0;
}

// ---- JPEG quantisation ----

namespace {

// The luminance and chrominance tables of ITU-T T.81 Annex K, in natural order.
constexpr uint8_t JPEG_LUMA[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                   14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                   18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                   49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t JPEG_CHROMA[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural index of the k-th coefficient in zig-zag order.
constexpr uint8_t ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                                41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                                30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

}   // namespace

// Writes 128 bytes, the luminance table and then the chrominance one, both in zig-zag order. The
// clean at the end covers 160 bytes because rounding the start down to 32 can move it by 31, and
// 31 + 128 = 159.
void mw_build_curve_table(uint8_t* dst, int quality) {
  if (!dst) return;
  // Quality 50 gives 100 percent, the tables as they stand; 25 gives 200 and 75 gives 50. From 100
  // up the scale is 0, and from 0 down it equals that of quality 1.
  int scale = quality <= 0 ? 5000 : quality >= 100 ? 0 : quality < 50 ? 5000 / quality : 200 - 2 * quality;
  for (int k = 0; k < 128; k++) {
    int base = k < 64 ? JPEG_LUMA[ZIGZAG[k]] : JPEG_CHROMA[ZIGZAG[k - 64]];
    // Adding 50 rounds to the nearest: 16 at quality 10 becomes (16 * 500 + 50) / 100 = 80. The
    // limits keep a divisor of 0 out and fit the value into a byte, so 99 at the same quality ends
    // at 255.
    int v = (base * scale + 50) / 100;
    dst[k] = static_cast<uint8_t>(v < 1 ? 1 : v > 255 ? 255 : v);
  }
  // The DSP reads the table from memory.
  cache_clean_range(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(dst) & ~uintptr_t{31}), 160);
}

// ---- pass-throughs ----

int mw_hmsg_rcv(uint32_t* code) { return hmsg_rcv(code); }
int mw_hmsg_timer_start(uint32_t slot, uint32_t period_ms) { return hmsg_timer_start(slot, period_ms); }
int mw_hmsg_timer_stop(uint32_t slot) { return hmsg_timer_stop(slot); }
int mw_nop() { return 0; }
int mw_key_hook_on() {
  key_hook_install();
  return 0;
}
int mw_key_hook_off() {
  key_hook_remove();
  return 0;
}
int mw_key_set_config(uint32_t value) {
  key_set_config(value);
  return 0;
}

// Holds a zeroed block for the object's lifetime. After a failed request raw is 0, so users must
// check addr before use.
mw_pool_block::mw_pool_block(uint32_t size) {
  uintptr_t a = 0;
  if (mw_mpl_get(MEM_POOL_CACHED, &a, &raw, size) != 0 || !a) {
    raw = 0;
    return;
  }
  addr = reinterpret_cast<void*>(a);
  memset(addr, 0, size);
}

mw_pool_block::~mw_pool_block() {
  // Releases raw and not addr, since addr may have been moved up for alignment.
  if (raw) mw_mpl_rel(MEM_POOL_CACHED, raw);
}
