/*
 * Runs a two-panel overlay in which the user picks a video input and a video output, applying each
 * pick at once. vio_start draws the panels over the hidden GUI layers and vio_on_message handles
 * the keys, offering them to vio_list_key first while a list is open; OK there goes through the
 * list's apply pointer to vio_apply_input or vio_apply_output. The confirmed panels gather as bits
 * in sys_status, and once both are there the overlay is complete and can be left. vio_reset has to
 * run before the rest, because the two lists start out zeroed, with no entries and a null apply.
 */
#include "app_vio.h"

#include "app_util.h"
#include "app_vmode.h"
#include "src/app/app.h"
#include "src/app/app_boot.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/car/app_short.h"
#include "src/system/printk.h"

vio_list vio_vin, vio_vout;

namespace {

constexpr uint32_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u,
                   KEY_MENU = 0xfffe0010u, KEY_OK = 0xfffe0011u, KEY_BACK = 0xfffe0033u;
// The board has no OK key of its own: the panel's OK reaches the applications as the record key.
constexpr uint32_t KEY_RECORD = 0xfffe000cu;
constexpr uint32_t WORD_DECODER_READY = 0x00000007u, WORD_CARD_REMOVED = 0xf0010001u, WORD_CARD_CHECKED = 0xf0020004u;
constexpr uint32_t LIST_OPEN = 0x40;
constexpr uint32_t PANEL_VIN = 1, PANEL_VOUT = 2, BOTH_CONFIRMED = 0x0f;
constexpr int ROWS = 6;

constexpr uint32_t SHOW = 0xB500000Cu, HIDE = 0xB500000Du, BIND = 0xB5000010u, COLOUR = 0xB5000013u,
                   HIDE_LAYER = 0xB5000015u, SHOW_LAYER = 0xB5000016u;
constexpr uint32_t PANEL_SETTING = 0xB7000019u;
// Index 0 is VIN and index 1 VOUT. The rows take consecutive ids, markers 153 to 158 and texts 159
// to 164, so a seventh row would make the marker ids run into the text ids.
constexpr uint32_t OBJ_TITLE[2] = {143, 144}, OBJ_FRAME[2] = {147, 148}, OBJ_DECOR[2] = {151, 152}, OBJ_MARKER = 153,
                   OBJ_TEXT = 159;
constexpr uint32_t GUI_LAYERS[] = {0, 1, 2, 4, 5};

// Colour pairs (outline, fill).
struct colours {
  uint32_t fg, bg;
};
constexpr colours TITLE_FOCUSED{15, 15}, FRAME_FOCUSED{15, 1}, TITLE_UNFOCUSED{7, 8}, FRAME_UNFOCUSED{237, 7},
    MARKER_CURSOR{15, 15}, TEXT_CURSOR{15, 1}, MARKER_ROW{236, 236}, TEXT_ROW{237, 7};

// String ids of the entries.
constexpr uint32_t STR_SENSOR = 47, STR_YUV_1080I = 48, STR_YUV_720P = 49, STR_YUV_480P = 50,
                   STR_YUV_480I_COMPONENT = 51, STR_YUV_480I_COMPOSITE = 52, STR_YUV_576P = 53,
                   STR_YUV_576I_COMPONENT = 54, STR_YUV_576I_COMPOSITE = 55, STR_YUV_AUTO = 56;
constexpr uint32_t STR_HDMI = 61, STR_TV_COMPONENT = 62, STR_TV_COMPOSITE = 63, STR_LCD = 64;

constexpr app_field S_VIO_COMPLETE{0x08, 1}, S_VIO_STATE{0x09, 1}, S_VIO_FOCUS{0x0a, 2}, S_VIO_OUTPUT_COPY{0xbd, 1};
constexpr app_field P_RESOLUTION_SAVED{0x88, 4};
constexpr uint32_t YUV_WORD_FIRST = 7;   // the video-mode table's YUV words: 1080i, 720p, 480p, 480i, 480i CVBS, auto
constexpr uint32_t KIND_COMPONENT = 1, KIND_COMPOSITE = 3;

app_record& me() { return *app_table[APP_VIO]; }
int32_t gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { return app_device().graphics(cmd, a, b); }
void show(uint32_t o) { gfx(SHOW, 0, o); }
void hide(uint32_t o) { gfx(HIDE, 0, o); }
void colour(uint32_t o, colours c) {
  const uintptr_t pair[2] = {c.fg, c.bg};
  gfx(COLOUR, o, reinterpret_cast<uintptr_t>(pair));
}
bool list_open() { return (me().flags & LIST_OPEN) != 0; }
uint32_t focus() { return status_get(S_VIO_FOCUS) == PANEL_VOUT ? PANEL_VOUT : PANEL_VIN; }
vio_list& focused() { return focus() == PANEL_VOUT ? vio_vout : vio_vin; }

void colour_row(int row, bool cursor) {
  colour(OBJ_MARKER + static_cast<uint32_t>(row), cursor ? MARKER_CURSOR : MARKER_ROW);
  colour(OBJ_TEXT + static_cast<uint32_t>(row), cursor ? TEXT_CURSOR : TEXT_ROW);
}

// The list's visible rows: from the entry 'cursor' rows above the current one, at most six.
void draw_rows(const vio_list& l) {
  // current counts entries and cursor counts rows, so their difference is the entry on the top
  // row. For the output list with both at 0, rows 0 to 3 show its four entries and rows 4 and 5
  // are hidden.
  int first = l.current - l.cursor;
  for (int row = 0; row < ROWS; row++) {
    uint32_t text = OBJ_TEXT + static_cast<uint32_t>(row);
    int entry = first + row;
    if (entry < l.count) {
      gfx(BIND, text, l.entries[entry]);
      show(text);
      colour_row(row, false);
    } else {
      hide(text);
    }
  }
}

void hide_rows() {
  for (int row = 0; row < ROWS; row++) hide(OBJ_TEXT + static_cast<uint32_t>(row));
}

void colour_panel(uint32_t panel, bool focused_panel) {
  uint32_t i = panel == PANEL_VOUT ? 1 : 0;
  colour(OBJ_TITLE[i], focused_panel ? TITLE_FOCUSED : TITLE_UNFOCUSED);
  colour(OBJ_FRAME[i], focused_panel ? FRAME_FOCUSED : FRAME_UNFOCUSED);
}

// The panel given the focus: its colours and its rows, the cursor on the first visible one.
void draw_focused(vio_list& l) {
  colour_panel(l.panel, true);
  l.current = l.selected >= ROWS - 1 ? l.selected - (ROWS - 1) : 0;
  l.cursor = 0;
  draw_rows(l);
}

// Clears this panel's bit in the private word, which marks its list as open; the confirmed bits in
// S_VIO_STATE are separate and stay. current and cursor stay too, so a list opened again without a
// focus change or a restart begins on the row where it was left.
void close_list(vio_list& l) {
  me().flags &= ~LIST_OPEN;
  me().state &= ~l.panel;
  colour_row(l.cursor, false);
}

// Goes back to the application underneath when its id is 2 or more; otherwise to the mode's
// application, if app_check_system_switch answers nonzero and that id is above 0. When neither
// holds, the overlay stays up.
void leave() {
  app_record& r = me();
  if (r.parent >= 2)
    r.switch_to(r.parent);
  else if (app_check_system_switch() != 0 && app_mode_app_id() > 0)
    r.switch_to(app_mode_app_id());
}

int pass_down(uint32_t word) {
  app_record& r = me();
  // The bounds keep the table index valid, and the test against APP_VIO stops a message from being
  // handed back to this handler without end. With no parent to ask, the word counts as taken (0).
  if (r.parent <= 0 || r.parent >= APP_COUNT || r.parent == APP_VIO) return 0;
  return app_table[r.parent]->on_message(word);
}

// The input mode of the sensor for the preferred resolution; a resolution put aside for a YUV input
// (the display event's save) comes back first.
void sensor_input() {
  uint32_t saved = pref_get(P_RESOLUTION_SAVED);
  if (!app_video_mode_of(pref_get(P_VIDEO_RESOLUTION)) ||
      (pref_get(P_VIDEO_RESOLUTION) > 16 && saved >= 1 && saved <= 16))
    pref_set(P_VIDEO_RESOLUTION, saved);
  uint8_t mode = static_cast<uint8_t>(status_get(S_VIN_MODE));
  if (app_sensor_set_mode(pref_get(P_VIDEO_RESOLUTION), &mode) == 0) status_set(S_VIN_MODE, mode);
}

}   // namespace

void vio_reset() {
  vio_vin = {PANEL_VIN, 2, 0, 0, 0, vio_apply_input, {STR_SENSOR, STR_YUV_AUTO, 0, 0, 0, 0}};
  vio_vout = {PANEL_VOUT, 4, 0, 0, 0, vio_apply_output, {STR_HDMI, STR_TV_COMPONENT, STR_TV_COMPOSITE, STR_LCD, 0, 0}};
}

int vio_apply_input(vio_list* list, int index) {
  if (!list || index < 0 || index >= list->count) return -1;
  uint32_t id = list->entries[index];
  switch (id) {
    case STR_SENSOR: sensor_input(); break;
    case STR_YUV_1080I:
    case STR_YUV_720P:
    case STR_YUV_480P:
    case STR_YUV_480I_COMPONENT:
    case STR_YUV_480I_COMPOSITE:
    case STR_YUV_AUTO: {
      uint32_t word = id == STR_YUV_AUTO ? YUV_WORD_FIRST + 5 : YUV_WORD_FIRST + (id - STR_YUV_1080I);
      status_set(S_VIN_MODE, app_video_mode_table[word]);
      status_set(S_VIN_SUBMODE, id == STR_YUV_480I_COMPOSITE ? KIND_COMPOSITE : KIND_COMPONENT);
      break;
    }
    default:
      // The 576-line entries have no input mode of their own: nothing is applied.
      printk("VIO: no input mode for entry %u", id);
      return -1;
  }
  list->selected = index;
  if (status_get(S_VIO_COMPLETE) == 1 && pref_get(P_SYSTEM_MODE) == 1) {
    // With an application busy, neither the recorder nor the output is touched here: the new input
    // stays stored in sys_status and the request flag marks the change as still to be made.
    if (app_find_busy()) {
      status_set(S_VOUT_CHANGE_REQUEST, 1);
      return 0;
    }
    app_set_vout_mode(app_vout_mode_for_resolution());
    app_rec_apply_video_mode();
    // app_rec_apply_video_mode may replace the resolution preference when a YUV input does not
    // support it, so the output mode is worked out again; if nothing changed, this second call
    // does nothing.
    app_set_vout_mode(app_vout_mode_for_resolution());
    app_standin("display command 9 (2)");
    return 0;
  }
  app_rec_apply_video_mode();
  return 0;
}

int vio_apply_output(vio_list* list, int index) {
  if (!list || index < 0 || index >= list->count) return -1;
  // Kept in the order of the string ids from STR_HDMI on, because the flag is found by
  // subtraction: STR_TV_COMPOSITE gives 63 - 61 = 2, S_AV_OUT_FLAG. Clearing the four first leaves
  // just the chosen one set.
  static constexpr app_field FLAGS[4] = {S_HDMI_PLUGIN_FLAG, S_TV_PLUGIN_FLAG, S_AV_OUT_FLAG, S_LCD_ON};
  for (const app_field& f : FLAGS) status_set(f, 0);
  uint32_t id = list->entries[index];
  if (id < STR_HDMI || id > STR_LCD) return -1;
  uint32_t which = id - STR_HDMI;
  if (id != STR_LCD) app_device().display(PANEL_SETTING, 0, 0);
  status_set(FLAGS[which], 1);
  int recorder = pref_get(P_APP_TYPE) == 0 ? 17 : 16;
  bool paused = (app_table[recorder]->flags & APP_BUSY) && status_get(S_RECORDING);
  if (paused) app_standin("recording paused for the output change");
  list->selected = index;
  app_select_output_device();
  if (paused) app_standin("recording resumed after the output change");
  return 0;
}

int vio_list_key(vio_list* list, uint32_t word) {
  vio_list& l = *list;
  switch (word) {
    case KEY_UP:
      app_beep(2);
      if (l.current <= 0) return 0;
      l.current--;
      if (l.cursor > 0) {
        colour_row(l.cursor, false);
        l.cursor--;
        colour_row(l.cursor, true);
      } else {
        draw_rows(l);
        colour_row(0, true);
      }
      return 0;
    case KEY_DOWN:
      app_beep(2);
      if (l.current >= l.count - 1) return 0;
      l.current++;
      if (l.cursor < ROWS - 1) {
        colour_row(l.cursor, false);
        l.cursor++;
        colour_row(l.cursor, true);
      } else {
        draw_rows(l);
        colour_row(l.cursor, true);
      }
      return 0;
    // Consumed, so the focus cannot move while a list is open; close_list and the confirmed bit
    // below therefore belong to the panel that was opened.
    case KEY_LEFT:
    case KEY_RIGHT: return 0;
    case KEY_OK: {
      app_beep(2);
      l.apply(&l, l.current);
      // Confirming VIN and then VOUT gives 1 | 2 = 3, which becomes 15 and marks completion. From
      // then on 15 | 1 or 15 | 2 stays 15, so choosing again does not take the confirmation back.
      uint32_t done = status_get(S_VIO_STATE) | l.panel;
      if (done == (PANEL_VIN | PANEL_VOUT)) {
        done = BOTH_CONFIRMED;
        status_set(S_VIO_COMPLETE, 1);
      }
      status_set(S_VIO_STATE, done);
      close_list(l);
      return 0;
    }
    default: return -1;
  }
}

int vio_on_message(uint32_t word) {
  if (app_check_started(APP_VIO) < 0) return -1;
  app_record& r = me();
  if (word == KEY_RECORD) word = KEY_OK;
  if (list_open()) {
    int taken = vio_list_key(&focused(), word);
    if (taken == 0) return 0;
  }
  switch (word) {
    case KEY_LEFT:
    case KEY_RIGHT: {
      app_beep(2);
      if (list_open()) return 0;
      vio_list& was = focused();
      colour_panel(was.panel, false);
      hide_rows();
      uint32_t next = was.panel == PANEL_VIN ? PANEL_VOUT : PANEL_VIN;
      status_set(S_VIO_FOCUS, next);
      vio_list& now = focused();
      now.current = now.cursor = 0;
      colour_panel(now.panel, true);
      draw_rows(now);
      return 0;
    }
    case KEY_OK:
      // Both panels confirmed: this OK leaves.
      if (status_get(S_VIO_STATE) == BOTH_CONFIRMED) {
        r.flags &= ~APP_BUSY;
        app_process_pending_events();
        // APP_IDLE comes from WORD_DECODER_READY, or from vio_start when the overlay was completed
        // earlier; until it is set, this OK ends the busy state but stays here.
        if (r.flags & APP_IDLE) leave();
        return 0;
      }
      [[fallthrough]];
    // DOWN opens the list as OK does and just lights the current row; the next DOWN is the first
    // to move the cursor.
    case KEY_DOWN: {
      app_beep(2);
      vio_list& l = focused();
      r.flags |= LIST_OPEN;
      r.state |= l.panel;
      colour_row(l.cursor, true);
      return 0;
    }
    case KEY_BACK:
      // BACK is swallowed until both panels have been confirmed once, so the first choice cannot
      // be skipped with it.
      if (status_get(S_VIO_COMPLETE) == 1) leave();
      return 0;
    case WORD_DECODER_READY: r.flags |= APP_IDLE; return 0;
    case WORD_CARD_REMOVED: app_short_card_lost(); return 0;
    case KEY_UP:
    case KEY_MENU:
    case WORD_CARD_CHECKED: return 0;
    default: return pass_down(word);
  }
}

int vio_start() {
  app_record& r = me();
  if (!(r.flags & APP_INITIALISED)) {
    r.flags |= APP_INITIALISED;
    // The 50 Hz system's 576-line entries: their slots are filled, but the list keeps its two
    // entries (none of them has an input mode to apply).
    if (status_get(S_VIDEO_SYSTEM) == 1) {
      vio_vin.entries[2] = STR_YUV_576P;
      vio_vin.entries[3] = STR_YUV_576I_COMPONENT;
      vio_vin.entries[4] = STR_YUV_576I_COMPOSITE;
    }
  }
  r.flags |= APP_STARTED;
  if (status_get(S_VIO_COMPLETE) == 1) {
    r.flags |= APP_IDLE;
    // The input counts as confirmed already, so confirming the output alone gives 1 | 2 and the
    // next OK leaves.
    status_set(S_VIO_STATE, 1);
  } else {
    r.flags |= APP_BUSY;
    status_set(S_VIO_FOCUS, PANEL_VIN);
    app_set_vout_mode(app_vout_mode_for_resolution());
    app_device().rec_transit(7, 0x10000000u);
    status_set(S_VIO_STATE, status_get(S_VIO_COMPLETE));
  }
  if (r.parent != 16 && r.parent != 17 && r.parent != 20) app_device().display(PANEL_SETTING, 0, 0);
  status_set(S_VIO_OUTPUT_COPY, status_get(S_VOUT_TYPE));
  for (uint32_t layer : GUI_LAYERS) gfx(HIDE_LAYER, 0, layer);
  app_device().reset_layout();
  for (uint32_t i = 0; i < 2; i++) {
    show(OBJ_TITLE[i]);
    show(OBJ_FRAME[i]);
    show(OBJ_DECOR[i]);
  }
  for (uint32_t row = 0; row < ROWS; row++) show(OBJ_MARKER + row);
  colour_panel(focus() == PANEL_VIN ? PANEL_VOUT : PANEL_VIN, false);
  draw_focused(focused());
  printk("app %d (VIO) starts", APP_VIO);
  return 0;
}

// Shows the layers again that vio_start hid, and closes a list that BACK left open so that its
// flag does not outlive the overlay.
int vio_stop() {
  app_record& r = me();
  app_standin("display restore");
  for (uint32_t layer : GUI_LAYERS) gfx(SHOW_LAYER, 0, layer);
  if (list_open()) close_list(focused());
  colour_panel(focus(), false);
  r.flags &= ~APP_BUSY;
  printk("app %d (VIO) stops", APP_VIO);
  return 0;
}
