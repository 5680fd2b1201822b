// The thumbnail grid on the whole camera under camsim: a card of seven movies that the camera's muxer
// recorded, "t gui thumbs movie" over the recorder, and the panel's keys of the event script. Each
// filled cell of the panel's screenshots shows its movie's first picture (the movies hold the same
// pictures: against ffmpeg's decode of the first, fitted as the thumbnail player fits it), the highlight stands on the
// cell of the current movie: a cell on by the panel's right key, a row down by the remote's down key, and the page
// turned at the end of the list and at the last row. Then the grid that marks movies hands two to a new
// playlist and one more to it, after which the playlist's entries show in their own grid. Last the file
// browser's strip, and everything deleted from it ("NO FILES").
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "iso_test_util.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_util.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"
#include "thumb_card.h"

namespace {

// The steps after the grid opened on the list's current (last) movie, each screenshot a second
// after its key: right past the end of the list to the first page, a row down, a cell on, and a row
// down off the last row (the page's last cell, then on to the next page).
struct grid_step {
  const char* key;   // the event script's key, none for the opening
  const char* shot;
  int cells;         // the page's filled cells
  int highlighted;   // the highlighted cell
};
const grid_step STEPS[] = {
    {nullptr, "open", 1, 0},     {"key 3 200", "first", 6, 0},      {"ir nec 0 0x16", "row", 6, 3},
    {"key 3 200", "cell", 6, 4}, {"ir nec 0 0x16", "turned", 1, 0},
};

}   // namespace

TEST(ThumbViewCamsim, TheMovieGridShowsEachMoviesPictureTheKeysMoveItsHighlightAndOkShowsAPhoto) {
  std::string card = thumb_card_make("thumb_camsim.img");
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(dcf_run(card, [] { ASSERT_TRUE(thumb_card_record_movies()); }));
  std::string dir = scratch_dir("thumb_camsim"), board = dir + "/board";
  ASSERT_EQ(host_output("mkdir -p " + board + " && cp " + card + " " + board + "/sdcard.img && mcopy -i " + card +
                        " ::/DCIM/100MEDIA/FILE0001.MP4 " + dir + "/movie.mp4; echo $?"),
            "0\n");
  std::ofstream(dir + "/typed.txt")
      << "t app wait 16 ready\nt gui thumbs movie\nsleep 6\nt gui thumbs photo\nsleep 5\nt gui thumbs select new\nsleep 1\n"
      << "t app hmi 0xfffe0011\nsleep 1\nt app hmi 0xfffe0003\nsleep 4\nt app hmi 0xfffe0002\nsleep 2\n"
      << "t gui thumbs select add\nsleep 2\nt app hmi 0xfffe0011\nsleep 1\nt app hmi 0xfffe000c\nsleep 2\n"
      << "t app hmi 0xfffea00c\nsleep 2\nt app hmi 0xfffe0002\nsleep 1\nt app hmi 0xfffe0011\nsleep 4\n"
      // The file browser, then "DELETE FILE?", ALL, "DELETE ALL?" YES by the board's OK.
      << "t gui browse\nsleep 3\nt app hmi 0xfffe0026\nt app hmi 0xfffe0002\nt app hmi 0xfffe0002\n"
      << "t app hmi 0xfffe000c\nsleep 1\nt app hmi 0xfffe0002\nt app hmi 0xfffe0002\nt app hmi 0xfffe000c\nsleep 4\n";
  std::string events = "after t gui thumbs\n", shots;
  double t = 1.0;
  for (const grid_step& s : STEPS) {
    if (s.key) events += std::to_string(t - 0.8) + " " + s.key + "\n";
    events += std::to_string(t) + " screenshot lcd " + s.shot + "\n";
    shots += std::string("'") + s.shot + "',";
    t += 1.0;
  }
  // The photos' grid (the console switches the list after the movie steps), OK to the image player,
  // which shows the current photo; the panel's right key the next.
  events +=
      "7.5 key 17 200\nafter Start playing a photo\n0.8 screenshot lcd photo\n1.0 key 3 200\n"
      "2.0 screenshot lcd next_photo\n"
      "after t app hmi 0xfffe0003\n0.5 key 17 200\n1.2 key 17 1200\n3.4 screenshot lcd ask\n"
      "after t app hmi 0xfffe0002\n0.5 key 17 200\nafter t gui thumbs select add\n11.5 screenshot lcd entries\n"
      "after t gui browse\n2.5 screenshot lcd strip\nafter t app hmi 0xfffe0026\n4.5 screenshot lcd no_files\n";
  std::ofstream(dir + "/events.txt") << events;
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + board + " --debug-print --console " + dir +
                               "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir +
                               " </dev/null 2>&1 | tr -d '\\000'");
  ASSERT_NE(out.find("app 16 (Recorder) stops"), std::string::npos)
      << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  ASSERT_EQ(
      host_output("ffmpeg -v error -y -i " + dir + "/movie.mp4 -frames:v 1 " + dir + "/first_picture.png; echo $?"),
      "0\n");
  // The panel's cells are 106 x 120, three a row; a cell's frame is grey, the highlighted one's teal
  // and an empty one's clear. The thumbnail player fits the 4:3 picture to the cell's width, 80 lines
  // from line 20; compared 6 pixels inside its edges, and in the lower row above the name's line.
  std::string py =
      "import math\nfrom PIL import Image, ImageChops, ImageStat\n"
      "ref=Image.open('" +
      dir +
      "/first_picture.png').convert('RGB').resize((106,80),Image.BILINEAR)\n"
      "def psnr(a,b):\n"
      "  d=ImageChops.difference(a,b).point(lambda v:v*v); m=sum(ImageStat.Stat(d).mean)/3\n"
      "  return 99 if m==0 else 10*math.log10(255*255/m)\n"
      "for shot in [" +
      shots +
      "]:\n"
      "  s=Image.open('" +
      dir +
      "/'+shot+'.png').convert('RGB'); filled=0; hl=[]; good=True\n"
      "  for k in range(6):\n"
      "    x=(k%3)*106; y=(k//3)*120; frame=s.getpixel((x+1,y+60))\n"
      "    if frame not in [(132,130,130),(41,158,158)]: continue\n"
      "    filled+=1\n"
      "    if frame==(41,158,158): hl.append(k)\n"
      "    bottom=54 if k>=3 else 74\n"
      "    good=good and psnr(s.crop((x+6,y+26,x+100,y+20+bottom)),ref.crop((6,6,100,bottom)))>30\n"
      "  print(shot,filled,hl,good)\n";
  std::ofstream(dir + "/cells.py") << py;
  std::string want;
  for (const grid_step& s : STEPS)
    want += std::string(s.shot) + " " + std::to_string(s.cells) + " [" + std::to_string(s.highlighted) + "] True\n";
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/cells.py 2>&1"), want);
  // The image player on the panel: the photos' current one, FILE0009 turned by its orientation 6 (a
  // quarter turn clockwise, fitted 180 x 240 in the middle), then the next, FILE0008, on the whole
  // panel; each against djpeg's decode of the file on the card.
  ASSERT_EQ(host_output("cd " + dir + " && for k in 8 9; do mcopy -o -i " + card +
                        " ::/DCIM/100MEDIA/FILE000$k.JPG . && djpeg -ppm FILE000$k.JPG > p$k.ppm || exit 1; done; "
                        "echo $?"),
            "0\n");
  std::string photos =
      "import math\nfrom PIL import Image, ImageChops, ImageStat\n"
      "def psnr(a,b):\n"
      "  d=ImageChops.difference(a,b).point(lambda v:v*v); m=sum(ImageStat.Stat(d).mean)/3\n"
      "  return 99 if m==0 else 10*math.log10(255*255/m)\n"
      "d='" +
      dir +
      "/'\n"
      "s=Image.open(d+'photo.png').convert('RGB').crop((74,4,246,236))\n"
      "r=Image.open(d+'p9.ppm').convert('RGB').transpose(Image.ROTATE_270).resize((180,240),Image.BILINEAR)\n"
      "print(psnr(s,r.crop((4,4,176,236)))>30)\n"
      "s=Image.open(d+'next_photo.png').convert('RGB')\n"
      "print(psnr(s,Image.open(d+'p8.ppm').convert('RGB'))>30)\n";
  std::ofstream(dir + "/photos.py") << photos;
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/photos.py 2>&1"), "True\nTrue\n");
  // The marking grid for a new playlist: the last movie marked (the console's OK), then (a cell on,
  // round to the first page) the first by a short press of the panel's OK, whose long press hands the
  // two on; the question read by tesseract (its title's white text made black on
  // white, three times the size), and YES writes the playlist naming the two in the order marked.
  std::ofstream(dir + "/ask.py") << "from PIL import Image\n"
                                    "s=Image.open('" +
                                        dir +
                                        "/ask.png').convert('L').crop((16,40,304,96)).point(lambda v:0 if v>160 "
                                        "else 255)\n"
                                        "s.resize((s.width*3,s.height*3),Image.NEAREST).save('" +
                                        dir + "/ask_title.png')\n";
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/ask.py && OMP_THREAD_LIMIT=1 tesseract " + dir +
                        "/ask_title.png - --psm 6 2>/dev/null | tr -s ' \\n' ' '"),
            "ADD FILES TO NEW PLAYLIST? ");
  // Then the grid for the current playlist: the current movie (the first) marked and handed on by the
  // console's keys, YES adds it, and the playlist's entries grid shows the three entries under its
  // title "Playlist 0001" (tesseract).
  EXPECT_EQ(host_output("mtype -i " + board +
                        "/sdcard.img ::/MISC/pList0001.pls | tr -d '\\000' | grep -o 'FILE000[0-9].MP4'"),
            "FILE0007.MP4\nFILE0001.MP4\nFILE0001.MP4\n");
  // The filled cells (their frames), and the title's white text made black on white, framed, four times the size.
  std::string entries_py = "from PIL import Image, ImageOps\ns=Image.open('" + dir + "/entries.png').convert('RGB')\n";
  entries_py +=
      "print(sum(1 for k in range(6) if s.getpixel(((k%3)*106+1,(k//3)*120+60)) in [(132,130,130),(41,158,158)]))\n";
  entries_py += "t=s.convert('L').crop((80,2,240,21)).point(lambda v:0 if v>160 else 255)\n";
  entries_py += "t=ImageOps.expand(t,border=8,fill=255)\n";
  entries_py += "t.resize((t.width*4,t.height*4),Image.NEAREST).save('" + dir + "/entries_title.png')\n";
  std::ofstream(dir + "/entries.py") << entries_py;
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/entries.py && OMP_THREAD_LIMIT=1 tesseract " + dir +
                        "/entries_title.png - --psm 7 2>/dev/null | tr -s ' \\n' ' '"),
            "3\nPlaylist 0001 ");
  // The file browser's strip over the mixed list: its middle clip (the strip's third place, 122 x 92 from
  // (100, 80) on the panel) shows the current file's picture, whose name, place and count the line under
  // the strip reads (tesseract). Then everything deleted: "NO FILES" on the notice line, steadily
  // (tesseract), over nothing of the strip's pictures, and the card clean.
  std::string strip_py =
      "from PIL import Image, ImageStat\nd='" + dir + "/'\ns=Image.open(d+'strip.png').convert('L')\n";
  strip_py += "print(ImageStat.Stat(s.crop((106,86,216,166))).stddev[0]>20)\n";
  // Under "NO FILES" nothing of the strip's pictures is left where they lay.
  strip_py += "e=Image.open(d+'no_files.png').convert('L').crop((0,60,320,190))\n";
  strip_py += "print(ImageStat.Stat(e).extrema[0][1]<16)\n";
  strip_py += "for shot,box in (('strip',(0,211,320,239)),('no_files',(0,199,320,227))):\n";
  strip_py += "  t=Image.open(d+shot+'.png').convert('L').crop(box).point(lambda v:0 if v>160 else 255)\n";
  strip_py += "  t.resize((t.width*3,t.height*3),Image.NEAREST).save(d+shot+'_line.png')\n";
  std::ofstream(dir + "/strip.py") << strip_py;
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/strip.py 2>&1"), "True\nTrue\n");
  // The panel font's zero reads as O or Q (the names hold neither letter); the board speaks Russian
  // (the car reset's language 3), whose "NO FILES" the notice shows.
  auto ocr = [&](const std::string& shot, const char* language) {
    return host_output("OMP_THREAD_LIMIT=1 tesseract " + dir + "/" + shot + "_line.png - --psm 7 -l " + language +
                       " 2>/dev/null | tr -s ' \\n' ' ' | tr OQ 00");
  };
  EXPECT_EQ(ocr("strip", "eng"), "FILE0001.MP4 1/9 ");
  EXPECT_EQ(ocr("no_files", "rus"), "НЕТ ФАЙЛОВ ");
  EXPECT_EQ(host_output("mdir -b -i " + board + "/sdcard.img ::/DCIM/100MEDIA | grep -c -E 'MP4|JPG'"), "0\n");
  EXPECT_EQ(host_output("fsck.fat -n " + board + "/sdcard.img >/dev/null 2>&1; echo $?"), "0\n");
}

// A 6-second movie (29.97 fps, a key frame every 30 pictures) from the movie grid on the panel: OK
// opens it in the video player (paused at its first picture), two steps of the zoom key show "X1.2"
// (tesseract), OK takes the zoom back; OK held two ticks opens the cut editor, which plays the movie again:
// OK sets A, OK sets B, the left key takes the question's cursor to YES and OK crops the movie and
// copies it to the internal drive. The card's movie lasts B - A within a key frame's interval
// (ffprobe), both drives' copies have the same md5 at the console as the card's on the host, and the
// card is clean.
TEST(ThumbViewCamsim, AMoviePlayedFromTheGridZoomsAndIsCroppedByThePanelKeys) {
  std::string card = dcf_make_card("crop_camsim.img", {"DCIM/100MEDIA", "DCIM/100MEDIA/GPS"}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<iso_frame> video =
      iso_x264_frames(320, 240, 180, "keyint=30:min-keyint=30:scenecut=0:bframes=0", nullptr);
  std::vector<iso_frame> sound = iso_aac_frames(282, 48000, 2);
  ASSERT_TRUE(dcf_run(card, [&] {
    int32_t slot = 'D' - 'A';
    ASSERT_EQ(iav_pool_init(0x800000), 0);
    ASSERT_EQ(mw_set_active_slot(&slot), 0);
    ASSERT_EQ(iso_record_mp4(u"D:\\DCIM\\100MEDIA\\FILE0001.MP4", 320, 240, 500000, video, sound), 0);
  }));
  std::string dir = scratch_dir("crop_camsim"), board = dir + "/board";
  ASSERT_EQ(host_output("mkdir -p " + board + " && cp " + card + " " + board + "/sdcard.img; echo $?"), "0\n");
  // The zoom key's press and release by the console (the remote's zoom key reports no release), once
  // the video player runs; the panel's OK is key 17, its left key 2. The "Start playing" after the
  // zoom keys is the editor's (the video player prints the same at its start, before them); the
  // editor's question is answered while the movie still plays.
  std::ofstream(dir + "/typed.txt") << "t app wait 16 ready\nt gui thumbs movie\nt app wait 22\nsleep 2\n"
                                       "t app hmi 0xfffe0008\nt app hmi 0xfffea008\nt app hmi 0xfffe0008\n"
                                       "t app hmi 0xfffea008\nsleep 20\n"
                                       "md5 d:\\DCIM\\100MEDIA\\FILE0001.MP4\nmd5 a:\\DCIM\\100MEDIA\\FILE0001.MP4\n";
  std::ofstream(dir + "/events.txt")
      << "after t gui thumbs\n1.5 key 17 200\n"
         "after t app hmi 0xfffea008\n0.5 screenshot lcd zoomed\n"
         "0.7 key 17 200\n1.2 key 17 2400\n"
         "after Start playing\n1.0 key 17 200\n3.5 key 17 200\n4.0 key 2 200\n4.5 key 17 200\n";
  std::string out = host_shell(std::string(CAMSIM_PATH) + " --board " + board + " --debug-print --console " + dir +
                               "/typed.txt --events " + dir + "/events.txt --screenshot-dir " + dir +
                               " </dev/null 2>&1 | tr -d '\\000'");
  auto tail = [&] { return out.substr(out.size() > 4000 ? out.size() - 4000 : 0); };
  ASSERT_NE(without_debug_prints(out).find("app: 22 runs"), std::string::npos)
      << "the grid's OK opens the video player\n"
      << tail();
  // The zoom ratio's line (object 64 at the right under the total time), white text made black on white.
  std::ofstream(dir + "/ratio.py") << "from PIL import Image, ImageOps\n"
                                      "t=Image.open('" +
                                          dir +
                                          "/zoomed.png').convert('L').crop((244,61,316,86)).point(lambda v:0 if v>160 "
                                          "else 255)\n"
                                          "t=ImageOps.expand(t,border=8,fill=255)\n"
                                          "t.resize((t.width*4,t.height*4),Image.NEAREST).save('" +
                                          dir + "/ratio.png')\n";
  EXPECT_EQ(host_output("/usr/bin/python3 " + dir + "/ratio.py && OMP_THREAD_LIMIT=1 tesseract " + dir +
                        "/ratio.png - --psm 7 2>/dev/null | tr -d ' \\n'"),
            "X1.2")
      << tail();
  // The video player's start, then the editor's (each prints the movie it plays).
  size_t player = out.find("video player takes 0x00000007"),
         editor = out.find("Start playing", out.find("Start playing") + 1);
  ASSERT_NE(player, std::string::npos) << tail();
  ASSERT_NE(editor, std::string::npos) << "OK held two ticks opens the editor\n" << tail();
  EXPECT_LT(player, editor);
  size_t a = out.find("point_a_time=", editor), b = out.find("point_b_time=", editor);
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << tail();
  double ab = (atoi(out.c_str() + b + 13) - atoi(out.c_str() + a + 13)) / 1000.0;
  EXPECT_NE(out.find("HMSG_ASYNC_OPR_FINISH!!", b), std::string::npos) << "the copy ended\n" << tail();
  ASSERT_EQ(host_output("mcopy -o -i " + board + "/sdcard.img ::/DCIM/100MEDIA/FILE0001.MP4 " + dir +
                        "/cropped.mp4; echo $?"),
            "0\n");
  double duration =
      atof(host_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + dir + "/cropped.mp4").c_str());
  EXPECT_NEAR(duration, ab, 1.0) << "B - A within a key frame's interval";
  std::string md5 = host_output("md5sum " + dir + "/cropped.mp4 | cut -c1-32");
  ASSERT_EQ(md5.size(), 33u);
  md5.pop_back();
  EXPECT_NE(out.find(md5 + "\td:\\DCIM\\100MEDIA\\FILE0001.MP4"), std::string::npos) << tail();
  EXPECT_NE(out.find(md5 + "\ta:\\DCIM\\100MEDIA\\FILE0001.MP4"), std::string::npos) << tail();
  EXPECT_EQ(host_output("fsck.fat -n " + board + "/sdcard.img >/dev/null 2>&1; echo $?"), "0\n");
}
