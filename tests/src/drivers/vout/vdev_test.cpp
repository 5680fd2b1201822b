// The video device registries: drivers register copies of their records, callers reach them by
// channel through the class wrappers, and an empty slot answers the class's absent value.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/drivers/vout/vdev.h"

namespace {

// What the operations saw: the record pointer they were given, the record's name, and the arguments.
struct seen_call {
  const void* dev;
  // Copied out of the record during the call, so it can still be checked after the record has been
  // cleared or replaced. A null record gives an empty name.
  std::string name;
  std::vector<uint32_t> args;
};
// Both table-driven tests clear this before each row, so its size is the number of operations that
// one row reached.
std::vector<seen_call> g_calls;
// Differs from the absent answers in the table (-1, 0, 0xff, 0xffff) and from the 0 of a dropped
// result, so one comparison tells a passed-back result, a dropped one and an operation that was
// not reached apart.
constexpr int OP_RESULT = 42;

// The common end of the fake operations below. It is a template because the record types are
// unrelated structs that share just a name member.
template <typename D>
int note(D* dev, std::initializer_list<uint32_t> args) {
  g_calls.push_back({dev, dev ? dev->name : "", args});
  return OP_RESULT;
}

struct wrapper_case {
  const char* what;
  std::function<int(uint32_t chan)> call;
  // Not the same for all wrappers of a class: lcd_call_spare10 answers 0xff where the other LCD
  // wrappers answer -1, so the value is kept per row.
  int absent;                   // the answer on an empty slot
  // With true a registered record makes the wrapper answer OP_RESULT; with false the operation
  // still runs and receives its arguments, but the caller sees 0.
  bool keeps;                   // the operation's result passed back (else 0)
  std::vector<uint32_t> args;   // what the operation receives after the record
};

// Builds a record whose operations just note their arguments. The lambdas capture nothing, which
// is what lets them convert to the plain function pointers of the record. The name is copied
// without a length check, so it must fit the record's array with its terminator.
vout_lcd_dev make_lcd(const char* name) {
  vout_lcd_dev d{};
  strcpy(d.name, name);
  d.spare0 = [](vout_lcd_dev* r, uint32_t a, uint32_t b) { return note(r, {a, b}); };
  d.set_mode = [](vout_lcd_dev* r, uint32_t m, uint32_t f) { return note(r, {m, f}); };
  d.set_adjust1 = [](vout_lcd_dev* r, uint32_t v) { return note(r, {v}); };
  d.set_adjust2 = [](vout_lcd_dev* r, uint32_t v) { return note(r, {v}); };
  d.set_adjust3 = [](vout_lcd_dev* r, uint32_t v) { return note(r, {v}); };
  d.stop = [](vout_lcd_dev* r) { return note(r, {}); };
  d.set_option = [](vout_lcd_dev* r, uint32_t v) { return note(r, {v}); };
  d.spare7 = [](vout_lcd_dev* r, uint32_t v) { return note(r, {v}); };
  d.set_format = [](vout_lcd_dev* r, uint32_t v) { return note(r, {v}); };
  // The operation takes a pointer where the wrapper's caller gives a plain value. The value is
  // read through the pointer during the call and the pointer is not kept, so the wrapper may pass
  // the address of a local.
  d.spare9 = [](vout_lcd_dev* r, uint32_t* v) { return note(r, {*v}); };
  d.spare10 = [](vout_lcd_dev* r, uint32_t* v) { return note(r, {*v}); };
  return d;
}

vout_tve_dev make_tve(const char* name) {
  vout_tve_dev d{};
  strcpy(d.name, name);
  d.set_mode = [](vout_tve_dev* r, uint32_t m, uint32_t f, uint32_t x) { return note(r, {m, f, x}); };
  d.stop = [](vout_tve_dev* r) { return note(r, {}); };
  d.set_ctrl_bit5 = [](vout_tve_dev* r, uint32_t v) { return note(r, {v}); };
  d.set_format = [](vout_tve_dev* r, uint32_t v) { return note(r, {v}); };
  d.setup_ntsc = [](vout_tve_dev* r, uint32_t a, uint32_t b) { return note(r, {a, b}); };
  d.setup_pal = [](vout_tve_dev* r, uint32_t a, uint32_t b) { return note(r, {a, b}); };
  return d;
}

vout_hdmi_dev make_hdmi(const char* name) {
  vout_hdmi_dev d{};
  strcpy(d.name, name);
  d.spare0 = [](vout_hdmi_dev* r, uint32_t a, uint32_t b, uint32_t c, uint32_t e) { return note(r, {a, b, c, e}); };
  d.set_mode = [](vout_hdmi_dev* r, uint32_t m, uint32_t f) { return note(r, {m, f}); };
  d.set_audio = [](vout_hdmi_dev* r, uint32_t a, uint32_t b) { return note(r, {a, b}); };
  d.shutdown = [](vout_hdmi_dev* r) { return note(r, {}); };
  d.test_pattern = [](vout_hdmi_dev* r, uint32_t p) { return note(r, {p}); };
  d.set_format = [](vout_hdmi_dev* r, uint32_t f) { return note(r, {f}); };
  d.check = [](vout_hdmi_dev* r, uint32_t a, uint32_t b, uint32_t c) { return note(r, {a, b, c}); };
  // The buffer is neither noted nor written, because the table row for this wrapper passes a null
  // one.
  d.read_edid = [](vout_hdmi_dev* r, uint32_t s, uint32_t o, uint8_t*) { return note(r, {s, o}); };
  d.set_csc = [](vout_hdmi_dev* r, uint32_t a, uint32_t b, uint32_t c) { return note(r, {a, b, c}); };
  // The wrapper gathers its arguments into a structure. Of the trailing words just the first is
  // noted, which for the table's row is the 77 in REST.
  d.spare10 = [](vout_hdmi_dev* r, const hdmi_spare10_args* x) { return note(r, {x->a, x->b, x->rest[0]}); };
  d.spare11 = [](vout_hdmi_dev* r, const hdmi_spare11_args* x) { return note(r, {x->a, x->b, x->c}); };
  d.is_connected = [](vout_hdmi_dev* r, uint32_t a, uint32_t b, uint32_t c) { return note(r, {a, b, c}); };
  d.get_3d_caps = [](vout_hdmi_dev* r, uint32_t m, uint32_t f) { return note(r, {m, f}); };
  return d;
}

vout_dev3 make_dev3(const char* name) {
  vout_dev3 d{};
  strcpy(d.name, name);
  d.spare0 = [](vout_dev3* r, uint32_t a, uint32_t b) { return note(r, {a, b}); };
  d.set_mode = [](vout_dev3* r, uint32_t m, uint32_t f, uint32_t x) { return note(r, {m, f, x}); };
  d.spare2 = [](vout_dev3* r, uint32_t a) { return note(r, {a}); };
  d.spare3 = [](vout_dev3* r, uint32_t a) { return note(r, {a}); };
  d.stop = [](vout_dev3* r) { return note(r, {}); };
  d.spare5 = [](vout_dev3* r, uint32_t a) { return note(r, {a}); };
  d.set_format = [](vout_dev3* r, uint32_t a) { return note(r, {a}); };
  d.spare7 = [](vout_dev3* r, uint32_t a, uint32_t b, uint32_t c) { return note(r, {a, b, c}); };
  d.spare8 = [](vout_dev3* r, uint32_t a, uint32_t b, uint32_t c) { return note(r, {a, b, c}); };
  d.spare9 = [](vout_dev3* r, uint32_t* v) { return note(r, {*v}); };
  d.spare10 = [](vout_dev3* r, uint32_t a) { return note(r, {a}); };
  return d;
}

const uint32_t REST[] = {77};

// Rows with several arguments use values that differ within the row, so a wrapper that swaps two
// of them fails the comparison. Read a row as name, call, absent answer, result kept or not,
// arguments: lcd_call_spare10 gives 0xff on an empty slot, and 42 on a registered one after its
// operation saw 0x1234.
std::vector<wrapper_case> output_cases() {
  return {
      {"lcd_call_spare0", [](uint32_t c) { return lcd_call_spare0(c, 1, 2); }, -1, true, {1, 2}},
      {"lcd_set_mode", [](uint32_t c) { return lcd_set_mode(c, 0x22, 3); }, -1, true, {0x22, 3}},
      {"lcd_set_adjust1", [](uint32_t c) { return lcd_set_adjust1(c, 5); }, -1, false, {5}},
      {"lcd_set_adjust2", [](uint32_t c) { return lcd_set_adjust2(c, 6); }, -1, false, {6}},
      {"lcd_set_adjust3", [](uint32_t c) { return lcd_set_adjust3(c, 7); }, -1, false, {7}},
      {"lcd_stop", [](uint32_t c) { return lcd_stop(c); }, -1, false, {}},
      {"lcd_set_option", [](uint32_t c) { return lcd_set_option(c, 8); }, -1, false, {8}},
      {"lcd_call_spare7", [](uint32_t c) { return lcd_call_spare7(c, 9); }, -1, false, {9}},
      {"lcd_set_format", [](uint32_t c) { return lcd_set_format(c, 10); }, -1, false, {10}},
      {"lcd_call_spare9", [](uint32_t c) { return lcd_call_spare9(c, 11); }, -1, false, {11}},
      {"lcd_call_spare10", [](uint32_t c) { return lcd_call_spare10(c, 0x1234); }, 0xff, true, {0x1234}},
      {"tve_set_mode", [](uint32_t c) { return tve_set_mode(c, 5, 1, 2); }, -1, true, {5, 1, 2}},
      {"tve_stop", [](uint32_t c) { return tve_stop(c); }, -1, false, {}},
      {"tve_set_ctrl_bit5", [](uint32_t c) { return tve_set_ctrl_bit5(c, 1); }, -1, false, {1}},
      {"tve_set_format", [](uint32_t c) { return tve_set_format(c, 2); }, -1, false, {2}},
      {"tve_setup_ntsc", [](uint32_t c) { return tve_setup_ntsc(c, 3, 4); }, -1, false, {3, 4}},
      {"tve_setup_pal", [](uint32_t c) { return tve_setup_pal(c, 5, 6); }, -1, false, {5, 6}},
      {"hdmi_call_spare0", [](uint32_t c) { return hdmi_call_spare0(c, 1, 2, 3, 4); }, -1, true, {1, 2, 3, 4}},
      {"hdmi_call_set_mode", [](uint32_t c) { return hdmi_call_set_mode(c, 3, 1); }, -1, true, {3, 1}},
      {"hdmi_set_audio", [](uint32_t c) { return hdmi_set_audio(c, 4, 5); }, -1, false, {4, 5}},
      {"hdmi_stop", [](uint32_t c) { return hdmi_stop(c); }, -1, false, {}},
      {"hdmi_test_pattern", [](uint32_t c) { return hdmi_test_pattern(c, 6); }, -1, false, {6}},
      {"hdmi_set_format", [](uint32_t c) { return hdmi_set_format(c, 7); }, -1, false, {7}},
      {"hdmi_check", [](uint32_t c) { return hdmi_check(c, 1, 2, 3); }, -1, true, {1, 2, 3}},
      {"hdmi_read_edid", [](uint32_t c) { return hdmi_read_edid(c, 1, 64, nullptr); }, -1, true, {1, 64}},
      {"hdmi_set_csc", [](uint32_t c) { return hdmi_set_csc(c, 1, 2, 3); }, 0xffff, true, {1, 2, 3}},
      {"hdmi_call_spare10",
       [](uint32_t c) { return hdmi_call_spare10(c, 1, 0x2345, REST); },
       -1,
       false,
       {1, 0x2345, 77}},
      {"hdmi_call_spare11", [](uint32_t c) { return hdmi_call_spare11(c, 1, 2, 3); }, -1, false, {1, 2, 3}},
      {"hdmi_is_connected", [](uint32_t c) { return hdmi_is_connected(c, 1, 2, 3); }, -1, true, {1, 2, 3}},
      {"hdmi_get_3d_caps", [](uint32_t c) { return hdmi_get_3d_caps(c, 3, 1); }, 0, true, {3, 1}},
      {"vout_dev3_call_spare0", [](uint32_t c) { return vout_dev3_call_spare0(c, 1, 2); }, -1, false, {1, 2}},
      {"vout_dev3_set_mode", [](uint32_t c) { return vout_dev3_set_mode(c, 1, 2, 3); }, -1, true, {1, 2, 3}},
      {"vout_dev3_call_spare2", [](uint32_t c) { return vout_dev3_call_spare2(c, 4); }, -1, false, {4}},
      {"vout_dev3_call_spare3", [](uint32_t c) { return vout_dev3_call_spare3(c, 5); }, -1, false, {5}},
      {"vout_dev3_stop", [](uint32_t c) { return vout_dev3_stop(c); }, -1, false, {}},
      {"vout_dev3_call_spare5", [](uint32_t c) { return vout_dev3_call_spare5(c, 6); }, -1, false, {6}},
      {"vout_dev3_set_format", [](uint32_t c) { return vout_dev3_set_format(c, 7); }, -1, false, {7}},
      {"vout_dev3_call_spare7", [](uint32_t c) { return vout_dev3_call_spare7(c, 1, 2, 3); }, -1, false, {1, 2, 3}},
      {"vout_dev3_call_spare8", [](uint32_t c) { return vout_dev3_call_spare8(c, 4, 5, 6); }, -1, false, {4, 5, 6}},
      {"vout_dev3_call_spare9", [](uint32_t c) { return vout_dev3_call_spare9(c, 8); }, -1, false, {8}},
      {"vout_dev3_call_spare10", [](uint32_t c) { return vout_dev3_call_spare10(c, 9); }, -1, false, {9}},
  };
}

// Needs the slots of all four output classes to be empty when it starts. The next test registers
// records on channel 0 and leaves them there, so the two depend on running in this order or in
// separate processes.
TEST(VoutRegistries, EveryWrapperOnAnEmptySlotAnswersItsClassAbsentValueAndCallsNothing) {
  for (const wrapper_case& c : output_cases()) {
    g_calls.clear();
    EXPECT_EQ(c.call(0), c.absent) << c.what;
    EXPECT_EQ(c.call(1), c.absent) << c.what << " on channel 1";
    // Channels 0 and 1 exist, so 7 checks the range test: an index past the slots must answer like
    // an empty slot and not read beyond them.
    EXPECT_EQ(c.call(7), c.absent) << c.what << " on a channel that does not exist";
    EXPECT_TRUE(g_calls.empty()) << c.what;
  }
}

TEST(VoutRegistries, WrappersCallTheStoredCopyWithTheCallersArgumentsAndKeepOrDropTheResult) {
  // Each record is built on a stack frame that is gone by the time the wrappers run.
  [] {
    vout_lcd_dev lcd = make_lcd("panel");
    vout_tve_dev tve = make_tve("encoder");
    vout_hdmi_dev hdmi = make_hdmi("hdmi");
    vout_dev3 d3 = make_dev3("fourth");
    // A failing ASSERT inside this lambda returns from the lambda alone. The loop below would
    // still run, and then report the wrappers of the missing class as well.
    ASSERT_EQ(lcd_register(0, &lcd), 0);
    ASSERT_EQ(tve_register(0, &tve), 0);
    ASSERT_EQ(hdmi_register(0, &hdmi), 0);
    ASSERT_EQ(vout_dev3_register(0, &d3), 0);
    // Clearing the originals makes a registry that kept the caller's pointer fail reliably: its
    // operations would be null and its name empty, where an abandoned stack frame might still hold
    // the old bytes.
    memset(&lcd, 0, sizeof lcd);
    memset(&tve, 0, sizeof tve);
    memset(&hdmi, 0, sizeof hdmi);
    memset(&d3, 0, sizeof d3);
  }();
  for (const wrapper_case& c : output_cases()) {
    g_calls.clear();
    // For example lcd_set_mode must answer 42, while lcd_stop must answer 0 although its operation
    // returned 42 too.
    EXPECT_EQ(c.call(0), c.keeps ? OP_RESULT : 0) << c.what;
    // An ASSERT, since the next lines index the first entry.
    ASSERT_EQ(g_calls.size(), 1u) << c.what;
    EXPECT_EQ(g_calls[0].args, c.args) << c.what;
    EXPECT_FALSE(g_calls[0].name.empty()) << c.what << ": the operation got the stored record";
    // Channel 1 has nothing registered: still absent.
    EXPECT_EQ(c.call(1), c.absent) << c.what;
  }
  // The list was last cleared at the start of the final row, so the single entry is that row's
  // call on channel 0; its call on the empty channel 1 added nothing.
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(hdmi_get_dev(0)->set_mode != nullptr, true);
  // Channel 2 is the first index past the end.
  EXPECT_EQ(hdmi_get_dev(2), nullptr);
}

TEST(VoutRegistries, ANullRecordIsRefusedAndLeavesTheSlotAndClearEmptiesIt) {
  vout_lcd_dev lcd = make_lcd("panel");
  ASSERT_EQ(lcd_register(0, &lcd), 0);
  // Refusing null must not disturb the record already stored; the lcd_set_mode call below still
  // reaches it and gets 42.
  EXPECT_EQ(lcd_register(0, nullptr), -1);
  EXPECT_EQ(lcd_register(2, &lcd), -1);
  EXPECT_EQ(lcd_set_mode(0, 1, 2), OP_RESULT);
  EXPECT_EQ(lcd_clear(0), 0);
  // After the clear the same call is back to the absent answer, so the slot was emptied and not
  // just marked.
  EXPECT_EQ(lcd_set_mode(0, 1, 2), -1);
  EXPECT_EQ(tve_register(1, nullptr), -1);
  EXPECT_EQ(hdmi_register(0, nullptr), -1);
  EXPECT_EQ(vout_dev3_register(0, nullptr), -1);
}

TEST(VoutRegistries, TheDecoderRecordTakesOnlyTheCallersArgumentsAndItsLockStatusIsAbsentAs0x80) {
  // This first group needs an empty decoder slot. There is one decoder record and no channel
  // argument, and the null pointers passed here do not matter because no operation is there to
  // receive them.
  EXPECT_EQ(vin_dec_get_lock_status(), 0x80);
  EXPECT_EQ(vin_dec_init_device(), -1);
  EXPECT_EQ(vin_dec_set_mode(nullptr, 1), -1);
  EXPECT_EQ(vin_dec_get_mode_table(nullptr), -1);
  EXPECT_EQ(vin_dec_detect_standard(nullptr), -1);
  EXPECT_EQ(vin_dec_query(), -1);
  EXPECT_EQ(vin_dec_register(nullptr), -1);

  // Static so that the captureless lambda below can reach it. Pointer and number are both stored
  // as uintptr_t, which keeps their order checkable in one vector.
  static std::vector<uintptr_t> seen;
  // Value-initialised, so the operations the test does not assign stay null. A registered record
  // with a null operation must answer like an empty slot, which the query call below checks.
  vin_dec_dev d{};
  strcpy(d.name, "ADV7403");
  // Unlike the output classes, the decoder operations are not handed their record.
  d.init = [] { return 3; };
  d.set_mode = [](const void* m, uint32_t p) {
    seen.push_back(reinterpret_cast<uintptr_t>(m));
    seen.push_back(p);
    return 4;
  };
  d.get_mode_table = [](void* b) {
    memset(b, 0xab, 640);
    return 9;   // dropped: the wrapper answers 0
  };
  d.get_lock_status = [] { return 1; };
  ASSERT_EQ(vin_dec_register(&d), 0);
  EXPECT_EQ(vin_dec_init_device(), 3);
  int mode_record = 0;
  EXPECT_EQ(vin_dec_set_mode(&mode_record, 17), 4);
  EXPECT_EQ(seen, (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(&mode_record), 17}));
  // Must hold the full 640 bytes the fake operation fills; the check of the last byte shows that
  // the caller's own buffer was passed through.
  uint8_t table[640] = {};
  EXPECT_EQ(vin_dec_get_mode_table(table), 0);
  EXPECT_EQ(table[639], 0xab);
  EXPECT_EQ(vin_dec_get_lock_status(), 1);
  EXPECT_EQ(vin_dec_query(), -1);   // the slot it left empty
  EXPECT_EQ(vin_dec_clear(), 0);
  EXPECT_EQ(vin_dec_get_lock_status(), 0x80);
}

// Each callback stores its argument plus one, so a call with 0 can be told from an entry that was
// never written.
int g_hotplug_seen[4];
void cb0(int c) { g_hotplug_seen[0] = c + 1; }
void cb1(int c) { g_hotplug_seen[1] = c + 1; }
void cb2(int c) { g_hotplug_seen[2] = c + 1; }
void cb3(int c) { g_hotplug_seen[3] = c + 1; }
void cb4(int c) { (void)c; }

TEST(VoutRegistries, HotPlugCallbacksFillTheFirstFreeOfFourEntriesAndAFifthIsRefused) {
  vout_hdmi_dev h = make_hdmi("hdmi");
  // The registered copy keeps a pointer to this array, so the array has to outlive the
  // hdmi_get_status calls. The last of the five words is checked to show that the whole block is
  // copied.
  uint32_t status[5] = {1, 2, 3, 4, 5};
  uint32_t out[5] = {};
  EXPECT_EQ(hdmi_get_status(0, out), -1);   // nothing registered
  h.status = status;
  ASSERT_EQ(hdmi_register(0, &h), 0);
  EXPECT_EQ(hdmi_get_status(0, out), 0);
  EXPECT_EQ(out[4], 5u);
  for (hdmi_hotplug_fn f : {cb0, cb1, cb2, cb3}) EXPECT_EQ(hdmi_add_hotplug_cb(0, f), 0);
  EXPECT_EQ(hdmi_add_hotplug_cb(0, cb4), -1);
  // Points at the stored record itself, so the adds and removes below show through it without
  // fetching it again.
  const vout_hdmi_dev* d = hdmi_get_dev(0);
  EXPECT_EQ(d->hotplug_cb[3], cb3);
  EXPECT_EQ(hdmi_remove_hotplug_cb(0, cb1), 0);
  // Removing leaves a hole and does not move the later entries down. The hole at index 1 is then
  // the first free entry, which is why cb4, refused while all four were taken, lands there.
  EXPECT_EQ(d->hotplug_cb[1], nullptr);
  EXPECT_EQ(hdmi_remove_hotplug_cb(0, cb4), 0);   // not there: nothing changes
  EXPECT_EQ(d->hotplug_cb[0], cb0);
  EXPECT_EQ(hdmi_add_hotplug_cb(0, cb4), 0);
  EXPECT_EQ(d->hotplug_cb[1], cb4);
  EXPECT_EQ(d->reserved, 0u);
}

}   // namespace
