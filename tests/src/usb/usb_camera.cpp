/*
 * Runs the camera side and the host side of the USB tests against each other on the simulated
 * board. The test's thread stores one command in g_cmd and steps the simulation; the camera's
 * first task polls that variable, does the work, leaves the results in the usb_camera_ globals and
 * sets the command back to none. A boot comes first, then the cable and the class start, and only
 * then attach and enumeration. The bare class and the UVC class are started through table_checks,
 * each beside a task that feeds its streams.
 */
#include "usb_camera.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chips/sdcard.h"
#include "drv_harness.h"
#include "harness.h"
#include "io.h"
#include "fat_image.h"
#include "soc/udc.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/hmsg.h"
#include "src/main/startup.h"
#include "platform/usb/usbd.h"
#include "src/mw/mw.h"
#include "src/shell/quvsh.h"
#include "src/mw/mw_streams.h"
#include "src/system/memmap.h"
#include "src/usb/usb.h"

std::string usb_camera_file, usb_camera_md5, usb_camera_table, usb_camera_line, usb_camera_printed;
int usb_camera_status = 0;
void (*usb_camera_table_fn)(std::string* out) = nullptr;

namespace {

// The camera's number for the card's slot in its events; the card model's own socket number, used
// in usb_boot, is 0.
constexpr int SLOT_D = 3;

// Holds one request at a time, with no queue: a second one stored before the first is taken
// replaces it.
volatile usb_camera_cmd g_cmd = usb_camera_cmd::none;
volatile bool g_ready = false;
std::vector<uint32_t> g_words;

bool card_ready() {
  for (const drv_card_event& e : drv_card_events())
    if (e.slot == SLOT_D && e.event == SCARDMGR_EV_READY) return true;
  return false;
}

// Polls without waiting, so the first task gets back to its commands as soon as the queue is
// empty.
void drain_words() {
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, TMO_POL) == E_OK) g_words.push_back(w);
}

// The md5 of a file as the camera's file API reads it ("" when it cannot open it).
std::string camera_md5(const std::string& path) {
  FF_FILE* f = ff_fopen(path.c_str(), "r");
  if (!f) return "";
  std::vector<uint8_t> bytes;
  // Static, which keeps 4 KB off the calling task's stack; two tasks must not read files through
  // here at once.
  static uint8_t buf[4096];
  for (int64_t n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  ff_fclose(f);
  return md5_of(bytes);
}

int console_putc(void*, int c, int) {
  // NUL characters are dropped, so the captured text holds printable output and line ends without
  // stray terminators.
  if (c) usb_camera_printed += static_cast<char>(c);
  return 0;
}
int console_flush(void*) { return 0; }

}   // namespace

// Must run in a camera task, since it takes pool memory and runs the command in the caller's
// context. The shell environment is made on the first call and kept; a failed allocation gives -99
// and is tried again on the next call.
int usb_camera_run_line(const std::string& line) {
  usb_camera_line = line;
  static quvsh_env* env = nullptr;
  if (!env) {
    VP block = nullptr;
    if (pget_mpl(MEM_POOL_CACHED, sizeof(quvsh_env), &block) != E_OK) {
      return usb_camera_status = -99;
    }
    env = static_cast<quvsh_env*>(block);
    memset(env, 0, sizeof *env);
    // The parser below writes into args, while argv holds pointers to those slots, so they are
    // tied together once here.
    for (int i = 0; i < QUVSH_ARG_SLOTS; i++) env->argv[i] = env->args[i];
    env->in_flags = env->out_flags = QUVSH_IO_CONSOLE;
    env->putc = console_putc;
    env->flush = console_flush;
    usb_tcmd_init();
  }
  usb_camera_printed.clear();
  env->argc = 0;
  size_t at = 0;
  // Splits at spaces: "t usbfile seek 7" gives argc 4. A run of spaces adds no empty argument, a
  // word longer than its slot is cut by snprintf, and words beyond the last slot are ignored.
  while (at < usb_camera_line.size() && env->argc < QUVSH_ARG_SLOTS) {
    size_t end = usb_camera_line.find(' ', at);
    if (end == std::string::npos) end = usb_camera_line.size();
    if (end > at) snprintf(env->args[env->argc++], QUVSH_NAME_LEN, "%s", usb_camera_line.substr(at, end - at).c_str());
    at = end + 1;
  }
  quvsh_run_command(env);
  return usb_camera_status = env->status;
}

namespace {

void first_task(VP_INT) {
  drv_start_camera();
  udc_set_event_callbacks(usb_event_callbacks);
  udc_init();
  g_ready = true;
  // The camera's side serves the test's commands until the test ends.
  harness_first_task_never_returns();
  while (true) {
    drain_words();
    usb_camera_cmd c = g_cmd;
    // Skipping the rest of the loop matters: falling through to the reset at its end could wipe
    // out a command stored during the delay.
    if (c == usb_camera_cmd::none) {
      dly_tsk(2);
      continue;
    }
    if (c == usb_camera_cmd::start_msc) usb_class_initialize(1);
    if (c == usb_camera_cmd::stop_msc) {
      // Leaves the bus before the class is taken down, so the host is not still talking to a class
      // that is being finalized.
      udc_soft_disconnect();
      usb_class_finalize(1);
    }
    if (c == usb_camera_cmd::md5_file) usb_camera_md5 = camera_md5(usb_camera_file);
    if (c == usb_camera_cmd::table_checks && usb_camera_table_fn) usb_camera_table_fn(&usb_camera_table);
    if (c == usb_camera_cmd::console) usb_camera_run_line(usb_camera_line);
    // Cleared last, so a caller that sees none can already read the results. It says the work is
    // over, not that it succeeded.
    g_cmd = usb_camera_cmd::none;
  }
}

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}   // namespace

void usb_run_ms(uint64_t ms) { drv_run_ms(ms); }

// Time passes only in simulated 5 ms slices. After a false return the command stays in g_cmd, and
// the first task may still carry it out later.
bool usb_ask(usb_camera_cmd c, uint64_t limit_ms) {
  g_cmd = c;
  for (uint64_t t = 0; t < limit_ms; t += 5) {
    if (g_cmd == usb_camera_cmd::none) return true;
    usb_run_ms(5);
  }
  return false;
}

void usb_ask_begin(usb_camera_cmd c) { g_cmd = c; }
bool usb_ask_done() { return g_cmd == usb_camera_cmd::none; }

const std::vector<uint32_t>& usb_words() { return g_words; }
int usb_count_word(uint32_t w) {
  int n = 0;
  for (uint32_t x : g_words) n += x == w;
  return n;
}

std::string usb_make_card(const std::string& name, uint64_t mb) {
  std::string path = scratch_dir() + "/" + name;
  // Without this, truncate would keep the contents of an image of the same name from an earlier
  // run.
  unlink(path.c_str());
  if (run_cmd("truncate -s " + std::to_string(mb) + "M '" + path + "' && mkfs.fat -F 16 '" + path +
              "' >/dev/null 2>&1") != 0)
    return "";
  return path;
}

bool usb_boot(const std::string& card) {
  // Reset before drv_boot, so neither a leftover command nor an old ready flag is taken for this
  // boot's.
  g_cmd = usb_camera_cmd::none;
  g_ready = false;
  g_words.clear();
  drv_options opt;
  opt.debug_print = getenv("USB_DEBUG_PRINT") != nullptr;
  if (!card.empty()) {
    sdcard_options so;
    so.create = false;
    if (sdcard_insert(0, card, SDCARD_SDSC, so) != 0) return false;
  }
  drv_boot(first_task, 0, opt);
  // Waits up to 3000 slices of 10 ms, 30 simulated seconds, for the drivers and, if one was
  // inserted, the card.
  for (int i = 0; i < 3000 && !(g_ready && (card.empty() || card_ready())); i++) usb_run_ms(10);
  return g_ready && (card.empty() || card_ready());
}

bool usb_connect(usb_host_device* dev, udc_bus_speed speed, const std::string& pcap, std::string* error,
                 sim_time_t host_timeout) {
  usb_host_options ho;
  ho.speed = speed;
  ho.pcap = pcap;
  if (host_timeout) ho.timeout = host_timeout;
  usb_host_open(ho);
  udc_model_set_cable(true);
  usb_run_ms(700);   // two cable polls
  std::string why;
  // Stops at the first step that fails. Only enumeration fills in a reason, so an empty error text
  // with a false result points to the class start or the attach.
  bool ok = usb_ask(usb_camera_cmd::start_msc) && usb_host_wait_attach(2 * SIM_S) && usb_host_enumerate(dev, &why);
  if (error) *error = why;
  return ok;
}

usb_host_bot_result usb_rw10(const usb_host_device& dev, uint8_t lun, bool read, uint32_t lba, uint16_t count,
                             uint8_t* data) {
  // READ(10) or WRITE(10): the block address goes big-endian into bytes 2 to 5 and the count into
  // bytes 7 and 8. A count of 258 is stored as 1, 2 and moves 132096 bytes, which data must hold.
  uint8_t cdb[10] = {static_cast<uint8_t>(read ? 0x28 : 0x2a)};
  put_be32(cdb + 2, lba);
  cdb[7] = static_cast<uint8_t>(count >> 8);
  cdb[8] = static_cast<uint8_t>(count);
  return usb_host_bot(dev, lun, cdb, 10, read, data, count * 512u);
}

usbd_desc_set* usb_bare_class_set = nullptr;
void (*usb_bare_class_task)(intptr_t) = nullptr;
uint32_t usb_bare_class_mode = 0;
uint32_t usb_bare_class_chunk = 0;

namespace {
int bare_task_start() { return 0; }
int bare_task_stop() { return 0; }
const usbd_class_driver BARE_CLASS = {1, 0, bare_task_start, bare_task_stop, 0, 0, 0, 1};
}   // namespace

void usb_start_bare_class(std::string* out) {
  // Both modes are set before the class is registered and started, so the controller driver has
  // them from the start.
  udc_set_op_mode(usb_bare_class_mode);
  udc_set_chunk_mode(usb_bare_class_chunk);
  bool ok = usbd_register_descriptors(usb_bare_class_set) == 0 && usbd_register_class(&BARE_CLASS) == 0 &&
            usbd_class_start() == 0;
  *out = ok ? "started" : "refused";
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(usb_bare_class_task), 30, 8192, nullptr};
  if (acre_tsk(&ct) <= 0) *out = "no writer task";
}

bool usb_enumerate_bare_class(usb_host_device* dev, udc_bus_speed speed, uint64_t host_timeout_ms) {
  if (!usb_boot("")) return false;
  usb_host_options ho;
  ho.speed = speed;
  // Unlike in usb_connect, 0 is not replaced by the host's default here.
  ho.timeout = host_timeout_ms * SIM_MS;
  usb_host_open(ho);
  udc_model_set_cable(true);
  usb_run_ms(700);
  usb_camera_table_fn = usb_start_bare_class;
  if (!usb_ask(usb_camera_cmd::table_checks) || usb_camera_table != "started") return false;
  std::string why;
  return usb_host_wait_attach(2 * SIM_S) && usb_host_enumerate(dev, &why);
}

bool usb_enumerate_class(void (*start)(std::string* out), const usb_host_options& host, usb_host_device* dev,
                         std::string* why) {
  if (!usb_boot("")) return *why = "no boot", false;
  usb_host_open(host);
  udc_model_set_cable(true);
  usb_run_ms(700);
  usb_camera_table_fn = start;
  if (!usb_ask(usb_camera_cmd::table_checks) || usb_camera_table != "started")
    return *why = "the class did not start: " + usb_camera_table, false;
  if (!usb_host_wait_attach(2 * SIM_S)) return *why = "no attach", false;
  return usb_host_enumerate(dev, why);
}

// Filled in by the test before the start and read once done is set. The writer appends to results
// and does not clear done, so a test that reuses the job has to reset it.
usb_uvc_job usb_uvc_writer_job;

namespace {
void uvc_writer_task(VP_INT) {
  usb_uvc_job& job = usb_uvc_writer_job;
  static bool initialised = false;
  if (!initialised) initialised = mw_stream_pccam.init() == 0;
  // Gives the host up to 5 s to select the stream. If it does not, the stream is still opened, but
  // the loop below writes nothing.
  for (int i = 0; i < 500 && (uavc_get_function() != 2 || uavc_video_ready() != 0); i++) dly_tsk(10);
  size_t largest = 0;
  for (const auto& p : job.pictures) largest = p.size() > largest ? p.size() : largest;
  void *buf = nullptr, *raw = nullptr;
  mw_stream_ctx_t ctx{};
  if (get_align_buf(&buf, &raw, static_cast<uint32_t>(largest), 32, 1) == 0) {
    auto* at = static_cast<uint8_t*>(buf);
    job.open_result = mw_stream_pccam.open(&ctx, nullptr, nullptr);
    uint32_t n = 0;
    for (int round = 0; job.open_result == 0 && round < job.rounds && uavc_get_function() == 2; round++) {
      for (const auto& p : job.pictures) {
        memcpy(at, p.data(), p.size());
        // The third word grows by 3000 a picture and does not restart with a round: two pictures
        // played twice get 0, 3000, 6000 and 9000. The fifth is the buffer's physical address.
        uint32_t words[7] = {2, 0, 3000 * n, 0, dram_phys(at), 0, 0};
        mw_stream_pccam.set(&ctx, MW_STREAM_PARAM + 0x02, reinterpret_cast<uintptr_t>(words));
        job.results.push_back(mw_stream_pccam.write(&ctx, static_cast<int32_t>(p.size()), at));
        if (n++ == 0) job.status_while_streaming = uavc_get_device_status();
        if (job.pace_ms) dly_tsk(job.pace_ms);
      }
    }
    // Holds the stream open after the last picture until the host leaves it, for at most 5 s.
    for (int i = 0; i < 500 && uavc_get_function() == 2; i++) dly_tsk(10);
    if (job.open_result == 0) mw_stream_pccam.close(&ctx);
    rel_align_buf(raw, 1);
  }
  // Set after the buffer is released, and also when no buffer was to be had; open_result then
  // keeps the value it had before.
  job.done = true;
  ext_tsk();
}
}   // namespace

void usb_start_uvc_with_writer(std::string* out) {
  uavc_select_uvc();
  *out = usb_class_initialize(7) == 0 ? "started" : "refused";
  T_CTSK ct{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(uvc_writer_task), 30, 8192, nullptr};
  if (acre_tsk(&ct) <= 0) *out = "no writer task";
}

std::string usb_pattern(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  // A linear congruential step modulo 2^32, of which the top byte is kept because the low bits
  // repeat after short periods. Seed 1 becomes 0x41C67EA6, so the first byte is 0x41.
  for (size_t i = 0; i < n; i++) b[i] = char((seed = seed * 1103515245u + 12345u) >> 24);
  return b;
}
