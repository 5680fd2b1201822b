// The GUI's resource builder: two runs give identical packs; a reader of the packs' own tables
// (gui_packs.py, sharing nothing with the firmware) walks them and refuses damaged copies; tesseract
// reads texts drawn from the font pack and the status row's labels; the bitmaps match their PNG sources;
// and the id check of the layouts stops the build on a missing object, string, bitmap or a string slot
// without room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

const std::string SRC = std::string(SOURCE_DIR) + "/src/gui/res";
const std::string RES = RES_DIR;
const std::string READER = "/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tests/tools/gui_packs.py";
const std::string LATIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string FONTS = LATIN + " /usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const std::string ICONS = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

std::string run(const std::string& cmd, int* status = nullptr) { return host_output(cmd + " 2>&1", status); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// All four steps of the builder into dir.
void build_all(const std::string& dir, const std::string& layouts = SRC + "/layouts.txt") {
  std::string mk = MKRES;
  int st = -1;
  std::string out = run(mk + " fonts " + SRC + "/strings.tsv " + FONTS + " " + dir + "/fonts.bin", &st);
  ASSERT_EQ(st, 0) << out;
  out = run(mk + " strings " + SRC + "/strings.tsv " + dir + "/strings.bin", &st);
  ASSERT_EQ(st, 0) << out;
  out = run(mk + " bitmaps " + SRC + "/bitmaps.txt " + ICONS + " " + LATIN + " " + SRC + "/png " + dir +
                "/bitmaps.bin " + dir + "/palette.bin",
            &st);
  ASSERT_EQ(st, 0) << out;
  out = run(
      mk + " layouts " + layouts + " " + SRC + "/strings.tsv " + SRC + "/bitmaps.txt " + dir + "/l.cpp " + dir + "/l.h",
      &st);
  ASSERT_EQ(st, 0) << out;
}

const char* OUTPUTS[] = {"fonts.bin", "strings.bin", "bitmaps.bin", "palette.bin"};

}   // namespace

TEST(Mkres, TwoRunsGiveMd5EqualPacksAndTheBuildsAreThem) {
  std::string a = scratch_dir("mkres_a"), b = scratch_dir("mkres_b");
  build_all(a);
  build_all(b);
  for (const char* f : OUTPUTS) {
    std::string ma = run("md5sum < " + a + "/" + f), mb = run("md5sum < " + b + "/" + f);
    EXPECT_EQ(ma, mb) << f;
    EXPECT_EQ(ma, run("md5sum < " + RES + "/" + f)) << f;
  }
  EXPECT_EQ(slurp(a + "/l.cpp"), slurp(b + "/l.cpp"));
  EXPECT_EQ(slurp(a + "/l.cpp"), slurp(RES + "/gobj_layouts.cpp"));
}

TEST(Mkres, TheReaderWalksEveryPackAndRefusesDamagedCopies) {
  int st = -1;
  std::string out = run(READER + " check " + RES, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_TRUE(has(out, "fonts 7 pages 22 languages 8 strings 851 bitmap sets 2")) << out;

  // The reader must see damage: each case breaks one field of one pack in a copy.
  struct damage {
    const char* file;
    size_t at;
    std::string bytes;
    const char* why;
  };
  std::string fonts = slurp(RES + "/fonts.bin"), strings = slurp(RES + "/strings.bin");
  std::string bitmaps = slurp(RES + "/bitmaps.bin");
  uint32_t first_bmp = 0;
  for (int i = 0; i < 4; i++) first_bmp |= uint32_t(uint8_t(bitmaps[32 + 16 + i])) << (8 * i);   // entry 1
  const std::vector<damage> cases = {
      {"fonts.bin", 0x3f2 - 24 * 22 + 12, "\xff\xff\xff\x7f", "page data past the file"},
      {"fonts.bin", 0x3f2 + 2, "\xff\xff", "x-offsets fall"},
      {"strings.bin", 32 + 32, "\xff\xff\xff\x00", "language block past the file"},
      {"bitmaps.bin", first_bmp + 2, "\x05\x00", "runs do not give width x height"},
  };
  for (const damage& d : cases) {
    std::string dir = scratch_dir("mkres_bad");
    for (const char* f : OUTPUTS) write_file(dir + "/" + f, slurp(RES + "/" + f));
    std::string b = slurp(dir + "/" + d.file);
    ASSERT_LE(d.at + d.bytes.size(), b.size()) << d.why;
    b.replace(d.at, d.bytes.size(), d.bytes);
    write_file(dir + "/" + d.file, b);
    std::string o = run(READER + " check " + dir, &st);
    EXPECT_NE(st, 0) << d.why << "\n" << o;
    EXPECT_TRUE(has(o, "BAD:")) << d.why << "\n" << o;
  }
}

// Texts drawn straight from the font pack, enlarged three times, read by tesseract in their language.
TEST(Mkres, TesseractReadsTheFontPacksTexts) {
  struct text_case {
    int height, lang, id;
    const char* tess;
    const char* want;
  };
  const text_case cases[] = {
      {48, 0, 37, "eng", "CARD FULL"},       {24, 0, 739, "eng", "NOT ENOUGH SPACE"},
      {48, 3, 37, "rus", "КАРТА ЗАПОЛНЕНА"}, {24, 3, 40, "rus", "НЕТ КАРТЫ"},
      {48, 4, 530, "kor", "설정"},           {48, 1, 37, "chi_sim", "存储卡已满"},
  };
  std::string dir = scratch_dir("mkres_ocr");
  // Every text drawn by one run of the reader and enlarged by one of PIL; tesseract reads each language's
  // texts in one run (its model loaded once), one page each.
  const size_t n = sizeof cases / sizeof cases[0];
  std::string texts, bigs;
  for (size_t k = 0; k < n; k++) {
    const text_case& c = cases[k];
    texts += " " + std::to_string(c.height) + " " + std::to_string(c.lang) + " " + std::to_string(c.id) + " " + dir +
             "/t" + std::to_string(k) + ".png";
    bigs += std::string(k ? "," : "") + "'" + dir + "/t" + std::to_string(k) + "'";
  }
  int st = -1;
  std::string o = run(READER + " text " + RES + texts, &st);
  ASSERT_EQ(st, 0) << o;
  o = run("/usr/bin/python3 -c \"from PIL import Image\nfor t in [" + bigs +
          "]:\n  i=Image.open(t+'.png'); i.resize((i.width*3,i.height*3)).save(t+'big.png')\"");
  ASSERT_EQ(o, "");
  std::vector<std::string> read(n);
  std::vector<bool> done(n, false);
  for (size_t k = 0; k < n; k++) {
    if (done[k]) continue;
    std::vector<size_t> same;
    std::string list;
    for (size_t j = k; j < n; j++)
      if (std::string(cases[j].tess) == cases[k].tess) {
        same.push_back(j);
        list += dir + "/t" + std::to_string(j) + "big.png\n";
      }
    write_file(dir + "/list.txt", list);
    std::string pages =
        host_output("OMP_THREAD_LIMIT=1 tesseract " + dir + "/list.txt - -l " + cases[k].tess + " --psm 7 2>/dev/null");
    std::istringstream in(pages);
    for (size_t j : same) {
      std::getline(in, read[j], '\f');
      done[j] = true;
    }
  }
  for (size_t k = 0; k < n; k++) {
    const text_case& c = cases[k];
    std::string squeezed;
    for (char ch : read[k])
      if (ch != ' ' && ch != '\n' && ch != '\f') squeezed += ch;
    std::string want;
    for (const char* p = c.want; *p; p++)
      if (*p != ' ') want += *p;
    EXPECT_EQ(squeezed, want) << c.tess << " " << c.id << ": " << read[k];
  }
}

// Every bitmap from a PNG of ours shows its source: each opaque pixel within the palette's step of its
// colour, each transparent one the key.
TEST(Mkres, BitmapsShowTheirPngSources) {
  std::string dir = scratch_dir("mkres_png");
  for (int set = 0; set < 2; set++) {
    std::string out = dir + "/b.png", src = SRC + "/png/" + (set ? "logo_lcd.png" : "logo_tv.png");
    int st = -1;
    std::string o = run(READER + " bitmap " + RES + " " + std::to_string(set) + " 552 " + out, &st);
    ASSERT_EQ(st, 0) << o;
    std::string py =
        "from PIL import Image\n"
        "a=Image.open('" +
        out + "'); s=Image.open('" + src +
        "').convert('RGBA')\n"
        "assert a.size==s.size,(a.size,s.size)\n"
        "pal=a.getpalette(); bad=0\n"
        "for y in range(s.height):\n"
        "  for x in range(s.width):\n"
        "    i=a.getpixel((x,y)); r,g,b,al=s.getpixel((x,y))\n"
        "    if al<128: bad+=i!=255; continue\n"
        "    pr,pg,pb=pal[3*i:3*i+3]\n"
        "    bad+=max(abs(pr-r),abs(pg-g),abs(pb-b))>26\n"
        "print('bad',bad)\n";
    write_file(dir + "/j.py", py);
    o = run("/usr/bin/python3 " + dir + "/j.py", &st);
    EXPECT_EQ(o, "bad 0\n") << set;
  }
}

// The status row's word labels: tesseract reads each one's word (the TV set's bodies, black on white,
// twice their size); a word wider than its label at the smallest size stops the build at its line.
TEST(Mkres, TheStatusLabelsReadAsTheirWordsAndOneTooWideStopsTheBuild) {
  std::string dir = scratch_dir("mkres_labels");
  for (auto [index, word] :
       std::vector<std::pair<int, std::string>>{{15, "1080P"}, {2, "720P"}, {36, "QVGA"}, {65, "60P"}, {34, "30P"}}) {
    std::string png = dir + "/l.png", big = dir + "/big.png";
    int st = -1;
    std::string o = run(READER + " bitmap " + RES + " 0 " + std::to_string(index) + " " + png, &st);
    ASSERT_EQ(st, 0) << o;
    run("/usr/bin/python3 -c \"from PIL import Image; i=Image.open('" + png +
        "'); w=Image.new('L',(i.width+32,i.height+32),255); w.paste(i.point(lambda v: 0 if v==2 else 255,'L'),(16,16)); "
        "w.resize((w.width*2,w.height*2),Image.LANCZOS).save('" +
        big + "')\"");
    std::string read = run("OMP_THREAD_LIMIT=1 tesseract " + big + " - --psm 7 2>/dev/null");
    read.erase(std::remove_if(read.begin(), read.end(), [](char c) { return c == ' ' || c == '\n' || c == '\f'; }),
               read.end());
    EXPECT_EQ(read, word) << index;
  }
  write_file(dir + "/bitmaps.txt", "7 label WIDERTHANTHIS 24x16 12x10 white\n");
  int st = -1;
  std::string o = run(std::string(MKRES) + " bitmaps " + dir + "/bitmaps.txt " + ICONS + " " + LATIN + " " + SRC +
                          "/png " + dir + "/b.bin " + dir + "/p.bin",
                      &st);
  EXPECT_NE(st, 0);
  EXPECT_TRUE(has(o, dir + "/bitmaps.txt:1: label \"WIDERTHANTHIS\" does not fit 24x16")) << o;
}

TEST(Mkres, TheIdCheckStopsTheBuild) {
  struct id_case {
    const char* line;
    const char* says;
  };
  const id_case cases[] = {
      {"need object 17 text", "object 17 is missing or of another kind"},
      {"need object 500 bitmap", "object 500 is missing or of another kind"},
      {"need bitmap 600", "bitmap 600 is missing"},
      {"need string 651 room=60", "string 651 holds 24 characters in language 0, room for 60 wanted"},
      {"obj 17 bitmap content=333 tv=0,0,8,8", "bitmap 333 is not in"},
      {"obj 17 text content=900 tv=0,0,8,8", "string 900 out of range"},
  };
  for (const id_case& c : cases) {
    std::string dir = scratch_dir("mkres_ids");
    write_file(dir + "/layouts.txt", slurp(SRC + "/layouts.txt") + c.line + "\n");
    int st = -1;
    std::string o = run(std::string(MKRES) + " layouts " + dir + "/layouts.txt " + SRC + "/strings.tsv " + SRC +
                            "/bitmaps.txt " + dir + "/l.cpp " + dir + "/l.h",
                        &st);
    EXPECT_NE(st, 0) << c.line;
    EXPECT_TRUE(has(o, c.says)) << c.line << "\n" << o;
    EXPECT_FALSE(std::ifstream(dir + "/l.cpp").good()) << c.line;
  }
}

// The mode menu's pictures as the ROM file system gets them: djpeg decodes each to 320 x 240, the
// grid's lit cell is the page's (yellow among the grey ones), and tesseract reads the nine captions
// (the pictures' middle bands stacked into one image: one run).
TEST(Mkres, TheModeMenuPicturesShowTheirCaptionAndTheirPlaceInTheGrid) {
  std::string dir = scratch_dir("mkres_mode");
  std::string py =
      "from PIL import Image\n"
      "import subprocess\n"
      "bands = []\n"
      "for page in range(9):\n"
      "    ppm = '" +
      dir +
      "/p%d.ppm' % page\n"
      "    subprocess.run(['djpeg', '-pnm', '-outfile', ppm, '" +
      RES +
      "/mode_menu0%d.jpg' % page], check=True)\n"
      "    im = Image.open(ppm).convert('RGB')\n"
      "    lit = [k for k in range(9) if (lambda p: p[0] > 200 and p[2] < 100)(\n"
      "        im.getpixel((12 + 21 * (k % 3) + 9, 12 + 15 * (k // 3) + 6)))]\n"
      "    print(page, im.size, lit)\n"
      "    bands.append(im.crop((0, 90, 320, 150)))\n"
      "out = Image.new('RGB', (320, 60 * 9))\n"
      "for k, b in enumerate(bands):\n"
      "    out.paste(b, (0, 60 * k))\n"
      "out.save('" +
      dir + "/bands.png')\n";
  write_file(dir + "/check.py", py);
  std::string expected;
  for (int page = 0; page < 9; page++)
    expected += std::to_string(page) + " (320, 240) [" + std::to_string(page) + "]\n";
  EXPECT_EQ(run("/usr/bin/python3 " + dir + "/check.py"), expected);
  EXPECT_EQ(run("OMP_THREAD_LIMIT=1 tesseract " + dir + "/bands.png - --psm 6 2>/dev/null | sed '/^ *$/d'"),
            "VIDEO\nPHOTO\nVOICE RECORD\nPLAY MOVIES\nPLAY PHOTOS\nPLAY VOICE\nMUSIC\nAV IN RECORD\nENGINEERING\n");
}
