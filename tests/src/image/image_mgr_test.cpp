// The image pipeline's request interface on the running middleware: every command word reaches its
// operation or the unknown-command line, and what a posting word puts in the Image Manager's queue
// (code, values, the bytes of its blocks) is read while a test holds the Image Manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "drv_harness.h"
#include "format/fmt_test_util.h"
#include "io.h"
#include "src/image/aaa/aaa.h"
#include "src/image/aaa/aaa_link.h"
#include "src/image/img_mgr.h"
#include "src/image/img_requests.h"
#include "src/image/img_snapshot.h"
#include "src/image/img_frame.h"
#include "src/image/img_iq_tables.h"
#include "src/image/img_kernel.h"
#include "src/image/img_sensor.h"
#include "src/image/img_sensor_cal.h"
#include "src/image/img_shading.h"
#include "src/image/img_still_seq.h"
#include "src/image/img_tuning.h"
#include "src/image/img_dzoom.h"
#include "src/image/img_vin.h"
#include "src/drivers/vin/ov5653.h"
#include "src/drivers/vin/vin.h"
#include "src/dsp/dsp_core.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/recorder/rec_preview.h"
#include "src/shell/quvsh.h"
#include "src/system/mqueue.h"
#include "src/system/tskstat.h"

namespace {

// One request as the Image Manager would take it: blocks are read out as bytes.
struct request {
  // For an argument that carries a block, `drain` puts 0 here instead of the block's address,
  // because the address depends on where the pool placed the block. A block in p1 is therefore
  // expected as `{0x04, 0, 0, b8, {}}`.
  uint32_t code, p1, p2;
  // Empty unless the request's form names a block for that argument. The length comes from the
  // form, so it can be more than the sender filled in.
  std::vector<uint8_t> block1, block2;
  // Memberwise, so two requests are equal when code, both values and both blocks agree; vectors of
  // different length are unequal, which makes a block of the wrong size fail too.
  bool operator==(const request&) const = default;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of `request`.
// `std::hex` affects the three words streamed here; the blocks are formatted into strings of their
// own first.
void PrintTo(const request& r, std::ostream* os) {
  *os << std::hex << "{0x" << r.code << ", " << r.p1 << ", " << r.p2 << ", " << ::testing::PrintToString(r.block1)
      << ", " << ::testing::PrintToString(r.block2) << "}";
}

// Copies the bytes out, so the result stays valid after the block has gone back to the pool.
// `addr` is the address as the message carries it, which `dram_ptr` turns into a host pointer.
std::vector<uint8_t> bytes_at(uint32_t addr, uint32_t n) {
  auto* p = static_cast<const uint8_t*>(dram_ptr(addr));
  return {p, p + n};
}

// Takes what waits in the queue (the Image Manager held) and hands each request to the dispatch, which
// gives its blocks back to the pool.
std::vector<request> drain() {
  // Runs in the calling task and leaves the queue empty, in the order the requests were posted. A
  // negative receive result ends the loop, so with nothing posted the returned list is empty,
  // which is what the refused cases expect.
  std::vector<request> out;
  uint32_t code, p1, p2;
  while (prcv_mqueue(img_mgr_ids.queue, &code, &p1, &p2) >= 0) {
    // Starts with the raw words. A code that has no form keeps them as they came.
    request r{code, p1, p2, {}, {}};
    if (const img_req_form* f = img_req_form_of(code)) {
      if (f->p1 == IMG_ARG_BLOCK) {
        // Has to happen before the dispatch below: once that has returned the block to the pool,
        // its bytes may belong to someone else.
        r.block1 = bytes_at(p1, f->size1);
        r.p1 = 0;
      }
      if (f->p2 == IMG_ARG_BLOCK) {
        r.block2 = bytes_at(p2, f->size2);
        r.p2 = 0;
      }
    }
    out.push_back(r);
    // Takes the original p1 and p2, not the zeroed ones in `r`, because the handler needs the real
    // block address. The operation really runs here, so later read-outs in the same test see its
    // effect.
    img_mgr_dispatch(code, p1, p2);
  }
  return out;
}

// Bytes from `from` upward, cut to 8 bits: `counting(17, 100)` gives 100 to 116, and in a
// 0x604-byte curve element 255 wraps to 0. Neighbouring bytes differ, so a block copied from a
// shifted position shows up in the comparison.
std::vector<uint8_t> counting(uint32_t n, uint8_t from = 1) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(from + i);
  return v;
}
// The request interface takes addresses as plain words. The word points into the vector's own
// storage, so the vector must outlive the call and must not be resized in between.
uintptr_t addr(const std::vector<uint8_t>& v) { return reinterpret_cast<uintptr_t>(v.data()); }
// The same for arrays of any element type; the tests pass records of 8, 16 and 32-bit values
// through it.
template <typename T, size_t N>
uintptr_t addr(const std::array<T, N>& v) {
  return reinterpret_cast<uintptr_t>(v.data());
}

// One call of `mw_sensorimg_func` with what it must return and what must then stand in the queue.
// Both are compared, because a word can answer 0 without posting anything.
struct word_case {
  const char* name;
  mw_cmd_t cmd;
  // Pointer-sized, since the same two arguments carry either a value or a host address, depending
  // on the word. Negative values go in by a cast and arrive as their two's complement.
  uintptr_t a, b;
  int32_t result;
  // An empty list demands that nothing was posted; it does not mean "not checked".
  std::vector<request> posted;
};

// Connects the image module to the middleware for the length of one test. The bodies run inside
// `fmt_run`, after `SetUp` has made that link.
class ImageManager : public ::testing::Test {
 protected:
  void SetUp() override { img_link_middleware(); }
  // Empties the link again, so that a test which runs later without this fixture does not find the
  // image module attached.
  void TearDown() override { mw_image_link = {}; }
};

// Runs a table of command words in one session with the Image Manager suspended, compares each
// answer and the requests it left, then uses the printed lines to tell a refused word from an
// unknown one.
TEST_F(ImageManager, EveryWordReachesItsOperationOrTheUnknownLine) {
  // `b24` counts from 1 and `b17` from 100, so the two tables of the two-block request cannot be
  // swapped without the comparison failing.
  const std::vector<uint8_t> b8 = counting(8), b24 = counting(24), b17 = counting(17, 100), b10 = counting(10);
  std::vector<uint8_t> lens12 = b10;
  lens12.resize(12);   // ten bytes given, the block's last two cleared
  // The 0x77 bytes after the first are bait: the request must carry 5A 00 00 00, so copying more
  // than one byte from the caller would show.
  const std::vector<uint8_t> spare = {0x5A, 0x77, 0x77, 0x77};
  // Real buffers for the words that write through their address; the statistics one has the full
  // size of the record that is fetched.
  std::vector<uint8_t> out24(24), stats(sizeof(img_aaa_stat_buf_t));   // written by the read-outs
  std::vector<uint8_t> spare4 = {0x5A, 0, 0, 0};
  // Columns are name, word, two arguments, answer, posted requests. The AE offset is posted plus
  // 4: -4 gives 0, 4 gives 8, and 5 is refused. Narrowing happens before posting: 0x1FFFF cut to
  // 16 bits is 0xFFFF, which as a signed value is -1 and is posted as 0xFFFFFFFF, while the
  // unsigned contrast 0x12345 becomes 0x2345.
  const std::vector<word_case> cases = {
      {"AE off at -4 carries 0", 0xB600085C, static_cast<uintptr_t>(-4), 0, 0, {{0x39, 0, 0, {}, {}}}},
      {"AE off at 4 carries 8", 0xB600085C, 4, 0, 0, {{0x39, 8, 0, {}, {}}}},
      {"AE off at 5 is refused", 0xB600085C, 5, 0, -1, {}},
      {"brightness is cut to s16", 0xB600082F, 0x1FFFF, 0, 0, {{0x0D, 0xFFFFFFFF, 0, {}, {}}}},
      {"contrast is cut to u16", 0xB6000830, 0x12345, 0, 0, {{0x0E, 0x2345, 0, {}, {}}}},
      {"sensor power is cut to a byte", 0xB6000810, 0x101, 0, 0, {{0x03, 1, 0, {}, {}}}},
      {"mode and still flags as values", 0xB6000850, 0x104, 0x12345, 0, {{0x18, 4, 0x2345, {}, {}}}},
      {"slow shutter: mode and rate bytes", 0xB60008B0, 0x102, 0x11E, 0, {{0x43, 2, 0x1E, {}, {}}}},
      {"colour temperature shift, 32 bits", 0xB600086B, 0xDEADBEEF, 0, 0, {{0x28, 0xDEADBEEF, 0, {}, {}}}},
      {"black level: a block in p1", 0xB6000824, addr(b8), 0, 0, {{0x04, 0, 0, b8, {}}}},
      {"lens shading record: mode, block in p2", 0xB6000829, 0x102, addr(b24), 0, {{0x06, 2, 0, {}, b24}}},
      {"lens shading tables: two blocks", 0xB600084A, addr(b24), addr(b17), 0, {{0x56, 0, 0, b24, b17}}},
      {"lens init: ten bytes in twelve", 0xB6000890, addr(b10), 0, 0, {{0x2C, 0, 0, lens12, {}}}},
      {"spare byte: one byte in four", 0xB6000855, addr(spare), 0, 0, {{0x1A, 0, 0, spare4, {}}}},
      {"a block from nowhere is refused", 0xB6000824, 0, 0, -1, {}},
      {"zoom stop carries nothing", 0xB6000897, 7, 9, 0, {{0x2F, 0, 0, {}, {}}}},
      {"the last word of the range", 0xB60008A1, 2, 0, 0, {{0x35, 2, 0, {}, {}}}},
      {"any code by 0xB60008E0", 0xB60008E0, 0x20, 7, 0, {{0x20, 7, 0, {}, {}}}},
      {"0xB60008E0 refuses a block code", 0xB60008E0, 0x04, 0x1234, -1, {}},
      {"0xB60008E0 refuses the exposure record", 0xB60008E0, 0x32, 0x1234, -1, {}},
      {"0xB600089F does nothing", 0xB600089F, 0, 0, -1, {}},
      {"the sensor driver's query answers 0", 0xB60008B3, 1, 0, 0, {}},
      {"the 3A window record of the still", 0xB6000844, 4, addr(out24), 0, {}},
      {"the 3A window record into nowhere", 0xB6000844, 4, 0, -1, {}},
      {"a bad-pixel map's address", 0xB6000826, 1, addr(out24), 0, {}},
      {"a bad-pixel map's address into nowhere", 0xB6000826, 1, 0, -1, {}},
      {"the statistics fetch (none delivered yet)", 0xB6000853, addr(stats), 0, 0, {}},
      {"the statistics fetch into nowhere", 0xB6000853, 0, 0, -1, {}},
      {"0xB6000811 has no handler", 0xB6000811, 0, 0, -1, {}},
      {"0xB60008A8 has no handler", 0xB60008A8, 0, 0, -1, {}},
      {"0xB60008BA has no handler", 0xB60008BA, 0, 0, -1, {}},
      {"the registry's status", 0xB6000806, 0, 0, -1, {}},
      {"a table load from nowhere does nothing", 0xB6000820, 0, 0, 0, {}},
      {"the still filter table likewise", 0xB6000823, 0, 0, 0, {}},
      {"0xB600085A has no request to take its block", 0xB600085A, 1, addr(b24), -1, {}},
      {"a sensor auxiliary value into nowhere", 0xB600085E, 3, 0, -1, {}},
      {"the AE index and its value into nowhere", 0xB6000860, 0, 0, -1, {}},
      {"the colour adjustment into nowhere", 0xB6000845, 0, 0, -1, {}},
      {"the histograms from no record", 0xB6000877, 0, 0, -1, {}},
      {"the lens shading switched on", 0xB60008B5, 1, 0, 0, {}},
      {"the fixed lens has no zoom to position", 0xB60008A7, 300, 0, 0, {}},
      {"the kernel's start", 0xB6000900, 0, 0, 0, {}},
      {"the still pictures' EXIF records forgotten", 0xB6000903, 0, 0, 0, {}},
      {"the stabilisation switch with no recorder in preview", 0xB60008D1, 1, 0, -1, {}},
  };
  // Failures are collected rather than asserted inside the body. A fatal assertion there would
  // return from the lambda before `rsm_tsk`, leaving the Image Manager suspended, and the
  // remaining cases would not run.
  std::vector<std::string> wrong;
  // Starts at 0, so the 4 expected later must have been written by the read-back word.
  uint32_t param = 0;
  int unknown = 0;
  ASSERT_TRUE(fmt_run([&] {
    // Holds the task that normally empties the queue. Without this it could take a request before
    // `drain` reads it, and the case would appear to have posted nothing.
    sus_tsk(img_mgr_state.task);
    for (const word_case& c : cases) {
      int32_t r = mw_sensorimg_func(c.cmd, c.a, c.b);
      // Emptying the queue after each call ties the requests to this case and gives their blocks
      // back, so that the next case finds room in the pool.
      std::vector<request> got = drain();
      if (r != c.result || got != c.posted)
        wrong.push_back(std::string(c.name) + ": " + std::to_string(r) + " " + ::testing::PrintToString(got));
    }
    // Writes 2, which is below the lower limit, and reads the word back with the next call; the
    // check after the run expects 4.
    mw_sensorimg_func(0xB600084D, 2, 0);
    mw_sensorimg_func(0xB600084E, reinterpret_cast<uintptr_t>(&param), 0);
    rsm_tsk(img_mgr_state.task);
  }));
  // On failure prints each wrong case with the answer it got and the requests that were really in
  // the queue.
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_EQ(param, 4u) << "the 3A parameter word is never below 4";
  // All three words answer -1, but so do refused ones, so the printed line is what identifies a
  // word without a handler. One line for each of the three adds up to 3.
  for (const char* w : {"B6000811", "B60008A8", "B60008BA"})
    unknown += drv_count_printed(std::string("QUVO_SENSOR_IMG: unknown command ") + w);
  EXPECT_EQ(unknown, 3);
  // The counterpart: these words have a handler, and the missing line proves they reached it. That
  // matters most for those answering -1, where the result looks the same as for an unknown word.
  for (const char* w : {"B600085A", "B600085E", "B6000860", "B6000845", "B6000877", "B60008B5", "B60008A7", "B6000900",
                        "B6000903", "B60008D1"})
    EXPECT_FALSE(drv_printed(std::string("QUVO_SENSOR_IMG: unknown command ") + w)) << w;
  EXPECT_TRUE(drv_printed("QUVO_SENSOR_IMG didn't implement status()"));
}

// Set to 0 by the test just before it registers the hook, so the count covers that registration
// alone.
int g_hook_calls;
// Returns the new count, which is 1 on the first call. The test still expects 0 from the command
// word, so the hook's own result is not what the caller gets.
int count_hook(uint32_t, uint32_t) { return ++g_hook_calls; }
uint8_t g_gain_written;
// Stands in for the sensor's gain writer. The comma expression stores the index cut to a byte and
// then yields 0 as the result.
int note_gain(int index) { return g_gain_written = static_cast<uint8_t>(index), 0; }

// The records behind the read-outs and the small setters: what one word stores the other gives back;
// the histograms merged as asked; the AF table's windows averaged over their tiles; the gain by its
// table index into the sensor and all three exposure records; the still's summary from the 3A's result;
// the 3A's command hook and the library's words.
TEST_F(ImageManager, TheKernelsRecordsComeBackThroughTheirWords) {
  // The outputs start with values that differ from the expected ones, so a read-out that writes
  // nothing fails its check.
  std::array<uint8_t, 8> adjust{};
  std::array<uint8_t, 6> burst{};
  uint32_t flash_offset = 0, flip = 0, raw_addr = 1, hist_count = 0, colour_count = 0;
  int16_t source_word = 0;
  // Two bytes longer than the 402 the word clears. The whole array is set to 0xAA first, and byte
  // 402 must still hold that afterwards.
  std::array<uint8_t, 404> spare{};
  std::array<uint32_t, 16> luma{}, red{}, green{}, blue{}, windows{};
  std::array<uint8_t, IMG_GAIN_AREA_BYTES> area{};
  img_still_summary_t summary{}, want_summary{};
  // Each starts at something other than the expected answer: `past_table` goes from 0 to -1,
  // `hook_word` from -1 to 0.
  int32_t summary_bad = 0, past_table = 0, second_register = 0, hook_word = -1;
  // A pattern that must survive, since the read-out of a sensor value that does not exist may not
  // touch the caller's word.
  uint16_t aux = 0x5a5a;
  uint8_t ae_index = 0;
  // Copies taken during the session, because the test puts the gain table back and goes on
  // changing the kernel's records before anything is checked.
  img_exposure_rec exposures[3]{};
  uint16_t dgain_after = 0;
  aaa_outside_t outside{};
  ASSERT_TRUE(fmt_run([&] {
    sus_tsk(img_mgr_state.task);
    // Signed 16-bit values that are read back as eight bytes, low byte first: -3 is 0xFFFD and
    // returns as FD FF.
    const std::array<int16_t, 4> adjust_in = {5, 70, 80, -3};
    mw_sensorimg_func(0xB600082E, reinterpret_cast<uintptr_t>(adjust_in.data()), 0);
    // Signed bytes that are read back unsigned: -16 returns as 0xF0.
    const std::array<int8_t, 6> burst_in = {3, 16, -16, 0, 0, 0};
    mw_sensorimg_func(0xB6000847, reinterpret_cast<uintptr_t>(burst_in.data()), 0);
    // The Image Manager is held, so this is what carries out whatever the two setters posted. It
    // has to come before the read-outs that follow, or they would still give the earlier contents.
    drain();
    mw_sensorimg_func(0xB6000845, addr(adjust), 0);
    mw_sensorimg_func(0xB6000848, addr(burst), 0);
    // From here on the setters are read back without a `drain` in between: their store happens in
    // the call itself, not in the Image Manager.
    mw_sensorimg_func(0xB600088E, 77, 0);
    mw_sensorimg_func(0xB600088D, reinterpret_cast<uintptr_t>(&flash_offset), 0);
    // The argument is a pointer-sized word, but the value is kept as a signed 16-bit one and must
    // come back as -5.
    mw_sensorimg_func(0xB60008AB, static_cast<uintptr_t>(-5), 0);
    mw_sensorimg_func(0xB60008AC, reinterpret_cast<uintptr_t>(&source_word), 0);
    mw_sensorimg_func(0xB60008B9, 2, 0);
    img_get_flip(&flip);
    // A nonzero background makes the cleared stretch and its end visible.
    spare.fill(0xAA);
    mw_sensorimg_func(0xB600088B, addr(spare), 0);
    mw_sensorimg_func(0xB600088C, reinterpret_cast<uintptr_t>(&raw_addr), 0);
    mw_sensorimg_func(0xB600085E, 7, reinterpret_cast<uintptr_t>(&aux));
    // Planted for whatever mode the kernel is in at this point. The word hands it out as a byte,
    // so 0x1234 arrives as 0x34.
    img_aaa.ev_word[img_kernel_state.mode] = 0x1234;
    uint16_t aux2 = 0;
    mw_sensorimg_func(0xB6000860, reinterpret_cast<uintptr_t>(&ae_index), reinterpret_cast<uintptr_t>(&aux2));

    // The 3A library's configuration word, its command and its call.
    const uint32_t before = aaa_outside.commands;
    // The three calls leave different traces: this one the configuration word, the next the last
    // command, the third the last call's two arguments.
    mw_sensorimg_func(0xB600085B, 0x1234, 0);
    mw_sensorimg_func(0xB6001601, 9, 0);
    mw_sensorimg_func(0xB60008AD, 3, 4);
    // Copied at once, so that later calls into the library cannot change what is checked.
    outside = aaa_outside;
    // Turns the running counter into a difference, so commands issued before this test do not
    // matter. The three words together raise it by 2.
    outside.commands -= before;

    // Histogram h's bin i holds 100 h + i.
    for (uint32_t h = 0; h < 4; h++)
      for (uint32_t i = 0; i < 64; i++) {
        // Makes each bin's value tell its histogram and position, so a wrong histogram or a
        // shifted bin gives a different sum.
        const uint32_t v = 100 * h + i;
        // A histogram is 64 bins of 4 bytes, so histogram h starts 256 h bytes into the area.
        // `memcpy` places the value into what is a plain byte buffer.
        memcpy(img_aaa_stats.bytes + IMG_AAA_HIST_OFFSET + 256 * h + 4 * i, &v, 4);
      }
    // The record is the number of bins to merge, where to put the count, and the output. Merging 4
    // of 64 leaves 16 sums; the second one is bins 4 to 7, 4 + 5 + 6 + 7 = 22, which equals 16 j +
    // 6 for j = 1.
    const uintptr_t luma_rec[3] = {4, reinterpret_cast<uintptr_t>(&hist_count), addr(luma)};
    mw_sensorimg_func(0xB6000877, reinterpret_cast<uintptr_t>(luma_rec), 0);
    // Merging all 64 bins leaves one sum per colour. Red is histogram 1: 64 x 100 + (0 + 1 + ... +
    // 63) = 6400 + 2016. Green and blue are histograms 2 and 3, with 12800 and 19200 in place of
    // 6400.
    const uintptr_t colour_rec[5] = {64, reinterpret_cast<uintptr_t>(&colour_count), addr(red), addr(green),
                                     addr(blue)};
    mw_sensorimg_func(0xB6000878, reinterpret_cast<uintptr_t>(colour_rec), 0);

    // AF tiles 0 and 1 in window 0, tile 1 also in window 3; their focus values 100 and 300.
    memset(img_aaa.af_table, 0, sizeof img_aaa.af_table);
    // The entry is a mask in which bit w puts the tile into window w: 0x01 is window 0 alone, 0x09
    // is windows 0 and 3.
    img_aaa.af_table[2] = 0x01;
    img_aaa.af_table[4] = 0x09;
    const uint16_t fv[2] = {100, 300};
    // Each tile's statistics take 8 bytes, with the focus value as 16 bits at offset 4.
    for (int t = 0; t < 2; t++) memcpy(img_aaa_stats.bytes + IMG_AAA_AF_OFFSET + 8 * t + 4, &fv[t], 2);
    // Window 0 averages both tiles, (100 + 300) / 2 = 200, and window 3 has tile 1 alone, 300. The
    // other 14 have no tile and must give 0 rather than divide by a count of zero.
    mw_sensorimg_func(0xB600087E, addr(windows), 0);

    // The gain table of three entries.
    static const uint16_t agc[3] = {10, 20, 30}, dgain[3] = {1024, 1100, 1200};
    // The table is shared by the whole program, so it is saved here and put back once the gain
    // checks are done.
    const img_gain_table_t saved_table = img_gain_table;
    img_set_gain_tables(agc, dgain, 3);
    // Diverts the gain write into `g_gain_written`, so the test can see which value would have
    // gone to the sensor.
    img_exposure_io.gain = note_gain;
    // Index 2 is the last of the three entries: gain 30 and digital gain 1200 are then expected in
    // all three exposure records.
    mw_sensorimg_func(0xB6000870, 2, 0);
    for (int e = 0; e < 3; e++) exposures[e] = img_aaa.exposure[e];
    dgain_after = img_aaa.dgain;
    // 3 is the first index outside a table of three entries. The read-out below still shows index
    // 2, so the refused call did not move it.
    past_table = mw_sensorimg_func(0xB6000870, 3, 0);
    // The area begins with the 16-bit table index, followed by `IMG_GAIN_AREA_ENTRIES` gains of 16
    // bits and then the digital gains. The second half therefore starts at byte 2 + 2 x
    // `IMG_GAIN_AREA_ENTRIES`.
    mw_sensorimg_func(0xB6000875, addr(area), 0);
    // Ends the diversion; `note_gain` must not stay in place of the real writer after this block.
    img_exposure_io_default();
    img_gain_table = saved_table;

    // Planted as if the 3A had just finished a still. Of these values the summary is expected to
    // repeat the 33 and the 1, and to turn shutter index 1000 into a fraction of a second.
    img_aaa_result.still_exposure = {5, 1000, 0, 0, 1024, 33, 1, 0};
    img_aaa.wb_still = {1100, 1024, 1300};
    mw_sensorimg_func(0xB6000854, reinterpret_cast<uintptr_t>(&summary), 0);
    uint32_t num = 0, den = 0;
    // The expected fraction comes from the sensor's own conversion, so the check follows the
    // shutter table and does not copy a number out of it.
    sensor_get_shutter_fraction(1000, &num, &den);
    want_summary = {static_cast<uint16_t>(num), static_cast<uint16_t>(den), 33, 0, 1, {1100, 1024, 1300}, 0};
    // No exposure time belongs to a negative index, so the summary must be refused with -1.
    img_aaa_result.still_exposure.shutter_index = -1;
    summary_bad = mw_sensorimg_func(0xB6000854, reinterpret_cast<uintptr_t>(&summary_bad), 0);

    // The 3A's command hook, once a registration gives one.
    img_aaa_callbacks_reset();
    // All hooks start empty and just `command` is filled in, so the registration is tried with the
    // other slots unset.
    img_aaa_callbacks_t hooks{};
    hooks.command = count_hook;
    g_hook_calls = 0;
    // Registration works once after a reset. The same call two lines below must answer -1.
    mw_sensorimg_func(0xB6000856, reinterpret_cast<uintptr_t>(&hooks), 0);
    hook_word = mw_sensorimg_func(0xB6000902, 0, 0);
    second_register = mw_sensorimg_func(0xB6000856, reinterpret_cast<uintptr_t>(&hooks), 0);
    // Drops the test's hook before `aaa_link` runs again, so `count_hook` is no longer registered
    // when the Image Manager resumes.
    img_aaa_callbacks_reset();
    aaa_link();
    rsm_tsk(img_mgr_state.task);
  }));
  EXPECT_EQ(adjust, (std::array<uint8_t, 8>{5, 0, 70, 0, 80, 0, 0xFD, 0xFF}));
  EXPECT_EQ(burst, (std::array<uint8_t, 6>{3, 16, 0xF0, 0, 0, 0}));
  EXPECT_EQ(flash_offset, 77u);
  EXPECT_EQ(source_word, -5);
  EXPECT_EQ(flip, 2u);
  EXPECT_EQ(std::count(spare.begin(), spare.begin() + 402, 0), 402) << "402 bytes read as zeros";
  EXPECT_EQ(spare[402], 0xAA) << "and no more";
  EXPECT_EQ(raw_addr, img_get_raw_buffer_record().a);
  EXPECT_EQ(aux, 0x5a5a) << "the sensor has no auxiliary values: the caller's word stays";
  EXPECT_EQ(ae_index, 0x34) << "the current mode's AE index as a byte";
  EXPECT_EQ(outside.config_word, 0x1234);
  EXPECT_EQ(outside.last_command, 9u);
  EXPECT_EQ(outside.last_call[0], 3u);
  EXPECT_EQ(outside.last_call[1], 4u);
  EXPECT_EQ(outside.commands, 2u);
  EXPECT_EQ(hist_count, 16u);
  for (uint32_t j = 0; j < 16; j++) EXPECT_EQ(luma[j], 4 * 4 * j + 6) << j;   // bins 4j .. 4j+3
  EXPECT_EQ(colour_count, 1u);
  EXPECT_EQ(red[0], 6400u + 2016u);
  EXPECT_EQ(green[0], 12800u + 2016u);
  EXPECT_EQ(blue[0], 19200u + 2016u);
  // The plain mean of the two tiles, not their sum of 400.
  EXPECT_EQ(windows[0], 200u);
  EXPECT_EQ(windows[3], 300u);
  EXPECT_EQ(std::count(windows.begin(), windows.end(), 0u), 14) << "windows without tiles give 0";
  // One gain word has to reach all three records; if one kept its old gain, the exposure taken
  // from it would not match the sensor.
  for (const img_exposure_rec& e : exposures) {
    EXPECT_EQ(e.gain_index, 30);
    EXPECT_EQ(e.dgain, 1200);
  }
  EXPECT_EQ(g_gain_written, 30);
  EXPECT_EQ(dgain_after, 1200);
  EXPECT_EQ(past_table, -1) << "an index past the gain table writes nothing";
  // Used twice, for the first three half-words of the area and then for the first three digital
  // gains. `memcpy` avoids reading a byte array through a wider pointer.
  uint16_t w[3];
  memcpy(w, area.data(), 6);
  EXPECT_EQ(w[0], 2) << "the gain-table index";
  EXPECT_EQ(w[1], 10);
  memcpy(w, area.data() + 2 + 2 * IMG_GAIN_AREA_ENTRIES, 6);
  EXPECT_EQ((std::array<uint16_t, 3>{w[0], w[1], w[2]}), (std::array<uint16_t, 3>{1024, 1100, 1200}));
  EXPECT_EQ(0, memcmp(&summary, &want_summary, sizeof summary));
  // Makes sure the comparison above rests on a real shutter time: with a failed conversion both
  // records could agree on 0 / 0.
  EXPECT_NE(want_summary.time_den, 0);
  EXPECT_EQ(summary_bad, -1) << "a still shutter index the sensor has no time for";
  EXPECT_EQ(hook_word, 0);
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_EQ(second_register, -1);
}

// What the application reads and writes back: the still options (the 3A enables), the AE options, the
// white-balance mode and gains, and the gains measured on the centre tiles, each word's record as the
// application lays it out.
TEST_F(ImageManager, TheApplicationsRecordsReadBackAsWrittenOrClamped) {
  // Read before and after one change, so the test covers the state after start-up as well as the
  // write.
  std::array<uint8_t, 8> enables_before{}, enables_after{};
  std::array<uint8_t, 24> ae{};
  std::array<uint16_t, 3> gains{}, measured{};
  // None of these equals the value expected for it (9, 1, 0 and 2 in this order), so a read-out
  // that stores nothing is noticed.
  uint8_t wb_mode = 0xEE, boost_start = 9, boost_after = 9, style = 9;
  std::vector<uint8_t> aux_out(10, 0);
  // Collects the words that did not refuse a null address, which is the opposite of what the name
  // suggests. It must stay empty.
  std::vector<std::string> refused;
  ASSERT_TRUE(fmt_run([&] {
    sus_tsk(img_mgr_state.task);
    mw_sensorimg_func(0xB6000885, addr(enables_before), 0);
    // Turns the third enable off and leaves the other three on, so the read-back differs from the
    // start-up state in exactly one byte.
    std::array<uint8_t, 8> e = {1, 1, 0, 1, 0, 0, 0, 0};
    mw_sensorimg_func(0xB6000857, addr(e), 0);
    // Carries out the posted request in this task. The read-out on the next line would otherwise
    // still show the old enables.
    drain();
    mw_sensorimg_func(0xB6000885, addr(enables_after), 0);

    // Fetches the current record first. The test overwrites bytes 0 to 19 of the 24, and the last
    // four go back as they were read.
    mw_sensorimg_func(0xB6000859, addr(ae), 0);
    ae[0] = 3, ae[1] = 2, ae[2] = 1, ae[3] = 5;   // exposure mode, anti-flicker, metering, ISO
    // Eight 16-bit values from byte 4 on, several of them outside what the kernel accepts. They
    // come back as 36, 36, 36, 9, 24, 24, 0, 24: 40 is pulled down to 36, the fourth value 5 is
    // raised to 9 and 99 becomes 24, while the 24 and the 0 are kept.
    const uint16_t limits_values[8] = {40, 5, 5, 5, 30, 24, 0, 99};
    memcpy(ae.data() + 4, limits_values, sizeof limits_values);
    mw_sensorimg_func(0xB6000858, addr(ae), 0);
    drain();
    // Clears the caller's copy, so what is checked afterwards was really written by the read-out
    // and is not left over from the input.
    ae.fill(0);
    mw_sensorimg_func(0xB6000859, addr(ae), 0);

    mw_sensorimg_func(0xB6000864, 9, 0);
    const std::array<uint16_t, 3> wb = {1500, 1024, 1800};
    // The gain word takes a selector first and the address second. The matching read-out two calls
    // further down has the same shape, which is why its null check is written separately.
    mw_sensorimg_func(0xB6000866, 1, addr(wb));
    drain();
    mw_sensorimg_func(0xB6000865, reinterpret_cast<uintptr_t>(&wb_mode), 0);
    mw_sensorimg_func(0xB6000867, 0, addr(gains));

    // Two neighbouring tiles in each of two rows that lie 12 tiles apart. With green as 1024 the
    // measured gains are 1024 x 1024 / 512 = 2048 for red and 1024 x 1024 / 2048 = 512 for blue:
    // the darker colour gets the larger gain.
    for (int t : {41, 42, 53, 54}) img_aaa.tile_r[t] = 512, img_aaa.tile_g[t] = 1024, img_aaa.tile_b[t] = 2048;
    mw_sensorimg_func(0xB6000868, addr(measured), 0);
    // These words take their output address as the first argument, and a null one must be answered
    // with -1.
    for (mw_cmd_t w : {0xB6000859u, 0xB6000865u, 0xB6000868u, 0xB6000885u, 0xB600086Eu, 0xB6000881u})
      if (mw_sensorimg_func(w, 0, 0) != -1) refused.push_back(std::to_string(w));
    if (mw_sensorimg_func(0xB6000867, 0, 0) != -1) refused.push_back("0xB6000867");
    // The AE's dark-scene boost-off byte: 1 from the start, set to 0, read back.
    mw_sensorimg_func(0xB6000827, 0, reinterpret_cast<uintptr_t>(&boost_start));
    uint8_t zero = 0;
    // The first argument selects the direction: 0 reads into the address and 1 writes from it, so
    // the same word appears three times here.
    mw_sensorimg_func(0xB6000827, 1, reinterpret_cast<uintptr_t>(&zero));
    mw_sensorimg_func(0xB6000827, 0, reinterpret_cast<uintptr_t>(&boost_after));
    // The aux colour record and the colour style, written and read back.
    const std::vector<uint8_t> aux_in = counting(10, 40);
    mw_sensorimg_func(0xB6000873, addr(aux_in), 0);
    mw_sensorimg_func(0xB6000874, addr(aux_out), 0);
    mw_sensorimg_func(0xB6000889, 2, 0);
    mw_sensorimg_func(0xB600088A, reinterpret_cast<uintptr_t>(&style), 0);
    // The writing word 0xB6000873 is included, because it also has to refuse a null address, here
    // as its source.
    for (mw_cmd_t w : {0xB6000873u, 0xB6000874u, 0xB600088Au})
      if (mw_sensorimg_func(w, 0, 0) != -1) refused.push_back(std::to_string(w));
    rsm_tsk(img_mgr_state.task);
  }));
  EXPECT_EQ(aux_out, counting(10, 40));
  EXPECT_EQ(style, 2);
  EXPECT_EQ(enables_before, (std::array<uint8_t, 8>{1, 1, 1, 1, 0, 0, 0, 0})) << "the build enables the 3A";
  EXPECT_EQ(enables_after, (std::array<uint8_t, 8>{1, 1, 0, 1, 0, 0, 0, 0}));
  // The limits sit at byte 4 of a byte record, so they are copied into 16-bit values before they
  // are compared.
  uint16_t lv[8];
  memcpy(lv, ae.data() + 4, sizeof lv);
  EXPECT_EQ((std::array<uint8_t, 4>{ae[0], ae[1], ae[2], ae[3]}), (std::array<uint8_t, 4>{3, 2, 1, 5}));
  EXPECT_EQ((std::vector<uint16_t>(lv, lv + 8)), (std::vector<uint16_t>{36, 36, 36, 9, 24, 24, 0, 24}));
  EXPECT_EQ(wb_mode, 9);
  EXPECT_EQ(gains, (std::array<uint16_t, 3>{1500, 1024, 1800}));
  EXPECT_EQ(measured, (std::array<uint16_t, 3>{2048, 1024, 512})) << "green as 1024 for the application's words";
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused) << " wrote through a null address";
  EXPECT_EQ(boost_start, 1) << "the dark-scene ramp off from the start";
  EXPECT_EQ(boost_after, 0);
}

// The AF tiles without fitting reach the kernel by their request: the mode's base window kept as
// given; a window of no columns, or of more tiles than the statistics hold, refused and nothing kept.
// (What the DSP and the auto focus take of it: ImageDsp.TheAfTilesWithoutFitting...)
TEST_F(ImageManager, TheAfTilesWithoutFittingAreKeptAsTheModesBaseWindow) {
  // Both start as zeros. The checks look at fields that were sent nonzero, so a window that was
  // not kept is noticed.
  img_aaa_window_rec base_video{}, base_still{};
  int32_t posted = -1;
  ASSERT_TRUE(fmt_run([&] {
    sus_tsk(img_mgr_state.task);
    // 4 columns by 3 rows, 12 tiles, starting at column 10. The start column differs from the 1 of
    // the refused windows, which lets the later check tell whose window was kept.
    const img_aaa_window_rec w = {10, 20, 60, 50, 4, 3, 16383, 0, 7, 12, 0, 0};
    // Sent with 0xFF as the mode and read back below as the base window of mode 0, whereas the
    // still window is sent for mode 2 by number.
    posted = mw_sensorimg_func(0xB600087B, 0xFF, reinterpret_cast<uintptr_t>(&w));
    drain();
    // The first has 0 columns, the second 7 x 6 = 42 tiles. Both go through the queue and the
    // dispatch like the good one, so the refusal is tested whether it falls before posting or in
    // the handler.
    for (img_aaa_window_rec bad : {img_aaa_window_rec{1, 2, 60, 50, 0, 3, 0, 0, 0, 0, 0, 0},
                                   img_aaa_window_rec{1, 2, 60, 50, 7, 6, 0, 0, 0, 0, 0, 0}}) {
      mw_sensorimg_func(0xB600087B, 0xFF, reinterpret_cast<uintptr_t>(&bad));
      drain();
    }
    const img_aaa_window_rec still = {0, 0, 100, 100, 2, 2, 0, 0, 0, 0, 0, 0};
    mw_sensorimg_func(0xB600087B, 2, reinterpret_cast<uintptr_t>(&still));
    drain();
    // Read after all the requests have been carried out, so mode 0's window has outlived both
    // refused ones and the still's.
    img_get_af_base_window(0, &base_video);
    img_get_af_base_window(2, &base_still);
    rsm_tsk(img_mgr_state.task);
  }));
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(base_video.columns, 4);
  EXPECT_EQ(base_video.col_start, 10) << "the refused windows kept nothing";
  EXPECT_EQ(base_still.tile_width, 100) << "the still preview's window kept for its mode";
}

// The source selection brings the sensor up in the source's mode and waits for the Image Manager to
// switch the kernel; the video-input record then tells the source's mode. Before it, and for a
// source the sensor has not, there is nothing to tell.
TEST_F(ImageManager, SelectingASourceBringsItUpAndTheVideoInputRecordTellsIt) {
  img_vin_info_t before{}, after{};
  // Filled with 0xEE so that the zeros checked later must have been written by the status word.
  img_dzoom_status_t zoom{0xEE, 0xEE, 0xEEEE};
  int32_t r_before = 0, r_bad = 0, r_select = -1, r_after = -1, r_zoom = -1, r_zoom_null = 0;
  uint8_t source_after_bad = 0xEE;
  // The Image Manager is not suspended in this test: the source selection waits for it to switch
  // the kernel and could not finish while it was held.
  ASSERT_TRUE(fmt_run([&] {
    r_before = mw_sensorimg_func(0xB6000812, reinterpret_cast<uintptr_t>(&before), 0);
    // The sensor has no source 7. The source is read right afterwards to show that the refusal
    // came before anything was changed.
    r_bad = mw_sensorimg_func(0xB6000849, 7, 0);
    img_get_video_source(&source_after_bad);
    r_select = mw_sensorimg_func(0xB6000849, 4, 0);
    // The same word that answered -1 before the selection, now expected to answer 0 and fill in
    // the record.
    r_after = mw_sensorimg_func(0xB6000812, reinterpret_cast<uintptr_t>(&after), 0);
    r_zoom = mw_sensorimg_func(0xB60008A5, reinterpret_cast<uintptr_t>(&zoom), 0);
    r_zoom_null = mw_sensorimg_func(0xB60008A5, 0, 0);
  }));
  EXPECT_EQ(r_before, -1) << "no source selected yet";
  EXPECT_EQ(r_bad, -1);
  EXPECT_TRUE(drv_printed("select video source error"));
  EXPECT_EQ(source_after_bad, 0) << "a refused source is not posted";
  EXPECT_EQ(r_select, 0);
  EXPECT_TRUE(drv_printed("sensor_init(), mode=2"));
  ASSERT_EQ(r_after, 0);
  // Source 4 is the sensor's 720p30 readout: 1280 x 724 read, 1280 x 720 captured, 16:9.
  const std::vector<unsigned> told = {after.source,     after.out_width, after.out_height, after.win_width,
                                      after.win_height, after.rate_code, after.aspect};
  EXPECT_EQ(told, (std::vector<unsigned>{4, 1280, 724, 1280, 720, 0, 2}));
  EXPECT_EQ(r_zoom, 0);
  EXPECT_EQ(zoom.request_active, 0);
  EXPECT_EQ(zoom.busy, 0) << "no zoom moves: the recorder waits for nothing";
  EXPECT_EQ(zoom.stage1_step, 0);
  EXPECT_EQ(r_zoom_null, -1);
}

// The pool holds one tone curve at a time: a second one while the first waits is refused and nothing
// is posted; once the Image Manager has handled the first, a third is taken.
TEST_F(ImageManager, SecondToneCurveWhileTheFirstWaitsIsRefused) {
  // 0x604 is 1540 bytes: three curves of 256 outputs at 2 bytes each, and 4 bytes more.
  std::vector<uint8_t> curve = counting(0x604);
  // -9 is neither of the two possible answers, so a call that was not reached cannot pass for a
  // result.
  int32_t first = -9, second = -9, third = -9;
  uint32_t waiting = 0;
  ASSERT_TRUE(fmt_run([&] {
    // With the task held, the first curve's block stays taken. This is what makes the second
    // request fail every time, not only when the timing happens to fit.
    sus_tsk(img_mgr_state.task);
    first = mw_sensorimg_func(0xB600082C, 1, addr(curve));
    second = mw_sensorimg_func(0xB600082C, 1, addr(curve));
    // Read before the task resumes, while the first request is still waiting.
    waiting = mqueue_get(img_mgr_ids.queue)->count;
    rsm_tsk(img_mgr_state.task);
    // Gives the resumed Image Manager time to take the request and return its block; the third
    // curve needs that room.
    dly_tsk(10);
    third = mw_sensorimg_func(0xB600082C, 1, addr(curve));
    dly_tsk(10);
  }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(waiting, 1u) << "the refused one posted nothing";
  EXPECT_EQ(third, 0);
  // One line for each of the two curves that were accepted. A lower bound, since other parts of
  // the running system may post a curve as well.
  EXPECT_GE(drv_count_printed("snd_mqueue IMGR_IMG_GAMMA"), 2);
}

// The extensions: without their ids a switch clears its table's first byte and says so; with them the
// switch is that byte and the recorder's preview function of the id on or off. Their functions are
// registered once (a null slot keeps what was there); a call runs the third with the record's words.
std::vector<std::vector<uint32_t>> g_ext_calls;
// Records its five arguments and answers with the first, so the caller chooses the result: a
// record starting with 0 makes the word fail, and one starting with 7 makes it succeed.
int ext_third(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  g_ext_calls.push_back({a, b, c, d, e});
  return static_cast<int>(a);
}
// Offered by the second registration, which must be refused. Were it accepted, it would replace
// `ext_third` and the recorded calls would be missing.
int ext_other(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }

TEST_F(ImageManager, TheExtensionSwitchesTellTheRecorderAndTheirThirdFunctionIsCalled) {
  // What one switch leaves behind: the word's answer, the first byte of tables A and B, and the
  // recorder's enable for preview functions 1 and 2.
  struct seen {
    int result;
    uint8_t a0, b0, on1, on2;
  };
  std::vector<seen> got;
  std::vector<uint8_t> table_a(IMG_EXT_TABLE_BYTES), table_b(IMG_EXT_TABLE_BYTES);
  int reg_first = 9, reg_again = 9, call_zero = 9, call_seven = 9;
  // The list outlives the test body, so a repeated run would otherwise find the calls of the
  // previous one.
  g_ext_calls.clear();
  ASSERT_TRUE(fmt_run([&] {
    // A nonzero fill, so that the cleared first byte in the first step is a visible change.
    const std::vector<uint8_t> fill(IMG_EXT_TABLE_BYTES, 0x77);
    mw_sensorimg_func(0xB60008C7, addr(fill), addr(fill));
    // The Image Manager runs freely here, and the pause lets it finish with the tables before the
    // first switch changes them.
    dly_tsk(10);
    // Throws one switch and reads both tables back through their own word, so every row of `got`
    // is a full picture of the state after that step.
    auto step = [&](mw_cmd_t word, uintptr_t a) {
      const int r = mw_sensorimg_func(word, a, 0);
      mw_sensorimg_func(0xB60008C3, addr(table_a), addr(table_b));
      got.push_back({r, table_a[0], table_b[0], rec_preview_proc.enabled[1], rec_preview_proc.enabled[2]});
    };
    step(0xB60008C2, 5);   // no ids yet
    // Four little-endian 32-bit words: the ids 1 and 2, then two zeros. These ids are the indices
    // into the recorder's enables that `step` looks at.
    const std::vector<uint8_t> ids = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    mw_sensorimg_func(0xB60008C8, addr(ids), 0);
    // Switch 1 stores its argument 3 in table A and turns id 1 on. Id 1 stays on in the remaining
    // rows, so those also show that switch 2 leaves it alone.
    step(0xB60008C1, 3);
    step(0xB60008C2, 1);
    step(0xB60008C2, 0);
    // `third` fills just the last slot, the one the call word uses; `other` fills all three.
    const img_ext_functions_t third = {{nullptr, nullptr, ext_third}}, other = {{ext_other, ext_other, ext_other}};
    reg_first = mw_sensorimg_func(0xB60008C5, reinterpret_cast<uintptr_t>(&third), 0);
    reg_again = mw_sensorimg_func(0xB60008C5, reinterpret_cast<uintptr_t>(&other), 0);
    const uint32_t zero[5] = {0, 1, 2, 3, 4}, seven[5] = {7, 8, 9, 10, 11};
    // The function's answer 0 is turned into -1 for the caller, any other into 0, as the second
    // call with 7 shows.
    call_zero = mw_sensorimg_func(0xB60008C4, reinterpret_cast<uintptr_t>(zero), 0);
    call_seven = mw_sensorimg_func(0xB60008C4, reinterpret_cast<uintptr_t>(seven), 0);
  }));
  ASSERT_EQ(got.size(), 4u);
  // Widens the byte fields to int, so a row can be compared with a plain list and is printed as
  // numbers.
  auto row = [](const seen& s) { return std::vector<int>{s.result, s.a0, s.b0, s.on1, s.on2}; };
  EXPECT_EQ(row(got[0]), (std::vector<int>{0, 0, 0, 0, 0})) << "no ids: both tables' bytes cleared";
  EXPECT_TRUE(drv_printed("\tno function id.\n"));
  EXPECT_EQ(row(got[1]), (std::vector<int>{0, 3, 0, 1, 0})) << "switch 1: table A, the first id on";
  EXPECT_EQ(row(got[2]), (std::vector<int>{0, 1, 1, 1, 1})) << "switch 2: both tables, the second id on";
  EXPECT_EQ(row(got[3]), (std::vector<int>{0, 0, 0, 1, 0})) << "switch 2 off";
  EXPECT_EQ(reg_first, 0);
  EXPECT_EQ(reg_again, -1) << "registered once";
  EXPECT_EQ(call_zero, -1) << "the function answered 0";
  EXPECT_EQ(call_seven, 0);
  EXPECT_EQ(g_ext_calls, (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3, 4}, {7, 8, 9, 10, 11}}));
}

// The exposure request's record stays its sender's; every block code gives its block back. A record
// the size of the pool's largest block shows which: while it is held, no tone curve fits.
TEST_F(ImageManager, ExposureRecordIsKeptAndBlocksAreGivenBack) {
  std::vector<uint8_t> curve = counting(0x604);
  // One attempt to send a tone curve after each dispatch; its answer tells whether the pool got
  // the block back.
  int32_t after_exposure = -9, after_curve = -9;
  ASSERT_TRUE(fmt_run([&] {
    VP rec = nullptr;
    // Takes the block straight from the Image Manager's pool. From here on, whether a curve can be
    // sent depends on this block alone.
    ASSERT_EQ(pget_mpl(img_mgr_ids.pool, 0x604, &rec), E_OK);
    // Calls the dispatch directly instead of posting, with the address in the form a message
    // carries. The exposure code must leave the record with its owner.
    img_mgr_dispatch(IMGR_EXPOSURE_NOW, 1, dram_phys(rec));
    after_exposure = mw_sensorimg_func(0xB600082C, 1, addr(curve));   // still held: refused
    // The same record under a code that owns its block: this dispatch is what returns it, so the
    // test does not release it itself.
    img_mgr_dispatch(IMGR_IMG_GAMMA, 1, dram_phys(rec));
    dly_tsk(10);
    // Succeeds only if the block has come back to the pool; if it had not, the answer would be -1
    // as it was a few lines above.
    after_curve = mw_sensorimg_func(0xB600082C, 1, addr(curve));
    dly_tsk(10);
  }));
  EXPECT_EQ(after_exposure, -1);
  EXPECT_EQ(after_curve, 0);
}

// Looks at what start-up left behind: three tasks with their names and base priorities, the loaded
// tuning tables, and two registries that must refuse a second registration.
TEST_F(ImageManager, TasksAndRegistriesAsStartedByTheMiddleware) {
  T_RTSK mgr{}, zoom{}, snapshot{};
  std::string mgr_name, zoom_name, snapshot_name;
  int32_t again = 0, yuv_again = 0, consumed = -9;
  uint32_t device = 0;
  std::array<uint8_t, IMG_IQ_TABLES> loaded{};
  ASSERT_TRUE(fmt_run([&] {
    // Copied during the session and compared after it, like the task records.
    memcpy(loaded.data(), img_iq_tables.loaded, sizeof loaded);
    ref_tsk(img_mgr_state.task, &mgr);
    ref_tsk(img_dzoom_task_rec.task, &zoom);
    mgr_name = task_get_name(img_mgr_state.task);
    zoom_name = task_get_name(img_dzoom_task_rec.task);
    ref_tsk(img_snapshot_state.task, &snapshot);
    snapshot_name = task_get_name(img_snapshot_state.task);
    // Offers the record that is already registered. Even the same record counts as a second
    // registration and is refused with a printed line.
    again = mw_sensorimg_func(0xB6000801, reinterpret_cast<uintptr_t>(&img_sensor_rec), 0);
    yuv_again = mw_yuvimg_func(0xB6000001, reinterpret_cast<uintptr_t>(&img_yuv_rec), 0);
    // Answer 0 means the code was posted. The delay that follows lets the Image Manager take it,
    // so a failure there would fall inside the session.
    consumed = mw_sensorimg_func(0xB60008E0, 0x20, 1);   // a code without a handler, taken and ignored
    dly_tsk(10);
    mw_yuvimg_func(0xB6000014, reinterpret_cast<uintptr_t>(&device), 0);
  }));
  EXPECT_EQ(mgr_name, "Image Manager");
  EXPECT_EQ(mgr.tskbpri, IMG_MGR_PRI);
  EXPECT_EQ(zoom_name, "Digital Zoom");
  EXPECT_EQ(zoom.tskbpri, IMG_DZOOM_PRI);
  EXPECT_EQ(snapshot_name, "Snapshot");
  EXPECT_EQ(snapshot.tskbpri, 14);
  EXPECT_EQ(again, -1);
  EXPECT_TRUE(drv_printed("Sensor image manager has been registered."));
  EXPECT_EQ(yuv_again, -1);
  EXPECT_TRUE(drv_printed("YUV image manager has been registered."));
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(device, 0xFFu) << "no YUV input open";
  EXPECT_FALSE(drv_printed(" Image Manager Init Fail!!"));
  EXPECT_EQ(loaded, (std::array<uint8_t, IMG_IQ_TABLES>{1, 1, 1, 1}))
      << "the console's recorder loads the build's tables";
}

// Opening the decoder's NTSC input (source 115, composite set A) sets the decoder up for it (its
// capture window on the video input: the active lines of a field, 1440 bytes a line), gives the
// video input the entry's configuration word and the DSP the composite source, and describes a
// 720 x 240 interlaced field; a source the decoder has no device for is refused and changes nothing.
TEST_F(ImageManager, AYuvInputOpensTheDecodersDeviceAndDescribesItsFields) {
  int32_t opened = -9, refused = -9;
  // `device` is read after the successful opening and `device_after` after the refused one, so the
  // two can be compared.
  uint32_t device = 0, format = 0, config = 0, device_after = 0;
  uint16_t win[4] = {};
  uint8_t source = 0;
  yuvimg_input_info_t info{};
  ASSERT_TRUE(fmt_run([&] {
    // The second argument picks the input set; the format read back below is the same 2.
    opened = mw_yuvimg_func(0xB6000849, 115, 2);
    mw_yuvimg_func(0xB6000014, reinterpret_cast<uintptr_t>(&device), 0);
    mw_yuvimg_func(0xB6000015, reinterpret_cast<uintptr_t>(&format), 0);
    mw_yuvimg_func(0xB6000016, reinterpret_cast<uintptr_t>(&info), 0);
    // Read from the video input itself, not from the description, to show that the configuration
    // word 17 really arrived there.
    config = vin_get_input_config();
    vin_get_capture_window(&win[0], &win[1], &win[2], &win[3]);
    source = dsp_config.video_source;
    // The decoder knows no source 99. The device is read again afterwards and must still be the 15
    // of the open input.
    refused = mw_yuvimg_func(0xB6000849, 99, 2);
    mw_yuvimg_func(0xB6000014, reinterpret_cast<uintptr_t>(&device_after), 0);
  }));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(device, 15u);
  EXPECT_EQ(format, 2u);
  EXPECT_EQ(info.source, 2) << "composite";
  EXPECT_EQ(info.bt656, 1);
  EXPECT_EQ(info.scan, 1) << "interlaced";
  EXPECT_EQ(info.rate, 0) << "29.97";
  EXPECT_EQ(info.width, 720);
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(info.width3, 720);
  EXPECT_EQ(info.height3, 240);
  EXPECT_EQ(info.config, 17);
  EXPECT_EQ(config, 17u);
  EXPECT_EQ(source, 2);
  // First column and line, then last column and line, both inclusive: 0 to 1439 is 1440 bytes, 720
  // pixels at 2 bytes each, and 12 to 251 is 240 lines.
  EXPECT_EQ((std::array<uint16_t, 4>{win[0], win[1], win[2], win[3]}), (std::array<uint16_t, 4>{0, 12, 1439, 251}));
  EXPECT_EQ(refused, -1);
  EXPECT_TRUE(drv_printed("QUVO_YUVIMG: no YUV device for source 99"));
  EXPECT_EQ(device_after, 15u);
}

}   // namespace

namespace {

// "t img" as the shell runs it: its output captured from the environment's console stream.
std::string g_shell_out;
// Leaves out carriage returns and zero bytes, so the captured text splits into plain lines that
// can be compared with the expected strings.
int capture_putc(void*, int c, int) {
  if (c != '\r' && c != 0) g_shell_out += static_cast<char>(c);
  return 0;
}
// Shared by all runs; `run_t_img` sets the output flags and the character function each time
// before it calls the handler.
quvsh_env g_shell_env;

// Looks the handler up in the shell's command list by name, so the registration of "img" is tested
// along with the options. `words` are the arguments after "img".
int run_t_img(const std::vector<std::string>& words) {
  quvsh_handler h = nullptr;
  // The list has no count: the first entry without the magic value ends it.
  for (quvsh_t_cmd* t = quvsh_t_cmd_list(); t->magic == QUVSH_T_CMD_MAGIC; t++)
    if (strcmp(t->name, "img") == 0) h = t->handler;
  // -99 matches no expected result, so a missing command fails every case with a recognisable
  // number.
  if (!h) return -99;
  // The handler takes `char*` arguments. It gets copies, so the expected tables stay unchanged
  // even if it writes into its words.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("img"));
  for (std::string& w : copy) argv.push_back(w.data());
  g_shell_env.out_flags = QUVSH_IO_CONSOLE;
  g_shell_env.putc = capture_putc;
  return h(&g_shell_env, static_cast<int>(argv.size()), argv.data());
}

// What -wb_cal 4 hands to the calibration store.
std::vector<std::vector<uint8_t>> g_wb_kept;
// Copies the 24 bytes, since the record may belong to the caller only for the length of the call.
// Appending each one lets the test check that the store was called once.
int keep_wb(const uint8_t rec[24]) {
  g_wb_kept.emplace_back(rec, rec + 24);
  return 0;
}

// One command line with everything it may cause: the answer, the shell's text, the debug prints
// and the posted requests. All four are compared, so an empty list means "nothing of this kind".
struct tuning_case {
  const char* name;
  std::vector<std::string> words;
  int result;
  std::vector<std::string> shell;    // lines the shell shows (all of them)
  std::vector<std::string> prints;   // the beginnings of the debug lines, in order
  std::vector<request> posted;
};

// Splits at newlines without adding an empty line for the last one: "a\nb\n" gives two lines. A
// blank line in the middle is kept as an empty string, and text without a final newline still
// gives its last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The options switch the 3A through the Image Manager (held here, so what each one posts is read from
// its queue), print what the kernel holds, and read or set the sensor's gain; a word an option does
// not know prints its usage and posts nothing.
TEST_F(ImageManager, TheTuningOptionsPostTheirSwitchesAndShowWhatTheKernelHolds) {
  // The numbers 1000 to 1011 are the twelve values the test plants in the colour record, so a line
  // that prints the wrong field shows the wrong number.
  static const char* const WB_LINES[4] = {"Low Color-Temperature Tgt Ravg: 1000, Tgt Gavg: 1001, Tgt Bavg: 1002",
                                          "High Color-Temperature Tgt Ravg: 1003, Tgt Gavg: 1004, Tgt Bavg: 1005",
                                          "Low Color-Temperature Ref Ravg: 1006, Ref Gavg: 1007, Ref Bavg: 1008",
                                          "High Color-Temperature Ref Ravg: 1009, Ref Gavg: 1010, Ref Bavg: 1011"};
  static const char* const AEB_USAGE[2] = {"usage: t img -aeb NUM BIAS...",
                                           "  NUM 1-5 pictures, one BIAS each, -127..127 (1/32 EV)"};
  // The parameter bytes as the enables hold them then ("-ae on" has set the AE's to 0).
  const std::vector<uint8_t> all_off = {0, 0, 0, 0, 0, 6, 7, 0};
  static const char RGB2RGB_USAGE[] = "usage: t img -rgb2rgb M0 .. M8 (1/1024)";
  static const char WBGAIN_USAGE[] = "usage: t img -wbgain R G B (1024 = 1.0, 1-65535)";
  const std::vector<std::string> NO_IAV = {"ERR: Invalid IAV object", "ERR: iavobj_get_bits_base API",
                                           "ERR: Invalid IAV object", "ERR: iavobj_get_bits_limit API"};
  // The straight curve: three times 256 little-endian outputs i x 1023 / 255 (rounded), four bytes 0.
  std::vector<uint8_t> linear;
  // The same straight line for each colour. Adding 127 before the division rounds to nearest:
  // input 128 gives 131071 / 255 = 514, and input 255 gives exactly 1023.
  for (int c = 0; c < 3; c++)
    for (int i = 0; i < 256; i++) {
      const int v = (i * 1023 + 127) / 255;
      // Low byte first, as the posted block holds it: 1023 becomes FF 03.
      linear.push_back(static_cast<uint8_t>(v));
      linear.push_back(static_cast<uint8_t>(v >> 8));
    }
  // 3 x 256 x 2 = 1536 bytes so far; this appends the four zero bytes.
  linear.resize(0x604);
  // The order matters, as the cases share one session: the second "-ae slowshutter" undoes the
  // first, "-agc" reads what "-agc 12" set, and "-3a off" sees the parameter that "-ae on"
  // cleared. Negative numbers appear in the blocks as two's complement: "-blc 16" posts -16 four
  // times as F0 FF, and the bias -32 is the byte E0.
  const std::vector<tuning_case> cases = {
      {"no option: the summary lists the options with a help phrase",
       {},
       -1,
       {"Usage: t img [OPTION] VALUE...",
        "Supported options:",
        "  -3a          3A(AE/AWB/AF/ADJ) control",
        "  -agc         agc control",
        "  -agcidx      agcidx control",
        "  -blc         black level correction",
        "  -bpc         bad pixel correction",
        "  -dzoom       digital zoom control",
        "  -fagc        fine agc control",
        "  -f_tst       strobe test",
        "  -fr          slow shutter control",
        "  -iris        iris control",
        "  -idsp        idsp information",
        "  -lens        lens calibration and test functions",
        "  -eis         electronic image stabilizer(EIS) test function",
        "  -raw         still/video raw capture",
        "  -raw_enc     raw-encode function",
        "  -sht_cc      e-shutter change and capture",
        "  -vnc         vignette compensation",
        "  -flicker     antiflicker test function",
        "  -vin         video input function",
        "  -aeb         AEB test function",
        "  -face        Face Detect test function",
        "  -bfd         turn on/off ucode bad frame detection(BFD)",
        "  -mem         profile of ucode's memory usage",
        "  -exif        private exif info",
        "  -dump        picture dumps",
        "Try 't img [OPTION] --help' for more information."},
       {},
       {}},
      {"-3a info", {"-3a", "info"}, 0, {}, {"ae :on", "awb:off", "af :off", "adj:on"}, {}},
      {"-3a with another word", {"-3a", "up"}, 0, {"usage: t img -3a info | on | off | mode"}, {}, {}},
      {"-ae info",
       {"-ae", "info"},
       0,
       {},
       {"AE :on", "video ae_info: ev:   7 sht:1012 agc:  50 iris:   0 dgain:1024 flash:0",
        "still ae_info: ev:   9 sht:1140 agc:  60 iris:   0 dgain:1024 flash:1"},
       {}},
      {"-ae off", {"-ae", "off"}, 0, {}, {}, {{0x39, 0, 0, {}, {}}}},
      {"-ae on", {"-ae", "on"}, 0, {}, {}, {{0x3C, 1, 0, {}, {}}}},
      {"-ae show does nothing", {"-ae", "show"}, 0, {}, {}, {}},
      {"-ae test lists the modes",
       {"-ae", "test"},
       0,
       {},
       {" --- mode 0 : off ---", " --- mode 1 : gain scan", " --- mode 2 : gain scan", " --- mode 3 : gain scan",
        " --- mode 4 : gain scan", " --- mode 5 : gain scan", " --- mode 6 : gain scan"},
       {}},
      {"-ae test with a word",
       {"-ae", "test", "x"},
       0,
       {"usage: t img -ae info | on | off | slowshutter | test [mode [length]]"},
       {},
       {}},
      {"-ae slowshutter turns the AE's slow shutter on",
       {"-ae", "slowshutter"},
       0,
       {},
       {" --- Turn on slowshutter. ---"},
       {}},
      {"-ae slowshutter again: off", {"-ae", "slowshutter"}, 0, {}, {" --- Turn off slowshutter. ---"}, {}},
      {"-ae test 0: off", {"-ae", "test", "0"}, 0, {}, {}, {}},
      {"-ae test 3 2: the test mode 4, two blocks", {"-ae", "test", "3", "2"}, 0, {}, {}, {}},
      {"-awb info", {"-awb", "info"}, 0, {}, {"AWB :off", "wb gain: R:1500 G:1024 B:1800"}, {}},
      {"-3a off: all four enables in one record", {"-3a", "off"}, 0, {}, {}, {{0x1B, 0, 0, all_off, {}}}},
      {"-awb on", {"-awb", "on"}, 0, {}, {}, {{0x3D, 1, 0, {}, {}}}},
      {"-digitaleff 2: the colour effect", {"-digitaleff", "2"}, 0, {}, {}, {{0x11, 2, 0, {}, {}}}},
      {"-digitaleff 256", {"-digitaleff", "256"}, 0, {"usage: t img -digitaleff N (0-255)"}, {}, {}},
      {"-adj off", {"-adj", "off"}, 0, {}, {}, {{0x49, 0, 0, {}, {}}}},
      {"-agc range", {"-agc", "range"}, 0, {"the agc range is [0db ~ 35db]"}, {}, {}},
      {"-agc 10: not a multiple of 3",
       {"-agc", "10"},
       0,
       {"invalid input db value", "usage: t img -agc [range | DB]", "  DB a multiple of 3 inside the range"},
       {},
       {}},
      {"-agc 36: past the range",
       {"-agc", "36"},
       0,
       {"invalid input db value", "usage: t img -agc [range | DB]", "  DB a multiple of 3 inside the range"},
       {},
       {}},
      {"-agc with a number too long for any integer",
       {"-agc", "99999999999999999999999"},
       0,
       {"invalid input db value", "usage: t img -agc [range | DB]", "  DB a multiple of 3 inside the range"},
       {},
       {}},
      {"-agc 12 sets the gain", {"-agc", "12"}, 0, {}, {}, {}},
      {"-agc reads it back", {"-agc"}, 0, {"the current agc of sensor: 12db"}, {}, {}},
      {"-fagc range", {"-fagc", "range"}, 0, {"the fine gain range is [0 ~ 5954]"}, {}, {}},
      {"-fagc 6000: past the range",
       {"-fagc", "6000"},
       0,
       {"invalid input index value", "usage: t img -fagc [range | GAIN]", "  GAIN inside the range (log2 x 1000)"},
       {},
       {}},
      {"-fagc 1000 sets a doubling of gain", {"-fagc", "1000"}, 0, {}, {}, {}},
      {"-fagc reads it back", {"-fagc"}, 0, {"the current fine gain of sensor: 1000"}, {}, {}},
      {"-fr 1 15: the request, which the dispatch here runs",
       {"-fr", "1", "15"},
       0,
       {},
       {"----- Enering img_set_slowshutter", "----- Leaving img_set_slowshutter"},
       {{0x43, 1, 15, {}, {}}}},
      {"-idsp: the filters the kernel holds",
       {"-idsp"},
       0,
       {"cfa noise filter:1", "luma sharpen filter:2", "chroma median filter:1", "main resampler filter:7 9",
        "luma directional filter:3", "digital gain saturation level:4000"},
       {},
       {}},
      {"-flicker 0: the rate found (none yet)", {"-flicker", "0"}, 0, {"img_flicker_status = 0"}, {}, {}},
      {"-flicker 2: the other algorithm", {"-flicker", "2"}, 0, {"Wilson algo"}, {}, {}},
      {"-iq: the 3A's dumps", {"-iq", "ae", "index"}, 0, {}, {"---- ev_idx : "}, {}},
      {"-flicker 3",
       {"-flicker", "3"},
       0,
       {"usage: t img -flicker MODE", "  MODE 0 or 1 the detection (and the rate found), 2 Wilson"},
       {},
       {}},
      {"-vin 5", {"-vin", "5"}, 0, {"usage: t img -vin MODE", "  MODE 0 HD, 1 SD, 2 PHOTO, 3 SDWIDE, 4 HD 30"}, {}, {}},
      {"-bfd with another word", {"-bfd", "up"}, 0, {"usage: t img -bfd on|off"}, {}, {}},
      {"-f_tst 0: the flash's two status words", {"-f_tst", "0"}, 0, {}, {"Level : 0", "Status : 0"}, {}},
      {"-f_tst 5",
       {"-f_tst", "5"},
       0,
       {"usage: t img -f_tst MODE",
        "  MODE 0 status, 1 charge and fire, 2 start charging, 3 stop charging, 4 recharge"},
       {},
       {}},
      // This board's flash never says it is charged: the recharge gives up with a line of its own.
      {"-f_tst 4: a charge that never ends",
       {"-f_tst", "4"},
       0,
       {},
       {"Charging, 1 Seconds!", "Charging, 2 Seconds!", "Charging, 3 Seconds!", "Charging, 4 Seconds!",
        "Charging, 5 Seconds!", "Charging, 6 Seconds!", "Charging, 7 Seconds!", "Charging, 8 Seconds!",
        "Charging, 9 Seconds!", "Charging, 10 Seconds!",
        "Charging time-out: the flash reported no full charge in 10 s"},
       {}},
      {"-exif with another word", {"-exif", "first"}, 0, {"usage: t img -exif last|cur"}, {}, {}},
      // The iris as -agc's gain: the fixed lens's limits 360-373; a set index goes to the Image Manager.
      {"-iris", {"-iris"}, 0, {"the current iris index: 0"}, {}, {}},
      {"-iris range", {"-iris", "range"}, 0, {"the iris range is [360 ~ 373]"}, {}, {}},
      {"-iris 359",
       {"-iris", "359"},
       0,
       {"invalid input index value", "usage: t img -iris [range | INDEX]", "  INDEX inside the range"},
       {},
       {}},
      {"-iris 365", {"-iris", "365"}, 0, {}, {}, {{0x33, 365, 0, {}, {}}}},
      {"-lens zst: the fixed lens's zoom", {"-lens", "zst"}, 0, {}, {"zoom position: 500, steps: 0, busy: 0"}, {}},
      {"-lens iot", {"-lens", "iot"}, 0, {}, {"function not support !"}, {}},
      {"-lens irisq: no apertures here", {"-lens", "irisq", "28"}, 0, {}, {"function not support !"}, {}},
      {"-lens cal of the fixed lens: refused", {"-lens", "cal", "1", "0"}, 0, {}, {"lens cal 1 (key value 0): -1"}, {}},
      {"-lens zck: nothing", {"-lens", "zck"}, 0, {}, {}, {}},
      {"-lens with another word",
       {"-lens", "spin"},
       0,
       {"usage: t img -lens init P1 P2 P3 | park | linfo | zi|zo|fn|ff SPEED STEPS | zpi|fpi N | zst | fst | iris N |",
        "       irisq FNO | irist | sh N | cal KIND KEY | iris_fno | zck | fck | iot"},
       {},
       {}},
      {"-me x: no such mode",
       {"-me", "x", "1", "2"},
       0,
       {"Error: Undefined mode", "usage: t img -me v|s SHUTTER_IDX AGC_IDX"},
       {},
       {}},
      {"-me s: kept for the still", {"-me", "s", "1234", "70"}, 0, {}, {}, {}},
      {"-me v: the video's now", {"-me", "v", "1140", "80"}, 0, {}, {}, {}},
      {"-mepraw 2",
       {"-mepraw", "2", "1140", "80"},
       0,
       {"usage: t img -mepraw MODE SHUTTER_IDX AGC_IDX", "  MODE 0 video, 1 video and still"},
       {},
       {}},
      {"-wb_cal 6",
       {"-wb_cal", "6"},
       0,
       {"usage: t img -wb_cal ITEM [RREF GREF BREF]",
        "  ITEM 0 measure, 1 low and 2 high colour temperature, 3 reset, 4 and 5 print"},
       {},
       {}},
      {"-wb_cal 0 without the AWB running", {"-wb_cal", "0"}, 0, {"no measurement (the AWB does not run)"}, {}, {}},
      {"-wb_cal 5 prints the record",
       {"-wb_cal", "5"},
       0,
       {WB_LINES[0], WB_LINES[1], WB_LINES[2], WB_LINES[3]},
       {},
       {}},
      {"-wb_cal 4 prints it and stores it",
       {"-wb_cal", "4"},
       0,
       {WB_LINES[0], WB_LINES[1], WB_LINES[2], WB_LINES[3]},
       {},
       {}},
      {"-agcidx 162: past the indices",
       {"-agcidx", "162"},
       0,
       {"usage: t img -agcidx INDEX | FIRST LAST [STEP]",
        "  indices 0-161; a sweep from FIRST up to LAST by STEP 1-10 takes a video raw capture at each"},
       {},
       {}},
      {"-agcidx 10 5: the first above the last",
       {"-agcidx", "10", "5"},
       0,
       {"usage: t img -agcidx INDEX | FIRST LAST [STEP]",
        "  indices 0-161; a sweep from FIRST up to LAST by STEP 1-10 takes a video raw capture at each"},
       {},
       {}},
      {"-agcidx 0 3 11: a step above 10",
       {"-agcidx", "0", "3", "11"},
       0,
       {"usage: t img -agcidx INDEX | FIRST LAST [STEP]",
        "  indices 0-161; a sweep from FIRST up to LAST by STEP 1-10 takes a video raw capture at each"},
       {},
       {}},
      {"-blc: the four channels' levels", {"-blc"}, 0, {"current black level: 0 0 0 0"}, {}, {}},
      {"-blc 16: all four channels",
       {"-blc", "16"},
       0,
       {},
       {},
       {{0x04, 0, 0, std::vector<uint8_t>{0xf0, 0xff, 0xf0, 0xff, 0xf0, 0xff, 0xf0, 0xff}, {}}}},
      {"-blc with a word",
       {"-blc", "low"},
       0,
       {"usage: t img -blc [LEVEL]", "  LEVEL: the black level of all four channels"},
       {},
       {}},
      {"-sht_cc 0 changes nothing",
       {"-sht_cc", "0"},
       0,
       {"usage: t img -sht_cc INDEX", "  INDEX 1-511: the electronic shutter's index"},
       {},
       {}},
      {"-raw 2 1: no such mode",
       {"-raw", "2", "1"},
       0,
       {"usage: t img -raw MODE NUM", "  MODE 0 video, 1 still raw capture; NUM captures (1-100)"},
       {},
       {}},
      {"-lcd 3", {"-lcd", "3"}, 0, {}, {"Undefined LCD_ID!"}, {}},
      {"-eis status: no stabiliser on this board",
       {"-eis", "status"},
       0,
       {"enable: 0", "stabilizer type: DIS"},
       {},
       {}},
      {"-eis with another word",
       {"-eis", "go"},
       0,
       {"usage: t img -eis on|off|status|capwin_off|mctf_info | mov X Y | mctf COH MASK | set_adc_rate MS | shake A B ON | log|log2 FILE SECONDS"},
       {},
       {}},
      {"-eis on: the stabiliser's enable", {"-eis", "on"}, 0, {}, {}, {{0x53, 1, 0, {}, {}}}},
      {"-eis off: its disable", {"-eis", "off"}, 0, {}, {}, {{0x53, 0, 0, {}, {}}}},
      {"-eis mov: no stabiliser runs", {"-eis", "mov", "3", "-2"}, 0, {}, {"EIS disable !!!, vin: 0"}, {}},
      {"-eis mctf_info: the stabiliser's own strength",
       {"-eis", "mctf_info"},
       0,
       {},
       {"$$$ mv_coh = 3", "$$$ lamda = 0xf7"},
       {}},
      {"-aeb: a count without its biases", {"-aeb", "3", "-32", "0"}, 0, {AEB_USAGE[0], AEB_USAGE[1]}, {}, {}},
      {"-aeb: a bias past 127", {"-aeb", "1", "128"}, 0, {AEB_USAGE[0], AEB_USAGE[1]}, {}, {}},
      {"-aeb: six pictures", {"-aeb", "6", "0", "0", "0", "0", "0", "0"}, 0, {AEB_USAGE[0], AEB_USAGE[1]}, {}, {}},
      {"-aeb 3 -32 0 32: the burst record",
       {"-aeb", "3", "-32", "0", "32"},
       0,
       {},
       {},
       {{0x4C, 0, 0, {3, 0xe0, 0, 0x20, 0, 0}, {}}}},
      {"-fr with a word for the rate",
       {"-fr", "1", "slow"},
       0,
       {"invalid input value", "usage: t img -fr MODE FPS",
        "  MODE 1 SENSOR_HD, 2 SENSOR_SD, 4 SENSOR_HD_PAL, 5 SENSOR_SD_PAL, 8 SENSOR_SDWIDE, 9 SENSOR_SDWIDE_PAL",
        "  FPS 60, 30, 15, 8 or 4"},
       {},
       {}},
      {"-rgb2rgb: the video's matrix, row by row",
       {"-rgb2rgb", "1024", "-2", "3", "0", "1024", "0", "0", "0", "-32768"},
       0,
       {},
       {},
       {{0x09, 1, 0, {}, {0, 4, 0xfe, 0xff, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x80}}}},
      {"-rgb2rgb with eight values", {"-rgb2rgb", "1", "2", "3", "4", "5", "6", "7", "8"}, 0, {RGB2RGB_USAGE}, {}, {}},
      {"-rgb2rgb past a half-word",
       {"-rgb2rgb", "32768", "0", "0", "0", "0", "0", "0", "0", "0"},
       0,
       {RGB2RGB_USAGE},
       {},
       {}},
      {"-tone linear: each colour's output the input at 10 bits",
       {"-tone", "linear"},
       0,
       {},
       {},
       {{0x0A, 1, 0, {}, linear}}},
      {"-tone with another word", {"-tone", "gamma"}, 0, {"usage: t img -tone linear"}, {}, {}},
      // (No DSP runs here: the gains' no-delay command is not enabled.)
      {"-wbgain: the video's gains",
       {"-wbgain", "2048", "1024", "1"},
       0,
       {},
       {"Not enable dsp wb gain turbo command"},
       {{0x27, 1, 0, {}, {0, 8, 0, 4, 1, 0}}}},
      {"-wbgain 0", {"-wbgain", "0", "1024", "1024"}, 0, {WBGAIN_USAGE}, {}, {}},
      {"-wbgain 65536", {"-wbgain", "1024", "65536", "1024"}, 0, {WBGAIN_USAGE}, {}, {}},
      // (No DSP here: the statistics' switch finds no IAV object to set up.)
      {"-tiles on: the statistics by themselves", {"-tiles", "on"}, 0, {}, NO_IAV, {{0x19, 1, 0, {}, {}}}},
      {"-tiles off", {"-tiles", "off"}, 0, {}, NO_IAV, {{0x19, 0, 0, {}, {}}}},
      {"-tiles show: none read yet", {"-tiles", "show"}, 0, {"tiles 0: R 0 G 0 B 0"}, {}, {}},
      {"-tiles with another word", {"-tiles", "all"}, 0, {"usage: t img -tiles on | off | show"}, {}, {}},
  };
  std::vector<std::string> wrong;
  std::vector<uint8_t> wb_record(24);
  int wb_without_store = 0;
  std::string wb_without_store_says;
  // A global list, emptied here so that the single stored record expected later comes from this
  // run.
  g_wb_kept.clear();
  uint16_t gain_index = 0;
  int16_t video_shutter = 0;
  img_aaa_enable_t enables_after{};
  img_exposure_rec still{};
  ae_test_record test_mode{};
  // Needs the same number of lines, each starting with its expected text. Comparing the sizes
  // first also keeps the index below inside both lists. The tails are left open, since some lines
  // go on with values the test does not fix.
  auto begins = [](const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    if (lines.size() != want.size()) return false;
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].rfind(want[i], 0) != 0) return false;
    return true;
  };
  ASSERT_TRUE(fmt_run([&] {
    dly_tsk(1000);   // the middleware's start-up prints are over
    sensor_init_agc_info();
    sus_tsk(img_mgr_state.task);
    // AE and ADJ on, AWB and AF off, which is what the "info" cases must print. The 5, 6 and 7 are
    // parameter bytes that "-3a off" has to carry along with the four enables.
    img_aaa.enable = img_aaa_enable_t{1, 0, 0, 1, 5, 6, 7, 0};
    // Distinct values for the video and the still, so an "-ae info" line built from the wrong
    // record would be noticed.
    img_aaa.exposure[IMG_EXP_VIDEO] = {7, 1012, 50, 0, 1024, 0, 0, 0};
    img_aaa.exposure[IMG_EXP_STILL] = {9, 1140, 60, 0, 1024, 0, 1, 0};
    img_aaa.wb_current = {1500, 1024, 1800};
    // The filters' records as the kernel keeps them (sent or not: no DSP runs here).
    const uint8_t cfa[10] = {1, 5}, sharp[11] = {2};
    // These six setters supply the numbers that "-idsp" prints: 1, 2, 1, 7 and 9, 3, 4000. For the
    // first two it is the record's first byte.
    img_set_cfa_noise_filter_rec(cfa);
    img_set_luma_sharpness_rec(sharp);
    img_set_chroma_median(1);
    img_set_resampler_bw(7, 9);
    img_set_luma_dir_filter(3);
    img_set_dgain_sat_level_value(4000);
    // Catches the record that "-wb_cal 4" stores. It is removed again after the table, for the run
    // without a store.
    img_tcmd_set_wb_store(keep_wb);
    uint16_t colour[12];
    for (uint16_t i = 0; i < 12; i++) colour[i] = static_cast<uint16_t>(1000 + i);
    // The record is filled as twelve 16-bit values in one copy. If its size changed, the copy
    // would no longer cover it exactly, and this stops the build.
    static_assert(sizeof colour == sizeof img_aaa.colour_record);
    memcpy(&img_aaa.colour_record, colour, sizeof colour);
    for (const tuning_case& c : cases) {
      g_shell_out.clear();
      // Remembers how many debug lines exist, because the list keeps growing; the ones before this
      // mark are cut off below.
      size_t printed = drv_prints().size();
      int r = run_t_img(c.words);
      // Comes before the prints are fetched: handlers run by the dispatch print too, as "-fr"
      // does, and those lines belong to this case.
      std::vector<request> got = drain();
      std::vector<std::string> prints = drv_prints();
      prints.erase(prints.begin(), prints.begin() + static_cast<long>(printed));
      std::vector<std::string> shell = lines_of(g_shell_out);
      if (r != c.result) wrong.push_back(std::string(c.name) + ": result " + std::to_string(r));
      if (shell != c.shell) wrong.push_back(std::string(c.name) + ": shell " + ::testing::PrintToString(shell));
      // The debug lines are matched by their beginnings, whereas the shell's lines above must
      // agree in full.
      if (!begins(prints, c.prints))
        wrong.push_back(std::string(c.name) + ": prints " + ::testing::PrintToString(prints));
      if (got != c.posted) wrong.push_back(std::string(c.name) + ": posted " + ::testing::PrintToString(got));
    }
    // Reads the kernel's record through its request word, to be compared with what the store
    // received.
    mw_sensorimg_func(0xB600086A, reinterpret_cast<uintptr_t>(wb_record.data()), 0);
    img_tcmd_set_wb_store(nullptr);
    g_shell_out.clear();
    // With no store registered, the option must say so in its last line and still answer 0.
    wb_without_store = run_t_img({"-wb_cal", "4"});
    wb_without_store_says = lines_of(g_shell_out).back();
    // These copies have to be taken before `img_aaa_records_init` below resets the records they
    // come from.
    gain_index = img_aaa.exposure[IMG_EXP_VIDEO].gain_index;
    img_get_aaa_enable(&enables_after);
    video_shutter = img_aaa.exposure[IMG_EXP_VIDEO].shutter_index;
    still = img_aaa.exposure[IMG_EXP_STILL];
    // Copied while "-ae test 3 2" is still in force, because the next call switches the test mode
    // off.
    test_mode = ae_test;
    ae_set_test_mode(0, 0);
    // Removes the planted exposures, enables and gains before the Image Manager resumes, so it
    // does not go on working with them.
    img_aaa_records_init();
    rsm_tsk(img_mgr_state.task);
  }));
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // 96 - 16 is 80, which is also the gain index that "-me v 1140 80" gives to the video exposure
  // after "-fagc" has run.
  EXPECT_EQ(gain_index, 96 - 16) << "the last set gain's index (a doubling) in the video exposure";
  EXPECT_EQ(video_shutter, 1140) << "-me v";
  EXPECT_EQ(enables_after.awb, 1) << "-wb_cal gave back the enables it found (-awb on's)";
  EXPECT_EQ(g_wb_kept, (std::vector<std::vector<uint8_t>>{wb_record})) << "-wb_cal 4 stores the kernel's record once";
  EXPECT_EQ(wb_without_store, 0) << "the command answers 0 for an option it knows";
  EXPECT_EQ(wb_without_store_says, "no calibration store");
  // Puts the first two bytes together low byte first; 1000 is the first value planted in the
  // colour record.
  EXPECT_EQ(wb_record[0] | wb_record[1] << 8, 1000);
  EXPECT_EQ(still.shutter_index, 1234) << "-me s";
  EXPECT_EQ(still.gain_index, 70) << "-me s";
  // The usage list shows mode 0 to 6, but the number typed is not the one stored: 3 becomes 4.
  EXPECT_EQ(test_mode.mode, 4) << "-ae test 3: the mode after the list's";
  EXPECT_EQ(test_mode.length, 2);
  EXPECT_EQ(ae_state.test_mode, 0) << "and off again";
}

}   // namespace

namespace {

// "-vnc": a test pattern fills the class's four gain tables with 64 and marks one line of each with 1
// (the first or last row, the first or last column) over the grid its tiles lay on the picture (rows
// 20 entries apart for the video, packed for the still); ENABLE 0 fills the first table and switches
// the record off; the enable value alone is stored as it is.
TEST_F(ImageManager, TheVignetteTestPatternsMarkOneLineOfEveryTable) {
  // A "-vnc" command line with the grid it must produce. The words after "v" or "s" are ENABLE,
  // the tile size and the line to mark: 0 first row, 1 last row, 2 first column, 3 last column.
  struct pattern_case {
    const char* name;
    std::vector<std::string> words;
    int result;
    uint8_t columns, rows;
    uint32_t pitch;
    std::vector<uint32_t> marked;   // the entries at 1, the same in every table
  };
  // The HD readout's window, 1280 x 720: 11 x 13 of 128-pixel wide, 64-line tiles, 11 x 7 of 128 x 128;
  // the still's full 2592 x 1944 with 128 x 128 tiles 22 x 17. Its 21 columns of 64-pixel tiles do not
  // fit the video's rows of 20 entries: refused, the tables left (the row would run into the next).
  auto row = [](uint32_t r, uint32_t columns, uint32_t pitch) {
    // Entries of one row: row 16 of the packed 22-column still table is 352 to 373.
    std::vector<uint32_t> v;
    for (uint32_t c = 0; c < columns; c++) v.push_back(r * pitch + c);
    return v;
  };
  auto column = [](uint32_t c, uint32_t rows, uint32_t pitch) {
    // Entries of one column, one pitch apart: column 10 of 13 rows at pitch 20 is 10, 30 and so on
    // up to 250.
    std::vector<uint32_t> v;
    for (uint32_t r = 0; r < rows; r++) v.push_back(r * pitch + c);
    return v;
  };
  // In these cases a grid has one line more than the tiles needed to cover the picture. 1280 / 128
  // = 10 gives 11 columns, and 720 / 128 rounded up to 6 gives 7 rows; for the still, 2592 / 128
  // rounded up to 21 gives 22, and 1944 / 128 rounded up to 16 gives 17.
  const std::vector<pattern_case> cases = {
      {"video, 128 x 128 tiles, the first row", {"-vnc", "v", "1", "3", "0"}, 0, 11, 7, 20, {}},
      {"video, 128-pixel wide tiles, the last column", {"-vnc", "v", "1", "2", "3"}, 0, 11, 13, 20, {}},
      {"still, 128 x 128 tiles, the last row", {"-vnc", "s", "1", "3", "1"}, 0, 22, 17, 22, {}},
      {"still, 128 x 128 tiles, the first column", {"-vnc", "s", "1", "3", "2"}, 0, 22, 17, 22, {}},
  };
  // Goes with `cases` by position: a new case needs its entry here at the same index.
  const std::vector<std::vector<uint32_t>> marked = {row(0, 11, 20), column(10, 13, 20), row(16, 22, 22),
                                                     column(0, 17, 22)};
  std::vector<std::string> wrong;
  ASSERT_TRUE(fmt_run([&] {
    img_shading_init();
    sensor_init(0);
    // Saved and put back at the end, since the grid depends on the selected source and other code
    // uses the same record.
    const uint8_t source = img_vin_source.source;
    img_vin_source.source = 3;   // the HD readout
    // 1280 / 64 = 20 tiles need 21 columns, one more than a video row holds. The record must stay
    // off and the table must keep the 0x80 it had after initialisation.
    run_t_img({"-vnc", "v", "1", "0", "0"});
    const auto* unity = static_cast<const uint8_t*>(dram_ptr(img_shading.video.gain[0]));
    if (img_shading.video.enable != 0 || std::count(unity, unity + IMG_SHADING_TABLE_BYTES, 0x80) != 2048)
      wrong.push_back("64-pixel tiles at 1280 are refused");
    for (size_t i = 0; i < cases.size(); i++) {
      const pattern_case& c = cases[i];
      const int r = run_t_img(c.words);
      // The second word chooses the record, "s" for the still and "v" for the video, just as the
      // command does.
      const img_shading_rec_t& rec = c.words[1] == "s" ? img_shading.still : img_shading.video;
      if (r != c.result || rec.enable != 1 || rec.columns != c.columns || rec.rows != c.rows)
        wrong.push_back(std::string(c.name) + ": " + std::to_string(r) + " grid " + std::to_string(rec.columns) +
                        " x " + std::to_string(rec.rows));
      for (int t = 0; t < 4; t++) {
        const auto* table = static_cast<const uint8_t*>(dram_ptr(rec.gain[t]));
        // Every entry at 1 is listed in ascending order, the order in which `row` and `column`
        // build their lists, so the two can be compared directly.
        std::vector<uint32_t> ones;
        size_t others = 0;
        // Goes over the whole table and not just the grid: entries outside it must hold 64 too,
        // and `others` counts those that are neither 1 nor 64.
        for (uint32_t e = 0; e < IMG_SHADING_TABLE_BYTES; e++)
          if (table[e] == 1)
            ones.push_back(e);
          else
            others += table[e] != 64;
        if (ones != marked[i] || others)
          wrong.push_back(std::string(c.name) + ": table " + std::to_string(t) + " " + ::testing::PrintToString(ones));
      }
    }
    // ENABLE 0: the first table back to 64, the record off; the enable alone kept as given.
    run_t_img({"-vnc", "v", "0", "0", "0"});
    const auto* first = static_cast<const uint8_t*>(dram_ptr(img_shading.video.gain[0]));
    if (img_shading.video.enable != 0 || std::count(first, first + IMG_SHADING_TABLE_BYTES, 64) != 2048)
      wrong.push_back("enable 0");
    // With no further words just the enable is stored, unchecked and as it is: 7 stays 7.
    if (run_t_img({"-vnc", "v", "7"}) != 0 || img_shading.video.enable != 7) wrong.push_back("enable alone");
    // The output of the earlier runs has piled up in this string; without clearing it the usage
    // text could not stand at its beginning.
    g_shell_out.clear();
    // `find` must return 0, so the usage has to be the first thing printed. Tile size 4 does not
    // exist, yet the command answers 0, as for other options it knows.
    if (run_t_img({"-vnc", "v", "1", "4", "0"}) != 0 || g_shell_out.find("usage: t img -vnc") != 0)
      wrong.push_back("tile 4: " + g_shell_out);
    img_vin_source.source = source;
  }));
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}   // namespace
