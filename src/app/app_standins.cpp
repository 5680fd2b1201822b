#include "app_standins.h"

#include <cstring>

#include "app.h"
#include "app_board.h"
#include "src/audio/audio.h"
#include "src/drivers/periph/adc.h"
#include "src/drivers/soc/gpio.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vin/ov5653.h"
#include "src/image/aaa/aaa.h"
#include "src/image/img_bpc.h"
#include "io.h"
#include "platform/usb/usbd.h"
#include "src/mw/mw.h"
#include "src/mw/mw_api.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_audio.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/player/plyr_qmp.h"
#include "src/mw/recorder/rec.h"
#include "src/mw/recorder/rec_mmgr.h"
#include "src/mw/recorder/rec_support.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/idx_store.h"
#include <initializer_list>
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sm.h"
#include "src/mw/mw_system.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

namespace {
constexpr hmsg_code_t HMSG_MW_STATE_PICTURE_READY = 0x00000007u, HMSG_MW_STATE_THUMBNAILS_READY = 0x00000008u;
}

uint32_t app_now_ms() {
  SYSTIM t = 0;
  ER er = get_tim(&t);
  if (er != E_OK) printk("get_tim failed (%d)", er);
  return static_cast<uint32_t>(t);
}

int app_narrow_names_begin() {
  ID tid = 0;
  if (get_tid(&tid) != E_OK) return 0;
  int was = ff_get_unicode(tid);
  if (was) ff_set_unicode(tid, 0);
  return was;
}

void app_narrow_names_end(int was) {
  if (was) ff_set_my_unicode(was);
}

void app_standin(const char* name) { printk("app stand-in: %s", name); }

void app_set_vout_mode() { app_standin("app_set_vout_mode panel layout 1"); }

namespace {
uint32_t bus_power() { return mw_usb_get_cable_state() == 1 ? 1 : 0; }
uint16_t line_read(uint32_t line) {
  uint16_t level = 1;
  gpio_get(line, &level);
  return level;
}
void line_write(uint32_t line, int high) {
  if (high)
    gpio_set(line);
  else
    gpio_clr(line);
}
void line_output(uint32_t line) { gpio_set_func(line, GPIO_FUNC_SW_OUTPUT); }
void beep(uint32_t id) { mw_audio_beep(id); }
void adc(uint32_t v[4]) { adc_read_all(&v[0], &v[1], &v[2], &v[3]); }
int32_t rec_state() { return mw_recorder_func(MW_REC_GET_STATE, 1, 0); }
// The mux manager's movie contexts that hold a file open.
int rec_open_movie(int index, char16_t* out, int len) {
  constexpr int MUX_SLOTS = 32;
  for (int slot = 0, seen = 0; slot < MUX_SLOTS; slot++) {
    mmgr_movie_ctx_t* m = mmgr_movie_of(mmgr_slot_ctx(slot));
    if (!m || m->closed || !m->file_name[0]) continue;
    if (seen++ < index) continue;
    if (mw_wstr_len(m->file_name) >= len) return -1;
    mw_wstr_cpy(out, m->file_name);
    return 0;
  }
  return -1;
}
// The AE tile statistics come with the image pipeline's statistics windows.
const uint8_t* ae_tiles(uint32_t* size) {
  static bool logged;
  if (!logged) app_standin("img AE tile statistics (none yet)");
  logged = true;
  *size = 0;
  return nullptr;
}
int32_t free_space_kb(char letter) {
  char16_t drive[3] = {static_cast<char16_t>(letter), u':', 0};
  return QMP_system_get_free_space(drive);
}
void line_input(uint32_t line) { gpio_set_func(line, GPIO_FUNC_SW_INPUT); }
// The console's screen (t gui start, or an output the console set up: t play) shows what the console
// draws, and the menus and editors it opens: the start's set-up (its language) and the car recorder's
// own objects (its record time, notices and icons) stay off it.
int32_t graphics(uint32_t cmd, uintptr_t a, uintptr_t b) {
  bool console = mw_display_console_holds_screen() || mw_display_console_holds_output();
  if (console && (!app_boot_done() || app_current_id() == 16)) return 0;
  return mw_graphics_func(cmd, a, b);
}
int32_t image(uint32_t cmd, uintptr_t a, uintptr_t b) {
  if (!rec_console_app_enter()) return -1;
  int32_t r = mw_sensorimg_func(cmd, a, b);
  rec_console_app_leave();
  return r;
}
// The scene brightness comes with the image pipeline's exposure records.
int32_t scene_brightness() {
  static bool logged;
  if (!logged) app_standin("img scene brightness (none yet)");
  logged = true;
  return -1;
}
int set_volume(uint32_t level) { return mw_audio_set_level(level); }
int card_status(int slot, scardmgr_status* out) { return scardmgr_get_status(slot, out); }
int usb_host_configured() { return usbd_configured() ? 1 : 0; }
int32_t set_string(uint32_t language, uint32_t slot, const char16_t* text) {
  return QMP_gobj_set_string(language, slot, reinterpret_cast<uintptr_t>(text));
}
// The frame-rate class of the movie set-up's last mode and the second stream's size (0 x 0: none),
// kept so that either can change without the other.
uint8_t g_movie_rate_class = 1;
uint16_t g_second_w, g_second_h;

// The second encoder stream at the main stream's rate: the recorder records it beside the main stream
// when it has a size.
int32_t second_stream(uint16_t w, uint16_t h) {
  g_second_w = w;
  g_second_h = h;
  rec_enc_cfg second{1, w, h, static_cast<uint8_t>(w * 3 == h * 4 ? 1 : 2), g_movie_rate_class, 1};
  return mw_recorder_func(MW_REC_SET_ENCODER_CONFIG, static_cast<uintptr_t>(mw_rec_movie()),
                          reinterpret_cast<uintptr_t>(&second));
}

// What this movie recorder takes beside the video-mode command: the encoder's size and rate of the
// mode's encode entry (the main stream, no second one), its memory, the microphone's stream, the
// storage monitor, and the frame-rate monitors' period.
void movie_setup(uint32_t index) {
  mw_rec_encode_config_t e{};
  if (QMP_rec_get_encode_config(index, &e) < 0 || e.width == 0) return;
  auto movie = static_cast<uintptr_t>(mw_rec_movie());
  auto p = [](const void* x) { return reinterpret_cast<uintptr_t>(x); };
  // The frame-rate class: 0 the NTSC 30, 1 its 60, else whole frames; bit 7 interlaced. An interlaced
  // NTSC entry (code 0, 60 fields) makes 30 frames, as the PAL one (25) makes 25.
  uint32_t cls = (e.rate_code == 1 || e.rate_code == 0) ? 0 : e.rate_code == 3 ? 1 : e.rate_code;
  if (e.scan == 2) cls |= 0x80;
  rec_enc_cfg main{
      1, e.width, e.height, static_cast<uint8_t>(e.width * 3 == e.height * 4 ? 1 : 2), static_cast<uint8_t>(cls), 0};
  mw_recorder_func(MW_REC_SET_ENCODER_CONFIG, movie, p(&main));
  g_movie_rate_class = static_cast<uint8_t>(cls);
  second_stream(g_second_w, g_second_h);
  constexpr uint32_t BITS = 6 * 1024 * 1024, THRES = 5 * 1024 * 1024, DESC = 64 * 1024;
  uint32_t buf[7] = {0, BITS, THRES, DESC, 0, 0, 0};
  mw_recorder_func(MW_REC_SET_BUFFER_SIZE, movie, p(buf));
  uintptr_t st[4] = {2, static_cast<uintptr_t>(mw_ids.str_aio), 0, 0};
  mw_recorder_func(MW_REC_SET_STREAM, movie, p(st));
  mw_recorder_func(MW_REC_SET_MONITOR + 3, movie, static_cast<uintptr_t>(mw_monitor_ids[MW_MON_STORAGE]));
  for (int mon : {MW_MON_VDSP, MW_MON_AVSYNC}) {
    uintptr_t rate[2] = {MW_MON_PARAM + 0x01, rec_dsp_rate_code(cls & 0x7f)};
    if (mw_monitor_ids[mon] >= 0) mw_monitor_func(0xB1000002, static_cast<uint32_t>(mw_monitor_ids[mon]), p(rate));
  }
  mw_recorder_func(0xBA00208B, movie, 255);   // no extension tracks
}

// The media files of the active drive: the temporary index once, then the drive's database read again.
int32_t media_refresh() {
  static bool indexed;
  if (!indexed) QMP_rec_set_index_type(0);
  indexed = true;
  int active = mw_get_active_slot();
  if (active < 0 || active >= 26) return -1;
  char16_t root[3] = {static_cast<char16_t>(u'A' + active), u':', 0};
  int32_t id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(root), 2);
  return mw_dmf_cmd(MW_DMF_REFRESH, static_cast<uintptr_t>(id < 0 ? 0 : id), reinterpret_cast<uintptr_t>(root));
}

// The sound recorder's WAV file (the dummy muxer writes it from the sound's format), its stream and
// its sound.
int32_t sound_setup() {
  auto sound = static_cast<uintptr_t>(mw_rec_sound());
  auto p = [](const void* x) { return reinterpret_cast<uintptr_t>(x); };
  uintptr_t ff[4] = {0, static_cast<uintptr_t>(mw_ids.fmt_dummy_mux), 0, p(u"WAV")};
  uintptr_t st[4] = {0, static_cast<uintptr_t>(mw_ids.str_aio), 0, 0};
  uint32_t audio[4] = {0, 0, 48000, 1};
  if (mw_recorder_func(MW_REC_SET_FILE_FORMAT, sound, p(ff)) < 0 ||
      mw_recorder_func(MW_REC_SET_STREAM, sound, p(st)) < 0)
    return -1;
  return mw_recorder_func(MW_REC_SET_AUDIO, sound, p(audio));
}

int32_t yuv_decoder(uint32_t what, uint8_t* out) {
  if (what == APP_YUV_LOCK) return QMP_vin_dec_lock_status();
  if (what != APP_YUV_DETECT || !out) return -1;
  uint8_t record[4] = {0xff};
  int32_t r = QMP_vin_dec_detect(record);
  *out = record[0];
  return r == 0 && record[0] != 0xff ? 0 : -1;
}

// The utility layer's recorder settings, to the movie recorder.
int32_t recorder_setting(uint32_t what, const uint32_t* v, int n) {
  switch (what) {
    case APP_REC_RATE: {
      // The main stream's rate and mode with the tuning word (a VBR's ceiling and floor); the encoder's
      // memory is the movie set-up's.
      if (n != 4) return -1;
      // A constant rate's word: its ceiling and floor the average itself, the byte in both low fields.
      uint32_t word = v[0] == 1 ? 64u << 23 | 100u << 16 | (v[3] & 0xff) << 8 | (v[3] & 0xff) : v[2];
      uint32_t rate[4] = {v[0], v[1], word, 0};
      return mw_recorder_func(MW_REC_VIDEO_SET_BITRATE, static_cast<uintptr_t>(mw_rec_movie()),
                              reinterpret_cast<uintptr_t>(rate));
    }
    case APP_REC_GOP: {
      if (n != 4) return -1;
      uint32_t gop[5] = {v[0], 0, v[1], v[2], v[3]};
      return mw_recorder_func(MW_REC_VIDEO_SET_GOP, static_cast<uintptr_t>(mw_rec_movie()),
                              reinterpret_cast<uintptr_t>(gop));
    }
    case APP_REC_VIDEO_MODE: {
      if (n != 3) return -1;
      int32_t r = QMP_rec_set_encode_config(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), v[2]);
      movie_setup(v[2]);
      return r;
    }
    case APP_REC_MEDIA_REFRESH: return media_refresh();
    case APP_REC_MUX_FORMAT: return n == 2 ? QMP_rec_set_mux_format(v[0], v[1]) : -1;
    case APP_REC_SOUND_SETUP: return sound_setup();
    case APP_REC_SECOND_STREAM:
      return n == 2 ? second_stream(static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1])) : -1;
    case APP_REC_STILL_SIZE: {
      if (n != 2) return -1;
      // Every recorder that takes stills takes the size (the command goes to each).
      rec_enc_cfg still{2, static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), 1, 0, 0};
      return mw_recorder_func(MW_REC_SET_ENCODER_CONFIG, static_cast<uintptr_t>(mw_rec_movie()),
                              reinterpret_cast<uintptr_t>(&still));
    }
    case APP_REC_MOVIE_RECOVER: return movie_recover();
    // A system started from a card keeps the index on the card's raw partition, which the console's
    // set-up registers: nothing is registered ahead of it.
    case APP_REC_INDEX_SETUP: return sm_is_boot_medium() || mw_index_register(0) >= 0 ? 0 : -1;
    case APP_REC_BUFFER:
      // One value is the split mode itself (the same command word).
      if (n == 1) return mw_recorder_func(MW_REC_SET_SPLIT, static_cast<uintptr_t>(mw_rec_movie()), v[0]);
      // The wait flags are the recorder's split word; the frame threshold belongs to its monitors, not built.
      if (n != 2) return -1;
      printk("app stand-in: record buffer frame threshold %u", v[1]);
      return mw_recorder_func(MW_REC_SET_SPLIT, static_cast<uintptr_t>(mw_rec_movie()), v[0]);
    case APP_REC_PCBR_MONITOR: printk("app stand-in: PCBR monitor settings (%d values)", n); return 0;
    default:
      // A setting of one value, or a query.
      if (n > 1) return -1;
      return mw_recorder_func(what, static_cast<uintptr_t>(mw_rec_movie()), n ? v[0] : 0);
  }
}
// The console's recorder (t rec) keeps the settings it gave, and the image pipeline its mode.
int32_t recorder(uint32_t what, const uint32_t* v, int n) {
  if (!rec_console_app_enter()) return -1;
  int32_t r = recorder_setting(what, v, n);
  rec_console_app_leave();
  return r;
}
int32_t vout_config(uint32_t device, uint32_t mode, uint32_t variant, uint32_t extra) {
  return QMP_disp_config_vout(device, mode, variant, extra);
}
int get_time(calendar_time* out) { return QMP_system_get_time(reinterpret_cast<uintptr_t>(out)) < 0 ? -1 : 0; }
int set_time(const calendar_time* t) { return QMP_system_set_time(reinterpret_cast<uintptr_t>(t)) < 0 ? -1 : 0; }
int console_holds(uint32_t what) {
  bool held = what == APP_CONSOLE_RECORDER ? rec_console_holds_recorder()
              : what == APP_CONSOLE_OUTPUT ? mw_display_console_holds_output()
                                           : false;
  return held ? 1 : 0;
}
void audio_meter(int on) {
  if (on)
    audio_in_flag_set();
  else
    audio_in_flag_clear();
}
int32_t bpc(uint32_t op, uintptr_t a, uintptr_t b) {
  switch (op) {
    case APP_BPC_MAPS_GET: img_get_bpc_header(reinterpret_cast<img_bpc_header_t*>(a)); return 0;
    case APP_BPC_MAPS_SET: img_set_bpc_header(reinterpret_cast<const img_bpc_header_t*>(a)); return 0;
    case APP_BPC_DETECT:
      return img_bpc_detect_capture(static_cast<int>(a), reinterpret_cast<const img_bpc_params_t*>(b));
    case APP_BPC_FLAG:
      if (a)
        img_set_bpc_detect_flag();
      else
        img_clear_bpc_detect_flag();
      return 0;
    case APP_BPC_CLEAR: {
      int page = img_bpc_page_of(static_cast<int>(a));
      uint32_t map = 0;
      if (page < 0 || img_get_bad_pixel_map_addr(page, &map) != 0 || !map) return -1;
      memset(dram_ptr(map), 0, size_t{img_bpc.page[page].width_bits} / 8 * img_bpc.page[page].height);
      return 0;
    }
    case APP_BPC_MAP_SIZE: {
      uint32_t map = 0;
      if (img_get_bad_pixel_map_addr(static_cast<int>(a), &map) != 0 || !map) return -1;
      auto* out = reinterpret_cast<uint32_t*>(b);
      out[0] = img_bpc.page[a].width_bits;
      out[1] = img_bpc.page[a].height;
      return 0;
    }
    case APP_BPC_PAGE_OF: return img_bpc_page_of(static_cast<int>(a));
    default: return -1;
  }
}
int32_t ae(uint32_t op, uint32_t a, uint32_t b) {
  switch (op) {
    case APP_AE_TEST: ae_set_test_mode(static_cast<uint8_t>(a), static_cast<uint16_t>(b)); return 0;
    case APP_AE_SHUTTER_LIMIT: {
      sensor_properties_t p{};
      return sensor_get_properties(&p) == 0 ? p.v[0] : -1;
    }
    case APP_AE_AGC: {
      sensor_agc_info_t g{};
      return sensor_get_agc_info(&g) == 0 ? static_cast<int32_t>(g.highest_index | uint32_t{g.per_doubling} << 16) : -1;
    }
    default: return -1;
  }
}
// The application's scan-step rule, behind the player's handler (which also gets its context).
uint32_t (*g_step_rule)(uint16_t, uint16_t, uint32_t, uint32_t);
uint32_t step_by_rule(uint16_t idr, uint16_t m, uint32_t mn, uint32_t speed, plyr_video_ctx*) {
  return g_step_rule ? g_step_rule(idr, m, mn, speed) : 1;
}
int32_t play_step_rule(uint32_t (*rule)(uint16_t, uint16_t, uint32_t, uint32_t)) {
  g_step_rule = rule;
  return QMP_play_set_demux_speed_hdlr(rule ? step_by_rule : nullptr);
}
// The console's recorder is asked for no state by the applications.
int32_t rec_transit(int32_t mode, uint32_t flag) {
  if (!rec_console_app_enter()) return -1;
  int32_t r = mw_rec_transit(mode, flag);
  rec_console_app_leave();
  return r;
}
const app_device_ops CAMERA_OPS = {beep,
                                   QMP_gobj_reset_layout,
                                   line_read,
                                   line_write,
                                   line_output,
                                   bus_power,
                                   rec_transit,
                                   rct_power_off,
                                   rct_reboot,
                                   adc,
                                   rec_state,
                                   rec_open_movie,
                                   ae_tiles,
                                   free_space_kb,
                                   line_input,
                                   mw_usb_get_class,
                                   graphics,
                                   image,
                                   scene_brightness,
                                   set_volume,
                                   card_status,
                                   usb_host_configured,
                                   mw_audio_set_output,
                                   set_string,
                                   recorder,
                                   vout_config,
                                   mw_display_func,
                                   get_time,
                                   set_time,
                                   console_holds,
                                   audio_in_get_levels,
                                   QMP_play_open,
                                   QMP_play_control,
                                   QMP_play_get_time,
                                   audio_meter,
                                   bpc,
                                   ae,
                                   QMP_play_open_clip_list,
                                   QMP_play_show_clip,
                                   yuv_decoder,
                                   QMP_play_set_zoom_report,
                                   QMP_play_rotate,
                                   QMP_play_item_at_time,
                                   QMP_play_capture_still,
                                   QMP_play_zoom,
                                   play_step_rule,
                                   QMP_play_set_fade,
                                   QMP_play_cmd204,
                                   QMP_play_get_zoom_info};
const app_device_ops* g_ops = &CAMERA_OPS;
constexpr uint32_t PLAYER_ZOOM_REPORT = 0xC000020Du;
}   // namespace

void app_set_device_ops(const app_device_ops* ops) { g_ops = ops ? ops : &CAMERA_OPS; }
const app_device_ops& app_device() { return *g_ops; }
void app_obj_show(uint32_t object) { g_ops->graphics(0xB500000Cu, 0, object); }
void app_obj_hide(uint32_t object) { g_ops->graphics(0xB500000Du, 0, object); }
void app_obj_bitmap(uint32_t object, uint32_t bitmap) { g_ops->graphics(0xB5000012u, object, bitmap); }
bool app_console_holds_recorder() { return g_ops->console_holds && g_ops->console_holds(APP_CONSOLE_RECORDER); }
bool app_console_holds_output() { return g_ops->console_holds && g_ops->console_holds(APP_CONSOLE_OUTPUT); }

int app_player_open(const char* path) {
  printk("app stand-in: QMP_play_open %s", path);
  return 0;
}

int app_player_control(uint32_t command, uint32_t argument) {
  if (command == PLAYER_ZOOM_REPORT) return g_ops->zoom_report ? g_ops->zoom_report(int32_t(argument)) : 0;
  return g_ops->play_control ? g_ops->play_control(int32_t(command), argument) : 0;
}

int app_player_transit(int32_t mode, uint32_t flag) {
  int32_t r = g_ops->rec_transit(mode, flag);
  if (mode == STM_PLAY && (flag == STM_PHOTO_PLYR || flag == STM_VIDEO_PLYR)) hmsg_post(HMSG_MW_STATE_PICTURE_READY);
  if (mode == STM_BROWSE) hmsg_post(HMSG_MW_STATE_THUMBNAILS_READY);
  return r;
}

uint32_t app_usb_bus_power() { return g_ops->usb_bus_power(); }

uint16_t app_gpio_read(uint32_t line) { return line >= BOARD_GPIO_LINES ? 1 : g_ops->gpio_read(line); }

void app_gpio_write(uint32_t line, int high) {
  if (line < BOARD_GPIO_LINES) g_ops->gpio_write(line, high);
}

void app_gpio_output(uint32_t line) {
  if (line < BOARD_GPIO_LINES) g_ops->gpio_output(line);
}

void app_gpio_input(uint32_t line) {
  if (line < BOARD_GPIO_LINES) g_ops->gpio_input(line);
}

void app_play_beep(uint32_t id) { g_ops->play_beep(id); }

int app_check_cal_version() {
  FF_STAT st{};
  int was = app_narrow_names_begin();
  int r = ff_fstat("d:\\CAL\\ver.cal", &st);
  app_narrow_names_end(was);
  if (r == 0) return 0;
  printk("NO ver.cal  EXISTS  in the D:\\CAL!!!");
  return -1;
}
