// The recorder that is built later (photo): it
// registers, creates its one instance, stays idle and refuses every request, so the registry's ids and the
// one-active-recorder rule hold. The developer who builds one deletes its stand-in here.
#include <cstring>

#include "rec.h"

namespace {

struct standin_inst {
  uint8_t used;
  ID flag;
};
standin_inst g_inst[3];

int standin_init_n(int n) {
  if (g_inst[n].flag > 0) return 0;
  T_CFLG cf{TA_TFIFO | TA_WMUL, REC_IFLG_LOCK};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) return -1;
  g_inst[n].flag = f;
  return 0;
}
template <int N>
int standin_init() {
  return standin_init_n(N);
}
template <int N>
int standin_create(int) {
  if (g_inst[N].used) return -1;
  g_inst[N].used = 1;
  return N;
}
int standin_release(int inst) {
  if (inst >= 0 && inst < 3) g_inst[inst].used = 0;
  return 0;
}
int standin_set(int, uint32_t, uintptr_t) { return 0; }
int standin_get(int, uint32_t, uintptr_t) { return 0; }
int standin_mux(uint32_t, uint32_t, int) { return 0; }
// Every request is refused and the state (idle) reported, as a recorder does for a request its state
// does not lead to.
int standin_state(uint32_t code, uint32_t param1, int inst) {
  if (code != REC_MSG_TRANSIT) return -1;
  rec_hmsg(REC_STATE_IDLE);
  if ((param1 & REC_TRANSIT_SIGNAL) && inst >= 0 && inst < 3) set_flg(g_inst[inst].flag, REC_IFLG_HANDLED);
  return -1;
}
int standin_wait(int inst, uint32_t mask) {
  if (inst < 0 || inst >= 3) return -1;
  return rec_inst_wait(g_inst[inst].flag, mask);
}
int standin_setflags(int inst, uint32_t mask) {
  if (inst >= 0 && inst < 3) set_flg(g_inst[inst].flag, mask);
  return 0;
}
int32_t standin_func(uint32_t cmd, int, uintptr_t) { return cmd == MW_REC_GET_STATE ? REC_STATE_IDLE : 0; }

}   // namespace

const mw_recorder_ops_t mw_photo_recorder_rec = {standin_init<1>,  standin_create<1>, standin_release, standin_set,
                                                 standin_get,      standin_mux,       standin_state,   standin_wait,
                                                 standin_setflags, standin_func};
