// The boot loader's Ethernet driver. The MAC and DMA register maps are here and nowhere else in the
// boot programs. Transmission does not wait for a frame to leave, but a descriptor still owned by the
// engine is never reused: the next transmit waits (bounded) for it.
#include "src/boot/bld/eth.h"

#include <cstring>

#include "baremetal.h"
#include "src/boot/bld/hal.h"
#include "src/boot/fwprog/fwlib.h"

namespace boot {

eth_ops g_eth_ops;

namespace {

// MAC.
constexpr uint32_t MAC_BASE = 0x6000e000u;
constexpr uint32_t MAC_CONFIG = MAC_BASE + 0x00;
constexpr uint32_t MAC_MII_ADDR = MAC_BASE + 0x10;
constexpr uint32_t MAC_MII_DATA = MAC_BASE + 0x14;
constexpr uint32_t MAC_ADDR0_HIGH = MAC_BASE + 0x40;
constexpr uint32_t MAC_ADDR0_LOW = MAC_BASE + 0x44;
constexpr uint32_t MAC_CONFIG_VALUE = 0x880c;
constexpr uint32_t MII_BUSY = 1u << 0;
constexpr uint32_t MII_CLOCK_RANGE = 2u << 2;
constexpr uint32_t PHY_ADDR = 1;
constexpr uint32_t PHY_BMSR = 1, PHY_ID1 = 2;
constexpr uint32_t BMSR_ANEG_DONE = 1u << 5;
constexpr uint64_t MII_POLLS = 100000;

// DMA engine.
constexpr uint32_t DMA_BASE = 0x6000f000u;
constexpr uint32_t DMA_BUS_MODE = DMA_BASE + 0x00;
constexpr uint32_t DMA_TX_POLL = DMA_BASE + 0x04;
constexpr uint32_t DMA_RX_POLL = DMA_BASE + 0x08;
constexpr uint32_t DMA_RX_LIST = DMA_BASE + 0x0c;
constexpr uint32_t DMA_TX_LIST = DMA_BASE + 0x10;
constexpr uint32_t DMA_STATUS = DMA_BASE + 0x14;
constexpr uint32_t DMA_OP_MODE = DMA_BASE + 0x18;
constexpr uint32_t DMA_INT_ENABLE = DMA_BASE + 0x1c;
constexpr uint32_t BUS_MODE_RESET = 1u << 0;
constexpr uint32_t BUS_MODE_VALUE = 0x11002, OP_MODE_VALUE = 0x1e01a, INT_ENABLE_VALUE = 0x1a2fd;
constexpr uint64_t RESET_POLLS = 100000;
constexpr uint64_t TX_FREE_POLLS = 1u << 20;

constexpr uint32_t ETH_LINE = 27;
constexpr int LINE_HIGH_LEVEL = 4;

constexpr uint32_t TX_CONTROL = 0xe1000000u;   // interrupt on completion, last and first segment, chained
constexpr uint32_t RX_CONTROL = 0x01000000u | ETH_RX_BUF_USED;
constexpr uint32_t DESC_RING_END = 1u << 25;
constexpr uint32_t DESC_LEN_MASK = 0x7ff;

uint32_t g_block;   // the interrupt service's block

// A management read of one PHY register; -1 when the bus stays busy.
int mii_read(uint32_t reg) {
  writel(MAC_MII_ADDR, PHY_ADDR << 11 | reg << 6 | MII_CLOCK_RANGE | MII_BUSY);
  if (!readl_poll_bits(MAC_MII_ADDR, MII_BUSY, 0, MII_POLLS)) return -1;
  return int(readl(MAC_MII_DATA) & 0xffff);
}

// The PHY is there when its first identifier register answers with a value a PHY can hold: an
// absent one leaves the management data lines pulled up (all ones).
bool phy_present() {
  int id = mii_read(PHY_ID1);
  return id > 0 && id != 0xffff;
}

uint32_t* desc(uint32_t block, uint32_t off) { return reinterpret_cast<uint32_t*>(phys(block + off)); }

}   // namespace

bool eth_init(uint32_t context, uint32_t block, const uint8_t* mac) {
  if (!phy_present()) return false;
  writel(DMA_BUS_MODE, BUS_MODE_RESET);
  readl_poll_bits(DMA_BUS_MODE, BUS_MODE_RESET, 0, RESET_POLLS);
  g_block = block;
  memset(phys(block), 0, ETH_DEV_SIZE);
  for (uint32_t k = 0; k < ETH_TX_COUNT; k++) {
    uint32_t* d = desc(block, ETH_TX_DESC + 16 * k);
    d[0] = 0;
    d[1] = TX_CONTROL | (k == ETH_TX_COUNT - 1 ? DESC_RING_END : 0);
    d[2] = block + ETH_TX_BUF + k * ETH_BUF_SIZE;
    d[3] = block + ETH_TX_DESC + 16 * ((k + 1) % ETH_TX_COUNT);
  }
  for (uint32_t k = 0; k < ETH_RX_COUNT; k++) {
    uint32_t* d = desc(block, ETH_RX_DESC + 16 * k);
    d[0] = ETH_DESC_OWN;
    d[1] = RX_CONTROL | (k == ETH_RX_COUNT - 1 ? DESC_RING_END : 0);
    d[2] = block + ETH_RX_BUF + k * ETH_BUF_SIZE;
    d[3] = block + ETH_RX_DESC + 16 * ((k + 1) % ETH_RX_COUNT);
  }
  dcache_clean_range(block, ETH_DEV_SIZE);
  g_eth_ops = {eth_tx_buffer, eth_transmit, eth_link_up, eth_dma_reset, context};
  vic_set_type(ETH_LINE, LINE_HIGH_LEVEL);
  vic_enable(ETH_LINE);
  writel(MAC_ADDR0_HIGH, uint32_t(mac[4]) | uint32_t(mac[5]) << 8);
  writel(MAC_ADDR0_LOW, uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24);
  writel(MAC_CONFIG, MAC_CONFIG_VALUE);
  writel(DMA_TX_LIST, block + ETH_TX_DESC);
  writel(DMA_RX_LIST, block + ETH_RX_DESC);
  writel(DMA_INT_ENABLE, INT_ENABLE_VALUE);
  writel(DMA_BUS_MODE, BUS_MODE_VALUE);
  writel(DMA_OP_MODE, OP_MODE_VALUE);
  writel(DMA_STATUS, readl(DMA_STATUS));
  writel(DMA_RX_POLL, 1);
  return true;
}

uint32_t eth_tx_buffer(uint32_t block) {
  if (!block) return 0;
  uint32_t index = get_le32(phys(block + ETH_TX_INDEX)) % ETH_TX_COUNT;
  return block + ETH_TX_BUF + index * ETH_BUF_SIZE;
}

int eth_transmit(uint32_t block, uint32_t length) {
  if (!block) return -1;
  uint32_t index = get_le32(phys(block + ETH_TX_INDEX)) % ETH_TX_COUNT;
  volatile uint32_t* d = desc(block, ETH_TX_DESC + 16 * index);
  for (uint64_t n = 0; (d[0] & ETH_DESC_OWN) && n < TX_FREE_POLLS; n++) cpu_relax();
  if (d[0] & ETH_DESC_OWN) return -1;
  d[1] = (d[1] & ~DESC_LEN_MASK) | (length & DESC_LEN_MASK);
  d[0] = ETH_DESC_OWN;
  dcache_clean_range(block, ETH_DEV_SIZE);
  writel(DMA_TX_POLL, 1);
  put_le32(phys(block + ETH_TX_INDEX), (index + 1) % ETH_TX_COUNT);
  return 0;
}

int eth_link_up() {
  int bmsr = mii_read(PHY_BMSR);
  return bmsr >= 0 && (uint32_t(bmsr) & BMSR_ANEG_DONE) ? 1 : 0;
}

void eth_dma_reset() {
  writel(DMA_BUS_MODE, BUS_MODE_RESET);
  readl_poll_bits(DMA_BUS_MODE, BUS_MODE_RESET, 0, RESET_POLLS);
}

uint32_t eth_status_take() {
  uint32_t s = readl(DMA_STATUS);
  writel(DMA_STATUS, s);
  return s;
}

void eth_rx_poll() { writel(DMA_RX_POLL, 1); }

}   // namespace boot
