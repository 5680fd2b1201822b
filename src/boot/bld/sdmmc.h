// The boot programs' polled SD/MMC driver and the sector medium on top of it: card identification
// (SD version 1 and 2, standard and high capacity, MMC with byte or sector addressing), single
// transfers that stay inside one 512 KB DMA region, requests of any length split and bounced at those
// regions, and the medium cut into the fixed firmware partitions. Buffers are physical DRAM addresses.
#pragma once

#include <cstdint>

namespace boot {

struct sdmmc_card {
  uint32_t high_capacity;   // block addressing
  uint32_t sd_v2;
  uint32_t rca;
  uint32_t ocr;
  uint32_t cid[4];
  uint32_t c_size, c_size_mult, read_bl_len;
  uint64_t capacity;   // bytes
  uint32_t clk_div;    // clock divider field, starts at 0x100
  uint32_t mmc;
};
extern sdmmc_card g_sdmmc;

// Slots: 3 the card socket (card detect checked), 11 a card on the pins shared with the flash.
constexpr int SDMMC_TYPE_SLOT = 3, SDMMC_TYPE_SHARED = 11;
// Kinds: 0 detect, 1 standard-capacity SD, 2 high-capacity SD, 3 MMC byte-addressed, 4 MMC sectors.
// The driver's DRAM (the DMA reaches only DRAM): the bounce sector and the identification's test reads.
constexpr uint32_t SDMMC_WORK_AREA = 3 * 512;
void sdmmc_set_work_area(uint32_t addr);
int sdmmc_init(int type, int kind);   // 0, -13 (no card or unknown type) or -1
int sdmmc_command(uint32_t cmd, uint32_t arg, uint32_t timeout);
int sdmmc_read_sector(uint32_t sector, uint32_t count, uint32_t buf);
int sdmmc_write_sector(uint32_t sector, uint32_t count, uint32_t buf);
int sdmmc_read(uint32_t sector, uint32_t count, uint32_t buf);
int sdmmc_write(uint32_t sector, uint32_t count, uint32_t buf);

// Time-out units of the driver: half a millisecond, counted on tick timer 3 (timer 1 is the boot
// programs' 100 ms tick).
void tmr_init();
void tmr_start();
void tmr_stop();
uint32_t tmr_count();
uint32_t tmr_elapsed(uint32_t start, uint32_t now);
void tmr_wait(uint32_t units);

// The sector medium: the 14 partitions of the firmware layout as {first sector, sectors}.
constexpr int SM_PARTS = 14;
struct sm_part {
  uint32_t first;
  uint32_t sectors;
};
struct sm_dev {
  sm_part part[SM_PARTS];
  uint32_t sector_size;
  int type;
  uint32_t total_sectors;
  uint32_t initialised;
  int (*read)(uint32_t sector, uint32_t count, uint32_t buf);
  int (*write)(uint32_t sector, uint32_t count, uint32_t buf);
  int (*erase)(uint32_t sector, uint32_t count, uint32_t buf);
};

int sm_dev_init(int type);
sm_dev* sm_get_dev();
uint32_t sm_total_sectors();
const sm_part* sm_get_part(int number);   // null for 14 or above
int sm_read(uint32_t sector, uint32_t buf, uint32_t bytes);
int sm_write(uint32_t sector, uint32_t buf, uint32_t bytes);
int sm_erase(uint32_t first, uint32_t count);
// The sector-1 record that tells the boot ROM where a program lies: for bld (2), pba (3) or pri (4).
int sm_boot_param_build(int number, uint8_t record[512]);

}   // namespace boot
