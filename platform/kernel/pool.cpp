// Memory pools: fixed-size blocks, and variable-size blocks taken first-fit from a region the caller
// gives (or the kernel allocates).
//
// A release is checked before it touches the pool: a pointer that is not a block handed out by this
// pool, or one released twice, is refused with E_PAR and changes nothing.
#include <cstdlib>
#include <cstring>

#include "kernel_impl.h"

namespace kern {

struct mpf_cb {
  bool exists = false;
  ATR atr = 0;
  UINT blkcnt = 0;
  SIZE blksz = 0;   // rounded up to a pointer's size
  UB* area = nullptr;
  bool own = false;
  UB* used = nullptr;   // one byte per block: handed out
  void* free_head = nullptr;
  UINT fcnt = 0;
  wait_queue wq;
};

// A block of a variable-size pool begins with this header. Free blocks are linked by address; a block
// in use carries a mark derived from its own address, so that a stray or repeated release shows.
struct mpl_hdr {
  SIZE size;   // of the whole block, header included
  mpl_hdr* next;
};
constexpr SIZE MPL_UNIT = 16;
static_assert(sizeof(mpl_hdr) <= MPL_UNIT);

struct mpl_cb {
  bool exists = false;
  ATR atr = 0;
  UB* area = nullptr;   // first unit boundary of the region
  SIZE size = 0;        // whole units from there
  bool own = false;
  VP raw = nullptr;   // what the kernel allocated
  mpl_hdr* free_head = nullptr;
  wait_queue wq;
};

struct pool_state {
  mpf_cb mpf[TNUM_MPFID];
  mpl_cb mpl[TNUM_MPLID];
};
static pool_state& P = *new pool_state();

static SIZE round_up(SIZE v, SIZE unit) { return (v + unit - 1) / unit * unit; }

static mpl_hdr* mark_of(const mpl_hdr* h) {
  return reinterpret_cast<mpl_hdr*>(reinterpret_cast<uintptr_t>(h) ^ static_cast<uintptr_t>(0xa110c8ed5eedull));
}

// ---- Fixed-size pools ----

static void* mpf_take(mpf_cb* p) {
  void* blk = p->free_head;
  memcpy(&p->free_head, blk, sizeof(void*));
  p->fcnt--;
  p->used[(static_cast<UB*>(blk) - p->area) / p->blksz] = 1;
  return blk;
}

// ---- Variable-size pools ----

static SIZE mpl_need(UINT blksz) { return round_up(blksz, MPL_UNIT) + MPL_UNIT; }

static void* mpl_take(mpl_cb* p, UINT blksz) {
  SIZE need = mpl_need(blksz);
  for (mpl_hdr** at = &p->free_head; *at; at = &(*at)->next) {
    mpl_hdr* h = *at;
    if (h->size < need) continue;
    if (h->size - need >= 2 * MPL_UNIT) {
      mpl_hdr* rest = reinterpret_cast<mpl_hdr*>(reinterpret_cast<UB*>(h) + need);
      rest->size = h->size - need;
      rest->next = h->next;
      *at = rest;
      h->size = need;
    } else {
      *at = h->next;
    }
    h->next = mark_of(h);
    return reinterpret_cast<UB*>(h) + MPL_UNIT;
  }
  return nullptr;
}

// The header of a block this pool handed out, or nullptr.
static mpl_hdr* mpl_block(mpl_cb* p, VP blk) {
  UB* b = static_cast<UB*>(blk);
  if (b < p->area + MPL_UNIT || b >= p->area + p->size) return nullptr;
  if ((b - p->area) % MPL_UNIT != 0) return nullptr;
  mpl_hdr* h = reinterpret_cast<mpl_hdr*>(b - MPL_UNIT);
  if (h->next != mark_of(h)) return nullptr;
  if (h->size < 2 * MPL_UNIT || h->size % MPL_UNIT || h->size > static_cast<SIZE>(p->area + p->size - b) + MPL_UNIT)
    return nullptr;
  return h;
}

// Back into the address-ordered free list, merged with free neighbours.
static void mpl_put(mpl_cb* p, mpl_hdr* h) {
  mpl_hdr* prev = nullptr;
  mpl_hdr* next = p->free_head;
  while (next && next < h) {
    prev = next;
    next = next->next;
  }
  h->next = next;
  if (next && reinterpret_cast<UB*>(h) + h->size == reinterpret_cast<UB*>(next)) {
    h->size += next->size;
    h->next = next->next;
  }
  if (prev && reinterpret_cast<UB*>(prev) + prev->size == reinterpret_cast<UB*>(h)) {
    prev->size += h->size;
    prev->next = h->next;
  } else if (prev) {
    prev->next = h;
  } else {
    p->free_head = h;
  }
}

// Waiters are served in queue order while the first one's request can be met.
static void mpl_serve(mpl_cb* p) {
  while (tcb* t = p->wq.head) {
    void* blk = mpl_take(p, t->w.mpl.size);
    if (!blk) return;
    t->w.mpl.blk = blk;
    wait_complete(t, E_OK);
  }
}

void mpl_waiter_left(void* mpl) { mpl_serve(static_cast<mpl_cb*>(mpl)); }

}   // namespace kern

using namespace kern;

// ---- Fixed-size pools ----

static ER mpf_check(const T_CMPF* c) {
  if (!c) return E_PAR;
  if (c->mpfatr & ~TA_TPRI) return E_RSATR;
  if (c->blkcnt == 0 || c->blksz == 0) return E_PAR;
  return E_OK;
}

static ER mpf_make(ID id, const T_CMPF* c) {
  mpf_cb* p = &P.mpf[id - 1];
  SIZE blksz = round_up(c->blksz, sizeof(void*));
  UB* area = static_cast<UB*>(c->mpf);
  bool own = false;
  if (!area) {
    area = static_cast<UB*>(malloc(blksz * c->blkcnt));
    if (!area) return E_NOMEM;
    own = true;
  }
  UB* used = static_cast<UB*>(calloc(c->blkcnt, 1));
  if (!used) {
    if (own) free(area);
    return E_NOMEM;
  }
  *p = mpf_cb();
  p->exists = true;
  p->atr = c->mpfatr;
  p->blkcnt = c->blkcnt;
  p->blksz = blksz;
  p->area = area;
  p->own = own;
  p->used = used;
  // Link the free blocks in address order.
  p->free_head = nullptr;
  for (UINT i = c->blkcnt; i-- > 0;) {
    void* blk = area + i * blksz;
    memcpy(blk, &p->free_head, sizeof(void*));
    p->free_head = blk;
  }
  p->fcnt = c->blkcnt;
  return E_OK;
}

ER cre_mpf(ID mpfid, const T_CMPF* pk_cmpf) {
  return obj_create("cre_mpf", P.mpf, mpfid, pk_cmpf, mpf_check, mpf_make);
}

ER_ID acre_mpf(const T_CMPF* pk_cmpf) { return obj_acreate("acre_mpf", P.mpf, pk_cmpf, mpf_check, mpf_make); }

ER del_mpf(ID mpfid) {
  kservice ks;
  if (in_ctx()) return ctx_error("del_mpf");
  ER er;
  mpf_cb* p = obj_get(P.mpf, mpfid, &er);
  if (!p) return er;
  p->exists = false;
  if (p->own) free(p->area);
  free(p->used);
  p->area = p->used = nullptr;
  wait_delete_all(&p->wq);
  dispatch_if();
  return E_OK;
}

ER tget_mpf(ID mpfid, VP* p_blk, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("get_mpf");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  if (!p_blk) return E_PAR;
  mpf_cb* p = obj_get(P.mpf, mpfid, &er);
  if (!p) return er;
  if (p->fcnt > 0) {
    *p_blk = mpf_take(p);
    return E_OK;
  }
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("get_mpf");
  tcb* t = K->run;
  er = wait_here(TTW_MPF, mpfid, WOBJ_MPF, p, &p->wq, (p->atr & TA_TPRI) != 0, tmout);
  if (er == E_OK) *p_blk = t->w.blk;
  return er;
}

ER get_mpf(ID mpfid, VP* p_blk) { return tget_mpf(mpfid, p_blk, TMO_FEVR); }
ER pget_mpf(ID mpfid, VP* p_blk) { return tget_mpf(mpfid, p_blk, TMO_POL); }

ER rel_mpf(ID mpfid, VP blk) {
  kservice ks;
  if (in_ctx()) return ctx_error("rel_mpf");
  ER er;
  mpf_cb* p = obj_get(P.mpf, mpfid, &er);
  if (!p) return er;
  UB* b = static_cast<UB*>(blk);
  if (b < p->area || b >= p->area + p->blksz * p->blkcnt) return E_PAR;
  SIZE off = static_cast<SIZE>(b - p->area);
  if (off % p->blksz != 0 || !p->used[off / p->blksz]) return E_PAR;
  if (tcb* t = p->wq.head) {
    t->w.blk = blk;   // straight to the first waiter, still in use
    wait_complete(t, E_OK);
    dispatch_if();
    return E_OK;
  }
  p->used[off / p->blksz] = 0;
  memcpy(blk, &p->free_head, sizeof(void*));
  p->free_head = blk;
  p->fcnt++;
  return E_OK;
}

ER ref_mpf(ID mpfid, T_RMPF* pk_rmpf) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_mpf");
  if (!pk_rmpf) return E_PAR;
  ER er;
  mpf_cb* p = obj_get(P.mpf, mpfid, &er);
  if (!p) return er;
  pk_rmpf->wtskid = wq_first_id(&p->wq);
  pk_rmpf->fblkcnt = p->fcnt;
  return E_OK;
}

// ---- Variable-size pools ----

static ER mpl_check(const T_CMPL* c) {
  if (!c) return E_PAR;
  if (c->mplatr & ~TA_TPRI) return E_RSATR;
  if (c->mplsz < 3 * MPL_UNIT) return E_PAR;
  return E_OK;
}

static ER mpl_make(ID id, const T_CMPL* c) {
  mpl_cb* p = &P.mpl[id - 1];
  VP raw = c->mpl;
  bool own = false;
  if (!raw) {
    raw = malloc(c->mplsz);
    if (!raw) return E_NOMEM;
    own = true;
  }
  uintptr_t start = round_up(reinterpret_cast<uintptr_t>(raw), MPL_UNIT);
  SIZE lost = start - reinterpret_cast<uintptr_t>(raw);
  SIZE size = (c->mplsz - lost) / MPL_UNIT * MPL_UNIT;
  *p = mpl_cb();
  p->exists = true;
  p->atr = c->mplatr;
  p->area = reinterpret_cast<UB*>(start);
  p->size = size;
  p->own = own;
  p->raw = raw;
  p->free_head = reinterpret_cast<mpl_hdr*>(p->area);
  p->free_head->size = size;
  p->free_head->next = nullptr;
  return E_OK;
}

ER cre_mpl(ID mplid, const T_CMPL* pk_cmpl) {
  return obj_create("cre_mpl", P.mpl, mplid, pk_cmpl, mpl_check, mpl_make);
}

ER_ID acre_mpl(const T_CMPL* pk_cmpl) { return obj_acreate("acre_mpl", P.mpl, pk_cmpl, mpl_check, mpl_make); }

ER del_mpl(ID mplid) {
  kservice ks;
  if (in_ctx()) return ctx_error("del_mpl");
  ER er;
  mpl_cb* p = obj_get(P.mpl, mplid, &er);
  if (!p) return er;
  p->exists = false;
  if (p->own) free(p->raw);
  p->raw = nullptr;
  p->free_head = nullptr;
  wait_delete_all(&p->wq);
  dispatch_if();
  return E_OK;
}

ER tget_mpl(ID mplid, UINT blksz, VP* p_blk, TMO tmout) {
  kservice ks;
  if (in_ctx()) return ctx_error("get_mpl");
  ER er = check_tmo(tmout);
  if (er != E_OK) return er;
  if (!p_blk || blksz == 0) return E_PAR;
  mpl_cb* p = obj_get(P.mpl, mplid, &er);
  if (!p) return er;
  if (mpl_need(blksz) > p->size) return E_PAR;
  // Earlier waiters go first, whatever the size asked.
  if (!p->wq.head) {
    if (void* blk = mpl_take(p, blksz)) {
      *p_blk = blk;
      return E_OK;
    }
  }
  if (tmout == TMO_POL) return E_TMOUT;
  if (!may_wait()) return ctx_error("get_mpl");
  tcb* t = K->run;
  t->w.mpl.size = blksz;
  t->w.mpl.blk = nullptr;
  er = wait_here(TTW_MPL, mplid, WOBJ_MPL, p, &p->wq, (p->atr & TA_TPRI) != 0, tmout);
  if (er == E_OK) *p_blk = t->w.mpl.blk;
  return er;
}

ER get_mpl(ID mplid, UINT blksz, VP* p_blk) { return tget_mpl(mplid, blksz, p_blk, TMO_FEVR); }
ER pget_mpl(ID mplid, UINT blksz, VP* p_blk) { return tget_mpl(mplid, blksz, p_blk, TMO_POL); }

ER rel_mpl(ID mplid, VP blk) {
  kservice ks;
  if (in_ctx()) return ctx_error("rel_mpl");
  ER er;
  mpl_cb* p = obj_get(P.mpl, mplid, &er);
  if (!p) return er;
  mpl_hdr* h = blk ? mpl_block(p, blk) : nullptr;
  if (!h) return E_PAR;
  mpl_put(p, h);
  mpl_serve(p);
  dispatch_if();
  return E_OK;
}

ER ref_mpl(ID mplid, T_RMPL* pk_rmpl) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_mpl");
  if (!pk_rmpl) return E_PAR;
  ER er;
  mpl_cb* p = obj_get(P.mpl, mplid, &er);
  if (!p) return er;
  SIZE total = 0;
  SIZE largest = 0;
  for (const mpl_hdr* h = p->free_head; h; h = h->next) {
    SIZE usable = h->size - MPL_UNIT;
    total += usable;
    if (usable > largest) largest = usable;
  }
  pk_rmpl->wtskid = wq_first_id(&p->wq);
  pk_rmpl->fmplsz = total;
  pk_rmpl->fblksz = static_cast<UINT>(largest);
  return E_OK;
}

ER ref_mpl_blk(ID mplid, const void* addr, SIZE len) {
  kservice ks;
  if (in_ctx()) return ctx_error("ref_mpl_blk");
  ER er;
  mpl_cb* p = obj_get(P.mpl, mplid, &er);
  if (!p) return er;
  const UB* a = static_cast<const UB*>(addr);
  const UB* end = p->area + p->size;
  if (!a || a < p->area || a >= end || len > static_cast<SIZE>(end - a)) return E_PAR;
  // The blocks tile the region: walk them by their sizes to the one that holds the address.
  for (const UB* b = p->area; b < end;) {
    const mpl_hdr* h = reinterpret_cast<const mpl_hdr*>(b);
    if (h->size < MPL_UNIT || h->size > static_cast<SIZE>(end - b)) return E_PAR;
    if (a < b + h->size) {
      bool used = h->next == mark_of(h);
      return used && a >= b + MPL_UNIT && len <= static_cast<SIZE>(b + h->size - a) ? E_OK : E_PAR;
    }
    b += h->size;
  }
  return E_PAR;
}
