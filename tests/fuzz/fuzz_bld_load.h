// The boot loader's image loads under a fuzz target's eye, whatever the medium they come from (the
// NAND, a card): the partition table and images an input gives, the catchers that take the loader back
// to its prompt when it jumps into an image or halts, and the judges of what it did:
// - a jump only to the image the command boots, read whole from its partition, its CRC right (the main
//   program), inflated as zlib inflates it, with the right argument registers and, for the main
//   program, its command line in the tag list;
// - a halt only the gzip driver's, and only with a compressed image to load;
// - no write into the loader's own megabyte outside its work areas, nor just past what an entry may
//   load (guard pages after each load range).
// The input's table, as both targets read it: eight entry records in the table's order, each a fix
// byte (bit 0: the right magic, bit 1: the length of the data, bit 2: the CRC-32 of the data, bit 3: the
// gzip flag), the 28-byte entry, a 16-bit length and that many bytes of image (at most 128 KB); then the
// device record's bytes (the rest, zeros after).
#pragma once

#include <setjmp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "fuzz_input.h"
#include "io.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/hal.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace fuzz_bld_load {

constexpr uint32_t MAX_IMAGE = 0x20000;   // the loader's work buffer, through which a NAND image is written
constexpr uint32_t LOADER_MB = 0xc0000000u, LOADER_MB_SIZE = 0x100000u;
constexpr uint32_t WORK_FIRST = boot::BLD_GUNZIP_WORK, WORK_END = boot::BLD_WORK_BUF + 0x20000u;
constexpr uint32_t GUARD = 4096, POISON_MAX = 0x800000;
constexpr uint8_t POISON = 0xa5, FILL = 0x5a;
constexpr uint32_t ATAG_CMDLINE = 0x54410009u;

// n bytes of the input at most, as many as are left.
inline std::vector<uint8_t> take(fuzz_input::reader& in, size_t n) {
  std::vector<uint8_t> out(std::min(n, in.n));
  in.bytes(out.data(), out.size());
  return out;
}

// An input's partition table and the images of the partitions its entries describe.
struct table_input {
  uint8_t table[fwfmt::PTB_SIZE];
  std::vector<uint8_t> image[fwfmt::PART_COUNT];
};

inline int part_of_entry(int e) {
  for (int id = 0; id < fwfmt::PART_COUNT; id++)
    if (fwfmt::PTB_ENTRY_OF_PART[id] == e) return id;
  return -1;
}

inline void read_table(fuzz_input::reader& in, table_input* out) {
  for (std::vector<uint8_t>& img : out->image) img.clear();
  // Entries the input does not reach are erased flash.
  memset(out->table, 0xff, sizeof out->table);
  for (int e = 0; e < 8 && in.more(); e++) {
    uint8_t fix = in.u8();
    uint8_t* t = out->table + e * fwfmt::PTB_ENTRY_SIZE;
    std::vector<uint8_t> raw = take(in, fwfmt::PTB_ENTRY_SIZE);
    std::copy(raw.begin(), raw.end(), t);
    std::vector<uint8_t> img = take(in, std::min<uint32_t>(in.u16(), MAX_IMAGE));
    if (fix & 1) boot::put_le32(t + fwfmt::IMG_OFF_MAGIC, fwfmt::PTB_MAGIC);
    if (fix & 2) boot::put_le32(t + fwfmt::IMG_OFF_IMG_LEN, uint32_t(img.size()));
    if (fix & 4) boot::put_le32(t + fwfmt::IMG_OFF_CRC32, uint32_t(crc32(0, img.data(), uInt(img.size()))));
    if (fix & 8)
      boot::put_le32(t + fwfmt::IMG_OFF_FLAG, boot::get_le32(t + fwfmt::IMG_OFF_FLAG) | fwfmt::IMG_FLAG_GZIP);
    int id = part_of_entry(e);
    if (id >= 0) out->image[id] = std::move(img);
  }
  memset(out->table + fwfmt::PTB_OFF_DEV, 0, fwfmt::PTB_SIZE - fwfmt::PTB_OFF_DEV);
  std::vector<uint8_t> dev = take(in, fwfmt::PTB_SIZE - fwfmt::PTB_OFF_DEV);
  std::copy(dev.begin(), dev.end(), out->table + fwfmt::PTB_OFF_DEV);
}

inline const uint8_t* entry(const uint8_t* table, int id) {
  return table + fwfmt::PTB_ENTRY_OF_PART[id] * fwfmt::PTB_ENTRY_SIZE;
}
inline uint32_t field(const uint8_t* table, int id, uint32_t off) { return boot::get_le32(entry(table, id) + off); }

// An entry the loader would read: its magic right, a length, and no "not loaded" flag.
inline bool loadable(const uint8_t* table, int id) {
  uint32_t len = field(table, id, fwfmt::IMG_OFF_IMG_LEN);
  return field(table, id, fwfmt::IMG_OFF_MAGIC) == fwfmt::PTB_MAGIC && len != 0 && len != 0xffffffffu &&
         !(field(table, id, fwfmt::IMG_OFF_FLAG) & fwfmt::IMG_FLAG_NOLOAD);
}
inline bool compressed(const uint8_t* table, int id) {
  return (field(table, id, fwfmt::IMG_OFF_FLAG) & fwfmt::IMG_FLAG_GZIP) != 0;
}

// The line a boot without words of its own hands the main program: the device record's, or the
// default one when the record is damaged.
inline std::string record_cmdline(const uint8_t* table) {
  if (boot::get_le32(table + boot::PTB_DEV_MAGIC) != fwfmt::PTB_MAGIC) return boot::PTB_DEFAULT_CMDLINE;
  const char* c = reinterpret_cast<const char*>(table + boot::PTB_DEV_CMDLINE);
  return std::string(c, strnlen(c, boot::PTB_DEV_CMDLINE_SIZE - 1));
}

inline bool in_dram(uint64_t first, uint64_t end) {
  return first >= DRAM_BASE && end <= uint64_t{DRAM_BASE} + DRAM_SIZE;
}

// zlib's reading of a gzip member into at most room bytes; false when it refuses it or it does not fit.
inline bool zlib_gunzip(const std::vector<uint8_t>& in, uint32_t room, std::vector<uint8_t>* out) {
  out->clear();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) __builtin_trap();
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int r = Z_OK;
  std::vector<uint8_t> chunk(0x10000);
  while (r == Z_OK && out->size() <= room) {
    z.next_out = chunk.data();
    z.avail_out = uInt(chunk.size());
    r = inflate(&z, Z_NO_FLUSH);
    out->insert(out->end(), chunk.begin(), chunk.end() - z.avail_out);
    if (r == Z_BUF_ERROR || (r == Z_OK && z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return r == Z_STREAM_END && out->size() <= room;
}

// The command line the tag list carries, or "" when it has none.
inline std::string tagged_cmdline(uint32_t tags) {
  for (uint32_t a = tags, n = 0; a >= DRAM_BASE && a - DRAM_BASE < DRAM_SIZE - 8 && n < 16; n++) {
    const uint8_t* t = static_cast<const uint8_t*>(dram_ptr(a));
    uint32_t words = boot::get_le32(t), tag = boot::get_le32(t + 4);
    if (words < 2 || tag == 0) break;
    if (tag == ATAG_CMDLINE)
      return std::string(reinterpret_cast<const char*>(t + 8),
                         strnlen(reinterpret_cast<const char*>(t + 8), 4 * (words - 2)));
    a += 4 * words;
  }
  return "";
}

// ---- the jump and the halt ----

// What a jump of the loader is judged against: the image the command boots (the PBA image or the main
// program) and its bytes as the partition holds them (empty: its partition cannot hold its length).
struct jump_case {
  const uint8_t* table;
  int id;
  std::vector<uint8_t> stored;
  std::string cmdline;
};

// nullptr, or what is wrong with the jump.
inline const char* judge_jump(const jump_case& c, uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) {
  if (addr != field(c.table, c.id, fwfmt::IMG_OFF_MEM_ADDR)) return "a jump to an address the entry does not give";
  if (field(c.table, c.id, fwfmt::IMG_OFF_MAGIC) != fwfmt::PTB_MAGIC) return "an image started whose entry is damaged";
  uint32_t len = field(c.table, c.id, fwfmt::IMG_OFF_IMG_LEN);
  if (c.stored.size() != len) return "an image longer than its partition was started";
  bool gz = compressed(c.table, c.id);
  uint32_t at = gz ? boot::BLD_STAGING : addr;
  if (!in_dram(at, uint64_t{at} + len) || !in_dram(addr, addr + 1ull)) return "an image started outside DRAM";
  if (memcmp(dram_ptr(at), c.stored.data(), len) != 0) return "an image started that was not wholly read";
  if (c.id == fwfmt::PRI && crc32(0, c.stored.data(), len) != field(c.table, c.id, fwfmt::IMG_OFF_CRC32))
    return "a main program started whose CRC is wrong";
  std::vector<uint8_t> want;
  if (gz && zlib_gunzip(c.stored, boot::BLD_STAGING - addr, &want) &&
      memcmp(dram_ptr(addr), want.data(), want.size()) != 0)
    return "an image started that is not its member inflated";
  if (r0 != 0 || r1 != boot::BLD_MACHINE_NUMBER) return "wrong argument registers";
  if (c.id == fwfmt::PRI) {
    if (r2 != boot::BLD_ATAG_AREA) return "no tag list";
    if (tagged_cmdline(r2) != c.cmdline) return "the tag list's command line is not the boot's";
  }
  return nullptr;
}

// nullptr, or what is wrong with a halt while the images 'ids' may load.
inline const char* judge_halt(const char* reason, const uint8_t* table, const std::vector<int>& ids) {
  if (strcmp(reason, "the boot loader halted the system") != 0) return "a halt that is not the gzip driver's";
  bool gz = false;
  for (int id : ids) gz = gz || (loadable(table, id) && compressed(table, id));
  return gz ? nullptr : "a halt with no compressed image to load";
}

// The catchers: while a body runs under run_caught, a jump or a halt goes to the target's judge (which
// traps on a finding), and the loader is taken back into run_caught's frame. They leave nothing of
// their own behind: the processor's state is put back as it was.
inline jmp_buf g_back;
inline bool g_armed = false;
inline void (*g_on_jump)(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) = nullptr;
inline void (*g_on_halt)(const char* reason) = nullptr;

inline void catch_jump(uint32_t addr, uint32_t r0, uint32_t r1, uint32_t r2) {
  if (!g_armed) return;
  g_on_jump(addr, r0, r1, r2);
  longjmp(g_back, 1);
}
inline void catch_halt(const char* reason) {
  if (!g_armed) return;
  g_on_halt(reason);
  longjmp(g_back, 1);
}

inline void install_catchers(void (*on_jump)(uint32_t, uint32_t, uint32_t, uint32_t), void (*on_halt)(const char*)) {
  g_on_jump = on_jump;
  g_on_halt = on_halt;
  cpu_set_leave_catch(catch_jump, catch_halt);
}

inline void run_caught(void (*body)(void*), void* arg) {
  uint32_t psr = cpu_psr_read(), ctrl = cpu_cp15_ctrl_read();
  g_armed = true;
  if (setjmp(g_back) == 0) body(arg);
  g_armed = false;
  cpu_cp15_ctrl_write(ctrl);
  cpu_psr_write(psr);
}

// ---- what the loader may write ----

struct region {
  uint64_t first, end;
};

// What each image of 'ids' may write: its load range, or the staging area and the room below it; and
// the loader's work areas.
inline std::vector<region> allowed(const uint8_t* table, const std::vector<int>& ids) {
  std::vector<region> out{{WORK_FIRST, WORK_END}};
  for (int id : ids) {
    if (!loadable(table, id)) continue;
    uint64_t addr = field(table, id, fwfmt::IMG_OFF_MEM_ADDR), len = field(table, id, fwfmt::IMG_OFF_IMG_LEN);
    if (compressed(table, id)) {
      out.push_back({boot::BLD_STAGING, boot::BLD_STAGING + len});
      out.push_back({addr, boot::BLD_STAGING});
    } else {
      out.push_back({addr, addr + len});
    }
  }
  return out;
}

// The guards just past each region that lie in no region.
inline std::vector<region> guards(const std::vector<region>& ok) {
  std::vector<region> out;
  for (const region& r : ok) {
    region g{r.end, r.end + GUARD};
    if (!in_dram(g.first, g.end) || r.end <= r.first || g.first < boot::BLD_LOAD_MIN) continue;
    bool clear = true;
    for (const region& o : ok) clear = clear && (g.end <= o.first || g.first >= o.end);
    if (clear) out.push_back(g);
  }
  return out;
}

// The loader's own megabyte as it was at the prompt, and the guards of the input on the run.
struct watch {
  std::vector<uint8_t> loader_mb;
  std::vector<region> guard;

  void take_loader() {
    loader_mb.resize(LOADER_MB_SIZE);
    memcpy(loader_mb.data(), dram_ptr(LOADER_MB), LOADER_MB_SIZE);
  }

  // The load ranges poisoned (so that an image is judged by what was read, not by an earlier input's)
  // and the guards filled.
  void arm(const std::vector<region>& ok) {
    for (const region& r : ok) {
      uint64_t first = std::max<uint64_t>(r.first, boot::BLD_LOAD_MIN), end = std::min(r.end, first + POISON_MAX);
      end = std::min<uint64_t>(end, uint64_t{DRAM_BASE} + DRAM_SIZE);
      if (first < end) memset(dram_ptr(uint32_t(first)), POISON, end - first);
    }
    guard = guards(ok);
    for (const region& g : guard) memset(dram_ptr(uint32_t(g.first)), FILL, GUARD);
  }

  // nullptr, or the write found.
  const char* check() const {
    for (const region& g : guard) {
      const uint8_t* p = static_cast<const uint8_t*>(dram_ptr(uint32_t(g.first)));
      for (uint32_t i = 0; i < GUARD; i++)
        if (p[i] != FILL) return "a write past what an entry may load";
    }
    const uint8_t* mb = static_cast<const uint8_t*>(dram_ptr(LOADER_MB));
    if (memcmp(mb, loader_mb.data(), WORK_FIRST - LOADER_MB) != 0 ||
        memcmp(mb + (WORK_END - LOADER_MB), loader_mb.data() + (WORK_END - LOADER_MB),
               LOADER_MB + LOADER_MB_SIZE - WORK_END) != 0)
      return "a write into the loader's own memory";
    return nullptr;
  }
};

}   // namespace fuzz_bld_load
