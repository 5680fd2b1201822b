// The semaphore is made at the first open and kept for every later clip: one per clip, deleted only
// when a file had opened, would be lost at each clip whose file failed to open until the kernel had
// none left to give.
// With gps_log_off set no file is opened: loop recording then deletes a movie without its log, so a
// log written anyway would stay on the card after its movie, one more for every recycled clip.
#include "car_datalog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "car_clip.h"
#include "car_gps.h"
#include "car_gsensor.h"
#include "kernel.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

gps_log_state gps_log = {0, nullptr, 0, {}, {}, {}, {}, 1};
bool gps_log_sync_lines = true;

namespace {

constexpr int32_t MOVIES = 2;
constexpr int CAR_RECORDER_APP = 16;
constexpr uint32_t RECORDING_FLAGS = APP_BUSY | APP_LOCKED;

// Does nothing without an open file, so callers need not look whether gps_log_open() succeeded.
// The flush stays under the semaphore with its write, so gps_log_close() cannot close the file
// between them.
void write_line(const char* text, size_t len) {
  gps_log_state& s = gps_log;
  if (!s.open) return;
  wai_sem(s.lock);
  ff_fwrite(text, len, 1, s.file);
  if (gps_log_sync_lines) ff_fsync(s.file);
  sig_sem(s.lock);
}

// A count and maximum of 1 let one holder in at a time. A failed creation leaves the lock at 0,
// and the next open tries again.
bool make_lock() {
  if (gps_log.lock > 0) return true;
  T_CSEM c{TA_TFIFO, 1, 1};
  ER_ID id = acre_sem(&c);
  if (id <= 0) return false;
  gps_log.lock = static_cast<int16_t>(id);
  return true;
}

bool recording() {
  app_record* rec = app_table[CAR_RECORDER_APP];
  // Both flags must be set, hence the comparison with the whole mask, along with the clip record's
  // own recording word.
  return rec && (rec->flags & RECORDING_FLAGS) == RECORDING_FLAGS && car_clip.recording;
}

}   // namespace

bool gps_log_path(const char16_t* movie, char* out, size_t room) {
  char path[GPS_LOG_PATH_UNITS * 3];
  // At most 63 units pass, which leaves the buffer three bytes for each and room for the
  // terminator.
  if (mw_wstr_len(movie) >= GPS_LOG_PATH_UNITS) return false;
  mw_wstr_to_str(movie, path);
  char* slash = strrchr(path, '\\');
  if (!slash) return false;
  *slash = 0;
  char* name = slash + 1;
  // Searched only after the last backslash, so a dot in a folder's name is not taken for the
  // extension.
  char* dot = strrchr(name, '.');
  if (dot) *dot = 0;
  int n = snprintf(out, room, "%s\\GPS\\%s.dat", path, name);
  return n > 0 && static_cast<size_t>(n) < room;
}

void gps_log_remove(const char16_t* movie) {
  char log[GPS_LOG_PATH_UNITS * 3];
  if (!gps_log_path(movie, log, sizeof log)) return;
  printk("-----datfilename:%s", log);
  // The path is a char string, so the file calls run with narrow names, and the setting found
  // before is put back.
  int was = app_narrow_names_begin();
  ff_remove(log);
  app_narrow_names_end(was);
}

int gps_log_open() {
  gps_log_state& s = gps_log;
  s.open = 0;
  s.file = nullptr;
  s.data_path[0] = 0;
  if (pref_get(P_GPS_LOG_OFF) != 0) return -1;
  if (!make_lock() || !gps_log_path(s.clip_path, s.data_path, sizeof s.data_path)) return -1;
  char folder[sizeof s.data_path];
  strcpy(folder, s.data_path);
  *strrchr(folder, '\\') = 0;
  int was = app_narrow_names_begin();
  FF_STAT st{};
  if (ff_fstat(folder, &st) != 0) ff_mkdir(folder);
  // Append mode would go on after an old log of the same name, whose lines belong to another key;
  // removing it puts the key line first.
  ff_remove(s.data_path);
  s.file = ff_fopen(s.data_path, "a");
  app_narrow_names_end(was);
  if (!s.file) return -1;
  s.open = 1;
  return 0;
}

void gps_log_start_clip() {
  gps_log_state& s = gps_log;
  // The tick stays off while file and key change, so no data line can go out before the new key
  // line or be scrambled with the wrong key.
  app_timer_unregister(1, gps_log_tick);
  gps_log_close();
  s.clip_path[0] = 0;
  QMP_dmf_get_cur_file(MOVIES, s.clip_path, GPS_LOG_PATH_UNITS);
  s.clip_path[GPS_LOG_PATH_UNITS - 1] = 0;
  gps_log_open();
  gps_log_draw_key(&s.seed, s.key);
  char line[GPS_LOG_KEY_LINE + 1];
  int n = gps_log_key_line(s.key, line, sizeof line);
  write_line(line, static_cast<size_t>(n));
  // Registered even when no file opened, as the tick is also what notices the next clip.
  app_timer_register(1, gps_log_tick);
  printk("-----FileNameDat:%s", s.data_path);
}

void gps_log_tick(int why) {
  gps_log_state& s = gps_log;
  if (why == APP_TIMER_REMOVED || !app_loop_state.card_inserted || !recording()) return;
  // The clip is looked up only while the recorder is the current application; otherwise the tick
  // goes on with the open file.
  if (car_clip.gps_clip_seen == 0 && app_current_id() == CAR_RECORDER_APP) {
    char16_t clip[GPS_LOG_PATH_UNITS] = {};
    if (QMP_dmf_get_cur_file(MOVIES, clip, GPS_LOG_PATH_UNITS) == 1) {
      clip[GPS_LOG_PATH_UNITS - 1] = 0;
      char name[sizeof s.last_clip];
      mw_wstr_to_str(clip, name);
      bool changed = strcmp(name, s.last_clip) != 0;
      // Remembered before the message is posted, so each change of clip is announced once. This
      // tick then writes nothing, since the open file is still the former clip's.
      strcpy(s.last_clip, name);
      if (changed) {
        hmsg_post(GPS_LOG_NEW_CLIP);
        return;
      }
    }
  }
  if (!s.open) return;
  FF_STAT st{};
  int was = app_narrow_names_begin();
  int r = ff_fstat(s.data_path, &st);
  app_narrow_names_end(was);
  // A file that is gone or still empty has no key line, and data lines without one could not be
  // descrambled.
  if (r != 0 || st.size == 0) return;
  char line[GPS_LOG_LINE_SIZE] = {};
  int n = gps_log_data_line(gsensor.sample, gps_rx.rmc, gps_log_key_value(s.key), line, sizeof line);
  write_line(line, static_cast<size_t>(n));
}

int gps_log_close() {
  gps_log_state& s = gps_log;
  // gps_log_start_clip() closes without looking first; with no file open this answers -1 and does
  // not touch the semaphore, which may not have been made yet.
  if (!s.open) return -1;
  wai_sem(s.lock);
  ff_fclose(s.file);
  s.file = nullptr;
  s.open = 0;
  sig_sem(s.lock);
  return 0;
}
