// How the library's server reaches the kernel. By default it calls the kernel directly; start-up may
// hand it its own binding (which, for one, records the server's task name) before pf_init_prfile2.
#pragma once

#include "platform/kernel/kernel.h"

struct prf2_kernel_binding {
  ER_ID (*cre_tsk)(const T_CTSK* c, const char* name);
  ER (*act_tsk)(ID tskid);
  ER (*get_tid)(ID* p_tskid);
  ER (*slp_tsk)();
  ER (*wup_tsk)(ID tskid);
  ER_ID (*cre_mbx)(const T_CMBX* c);
  ER (*snd_mbx)(ID mbxid, T_MSG* msg);
  ER (*rcv_mbx)(ID mbxid, T_MSG** msg);
};

void prf2_set_kernel_binding(const prf2_kernel_binding* k);   // null: the direct binding
// Creates and starts the server task "prfile2" (priority 50, 8 KB stack) and its mailbox, then
// sends every call through them. pf_init_prfile2 calls it; a task must be running.
int prf2_start_server();
ID prf2_server_task();
// For stopping a task safely: while held, the task's next call waits before anything of it is
// handed over (the holder then ends the task, or lets it go on); prf2_in_call tells whether a request
// of the task is still out at the server (its caller's frame is being written to until it returns).
void prf2_hold(ID task, bool held);
bool prf2_in_call(ID task);
