// The USB-mode applications on the whole camera under camsim, a USB host on the cable's far end
// (--usb-host) where one is needed. The tuning tool's preview grab (the geometry, then the preview's
// planes) is the picture the panel shows of the chart, and its capture request, handed on by the tuning
// channel, puts a still on the card that djpeg and exiftool read. With the USB-mode preference on the webcam the
// cable opens the PC camera in the personality the boot word names: as a UVC device the host's
// alternate 1 starts the PC-camera recording and its pictures arrive whole at the size the extension
// unit's encode-size value names (djpeg; a value past the table gets its first row, in a stream started
// again), a second start leaves the running one alone, alternate 0 stops it and tshark finds the bus
// traffic sound; the cable's removal stops the next one, ends the USB mode and brings the recorder back. Without the
// boot word, and with "uac", the host sees the other personalities.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::string write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// A board directory with a fresh FAT32 card.
std::string new_board(const std::string& name) {
  std::string board = scratch_dir(name);
  EXPECT_EQ(
      host_shell("truncate -s 64M '" + board + "/sdcard.img' && mkfs.fat -F 32 '" + board + "/sdcard.img' >/dev/null"),
      "");
  return board;
}

// camsim with the debug prints, the typed lines, the events and the host script (when given).
std::string camsim(const std::string& board, double seconds, const std::string& typed, const std::string& events,
                   const std::string& host, const std::string& cmdline, const std::string& more = "") {
  std::string args = " --direct --debug-print --board '" + board + "' --screenshot-dir '" + board + "' --for " +
                     std::to_string(seconds) + " --console '" + write_file(board + "/typed.txt", typed) +
                     "' --events '" + write_file(board + "/events.txt", events) + "'";
  if (!host.empty()) args += " --usb-host '" + write_file(board + "/host.txt", host) + "'";
  if (!cmdline.empty()) args += " --cmdline " + cmdline;
  return host_output(std::string(CAMSIM_PATH) + args + more + " 2>&1 </dev/null | tr -d '\\000'");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The webcam preference set once the recorder has its card; the cable 3 s after the recorder's start.
const std::string WEBCAM_TYPED = "t app wait 16 card\nt app pref 0x4e 3\n";
const std::string PLUG = "after app 16 (Recorder) starts\n3 usb_plug\n";

}   // namespace

// PSNR (dB, the mean of R, G and B) of the preview's planes (NV12, lines the pitch wide) against the
// panel's picture of it, letterboxed at the panel's middle rows.
double preview_psnr(const std::string& nv12, int pitch, int width, int rows, const std::string& panel, int top) {
  char graph[200];
  snprintf(graph, sizeof graph, "[0]crop=%d:%d:0:0,format=rgb24[p];[1]crop=%d:%d:0:%d,format=rgb24[r];[p][r]psnr",
           width, rows, width, rows, top);
  std::string out =
      host_output("ffmpeg -v info -f rawvideo -pix_fmt nv12 -s " + std::to_string(pitch) + "x" + std::to_string(rows) +
                  " -i '" + nv12 + "' -i '" + panel + "' -lavfi '" + graph + "' -f null - 2>&1");
  size_t at = out.find("average:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8);
}

TEST(UsbModeCamsim, TheTuningToolsPreviewIsThePanelsPictureAndItsCaptureRequestWritesAStill) {
  std::string board = new_board("usb_mode_aaa");
  // The chart stands still, so that the panel's picture and the one read a moment later agree. The
  // cable's insertion starts the class again: the tool finds the device anew. Group 1 index 8 hands
  // argument 1 to the application: the capture request.
  std::string out = camsim(board, 16, "t app wait 16 card\nt img -3a mode\n",
                           "0 scene still\nafter Initialize USB AAA Class\n0.5 usb_plug\n1 screenshot lcd panel\n",
                           "attach 30\nrun 1\nattach 30\nenumerate\naaa_preview " + board +
                               "/preview.nv12\naaa_command 0x10108 0x40080000 0 4\nrun 3\n",
                           "");
  ASSERT_TRUE(has(out, "usb-host: preview 384x180 into")) << out;
  // The 360 x 180 preview (its lines padded to 384) in the middle of the 360 x 240 panel.
  const std::string prev = board + "/preview.nv12", panel = board + "/panel.png";
  const double psnr = preview_psnr(prev, 384, 360, 180, panel, 30);
  RecordProperty("preview_psnr", std::to_string(psnr));
  EXPECT_GT(psnr, 35.0);
  EXPECT_LT(preview_psnr(prev, 384, 360, 170, panel, 32), 30.0) << "the check tells two rows apart";
  EXPECT_TRUE(has(out, "usb-host: tuning command 0x10108: acknowledgement 0, reply 55525350 00000000")) << out;
  ASSERT_TRUE(has(out, "Initialize USB AAA Class")) << out;
  EXPECT_EQ(count(out, "still picture 0:"), 1u) << out;
  std::string jpg = board + "/still.jpg";
  ASSERT_EQ(host_shell("mcopy -o -i '" + board + "/sdcard.img' ::DCIM/100MEDIA/FILE0001.JPG '" + jpg + "'"), "") << out;
  EXPECT_EQ(host_shell("exiftool -validate -warning -a -s -s -s '" + jpg + "'"), "OK\n");
  EXPECT_EQ(host_shell("djpeg -strict -pnm '" + jpg + "' >/dev/null && echo decoded"), "decoded\n");
}

TEST(UsbModeCamsim, TheWebcamStreamsToAUvcHostAtTheSizeItsEncodeSizeNames) {
  std::string board = new_board("usb_mode_uvc");
  // The commit asks 640 x 480; the extension unit's encode-size control (selector 21, the motion
  // JPEG's row in byte 4) then names row 7, 320 x 240.
  std::string host = "pcap " + board +
                     "/uvc.pcap\nattach 30\nenumerate\nuvc_commit 1 1 2 666666\n"
                     "control_out 0x21 0x01 0x1500 0xF000 0 0 0 0 7 0 0 0\nset_interface 1 1\nuvc_read 0x83 6 2 " +
                     board + "/first\nset_interface 1 1\nuvc_read 0x83 3 1 " + board +
                     "/second\nset_interface 1 0\nrun 1\n"
                     // Past the table (255): the first row, 640 x 480, in a stream started again.
                     "control_out 0x21 0x01 0x1500 0xF000 0 0 0 0 255 0 0 0\nset_interface 1 1\nuvc_read 0x83 3 2 " +
                     board + "/again\nrun 2\n";
  std::string out =
      camsim(board, 18, WEBCAM_TYPED, PLUG + "after pccam stream opened\nafter pccam stream opened\n0.5 usb_unplug\n",
             host, "webcam=uvc");
  ASSERT_TRUE(has(out, "[WEBCAM] use UVC Webcam.")) << out;
  EXPECT_TRUE(has(out, "usb-host: product \"UVC 1.0 Device\", configuration of 266 bytes")) << out;
  EXPECT_TRUE(has(out, "[WEBCAM] set encode window to 320x240.")) << out;
  const std::string six = "usb-host: 6 frames, 0 unended, 0 with a bad header, ";
  ASSERT_TRUE(has(out, six)) << out;
  EXPECT_NEAR(std::atof(out.c_str() + out.find(six) + six.size()), 15.0, 0.5) << "the committed 666666 (100 ns)";
  EXPECT_TRUE(has(out, "[Warning] usb_start_encode(): device is in encode state.")) << out;
  EXPECT_TRUE(has(out, "usb-host: 3 frames, 0 unended, 0 with a bad header")) << out;
  EXPECT_EQ(count(out, "pccam stream opened"), 2u) << "the second start left the first stream alone" << out;
  EXPECT_EQ(count(out, "pccam stream closed"), 2u) << out;
  EXPECT_TRUE(has(out, "[WEBCAM] encode size 255 is not in the table: row 0")) << out;
  EXPECT_TRUE(has(out, "[WEBCAM] set encode window to 640x480.")) << out;
  EXPECT_EQ(count(out, "usb-host: 3 frames, 0 unended, 0 with a bad header"), 2u) << out;
  EXPECT_FALSE(has(out, "desc buffer overlap")) << "the restarted encode's counts";
  for (std::string f : {"first0", "first5", "second2"})
    EXPECT_EQ(host_shell("djpeg -strict -pnm '" + board + "/" + f + ".jpg' | head -c 15 | sed -n 2p"), "320 240\n")
        << f;
  EXPECT_EQ(host_shell("djpeg -strict -pnm '" + board + "/again2.jpg' | head -c 15 | sed -n 2p"), "640 480\n");
  EXPECT_EQ(host_shell("{ tshark -r '" + board + "/uvc.pcap' -Y _ws.malformed 2>/dev/null; }"), "");
  // The cable's removal while the second stream runs: the encode stopped, the display windows back,
  // the USB mode over, the recorder again.
  size_t unplugged = out.find("usb cable is removed");
  ASSERT_NE(unplugged, std::string::npos) << out;
  EXPECT_NE(out.find("pccam stream closed", out.find("pccam stream closed") + 1), std::string::npos) << out;
  EXPECT_GT(out.find("pccam stream closed", out.find("pccam stream closed") + 1), unplugged) << out;
  EXPECT_NE(out.find("QMP_disp_cmd012", unplugged), std::string::npos) << out;
  EXPECT_NE(out.find("app 16 (Recorder) starts", unplugged), std::string::npos) << out;
}

// The tone's frequency in a raw 48 kHz PCM file of 'channels' 16-bit channels, as sox reckons it.
double tone_hz(const std::string& pcm, int channels) {
  std::string out = host_output("sox -t raw -r 48000 -e signed -b 16 -c " + std::to_string(channels) + " '" + pcm +
                                "' -n remix 1 stat 2>&1");
  size_t at = out.find("Rough   frequency:");
  return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 18);
}

// The other personalities, each on a boot of its own with the microphone hearing a 1 kHz tone. As a
// UAC device the host's alternate 1 starts the sound alone: the isochronous endpoint read once a
// millisecond (its interval) carries the tone in one 48 kHz channel. Without the boot word the
// proprietary webcam streams on its bulk pair once the extension unit's start word comes: the motion
// JPEG pictures at 640 x 480 on the first endpoint (ffprobe counts them, djpeg decodes them), the tone
// in two channels on the second, until its stop word.
TEST(UsbModeCamsim, TheBootWordNamesThePersonalityTheHostSeesAndItsStreamCarriesThePicturesAndTheTone) {
  struct row {
    const char* cmdline;
    const char* printed;
    const char* product;
    const char* stream;   // the host's steps after the enumeration, %s the board
  };
  for (const row& r : {row{"webcam=uac", "[WEBCAM] use UAC Webcam.", "UAC",
                           "set_interface 1 1\niso_read 0x83 8 1.5 %s/sound.pcm\nset_interface 1 0\nrun 0.5\n"},
                       row{"", "[WEBCAM] no webcam=uvc boot param, use proprietary Webcam.", "WebCam",
                           "control_out 0x21 0x01 0x5900 0xF000 0 0 0 0\ncontrol_out 0x21 0x01 0x3F00 0xF000 0 0 0 0\n"
                           "control_out 0x21 0x01 0x0700 0xF000\nbulk_read 2 %s/video.mjpeg %s/sound.pcm\n"
                           "control_out 0x21 0x01 0x0800 0xF000\nrun 0.5\n"}}) {
    const bool uac = *r.cmdline != 0;
    std::string board = new_board(std::string("usb_mode_") + (uac ? "uac" : "webcam"));
    // The steps with the board's directory for each %s (whatever its length).
    std::string steps = r.stream;
    for (size_t at = steps.find("%s"); at != std::string::npos; at = steps.find("%s", at + board.size()))
      steps.replace(at, 2, board);
    std::string out =
        camsim(board, 14, WEBCAM_TYPED, PLUG, "pcap " + board + "/bus.pcap\nattach 30\nenumerate\n" + steps, r.cmdline,
               " --mic tone:1000");
    EXPECT_TRUE(has(out, r.printed)) << out;
    EXPECT_TRUE(has(out, std::string("usb-host: product \"") + r.product)) << out;
    EXPECT_EQ(host_shell("{ tshark -r '" + board + "/bus.pcap' -Y _ws.malformed 2>/dev/null; }"), "") << r.product;
    EXPECT_EQ(count(out, "pccam stream opened"), 1u) << out;
    EXPECT_EQ(count(out, "pccam stream closed"), 1u) << out;
    const std::string pcm = board + "/sound.pcm";
    EXPECT_GT(host_output("ffprobe -v error -f s16le -ar 48000 -ac " + std::string(uac ? "1" : "2") + " -i '" + pcm +
                          "' -show_entries format=duration -of csv=p=0")
                  .size(),
              0u);
    EXPECT_NEAR(tone_hz(pcm, uac ? 1 : 2), 1000.0, 10.0) << r.product;
    if (uac) {
      // Packets a host polling once a millisecond takes (Linux sizes 144 bytes at 48 kHz mono).
      unsigned long long bytes = 0, packets = 0;
      size_t at = out.find("usb-host: isochronous: ");
      ASSERT_NE(at, std::string::npos) << out;
      ASSERT_EQ(sscanf(out.c_str() + at, "usb-host: isochronous: %llu bytes in %llu packets", &bytes, &packets), 2);
      EXPECT_GT(packets, 0u);
      EXPECT_LE(bytes, 144 * packets) << out.substr(at, 80);
      // Each sample once, in order: no step of the sine larger than its own (0.065 of full scale at
      // half-scale amplitude), as a lost, repeated or split packet would make.
      std::string stat = host_output("sox -t raw -r 48000 -e signed -b 16 -c 1 '" + pcm + "' -n stat 2>&1");
      size_t delta = stat.find("Maximum delta:");
      ASSERT_NE(delta, std::string::npos) << stat;
      EXPECT_LT(std::atof(stat.c_str() + delta + 14), 0.07) << stat;
      continue;
    }
    const std::string video = board + "/video.mjpeg";
    int frames = std::atoi(host_output("ffprobe -v error -f mjpeg -i '" + video +
                                       "' -count_frames -show_entries stream=nb_read_frames -of csv=p=0")
                               .c_str());
    EXPECT_GT(frames, 10) << out;
    EXPECT_EQ(host_shell("ffmpeg -v error -f mjpeg -i '" + video + "' -frames:v 3 '" + board + "/p%d.jpg'"), "");
    for (const char* p : {"p1", "p3"})
      EXPECT_EQ(host_shell("djpeg -strict -pnm '" + board + "/" + p + ".jpg' | head -c 15 | sed -n 2p"), "640 480\n")
          << p;
  }
}
