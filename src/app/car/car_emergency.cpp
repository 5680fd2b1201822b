// The emergency clip is built in place by the movie editor: the clip before the trigger's is cropped
// to the seconds it gives (the crop to the end divides at the key frame at or before the start and
// drops what lies before), the trigger's clip merged onto it, and a minute later the clip recorded
// after the trigger merged on too; the result, which keeps the first source's name, is copied into
// the emergency folder and then deleted from the movie list.
//
// Unlike the machine this was taken from, a build that cannot finish (an editor failure, a stop or a
// card pull before the second minute is over, a failed copy) ends: the clips it would have used are
// locked so that loop recording keeps them, and the machine is idle again for the next trigger. The
// copy task reports by message, the source is deleted only after a complete copy, and the task ends
// itself after closing both files.
#include "car_emergency.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "kernel.h"
#include "src/app/app.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/car_stamp.h"
#include "src/app/ui/app_editor.h"
#include "src/app/ui/app_osd_text.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw.h"
#include "src/mw/mw_api.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/bootparam.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

rec_car_video_t rec_car_video;
rec_car_status_t rec_car_status;

namespace {

constexpr int32_t MOVIES = 2;
constexpr uint32_t LOCK_BIT = 0x1;
constexpr int32_t PRE_POST_SECONDS = 60;
constexpr int32_t END_MARGIN_MS = 100;
constexpr uint32_t COPY_CHUNK = 0x20000, COPY_PAUSE_MS = 50;
constexpr PRI COPY_PRIORITY = 88;
constexpr uint32_t COPY_STACK = 0x3800;
constexpr uint64_t CAPACITY_FLOOR = 0x60000000ull;   // 1.5 GiB
constexpr uint32_t OBJ_EMERGENCY = 491;
constexpr app_field S_MEDIA_KIND{0x1a, 2};
constexpr uint32_t SEARCH_ALL = 0x7f;

enum : int32_t {
  IDLE = 0,
  CROPPED_FIRST = 1,   // the clip before the trigger's is being cropped
  CROPPED_ONLY = 3,    // the trigger's clip is being cropped
  MERGE_LAST = 4,
  MERGING_FIRST = 5,
  WAITING = 6,   // the first minute is built; the second is being recorded
  MERGING_LAST = 7,
  COPYING = 8,
};

alignas(8) uint8_t g_copy_stack[COPY_STACK];
ID g_copy_task;

void show(uint32_t o) { app_device().graphics(0xB500000Cu, 0, o); }
void hide(uint32_t o) { app_device().graphics(0xB500000Du, 0, o); }

void print_name(const char* format, const char16_t* name) {
  char text[REC_CAR_NAME_UNITS * 3];
  mw_wstr_to_str(name, text);
  printk(format, text);
}

char active_letter() { return app_get_active_drive_letter(); }

void folder(char16_t* out, const char* tail) {
  char text[REC_CAR_NAME_UNITS];
  snprintf(text, sizeof text, "%c:\\EMERGENCY%s", active_letter(), tail);
  mw_str_to_wstr(text, out);
}

// The recorded movie's length in ms, or -1.
int32_t camera_length(const char16_t* name) {
  const mw_format_ops_t* demux = nullptr;
  if (!fmt_find(name, FMT_KIND_DEMUX, &demux)) return -1;
  mw_movie_info_t* r = fmt_cache_lookup(name);
  if (!r) return -1;
  if (!r->parsed && fmt_get_media_info(demux, r, mw_ids.str_fio, mw_ids.str_fio) < 0) return -1;
  return r->valid ? static_cast<int32_t>(r->limit) : -1;
}
rec_car_length_fn g_length = camera_length;
int32_t duration_ms(const char16_t* name) { return g_length(name); }

// The newest movie and the one or two before it, the list's current movie kept.
void newest(char16_t* last, char16_t* previous, char16_t* before) {
  char16_t current[REC_CAR_NAME_UNITS] = {};
  bool had = QMP_dmf_get_cur_file(MOVIES, current, REC_CAR_NAME_UNITS) >= 0 && current[0];
  last[0] = previous[0] = 0;
  if (before) before[0] = 0;
  if (QMP_dmf_get_last_file(MOVIES, last, REC_CAR_NAME_UNITS) < 0 || !last[0]) {
    last[0] = 0;
  } else {
    QMP_dmf_set_cur_file(MOVIES, last);
    if (QMP_dmf_get_prev_file(MOVIES, previous, REC_CAR_NAME_UNITS) < 0 || mw_wstr_cmp(previous, last) == 0)
      previous[0] = 0;
    else if (before &&
             (QMP_dmf_get_prev_file(MOVIES, before, REC_CAR_NAME_UNITS) < 0 || mw_wstr_cmp(before, previous) == 0))
      before[0] = 0;
  }
  if (had) QMP_dmf_set_cur_file(MOVIES, current);
}

bool locked(const char16_t* name) {
  uint32_t mode = 0;
  return QMP_dmf_get_file_mode(MOVIES, name, &mode) >= 0 && (mode & LOCK_BIT);
}

// The clip the recorder is writing cannot take the read-only attribute (its next write would fail
// and stop the recording): it is locked once it has closed.
char16_t g_lock_later[REC_CAR_NAME_UNITS];
bool being_written(const char16_t* name) {
  char16_t open[REC_CAR_NAME_UNITS];
  for (int i = 0; app_device().rec_open_movie && app_device().rec_open_movie(i, open, REC_CAR_NAME_UNITS) == 0; i++)
    if (mw_wstr_casecmp(open, name) == 0) return true;
  return false;
}

void lock_movie(const char16_t* name) {
  if (!name[0] || locked(name)) return;
  if (being_written(name)) {
    mw_wstr_cpy(g_lock_later, name);
    print_name("***** Emergency clip given up, locking %s once it closes", name);
    return;
  }
  uint32_t mode = 0;
  QMP_dmf_get_file_mode(MOVIES, name, &mode);
  QMP_async_cmd009(name, 2, mode | LOCK_BIT);
  print_name("***** Emergency clip given up, locked %s", name);
}

void lock_when_closed() {
  if (!g_lock_later[0] || being_written(g_lock_later)) return;
  char16_t name[REC_CAR_NAME_UNITS];
  mw_wstr_cpy(name, g_lock_later);
  g_lock_later[0] = 0;
  lock_movie(name);
}

// Back to idle, the clips the build would have used locked (the source holds the clip up to where it
// got).
void give_up(const char* why) {
  rec_car_video_t& v = rec_car_video;
  printk("***** Emergency record abort: %s", why);
  if (v.state != COPYING) {
    lock_movie(v.src_name);
    lock_movie(v.mid_name);
    lock_movie(v.dst_name);
  } else {
    lock_movie(v.mid_name);   // the built clip, which the copy did not take
  }
  v.state = IDLE;
  v.pre_seconds = v.cut_offset = v.post_countdown = -1;
  v.mark_ref = 0;
  v.edits_done = v.edits_sent = v.step_pending = 0;
  v.src_name[0] = v.mid_name[0] = v.dst_name[0] = 0;
  hide(OBJ_EMERGENCY);
  app_device().reset_layout();
}

// The edit list holding exactly 'name', cropped from 'start_ms' to its end.
void crop(const char16_t* name, int32_t start_ms) {
  rec_car_video_t& v = rec_car_video;
  int kind = rec_car_editor_kind();
  int32_t duration = duration_ms(name);
  if (duration < 0) {
    give_up("no media information");
    return;
  }
  app_editor_clean_edit_list(kind);
  app_editor_cmd007(kind, static_cast<uintptr_t>(start_ms));
  app_editor_send(kind, MW_EDITOR_SET_MARK_B, static_cast<uintptr_t>(duration - END_MARGIN_MS));
  app_editor_add_edit_list(kind, name, static_cast<uint32_t>(mw_ids.str_fio));
  app_editor_cmd023(kind);
  v.edits_sent++;
}

void merge(const char16_t* a, const char16_t* b) {
  int kind = rec_car_editor_kind();
  app_editor_clean_edit_list(kind);
  app_editor_add_edit_list(kind, a, static_cast<uint32_t>(mw_ids.str_fio));
  app_editor_add_edit_list(kind, b, static_cast<uint32_t>(mw_ids.str_fio));
  app_editor_merge(kind);
  rec_car_video.edits_sent++;
}

// The copy task's record deleted once the task has ended itself (it reports just before); with
// 'wait' for up to a second, as a new task takes its stack. false when it still runs.
bool forget_copy_task(bool wait) {
  for (int i = 0; g_copy_task && i <= (wait ? 100 : 0); i++) {
    ER r = del_tsk(g_copy_task);
    if (r == E_OK || r == E_NOEXS || r == E_ID) {
      g_copy_task = 0;
      break;
    }
    if (wait) dly_tsk(10);
  }
  return g_copy_task == 0;
}

void start_copy() {
  rec_car_video_t& v = rec_car_video;
  mw_wstr_cpy(v.mid_name, v.src_name);
  const char16_t* slash = v.src_name;
  for (const char16_t* c = v.src_name; *c; c++)
    if (*c == u'\\') slash = c + 1;
  char16_t dir[REC_CAR_NAME_UNITS];
  folder(dir, "\\");
  if (mw_wstr_len(dir) + mw_wstr_len(slash) >= REC_CAR_NAME_UNITS) {
    give_up("destination name too long");
    return;
  }
  mw_wstr_cpy(v.dst_name, dir);
  mw_wstr_cat(v.dst_name, slash);
  print_name("***** Final NEW path: %s", v.dst_name);
  v.state = COPYING;
  if (!forget_copy_task(true)) {
    give_up("the last copy task has not ended");
    return;
  }
  T_CTSK c{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(rec_car_sensor_copy_tsk), COPY_PRIORITY, COPY_STACK, g_copy_stack};
  ER_ID t = acre_tsk(&c);
  if (t <= 0) {
    give_up("no copy task");
    return;
  }
  g_copy_task = static_cast<ID>(t);
  task_set_name(g_copy_task, "RoadX File Copy");
}

// The active drive's card present and holding a file system, its status in *st.
bool active_card(scardmgr_status* st) {
  char letter = active_letter();
  int slot = letter >= 'a' ? letter - 'a' : letter - 'A';
  return letter && app_device().card_status && app_device().card_status(slot, st) >= 0 && st->present &&
         (st->flags & 1);
}

bool counters_equal() { return rec_car_video.edits_sent == rec_car_video.edits_done; }

}   // namespace

void rec_car_video_reset() {
  rec_car_status.mode = bp_exists("interval", "5min") ? REC_CAR_EMERGENCY_MODE : REC_CAR_LOCK_MODE;
  if (rec_car_status.mode != REC_CAR_EMERGENCY_MODE) return;
  rec_car_video_t& v = rec_car_video;
  uint64_t volume = v.storage_volume;
  v = rec_car_video_t{};
  v.storage_volume = volume;
  v.lock_remaining = -1;
  v.pre_seconds = v.cut_offset = v.post_countdown = -1;
}

void rec_car_recording_started() {
  rec_car_status.elapsed = 0;
  rec_car_video.mark_start = 0;
  rec_car_video.lock_remaining = -1;
  if (rec_car_video.state == IDLE) rec_car_video.mark_ref = 0;
}

int rec_car_editor_kind() {
  bool ts = status_get(S_MEDIA_KIND) == 4;
  if (pref_get(P_FILE_SYSTEM) == 1) return ts ? 3 : 1;
  if (ts) return 2;
  for (const char* d : {"dcf_avi_aac", "dcf_avi_ac3", "dcf_avi_adpcm"})
    if (bp_exists("demoapp", d)) return 5;
  return 0;
}

namespace {
// After a trigger the offset is set (0 or more) until the build ends.
bool trigger_pending() { return rec_car_video.state == IDLE && rec_car_video.cut_offset >= 0; }
}   // namespace

// Only the emergency-clip mode builds clips: the lock mode never resets the machine's record, whose
// offsets of zero (as at power-on) read as a trigger waiting for its split and refused every key.
bool rec_car_building() {
  return rec_car_status.mode == REC_CAR_EMERGENCY_MODE && (rec_car_video.state != IDLE || trigger_pending());
}

int rec_car_emergency_trigger() {
  rec_car_video_t& v = rec_car_video;
  if (rec_car_building()) {
    printk("rec_car_video_on_message:: The emergency record is under processing!!");
    return -1;
  }
  if (!active_letter()) return -1;
  char pattern[32];
  snprintf(pattern, sizeof pattern, "%c:\\EMERGENCY\\*.*", active_letter());
  int count = 0;
  int was = app_narrow_names_begin();
  FF_DTA d{};
  // The folder's own "." and ".." are no clips.
  for (int r = ff_fsfirst(pattern, SEARCH_ALL, &d); r >= 0; r = ff_fsnext(&d)) {
    const char* name = reinterpret_cast<const char*>(d.short_name);
    if (!(d.attr & FF_ATTR_VOLUME) && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) count++;
  }
  app_narrow_names_end(was);
  printk("***** Emergency recorded files count = %d", count);
  if (count >= REC_CAR_FOLDER_LIMIT) {
    printk("***** Emergency record action abort due to file limit %d", count);
    return -1;
  }
  v.pre_seconds = v.cut_offset = v.post_countdown = -1;
  v.mark_ref = rec_car_status.elapsed;
  v.edits_done = v.edits_sent = v.step_pending = 0;
  v.src_name[0] = v.mid_name[0] = v.dst_name[0] = 0;
  printk("***** [REC_CAR_SENSOR] rec_car_video.mark_ref = %d", v.mark_ref);
  int32_t t = v.mark_ref - v.mark_start;
  if (t < PRE_POST_SECONDS) {
    if (v.mark_start > 0) v.pre_seconds = PRE_POST_SECONDS - t;
    v.cut_offset = 0;
  } else {
    v.cut_offset = t - PRE_POST_SECONDS;
  }
  if (app_device().recorder(MW_REC_SPLIT_NOW, nullptr, 0) < 0) {
    // No split will be reported: no trigger either.
    v.pre_seconds = v.cut_offset = -1;
    v.mark_ref = 0;
    return -1;
  }
  return 0;
}

void rec_car_split_report() {
  rec_car_video_t& v = rec_car_video;
  lock_when_closed();
  v.mark_start = rec_car_status.elapsed;
  if (trigger_pending() || v.post_countdown == -2) {
    rec_car_emergency_split();
    if (v.state != IDLE) show(OBJ_EMERGENCY);
    app_device().reset_layout();
  }
}

void rec_car_emergency_split() {
  rec_car_video_t& v = rec_car_video;
  if (v.post_countdown == -1) {
    char16_t last[REC_CAR_NAME_UNITS], previous[REC_CAR_NAME_UNITS], before[REC_CAR_NAME_UNITS];
    newest(last, previous, before);
    if (!last[0] || !previous[0]) {
      give_up("no clips to build from");
      return;
    }
    mw_wstr_cpy(v.dst_name, last);
    print_name("***** 2nd part file %s", v.dst_name);
    if (v.pre_seconds >= 1 && before[0]) {
      mw_wstr_cpy(v.mid_name, previous);
      mw_wstr_cpy(v.src_name, before);
      print_name("***** 1-2 cur_file %s", v.mid_name);
      print_name("***** 1-1 prev_file %s", v.src_name);
      int32_t d = duration_ms(v.src_name);
      v.state = CROPPED_FIRST;
      crop(v.src_name, d > v.pre_seconds * 1000 ? d - v.pre_seconds * 1000 : 0);
    } else if (v.cut_offset >= 0) {
      mw_wstr_cpy(v.src_name, previous);
      print_name("***** FORCE_SPLIT 1st cur_file %s", v.src_name);
      v.state = CROPPED_ONLY;
      // From its start the whole clip is wanted: nothing to crop.
      if (v.cut_offset > 0)
        crop(v.src_name, v.cut_offset * 1000);
      else
        printk("***** EDIT_CROP2NEW_1ST: whole clip");
    } else {
      give_up("no minute before the trigger");
      return;
    }
    if (v.state == IDLE) return;
    v.mark_ref = 0;
    v.post_countdown = PRE_POST_SECONDS;
    return;
  }
  if (v.post_countdown != -2) return;
  if (!counters_equal() || (v.state != WAITING && v.state != CROPPED_ONLY)) {
    v.step_pending = 1;
    return;
  }
  v.pre_seconds = v.cut_offset = v.post_countdown = -1;
  v.mark_ref = 0;
  // The clip after the trigger is the one named at the first split, whatever split closed it.
  print_name("***** FORCE_SPLIT 2nd cur_file %s", v.dst_name);
  v.state = MERGE_LAST;
  rec_car_emergency_edit();
}

void rec_car_emergency_edit() {
  rec_car_video_t& v = rec_car_video;
  switch (v.state) {
    case CROPPED_FIRST:
      if (!counters_equal()) {
        v.step_pending = 2;
        return;
      }
      print_name("***** EDIT_CROP2NEW_1ST_1_OF_2: %s", v.src_name);
      print_name("***** EDIT_CROP2NEW_1ST_2_OF_2: %s", v.mid_name);
      v.state = MERGING_FIRST;
      merge(v.src_name, v.mid_name);
      break;
    case CROPPED_ONLY: print_name("***** EDIT_CROP2NEW_1ST: %s", v.src_name); break;
    case MERGE_LAST:
      print_name("***** EDIT_CROP2NEW_2ND: %s", v.dst_name);
      v.state = MERGING_LAST;
      merge(v.src_name, v.dst_name);
      break;
    case MERGING_FIRST:
      if (!counters_equal()) {
        v.step_pending = 2;
        return;
      }
      print_name("***** EDIT_MERGE_1ST: %s", v.src_name);
      v.mid_name[0] = 0;   // merged into the source
      v.state = WAITING;
      v.step_pending = 1;
      break;
    case MERGING_LAST:
      if (!counters_equal()) return;
      print_name("***** EDIT_MERGE_1ST_2ND: %s", v.src_name);
      v.dst_name[0] = 0;   // merged into the source
      start_copy();
      break;
    default: break;
  }
}

void rec_car_editor_result(uint32_t word) {
  static const char* const NAMES[] = {"HMSG_EDTMGR_FAIL", "HMSG_EDTMGR_LIST_FULL", "HMSG_EDTMGR_DISK_FULL",
                                      "HMSG_EDTMGR_UNKNOWN_FORMAT", "HMSG_EDTMGR_ILLEGAL_INTERVAL"};
  rec_car_video_t& v = rec_car_video;
  if (v.state == IDLE || v.state == COPYING) return;
  v.edits_done++;
  // A crop whose marks the editor cannot use (a start within the clip's first key-frame period) has
  // left the clip as it was: the whole clip, a little more than asked, goes on into the build.
  bool whole = word == EDT_MSG_BAD_MARKS && (v.state == CROPPED_FIRST || v.state == CROPPED_ONLY);
  if (whole) print_name("***** crop not needed, the whole clip kept: %s", v.src_name);
  if (word != EDT_MSG_DONE && !whole) {
    uint32_t i = word - EDT_MSG_FAILED;
    printk("%s", i < 5 ? NAMES[i] : "HMSG_EDTMGR_FAIL");
    give_up("editor failure");
    return;
  }
  rec_car_emergency_edit();
  if (v.step_pending == 1 && v.post_countdown == -2) {
    v.step_pending = 0;
    rec_car_emergency_split();
  }
}

void rec_car_copy_result(uint32_t word) {
  rec_car_video_t& v = rec_car_video;
  forget_copy_task(false);
  if (v.state != COPYING) return;
  if (word != REC_CAR_COPY_DONE) {
    ff_remove(v.dst_name);
    give_up("copy failed");
    return;
  }
  QMP_dmf_del_file(MOVIES, v.mid_name);
  print_name("***** Emergency clip done: %s", v.dst_name);
  v.state = IDLE;
  v.src_name[0] = v.mid_name[0] = v.dst_name[0] = 0;
  hide(OBJ_EMERGENCY);
  app_device().reset_layout();
}

void rec_car_recording_ended(int card_present) {
  rec_car_video_t& v = rec_car_video;
  lock_when_closed();
  if (!rec_car_building()) return;
  if (!card_present) {
    give_up("card removed");
    return;
  }
  if (v.state == COPYING) return;   // the copy goes on
  if (trigger_pending()) {
    // The trigger's split never came: nothing was cut.
    v.mark_ref = 0;
    v.pre_seconds = v.cut_offset = v.post_countdown = -1;
    return;
  }
  // The second minute ends with the recording: what was recorded after the trigger completes it.
  if (v.post_countdown > 0) v.post_countdown = -2;
  rec_car_emergency_split();
}

void rec_car_tick(int why) {
  if (why == APP_TIMER_REMOVED) return;
  rec_car_video_t& v = rec_car_video;
  rec_car_status.elapsed++;
  rec_stamp_refresh(1);
  app_set_record_time(rec_car_status.elapsed);
  if (v.post_countdown > 0 && --v.post_countdown == 0) {
    v.post_countdown = -2;
    app_device().recorder(MW_REC_SPLIT_NOW, nullptr, 0);
  }
  int step = v.step_pending;
  v.step_pending = 0;
  if (step == 1) rec_car_emergency_split();
  if (step == 2) rec_car_emergency_edit();
}

void rec_car_sensor_copy_tsk(VP_INT) {
  rec_car_video_t& v = rec_car_video;
  VP buf = nullptr;
  bool ok = false;
  ff_set_my_unicode(1);   // the names are the movie list's, UTF-16
  if (get_mpl(MEM_POOL_CACHED, COPY_CHUNK, &buf) != E_OK) {
    printk("[rec_car_sensor_copy_tsk] No more memory");
  } else {
    print_name("***** rec_car_sensor_copy_tsk  src file %s", v.mid_name);
    print_name("***** rec_car_sensor_copy_tsk  dst file %s", v.dst_name);
    FF_FILE* in = ff_fopen(v.mid_name, u"r");
    FF_FILE* out = in ? ff_fopen(v.dst_name, u"w") : nullptr;
    ok = in && out;
    while (ok) {
      memset(buf, 0, COPY_CHUNK);
      int64_t got = ff_fread(buf, 1, COPY_CHUNK, in);
      if (got < 0) ok = false;
      if (got <= 0) break;
      int64_t put = ff_fwrite(buf, 1, static_cast<size_t>(got), out);
      if (put != got) {
        printk("[rec_car_sensor_copy_tsk] fwrite failed: %d", static_cast<int>(put));
        ok = false;
        break;
      }
      dly_tsk(COPY_PAUSE_MS);
    }
    if (out && ff_fclose(out) != 0) ok = false;
    if (in) ff_fclose(in);
    rel_mpl(MEM_POOL_CACHED, buf);
  }
  hmsg_post(ok ? REC_CAR_COPY_DONE : REC_CAR_COPY_FAILED);
  ext_tsk();
}

void rec_car_lock_trigger() {
  rec_car_video_t& v = rec_car_video;
  if (v.lock_remaining == -1 || v.lock_remaining == -2) {
    v.lock_remaining = -2;
    return;
  }
  v.lock_remaining = 3;
  printk("REC_CAR_VIDEO_LOCK_FILE");
  app_timer_register(1, rec_car_sensor_lock_file);
}

void rec_car_lock_split_report() {
  rec_car_video_t& v = rec_car_video;
  if (v.lock_remaining == -1) {
    v.lock_remaining = 0;
    return;
  }
  if (v.lock_remaining == -2) v.lock_remaining = 2;
  if (v.lock_remaining <= 0) return;
  printk("REC_CAR_VIDEO_LOCK_FILE");
  app_timer_register(1, rec_car_sensor_lock_file);
}

void rec_car_sensor_lock_file(int why) {
  if (why == APP_TIMER_REMOVED) return;
  rec_car_video_t& v = rec_car_video;
  char16_t last[REC_CAR_NAME_UNITS], previous[REC_CAR_NAME_UNITS];
  newest(last, previous, nullptr);
  char text[REC_CAR_NAME_UNITS * 3];
  mw_wstr_to_str(last, text);
  printk("1 rec_car_sensor_lock_file last fn=%s rval=%d", text, last[0] ? 0 : -1);
  mw_wstr_to_str(previous, text);
  printk("2 rec_car_sensor_lock_file prev fn=%s rval=%d", text, previous[0] ? 0 : -1);
  if (!previous[0]) return;
  app_timer_unregister(1, rec_car_sensor_lock_file);
  uint32_t mode = 0;
  QMP_dmf_get_file_mode(MOVIES, previous, &mode);
  QMP_async_cmd009(previous, 2, mode | LOCK_BIT);
  v.lock_remaining--;
  printk("3 rec_car_sensor_lock_file LOCK fn=%s remain=%d", text, v.lock_remaining);
  scardmgr_status st{};
  if (!active_card(&st) || v.storage_volume < 4) return;
  // Locked movies may take a quarter of the card; past it the oldest locked one goes.
  char16_t current[REC_CAR_NAME_UNITS] = {}, movie[REC_CAR_NAME_UNITS] = {}, oldest[REC_CAR_NAME_UNITS] = {};
  bool had = QMP_dmf_get_cur_file(MOVIES, current, REC_CAR_NAME_UNITS) >= 0 && current[0];
  uint64_t numerator = 0;
  int amount = QMP_dmf_get_file_amount(MOVIES), seen = 0;
  for (int r = QMP_dmf_get_first_file(MOVIES, movie, REC_CAR_NAME_UNITS); r >= 0 && movie[0] && seen < amount;
       r = QMP_dmf_get_next_file(MOVIES, movie, REC_CAR_NAME_UNITS), seen++) {
    uint32_t size = 0;
    bool is_locked = locked(movie) || mw_wstr_cmp(movie, previous) == 0;
    if (is_locked && QMP_dmf_get_file_size(MOVIES, movie, &size) >= 0) numerator += size;
    if (is_locked && !oldest[0]) mw_wstr_cpy(oldest, movie);
    movie[0] = 0;
  }
  if (had) QMP_dmf_set_cur_file(MOVIES, current);
  uint64_t denominator = v.storage_volume / 4;
  int quotient = static_cast<int>(numerator / denominator);
  printk("numerator   = %lld", static_cast<long long>(numerator));
  printk("denominator = %lld", static_cast<long long>(denominator));
  printk("rval = %d", quotient);
  if (quotient < 1 || !oldest[0]) return;
  mw_wstr_to_str(oldest, text);
  printk("rec_car_sensor_find_first_lock_file ft=%s count=%d", text, seen);
  uint32_t m = 0;
  QMP_dmf_get_file_mode(MOVIES, oldest, &m);
  QMP_dmf_set_file_mode(MOVIES, oldest, static_cast<int32_t>(m & ~LOCK_BIT));
  int r = QMP_dmf_del_file(MOVIES, oldest);
  printk("rec_car_sensor_lock_full_handling fn=%s rval=%d", text, r);
}

int rec_car_card_full() {
  rec_car_video_t& v = rec_car_video;
  char16_t last[REC_CAR_NAME_UNITS] = {}, previous[REC_CAR_NAME_UNITS] = {};
  newest(last, previous, nullptr);
  auto in_use = [&](const char16_t* m) {
    if (mw_wstr_cmp(m, last) == 0) return true;   // being written
    if (!rec_car_building()) return false;
    for (const char16_t* s : {v.src_name, v.mid_name, v.dst_name})
      if (s[0] && mw_wstr_cmp(m, s) == 0) return true;
    // Before the split step has named them: the trigger's clip and the one before it.
    return v.state == IDLE && mw_wstr_cmp(m, previous) == 0;
  };
  char16_t current[REC_CAR_NAME_UNITS] = {}, movie[REC_CAR_NAME_UNITS] = {}, found[REC_CAR_NAME_UNITS] = {};
  bool had = QMP_dmf_get_cur_file(MOVIES, current, REC_CAR_NAME_UNITS) >= 0 && current[0];
  int amount = QMP_dmf_get_file_amount(MOVIES), count = 0;
  for (int r = QMP_dmf_get_first_file(MOVIES, movie, REC_CAR_NAME_UNITS); r >= 0 && movie[0] && count < amount;
       r = QMP_dmf_get_next_file(MOVIES, movie, REC_CAR_NAME_UNITS)) {
    count++;
    if (!locked(movie) && !in_use(movie)) {
      mw_wstr_cpy(found, movie);
      break;
    }
    movie[0] = 0;
  }
  if (had) QMP_dmf_set_cur_file(MOVIES, current);
  char text[REC_CAR_NAME_UNITS * 3];
  mw_wstr_to_str(found, text);
  printk("rec_car_video_find_first_file ft=%s count=%d", text, count);
  if (!found[0]) return -1;
  int r = QMP_dmf_del_file(MOVIES, found);
  printk("rec_car_sensor_card_full_handling fn=%s rval=%d", text, r);
  return r >= 0 ? 0 : -1;
}

int rec_car_check_capacity() {
  rec_car_video_t& v = rec_car_video;
  scardmgr_status st{};
  if (active_card(&st)) {
    v.storage_volume = uint64_t{st.total_sectors} * st.sector_size;
    printk("seccnt=%d, secsize=%d, rec_car_video.storage_volume=%lld", static_cast<int>(st.total_sectors),
           static_cast<int>(st.sector_size), static_cast<long long>(v.storage_volume));
  }
  if (v.storage_volume > CAPACITY_FLOOR) {
    printk("The card capacity is OK, good to go.");
    return 1;
  }
  printk("The card capacity is too small.");
  return -1;
}

void rec_car_set_length_fn(rec_car_length_fn fn) { g_length = fn ? fn : camera_length; }

void rec_car_emergency_reset_all() {
  rec_car_video = rec_car_video_t{};
  rec_car_video.lock_remaining = rec_car_video.pre_seconds = rec_car_video.cut_offset = -1;
  rec_car_video.post_countdown = -1;
  rec_car_status = rec_car_status_t{};
  g_copy_task = 0;
  g_lock_later[0] = 0;
}
