// The in-memory flash programmer: the first program of the firmware package. A host loads the whole
// package into DRAM at 0xc0100000 and starts it at its first byte; it erases the boot medium,
// programs every image the package's index lists, leaves a result record in DRAM for the host, prints
// a report on the console and stops at a breakpoint.
#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/boot/bld/sdmmc.h"
#include "src/boot/boot_media.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/boot/fwprog/fwprog_layout.h"
#include "src/storage/fw_format.h"

namespace boot {
namespace {

constexpr uint32_t RCT_PERIPH_RESET = 0x70170074u;
constexpr uint32_t SPI_BASE = 0x70002000u;
constexpr uint32_t SYS_CTRL_3C = 0x7017003cu;
constexpr uint32_t WORK_BUF = 0xc0040000u;
constexpr uint32_t SPARE_BUF = 0xc003a000u;
constexpr uint32_t NAND_DMA = 0xc003a100u;
constexpr uint32_t SDMMC_WORK = 0xc003b000u;
constexpr int REPORT_WORDS = 8;

struct image_row {
  int slot;   // in the package index
  const char* line;
  int part;
  int word;   // report word
};
const image_row ROWS[] = {
    {0, "BST code found in firmware!\r\n", fwfmt::BST, 0},
    {1, "\r\nBLD code found in firmware!\r\n", fwfmt::BLD, 1},
    {2, "\r\nPBA code found in firmware!\r\n", fwfmt::PBA, 2},
    {3, "\r\nkernel image found in firmware!\r\n", fwfmt::PRI, 3},
    {4, "\r\nramdisk found in firmware!\r\n", fwfmt::RMD, 5},
    {5, "\r\nromfs found in firmware!\r\n", fwfmt::ROM, 6},
    {6, "\r\nDSP microcode found in firmware!\r\n", fwfmt::DSP, 7},
};
const char* const REPORT_NAMES[REPORT_WORDS] = {"BST", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};

void pulse_periph_reset() {
  writel(RCT_PERIPH_RESET, 15);
  writel(RCT_PERIPH_RESET, 0);
}

void banner() {
  static const char DASHES[] = "------------------------------------------------------\r\n";
  uart_putstr("\r\n");
  uart_putstr(DASHES);
  uart_putstr("In-memory Firmware Flash Programming Utility\r\n");
  uart_putstr(DASHES);
}

}   // namespace

void fwprog_prom_init() {
  writel(SPI_BASE + 0x08, 0);   // controller enable
  writel(SPI_BASE + 0x10, 0);   // slave select
  writel(SYS_CTRL_3C, 1);
}

int fwprog_main(uint32_t package) {
  uint32_t media = rct_get_boot_media();
  rct_set_sd_divider();
  pulse_periph_reset();
  rct_flash_mode_bit1_clear();
  uart_init();
  uart_putstr("\x1b[4l");
  uart_putstr("\r\n");
  banner();
  pulse_periph_reset();
  fwlib_init(media, WORK_BUF, SPARE_BUF);
  nand_set_dma_area(NAND_DMA);
  if (media & BOOT_MEDIA_PROM) fwprog_prom_init();
  if (media & BOOT_MEDIA_NAND) {
    nand_init();
    nand_start();
  }
  // A card is the boot medium: the card socket's.
  sdmmc_set_work_area(SDMMC_WORK);
  if (boot_medium_of(media) == BOOT_MEDIUM_SM) sm_dev_init(SDMMC_TYPE_SLOT);
  uint8_t* record = phys(FWPROG_RESULT_ADDR);
  memset(record, 0, FWPROG_RESULT_SIZE);
  put_le32(record + 4 * REPORT_WORDS, FWPROG_RESULT_MAGIC);

  const uint8_t* index = phys(package + get_le32(phys(package + FWPROG_OFF_INDEX)));
  fw_erase_partition(14);
  for (const image_row& row : ROWS) {
    uint32_t begin = get_le32(index + 8 * row.slot), end = get_le32(index + 8 * row.slot + 4);
    if (end <= begin) continue;
    uart_putstr(row.line);
    uint32_t image = package + begin;
    fw_dump_header(image);
    int r = row.part == fwfmt::BST ? fw_program_bst(image) : fw_program_partition(row.part, image);
    put_le32(record + 4 * row.word, fw_report_word(end - begin, r));
    fw_show_result(r);
  }
  uart_putstr("\r\n------ Report ------\r\n");
  for (int i = 0; i < REPORT_WORDS; i++) fw_report_line(REPORT_NAMES[i], get_le32(record + 4 * i));
  uart_putstr("\r\n\t- Program Terminated -\r\n");
  return 0;
}

}   // namespace boot

// Entered at the package's first byte, which the host loaded at the package address.
extern "C" void fwprog_reset_entry(uint32_t, uint32_t, uint32_t) {
  cpu_cp15_ctrl_write(CP15_CTRL_ICACHE);
  boot::irq_disable();
  boot::fwprog_main(boot::FWPROG_LOAD_ADDR);
  // The breakpoint: the processor stops for the host that loaded it.
  cpu_halt("breakpoint: the flash programmer has finished");
}
BOARD_PROGRAM(fwprog, fwprog_reset_entry);
