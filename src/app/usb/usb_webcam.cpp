// Application 41, the PC camera: the video and audio class (USB class 7) in the personality the boot
// parameter "webcam" names, its encoding started and stopped by the host's words, and the host's image
// controls handed to the image pipeline.
#include <cstring>

#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_system.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"
#include "src/usb/usb.h"
#include "src/usb/uavc_xu.h"
#include "src/usb/uvc_probe.h"
#include "src/usb/uvc_units.h"
#include "usb_mode.h"

namespace {

constexpr uint32_t USB_ACTIVE = APP_LOCKED;   // 0x80
constexpr uint32_t OBJ_WEBCAM = 345;
constexpr uint32_t GFX_HIDE_ALL = 0xB5000014u, GFX_OSD_CHANNEL = 0xB500001Au;
constexpr uint32_t IMG_BRIGHTNESS = 0xB600082Fu, IMG_CONTRAST = 0xB6000830u, IMG_SATURATION = 0xB6000831u,
                   IMG_HUE = 0xB6000832u, IMG_LUMA_SHARPNESS = 0xB6000834u, IMG_AAA_ENABLE = 0xB6000857u,
                   IMG_SET_AE_CONTROL = 0xB6000858u, IMG_GET_AE_CONTROL = 0xB6000859u, IMG_8D1 = 0xB60008D1u;
constexpr uint32_t WORD_CABLE_REMOVED = 0x00030000u, WORD_DISPLAY_BACK = 0x0000000au, WORD_OUT_OF_MEMORY = 0x40060004u;
constexpr uint32_t UAVC_STREAM_START = 0xf1000001u, UAVC_FLICKER_A = 0xf1000003u, UAVC_FLICKER_B = 0xf1000004u,
                   UAVC_ENCODE_START = 0xf1000006u, UAVC_ENCODE_STOP = 0xf1000007u, UAVC_VOUT_REFRESH = 0xf1000009u,
                   UAVC_VOUT_WHEN_READY = 0xf100000au, UAVC_SHARPNESS = 0xf100000cu, UAVC_SATURATION = 0xf100000du,
                   UAVC_BRIGHTNESS = 0xf100000eu, UAVC_GAMMA = 0xf100000fu, UAVC_CONTRAST = 0xf1000010u,
                   UAVC_HUE = 0xf1000011u, UAVC_QUALITY = 0xf100001fu, UAVC_AIN_VOLUME = 0xf100002fu;
constexpr int UVC_FORMAT_RAW = 0x0c;
// Remembered in g_state[0] and also the first argument of app_rec_set_video_mode; while the word
// holds 5, the recorder's video mode is not set again.
constexpr uint32_t STATE_MJPEG_MODE = 5;
constexpr app_field S_PANEL_HOLD{0xba, 2}, S_DZOOM_RESET{0xd9, 1};
constexpr uint32_t HIGH_CLOCK_HZ = 162000000;
// The polls add up to at most 100 x 100 ms, ten seconds.
constexpr int DSP_POLLS = 100, DSP_POLL_MS = 100, STOP_SETTLE_MS = 500, STREAM_SETTLE_MS = 500;

struct size_row {
  uint16_t width, height;
};
constexpr size_row SIZES[WEBCAM_ENCODE_SIZES] = {{640, 480}, {640, 576}, {640, 288}, {352, 576},
                                                 {352, 480}, {352, 288}, {352, 240}, {320, 240}};
// The luma sharpness records of the host's sharpness value: the strength bytes (5 and 6) at 8 for the
// three softer rows, 0x10 and 0x20 for the two sharper; row 1 ends in 4.
constexpr uint8_t SHARPNESS[WEBCAM_SHARPNESS_ROWS][WEBCAM_SHARPNESS_BYTES] = {
    {1, 1, 0, 0, 0, 8, 8, 0, 0, 0, 0},       {1, 1, 0, 0, 0, 8, 8, 0, 0, 0, 4},       {1, 1, 0, 0, 0, 8, 8, 0, 0, 0, 2},
    {1, 1, 0, 0, 0, 0x10, 0x10, 0, 0, 0, 2}, {1, 1, 0, 0, 0, 0x20, 0x20, 0, 0, 0, 2},
};

// Word 0 is shared by stream_start and usb_start_encode; word 5 is zeroed by the stream and
// flicker handlers. The other words are only ever cleared.
uint32_t g_state[6];

app_record& me() { return *app_table[USB_WEBCAM_APP]; }
int32_t image(uint32_t cmd, uintptr_t a) { return app_device().image(cmd, a, 0); }
bool uvc_personality() { return bp_exists("webcam", "uvc") != 0; }
// UVC wins when both names are present, so at most one of the two personalities is true; with
// neither, the proprietary one is used.
bool uac_personality() { return !uvc_personality() && bp_exists("webcam", "uac") != 0; }
// The committed format is asked for on each call, so the answer follows what the host last settled
// on.
bool raw_h264() { return uvc_personality() && uvc_committed_format() == UVC_FORMAT_RAW; }

void refresh_windows() { app_standin("QMP_disp_cmd012: the window tables of the four display modes"); }

// The encode size the recorder takes: the size of the row for the main stream at the NTSC rate (the
// recorder's rate class 0: the 30 pictures a second the sizes are given for).
void send_encode_size(int index) {
  // Both values are filled even for a bad index: 9 logs a message and goes on with row 0, 640 x
  // 480, while 3 gives 352 x 576.
  uint16_t w = 0, h = 0;
  if (!usb_webcam_encode_size(index, &w, &h)) printk("[WEBCAM] encode size %d is not in the table: row 0", index);
  printk("[WEBCAM] set encode window to %dx%d.", w, h);
  mw_rec_raw_cfg_t cfg{1, w, h, 1, 0, 0};
  QMP_rec_cmd00a(&cfg, 0, 0);
}

void anti_flicker() {
  // Read, change, write back: the current auto-exposure record is fetched, bytes 0 and 2 are
  // replaced, and the others return as they were read. Leaving out the fetch would send zeros in
  // them.
  uint8_t rec[24] = {};
  image(IMG_GET_AE_CONTROL, reinterpret_cast<uintptr_t>(rec));
  printk("set flick mode to %d", uavc_image_settings().video_system == 0 ? 1 : 2);
  rec[0] = 3;
  rec[2] = 0;
  image(IMG_SET_AE_CONTROL, reinterpret_cast<uintptr_t>(rec));
}

void stream_start() {
  image(IMG_8D1, 0);
  g_state[5] = 0;
  anti_flicker();
  app_standin("QMP_disp_set_window: {40, 0, 640, 480} on the panel's modes, {40, 48, 640, 480} on the TV's");
  // Whichever of stream_start and usb_start_encode runs first after a start sets the video mode:
  // here with resolution code 15, there with the preferred resolution. The other finds the word at
  // 5 and leaves the mode alone.
  if (g_state[0] != STATE_MJPEG_MODE) {
    g_state[0] = STATE_MJPEG_MODE;
    app_standin("the remembered output mode");
    app_rec_set_video_mode(5, 0, 0xf);
  }
  uavc_set_stream_mode(0);
  dly_tsk(STREAM_SETTLE_MS);
  app_standin("the image pipeline's picture settings handed back to the class");
}

void sharpness() {
  uint32_t value = uavc_image_settings().sharpness;
  // Values 0-4 have a row; from 5 on the result is null and the pipeline keeps its present
  // setting.
  const uint8_t* row = usb_webcam_sharpness_row(value);
  if (!row) {
    printk("[WEBCAM] sharpness %u is not in the table: nothing sent", value);
    return;
  }
  // The pipeline is given the address of a local copy, not of the constant table.
  uint8_t rec[WEBCAM_SHARPNESS_BYTES];
  memcpy(rec, row, sizeof rec);
  image(IMG_LUMA_SHARPNESS, reinterpret_cast<uintptr_t>(rec));
}

void cable_removed() {
  app_record& r = me();
  // APP_BUSY is set from the application's start, not just while encoding, so the private bit
  // decides whether there is a stream to stop. The stop has to come before the flag is cleared,
  // because usb_stop_encode does nothing without APP_BUSY.
  if (r.flags & APP_BUSY) {
    if (r.state & WEBCAM_PRIV_ENCODING) {
      usb_stop_encode();
      uavc_audio_switch(0);
      uavc_video_switch(0);
    }
    r.flags &= ~APP_BUSY;
  }
  // Without this bit usb_start_encode refuses, so a late request from the host starts nothing
  // until the application is started again.
  r.flags &= ~USB_ACTIVE;
  refresh_windows();
  app_process_pending_events();
}

// Ends like cable_removed, but only the flags change: no stream or audio switch is touched.
void display_back() {
  me().flags &= ~(APP_BUSY | USB_ACTIVE);
  refresh_windows();
  app_process_pending_events();
}

struct table_row {
  uint32_t word;
  void (*handler)();
};
// Searched from the top by usb_webcam_on_message, which runs the first match. Card messages,
// output events and the words of its switch are taken earlier, so an entry for one of those would
// not be reached.
const table_row TABLE[] = {
    {WORD_DISPLAY_BACK, display_back},
    {WORD_OUT_OF_MEMORY,
     [] {
       printk("[@@@@@] memory run out, stop encode.");
       // The order matters: the stop clears the encoding status, and the start refuses while that
       // status is set.
       usb_stop_encode();
       usb_start_encode();
     }},
    {UAVC_SHARPNESS, sharpness},
    {UAVC_CONTRAST, [] { image(IMG_CONTRAST, uavc_image_settings().contrast); }},
    {UAVC_HUE, [] { image(IMG_HUE, uavc_image_settings().hue); }},
    {UAVC_SATURATION, [] { image(IMG_SATURATION, uavc_image_settings().saturation); }},
    {UAVC_BRIGHTNESS, [] { image(IMG_BRIGHTNESS, uavc_image_settings().brightness); }},
    // The image pipeline's 0xB600085C switches the auto exposure off: the gamma the host sets is not
    // sent there.
    {UAVC_GAMMA, [] { app_standin("the host's gamma to the image pipeline"); }},
    {UAVC_QUALITY, [] { QMP_rec_cmd037(uavc_get_mjpeg_quality()); }},
    {UAVC_ENCODE_START, [] { usb_start_encode(); }},
    {UAVC_ENCODE_STOP, [] { usb_stop_encode(); }},
    {UAVC_STREAM_START, stream_start},
    {UAVC_FLICKER_A,
     [] {
       g_state[5] = 0;
       anti_flicker();
     }},
    {UAVC_FLICKER_B,
     [] {
       g_state[5] = 0;
       anti_flicker();
     }},
    {UAVC_AIN_VOLUME,
     [] {
       printk("[WEBCAM] set ain volume to %d.", uavc_get_audio_volume());
       app_standin("the audio input's volume");
     }},
};

}   // namespace

// A negative index falls back to row 0 as well. Both pointers are written in every case, so
// neither may be null.
bool usb_webcam_encode_size(int index, uint16_t* width, uint16_t* height) {
  bool in = index >= 0 && index < WEBCAM_ENCODE_SIZES;
  const size_row& s = SIZES[in ? index : 0];
  *width = s.width;
  *height = s.height;
  return in;
}

const uint8_t* usb_webcam_sharpness_row(uint32_t value) {
  return value < WEBCAM_SHARPNESS_ROWS ? SHARPNESS[value] : nullptr;
}

// This is the live array, not a copy: its words change with later messages and are zeroed at the
// next start.
const uint32_t* usb_webcam_state() { return g_state; }
void usb_webcam_reset() { memset(g_state, 0, sizeof g_state); }

// Every path returns 0, so success, refusal and a missing picture can be told apart only by the
// log and the status bits.
int usb_start_encode() {
  app_record& r = me();
  if (!(r.flags & USB_ACTIVE)) {
    printk("[Error] usb_start_encode(): usb webcam is not running.");
    return 0;
  }
  // This call tests and changes nothing: it is true when the bit is clear. uavc_clr_device_status
  // is the one that clears it.
  if (!uavc_device_status_clear(UAVC_STATUS_ENCODING)) {
    printk("[Warning] usb_start_encode(): device is in encode state.");
    return 0;
  }
  // Set before anything is configured, so a second start is refused from here on.
  uavc_set_device_status(UAVC_STATUS_ENCODING);
  printk("usb_start_encode().");
  // The raw path sets the encode size and the flags and returns, with no recorder transition and
  // no wait for frames.
  if (raw_h264()) {
    printk("raw H.264 encoding");
    send_encode_size(uavc_get_h264_mode());
    app_standin("QMP_disp_set_window: the raw preview {0, 0, 320, 240} on the second panel mode");
    r.flags |= APP_BUSY;
    r.state |= WEBCAM_PRIV_ENCODING;
    return 0;
  }
  printk("MJPEG + PCM encoding.");
  if (g_state[0] != STATE_MJPEG_MODE) {
    g_state[0] = STATE_MJPEG_MODE;
    app_rec_set_video_mode(5, 0, pref_get(P_VIDEO_RESOLUTION));
  }
  // The last argument is 1 in the UAC personality and 2 otherwise; usb_stop_encode sets the audio
  // input anew afterwards.
  QMP_rec_cmd016(0, 0, 48000, uac_personality() ? 1 : 2);
  send_encode_size(uavc_get_encode_size());
  QMP_rec_set_mux_format(3, 0xf);
  QMP_rec_set_streams(3, 6);
  app_device().rec_transit(6, 0x60000000u);
  // Set before the wait, so that usb_stop_encode can undo the start even when no frame ever
  // arrives.
  r.flags |= APP_BUSY;
  r.state |= WEBCAM_PRIV_ENCODING;
  // The status is looked at before each delay, so frames already flowing cost no wait. The caller
  // is held here meanwhile, and a timeout is only logged: the encoding state stays set until a
  // stop.
  for (int i = 0; i < DSP_POLLS; i++) {
    if (uavc_get_device_status() & UAVC_STATUS_VIDEO_FLOWING) {
      printk("[Success] DSP output frames.");
      return 0;
    }
    dly_tsk(DSP_POLL_MS);
  }
  printk("[Fail] DSP dones't output frames.");
  return 0;
}

int usb_stop_encode() {
  app_record& r = me();
  if (uavc_device_status_clear(UAVC_STATUS_ENCODING)) {
    printk("[Webcam] usb_stop_encode(): not in encoding state.");
    return 0;
  }
  // Here the encoding status stays as it is; the flags are returned in place of 0, and the callers
  // in this file ignore them.
  if (!(r.flags & APP_BUSY)) return static_cast<int>(r.flags);
  bool raw = raw_h264();
  // The raw path sets this bit too, so both kinds of encoding make the transition.
  if (r.state & WEBCAM_PRIV_ENCODING) {
    r.state &= ~WEBCAM_PRIV_ENCODING;
    app_device().rec_transit(7, 0x90080000u);
    app_standin("app_vout_apply_osd_config");
  }
  r.flags &= ~APP_BUSY;
  if (!raw) mw_stream_pccam.func(MW_STREAM_SPECIAL + 0x09, 0);
  // The recorder gets half a second to settle before the audio input is set up again for the
  // camera's own use.
  dly_tsk(STOP_SETTLE_MS);
  switch (status_get(S_AUDIO_TYPE)) {
    case 1: QMP_rec_cmd016(0x60, 0, 48000, 2); break;
    case 2: QMP_rec_cmd016(0x50, 0, 48000, 2); break;
    default:
      // Strictly above: a clock of exactly 162 MHz takes the other branch.
      if (app_core_clock_hz() > HIGH_CLOCK_HZ)
        QMP_rec_cmd016(0x20, 0, 48000, 2);
      else
        app_standin("the audio input's processing mode 0, one channel");
      break;
  }
  app_standin("uavc_flush_fifo");
  // Cleared last, so a start stays refused until the audio input has been set up again.
  uavc_clr_device_status(UAVC_STATUS_ENCODING);
  return 0;
}

int usb_webcam_start() {
  app_record& r = me();
  // Clearing the state words makes the next stream or encode start set the recorder's video mode
  // again.
  usb_webcam_reset();
  r.flags |= APP_INITIALISED;
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_STARTED;
    app_set_vout_mode(app_vout_mode_for_resolution());
    app_standin("app_vout_set_when_ready (1)");
    status_set(S_PANEL_HOLD, 0);
    app_device().rec_transit(7, 0x10000000u);
    app_standin("app_vout_refresh (1)");
  }
  app_standin("QMP_disp_del_osd_window: the four display modes' OSD windows");
  // USB_ACTIVE has to be set before the class starts below, because usb_start_encode turns the
  // host's request down without it.
  r.flags |= APP_IDLE | APP_BUSY | USB_ACTIVE;
  // A personality is chosen while no class runs.
  if (mw_usb_get_class() > 0) mw_usb_stop_class();
  if (uvc_personality()) {
    printk("[WEBCAM] use UVC Webcam.");
    uavc_select_uvc();
  } else if (uac_personality()) {
    printk("[WEBCAM] use UAC Webcam.");
    uavc_select_uac();
  } else {
    printk("[WEBCAM] no webcam=uvc boot param, use proprietary Webcam.");
    uavc_select_webcam();
  }
  app_device().graphics(GFX_OSD_CHANNEL, 4, 0);
  app_obj_show(OBJ_WEBCAM);
  mw_usb_start_class7();
  status_set(S_USB_MODE, 1);
  // One byte per engine; the third follows the preference, so P_ISO_MODE 0 gives 1 1 0 1 0 0 1 and
  // any other value 1 1 1 1 0 0 1.
  uint8_t engines[7] = {1, 1, static_cast<uint8_t>(pref_get(P_ISO_MODE) != 0), 1, 0, 0, 1};
  image(IMG_AAA_ENABLE, reinterpret_cast<uintptr_t>(engines));
  return 0;
}

int usb_webcam_stop() {
  // Puts back from the preference what the first start had set to 0.
  status_set(S_PANEL_HOLD, pref_get(P_VIDEO_OUT_MODE));
  if (pref_get(P_ANTI_FLICKER_AUTO) == 1) image(IMG_8D1, 0);
  if (mw_usb_get_class() > 0) mw_usb_stop_class();
  status_set(S_USB_MODE, 0);
  status_set(S_DZOOM_RESET, 0);
  app_device().graphics(GFX_OSD_CHANNEL, 0, 0);
  app_device().graphics(GFX_HIDE_ALL, 0, 0);
  app_standin("QMP_disp_add_osd_window: four OSD windows of 1920 x 960");
  uint8_t id = 0;
  // The slot id counts from 1 and the card check from 0: id 1 makes the active slot 1 and checks
  // slot 0. Without a card the active slot becomes 0.
  if (app_get_pending_card_slot(&id) <= 0) {
    status_set(S_ACTIVE_SLOT, 0);
    app_standin("the message box \"No Card\"");
  } else {
    status_set(S_ACTIVE_SLOT, id);
    app_check_card(id - 1);
  }
  return 0;
}

int usb_webcam_on_message(uint32_t word) {
  if (app_check_started(USB_WEBCAM_APP) < 0) return -1;
  app_record& r = me();
  // Each word of the card group ends here, even when its slot or event leads to no action.
  if (usb_mode_card_message(word)) return 0;
  switch (word) {
    case WORD_CABLE_REMOVED: cable_removed(); return 0;
    // Only the pending application is cleared; no switch is made here.
    case HMSG_EXIT_REQUEST: status_set(S_PENDING_APP, 0); return 0;
    case UAVC_VOUT_REFRESH: app_standin("app_vout_refresh (1)"); return 0;
    case UAVC_VOUT_WHEN_READY: app_standin("app_vout_set_when_ready (1)"); return 0;
    default: break;
  }
  // An output event is used up here even when it is not due yet, so it does not reach the table.
  if (app_output_event_kept(word) || app_output_event_when_ready(word)) {
    if (app_output_event_due(word, (r.flags & APP_IDLE) != 0)) app_output_event(word);
    return 0;
  }
  for (const table_row& t : TABLE)
    if (t.word == word) {
      t.handler();
      break;
    }
  // Unknown words also give 0; -1 is left for an application that has not been started.
  return 0;
}
