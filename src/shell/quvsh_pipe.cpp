#include "quvsh_pipe.h"

#include "quvsh.h"

quvsh_pipe* quvsh_pipe_create() {
  VP block = nullptr;
  if (pget_mpl(1, sizeof(quvsh_pipe), &block) != E_OK) return nullptr;
  quvsh_stats.pipes_created++;
  auto* pipe = static_cast<quvsh_pipe*>(block);
  T_CDTQ pk{};
  pk.dtqatr = TA_TFIFO;
  pk.dtqcnt = QUVSH_PIPE_ENTRIES;
  pk.dtq = pipe->area;
  ER_ID id = acre_dtq(&pk);
  if (id <= 0) {
    rel_mpl(1, block);
    quvsh_stats.pipes_deleted++;
    return nullptr;
  }
  pipe->dtq = id;
  pipe->closed = 0;
  return pipe;
}

void quvsh_pipe_delete(quvsh_pipe* pipe) {
  if (!pipe) return;
  del_dtq(pipe->dtq);
  rel_mpl(1, pipe);
  quvsh_stats.pipes_deleted++;
}

void quvsh_pipe_put(quvsh_pipe* pipe, uint8_t byte) {
  if (pipe->closed) return;
  while (psnd_dtq(pipe->dtq, byte) == E_TMOUT) {
    VP_INT oldest;
    prcv_dtq(pipe->dtq, &oldest);
  }
}

int quvsh_pipe_get(quvsh_pipe* pipe) {
  VP_INT v = 0;
  // Closed: what is left is read without waiting, then the end.
  ER er = pipe->closed ? prcv_dtq(pipe->dtq, &v) : rcv_dtq(pipe->dtq, &v);
  if (er != E_OK) return -1;
  return static_cast<int>(v & 0xff);
}

void quvsh_pipe_close(quvsh_pipe* pipe) {
  if (!pipe || pipe->closed) return;
  pipe->closed = 1;
  // A reader waiting on the empty queue is released with the end of the pipe.
  T_RDTQ r{};
  if (ref_dtq(pipe->dtq, &r) == E_OK && r.rtskid != TSK_NONE && r.sdtqcnt == 0) rel_wai(r.rtskid);
}
