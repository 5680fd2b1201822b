// The editors' confirmations on the application's preference record: the vehicle number, the night
// time and the time zone stored at their offsets and saved as the default image (object (0, 1)),
// with no reset pending in it; an editor without a confirm callback stores and saves nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_gui.h"
#include "src/gui/widgets/gui_editor.h"

namespace {

int english() { return 0; }
const gui_editor_styles STYLES{{{440, 10, 124, 300, 36, 0, 0, 0x0102, 0, 0}}, english};

gui_editor_value g_value;
int load(void* value, uint32_t, uint32_t) {
  *static_cast<gui_editor_value*>(value) = g_value;
  return 0;
}
int g_confirms;
int confirm(uint32_t, void*, uint32_t) { return ++g_confirms, 0; }

struct save_case {
  const char* name;
  int (*init)(gui_editor*, uint32_t, const gui_editor_styles*);
  int oks;   // the OK that confirms
  uint16_t offset;
  std::string bytes;   // what the saved image holds there
};

uint32_t u32_at(const std::vector<uint8_t>& v, size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | uint32_t(v[at + 3]) << 24;
}

struct outcome {
  std::vector<uint8_t> saved;
  int saves = 0, confirms = 0;
  uint32_t live_reset = 0;
  std::string live;
};
outcome g_out[4];
const save_case CASES[] = {
    {"vehicle", gui_vehicle_editor_init, 9, 0xc4, "AB12345XYZ"},
    {"night", gui_night_editor_init, 2, 0xce, std::string("\x13\0\0\0\x0a\0\0\0", 8)},
    {"gmt", gui_gmt_editor_init, 1, 0xde, "\xfb"},
    {"night without a confirm callback", gui_night_editor_init, 2, 0xce, std::string("\0\0\0\0\0\0\0\0", 8)},
};

void body() {
  for (size_t i = 0; i < std::size(CASES); i++) {
    const save_case& c = CASES[i];
    app_fixture_reset();
    app_pref_load();
    pref_set(P_NIGHT_TIME_FROM, 0), pref_set(P_NIGHT_TIME_TO, 0);
    pref_set(P_RESET_REQUEST, 1);   // the setup menu's reset confirmed, the restart to come
    app_gui_start();
    memset(&g_value, 0, sizeof g_value);
    if (c.init == gui_vehicle_editor_init) memcpy(g_value.vehicle, "AB12345XYZ", 10);
    if (c.init == gui_night_editor_init) g_value.night = {19, 10};
    if (c.init == gui_gmt_editor_init) g_value.gmt = {-5, 3};
    g_confirms = 0;
    gui_editor e;
    if (c.init(&e, 0, &STYLES) != 0) continue;
    gui_binding b{0, 0, load, i == 3 ? nullptr : confirm};
    e.bind(&e, &b);
    e.hdr.open(&e.hdr, 1);
    for (int k = 0; k < c.oks; k++) e.hdr.handle_event(&e.hdr, GUI_KEY_OK);
    g_out[i].saved = g_store.object[1];
    g_out[i].saves = g_store.saves[1];
    g_out[i].confirms = g_confirms;
    g_out[i].live_reset = pref_get(P_RESET_REQUEST);
    g_out[i].live.assign(reinterpret_cast<const char*>(app_pref_image()) + c.offset, c.bytes.size());
  }
}

}   // namespace

TEST(AppGui, EditorConfirmationsStoreThePreferencesAndSaveThemAsTheDefaultsWithoutTheReset) {
  app_run(body);
  for (size_t i = 0; i < std::size(CASES); i++) {
    const save_case& c = CASES[i];
    const outcome& o = g_out[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.live, c.bytes) << "the preference record";
    EXPECT_EQ(o.live_reset, 1u) << "the pending reset stays for this start";
    if (i == 3) {
      EXPECT_EQ(o.saves, 0);
      EXPECT_EQ(o.confirms, 0);
      continue;
    }
    EXPECT_EQ(o.saves, 1);
    EXPECT_EQ(o.confirms, 1);
    ASSERT_EQ(o.saved.size(), APP_PREF_SIZE) << "the whole record when the store holds no default";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.saved.data()) + c.offset, c.bytes.size()), c.bytes);
    EXPECT_EQ(u32_at(o.saved, 0x74), 0u) << "no reset saved into the defaults";
  }
}
