// "t gui" on the whole camera under camsim: the test screen in English, Russian, Korean and Chinese
// on the LCD panel, each `screenshot lcd` equal to its golden PNG and its four lines read by tesseract
// from a 3x enlargement; the panel rotated 90, 180 and 270 degrees and the TV layout scaled onto it,
// and the TV layout on the TV output, each equal to its golden and judged against the upright panel
// by PIL or read by tesseract; and the command's words refused as a user mistypes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gui_ocr.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::string golden(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/src/gui/golden/" + name; }

// Boots the camera, types the lines, takes the panel's screenshot NAME.png at 9 s.
std::string run(const std::string& dir, const std::string& typed, const std::string& name) {
  std::ofstream(dir + "/typed.txt") << typed;
  std::ofstream(dir + "/events.txt") << "9 screenshot lcd " << name << "\n";
  return host_shell(std::string(CAMSIM_PATH) + " --board " + dir + "/board --for 10 --console " + dir +
                    "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir + " </dev/null");
}

// Tesseract's reading of the four demo lines (panel rows 8 + 28 k, 26 high, columns 10-309): bright
// pixels (the text bodies) black on white, each line a picture of its own, one run.
std::string ocr_lines(const std::string& png, const std::string& lang, const std::string& dir) {
  std::string py =
      "from PIL import Image\n"
      "i=Image.open('" +
      png +
      "').convert('L').point(lambda v: 0 if v > 100 else 255)\n"
      "names=[]\n"
      "for k in range(4):\n"
      "  c=i.crop((10,8+28*k,310,34+28*k)); b=Image.new('L',(c.width+16,c.height+16),255)\n"
      "  b.paste(c,(8,8))\n" +
      gui_ocr_save_line(dir) + gui_ocr_list(dir);
  std::string out = gui_ocr_lines(dir, py, lang, '|');
  if (!out.empty() && out.back() == '|') out.pop_back();
  return out;
}

// The screenshot equals its golden (CAM_UPDATE_GOLDEN=1 writes the golden instead): "(w, h) True".
std::string against_golden(const std::string& shot, const std::string& name) {
  std::string want = golden(name);
  if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp " + shot + " " + want);
  return host_output(
      "/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + shot + "').convert('RGB'); b=Image.open('" +
      want + "').convert('RGB'); print(a.size, (a.mode==b.mode and a.size==b.size and a.tobytes()==b.tobytes()))\"");
}

std::string demo_shows() {
  std::string typed;
  for (int id : {500, 501, 502, 503, 504, 506}) typed += "t gui show " + std::to_string(id) + "\n";
  return typed;
}

}   // namespace

TEST(GuiCamsim, TheTestScreenInFourLanguagesMatchesItsGoldenAndReads) {
  struct lang_case {
    const char* name;
    int language;
    const char* tess;
    const char* lines;
  };
  const lang_case cases[] = {
      {"en", 0, "eng", "REC|CARDFULL|NOCARD|SETUP"},
      {"ru", 3, "rus", "ЗАПИСЬ|КАРТАЗАПОЛНЕНА|НЕТКАРТЫ|НАСТРОЙКИ"},
      {"ko", 4, "kor", "녹화|카드가득참|카드없음|설정"},
      {"zh", 1, "chi_sim", "录像|存储卡已满|无存储卡|设置"},
  };
  for (const lang_case& c : cases) {
    std::string dir = scratch_dir("gui_camsim");
    std::string typed = "t gui start\nt gui language " + std::to_string(c.language) + "\n";
    for (int id : {500, 501, 502, 503, 504, 506}) typed += "t gui show " + std::to_string(id) + "\n";
    typed += "t gui update\n";
    std::string out = run(dir, typed, c.name);
    ASSERT_TRUE(has(out, "gui: fonts 7, strings 851, bitmap sets 2")) << out;
    std::string shot = dir + "/" + c.name + ".png", want = golden(std::string("lcd_") + c.name + ".png");
    if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp " + shot + " " + want);
    EXPECT_EQ(
        host_output(
            "/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + shot + "').convert('RGB'); b=Image.open('" +
            want +
            "').convert('RGB'); print(a.size, (a.mode==b.mode and a.size==b.size and a.tobytes()==b.tobytes()))\""),
        "(320, 240) True\n")
        << c.name;
    EXPECT_EQ(ocr_lines(shot, c.tess, dir), c.lines) << c.name;
  }
}

TEST(GuiCamsim, MistypedWordsAreRefusedWithTheUsage) {
  std::string dir = scratch_dir("gui_camsim");
  std::string out = run(dir,
                        "t gui\nt gui show\nt gui show 507\nt gui show x1\nt gui colour 500 1 256\n"
                        "t gui layer 3 maybe\nt gui start floppy\nt gui width 37 13\n",
                        "none");
  size_t usages = 0;
  for (size_t at = out.find("Usage: t gui start"); at != std::string::npos; at = out.find("Usage: t gui start", at + 1))
    usages++;
  EXPECT_EQ(usages, 7u) << out;
  EXPECT_TRUE(has(out, "gui: width -1")) << out;
}

// One boot, four pictures five simulated seconds apart (the console sleeps between them): the panel
// rotated 180, 90 (position mode 7) and 270 (mode 3), then upright with the TV layout scaled onto it.
// The pictures start once the camera has settled (the first prompt comes some seconds after
// power-on, the application probes its drives), each taken half-way through its five seconds.
TEST(GuiCamsim, RotatedPanelsAndTheTvLayoutThroughTheScalerMatchTheirGoldens) {
  std::string dir = scratch_dir("gui_camsim");
  std::string typed = "sleep 8\nt gui start\n" + demo_shows() +
                      "t gui rotate 180\nt gui update\nsleep 5\n"
                      "t gui rotate 90 7\nt gui update\nsleep 5\n"
                      "t gui rotate 270 3\nt gui update\nsleep 5\n"
                      "t gui rotate 0\nt gui layout 0\nt gui update\nsleep 5\n";
  std::ofstream(dir + "/typed.txt") << typed;
  std::ofstream(dir + "/events.txt") << "13.5 screenshot lcd r180\n18.5 screenshot lcd r90\n24 screenshot lcd r270\n"
                                        "29 screenshot lcd scaled\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + dir + "/board --for 30 --console " + dir +
                               "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir + " </dev/null");
  ASSERT_TRUE(has(out, "gui: fonts 7, strings 851, bitmap sets 2")) << out;
  for (const char* name : {"r180", "r90", "r270", "scaled"})
    EXPECT_EQ(against_golden(dir + "/" + name + ".png", std::string("lcd_") + name + ".png"), "(320, 240) True\n")
        << name;
  // Turned back, each rotation is the upright panel: 180 exactly; 90 (clockwise on the screen, the
  // layout's top on the right) and 270, squeezed to 240 x 320 and stretched back, in all but a few
  // pixels at the glyphs' edges (97 %; turned the other way, 94 %).
  std::string upright = golden("lcd_en.png");
  std::string py =
      "from PIL import Image\n"
      "u=Image.open('" +
      upright +
      "').convert('RGB')\n"
      "def same(n,t):\n"
      "  i=Image.open('" +
      dir +
      "/'+n+'.png').convert('RGB').transpose(t)\n"
      "  if i.size!=u.size: i=i.resize(u.size,Image.NEAREST)\n"
      "  a=list(i.getdata()); b=list(u.getdata())\n"
      "  return sum(x==y for x,y in zip(a,b))*1000//len(a)\n"
      "print(same('r180',Image.ROTATE_180), same('r90',Image.ROTATE_90)>=970, "
      "same('r270',Image.ROTATE_270)>=970)\n";
  std::ofstream(dir + "/turn.py") << py;
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/turn.py"), "1000 True True\n");
  // The TV layout at half size on the panel reads as the panel's own.
  EXPECT_EQ(ocr_lines(dir + "/scaled.png", "eng", dir), "REC|CARDFULL|NOCARD|SETUP");
}

// The TV layout (640 x 480) on the 480p TV output, scaled to its 720 x 480 OSD.
TEST(GuiCamsim, TheTvLayoutOnTheTvMatchesItsGoldenAndReads) {
  std::string dir = scratch_dir("gui_camsim");
  std::ofstream(dir + "/typed.txt") << "t gui start rom tv\n" + demo_shows() + "t gui update\n";
  std::ofstream(dir + "/events.txt") << "9 screenshot tv tv\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + dir + "/board --for 10 --console " + dir +
                               "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir + " </dev/null");
  EXPECT_EQ(against_golden(dir + "/tv.png", "tv_en.png"), "(720, 483) True\n");
  std::string lines =
      gui_ocr_lines(dir,
                    "from PIL import Image\n"
                    "i=Image.open('" +
                        dir +
                        "/tv.png').convert('L').point(lambda v: 0 if v > 100 else 255)\n"
                        "names=[]\n"
                        "for k in range(4):\n"
                        "  c=i.crop((18,15+56*k,702,71+56*k)); b=Image.new('L',(c.width+16,c.height+16),255)\n"
                        "  b.paste(c,(8,8))\n  b=b.resize((b.width//3,b.height//3))\n" +
                        gui_ocr_save_line(dir) + gui_ocr_list(dir),
                    "eng", '|');
  EXPECT_EQ(lines, "REC|CARDFULL|NOCARD|SETUP");
}

// The build's card copy of the packs, put on a card by mtools as the user copies it, draws the texts
// and the frame as the ROM's packs do; the logo, a bitmap of sub-kind 4, is always the ROM pack's and
// stays undrawn while only the card's packs are loaded.
TEST(GuiCamsim, TheCardCopyOfThePacksDrawsThePanelAsTheRomDoes) {
  std::string dir = scratch_dir("gui_camsim");
  std::string img = dir + "/board/sdcard.img";
  ASSERT_EQ(host_output("mkdir -p " + dir + "/board && truncate -s 64M " + img + " && mkfs.fat -F 32 " + img +
                        " >/dev/null && mcopy -s -i " + img + " " GUI_CARD_DIR " ::/resource && mdir -b -i " + img +
                        " ::/resource | sort"),
            "::/resource/bitmaps.bin\n::/resource/fonts.bin\n::/resource/palette.bin\n::/resource/strings.bin\n");
  std::string out = run(dir, "t gui start card\n" + demo_shows() + "t gui update\n", "card");
  ASSERT_TRUE(has(out, "gui: fonts 7, strings 851, bitmap sets 2")) << out;
  std::ofstream(dir + "/cmp.py")
      << "from PIL import Image\n"
         "a=Image.open('" +
             dir +
             "/card.png').convert('RGB')\n"
             "b=Image.open('" +
             golden("lcd_en.png") +
             "').convert('RGB')\n"
             "logo=lambda x,y: 10<=x<58 and 122<=y<146\n"
             "d=[(i%320,i//320) for i,(p,q) in enumerate(zip(a.getdata(),b.getdata())) if p!=q]\n"
             "print(a.size, len(d)>0 and all(logo(x,y) for x,y in d), "
             "all(a.getpixel((x,y))==a.getpixel((60,130)) for x in range(10,58) "
             "for y in range(122,146)))\n";
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/cmp.py"), "(320, 240) True True\n");
}
