// Host port driver: configuration, start and receive enable, and the receive ring, which follows the
// common ring rules without time stamps.
#include "hport.h"

#include "io.h"
#include "src/drivers/soc/rct.h"

namespace {

// Registers (page 0x6000b000, shared with the HDMI transmitter, which uses other offsets).
constexpr uint32_t HPORT_BASE = 0x6000b000u;
// Configuration words 0-8 by word number: 0-5 at 0x00-0x14, then 6 at 0x20, 7 at 0x18, 8 at 0x1c.
constexpr uint32_t HPORT_CONFIG_OFFSET[9] = {0x00, 0x04, 0x08, 0x0c, 0x10, 0x14, 0x20, 0x18, 0x1c};
constexpr uint32_t HPORT_CONTROL = HPORT_BASE + 0x24;
constexpr uint32_t HPORT_RUN = HPORT_BASE + 0x4c;
constexpr uint32_t HPORT_CTRL_RX_ENABLE = 1u << 1;
constexpr uint32_t HPORT_CTRL_CLEARED_AT_CONFIG = 1u << 2;
constexpr uint32_t HPORT_RUN_BIT = 1u << 0;

dma_ring_t g_rx_ring;

void set_bits(uint32_t addr, uint32_t bits, bool on) {
  uint32_t v = readl(addr);
  writel(addr, on ? v | bits : v & ~bits);
}

}   // namespace

hport_config_t hport_make_config(uint32_t mode, uint32_t width) {
  hport_config_t c{};
  c.words[0] = 4;
  c.words[1] = mode == 0 ? 2 : 0;
  c.words[2] = mode == 0 ? 0x28 : 0x08;
  c.words[3] = 0x0f;
  c.words[6] = (width & 0x1fu) | (mode == 0 ? 0x3e0u : mode == 1 ? 0x20u : 0u);
  c.words[7] = 0x30;
  c.words[8] = 0x20;
  c.words[9] = 2;
  return c;
}

void hport_write_config(const hport_config_t* cfg) {
  for (int i = 0; i < 9; i++) writel(HPORT_BASE + HPORT_CONFIG_OFFSET[i], cfg->words[i]);
  rct_set_host_port_div(cfg->words[9]);
}

void hport_configure(uint32_t mode, uint32_t width) {
  hport_stop();
  set_bits(HPORT_CONTROL, HPORT_CTRL_CLEARED_AT_CONFIG | HPORT_CTRL_RX_ENABLE, false);
  hport_config_t c = hport_make_config(mode, width);
  hport_write_config(&c);
  hport_start();
}

void hport_start() { set_bits(HPORT_RUN, HPORT_RUN_BIT, true); }
void hport_stop() { set_bits(HPORT_RUN, HPORT_RUN_BIT, false); }
void hport_rx_enable() { set_bits(HPORT_CONTROL, HPORT_CTRL_RX_ENABLE, true); }
void hport_rx_disable() { set_bits(HPORT_CONTROL, HPORT_CTRL_RX_ENABLE, false); }

int hport_rx_dma_start(dma_desc* descriptors, int channel, uint32_t count) {
  return dma_ring_start(&g_rx_ring, descriptors, channel, count, nullptr, 0);
}

int hport_rx_dma_stop() {
  dma_ring_stop(&g_rx_ring);
  return 0;
}

void hport_rx_dma_handler(uintptr_t) { dma_ring_complete(&g_rx_ring); }

void hport_rx_dma_get_state(uint32_t* completed, uint32_t* index, uint32_t* stopped) {
  dma_ring_get_state(&g_rx_ring, completed, index, stopped);
}
