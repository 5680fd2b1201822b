// The factory menu. Four slots a page: the page's texts are bound again only when the page changes,
// otherwise the selected slot's text is shown again over its highlight bar.
#include "factory.h"

#include "cal.h"
#include "src/app/app.h"
#include "src/app/app_standins.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

factory_state g_factory;

namespace {

constexpr uint32_t OBJ_FRAME = 431, OBJ_TITLE = 465, OBJ_BAR = 466, OBJ_SLOT = 470;
constexpr int SLOTS = 4;
constexpr uint32_t GFX_BIND = 0xB5000010u;
constexpr uint32_t KEY = 0xfffe0000u;
constexpr uint32_t KEY_0 = KEY + 0x00, KEY_1 = KEY + 0x01, KEY_UP = KEY + 0x02, KEY_DOWN = KEY + 0x03,
                   KEY_RECORD = KEY + 0x0c, KEY_MODE = KEY + 0x0f, KEY_MENU = KEY + 0x10, KEY_OK = KEY + 0x11;
constexpr uint32_t WORD_READY = 1;

struct entry {
  uint32_t text;   // string id
  const char* script;
};
constexpr entry ENTRIES[FACTORY_ENTRIES] = {
    {839, "d:\\CAL\\br_bpix.cal"}, {840, "d:\\CAL\\dk_bpix.cal"}, {841, "d:\\CAL\\ht_wb.cal"},
    {842, "d:\\CAL\\lt_wb.cal"},   {843, "d:\\CAL\\shading.cal"}, {844, "d:\\CAL\\ff.cal"},
    {845, "d:\\CAL\\af.cal"},
};

app_record& me() { return *app_table[FACTORY_APP]; }

void hide_menu() {
  app_obj_hide(OBJ_FRAME);
  for (uint32_t o = OBJ_BAR; o < OBJ_SLOT + SLOTS; o++) app_obj_hide(o);
  app_obj_hide(OBJ_TITLE);
}

void back_to_menu() {
  app_obj_hide(CAL_OBJ_FRAME);
  app_obj_hide(CAL_OBJ_LINE);
  app_obj_hide(CAL_OBJ_BACK);
  app_obj_show(OBJ_FRAME);
  app_obj_show(OBJ_TITLE);
  g_factory.page_shown = FACTORY_REDRAW;
  factory_draw_menu();
  g_factory.done_flag = FACTORY_MENU;
}

void move(int by) {
  app_obj_hide(OBJ_BAR + static_cast<uint32_t>(g_factory.cal_id % SLOTS));
  g_factory.cal_id = (g_factory.cal_id + by + FACTORY_ENTRIES) % FACTORY_ENTRIES;
  printk("CAL_ID=%d", g_factory.cal_id);
  factory_draw_menu();
}

void run_entry() {
  const entry& e = ENTRIES[g_factory.cal_id];
  FF_STAT st{};
  int was = app_narrow_names_begin();
  const bool there = ff_fstat(e.script, &st) == 0 && st.size != 0;
  app_narrow_names_end(was);
  if (!there || cal_run_script(e.script) != 0) return;
  hide_menu();
  g_factory.done_flag = FACTORY_RUNNING;
  if (g_factory.cal_id == FACTORY_FIX_FOCUS) {
    cal_fixed_lens_begin();
    app_timer_register(1, factory_ff_value_tick);
  } else {
    app_timer_register(1, calib_timer_handler);
  }
}

// A calibration's countdown unregisters itself once the site has run; a site that moves the recorder
// brings message 1 as well, one that does not brings nothing, and the keys would stay ignored for
// good. So a calibration no longer on the timer counts as over.
bool calibration_over() { return g_factory.cal_id != FACTORY_FIX_FOCUS && !app_timer_holds(1, calib_timer_handler); }

}   // namespace

void factory_draw_menu() {
  const int slot = g_factory.cal_id % SLOTS, page = g_factory.cal_id / SLOTS;
  app_obj_show(OBJ_BAR + static_cast<uint32_t>(slot));
  if (page == g_factory.page_shown) {
    app_obj_hide(OBJ_SLOT + static_cast<uint32_t>(slot));
    app_obj_show(OBJ_SLOT + static_cast<uint32_t>(slot));
    return;
  }
  g_factory.page_shown = page;
  for (int j = 0; j < SLOTS; j++) {
    const uint32_t o = OBJ_SLOT + static_cast<uint32_t>(j);
    const int n = page * SLOTS + j;
    if (n < FACTORY_ENTRIES) {
      app_device().graphics(GFX_BIND, o, ENTRIES[n].text);
      app_obj_show(o);
    } else {
      app_obj_hide(o);
    }
  }
}

void factory_ff_value_tick(int why) {
  if (why != APP_TIMER_REMOVED) cal_show_fixed_lens_value();
}

int factory_on_message(uint32_t word) {
  app_record& r = me();
  if (!(r.flags & APP_STARTED)) {
    printk("Factory handles message for other application!");
    return -1;
  }
  if (word == WORD_READY) {
    g_factory.done_flag = FACTORY_WAITING;
    return 0;
  }
  // The board's OK key arrives as the record key, and nothing of this board sends the OK word.
  if (word == KEY_RECORD) word = KEY_OK;
  if (word == KEY_OK || word == KEY_MODE || word == KEY_MENU) printk("DONE_FLAG is %d", g_factory.done_flag);
  if (g_factory.done_flag == FACTORY_RUNNING && calibration_over()) g_factory.done_flag = FACTORY_WAITING;
  const bool nav = word == KEY_0 || word == KEY_1 || word == KEY_UP || word == KEY_DOWN;
  switch (g_factory.done_flag) {
    case FACTORY_RUNNING:
      if ((word == KEY_MODE || word == KEY_MENU) && g_factory.cal_id == FACTORY_FIX_FOCUS) {
        app_timer_unregister(1, factory_ff_value_tick);
        back_to_menu();
      }
      return 0;
    case FACTORY_WAITING:
      if (nav || word == KEY_OK || word == KEY_MODE || word == KEY_MENU) back_to_menu();
      return 0;
    default: break;
  }
  if (word == KEY_0 || word == KEY_UP) {
    move(-1);
  } else if (word == KEY_1 || word == KEY_DOWN) {
    move(1);
  } else if (word == KEY_OK) {
    run_entry();
  } else if (word == KEY_MODE || word == KEY_MENU) {
    hide_menu();
    r.switch_to(16);
  }
  return 0;
}

int factory_start() {
  app_record& r = me();
  printk("factory_start");
  r.flags |= APP_INITIALISED;
  if (!(r.flags & APP_STARTED)) {
    r.flags |= APP_BUSY | APP_STARTED | APP_IDLE;
    printk("QMP_gobj_hide_all()");
    app_obj_show(OBJ_FRAME);
    app_obj_show(OBJ_TITLE);
    g_factory.page_shown = FACTORY_REDRAW;
    factory_draw_menu();
    g_factory.done_flag = FACTORY_WAITING;
  }
  return 0;
}

int factory_stop() {
  printk("factory_stop");
  me().flags &= ~APP_STARTED;
  return 0;
}
