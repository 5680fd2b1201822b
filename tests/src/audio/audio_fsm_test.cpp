// The audio task framework: the five tasks with their names and priority, and the transition tables'
// refusals: a refused message sets bit 0x10000 of the task's error word, runs no handler, keeps the
// state and gives its block back to the task's message pool.
#include <gtest/gtest.h>

#include "audio_fixture.h"
#include "src/audio/audio.h"
#include "src/audio/audio_internal.h"
#include "src/mw/mw_audio.h"
#include "src/system/tskstat.h"

namespace {

struct task_seen {
  std::string name;
  PRI priority = 0;
};
task_seen g_seen[ATASKS];

TEST(AudioFsm, TheFiveTasksCarryTheirNamesAndPriority64) {
  audio_fixture_boot([] {
    for (int t = 0; t < ATASKS; t++) {
      T_RTSK r{};
      ref_tsk(audio_tasks[t].task, &r);
      const char* n = task_get_name(audio_tasks[t].task);
      g_seen[t] = task_seen{n ? n : "", r.tskpri};
    }
  });
  drv_run_ms(500);
  const char* names[ATASKS] = {"audio_decode_task", "audio_encode_task", "audio_input_process_task",
                               "audio_output_process_task", "external_audio_codec_task"};
  for (int t = 0; t < ATASKS; t++) {
    EXPECT_EQ(g_seen[t].name, names[t]);
    EXPECT_EQ(g_seen[t].priority, 64) << names[t];
  }
}

// A message a state refuses, after the commands that bring the task into that state.
struct refusal {
  const char* what;
  int task;
  std::vector<uint16_t> before;   // accepted on the way
  uint8_t state;                  // the state the task is then in
  uint16_t code;                  // refused there
};
const refusal REFUSALS[] = {
    {"encoder: run before set-up", ATASK_ENC, {}, 0, 0x201},
    {"encoder: a frame captured while idle", ATASK_ENC, {0x200}, 1, 0x3200},
    {"encoder: unmute while idle", ATASK_ENC, {0x200}, 1, 0x204},
    {"encoder: set-up while encoding", ATASK_ENC, {0x200, 0x201}, 2, 0x200},
    {"input: start before set-up", ATASK_IN, {}, 0, 0x302},
    {"input: a released buffer while idle", ATASK_IN, {0x300}, 1, 0x2300},
    {"input: unmute while idle", ATASK_IN, {0x300}, 1, 0x308},
    {"input: a ring event before set-up", ATASK_IN, {}, 0, 0x5301},
    {"decoder: start before set-up", ATASK_DEC, {}, 0, 0x101},
    {"decoder: a played buffer before set-up", ATASK_DEC, {}, 0, 0x4101},
    {"decoder: resume while not paused", ATASK_DEC, {}, 0, 0x106},
    {"output: stop before set-up", ATASK_OUT, {}, 0, 0x403},
    {"output: a frame posted before set-up", ATASK_OUT, {}, 0, 0x1400},
    {"output: unmute before set-up", ATASK_OUT, {}, 0, 0x408},
};

struct outcome {
  uint8_t state_before = 0xff, state_after = 0xff;
  uint32_t err_before = 0, err_after = 0;
  SIZE pool_before = 0, pool_after = 0;
};
outcome g_out;
const refusal* g_case;

uint8_t state_of(int task) {
  uint8_t s = 0xff;
  if (task == ATASK_ENC) audio_enc_get_state(&s);
  if (task == ATASK_IN) audio_in_get_state(&s);
  if (task == ATASK_DEC) audio_dec_get_state(&s);
  if (task == ATASK_OUT) audio_out_get_state(&s);
  return s;
}
uint32_t err_of(int task) {
  const int word[ATASKS] = {0, 1, 2, 3, 5};
  return audio_get_err(word[task]);
}
SIZE pool_free(int task) {
  T_RMPL r{};
  ref_mpl(audio_tasks[task].msg_pool, &r);
  return r.fmplsz;
}

void refusal_body() {
  const refusal& c = *g_case;
  // The input's set-up wants the encode flow's buffers.
  audio_enc_cfg cfg{};
  cfg.format = AUDIO_FMT_PCM;
  cfg.rate = 48000;
  cfg.channels = 2;
  if (c.task == ATASK_IN && !c.before.empty()) {
    audio_enc_setup(&cfg);
    dly_tsk(20);
    audio_send_to(ATASK_ENC, 0x205);
  } else {
    for (uint16_t code : c.before) {
      if (code == 0x200) audio_enc_setup(&cfg);
      audio_send_to(c.task, code);
      dly_tsk(10);
    }
  }
  dly_tsk(20);
  g_out.state_before = state_of(c.task);
  g_out.err_before = err_of(c.task);
  g_out.pool_before = pool_free(c.task);
  // The ring events come from the poller's static slots, the rest from the task's pool.
  if ((c.code >> 12) == 5)
    audio_isend_in_msg(c.code, 0, 0);
  else
    audio_send_to(c.task, c.code);
  dly_tsk(20);
  g_out.state_after = state_of(c.task);
  g_out.err_after = err_of(c.task);
  g_out.pool_after = pool_free(c.task);
}

class AudioRefusal : public testing::TestWithParam<refusal> {};

TEST_P(AudioRefusal, SetsTheBitKeepsTheStateAndGivesTheBlockBack) {
  g_case = &GetParam();
  g_out = outcome{};
  audio_fixture_boot(refusal_body);
  drv_run_ms(500);
  EXPECT_EQ(g_out.state_before, GetParam().state);
  EXPECT_EQ(g_out.err_before & 0x10000u, 0u);
  EXPECT_EQ(g_out.err_after & 0x10000u, 0x10000u);
  EXPECT_EQ(g_out.state_after, g_out.state_before);
  EXPECT_EQ(g_out.pool_after, g_out.pool_before) << "the refused message's block is back in the pool";
}

// The external codec's tables refuse nothing: a command that does not fit leads to its state 5.
uint8_t g_ext_state = 0xff;
uint32_t g_ext_err = 1;
TEST(AudioFsm, TheExternalCodecRefusesNothingAndCollectsStrayCommandsInState5) {
  audio_fixture_boot([] {
    audio_send_to(ATASK_EXT, 0x703);
    dly_tsk(20);
    extaud_get_state(&g_ext_state);
    g_ext_err = audio_get_err(5);
  });
  drv_run_ms(500);
  EXPECT_EQ(g_ext_state, 5);
  EXPECT_EQ(g_ext_err, 0u);
}

// The middleware's audio message: a control-interface code goes to the task its target nibble names
// (seen by that task refusing it before set-up); a code from another sender, for no single block or
// wider than a code is refused at once and reaches no task.
struct sent_value {
  uint32_t value;
  int result;
  int task;   // the task whose error word shows the refusal, -1 none
};
const sent_value SENT[] = {
    {0x101, 0, ATASK_DEC}, {0x201, 0, ATASK_ENC}, {0x302, 0, ATASK_IN}, {0x403, 0, ATASK_OUT},
    {0x1403, -1, -1},      {0x503, -1, -1},       {0x003, -1, -1},      {0x10403, -1, -1},
};
uint32_t g_sent_err[ATASKS];
int g_sent_result;
const sent_value* g_sent;

class AudioSendValue : public testing::TestWithParam<sent_value> {};

TEST_P(AudioSendValue, ReachesTheTaskItsCodeNames) {
  g_sent = &GetParam();
  audio_fixture_boot([] {
    g_sent_result = mw_audio_send(g_sent->value);
    dly_tsk(20);
    for (int t = 0; t < ATASKS; t++) g_sent_err[t] = err_of(t);
  });
  drv_run_ms(500);
  EXPECT_EQ(g_sent_result, GetParam().result);
  for (int t = 0; t < ATASKS; t++)
    EXPECT_EQ(g_sent_err[t] & 0x10000u, t == GetParam().task ? 0x10000u : 0u) << "task " << t;
}

INSTANTIATE_TEST_SUITE_P(Codes, AudioSendValue, testing::ValuesIn(SENT),
                         [](const testing::TestParamInfo<sent_value>& i) { return "case" + std::to_string(i.index); });

INSTANTIATE_TEST_SUITE_P(Tables, AudioRefusal, testing::ValuesIn(REFUSALS),
                         [](const testing::TestParamInfo<refusal>& i) { return "case" + std::to_string(i.index); });

}   // namespace
