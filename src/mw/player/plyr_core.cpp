// The player's core: the registry of pipe types and players, and the routing of every command word
// by its class: transitions and queued commands to the flow-control task, direct commands at once in
// the caller's task through the addressed pipe.
#include <cstring>

#include "io.h"
#include "plyr.h"
#include "src/audio/audio.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/system/printk.h"

// Keeps every player reachable by a small number. A pipe's operations go into a type entry,
// mw_plyr_create ties a player slot to a type and stores the handle the pipe returns, and later
// calls go from id to type to operations and handle. Callers enter through mw_player_func, which
// refuses everything until PLYR_CORE_REGISTER has run the core's init and set g_core. Words that
// are not core requests reach mw_plyr_func, whose class bits choose between the queue of the
// flow-control task and a call at once. Pipes must be registered after init, since init clears the
// whole table.
g_player_t G_player;

namespace {

constexpr SIZE MSG_POOL = 8 * 1024;
constexpr uint32_t CACHED_POOL = 1;
constexpr int MPL_TRIES = 100;
ID g_mpl_id = 0;   // the message pool, for the memory-pool handler

// A lookup in two steps, id to type and type to operations. Null covers an id out of range, a free
// slot (type -1) and a type entry that is empty.
const mw_plyr_pipe_ops_t* pipe_of(int32_t id) {
  if (id < 0 || id >= PLYR_MAX || G_player.type[id] < 0) return nullptr;
  return G_player.mw_plyr_pipe[G_player.type[id]];
}

// The state a transition must reach.
int32_t target_state(mw_cmd_t cmd) {
  // The flag bits are masked off first, so a transition matches its case whichever flags it
  // carries. Transitions other than these two are expected to end in PLAY.
  switch (cmd & ~PLYR_FLAGS) {
    case PLYR_GO_IDLE: return PLYR_IDLE;
    case PLYR_GO_MULTI: return PLYR_MULTI;
    default: return PLYR_PLAY;
  }
}

int32_t reserved_slot() { return -1; }

}   // namespace

int32_t mw_player_init() {
  // A second init answers -1 and leaves the running state alone; PLYR_CORE_REGISTER then fails too
  // and keeps the core it has.
  if (G_player.initialised) {
    printk("mw_player_init: Already initialized");
    return -1;
  }
  G_player = g_player_t{};
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("mw_player_init: can't create mutex");
    return -1;
  }
  // TA_WMUL lets several tasks wait on the one flag at the same time.
  T_CFLG cf{TA_TFIFO | TA_WMUL, 0};
  ER_ID f = acre_flg(&cf);
  if (f <= 0) {
    printk("mw_player_init: can't create event flag");
    return -1;
  }
  // The pool lies in DRAM: its blocks travel in the player's queues by their physical address.
  uintptr_t mem = 0, plain = MW_MPL_PLAIN;
  // Stays 0 when no memory is had, so the one check below catches both that and a failed acre_mpl.
  ER_ID p = 0;
  if (mw_mpl_get(CACHED_POOL, &mem, &plain, MSG_POOL) == 0 && mem) {
    T_CMPL cp{TA_TFIFO, MSG_POOL, reinterpret_cast<VP>(mem)};
    p = acre_mpl(&cp);
  }
  if (p <= 0) {
    printk("mw_player_init: can't create msg memory pool");
    return -1;
  }
  G_player.mutex = static_cast<int16_t>(m);
  G_player.flag = static_cast<int16_t>(f);
  G_player.mpl = static_cast<int16_t>(p);
  g_mpl_id = p;
  plyr_stmgr_init();
  plyr_dmgr_init();
  mw_display_func(0xB700001B, reinterpret_cast<uintptr_t>(&plyr_vout_listener), 0);
  // The audio tasks below wake the players through these.
  static const audio_player_hooks hooks = {plyr_signal_audio_out, plyr_signal_audio_dec, plyr_signal_movie_audio};
  audio_set_player_hooks(&hooks);
  G_player.initialised = 1;
  // Type 0 is a real pipe type, and the clearing above left every slot at 0; without this loop no
  // slot would look free to mw_plyr_create.
  for (int32_t& t : G_player.type) t = -1;
  return 0;
}

// The first empty entry is taken and its index becomes the type number, returned and also stored
// through type when that is given. Registering the same operations twice yields two types; a full
// table answers -1.
int32_t mw_plyr_register_pipe(const mw_plyr_pipe_ops_t* pipe, int32_t* type) {
  if (!pipe) return -1;
  for (int32_t i = 0; i < PLYR_MAX; i++) {
    if (G_player.mw_plyr_pipe[i]) continue;
    G_player.mw_plyr_pipe[i] = pipe;
    if (type) *type = i;
    return i;
  }
  return -1;
}

// The slot number is the player's id. It is passed to the pipe's init, and the handle init returns
// is what later pipe calls receive, not the id.
int32_t mw_plyr_create(int32_t type, int32_t* id) {
  if (type < 0 || type >= PLYR_MAX || !G_player.mw_plyr_pipe[type]) {
    printk("mw_plyr_create(): pipe type not registered.");
    return -1;
  }
  int32_t n = 0;
  while (n < PLYR_MAX && G_player.type[n] != -1) n++;
  if (n == PLYR_MAX) return -1;
  // The slot is claimed before init runs and given back if init fails.
  G_player.type[n] = type;
  const mw_plyr_pipe_ops_t* pipe = G_player.mw_plyr_pipe[type];
  int32_t h = pipe->init(n);
  if (h < 0) {
    printk("mw_plyr_create(): can not create pipe");
    G_player.type[n] = -1;
    return -1;
  }
  G_player.handle[n] = h;
  int32_t r = pipe->enable(h);
  if (r < 0) {
    printk("mw_plyr_create(): cannot enable pipe");
    return r;
  }
  if (id) *id = n;
  return n;
}

int32_t mw_plyr_release(int32_t id) {
  const mw_plyr_pipe_ops_t* pipe = pipe_of(id);
  if (!pipe) {
    printk("mw_plyr_release(): target has already been released before");
    return -1;
  }
  // Only a pipe that reports IDLE may be disabled, so the caller must first bring the player there
  // with a transition.
  if (pipe->func(PLYR_GET_STATE, 0, G_player.handle[id]) != PLYR_IDLE) {
    printk("mw_plyr_release(): target does not IDLE, cannot release.");
    return -1;
  }
  int32_t r = pipe->disable(G_player.handle[id]);
  if (r < 0) printk("mw_plyr_release(): cannot pipe->disable().");
  return r < 0 ? r : 0;
}

namespace {
// The pipe a set or get record names, or null after the line that says why.
const mw_plyr_pipe_ops_t* settable(int32_t id, bool set) {
  if (id < 0 || id >= PLYR_MAX || G_player.type[id] < 0) {
    printk("mw_plyr_set(): type is -1");
    return nullptr;
  }
  const mw_plyr_pipe_ops_t* pipe = pipe_of(id);
  if (!pipe || (set ? !pipe->set : !pipe->get)) {
    printk(set ? "mw_plyr_set(): target set function is NULL" : "mw_plyr_set(): target get function is NULL");
    return nullptr;
  }
  return pipe;
}
}   // namespace

// The mutex is held over both the lookup and the pipe's call, so sets and gets never overlap. A
// null record or a refused id still runs on to the unlock and gives -1.
int32_t mw_plyr_set(uint32_t ident, uintptr_t rec) {
  auto* r = reinterpret_cast<const plyr_set_rec_t*>(rec);
  loc_mtx(G_player.mutex);
  const mw_plyr_pipe_ops_t* pipe = r ? settable(r->id, true) : nullptr;
  int32_t out = pipe ? pipe->set(ident, r->value, G_player.handle[r->id]) : -1;
  unl_mtx(G_player.mutex);
  return out;
}

int32_t mw_plyr_get(uint32_t ident, uintptr_t rec) {
  auto* r = reinterpret_cast<const plyr_get_rec_t*>(rec);
  loc_mtx(G_player.mutex);
  const mw_plyr_pipe_ops_t* pipe = r ? settable(r->id, false) : nullptr;
  int32_t out = pipe ? pipe->get(ident, r->value, G_player.handle[r->id]) : -1;
  unl_mtx(G_player.mutex);
  return out;
}

// Polls without blocking in the kernel: 100 tries with a dly_tsk(10) between them, 99 delays in
// all, then null. Before init the pool id is 0, so the full wait passes before the null.
void* mw_plyr_mpl_hdlr(uint32_t size) {
  for (int i = 0; i < MPL_TRIES; i++) {
    VP blk = nullptr;
    if (g_mpl_id > 0 && pget_mpl(g_mpl_id, size, &blk) == E_OK && blk) return blk;
    if (i + 1 < MPL_TRIES) dly_tsk(10);
  }
  printk("mw_plyr_mpl_hdlr: Cannot get mpl!!");
  return nullptr;
}

// A queue word: a DRAM block (a message of the pool) by its physical address, a number as it is.
uint32_t plyr_arg_word(uintptr_t arg) {
  const void* ptr = reinterpret_cast<const void*>(arg);
  return dram_contains(ptr, 1) ? dram_phys(ptr) : static_cast<uint32_t>(arg);
}

int32_t mw_plyr_transit(mw_cmd_t cmd, int32_t id, uintptr_t arg) {
  if (id < 0 || id >= PLYR_MAX || G_player.type[id] < 0 || !G_player.mw_plyr_pipe[G_player.type[id]]) {
    printk("mw_plyr_transit(): G_player.mw_plyr_pipe target is NULL");
    return -1;
  }
  plyr_stmgr_post(cmd, static_cast<uint32_t>(id), plyr_arg_word(arg));
  // The sign of arg's low 32 bits picks the mode: with 0 the call returns once the command is
  // posted, with -1 it waits and then compares the state reached with the one wanted.
  if (static_cast<int32_t>(arg) >= 0) return 0;
  plyr_wait_event(PLYR_EV_TRANSITED);
  const mw_plyr_pipe_ops_t* pipe = pipe_of(id);
  return pipe && pipe->func(PLYR_GET_STATE, 0, G_player.handle[id]) == target_state(cmd) ? 0 : -1;
}

// The transition bit is tested first and wins if both class bits are set. A direct command returns
// the pipe's own answer; a queued one returns the result of posting, even when PLYR_FLAG_WAIT made
// it wait for the handling.
int32_t mw_plyr_func(mw_cmd_t cmd, int32_t id, uintptr_t arg) {
  if (cmd & PLYR_CLASS_TRANSIT) return mw_plyr_transit(cmd, id, arg);
  if (cmd & PLYR_CLASS_DIRECT) {
    if (id < 0 || id >= PLYR_MAX || G_player.type[id] < 0) {
      printk("mw_plyr_set(): type is -1");
      return -1;
    }
    const mw_plyr_pipe_ops_t* pipe = pipe_of(id);
    if (!pipe || !pipe->func) {
      printk("mw_plyr_func(): target func is NULL");
      return -1;
    }
    return pipe->func(cmd, arg, G_player.handle[id]);
  }
  int r = plyr_stmgr_post(cmd, static_cast<uint32_t>(id), plyr_arg_word(arg));
  if (cmd & PLYR_FLAG_WAIT) plyr_wait_event(PLYR_EV_HANDLED);
  return r;
}

// Filled by position, so the order must follow the fields of mw_player_core_ops_t.
const mw_player_core_ops_t mw_player_core_ops = {mw_player_init,   mw_plyr_register_pipe, mw_plyr_create,
                                                 mw_plyr_release,  mw_plyr_set,           mw_plyr_get,
                                                 mw_plyr_mpl_hdlr, mw_plyr_func,          reserved_slot};

namespace {
const mw_player_core_ops_t* g_core = nullptr;
}   // namespace

int32_t mw_player_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return plyr_module_func(cmd, a, b); }

int32_t plyr_module_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  if (cmd == PLYR_CORE_REGISTER) {
    auto* core = reinterpret_cast<const mw_player_core_ops_t*>(a);
    // g_core is set only after init succeeds, so a failed registration leaves the earlier core, or
    // none, in place.
    if (!core || core->init() == -1) return -1;
    g_core = core;
    return 0;
  }
  if (!g_core) {
    if (cmd == PLYR_CORE_GET || cmd == PLYR_CORE_SET)
      printk("No player registered");
    else if (cmd >= PLYR_CORE_CREATE && cmd <= PLYR_CORE_MPL)
      printk("No player was registered.");
    else
      printk("No player was registered");
    return -1;
  }
  switch (cmd) {
    case PLYR_CORE_CREATE: return g_core->create(static_cast<int32_t>(a), reinterpret_cast<int32_t*>(b));
    case PLYR_CORE_RELEASE: return g_core->release(static_cast<int32_t>(a));
    case PLYR_CORE_GET: return g_core->get(static_cast<uint32_t>(a), b);
    case PLYR_CORE_SET: return g_core->set(static_cast<uint32_t>(a), b);
    case PLYR_CORE_RESERVED: return g_core->reserved();
    case PLYR_CORE_REGISTER_PIPE:
      return g_core->register_pipe(reinterpret_cast<const mw_plyr_pipe_ops_t*>(a), reinterpret_cast<int32_t*>(b));
    case PLYR_CORE_MPL: {
      // The block's address does not fit the 32-bit answer on every host: it goes to b.
      void* blk = g_core->mpl_hdlr(static_cast<uint32_t>(a));
      if (b) *reinterpret_cast<void**>(b) = blk;
      return blk ? 0 : -1;
    }
    // Here a is the player id and b the command's argument, as when the clip strip sends its
    // layout to PLYR_THUMB.
    default: return g_core->func(cmd, static_cast<int32_t>(a), b);
  }
}
