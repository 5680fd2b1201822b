// The boot loader's reset code and main flow: hardware up, the partition table read, then without an
// operator USB download, auto-boot of the main program or network boot; otherwise (or when stopped
// from the console) its banner and prompt for ever.
#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/bld.h"
#include "src/boot/bld/cmd.h"
#include "src/boot/bld/hal.h"
#include "src/boot/bld/nand.h"
#include "src/boot/bld/sdmmc.h"
#include "src/boot/bld/net.h"
#include "src/boot/bld/usbdl.h"
#include "src/boot/boot_media.h"
#include "src/boot/fwprog/fwlib.h"
#include "src/storage/fw_format.h"

namespace boot {

bld_hooks g_bld_hooks = {usbdl_enter_mode, usb_vbus_present,  net_init_from, bld_netboot,
                         net_stop,         bld_cmd_list_init, bld_cmd_exec,  nullptr};

namespace {

constexpr uint32_t ABORT_WINDOW_MS = 50;
constexpr int LINE_MAX = 256;

const char* const BANNER =
    "\r\n"
    "  __ _ _   ___   _____   ___ | |_\r\n"
    " / _` | | | \\ \\ / / _ \\ / _ \\| __|\r\n"
    "| (_| | |_| |\\ V / (_) | (_) | |_\r\n"
    " \\__, |\\__,_| \\_/ \\___/ \\___/ \\__|\r\n"
    "    |_|\r\n\r\n";

// Serves the Ethernet controller, then the first of the USB device controller and the tick timers.
void irq_vector(int) {
  uint32_t status = vic_irq_status();
  if (status & (1u << ETH_IRQ_LINE)) net_isr();
  if (status & (1u << USB_IRQ_LINE))
    usbdl_isr();
  else
    timer_isr(status);
}

// Any other exception: its number signalled for ever through the fault indicator.
void fault_vector(int vector) {
  static const int NUMBER[8] = {0, 3, 4, 5, 6, 7, 0, 9};
  board_fault_blink_forever(NUMBER[vector & 7]);
}

// The device record when the table holds none: defaults, in memory.
void dev_defaults(uint8_t* table) {
  memset(table + fwfmt::PTB_OFF_DEV, 0, fwfmt::PTB_DEV_SIZE);
  ptb_dev_defaults(table);
  put_le32(table + PTB_DEV_MAGIC, fwfmt::PTB_MAGIC);
}

}   // namespace

void bld_print_banner() { uart_putstr(BANNER); }

static_assert(sizeof(bld_settings::cmdline) == PTB_DEV_CMDLINE_SIZE);

void bld_read_settings(int read, uint8_t* table, bld_settings* out) {
  if (read == 0) {
    if (get_le32(table + PTB_DEV_MAGIC) != fwfmt::PTB_MAGIC) {
      dev_defaults(table);
      if (ptb_set(table) >= 0) uart_putstr("sanitized ptb.dev\r\n");
    }
  } else {
    // An unread table says nothing about the switches: all of them off, the default command line.
    dev_defaults(table);
    table[PTB_DEV_AUTO_BOOT] = 0;
    table[PTB_DEV_AUTO_DL] = 0;
  }
  out->usbdl = table[PTB_DEV_USBDL_MODE];
  out->autoboot = table[PTB_DEV_AUTO_BOOT];
  out->autodl = table[PTB_DEV_AUTO_DL];
  memcpy(out->cmdline, table + PTB_DEV_CMDLINE, sizeof out->cmdline);
  out->cmdline[sizeof out->cmdline - 1] = 0;
}

int bld_main() {
  uint32_t media = rct_get_boot_media();
  rct_setup_clocks();
  rct_set_core_pll();
  rct_set_sd_divider();
  rct_peripheral_reset();
  rct_bus_controller_setup();
  vic_init();
  uart_init();
  timer_init();
  if (g_bld_hooks.cmd_list_init) g_bld_hooks.cmd_list_init();
  uart_putstr("\x1b[4l");
  uart_putstr("\r\n");
  rct_set_usb_phy_clock();

  boot_medium m = boot_medium_of(media);
  if (m == BOOT_MEDIUM_NONE) {
    uart_putstr("Unknow boot device\r\n");
    return -1;
  }
  fwlib_init(media, BLD_WORK_BUF, BLD_SPARE_BUF);
  nand_set_dma_area(BLD_NAND_DMA);
  if (m == BOOT_MEDIUM_NAND) {
    nand_init();
    nand_start();
  } else {
    // The card the boot ROM started from: the socket's. A failure leaves the medium uninitialised,
    // so that the table cannot be read and every switch stays off.
    sdmmc_set_work_area(BLD_SDMMC_WORK);
    sm_dev_init(SDMMC_TYPE_SLOT);
  }

  static uint8_t table[fwfmt::PTB_SIZE];
  static bld_settings set;
  bld_read_settings(ptb_get(table), table, &set);
  uint8_t usbdl = set.usbdl, autoboot = set.autoboot, autodl = set.autodl;
  const char* cmdline = set.cmdline;

  bool stopped = false;
  if (autoboot || usbdl) stopped = uart_wait_break_key(ABORT_WINDOW_MS) != 0;
  bool vbus = g_bld_hooks.usb_vbus_present && g_bld_hooks.usb_vbus_present();
  if (!stopped && usbdl && vbus && g_bld_hooks.usb_download) {
    g_bld_hooks.usb_download(usbdl);
  } else {
    usb_phy_disconnect_off();
  }
  if (!stopped && autoboot) {
    if (g_bld_hooks.select_pba_boot && g_bld_hooks.select_pba_boot() == 1)
      bld_boot_pba(cmdline, 0);
    else
      bld_boot_flash(nullptr, 0);   // the record's line, from the table the boot reads
  }
  if (g_bld_hooks.eth_init) g_bld_hooks.eth_init(table);
  if (!stopped && autodl) {
    uart_putstr("auto-boot from network\r\n");
    if (g_bld_hooks.net_boot) g_bld_hooks.net_boot(cmdline);
  }

  bld_print_banner();
  uart_putstr("core freq: ");
  uart_putdec(rct_get_core_freq());
  uart_putstr("\r\n");
  uart_putstr("dram freq: ");
  uart_putdec(rct_get_dram_freq());
  uart_putstr("\r\n");
  for (;;) {
    uart_putstr("quvoot> ");
    char line[LINE_MAX];
    if (uart_getline(line, LINE_MAX, 0) > 0 && g_bld_hooks.cmd_exec) g_bld_hooks.cmd_exec(line);
  }
}

}   // namespace boot

// Reset: caches and vectors as the chip leaves them for a loaded program, the GPIO banks, the
// handlers; a return from the main flow starts the boot loader again.
extern "C" void bld_reset_entry(uint32_t, uint32_t, uint32_t) {
  using namespace boot;
  cpu_cp15_ctrl_write(CP15_CTRL_ICACHE);
  irq_disable();
  gpio_init();
  for (int v = IO_VEC_UNDEF; v <= IO_VEC_FIQ; v++) cpu_install_vector(v, v == IO_VEC_IRQ ? irq_vector : fault_vector);
  cpu_cp15_ctrl_write(CP15_CTRL_ICACHE | CP15_CTRL_MMU | CP15_CTRL_DCACHE);
  for (;;) bld_main();
}
BOARD_PROGRAM(bld, bld_reset_entry);
