// The main desktop: at each start the setup menu is built and laid out as menu-page entries (its
// labels as captions, its value lists as the rows' choices read through each item's get), the page is
// put into the container, and the keys go to the container (the stamps' ON/OFF dialog first while it
// is open). A committed value goes to the item's set; the menu key leaves to the parent.
#include "app_desktop.h"

#include <cstdio>
#include <initializer_list>

#include "src/app/app.h"
#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_services.h"
#include "src/app/app_standins.h"
#include "src/app/ui/app_dialog.h"
#include "src/app/ui/app_gui.h"
#include "src/app/ui/app_setup_menu.h"
#include "src/drivers/soc/calendar.h"
#include "src/storage/ff.h"
#include "src/gui/widgets/gui_editor.h"
#include "src/mw/mw_api.h"
#include "src/system/printk.h"

namespace {

constexpr int SELF = SETUP_DESKTOP_APP;
constexpr uint32_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u,
                   KEY_MENU = 0xfffe0010u, KEY_OK = 0xfffe0011u, KEY_RECORD = 0xfffe000cu;
constexpr uint32_t HIDE_ALL = 0xB5000014u, HIDE_LAYER = 0xB5000015u, SHOW_LAYER = 0xB5000016u, UPDATE = 0xB5000019u;
constexpr uint32_t HMSG_FORMAT_DONE = 0x40060000u, HMSG_FORMAT_FAILED = 0x40060001u;
constexpr uint32_t DIALOG_FLAG = 0x40, DIALOG_STATE = 0x100;

void gfx(uint32_t cmd, uintptr_t a, uintptr_t b) { app_device().graphics(cmd, a, b); }

// ---- The container ----
int container_leave(gui_container* c) {
  if (c->left) c->left(c->parent_key);
  return 0;
}
int container_message(gui_container* c, uint32_t message, uint32_t, uint32_t) {
  if (!(c->flags & GUI_ACTIVE)) return -1;
  if (c->focus >= 0) {
    gui_class* child = c->children[c->focus];
    if (child->on_key(child, message, 0, 0) == 0) return 0;
  }
  if (message == KEY_LEFT || message == KEY_MENU) c->leave(c);
  return -1;
}
int container_add(gui_container* c, gui_class* child, uint32_t key) {
  if (!child || c->count >= GUI_CONTAINER_CHILDREN) return -1;
  c->children[c->count] = child;
  c->keys[c->count] = key;
  return int(c->count++);
}
int container_set_focus(gui_container* c, int32_t key, int32_t position) {
  int found = -1;
  for (uint32_t k = 0; k < c->count; k++)
    if (c->keys[k] == uint32_t(key) && (c->children[k]->flags & GUI_VALID)) found = int(k);
  if (found < 0) return -1;
  if (c->focus >= 0 && c->focus != found) c->children[c->focus]->hide(c->children[c->focus]);
  c->focus = found;
  c->children[found]->show(c->children[found], uint32_t(position));
  return 0;
}

// ---- The menu over the setup menu's items ----
constexpr int ITEMS = SETUP_MENU_ITEMS;
gui_choice g_choices[ITEMS][16];
gui_value_desc g_values[ITEMS];
gui_menu_entry g_entries[ITEMS];
gui_menu_page_desc g_desc;
gui_menu_page g_menu;
gui_container g_container;
int g_position = -1;
bool g_remember;

int commit(int32_t value, uint32_t index) {
  const setup_menu_item* it = setup_menu.items[index];
  printk("desktop: %lu set to %ld", static_cast<unsigned long>(index), static_cast<long>(value));
  return it->set(nullptr, int(value));
}
void build_entries() {
  setup_menu_build();
  for (uint32_t k = 0; k < setup_menu.count; k++) {
    const setup_menu_item* it = setup_menu.items[k];
    uint32_t n = it->count < 16 ? it->count : 16;
    for (uint32_t c = 0; c < n; c++) g_choices[k][c] = {it->values[c].value, it->values[c].text};
    int current = 0;
    if (it->kind == 1) it->get(&current);
    g_values[k] = {GUI_VALUE_LIST, GUI_VALUE_HANDLER, 0, current, g_choices[k], n, commit, k};
    g_entries[k] = {it->label, it->kind == 1 ? 1u : it->kind, 0, it->kind == 1 ? &g_values[k] : nullptr, k};
  }
}
// The menu key (or a left the menu does not take) leaves to the parent.
void to_parent() {
  app_record& r = *app_table[SELF];
  if (r.parent > 0 && r.parent < APP_COUNT && r.parent != SELF) app_current()->switch_to(r.parent);
}
int menu_left(uint32_t) {
  to_parent();
  return 0;
}
void container_left(uint32_t) { to_parent(); }
int pass_to_parent(uint32_t word, bool switch_first) {
  int parent = app_table[SELF]->parent;
  if (parent <= 0 || parent >= APP_COUNT || parent == SELF) return -1;
  if (switch_first) app_current()->switch_to(parent);
  return app_table[parent]->on_message(word);
}

// ---- The editors of the rows of kinds 3-6 ----
int g_editing = -1;   // the item whose editor is open
const setup_menu_item* edited() { return g_editing >= 0 ? setup_menu.items[g_editing] : nullptr; }
int confirm_row(uint32_t, void* value, uint32_t) {
  const setup_menu_item* it = edited();
  if (!it) return 0;
  printk("desktop: %d edited", g_editing);
  if (it->kind == 3) {
    const gui_date_value& d = *static_cast<const gui_date_value*>(value);
    calendar_time t{};
    t.sec = int32_t(d.second), t.min = int32_t(d.minute), t.hour = int32_t(d.hour);
    t.mday = int32_t(d.day), t.mon = int32_t(d.month), t.year = int32_t(d.year);
    t.wday = calendar_weekday(t.year, t.mon, t.mday);
    return it->set(&t, 0);
  }
  if (it->kind == 6) setup_menu_gmt_edited = 1;
  return it->set(nullptr, 0);
}
void row_editor_closed() {
  g_editing = -1;
  if (g_menu.hdr.flags & GUI_VALID) g_menu.redraw(&g_menu);
  gfx(UPDATE, 0, 0);
}
// OK on a row of kinds 3-6 opens its editor, which takes the keys until it closes.
bool open_row_editor() {
  if (!(g_container.flags & GUI_ACTIVE) || g_menu.cursor >= setup_menu.count) return false;
  const setup_menu_item* it = setup_menu.items[g_menu.cursor];
  if (it->kind < 3 || it->kind > 6) return false;
  g_editing = int(g_menu.cursor);
  if (app_gui_open_editor(it->kind, confirm_row, row_editor_closed) != 0) {
    g_editing = -1;
    return false;
  }
  return true;
}

// The end of a format the menu started: the drive's files read afresh, the card's state, the wait box
// closed, the estimates, and the card's media folders made again (the recorder's data files go there).
void format_done() {
  app_format_repair_root();
  app_refresh_card_state();
  setup_format_wait(false);
  app_refresh_remaining_time();
  app_calc_remain_shots();
  if (static_cast<int8_t>(status_get(S_ACTIVE_SLOT)) > 1) {
    int was = app_narrow_names_begin();
    for (const char* dir : {"D:\\DCIM", "D:\\DCIM\\100MEDIA", "D:\\DCIM\\100MEDIA\\GPS"}) ff_mkdir(dir);
    app_narrow_names_end(was);
  }
  gfx(UPDATE, 0, 0);
}

}   // namespace

int app_format_repair_root() {
  int8_t slot = static_cast<int8_t>(status_get(S_ACTIVE_SLOT));
  if (slot <= 0 || QMP_system_get_active_slot() != slot - 1) return 0;
  // The media layer keeps a root it already has: let go of it so that the new one is read again.
  QMP_system_set_active_slot(-1);
  char16_t root[3] = {static_cast<char16_t>(u'A' + slot - 1), u':', 0};
  if (QMP_system_set_root(root) >= 0) return 0;
  status_set(S_STORAGE_STATE, 2);
  return -1;
}

const gui_menu_page_desc desktop_menu_layout = {300,
                                                729,
                                                530,
                                                301,
                                                {{302, 306, 730, 0x0102, 0x0106},
                                                 {303, 307, 731, 0x0102, 0x0106},
                                                 {304, 308, 732, 0x0102, 0x0106},
                                                 {305, 309, 733, 0x0102, 0x0106}},
                                                0,
                                                nullptr};

int gui_container_create(gui_container* c, uint32_t parent_key, void (*left)(uint32_t)) {
  if (!c) return -1;
  *c = {};
  c->parent_key = parent_key;
  c->focus = -1;
  c->on_message = container_message;
  c->add = container_add;
  c->set_focus = container_set_focus;
  c->leave = container_leave;
  c->left = left;
  c->flags = GUI_ACTIVE;
  return 0;
}

int desktop_start() {
  app_record& r = *app_table[SELF];
  r.flags |= APP_INITIALISED | APP_STARTED | APP_IDLE;
  app_player_control(0x130, 0);
  gfx(HIDE_ALL, 0, 0);
  int position = g_remember ? g_position : -1;
  g_remember = false;
  printk(">>>desktop_normal_init: sys_status.vout = %lu", static_cast<unsigned long>(status_get(S_VOUT_TYPE)));
  build_entries();
  g_desc = desktop_menu_layout;
  g_desc.count = setup_menu.count;
  g_desc.handler = menu_left;
  gui_container_create(&g_container, SELF, container_left);
  if (gui_menu_page_create(&g_menu, &g_desc, g_entries) == 0) {
    g_container.add(&g_container, &g_menu.hdr, 1);
    g_container.set_focus(&g_container, 1, position);
  }
  app_dzoom_keys_menu();
  gfx(HIDE_LAYER, 0, 0);
  gfx(UPDATE, 0, 0);
  return 0;
}

int desktop_stop() {
  app_record& r = *app_table[SELF];
  app_gui_close_editor();
  if (g_menu.hdr.flags & GUI_VALID) g_menu.hdr.hide(&g_menu.hdr);
  gfx(HIDE_ALL, 0, 0);
  app_dzoom_keys_zoom();
  gfx(SHOW_LAYER, 0, 0);
  if ((r.flags & DIALOG_FLAG) && (r.state & DIALOG_STATE)) setup_stamp_dialog_close();
  g_container.flags = 0;
  gfx(UPDATE, 0, 0);
  return 0;
}

int desktop_position() { return int(g_menu.cursor); }

int desktop_on_message(uint32_t word) {
  if (app_check_started(SELF) < 0) return -1;
  app_record& r = *app_table[SELF];
  // The board's OK is the record key; the remote's up and down move through the items as left and
  // right do.
  uint32_t key = word == KEY_RECORD ? KEY_OK : word == KEY_UP ? KEY_LEFT : word == KEY_DOWN ? KEY_RIGHT : word;
  if ((r.flags & DIALOG_FLAG) && (r.state & DIALOG_STATE)) {
    int d = app_dialog_on_message(setup_stamp_dialog(), key);
    gfx(UPDATE, 0, 0);
    if (d == 0) return 0;
  }
  printk("main_desktop_on_message msg 0x%lx", static_cast<unsigned long>(word));
  if (key == KEY_OK && open_row_editor()) return 0;
  if (g_container.flags & GUI_ACTIVE) {
    int c = g_container.on_message(&g_container, key, 0, 0);
    g_position = int(g_menu.cursor);
    gfx(UPDATE, 0, 0);
    // Stamped by the print's time: the key's change is on the screen (the update flips the OSD).
    printk("desktop: key %08lx shown", static_cast<unsigned long>(word));
    if (c == 0 || !(g_container.flags & GUI_ACTIVE)) return 0;
  }
  switch (word) {
    case 0xfffe0000u:
    case 0xfffe0001u:
    case 0xfffe0003u:
    case 0xfffe0008u:
    case 0xfffe0009u:
    case 0xfffe000cu:
    case 0xfffe0011u:
    case 0xfffe001cu:
    case 0xfffea011u: return -1;
    case 0xfffe0002u:
    case 0xfffe0010u: to_parent(); return -1;
    case HMSG_FORMAT_DONE:
      app_loop_state.keys_blocked = 0;
      printk("format succeed,output GUI");
      format_done();
      return -1;
    case HMSG_FORMAT_FAILED:
      app_loop_state.keys_blocked = 0;
      printk("format failed,output GUI");
      setup_format_wait(false);
      gfx(UPDATE, 0, 0);
      return -1;
    case 0xf0010001u:
    case 0xf0020003u:
    case 0xf0020004u: return pass_to_parent(word, true);
    default: break;
  }
  if ((word >= 0x40060003u && word <= 0x40060011u) &&
      (word == 0x40060003u || word == 0x40060004u || (word >= 0x40060006u && word <= 0x4006000au) ||
       word == 0x4006000cu || word == 0x40060011u))
    return pass_to_parent(word, true);
  if (word == 0x120000u || word == 0x120001u || (word >= 0x12000au && word <= 0x12000fu) || word == 0x120012u ||
      word == 0x120013u) {
    g_remember = true;
    return pass_to_parent(word, true);
  }
  return pass_to_parent(word, false);
}

void app_desktop_install() {
  app_record& r = *app_table[SELF];
  r.on_message = desktop_on_message;
  r.start = desktop_start;
  r.stop = desktop_stop;
}
