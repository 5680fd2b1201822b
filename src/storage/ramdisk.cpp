// The RAM disk. Its state record is guarded by the CPU lock around every access, the sector copies
// included. Filling from a file and saving to one move the data outside the lock, so the block they
// work on carries a count of such users: a destroy meanwhile ends the disk at once (the state is
// cleared) and leaves giving the block back to the last user, which never touches freed memory.
#include "src/storage/ramdisk.h"

#include <cstring>

#include "io.h"
#include "kernel.h"
#include "src/storage/ff.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"

namespace {

using storage_util::cpu_lock;

// Lies in front of the disk's bytes in its pool block; 32 bytes keep the bytes on a cache line of
// their own.
struct rd_block {
  uint32_t users;      // fills and saves working on the block outside the lock
  uint32_t orphaned;   // destroyed while in use: the last user gives it back
  uint32_t reserved[6];
};
static_assert(sizeof(rd_block) == 32);

constexpr uint32_t RD_ROUND = 1024;
constexpr uint32_t RD_MAX_SIZE = 0xffffffffu - (RD_ROUND - 1);

rd_state_t g_rd;
rd_block* g_blk;   // the current disk's block; null while there is no disk

uint8_t* bytes_of(rd_block* b) { return reinterpret_cast<uint8_t*>(b + 1); }

// A size rounded up to a multiple of 1024; 0 when that does not fit in 32 bits.
uint32_t round_size(uint32_t size) { return size > RD_MAX_SIZE ? 0 : (size + RD_ROUND - 1) & ~(RD_ROUND - 1); }

// Under the lock, with no disk: takes the block and makes the disk. A failed allocation leaves no disk.
bool make_disk(uint32_t size) {
  VP p = nullptr;
  g_rd = {};
  g_blk = nullptr;
  if (size == 0 || pget_mpl(MEM_POOL_CACHED, UINT(sizeof(rd_block) + size), &p) != E_OK || !p) return false;
  g_blk = static_cast<rd_block*>(p);
  *g_blk = {};
  g_rd = rd_state_t{dram_phys(bytes_of(g_blk)), size, RD_SECTOR_SIZE, size / RD_SECTOR_SIZE, 0, 0};
  return true;
}

// Under the lock: the disk ends; its block goes back now, or when its last user is done.
void end_disk() {
  if (g_blk->users)
    g_blk->orphaned = 1;
  else
    rel_mpl(MEM_POOL_CACHED, g_blk);
  g_rd = {};
  g_blk = nullptr;
}

// Under the lock: a fill or save is done with b.
void drop_user(rd_block* b) {
  if (--b->users == 0 && b->orphaned) rel_mpl(MEM_POOL_CACHED, b);
}

// Under the lock: the checks of a sector run, in their order; 0 when the run may be copied.
int check_run(const void* buf, uint32_t first, uint32_t count) {
  if (!g_blk) return -1;
  if (count == 0 || !buf) return -2;
  if (first > g_rd.ns - 1) return -3;
  if (uint64_t(first) + count > g_rd.ns) return -4;
  return 0;
}

}   // namespace

int rd_setup(uint32_t size) {
  if (size == 0) return -1;
  uint32_t rounded = round_size(size);
  cpu_lock lock;
  if (g_blk) return -2;
  return make_disk(rounded) ? 0 : -3;
}

int rd_create_from_file(const char* path) {
  FF_STAT st;
  if (!path || ff_fstat(path, &st) < 0) return -1;
  uint32_t bytes = uint32_t(st.size);
  if (bytes == 0) return -1;   // as a setup of 0 bytes: nothing to make a disk of
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return -2;
  rd_block* b = nullptr;
  {
    cpu_lock lock;
    if (!g_blk && make_disk(round_size(bytes))) {
      b = g_blk;
      b->users = 1;
    }
  }
  if (!b) {
    ff_fclose(f);
    return -3;
  }
  int64_t got = ff_fread(bytes_of(b), 1, bytes, f);
  ff_fclose(f);
  // A disk holding only part of its file would pass for the file: it is not kept.
  bool whole = got == int64_t(bytes);
  cpu_lock lock;
  if (!whole && g_blk == b) end_disk();
  drop_user(b);
  return whole ? 0 : -4;
}

int rd_save_to_file(const char* path) {
  rd_block* b;
  uint32_t size;
  {
    cpu_lock lock;
    if (!g_blk) return -1;
    b = g_blk;
    size = g_rd.size;
    b->users++;
  }
  int r = 0;
  FF_FILE* f = path ? ff_fopen(path, "w") : nullptr;
  if (!f) {
    r = -2;
  } else {
    int64_t put = ff_fwrite(bytes_of(b), 1, size, f);
    // A close that fails may leave the last bytes off the medium.
    if (ff_fclose(f) < 0 || put != int64_t(size)) r = -3;
  }
  cpu_lock lock;
  drop_user(b);
  return r;
}

int rd_status(rd_state_t* out) {
  if (!out) return 0;
  cpu_lock lock;
  *out = g_rd;
  return 0;
}

int rd_destroy() {
  cpu_lock lock;
  if (!g_blk) return -1;
  end_disk();
  return 0;
}

int rd_read_sectors(void* buf, uint32_t first, uint32_t count) {
  cpu_lock lock;
  int r = check_run(buf, first, count);
  if (r < 0) return r;
  uint32_t n = count * g_rd.bs;
  memcpy(buf, bytes_of(g_blk) + size_t(first) * g_rd.bs, n);
  g_rd.nsread += count;
  return int(n);
}

int rd_write_sectors(const void* buf, uint32_t first, uint32_t count) {
  cpu_lock lock;
  int r = check_run(buf, first, count);
  if (r < 0) return r;
  uint32_t n = count * g_rd.bs;
  memcpy(bytes_of(g_blk) + size_t(first) * g_rd.bs, buf, n);
  g_rd.nswrite += count;
  return int(n);
}
