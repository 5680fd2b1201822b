/*
 * Runs a test body inside the simulated camera and judges the card image from the host. A test
 * makes an image, inserts it and hands its body to mw_run_camera, which boots the camera; the
 * first task waits for the drives, starts the middleware and calls the body, while the host side
 * advances time until a shared flag reports the end. The image helpers use host tools on the file,
 * and the counting helpers look through messages, prints and traces.
 */
#include "mw_card.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "drv_harness.h"
#include "fat_image.h"
#include "src/mw/mw_neighbours.h"
#include "src/storage/ff.h"
#include "src/mw/mw_streams.h"
#include "src/storage/scardmgr.h"
#include "src/drivers/soc/rct.h"
#include "src/system/stage_stubs.h"

namespace {

// Slots count the drive letters from a:, so d: is 3.
constexpr int SLOT_A = 0;
constexpr int SLOT_D = 3;

std::function<void()> g_body;
bool g_done, g_ready;

void first_task(VP_INT) {
  drv_start_camera();
  // A fresh board formats its NAND drive a: first, over the flash-I/O unit the card shares: the card's
  // own work is measured from the moment a: is up.
  drv_wait_card(SLOT_A, SCARDMGR_EV_READY, 30000);
  g_ready = mw_wait_card(SCARDMGR_EV_READY, 30000, 0);
  if (g_ready) {
    mw_init();
    g_body();
  }
  // Set even when the card did not come up, so the host loop ends early; g_ready then makes the
  // run count as failed.
  g_done = true;
}

}   // namespace

uint64_t mw_now_ms() { return sim_now() / SIM_MS; }

size_t mw_card_events() { return drv_card_events().size(); }

bool mw_wait_card(int event, uint64_t timeout_ms, size_t from) {
  return drv_wait_card(SLOT_D, event, timeout_ms, from);
}

std::string mw_make_card(const std::string& name, uint64_t mb) {
  std::string path = scratch_dir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return "";
  // The size is in MiB: 64 << 20 gives 67108864 bytes. Any failure ends in an empty path.
  if (ftruncate(fileno(f), static_cast<off_t>(mb << 20)) != 0) path.clear();
  fclose(f);
  if (path.empty() || run_cmd("mkfs.fat -F 32 '" + path + "' >/dev/null 2>&1") != 0) return "";
  return path;
}

int mw_insert_card(const std::string& path, uint32_t write_bps) {
  sdcard_options opt;
  opt.create = false;
  opt.write_bps = write_bps;
  return sdcard_insert(0, path, SDCARD_SDSC, opt);
}

bool mw_run_camera(const std::function<void()>& body, uint64_t limit_ms) {
  g_body = body;
  g_done = g_ready = false;
  drv_options opt;
  opt.debug_print = getenv("MW_DEBUG_PRINT") != nullptr;
  drv_boot(first_task, 0, opt);
  // Time advances in steps of 100 ms, so the end of the body is noticed at the next step.
  for (uint64_t t = 0; t < limit_ms && !g_done; t += 100) drv_run_ms(100);
  return g_done && g_ready;
}

const mw_stream_ops_t* mw_stream(int32_t id) {
  const mw_stream_ops_t* rec = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, static_cast<uint32_t>(id), reinterpret_cast<uintptr_t>(&rec));
  return rec;
}

std::vector<uint8_t> mw_pattern(uint32_t n, uint32_t seed) { return pattern_bytes(n, seed); }

int mw_count_hmsg(hmsg_code_t code) {
  int n = 0;
  // Empties the whole queue, including messages with other codes.
  hmsg_code_t got = 0;
  while (hmsg_trcv(&got, TMO_POL) == E_OK) n += got == code;
  return n;
}

int mw_count_printed_prefix(const std::string& prefix) {
  int n = 0;
  for (const std::string& l : drv_prints()) n += l.rfind(prefix, 0) == 0;
  return n;
}

int mw_count_trace(mw_cmd_t cmd) {
  int n = 0;
  for (int i = 0; i < mw_standin_trace_count; i++) n += mw_standin_trace[i] == cmd;
  return n;
}

std::string mw_card_md5(const std::string& card, const std::string& name) {
  std::string host = scratch_dir() + "/mw_copy.bin", out;
  // A copy left by an earlier call must not be hashed in place of a missing file.
  unlink(host.c_str());
  if (run_cmd("mcopy -n -o -i '" + card + "' '::/" + name + "' '" + host + "' 2>/dev/null") != 0) return "";
  if (run_cmd("md5sum -b '" + host + "'", &out) != 0) return "";
  unlink(host.c_str());
  return out.substr(0, 32);
}

std::string mw_md5(const std::vector<uint8_t>& bytes) { return md5_of(bytes); }

bool mw_fsck_clean(const std::string& card, std::string* output, bool lost_ok) {
  fsck_result r = run_fsck_file(card);
  if (output) *output = r.output;
  return r.clean || (lost_ok && r.only_lost);
}

std::vector<uint8_t> mw_camera_file(const char16_t* name) {
  std::vector<uint8_t> b;
  FF_FILE* f = ff_fopen(name, u"r");
  if (!f) return b;
  uint8_t buf[4096];
  // Stops at the end of the file or at an error, keeping the bytes read so far.
  for (int64_t n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  ff_fclose(f);
  return b;
}
