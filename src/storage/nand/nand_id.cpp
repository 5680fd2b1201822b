// NAND chip identification and the partition layout: which chip answers (and on how many chip
// enables), its geometry and timing from the built-in part table, and the five translation-layer
// partitions laid out behind the firmware partitions.
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/fwpart.h"
#include "src/storage/nand/nand_drv.h"
#include "src/system/printk.h"

namespace {

// The system register whose bit 2 enables the second chip-enable pin.
constexpr uint32_t SYS_CE_REG = 0x6000b04cu;
constexpr uint32_t SYS_CE2_ENABLE = 1u << 2;
// GPIO bank 1 words the bank probe changes and puts back: hardware-function select and write mask.
// Chip enables 1-3 as hardware functions.
constexpr uint32_t GPIO_CE1 = 47, GPIO_CE2 = 52, GPIO_CE3 = 53;
// Bounds the bank probe: bank 0 plus the three chip-enable pins above.
constexpr int NAND_MAX_BANKS = 4;
// Counts the extra reads after the first one, so an unanswered ID is read up to six times before
// the table is searched.
constexpr int ID_READ_TRIES = 5;

// The chip-enable count code in control bits 2-3: 00 one, 01 two, 10 three or four.
constexpr uint32_t CTRL_CE_MASK = 3u << 2;
constexpr uint32_t CTRL_CE_TWO = 1u << 2;
constexpr uint32_t CTRL_CE_FOUR = 2u << 2;

// The ID packed as nand_row_id() packs it: maker in the top byte, then device, third and fourth.
constexpr uint32_t BUILTIN_ID = 0xadda1095u;
constexpr uint32_t BUILTIN_MAKER_DEVICE = 0xaddau;
// Several rows carry each of these: the number of chip enables decides.
constexpr uint32_t SHARED_IDS[] = {0xecd35195u, 0xecdcc115u};

// Layout sizes and rules.
constexpr uint64_t PREF_BYTES = 1048576, CALIB_BYTES = 524288, RAW_BYTES = 12582912, STG2_BYTES = 0;
// The rate is in blocks per thousand: nand_zone_reserve() divides by 1000, so 24 means 2.4 % of a
// zone, rounded up.
constexpr uint32_t LAYOUT_ZONE = 1000, LAYOUT_RATE = 24;
// Lower bounds on the reserve of one zone, in blocks. They decide for small partitions: 2.4 % of
// the 8 blocks that pref needs at 128 KiB a block rounds up to 1, so 5 is used.
constexpr uint32_t PREF_MIN_RESERVE = 5, CALIB_MIN_RESERVE = 5, RAW_MIN_RESERVE = 24, STG_MIN_RESERVE = 24;
constexpr uint32_t STG_TABLE_CHUNKS = 16;
constexpr uint32_t TABLE_MIN_BLOCKS = 4;
constexpr uint32_t TABLE_HEADER_BYTES = 4096;
constexpr uint32_t TABLE_EXTRA_PAGES = 2;

// Points into the host's own dev once nand_media_init() has run and is null before that, so the
// host must outlive its users.
nand_dev* g_published;

using timing_row = std::array<uint8_t, NAND_TIMING_VALUES>;
// Rows with data-sheet timing; the other rows take the one of their kind.
constexpr timing_row T_HY27UF082G2B = {12, 12, 20,  12, 5,  5,  5,  5, 12,  10,  100, 20,
                                       12, 16, 100, 30, 20, 10, 60, 0, 100, 100, 10};
constexpr timing_row T_K9F1208 = {0,  0,  0,   20, 10, 10, 10, 10, 25, 15, 100, 20,
                                  30, 15, 100, 10, 35, 50, 60, 0,  25, 30, 50};
constexpr timing_row T_TC58DVM72A = {0,  0,  0,   20,  10, 10, 10, 10, 25,  15, 200, 20,
                                     35, 15, 200, 100, 35, 10, 30, 0,  100, 30, 50};

// Builds a row from the values that differ between chips and derives the rest, so the derived
// fields cannot disagree with the geometry. For 8192 blocks per chip, 2 chips, 64 pages of 2048
// bytes and 1024 blocks per zone it gives 16384 blocks, 16 zones and 2048 MB.
constexpr nand_part_row row(const char* name, uint32_t id, uint32_t control, uint32_t page, uint32_t spare,
                            uint32_t ppb, uint32_t bpp, uint32_t bpc, uint32_t planes, uint32_t chips, uint32_t cb_mask,
                            uint32_t cb_mode, uint32_t flag, const timing_row& timing, uint32_t bpz = 1024) {
  nand_part_row r{};
  r.name = name;
  r.one = 1;
  r.chips = chips;
  r.control = control;
  r.flag = flag;
  r.id[0] = static_cast<uint8_t>(id >> 24);
  r.id[1] = static_cast<uint8_t>(id >> 16);
  r.id[2] = static_cast<uint8_t>(id >> 8);
  r.id[3] = static_cast<uint8_t>(id);
  r.page_size = page;
  r.spare_size = spare;
  r.page_spare_size = page + spare;
  r.pages_per_block = ppb;
  r.blocks_per_plane = bpp;
  r.blocks_per_zone = bpz;
  r.blocks_per_chip = bpc;
  r.planes_per_chip = planes;
  r.blocks_all = bpc * chips;
  r.zones_all = bpc * chips / bpz;
  r.planes_all = planes * chips;
  r.copyback_mask = cb_mask;
  r.copyback_mode = cb_mode;
  r.column_cycles = page > 512 ? 2 : 1;
  // Two row cycles carry a 16-bit page number. 1024 blocks of 64 pages make exactly 65536 pages
  // and still fit, while 2048 blocks make 131072 and need a third cycle.
  r.row_cycles = uint64_t{bpc} * ppb > 65536 ? 3 : 2;
  // A 512-byte-page row whose lower ID half is zero describes only maker and device, hence two
  // bytes. Large-page rows get four even when that half is zero.
  r.id_length = (page > 512 || (id & 0xffff) != 0) ? 4 : 2;
  r.bus_width = 8;
  // The product needs 64 bits: 8192 blocks on 4 chips with 64 pages of 2048 bytes are 2^32 bytes,
  // which would wrap to 0 in 32 bits instead of giving 4096 MB.
  r.capacity_mb = static_cast<uint32_t>(uint64_t{bpc} * chips * ppb * page >> 20);
  r.eight = 8;
  r.chip_count = chips;
  r.timing = timing;
  return r;
}

constexpr const timing_row& T2K = T_HY27UF082G2B;
constexpr const timing_row& T512 = T_K9F1208;
constexpr const timing_row& TTOS = T_TC58DVM72A;

}   // namespace

// Row order matters, because both lookups return the first row that fits and several rows share an
// ID or a maker and device pair. The empty row at the end has a null name, which stops the lookup
// loops.
const nand_part_row nand_part_table[NAND_PART_ROWS + 1] = {
    row("RENSAS HN29V1G91T_256MB_PG2K", 0x079D0000, 0x02E00140, 2048, 64, 64, 8192, 32768, 4, 1, 3, 0, 1, T2K),
    row("HYNIX HY27UF081G2A_128MB_PG2K", 0xADF1801D, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 1024, 2, 0, T2K),
    row("HYNIX HY27UF082G2B_256MB_PG2K", 0xADDA1095, 0x03E00150, 2048, 64, 64, 1024, 2048, 2, 1, 1, 1, 0, T2K),
    row("HYNIX HY27UF084G2M_512MB_PG2K", 0xADDC8095, 0x03E00160, 2048, 64, 64, 2048, 4096, 2, 1, 2048, 2, 0, T2K),
    row("HYNIX HY27US08121M_64MB_PG512", 0xAD760000, 0x01200130, 512, 16, 32, 2048, 4096, 2, 1, 2048, 2, 0, T512),
    row("HYNIX HY27US08121A_64MB_PG512", 0xAD760000, 0x01200130, 512, 16, 32, 2048, 4096, 2, 1, 2048, 1, 0, T512),
    row("HYNIX HY27US08281A_16MB_PG512", 0xAD730000, 0x00200110, 512, 16, 32, 1024, 1024, 1, 1, 512, 2, 0, T512),
    row("HYNIX HY27US08561A_32MB_PG512", 0xAD750000, 0x00200120, 512, 16, 32, 1024, 2048, 2, 1, 1024, 2, 0, T512),
    row("HYNIX HY27US08561M_32MB_PG512", 0xAD750000, 0x00200120, 512, 16, 32, 1024, 2048, 2, 1, 1024, 2, 0, T512),
    row("HYNIX HY27UA081G1M_128MB_PG512", 0xAD790000, 0x01200140, 512, 16, 32, 2048, 8192, 4, 1, 6144, 2, 0, T512),
    row("HYNIX HY27U1G8F2B_128MB_PG2K", 0xADF1001D, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 512, 2, 0, T2K),
    row("HYNIX HY27U2G8F2C_256MB_PG2K", 0xADDA9095, 0x03E00150, 2048, 64, 64, 1024, 2048, 2, 1, 1, 1, 0, T2K),
    row("SAMSUNG K9F1208_64MB_PG512", 0xEC76A5C0, 0x01A00130, 512, 16, 32, 1024, 4096, 4, 1, 3, 1, 0, T512),
    row("SAMSUNG K9F1208X0C_64MB_PG512", 0xEC765A3F, 0x01A00130, 512, 16, 32, 1024, 4096, 4, 1, 3, 0, 0, T512),
    row("SAMSUNG K9F1G08U0A_128MB_PG2K", 0xECF10000, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 1024, 2, 0, T2K),
    row("SAMSUNG K9F1G08U0B_128MB_PG2K", 0xECF10095, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 1024, 2, 0, T2K),
    row("SAMSUNG K9F1G08U0D_128MB_PG2K", 0xECF10015, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 1024, 2, 0, T2K),
    row("SAMSUNG K9F2808_16MB_PG512", 0xEC730000, 0x00000110, 512, 16, 32, 1024, 1024, 1, 1, 0, 1, 0, T512),
    row("SAMSUNG K9F2G08_256MB_PG2K", 0xECDA0000, 0x03E00150, 2048, 64, 64, 1024, 2048, 2, 1, 1, 1, 0, T2K),
    row("SAMSUNG K9F5608_32MB_PG512", 0xEC750000, 0x00000120, 512, 16, 32, 1024, 2048, 2, 1, 1, 1, 0, T512),
    row("SAMSUNG K9K4G08_512MB_PG2K", 0xECDCC115, 0x03E00160, 2048, 64, 64, 2048, 4096, 2, 1, 2048, 2, 0, T2K),
    row("SAMSUNG K9K8G08_1GB_PG2K", 0xECD35195, 0x03E00170, 2048, 64, 64, 2048, 8192, 4, 1, 4097, 0, 0, T2K),
    row("SAMSUNG K9NBG08_4GB_PG2K", 0xECD35195, 0x03E00170, 2048, 64, 64, 2048, 8192, 4, 4, 4097, 3, 0, T2K),
    row("SAMSUNG K9W8G08_1GB_PG2K", 0xECDCC115, 0x03E00160, 2048, 64, 64, 2048, 4096, 2, 2, 2048, 2, 0, T2K),
    row("SAMSUNG K9WAG08_2GB_PG2K", 0xECD35195, 0x03E00170, 2048, 64, 64, 2048, 8192, 4, 2, 4097, 3, 0, T2K),
    row("STMicroelectronics ST01GW3A_128MB_PG512", 0x20790000, 0x01200140, 512, 16, 32, 1024, 8192, 8, 1, 6145, 3, 0,
        T512),
    row("STMicroelectronics ST01GW3B_128MB_PG2K", 0x20F1001D, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 512, 2, 0,
        T2K),
    row("STMicroelectronics ST02GW3B2C_256MB_PG2K", 0x20DA0000, 0x03E00150, 2048, 64, 64, 1024, 2048, 2, 1, 1024, 3, 0,
        T2K),
    row("STMicroelectronics ST128W3A_16MB_PG512", 0x20730000, 0x00200110, 512, 16, 32, 1024, 1024, 1, 1, 512, 2, 0,
        T512),
    row("STMicroelectronics ST256W3A_32MB_PG512", 0x20750000, 0x00200120, 512, 16, 32, 1024, 2048, 2, 1, 1024, 2, 0,
        T512),
    row("STMicroelectronics ST512W3A_64MB_PG512", 0x20760000, 0x01200130, 512, 16, 32, 1024, 4096, 4, 1, 2049, 3, 0,
        T512),
    row("TOSHIBA TC58DVM72A_16MB_PG512", 0x98730000, 0x00200110, 512, 16, 32, 1024, 1024, 1, 1, 512, 0, 0, TTOS),
    row("TOSHIBA TC58DVM82A_32MB_PG512", 0x98750000, 0x00200120, 512, 16, 32, 1024, 2048, 2, 1, 1024, 0, 0, TTOS),
    row("TOSHIBA TC58DVM92A_64MB_PG512", 0x98760000, 0x01200130, 512, 16, 32, 1024, 4096, 4, 1, 2048, 0, 0, TTOS),
    row("TOSHIBA TC58NVG0S3C_128MB_PG2K", 0x98F19095, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 1024, 0, 0, T2K),
    row("TOSHIBA TC58NVG0S3E_128MB_PG2K", 0x98D19015, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 1024, 0, 0, T2K),
    row("Micron MT29F2G08", 0x2CDA0000, 0x03000150, 2048, 64, 64, 2048, 2048, 1, 1, 1, 0, 0, T2K, 2048),
    row("Micron MT29F8G08DAA_1GB_PG2K", 0x2CDC0000, 0x03E00160, 2048, 64, 64, 2048, 4096, 2, 2, 1, 1, 0, T2K),
    row("NUMONYX NAND02GW3B2D_256MB_PG2K", 0x20DA1095, 0x03E00150, 2048, 64, 64, 1024, 2048, 2, 1, 1, 1, 0, T2K),
    row("Chipsip CT48248NS486G1_64MB_PG2K", 0xECF10000, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 1024, 2, 1, T2K),
    row("Power_flash_asu1ga30ht_128MB_PG2K", 0x92F18095, 0x02E00140, 2048, 64, 64, 1024, 1024, 1, 1, 1024, 2, 1, T2K),
    nand_part_row{},
};

// The chip fitted to this board, taken without the table.
const nand_part_row nand_builtin_chip = row("HYNIX HY27UF082G2B_256MB_PG2K", BUILTIN_ID, 0x03E00150, 2048, 64, 64, 1024,
                                            2048, 2, 1, 1, 1, 0, T_HY27UF082G2B);

// Indexed by partition id, so the order must follow the NAND_PART_ constants.
const char* const nand_part_names[NAND_PARTS] = {"pref", "calib", "raw", "stg", "stg2"};

uint32_t nand_row_id(const nand_part_row& r) {
  return uint32_t{r.id[0]} << 24 | uint32_t{r.id[1]} << 16 | uint32_t{r.id[2]} << 8 | r.id[3];
}

namespace {

bool shared_id(uint32_t id) {
  for (uint32_t s : SHARED_IDS)
    if (s == id) return true;
  return false;
}

// The chip's ID at bank 0 before anything is known of it; a failed read counts as no answer.
uint32_t pre_init_id(nand_host* host, nand_dev* dev) {
  // The ID comes back in a signed int, and makers such as 0xAD or 0xEC set its top bit, so a valid
  // ID is often negative. Only -1 may be taken as failure; a test for < 0 would reject those
  // chips. Failure becomes 0, the value on which nand_identify() retries.
  int v = dev->ops.pre_init_read_id4(host, dev, 0);
  return v == -1 ? 0 : static_cast<uint32_t>(v);
}

void sys_ce2(bool on) {
  uint32_t v = readl(SYS_CE_REG);
  // Read-modify-write, so that the register's other bits keep their state.
  writel(SYS_CE_REG, on ? v | SYS_CE2_ENABLE : v & ~SYS_CE2_ENABLE);
}

// How many chip enables answer with the chip's ID, in order from bank 0 (at least one: bank 0 answered
// the identification).
uint32_t probe_banks(nand_host* host, nand_dev* dev, const nand_part_row& r, uint32_t id) {
  // This enable stays on when the probe returns; chip_enable_setup() clears it again if only one
  // bank is in use.
  sys_ce2(true);
  uint32_t afsel = 0, mask = 0;
  // Saved before the three pins are switched, and put back after the loop, so that pins whose bank
  // does not answer return to their earlier function.
  gpio_get_bank_func(1, &afsel, &mask);
  gpio_set_func(GPIO_CE1, GPIO_FUNC_HW);
  gpio_set_func(GPIO_CE2, GPIO_FUNC_HW);
  gpio_set_func(GPIO_CE3, GPIO_FUNC_HW);
  // The four-enable code is needed while banks 1-3 are addressed, whatever the row says. It is
  // temporary: nand_identify() sets the final control word from the bank count.
  dev->control = (r.control & ~CTRL_CE_MASK) | CTRL_CE_FOUR;
  uint32_t banks = 0;
  for (uint32_t b = 0; b < NAND_MAX_BANKS; b++) {
    // A bank is selected by byte address, so bank b starts at b times the chip size: 2048 * 64 *
    // 8192 puts bank 1 at 1 GiB. The sum is done in 64 bits because a row with 32768 such blocks
    // already puts bank 1 at 4 GiB.
    uint64_t addr = uint64_t{b} * r.page_size * r.pages_per_block * r.blocks_per_chip;
    uint32_t got = 0;
    // Stops at the first bank that fails or gives another ID, so the count describes an unbroken
    // run from bank 0, and a chip behind a gap is not counted.
    if (dev->ops.read_id(host, dev, addr, &got) != 0 || got != id) break;
    banks++;
  }
  gpio_set_bank_func(1, afsel, mask);
  return banks ? banks : 1;
}

// Looks for the whole 32-bit ID; chips == 0 accepts any chip count. For 0xECD35195, 0 or 1 finds
// the one-chip row, 2 the two-chip row and 4 the four-chip row, while 3 finds nothing.
const nand_part_row* full_match(uint32_t id, uint32_t chips) {
  for (const nand_part_row* r = nand_part_table; r->name; r++)
    if (nand_row_id(*r) == id && (chips == 0 || r->chip_count == chips)) return r;
  return nullptr;
}

// The fallback when the third and fourth ID bytes match no row: 0xECDA1095 finds the row stored as
// 0xECDA0000. An ID of 0 finds nothing, since no row has maker 0, so a chip that never answered is
// still rejected.
const nand_part_row* maker_device_match(uint32_t id) {
  for (const nand_part_row* r = nand_part_table; r->name; r++)
    if ((nand_row_id(*r) >> 16) == (id >> 16)) return r;
  return nullptr;
}

// Control bits 2-3 and the pins of the chip enables in use.
uint32_t chip_enable_setup(uint32_t control, uint32_t banks) {
  control &= ~CTRL_CE_MASK;
  // With one bank the second chip enable is switched off again and the two code bits stay 00.
  if (banks <= 1) {
    sys_ce2(false);
    return control;
  }
  gpio_set_func(GPIO_CE1, GPIO_FUNC_HW);
  if (banks == 2) {
    sys_ce2(true);
    return control | CTRL_CE_TWO;
  }
  // Three and four banks share one code; only the third pin tells them apart. SYS_CE2_ENABLE is
  // not touched on this path, which relies on probe_banks() having left it set.
  gpio_set_func(GPIO_CE2, GPIO_FUNC_HW);
  if (banks == 4) gpio_set_func(GPIO_CE3, GPIO_FUNC_HW);
  return control | CTRL_CE_FOUR;
}

void fill_dev(nand_dev* dev, const nand_part_row& r, uint32_t id) {
  // nand_layout_part() ignores a device without this mark, so fill_dev() has to run before a
  // layout is applied.
  dev->identified = 1;
  dev->id = id;
  strncpy(dev->name, r.name, sizeof dev->name - 1);
  // strncpy() writes no terminator when the name fills the space it is given.
  dev->name[sizeof dev->name - 1] = 0;
  dev->flag = r.flag;
  dev->page_size = r.page_size;
  dev->spare_size = r.spare_size;
  dev->page_spare_size = r.page_spare_size;
  dev->sector_size = 512;
  dev->pages_per_block = r.pages_per_block;
  // Sectors are fixed at 512 bytes: a 2048-byte page holds 4 and a block of 64 such pages 256; a
  // 512-byte page holds 1.
  dev->sectors_per_page = r.page_size / 512;
  dev->sectors_per_block = dev->sectors_per_page * r.pages_per_block;
  dev->blocks_per_plane = r.blocks_per_plane;
  dev->blocks_per_chip = r.blocks_per_chip;
  dev->planes_per_chip = r.planes_per_chip;
  dev->blocks_per_zone = r.blocks_per_zone;
  dev->copyback_mask = r.copyback_mask;
  dev->copyback_mode = r.copyback_mode;
  dev->column_cycles = r.column_cycles;
  dev->row_cycles = r.row_cycles;
  dev->id_length = r.id_length;
  dev->bus_width = r.bus_width;
  dev->capacity_mb = r.capacity_mb;
  dev->media_type = r.eight;
  // The cycle counts hold for the core frequency read at this moment; set_timing comes after this
  // call in nand_identify().
  nand_pack_timing(r.timing.data(), rct_get_core_freq(), dev->timing);
}

// Rounds up to whole blocks: 1 MiB takes 8 blocks of 128 KiB or 64 of 16 KiB. Unfilled geometry
// gives 0 instead of a division by zero.
uint32_t blocks_for(const nand_dev* dev, uint64_t bytes) {
  uint64_t block = uint64_t{dev->pages_per_block} * dev->page_size;
  return block ? static_cast<uint32_t>((bytes + block - 1) / block) : 0;
}

// Only records and reports the shortage. Entries already written to the layout stay, and
// nand_layout_apply() still applies them.
void out_of_space(nand_dev* dev) {
  dev->out_of_space = 1;
  printk("NAND is out of space for partitinos");
}

nand_layout_entry entry(uint32_t first, uint32_t blocks, uint32_t zones, uint32_t reserve, uint32_t chunks) {
  // The record stores reserve before zones, the reverse of the parameter order.
  return nand_layout_entry{first, blocks, reserve, zones, chunks};
}

// Division rounded up; a zero divisor gives 0. The sum is formed in 64 bits, so adding b - 1 does
// not wrap for 32-bit operands.
uint32_t div_up(uint64_t a, uint64_t b) { return b ? static_cast<uint32_t>((a + b - 1) / b) : 0; }

}   // namespace

// ---- Start-up and identification ----

nand_dev* nand_get_dev() { return g_published; }
int nand_media_present() { return g_published ? g_published->identified : 0; }

void nand_media_init(nand_host* host) {
  // Published before identification and kept if that fails; nand_media_present() then reports 0
  // because identified stays 0.
  g_published = &host->dev;
  if (nand_identify(host, &host->dev) == 0) nand_lock_create();
  // The drive slot exists whether or not a chip was found: without one it reports no medium.
  nand_drive_register();
}

// Works in a fixed order: reset, read the ID, choose a row, settle the chip enables, fill the
// geometry, then set the timing and lay out the partitions, which both need that geometry. Returns
// -1 with identified still 0 if no row fits.
int nand_identify(nand_host* host, nand_dev* dev) {
  for (int32_t& t : dev->part_type) t = -1;
  dev->identified = 0;
  // Zero also means "not probed yet" for the test further down.
  dev->banks = 0;
  dev->ops.reset(host, dev);
  uint32_t id = pre_init_id(host, dev);
  const nand_part_row* r = nullptr;
  // The upper half alone is enough, so the third and fourth ID bytes do not matter here. This path
  // takes one bank as given and does no probe or retry.
  if (id == BUILTIN_ID || id >> 16 == BUILTIN_MAKER_DEVICE) {
    r = &nand_builtin_chip;
    dev->banks = 1;
    dev->control = r->control;
    sys_ce2(false);
  } else {
    for (int i = 0; i < ID_READ_TRIES && id == 0; i++) id = pre_init_id(host, dev);
    if (shared_id(id)) {
      // The probe needs a geometry before the right row is known. Any row with this ID will do, as
      // rows that share one of these IDs differ in chip count but not in chip size. The result is
      // dereferenced unchecked, so every entry of SHARED_IDS must have a row in the table.
      dev->banks = probe_banks(host, dev, *full_match(id, 0), id);
      r = full_match(id, dev->banks);
      // A bank count without a row of its own, such as 3, falls back to the one-chip row;
      // dev->banks keeps the probed count.
      if (!r) r = full_match(id, 1);
    } else {
      r = full_match(id, 0);
      if (!r) r = maker_device_match(id);
    }
    if (!r) {
      dev->control = 0;
      printk("wrong nand flash type (id = 0x%x)", id);
      return -1;
    }
    if (dev->banks == 0) dev->banks = probe_banks(host, dev, *r, id);
    dev->control = chip_enable_setup(r->control, dev->banks);
  }
  // Read once more now that the control word is final. The new value is only recorded in dev->id,
  // the row is not chosen again, and a failed read keeps the earlier ID.
  uint32_t again = pre_init_id(host, dev);
  fill_dev(dev, *r, again ? again : id);
  dev->ops.set_timing(host, dev);

  // Returns the first block behind the firmware partitions, where the translation-layer partitions
  // may begin.
  uint32_t first_free = fwpart_nand_default_layout(dev);
  printk("%s with (id: 0x%x) (banks: %d)", dev->name, dev->id, static_cast<int>(dev->banks));
  nand_layout_default(dev, &dev->layout, first_free);
  nand_layout_apply(dev, &dev->layout);
  return 0;
}

// ---- Layout ----

void nand_zone_reserve(uint32_t blocks, uint32_t zone_size, uint32_t rate, uint32_t minimum, uint32_t* zones,
                       uint32_t* reserve) {
  // For 1806 blocks, a zone size of 1000 and a rate of 24 this gives 2 zones of 903 blocks; 21.672
  // rounds up to 22, and a minimum of 24 raises the reserve to 24 per zone.
  uint32_t z = zone_size ? div_up(blocks, zone_size) : 1;
  if (z == 0) z = 1;
  uint32_t r = div_up(uint64_t{blocks / z} * rate, 1000);
  if (r < minimum) r = minimum;
  // Either output pointer may be null.
  if (zones) *zones = z;
  if (reserve) *reserve = r;
}

// Places calib and pref from the end downwards, then raw and the rest upwards from first_free,
// with stg taking what remains. With 2048 blocks of 128 KiB and first_free 100: calib gets
// 2039-2047, pref 2026-2038, raw 100-219 and stg 220-2025. When space runs out it returns early,
// and the entries made so far remain.
void nand_layout_default(nand_dev* dev, nand_layout* layout, uint32_t first_free) {
  *layout = nand_layout{};
  dev->out_of_space = 0;
  uint32_t total = dev->banks * dev->blocks_per_chip;
  if (first_free >= total) return out_of_space(dev);

  uint32_t z, r;
  uint32_t n = blocks_for(dev, PREF_BYTES);
  nand_zone_reserve(n, LAYOUT_ZONE, LAYOUT_RATE, PREF_MIN_RESERVE, &z, &r);
  nand_layout_entry pref = entry(0, n + r, z, r, 0);
  n = blocks_for(dev, CALIB_BYTES);
  nand_zone_reserve(n, LAYOUT_ZONE, LAYOUT_RATE, CALIB_MIN_RESERVE, &z, &r);
  nand_layout_entry calib = entry(0, n + r, z, r, 0);
  // The non-volatile data sit at the very end, where a new firmware layout never reaches.
  if (uint64_t{pref.blocks} + calib.blocks > total) return out_of_space(dev);
  calib.first_block = total - calib.blocks;
  pref.first_block = calib.first_block - pref.blocks;
  layout->part[NAND_PART_CALIB] = calib;
  layout->part[NAND_PART_PREF] = pref;
  // The first block of pref is the exclusive upper bound for the partitions that follow.
  uint32_t limit = pref.first_block;
  if (first_free >= limit) return out_of_space(dev);

  // A partition that would run into pref is not entered: its blocks are pref's.
  n = blocks_for(dev, RAW_BYTES);
  nand_zone_reserve(n, LAYOUT_ZONE, LAYOUT_RATE, RAW_MIN_RESERVE, &z, &r);
  if (uint64_t{first_free} + n + r > limit) return out_of_space(dev);
  layout->part[NAND_PART_RAW] = entry(first_free, n + r, z, r, 0);
  uint32_t next = first_free + n + r;

  // Without this test a size of 0 would still claim the minimum reserve of 24 blocks.
  if (STG2_BYTES != 0) {
    n = blocks_for(dev, STG2_BYTES);
    nand_zone_reserve(n, LAYOUT_ZONE, LAYOUT_RATE, STG_MIN_RESERVE, &z, &r);
    if (uint64_t{next} + n + r > limit) return out_of_space(dev);
    layout->part[NAND_PART_STG2] = entry(next, n + r, z, r, STG_TABLE_CHUNKS);
    next += n + r;
  }
  // An exact fit leaves no stg partition and does not count as running out of space.
  if (next == limit) return;

  n = limit - next;
  nand_zone_reserve(n, LAYOUT_ZONE, LAYOUT_RATE, STG_MIN_RESERVE, &z, &r);
  // The end is rounded down to a multiple of the zone count; nand_layout_part() rounds the start
  // of the data up in the same way, so the zones divide the range evenly.
  uint32_t end = limit - limit % z;
  if (end <= next) return;
  uint32_t blocks = end - next;
  // The partition is entered only if it has more blocks than its zones would hold in reserve.
  if (uint64_t{z} * r < blocks) layout->part[NAND_PART_STG] = entry(next, blocks, z, r, STG_TABLE_CHUNKS);
}

void nand_layout_apply(nand_dev* dev, const nand_layout* layout) {
  for (int id = 0; id < NAND_PARTS; id++) {
    const nand_layout_entry& e = layout->part[id];
    // A partition the layout leaves out keeps no geometry from an earlier layout.
    if (e.blocks == 0) {
      dev->part[id] = nand_part_geom{};
      continue;
    }
    // The end passed on is exclusive.
    nand_layout_part(dev, id, e.first_block, e.first_block + e.blocks, e.zones, e.reserve, e.table_chunks);
  }
}

// Splits the range [first, end) into an optional table area and the zoned data blocks. With
// 220-2026, 2 zones, a reserve of 24, 16 chunks, 2048-byte pages, 64 pages per block and 1024
// blocks per zone, the table takes 4 blocks and data starts at 224: 1802 blocks, 901 per zone, 877
// of them logical.
void nand_layout_part(nand_dev* dev, int id, uint32_t first, uint32_t end, uint32_t zones, uint32_t reserve,
                      uint32_t table_chunks) {
  if (!dev || !dev->identified || id < 0 || id >= NAND_PARTS) return;
  uint32_t total = dev->banks * dev->blocks_per_chip;
  if (end > total) {
    dev->out_of_space = 1;
    printk("Error: %s exceeds NAND capacity!!!", nand_part_names[id]);
  }
  // The zone count is a divisor below.
  if (zones == 0) zones = 1;
  nand_part_geom g{};
  g.first_block = first;
  g.table_first_block = first;
  uint32_t data_first = first;
  if (table_chunks > 0) {
    // Two bytes per block of the chip's nominal zone size, not of the smaller zones computed
    // below: 2 zones of 1024 blocks need 4096 bytes, or 2 pages of 2048.
    uint32_t map_bytes = zones * dev->blocks_per_zone * 2;
    uint32_t pages = div_up(map_bytes, dev->page_size) + div_up(TABLE_HEADER_BYTES, dev->page_size) + TABLE_EXTRA_PAGES;
    // Chunks are packed without regard to block boundaries: 16 chunks of 6 pages are 96 pages,
    // which fill 2 blocks of 64 before the minimum of 4 applies.
    uint32_t blocks = div_up(uint64_t{table_chunks} * pages, dev->pages_per_block);
    if (blocks < TABLE_MIN_BLOCKS) blocks = TABLE_MIN_BLOCKS;
    g.table_blocks = blocks;
    g.table_chunk_pages = pages;
    data_first = first + blocks;
  }
  // Zones start on a block number that is a multiple of the zone count.
  data_first = div_up(data_first, zones) * zones;
  // Too few data blocks for the reserve of every zone: the partition is unusable.
  if (data_first >= end || (end - data_first) / zones <= reserve) {
    dev->part[id] = nand_part_geom{};
    return;
  }
  g.data_first_block = data_first;
  g.data_blocks = end - data_first;
  g.zones = zones;
  // Covers the whole range, including the table blocks and those skipped by the alignment, unlike
  // data_blocks.
  g.total_blocks = end - first;
  g.blocks_per_zone = g.data_blocks / zones;
  g.lblocks_per_zone = g.blocks_per_zone - reserve;
  g.reserve_per_zone = reserve;
  dev->part[id] = g;
}
