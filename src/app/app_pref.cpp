// The preference and status records: loading with its replacement rules, the car reset, and what every
// start forces and checks.
#include "app_pref.h"

#include <cstring>

#include "app_services.h"
#include "src/gui/gui_steps.h"
#include "src/storage/nvd/nvd.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"

namespace {

constexpr int PREF_INSTANCE = 0, PREF_OBJECT = 0, DEFAULT_OBJECT = 1;

// The preference buffer and the status record behind it, as one run of bytes.
struct app_records {
  uint8_t pref[APP_PREF_SIZE];
  uint8_t status[APP_STATUS_SIZE];
};
app_records g_records;
uint8_t g_default[APP_PREF_SIZE];
bool g_default_built;

// Values of the built-in default image; every byte not named is 0.
struct byte_run {
  uint16_t offset;
  uint8_t count;
  uint8_t bytes[18];
};
constexpr byte_run DEFAULT_RUNS[] = {
    {0x00, 2, {0x16, 0x0a}},
    {0x07, 1, {1}},
    {0x0a, 1, {1}},
    {0x15, 8, {1, 150, 0, 50, 50, 50, 96, 50}},
    {0x1d, 4, {1, 4, 32, 128}},
    {0x21, 3, {0, 0, 2}},
    {0x24, 18, {64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0}},
    {0x3b, 1, {1}},
    {0x4c, 1, {64}},
    {0x50, 4, {3, 0, 0, 0}},
    {0x58, 2, {1, 0}},
    {0x60, 3, {65, 65, 125}},
    {0x66, 2, {6, 0}},
};

// The car reset's values.
struct field_value {
  app_field field;
  uint32_t value;
};
constexpr field_value CAR_DEFAULTS[] = {
    {P_VIDEO_SYSTEM, 0},
    {P_LANGUAGE, 3},
    {P_TV_TYPE, 1},
    {P_VIDEO_RESOLUTION, 2},
    {P_RC_QMODE, 0},
    {P_WHITE_BALANCE, 0},
    {P_CONTRAST, 0},
    {P_SHARPNESS, 0},
    {P_ISO, 0},
    {P_PHOTO_QUALITY, 2},
    {P_PHOTO_SIZE, 2},
    {P_SEQUENCE_CAPTURE, 0},
    {P_AUTO_POWER_OFF, 2},
    {P_AUTO_OFF_HOLD, 0},
    {P_FLASHLIGHT, 0},
    {P_DATE_STAMP, 3},
    {P_AE_BIAS, 6},
    {P_BEEP_OFF, 0},
    {P_A1, 0},
    {P_LOOP_SEGMENT, 4},
    {P_LCD_AUTO_OFF, 3},
    {P_IDLE_KEY_ACTION, 0},
    {P_NIGHT_MODE, 2},
    {P_POWER_ON_DELAY, 0},
    {P_POWER_ON_RECORD, 1},
    {P_POWER_OFF_DELAY, 3},
    {P_MIC_OFF, 0},
    {P_QUIET_RESTART, 0},
    {P_GSENSOR_TRIGGER, 0},
    {P_NIGHT_TIME_FROM, 19},
    {P_NIGHT_TIME_TO, 10},
    {P_FLICKER_SAVED, 1},
    {P_STAMP_ENABLE, 0},
    {P_GPS_TIME_UPDATE, 1},
    {P_GPS_LOG_OFF, 0},
    {P_GMT_SETUP, 4},
    {P_ACTIVE_SLOT_SETUP, 0},
    {P_LCD_BRIGHTNESS, 4},
    {P_E1, 0},
    {P_E2, 0},
    {P_E3, 0},
    {P_E5, 2},
    {P_STAMP_COLOR, 0},
    {P_MOTION_DETECT, 0},
};
constexpr char VEHICLE_DEFAULT[] = "0000000000";

// What every start forces after the load.
constexpr field_value FORCED[] = {
    {P_ANTI_FLICKER_AUTO, 0}, {P_E3, 0},       {P_A1, 0},           {P_SEQUENCE_CAPTURE, 0},
    {P_IDLE_KEY_ACTION, 0},   {P_APP_TYPE, 1}, {P_DIGITAL_ZOOM, 1}, {P_FILE_NUMBER, 1},
    {P_FLASHLIGHT, 0},        {P_E1, 0},       {P_ISO_MODE, 1},
};
constexpr app_field CLEARED_AT_START[] = {P_5F,        P_A3, P_MOTION_DETECT, P_MOTION_TRIGGERED, P_MOTION_WARMUP,
                                          P_PRE_RECORD};
constexpr app_field STATUS_CLEARED_AT_START[] = {S_E0, S_E1, S_E9, S_E4, S_118, S_AUTO_RECORD_REQUEST};
constexpr uint32_t VALID_RESOLUTIONS[] = {2, 4, 6, 8, 9, 13, 14, 16, 26, 30, 31};

int store_size(int, int id) { return nvd_obj_get_size(PREF_INSTANCE, id); }
int store_load(int, int id, void* buf, uint32_t size) { return nvd_obj_load(PREF_INSTANCE, id, buf, size); }
int store_save(int, int id, const void* buf, uint32_t size) { return nvd_obj_save(PREF_INSTANCE, id, buf, size); }
const app_pref_store NVD_STORE = {store_size, store_load, store_save};
const app_pref_store* g_store = &NVD_STORE;

void build_default() {
  memset(g_default, 0, sizeof g_default);
  for (const byte_run& r : DEFAULT_RUNS) memcpy(g_default + r.offset, r.bytes, r.count);
  g_default_built = true;
}

uint32_t get_le(const uint8_t* image, app_field f) {
  uint32_t v = 0;
  int n = f.width < 4 ? f.width : 4;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | image[f.offset + i];
  return v;
}
void set_le(uint8_t* image, app_field f, uint32_t v) {
  // A run wider than a word is set byte by byte to the value's low byte.
  if (f.width > 4) {
    memset(image + f.offset, static_cast<int>(v & 0xff), f.width);
    return;
  }
  for (int i = 0; i < f.width; i++, v >>= 8) image[f.offset + i] = static_cast<uint8_t>(v);
}

void pref_reset() {
  printk("Save default preference");
  g_store->save(PREF_INSTANCE, PREF_OBJECT, g_default, APP_PREF_SIZE);
  printk("Re-load default preference");
  // A store that cannot give the image back still leaves the defaults in the buffer.
  if (g_store->load(PREF_INSTANCE, PREF_OBJECT, g_records.pref, APP_PREF_SIZE) < 0)
    memcpy(g_records.pref, g_default, APP_PREF_SIZE);
  app_pref_car_defaults();
}

bool dravoapp(const char* value) { return bp_exists("dravoapp", value) != 0; }

void apply_boot_options() {
  if (dravoapp("dv_type")) {
    pref_set(P_APP_TYPE, 0);
    printk("dravoApp set to DV type");
  } else if (dravoapp("dsc_type")) {
    pref_set(P_APP_TYPE, 1);
    printk("dravoApp set to DSC type");
  } else if (dravoapp("roadx_type")) {
    pref_set(P_APP_TYPE, 2);
    printk("dravoApp set to RoadX type");
  }
  pref_set(P_FILE_SYSTEM, 0);
  if (dravoapp("avchd")) {
    pref_set(P_FILE_SYSTEM, 1);
    pref_set(P_09, 0);
    printk("dravoApp file system set to AVCHD");
  } else if (dravoapp("dcf")) {
    printk("dravoApp file system set to DCF");
  }
  pref_set(P_GOP0, 1);
  if (dravoapp("adv_gop")) pref_set(P_GOP0, 0);
  status_set(S_ADV_MENU, 0);
  if (!dravoapp("adv_menu_off") && dravoapp("adv_menu_on")) status_set(S_ADV_MENU, 1);
  pref_set(P_MODE_BY_MENU, 0);
  if (bp_exists("mode", "image")) {
    pref_set(P_MODE_BY_MENU, 1);
    printk("Switch mode by menu");
  }
  pref_set(P_AUDIO_POWER, dravoapp("audpower") ? 1 : 0);
  pref_set(P_USB_ALL_FOLDERS, 0);
  if (bp_exists("folder", "all")) {
    pref_set(P_USB_ALL_FOLDERS, 1);
    printk("USB image will show all folders");
  } else if (bp_exists("folder", "single")) {
    status_set(S_ADV_MENU, 0);
  }
}

bool in_list(uint32_t v) {
  for (uint32_t r : VALID_RESOLUTIONS)
    if (v == r) return true;
  return false;
}

void validate() {
  if (!in_list(pref_get(P_VIDEO_RESOLUTION))) pref_set(P_VIDEO_RESOLUTION, 2);
  if (pref_get(P_LANGUAGE) > 7) pref_set(P_LANGUAGE, 0);
  pref_set(P_FLICKER, pref_get(P_FLICKER_SAVED));
  pref_set(P_DD, 0);
  uint32_t b = pref_get(P_LCD_BRIGHTNESS);
  if (b < 1 || b > 7) pref_set(P_LCD_BRIGHTNESS, 4);
  uint32_t from = pref_get(P_NIGHT_TIME_FROM);
  if (from < 13 || from > 24) pref_set(P_NIGHT_TIME_FROM, 19);
  uint32_t to = pref_get(P_NIGHT_TIME_TO);
  if (to < 1 || to > 13) pref_set(P_NIGHT_TIME_TO, 10);
  // A number may begin with any character its editor enters: the Cyrillic letters too.
  uint8_t first = g_records.pref[P_VEHICLE_NUMBER.offset];
  char16_t letter = gui_number_wide(first);
  bool cyrillic = letter >= u'\u0401' && letter <= u'\u042f';
  if (first != ' ' && (first < '0' || first > 'Z') && !cyrillic)
    memcpy(g_records.pref + P_VEHICLE_NUMBER.offset, VEHICLE_DEFAULT, P_VEHICLE_NUMBER.width);
}

}   // namespace

uint8_t* app_pref_image() { return g_records.pref; }
uint8_t* app_status_image() { return g_records.status; }
const uint8_t* app_pref_default_image() {
  if (!g_default_built) build_default();
  return g_default;
}

uint32_t pref_get(app_field f) { return get_le(g_records.pref, f); }
void pref_set(app_field f, uint32_t v) { set_le(g_records.pref, f, v); }
uint32_t status_get(app_field f) { return get_le(g_records.status, f); }
void status_set(app_field f, uint32_t v) { set_le(g_records.status, f, v); }

void app_pref_set_store(const app_pref_store* store) { g_store = store ? store : &NVD_STORE; }

int app_pref_load() {
  memset(g_records.status, 0, sizeof g_records.status);
  // The record's own word 0 names the preference buffer; on the board its address is 32 bits wide.
  status_set(S_PREF, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_records.pref)));
  build_default();
  // A stored default longer than the image would run past it: only one that fits replaces the
  // built-in default.
  int dsize = g_store->get_size(PREF_INSTANCE, DEFAULT_OBJECT);
  if (dsize > 0 && static_cast<uint32_t>(dsize) <= APP_PREF_SIZE) {
    if (g_store->load(PREF_INSTANCE, DEFAULT_OBJECT, g_default, static_cast<uint32_t>(dsize)) < 0) build_default();
  } else if (dsize > 0) {
    printk("Default preference of %d bytes ignored", dsize);
  }
  int size = g_store->get_size(PREF_INSTANCE, PREF_OBJECT);
  if (size == 0) {
    printk("User preference didn't exist");
    pref_reset();
    return 0;
  }
  if (size != static_cast<int>(APP_PREF_SIZE)) {
    printk("User preference sizes didn't match");
    pref_reset();
    return 0;
  }
  // A load that fails leaves nothing to check: the defaults take its place.
  if (g_store->load(PREF_INSTANCE, PREF_OBJECT, g_records.pref, APP_PREF_SIZE) < 0) {
    pref_reset();
    return 0;
  }
  if (pref_get(P_VERSION) != get_le(g_default, P_VERSION)) {
    printk("User preference didn't match version definition");
    pref_reset();
    return 0;
  }
  if (pref_get(P_RESET_REQUEST) != 0) pref_reset();
  return 0;
}

void app_pref_car_defaults() {
  for (const field_value& f : CAR_DEFAULTS) pref_set(f.field, f.value);
  memcpy(g_records.pref + P_VEHICLE_NUMBER.offset, VEHICLE_DEFAULT, P_VEHICLE_NUMBER.width);
  status_set(S_VIDEO_SYSTEM, 0);
  status_set(S_IDLE_TIMER_HOLD, 0);
  status_set(S_122, 0);
}

int app_pref_init() {
  status_set(S_VIDEO_SYSTEM, pref_get(P_VIDEO_SYSTEM));
  status_set(S_TV_TYPE, pref_get(P_TV_TYPE));
  pref_set(P_POWER_SOURCE, 2);
  pref_set(P_BATTERY_LEVEL, 4);
  status_set(S_SPEAKER_ROUTE, 0);
  app_apply_audio_route(0);
  // The panel adjustment never starts black.
  uint8_t* adj = g_records.pref + P_LCD_ADJUST0.offset;
  if (adj[0] == 0 && adj[1] == 0 && adj[2] == 0) {
    adj[0] = 65;
    adj[1] = 65;
    adj[2] = 125;
  }
  memcpy(g_records.status + S_LCD_ADJUST0.offset, adj, 3);
  for (const field_value& f : FORCED) pref_set(f.field, f.value);
  apply_boot_options();
  for (app_field f : CLEARED_AT_START) pref_set(f, 0);
  for (app_field f : STATUS_CLEARED_AT_START) status_set(f, 0);
  status_set(S_USB_STATE, 2);
  validate();
  return 0;
}

int app_pref_save_default() {
  int size = g_store->get_size(PREF_INSTANCE, DEFAULT_OBJECT);
  uint32_t n = size > 0 && static_cast<uint32_t>(size) < APP_PREF_SIZE ? static_cast<uint32_t>(size) : APP_PREF_SIZE;
  // A reset asked for (the setup menu's reset confirmation) belongs to this start only: saved into the
  // defaults, every later start would reset the preferences again.
  uint32_t pending = pref_get(P_RESET_REQUEST);
  pref_set(P_RESET_REQUEST, 0);
  int r = g_store->save(PREF_INSTANCE, DEFAULT_OBJECT, g_records.pref, n) < 0 ? -1 : 0;
  pref_set(P_RESET_REQUEST, pending);
  return r;
}

int app_pref_save() {
  int size = g_store->get_size(PREF_INSTANCE, PREF_OBJECT);
  if (size <= 0) return 0;
  // The store holds the record whole; another size would cut it or read past the image.
  uint32_t n = static_cast<uint32_t>(size) < APP_PREF_SIZE ? static_cast<uint32_t>(size) : APP_PREF_SIZE;
  return g_store->save(PREF_INSTANCE, PREF_OBJECT, g_records.pref, n) < 0 ? -1 : 0;
}
