// "t gui" on the whole camera under camsim: the test screen in English, Russian, Korean and Chinese
// on the LCD panel, each `screenshot lcd` equal to its golden PNG and its four lines read by tesseract
// from a 3x enlargement; and the command's words refused as a user mistypes them.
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
    ASSERT_TRUE(has(out, "gui: fonts 7, strings 839, bitmap sets 2")) << out;
    std::string shot = dir + "/" + c.name + ".png", want = golden(std::string("lcd_") + c.name + ".png");
    if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp " + shot + " " + want);
    EXPECT_EQ(host_output("/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + shot +
                          "').convert('RGB'); b=Image.open('" + want +
                          "').convert('RGB'); print(a.size, list(a.getdata())==list(b.getdata()))\""),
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
