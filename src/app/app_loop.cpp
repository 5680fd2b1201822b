// Loop recording: a 5-s watch of the free space asks the loop (word 0x4006ff02) to delete the oldest
// movie that is not locked, with its GPS log; locked clips are kept, a card whose other clips are all
// locked restarts the camera quietly and one with no other clip shows itself full. Also the clip locks, the motion
// detection of a parked car and the idle key. Everything runs in the application's task.
#include <cstdio>
#include <cstring>

#include "app.h"
#include "app_services.h"
#include "app_standins.h"
#include "src/app/car/car_datalog.h"
#include "src/app/ui/app_osd_text.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

constexpr int32_t MOVIES = 2;
constexpr int NAME_UNITS = 64;
constexpr uint32_t LOCK_BIT = 0x1;
constexpr int LOCK_ICON = 491;
constexpr int NOTICE_CARD_FULL = 8;
constexpr uint32_t LOCKED_QUOTA_MB = APP_LOCKED_QUOTA_MB;

uint32_t g_recycle_busy, g_locked_mb, g_space_short_seen;

// ---- Motion state ----
constexpr int FIRST_TILE = 36, LAST_TILE = 58, TILES = LAST_TILE - FIRST_TILE + 1;
constexpr uint32_t TILE_BYTES = 12, TILE_BRIGHTNESS = 4;
constexpr uint32_t HOLD_OFF = 100, WARMUP = 200;
struct motion_history {
  uint16_t previous, second_previous;
};
motion_history g_history[TILES];
uint32_t g_hold_off;

// ---- Idle key ----
constexpr int32_t IDLE_30S = 3, IDLE_1M = 6;
int32_t g_idle_30s = IDLE_30S, g_idle_1m = IDLE_1M;

bool same_name(const char16_t* a, const char16_t* b) { return mw_wstr_casecmp(a, b) == 0; }

// The movie the recorder writes is never the one to go: its footage is being recorded.
bool recorder_has_open(const char16_t* name) {
  char16_t open[NAME_UNITS];
  for (int i = 0; app_device().rec_open_movie && app_device().rec_open_movie(i, open, NAME_UNITS) == 0; i++)
    if (same_name(open, name)) return true;
  return false;
}

bool locked(const char16_t* name) {
  uint32_t mode = 0;
  if (QMP_dmf_get_file_mode(MOVIES, name, &mode) < 0) return true;   // unknown: keep it
  return mode & LOCK_BIT;
}

void remove_gps_log(const char16_t* movie) {
  if (!pref_get(P_GPS_LOG_OFF)) gps_log_remove(movie);
}

// A card that holds no clip but the one being written has nothing the loop may make room with: a
// restart would find the same card again (and restart again), so the card is shown full instead; the
// recording runs until the recorder reports it full.
void card_full(const char* text) {
  printk("%s", text);
  app_show_notice(NOTICE_CARD_FULL, 1);
}

// Every clip but the one being written is locked: the camera restarts quietly.
void nothing_to_delete(const char* text) {
  printk("%s", text);
  pref_set(P_QUIET_RESTART, 1);
  hmsg_post(HMSG_STOP_RECORD);
  hmsg_post(HMSG_RESTART);
}

uint32_t abs_diff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}   // namespace

uint32_t app_pref_row(app_field f, uint32_t rows) {
  uint32_t v = pref_get(f);
  if (v < rows) return v;
  const uint8_t* d = app_pref_default_image();
  uint32_t dv = 0;
  for (int i = f.width - 1; i >= 0; i--) dv = dv << 8 | d[f.offset + i];
  return dv < rows ? dv : 0;
}

int app_free_space_kb() {
  char letter = app_get_active_drive_letter();
  int8_t state = static_cast<int8_t>(status_get(S_CARD_STATE));
  int r = !letter ? -1 : state == 0 ? -2 : state < 0 ? -3 : 0;
  if (r < 0) {
    printk("freespace=%d,error", r);
    app_show_message_box("Card error");
    return r;
  }
  return app_device().free_space_kb(letter);
}

int app_calc_remain_shots() {
  constexpr uint32_t RESERVE_KB = 12288, PIXELS_PER_KB = 7000;
  // S.FINE, FINE, NORMAL and the estimate-checked setting, in hundredths of the finest picture.
  static constexpr uint32_t QUALITY_PERCENT[4] = {100, 75, 50, 50};
  int32_t w = 0, h = 0;
  app_still_size(&w, &h);
  uint64_t pixels = w > 0 && h > 0 ? uint64_t(w) * uint64_t(h) : 0;
  uint32_t kb = static_cast<uint32_t>(pixels / PIXELS_PER_KB * QUALITY_PERCENT[app_pref_row(P_PHOTO_QUALITY, 4)] / 100);
  int free_kb = app_free_space_kb();
  uint32_t shots = kb && free_kb > int(RESERVE_KB) ? (uint32_t(free_kb) - RESERVE_KB) / kb : 0;
  pref_set(P_PHOTO_SIZE_KB, kb > 0xffff ? 0xffff : kb);
  pref_set(P_REMAIN_SHOTS, shots);
  return static_cast<int>(shots);
}

int app_check_capture_space() { return app_calc_remain_shots() == 0 ? -4 : 0; }

bool app_photo_room_short() {
  if (pref_get(P_PHOTO_QUALITY) != 3) return false;
  uint32_t aeb = pref_get(P_AEB_MODE);
  uint32_t needed = aeb == 0 ? static_cast<uint32_t>(app_set_capture_number()) : aeb == 2 ? 5 : 3;
  return static_cast<uint32_t>(app_calc_remain_shots()) < needed;
}

int app_show_remain_shots() {
  printk("remain shots: %d", static_cast<int>(pref_get(P_REMAIN_SHOTS)));
  return 0;
}

int app_free_space_mb() {
  int kb = app_free_space_kb();
  return kb < 0 ? 0 : kb / 1024;
}

int app_recordable_seconds() {
  // Without a bit rate yet (the recorder has not reported one) the time left cannot be told.
  uint32_t mbit = status_get(S_REC_BITRATE);
  if (mbit == 0) return -1;
  int kb = app_free_space_kb();
  uint64_t seconds = kb < 0 ? 0 : uint64_t{static_cast<uint32_t>(kb)} * 8 / (uint64_t{mbit} * 1000);
  return seconds > 0x7fffffff ? 0x7fffffff : int(seconds);
}

int app_refresh_remaining_time() {
  // Without a usable drive the time is none, asked quietly: the free-space query's "Card error" box
  // would stand over the menu that asks (the recorder shows the card's state itself).
  if (!app_get_active_drive_letter() || static_cast<int8_t>(status_get(S_CARD_STATE)) <= 0)
    return app_set_remaining_time(status_get(S_REC_BITRATE) ? 0 : -1);
  return app_set_remaining_time(app_recordable_seconds());
}

void app_loop_space_watch_handler(int why) {
  if (why != APP_TIMER_TICK) return;
  static constexpr uint32_t SEGMENT_S[] = {0, 60, 120, 180, 300, 600, 900, 1800, 2700};
  uint32_t segment = app_pref_row(P_LOOP_SEGMENT, sizeof SEGMENT_S / sizeof SEGMENT_S[0]);
  uint32_t threshold = SEGMENT_S[segment] + 180;
  if (static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) <= 1 || status_get(S_CARD_STATE) == 0 || app_current_id() != 16 ||
      segment == 0)
    return;
  // The console's recordings (t rec) are not the loop's to delete.
  if (app_console_holds_recorder()) return;
  int seconds = app_recordable_seconds();
  if (seconds < 0) return;
  if (uint32_t(seconds) >= threshold) {
    g_space_short_seen = 0;
    return;
  }
  hmsg_post(HMSG_LOOP_RECYCLE);
  if (g_space_short_seen) {
    app_beep(4);
    printk("\nReach limit File Size, Deleting!!!");
  }
  g_space_short_seen = 1;
}

void app_loop_recycle() {
  g_recycle_busy = 1;
  int amount = QMP_dmf_get_file_amount(MOVIES);
  if (amount <= 0) {
    card_full("\n\tFAILED ------recycle check next file");
    g_recycle_busy = 0;
    return;
  }
  char16_t current[NAME_UNITS] = {}, movie[NAME_UNITS] = {};
  bool had_current = QMP_dmf_get_cur_file(MOVIES, current, NAME_UNITS) >= 0 && current[0];
  bool any_locked = false;
  // The list's walk wraps at its end: it is bounded by the movie count.
  int r = QMP_dmf_get_first_file(MOVIES, movie, NAME_UNITS);
  for (int seen = 1;; seen++) {
    if (r < 0 || !movie[0] || seen > amount) {
      if (any_locked)
        nothing_to_delete("\n  FAILED ------recycle check next file");
      else
        card_full("\n  FAILED ------recycle check next file");
      movie[0] = 0;
      break;
    }
    bool is_locked = locked(movie);
    any_locked |= is_locked;
    if (!is_locked && !recorder_has_open(movie)) {
      QMP_dmf_del_file(MOVIES, movie);
      remove_gps_log(movie);
      printk("\n ------recycle_delet");
      break;
    }
    if (seen == amount) continue;   // the last one: the failure above
    movie[0] = 0;
    r = QMP_dmf_get_next_file(MOVIES, movie, NAME_UNITS);
    if (r >= 0 && movie[0]) printk("\n OK------recycle check next file");
  }
  if (had_current && !same_name(current, movie)) QMP_dmf_set_cur_file(MOVIES, current);
  g_recycle_busy = 0;
}

int app_lock_file(int which, int lock) {
  g_recycle_busy = 1;
  char16_t current[NAME_UNITS] = {}, movie[NAME_UNITS] = {};
  int r = QMP_dmf_get_cur_file(MOVIES, current, NAME_UNITS);
  if (r >= 0 && which == 0) r = QMP_dmf_get_prev_file(MOVIES, movie, NAME_UNITS);
  if (r >= 0 && which != 0) mw_wstr_cpy(movie, current);
  if (r < 0 || !movie[0]) {
    g_recycle_busy = 0;
    return -1;
  }
  char name[NAME_UNITS * 3];
  mw_wstr_to_str(movie, name);
  uint32_t mode = 0;
  QMP_dmf_get_file_mode(MOVIES, movie, &mode);
  printk("filename:%s\tlock_stat=%x", name, mode);
  if (lock) {
    mode |= LOCK_BIT;
    app_obj_show(LOCK_ICON);
    printk("\n+++++++++++lock this file");
  } else {
    mode &= ~LOCK_BIT;
    app_obj_hide(LOCK_ICON);
    printk("\n-----------unlock this file");
  }
  int w = QMP_async_cmd009(movie, 2, mode);
  uint32_t size = 0;
  if (w == 0 && lock && QMP_dmf_get_file_size(MOVIES, movie, &size) >= 0) g_locked_mb += size >> 20;
  if (current[0]) QMP_dmf_set_cur_file(MOVIES, current);
  g_recycle_busy = 0;
  printk("filename:%s\tlock after mode=%x", name, mode);
  printk("LockVideoFile  LockFileSize=%d MB\n", static_cast<int>(g_locked_mb));
  return w;
}

int app_locked_files_size() {
  int8_t slot = static_cast<int8_t>(status_get(S_ACTIVE_SLOT));
  if (slot == 0 || slot == -1 || status_get(S_CARD_STATE) == 0) return 0;
  char16_t current[NAME_UNITS] = {}, movie[NAME_UNITS] = {};
  bool had_current = QMP_dmf_get_cur_file(MOVIES, current, NAME_UNITS) >= 0 && current[0];
  uint32_t mb = 0;
  int amount = QMP_dmf_get_file_amount(MOVIES);
  int seen = 0;
  for (int r = QMP_dmf_get_first_file(MOVIES, movie, NAME_UNITS); r >= 0 && movie[0] && seen < amount;
       r = QMP_dmf_get_next_file(MOVIES, movie, NAME_UNITS), seen++) {
    uint32_t mode = 0, size = 0;
    if (QMP_dmf_get_file_mode(MOVIES, movie, &mode) >= 0 && (mode & LOCK_BIT) &&
        QMP_dmf_get_file_size(MOVIES, movie, &size) >= 0)
      mb += size >> 20;
    movie[0] = 0;
  }
  if (had_current) QMP_dmf_set_cur_file(MOVIES, current);
  return static_cast<int>(mb);
}

int app_check_locked_quota() {
  if (g_locked_mb < LOCKED_QUOTA_MB) return 1;
  app_show_notice(14, 0);
  return 0;
}

void app_motion_detect(const uint8_t* stats, uint32_t size) {
  if (!pref_get(P_MOTION_DETECT) || app_current_id() != 16) return;
  bool rec = status_get(S_RECORDING) == 1;
  if (!rec && g_hold_off < HOLD_OFF) {
    g_hold_off++;
    return;
  }
  if (!stats || size < (LAST_TILE + 1) * TILE_BYTES) return;
  bool posted = false;
  for (int t = 0; t < TILES; t++) {
    const uint8_t* e = stats + (FIRST_TILE + t) * TILE_BYTES + TILE_BRIGHTNESS;
    uint32_t cur = static_cast<uint32_t>(e[0] | e[1] << 8);
    motion_history& h = g_history[t];
    uint32_t d1 = abs_diff(cur, h.previous), d2 = abs_diff(cur, h.second_previous);
    uint32_t threshold = cur / 2;   // 1 % of the brightness, 50 times
    if (cur && h.previous && d1 >= threshold && d2 >= threshold && pref_get(P_MOTION_WARMUP) >= WARMUP) {
      if (!rec) {
        // One start word per sample, however many tiles moved.
        if (!posted) {
          pref_set(P_MOTION_TRIGGERED, 1);
          hmsg_post(HMSG_START_RECORD);
          g_hold_off = 0;
          printk("\nAB debug ____________________string=%s\n", "Y\n");
          posted = true;
        }
      } else {
        printk("\nAB debug ____________________string=%s\n", "N\n");
      }
    }
    h.second_previous = h.previous;
    h.previous = static_cast<uint16_t>(cur);
  }
}

void app_motion_timer_handler(int why) {
  if (why == APP_TIMER_REMOVED) {
    pref_set(P_MOTION_TRIGGERED, 0);
    pref_set(P_MOTION_RECORD_TICKS, 0);
    return;
  }
  uint32_t detect = pref_get(P_MOTION_DETECT);
  if (detect) {
    uint32_t size = 0;
    const uint8_t* stats = app_device().ae_tiles ? app_device().ae_tiles(&size) : nullptr;
    app_motion_detect(stats, size);
  }
  if (pref_get(P_MOTION_TRIGGERED) == 1 && status_get(S_RECORDING) == 1 && app_current_id() == 16) {
    static constexpr uint32_t LIMIT[] = {0, 1200, 3600, 6000};   // 1, 3, 5 minutes of 50 ms
    uint32_t ticks = pref_get(P_MOTION_RECORD_TICKS) + 1;
    pref_set(P_MOTION_RECORD_TICKS, ticks);
    uint32_t limit = detect < 4 ? LIMIT[detect] : 0;
    if (limit && ticks >= limit) {
      pref_set(P_MOTION_RECORD_TICKS, 0);
      pref_set(P_MOTION_TRIGGERED, 0);
      pref_set(P_MOTION_WARMUP, 0);
      hmsg_post(HMSG_STOP_RECORD);
    }
    return;
  }
  uint32_t warm = pref_get(P_MOTION_WARMUP);
  if (warm < WARMUP) pref_set(P_MOTION_WARMUP, warm + 1);
}

void app_idle_key_handler(int why) {
  if (why == APP_TIMER_REMOVED) {
    g_idle_30s = IDLE_30S;
    g_idle_1m = IDLE_1M;
    return;
  }
  int32_t* count = nullptr;
  switch (pref_get(P_IDLE_KEY_ACTION)) {
    case 1: count = &g_idle_30s; break;
    case 2: count = &g_idle_1m; break;
    default: return;
  }
  if (--*count > 0) return;
  g_idle_30s = IDLE_30S;
  g_idle_1m = IDLE_1M;
  hmsg_post(HMSG_IDLE_KEY);
}

uint32_t app_recycle_busy() { return g_recycle_busy; }
uint32_t app_locked_mb() { return g_locked_mb; }

void app_loop_set_locked_mb(uint32_t mb) { g_locked_mb = mb; }

void app_locked_mb_add(int32_t mb) {
  g_locked_mb = mb < 0 && uint32_t(-mb) > g_locked_mb ? 0 : g_locked_mb + uint32_t(mb);
}

void app_loop_reset() {
  g_recycle_busy = g_locked_mb = g_space_short_seen = 0;
  memset(g_history, 0, sizeof g_history);
  g_hold_off = 0;
  g_idle_30s = IDLE_30S;
  g_idle_1m = IDLE_1M;
}
