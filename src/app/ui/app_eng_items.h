// The engineering menu's item functions, one table row an item: the preference it stands for, its
// values' strings, get, text and set (what the set applies), and the video page's select with its
// refusals.
#pragma once

#include <cstdint>

#include "src/app/app_pref.h"

struct eng_menu_item {
  const char* title;       // for the console's lines
  uint32_t title_string;   // the name the widgets show (a string id)
  uint32_t count;          // values; the resolution's is the supported list's length
  app_field pref;          // {0, 0}: none
  uint32_t first_text;     // value n's string id is first_text + n
  int (*get)(const eng_menu_item* item);
  uint32_t (*text)(const eng_menu_item* item, uint32_t value);   // 0 past the count
  int (*set)(eng_menu_item* item, uint32_t value);
  uint32_t current;   // the chosen value, written by every set
};

enum eng_video_item { ENG_RESOLUTION, ENG_VIDEO_QUALITY, ENG_PRE_RECORD, ENG_TIME_LAPSE, ENG_DUAL_STREAMS };
enum eng_setup_item { ENG_POWER_OFF, ENG_FLASHLIGHT, ENG_TV_TYPE, ENG_FILE_NUMBER, ENG_DATE_STAMP };
enum eng_image_item { ENG_AEB_MODE, ENG_FLICKER, ENG_CONTRAST, ENG_SHARPNESS, ENG_DIGITAL_ZOOM };
constexpr int ENG_VIDEO_ITEMS = 5, ENG_SETUP_ITEMS = 5, ENG_IMAGE_ITEMS = 5;
extern eng_menu_item eng_video_items[ENG_VIDEO_ITEMS];
extern eng_menu_item eng_setup_items[ENG_SETUP_ITEMS];
// The photo page's AEB mode and the image page's rows.
extern eng_menu_item eng_image_items[ENG_IMAGE_ITEMS];
// The encoder page (four items standing for no preference: get 0, a fixed text, set keeps the value in
// the item), the photo page's quality, sequence capture and photo mode (off, on, by the still key: the
// preference video_out_mode, which the status record's rec_kind follows), the playback page's play
// options, slide show and USB selection (whose set shows the page's playback items only when playback
// was entered from the image player or the recorder, play_return_mode 2 or 3, and hides them else).
enum eng_more_item {
  ENG_GOP,
  ENG_RC_MODE,
  ENG_LOOP_FILTER,
  ENG_MCTF,
  ENG_PHOTO_QUALITY,
  ENG_SEQUENCE,
  ENG_PLAY_OPTIONS,
  ENG_SLIDE_SHOW,
  ENG_USB,
  ENG_PHOTO_MODE
};
constexpr int ENG_MORE_ITEMS = 10;
extern eng_menu_item eng_more_items[ENG_MORE_ITEMS];

// The rest: the video page's second quality, the photo page's size, the image page's exposure mode,
// white balance, effect, metering, ISO and EV, the playback page's protection and edits (the status
// record's play actions), the setup page's time, format, defaults and panel, the audio page's two.
enum eng_other_item {
  ENG_VIDEO_QUALITY_2,
  ENG_PHOTO_SIZE,
  ENG_AUTO_EXPOSURE,
  ENG_WHITE_BALANCE,
  ENG_DIGITAL_EFFECT,
  ENG_METERING,
  ENG_ISO,
  ENG_EV,
  ENG_FILE_PROTECTION,
  ENG_MOVIE_EDIT,
  ENG_PLAYLIST_EDIT,
  ENG_TIME_SETUP,
  ENG_FORMAT,
  ENG_DEFAULT_SETTING,
  ENG_LCD_CONTROL,
  ENG_AUDIO_TYPE,
  ENG_AUDIO_FREQ
};
constexpr int ENG_OTHER_ITEMS = 17;
extern eng_menu_item eng_other_items[ENG_OTHER_ITEMS];
// The photo sizes' codes are 1-5 in the menu's order.
constexpr uint32_t ENG_PHOTO_SIZE_CODE_FIRST = 1;

// The engineering menu's state word (its record's state): bit 0x80 while a notice is open.
constexpr int ENG_MENU_APP = 3;
constexpr uint32_t ENG_STATE_NOTICE = 0x80, STR_NOTICE_BUTTON = 43;
// A notice (the shared dialog, one button "SET") over the menu; the menu hands it the keys while bit
// 0x80 is set, and its button clears the bit.
struct app_dialog;
void eng_notice(uint32_t string);
app_dialog* eng_notice_dialog();
// The video page's select: a refusal shows its notice (the dialog) and changes nothing; otherwise
// the list selector (application 4) opens for the item. 0.
int eng_video_select(int item);

// The preferences the items name beside app_pref.h's.
constexpr app_field P_VIDEO_QUALITY_2{0xa2, 1}, S_PLAY_ACTION{0x1c, 1}, S_PLAY_ACTION2{0x1d, 1};
constexpr app_field S_REC_KIND{0xba, 2};
constexpr app_field P_TIME_LAPSE{0x11, 1}, P_DUAL_STREAMS{0x12, 1}, P_PLAY_OPTIONS{0x5c, 1}, P_SLIDE_SHOW{0x7a, 1};
// The value strings.
constexpr uint32_t STR_QUALITY_SFINE = 740, STR_QUALITY_MANUAL = 743, STR_PRE_RECORD_OFF = 744,
                   STR_TIME_LAPSE_OFF = 746, STR_DUAL_OFF = 750, STR_TURN_OFF_PRE_RECORD = 752,
                   STR_TURN_OFF_TIME_LAPSE = 753, STR_TURN_OFF_DUAL = 754, STR_SYSTEM_BUSY = 755,
                   STR_FLASHLIGHT_OFF = 756, STR_POWER_OFF_NEVER = 759, STR_RESOLUTION_FIRST = 136, STR_AEB_FIRST = 762,
                   STR_FLICKER_AUTO = 765, STR_CONTRAST_STANDARD = 768, STR_SHARPNESS_STANDARD = 771,
                   STR_DZOOM_OFF = 774, STR_TV_NTSC = 776, STR_FILE_NUMBER_RESET = 778, STR_STAMP_OFF = 780,
                   STR_GOP_MODE = 784, STR_CAPTURE_1 = 788, STR_PLAY_NORMAL = 791, STR_SLIDE_OFF = 795,
                   STR_USB_MASS_STORAGE = 805, STR_PHOTO_SIZE_FIRST = 370, STR_AE_AUTO = 809, STR_WB_AUTO = 818,
                   STR_EFFECT_OFF = 831, STR_METERING_CENTER = 535, STR_ISO_AUTO = 538, STR_EV_SETTING = 544,
                   STR_PROTECT_ONE = 545, STR_EDIT_DIVIDE = 551, STR_PLAYLIST_ADD = 555, STR_CLOCK = 557,
                   STR_FORMAT = 558, STR_DEFAULT_SETTING = 559, STR_LCD_CONTROL = 560, STR_AUDIO_PCM = 561,
                   STR_FREQ_FIRST = 564, STR_QUALITY2_LOW = 837, STR_PHOTO_MODE_OFF = 848;
// The playback page's items shown (play options, the two edits, then the USB selection) or only the USB
// selection, the page's current item kept on it.
void eng_show_playback_items(bool shown);
