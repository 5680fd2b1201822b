// The thumbnail pipe as it stands until its player is built: it takes its
// one instance and its lock bit, keeps the demuxer ids and decoder-buffer settings it is given, and
// stays IDLE (a transition to MULTI or PLAY does not get there, so a caller that waits for it is
// answered -1).
#include "plyr.h"
#include "src/system/printk.h"

namespace {

constexpr int IDLE_PIPES = 3;   // photo, sound, thumbnail
constexpr int FORMATS = 25;
constexpr uint32_t MIN_IAV = 0x400;

struct idle_pipe {
  const char* name_init;   // "mw_plyr_..._init(): max pipe num exercising"
  FLGPTN lock;
  bool taken = false;
  int32_t player_id = -1;
  int32_t formats[FORMATS] = {};
  uint32_t iav[3] = {};
  uint32_t params[2] = {};   // the thumbnail's 0xC0008105 and 0xC0008106
};
idle_pipe g_idle[IDLE_PIPES] = {{"mw_plyr_photo_init(): max pipe num exercising", PLYR_EV_PHOTO_LOCK},
                                {"mw_plyr_sound_init(): max pipe num exercising", 0},
                                {"mw_plyr_thumb_init(): max pipe num exercising", PLYR_EV_THUMB_LOCK}};
constexpr int THUMB = 2;

template <int K>
int32_t idle_init(int32_t player_id) {
  idle_pipe& p = g_idle[K];
  if (p.taken) {
    printk("%s", p.name_init);
    return -1;
  }
  p.taken = true;
  p.player_id = player_id;
  p.params[0] = 0;
  p.params[1] = 1;
  plyr_set_event(PLYR_EV_DISPLAY_LOCK | p.lock);
  return K;
}
int32_t idle_zero(int32_t) { return 0; }
int32_t idle_reserved(int32_t) { return -1; }
int32_t idle_set(uint32_t ident, uint32_t value, int32_t h) {
  if (h != THUMB || (ident != 0xC0008105 && ident != 0xC0008106)) return -1;
  g_idle[h].params[ident - 0xC0008105] = value;
  return 0;
}
int32_t idle_get(uint32_t ident, uint32_t* value, int32_t h) {
  if (h != THUMB || (ident != 0xC0008105 && ident != 0xC0008106) || !value) return -1;
  *value = g_idle[h].params[ident - 0xC0008105];
  return 0;
}
int32_t idle_func(mw_cmd_t cmd, uintptr_t arg, int32_t h) {
  idle_pipe& p = g_idle[h];
  switch (cmd) {
    case PLYR_GET_STATE:
    case PLYR_GET_SUBSTATE:
    case PLYR_WAIT_VOUT_RESET: return 0;
    case 0xC0000219: return plyr_add_format(p.formats, FORMATS, static_cast<int32_t>(arg));
    case 0xC000021B: return plyr_probe_format(arg, FORMATS, p.formats);
    case 0xC000021C: {
      // Each pipe's record: photo {max, option, extra}, sound {max, reserve}, thumbnail {max,
      // option 1, option 2, extra}; a maximum not above the minimum is refused.
      auto* w = reinterpret_cast<const uint32_t*>(arg);
      if (!w) return -1;
      uint32_t min = h == 0   ? w[2] + MIN_IAV + (w[1] ? 0xC0000 : 0)
                     : h == 1 ? w[1]
                              : w[3] + MIN_IAV + (w[1] ? 0xC0000 : 0) + (w[2] ? 0x80000 : 0);
      if (w[0] <= min) {
        printk(h == 2 ? "PLYR_THUMB_FUNC: iav max sz %d is smaller than min sz %d Bytes"
                      : "PLYR_PHOTO_FUNC: iav max sz %d is smaller than min sz %d Bytes",
               static_cast<int>(w[0]), static_cast<int>(min));
        return -1;
      }
      for (int k = 0; k < 3; k++) p.iav[k] = w[k];
      return 0;
    }
    default: return 0;
  }
}
int32_t idle_state(mw_cmd_t, uintptr_t, int32_t) { return 0; }
int32_t idle_demux(uint32_t, uintptr_t, int32_t) { return 0; }

template <int K>
constexpr mw_plyr_pipe_ops_t IDLE_PIPE = {idle_init<K>, idle_zero,     idle_zero,  idle_set,  idle_get,
                                          idle_func,    idle_reserved, idle_state, idle_demux};

}   // namespace

extern const mw_plyr_pipe_ops_t plyr_thumb_pipe_ops = IDLE_PIPE<2>;
