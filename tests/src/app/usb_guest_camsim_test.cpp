// The camera on a real host's USB stack: a Linux guest under qemu (tests/guest/) whose xHCI controller
// has a usb-redir device served by camsim --usb-redir. One guest boot sees the camera three times: plugged at
// power-on it is mass storage, and the guest's usb-storage and vfat read the card (a file planted by
// the test and the desktop viewer the camera copied there, both byte for byte, and fsck.fat finds it
// clean) and write a file of its own, which the camera's md5 reads at its next boot; with the webcam
// preference and the UVC boot word it is a video-class device that uvcvideo binds, whose formats and
// intervals v4l2-ctl lists, whose brightness it sets and from which ffmpeg captures motion JPEG that
// ffprobe and the decoder take whole; with the UAC boot word snd-usb-audio makes a sound card of its
// microphone, from which arecord records the camera's tone (its first start refuses the guest's
// enumeration: the guest's kernel gives the port up and the guest's job plugs the cable in again, as a
// user does); in the 3A tuning mode a tuning tool on python3-usb reads the preview, the tables, the
// dump and the raw picture, has a still taken and hands the application a cable insertion. lsusb -v
// gives each identity as the guest's kernel read it, without a warning. Last, a file server on
// python3-usb serves the bitstream channel, through which the camera copies one of the guest's files
// to its card and back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/harness/file_bytes.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

namespace {

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string md5_of(const std::string& path) { return host_shell("md5sum < '" + path + "' | cut -c1-32 | tr -d '\\n'"); }

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The warnings lsusb -v gives of a descriptor it reads: its own, of what it finds malformed or does not know.
int lsusb_warnings(const std::string& text) {
  int n = 0;
  for (const char* word : {"Warning", "warning", "UNRECOGNIZED", "junk at descriptor end", "invalid"})
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
  return n;
}

std::string repeated(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += line;
  return out;
}

// What this machine lacks for the guest ("" when nothing).
std::string missing_tools() {
  for (const char* tool : {"qemu-system-x86_64", "busybox", "depmod", "lsusb", "v4l2-ctl", "ffmpeg", "fsck.fat"})
    if (host_shell(std::string("command -v ") + tool + " >/dev/null || echo no") != "")
      return std::string("no ") + tool + " here (qemu-system-x86, busybox-static, kmod, usbutils, v4l-utils)";
  return "";
}

// The guest's kernel and initramfs, made once and kept ($CAM_USB_GUEST, else the user's cache).
std::string guest_dir(std::string* why) {
  const char* own = getenv("CAM_USB_GUEST");
  const char* home = getenv("HOME");
  std::string dir = own ? own : std::string(home ? home : "/tmp") + "/.cache/cam-usb-guest";
  std::string out = host_shell("bash '" SOURCE_DIR "/tests/guest/make_guest.sh' '" + dir + "'");
  if (!out.empty()) *why = out;
  return dir;
}

}   // namespace

TEST(UsbGuest, ALinuxHostMountsTheCardAndCapturesTheWebcam) {
  std::string why = missing_tools();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string guest = guest_dir(&why);
  if (!why.empty()) GTEST_SKIP() << "no guest: " << why;

  std::string work = scratch_dir("usb_guest");
  std::string board = work + "/board", out = work + "/out";
  ASSERT_TRUE(write_noise(work + "/planted.bin", 300000, 300000));
  ASSERT_EQ(host_shell("mkdir -p '" + board + "' '" + out + "' && truncate -s 64M '" + board +
                       "/sdcard.img' && mkfs.fat -F 32 '" + board + "/sdcard.img' >/dev/null && mcopy -i '" + board +
                       "/sdcard.img' '" + work + "/planted.bin' ::/PLANTED.BIN"),
            "");
  // The bitstream channel's host file and the tuning tool's parameter table: the same bytes on every run.
  ASSERT_EQ(host_shell("cp '" SOURCE_DIR "/tests/guest/camera_job.sh' '" + out +
                       "/job.sh' && cp '" SOURCE_DIR "/tests/guest/aaa_tool.py' '" SOURCE_DIR
                       "/tests/guest/bitstream_tool.py' '" SOURCE_DIR "/tests/guest/usb_channel.py' '" +
                       out + "/' && seq 100000 | head -c 262144 >'" + out +
                       "/GUEST.BIN' && seq 2000 | head -c 3785 >'" + out + "/table.bin'"),
            "");
  // The cable at power-on: mass storage. Then the webcam preference once the recorder has its card,
  // the cable once the preference is set, the UVC personality by the boot word.
  write_text(work + "/msc.events", "0 usb_plug\n");
  write_text(work + "/webcam.events", "after pref 0x4e = \n0.2 usb_plug\n");
  write_text(work + "/webcam.typed", "t app wait 16 card\nt app pref 0x4e 3\n");
  write_text(work + "/none.typed", "");
  // Each run ends when the guest's job has done with it; the board's time limit is only a bound, long
  // enough for a guest slowed down by a busy host (60 s of board time were not).
  const std::string common = "--direct --debug-print --board " + board + " --for 240 ";
  write_text(work + "/msc.args", common + "--events " + work + "/msc.events --console " + work + "/none.typed");
  write_text(work + "/webcam.args",
             common + "--events " + work + "/webcam.events --console " + work + "/webcam.typed --cmdline webcam=uvc");
  // The 3A tuning mode on the cable, the chart standing still, the panel's picture a second after.
  write_text(work + "/aaa.events",
             "0 scene still\nafter Initialize USB AAA Class\n0.5 usb_plug\n1 screenshot lcd panel\n");
  write_text(work + "/aaa.typed", "t app wait 16 card\nt img -3a mode\n");
  write_text(work + "/aaa.args", common + "--screenshot-dir " + work + " --events " + work + "/aaa.events --console " +
                                     work + "/aaa.typed");
  write_text(work + "/uac.args", common + "--events " + work + "/webcam.events --console " + work +
                                     "/webcam.typed --cmdline webcam=uac --mic tone:1000");
  // The microphone at first refuses every request of the guest's enumeration: the guest's kernel gives
  // the port up, and the guest plugs the cable in again, as a user does (the camera starts again).
  write_text(work + "/uac.args.first", "--usb-redir-refuse");
  // The cable in the USB image mode (which starts no class), then the bitstream channel copies the
  // guest's file to the card and back.
  write_text(work + "/bitstream.typed",
             "t app wait 16 card\nmd5 d:\\WROTE.BIN\nt app pref 0x4e 2\nt app wait 36\nt usb class bitstream\n"
             "t usbfile get GUEST.BIN d:\\GUEST.BIN\nt usbfile put d:\\GUEST.BIN BACK.BIN\n");
  write_text(work + "/bitstream.args",
             common + "--events " + work + "/webcam.events --console " + work + "/bitstream.typed");
  int status = -1;
  std::string run = host_output("bash '" SOURCE_DIR "/tests/guest/usb_guest.sh' '" CAMSIM_PATH "' '" + guest + "' '" +
                                    work + "' '" + work + "/msc.args' '" + work + "/webcam.args' '" + work +
                                    "/uac.args' '" + work + "/aaa.args' '" + work + "/bitstream.args' 2>&1",
                                &status);
  std::string console = file_text(work + "/console.log"), job = file_text(out + "/job.log");
  std::string msc_run = file_text(out + "/camsim.1.log"), webcam_run = file_text(out + "/camsim.2.log");
  std::string bitstream_run = file_text(out + "/camsim.5.log");
  // What the guest's kernel said of the camera (not the controller's line of each isochronous transfer
  // event it finds out of place), and where the time went (the host's and the guest's clocks), for a
  // failure.
  const std::string usb_lines =
      host_shell("grep -a -e ' usb' -e xhci '" + out +
                 "/dmesg.log' 2>/dev/null | grep -v -e event-dma -e 'TRB DMA ptr' | tail -60") +
      file_text(work + "/stages.log") + file_text(out + "/marks.log");
  ASSERT_EQ(status, 0) << run << console << job << usb_lines;
  EXPECT_EQ(job, "") << "the job's own complaints\n" << usb_lines;
  // The refused enumeration: the kernel gave the port up, the cable went in again once, and the
  // microphone was taken then (below).
  const std::string enumeration = file_text(out + "/enumeration.log");
  EXPECT_TRUE(has(enumeration, "run 3: [")) << enumeration << usb_lines;
  EXPECT_TRUE(has(enumeration, "usb usb1-port1: unable to enumerate USB device; the cable plugged in again\n"))
      << enumeration << usb_lines;
  EXPECT_TRUE(has(file_text(out + "/camsim.3.before.log"), "usb-redir: the peer's control requests refused at"))
      << file_text(out + "/camsim.3.before.log");

  // Mass storage.
  EXPECT_TRUE(has(msc_run, "usb-redir: device 4255:0001 \"Storage\" connected at high speed")) << msc_run;
  std::string lsusb = file_text(out + "/msc.lsusb");
  for (const char* line :
       {"idVendor           0x4255", "idProduct          0x0001", "iProduct                2 Storage",
        "bInterfaceClass         8", "bInterfaceSubClass      6", "bInterfaceProtocol     80",
        "wMaxPacketSize     0x0200  1x 512 bytes"})
    EXPECT_TRUE(has(lsusb, line)) << line << "\n" << lsusb;
  EXPECT_EQ(file_text(out + "/msc.drivers"), "usb-storage\n");
  EXPECT_TRUE(has(file_text(out + "/msc.fsck"), "status 0")) << file_text(out + "/msc.fsck");
  EXPECT_TRUE(has(file_text(out + "/msc.fsck2"), "status 0")) << "after the guest's write\n"
                                                              << file_text(out + "/msc.fsck2");
  EXPECT_EQ(lsusb_warnings(lsusb), 0) << lsusb;
  // The guest's md5sum of each file on the card: the planted file and the viewer the camera copied.
  std::string md5 = file_text(out + "/msc.md5");
  EXPECT_TRUE(has(md5, md5_of(work + "/planted.bin") + "  ./PLANTED.BIN")) << md5;
  EXPECT_TRUE(has(md5, md5_of(FW_DIR "/romfs_tree/TripClipViewer.exe") + "  ./Player/TripClipViewer.exe")) << md5;
  // The file the guest wrote to the card, as the camera's own md5 reads it at its next boot.
  const std::string wrote = host_shell("seq 60000 | md5sum | cut -c1-32 | tr -d '\\n'");
  EXPECT_TRUE(has(bitstream_run, wrote + "\td:\\WROTE.BIN")) << wrote << "\n" << bitstream_run;

  // The webcam.
  EXPECT_TRUE(has(webcam_run, "[WEBCAM] use UVC Webcam.")) << webcam_run;
  lsusb = file_text(out + "/uvc.lsusb");
  for (const char* line : {"idProduct          0x0004", "iProduct                2 UVC 1.0 Device",
                           "bInterfaceClass        14", "VideoControl Interface Descriptor:",
                           "VideoStreaming Interface Descriptor:", "Transfer Type            Isochronous"})
    EXPECT_TRUE(has(lsusb, line)) << line << "\n" << lsusb;
  // lsusb's only warning is its own: it reads a processing unit as the later class versions lay it out,
  // a byte longer than the 11 bytes of this video class 1.0 device's (two control bytes).
  const std::string pu_warning = "(PROCESSING_UNIT)\n      Warning: Descriptor too short\n";
  EXPECT_TRUE(has(lsusb, pu_warning)) << lsusb;
  EXPECT_EQ(lsusb_warnings(lsusb), 1) << lsusb;
  EXPECT_EQ(file_text(out + "/uvc.drivers"), "uvcvideo uvcvideo\n");
  std::string v4l2 = file_text(out + "/uvc.v4l2");
  for (const char* line : {"Driver name      : uvcvideo", "'MJPG' (Motion-JPEG, compressed)", "Size: Discrete 640x480",
                           "Size: Discrete 320x240", "Interval: Discrete 0.067s (15.000 fps)", "brightness 0x00980900"})
    EXPECT_TRUE(has(v4l2, line)) << line << "\n" << v4l2;
  // Motion JPEG alone, each of its two sizes at the six intervals.
  EXPECT_FALSE(has(v4l2, "YUYV")) << v4l2;
  for (const char* interval : {"Interval: Discrete 0.033s (30.000 fps)", "Interval: Discrete 0.040s (25.000 fps)",
                               "Interval: Discrete 0.050s (20.000 fps)", "Interval: Discrete 0.067s (15.000 fps)",
                               "Interval: Discrete 0.100s (10.000 fps)", "Interval: Discrete 0.200s (5.000 fps)"}) {
    size_t n = 0;
    for (size_t at = v4l2.find(interval); at != std::string::npos; at = v4l2.find(interval, at + 1)) n++;
    EXPECT_EQ(n, 2u) << interval << "\n" << v4l2;
  }
  // The processing unit's brightness of -10 kept by the class (its GET_CUR answers it).
  EXPECT_TRUE(has(file_text(out + "/uvc.brightness"), "brightness: -10")) << file_text(out + "/uvc.brightness");
  EXPECT_TRUE(has(file_text(out + "/uvc.ffmpeg"), "status 0")) << file_text(out + "/uvc.ffmpeg");
  // The stream's codec and size (a picture cut short on a busy host is judged below, not here).
  const std::string mkv = "'" + out + "/uvc.mkv'";
  EXPECT_EQ(
      host_shell("ffprobe -v quiet -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 " + mkv),
      "mjpeg,640,480\n");
  // Each picture the guest took, on its own, judged by djpeg -strict (a picture short of some packets
  // fails it). The guest's emulated controller loses a picture's isochronous packets when a busy host
  // leaves it no time for a while, and uvcvideo hands such a picture on: ten of the twelve must be
  // whole (the guest takes a capture with more cut pictures again, at most three times).
  const std::string pictures = work + "/pictures";
  std::string sizes = host_shell("mkdir '" + pictures + "' && ffmpeg -v error -i " + mkv + " -c copy -f image2 '" +
                                 pictures + "/%02d.jpg' && for f in '" + pictures +
                                 "'/*.jpg; do djpeg -strict -pnm \"$f\" >\"$f.ppm\" 2>/dev/null && "
                                 "sed -n 2p \"$f.ppm\" || echo cut; done");
  std::istringstream lines(sizes);
  int pictures_taken = 0, whole = 0;
  for (std::string line; std::getline(lines, line); ++pictures_taken) whole += line == "640 480";
  EXPECT_EQ(pictures_taken, 12) << sizes;
  EXPECT_GE(whole, 10) << sizes;

  // The microphone: snd-usb-audio binds both interfaces and makes a card whose capture stream is
  // the descriptors' format.
  lsusb = file_text(out + "/uac.lsusb");
  for (const char* line :
       {"idProduct          0x0005", "iProduct                2 UAC 1.0 Device", "wTerminalType      0x0201 Microphone",
        "tSamFreq[ 0]        48000", "Transfer Type            Isochronous"})
    EXPECT_TRUE(has(lsusb, line)) << line << "\n" << lsusb;
  EXPECT_EQ(lsusb_warnings(lsusb), 0) << lsusb;
  EXPECT_EQ(file_text(out + "/uac.drivers"), "snd-usb-audio snd-usb-audio\n");
  std::string cards = file_text(out + "/uac.cards");
  for (const char* line : {"USB-Audio - UAC 1.0 Device", "Format: S16_LE", "Channels: 1", "Rates: 48000"})
    EXPECT_TRUE(has(cards, line)) << line << "\n" << cards;
  // arecord's two seconds are the microphone's 1 kHz tone (within 1 %) at its level: a sine of half
  // the full scale has an RMS of 0.354; lost or repeated packets would move either.
  EXPECT_EQ(file_text(out + "/uac.arecord"), "status 0\n") << "a failed take before:\n"
                                                           << file_text(out + "/uac.failed");
  std::string stat = host_output("sox -t raw -r 48000 -e signed -b 16 -c 1 '" + out + "/uac.pcm' -n stat 2>&1");
  auto stat_value = [&](const std::string& name) {
    size_t at = stat.find(name + ":");
    return at == std::string::npos ? -1.0 : std::atof(stat.c_str() + at + name.size() + 1);
  };
  EXPECT_DOUBLE_EQ(stat_value("Length (seconds)"), 2.0) << stat;
  EXPECT_NEAR(stat_value("Rough   frequency"), 1000.0, 10.0) << stat;
  EXPECT_NEAR(stat_value("RMS     amplitude"), 0.354, 0.04) << stat;

  // The tuning tool: the 360 x 180 preview (its lines padded to 384) is the panel's picture of the
  // chart in the panel's middle rows; the capture request puts a still on the card.
  std::string aaa = file_text(out + "/aaa.txt");
  EXPECT_EQ(lsusb_warnings(file_text(out + "/aaa.lsusb")), 0) << file_text(out + "/aaa.lsusb");
  EXPECT_TRUE(has(aaa, "preview 384x180")) << aaa;
  EXPECT_TRUE(has(aaa, "capture: acknowledgement 0, reply 55525350 00000000")) << aaa;
  // Its refused blocks by their acknowledgements, the version word's two values, parameter table 1
  // written and read back whole, a failing strength stored, the iris's limits, the dump read whole.
  for (const char* line :
       {"refused reversed signature: acknowledgement 2\n", "refused group 3 index 32: acknowledgement 4\n",
        "refused two phases for one: acknowledgement 5\n", "refused 19 bytes for 20: acknowledgement 6\n",
        "version 00020004 00000001, reply 00000000\n", "table: written 0 00000000, read 0 00000000\n",
        "strength 21: reply ffffffff, read back 21 3\n", "iris 400: reply ffffffff\n", "iris 365: reply 00000000\n",
        "dump: reply 00000000, read 8192 bytes, reply 00000000\n"})
    EXPECT_TRUE(has(aaa, line)) << line << aaa;
  EXPECT_EQ(host_shell("cmp '" + out + "/table.bin' '" + out + "/table.back' && echo same"), "same\n");
  // The capture's raw picture read in part (the sensor's 10-bit samples), a read past it refused.
  const std::string raw = "raw: acknowledgement 0, read 65536 bytes, largest sample ";
  ASSERT_TRUE(has(aaa, raw)) << aaa;
  const int largest = std::atoi(aaa.c_str() + aaa.find(raw) + raw.size());
  EXPECT_GT(largest, 0) << aaa;
  EXPECT_LT(largest, 1024) << aaa;
  EXPECT_TRUE(has(aaa, ", reply 00000000\nraw past the picture: acknowledgement 6\n")) << aaa;
  EXPECT_TRUE(has(aaa, "cable: acknowledgement 0, reply 55525350 00000000")) << aaa;
  // The application takes an insertion as the cable's own: it starts the tuning class again (as it did
  // at the real cable's insertion), after the raw picture was read.
  const std::string aaa_run = file_text(out + "/camsim.4.log");
  size_t restarts = 0;
  for (size_t at = aaa_run.find("Finalize USB AAA Class"); at != std::string::npos;
       at = aaa_run.find("Finalize USB AAA Class", at + 1))
    restarts++;
  EXPECT_EQ(restarts, 2u) << aaa_run;
  EXPECT_GT(aaa_run.rfind("Finalize USB AAA Class"), aaa_run.find("One more raw captured")) << aaa_run;
  std::string psnr =
      host_shell("ffmpeg -v info -f rawvideo -pix_fmt nv12 -s 384x180 -i '" + out + "/preview.nv12' -i '" + work +
                 "/panel.png' -lavfi '[0]crop=360:180:0:0,format=rgb24[p];" +
                 "[1]crop=360:180:0:30,format=rgb24[r];[p][r]psnr' -f null - 2>&1 | grep -o 'average:[0-9.]*'");
  EXPECT_GT(std::atof(psnr.c_str() + (psnr.size() > 8 ? 8 : 0)), 35.0) << psnr;
  EXPECT_EQ(host_shell("mcopy -o -i '" + board + "/sdcard.img' ::DCIM/100MEDIA/FILE0001.JPG '" + work +
                       "/still.jpg' && djpeg -strict -pnm '" + work + "/still.jpg' >/dev/null && echo decoded"),
            "decoded\n");

  // The bitstream channel: the guest's file server handed the file to the camera and took it back;
  // the copy on the card and the one sent back are the guest's file byte for byte.
  EXPECT_EQ(file_text(out + "/bitstream.txt"), "open GUEST.BIN r 1\nsize 1 262144\n" + repeated("read 1 32768\n", 8) +
                                                   "close 1\nopen BACK.BIN w 2\n" + repeated("write 2 32768\n", 8) +
                                                   "close 2\nstatus 0\n");
  EXPECT_TRUE(has(bitstream_run, "usbfile: got 262144 bytes")) << bitstream_run;
  EXPECT_TRUE(has(bitstream_run, "usbfile: put 262144 bytes")) << bitstream_run;
  const std::string sent = md5_of(out + "/GUEST.BIN");
  EXPECT_EQ(md5_of(out + "/BACK.BIN"), sent);
  EXPECT_EQ(host_shell("mcopy -o -i '" + board + "/sdcard.img' ::GUEST.BIN '" + work + "/card.bin' && md5sum < '" +
                       work + "/card.bin' | cut -c1-32 | tr -d '\\n'"),
            sent);
}
