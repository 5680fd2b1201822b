// System time, the tick, cyclic and alarm handlers.
//
// The tick is 1 ms and comes only from isig_tim. A time of N ms asked between two ticks ends at the
// (N + 1)-th tick from now, so that it never ends early; a cyclic handler then keeps its period
// exactly, tick for tick.
#include "kernel_impl.h"

namespace kern {

struct cyc_cb {
  bool exists = false;
  ATR atr = 0;
  VP_INT exinf = 0;
  FP hdr = nullptr;
  RELTIM cyctim = 0;
  RELTIM cycphs = 0;
  bool sta = false;
  uint64_t next_at = 0;   // tick of the next activation; kept going while stopped with TA_PHS
};

struct alm_cb {
  bool exists = false;
  ATR atr = 0;
  VP_INT exinf = 0;
  FP hdr = nullptr;
  bool sta = false;
  uint64_t at = 0;
};

struct time_state {
  cyc_cb cyc[TNUM_CYCID];
  alm_cb alm[TNUM_ALMID];
  // The earliest tick a cyclic handler that ticks (or an alarm that runs) is due at.
  uint64_t cyc_next = UINT64_MAX;
  uint64_t alm_next = UINT64_MAX;
  uint64_t edits = 0;   // times a service changed a handler
};
static time_state& T = *new time_state();

static uint64_t after(RELTIM ms) { return K->tick + static_cast<uint64_t>(ms) + 1; }

static RELTIM left_until(uint64_t at) { return at > K->tick + 1 ? static_cast<RELTIM>(at - K->tick - 1) : 0; }

static bool cyc_ticks(const cyc_cb* c) { return c->exists && (c->sta || (c->atr & TA_PHS)); }

static void find_next_due() {
  T.edits++;
  T.cyc_next = UINT64_MAX;
  T.alm_next = UINT64_MAX;
  for (const cyc_cb& c : T.cyc) {
    if (cyc_ticks(&c) && c.next_at < T.cyc_next) T.cyc_next = c.next_at;
  }
  for (const alm_cb& a : T.alm) {
    if (a.exists && a.sta && a.at < T.alm_next) T.alm_next = a.at;
  }
}

// Every service that starts, stops, creates or deletes a handler or sets its time finds the earliest
// due again, so a tick before it has nothing to look at. The tick's own pass over the handlers finds
// the next earliest on the way, unless a handler it ran changed one through a service.
static void run_handlers() {
  if (T.cyc_next <= K->tick) {
    uint64_t edits = T.edits, next = UINT64_MAX;
    for (cyc_cb& c : T.cyc) {
      while (cyc_ticks(&c) && c.next_at <= K->tick) {
        c.next_at += c.cyctim;
        if (c.sta) reinterpret_cast<void (*)(VP_INT)>(c.hdr)(c.exinf);
      }
      if (cyc_ticks(&c) && c.next_at < next) next = c.next_at;
    }
    if (T.edits == edits)
      T.cyc_next = next;
    else
      find_next_due();
  }
  if (T.alm_next <= K->tick) {
    uint64_t edits = T.edits, next = UINT64_MAX;
    for (alm_cb& a : T.alm) {
      if (a.exists && a.sta && a.at <= K->tick) {
        a.sta = false;
        reinterpret_cast<void (*)(VP_INT)>(a.hdr)(a.exinf);
      }
      if (a.exists && a.sta && a.at < next) next = a.at;
    }
    if (T.edits == edits)
      T.alm_next = next;
    else
      find_next_due();
  }
}

}   // namespace kern

using namespace kern;

ER set_tim(const SYSTIM* p_systim) {
  kservice s;
  if (!p_systim) return E_PAR;
  K->systim_offset = static_cast<int64_t>(*p_systim - K->tick);
  return E_OK;
}

ER get_tim(SYSTIM* p_systim) {
  kservice s;
  if (!p_systim) return E_PAR;
  *p_systim = K->tick + static_cast<uint64_t>(K->systim_offset);
  return E_OK;
}

ER isig_tim() {
  kservice s;
  if (!in_ctx() || !K->started) return ctx_error("isig_tim");
  K->tick++;
  tmo_expire();
  run_handlers();
  return E_OK;
}

// ---- Cyclic handlers ----

static ER cyc_check(const T_CCYC* c) {
  if (!c || !c->cychdr) return E_PAR;
  if (c->cycatr & ~(TA_ASM | TA_STA | TA_PHS)) return E_RSATR;
  if (c->cyctim == 0 || c->cyctim > static_cast<RELTIM>(INT32_MAX) || c->cycphs > static_cast<RELTIM>(INT32_MAX))
    return E_PAR;
  return E_OK;
}

static void cyc_make(ID id, const T_CCYC* pk) {
  cyc_cb* c = &T.cyc[id - 1];
  *c = cyc_cb();
  c->exists = true;
  c->atr = pk->cycatr;
  c->exinf = pk->exinf;
  c->hdr = pk->cychdr;
  c->cyctim = pk->cyctim;
  c->cycphs = pk->cycphs;
  c->sta = (pk->cycatr & TA_STA) != 0;
  c->next_at = after(pk->cycphs);
  find_next_due();
}

ER cre_cyc(ID cycid, const T_CCYC* pk_ccyc) {
  return obj_create("cre_cyc", T.cyc, cycid, pk_ccyc, cyc_check, cyc_make);
}

ER_ID acre_cyc(const T_CCYC* pk_ccyc) { return obj_acreate("acre_cyc", T.cyc, pk_ccyc, cyc_check, cyc_make); }

ER del_cyc(ID cycid) {
  kservice s;
  if (in_ctx()) return ctx_error("del_cyc");
  ER er;
  cyc_cb* c = obj_get(T.cyc, cycid, &er);
  if (!c) return er;
  c->exists = false;
  find_next_due();
  return E_OK;
}

ER sta_cyc(ID cycid) {
  kservice s;
  if (in_ctx()) return ctx_error("sta_cyc");
  ER er;
  cyc_cb* c = obj_get(T.cyc, cycid, &er);
  if (!c) return er;
  // Without TA_PHS the period starts again now; with it the handler keeps its phase.
  if (!(c->atr & TA_PHS)) c->next_at = after(c->cyctim);
  c->sta = true;
  find_next_due();
  return E_OK;
}

ER stp_cyc(ID cycid) {
  kservice s;
  if (in_ctx()) return ctx_error("stp_cyc");
  ER er;
  cyc_cb* c = obj_get(T.cyc, cycid, &er);
  if (!c) return er;
  c->sta = false;
  find_next_due();
  return E_OK;
}

ER ref_cyc(ID cycid, T_RCYC* pk_rcyc) {
  kservice s;
  if (in_ctx()) return ctx_error("ref_cyc");
  if (!pk_rcyc) return E_PAR;
  ER er;
  cyc_cb* c = obj_get(T.cyc, cycid, &er);
  if (!c) return er;
  pk_rcyc->cycstat = c->sta ? TCYC_STA : TCYC_STP;
  pk_rcyc->lefttim = c->sta ? left_until(c->next_at) : 0;
  return E_OK;
}

// ---- Alarm handlers ----

static ER alm_check(const T_CALM* c) {
  if (!c || !c->almhdr) return E_PAR;
  if (c->almatr & ~TA_ASM) return E_RSATR;
  return E_OK;
}

static void alm_make(ID id, const T_CALM* pk) {
  alm_cb* a = &T.alm[id - 1];
  *a = alm_cb();
  a->exists = true;
  a->atr = pk->almatr;
  a->exinf = pk->exinf;
  a->hdr = pk->almhdr;
}

ER cre_alm(ID almid, const T_CALM* pk_calm) {
  return obj_create("cre_alm", T.alm, almid, pk_calm, alm_check, alm_make);
}

ER_ID acre_alm(const T_CALM* pk_calm) { return obj_acreate("acre_alm", T.alm, pk_calm, alm_check, alm_make); }

ER del_alm(ID almid) {
  kservice s;
  if (in_ctx()) return ctx_error("del_alm");
  ER er;
  alm_cb* a = obj_get(T.alm, almid, &er);
  if (!a) return er;
  a->exists = false;
  find_next_due();
  return E_OK;
}

static ER alm_start(ID almid, RELTIM almtim) {
  ER er;
  alm_cb* a = obj_get(T.alm, almid, &er);
  if (!a) return er;
  if (almtim > static_cast<RELTIM>(INT32_MAX)) return E_PAR;
  a->at = after(almtim);
  a->sta = true;
  find_next_due();
  return E_OK;
}

static ER alm_stop(ID almid) {
  ER er;
  alm_cb* a = obj_get(T.alm, almid, &er);
  if (!a) return er;
  a->sta = false;
  find_next_due();
  return E_OK;
}

ER sta_alm(ID almid, RELTIM almtim) {
  kservice s;
  if (in_ctx()) return ctx_error("sta_alm");
  return alm_start(almid, almtim);
}

ER ista_alm(ID almid, RELTIM almtim) {
  kservice s;
  if (!in_ctx()) return ctx_error("ista_alm");
  return alm_start(almid, almtim);
}

ER stp_alm(ID almid) {
  kservice s;
  if (in_ctx()) return ctx_error("stp_alm");
  return alm_stop(almid);
}

ER istp_alm(ID almid) {
  kservice s;
  if (!in_ctx()) return ctx_error("istp_alm");
  return alm_stop(almid);
}

ER ref_alm(ID almid, T_RALM* pk_ralm) {
  kservice s;
  if (in_ctx()) return ctx_error("ref_alm");
  if (!pk_ralm) return E_PAR;
  ER er;
  alm_cb* a = obj_get(T.alm, almid, &er);
  if (!a) return er;
  pk_ralm->almstat = a->sta ? TALM_STA : TALM_STP;
  pk_ralm->lefttim = a->sta ? left_until(a->at) : 0;
  return E_OK;
}
