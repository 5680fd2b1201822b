// "t gui editor date" on the whole camera under camsim, started at 31 January 2013 10:20: the panel
// keys of the event script step the year down, move to the month and step it up, which gives 29
// February 2012 in both widgets (the screenshot equals its golden, tesseract reads each field); OK
// through day, hour and minute confirms, the owner sets the clock, and `date` and a file written next
// (read by mdir) carry the new date.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "gui_ocr.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::string golden(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/src/gui/golden/" + name; }

// The panel's keys: 2 left (the editor's decrement), 3 right (increment), 17 the ladder's top key, the OK.
constexpr const char* EVENTS =
    "8 key 2 200\n"
    "8.5 key 17 200\n"
    "9 key 3 200\n"
    "9.6 screenshot lcd leap\n"
    "10 key 17 200\n"
    "10.5 key 17 200\n"
    "11 key 17 200\n"
    "11.5 key 17 200\n";

}   // namespace

TEST(GuiEditorCamsim, TheDateEditorTakesThePanelKeysShowsTheLeapDayAndSetsTheClock) {
  std::string dir = scratch_dir("gui_editor_camsim"), board = dir + "/board", card = board + "/sdcard.img";
  ASSERT_EQ(host_output("mkdir -p " + board + " && truncate -s 64M " + card + " && mkfs.fat -F 32 " + card +
                        " >/dev/null; echo $?"),
            "0\n");
  std::ofstream(dir + "/typed.txt") << "t gui start\nt gui editor date\nsleep 10\ndate\ntouch d:\\dated.txt\n";
  std::ofstream(dir + "/events.txt") << EVENTS;
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + board +
                               " --rtc 2013-01-31T10:20:00 --for 16 --console " + dir + "/typed.txt --events " + dir +
                               "/events.txt --screenshot-dir " + dir + " </dev/null | tr -d '\\000'");
  EXPECT_TRUE(has(out, "Feb 29 10:20")) << out;
  EXPECT_TRUE(has(out, "2012")) << out;

  std::string shot = dir + "/leap.png", want = golden("editor_leap.png");
  if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp " + shot + " " + want);
  EXPECT_EQ(host_output("/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + shot +
                        "').convert('RGB'); b=Image.open('" + want +
                        "').convert('RGB'); print(a.size, list(a.getdata())==list(b.getdata()))\""),
            "(320, 240) True\n");

  // Each field on its own: white bodies, and the highlighted month's black body on its green edge (the
  // black edges of the white separator beside it are left out: they lie next to white).
  std::string py =
      "from PIL import Image, ImageChops, ImageFilter\n"
      "i=Image.open('" +
      shot +
      "').convert('L')\n"
      "near_white=i.filter(ImageFilter.MaxFilter(5))\n"
      "names=[]\n"
      "for k,(x0,x1,dark) in enumerate([(38,94,0),(101,129,1),(136,167,0)]):\n"
      "  c=i.crop((x0,126,x1,158)); n=near_white.crop((x0,126,x1,158))\n"
      "  c=Image.eval(c,lambda v: 0 if v > 200 else 255) if not dark else "
      "ImageChops.lighter(Image.eval(c,lambda v: 0 if v < 40 else 255),Image.eval(n,lambda v: 255 if v > 200 else 0))\n"
      "  b=Image.new('L',(c.width+16,c.height+16),255); b.paste(c,(8,8))\n" +
      gui_ocr_save_line(dir) + gui_ocr_list(dir);
  EXPECT_EQ(gui_ocr_lines(dir, py, "eng", '|'), "2012|02|29");

  // The file written after the confirmation is dated by the clock the owner set.
  EXPECT_TRUE(has(host_output("mdir -i " + card + " :: 2>&1"), "2012-02-29")) << host_output("mdir -i " + card + " ::");
}
