// The VOUT set-up calls as the DSP reads their record, the decode-only command, and the builder
// payload buffers whose addresses the table-passing commands carry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "dsp_fixture.h"
#include "io.h"
#include "platform/board/soc/vout.h"
#include "platform/dsp/dsp_model.h"
#include "src/dsp/dsp_cmd_dec.h"
#include "src/dsp/dsp_cmd_img.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/iav_api.h"

namespace {

void put16(uint8_t* p, uint32_t at, uint16_t v) { memcpy(p + at, &v, 2); }
void put32(uint8_t* p, uint32_t at, uint32_t v) { memcpy(p + at, &v, 4); }

uint8_t g_record[48];
int g_bad_id;
vout_osd_plane g_osd[2];
uint32_t g_pitch, g_y;

// A table of set-up calls; the DSP record after two VOUT interrupts must hold exactly these bytes
// (offsets as the DSP reads them).
TEST(DspVout, TheSetUpCallsGiveTheDspRecordItsGoldenBytes) {
  dsp_fixture_boot([](VP_INT) {
    dsp_vout_set_mode(5, 2, 720, 480, 0);
    dsp_vout_set_audio_clocks(3, 7);
    dsp_vout_set_osd(0, 0xc4100000u, 720, 480, 736, 1, 0);
    dsp_vout_set_osd_size(1, 720, 240, 1, 2, 1);   // id 1 is VOUT 0 on this chip
    dsp_vout_set_osd_addr(1, 0xc4200000u, 0);
    dsp_vout_set_flip(2, 0);
    dsp_vout_default_image_rec img{0xc5000000u, 0xc5100000u, 1440, 0, 0};
    dsp_vout_set_default_image_rec(&img);
    // An id above 1 changes nothing.
    dsp_vout_default_image_rec bad{0xc6000000u, 0xc6100000u, 64, 3, 2};
    g_bad_id = dsp_vout_set_default_image_rec(&bad) + dsp_vout_set_osd_size(0, 64, 64, 0, 0, 2);
    dly_tsk(100);
    memcpy(g_record, dram_ptr(arm_addr(dsp_init_master.vout_set_ptr)), sizeof g_record);
    const vout_frame_record& f = vout_model_frame();
    g_osd[0] = f.osd[0];
    g_osd[1] = f.osd[1];
    g_pitch = f.pitch;
    g_y = f.y_addr;
  });
  drv_run_ms(300);
  EXPECT_EQ(g_bad_id, -2);
  uint8_t want[48] = {};
  want[0x00] = 5;   // format
  want[0x01] = 2;   // frame rate
  want[0x02] = 3;   // audio sampling clock
  want[0x03] = 7;   // audio output clock
  put16(want, 0x04, 720);
  put16(want, 0x06, 480);
  put32(want, 0x08, 0x04100000u);   // DSP addresses
  put32(want, 0x0c, 0x04200000u);
  put16(want, 0x10, 720);
  put16(want, 0x12, 480);
  put16(want, 0x14, 736);
  put16(want, 0x16, 360);   // 720 narrowed by one, 240 lines doubled
  put16(want, 0x18, 480);
  put16(want, 0x1a, 736);   // 720 rounded up to 32
  put32(want, 0x1c, 0x05000000u);
  put32(want, 0x20, 0x05100000u);
  put16(want, 0x24, 1440);
  put16(want, 0x26, 0);
  want[0x28] = g_record[0x28];   // polarity follows the output's field
  want[0x29] = 2;                // flip
  want[0x2a] = 0;                // not in reset
  want[0x2b] = 1;                // OSD progressive
  for (int i = 0; i < 48; i++) EXPECT_EQ(g_record[i], want[i]) << "offset 0x" << std::hex << i;
  EXPECT_GE(g_record[0x28], 1);
  EXPECT_LE(g_record[0x28], 2);
  // The video output model takes the planes from that record.
  EXPECT_EQ(g_osd[0].addr, 0xc4100000u);
  EXPECT_EQ(g_osd[1].width, 360u);
  EXPECT_EQ(g_osd[1].height, 480u);
  EXPECT_EQ(g_osd[1].pitch, 736u);
  EXPECT_EQ(g_pitch, 1440u);
  EXPECT_EQ(g_y, 0xc5000000u);
}

std::map<uint32_t, std::vector<uint8_t>>* g_cmds = new std::map<uint32_t, std::vector<uint8_t>>;
void tap(uint32_t, uint32_t count, const uint8_t* area) {
  for (uint32_t i = 0; i < count && i < 31; i++) {
    const uint8_t* c = area + 8 + 128 * i;
    uint32_t code;
    memcpy(&code, c, 4);
    (*g_cmds)[code & 0xffffff].assign(c, c + 128);
  }
}
uint32_t word(uint32_t code, uint32_t at) {
  uint32_t v = 0;
  if (g_cmds->count(code)) memcpy(&v, g_cmds->at(code).data() + at, 4);
  return v;
}

int g_enc_result, g_dec_result;

TEST(DspVout, TheDecodeOnlyCommandGoesOutInDecodeModeOnly) {
  dsp_fixture_boot([](VP_INT) {
    dsp_model_set_block_tap(tap);
    h264_decode_req req{};
    req.num_pics = 3;
    g_enc_result = dsp_decode_only_cmd(&req);
    dly_tsk(100);
    dsp_switch_mode(DECODE_MODE);
    g_dec_result = dsp_decode_only_cmd(&req);
    dly_tsk(100);
    dsp_model_set_block_tap(nullptr);
  });
  drv_run_ms(1500);
  EXPECT_EQ(g_enc_result, -1);
  EXPECT_EQ(g_dec_result, 0);
  ASSERT_EQ(g_cmds->count(0x5002), 1u);
  EXPECT_EQ(word(0x5002, 12), 3u);      // num_pics
  EXPECT_EQ(iav_get_play_state(), 0);   // the play state is not touched
}

uint8_t* g_buf[DSP_PAYLOAD_COUNT];
uint8_t g_qm_copy[128];
uint32_t g_first_red;
uint8_t* g_curves = new uint8_t[3 * 512];
uint8_t* g_gains = new uint8_t[4 * 2048];

TEST(DspVout, TheTablePassingCommandsCarryThePayloadBuffersTakenAtStart) {
  dsp_fixture_options opt;
  opt.boot = false;
  dsp_fixture_boot(
      [](VP_INT) {
        for (int i = 0; i < DSP_PAYLOAD_COUNT; i++) g_buf[i] = dsp_payload_buf(i);
        dsp_boot(0);
        dsp_model_set_block_tap(tap);
        jpeg_encode_setup_req j{};
        for (int i = 0; i < 128; i++) j.qmatrix[i] = static_cast<uint8_t>(200 - i);
        dsp_cmd_jpeg_encode_setup(&j, 1);
        for (int i = 0; i < 3 * 512; i++) g_curves[i] = static_cast<uint8_t>(i * 7);
        dsp_cmd_gamma_curve_setup(g_curves);
        dly_tsk(70);
        memcpy(g_qm_copy, g_buf[DSP_PAYLOAD_QMATRIX], 128);
        vignette_req v{1, 6, 17, 13, {g_gains, g_gains + 2048, g_gains + 4096, g_gains + 6144}, 3};
        dsp_cmd_vignette_compensation(&v);
        dly_tsk(70);
        g_first_red = word(0x2003, 8);
        dsp_cmd_vignette_compensation(&v);
        dly_tsk(70);
        dsp_model_set_block_tap(nullptr);
      },
      opt);
  drv_run_ms(1000);
  // Twelve blocks at start, before any command: 32-byte aligned, apart from one another.
  for (int i = 0; i < DSP_PAYLOAD_COUNT; i++) {
    ASSERT_NE(g_buf[i], nullptr) << i;
    uint32_t a = dram_phys(g_buf[i]);
    EXPECT_EQ(a % 32, 0u) << i;
    for (int k = 0; k < i; k++) {
      uint32_t b = dram_phys(g_buf[k]);
      EXPECT_TRUE(a >= b + dsp_payload_size(k) || b >= a + dsp_payload_size(i)) << i << " overlaps " << k;
    }
  }
  EXPECT_EQ(dsp_payload_size(0), 512u);
  EXPECT_EQ(dsp_payload_size(DSP_PAYLOAD_VIGNETTE + 7), 2048u);
  EXPECT_EQ(dsp_payload_size(DSP_PAYLOAD_QMATRIX), 128u);
  // The JPEG set-up names the quantisation matrix buffer, which holds the caller's matrix.
  EXPECT_EQ(word(0x1003, 24), dsp_addr(dram_phys(g_buf[DSP_PAYLOAD_QMATRIX])));
  for (int i = 0; i < 128; i++) EXPECT_EQ(g_qm_copy[i], static_cast<uint8_t>(200 - i)) << i;
  // The tone curves go to the three 512-byte buffers.
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(word(0x2008, 4 + 4 * i), dsp_addr(dram_phys(g_buf[DSP_PAYLOAD_TONE + i])));
    EXPECT_EQ(memcmp(g_buf[DSP_PAYLOAD_TONE + i], g_curves + 512 * i, 512), 0) << i;
  }
  // The vignette sets alternate between the two groups of four 2048-byte buffers.
  EXPECT_EQ(g_first_red, dsp_addr(dram_phys(g_buf[DSP_PAYLOAD_VIGNETTE])));
  for (uint32_t i = 0; i < 4; i++)
    EXPECT_EQ(word(0x2003, 8 + 4 * i), dsp_addr(dram_phys(g_buf[DSP_PAYLOAD_VIGNETTE + 4 + i]))) << i;
}

}   // namespace
