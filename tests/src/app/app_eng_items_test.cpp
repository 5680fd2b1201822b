// The engineering menu's items on the application's records: get, text and set of each built item by
// a table (the preference, the strings and 0 past the count, what a set stores and applies, read from
// the stand-ins' prints), the video page's refusals changing nothing, the resolution chosen twice, and
// a resolution change while recording put off with the preference already new.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "src/app/app_pref.h"
#include "src/app/ui/app_eng_items.h"
#include "src/app/ui/app_vmode.h"
#include "tests/src/system/system_fixture.h"

namespace {

// Number of prints so far that contain the text. Prints are not cleared between steps, so callers
// compare counts.
size_t count(const std::string& part) { return prints_with(part).size(); }
// An applier's trace: "img CMD [ARG]" an image command sent (with that argument), else a stand-in's
// print.
bool applied_since(const std::string& what, size_t prints_before) {
  // "img b6000830 58" gives two words, the command and argument 0x58; "img b6000847" gives one,
  // and then any argument matches. A text such as "the preview window" gives none and is looked up
  // among the prints.
  unsigned cmd = 0, arg = 0;
  int words = sscanf(what.c_str(), "img %x %x", &cmd, &arg);
  if (words >= 1) {
    // The image trace needs no earlier count because the caller empties it before each set.
    for (const fake_device::call& c : g_dev.image)
      if (c.cmd == cmd && (words == 1 || c.a == arg)) return true;
    return false;
  }
  // Exactly one new print is wanted, so an applier that ran twice counts as not applied.
  return count(what) == prints_before + 1;
}

struct set_case {
  const char* name;
  eng_menu_item* item;
  // Written before the item's starting value, so the starting value wins where both are the same
  // field.
  app_field before_field;
  uint32_t before;   // the field set before (e.g. rc_mode)
  uint32_t from, value;
  app_field check;   // a field and the value it must hold after
  uint32_t want;
  const char* applied;      // a stand-in print the set causes, "" none
  // Affects only how the check field is read back. The starting value is placed according to the
  // item itself, which is why the photo size row can check a status field while its item starts
  // from a preference.
  bool in_status = false;   // item and check are fields of the status record
};
// Recognises by address the items whose own field lies in the status record, so that the starting
// value is not written into the preferences.
bool in_status(const eng_menu_item* it) {
  return it == &eng_other_items[ENG_FILE_PROTECTION] || it == &eng_other_items[ENG_MOVIE_EDIT] ||
         it == &eng_other_items[ENG_PLAYLIST_EDIT];
}
// Puts a value straight into the item's record without calling its set function. An item whose
// field has width 0 has nothing to write and is left alone.
void set_field(const eng_menu_item* it, uint32_t v) {
  if (in_status(it))
    status_set(it->pref, v);
  else if (it->pref.width)
    pref_set(it->pref, v);
}
// The body only appends lines here and the test compares them at the end, so the order of the
// steps is part of the expectation.
std::vector<std::string> g_out;

void body() {
  app_fixture_in_recorder();
  eng_menu_item* v = eng_video_items;
  eng_menu_item* s = eng_setup_items;
  eng_menu_item* im = eng_image_items;
  eng_menu_item* m = eng_more_items;
  eng_menu_item* o = eng_other_items;
  // The month counts from 0: month 1 with day 29, year 2012, hour 10 and minute 20 must read
  // "2012/02/29 10:20".
  g_dev.clock = {0, 20, 10, 29, 1, 2012, 3, 59, 0};
  // The ISO texts depend on this mode: entry 4 gives 543 with it on and 542 with it off.
  pref_set(P_ISO_MODE, 1);
  // get and text: each value's string, 0 past the count.
  std::vector<eng_menu_item*> all = {&v[1],  &v[2],  &v[3],  &v[4], &s[0], &s[1], &s[2], &s[3], &s[4], &im[0], &im[1],
                                     &im[2], &im[3], &im[4], &m[0], &m[3], &m[4], &m[5], &m[6], &m[7], &m[8]};
  // The resolution, v[0], is left out of this list and exercised on its own at the end, because
  // its entries depend on the video input.
  for (int k = 0; k < ENG_OTHER_ITEMS; k++) all.push_back(&o[k]);
  for (eng_menu_item* it : all) {
    // The quality texts depend on this preference: entry 1 gives 741 at 0 but 743 at 1, which is
    // checked separately further down.
    pref_set(P_RC_SELECT, 0);
    // The stored code need not equal the entry number. The photo size has five entries, so code 4
    // is stored here, yet get answers entry 3.
    set_field(it, it->count - 1);
    std::string t = std::string(it->title) + " get " + std::to_string(it->get(it)) + " texts";
    // Goes one past the last entry on purpose. Three quality values give 740 741 742, and the
    // fourth request must give 0.
    for (uint32_t k = 0; k <= it->count; k++) t += " " + std::to_string(it->text(it, k));
    g_out.push_back(t);
  }
  g_out.push_back("clock text " + std::string(g_dev.strings[STR_CLOCK].begin(), g_dev.strings[STR_CLOCK].end()));
  pref_set(P_ISO_MODE, 0);
  g_out.push_back("iso without the high page texts " + std::to_string(o[ENG_ISO].text(&o[ENG_ISO], 0)) + " " +
                  std::to_string(o[ENG_ISO].text(&o[ENG_ISO], 4)));
  const set_case cases[] = {
      {"quality", &v[1], P_RC_SELECT, 0, 0, 2, P_RC_QMODE, 2, ""},
      {"quality, manual rate control", &v[1], P_RC_SELECT, 1, 0, 2, P_RC_QMODE, 0, ""},
      {"pre-recording", &v[2], P_RC_SELECT, 0, 0, 1, P_PRE_RECORD, 1, ""},
      {"time lapse changed", &v[3], P_RC_SELECT, 0, 0, 2, P_TIME_LAPSE, 2, "time-lapse configuration"},
      {"time lapse the same", &v[3], P_RC_SELECT, 0, 2, 2, P_TIME_LAPSE, 2, ""},
      {"dual streams changed", &v[4], P_RC_SELECT, 0, 0, 1, P_DUAL_STREAMS, 1, ""},
      {"power off 0", &s[0], P_AUTO_OFF_HOLD, 0, 1, 0, P_AUTO_OFF_HOLD, 1, ""},
      {"power off 2", &s[0], P_AUTO_OFF_HOLD, 1, 0, 2, P_AUTO_OFF_HOLD, 0, ""},
      {"flashlight on", &s[1], P_FLASHLIGHT, 2, 1, 1, P_FLASHLIGHT, 0, ""},
      {"tv type pal", &s[2], P_RC_SELECT, 0, 0, 1, S_TV_TYPE, 1, ""},
      {"date stamp changed", &s[4], P_RC_SELECT, 0, 0, 3, P_DATE_STAMP, 3, "the recorder configuration reset"},
      {"aeb", &im[0], P_RC_SELECT, 0, 0, 1, P_AEB_MODE, 1, "img b6000847"},
      {"flicker", &im[1], P_RC_SELECT, 0, 0, 2, P_FLICKER, 2, "img b6000858"},
      {"contrast hard", &im[2], P_RC_SELECT, 0, 0, 1, P_CONTRAST, 1, "img b6000830 58"},
      {"sharpness soft", &im[3], P_RC_SELECT, 0, 0, 2, P_SHARPNESS, 2, "img b600082a 1"},
      {"digital zoom off", &im[4], P_RC_SELECT, 0, 1, 0, P_DIGITAL_ZOOM, 0, "img b60008a6 0"},
      {"rc mode kept in the item", &m[1], P_RC_SELECT, 0, 0, 5, P_RC_SELECT, 0, ""},
      {"usb selection", &m[8], P_RC_SELECT, 0, 0, 2, P_USB_FUNCTION, 2, ""},
      {"second quality", &o[ENG_VIDEO_QUALITY_2], P_RC_SELECT, 0, 0, 1, P_VIDEO_QUALITY_2, 1, ""},
      {"photo size entry 2: code", &o[ENG_PHOTO_SIZE], P_RC_SELECT, 0, 1, 2, P_PHOTO_SIZE, 3, "the preview window"},
      {"photo size entry 2: status", &o[ENG_PHOTO_SIZE], P_RC_SELECT, 0, 1, 2, S_PHOTO_SIZES, 2, "", true},
      {"exposure night", &o[ENG_AUTO_EXPOSURE], P_RC_SELECT, 0, 0, 1, P_AE_MODE, 1, "img b6000858"},
      {"iso entry 4, high page", &o[ENG_ISO], P_ISO_MODE, 1, 0, 4, P_ISO, 5, "img b6000858"},
      {"iso entry 4", &o[ENG_ISO], P_ISO_MODE, 0, 0, 4, P_ISO, 4, "img b6000858"},
      {"white balance", &o[ENG_WHITE_BALANCE], P_RC_SELECT, 0, 0, 4, P_WHITE_BALANCE, 4, "img b6000864 4"},
      {"effect", &o[ENG_DIGITAL_EFFECT], P_RC_SELECT, 0, 0, 2, P_DIGITAL_EFFECT, 2, "img b6000833 2"},
      {"metering spot", &o[ENG_METERING], P_RC_SELECT, 0, 0, 2, P_METERING, 2, "img b6000858"},
      {"protection", &o[ENG_FILE_PROTECTION], P_RC_SELECT, 0, 0, 1, S_PLAY_ACTION, 1, "read-only state", true},
      {"movie edit", &o[ENG_MOVIE_EDIT], P_RC_SELECT, 0, 0, 3, S_PLAY_ACTION, 3, "", true},
      {"playlist edit", &o[ENG_PLAYLIST_EDIT], P_RC_SELECT, 0, 0, 1, S_PLAY_ACTION2, 1, "", true},
      {"time setup kept in the item", &o[ENG_TIME_SETUP], P_RC_SELECT, 0, 0, 3, P_RC_SELECT, 0, ""},
      {"format does nothing", &o[ENG_FORMAT], P_RC_SELECT, 0, 0, 1, P_RC_SELECT, 0, ""},
      {"audio type", &o[ENG_AUDIO_TYPE], P_RC_SELECT, 0, 0, 2, P_AUDIO_TYPE, 2, "app_set_audio_type"},
      {"audio freq", &o[ENG_AUDIO_FREQ], P_RC_SELECT, 0, 0, 7, P_AUDIO_FREQ, 7, "app_set_audio_type"},
  };
  // The second stream is the preview window's size.
  status_set(S_PREVIEW_W, 320);
  // Both sizes must be in place before the cases run, because the second stream reported after
  // them is expected to be 320x224.
  status_set(S_PREVIEW_H, 224);
  for (const set_case& c : cases) {
    pref_set(c.before_field, c.before);
    set_field(c.item, c.from);
    // Taken after the starting values are written, so only prints caused by the set itself can
    // count.
    size_t before = c.applied[0] ? count(c.applied) : 0;
    // Emptied for each case, or an image command from an earlier row, such as b6000858 used by
    // several, would pass for this one's.
    g_dev.image.clear();
    c.item->set(c.item, c.value);
    // The TV type is also read from the status record, although its row does not raise the flag.
    uint32_t after = c.in_status || c.check.offset == S_TV_TYPE.offset ? status_get(c.check) : pref_get(c.check);
    // The stored value and the item's own value are reported side by side because they can differ:
    // setting 5 on the rate control item leaves the preference at 0 and the item at 5.
    g_out.push_back(std::string(c.name) + ": " + std::to_string(after) + " item " + std::to_string(c.item->current) +
                    (c.applied[0] && applied_since(c.applied, before) ? " applied" : ""));
  }
  // The recorder trace is not emptied between cases, so this sees the settings of all of them. The
  // expected list has one such line, so a repeated setting fails the test.
  for (const fake_device::setting& r : g_dev.recorder)
    if (r.what == APP_REC_SECOND_STREAM && r.v.size() == 2)
      g_out.push_back("second stream " + std::to_string(r.v[0]) + "x" + std::to_string(r.v[1]));
  // Under manual rate control entry 1 must give 743. The preference goes back to 0 before the
  // refusals.
  pref_set(P_RC_SELECT, 1);
  g_out.push_back("manual text " + std::to_string(v[1].text(&v[1], 1)));
  pref_set(P_RC_SELECT, 0);

  // The refusals: the notice, the state's bit, nothing switched or stored.
  struct refusal {
    const char* name;
    int item;
    // The state before the attempt: the three preferences, the recorder's ready value, and whether
    // a recording is running.
    uint32_t pre, lapse, dual, ready, busy;
  };
  const refusal refusals[] = {
      {"time lapse, pre-recording on", ENG_TIME_LAPSE, 1, 0, 0, 0, 0},
      {"time lapse, dual streams on", ENG_TIME_LAPSE, 0, 0, 1, 0, 0},
      {"pre-recording, time lapse on", ENG_PRE_RECORD, 0, 1, 0, 0, 0},
      {"dual streams, time lapse on", ENG_DUAL_STREAMS, 0, 1, 0, 0, 0},
      {"dual streams, pre-recording on and ready 2", ENG_DUAL_STREAMS, 1, 0, 0, 2, 0},
      {"dual streams, pre-recording on and ready 1", ENG_DUAL_STREAMS, 1, 0, 0, 1, 0},
      {"busy recording", ENG_RESOLUTION, 0, 0, 0, 0, 1},
  };
  for (const refusal& r : refusals) {
    // Every row writes all three preferences, so nothing an earlier row left or stored can cause
    // the refusal.
    pref_set(P_PRE_RECORD, r.pre), pref_set(P_TIME_LAPSE, r.lapse), pref_set(P_DUAL_STREAMS, r.dual);
    status_set(S_REC_READY, r.ready);
    pref_set(P_SYSTEM_MODE, r.busy);
    // A busy row needs the flag on application 16 besides the system mode. The flag is dropped at
    // the end of each round so the next row starts idle.
    if (r.busy) app_table[16]->flags |= APP_BUSY;
    // Cleared so that the 128 expected after a refusal can only come from this attempt.
    app_table[ENG_MENU_APP]->state = 0;
    size_t switches = count("switch"), notices = count("eng menu: notice");
    std::vector<std::string> before = prints_with("eng menu: notice");
    eng_video_select(r.item);
    std::vector<std::string> after = prints_with("eng menu: notice");
    // Keeps the last notice from the word "notice" on, giving for example "notice 752", or "none"
    // when no new one was printed.
    std::string said = after.size() > before.size() ? after.back().substr(after.back().find("notice")) : "none";
    // The suffix is left off only when exactly one notice appeared and no print mentioned a
    // switch. The row with ready 1 therefore gets it simply because no notice came, which marks
    // the attempt as not refused.
    g_out.push_back(std::string(r.name) + ": " + said + " state " + std::to_string(app_table[ENG_MENU_APP]->state) +
                    (count("eng menu: notice") == notices + 1 && count("switch") == switches ? "" : " switched"));
    app_table[16]->flags &= ~APP_BUSY;
  }
  // The last refusal row left the mode at 1, and the resolution steps must begin idle.
  pref_set(P_SYSTEM_MODE, 0);

  // The resolution: the same code again does nothing; while recording the change is put off.
  eng_menu_item* res = &v[0];
  status_set(S_VIN_MODE, 1);
  app_input_init();
  const uint32_t* codes = nullptr;
  // The steps below need two different codes. Returning early leaves their three lines out, so the
  // final comparison fails instead of passing unnoticed.
  if (app_input_mode_list(&codes) < 2) return;
  pref_set(P_VIDEO_RESOLUTION, codes[1]);
  uint32_t code = codes[1];
  // One baseline serves all three steps: the first two must leave the count as it is and the idle
  // one must raise it by exactly one.
  size_t switched = count("output resolution switched");
  // 99 is a marker. It must survive, showing that setting the resolution already in use returns
  // before touching the item.
  res->current = 99;
  res->set(res, uint32_t(res->get(res)));
  g_out.push_back("same: " + std::to_string(res->current) +
                  (count("output resolution switched") == switched ? " nothing" : " switched"));
  // Picks whichever of the first two entries is not in use, so the set is a real change.
  uint32_t other = res->get(res) == 0 ? 1 : 0;
  pref_set(P_SYSTEM_MODE, 1);
  // Mode 1 and the busy flag together stand for a running recording. The flag is needed only
  // during the set and is removed straight after it.
  app_table[16]->flags |= APP_BUSY;
  res->set(res, other);
  app_table[16]->flags &= ~APP_BUSY;
  // While recording, the preference already moves to the new code, the request field keeps the old
  // one, and no switch is printed.
  g_out.push_back(std::string("recording: ") + (pref_get(P_VIDEO_RESOLUTION) != code ? "new code" : "old code") +
                  ", request " + (status_get(S_RESOLUTION_CHANGE_REQUEST) == code ? "old code" : "?") +
                  (count("output resolution switched") == switched ? ", put off" : ", switched"));
  pref_set(P_SYSTEM_MODE, 0);
  // The current entry is asked for again because the postponed change already moved the
  // preference. If it was 1 at first, the recording step chose 0 and this one chooses 1.
  res->set(res, uint32_t(res->get(res) == 0 ? 1 : 0));
  g_out.push_back(std::string("idle: ") + (count("output resolution switched") == switched + 1 ? "switched" : "not"));
}

}   // namespace

TEST(AppEngItems, EachItemGetsTextsAndSetsItsPreferenceAndTheVideoPageRefusesWhatConflicts) {
  app_run(body, 200);
  // The lines follow the body's order: texts, clock and ISO, the set cases, the second stream, the
  // manual text, the refusals, then the resolution. A new case needs its line at the matching
  // place.
  const std::vector<std::string> want = {
      "VIDEO QUALITY get 2 texts 740 741 742 0",
      "PRE-RECORDING get 1 texts 744 745 0",
      "TIME LAPSE get 3 texts 746 747 748 749 0",
      "DUAL STREAMS get 1 texts 750 751 0",
      "POWEROFF SETTING get 2 texts 759 760 761 0",
      "FLASHLIGHT SETTING get 2 texts 756 757 758 0",
      "TV TYPE get 1 texts 776 777 0",
      "FILE NUMBER get 1 texts 778 779 0",
      "DATE TIME STAMP get 3 texts 780 781 782 783 0",
      "AEB MODE get 2 texts 762 763 764 0",
      "FLICKER get 2 texts 765 766 767 0",
      "CONTRAST get 2 texts 768 769 770 0",
      "SHARPNESS get 2 texts 771 772 773 0",
      "DIGITAL ZOOM get 1 texts 774 775 0",
      "GOP STRUCTURE get 0 texts 784 784 784 784 0",
      "MCTF get 0 texts 787 787 787 787 787 787 787 787 787 787 787 787 787 787 787 787 787 787 0",
      "QUALITY get 2 texts 740 741 742 0",
      "SEQUENCE CAPTURE get 2 texts 788 789 790 0",
      "PLAY OPTIONS get 3 texts 791 792 793 794 0",
      "SLIDE SHOW get 1 texts 795 796 0",
      "USB SELECTION get 3 texts 805 806 807 808 0",
      "VIDEO QUALITY get 1 texts 837 838 0",
      "PHOTO SIZE get 3 texts 370 371 372 373 374 0",
      "AUTO EXPOSURE get 8 texts 809 810 811 812 813 814 815 816 817 0",
      "WHITE BALANCE get 12 texts 818 819 820 821 822 823 824 825 826 827 828 829 830 0",
      "DIGITAL EFFECT get 5 texts 831 832 833 834 835 836 0",
      "METERING  get 2 texts 535 536 537 0",
      "ISO get 3 texts 538 540 541 542 543 0",
      "EV SETTING get 0 texts 544 0",
      "FILE PROTECTION get 2 texts 545 546 547 0",
      "REAL MOVIE EDIT get 3 texts 551 552 553 554 0",
      "PLAYLIST EDIT get 1 texts 555 556 0",
      "TIME SETUP get 0 texts 557 557 557 557 557 0",
      "FORMAT get 0 texts 558 558 0",
      "DEFAULT SETTING get 0 texts 559 559 0",
      "LCD CONTROL get 0 texts 560 560 560 0",
      "TYPE get 2 texts 561 562 563 0",
      "FREQ. get 7 texts 564 565 566 567 568 569 570 571 0",
      "clock text 2012/02/29 10:20",
      "iso without the high page texts 538 542",
      "quality: 2 item 2",
      "quality, manual rate control: 0 item 2",
      "pre-recording: 1 item 1",
      "time lapse changed: 2 item 2 applied",
      "time lapse the same: 2 item 2",
      "dual streams changed: 1 item 1",
      "power off 0: 1 item 0",
      "power off 2: 0 item 2",
      "flashlight on: 0 item 0",
      "tv type pal: 1 item 1",
      "date stamp changed: 3 item 3 applied",
      "aeb: 1 item 1 applied",
      "flicker: 2 item 2 applied",
      "contrast hard: 1 item 1 applied",
      "sharpness soft: 2 item 2 applied",
      "digital zoom off: 0 item 0 applied",
      "rc mode kept in the item: 0 item 5",
      "usb selection: 2 item 2",
      "second quality: 1 item 1",
      "photo size entry 2: code: 3 item 2 applied",
      "photo size entry 2: status: 2 item 2",
      "exposure night: 1 item 1 applied",
      "iso entry 4, high page: 5 item 4 applied",
      "iso entry 4: 4 item 4 applied",
      "white balance: 4 item 4 applied",
      "effect: 2 item 2 applied",
      "metering spot: 2 item 2 applied",
      "protection: 1 item 1 applied",
      "movie edit: 3 item 3",
      "playlist edit: 1 item 1",
      "time setup kept in the item: 0 item 3",
      "format does nothing: 0 item 0",
      "audio type: 2 item 2 applied",
      "audio freq: 7 item 7 applied",
      "second stream 320x224",
      "manual text 743",
      "time lapse, pre-recording on: notice 752 state 128",
      "time lapse, dual streams on: notice 754 state 128",
      "pre-recording, time lapse on: notice 753 state 128",
      "dual streams, time lapse on: notice 753 state 128",
      "dual streams, pre-recording on and ready 2: notice 752 state 128",
      "dual streams, pre-recording on and ready 1: none state 0 switched",
      "busy recording: notice 755 state 128",
      "same: 99 nothing",
      "recording: new code, request old code, put off",
      "idle: switched",
  };
  // Comparing whole lists also catches a missing or an extra line, not only a wrong value.
  EXPECT_EQ(g_out, want);
}
