// "t gui editor date" and "t gui menu" on the whole camera under camsim. The date editor, started at 31 January 2013
// 10:20: the panel keys of the event script step the year down, move to the month and step it up, which gives 29
// February 2012 in both widgets (the screenshot equals its golden, tesseract reads each field); OK
// through day, hour and minute confirms, the owner sets the clock, and `date` and a file written next
// (read by mdir) carry the new date. A menu page of nine entries on the TV layout in Russian: its first
// page equals its golden, the panel keys move the cursor, enter a range row, step it and commit it,
// page on to the second page; tesseract reads both pages' captions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gui_ocr.h"
#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

// The screenshot equals its golden (CAM_UPDATE_GOLDEN=1 writes the golden instead): "(w, h) True".
std::string against_golden(const std::string& shot, const std::string& name) {
  std::string want = std::string(SOURCE_DIR) + "/tests/src/gui/golden/" + name;
  if (getenv("CAM_UPDATE_GOLDEN")) host_output("cp " + shot + " " + want);
  return host_output(
      "/usr/bin/python3 -c \"from PIL import Image; a=Image.open('" + shot + "').convert('RGB'); b=Image.open('" +
      want + "').convert('RGB'); print(a.size, (a.mode==b.mode and a.size==b.size and a.tobytes()==b.tobytes()))\"");
}

// Tesseract's two models read the same shapes as Latin or Cyrillic letters (T and Т, B and В, P and Р,
// ...), Й as И, and now and then a capital as its small letter: each folded to one capital, so that a
// line mixing the two scripts compares.
std::string fold_lookalikes(const std::string& s) {
  static const std::pair<char32_t, char32_t> SAME[] = {
      {U'А', U'A'}, {U'В', U'B'}, {U'Е', U'E'}, {U'К', U'K'}, {U'М', U'M'}, {U'Н', U'H'}, {U'О', U'O'},
      {U'Р', U'P'}, {U'С', U'C'}, {U'Т', U'T'}, {U'Х', U'X'}, {U'Й', U'И'}, {U'Ё', U'E'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t u = n == 1 ? c : c & (0x3f >> (n - 1));
    for (int k = 1; k < n && i + size_t(k) < s.size(); k++)
      u = u << 6 | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3f);
    i += size_t(n);
    if (u >= U'a' && u <= U'z') u -= 0x20;
    if (u >= U'а' && u <= U'я') u -= 0x20;
    if (u == U'ё') u = U'Ё';
    for (const auto& [from, to] : SAME)
      if (u == from) u = to;
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xc0 | u >> 6), out += char(0x80 | (u & 0x3f));
    } else if (u < 0x10000) {
      out += char(0xe0 | u >> 12), out += char(0x80 | (u >> 6 & 0x3f)), out += char(0x80 | (u & 0x3f));
    } else {
      out += char(0xf0 | u >> 18), out += char(0x80 | (u >> 12 & 0x3f)), out += char(0x80 | (u >> 6 & 0x3f)),
          out += char(0x80 | (u & 0x3f));
    }
  }
  return out;
}

// The panel's keys: 2 left (the editor's decrement), 3 right (increment), 17 the ladder's top key, the OK;
// timed from the echo of the command that opens the editor.
constexpr const char* EVENTS =
    "after t gui editor date\n"
    "3.37 key 2 200\n"
    "3.87 key 17 200\n"
    "4.37 key 3 200\n"
    "4.97 screenshot lcd leap\n"
    "5.37 key 17 200\n"
    "5.87 key 17 200\n"
    "6.37 key 17 200\n"
    "6.87 key 17 200\n";

}   // namespace

TEST(GuiEditorCamsim, TheDateEditorTakesThePanelKeysShowsTheLeapDayAndSetsTheClock) {
  std::string dir = scratch_dir("gui_editor_camsim"), board = dir + "/board", card = board + "/sdcard.img";
  ASSERT_EQ(host_output("mkdir -p " + board + " && truncate -s 64M " + card + " && mkfs.fat -F 32 " + card +
                        " >/dev/null; echo $?"),
            "0\n");
  std::ofstream(dir + "/typed.txt") << "t gui start\nt gui editor date\nsleep 10\ndate\ntouch d:\\dated.txt\n";
  std::ofstream(dir + "/events.txt") << EVENTS;
  std::string out =
      host_shell(std::string(CAMSIM_PATH) + " --board " + board + " --rtc 2013-01-31T10:20:00 --console " + dir +
                 "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir + " </dev/null | tr -d '\\000'");
  EXPECT_TRUE(has(out, "Feb 29 10:20")) << out;
  EXPECT_TRUE(has(out, "2012")) << out;

  std::string shot = dir + "/leap.png";
  EXPECT_EQ(against_golden(shot, "editor_leap.png"), "(320, 240) True\n");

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

namespace {

// The Levenshtein distance between two UTF-8 texts, by code points.
size_t edit_distance(const std::string& a, const std::string& b) {
  auto points = [](const std::string& s) {
    std::vector<std::string> p;
    for (size_t i = 0; i < s.size();) {
      size_t n = 1;
      while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xc0) == 0x80) n++;
      p.push_back(s.substr(i, n));
      i += n;
    }
    return p;
  };
  std::vector<std::string> x = points(a), y = points(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); j++) row[j] = j;
  for (size_t i = 1; i <= x.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); j++) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

// Text lines of screenshots read by tesseract, one run of the language's model for them all (its
// model loaded once): each crop's 'rows' lines (x0..x1, y0 + pitch k, h high), bright text black on
// white, read joined by '|'; a line tesseract finds nothing in is left out.
// 'scale' enlarges the lines (the Chinese and Japanese models read the panel's glyphs best at 2,
// smoothed).
struct ocr_crop {
  std::string shot;
  int x0, x1, y0, h, pitch, rows, scale = 3;
};
std::vector<std::string> ocr_crops(const std::string& dir, const std::string& lang,
                                   const std::vector<ocr_crop>& crops) {
  auto n = [](int v) { return std::to_string(v); };
  std::string py =
      "from PIL import Image\n"
      "names=[]\n"
      "def rows(shot, x0, x1, y0, h, pitch, count, scale):\n"
      "  i=Image.open(shot).convert('L').point(lambda v: 0 if v > 100 else 255)\n"
      "  for k in range(count):\n"
      "    c=i.crop((x0,y0+pitch*k,x1,y0+h+pitch*k)); b=Image.new('L',(c.width+16,c.height+16),255)\n"
      "    b.paste(c,(8,8))\n"
      "    b=b.resize((b.width*scale,b.height*scale),Image.NEAREST if scale == 3 else Image.BICUBIC)\n"
      "    names.append('" +
      dir + "/l%d.png'%len(names)); b.save(names[-1])\n";
  for (const ocr_crop& c : crops)
    py += "rows('" + c.shot + "'," + n(c.x0) + "," + n(c.x1) + "," + n(c.y0) + "," + n(c.h) + "," + n(c.pitch) + "," +
          n(c.rows) + "," + n(c.scale) + ")\n";
  py += gui_ocr_list(dir);
  std::ofstream(dir + "/ocr.py") << py;
  host_output("/usr/bin/python3 " + dir + "/ocr.py");
  std::istringstream pages(
      host_output("OMP_THREAD_LIMIT=1 tesseract " + dir + "/list.txt - -l " + lang + " --psm 7 2>/dev/null"));
  std::vector<std::string> read;
  for (const ocr_crop& c : crops) {
    // The crop's pages, each ended by '|', runs of '|' (a bar tesseract read among them) taken as one.
    std::string lines;
    for (int k = 0; k < c.rows; k++) {
      std::string page;
      std::getline(pages, page, '\f');
      for (char ch : page + '|')
        if (ch != ' ' && ch != '\n' && (ch != '|' || (!lines.empty() && lines.back() != '|'))) lines += ch;
    }
    if (!lines.empty() && lines.back() == '|') lines.pop_back();
    read.push_back(lines);
  }
  return read;
}

std::string ocr_rows(const std::string& dir, const std::string& shot, const std::string& lang, int x0, int x1, int y0,
                     int h, int pitch, int rows, int scale = 3) {
  return ocr_crops(dir, lang, {{shot, x0, x1, y0, h, pitch, rows, scale}})[0];
}

// The four captions of a TV screenshot of the menu page (layout rows 130 + 70 k, 52 high, x 80-420,
// the 640-wide layout centred on the 720-wide picture).
ocr_crop menu_captions(const std::string& shot) { return {shot, 76, 466, 126, 60, 70, 4}; }

}   // namespace

TEST(GuiEditorCamsim, AMenuPageOnTheTvPagesByThePanelKeysAndReadsInRussian) {
  std::string dir = scratch_dir("gui_menu_camsim");
  // Over the started recorder (its preview reached), which draws on the OSD too.
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt gui start tv\nt gui language 3\nt gui menu 9\nsleep 8\n";
  // Right twice to the third entry (a range at 5), OK enters it, right steps it to 4, OK commits it;
  // right twice more to the fifth entry, the second page.
  std::ofstream(dir + "/events.txt") << "after t gui menu 9\n1.34 screenshot tv first\n"
                                        "1.84 key 3 200\n2.34 key 3 200\n2.84 key 17 200\n3.34 key 3 200\n"
                                        "3.84 key 17 200\n4.34 key 3 200\n4.84 key 3 200\n5.34 screenshot tv second\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + dir + "/board --debug-print --console " + dir +
                               "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir +
                               " </dev/null 2>&1 | tr -d '\\000'");
  EXPECT_TRUE(has(out, "t gui: menu entry 2 set to 4")) << out;
  std::string shot = dir + "/first.png";
  EXPECT_EQ(against_golden(shot, "menu_tv_ru.png"), "(720, 483) True\n");
  const std::vector<std::string> read =
      ocr_crops(dir, "rus", {menu_captions(shot), menu_captions(dir + "/second.png")});
  EXPECT_EQ(read[0], "ВИДЕО|ФОТО|ЗВУК|АУДИО");
  EXPECT_EQ(read[1], "ЗАПИСЬ|СТОП|СЕНСОР|НЕТКАРТЫ");
}

// "t gui eng" over the recorder: the left key from the video page wraps to the setup page (the encoder
// page is off), whose six rows equal their golden and read as tesseract reads them, the clock's among
// them; OK opens the list selector on TV TYPE, the remote's up and OK choose NTSC, and the menu's row
// shows it. FORMAT's confirmation asks, and YES formats the storage and says so (tesseract). All in
// Russian, the car's default language (the console's GUI start shows English until told the language).
TEST(GuiEditorCamsim, TheEngineeringMenuWrapsToTheSetupPageSetsTheTvTypeAndFormats) {
  std::string dir = scratch_dir("gui_eng_camsim");
  std::ofstream(dir + "/typed.txt") << "t gui start tv\nt gui language 3\nsleep 4\nt gui eng\nsleep 14\n";
  // The remote's NEC commands as the receiver sends them (their bits reversed): 0x0a up, 0x12 OK.
  std::ofstream(dir + "/events.txt") << "after t gui eng\n0.37 key 2 200\n0.97 screenshot tv setup\n1.37 key 17 200\n"
                                        "1.97 screenshot tv list\n2.37 ir nec 0 0x0a\n2.87 ir nec 0 0x12\n"
                                        "3.57 screenshot tv chosen\n"
                                        // Down three rows to FORMAT, OK, left to YES, OK: the internal drive
                                        // (no card) formatted.
                                        "3.87 ir nec 0 0x16\n4.37 ir nec 0 0x16\n4.87 ir nec 0 0x16\n"
                                        "5.37 ir nec 0 0x12\n5.97 screenshot tv caution\n6.37 key 2 200\n"
                                        "6.87 ir nec 0 0x12\n9.5 screenshot tv formatted\n";
  std::string out = host_shell(
      std::string(CAMSIM_PATH) + " --board " + dir + "/board --rtc 2013-01-31T10:20:00 --debug-print --console " + dir +
      "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir + " </dev/null 2>&1 | tr -d '\\000'");
  EXPECT_TRUE(has(out, "eng menu: TV TYPE set to 0")) << out;
  std::string shot = dir + "/setup.png";
  EXPECT_EQ(against_golden(shot, "eng_setup_tv.png"), "(720, 483) True\n");
  // In Russian, as the car's default language shows it: the rows mix Cyrillic with Latin (PAL, NTSC),
  // read with both models and compared with the letters that look alike folded together.
  auto rows = [&](const std::string& shot, int y0, int pitch, int rows) {
    return ocr_crop{shot, 14, 700, y0, 56, pitch, rows};
  };
  // The setup page, then the list: its title, then its two values; then the row chosen.
  std::vector<std::string> read =
      ocr_crops(dir, "rus+eng",
                {rows(shot, 74, 68, 6), rows(dir + "/list.png", 66, 0, 1), rows(dir + "/list.png", 131, 64, 2),
                 rows(dir + "/chosen.png", 74, 68, 1)});
  EXPECT_EQ(fold_lookalikes(read[0]), fold_lookalikes("ТИПТВ:PAL|НОМЕРФАЙЛА:ПОДРЯД|2013/01/3110:20|ФОРМАТИРОВАНИЕ|"
                                                      "СБРОСНАСТРОЕК|НАСТРОЙКАЭКРАНА"));
  EXPECT_EQ(fold_lookalikes(read[1]), fold_lookalikes("ТИПТВ"));
  EXPECT_EQ(fold_lookalikes(read[2]), fold_lookalikes("ТИПТВ:NTSC|ТИПТВ:PAL"));
  EXPECT_EQ(fold_lookalikes(read[3]), fold_lookalikes("ТИПТВ:NTSC"));
  // The format confirmation's question, then its notice after the format's end.
  EXPECT_TRUE(has(out, "mw_async_format() start formating")) << out;
  read = ocr_crops(dir, "rus",
                   {{dir + "/caution.png", 40, 690, 88, 44, 50, 2}, {dir + "/formatted.png", 40, 690, 88, 44, 50, 2}});
  EXPECT_EQ(read[0], "ВНИМАНИЕ!ВСЕФАЙЛЫ|БУДУТУДАЛЕНЫ!");
  EXPECT_EQ(read[1], "ФОРМАТИРОВАНИЕ|ЗАВЕРШЕНО.");
}

// "t gui setup": the desktop over the recorder shows the setup menu's first four items with their
// values (the car defaults), equal to its golden and read by tesseract; right twice to RECORD
// OVERWRITE, OK enters its value, right steps it from 5 MIN to 10 MIN and OK commits it to the item.
// Then on to LANGUAGE: each of the six languages chosen there shows the page's four captions in it
// (tesseract, each line in the language's model, at most one character misread).
TEST(GuiEditorCamsim, TheDesktopShowsTheSetupMenuCommitsAValueAndSpeaksEachLanguage) {
  std::string dir = scratch_dir("gui_desktop_camsim");
  std::ofstream(dir + "/typed.txt") << "t gui start tv\nsleep 4\nt gui setup\nsleep 20\n";
  // The panel's keys (3 right, 17 OK), each held 200 ms, half a second apart.
  std::string events =
      "after t gui setup\n0.37 screenshot tv first\n0.87 key 3 200\n1.37 key 3 200\n"
      "1.87 key 17 200\n2.37 key 3 200\n2.87 key 17 200\n3.57 screenshot tv committed\n";
  double t = 3.87;
  auto key = [&](int k) {
    events += std::to_string(t) + " key " + std::to_string(k) + " 200\n";
    t += 0.5;
  };
  for (int k = 0; k < 6; k++) key(3);
  // The list starts at the language in use (Russian, the car default): OK, OK chooses it again; then
  // each next one is a step to the right.
  struct language {
    const char* name;
    const char* model;
    int steps;
    const char* captions;   // LANGUAGE, DATE TIME STAMP, TIME SETUP, TV TYPE
  };
  const language languages[] = {
      {"ru", "rus", 0, "ЯЗЫК|ШТАМПДАТЫ|НАСТРОЙКАВРЕМЕНИ|ТИПТВ"},
      {"ko", "kor", 1, "언어|날짜시간표시|시간설정|방송방식"},
      {"ja", "jpn", 1, "言語|日付時刻スタンプ|時刻設定|テレビ方式"},
      {"en", "eng", 1, "LANGUAGE|DATETIMESTAMP|TIMESETUP|TVTYPE"},
      {"zh_sim", "chi_sim", 1, "语言|日期时间水印|时间设置|电视制式"},
      {"zh_tra", "chi_tra", 1, "語言|日期時間浮水印|時間設定|電視制式"},
  };
  for (const language& l : languages) {
    key(17);
    for (int k = 0; k < l.steps; k++) key(3);
    key(17);
    events += std::to_string(t - 0.2) + " screenshot tv " + l.name + "\n";
  }
  std::ofstream(dir + "/events.txt") << events;
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + dir + "/board --debug-print --console " + dir +
                               "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir +
                               " </dev/null 2>&1 | tr -d '\\000'");
  EXPECT_TRUE(has(out, "desktop: 2 set to 5")) << out;
  std::string shot = dir + "/first.png";
  EXPECT_EQ(against_golden(shot, "desktop_setup_tv.png"), "(720, 483) True\n");
  // The captions (rows 64 + 104 k); the values lie under them, right-aligned (the golden holds them).
  // English's lines in one run of its model: the first page, the committed value, the English captions.
  const std::vector<std::string> english = ocr_crops(dir, "eng",
                                                     {{shot, 14, 700, 62, 56, 104, 4},
                                                      {dir + "/committed.png", 14, 706, 318, 56, 0, 1},
                                                      {dir + "/en.png", 14, 700, 62, 56, 104, 4, 2}});
  EXPECT_EQ(english[0], "RESOLUTION|VIDEOQUALITY|RECORDOVERWRITE|MOTIONDETECTION");
  EXPECT_EQ(english[1], "10MIN");
  for (const language& l : languages) {
    std::string read = std::string(l.model) == "eng"
                           ? english[2]
                           : ocr_rows(dir, dir + "/" + l.name + ".png", l.model, 14, 700, 62, 56, 104, 4, 2);
    EXPECT_LE(edit_distance(read, l.captions), 1u) << l.name << ": " << read;
  }
}

// The desktop's TIME SETUP row (the eleventh item) opens the date editor over the menu: the keys go to
// the editor, the year steps down to 2012, OK through the fields confirms, the item's set puts the
// clock there (`date`), and the menu takes the keys again (right moves on to the next item).
TEST(GuiEditorCamsim, TheDesktopsTimeSetupRowOpensTheDateEditorAndSetsTheClock) {
  std::string dir = scratch_dir("gui_desktop_time");
  std::ofstream(dir + "/typed.txt") << "t gui start tv\nsleep 4\nt gui setup\nsleep 15\ndate\n";
  // The panel's keys, each held 200 ms (shorter presses are lost to the ladder's debounce).
  std::string events = "after t gui setup\n";
  double t = 0.37;
  auto key = [&](int k) {
    events += std::to_string(t) + " key " + std::to_string(k) + " 200\n";
    t += 0.75;
  };
  for (int k = 0; k < 10; k++) key(3);
  key(17);
  key(2);
  events += std::to_string(t - 0.2) + " screenshot tv editor\n";
  for (int k = 0; k < 5; k++) key(17);
  key(3);
  std::ofstream(dir + "/events.txt") << events;
  std::string out = host_shell(
      std::string(CAMSIM_PATH) + " --board " + dir + "/board --rtc 2013-01-31T10:20:00 --debug-print --console " + dir +
      "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir + " </dev/null 2>&1 | tr -d '\\000'");
  EXPECT_TRUE(has(out, "desktop: 10 edited")) << out;
  // `date`: the same day and time, the year 2012.
  size_t date = out.find("Jan 31 10:20:");
  ASSERT_NE(date, std::string::npos) << out;
  EXPECT_EQ(out.substr(date + 15, 5), " 2012") << out.substr(date, 24);
  // After the editor, right reaches the menu again: the cursor moves to the next item.
  size_t edited = out.find("desktop: 10 edited");
  EXPECT_NE(out.find("main_desktop_on_message msg 0xfffe0003", edited == std::string::npos ? 0 : edited),
            std::string::npos)
      << out;
}

// The way into the menus from the recorder's preview: the remote's menu key (NEC command 0x09 as the
// receiver sends it) reaches the recorder as the menu key, which opens the desktop with the setup menu
// on the panel: tesseract reads its title and its first four captions (the car defaults speak Russian).
TEST(GuiEditorCamsim, TheRemotesMenuKeyOpensTheSetupMenuOverTheRecorder) {
  std::string dir = scratch_dir("gui_remote_camsim");
  std::ofstream(dir + "/typed.txt") << "sleep 1\n";
  std::ofstream(dir + "/events.txt") << "after app 16 (Recorder) starts\n3 ir nec 0 0x09\n4 screenshot lcd menu\n"
                                        "4.5 stop\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + dir +
                               "/board --debug-print --for 40 --console " + dir + "/typed.txt --events " + dir +
                               "/events.txt --screenshot-dir " + dir + " </dev/null 2>&1 | tr -d '\\000'");
  EXPECT_TRUE(has(out, "app 16 (Recorder) takes 0xfffe0010")) << out;
  std::string shot = dir + "/menu.png";
  const std::vector<std::string> read =
      ocr_crops(dir, "rus", {{shot, 60, 260, 2, 26, 0, 1}, {shot, 4, 316, 32, 26, 52, 4}});
  EXPECT_EQ(read[0], "НАСТРОЙКИ");
  EXPECT_EQ(read[1], "РАЗРЕШЕНИЕ|КАЧЕСТВОВИДЕО|ЦИКЛИЧЕСКАЯЗАПИСЬ|ДАТЧИКДВИЖЕНИЯ");
}

// "t gui mode 3" in place of the recorder: each page shows its own picture through the photo player
// (the panel's screenshot nearest, of the nine pictures djpeg decodes, to its page's, above 38 dB);
// the panel's right key turns to page 4, the remote's up from there to page 1.
TEST(GuiEditorCamsim, TheModeMenusPagesShowTheirPicturesAndTheKeysTurnThem) {
  std::string dir = scratch_dir("gui_mode_camsim");
  // A fresh board erases its preference partition first: the application starts late.
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt gui mode 3\nsleep 4\n";
  std::ofstream(dir + "/events.txt") << "after t gui mode 3\n1.0 screenshot lcd p3\n1.2 key 3 200\n"
                                        "2.2 screenshot lcd p4\n2.4 ir nec 0 0x0a\n3.4 screenshot lcd p1\n";
  std::string out =
      host_shell(std::string(CAMSIM_PATH) + " --board " + dir + "/board --console " + dir + "/typed.txt --events " +
                 dir + "/events.txt --screenshot-dir " + dir + " </dev/null 2>&1 | tr -d '\\000'");
  std::string refs;
  for (int k = 0; k < 9; k++) {
    std::string n = "mode_menu0" + std::to_string(k);
    host_output("djpeg -ppm " + std::string(RES_DIR) + "/" + n + ".jpg > " + dir + "/" + n + ".ppm");
    refs += "'" + dir + "/" + n + ".ppm',";
  }
  std::string py =
      "import math\nfrom PIL import Image, ImageChops, ImageStat\n"
      "def psnr(a,b):\n"
      "  d=ImageChops.difference(a,b).point(lambda v:v*v); mse=sum(ImageStat.Stat(d).mean)/3\n"
      "  return 99 if mse==0 else 10*math.log10(255*255/mse)\n"
      "refs=[Image.open(f).convert('RGB') for f in [" +
      refs +
      "]]\n"
      "for page in (3,4,1):\n"
      "  s=Image.open('" +
      dir +
      "/p%d.png'%page).convert('RGB')\n"
      "  p=[psnr(s,r) for r in refs]; best=p.index(max(p))\n"
      "  print(page, best, p[page]>38)\n";
  std::ofstream(dir + "/psnr.py") << py;
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/psnr.py 2>&1"), "3 3 True\n4 4 True\n1 1 True\n") << out;
}

// The recorder's record key records a movie of about four seconds; "t gui play" hands it to the video
// player, which opens it; the panel's OK (its record key) plays it: the panel shows its pictures
// (against ffmpeg's, scaled as the player fits the clip to the panel, above 30 dB), and at its end the
// player goes back to the recorder (play option 0). The next boot refuses to copy the clip made
// read-only, and one larger than the internal drive's free space.
TEST(GuiEditorCamsim, TheVideoPlayerPlaysTheRecordedMovieByOkAndGoesBackAtItsEnd) {
  std::string dir = scratch_dir("gui_player_camsim"), board = dir + "/board", card = board + "/sdcard.img";
  // A card with more room than the loop keeps free (a segment and three minutes at the recorder's
  // rate): back at the recorder after the play, the loop deletes nothing (on 256 MB it deleted the
  // movie the test reads once the play ended a little sooner).
  ASSERT_EQ(host_output("mkdir -p " + board + " && truncate -s 1G " + card + " && mkfs.fat -F 32 " + card +
                        " >/dev/null; echo $?"),
            "0\n");
  std::ofstream(dir + "/typed.txt") << "sleep 5\nt app wait 16\nsleep 1\nt app hmi 0xfffe000c\nsleep 4\n"
                                       "t app hmi 0xfffe000c\nsleep 3\nt gui play\nsleep 8\n";
  std::ofstream(dir + "/events.txt") << "after t gui play\n2.0 key 17 200\n3.0 screenshot lcd playing\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + board + " --debug-print --console " + dir +
                               "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir +
                               " </dev/null 2>&1 | tr -d '\\000'");
  size_t end = out.find("video player takes 0x40040001");
  ASSERT_NE(end, std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(out.find("app 16 (Recorder) starts", end), std::string::npos);
  ASSERT_EQ(host_output("mcopy -o -i " + card + " ::/DCIM/100MEDIA/FILE0001.MOV " + dir + "/movie.mov; echo $?"),
            "0\n");
  host_output("ffmpeg -v error -y -i " + dir + "/movie.mov -vf 'select=eq(n\\,30),scale=320:180' -frames:v 1 " + dir +
              "/frame.png");
  // The clip fills the panel's width, 180 lines high from line 30; the OSD lies above it.
  std::string py =
      "import math\nfrom PIL import Image, ImageChops, ImageStat\n"
      "s=Image.open('" +
      dir + "/playing.png').convert('RGB').crop((0,30,320,210))\nr=Image.open('" + dir +
      "/frame.png').convert('RGB')\n"
      "d=ImageChops.difference(s,r).point(lambda v:v*v); mse=sum(ImageStat.Stat(d).mean)/3\n"
      "print(mse > 0 and 10*math.log10(255*255/mse) > 30)\n";
  std::ofstream(dir + "/psnr.py") << py;
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/psnr.py 2>&1"), "True\n");

  // The next boot with the clip made read-only (mattrib): the copy key, YES to the copy question,
  // and the player's notice says the file is read-only (tesseract, in Russian, the car default); the
  // internal drive holds no copy (`ls`), the card its clip. Then a second clip larger than the internal
  // drive's free space (the first with a free box after it, 230 MB): its copy says there is not enough
  // space, and nothing lands on the drive.
  ASSERT_EQ(host_output("mattrib -i " + card + " +r ::/DCIM/100MEDIA/FILE0001.MOV; echo $?"), "0\n");
  constexpr uint64_t BIG = 230ull << 20;
  {
    const std::string clip = file_string(dir + "/movie.mov");
    ASSERT_LT(clip.size() + 8, BIG);
    uint32_t pad = uint32_t(BIG - clip.size());
    const char box[8] = {char(pad >> 24), char(pad >> 16), char(pad >> 8), char(pad), 'f', 'r', 'e', 'e'};
    std::ofstream big(dir + "/big.mov", std::ios::binary);
    big.write(clip.data(), std::streamsize(clip.size()));
    big.write(box, 8);
  }
  // The free box's room left a hole (truncate): mcopy reads it as zeros.
  ASSERT_EQ(host_output("truncate -s " + std::to_string(BIG) + " " + dir + "/big.mov && mcopy -o -i " + card + " " +
                        dir + "/big.mov ::/DCIM/100MEDIA/FILE0002.MOV; echo $?; rm -f " + dir + "/big.mov"),
            "0\n");
  std::ofstream(dir + "/typed.txt")
      << "sleep 5\nt app wait 16\nsleep 1\nt gui play D:\\DCIM\\100MEDIA\\FILE0001.MOV\nsleep 2\nt app hmi 0xfffe0026\n"
         "sleep 1\nt app hmi 0xfffe0002\nt app hmi 0xfffe000c\nsleep 2\n"
         "ls a:\\DCIM\\100MEDIA\\FILE0001.MOV\nls d:\\DCIM\\100MEDIA\\FILE0001.MOV\n"
         // SET closes the notice (the player goes to its thumbnails).
         "t app hmi 0xfffe000c\nsleep 3\n"
         "t gui play D:\\DCIM\\100MEDIA\\FILE0002.MOV\nsleep 2\nt app hmi 0xfffe0026\n"
         "sleep 1\nt app hmi 0xfffe0002\nt app hmi 0xfffe000c\nsleep 3\nvol a\n"
         "ls a:\\DCIM\\100MEDIA\\FILE0002.MOV\nls d:\\DCIM\\100MEDIA\\FILE0002.MOV\n";
  // The clip played first named (the newer is current at the start); the second copy's notice stands
  // from about 13 s after the first play to the end.
  std::ofstream(dir + "/events.txt")
      << "after t gui play\n5.5 screenshot lcd read_only\n14.5 screenshot lcd no_space\n";
  out = host_shell(std::string(CAMSIM_PATH) + " --board " + board + " --debug-print --console " + dir +
                   "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir +
                   " </dev/null 2>&1 | tr -d '\\000'");
  // Both notices read in one run of the Russian model: the read-only one here, the no-space one below.
  const std::vector<std::string> notices = ocr_crops(
      dir, "rus", {{dir + "/read_only.png", 16, 300, 42, 26, 26, 2}, {dir + "/no_space.png", 16, 300, 42, 26, 26, 1}});
  EXPECT_EQ(notices[0], "ФАЙЛТОЛЬКОДЛЯ|ЧТЕНИЯ!");
  // Nothing listed between the two listings' lines; after the card's, its clip.
  auto listed = [&](const std::string& name) {
    const std::string a_ls = "ls a:\\DCIM\\100MEDIA\\" + name, d_ls = "ls d:\\DCIM\\100MEDIA\\" + name;
    size_t on_a = out.find(a_ls), on_d = out.find(d_ls);
    if (on_a == std::string::npos || on_d == std::string::npos) return std::string("no listing");
    return std::string(out.find(name, on_a + a_ls.size()) == on_d + 20 ? "not on a:" : "on a:") +
           (out.find(" " + name, on_d + d_ls.size()) != std::string::npos ? ", on d:" : ", not on d:");
  };
  EXPECT_EQ(listed("FILE0001.MOV"), "not on a:, on d:") << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_EQ(notices[1], "НЕДОСТАТОЧНОМЕСТА");
  EXPECT_EQ(listed("FILE0002.MOV"), "not on a:, on d:") << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  // The premise: the drive's free clusters (4 KB each) hold less than the clip.
  size_t empty = out.find("empty clusters: ");
  ASSERT_NE(empty, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  EXPECT_LT(std::stoull(out.substr(empty + 16)) * 4096, BIG);
}
