// The HDMI output on the transmitter and sink models: hot-plug reports and their timing, the sink
// check reading the E-EDID over E-DDC, the mode a sink gets, the DVI path, the InfoFrames as the
// transmitter sends them (checked against the CEA rules by a parser of the test's own), audio clock
// regeneration, and what the HDMI output shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../periph/periph_harness.h"
#include "board_prints.h"
#include "chips/hdmi_sink.h"
#include "io.h"
#include "soc/hdmi.h"
#include "soc/vout.h"
#include "src/drivers/hdmi/hdmi_dev.h"
#include "src/drivers/hdmi/hdmi_edid.h"
#include "src/drivers/hdmi/hdmi_tx.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"
#include "src/system/hmsg.h"
#include "tools/mkedid/edid_fixtures.h"

namespace {

constexpr uint32_t PLUGGED = 0x0012000a, REMOVED = 0x0012000b;
std::vector<sim_time_t>* g_reports = new std::vector<sim_time_t>;

// The application's callback, as the application registers it.
void app_cb(int connected) {
  g_reports->push_back(sim_now());
  hmsg_post(connected == 1 ? PLUGGED : REMOVED);
}

sim_time_t hpd_start_time() {
  for (const board_print_line& l : board_debug_lines())
    if (l.text == "HDMI use cyclic timer mode(2) to detect HPD and RX Sense") return l.time;
  return 0;
}

int g_result[8];
bool g_transmitting;
std::vector<uint32_t> g_regs;
std::vector<std::vector<uint8_t>> g_frames;
std::vector<std::string> infoframe_errors;

TEST(HdmiTx, ASinkPresentFromPowerOnIsReportedOnThe31stTickAndAnUnplugOneTickLater) {
  periph_options opt;
  opt.drivers = false;
  periph_boot(
      [] {
        hdmi_sink_plug(edid_fixture("tv"));
        drivers_init();
        hdmi_add_hotplug_cb(0, app_cb);
      },
      opt);
  drv_run_ms(2000);
  sim_time_t start = hpd_start_time();
  ASSERT_GT(start, 0u);
  ASSERT_EQ(g_reports->size(), 1u);
  // 30 unchanged ticks after the first sample: 900 ms after the detector's first tick.
  sim_time_t after = (*g_reports)[0] - start;
  EXPECT_GE(after, 900 * SIM_MS);
  EXPECT_LE(after, 931 * SIM_MS);
  EXPECT_EQ(periph_messages(), (std::vector<uint32_t>{PLUGGED}));
  sim_time_t out = sim_now();
  hdmi_sink_unplug();
  drv_run_ms(200);
  ASSERT_EQ(g_reports->size(), 2u);
  // The change, then one unchanged tick.
  EXPECT_LE((*g_reports)[1] - out, 61 * SIM_MS);
  EXPECT_EQ(periph_messages(), (std::vector<uint32_t>{PLUGGED, REMOVED}));
}

TEST(HdmiTx, StandbyKeepsTheSinkConnectedAndAOneTickDropReportsNothing) {
  periph_boot([] {
    hdmi_sink_plug(edid_fixture("tv"));
    hdmi_add_hotplug_cb(0, app_cb);
  });
  drv_run_ms(1500);
  ASSERT_EQ(g_reports->size(), 1u);
  hdmi_sink_standby(true);   // HPD high, RX sense low: no report either way
  drv_run_ms(500);
  EXPECT_EQ(g_reports->size(), 1u);
  hdmi_sink_standby(false);
  drv_run_ms(1500);
  EXPECT_EQ(g_reports->size(), 1u);
  // HPD low for less than a tick: a change, then a change back, and nothing reported.
  hdmi_sink_unplug();
  drv_run_ms(10);
  hdmi_sink_plug(edid_fixture("tv"));
  drv_run_ms(25);
  EXPECT_EQ(g_reports->size(), 1u);
}

// The CEA rules for an InfoFrame: the byte sum of the header and PB0..PB(length) is 0 modulo 256;
// the length fits the 27 payload bytes.
std::string infoframe_fault(const std::vector<uint8_t>& f, uint8_t type, uint8_t version, uint8_t length) {
  if (f.size() < 31) return "short";
  if (f[0] != type || f[1] != version || f[2] != length) return "header";
  unsigned s = f[0] + f[1] + f[2];
  for (int i = 0; i <= length; i++) s += f[3 + i];
  if ((s & 0xff) != 0) return "checksum";
  return "";
}

TEST(HdmiTx, TheTelevisionGets720pWithAviAudioAndVendorInfoFrames) {
  periph_boot([] {
    hdmi_sink_plug(edid_fixture("tv"));
    dly_tsk(1200);
    g_result[0] = hdmi_check(0, 0, 0, 0);
    g_result[1] = hdmi_check(0, 0, 0, 0);   // examined before: at once -1
    vout_reset(0);
    g_result[2] = hdmi_set_mode(0, 0x8001, 2);
    vout_start(0, 0);
    g_transmitting = hdmi_model_transmitting();
    for (uint32_t off : {0x108u, 0x10cu, 0x298u, 0x29cu, 0x294u}) g_regs.push_back(hdmi_model_reg(off));
    for (uint32_t off : {0x1a4u, 0x1ecu, 0x210u}) g_frames.push_back(hdmi_model_infoframe(off));
    g_result[3] = hdmi_set_mode(0, 9, 2);
  });
  drv_run_ms(4000);
  EXPECT_EQ(g_result[0], 0);
  EXPECT_EQ(g_result[1], -1);
  EXPECT_EQ(g_result[2], 0);
  EXPECT_EQ(g_result[3], -1);   // 1080p50 is refused even though the sink lists VIC 31
  EXPECT_EQ(g_hdmi_sink_caps.cable_status, HDMI_CABLE_HDMI);
  EXPECT_TRUE(drv_printed("HDMI mode = 720p60 (0x8001)"));
  EXPECT_TRUE(drv_printed("Video capability = 0x00001fff"));
  EXPECT_TRUE(g_transmitting);
  ASSERT_EQ(g_frames.size(), 3u);
  std::vector<uint8_t> avi = g_frames[0];
  EXPECT_EQ(infoframe_fault(avi, 0x82, 2, 13), "");
  EXPECT_EQ(avi[4], 0x11);                 // RGB, active format present, overscan
  EXPECT_EQ(avi[5], 0x80 | 0x20 | 0x08);   // BT.709, 16:9, same as picture
  EXPECT_EQ(avi[7], 4);                    // VIC 4
  std::vector<uint8_t> audio = g_frames[1];
  EXPECT_EQ(infoframe_fault(audio, 0x84, 1, 10), "");
  std::vector<uint8_t> vs = g_frames[2];
  EXPECT_EQ(infoframe_fault(vs, 0x81, 1, 7), "");
  EXPECT_EQ(vs[4], 0x03);
  EXPECT_EQ(vs[5], 0x0c);
  EXPECT_EQ(vs[6], 0x00);
  EXPECT_EQ(vs[7], 0x40);   // 3D
  EXPECT_EQ(vs[8], 0x80);   // side-by-side (half)
  // 720p 59.94: N and CTS of the 74.25/1.001 MHz clock, CTS by software.
  // The transmitter's timing: 720p's porches and syncs, 720 lines, 1280 pixels.
  EXPECT_EQ(g_regs, (std::vector<uint32_t>{11648u, 140625u, 720u, 1280u, 110u << 20 | 40u << 10 | 220u}));
}

TEST(HdmiTx, ADviMonitorGetsTheDviPathAndItsAudioIsRefused) {
  periph_boot([] {
    hdmi_sink_plug(edid_fixture("dvi"));
    dly_tsk(1200);
    g_result[0] = hdmi_check(0, 0, 0, 0);
    vout_reset(0);
    g_result[1] = hdmi_set_mode(0, 1, 2);
    g_result[2] = hdmi_set_audio(0, 0, 48000);
    vout_hdmi_dev* dev = hdmi_get_dev(0);
    g_result[3] = dev->set_audio(dev, 0, 48000);
    g_result[4] = dev->set_mode(dev, 1, 2);
  });
  drv_run_ms(4000);
  EXPECT_EQ(g_result[0], -1);
  EXPECT_EQ(g_result[3], -1);
  EXPECT_EQ(g_result[4], -2);
  EXPECT_TRUE(drv_printed("DVI mode = 720p60 (0x01)"));
  EXPECT_EQ(g_hdmi_sink_caps.cable_status, HDMI_CABLE_DVI);
  EXPECT_FALSE(hdmi_model_hdmi_mode());   // no data islands: no InfoFrames, no audio
  EXPECT_EQ(hdmi_model_reg(0x1a4), 0u);   // the AVI InfoFrame was never built
}

// The audio path takes 32, 44.1 and 48 kHz: any other rate is refused and leaves the audio the
// output has (48 kHz from the mode's set-up) as it was, registers and InfoFrames alike.
TEST(HdmiTx, AudioAtARateTheOutputCannotCarryIsRefusedAndChangesNothing) {
  static const uint32_t REFUSED[] = {0, 8000, 22050, 96000, 192000, 12345};
  static std::vector<uint32_t> changed;
  static std::vector<int> results;
  static int taken;
  periph_boot([] {
    hdmi_sink_plug(edid_fixture("tv"));
    dly_tsk(1200);
    hdmi_check(0, 0, 0, 0);
    vout_reset(0);
    hdmi_set_mode(0, 1, 2);
    vout_start(0, 0);
    vout_hdmi_dev* dev = hdmi_get_dev(0);
    auto regs = [] {
      std::vector<uint32_t> r;
      for (uint32_t off = 0x100; off < 0x300; off += 4) r.push_back(hdmi_model_reg(off));
      return r;
    };
    for (uint32_t rate : REFUSED) {
      std::vector<uint32_t> before = regs();
      results.push_back(dev->set_audio(dev, 0x0b, rate));
      if (regs() != before) changed.push_back(rate);
    }
    std::vector<uint32_t> before = regs();
    taken = dev->set_audio(dev, 0x0b, 44100);
    if (regs() != before) changed.push_back(44100);
  });
  drv_run_ms(4000);
  EXPECT_EQ(results, std::vector<int>(std::size(REFUSED), -1));
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(changed, (std::vector<uint32_t>{44100}));
  EXPECT_TRUE(drv_printed("K8 support 32kHz, 44.1kHz, 48kHz sample freq only !"));
  EXPECT_TRUE(hdmi_model_transmitting());
}

TEST(HdmiTx, TheBrokenSinkIsReadWithoutFaultAndGetsTheSafeFormats) {
  periph_boot([] {
    hdmi_sink_plug(edid_fixture("broken"));
    dly_tsk(1200);
    g_result[0] = hdmi_check(0, 0, 0, 0);
    vout_reset(0);
    g_result[1] = hdmi_set_mode(0, 2, 1);
  });
  drv_run_ms(4000);
  EXPECT_EQ(g_result[0], -1);
  EXPECT_TRUE(drv_printed("EDID Error 0x12"));
  EXPECT_TRUE(drv_printed("CEA-861 extension malformed"));
  EXPECT_TRUE(drv_printed("Force set video format = 0x00000017"));
  EXPECT_EQ(g_result[1], 0);   // 480p: one of the safe formats, through the DVI path
}

TEST(HdmiTx, TheMultiExtensionSinkIsReadFromSegmentOne) {
  periph_boot([] {
    hdmi_sink_plug(edid_fixture("multi"));
    dly_tsk(1200);
    g_result[0] = hdmi_check(0, 0, 0, 0);
  });
  drv_run_ms(3000);
  EXPECT_EQ(g_result[0], 0);
  EXPECT_TRUE(drv_printed("Segment = 0x01, Word Offset = 0x80"));
  EXPECT_EQ(hdmi_get_phys_addr(0), 0x2100);
  uint32_t st[HDMI_STATUS_WORDS];
  EXPECT_EQ(hdmi_get_status(0, st), 0);
  EXPECT_EQ(st[0], 0x1fffu & ~(HDMI_VO_1080I50 | HDMI_VO_1080P24 | HDMI_VO_1080P25));
}

TEST(HdmiTx, TablesOfTheTransmitter) {
  EXPECT_EQ(hdmi_acr_lookup_n(22050, 7), 6144u);   // a rate outside the table: the 48 kHz column
  EXPECT_EQ(hdmi_acr_lookup_n(48000, 7), 6144u);
  EXPECT_EQ(hdmi_acr_lookup_cts(48000, 7), 74250u);
  EXPECT_EQ(hdmi_acr_lookup_n(44100, 2), 6272u);
  EXPECT_EQ(hdmi_acr_lookup_cts(44100, 2), 30000u);
  EXPECT_EQ(hdmi_acr_lookup_n(96000, 9), 12288u);
  EXPECT_EQ(hdmi_ca_channel_count(0x00), 2);
  EXPECT_EQ(hdmi_ca_channel_count(0x0b), 6);
  EXPECT_EQ(hdmi_ca_channel_count(0x13), 8);
  EXPECT_EQ(hdmi_ca_channel_count(0x14), 4);
  EXPECT_EQ(hdmi_ca_channel_count(32), 0);
  uint8_t row[HDMI_TIMING_ROW_BYTES];
  EXPECT_EQ(hdmi_get_timing(83, row), -1);
  ASSERT_EQ(hdmi_get_timing(2, row), 0);
  EXPECT_EQ(row[0], 4);
  EXPECT_EQ(row[3] | row[4] << 8, 7417);
  EXPECT_EQ(hdmi_mode_to_vic(2, 2), 3u);
  EXPECT_EQ(hdmi_mode_to_vic(2, 1), 2u);
  EXPECT_EQ(hdmi_mode_to_vic(10, 2), 0xffffu);
}

// What edid-decode knows of one VESA DMT mode, read from its `--dmt` listing.
struct dmt_mode {
  int w = 0, h = 0, interlaced = 0;
  double hz = 0, mhz = 0;
  int hfront = 0, hsync = 0, hback = 0, hborder = 0, vfront = 0, vsync = 0, vback = 0, vborder = 0;
  bool hpos = false, vpos = false;
};

int field_after(const std::string& line, const char* key) {
  size_t at = line.find(key);
  return at == std::string::npos ? 0 : atoi(line.c_str() + at + strlen(key));
}

bool read_dmt(int id, dmt_mode* m) {
  char cmd[64];
  snprintf(cmd, sizeof cmd, "edid-decode --dmt 0x%02x 2>&1", id);
  FILE* p = popen(cmd, "r");
  if (!p) return false;
  char buf[512];
  std::vector<std::string> lines;
  while (fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
  if (pclose(p) != 0 || lines.size() < 3) return false;
  char il = 0;
  unsigned got_id = 0;
  if (sscanf(lines[0].c_str(), "DMT 0x%x: %dx%d%c", &got_id, &m->w, &m->h, &il) < 3 || got_id != unsigned(id))
    return false;
  m->interlaced = il == 'i';
  auto number_before = [&](const char* unit) {
    size_t end = lines[0].find(unit);
    return end == std::string::npos ? 0.0 : atof(lines[0].c_str() + lines[0].rfind(' ', end - 1));
  };
  m->hz = number_before(" Hz");
  m->mhz = number_before(" MHz");
  const std::string &h = lines[1], &v = lines[2];
  m->hfront = field_after(h, "Hfront"), m->hsync = field_after(h, "Hsync"), m->hback = field_after(h, "Hback");
  m->hborder = field_after(h, "Hborder"), m->hpos = h.find("Hpol P") != std::string::npos;
  m->vfront = field_after(v, "Vfront"), m->vsync = field_after(v, "Vsync"), m->vback = field_after(v, "Vback");
  m->vborder = field_after(v, "Vborder"), m->vpos = v.find("Vpol P") != std::string::npos;
  return true;
}

// Rows 28-77 are the display modes DMT 0x01-0x32 under codes 35-84: every field of each row against
// edid-decode's own table (borders counted in the porches), and 78-82 empty.
TEST(HdmiTx, TheDisplayModeRowsAreTheVesaTimingsAsEdidDecodeListsThem) {
  uint8_t row[HDMI_TIMING_ROW_BYTES];
  auto u16 = [&](int at) { return row[at] | row[at + 1] << 8; };
  for (int index = 28; index <= 77; index++) {
    SCOPED_TRACE("row " + std::to_string(index));
    int id = index - 27;
    dmt_mode m;
    ASSERT_TRUE(read_dmt(id, &m)) << "edid-decode --dmt " << id;
    ASSERT_EQ(hdmi_get_timing(static_cast<uint32_t>(index), row), 0);
    int hf = m.hfront + m.hborder, hb = m.hback + m.hborder, vf = m.vfront + m.vborder, vb = m.vback + m.vborder;
    EXPECT_EQ(row[0], 34 + id);
    EXPECT_EQ(row[1], 0);
    EXPECT_EQ(u16(3), static_cast<int>(m.mhz * 100 + 0.5));
    EXPECT_EQ(row[5], (m.hpos ? 1 : 0) | (m.vpos ? 2 : 0) | (m.interlaced ? 4 : 0));
    EXPECT_EQ(u16(6), static_cast<int>(m.hz * 100 + 0.5));
    EXPECT_EQ(u16(16), m.w);
    EXPECT_EQ(u16(18), m.h);
    EXPECT_EQ(u16(8), m.w + hf + m.hsync + hb);
    EXPECT_EQ(u16(10), m.interlaced ? m.h + 2 * (vf + m.vsync + vb) + 1 : m.h + vf + m.vsync + vb);
    EXPECT_EQ(u16(22), m.hsync);
    EXPECT_EQ(u16(24), m.vsync);
    EXPECT_EQ(u16(26), vb);
    EXPECT_EQ(u16(28), hb);
    EXPECT_EQ(u16(30), hf);
    EXPECT_EQ(u16(32), vf);
    EXPECT_EQ(u16(12), m.hsync + hb);
    EXPECT_EQ(u16(14), m.vsync + vb);
    EXPECT_EQ(u16(20), m.w * 3 > m.h * 4 ? 2 : 0);
    EXPECT_EQ(u16(34), m.interlaced ? u16(8) / 2 : 0);
    EXPECT_EQ(row[36], 0);
  }
  for (int index = 78; index < HDMI_TIMING_ROWS; index++) {
    ASSERT_EQ(hdmi_get_timing(static_cast<uint32_t>(index), row), 0);
    for (uint8_t b : row) EXPECT_EQ(b, 0) << "row " << index;
  }
}

TEST(HdmiTx, VideoTimingRegistersOf576iAnd576pAndThePacketPairs) {
  periph_boot([] {
    hdmi_set_video_timing(HDMI_T_576I);
    g_result[0] = static_cast<int>(readl(0x6000b298));
    hdmi_set_video_timing(HDMI_T_576P);
    g_result[1] = static_cast<int>(readl(0x6000b298));
    writel(0x6000b130, 0);
    hdmi_packet_ctrl(0x85, 2);
    g_result[2] = static_cast<int>(readl(0x6000b130));
    hdmi_packet ok{};
    g_result[3] = hdmi_store_infoframe(0x86, &ok);
  });
  drv_run_ms(100);
  EXPECT_EQ(g_result[0], 288);
  EXPECT_EQ(g_result[1], 576);
  EXPECT_EQ(g_result[2], 0x3000);
  EXPECT_EQ(g_result[3], -1);
  EXPECT_TRUE(drv_printed("Unknow packet type"));
}

}   // namespace
