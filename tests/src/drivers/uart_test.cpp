// The console UART driver and "peri_task" on the UART model: input from the console channel reaches
// the receive callbacks in order and in peri_task, output reaches the channel, the line reader, the
// receive ring, the callback slots and the events of the other producers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "drv_harness.h"
#include "hostio.h"
#include "io.h"
#include "soc/uart.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/peri_task.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/soc/uart.h"

namespace {

// The start of the drivers this needs, in the drivers' order.
void uart_up() {
  irq_init();
  peri_task_start();
  gpio_init();
  uart_init();
}

void boot(void (*body)(VP_INT), uint64_t ms, PRI pri = 10) {
  drv_options o;
  o.priority = pri;
  drv_boot(body, 0, o);
  drv_run_ms(ms);
}

std::string g_got;
bool g_in_peri_task = true;
void rx_cb(uint8_t b) {
  ID self = 0;
  get_tid(&self);
  if (self != peri_task_id()) g_in_peri_task = false;
  g_got += static_cast<char>(b);
}

TEST(UartDriver, StartUpConfiguresTheConsoleAt115200EightNOne) {
  boot([](VP_INT) { uart_up(); }, 10);
  EXPECT_EQ(uart_model_divisor(), 7u);
  EXPECT_EQ(readl(0x7000500cu), 0x03u);
  EXPECT_EQ(readl(0x70005004u), 0x05u);
  EXPECT_EQ(rct_get_uart_freq(), 13500000u);
}

TEST(UartDriver, EveryTypedByteReachesTheCallbackInOrderInPeriTask) {
  static std::string sent;
  for (int i = 0; i < 3000; i++) sent += static_cast<char>(' ' + (i * 7) % 95);
  boot(
      [](VP_INT) {
        uart_up();
        uart_add_rx_callback(0, rx_cb);
        hostio_push(HOSTIO_CONSOLE, sent.data(), sent.size());
        // A reader keeps the ring from filling (a full one holds the line back).
        harness_first_task_never_returns();
        for (;;) uart_getc_timeout(0, 100);
      },
      400);
  EXPECT_EQ(g_got.size(), sent.size());
  EXPECT_EQ(g_got, sent);
  EXPECT_TRUE(g_in_peri_task);
  EXPECT_EQ(uart_model_get_stats().rx_overruns, 0u);
}

// A task more urgent than peri_task that polls for 20 ms starves it: the 128-word queue holds 42 byte
// events and the later ones are dropped whole, with the overflow report; the receive ring still has
// every byte for readers.
TEST(UartDriver, StarvedPeriTaskDropsWholeEventsButTheRingKeepsEveryByte) {
  static std::string sent = "the quick brown fox jumps over the lazy dog 0123456789";
  static std::string ring;
  boot(
      [](VP_INT) {
        uart_up();
        uart_add_rx_callback(0, rx_cb);
        hostio_push(HOSTIO_CONSOLE, sent.data(), sent.size());
        sim_time_t until = sim_now() + 20 * SIM_MS;
        while (sim_now() < until) cpu_relax();
        int c;
        while ((c = uart_getc_timeout(0, 5)) >= 0) ring += static_cast<char>(c);
      },
      100, 5);
  EXPECT_EQ(g_got, sent.substr(0, 42));
  EXPECT_TRUE(drv_printed("peri_task_dispatch_uart() queue overflow!"));
  EXPECT_EQ(ring, sent);
}

TEST(UartDriver, OutputReachesTheConsole) {
  boot(
      [](VP_INT) {
        uart_up();
        uart_puts(0, "hello, ");
        uart_putc(0, 'w');
        static const uint8_t rest[] = {'o', 'r', 'l', 'd', '\r', '\n'};
        uart_write(0, sizeof rest, rest);
        uart_puts(1, "not port 0");
      },
      50);
  EXPECT_EQ(hostio_tx_captured(HOSTIO_CONSOLE), "hello, world\r\n");
}

TEST(UartDriver, ReconfiguredToNineThousandSixHundred) {
  static uint32_t lcr;
  boot(
      [](VP_INT) {
        uart_up();
        uart_config_8n1(0, 9600);
        uart_config_7e1(1, 300);   // not port 0: nothing changes
        lcr = readl(0x7000500cu);
      },
      10);
  EXPECT_EQ(uart_model_divisor(), 88u);
  EXPECT_EQ(lcr, 0x03u);
}

struct gets_case {
  const char* name;
  std::string input;
  int size;
  int want_result;
  std::string want_buffer;
  std::string want_echo;
};
void PrintTo(const gets_case& c, std::ostream* os) { *os << c.name; }
const gets_case* g_gets;
int g_gets_result;
char g_gets_buf[64];

class UartGets : public testing::TestWithParam<gets_case> {};
TEST_P(UartGets, ReadsALine) {
  g_gets = &GetParam();
  boot(
      [](VP_INT) {
        uart_up();
        hostio_push(HOSTIO_CONSOLE, g_gets->input.data(), g_gets->input.size());
        memset(g_gets_buf, 'x', sizeof g_gets_buf);
        g_gets_result = uart_gets(0, g_gets_buf, g_gets->size, 1);
      },
      100);
  EXPECT_EQ(g_gets_result, GetParam().want_result);
  if (GetParam().size > 1) {
    EXPECT_STREQ(g_gets_buf, GetParam().want_buffer.c_str());
  }
  EXPECT_EQ(hostio_tx_captured(HOSTIO_CONSOLE), GetParam().want_echo);
}
INSTANTIATE_TEST_SUITE_P(Cases, UartGets,
                         testing::Values(gets_case{"carriage_return", "abc\rdef", 16, 3, "abc", "abc\r\n"},
                                         gets_case{"line_feed", "ab\n", 16, 2, "ab", "ab\r\n"},
                                         gets_case{"backspace", "ab\bc\r", 16, 2, "ac", "ab\b \bc\r\n"},
                                         gets_case{"backspace_on_empty_line", "\b\bz\r", 16, 1, "z", "z\r\n"},
                                         gets_case{"ctrl_c", "ab\x03", 16, 1, "\n", "ab"},
                                         gets_case{"high_byte_ends_the_line", "ab\x9b", 16, 0x9b, "ab", "ab\n"},
                                         gets_case{"control_bytes_ignored",
                                                   "a\x01\x1b"
                                                   "b\r",
                                                   16, 2, "ab", "ab\r\n"},
                                         gets_case{"full_buffer", "abcdefgh", 5, 4, "abcd", "abcd"},
                                         gets_case{"size_one", "abc\r", 1, 0, "", ""}),
                         [](const testing::TestParamInfo<gets_case>& i) { return std::string(i.param.name); });

// A full ring takes no more: the rest waits in the port and on the line, and follows once the ring
// is read, so nothing is lost however long the input runs ahead of its reader.
TEST(UartDriver, FullRingHoldsTheRestBackUntilItIsRead) {
  static std::string sent, got;
  static uint64_t received_while_full;
  for (int i = 0; i < 1500; i++) sent += static_cast<char>('A' + i % 26);
  boot(
      [](VP_INT) {
        uart_up();
        hostio_push(HOSTIO_CONSOLE, sent.data(), sent.size());
        dly_tsk(200);   // 1500 characters at 115200 baud: 130 ms
        received_while_full = uart_model_get_stats().rx_bytes;
        int c;
        while ((c = uart_getc_timeout(0, 5)) >= 0) got += static_cast<char>(c);
      },
      400);
  EXPECT_LT(received_while_full, 1100u) << "the line waited while the ring was full";
  EXPECT_EQ(got, sent);
  EXPECT_EQ(uart_model_get_stats().rx_overruns, 0u);
}

TEST(UartDriver, GetcTimesOut) {
  static int r;
  static sim_time_t waited;
  boot(
      [](VP_INT) {
        uart_up();
        sim_time_t t0 = sim_now();
        r = uart_getc_timeout(0, 30);
        waited = sim_now() - t0;
      },
      100);
  EXPECT_EQ(r, -1);
  EXPECT_GE(waited, 30 * SIM_MS);
}

std::string g_cb_trace;
void cb1(uint8_t) { g_cb_trace += '1'; }
void cb2(uint8_t) { g_cb_trace += '2'; }

TEST(UartDriver, CallbackSlots) {
  static uart_port after_add, after_remove;
  boot(
      [](VP_INT) {
        uart_up();
        uart_add_rx_callback(0, cb1);
        uart_add_rx_callback(0, cb1);
        for (int i = 0; i < 7; i++) uart_add_rx_callback(0, cb2);   // the ninth is not added
        after_add = *uart_port_record();
        uart_remove_rx_callback(0, cb1);
        after_remove = *uart_port_record();
        hostio_push(HOSTIO_CONSOLE, "x", 1);
        dly_tsk(5);
      },
      50);
  int n1 = 0, n2 = 0;
  for (uart_rx_callback c : after_add.rx_callbacks) {
    n1 += c == cb1;
    n2 += c == cb2;
  }
  EXPECT_EQ(n1, 2);
  EXPECT_EQ(n2, 6);
  for (uart_rx_callback c : after_remove.rx_callbacks) EXPECT_NE(c, cb1) << "both slots of cb1 are emptied";
  EXPECT_EQ(g_cb_trace, "222222");
}

std::vector<uint32_t> g_adc;
void adc_cb(uintptr_t arg, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) {
  g_adc = {static_cast<uint32_t>(arg), c0, c1, c2, c3};
}
std::vector<uint32_t> g_ir;
void ir_cb(uint32_t code) { g_ir.push_back(code); }

TEST(PeriTask, AdcAndIrEventsReachTheirCallbacks) {
  boot(
      [](VP_INT) {
        peri_task_start();
        peri_task_dispatch_adc(adc_cb, 77, 10, 11, 12, 13);
        peri_task_dispatch_ir(ir_cb, 0x00ff00ffu);
        dly_tsk(1);
      },
      10);
  EXPECT_EQ(g_adc, (std::vector<uint32_t>{77, 10, 11, 12, 13})) << "channels in order 0-3";
  EXPECT_EQ(g_ir, (std::vector<uint32_t>{0x00ff00ffu}));
}

TEST(PeriTask, EventThatDoesNotFitIsDroppedWhole) {
  boot(
      [](VP_INT) {
        peri_task_start();
        // Higher priority than peri_task: nothing is taken while this posts. 42 IR events fill 126
        // words; an ADC event (7 words) no longer fits, a 43rd IR event (3 words) does not either.
        for (int i = 0; i < 42; i++) peri_task_dispatch_ir(ir_cb, static_cast<uint32_t>(i));
        peri_task_dispatch_adc(adc_cb, 1, 2, 3, 4, 5);
        peri_task_dispatch_ir(ir_cb, 1000);
        dly_tsk(1);
        peri_task_dispatch_ir(ir_cb, 2000);
        dly_tsk(1);
      },
      10);
  ASSERT_EQ(g_ir.size(), 43u);
  for (int i = 0; i < 42; i++) EXPECT_EQ(g_ir[i], static_cast<uint32_t>(i));
  EXPECT_EQ(g_ir.back(), 2000u) << "after the task drained the queue, events fit again";
  EXPECT_TRUE(g_adc.empty());
  EXPECT_TRUE(drv_printed("peri_task_dispatch_adc() queue overflow!"));
  EXPECT_TRUE(drv_printed("peri_task_dispatch_ir() queue overflow!"));
}

}   // namespace
