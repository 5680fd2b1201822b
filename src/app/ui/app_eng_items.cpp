// The engineering menu's item functions. A set stores the chosen value into its preference and into
// the item, then runs what the item applies; the resolution's set is the resolution change.
#include "app_eng_items.h"

#include <cstdio>

#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_osd_text.h"
#include "src/drivers/soc/calendar.h"
#include "src/app/ui/app_util.h"
#include "src/app/ui/app_vmode.h"
#include "src/system/printk.h"

namespace {

// Supplies the working half of the menu's rows: each table row ties a preference or status field
// to a get, a text and a set function, and the menu calls these without knowing which item it
// holds. A value here is an index from 0 up to the count; most items store it as it is, while the
// resolution, photo size, exposure mode and ISO items translate between the index and a stored
// code. A set normally writes the stored field and the item's current together, then calls
// whatever applies the setting. The video page's select either hands over to the list selector or
// opens the shared notice, which takes the menu's keys through a bit in the menu's state word
// until its button clears it.
bool busy_recording() { return app_find_busy() != 0 && pref_get(P_SYSTEM_MODE) == 1; }
uint32_t vin_mode() { return status_get(S_VIN_MODE); }
bool yuv_input() { return vin_mode() >= 100 && vin_mode() <= 131; }

int get_pref(const eng_menu_item* it) { return int(pref_get(it->pref)); }
// Needs the strings of an item's values to have consecutive ids in value order: TIME LAPSE starts
// at 746 with 4 values, so value 2 gives 748 and value 4 gives 0.
uint32_t text_of(const eng_menu_item* it, uint32_t v) { return v < it->count ? it->first_text + v : 0; }
// Does no range check, so the caller must pass a value below the count. The appliers are not
// handed the value, so a set function has to call this before its applier.
int store(eng_menu_item* it, uint32_t v) {
  pref_set(it->pref, v);
  it->current = v;
  return 0;
}

// ---- Resolution ----
uint32_t resolution_count(const uint32_t** codes) {
  // A negative or zero length becomes 0; cast directly, a negative one would turn into a huge
  // unsigned count and the loops over the codes would run off the list.
  int n = app_menu_resolution_list(codes);
  return n > 0 ? uint32_t(n) : 0;
}
// Searches the present list for the stored code. A code the list does not hold reads as entry 0,
// so the row then shows the first resolution while the preference keeps its own code.
int get_resolution(const eng_menu_item*) {
  const uint32_t* codes = nullptr;
  uint32_t n = resolution_count(&codes);
  for (uint32_t k = 0; k < n; k++)
    if (codes[k] == pref_get(P_VIDEO_RESOLUTION)) return int(k);
  return 0;
}
// Checks against the live list and not the item's count, which is 0 until the video page is first
// entered. Entry 2 gives string 138.
uint32_t text_resolution(const eng_menu_item*, uint32_t v) {
  const uint32_t* codes = nullptr;
  return v < resolution_count(&codes) ? STR_RESOLUTION_FIRST + v : 0;
}
int set_resolution(eng_menu_item* it, uint32_t v) {
  const uint32_t* codes = nullptr;
  if (v >= resolution_count(&codes)) return -1;
  // The index is turned into its code here, and the old code is kept because the next line
  // overwrites it; both the comparison and a deferred change need it.
  uint32_t code = codes[v], old = pref_get(P_VIDEO_RESOLUTION);
  pref_set(P_VIDEO_RESOLUTION, code);
  if (code == old) return 0;
  // Inputs 1 to 19 switch the output now or leave a request behind, YUV inputs (100 to 131) take
  // the shorter branch, and with any other input only the preference and the item change.
  if (vin_mode() >= 1 && vin_mode() <= 19) {
    if (busy_recording()) {
      // Carried out when the recording ends; the preference already holds the new code.
      status_set(S_RESOLUTION_CHANGE_REQUEST, old);
    } else {
      app_standin("output to be set when ready (1)");
      app_sensor_update_mode();
      // The mode is worked out from the resolution without being given one, so the preference must
      // already hold the new code at this point.
      app_set_vout_mode(app_select_vout_mode(app_vout_mode_for_resolution()));
      app_update_vout_hd_flag(status_get(S_VOUT_MODE));
      app_check_dzoom_stop();
      app_standin("output resolution switched");
      app_standin("display command 9 (2)");
      app_standin("output refreshed (1)");
      app_apply_flicker();
    }
  } else if (yuv_input()) {
    app_standin("output resolution switched");
  }
  it->current = v;
  // Flicker value 0 is this menu's AUTO. The command is sent after every change of code, also when
  // the output switch itself was put off because of a recording.
  if (pref_get(P_FLICKER) == 0) app_device().image(0xB6000887u, 1, 0);
  return 0;
}

// ---- Quality: a manual rate control keeps it ----
uint32_t text_quality(const eng_menu_item* it, uint32_t v) {
  // Under a manual rate control every value reads as string 743, the one just past the three
  // qualities at 740 to 742, and the count is not consulted.
  if (pref_get(P_RC_SELECT) != 0) return STR_QUALITY_MANUAL;
  return text_of(it, v);
}
// With a manual rate control this returns success without writing the preference or the item, so a
// choice made in the list has no effect. Otherwise the result is that of the rate control's
// selector.
int set_quality(eng_menu_item* it, uint32_t v) {
  if (pref_get(P_RC_SELECT) != 0) return 0;
  store(it, v);
  return app_rc_qmode_selector();
}

int set_plain(eng_menu_item* it, uint32_t v) { return store(it, v); }
int set_photo_mode(eng_menu_item* it, uint32_t v) {
  store(it, v);
  status_set(S_REC_KIND, v);
  return 0;
}
// The store comes first, then the playback page's item list is rebuilt. This can run while the
// list selector is still open on that page, so the page's count and current item may differ once
// it returns.
int set_usb(eng_menu_item* it, uint32_t v) {
  store(it, v);
  uint32_t entered = status_get(S_PLAY_RETURN_MODE);
  eng_show_playback_items(entered == 2 || entered == 3);
  return 0;
}
int set_time_lapse(eng_menu_item* it, uint32_t v) {
  // Compared before the store, which overwrites the old value; afterwards the two would always be
  // equal and the configuration would never be redone.
  bool changed = pref_get(it->pref) != v;
  store(it, v);
  if (changed) app_standin("the recorder's time-lapse configuration");
  return 0;
}
int set_dual_streams(eng_menu_item* it, uint32_t v) {
  bool changed = pref_get(it->pref) != v;
  store(it, v);
  if (changed) app_apply_stream_config();
  return 0;
}

// ---- Setup ----
int set_power_off(eng_menu_item* it, uint32_t v) {
  store(it, v);
  // The hold flag is the inverse of the choice: value 0, the "never" entry, sets it to 1, and
  // values 1 and 2 clear it.
  pref_set(P_AUTO_OFF_HOLD, v == 0 ? 1 : 0);
  return 0;
}
// Whatever is chosen the light is stored off.
int get_flashlight(const eng_menu_item*) { return int(pref_get(P_FLASHLIGHT_SAVED)); }
int set_flashlight(eng_menu_item* it, uint32_t) {
  pref_set(P_FLASHLIGHT, 0);
  pref_set(P_FLASHLIGHT_SAVED, 0);
  it->current = 0;
  return app_set_flashlight();
}

// ---- Image and the rest of setup: the value stored, then its applier ----
int set_aeb(eng_menu_item* it, uint32_t v) { return store(it, v), app_apply_color_mode(); }
// The exposure items read pref 0x3b as this menu numbers it (AUTO, 60 Hz, 50 Hz).
int set_flicker(eng_menu_item* it, uint32_t v) { return store(it, v), app_apply_ae_options(APP_FLICKER_ENGINEERING); }
// The comma runs the store first and makes the applier's result the function's result; the same
// form serves the other one-line sets.
int set_contrast(eng_menu_item* it, uint32_t v) { return store(it, v), app_apply_contrast(); }
int set_sharpness(eng_menu_item* it, uint32_t v) { return store(it, v), app_apply_sharpness(); }
// Switched off, a zoom standing is reset.
int set_digital_zoom(eng_menu_item* it, uint32_t v) {
  store(it, v);
  if (v == 0) app_device().image(0xB60008A6u, 0, 0);
  return 0;
}
int set_tv_type(eng_menu_item* it, uint32_t v) {
  store(it, v);
  // The status record gets its own copy of the type before the output is selected, since the
  // selecting call is passed nothing.
  status_set(S_TV_TYPE, v);
  return app_vout_select_tv_system();
}
int set_file_number(eng_menu_item* it, uint32_t v) { return store(it, v), app_apply_file_number(); }
int set_date_stamp(eng_menu_item* it, uint32_t v) {
  bool changed = pref_get(it->pref) != v;
  store(it, v);
  if (changed) app_standin("the recorder configuration reset");
  return 0;
}

// ---- Items standing for no preference ----
int get_none(const eng_menu_item*) { return 0; }
// Every value within the count shares one string: RC MODE answers 785 for values 0 to 7 and 0 from
// 8 on.
uint32_t text_fixed(const eng_menu_item* it, uint32_t v) { return v < it->count ? it->first_text : 0; }
// The value lives only in the item. As get_none answers 0, the next full draw of the page puts the
// item back to 0.
int keep_value(eng_menu_item* it, uint32_t v) {
  it->current = v;
  return 0;
}

// ---- Photo size: the entry's size code is stored, the status record keeps the entry ----
int get_photo_size(const eng_menu_item* it) {
  // Codes 1 to 5 become entries 0 to 4. A code outside that range, such as 0 or 6, reads as entry
  // 0.
  uint32_t code = pref_get(P_PHOTO_SIZE);
  return code >= ENG_PHOTO_SIZE_CODE_FIRST && code < ENG_PHOTO_SIZE_CODE_FIRST + it->count
             ? int(code - ENG_PHOTO_SIZE_CODE_FIRST)
             : 0;
}
// Entry 2 stores code 3 in the preference but 2 in the status record. An entry past the count is
// refused before anything is written, because its code would not read back as the same entry.
int set_photo_size(eng_menu_item* it, uint32_t v) {
  if (v >= it->count) return -1;
  pref_set(P_PHOTO_SIZE, ENG_PHOTO_SIZE_CODE_FIRST + v);
  status_set(S_PHOTO_SIZES, v);
  it->current = v;
  app_standin("the preview window for the photo size");
  return 0;
}

// ---- Exposure mode and ISO: the preference holds the code of the chosen entry of their tables ----
// The exposure modes in the menu's order (1 is the night mode the recorder's night-time switch sets).
constexpr uint8_t AE_CODES[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
// The ISO choices by iso_mode: without the high-ISO page 1600 is not offered, with it 100 is not.
constexpr uint8_t ISO_CODES[2][5] = {{0, 1, 2, 3, 4}, {0, 2, 3, 4, 5}};
// Only ISO is told apart, by its field offset; every other item falls through to the exposure
// table, so a new coded item needs its own case here. The ISO page is picked at each call, so the
// same entry means another code once iso_mode changes.
const uint8_t* codes_of(const eng_menu_item* it) {
  if (it->pref.offset == P_ISO.offset) return ISO_CODES[pref_get(P_ISO_MODE) != 0 ? 1 : 0];
  return AE_CODES;
}
// The reverse lookup. A stored code the present table lacks reads as entry 0: ISO code 1 does so
// with iso_mode set, code 5 with it clear.
int get_coded(const eng_menu_item* it) {
  const uint8_t* codes = codes_of(it);
  for (uint32_t k = 0; k < it->count; k++)
    if (codes[k] == pref_get(it->pref)) return int(k);
  return 0;
}
// The strings follow the codes, not the entries. ISO entry 1 is code 1 and string 539 with
// iso_mode clear, but code 2 and string 540 with it set.
uint32_t text_coded(const eng_menu_item* it, uint32_t v) {
  return v < it->count ? it->first_text + codes_of(it)[v] : 0;
}
int set_coded(eng_menu_item* it, uint32_t v) {
  if (v >= it->count) return -1;
  // The code goes into the preference and the entry into the item; mixing them up would show a
  // wrong row whenever the table skips a code.
  pref_set(it->pref, codes_of(it)[v]);
  it->current = v;
  return app_apply_ae_options(APP_FLICKER_ENGINEERING);
}
int set_exposure(eng_menu_item* it, uint32_t v) { return store(it, v), app_apply_ae_options(APP_FLICKER_ENGINEERING); }
int set_white_balance(eng_menu_item* it, uint32_t v) {
  store(it, v);
  return app_apply_white_balance();
}
int set_effect(eng_menu_item* it, uint32_t v) { return store(it, v), app_apply_effect(); }
int set_audio(eng_menu_item* it, uint32_t v) {
  store(it, v);
  app_standin("app_set_audio_type");
  return 0;
}

// ---- Playback: the status record's play actions ----
// The menu's start sets them to 0xff, none chosen: the list starts at the first.
int get_status(const eng_menu_item* it) {
  uint32_t v = status_get(it->pref);
  return v < it->count ? int(v) : 0;
}
// The item's field is named pref but these rows point it into the status record, so status_set
// must be used. FILE PROTECTION and REAL MOVIE EDIT share one field: an edit of 3 is past
// protection's three values and reads there as 0.
int set_status(eng_menu_item* it, uint32_t v) {
  status_set(it->pref, v);
  it->current = v;
  return 0;
}
int set_protection(eng_menu_item* it, uint32_t v) {
  set_status(it, v);
  app_standin("the folder's read-only state through the list view");
  return 0;
}

// ---- Time setup: its one text is the clock now ----
uint32_t text_clock(const eng_menu_item* it, uint32_t v) {
  // Has a side effect: the text is written into the item's own string slot for the current
  // language and that slot's id is returned, so asking for the text again is what moves the clock
  // on.
  if (v >= it->count) return 0;
  calendar_time now{};
  app_device().get_time(&now);
  char text[24];
  // The remainders bound each number's width, so the text fits the 24 characters. The month counts
  // from 0, hence the 1 added: month 0 prints as 01.
  snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d", int(now.year) % 10000, int(now.mon + 1) % 100,
           int(now.mday) % 100, int(now.hour) % 100, int(now.min) % 100);
  char16_t wide[24];
  app_str_to_wstr(wide, 24, text);
  app_device().set_string(pref_get(P_LANGUAGE), it->first_text, wide);
  return it->first_text;
}

// For rows that only open a screen of their own; unlike keep_value it leaves the item's current as
// it was.
int nothing(eng_menu_item*, uint32_t) { return 0; }

// The notice's one button closes it (the dialog closes itself first) and ends the menu's wait on it.
int notice_done() {
  app_table[ENG_MENU_APP]->state &= ~ENG_STATE_NOTICE;
  return 0;
}
app_dialog_item g_notice_button{STR_NOTICE_BUTTON, notice_done};
// Type 1 shows only the button in slot 2, so current and selected both point there and the other
// two slots hold spacers. The title is filled in for each notice.
app_dialog g_notice{1, 0, 1, 2, 2, {&app_dialog_spacer, &app_dialog_spacer, &g_notice_button}};

}   // namespace

app_dialog* eng_notice_dialog() { return &g_notice; }

// There is one dialog object, so a second notice replaces the first one's title. The bit set last
// is what makes page_key pass the keys on to the dialog and eng_menu_stop close it if it is still
// open.
void eng_notice(uint32_t string) {
  printk("eng menu: notice %lu", static_cast<unsigned long>(string));
  g_notice.title = string;
  g_notice.current = g_notice.selected = 2;
  app_dialog_open(&g_notice);
  app_table[ENG_MENU_APP]->state |= ENG_STATE_NOTICE;
}

// The rows must stay in the order of eng_video_item, which indexes them. The resolution's count
// starts at 0 and is filled in when the video page is entered.
eng_menu_item eng_video_items[ENG_VIDEO_ITEMS] = {
    {"RESOLUTION", 448, 0, P_VIDEO_RESOLUTION, STR_RESOLUTION_FIRST, get_resolution, text_resolution, set_resolution,
     0},
    {"VIDEO QUALITY", 454, 3, P_RC_QMODE, STR_QUALITY_SFINE, get_pref, text_quality, set_quality, 0},
    {"PRE-RECORDING", 636, 2, P_PRE_RECORD, STR_PRE_RECORD_OFF, get_pref, text_of, set_plain, 0},
    {"TIME LAPSE", 637, 4, P_TIME_LAPSE, STR_TIME_LAPSE_OFF, get_pref, text_of, set_time_lapse, 0},
    {"DUAL STREAMS", 638, 2, P_DUAL_STREAMS, STR_DUAL_OFF, get_pref, text_of, set_dual_streams, 0},
};
eng_menu_item eng_setup_items[ENG_SETUP_ITEMS] = {
    {"POWEROFF SETTING", 639, 3, P_AUTO_POWER_OFF, STR_POWER_OFF_NEVER, get_pref, text_of, set_power_off, 0},
    {"FLASHLIGHT SETTING", 588, 3, P_FLASHLIGHT_SAVED, STR_FLASHLIGHT_OFF, get_flashlight, text_of, set_flashlight, 0},
    {"TV TYPE", 476, 2, P_TV_TYPE, STR_TV_NTSC, get_pref, text_of, set_tv_type, 0},
    {"FILE NUMBER", 641, 2, P_FILE_NUMBER, STR_FILE_NUMBER_RESET, get_pref, text_of, set_file_number, 0},
    {"DATE TIME STAMP", 128, 4, P_DATE_STAMP, STR_STAMP_OFF, get_pref, text_of, set_date_stamp, 0},
};
eng_menu_item eng_more_items[ENG_MORE_ITEMS] = {
    {"GOP STRUCTURE", 642, 4, {0, 0}, STR_GOP_MODE, get_none, text_fixed, keep_value, 0},
    {"RC MODE", 785, 8, {0, 0}, STR_GOP_MODE + 1, get_none, text_fixed, keep_value, 0},
    {"LOOP FILTER", 786, 3, {0, 0}, STR_GOP_MODE + 2, get_none, text_fixed, keep_value, 0},
    {"MCTF", 787, 18, {0, 0}, STR_GOP_MODE + 3, get_none, text_fixed, keep_value, 0},
    {"QUALITY", 643, 3, P_PHOTO_QUALITY, STR_QUALITY_SFINE, get_pref, text_of, set_plain, 0},
    {"SEQUENCE CAPTURE", 646, 3, P_SEQUENCE_CAPTURE, STR_CAPTURE_1, get_pref, text_of, set_plain, 0},
    {"PLAY OPTIONS", 647, 4, P_PLAY_OPTIONS, STR_PLAY_NORMAL, get_pref, text_of, set_plain, 0},
    {"SLIDE SHOW", 648, 2, P_SLIDE_SHOW, STR_SLIDE_OFF, get_pref, text_of, set_plain, 0},
    {"USB SELECTION", 650, 4, P_USB_FUNCTION, STR_USB_MASS_STORAGE, get_pref, text_of, set_usb, 0},
    {"PHOTO MODE", 605, 3, P_VIDEO_OUT_MODE, STR_PHOTO_MODE_OFF, get_pref, text_of, set_photo_mode, 0},
};
// The value strings sit back to back: AEB MODE has 762 to 764 and FLICKER starts at 765, so
// raising a count without moving the ids would show the next item's texts.
eng_menu_item eng_image_items[ENG_IMAGE_ITEMS] = {
    {"AEB MODE", 606, 3, P_AEB_MODE, STR_AEB_FIRST, get_pref, text_of, set_aeb, 0},
    {"FLICKER", 489, 3, P_FLICKER, STR_FLICKER_AUTO, get_pref, text_of, set_flicker, 0},
    {"CONTRAST", 494, 3, P_CONTRAST, STR_CONTRAST_STANDARD, get_pref, text_of, set_contrast, 0},
    {"SHARPNESS", 500, 3, P_SHARPNESS, STR_SHARPNESS_STANDARD, get_pref, text_of, set_sharpness, 0},
    {"DIGITAL ZOOM", 607, 2, P_DIGITAL_ZOOM, STR_DZOOM_OFF, get_pref, text_of, set_digital_zoom, 0},
};

// ISO offers five entries but uses six strings, 538 to 543, because its codes run from 0 to 5; EV
// SETTING starts right after them at 544.
eng_menu_item eng_other_items[ENG_OTHER_ITEMS] = {
    {"VIDEO QUALITY", 454, 2, P_VIDEO_QUALITY_2, STR_QUALITY2_LOW, get_pref, text_of, set_plain, 0},
    {"PHOTO SIZE", 609, 5, P_PHOTO_SIZE, STR_PHOTO_SIZE_FIRST, get_photo_size, text_of, set_photo_size, 0},
    {"AUTO EXPOSURE", 612, 9, P_AE_MODE, STR_AE_AUTO, get_coded, text_coded, set_coded, 0},
    {"WHITE BALANCE", 501, 13, P_WHITE_BALANCE, STR_WB_AUTO, get_pref, text_of, set_white_balance, 0},
    {"DIGITAL EFFECT", 613, 6, P_DIGITAL_EFFECT, STR_EFFECT_OFF, get_pref, text_of, set_effect, 0},
    {"METERING ", 614, 3, P_METERING, STR_METERING_CENTER, get_pref, text_of, set_exposure, 0},
    {"ISO", 617, 5, P_ISO, STR_ISO_AUTO, get_coded, text_coded, set_coded, 0},
    {"EV SETTING", 544, 1, {0, 0}, STR_EV_SETTING, get_none, text_fixed, nothing, 0},
    {"FILE PROTECTION", 618, 3, S_PLAY_ACTION, STR_PROTECT_ONE, get_status, text_of, set_protection, 0},
    {"REAL MOVIE EDIT", 619, 4, S_PLAY_ACTION, STR_EDIT_DIVIDE, get_status, text_of, set_status, 0},
    {"PLAYLIST EDIT", 620, 2, S_PLAY_ACTION2, STR_PLAYLIST_ADD, get_status, text_of, set_status, 0},
    {"TIME SETUP", 475, 5, {0, 0}, STR_CLOCK, get_none, text_clock, keep_value, 0},
    {"FORMAT", 558, 2, {0, 0}, STR_FORMAT, get_none, text_fixed, nothing, 0},
    {"DEFAULT SETTING", 559, 2, {0, 0}, STR_DEFAULT_SETTING, get_none, text_fixed, nothing, 0},
    {"LCD CONTROL", 560, 3, {0, 0}, STR_LCD_CONTROL, get_none, text_fixed, nothing, 0},
    {"TYPE", 621, 3, P_AUDIO_TYPE, STR_AUDIO_PCM, get_pref, text_of, set_audio, 0},
    {"FREQ.", 586, 8, P_AUDIO_FREQ, STR_FREQ_FIRST, get_pref, text_of, set_audio, 0},
};

// The first match wins: a running recording hides the other reasons, and for time lapse
// pre-recording is named before dual streams when both are on. The result is 0 either way, so the
// caller cannot tell a refusal from an opened list.
int eng_video_select(int item) {
  bool lapse = pref_get(P_TIME_LAPSE) != 0, pre = pref_get(P_PRE_RECORD) != 0, dual = pref_get(P_DUAL_STREAMS) != 0;
  uint32_t ready = status_get(S_REC_READY);
  uint32_t refusal = 0;
  if (busy_recording())
    refusal = STR_SYSTEM_BUSY;
  else if (item == ENG_PRE_RECORD && lapse)
    refusal = STR_TURN_OFF_TIME_LAPSE;
  else if (item == ENG_TIME_LAPSE && pre)
    refusal = STR_TURN_OFF_PRE_RECORD;
  else if (item == ENG_TIME_LAPSE && dual)
    refusal = STR_TURN_OFF_DUAL;
  else if (item == ENG_DUAL_STREAMS && lapse)
    refusal = STR_TURN_OFF_TIME_LAPSE;
  else if (item == ENG_DUAL_STREAMS && pre && (ready == 2 || ready == 3))
    refusal = STR_TURN_OFF_PRE_RECORD;
  if (refusal) {
    eng_notice(refusal);
    return 0;
  }
  // The item is not passed on; the list selector takes the menu's current page and item when it
  // starts, so the item given here has to be that current one.
  app_current()->switch_to(4);
  return 0;
}
