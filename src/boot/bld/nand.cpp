// The boot programs' NAND driver.
#include "src/boot/bld/nand.h"

#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/hal.h"
#include "src/storage/fw_format.h"

namespace boot {

// Drives the NAND flash by polling, with the geometry, control word and timings of the chip kept
// in one shared device record. nand_init reads the chip ID, picks a table record and fills the
// device record; nand_start then loads those values into the controller. Page and spare calls turn
// block and page into a byte address and go through a single DMA routine that uses one descriptor
// area, so just one transfer can be under way. Erase, reset and ID reads are plain commands
// without DMA. Results are 0 or -1, and the write-protect line is raised just around programs and
// erases.
nand_dev g_nand;

namespace {

// Flash controller and its data port.
constexpr uint32_t NAND_BASE = 0x60001000u;
constexpr uint32_t NAND_MODE = NAND_BASE + 0x000;
constexpr uint32_t NAND_DMA_CTRL = NAND_BASE + 0x080;
constexpr uint32_t NAND_DMA_ADDR = NAND_BASE + 0x084;
constexpr uint32_t NAND_DMA_STATUS = NAND_BASE + 0x08c;
constexpr uint32_t NAND_CONTROL = NAND_BASE + 0x120;
constexpr uint32_t NAND_CMD = NAND_BASE + 0x124;
constexpr uint32_t NAND_TIMING0 = NAND_BASE + 0x128;
constexpr uint32_t NAND_STATUS = NAND_BASE + 0x140;
constexpr uint32_t NAND_ID = NAND_BASE + 0x144;
constexpr uint32_t NAND_DONE = NAND_BASE + 0x150;
constexpr uint32_t NAND_FIFO = 0x60000000u;
constexpr uint32_t NAND_PINMUX = 0x6000b04cu;
constexpr uint32_t PINMUX_CE = 1u << 2;
constexpr uint32_t DONE_BIT = 1u << 0;
constexpr uint32_t DMA_ST_DONE = 1u << 24;
// Error bits of the DMA status: ECC failure and a request the controller could not run.
constexpr uint32_t DMA_ST_ERRORS = 0x0e000000u;
constexpr uint32_t CHIP_STATUS_FAIL = 1u << 0;

enum : uint32_t { CMD_RESET = 0x2, CMD_ERASE = 0x9, CMD_READ_ID = 0xa, CMD_READ_STATUS = 0xc };
// Each transfer pairs a mode with a CC_ word and a DMA_ word; transfer() writes the mode as the
// whole mode register, so nothing set there earlier survives.
constexpr uint32_t MODE_READ = 0x15, MODE_PROG = 0x11, MODE_SPARE = 0x10, MODE_ERASE = 0x1;
// The read, program and spare words are ORed into the chip's control value from the table and
// share no bits with the values there. CC_SPARE leaves both ECC fields at zero.
constexpr uint32_t CC_READ = 0x4080400u, CC_PROG = 0x4020000u, CC_SPARE = 0xc000000u, CC_RESET = 0x800000u;
// The ECC fields of the command control: bits 18-19 for reads, 16-17 for programs.
constexpr uint32_t CC_ECC_READ = 0xc0000u, CC_ECC_PROG = 0x30000u;
// The low 23 bits are clear because transfer() ORs the byte count into them, so one transfer must
// stay below 0x800000 bytes.
constexpr uint32_t DMA_READ = 0x86800000u, DMA_PROG = 0xc6800000u;

// The DMA channel the controller's FIFO is served by, in descriptor mode. The descriptor's attribute
// and report bits are the DMA controller's: the destination (read) or source (program) increments
// through memory, the chain stops after it, and the report word gets its done bit.
constexpr uint32_t DMA_BASE = 0x60005000u;
constexpr uint32_t DMA_CH0_CTRL = DMA_BASE + 0x300;
constexpr uint32_t DMA_CH0_STATUS = DMA_BASE + 0x30c;
constexpr uint32_t DMA_CH0_DESC = DMA_BASE + 0x380;
constexpr uint32_t DMA_INT_STATUS = DMA_BASE + 0x3f0;
constexpr uint32_t DMA_CH_START = 0xc0000000u;
constexpr uint32_t DESC_STOP = 1u << 24, DESC_SRC_INC = 1u << 28, DESC_DST_INC = 1u << 29;
constexpr uint32_t REPORT_DONE = 1u << 27;

constexpr uint32_t GPIO_WP = 39;
constexpr uint32_t GPIO_CE[3] = {47, 52, 53};
// The polls have no time-out on the chip; on the board a bound far beyond any operation keeps a
// missing chip from hanging the runner.
constexpr uint64_t POLL_LIMIT = 1ull << 32;

// blocks_per_chip * pages_per_block * main_size is the size of one chip in bytes and the distance
// between chip start addresses: 4096 * 64 * 2048 is 512 MiB. control is the base word to which the
// transfers add their own bits.
struct chip_record {
  const char* name;
  uint32_t id, main_size, spare_size, pages_per_block, blocks_per_chip, chips, control, addr_mode;
};

// Order matters, as the search takes the first record with the full ID and otherwise the first
// with the same upper 16 bits. An ID of 0xec75a5bd has no full match, for example, and takes the
// K9F5608 record through 0xec75.
const chip_record CHIP_TABLE[] = {
    {"RENSAS HN29V1G91T_256MB_PG2K", 0x079d0000, 2048, 64, 64, 32768, 1, 0x2e00140, 1},
    {"HYNIX HY27UF081G2A_128MB_PG2K", 0xadf1801d, 2048, 64, 64, 1024, 1, 0x2e00140, 0},
    {"HYNIX HY27UF082G2B_256MB_PG2K", 0xadda1095, 2048, 64, 64, 2048, 1, 0x3e00150, 0},
    {"HYNIX HY27UF084G2M_512MB_PG2K", 0xaddc8095, 2048, 64, 64, 4096, 1, 0x3e00160, 0},
    {"HYNIX HY27US08121M_64MB_PG512", 0xad760000, 512, 16, 32, 4096, 1, 0x1200130, 0},
    {"HYNIX HY27US08121A_64MB_PG512", 0xad760000, 512, 16, 32, 4096, 1, 0x1200130, 0},
    {"HYNIX HY27US08281A_16MB_PG512", 0xad730000, 512, 16, 32, 1024, 1, 0x200110, 0},
    {"HYNIX HY27US08561A_32MB_PG512", 0xad750000, 512, 16, 32, 2048, 1, 0x200120, 0},
    {"HYNIX HY27US08561M_32MB_PG512", 0xad750000, 512, 16, 32, 2048, 1, 0x200120, 0},
    {"HYNIX HY27UA081G1M_128MB_PG512", 0xad790000, 512, 16, 32, 8192, 1, 0x1200140, 0},
    {"HYNIX HY27U1G8F2B_128MB_PG2K", 0xadf1001d, 2048, 64, 64, 1024, 1, 0x2e00140, 0},
    {"HYNIX HY27U2G8F2C_256MB_PG2K", 0xadda9095, 2048, 64, 64, 2048, 1, 0x3e00150, 0},
    {"SAMSUNG K9F1208_64MB_PG512", 0xec76a5c0, 512, 16, 32, 4096, 1, 0x1a00130, 0},
    {"SAMSUNG K9F1208X0C_64MB_PG512", 0xec765a3f, 512, 16, 32, 4096, 1, 0x1a00130, 0},
    {"SAMSUNG K9F1G08U0A_128MB_PG2K", 0xecf10000, 2048, 64, 64, 1024, 1, 0x2e00140, 0},
    {"SAMSUNG K9F1G08U0B_128MB_PG2K", 0xecf10095, 2048, 64, 64, 1024, 1, 0x2e00140, 0},
    {"SAMSUNG K9F1G08U0D_128MB_PG2K", 0xecf10015, 2048, 64, 64, 1024, 1, 0x2e00140, 0},
    {"SAMSUNG K9F2808_16MB_PG512", 0xec730000, 512, 16, 32, 1024, 1, 0x110, 0},
    {"SAMSUNG K9F2G08_256MB_PG2K", 0xecda0000, 2048, 64, 64, 2048, 1, 0x3e00150, 0},
    {"SAMSUNG K9F5608_32MB_PG512", 0xec750000, 512, 16, 32, 2048, 1, 0x120, 0},
    {"SAMSUNG K9K4G08_512MB_PG2K", 0xecdcc115, 2048, 64, 64, 4096, 1, 0x3e00160, 0},
    {"SAMSUNG K9K8G08_1GB_PG2K", 0xecd35195, 2048, 64, 64, 8192, 1, 0x3e00170, 0},
    {"SAMSUNG K9NBG08_4GB_PG2K", 0xecd35195, 2048, 64, 64, 8192, 4, 0x3e00170, 0},
    {"SAMSUNG K9W8G08_1GB_PG2K", 0xecdcc115, 2048, 64, 64, 4096, 2, 0x3e00160, 0},
    {"SAMSUNG K9WAG08_2GB_PG2K", 0xecd35195, 2048, 64, 64, 8192, 2, 0x3e00170, 0},
    {"STMicroelectronics ST01GW3A_128MB_PG512", 0x20790000, 512, 16, 32, 8192, 1, 0x1200140, 0},
    {"STMicroelectronics ST01GW3B_128MB_PG2K", 0x20f1001d, 2048, 64, 64, 1024, 1, 0x2e00140, 0},
    {"STMicroelectronics ST02GW3B2C_256MB_PG2K", 0x20da0000, 2048, 64, 64, 2048, 1, 0x3e00150, 0},
    {"STMicroelectronics ST128W3A_16MB_PG512", 0x20730000, 512, 16, 32, 1024, 1, 0x200110, 0},
    {"STMicroelectronics ST256W3A_32MB_PG512", 0x20750000, 512, 16, 32, 2048, 1, 0x200120, 0},
    {"STMicroelectronics ST512W3A_64MB_PG512", 0x20760000, 512, 16, 32, 4096, 1, 0x1200130, 0},
    {"TOSHIBA TC58DVM72A_16MB_PG512", 0x98730000, 512, 16, 32, 1024, 1, 0x200110, 0},
    {"TOSHIBA TC58DVM82A_32MB_PG512", 0x98750000, 512, 16, 32, 2048, 1, 0x200120, 0},
    {"TOSHIBA TC58DVM92A_64MB_PG512", 0x98760000, 512, 16, 32, 4096, 1, 0x1200130, 0},
    {"TOSHIBA TC58NVG0S3C_128MB_PG2K", 0x98f19095, 2048, 64, 64, 1024, 1, 0x2e00140, 0},
    {"TOSHIBA TC58NVG0S3E_128MB_PG2K", 0x98d19015, 2048, 64, 64, 1024, 1, 0x2e00140, 0},
    {"Micron MT29F2G08", 0x2cda0000, 2048, 64, 64, 2048, 1, 0x3000150, 0},
    {"Micron MT29F8G08DAA_1GB_PG2K", 0x2cdc0000, 2048, 64, 64, 4096, 2, 0x3e00160, 0},
    {"NUMONYX NAND02GW3B2D_256MB_PG2K", 0x20da1095, 2048, 64, 64, 2048, 1, 0x3e00150, 0},
    {"Chipsip CT48248NS486G1_64MB_PG2K", 0xecf10000, 2048, 64, 64, 1024, 1, 0x2e00140, 1},
    {"Power_flash_asu1ga30ht_128MB_PG2K", 0x92f18095, 2048, 64, 64, 1024, 1, 0x2e00140, 1},
};
// Serves three cases: an ID whose upper half is 0xadda, an ID the table does not know, and no ID
// at all. Its control word is also the one used to read the ID, when the real chip is still
// unknown.
const chip_record BUILT_IN = {"HYNIX HY27UF082G2B_256MB_PG2K", 0xadda1095, 2048, 64, 64, 2048, 1, 0x3e00150, 0};
constexpr uint32_t BUILT_IN_TIMINGS[23] = {12, 12, 20,  12, 5,  5,  5,  5, 12,  10,  100, 20,
                                           12, 16, 100, 30, 20, 10, 60, 0, 100, 100, 10};

// Zero until nand_set_dma_area is called, which must happen before the first page or spare
// transfer. Reset, ID, status and erase commands do without it.
uint32_t g_dma_area = 0;

bool wait_bits(uint32_t addr, uint32_t bits) { return readl_poll_bits(addr, bits, bits, POLL_LIMIT); }

uint32_t page_addr(uint32_t block, uint32_t page) {
  const nand_dev& d = g_nand;
  // The other mode is linear: with 64 pages of 2048 bytes, block 3 page 5 is (3 * 64 + 5) * 2048 =
  // 403456. The result is a multiple of the page size, which leaves the low bits free for a
  // command code.
  if (d.addr_mode == 1) return ((block & 3) | ((block >> 2) << 3) | (page << 2)) * d.main_size;
  return (block * d.pages_per_block + page) * d.main_size;
}

// Command-done, then the status read the controller keeps.
void command(uint32_t word) {
  writel(NAND_CMD, word);
  wait_bits(NAND_DONE, DONE_BIT);
  // Done is cleared after use so that the next wait sees the completion of its own operation and
  // not this one.
  writel(NAND_DONE, 0);
}

// Despite the name this gives 0 for a pass and -1 when the chip reports a failure, so callers
// compare with 0.
int chip_status_ok() {
  command(CMD_READ_STATUS);
  return (readl(NAND_STATUS) & CHIP_STATUS_FAIL) ? -1 : 0;
}

// One descriptor-mode transfer between the FIFO and memory.
int transfer(uint32_t mode, uint32_t cc, uint32_t dma_ctrl, uint32_t addr, uint32_t buf, uint32_t bytes, bool write) {
  // The DMA works on DRAM behind the data cache. Data to be programmed must be written out first,
  // or the flash would get stale bytes; for a read the buffer's lines are dealt with before the
  // DMA fills it. Write protection is lifted here for programs alone.
  if (write) {
    dcache_clean_range(buf, bytes);
    gpio_set(GPIO_WP);
  } else {
    dcache_flush_range(buf, bytes);
  }
  // The area holds the six-word descriptor at its start and the report word 32 bytes on, which
  // fits the 64 bytes the program sets aside.
  uint32_t desc = g_dma_area, report = g_dma_area + 32;
  uint32_t words[6] = {write ? buf : NAND_FIFO,
                       write ? NAND_FIFO : buf,
                       0,
                       report,
                       bytes,
                       DESC_STOP | (write ? DESC_SRC_INC : DESC_DST_INC)};
  memcpy(phys(desc), words, sizeof words);
  // The report word is cleared before the start; a done bit left by the previous transfer would
  // end the poll below at once.
  memset(phys(report), 0, 4);
  // The DMA channel is armed with its descriptor before the flash controller gets the address and,
  // last, the control word with the byte count. A block of 64 * 2048 bytes is 0x20000, so a read
  // writes 0x86820000.
  writel(NAND_MODE, mode);
  writel(NAND_CONTROL, cc);
  writel(DMA_CH0_STATUS, 0);
  writel(DMA_CH0_DESC, desc);
  writel(DMA_CH0_CTRL, DMA_CH_START);
  writel(NAND_DMA_ADDR, addr);
  writel(NAND_DMA_CTRL, dma_ctrl | bytes);
  // Four completions are awaited in turn: the command, the controller's DMA, the DMA interrupt
  // status and the report word in memory. The buffer is not complete merely because the flash
  // command has ended.
  wait_bits(NAND_DONE, DONE_BIT);
  wait_bits(NAND_DMA_STATUS, DMA_ST_DONE);
  wait_bits(DMA_INT_STATUS, 1u);
  uint32_t rep = 0;
  for (uint64_t n = 0; n < POLL_LIMIT && !((rep = readl(report)) & REPORT_DONE); n++) cpu_relax();
  // The status is kept in st before it is written back to acknowledge it, because the result is
  // decided from that copy afterwards.
  uint32_t st = readl(NAND_DMA_STATUS);
  writel(NAND_DONE, 0);
  writel(NAND_DMA_STATUS, st);
  writel(DMA_CH0_STATUS, 0);
  int result = (st & DMA_ST_ERRORS) ? -1 : 0;
  // For a program the DMA status covers just the transfer, so the chip is asked as well, and
  // either one failing gives -1. Write protection returns after the status read, on success and
  // failure alike.
  if (write) {
    if (chip_status_ok() != 0) result = -1;
    gpio_clr(GPIO_WP);
  }
  return result;
}

// Keeps a transfer inside one block: with 64 pages, page 60 takes a count of 4 but not 5. Before
// nand_init the page count is zero and no page passes. The block number is not examined, so
// callers must keep it below nand_total_blocks().
bool range_ok(uint32_t page, uint32_t count, uint32_t buf) {
  return page < g_nand.pages_per_block && count >= 1 && page + count <= g_nand.pages_per_block && buf != 0;
}

uint32_t read_id_at(uint32_t addr) {
  // Bits 2-3 are the chip-select field that nand_start also sets; here they are forced to 2 so
  // that the address picks the chip. A control of 0x3e00150 becomes 0x3e00158.
  writel(NAND_CONTROL, (g_nand.control & ~0xf000000cu) | (1u << 23) | (1u << 3));
  // The address and the command code share one word, which works because a chip's start address
  // has its low bits clear.
  command(addr | CMD_READ_ID);
  return readl(NAND_ID);
}

// Leaves timings and partitions untouched; compute_timings and nand_layout fill them later. For a
// table record, nand_init then replaces chips with the number counted.
void use_record(const chip_record& r) {
  g_nand.control = r.control;
  g_nand.chips = r.chips;
  g_nand.blocks_per_chip = r.blocks_per_chip;
  g_nand.main_size = r.main_size;
  g_nand.spare_size = r.spare_size;
  g_nand.pages_per_block = r.pages_per_block;
  g_nand.addr_mode = r.addr_mode;
}

// Chips that answer the same ID at their start addresses, the first chip's pins given to the
// controller for the count.
uint32_t count_chips(const chip_record& r, uint32_t id) {
  gpio_set_hw(GPIO_CE[0]);
  if (r.chips > 2) {
    gpio_set_hw(GPIO_CE[1]);
    gpio_set_hw(GPIO_CE[2]);
  }
  writel(NAND_PINMUX, readl(NAND_PINMUX) | PINMUX_CE);
  uint32_t n = 0;
  for (uint32_t j = 0; j < 4; j++) {
    // For 8192 blocks of 64 pages of 2048 bytes the probes are at 0, 0x40000000, 0x80000000 and
    // 0xc0000000. For 32768 such blocks the second address wraps to 0, which would find the first
    // chip again, hence the check below.
    uint32_t addr = j * r.blocks_per_chip * r.pages_per_block * r.main_size;
    if (j > 0 && addr == 0) break;   // beyond the 32-bit address space
    // The comparison is with the ID read from the chip, not with r.id, since the record may match
    // in its upper half alone. The first wrong answer ends the count, so counted chips are
    // contiguous.
    if (read_id_at(addr) != id) break;
    n++;
  }
  return n;
}

// c(t) = ceil(t / P), at least 1; "minus one" fields hold max(c - 1, 1).
uint32_t cycles(uint32_t t, uint32_t period) {
  // Rounds up so that a delay is not cut short: 20 at a period of 8 gives 27 / 8 = 3 cycles. A
  // time of 0 or a period of 0 gives 1.
  uint32_t c = period ? (t + period - 1) / period : 1;
  return c < 1 ? 1 : c;
}
uint32_t minus_one(uint32_t c) { return c > 2 ? c - 1 : 1; }

// Turns nanoseconds into bus cycles. At 125 MHz the period is 8, so the first four times 12, 12,
// 20, 12 become 2, 2, 3, 2 and the first word 0x02020302. The period is rounded down, which can
// only lengthen the delays. Even at a period of 1 the largest count is 100, so each fits its byte
// in pack.
void compute_timings() {
  uint32_t hz = rct_get_apb_freq();
  uint32_t p = hz ? 1000000000u / hz : 1;
  uint32_t c[23];
  for (int i = 0; i < 23; i++) c[i] = cycles(BUILT_IN_TIMINGS[i], p);
  auto pack = [](uint32_t a, uint32_t b, uint32_t x, uint32_t y) { return a << 24 | b << 16 | x << 8 | y; };
  g_nand.timing[0] = pack(c[0], c[1], c[2], c[3]);
  g_nand.timing[1] = pack(c[4], c[5], c[6], c[7]);
  g_nand.timing[2] = pack(c[8], c[9], minus_one(c[10]), c[11]);
  g_nand.timing[3] = pack(c[12], c[13], minus_one(c[14]), minus_one(c[15]));
  g_nand.timing[4] = pack(minus_one(c[16]), c[17], c[18], c[19]);
  // Six words have room for 24 counts and there are 23, so the top byte here is zero.
  g_nand.timing[5] = pack(0, c[20], minus_one(c[21]), minus_one(c[22]));
}

}   // namespace

void nand_set_dma_area(uint32_t addr) { g_dma_area = addr; }

// Identifies the chip and fills g_nand, but leaves loading the timings to nand_start. It gives -1
// when no chip answered; the geometry is then still that of the built-in record, so sizes computed
// from it are usable.
int nand_init() {
  memset(&g_nand, 0, sizeof g_nand);
  gpio_set_output(GPIO_WP);
  gpio_clr(GPIO_WP);
  writel(NAND_CONTROL, readl(NAND_CONTROL) | (1u << 23));
  command(CMD_RESET);
  uint32_t id = 0;
  // The ID is tried up to five times and the first non-zero answer is taken.
  for (int i = 0; i < 5 && id == 0; i++) {
    writel(NAND_CONTROL, BUILT_IN.control | CC_RESET);
    command(CMD_READ_ID);
    id = readl(NAND_ID);
  }
  const chip_record* rec = nullptr;
  // A chip with 0xadda in the upper half skips the table and the chip count, and takes the
  // built-in record further down.
  if (id != 0xadda1095u && (id >> 16) != 0xaddau) {
    // These two IDs stand in the table more than once with different chip counts, so the ID alone
    // cannot choose the record.
    bool shared = id == 0xecdcc115u || id == 0xecd35195u;
    for (const chip_record& r : CHIP_TABLE)
      if (r.id == id) {
        rec = &r;
        break;
      }
    if (!rec)
      for (const chip_record& r : CHIP_TABLE)
        if ((r.id >> 16) == (id >> 16)) {
          rec = &r;
          break;
        }
    if (rec) {
      uint32_t chips = count_chips(*rec, id);
      // The counted chips now select among the records sharing the ID. Three chips answering
      // 0xecd35195 match none of the counts 1, 4 and 2, so the single-chip record supplies the
      // geometry while g_nand.chips is still set to 3.
      if (shared) {
        const chip_record* pick = nullptr;
        for (const chip_record& r : CHIP_TABLE)
          if (r.id == id && r.chips == chips) {
            pick = &r;
            break;
          }
        if (!pick)
          for (const chip_record& r : CHIP_TABLE)
            if (r.id == id && r.chips == 1) {
              pick = &r;
              break;
            }
        rec = pick;
      }
      if (rec) {
        use_record(*rec);
        g_nand.chips = chips;
      }
    }
  }
  // An unknown but non-zero ID runs as one built-in chip and counts as success; an ID of zero sets
  // chips to 0, which makes the result -1.
  if (!rec) {
    use_record(BUILT_IN);
    if (id == 0) g_nand.chips = 0;
  }
  // Both steps come after the record is chosen, as nand_layout divides by the block size.
  compute_timings();
  nand_layout();
  return g_nand.chips == 0 ? -1 : 0;
}

// Needs nand_init first, since control, chips and timings come from g_nand. The chip-select field
// is rebuilt on each call, so calling it again gives the same control word.
void nand_start() {
  uint32_t mode = readl(NAND_MODE);
  if (mode & 2u) writel(NAND_MODE, (mode & ~2u) | 1u);
  // Writing the status back with its own value acknowledges what an earlier operation left set.
  writel(NAND_DMA_STATUS, readl(NAND_DMA_STATUS));
  writel(NAND_DMA_CTRL, 0x800000u);
  // One chip gives 0, two give 1, three or four give 2, placed at bits 2-3: with two chips
  // 0x3e00160 becomes 0x3e00164.
  uint32_t cs = g_nand.chips <= 1 ? 0u : g_nand.chips == 2 ? 1u : 2u;
  g_nand.control = (g_nand.control & ~0xcu) | cs << 2;
  if (g_nand.chips >= 2) {
    writel(NAND_PINMUX, readl(NAND_PINMUX) | PINMUX_CE);
    // The first chip needs no pin from this list: two chips use GPIO 47, four use 47, 52 and 53.
    // The bound of 4 keeps the index inside GPIO_CE.
    for (uint32_t j = 1; j < g_nand.chips && j < 4; j++) gpio_set_hw(GPIO_CE[j - 1]);
  } else {
    writel(NAND_PINMUX, readl(NAND_PINMUX) & ~PINMUX_CE);
  }
  gpio_set_output(GPIO_WP);
  gpio_clr(GPIO_WP);
  writel(NAND_CONTROL, g_nand.control);
  writel(NAND_DONE, 0);
  for (int i = 0; i < 6; i++) writel(NAND_TIMING0 + 4 * i, g_nand.timing[i]);
}

// Main areas of pages of one block, with the controller's ECC.
static int main_pages(bool write, uint32_t block, uint32_t page, uint32_t count, uint32_t buf) {
  if (!range_ok(page, count, buf)) {
    uart_putstr(write ? "ERR: parameter error in nand_prog_pages()\r\n"
                      : "ERR: parameter error in nand_read_pages()\r\n");
    return -1;
  }
  return transfer(write ? MODE_PROG : MODE_READ, g_nand.control | (write ? CC_PROG : CC_READ),
                  write ? DMA_PROG : DMA_READ, page_addr(block, page), buf, count * g_nand.main_size, write);
}

int nand_read_pages(uint32_t block, uint32_t page, uint32_t count, uint32_t buf) {
  return main_pages(false, block, page, count, buf);
}
int nand_prog_pages(uint32_t block, uint32_t page, uint32_t count, uint32_t buf) {
  return main_pages(true, block, page, count, buf);
}

// Spare areas of consecutive pages lie back to back in the transfer.
int nand_read_spare(uint32_t block, uint32_t page, uint32_t count, uint32_t buf) {
  if (!range_ok(page, count, buf)) return -1;
  return transfer(MODE_SPARE, g_nand.control | CC_SPARE, DMA_READ, page_addr(block, page), buf,
                  count * g_nand.spare_size, false);
}

// Goes through the same path as a page program, so it raises write protection and checks the
// chip's status too.
int nand_prog_spare(uint32_t block, uint32_t page, uint32_t count, uint32_t buf) {
  if (!range_ok(page, count, buf)) return -1;
  return transfer(MODE_SPARE, g_nand.control | CC_SPARE, DMA_PROG, page_addr(block, page), buf,
                  count * g_nand.spare_size, true);
}

int nand_erase_block(uint32_t block) {
  gpio_set(GPIO_WP);
  writel(NAND_MODE, MODE_ERASE);
  writel(NAND_CONTROL, g_nand.control);
  // Page 0 gives the block's start address, and the code goes into its clear low bits: block 3 of
  // 64 * 2048 bytes is 0x60000, and the command word 0x60009.
  command(page_addr(block, 0) | CMD_ERASE);
  int r = chip_status_ok();
  gpio_clr(GPIO_WP);
  return r;
}

// Nothing to read counts as success here, whereas nand_read_pages rejects it. The count is not
// held to one block.
int nand_read_pages_desc(uint32_t block, uint32_t page, uint32_t count, uint32_t buf) {
  if (buf == 0 || count == 0) return 0;
  // The same ECC field as CC_READ; the one difference is bit 10, which is left clear.
  return transfer(MODE_READ, g_nand.control | 0x4080000u, DMA_READ, page_addr(block, page), buf,
                  count * g_nand.main_size, false);
}

int nand_read_page_desc(uint32_t block, uint32_t page, uint32_t buf) {
  return nand_read_pages_desc(block, page, 1, buf);
}

int nand_prog_page_desc(uint32_t block, uint32_t page, uint32_t buf) {
  return transfer(MODE_PROG, g_nand.control | CC_PROG, DMA_PROG, page_addr(block, page), buf, g_nand.main_size, true);
}

int nand_read_raw(uint32_t address, uint32_t length, uint32_t buf, int ecc) {
  // Without ECC just the field for this direction is removed, so 0x4080400 becomes 0x4000400.
  return transfer(MODE_READ, g_nand.control | (ecc ? CC_READ : CC_READ & ~CC_ECC_READ), DMA_READ, address, buf, length,
                  false);
}

int nand_prog_raw(uint32_t address, uint32_t length, uint32_t buf, int ecc) {
  return transfer(MODE_PROG, g_nand.control | (ecc ? CC_PROG : CC_PROG & ~CC_ECC_PROG), DMA_PROG, address, buf, length,
                  true);
}

uint32_t nand_page_address(uint32_t block, uint32_t page) { return page_addr(block, page); }

// A 16-byte spare, as on the 512-byte-page chips, has its marker at byte 5; the larger spare has
// it at byte 0.
uint32_t nand_marker_offset() { return g_nand.spare_size == 16 ? 5 : 0; }
uint32_t nand_total_blocks() { return g_nand.chips * g_nand.blocks_per_chip; }

void nand_layout() {
  uint32_t block_bytes = g_nand.pages_per_block * g_nand.main_size;
  uint32_t next = 0, bld_end = 0;
  for (int id = 0; id < NAND_IMAGE_PARTS; id++) {
    uint32_t size = fwfmt::PART_BUILD_SIZES[id];
    // Partitions take whole blocks, rounded up: 200000 bytes in blocks of 131072 need 2, and the
    // next partition starts two blocks later.
    uint32_t n = block_bytes ? (size + block_bytes - 1) / block_bytes : 0;
    if (n == 0) {
      // An empty partition gets no blocks and start 0, except PBA, whose start is the block after
      // BLD. This relies on BLD having the lower number, so that bld_end is already set.
      g_nand.part[id] = {id == fwfmt::PBA ? bld_end : 0, 0};
      continue;
    }
    g_nand.part[id] = {next, n};
    next += n;
    if (id == fwfmt::BLD) bld_end = next;
  }
}

// Changes just its own bits, but transfer() rewrites both registers whole, so the routing has to
// be set again after flash traffic.
void fio_route_sd(bool second_device) {
  uint32_t mode = readl(NAND_MODE);
  writel(NAND_MODE, second_device ? mode | 1u : mode & ~1u);
  writel(NAND_DMA_CTRL, readl(NAND_DMA_CTRL) | 0x30000000u);
}

}   // namespace boot
