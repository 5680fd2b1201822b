// Kernel start, the interrupt and exception entries, handler definitions, the system states (CPU lock,
// dispatch disable, ready-queue rotation) and the references.
#include <cstdio>
#include <initializer_list>

#include "cpu.h"
#include "io.h"
#include "kernel_impl.h"

using namespace kern;

namespace {

bool lock_psr_i = false;   // whether IRQ was masked before the CPU lock, to be put back at unlock

// The interrupt entry: nesting depth, the firmware's decoder, the statistics hooks around the handler,
// and the dispatch at the outermost level only.
void kernel_irq_entry(const cpu_exception_info*) {
  K->nest++;
  int n = K->irq_decoder ? K->irq_decoder() : -1;
  if (n >= 0 && n < TNUM_INHNO) {
    INTNO intno = static_cast<INTNO>(n);
    if (K->isr_enter) K->isr_enter(intno);
    if (FP h = K->inh[n]) reinterpret_cast<void (*)(INTNO)>(h)(intno);
    cpu_psr_write(cpu_psr_read() | PSR_I_BIT);
    if (K->isr_exit) K->isr_exit(intno);
  }
  K->nest--;
  // No task can hold the CPU lock while an interrupt is taken (it masks IRQ), so a lock still held
  // here is a handler's that was not undone: it ends with the handler.
  if (K->nest == 0) K->locked = false;
  dispatch_at_irq_exit();
}

// The other vectors enter the same way and reach the handler defined with def_exc.
void kernel_exc_entry(const cpu_exception_info* info) {
  K->nest++;
  if (info->vector >= 0 && info->vector < TNUM_EXCNO) {
    if (FP h = K->exc[info->vector]) {
      T_EXCINF x{static_cast<EXCNO>(info->vector), info->fault_addr, info->spsr, info->lr};
      reinterpret_cast<void (*)(EXCNO, const T_EXCINF*)>(h)(x.excno, &x);
    }
  }
  K->nest--;
  dispatch_at_irq_exit();
}

[[noreturn]] void start_panic(ER er) {
  // Masked and stopped for good; the text is the stop's reason, it is not printed by the firmware.
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT | PSR_F_BIT);
  char reason[64];
  snprintf(reason, sizeof reason, "PANIC: initial task creation error %d", er);
  cpu_halt(reason);
}

}   // namespace

void kernel_start(const T_KCFG* cfg) {
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT | PSR_F_BIT);
  K->started = false;
  for (UINT i = 0; cfg && i < cfg->inicnt; ++i) cfg->ini[i].inirtn(cfg->ini[i].exinf);
  // Every interrupt number and exception vector not defined by now has a handler that returns at once
  // (an empty entry of the handler tables).
  cpu_set_vector(CPU_VEC_IRQ, kernel_irq_entry);
  for (cpu_vector v : {CPU_VEC_UNDEF, CPU_VEC_SWI, CPU_VEC_PABT, CPU_VEC_DABT, CPU_VEC_RESERVED, CPU_VEC_FIQ})
    cpu_set_vector(v, kernel_exc_entry);
  for (UINT i = 0; cfg && i < cfg->tskcnt; ++i) {
    ER er = cre_tsk(cfg->tsk[i].tskid, &cfg->tsk[i].ctsk);
    if (er != E_OK) start_panic(er);
  }
  K->started = true;
  exit_to_next();
}

void kernel_set_irq_decoder(int (*decoder)()) { K->irq_decoder = decoder; }

void kernel_set_isr_hooks(void (*enter)(INTNO), void (*exit)(INTNO)) {
  K->isr_enter = enter;
  K->isr_exit = exit;
}

void kernel_set_dispatch_hook(void (*hook)(ID, ID)) { K->dispatch_hook = hook; }

void kernel_set_int_ctrl(ER (*dis)(INTNO), ER (*ena)(INTNO)) {
  K->int_dis = dis;
  K->int_ena = ena;
}

void kernel_set_ctx_assert(BOOL on) { K->ctx_assert = on != FALSE; }

// ---- Interrupts and exceptions ----

ER def_inh(INHNO inhno, const T_DINH* pk_dinh) {
  kservice s;
  if (K->started && in_ctx()) return ctx_error("def_inh");
  if (inhno >= TNUM_INHNO) return E_PAR;
  if (!pk_dinh) {
    K->inh[inhno] = nullptr;
    return E_OK;
  }
  if (pk_dinh->inhatr & ~TA_ASM) return E_RSATR;
  if (!pk_dinh->inthdr) return E_PAR;
  K->inh[inhno] = pk_dinh->inthdr;
  return E_OK;
}

ER dis_int(INTNO intno) {
  kservice s;
  if (intno >= TNUM_INHNO) return E_PAR;
  if (!K->int_dis) return E_NOSPT;
  return K->int_dis(intno);
}

ER ena_int(INTNO intno) {
  kservice s;
  if (intno >= TNUM_INHNO) return E_PAR;
  if (!K->int_ena) return E_NOSPT;
  return K->int_ena(intno);
}

ER def_exc(EXCNO excno, const T_DEXC* pk_dexc) {
  kservice s;
  if (K->started && in_ctx()) return ctx_error("def_exc");
  if (excno >= TNUM_EXCNO || excno == CPU_VEC_IRQ) return E_PAR;
  if (!pk_dexc) {
    K->exc[excno] = nullptr;
    return E_OK;
  }
  if (pk_dexc->excatr & ~TA_ASM) return E_RSATR;
  if (!pk_dexc->exchdr) return E_PAR;
  K->exc[excno] = pk_dexc->exchdr;
  return E_OK;
}

// ---- System states ----

static ER rotate(PRI tskpri) {
  if (tskpri == TPRI_SELF) {
    if (!K->run) return E_PAR;
    tskpri = K->run->bpri;
  }
  if (tskpri < TMIN_TPRI || tskpri > TMAX_TPRI) return E_PAR;
  tcb* first = K->rq_head[tskpri];
  if (first && first->rq_next) {
    ready_remove(first);
    ready_insert(first);
  }
  return E_OK;
}

ER rot_rdq(PRI tskpri) {
  kservice s;
  if (in_ctx()) return ctx_error("rot_rdq");
  ER er = rotate(tskpri);
  dispatch_if();
  return er;
}

ER irot_rdq(PRI tskpri) {
  kservice s;
  if (!in_ctx()) return ctx_error("irot_rdq");
  return rotate(tskpri);
}

static void lock(kservice& s) {
  if (!K->locked) lock_psr_i = (s.psr & PSR_I_BIT) != 0;
  K->locked = true;
  s.psr |= PSR_I_BIT;
}

static void unlock(kservice& s) {
  if (K->locked && !lock_psr_i) s.psr &= ~PSR_I_BIT;
  K->locked = false;
}

ER loc_cpu() {
  kservice s;
  if (in_ctx()) return ctx_error("loc_cpu");
  lock(s);
  return E_OK;
}

ER iloc_cpu() {
  kservice s;
  if (!in_ctx()) return ctx_error("iloc_cpu");
  lock(s);
  return E_OK;
}

ER unl_cpu() {
  kservice s;
  if (in_ctx()) return ctx_error("unl_cpu");
  unlock(s);
  dispatch_if();
  return E_OK;
}

ER iunl_cpu() {
  kservice s;
  if (!in_ctx()) return ctx_error("iunl_cpu");
  unlock(s);
  return E_OK;
}

ER dis_dsp() {
  kservice s;
  if (in_ctx() || K->locked) return ctx_error("dis_dsp");
  K->dsp_disabled = true;
  return E_OK;
}

ER ena_dsp() {
  kservice s;
  if (in_ctx() || K->locked) return ctx_error("ena_dsp");
  K->dsp_disabled = false;
  dispatch_if();
  return E_OK;
}

BOOL sns_ctx() {
  kservice s;
  return in_ctx() ? TRUE : FALSE;
}

BOOL sns_loc() {
  kservice s;
  return K->locked ? TRUE : FALSE;
}

BOOL sns_dsp() {
  kservice s;
  return K->dsp_disabled ? TRUE : FALSE;
}

BOOL sns_dpn() {
  kservice s;
  return (in_ctx() || K->locked || K->dsp_disabled) ? TRUE : FALSE;
}

ER ref_sys(T_RSYS* pk_rsys) {
  kservice s;
  if (!pk_rsys) return E_PAR;
  pk_rsys->runtskid = K->run ? K->run->id : TSK_NONE;
  pk_rsys->intnest = K->nest;
  pk_rsys->locked = K->locked ? TRUE : FALSE;
  pk_rsys->dispatch_disabled = K->dsp_disabled ? TRUE : FALSE;
  pk_rsys->systim = K->tick + static_cast<uint64_t>(K->systim_offset);
  return E_OK;
}

ER ref_ver(T_RVER* pk_rver) {
  kservice s;
  if (!pk_rver) return E_PAR;
  *pk_rver = T_RVER{};
  pk_rver->maker = TKERNEL_MAKER;
  pk_rver->prid = TKERNEL_PRID;
  pk_rver->spver = TKERNEL_SPVER;
  pk_rver->prver = TKERNEL_PRVER;
  return E_OK;
}
