// The two records every application shares: the user preference record, a packed 1024-byte
// little-endian image of the "pref" store's object (0, 0), and the status record sys_status, a packed
// 292-byte image right behind it. Fields are named by offset and width and read and written byte-wise,
// so the images are the bytes the store holds and the offsets are those the applications' pages use.
#pragma once

#include <cstdint>

constexpr uint32_t APP_PREF_SIZE = 1024;
constexpr uint32_t APP_STATUS_SIZE = 292;
constexpr uint16_t APP_PREF_VERSION = 0x0a16;

// A field of one of the images: its offset and its width in bytes (1, 2 or 4; wider ones are byte runs).
struct app_field {
  uint16_t offset;
  uint8_t width;
};

// ---- Preference record fields ----
constexpr app_field P_VERSION{0x00, 2}, P_VIDEO_SYSTEM{0x02, 1}, P_APP_TYPE{0x03, 1}, P_LANGUAGE{0x04, 1},
    P_SYSTEM_MODE{0x05, 1}, P_06{0x06, 1}, P_09{0x09, 1}, P_TV_TYPE{0x0a, 1}, P_AUDIO_POWER{0x0b, 1},
    P_VIDEO_RESOLUTION{0x0c, 4}, P_PRE_RECORD{0x10, 1}, P_RC_QMODE{0x14, 1}, P_GOP0{0x1d, 1}, P_ISO_MODE{0x37, 1},
    P_FLICKER{0x3b, 1}, P_IMG_PARAMS{0x3c, 6}, P_AE_MODE{0x42, 1}, P_DIGITAL_EFFECT{0x44, 1}, P_METERING{0x47, 1},
    P_AEB_MODE{0x49, 1}, P_WHITE_BALANCE{0x43, 1}, P_CONTRAST{0x45, 1}, P_SHARPNESS{0x46, 1}, P_ISO{0x48, 1},
    P_VIDEO_OUT_MODE{0x4a, 1}, P_ANTI_FLICKER_AUTO{0x4b, 1}, P_VOLUME{0x4c, 1}, P_FILE_SYSTEM{0x4d, 1},
    P_USB_FUNCTION{0x4e, 1}, P_PHOTO_QUALITY{0x4f, 1}, P_PHOTO_SIZE{0x50, 4}, P_SEQUENCE_CAPTURE{0x54, 1},
    P_AUTO_POWER_OFF{0x55, 1}, P_AUTO_OFF_HOLD{0x56, 2}, P_POWER_SOURCE{0x58, 2}, P_BATTERY_LEVEL{0x5a, 2},
    P_FLASHLIGHT{0x5d, 1}, P_5F{0x5f, 1}, P_LCD_ADJUST0{0x60, 1}, P_FILE_NUMBER{0x63, 1}, P_DATE_STAMP{0x64, 1},
    P_DIGITAL_ZOOM{0x65, 1}, P_AE_BIAS{0x66, 2}, P_LAST_FILE_ID{0x68, 12}, P_RESET_REQUEST{0x74, 4},
    P_MODE_BY_MENU{0x7b, 1}, P_USB_ALL_FOLDERS{0x86, 1}, P_BEEP_OFF{0xa0, 1}, P_A1{0xa1, 1}, P_A3{0xa3, 1},
    P_LOOP_SEGMENT{0xa4, 1}, P_MIC_STATUS{0xa5, 1}, P_MIC_STATUS1{0xa6, 1}, P_LCD_AUTO_OFF{0xa9, 2},
    P_IDLE_KEY_ACTION{0xab, 2}, P_NIGHT_MODE{0xaf, 1}, P_POWER_ON_DELAY{0xb0, 1}, P_POWER_ON_RECORD{0xb1, 1},
    P_POWER_OFF_DELAY{0xb2, 1}, P_MIC_OFF{0xb4, 1}, P_QUIET_RESTART{0xb6, 1}, P_GSENSOR_TRIGGER{0xb7, 1},
    P_VEHICLE_NUMBER{0xc4, 10}, P_NIGHT_TIME_FROM{0xce, 4}, P_NIGHT_TIME_TO{0xd2, 4}, P_FLICKER_SAVED{0xd6, 1},
    P_STAMP_ENABLE{0xd7, 4}, P_GPS_TIME_UPDATE{0xdb, 1}, P_GPS_LOG_OFF{0xdc, 1}, P_DD{0xdd, 1}, P_GMT_SETUP{0xde, 1},
    P_ACTIVE_SLOT_SETUP{0xdf, 1}, P_LCD_BRIGHTNESS{0xe0, 1}, P_E1{0xe1, 1}, P_E2{0xe2, 1}, P_E3{0xe3, 1}, P_E5{0xe5, 1},
    P_STAMP_COLOR{0xe6, 1}, P_MOTION_TRIGGERED{0xe7, 4}, P_MOTION_RECORD_TICKS{0xeb, 4}, P_MOTION_WARMUP{0xef, 4},
    P_MOTION_DETECT{0xf3, 1}, P_AUDIO_TYPE{0x78, 1}, P_AUDIO_FREQ{0x79, 1}, P_REMAIN_SHOTS{0x80, 4},
    P_PHOTO_SIZE_KB{0x84, 2}, P_FLASHLIGHT_SAVED{0x87, 1}, P_BATTERY_TYPE{0x9f, 1}, P_RC_SELECT{0x13, 1},
    P_RC_MANUAL_MODE{0x15, 1}, P_RC_MANUAL_RATE{0x16, 2}, P_RC_TUNING{0x18, 4}, P_RC_TUNING_BYTE{0x1c, 1},
    P_GOP_PARAMS{0x1d, 4}, P_BUFFER_CLASS{0x36, 1};

// ---- Status record fields ----
constexpr app_field S_PREF{0x00, 4}, S_VIDEO_SYSTEM{0x04, 1}, S_VIN_MODE{0x0c, 1}, S_VIN_SUBMODE{0x0d, 1},
    S_VOUT_TYPE{0x0e, 1}, S_LCD_DISABLED{0x0f, 1}, S_VOUT_MODE{0x10, 1}, S_HDMI_MODE{0x50, 1}, S_VOUT_HD{0x13, 1},
    S_OSD_ENABLED{0x14, 1}, S_PLAY_RETURN_MODE{0x1a, 2}, S_ACTIVE_SLOT{0x1e, 1}, S_CARD_WRITE_PROTECTED{0x1f, 1},
    S_CARD_STATE{0x20, 1}, S_MARKER_DRIVE{0x26, 1}, S_USB_MODE{0x44, 1}, S_AUDIO_TYPE{0x47, 1}, S_DZOOM_ACTIVE{0x8c, 1},
    S_REC_BITRATE{0x8d, 1}, S_DZOOM_STEP{0x8e, 2}, S_DZOOM_MAX{0x90, 2}, S_DZOOM_LIMIT{0x92, 2}, S_DZOOM_DIR{0x94, 1},
    S_REC_READY{0x9f, 1}, S_TV_TYPE{0x2a, 1}, S_TEST_MODE{0x40, 1}, S_FW_UPDATE_PENDING{0x41, 1},
    S_RECOVERY_PENDING{0x42, 1}, S_USB_POWER{0x43, 1}, S_POWER_KEY_TICKS{0x45, 1}, S_PENDING_APP{0x59, 1},
    S_VOUT_CHANGE_REQUEST{0x5a, 1}, S_RESOLUTION_CHANGE_REQUEST{0x5b, 1}, S_FILE_SYSTEM{0x5c, 1},
    S_HDMI_PLUGIN_FLAG{0x95, 1}, S_TV_PLUGIN_FLAG{0x96, 1}, S_AV_OUT_FLAG{0x97, 1}, S_LCD_ON{0x98, 1},
    S_SPEAKER_ROUTE{0x99, 1}, S_YUV_INPUT_FLAG{0x9a, 1}, S_AUDIO_JACK_FLAG{0x9b, 1}, S_AUDIO_ROUTE{0x9c, 1},
    S_RECORDING{0xa0, 1}, S_THUMB_APP{0xb0, 4}, S_CARD_READY_REQUEST{0xbe, 1}, S_ADV_MENU{0xbf, 1},
    S_LAST_MESSAGE{0xc0, 4}, S_DEFERRED_MESSAGE{0xc4, 4}, S_LCD_ADJUST0{0xc8, 1}, S_STAMP_LOGO_ON{0xcc, 1},
    S_STAMP_DEBUG_ON{0xcd, 1}, S_STORAGE_STATE{0xce, 1}, S_SHUTTER_PROFILING{0xd1, 1}, S_DEFERRED_CARD_EVENT{0xd4, 4},
    S_DZOOM_RESET_REQUEST{0xd9, 1}, S_E0{0xe0, 1}, S_E1{0xe1, 1}, S_E4{0xe4, 4}, S_USB_STATE{0xe8, 1}, S_E9{0xe9, 1},
    S_118{0x118, 4}, S_AUTO_RECORD_REQUEST{0x11d, 1}, S_IDLE_TIMER_HOLD{0x121, 1}, S_122{0x122, 1},
    S_VOUT_SELECTED{0x11, 1}, S_VOUT_VARIANT{0x12, 1}, S_VOUT_FORCED{0x15, 1}, S_HDMI_MODES{0x4c, 4},
    S_SENSOR_MODES{0x7c, 4}, S_YUV_MODES{0x80, 4}, S_PHOTO_SIZES{0x84, 4}, S_88{0x88, 4}, S_HD_CAPABLE{0x9e, 1},
    S_PREVIEW_W{0xb4, 2}, S_PREVIEW_H{0xb6, 2}, S_RES_CLASS{0xd2, 1}, S_OUTPUT_HD{0xd8, 1};

// The two images, the preference record directly followed by the status record.
uint8_t* app_pref_image();
uint8_t* app_status_image();
// The built-in default image (possibly replaced by the store's object (0, 1) at load).
const uint8_t* app_pref_default_image();

uint32_t pref_get(app_field f);
void pref_set(app_field f, uint32_t v);
uint32_t status_get(app_field f);
void status_set(app_field f, uint32_t v);

// The store the records are kept in: the "pref" data objects, or a test's own.
struct app_pref_store {
  int (*get_size)(int instance, int id);
  int (*load)(int instance, int id, void* buf, uint32_t size);
  int (*save)(int instance, int id, const void* buf, uint32_t size);
};
void app_pref_set_store(const app_pref_store* store);   // nullptr: the data objects

// Clears sys_status, takes the default image from object (0, 1) when it has one that fits, then loads
// object (0, 0) and replaces it by the default when it is missing, of another size or version, or
// asks for a reset.
int app_pref_load();
// The car reset: the car defaults into the preference record, three status fields cleared.
void app_pref_car_defaults();
// What every start forces, the boot options' choices and the range checks, after the load.
int app_pref_init();
// Saves the whole preference image as object (0, 0) when the store holds that object; 0 or -1.
int app_pref_save();
// Saves the preference image as object (0, 1), the default image (the G-sensor's calibration keeps
// its offsets there): at the size the store holds of it, the whole record when it has none; 0 or -1.
int app_pref_save_default();
