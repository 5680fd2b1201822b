// The jack chooser (application 42) over the car recorder, and USB image mode (36), on the frame's
// fakes. The chooser: the keys move the choice in its order and repaint the old and the new one, OK
// before the media scan only beeps, after it hands the parent the choice's output event with its kind
// in status 0x9c and closes; the words it does not take go to the parent. USB image mode: no USB
// function (class 4 has no row), current and holding the switch until the cable goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/usb/usb_mode.h"
#include "src/mw/mw_system.h"

namespace {

constexpr uint32_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, OK = 0xfffe0011u, RECORD = 0xfffe000cu, LEFT = 0xfffe0002u;
constexpr uint32_t COLOUR = 0xB5000013u;
constexpr int RECORDER = 16;

std::vector<uint32_t> g_parent_words;
int parent_takes(uint32_t word) {
  g_parent_words.push_back(word);
  return 0;
}

// The colour words (foreground << 8 | background) the chooser gave an object, in order.
std::vector<uintptr_t> colours_of(uint32_t object) {
  std::vector<uintptr_t> out;
  for (const fake_device::call& c : g_dev.graphics)
    if (c.cmd == COLOUR && c.a == object) out.push_back(c.b);
  return out;
}
constexpr uintptr_t TEXT_ON = 15 << 8 | 1, MARK_ON = 15 << 8 | 15, TEXT_OFF = 237 << 8 | 7, MARK_OFF = 236 << 8 | 236;

struct jack_case {
  const char* name;
  std::vector<uint32_t> keys;
  int choice;
  uint32_t event, kind;
};
const jack_case JACK_CASES[] = {
    {"First", {}, 0, 0x120000u, 1},
    {"Down", {DOWN}, 1, 0x120012u, 2},
    {"Up", {UP}, 2, 0x12000eu, 3},
    {"UpUp", {UP, UP}, 1, 0x120012u, 2},
    {"DownRoundTheEnd", {DOWN, DOWN, DOWN}, 0, 0x120000u, 1},
    {"DownDownUp", {DOWN, DOWN, UP}, 1, 0x120012u, 2},
};
const jack_case* g_case;

void jack_body() {
  const jack_case& c = *g_case;
  app_fixture_in_recorder();
  app_table[RECORDER]->on_message = parent_takes;
  g_parent_words.clear();
  status_set(S_STORAGE_STATE, 1);
  app_switch_to(JACK_APP);
  ASSERT_EQ(app_current_id(), JACK_APP);
  EXPECT_EQ(app_table[JACK_APP]->parent, RECORDER);
  EXPECT_EQ(colours_of(223 + static_cast<uint32_t>(jack_overlay_choice())).back(), TEXT_ON);
  int before = jack_overlay_choice();
  for (uint32_t k : c.keys) app_current()->on_message(k);
  EXPECT_EQ(jack_overlay_choice(), c.choice);
  uint32_t now = 223 + static_cast<uint32_t>(c.choice), mark = 218 + static_cast<uint32_t>(c.choice);
  EXPECT_EQ(colours_of(now).back(), TEXT_ON);
  EXPECT_EQ(colours_of(mark).back(), MARK_ON);
  if (!c.keys.empty() && before != c.choice) {
    EXPECT_EQ(colours_of(223 + static_cast<uint32_t>(before)).back(), TEXT_OFF);
    EXPECT_EQ(colours_of(218 + static_cast<uint32_t>(before)).back(), MARK_OFF);
  }
  EXPECT_EQ(g_dev.beeps, std::vector<uint32_t>(c.keys.size(), 2)) << "each key beeps 2";

  // Keys it ignores stay with it; other words go to the parent.
  app_current()->on_message(LEFT);
  app_current()->on_message(0x40040001u);
  EXPECT_EQ(g_parent_words, std::vector<uint32_t>{0x40040001u});

  // Before the media scan OK only beeps.
  g_dev.beeps.clear();
  app_current()->on_message(OK);
  EXPECT_EQ(g_dev.beeps, std::vector<uint32_t>{2});
  EXPECT_EQ(app_current_id(), JACK_APP);
  EXPECT_EQ(g_parent_words.size(), 1u);

  // After it (the panel's OK, the record key, as well): the event to the parent, which is current again.
  status_set(S_STORAGE_STATE, 2);
  app_current()->on_message(c.kind == 2 ? RECORD : OK);
  EXPECT_EQ(g_parent_words.back(), c.event);
  EXPECT_EQ(status_get(S_AUDIO_ROUTE), c.kind);
  EXPECT_EQ(app_current_id(), RECORDER);
  EXPECT_FALSE(app_table[JACK_APP]->flags & APP_STARTED);
  EXPECT_EQ(app_table[JACK_APP]->on_message(OK), -1) << "a closed chooser takes nothing";
}

class JackChooser : public ::testing::TestWithParam<jack_case> {};

TEST_P(JackChooser, TheKeysMoveTheChoiceAndOkHandsTheParentItsEvent) {
  g_case = &GetParam();
  app_run(jack_body);
}
INSTANTIATE_TEST_SUITE_P(Keys, JackChooser, ::testing::ValuesIn(JACK_CASES),
                         [](const ::testing::TestParamInfo<jack_case>& i) { return std::string(i.param.name); });

void image_body() {
  app_fixture_in_recorder();
  // The back word closes the chooser without a choice.
  app_switch_to(JACK_APP);
  app_current()->on_message(0x120001u);
  EXPECT_EQ(app_current_id(), RECORDER);

  ASSERT_EQ(app_do_switch(USB_IMAGE_APP), 0);
  app_record& r = *app_table[USB_IMAGE_APP];
  EXPECT_EQ(app_current_id(), USB_IMAGE_APP);
  EXPECT_EQ(r.flags & (APP_BUSY | APP_NO_SWITCH | APP_LOCKED | APP_IDLE),
            APP_BUSY | APP_NO_SWITCH | APP_LOCKED | APP_IDLE);
  EXPECT_EQ(g_dev.transits.back(), (std::pair<int32_t, uint32_t>{7, 0x10000000u}));
  EXPECT_EQ(mw_usb_get_class(), 0) << "no still-image class: no USB function";
  EXPECT_EQ(status_get(S_USB_MODE), 1u);
  // It holds the switch while the PC is on the cable; a second start of class 4 changes nothing.
  app_switch_to(RECORDER);
  EXPECT_EQ(app_current_id(), USB_IMAGE_APP);
  r.on_message(0x00030002u);
  EXPECT_EQ(mw_usb_get_class(), 0);
  // The card words of the USB modes (the webcam's too): the internal drive's removal is ignored, the
  // card's removal taken and its insertion checked (its status read).
  ASSERT_EQ(status_get(S_ACTIVE_SLOT), 4u);
  r.on_message(0x00010002u);
  EXPECT_EQ(status_get(S_ACTIVE_SLOT), 4u) << "slot 0's removal";
  r.on_message(0x00010302u);
  EXPECT_NE(status_get(S_ACTIVE_SLOT), 4u) << "the card's removal";
  g_dev.card_status_slots.clear();
  r.on_message(0x00010301u);
  EXPECT_EQ(g_dev.card_status_slots, std::vector<int>{3}) << "the card's insertion, checked";
  // The cable's removal frees the switch.
  r.on_message(0x00030000u);
  EXPECT_EQ(r.flags & (APP_BUSY | APP_LOCKED), 0u);
  ASSERT_EQ(app_do_switch(RECORDER), 0);
  EXPECT_EQ(app_current_id(), RECORDER);
  EXPECT_EQ(status_get(S_USB_MODE), 0u);
  EXPECT_EQ(r.on_message(0x00030000u), -1);
}

TEST(UsbImageMode, OffersNoFunctionAndHoldsTheSwitchUntilTheCableGoes) { app_run(image_body); }

// The host's encode-size value (one byte, up to 255) and sharpness value (16 bits) pick rows of the
// webcam's tables: past them, the first size row and no sharpness record.
TEST(UsbWebcamTables, TheHostsValuesAreBoundedByTheRowsTheySelect) {
  struct size_case {
    int index;
    bool in;
    uint16_t w, h;
  };
  for (const size_case& c : {size_case{0, true, 640, 480}, size_case{7, true, 320, 240}, size_case{8, false, 640, 480},
                             size_case{255, false, 640, 480}, size_case{-1, false, 640, 480}}) {
    uint16_t w = 0, h = 0;
    EXPECT_EQ(usb_webcam_encode_size(c.index, &w, &h), c.in) << c.index;
    EXPECT_EQ(w, c.w) << c.index;
    EXPECT_EQ(h, c.h) << c.index;
  }
  EXPECT_NE(usb_webcam_sharpness_row(4), nullptr);
  EXPECT_EQ(usb_webcam_sharpness_row(5), nullptr);
  EXPECT_EQ(usb_webcam_sharpness_row(0xffff), nullptr);
}

}   // namespace
