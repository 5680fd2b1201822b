// The sector medium: the card the system started from, cut into the partitions every program of the
// system reads the same way (fwfmt::sm_layout), sector access bounded to a partition, the boot
// parameter block of the card boot ROM and its text form, the configuration file "quvprom.cfg".
#include "src/storage/sm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/storage/ff.h"
#include "src/storage/fw_format.h"
#include "src/storage/sd/sdmmc.h"
#include "src/storage/sd/sd_services.h"
#include "src/storage/sd/sdprf.h"
#include "src/storage/stk.h"
#include "src/storage/storage_util.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

using storage_util::put_le32;

namespace {

sm_dev g_sm;

// The SD block driver's whole-card sector paths of each slot (driver 0 the socket, 2 the second slot).
template <int ID>
int card_read(uint8_t* buf, uint32_t first, uint32_t count) {
  return sd_pread(ID, buf, first, count);
}
template <int ID>
int card_write(const uint8_t* buf, uint32_t first, uint32_t count) {
  return sd_pwrite(ID, buf, first, count);
}

constexpr uint32_t ERASE_RUN = 16;   // sectors per write of the zero buffer

// The zeros an erase writes, taken at the first erase and kept: an erase of a whole card is long, and
// one stopped part-way (its task ended between two writes) then leaves no buffer behind.
uint8_t* zero_run() {
  static uint8_t* zero;
  if (!zero) {
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, ERASE_RUN * SM_SECTOR, 8, 1) != 0) return nullptr;
    memset(aligned, 0, ERASE_RUN * SM_SECTOR);
    zero = static_cast<uint8_t*>(aligned);
  }
  return zero;
}

bool range_ok(int id, uint32_t sector, uint32_t count) {
  if (!g_sm.initialised || id < 0 || id >= SM_PARTS || !g_sm.read) return false;
  return uint64_t(sector) + count <= g_sm.part[id].sectors;
}

// ---- the boot parameter block's keys, in the configuration file's order ----

struct cfg_key {
  const char* name;
  const char* tabs;   // between the key and its value, as the file lines them up
  uint32_t offset;
  uint32_t value;   // the default written by mkboot -c
  int error;        // mkboot_write_cfg's result when the line cannot be written
};
const cfg_key CFG_KEYS[] = {
    {"SDBOOT_START_BLOCK", "\t", SM_BP_OFF_START, 2, -3},
    {"SDBOOT_BLOCKS", "\t", SM_BP_OFF_BLOCKS, 0, -3},
    {"SDBOOT_MEM_TARGET", "\t", SM_BP_OFF_TARGET, 0xc0100000, -4},
    {"SDBOOT_INIT_DELAY", "\t", SM_BP_OFF_INIT_DELAY, 0x100, -5},
    {"SDBOOT_DRAM_CFG", "\t\t", 0x10, 0x1000000a, -6},
    {"SDBOOT_DRAM_MODE", "\t", 0x14, 0x1652, -7},
    {"SDBOOT_DRAM_EXT_MODE", "\t", 0x18, 4, -8},
    {"SDBOOT_DRAM_TIMING1", "\t", 0x1c, 0x365b5e3a, -9},
    {"SDBOOT_DRAM_TIMING2", "\t", 0x20, 0x2a, -10},
    {"SDBOOT_DRAM_REF_CTL", "\t", 0x24, 0x8d2f, -11},
    {"SDBOOT_DLL0", "\t\t", 0x28, 0x100620, -12},
    {"SDBOOT_DLL1", "\t\t", 0x2c, 0x100620, -13},
    {"SDBOOT_DLL_OCD", "\t\t", 0x30, 0, -14},
    {"SDBOOT_DDRIO_CALIB", "\t", 0x34, 0, -15},
};
const char* const CFG_COMMENTS[] = {"# QUVORETTE QUVPROM CONFIGURATION FILE\n", "# SECTOR MEDIA BOOT\n\n"};
constexpr int CFG_COMMENT_ERROR = -2;

bool write_line(FF_FILE* f, const char* text, size_t n) { return ff_fwrite(text, 1, n, f) == int64_t(n); }

}   // namespace

int sm_dev_init(int slot) {
  if (slot < 0) return slot;
  memset(&g_sm, 0, sizeof g_sm);
  g_sm.slot = uint32_t(slot);
  g_sm.sector_size = SM_SECTOR;
  int fail = 0;
  uint64_t capacity = 0;
  if (slot == SM_SLOT_SD) {
    g_sm.read = card_read<0>, g_sm.write = card_write<0>;
  } else if (slot == SM_SLOT_SDIO) {
    g_sm.read = card_read<2>, g_sm.write = card_write<2>;
  } else {
    fail = 1;
  }
  if (!fail && sdmmc_slot_init_card(slot, &capacity) != 0) {
    printk("%s: sdmmc_init_card fail", "sm_dev_init");
    fail = 1;
  }
  uint32_t layout[SM_PARTS][2];
  if (!fail) {
    g_sm.sectors = capacity / SM_SECTOR > 0xffffffffu ? 0 : uint32_t(capacity / SM_SECTOR);
    // The one layout of the firmware's programs; a card too small for it holds no storage partition.
    fail = g_sm.sectors == 0 || !fwfmt::sm_layout(g_sm.sectors, layout);
  }
  if (fail) {
    g_sm.read = nullptr, g_sm.write = nullptr;
    printk("Secotr-Media initial failure: %d", slot);
    return -1;
  }
  for (int i = 0; i < SM_PARTS; i++) g_sm.part[i] = {layout[i][0], layout[i][1]};
  g_sm.initialised = 1;
  // The card the system started from: the storage task's start-up for it runs from here. Its locks are
  // the data instances' and the drive's own, taken when they start; what is left is the slot's
  // bring-up, which the card layer leaves to this set-up (the card is identified already), so that
  // the drive comes up on the storage partition.
  if (slot == fio_boot_slot()) stk_post(stk_word(slot, STK_INSERT), 0);
  return 0;
}

sm_dev* sm_get_dev() { return &g_sm; }

bool sm_boot_storage(uint32_t* first, uint32_t* sectors) {
  if (!g_sm.initialised || int(g_sm.slot) != fio_boot_slot()) return false;
  *first = g_sm.part[SM_PART_STG].first;
  *sectors = g_sm.part[SM_PART_STG].sectors;
  return true;
}

const sm_part_desc* sm_get_part(int id) { return id >= 0 && id < SM_PARTS ? &g_sm.part[id] : nullptr; }

uint32_t sm_is_init() { return g_sm.initialised; }

bool sm_is_boot_medium() { return g_sm.initialised && int(g_sm.slot) == fio_boot_slot(); }

uint32_t sm_get_part_sectors(int id) {
  if (id >= 0 && id < SM_PARTS) return g_sm.part[id].sectors;
  if (id != SM_WHOLE_CARD || (g_sm.slot != uint32_t(SM_SLOT_SD) && g_sm.slot != uint32_t(SM_SLOT_SDIO))) return 0;
  return g_sm.sectors;
}

int sm_part_read(int id, uint8_t* buf, uint32_t sector, uint32_t count) {
  if (!range_ok(id, sector, count)) return -1;
  return g_sm.read(buf, g_sm.part[id].first + sector, count);
}

int sm_part_write(int id, const uint8_t* buf, uint32_t sector, uint32_t count) {
  if (!range_ok(id, sector, count)) return -1;
  return g_sm.write(buf, g_sm.part[id].first + sector, count);
}

int sm_part_erase(int id, int) {
  uint32_t first = 0, sectors = 0;
  if (!g_sm.initialised || !g_sm.write) return -1;
  if (id >= 0 && id < SM_PARTS) {
    first = g_sm.part[id].first, sectors = g_sm.part[id].sectors;
  } else if (id == SM_WHOLE_CARD) {
    sectors = g_sm.sectors;
  } else {
    return -1;
  }
  uint8_t* zero = zero_run();
  if (!zero) return -1;
  // A run the card refuses fails the erase, whatever the later runs do; those are still written.
  int r = 0;
  for (uint32_t at = 0; at < sectors; at += ERASE_RUN) {
    uint32_t n = sectors - at < ERASE_RUN ? sectors - at : ERASE_RUN;
    int w = g_sm.write(zero, first + at, n);
    if (w < 0 && r == 0) r = w;
  }
  return r;
}

int sm_init_none() { return 0; }

int sm_build_boot_param(int kind, uint8_t block[SM_BOOT_PARAM_SIZE]) {
  uint32_t target = 0;
  switch (kind) {
    case fwfmt::BLD: target = 0xc0000000; break;
    case fwfmt::PBA:
    case fwfmt::PRI: target = 0xc0100000; break;
    default: return -1;
  }
  memset(block, 0, SM_BOOT_PARAM_SIZE);
  put_le32(block, fwfmt::SM_BOOT_PARAM_MAGIC);
  put_le32(block + SM_BP_OFF_INIT_DELAY, 0x100);
  put_le32(block + SM_BP_OFF_START, g_sm.part[kind].first);
  put_le32(block + SM_BP_OFF_BLOCKS, g_sm.part[kind].sectors);
  put_le32(block + SM_BP_OFF_TARGET, target);
  return 0;
}

int mkboot_write_cfg() {
  FF_FILE* f = ff_fopen("quvprom.cfg", "w");
  if (!f) {
    printk("mkboot: fopen() error");
    return -1;
  }
  int r = 0;
  for (const char* c : CFG_COMMENTS)
    if (r == 0 && !write_line(f, c, strlen(c))) r = CFG_COMMENT_ERROR;
  for (const cfg_key& k : CFG_KEYS) {
    if (r < 0) break;
    char line[64];
    int n = snprintf(line, sizeof line, "%s%s0x%08x\n", k.name, k.tabs, unsigned(k.value));
    r = write_line(f, line, size_t(n)) ? n : k.error;
  }
  if (r < 0) printk("mkboot: fwrite() error");
  ff_fclose(f);
  return r;
}

int sm_parse_boot_cfg(char* text, uint8_t block[SM_BOOT_PARAM_SIZE]) {
  const char* const SEPARATORS = " \t\r\n,";
  char* save = nullptr;
  char* key = strtok_r(text, SEPARATORS, &save);
  while (key) {
    char* value = strtok_r(nullptr, SEPARATORS, &save);
    if (!value) break;
    for (const cfg_key& k : CFG_KEYS) {
      if (strcmp(key, k.name) != 0) continue;
      printk("find token %s %s", key, value);
      put_le32(block + k.offset, uint32_t(strtoul(value, nullptr, 16)));
    }
    key = value;
  }
  put_le32(block, fwfmt::SM_BOOT_PARAM_MAGIC);
  return 0;
}
