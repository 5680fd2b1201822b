// The interrupt-line manager and the interrupt entry's decoding on the chip models: request refusals,
// sharing, enabling and freeing hooks, the information records, trigger types, and which number an
// interrupt arrives as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_harness.h"
#include "io.h"
#include "soc/gpio.h"
#include "soc/intc.h"
#include "src/drivers/soc/cpu_irq.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/irq.h"

namespace {

// Each test boots the chip model through run, which sets up the interrupt lines and then calls the
// test's body as firmware code. The body requests, enables and raises lines, the hooks or
// record_line note what arrived, and the checks follow once run returns. Bodies are passed as
// plain function pointers and cannot capture, so inputs and results travel through globals and
// static locals. Nothing here empties the recording vectors, so a test counts on finding them
// empty at its start.
constexpr uint32_t VIC_SOFT = 0x60003018u, VIC_SOFT_CLR = 0x6000301cu;
constexpr uint32_t VIC_SENSE = 0x60003024u, VIC_BOTH = 0x60003028u, VIC_EVENT = 0x6000302cu;

std::vector<std::string> g_calls;
void hook_a(uintptr_t arg) { g_calls.push_back("a" + std::to_string(arg)); }
void hook_b(uintptr_t arg) { g_calls.push_back("b" + std::to_string(arg)); }
void hook_c(uintptr_t) { g_calls.push_back("c"); }
void hook_d(uintptr_t) { g_calls.push_back("d"); }
void hook_e(uintptr_t) { g_calls.push_back("e"); }
void hook_f(uintptr_t) { g_calls.push_back("f"); }

// Raises controller line n from software (the controller's soft-interrupt register) until dropped.
void soft_raise(int n) { writel(VIC_SOFT, 1u << n); }
void soft_drop(int n) { writel(VIC_SOFT_CLR, 1u << n); }
// One interrupt: the CPU takes it at the boundary of the access that drops the line again.
void pulse(int n) {
  soft_raise(n);
  soft_drop(n);
}

void run(void (*body)(VP_INT)) {
  drv_options o;
  // Without the tick no timer interrupt mixes with the lines under test, but a body must not wait
  // on a delay.
  o.tick = false;
  drv_boot(
      [](VP_INT b) {
        irq_init();
        // The body travels as the integer start argument and is cast back to its exact type.
        // irq_init has to run before it, since bodies request lines straight away.
        reinterpret_cast<void (*)(VP_INT)>(b)(0);
      },
      reinterpret_cast<VP_INT>(body), o);
  drv_run_ms(100);
}

// One step of the request table: a request and its result, then the hooks one interrupt reaches.
struct request_step {
  uint32_t line;
  uint32_t flags;
  irq_handler handler;
  int want;
};
struct request_case {
  const char* name;
  std::vector<request_step> steps;
};
void PrintTo(const request_case& c, std::ostream* os) { *os << c.name; }

const request_case* g_case;
std::vector<int> g_results;

class IrqRequest : public testing::TestWithParam<request_case> {};
TEST_P(IrqRequest, ResultsFollowTheLineState) {
  g_case = &GetParam();
  run([](VP_INT) {
    for (const request_step& s : g_case->steps) g_results.push_back(request_irq(s.line, s.flags, s.handler, 0));
  });
  std::vector<int> want;
  for (const request_step& s : g_case->steps) want.push_back(s.want);
  EXPECT_EQ(g_results, want);
}

constexpr uint32_t SH = IRQF_SHARED, MW = IRQF_MASK_WHILE_RUNNING;
// The codes expected are -1 for a line of 128 or more, -2 when five hooks already hold the line,
// -3 for a shared request on an unshared line and -4 for an unshared request on a line that has a
// hook. IRQF_MASK_WHILE_RUNNING alone does not make a line shared, so a first request with only MW
// still turns a shared one away with -3.
INSTANTIATE_TEST_SUITE_P(
    Cases, IrqRequest,
    testing::Values(request_case{"sixth_hook_refused",
                                 {{5, SH, hook_a, 0},
                                  {5, SH, hook_b, 0},
                                  {5, SH, hook_c, 0},
                                  {5, SH, hook_d, 0},
                                  {5, SH, hook_e, 0},
                                  {5, SH, hook_f, -2}}},
                    request_case{"line_128_refused",
                                 {{128, 0, hook_a, -1}, {200, SH, hook_a, -1}, {127, 0, hook_a, 0}}},
                    request_case{"unshared_on_taken_line", {{6, 0, hook_a, 0}, {6, 0, hook_b, -4}}},
                    request_case{"unshared_on_shared_line", {{6, SH, hook_a, 0}, {6, 0, hook_b, -4}}},
                    request_case{"shared_on_unshared_line", {{6, MW, hook_a, 0}, {6, SH, hook_b, -3}}},
                    request_case{"shared_on_shared_line", {{6, SH, hook_a, 0}, {6, SH | MW, hook_b, 0}}}),
    [](const testing::TestParamInfo<request_case>& i) { return std::string(i.param.name); });

TEST(IrqLines, RefusedRequestsChangeNothing) {
  static irq_line before, after;
  run([](VP_INT) {
    for (irq_handler h : {hook_a, hook_b, hook_c, hook_d, hook_e}) request_irq(7, SH, h, 0);
    // Copied with five hooks in place. Of the next two requests one is refused for want of room
    // and the other for not being shared; the byte compare shows whether either left a trace in
    // the record.
    before = *irq_line_record(7);
    request_irq(7, SH, hook_f, 0);
    request_irq(7, 0, hook_f, 0);
    after = *irq_line_record(7);
    request_irq(128, SH, hook_f, 0);
  });
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(after.hook_count, 5);
}

TEST(IrqLines, FreedSlotZeroLeavesSlotOneServed) {
  run([](VP_INT) {
    request_irq(5, SH, hook_a, 1);
    request_irq(5, SH, hook_b, 2);
    irq_enable(5, hook_a);
    irq_enable(5, hook_b);
    cpu_irq_enable();
    pulse(5);
    // This empties the first slot while the second stays in use. A dispatcher that stopped at the
    // first empty slot would lose hook_b, so the second pulse must add another "b2".
    irq_free(5, hook_a);
    pulse(5);
  });
  std::vector<std::string> want = {"a1", "b2", "b2"};
  EXPECT_EQ(g_calls, want);
}

TEST(IrqLines, DisablingOneOfTwoSharedHooksLeavesTheLineOpen) {
  static std::vector<bool> enabled;
  run([](VP_INT) {
    request_irq(5, SH, hook_a, 1);
    request_irq(5, SH, hook_b, 2);
    irq_enable(5, hook_a);
    irq_enable(5, hook_b);
    cpu_irq_enable();
    irq_disable(5, hook_a);
    // hook_b still needs the line, so bit 5 of the controller's enable mask has to survive the
    // first irq_disable. The second one leaves no enabled hook and closes the line, so the last
    // pulse reaches nobody.
    enabled.push_back(vic_get_enable_mask() & (1u << 5));
    pulse(5);
    irq_disable(5, hook_b);
    enabled.push_back(vic_get_enable_mask() & (1u << 5));
    pulse(5);
  });
  EXPECT_EQ(enabled, (std::vector<bool>{true, false}));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b2"}));
}

TEST(IrqLines, NewHookIsNotCalledBeforeItIsEnabled) {
  run([](VP_INT) {
    request_irq(5, SH, hook_a, 1);
    irq_enable(5, hook_a);
    // hook_b joins a line that is already open, so only its own enable state can keep the first
    // pulse from it.
    request_irq(5, SH, hook_b, 2);
    cpu_irq_enable();
    pulse(5);
    irq_enable(5, hook_b);
    pulse(5);
  });
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a1", "a1", "b2"}));
}

TEST(IrqLines, InterruptWithNoEnabledHookIsCountedAndReportedSpurious) {
  static irq_info info;
  run([](VP_INT) {
    request_irq(4, 0, hook_a, 0);
    ena_int(4);   // the line open, the hook not
    cpu_irq_enable();
    pulse(4);
    cpu_irq_disable();
    irq_get_info(&info, 1, 4, 1);
  });
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(drv_printed("spurious interrupt on 4 ...!"));
  EXPECT_GE(info.count_low, 1u);
}

struct info_case {
  int capacity, first, count, want;
};
class IrqInfo : public testing::TestWithParam<info_case> {};
const info_case* g_info_case;
int g_info_result;
TEST_P(IrqInfo, RangesAreChecked) {
  g_info_case = &GetParam();
  run([](VP_INT) {
    static irq_info recs[128];
    g_info_result = irq_get_info(recs, g_info_case->capacity, g_info_case->first, g_info_case->count);
  });
  EXPECT_EQ(g_info_result, GetParam().want);
}
// Each case named by its input: unnamed, CTest would name it by the bytes of the record.
INSTANTIATE_TEST_SUITE_P(Cases, IrqInfo,
                         testing::Values(info_case{128, 0, 127, 127}, info_case{128, 120, 9, -5},
                                         info_case{128, 120, 8, 8}, info_case{0, 0, 1, -2}, info_case{-1, 0, 1, -2},
                                         info_case{4, 0, 5, -3}, info_case{128, 128, 0, -4}, info_case{128, -1, 1, -4},
                                         info_case{128, 0, -1, -3}),
                         [](const testing::TestParamInfo<info_case>& i) {
                           auto n = [](int v) { return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v); };
                           return "capacity" + n(i.param.capacity) + "_first" + n(i.param.first) + "_count" +
                                  n(i.param.count);
                         });

TEST(IrqLines, InformationRecordsShowFlagsHooksAndCounts) {
  static irq_info recs[3];
  static int null_result;
  run([](VP_INT) {
    request_irq(20, SH | IRQF_OPTION, hook_a, 0);
    request_irq(20, SH | MW, hook_b, 0);
    irq_enable(20, hook_b);
    request_irq(21, 0, hook_c, 0);
    irq_enable(21, hook_c);
    cpu_irq_enable();
    pulse(21);
    pulse(21);
    irq_get_info(recs, 3, 20, 3);
    null_result = irq_get_info(nullptr, 3, 20, 3);
    irq_reset_counts();
    irq_get_info(recs + 2, 1, 21, 1);
  });
  EXPECT_EQ(null_result, -1);
  EXPECT_EQ(recs[0].line, 20u);
  // installed is a yes-or-no mark, being 1 with two hooks on the line, while enabled_hooks counts
  // only hook_b. The flags of both requests are joined.
  EXPECT_EQ(recs[0].installed, 1u);
  EXPECT_EQ(recs[0].flags, IRQF_SHARED | IRQF_OPTION | IRQF_MASK_WHILE_RUNNING);
  EXPECT_EQ(recs[0].enabled_hooks, 1u);
  EXPECT_EQ(recs[1].line, 21u);
  EXPECT_EQ(recs[1].flags, 0u);
  EXPECT_EQ(recs[1].count_low, 2u);
  EXPECT_EQ(recs[2].line, 21u);
  EXPECT_EQ(recs[2].count_low, 0u) << "irq_reset_counts";
}

// Trigger types: the three bits of a controller line and of a GPIO line after vic_set_type.
struct type_case {
  uint32_t type;
  bool sense, both, event;
};
class VicType : public testing::TestWithParam<type_case> {};
const type_case* g_type;
uint32_t g_regs[6];
TEST_P(VicType, WritesTheTriggerBitsOfTheLine) {
  g_type = &GetParam();
  run([](VP_INT) {
    // Start from the opposite of what the type wants, so that a type that changes nothing shows.
    writel(VIC_SENSE, 0x00ff00ffu);
    // With these patterns bit 3 starts set in the sense and both registers and clear in the event
    // register. Its neighbours are mixed, so a write that disturbs another line shows.
    writel(VIC_BOTH, 0x0f0f0f0fu);
    writel(VIC_EVENT, 0x33333333u);
    vic_set_type(3, g_type->type);
    g_regs[0] = readl(VIC_SENSE);
    g_regs[1] = readl(VIC_BOTH);
    g_regs[2] = readl(VIC_EVENT);
    // GPIO pin 70 = bank 2 bit 6.
    vic_set_type(96 + 6 - 32 + 32, g_type->type);
    // The line just set is 102, that is 32 + 70, and pin 70 is 2 * 32 + 6, so only bit 6 of bank
    // 2's registers should change.
    g_regs[3] = readl(0x7000e008u);
    g_regs[4] = readl(0x7000e00cu);
    g_regs[5] = readl(0x7000e010u);
  });
  const type_case& t = GetParam();
  auto with = [](uint32_t v, int bit, bool on) { return on ? v | (1u << bit) : v & ~(1u << bit); };
  if (t.type > 4) {
    EXPECT_EQ(g_regs[0], 0x00ff00ffu);
    EXPECT_EQ(g_regs[1], 0x0f0f0f0fu);
    EXPECT_EQ(g_regs[2], 0x33333333u);
    EXPECT_EQ(g_regs[3] | g_regs[4] | g_regs[5], 0u);
    return;
  }
  EXPECT_EQ(g_regs[0], with(0x00ff00ffu, 3, t.sense));
  EXPECT_EQ(g_regs[1], with(0x0f0f0f0fu, 3, t.both));
  EXPECT_EQ(g_regs[2], with(0x33333333u, 3, t.event));
  EXPECT_EQ(g_regs[3], t.sense ? 1u << 6 : 0u);
  EXPECT_EQ(g_regs[4], t.both ? 1u << 6 : 0u);
  EXPECT_EQ(g_regs[5], t.event ? 1u << 6 : 0u);
}
INSTANTIATE_TEST_SUITE_P(Cases, VicType,
                         testing::Values(type_case{0, false, false, true}, type_case{1, false, false, false},
                                         type_case{2, false, true, false}, type_case{3, true, false, false},
                                         type_case{4, true, false, true}, type_case{5, false, false, false}),
                         [](const testing::TestParamInfo<type_case>& i) {
                           return "type_" + std::to_string(i.param.type);
                         });

// ---- Decoding ----

std::vector<int> g_decoded;
// The source has to be quieted before returning, or the same interrupt would be taken again.
// Numbers from 32 up are GPIO pins, lower ones are controller lines raised by software.
void record_line(INTNO n) {
  g_decoded.push_back(static_cast<int>(n));
  if (n >= 32)
    vic_clear_edge(n);   // acknowledge the pin's latched edge
  else
    soft_drop(static_cast<int>(n));
}

// Every number in 'lines' reaches record_line, through the firmware's decoder.
void define_all(const std::vector<int>& lines) {
  T_DINH d{TA_HLNG, reinterpret_cast<FP>(record_line)};
  for (int n : lines) def_inh(static_cast<INHNO>(n), &d);
}

// A falling edge on pin p, with its interrupt enabled as a GPIO line.
void gpio_pin_edge(int pin) {
  // Type and enable are set before the input goes low, so that the change is seen as an edge under
  // those settings. The pin has to be high beforehand.
  gpio_set_func(static_cast<uint32_t>(pin), GPIO_FUNC_SW_INPUT);
  vic_set_type(32 + static_cast<uint32_t>(pin), VIC_FALLING_EDGE);
  vic_enable(32 + static_cast<uint32_t>(pin));
  gpio_model_set_input(pin, false);
}

TEST(IrqDecode, BankTwoPinArrivesAsNinetySixPlusPin) {
  run([](VP_INT) {
    // Interrupts stay off until both edges are waiting. Pin 13 falls first, yet pin 6 must be
    // served first, so the order comes from the pin number and not from arrival. The results are
    // 102 and 109.
    cpu_irq_disable();
    gpio_init();
    define_all({96 + 6, 96 + 13, 30});
    gpio_pin_edge(64 + 13);
    gpio_pin_edge(64 + 6);
    cpu_irq_enable();
    cpu_relax();   // the pending lines are taken here; with no tick a delay would never end
  });
  EXPECT_EQ(g_decoded, (std::vector<int>{96 + 6, 96 + 13})) << "the lowest pin of the bank first";
}

TEST(IrqDecode, QuietBankOneLineFallsThroughToBankTwo) {
  static int n;
  run([](VP_INT) {
    gpio_init();
    gpio_pin_edge(64 + 3);
    soft_raise(11);                  // bank 1's line up, no bank 1 pin pending
    writel(0x60003014u, 1u << 30);   // bank 2's own line masked: only line 11 is seen
    // Asked directly, the decoder must not stop at bank 1's empty status but go on to bank 2 and
    // return 99.
    n = irq_decode();
    soft_drop(11);
  });
  EXPECT_EQ(n, 96 + 3);
}

TEST(IrqDecode, LowerControllerLineIsServedBeforeAGpioPin) {
  run([](VP_INT) {
    cpu_irq_disable();
    gpio_init();
    define_all({3, 32 + 5});
    gpio_pin_edge(5);
    vic_enable(3);
    soft_raise(3);
    cpu_irq_enable();
    cpu_relax();   // the pending lines are taken here; with no tick a delay would never end
  });
  EXPECT_EQ(g_decoded, (std::vector<int>{3, 32 + 5}));
}

TEST(IrqDecode, NothingPendingDecodesToMinusOne) {
  static int n;
  run([](VP_INT) { n = irq_decode(); });
  EXPECT_EQ(n, -1);
}

}   // namespace
