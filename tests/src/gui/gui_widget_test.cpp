// The widget toolkit through the graphics service on the panel's layout: every method's effect on
// its object in both layouts (the objects hold the state), the text slots' strings, the unsupported
// slots, a record whose initialisation failed, and the plain window's header.
#include <gtest/gtest.h>

#include <string>

#include "gui_fixture.h"
#include "src/gui/gobj_layer.h"
#include "src/gui/gobj_res.h"
#include "src/gui/widgets/gui_widget.h"
#include "src/mw/mw_api.h"

namespace {

// Drives widget and window records through the function slots their init calls fill in, passing
// each record back to its own slot as the first argument. The widget test does its work inside the
// callback given to gui_run_camera and only copies results into locals there; the expectations run
// after that call returns. Order matters in the callback, because later steps overwrite the same
// string, colour and flags that earlier ones set. The window test needs no graphics and calls its
// slots directly.
int english() { return 0; }

// One snapshot per put. All five puts write the same string slot, so the text must be copied out
// before the next one replaces it.
struct seen {
  std::u16string text;
  uint32_t content = 0;
};

}   // namespace

TEST(GuiWidget, MethodsDriveTheirObjectInEveryLayoutAndTheTextSlotsWriteTheirString) {
  constexpr uint32_t TEXT = 503, STRING = 530, LOGO = 504, OTHER = 500;
  std::vector<seen> puts;
  uint16_t colour[2] = {}, spilled = 0, x[2] = {}, y[2] = {}, w[2] = {}, h[2] = {};
  uint32_t logo_content[2] = {}, pic_content = 0;
  // Each of these starts at a value other than the one expected below, so a step that never ran
  // cannot pass by accident.
  int shown = -1, hidden = -1, ex_bitmap = 0, base_string = 0, pic_text = 0, bad_init = 0, bad_show = 0, bad_shown = -1,
      blank_show = 0, nop = -1, bad_nop = 0, params0 = 0;
  ASSERT_TRUE(gui_run_camera(
      [&] {
        gui_start_graphics(1);
        gui_widget_ex t;
        const uint32_t params[6] = {1, 2, 3, 4, 5, 6};
        // Returning here leaves puts empty, so the size assertion after the run fails first.
        if (gui_widget_ex_init(&t, TEXT, STRING, params, english) != 0) return;
        params0 = int(t.base.params[5]);
        auto record = [&] { puts.push_back({gobj_string(STRING), gobj_object(1, TEXT)->content}); };
        QMP_gobj_cmd010(TEXT, 497);   // another string first: the put binds the widget's own
        // The width is a minimum, not a limit: 7 is padded to "07", while 123 and -5 are written
        // whole.
        t.put_2digits(&t, 7), record();
        t.put_2digits(&t, 123), record();
        t.put_2digits(&t, -5), record();
        t.put_4digits(&t, 2012), record();
        t.put_char(&t, 'Z'), record();
        t.base.set_colour(&t.base, 0x0f, 0x10);
        colour[0] = gobj_object(0, TEXT)->colour, colour[1] = gobj_object(1, TEXT)->colour;
        // The first value fills the high byte of a 16-bit colour, so its ninth bit is lost: 0x1ff
        // and 0x10 give 0xff10.
        t.base.set_colour(&t.base, 0x1ff, 0x10);
        spilled = gobj_object(1, TEXT)->colour;
        const uint16_t px = 11, py = 22, pw = 120, ph = 30;
        t.base.set_pos(&t.base, &px, &py);
        t.base.set_size(&t.base, &pw, &ph);
        for (int l = 0; l < 2; l++) {
          const gobj_t* o = gobj_object(l, TEXT);
          x[l] = o->x, y[l] = o->y, w[l] = o->w, h[l] = o->h;
        }
        t.base.show(&t.base);
        shown = (gobj_object(1, TEXT)->flags & gobj_shown_mark(0)) != 0;
        t.base.hide(&t.base);
        hidden = (gobj_object(1, TEXT)->flags & gobj_shown_mark(0)) != 0;
        ex_bitmap = t.base.set_bitmap(&t.base, 3);

        gui_widget logo;
        gui_widget_init(&logo, LOGO, nullptr);
        logo.set_bitmap(&logo, 7);
        logo_content[0] = gobj_object(0, LOGO)->content, logo_content[1] = gobj_object(1, LOGO)->content;
        base_string = logo.set_string(&logo, u"x");
        gui_widget pic;
        gui_widget_pic_init(&pic, TEXT, nullptr);
        pic_text = pic.set_text(&pic, 37);
        // pic shares the object of t, whose last bound string was 530; a refused set_text must
        // leave that and not 37.
        pic_content = gobj_object(1, TEXT)->content;

        gui_widget_ex bad;
        bad_init = gui_widget_ex_init(&bad, OTHER, 497, nullptr, nullptr);
        gui_widget blank{};
        blank.show = logo.show;   // a record never initialised, with a slot copied in
        // A real object is named so that a show wrongly let through would set its shown mark.
        blank.object = OTHER;
        bad_show = blank.show(&blank);
        bad_shown = (gobj_object(1, OTHER)->flags & gobj_shown_mark(0)) != 0;
        // The slot judges the record passed in, not the one it was read from, so it fails although
        // logo is valid.
        blank_show = logo.show(&blank);
        nop = gui_widget_nop(&logo);
        bad_nop = gui_widget_nop(&blank);
      },
      true));
  // Must stop the test here, since the loop below indexes five entries.
  ASSERT_EQ(puts.size(), 5u);
  const char16_t* want[5] = {u"07", u"123", u"-5", u"2012", u"Z"};
  for (int k = 0; k < 5; k++) {
    EXPECT_EQ(puts[k].text, want[k]) << k;
    EXPECT_EQ(puts[k].content, STRING) << "the widget's string bound";
  }
  EXPECT_EQ(params0, 6);
  EXPECT_EQ(colour[0], 0x0f10);
  EXPECT_EQ(colour[1], 0x0f10);
  EXPECT_EQ(spilled, 0xff10);
  for (int l = 0; l < 2; l++) {
    EXPECT_EQ(x[l], 11) << l;
    EXPECT_EQ(y[l], 22) << l;
    EXPECT_EQ(w[l], 120) << l;
    EXPECT_EQ(h[l], 30) << l;
  }
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(ex_bitmap, -1) << "a text widget has no bitmap";
  EXPECT_EQ(logo_content[0], 7u);
  EXPECT_EQ(logo_content[1], 7u);
  EXPECT_EQ(base_string, -1);
  EXPECT_EQ(pic_text, -1) << "a picture widget has no text";
  EXPECT_EQ(pic_content, STRING);
  EXPECT_EQ(bad_init, -1) << "no language getter";
  EXPECT_EQ(bad_show, -1);
  EXPECT_EQ(blank_show, -1);
  EXPECT_EQ(bad_shown, 0) << "nothing shown";
  EXPECT_EQ(nop, 0);
  EXPECT_EQ(bad_nop, -1);
}

TEST(GuiWidget, ThePlainWindowsHeader) {
  gui_window win;
  EXPECT_EQ(gui_window_init(&win, 1, 0), -1) << "no owner";
  EXPECT_EQ(gui_window_init(nullptr, 1, 9), -1);
  // The -1 does not mean an untouched record: style, owner, the valid flag and the slots are all
  // filled in, and the checks below rely on them.
  EXPECT_EQ(gui_window_init(&win, 2, 0x55), -1) << "the plain window creates nothing";
  EXPECT_EQ(win.style, 2u);
  EXPECT_EQ(win.owner, 0x55u);
  EXPECT_EQ(win.get_flags(&win), int(GUI_VALID));
  EXPECT_EQ(win.open(&win, 0), 0);
  EXPECT_EQ(win.get_flags(&win), int(GUI_VALID | GUI_ACTIVE));
  EXPECT_EQ(win.close(&win, 0), 0);
  EXPECT_EQ(win.get_flags(&win), int(GUI_VALID));
  EXPECT_EQ(win.modify_flags(&win, GUI_VALID, 0x8), 0);
  EXPECT_EQ(win.get_flags(&win), int(GUI_VALID | 0x8));
  EXPECT_EQ(win.handle_event(&win, 0xfffe0011), 0);
  gui_window blank{};
  // Installs the slots without an init, so the flags stay 0: open and get_flags refuse, while
  // handle_event rejects only a null window.
  gui_window_plain_slots(&blank);
  EXPECT_EQ(blank.open(&blank, 0), -1) << "not valid";
  EXPECT_EQ(blank.get_flags(&blank), -1);
  EXPECT_EQ(blank.handle_event(&blank, 0), 0) << "the plain window answers any record";
  EXPECT_EQ(blank.handle_event(nullptr, 0), -1);
}
