// The middleware's audio pass-throughs on the running audio tasks and the codec model: route and
// input changes inside a mute, a beep reaching the speaker and the beep waits, the A/V sync
// monitor's drop and insert reaching the input task's transfers, and the thin answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "audio_fixture.h"
#include "chips/tlv320aic3101.h"
#include "dsp_fixture.h"
#include "io.h"
#include "soc/i2c.h"
#include "src/audio/audio.h"
#include "src/audio/audio_internal.h"
#include "src/audio/audio_play.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_audio.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/memmap.h"

namespace {

std::string regs(std::initializer_list<uint8_t> rs) {
  std::string s;
  char b[8];
  for (uint8_t r : rs) {
    snprintf(b, sizeof b, "%s%02x", s.empty() ? "" : " ", tlv320aic3101_model_reg(0, r));
    s += b;
  }
  return s;
}

// Register 37 bits 7-6 power the DACs, bit 7 of 43 and 44 mutes them.
constexpr uint8_t DAC_POWER = 37, LEFT_VOL = 43, RIGHT_VOL = 44;

struct codec_case {
  const char* name;
  int (*call)();
  std::initializer_list<uint8_t> regs;
  const char* want;
};
// The routes from the state the audio tasks' start leaves (both outputs on); this codec has one input,
// so selecting it changes no route.
const codec_case CODEC_CASES[] = {
    {"output_speaker", [] { return mw_audio_adda_set_output(1); }, {65, 86, 93}, "9d f6 f6"},
    {"output_line", [] { return mw_audio_set_output(4); }, {65, 86, 93}, "94 ff ff"},
    {"input", [] { return mw_audio_adda_enable(2); }, {65, 86, 93}, "94 ff ff"},
    {"bypass_on", [] { return QMP_audio_bypass(1); }, {88, 91, 63, 67}, "80 80 80 80"},
    {"bypass_off", [] { return mw_audio_bypass(0); }, {88, 91, 63, 67}, "00 00 00 00"},
};

struct codec_result {
  int answer;
  std::string regs, dac, trace;
};
std::vector<codec_result> g_codec;

// The I2C writes of a trace ("S 30 rr vv P" each) as register/value pairs.
std::vector<std::pair<int, int>> writes(const std::string& trace) {
  std::vector<std::pair<int, int>> w;
  for (size_t at = trace.find("S 30 "); at != std::string::npos; at = trace.find("S 30 ", at + 1)) {
    unsigned r = 0, v = 0;
    char end = 0;
    if (sscanf(trace.c_str() + at, "S 30 %x %x %c", &r, &v, &end) == 3 && end == 'P') w.push_back({int(r), int(v)});
  }
  return w;
}

TEST(MwAudio, CodecRoutesInputsAndBypassChangeAsAskedAndRoutesChangeInsideAMute) {
  g_codec.clear();
  audio_fixture_boot([] {
    for (const codec_case& c : CODEC_CASES) {
      i2c_model_clear_trace();
      int r = c.call();
      g_codec.push_back({r, regs(c.regs), regs({DAC_POWER, LEFT_VOL, RIGHT_VOL}), i2c_model_trace_text()});
    }
  });
  drv_run_ms(1500);
  ASSERT_EQ(g_codec.size(), std::size(CODEC_CASES));
  for (size_t i = 0; i < g_codec.size(); i++) {
    const codec_case& c = CODEC_CASES[i];
    const codec_result& r = g_codec[i];
    EXPECT_EQ(r.answer, 0) << c.name;
    EXPECT_EQ(r.regs, c.want) << c.name;
    EXPECT_EQ(r.dac.substr(2), " 00 00") << c.name << ": the DACs end unmuted (" << r.dac << ")";
    EXPECT_EQ(std::stoi(r.dac.substr(0, 2), nullptr, 16) & 0xc0, 0xc0) << c.name << ": and powered";
    if (c.name[0] == 'b') continue;   // the bypass is not a route: no mute around it
    std::vector<std::pair<int, int>> w = writes(r.trace);
    ASSERT_GE(w.size(), 6u) << c.name << ": " << r.trace;
    // Mute first (power down, both volumes muted), unmute last.
    EXPECT_EQ(w[0].first, DAC_POWER) << c.name << ": " << r.trace;
    EXPECT_EQ(w[0].second & 0xc0, 0) << c.name;
    EXPECT_EQ(w[1], std::make_pair(int(LEFT_VOL), w[1].second | 0x80)) << c.name;
    EXPECT_EQ(w[2], std::make_pair(int(RIGHT_VOL), w[2].second | 0x80)) << c.name;
    size_t n = w.size();
    EXPECT_EQ(w[n - 3].first, DAC_POWER) << c.name << ": " << r.trace;
    EXPECT_EQ(w[n - 3].second & 0xc0, 0xc0) << c.name;
    EXPECT_EQ(w[n - 2], std::make_pair(int(LEFT_VOL), w[n - 2].second & 0x7f)) << c.name;
    EXPECT_EQ(w[n - 1], std::make_pair(int(RIGHT_VOL), w[n - 1].second & 0x7f)) << c.name;
  }
}

// A clip of our own registered as a beep: the low byte of the value names it.
constexpr uint8_t SOUND = 200;
std::vector<uint8_t> g_clip;
int g_beep = -2, g_wait = -2, g_busy_after = -1, g_cmd_done = -1;

TEST(MwAudio, ABeepPlaysToTheSpeakerAndTheWaitReturnsWhenItHasEnded) {
  g_clip = audio_read_file(std::string(SOURCE_DIR) + "/romfs/poweron_12k.pcm");
  ASSERT_EQ(g_clip.size(), 45600u);
  std::string dir = audio_temp_dir(), wav = dir + "/spk.wav";
  audio_fixture_options o;
  o.speaker = wav;
  audio_fixture_boot(
      [] {
        VP p = nullptr;
        pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(g_clip.size()), &p);
        memcpy(p, g_clip.data(), g_clip.size());
        audio_beep_register(SOUND, dram_phys(p), 12000, static_cast<uint32_t>(g_clip.size()), 1);
        g_beep = mw_audio_beep(0x300 | SOUND);
        audio_clr_cmd_done();
        g_wait = mw_wait_beep_done_stop();
        g_busy_after = audio_beep_busy();
        g_cmd_done = audio_wait_cmd_done();
      },
      o);
  drv_run_ms(4000);
  EXPECT_EQ(g_beep, 0);
  EXPECT_EQ(g_wait, 0);
  EXPECT_EQ(g_busy_after, 0) << "the wait returned after the beep";
  EXPECT_EQ(g_cmd_done, 0) << "the stop form signals the command-done event";
  EXPECT_FALSE(drv_printed("mw_wait_beep_done(): Cannot wait beep done!!"));
  // The clip's 22,800 samples at 12 kHz, four times each at the output's 48 kHz, on both channels.
  std::vector<uint8_t> b = audio_read_file(wav);
  ASSERT_GT(b.size(), 44u);
  std::vector<uint32_t> w((b.size() - 44) / 4);
  memcpy(w.data(), b.data() + 44, w.size() * 4);
  auto first = std::find_if(w.begin(), w.end(), [](uint32_t x) { return x != 0; });
  auto last = std::find_if(w.rbegin(), w.rend(), [](uint32_t x) { return x != 0; });
  ASSERT_NE(first, w.end()) << "the speaker heard the beep";
  EXPECT_NEAR(double(std::distance(first, last.base())), 22800.0 * 4, 8.0);
  audio_run("rm -rf " + dir);
}

SYSTIM g_wait_ms;
// The wait gives up after its 500 polls or 5 s, whichever comes first: with the beep semaphore held every
// poll fails at once; with a beep that never ends every poll of the audio layer itself waits ~1 s (its 100
// polls for the output to be free), and 500 of them were ~8 minutes (a player's stop hung that long).
struct beep_wait_case {
  const char* name;
  void (*hold)();
};
const beep_wait_case BEEP_WAIT_CASES[] = {
    {"SemaphoreHeld", [] { audio_beep_sem_take(0); }},
    {"ABeepThatNeverEnds", [] { aout.beep_pending = 1; }},
};
class MwAudioBeepWait : public testing::TestWithParam<beep_wait_case> {};
void (*g_hold)();
TEST_P(MwAudioBeepWait, GivesUpAfterFiveHundredPollsOrFiveSeconds) {
  g_wait = -2;
  g_hold = GetParam().hold;
  audio_fixture_boot([] {
    g_hold();
    SYSTIM t0 = 0, t1 = 0;
    get_tim(&t0);
    g_wait = mw_wait_beep_done();
    get_tim(&t1);
    g_wait_ms = t1 - t0;
  });
  drv_run_ms(12000);
  EXPECT_EQ(g_wait, 0) << "it answers 0 all the same";
  EXPECT_TRUE(drv_printed("mw_wait_beep_done(): Cannot wait beep done!!"));
  // 500 polls, each a failed 1 ms semaphore wait and 10 ms of sleep (the kernel's waits end on the
  // tick after their time: 13 ms a poll); or the 5 s bound within a last poll of the audio layer's.
  EXPECT_GE(g_wait_ms, 5000u);
  EXPECT_LE(g_wait_ms, 7000u);
}
INSTANTIATE_TEST_SUITE_P(Cases, MwAudioBeepWait, testing::ValuesIn(BEEP_WAIT_CASES),
                         [](const testing::TestParamInfo<beep_wait_case>& i) { return std::string(i.param.name); });

// The A/V sync monitor's corrections through the middleware's hook: the input task's next transfers
// take more samples (drop) or fewer (insert), at most the drift limit each (1024 >> 3 = 128).
struct drift_case {
  const char* name;
  bool drop;
  int32_t samples;
  std::vector<int> changes;   // sorted, in samples
};
const drift_case DRIFT_CASES[] = {
    {"drop", true, 300, {44, 128, 128}},
    {"insert", false, 300, {-128, -128, -44}},
    {"drop_nothing", true, 0, {}},
    {"negative_insert", false, -5, {}},
};
drift_case g_drift;
std::vector<int> g_changes;

void drift_body() {
  int obj = iavobj_create(0x80000, 64 * 16);
  audio_enc_cfg c = audio_pcm_cfg(obj);
  audio_enc_setup(&c);
  ain_set_drift_limit(3);
  audio_record_wait_idle();
  audio_enc_start();
  dly_tsk(100);
  audio_drain_obj(obj);
  if (g_drift.drop)
    mw_audio_in.drop(g_drift.samples);
  else
    mw_audio_in.insert(g_drift.samples);
  dly_tsk(80);
  for (int i = 0; i < 16; i++)
    if (ain.ring.desc[i].length != 1024 * 8) g_changes.push_back(int(ain.ring.desc[i].length / 8) - 1024);
  std::sort(g_changes.begin(), g_changes.end());
  audio_enc_stop();
  dly_tsk(200);
  audio_drain_obj(obj);
  audio_record_stop();
}

class MwAudioDrift : public testing::TestWithParam<drift_case> {};
TEST_P(MwAudioDrift, TheInputTaskTakesTheCorrectionIntoItsNextTransfers) {
  g_drift = GetParam();
  g_changes.clear();
  audio_fixture_options o;
  o.mic = "tone:1000";
  audio_fixture_boot(drift_body, o);
  drv_run_ms(1500);
  EXPECT_EQ(g_changes, g_drift.changes);
}
INSTANTIATE_TEST_SUITE_P(Cases, MwAudioDrift, testing::ValuesIn(DRIFT_CASES),
                         [](const testing::TestParamInfo<drift_case>& i) { return std::string(i.param.name); });

// Answers of the thin pass-throughs, and the codec switches around a holder of the codec's lock.
struct answers {
  int unsupported, qunsupported, spdif, send, noop, pll_bad, pll_good, ext_start, ext_stop;
  int switch_free, switch_held;
  SYSTIM free_ms, held_ms;
  FLGPTN flag_after;
} g_ans;

void holder(VP_INT) {
  FLGPTN got;
  twai_flg(aud_adda_flag_id(), 1, TWF_ANDW, &got, TMO_FEVR);
  dly_tsk(50);
  set_flg(aud_adda_flag_id(), 1);
}

TEST(MwAudio, ThinPassThroughsAnswerAndTheSwitchesPassTheCodecLockWithinItsBound) {
  g_ans = {};
  audio_fixture_boot([] {
    answers& a = g_ans;
    a.unsupported = mw_audio_unsupported();
    a.qunsupported = QMP_audio_unsupported();
    a.spdif = QMP_audio_spdif_check(0);
    a.send = mw_audio_send(5);
    a.noop = mw_audio_noop();
    a.pll_good = mw_audio_pll_config(2);
    a.pll_bad = mw_audio_pll_config(7);
    a.ext_start = QMP_extaud_start();
    a.ext_stop = QMP_extaud_stop();
    SYSTIM t0 = 0, t1 = 0;
    get_tim(&t0);
    a.switch_free = QMP_audio_switch_2(1);
    get_tim(&t1);
    a.free_ms = t1 - t0;
    T_CTSK t = {TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(holder), 5, 4096, nullptr};
    acre_tsk(&t);   // above this task: it takes the lock at once
    get_tim(&t0);
    a.switch_held = QMP_audio_switch_4(0);
    get_tim(&t1);
    a.held_ms = t1 - t0;
    dly_tsk(100);
    T_RFLG r{};
    ref_flg(aud_adda_flag_id(), &r);
    a.flag_after = r.flgptn;
  });
  drv_run_ms(1500);
  const answers& a = g_ans;
  EXPECT_EQ(a.unsupported, -1);
  EXPECT_EQ(a.qunsupported, -1);
  EXPECT_EQ(a.spdif, 0) << "this codec's receiver reads valid PCM";
  EXPECT_TRUE(drv_printed("SPDIF RX PCM Data !!!!!"));
  EXPECT_EQ(a.send, -1) << "nothing takes a bare value";
  EXPECT_EQ(a.noop, 0);
  EXPECT_EQ(a.pll_good, 0);
  EXPECT_EQ(a.pll_bad, 0);
  EXPECT_EQ(dsp_prints_with("Audio PLL: Unsupported PLL Mode, use 27MHz Crystal").size(), 1u) << "mode 7 only";
  EXPECT_EQ(a.ext_start, 0);
  EXPECT_EQ(a.ext_stop, 0);
  EXPECT_EQ(a.switch_free, 0);
  EXPECT_EQ(a.free_ms, 0u) << "a free lock is passed at once";
  EXPECT_EQ(a.switch_held, 0);
  EXPECT_GE(a.held_ms, 10u) << "a held lock is waited for 10 ms";
  EXPECT_LE(a.held_ms, 12u);
  EXPECT_EQ(a.flag_after & 1, 1u) << "the lock is free again afterwards";
}

}   // namespace
