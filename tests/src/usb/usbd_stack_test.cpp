// The device stack's transmit calls against what a driver's descriptor chain takes: a scripted
// driver records every call. The isochronous IN endpoint's chain holds 16 descriptors: a transfer is
// handed over in pieces that fit, every byte once, and counted sent only as handed; the bulk IN
// endpoint keeps the stack's 32 packets a call, as does every endpoint of a driver that cannot say.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "drv_harness.h"
#include "kernel.h"
#include "platform/usb/usbd.h"
#include "src/system/memmap.h"
#include "src/usb/udc.h"

namespace {

std::vector<std::pair<int, uint32_t>>* g_calls = new std::vector<std::pair<int, uint32_t>>;
bool g_done;

void fake_task(VP_INT) {
  for (;;) slp_tsk();
}
void nothing() {}
void nothing_i(int) {}
uint32_t ctrl(int, int) { return 0; }
int fake_tx(int index, void*, uint32_t len) {
  g_calls->push_back({index, len});
  usbd_handle_event(index == USBD_ISO_IN ? USBD_EV_ISO_IN : USBD_EV_BULK_IN);
  return 1;
}
void fake_rx(int, void*, uint32_t) {}
uint32_t last_desc(int) { return 0; }
void last_setup(uint32_t w[2]) { w[0] = w[1] = 0; }
uint32_t status(int) { return 0; }
void info(int, uint32_t* mp, uint32_t* ts) {
  if (mp) *mp = 512;
  if (ts) *ts = 512;
}
uint32_t stalled(int) { return 0; }

usbd_dcd_ops driver(uint32_t (*limit)(int)) {
  return {fake_task, nothing, nothing_i, nothing,    nothing, nothing, nothing, ctrl,  fake_tx,
          fake_rx,   nothing, last_desc, last_setup, status,  info,    stalled, limit, nullptr};
}

struct send_case {
  const char* name;
  bool limits;   // the driver tells its chains' limits (the controller driver's own)
  int ep;
  uint32_t len;
  std::vector<uint32_t> pieces;
};

class UsbdSend : public ::testing::TestWithParam<send_case> {};

TEST_P(UsbdSend, PiecesFitTheChainAndAllAreCounted) {
  const send_case& c = GetParam();
  static usbd_dcd_ops ops;
  ops = driver(c.limits ? udc_ep_tx_limit : nullptr);
  g_calls->clear();
  g_done = false;
  static uint32_t actual, st;
  static const send_case* cur;
  cur = &c;
  drv_boot([](VP_INT) {
    usbd_register_dcd(&ops, MEM_POOL_NONCACHED);
    static uint8_t buf[65536];
    usbd_xfer x{};
    x.ep = cur->ep;
    x.buf = buf;
    x.len = cur->len;
    x.wait_tmo = 1;
    x.tmo = 100;
    USBSendWait(&x);
    actual = x.actual;
    st = x.status;
    g_done = true;
  });
  for (int t = 0; t < 2000 && !g_done; t += 10) drv_run_ms(10);
  ASSERT_TRUE(g_done);
  EXPECT_EQ(st, USBD_XFER_DONE);
  EXPECT_EQ(actual, c.len);
  std::vector<uint32_t> pieces;
  for (auto [ep, len] : *g_calls) {
    EXPECT_EQ(ep, c.ep);
    pieces.push_back(len);
  }
  EXPECT_EQ(pieces, c.pieces);
}

const send_case SEND_CASES[] = {
    {"IsoInTakesSixteenPackets", true, USBD_ISO_IN, 40000, {8192, 8192, 8192, 8192, 7232}},
    {"IsoInOneShortCall", true, USBD_ISO_IN, 3000, {3000}},
    {"BulkInKeepsThirtyTwoPackets", true, USBD_BULK_IN, 40000, {16384, 16384, 7232}},
    {"ADriverWithoutLimitsTakesThirtyTwoPackets", false, USBD_ISO_IN, 40000, {16384, 16384, 7232}},
};
INSTANTIATE_TEST_SUITE_P(Table, UsbdSend, ::testing::ValuesIn(SEND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}   // namespace
