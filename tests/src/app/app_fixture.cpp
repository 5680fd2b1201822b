/*
 * Replaces the storage and device layers under the application with functions that answer from
 * memory and write down what was asked. Two globals carry all of it: g_store holds the saved
 * objects, and g_dev holds both the answers a test sets beforehand and the calls it inspects
 * afterwards. app_fixture_reset must come first, since it empties both and installs the STORE and
 * OPS tables through which the application reaches these functions. app_run then supplies a kernel
 * and message queue for the test body, and the remaining helpers bring the recorder up or search
 * the recorded calls.
 */
#include "app_fixture.h"

#include <algorithm>
#include <cstring>

#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_rec_main.h"
#include "src/app/car/car_gps.h"
#include "src/app/car/car_gsensor.h"
#include "src/app/ui/app_dialog.h"
#include "src/drivers/periph/lens.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/mw_api.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"
#include "tests/src/system/system_fixture.h"

fake_store g_store;
fake_device g_dev;

namespace {

// An absent object has size 0, while an id other than the two kept gives -1.
int store_size(int, int id) { return id < 2 ? static_cast<int>(g_store.object[id].size()) : -1; }
// An absent object fails here although its size is reported as 0. A short object still succeeds:
// loading 16 bytes from a 10-byte object copies 10 and leaves the last 6 of the buffer as they
// were.
int store_load(int, int id, void* buf, uint32_t size) {
  if (id >= 2 || g_store.object[id].empty()) return -1;
  uint32_t n = size < g_store.object[id].size() ? size : static_cast<uint32_t>(g_store.object[id].size());
  memcpy(buf, g_store.object[id].data(), n);
  return 0;
}
// The object is replaced whole, so a shorter save also shrinks it, and a save of 0 bytes makes it
// absent again. The counter shows a save even when the bytes did not change.
int store_save(int, int id, const void* buf, uint32_t size) {
  if (id >= 2) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  g_store.object[id].assign(p, p + size);
  g_store.saves[id]++;
  return 0;
}
const app_pref_store STORE = {store_size, store_load, store_save};

void beep(uint32_t id) { g_dev.beeps.push_back(id); }
int32_t layout() { return 0; }
uint16_t gread(uint32_t line) { return g_dev.level[line]; }
// Reads and writes share the level array, so a driven line reads back as 0 or 1 whatever nonzero
// value was written.
void gwrite(uint32_t line, int high) { g_dev.level[line] = high ? 1 : 0; }
void goutput(uint32_t) {}
uint32_t bus_power() { return g_dev.bus_power; }
int32_t transit(int32_t mode, uint32_t flag) {
  g_dev.transits.emplace_back(mode, flag);
  return 0;
}
void power_off() { g_dev.power_offs++; }
void reboot() { g_dev.reboots++; }
void adc(uint32_t v[4]) {
  for (int i = 0; i < 4; i++) v[i] = g_dev.adc[i];
}
int32_t rec_state() { return g_dev.rec_state; }
int open_movie(int index, char16_t* out, int len) {
  if (index < 0 || static_cast<size_t>(index) >= g_dev.open_movies.size()) return -1;
  const std::u16string& n = g_dev.open_movies[static_cast<size_t>(index)];
  // Equality is refused too, because the terminator needs a place: a 9-character name needs len of
  // at least 10.
  if (n.size() >= static_cast<size_t>(len)) return -1;
  std::copy(n.begin(), n.end(), out);
  out[n.size()] = 0;
  return 0;
}
const uint8_t* ae_tiles(uint32_t* size) {
  *size = static_cast<uint32_t>(g_dev.ae_tiles.size());
  return g_dev.ae_tiles.empty() ? nullptr : g_dev.ae_tiles.data();
}
int32_t free_kb(char letter) {
  if (!g_dev.real_free_space) return g_dev.free_kb;
  char16_t drive[3] = {static_cast<char16_t>(letter), u':', 0};
  return QMP_system_get_free_space(drive);
}
int usb_class() { return g_dev.usb_class; }
int host_configured() { return g_dev.host_configured; }
int card_status(int slot, scardmgr_status* out) {
  // The slot is noted before the answer is chosen, so refused queries appear in the list as well.
  g_dev.card_status_slots.push_back(slot);
  if (slot != 3 || !g_dev.card_d) return -1;
  *out = g_dev.card;
  return 0;
}
int32_t set_string(uint32_t language, uint32_t slot, const char16_t* text) {
  if (slot >= 1024) return -1;
  g_dev.string_language = language;
  // The text is copied into the slot, so the caller may reuse its buffer at once.
  g_dev.strings[slot] = text;
  return 0;
}
int audio_output(uint32_t route) {
  g_dev.audio_routes.push_back(route);
  return 0;
}
// Arguments that are addresses of pairs are replaced by their values before the call is stored.
// The caller's arrays may be gone when a test looks, and calls can then be compared by plain
// equality.
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  // A colour pair is read through its address: kept as the service's colour word, foreground high.
  if (cmd == 0xB5000013u && b) {
    auto* pair = reinterpret_cast<const uintptr_t*>(b);
    // The pair {0x12, 0x34} becomes 0x1234.
    b = pair[0] << 8 | (pair[1] & 0xff);
  }
  // A position or size: {object, first values, second values} per layout, kept as the object and the
  // first layout's pair (x or width high).
  if ((cmd == 0xB500000Eu || cmd == 0xB500000Fu) && b) {
    auto* r = reinterpret_cast<const uintptr_t*>(b);
    auto* first = reinterpret_cast<const uint16_t*>(r[1]);
    auto* second = reinterpret_cast<const uint16_t*>(r[2]);
    // The packed word below has room for one layout only, so both are kept here. With first values
    // {10, 30} and second values {20, 40}, all four go into geometries while b becomes 0x000A0014.
    g_dev.geometries.push_back({cmd, static_cast<uint32_t>(r[0]), {first[0], first[1]}, {second[0], second[1]}});
    a = r[0];
    b = uintptr_t{reinterpret_cast<const uint16_t*>(r[1])[0]} << 16 | reinterpret_cast<const uint16_t*>(r[2])[0];
  }
  g_dev.graphics.push_back({cmd, a, b});
  return 0;
}
// The log keeps a and b as passed, so a pointer there is only an address; payloads a test needs
// are copied into g_dev below. The AE control and 3A enable records are written and read through
// the same arrays, so a read returns what was last written.
int32_t image(uint32_t cmd, uintptr_t a, uintptr_t b) {
  g_dev.image.push_back({cmd, a, b});
  if (cmd == 0xB6000866u && b) memcpy(g_dev.wb_sent, reinterpret_cast<const void*>(b), sizeof g_dev.wb_sent);
  if (cmd == 0xB6000859u && a) memcpy(reinterpret_cast<void*>(a), g_dev.ae_control, sizeof g_dev.ae_control);
  if (cmd == 0xB6000858u && a) memcpy(g_dev.ae_control, reinterpret_cast<const void*>(a), sizeof g_dev.ae_control);
  if (cmd == 0xB6000885u && a) memcpy(reinterpret_cast<void*>(a), g_dev.aaa_enable, sizeof g_dev.aaa_enable);
  if (cmd == 0xB6000857u && a) memcpy(g_dev.aaa_enable, reinterpret_cast<const void*>(a), sizeof g_dev.aaa_enable);
  if (cmd == 0xB6000868u && a) {   // {red, green 1024 as two bytes, blue}
    const uint8_t green[2] = {0, 4};
    memcpy(reinterpret_cast<uint8_t*>(a), &g_dev.wb_measured[0], 2);
    memcpy(reinterpret_cast<uint8_t*>(a) + 2, green, 2);
    memcpy(reinterpret_cast<uint8_t*>(a) + 4, &g_dev.wb_measured[1], 2);
  }
  if (cmd == 0xB60008A5u && a) {   // the zoom status: {request, busy, step}
    auto* st = reinterpret_cast<uint8_t*>(a);
    // The count is tested before it drops: 2 answers busy, busy, then idle. A negative count is
    // never decremented and stays busy.
    st[1] = g_dev.dzoom_busy_polls != 0 ? 1 : 0;
    if (g_dev.dzoom_busy_polls > 0) g_dev.dzoom_busy_polls--;
    memcpy(st + 2, &g_dev.dzoom_step, 2);
  }
  if (cmd == 0xB60008A2u && a) memcpy(reinterpret_cast<uint8_t*>(a), g_dev.dzoom_words, sizeof g_dev.dzoom_words);
  if (cmd == 0xB6000899u) {   // the continuous zoom's status: the lens driver's record
    if (g_dev.continuous < 0) return -1;
    lens_zoom_status st{};
    st.position = 500;   // the field the zoom keys must not take for the position
    st.position_steps = static_cast<uint32_t>(g_dev.continuous);
    memcpy(reinterpret_cast<void*>(a), &st, sizeof st);
  }
  return 0;
}
int32_t brightness() { return g_dev.brightness; }
int volume(uint32_t level) {
  g_dev.volumes.push_back(level);
  return 0;
}
// Refused settings are recorded too, so finding one in the list does not mean it succeeded. A word
// named by both recorder_refuses and recorder_yes is refused.
int32_t recorder(uint32_t what, const uint32_t* v, int n) {
  g_dev.recorder.push_back({what, std::vector<uint32_t>(v, v + n)});
  return what == g_dev.recorder_refuses ? -1 : what == g_dev.recorder_yes ? 1 : 0;
}
int32_t vout_config(uint32_t device, uint32_t mode, uint32_t variant, uint32_t extra) {
  g_dev.vouts.push_back({device, mode, variant, extra});
  return g_dev.vout_answer;
}
int32_t display(uint32_t cmd, uintptr_t a, uintptr_t b) {
  g_dev.display.push_back({cmd, a, b});
  if (cmd == 0xB7000017u) {
    // The modes are written even when the sink answer is -1.
    if (a) *reinterpret_cast<uint32_t*>(a) = g_dev.hdmi_modes;
    return g_dev.hdmi_sink;
  }
  return 0;
}
int get_time(calendar_time* out) {
  *out = g_dev.clock;
  return 0;
}
int set_time(const calendar_time* t) {
  g_dev.clock = *t;
  g_dev.clock_sets++;
  return 0;
}
void audio_levels(int32_t* out, uint32_t n) {
  // At most two channels are filled; entries of out beyond them keep their old contents.
  for (uint32_t c = 0; c < (n < 2 ? n : 2); c++) out[c] = g_dev.audio_levels[c];
}
void audio_meter(int on) { g_dev.audio_meter = on; }
int32_t play_open(const char16_t* path, int32_t mode) {
  g_dev.plays.emplace_back(path, mode);
  // The player's report is posted before the open returns, and only for an open that succeeds. It
  // needs the queue that body_task sets up.
  if (g_dev.play_answer == 0) hmsg_post(g_dev.play_word);
  return g_dev.play_answer;
}
int32_t play_control(int32_t op, uint32_t arg) {
  g_dev.controls.emplace_back(op, arg);
  return 0;
}
int32_t play_time() { return g_dev.play_ms; }
// The zoom-navigation report among the player's operations, by its command word.
int32_t zoom_report(int32_t mode) {
  g_dev.controls.emplace_back(int32_t(0xC000020Du), uint32_t(mode));
  return 0;
}
int32_t yuv_decoder(uint32_t what, uint8_t* out) {
  // The lock query returns before out is touched; the other query writes it even when it answers
  // -2 for no standard.
  if (what == APP_YUV_LOCK) return g_dev.yuv_lock;
  *out = g_dev.yuv_standard;
  return g_dev.yuv_standard == 0xff ? -2 : 0;
}
int console_holds(uint32_t what) { return what == APP_CONSOLE_RECORDER ? g_dev.console_holds : g_dev.console_output; }
// The entries are matched by position, so their order must follow the fields of app_device_ops.
// Neighbours with the same signature, such as power_off and reboot, would compile just as well if
// swapped.
const app_device_ops OPS = {
    beep,       layout,    gread,         gwrite,          goutput,      bus_power,    transit,   power_off,   reboot,
    adc,        rec_state, open_movie,    ae_tiles,        free_kb,      goutput,      usb_class, graphics,    image,
    brightness, volume,    card_status,   host_configured, audio_output, set_string,   recorder,  vout_config, display,
    get_time,   set_time,  console_holds, audio_levels,    play_open,    play_control, play_time, audio_meter, nullptr,
    nullptr,    nullptr,   nullptr,       yuv_decoder,     zoom_report,  nullptr,      nullptr,   nullptr,     nullptr,
    nullptr,    nullptr,   nullptr,       nullptr};

// Carries the test body to body_task, which is started without it; app_run must set it before
// booting.
void (*g_body)();
void body_task(VP_INT) {
  hmsg_init();
  g_body();
}

}   // namespace

void app_fixture_reset() {
  g_store = fake_store{};
  g_dev = fake_device{};
  // The fresh fake_device has every line at 0, so they are raised here and an undriven line reads
  // high.
  for (uint16_t& l : g_dev.level) l = 1;
  app_pref_set_store(&STORE);
  app_set_device_ops(&OPS);
  app_table_reset();
  app_use_car_recorder();
  app_loop_reset();
  app_power_reset();
  app_util_reset();
  rec_main_reset();
  app_dialog_reset();
  app_vmode_reset();
  app_loop_state = app_loop_state_t{};
  app_idle_counters = app_idle_counters_t{-1, 6, 18, 30, 18, 6, 3};
}

void app_run(void (*body)(), uint64_t ms) {
  g_body = body;
  services_boot(body_task);
  harness_run_ms(ms);
}

std::vector<uint32_t> app_drain() {
  std::vector<uint32_t> out;
  // Polling returns at once on an empty queue, which ends the loop instead of blocking the test's
  // task.
  hmsg_code_t w = 0;
  while (hmsg_trcv(&w, TMO_POL) == E_OK) out.push_back(w);
  return out;
}

void app_pump(int limit) {
  hmsg_code_t w = 0;
  // The limit is checked before receiving, so a word is not taken and then dropped when the limit
  // is reached. Words posted by the handlers count too, which stops a handler that keeps posting.
  for (int i = 0; i < limit && hmsg_trcv(&w, TMO_POL) == E_OK; i++) app_handle_word(w);
}

bool notice_shown(int code) {
  const std::vector<fake_device::call>& g = g_dev.graphics;
  // The two commands must be adjacent: the string bound to object 65, then the show command for
  // 65. Writing i + 1 < size keeps an empty list from wrapping around, as size - 1 would.
  for (size_t i = 0; i + 1 < g.size(); i++)
    if (g[i] == fake_device::call{0xB5000010u, 65, app_notice_string(code)} && g[i + 1].cmd == 0xB500000Cu &&
        g[i + 1].b == 65)
      return true;
  return false;
}

bool timer_has(int timer, app_timer_cb cb) { return app_timer_holds(timer, cb); }

// The whole value list must match: {1, 4} does not find a setting sent as {1, 4, 14}.
bool recorder_sent(uint32_t what, const std::vector<uint32_t>& v) {
  for (const fake_device::setting& s : g_dev.recorder)
    if (s.what == what && s.v == v) return true;
  return false;
}

bool graphics_sent(const fake_device::call& c) {
  return std::find(g_dev.graphics.begin(), g_dev.graphics.end(), c) != g_dev.graphics.end();
}

// Other records, such as image commands, beeps and geometries, are kept.
void app_fixture_clear_calls() {
  g_dev.transits.clear();
  g_dev.recorder.clear();
  g_dev.graphics.clear();
}

// Does not reset anything itself, so app_fixture_reset has to run before it.
void app_fixture_recorder_ready(int id) {
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_do_switch(id);
  // The message is handed over directly, not queued, so it has been handled when the next line
  // runs.
  app_table[id]->on_message(0x00000001u);
  status_set(S_ACTIVE_SLOT, 4);
  status_set(S_CARD_STATE, 0x0c);
  status_set(S_STORAGE_STATE, 2);
  // 1 << 20 KB is 1 GB; it is the answer only while real_free_space is off.
  g_dev.free_kb = 1 << 20;
  app_fixture_clear_calls();
  app_drain();
}

// Starts with a full reset, so answers placed in g_dev or g_store before this call are lost; set
// them after it.
void app_fixture_in_recorder() {
  app_fixture_reset();
  app_timer_init();
  app_pref_load();
  app_table[1]->flags |= APP_STARTED | APP_IDLE;
  app_do_switch(1);
  app_fixture_switch_to_recorder();
  g_dev.graphics.clear();
  g_dev.transits.clear();
  // Commands caused by the start-up switches are dropped so that a test counts only its own.
  g_dev.recorder.clear();
  g_dev.image.clear();
  status_set(S_ACTIVE_SLOT, 4);
}

void app_fixture_switch_to_recorder() {
  app_do_switch(16);
  // The recorder reports preview: the car recorder is ready.
  app_table[16]->on_message(0x00000001u);
  // The car features' ticks (the GPS receiver's, the G-sensor's) have tests of their own: the frame's
  // tests count the timers without them.
  app_timer_unregister(1, gps_icon_tick);
  app_timer_unregister(4, gsensor_monitor);
}
