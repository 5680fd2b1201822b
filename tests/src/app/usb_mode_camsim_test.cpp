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
                   const std::string& host, const std::string& cmdline) {
  std::string args = " --direct --debug-print --board '" + board + "' --screenshot-dir '" + board + "' --for " +
                     std::to_string(seconds) + " --console '" + write_file(board + "/typed.txt", typed) +
                     "' --events '" + write_file(board + "/events.txt", events) + "'";
  if (!host.empty()) args += " --usb-host '" + write_file(board + "/host.txt", host) + "'";
  if (!cmdline.empty()) args += " --cmdline " + cmdline;
  return host_output(std::string(CAMSIM_PATH) + args + " 2>&1 </dev/null | tr -d '\\000'");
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
  EXPECT_TRUE(has(out, "usb-host: product \"UVC 1.0 Device\", configuration of 344 bytes")) << out;
  EXPECT_TRUE(has(out, "[WEBCAM] set encode window to 320x240.")) << out;
  EXPECT_TRUE(has(out, "usb-host: 6 frames, 0 unended, 0 with a bad header")) << out;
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

TEST(UsbModeCamsim, TheBootWordNamesThePersonalityTheHostSees) {
  struct row {
    const char* cmdline;
    const char* printed;
    const char* product;
  };
  for (const row& r : {row{"webcam=uac", "[WEBCAM] use UAC Webcam.", "UAC"},
                       row{"", "[WEBCAM] no webcam=uvc boot param, use proprietary Webcam.", "WebCam"}}) {
    std::string board = new_board(std::string("usb_mode_") + (*r.cmdline ? "uac" : "webcam"));
    std::string out = camsim(board, 11, WEBCAM_TYPED, PLUG, "attach 30\nenumerate\n", r.cmdline);
    EXPECT_TRUE(has(out, r.printed)) << out;
    EXPECT_TRUE(has(out, std::string("usb-host: product \"") + r.product)) << out;
  }
}
