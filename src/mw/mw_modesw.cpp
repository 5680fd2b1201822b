// The recorder and player mode switch, and the playlist functions of the public interface. The switch
// stops what must not run in the new mode, changes the current recorder (every change idles the one
// before), turns the flag word into the recorder's execution code and options and sends them. It
// takes no lock: the application switches modes from one task.
#include <cstring>
#include <initializer_list>

#include "mw_api.h"
#include "mw_dsp_link.h"
#include "mw_neighbours.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"

// The recorder module's entry as the switch reaches it (a test puts an observer in its place).
mw_entry_t mw_rec_transit_recorder = mw_recorder_func;

namespace {

int32_t recorder(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_rec_transit_recorder(cmd, a, b); }

constexpr uintptr_t SYNC = 0x80000000;
constexpr mw_cmd_t PLYR_STATE = 0xC0000208, PLYR_STOP = 0xC0000100, PLYR_IDLE = 0xC0000101;
constexpr mw_cmd_t PLYR_START[3] = {0xC0000102, 0xC0000103, 0xC0000104};
constexpr mw_cmd_t REC_STATE = 0xBA002003, REC_IDLE = 0xBA010101, REC_NEW = 0xBA002030, REC_AUDIO = 0xBA002001,
                   REC_SUBMODE = 0xBA002002, REC_SECOND = 0xBA002045;
enum { VIDEO = 0, PHOTO = 1, SOUND = 2, THUMB = 3 };

uintptr_t id_arg(int32_t id) { return static_cast<uintptr_t>(static_cast<uint32_t>(id)); }
int32_t player(int which) { return mw_ids.players[which]; }
// A player that does not answer its state (none is built for it) has nothing to stop: stopping it
// would reset the streams a recording is writing through.
bool player_idle(int which) { return mw_player_func(PLYR_STATE, id_arg(player(which)), 0) <= 0; }

// A synchronous stop, then the streams the players leave behind reset; the stop's answer.
int32_t stop_player(int which) {
  int32_t r = mw_player_func(PLYR_STOP, id_arg(player(which)), SYNC);
  mw_player_streams_reset();
  return r;
}

void idle_recorder_if_active(int32_t id) {
  if (recorder(REC_STATE, id_arg(id), 0) & 0xff) recorder(REC_IDLE, id_arg(id), 0);
}

// The recorder instance a type names: movie, photo, PC camera, sound; 0 otherwise.
int32_t recorder_of(uint32_t type) {
  switch (type) {
    case 0x30000000: return mw_ids.rec_sm[0];
    case 0x50000000: return mw_ids.rec_sm[3];
    case 0x60000000: return mw_ids.rec_sm[2];
    case 0x70000000: return mw_ids.rec_sm[1];
    default: return 0;
  }
}

uint32_t exec_code(int32_t mode) {
  switch (mode) {
    case 0: return 0xBA000101;
    case 1: return 0xBA000102;
    case 5: return 0xBA000103;
    case 2: return 0xBA000104;
    case 4: return 0xBA000105;
    case 6: return 0xBA000106;
    case 9: return 0xBA000107;
    case 14: return 0xBA000108;
    default: return 0;
  }
}

bool audio_disabled() { return bp_exists("mwaudio", "disable") != 0; }

int32_t browse(uint32_t flag) {
  idle_recorder_if_active(mw_cur_recorder);
  for (int which : {VIDEO, PHOTO, SOUND})
    if (!player_idle(which)) stop_player(which);
  return mw_player_func(PLYR_IDLE, id_arg(player(THUMB)), flag);
}

int32_t play(uint32_t flag) {
  uint32_t type = flag & 0x70000000;
  bool video = type == STM_VIDEO_PLYR, photo = flag & STM_PHOTO_PLYR, sound = flag & STM_SOUND_PLYR;
  int32_t result = 0;
  idle_recorder_if_active(mw_cur_recorder);
  if (!player_idle(THUMB)) result = stop_player(THUMB);
  const bool wanted[3] = {video, photo, sound};
  for (int which : {VIDEO, PHOTO, SOUND})
    if (!wanted[which] && !player_idle(which)) result = stop_player(which);
  if (video) {
    result = mw_player_func(PLYR_START[VIDEO], id_arg(player(VIDEO)), SYNC);
    mw_cur_recorder = mw_ids.rec_sm[4];   // playback capture follows the video player
  }
  if (photo) result = mw_player_func(PLYR_START[PHOTO], id_arg(player(PHOTO)), SYNC);
  if (sound) result = mw_player_func(PLYR_START[SOUND], id_arg(player(SOUND)), SYNC);
  if (!video && !photo && !sound)
    printk(
        "The QMP_config(STM_PLAY, flag) has been modified. Please assign STM_VIDEO_PLYR, STM_PHOTO_PLYR, or "
        "STM_SOUND_PLYR in flag parameter");
  return result;
}

}   // namespace

int32_t mw_player_streams_reset() {
  const int32_t ids[6] = {mw_ids.str_fio,      mw_ids.str_mem,   mw_ids.str_aio,
                          mw_ids.str_usbmjpeg, mw_ids.str_pccam, mw_ids.str_bio};
  const mw_stream_ops_t* recs[6] = {};
  for (int i = 0; i < 6; i++) mw_stream_func(MW_STREAM_LOOKUP, id_arg(ids[i]), reinterpret_cast<uintptr_t>(&recs[i]));
  for (const mw_stream_ops_t* r : recs)
    if (r && r->func) r->func(MW_STREAM_SPECIAL + 0x01, 0);
  for (const mw_stream_ops_t*& r : recs) mw_stream_func(MW_STREAM_CLEAR_WORD, reinterpret_cast<uintptr_t>(&r), 0);
  return 0;
}

int32_t mw_rec_transit(int32_t mode, uint32_t flag) {
  uint32_t type = flag & 0x70000000;
  int32_t target = recorder_of(type);
  int32_t result = 0;
  if (mode == STM_BROWSE) return browse(flag);
  if (mode == STM_PLAY) return play(flag);

  // The recorder modes; the sound recorder leaves playback running. The others encode: a DSP that a
  // player left decoding goes back to encoding (the recorders start their previews on it as it is).
  if (type != 0x70000000) {
    for (int which : {VIDEO, PHOTO, SOUND, THUMB})
      if (!player_idle(which)) result = stop_player(which);
    if (mw_dsp_op_mode() == MW_DSP_MODE_DECODE) mw_resource_func(0xB8000007, MW_DSP_MODE_ENCODE, 0);
  }
  if (target != mw_cur_recorder) {
    recorder(REC_IDLE, id_arg(mw_cur_recorder), 0);
    mw_cur_recorder = target;
    if (mode == 1) recorder(REC_NEW, id_arg(target), 0);
  }
  uint32_t code = exec_code(mode);
  if (!code) printk("mw_rec_transit: No such EXEC");
  if (flag & 0x80000000) code |= 0x10000;
  if (flag & 0x10000) code |= 0x20000;
  if (flag & 0x20000) code |= 0x40000;
  if (flag & 0x80000) code |= 0x80000;
  if (flag & 0x100000) code |= 0x100000;
  uintptr_t cur = id_arg(mw_cur_recorder);
  if (mode == 5 || mode == 14) {
    uint32_t audio = flag & (1u << 22) ? 2 : flag & (1u << 21) ? 1 : 0;
    if (audio_disabled()) audio = 1;
    recorder(REC_AUDIO, cur, audio);
  }
  uint32_t s = flag & 0xffff, second = 0;
  if (s == 0) s = 1;
  if (s == 0x20 || s == 0x21) second = 1;
  if (s == 0xA0) second = 2;
  if (flag & (1u << 24)) s = 0x20000;
  if (flag & (1u << 25)) s = 0;
  if (flag & (1u << 23)) s = 0x10000;
  if (flag & (1u << 3)) s |= 9;
  if (mode != 1) {
    recorder(REC_SUBMODE, cur, s);
    if ((flag & 0xffff) != 0xA1) recorder(REC_SECOND, cur, second);
  }
  recorder(code, cur, 0);
  return result;
}

// ---- playlists ----

int32_t QMP_plist_init(int32_t how, qmp_arg a, qmp_arg b, qmp_arg c, qmp_arg d) {
  static const char16_t FOLDER[] = u"PRIVATE\\AVCHD\\BDMV\\PLAYLIST";
  static const char16_t EXT[] = u"MPL";
  qmp_plist_init_t rec{};
  if (how == 0) {
    mw_playlist_func(0xBD000001, reinterpret_cast<uintptr_t>(&mw_plist_rec), 0);
    rec = {a, b, c, d};
  } else if (how == 1) {
    rec = {reinterpret_cast<uintptr_t>(FOLDER), 0, reinterpret_cast<uintptr_t>(EXT), d};
  } else {
    return 0;
  }
  return mw_playlist_func(0xBD000010, reinterpret_cast<uintptr_t>(&rec), 0);
}

namespace {
int32_t plist(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_playlist_func(cmd, a, b); }
}   // namespace

#define QMP_PLIST_DEFINE_NOARG(n) \
  int32_t QMP_plist_cmd##n() { return plist(0xBD000##n, 0, 0); }
#define QMP_PLIST_DEFINE_P1P2(n) \
  int32_t QMP_plist_cmd##n(qmp_arg p1, qmp_arg p2) { return plist(0xBD000##n, p1, p2); }
#define QMP_PLIST_DEFINE_P1(n) \
  int32_t QMP_plist_cmd##n(qmp_arg p1) { return plist(0xBD000##n, p1, 0); }
#define QMP_PLIST_DEFINE_REC3(n)                                   \
  int32_t QMP_plist_cmd##n(qmp_arg p1, qmp_arg p2, qmp_arg p3) {   \
    const uintptr_t rec[3] = {p1, p2, p3};                         \
    return plist(0xBD000##n, reinterpret_cast<uintptr_t>(rec), 0); \
  }
QMP_PLIST_NOARG_CMDS(QMP_PLIST_DEFINE_NOARG)
QMP_PLIST_P1P2_CMDS(QMP_PLIST_DEFINE_P1P2)
QMP_PLIST_P1_CMDS(QMP_PLIST_DEFINE_P1)
QMP_PLIST_REC3_CMDS(QMP_PLIST_DEFINE_REC3)

int32_t QMP_plist_cmd030(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4) {
  const uintptr_t rec[4] = {p1, p2, p3, p4};
  return plist(0xBD000030, reinterpret_cast<uintptr_t>(rec), 0);
}
int32_t QMP_plist_cmd02f(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4, qmp_arg p5) {
  const uintptr_t rec[5] = {p1, p2, p3, p4, p5};
  return plist(0xBD00002F, reinterpret_cast<uintptr_t>(rec), 0);
}
