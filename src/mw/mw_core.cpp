// The middleware's registry, its start-up id tables, the monitor module's dispatch and mw_init with
// its start order. Later code only looks implementations up: ids stay valid for the life of the
// system, and nothing is unregistered.
#include <cstring>
#include <initializer_list>

#include "mw.h"
#include "mw_neighbours.h"
#include "mw_streams.h"
#include "mw_system.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

// Holds the shared state through which middleware modules find each other, and fills it at
// start-up. Each service call passes through an entry function that either registers an
// implementation record or forwards the command to the one already registered. Registration runs
// the record's init first and keeps the record only if that succeeds; table modules hand back an
// id, which lands in mw_ids or mw_monitor_ids for later callers. mw_init clears the registry and
// then starts the modules in dependency order: monitors before recorders, and formats before
// editors and players, since the later ones are handed ids of the earlier ones.
mw_registry_t mw_registry;

// Serves the modules that allow one implementation. The command's distance from base selects the
// action, so 0xB7000004 with base 0xB7000000 gives 4 and calls service[2] with a and b. Until a
// record is registered, commands other than base + 1 answer -1.
int32_t mw_single_entry(const mw_impl_ops_t*& slot, mw_cmd_t base, const char* name, mw_cmd_t cmd, uintptr_t a,
                        uintptr_t b) {
  if (cmd == base + 1) {
    // A second registration is refused before its init runs, so the record in use is not
    // disturbed.
    if (slot) {
      printk("%s has been registered.", name);
      return -1;
    }
    auto* r = reinterpret_cast<const mw_impl_ops_t*>(a);
    int res = r && r->init ? r->init() : -1;
    // The slot is filled only after a successful init. A null record, a missing init or a negative
    // answer leaves it empty, and a later registration can try again.
    if (res >= 0) slot = r;
    return res;
  }
  if (!slot) {
    printk("No %s was registered.", name);
    return -1;
  }
  switch (cmd - base) {
    // Services 0 and 1 get zeros whatever the caller passed; only services 2 and 3 see a and b.
    case 2: return slot->service[0](0, 0);
    case 3: return slot->service[1](0, 0);
    case 4: return slot->service[2](a, b);
    case 5: return slot->service[3](a, b);
    case 6: return slot->status();
    // Everything else reaches the implementation with the full command number, not the difference
    // from base.
    default: return slot->func(cmd, a, b);
  }
}
// The two image registries, one implementation each (the image pipeline's, linked in by start-up).
int32_t mw_sensorimg_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  return mw_single_entry(mw_registry.sensorimg, 0xB6000800, "Sensor image manager", cmd, a, b);
}
int32_t mw_yuvimg_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  return mw_single_entry(mw_registry.yuvimg, 0xB6000000, "YUV image manager", cmd, a, b);
}
// Must hold the image pipeline's records before mw_init reaches its step 10; a null pointer there
// makes that registration answer -1.
mw_image_link_t mw_image_link;
// Without a hook the answer is 0, the same as success.
int img_req_noop() { return mw_image_link.req_noop ? mw_image_link.req_noop() : 0; }
mw_ids_t mw_ids;
// 255 marks a word without a monitor, the value start_monitor also writes when a registration
// fails.
int32_t mw_monitor_ids[MW_MONITOR_IDS] = {255, 255, 255, 255, 255, 255, 255, 255, 255, -1};

// With no hook in the registry the message is dropped and the sender is not told.
void mw_hmsg_send(hmsg_code_t code) {
  if (mw_registry.hmsg) mw_registry.hmsg(code);
}

// ---- monitor module ----

namespace {

// Turns an id into its record. A negative id, such as the -1 of a failed registration, and one at
// or past the count give null.
const mw_monitor_ops_t* monitor_by_id(uintptr_t a) {
  auto id = static_cast<int32_t>(a);
  if (id < 0 || id >= mw_registry.monitor_count) return nullptr;
  return mw_registry.monitors[id];
}

// The id is the index in the table and comes back only through the pointer; the return value is
// init's own. A full table returns before *id is touched, so the caller has to preset it.
int32_t monitor_register(const mw_monitor_ops_t* rec, int32_t* id) {
  if (mw_registry.monitor_count >= MW_MONITOR_MAX) {
    printk("Too many MW monitor implementation were registered.");
    return -1;
  }
  int r = rec && rec->init ? rec->init() : -1;
  if (r < 0) {
    if (id) *id = -1;
    return r;
  }
  if (id) *id = mw_registry.monitor_count;
  // The count rises only here, after init succeeded, so a failed monitor leaves no hole and each
  // index below the count has a record.
  mw_registry.monitors[mw_registry.monitor_count++] = rec;
  return r;
}

}   // namespace

int32_t mw_monitor_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  // Registration has to come before the id lookup, because here a is the address of a record and
  // not an id.
  if (cmd == 0xB1000001)
    return monitor_register(reinterpret_cast<const mw_monitor_ops_t*>(a), reinterpret_cast<int32_t*>(b));
  const mw_monitor_ops_t* m = monitor_by_id(a);
  if (!m) return -1;
  // For set and get, b points to two words: the parameter number, then the value or the address
  // that receives it. A null b answers -1.
  auto* words = reinterpret_cast<const uintptr_t*>(b);
  switch (cmd) {
    case 0xB1000002: return words ? m->set(static_cast<uint32_t>(words[0]), words[1]) : -1;
    case 0xB1000003:
      return words ? m->get(static_cast<uint32_t>(words[0]), reinterpret_cast<uintptr_t*>(words[1])) : -1;
    case 0xB1000004: return m->enable();
    case 0xB1000005: return m->disable();
    // The implementation gets the command and b; the id has done its work in the lookup.
    default: return m->func(cmd, b);
  }
}

// ---- start-up ----

namespace {

uintptr_t p(const void* ptr) { return reinterpret_cast<uintptr_t>(ptr); }

// Registers a monitor, switches it on and keeps its id in its word of the monitor id table.
void start_monitor(const mw_monitor_ops_t& rec, int word) {
  // Preset because a full table leaves the word untouched; the test for a negative id below then
  // catches that case too.
  int32_t id = -1;
  mw_monitor_func(0xB1000001, p(&rec), p(&id));
  mw_monitor_ids[word] = id < 0 ? 255 : id;
  if (id >= 0) mw_monitor_func(0xB1000004, static_cast<uintptr_t>(id), 0);
}

// Registers the stream kinds and keeps their ids. The file settings in the middle go directly to
// the aio record, so they must follow its registration and are skipped if the lookup fails.
void start_streams() {
  mw_stream_func(MW_STREAM_REGISTER, p(&mw_stream_fio), p(&mw_ids.str_fio));
  mw_stream_func(MW_STREAM_REGISTER, p(&mw_stream_mem), p(&mw_ids.str_mem));
  mw_stream_func(MW_STREAM_REGISTER, p(&mw_stream_aio), p(&mw_ids.str_aio));
  const mw_stream_ops_t* aio = nullptr;
  if (mw_stream_func(MW_STREAM_LOOKUP, static_cast<uintptr_t>(mw_ids.str_aio), p(&aio)) == 0 && aio) {
    aio->set(nullptr, MW_STREAM_PARAM + 0x13, 2000);   // tolerance of a slow card: 2 s
    aio->func(MW_STREAM_SPECIAL + 0x01, 0);
    aio->func(MW_STREAM_SPECIAL + 0x06, 0x80000);   // 512 KiB per file
    aio->func(MW_STREAM_SPECIAL + 0x05, 4);         // in four banks
  }
  mw_stream_func(MW_STREAM_REGISTER, p(&mw_stream_ext), p(&mw_ids.str_ext));
  mw_stream_func(MW_STREAM_REGISTER, p(&mw_stream_pccam), p(&mw_ids.str_pccam));
  mw_stream_func(MW_STREAM_REGISTER, p(&mw_stream_bio), p(&mw_ids.str_bio));
  mw_stream_func(MW_STREAM_REGISTER, p(&mw_stream_usb), p(&mw_ids.str_usb));
  mw_stream_func(MW_STREAM_REGISTER, p(&mw_stream_usbmjpeg), p(&mw_ids.str_usbmjpeg));
}

// This list runs parallel to mw_format_recs: entry i receives the id of record i. A change of
// order in one must be made in the other, or ids end up under the wrong names.
void start_formats() {
  int32_t* words[MW_FORMAT_RECS] = {&mw_ids.fmt_dummy_mux,  &mw_ids.fmt_mp4_mux,    &mw_ids.fmt_mov_mux,
                                    &mw_ids.fmt_custom_mux, &mw_ids.fmt_exif_mux,   &mw_ids.fmt_avi_mux,
                                    &mw_ids.fmt_iso_demux,  &mw_ids.fmt_exif_demux, &mw_ids.fmt_ac3_demux,
                                    &mw_ids.fmt_aac_demux,  &mw_ids.fmt_mp3_demux,  &mw_ids.fmt_wav_demux,
                                    &mw_ids.fmt_avi_demux,  &mw_ids.fmt_iso_editor};
  for (int i = 0; i < MW_FORMAT_RECS; i++) mw_format_func(0xB3000001, p(mw_format_recs[i]), p(words[i]));
  // An editor needs its format id first, so each open follows its own registration; the answer is
  // kept as the instance.
  mw_ids.inst_iso_editor = mw_format_func(0xB3000002, static_cast<uintptr_t>(mw_ids.fmt_iso_editor), 0);
  mw_format_func(0xB3000001, p(&mw_exif_editor_rec), p(&mw_ids.fmt_exif_editor));
  mw_ids.inst_exif_editor = mw_format_func(0xB3000002, static_cast<uintptr_t>(mw_ids.fmt_exif_editor), 0);
  mw_format_func(0xB3000001, p(&mw_avi_editor_rec), p(&mw_ids.fmt_avi_editor));
  mw_ids.inst_avi_editor = mw_format_func(0xB3000002, static_cast<uintptr_t>(mw_ids.fmt_avi_editor), 0);
  // These names share a muxer registered above, so they can be copied only after the loop has
  // filled the ids.
  mw_ids.fmt_mux1 = mw_ids.fmt_mp4_mux;
  mw_ids.fmt_plain = mw_ids.fmt_pccam2 = mw_ids.fmt_dummy_mux;
  // The PC camera's stream sends each frame by the record its muxer sets before the frame's bytes
  // (kind, time, where it lies): the custom muxer's.
  mw_ids.fmt_pccam = mw_ids.fmt_custom_mux;
  // No record is registered for these formats; -1 tells them apart from real ids, which the table
  // modules count from 0.
  mw_ids.fmt_ts_mux = mw_ids.fmt_mts_mux = mw_ids.fmt_aac = mw_ids.fmt_wav = mw_ids.fmt_tdt = -1;
}

// Must run after start_formats, whose editor ids it uses.
void start_editors() {
  mw_ids.editor_core = mw_editor_func(0xBB000001, p(&mw_editor_core_rec), 0);
  // Each instance is bound to its editor format's record (instances 1 and 2 to none).
  const int32_t formats[5] = {mw_ids.fmt_iso_editor, -1, -1, mw_ids.fmt_exif_editor, mw_ids.fmt_avi_editor};
  for (int i = 0; i < 5; i++) {
    const void* rec = nullptr;
    // The same command that opened the editors, here with an address in b to receive the record.
    // For a format of -1 it is skipped and rec stays null.
    if (formats[i] >= 0) mw_format_func(0xB3000002, static_cast<uintptr_t>(formats[i]), p(&rec));
    mw_ids.editors[i] = mw_editor_func(0xBB000002, p(rec), i == 2 ? 1 : 0);
  }
}

// Without a core nothing else here runs. Otherwise each recorder is registered, its id is used to
// obtain its state machine, and the recorders are told the monitor ids, which is why the monitors
// start earlier.
void start_recorders() {
  mw_ids.rec_core = mw_recorder_func(0xBA000001, p(&mw_recorder_core_rec), 0);
  if (mw_ids.rec_core == -1) return;
  for (int i = 0; i < 5; i++) {
    mw_recorder_func(0xBA000002, p(mw_recorder_recs[i]), p(&mw_ids.recorders[i]));
    mw_recorder_func(0xBA000003, static_cast<uintptr_t>(mw_ids.recorders[i]), p(&mw_ids.rec_sm[i]));
    // The first recorder's state machine becomes the current one, before the monitor ids are
    // passed on below.
    if (i == 0) mw_monitor_ids[MW_MON_CUR_RECORDER] = mw_ids.rec_sm[0];
  }
  // The position decides the command: entry 0 goes out with 0xBA002070, entry 3, the storage
  // monitor, with 0xBA002073. Reordering the list would give recorders the wrong monitors.
  const int words[6] = {MW_MON_VDSP, MW_MON_SPARE5, MW_MON_AVSYNC, MW_MON_STORAGE, MW_MON_PCBR, MW_MON_SPARE8};
  for (int i = 0; i < 6; i++)
    mw_recorder_func(0xBA002070 + i, 0, static_cast<uintptr_t>(static_cast<uint32_t>(mw_monitor_ids[words[i]])));
}

// The players: the core, the four pipe types and one player of each. Each player is told the
// demuxers it reads (the movie demuxers to the video player, the still-image demuxer to the photo
// player, the sound demuxers to the sound player, the movie and still-image demuxers to the
// thumbnail player).
void start_players() {
  // The messages, pipes and demuxer lists share one index order: video, photo, sound, thumbnail.
  static const char* const fail[4] = {"Set iavbuf param to video player fail. Use default settings",
                                      "Set iavbuf param to photo player fail. Use default settings",
                                      "Set iavbuf param to sound player fail. Use default settings",
                                      "Set iavbuf param to thumb player fail. Use default settings"};
  // No settings of their own: each pipe refuses the empty record and keeps its defaults.
  static const uint32_t buf_settings[4][4] = {};
  const mw_plyr_pipe_ops_t* const pipes[4] = {&plyr_video_pipe_ops, &plyr_photo_pipe_ops, &plyr_sound_pipe_ops,
                                              &plyr_thumb_pipe_ops};
  const std::initializer_list<int32_t> demuxers[4] = {
      {mw_ids.fmt_iso_demux, mw_ids.fmt_avi_demux},
      {mw_ids.fmt_exif_demux},
      {mw_ids.fmt_ac3_demux, mw_ids.fmt_aac_demux, mw_ids.fmt_mp3_demux, mw_ids.fmt_wav_demux},
      {mw_ids.fmt_iso_demux, mw_ids.fmt_avi_demux, mw_ids.fmt_exif_demux}};
  mw_ids.player_core = mw_player_func(0xC0000000, p(&mw_player_core_ops), 0);
  for (int i = 0; i < 4; i++) mw_player_func(0xC0000006, p(pipes[i]), p(&mw_ids.pipes[i]));
  // A player is created from its pipe's id, so this loop needs the pipes registered by the one
  // before.
  for (int i = 0; i < 4; i++) {
    mw_player_func(0xC0000001, static_cast<uintptr_t>(mw_ids.pipes[i]), p(&mw_ids.players[i]));
    auto player = static_cast<uintptr_t>(mw_ids.players[i]);
    // A refusal only prints the message; the player still gets its demuxers.
    if (mw_player_func(0xC000021C, player, p(buf_settings[i])) < 0) printk("%s", fail[i]);
    for (int32_t id : demuxers[i]) mw_player_func(0xC0000219, player, static_cast<uintptr_t>(id));
  }
}

}   // namespace

void mw_init() {
  // Must come first: the registrations below fill this record, and clearing it later would lose
  // them. Results of the steps are not checked here, so a module that fails leaves its slot empty
  // and start-up goes on.
  memset(&mw_registry, 0, sizeof mw_registry);                              // 1
  ff_unicode_init(1);                                                       // 2
  mw_system_take_startup_mode();                                            // 3
  mw_system_init();                                                         // 4
  mw_asyncop_init();                                                        // 5
  QMP_system_cmd(0xB0000092, reinterpret_cast<uintptr_t>(&hmsg_post), 0);   // 6
  mw_format_func(0xB3000103, 0, 0);                                         // 7
  mw_resource_func(0xB8000001, p(&mw_resource_rec), 0);                     // 8
  mw_display_func(0xB7000001, p(&mw_display_rec), 0);                       // 9
  mw_graphics_func(0xB5000001, p(&mw_graphics_rec), 0);
  mw_sensorimg_func(0xB6000801, p(mw_image_link.sensorimg), 0);   // 10
  mw_yuvimg_func(0xB6000001, p(mw_image_link.yuvimg), 0);
  start_monitor(mw_yuvmon_rec, MW_MON_YUV);   // 11
  // Needs both the YUV image registry and the YUV monitor in place; after a failed monitor start
  // it passes 255.
  mw_yuvimg_func(0xB6000011, static_cast<uintptr_t>(static_cast<uint32_t>(mw_monitor_ids[MW_MON_YUV])), 0);
  start_monitor(mw_avsyncmon_rec, MW_MON_AVSYNC);
  start_monitor(mw_storagemon_rec, MW_MON_STORAGE);
  start_monitor(mw_pcbrmon_rec, MW_MON_PCBR);
  start_monitor(mw_voutmon_rec, MW_MON_VOUT);
  start_monitor(mw_vout2mon_rec, MW_MON_VOUT2);
  start_monitor(mw_vdspmon_rec, MW_MON_VDSP);
  start_streams();                       // 12
  start_formats();                       // 13
  mw_ids.dmf[0] = mw_ids.dmf[1] = 255;   // 14: the DCF chooses 0 and 2
  mw_dmf_func(0xBC000001, p(&mw_dmf_recs[0]), p(&mw_ids.dmf[0]));
  mw_dmf_func(0xBC000001, p(&mw_dmf_recs[1]), p(&mw_ids.dmf[1]));
  start_editors();                                      // 15
  start_recorders();                                    // 16
  mw_extdata_func(0xC1000001, p(&mw_extdata_rec), 0);   // 17
  start_players();                                      // 18
}
