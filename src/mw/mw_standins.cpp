// Stand-ins for the modules mw_init calls that are not built yet: media files,
// recorders and players of the subsystems above, the monitors,
// external data of the middleware's second half. Each entry takes its registrations (handing out ids
// in order, so the start-up order and the id table can be seen) and answers -1 to every other
// command. Whoever builds a module deletes its stand-in here.
#include <cstring>
#include <iterator>

#include "mw_dsp_link.h"
#include "mw_neighbours.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

// The commands the stand-ins took, in order, so that the start order can be seen.
mw_cmd_t mw_standin_trace[MW_STANDIN_TRACE];
int mw_standin_trace_count;
mw_standin_call mw_standin_calls[MW_STANDIN_TRACE];
int32_t (*mw_standin_answer)(mw_cmd_t cmd, uintptr_t a, uintptr_t b);

namespace {

void trace(mw_cmd_t cmd, uintptr_t a = 0, uintptr_t b = 0) {
  if (mw_standin_trace_count >= MW_STANDIN_TRACE) return;
  mw_standin_calls[mw_standin_trace_count] = {cmd, a, b};
  mw_standin_trace[mw_standin_trace_count++] = cmd;
}
int32_t answer(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_standin_answer ? mw_standin_answer(cmd, a, b) : -1; }

int standin_init() { return 0; }
int standin_func(mw_cmd_t, uintptr_t, uintptr_t) { return -1; }

// Registration into a part of the registry: init first, then the next index as the id.
int32_t register_into(mw_multi_part& part, uintptr_t rec, uintptr_t id_word) {
  auto* r = reinterpret_cast<const mw_impl_rec_t*>(rec);
  auto* id = reinterpret_cast<int32_t*>(id_word);
  if (part.count >= static_cast<int32_t>(std::size(part.recs))) return -1;
  if (!r || (r->init && r->init() < 0)) {
    if (id) *id = -1;
    return -1;
  }
  if (id) *id = part.count;
  part.recs[part.count] = r;
  return part.count++;
}

mw_multi_part g_pipes;

#define STANDIN_REC(n) \
  { n, standin_init, standin_func }

}   // namespace

// ---- records ----
const mw_impl_rec_t mw_player_core_rec = STANDIN_REC("player core");
const mw_impl_rec_t mw_pipe_recs[4] = {STANDIN_REC("video pipe"), STANDIN_REC("photo pipe"), STANDIN_REC("sound pipe"),
                                       STANDIN_REC("thumbnail pipe")};
const uint32_t mw_player_buf_settings[4][4] = {};
const uint32_t mw_player_flow_settings[4] = {};

// ---- entries ----
int32_t mw_player_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  trace(cmd, a, b);
  switch (cmd) {
    case 0xC0000000: {
      auto* r = reinterpret_cast<const mw_impl_rec_t*>(a);
      return r && r->init ? r->init() : -1;
    }
    case 0xC0000006: return register_into(g_pipes, a, b) < 0 ? -1 : 0;
    case 0xC0000001: {
      if (static_cast<int32_t>(a) < 0 || static_cast<int32_t>(a) >= g_pipes.count) {
        if (b) *reinterpret_cast<int32_t*>(b) = -1;
        return -1;
      }
      return register_into(mw_registry.players, reinterpret_cast<uintptr_t>(g_pipes.recs[a]), b) < 0 ? -1 : 0;
    }
    default: return answer(cmd, a, b);
  }
}

mw_standin_capture_call mw_standin_capture;
int img_prepare_capture(const img_capture_size* size, uint32_t a, uint32_t b) {
  if (size) mw_standin_capture = {*size, a, b, mw_standin_capture.count + 1};
  return 0;
}
