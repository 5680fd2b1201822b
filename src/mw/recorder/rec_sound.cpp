// The sound recorder: voice and sound-only files. One instance with its audio configuration, file
// kind and name; its state machine (idle <-> sound recording) runs in the state-transition manager,
// its mux context in the mux manager, which takes the encoder's frame reports and writes them through
// the muxer of the file kind (the dummy muxer by default, which writes a WAV file from the record's
// format tag).
#include <cstring>

#include "rec_av.h"
#include "rec_mmgr.h"
#include "rec_sound.h"
#include "rec_support.h"
#include "src/audio/audio.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

// Records sound through two cooperating handlers that share one instance and its event flag. A
// transit message makes the state machine size the buffers, take a mux context, post the start and
// run the encoder; the mux handler then opens the file on the first progress report and feeds the
// muxer on later ones. Stopping goes the other way: the encoder is stopped, the muxer reports the
// end of the stream, the file is closed and a flag bit lets the state machine finish. The order
// matters, since progress reports are dropped until the start message has been handled.
rec_sound_report_t rec_sound_report;

namespace {

// Bounds the waits on the instance's flag and on the recorder's shared locks, in milliseconds.
constexpr int32_t LOCK_MS = 10000;
constexpr uint32_t RES_TAKE = 0xB8000005, RES_GIVE = 0xB8000006, RES_RECORD = 0xB8008006;
constexpr uintptr_t RES_WAIT_MS = 1000;
constexpr uint32_t SYS_CUR_DRIVE = 0xB0000084;
constexpr uint32_t STREAM_IS_STORAGE = MW_STREAM_SPECIAL + 0x08, STREAM_WAIT_FREE = MW_STREAM_SPECIAL + 0x01;
// These bits share the instance's flag word with REC_IFLG_LOCK and REC_IFLG_HANDLED, so the values
// must not overlap.
constexpr uint32_t IFLG_FIRST_FRAMES = 0x4000, IFLG_CLOSED = 0x8000;
constexpr uint32_t FRAME_LIMIT_DEFAULT = 1850, FRAME_LIMIT_MAX = 3750;
constexpr uint32_t EV_NO_SPACE_START = 0xBA00004B, EV_NO_SPACE_STOP = 0xBA00004C;
// The EV codes here arrive at rec_sound_stm_handle as messages; the HMSG codes below are what it
// passes on through rec_hmsg.
constexpr uint32_t EV_FILE_LIMIT = 0xBA000084, EV_CARD_FULL = 0xBA000086, EV_STORAGE_FAIL = 0xBA000087;
constexpr uint32_t EV_WRITE_SLOW = 0x5000000C;
constexpr uint32_t HMSG_CARD_FULL = 0x40060003, HMSG_WRITE_SLOW = 0x40060004, HMSG_FILE_LIMIT = 0x4006000A,
                   HMSG_STORAGE_FAIL = 0x4006000C;
// A context goes from idle to start on MMGR_SOUND_START, to write on the first progress report,
// and back to idle in end_context.
enum : uint8_t { MUX_IDLE = 0, MUX_START = 1, MUX_WRITE = 2 };

struct sound_inst {
  uint8_t used, rec_id, index;
  // Holds the transition lock, the two handshakes with the mux handler and the handled signal.
  ID flag;
  rec_state_t state;
  rec_aenc_t audio;
  uint8_t sub[20];   // the audio sub-record of rec_aenc_set_sound
  uint8_t option;
  uint32_t kind;   // the file kind word: the muxer's format id
  char16_t name[5];
  uint32_t stream;
  // Counted in units of 1024 bytes: mmgr_setup_sound multiplies it into the context's size limit.
  uint32_t frame_limit;
  uint32_t bits, threshold, descs;   // the audio buffers rec_sound_setup sized
  uint8_t file_open;
  // Created once in sound_init and kept over release and create; the mux contexts are requested
  // with it.
  mmgr_pool_t* pool;
};

sound_inst g_inst;
bool g_initialised;
ID g_mutex;

// Gives null for an index other than 0 and for an instance not created or already released, so
// callers need only this one check.
sound_inst* inst_of(int inst) { return inst == 0 && g_inst.used ? &g_inst : nullptr; }

void set_bits(sound_inst* s, uint32_t bits) { set_flg(s->flag, bits); }
// clr_flg keeps the bits that are set in its argument, hence the complement.
void clear_bits(sound_inst* s, uint32_t bits) { clr_flg(s->flag, ~bits); }
// Waits until all the bits are set, then takes them away, which makes the same call serve as a
// lock and as a handshake. A failed wait is printed and the caller goes on.
void wait_bits(sound_inst* s, uint32_t bits) {
  FLGPTN got = 0;
  ER er = twai_flg(s->flag, bits, TWF_ANDW, &got, LOCK_MS);
  if (er != E_OK) printk("STM wait flag failed ErrorCode: %d %x", static_cast<int>(er), bits);
  clr_flg(s->flag, ~bits);
}

int resource(uint32_t cmd, uintptr_t wait) { return mw_resource_func(cmd, RES_RECORD, wait); }

// ---- buffers, encoder start and stop ----

uint32_t frames_per_second(const rec_aenc_t& a) {
  uint32_t samples = audio_get_enc_frame_samples(static_cast<uint8_t>(a.type));
  // Rounds up, so a partly filled frame counts: 48000 Hz with 1024 samples a frame is 46.875,
  // taken as 47. A type without a frame size counts as 48.
  uint32_t n = samples ? (a.rate[0] + samples - 1) / samples : 48;
  // A rate of 0 would give no frames and buffers of size 0; one is the least.
  return n ? n : 1;
}

}   // namespace

// Returns 0 in every case. The caller reads the outcome from rec_core.capture_space and from the
// audio object's id, which is -1 when there is no object to record into.
int rec_sound_setup(int mode, rec_sound_setup_t* r) {
  rec_aenc_t& a = *r->audio;
  // The free space against the muxer's estimate of a sound file, as for still pictures.
  uint32_t free_kb = rec_free_space_kb();
  auto required = static_cast<uint32_t>(mw_format_func(MW_FMT_QUERY, r->format_id, free_kb));
  rec_core.required_space = required;
  // The comparison is strict: free space just equal to the estimate counts as no room.
  rec_core.capture_space = required < free_kb ? 1 : 0;
  if (!rec_core.capture_space)
    printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", static_cast<int>(free_kb),
           static_cast<int>(required));
  // Five seconds of frames in the ring; the threshold four.
  uint32_t A = frames_per_second(a), F = audio_get_enc_frame_size(static_cast<uint8_t>(a.type));
  *r->bits = A * F * 5;
  *r->threshold = A * F * 4;
  *r->descs = A * 80;
  // A pool that is too small is only reported here; whether the object can be had is decided by
  // iavobj_create below.
  uint32_t pool = static_cast<uint32_t>(mw_mpl_chk(MW_POOL_IAV));
  if (pool < *r->bits)
    printk("not enough freespace %d %d %d", static_cast<int>(pool), static_cast<int>(*r->bits),
           static_cast<int>(*r->descs));
  // The audio lock covers the object's creation and the encoder's set-up, and is given back on the
  // failing paths too.
  recorder_wait_flags(REC_LOCK_AUDIO, LOCK_MS);
  int obj = iavobj_create(*r->bits, *r->descs);
  a.obj = obj > 0 ? obj : -1;
  if (a.obj > 0) {
    audio_enc_cfg ac{};
    ac.format = static_cast<uint8_t>(a.type);
    ac.rate = a.rate[0];
    ac.channels = static_cast<uint8_t>(a.channels[0]);
    ac.iav_obj = static_cast<uint32_t>(a.obj);
    ac.fade_in = a.fade_in;
    ac.fade_out = a.fade_out;
    // The mux manager hears of the frames about every 1024th of the rate (every frame otherwise).
    ac.notify = 1;
    // In mode 1 a rate of 48000 gives 46 frames between reports and 8000 gives 7; a rate under
    // 1024 shifts down to 0 and is raised to 1.
    ac.notify_frames = mode == 1 ? (a.rate[0] >> 10 ? a.rate[0] >> 10 : 1) : 1;
    audio_enc_set_notify_queue(static_cast<uint32_t>(rec_mmgr_queue_id), ac.notify_frames);
    audio_enc_setup(&ac);
    if (!audio_enc_flow_ok()) {
      printk("rec_sound_setup: the audio encoder has no memory for its frames");
      // The object is deleted and its id set to -1, so that to_sound sees the failure and no later
      // step deletes it again.
      iavobj_delete(a.obj);
      a.obj = -1;
    }
  } else {
    printk("rec_sound_setup: cannot create the audio IAV object");
  }
  recorder_set_flags(REC_LOCK_AUDIO);
  return 0;
}

// Also serves as the card-full report: without capture space it tells the active pipes, posts
// EV_CARD_FULL for this recorder and returns before it touches the encoder.
int rec_sound_start(rec_aenc_t* a, uint32_t threshold, uint8_t rec_id) {
  if (!rec_core.capture_space) {
    for (int i = 1; i < REC_MAX_PIPES; i++)
      if (rec_pipe(i)) mw_recorder_func(EV_NO_SPACE_START, static_cast<uintptr_t>(i), 0);
    rec_stm_post(EV_CARD_FULL, 0, rec_id);
    return -1;
  }
  if (a->obj <= 0) return -1;
  // Armed before the encoder runs; end_context clears it before it deletes the object.
  iavobj_set_mem_runout_sync(rec_stm_queue_id, a->obj, IAV_MEM_DESC, threshold);
  if (audio_record_wait_idle() != 0) printk("rec_sound_start: the audio encoder is not ready");
  audio_enc_start();
  audio_record_wait_running();
  return 0;
}

// Without capture space rec_sound_start does not start the encoder, so only the pipes are told and
// there is no stream to end.
int rec_sound_stop(rec_aenc_t* a) {
  if (!rec_core.capture_space) {
    for (int i = 1; i < REC_MAX_PIPES; i++)
      if (rec_pipe(i)) mw_recorder_func(EV_NO_SPACE_STOP, static_cast<uintptr_t>(i), 0);
    return 0;
  }
  // The encoder's end of stream follows its fade out; the mux context closes the file on it.
  audio_enc_stop();
  // Gives the fade out its time before the wait for the encoder to become idle.
  dly_tsk(a->fade_out);
  audio_record_wait_idle();
  return 0;
}

// Sets the type to 0xF0, the one for which mmgr_setup_sound leaves the format fields of the sound
// record as they are. The channel count goes into the sub-record only, not into the
// configuration's own channels.
void rec_aenc_set_sound(const rec_sound_aenc_req* req, rec_aenc_t* a, uint8_t* sub) {
  recorder_wait_flags(REC_LOCK_AUDIO, LOCK_MS);
  a->first = 1;
  a->type = 0xF0;
  a->rate[0] = a->rate[1] = a->rate[2] = req->rate;
  const uint32_t words[5] = {req->channels, req->rate, 2048, req->bits_size, 0};
  sub[0] = 4;
  sub[1] = 0xF0;
  sub[2] = 0xFF;
  // The sub-record is 20 bytes, 4 of head and 16 of words, so the first four words fill it
  // exactly; copying the fifth would run over its end.
  memcpy(sub + 4, words, 16);
  recorder_set_flags(REC_LOCK_AUDIO);
}

namespace {

// ---- the mux context ----

bool on_storage(const mmgr_sound_ctx_t* m) {
  const mw_stream_ops_t* ops = m->info.p_source.ops;
  return ops && ops->func && ops->func(STREAM_IS_STORAGE, 0) == 1;
}

// The stream and the media record given back, the context released.
void release_output(mmgr_ctx_t* ctx, mmgr_sound_ctx_t* m) {
  const mw_stream_ops_t* ops = m->info.p_source.ops;
  // The stream context can be null here, as mmgr_setup_sound also comes this way when it found no
  // stream.
  if (ctx->stream_ctx) {
    if (ops && ops->func) ops->func(STREAM_WAIT_FREE, reinterpret_cast<uintptr_t>(m->info.url));
    mw_stream_rel_context(ctx->stream_ctx);
  }
  // Both pointers are cleared before the context goes back, so it keeps no reference to what was
  // released.
  ctx->stream_ctx = nullptr;
  if (ctx->media) mw_format_func(MW_FMT_REL_CONTEXT, 0, reinterpret_cast<uintptr_t>(ctx->media));
  ctx->media = nullptr;
  rel_sound_context(ctx);
}

// The end of the context: the audio object deleted, the mux lock and the close handshake given.
void end_context(mmgr_ctx_t* ctx, mmgr_sound_ctx_t* m, sound_inst* s) {
  if (m->info.audio_obj.id > 0) {
    // The run-out notice refers to the object, so it goes first.
    iavobj_clear_mem_runout_sync(m->info.audio_obj.id);
    iavobj_delete(m->info.audio_obj.id);
  }
  // The configuration outlives the file; a stale id here would let a later failure path delete an
  // object that is gone.
  if (s) s->audio.obj = -1;
  // Pairs with the wait made on MMGR_SOUND_START in mmgr_sound_mux.
  recorder_set_flags(REC_LOCK_MUX_PRI);
  // This releases to_idle, which waits for the bit after it has stopped the encoder.
  if (s) set_bits(s, IFLG_CLOSED);
  // Idle makes mmgr_sound_mux drop later progress reports, and tells it that open_file failed.
  ctx->state = MUX_IDLE;
  release_output(ctx, m);
}

// Keeps the low byte of each unit, enough for ASCII names, and cuts the text so that the closing
// zero fits.
void print_name(const char* fmt, const char16_t* name) {
  char text[MMGR_NAME_UNITS];
  int k = 0;
  for (; k < MMGR_NAME_UNITS - 1 && name[k]; k++) text[k] = static_cast<char>(name[k]);
  text[k] = 0;
  printk(fmt, text);
}

// The first frames: the file named and opened, the muxer opened on it.
void open_file(mmgr_ctx_t* ctx, mmgr_sound_ctx_t* m, sound_inst* s) {
  // Set before the file is made, so that to_sound waits for the first frames only and not for the
  // card.
  set_bits(s, IFLG_FIRST_FRAMES);
  ctx->state = MUX_WRITE;
  char16_t* name = m->info.url;
  bool storage = on_storage(m);
  int made = 0;
  if (storage) {
    if (QMP_system_cmd(SYS_CUR_DRIVE, 0, 0) == -1) printk("MMGR: No storage present");
    made = dmf_create_file(1, m->ext, name, MMGR_NAME_UNITS, 0);
    print_name("%s created", name);
    s->file_open = 1;
  } else {
    static const char16_t base[] = u"QUVB0001.";
    // The copy includes the closing zero, which the append needs to find the end; with the
    // extension WAV the name becomes QUVB0001.WAV.
    memcpy(name, base, sizeof base);
    mw_wstr_cat(name, m->ext);
  }
  const mw_stream_ops_t* ops = m->info.p_source.ops;
  // The tests run left to right and stop at the first failure, so opened is true only when the
  // stream itself was opened and therefore has to be closed again.
  bool opened = made == 0 && name[0] && ctx->stream_ctx && ops->open(ctx->stream_ctx, name, u"w") == 0;
  if (opened && ctx->format->open(static_cast<mw_format_ctx_t*>(ctx->media)) == 0) return;
  // A file that cannot be written leaves no entry: it is made, closed and deleted.
  if (opened) ops->close(ctx->stream_ctx);
  printk("mmgr_sound_mux: %s cannot be written", storage ? "the file" : "the stream");
  s->file_open = 0;
  if (storage && name[0]) {
    FF_FILE* f = ff_fopen(name, u"w");
    if (f) ff_fclose(f);
    QMP_dmf_del_file(1, name);
  }
  end_context(ctx, m, s);
}

// Runs when the muxer reports the end of the stream. The muxer is closed while its stream is still
// open, and the name is reported before end_context gives the context back.
void close_file(mmgr_ctx_t* ctx, mmgr_sound_ctx_t* m, sound_inst* s) {
  s->file_open = 0;
  ctx->format->close(static_cast<mw_format_ctx_t*>(ctx->media));
  m->info.p_source.ops->close(ctx->stream_ctx);
  print_name("%s closed", m->info.url);
  rec_sound_report.files++;
  memcpy(rec_sound_report.last, m->info.url, sizeof rec_sound_report.last);
  end_context(ctx, m, s);
}

// Receives the mux manager's messages for a slot. Codes other than the start and the encoder's
// progress are ignored, as is a slot without a sound context or a live instance.
int mmgr_sound_mux(uint32_t code, uint32_t param, int slot) {
  mmgr_ctx_t* ctx = mmgr_slot_ctx(slot);
  mmgr_sound_ctx_t* m = mmgr_sound_of(ctx);
  sound_inst* s = m ? inst_of(ctx->instance) : nullptr;
  if (!s) return 0;
  if (code == MMGR_SOUND_START) {
    // A second start on a running context is ignored; it would otherwise wait for a mux lock this
    // context already holds.
    if (ctx->state != MUX_IDLE) return 0;
    ctx->start_code = code;
    recorder_wait_flags(REC_LOCK_MUX_PRI, LOCK_MS);
    // No file is made yet: that waits for the first progress report, so a start without frames
    // creates none.
    ctx->state = MUX_START;
    return 0;
  }
  if (code != AUDIO_ENC_PROGRESS || ctx->state == MUX_IDLE) return 0;
  if (ctx->state == MUX_START) {
    open_file(ctx, m, s);
    // A failed open has already released the context, so the muxer must not be called.
    if (ctx->state == MUX_IDLE) return 0;
  }
  int r = ctx->format->process(static_cast<mw_format_ctx_t*>(ctx->media), 5, param, 0);
  if (r == -6) {
    close_file(ctx, m, s);
  } else if (r == -3) {
    // The file reached its limit: every active recorder hears of it (the sound recorder goes idle).
    rec_stm_post(EV_FILE_LIMIT, 0, 0);
  }
  return 0;
}

// Takes a sound context of the instance and fills its record from the audio configuration.
int mmgr_setup_sound(const rec_aenc_t* a, uint32_t format_id, uint32_t stream, sound_inst* s, uint32_t frame_limit) {
  mmgr_ctx_req req{s->rec_id, s->index, s->pool};
  mmgr_ctx_t* ctx = mw_mmgr_get_sound_context(&req);
  mmgr_sound_ctx_t* m = mmgr_sound_of(ctx);
  if (!m) return -1;
  m->format_id = format_id;
  m->file_stream = static_cast<int32_t>(stream);
  const mw_stream_ops_t* ops = nullptr;
  mw_stream_func(MW_STREAM_LOOKUP, stream, reinterpret_cast<uintptr_t>(&ops));
  ctx->stream_ctx = ops ? mw_stream_get_context() : nullptr;
  const mw_format_ops_t* f = nullptr;
  mw_format_ctx_t* fc = nullptr;
  if (mw_format_func(MW_FMT_GET_IMPL, format_id, reinterpret_cast<uintptr_t>(&f)) != 0 || !f ||
      mw_format_func(MW_FMT_GET_CONTEXT, reinterpret_cast<uintptr_t>(&fc), 0) != 0 || !fc || !ctx->stream_ctx) {
    printk("mmgr_setup_sound: no format or stream for the sound file");
    // Stored even on failure, so that release_output gives back a media record that was obtained.
    ctx->media = fc;
    release_output(ctx, m);
    return -1;
  }
  ctx->format = f;
  ctx->media = fc;
  fc->media_type = MW_MEDIA_SOUND;
  fc->info = &m->info;
  fc->instance = nullptr;
  // The source holds the address of the context's stream field, not a copy, so it sees the field's
  // later changes.
  m->info.p_source = {ops, &ctx->stream_ctx};
  memcpy(m->ext, s->name, sizeof m->ext);
  mw_sound_info_t& r = m->info;
  auto ch = a->channels[0], rate = a->rate[0];
  // Types 0x21 and 0x22 record half the configured rate, 24000 for 48000, and 0x22 always one
  // channel.
  switch (a->type) {
    case 0x00:
      r.format_tag = 1;
      r.channels = ch;
      r.sample_rate = rate;
      r.bits_per_sample = 16;
      break;
    case 0x60:
      r.format_tag = 0x11;
      r.channels = ch;
      r.sample_rate = rate;
      break;
    case 0x21:
      r.channels = ch;
      r.sample_rate = rate / 2;
      break;
    case 0x22:
      r.channels = 1;
      r.sample_rate = rate / 2;
      break;
    case 0xF0: break;
    default:
      r.channels = ch;
      r.sample_rate = rate;
      break;
  }
  // The third value is one past the object's limit.
  r.audio_obj = {a->obj, static_cast<uint32_t>(iavobj_get_bits_base(a->obj)),
                 static_cast<uint32_t>(iavobj_get_bits_limit(a->obj)) + 1};
  r.desc_class = 0;
  m->consumed = 0;
  // The default of 1850 gives 1894400 bytes, and the largest setting, 3750, gives 3840000.
  m->size_limit = frame_limit * 1024;
  ctx->state = MUX_IDLE;
  return 0;
}

// ---- the state machine ----

void report(sound_inst* s, uint32_t flags, int r) {
  if (!(flags & REC_TRANSIT_QUIET) && r != -3) rec_hmsg(s->state);
  if (flags & REC_TRANSIT_SIGNAL) set_bits(s, REC_IFLG_HANDLED);
}

int to_sound(sound_inst* s) {
  if (resource(RES_TAKE, RES_WAIT_MS) < 0) printk("REC_state: Can't get resource to audio record");
  rec_sound_setup_t r{s->index, s->kind, &s->audio, &s->bits, &s->threshold, &s->descs, s->stream};
  rec_mux_busy_set();
  // A bit left from an earlier recording would end the wait below before this one has frames.
  clear_bits(s, IFLG_FIRST_FRAMES);
  rec_sound_setup(1, &r);
  // Without room on the card, or without an audio object, nothing is made: the card-full report
  // goes to the application and the recorder stays idle.
  bool made = rec_core.capture_space && s->audio.obj > 0 &&
              mmgr_setup_sound(&s->audio, s->kind, s->stream, s, s->frame_limit) == 0;
  if (!made) {
    // Called for its card-full report alone: without capture space it returns before starting the
    // encoder.
    if (!rec_core.capture_space) rec_sound_start(&s->audio, s->threshold, s->rec_id);
    // The set-up creates the object even when the card has no room, and the context may fail after
    // it, so it has to be deleted here.
    if (s->audio.obj > 0) iavobj_delete(s->audio.obj);
    s->audio.obj = -1;
    audio_record_stop();
    audio_enc_set_notify_queue(0, 0);
    rec_mux_drain();
    resource(RES_GIVE, 0);
    return -1;
  }
  // Posted before the encoder starts: a progress report that met an idle context would be dropped.
  rec_mmgr_post(MMGR_SOUND_START, 0, 0);
  rec_sound_start(&s->audio, s->threshold, s->rec_id);
  wait_bits(s, IFLG_FIRST_FRAMES);
  return 0;
}

int to_idle(sound_inst* s) {
  printk("recsoundfctl_vorecord_to_idle 1");
  // Cleared before the encoder stops; clearing it afterwards could wipe out the close that the
  // wait below needs.
  clear_bits(s, IFLG_CLOSED);
  printk("recsoundfctl_vorecord_to_idle 2");
  rec_sound_stop(&s->audio);
  printk("recsoundfctl_vorecord_to_idle 3");
  wait_bits(s, IFLG_CLOSED);
  printk("recsoundfctl_vorecord_to_idle 4");
  // The notify queue is detached and the mux drained only after the file is closed, since the
  // closing itself depends on the encoder's reports.
  audio_record_stop();
  audio_enc_set_notify_queue(0, 0);
  printk("recsoundfctl_vorecord_to_idle 5");
  rec_mux_drain();
  printk("recsoundfctl_vorecord_to_idle byebye");
  resource(RES_GIVE, 0);
  return 0;
}

}   // namespace

// Handles both directions, from idle to recording and back. Another pair, such as a request for
// the present state, changes nothing but is still reported. The answer is 0 even if the move
// failed; only a missing instance gives -1.
int recsoundfctl_vorecord_to_idle(uint32_t request, uint32_t flags, int inst) {
  sound_inst* s = inst_of(inst);
  if (!s) return -1;
  int r = -1;
  if (s->state == REC_STATE_IDLE && request == REC_STATE_SOUND_RECORD) r = to_sound(s);
  if (s->state == REC_STATE_SOUND_RECORD && request == REC_STATE_IDLE) r = to_idle(s);
  // The state moves only after the transition succeeded, so a failed start leaves the recorder
  // idle.
  if (r == 0) s->state = static_cast<rec_state_t>(request);
  report(s, flags, r);
  return 0;
}

int rec_sound_stm_handle(uint32_t code, uint32_t param1, int inst) {
  sound_inst* s = inst_of(inst);
  if (!s) return -1;
  switch (code) {
    case REC_MSG_TRANSIT:
      wait_bits(s, REC_IFLG_LOCK);
      // The low 16 bits are the requested state and bits 16 to 23 the flags: 0x00020001 splits
      // into 1 and 0x20000.
      recsoundfctl_vorecord_to_idle(param1 & 0xFFFF, param1 & 0xFF0000, inst);
      set_bits(s, REC_IFLG_LOCK);
      return 0;
    case EV_FILE_LIMIT:
    case EV_WRITE_SLOW:
      // Told to the application, then a quiet return to idle.
      rec_hmsg(code == EV_FILE_LIMIT ? HMSG_FILE_LIMIT : HMSG_WRITE_SLOW);
      wait_bits(s, REC_IFLG_LOCK);
      // If the recorder is already idle this matches no transition, and the quiet flag keeps the
      // state message back.
      recsoundfctl_vorecord_to_idle(REC_STATE_IDLE, REC_TRANSIT_QUIET, inst);
      set_bits(s, REC_IFLG_LOCK);
      return 0;
    case EV_CARD_FULL:
      if (s->state != 7) rec_hmsg(HMSG_CARD_FULL);
      return 0;
    case EV_STORAGE_FAIL: rec_hmsg(HMSG_STORAGE_FAIL); return 0;
    default: return -1;
  }
}

namespace {

// ---- the implementation record ----

int sound_init() {
  if (rec_init_mutex(g_initialised, &g_mutex) != 0) return -1;
  g_inst = sound_inst{};
  // Created with the lock bit set, so the first transition finds the lock free.
  T_CFLG cf{TA_TFIFO | TA_WMUL, REC_IFLG_LOCK};
  ER_ID flg = acre_flg(&cf);
  g_inst.pool = mmgr_pool_create(2, 0, 0, 2);
  if (flg <= 0 || !g_inst.pool) {
    printk("mw_sound_recorder_init: allocate context fail");
    return -1;
  }
  g_inst.flag = flg;
  rec_aenc_defaults(&g_inst.audio);
  // Replaces the rates from the defaults; the rest of the default configuration stays.
  g_inst.audio.rate[0] = g_inst.audio.rate[1] = g_inst.audio.rate[2] = 48000;
  memcpy(g_inst.name, u"WAV", sizeof u"WAV");
  g_inst.frame_limit = FRAME_LIMIT_DEFAULT;
  // Set only at the end, so a failed attempt does not count as initialised.
  g_initialised = true;
  return 0;
}

// There is a single instance, so a second create is refused until the first is released; the 0
// returned is the instance's index.
int sound_create(int rec_id) {
  if (g_inst.used) {
    printk("QUVO av_recorder has too many instances");
    return -1;
  }
  g_inst.used = 1;
  g_inst.rec_id = static_cast<uint8_t>(rec_id);
  g_inst.index = 0;
  return 0;
}

// Only marks the instance unused. Its flag, pool and settings remain for the next create, while
// inst_of refuses calls in between.
int sound_release(int inst) {
  if (!g_inst.pool) {
    printk("QUVO av private_context of recorder has NULL");
    return -1;
  }
  if (inst == 0) g_inst.used = 0;
  return 0;
}

int sound_set(int, uint32_t, uintptr_t) { return -1; }
int sound_get(int, uint32_t, uintptr_t) { return -1; }

int sound_wait(int inst, uint32_t mask) {
  sound_inst* s = inst_of(inst);
  return s ? rec_inst_wait(s->flag, mask) : -1;
}

int sound_setflags(int inst, uint32_t mask) {
  sound_inst* s = inst_of(inst);
  if (s) set_bits(s, mask);
  return 0;
}

// Depending on the command, arg is a pointer to words, a pointer to a request, or the value
// itself. Commands that take a pointer refuse null with -1.
int32_t sound_func(uint32_t cmd, int inst, uintptr_t arg) {
  sound_inst* s = inst_of(inst);
  if (!s) return -1;
  auto* w = reinterpret_cast<const uintptr_t*>(arg);
  switch (cmd) {
    case MW_REC_GET_STATE: return s->state;
    case MW_REC_SET_FILE_FORMAT:
      if (!w) return -1;
      s->kind = static_cast<uint32_t>(w[1]);
      // A null third parameter changes the format but keeps the extension already set.
      if (w[3]) {
        // The extension up to its end: the caller's text may be shorter than the field.
        const auto* ext = reinterpret_cast<const char16_t*>(w[3]);
        size_t i = 0;
        // Copies at most four units and leaves the fifth for the closing zero.
        for (; i + 1 < sizeof s->name / sizeof s->name[0] && ext[i]; i++) s->name[i] = ext[i];
        s->name[i] = 0;
      }
      return 0;
    case MW_REC_SET_AUDIO:
      if (!arg) return -1;
      rec_aenc_set(reinterpret_cast<const rec_aenc_req*>(arg), &s->audio);
      return 0;
    case MW_REC_SET_STREAM:
      if (!w) return -1;
      s->stream = static_cast<uint32_t>(w[1]);
      return 0;
    case 0xBA002039:
      recorder_wait_flags(REC_LOCK_AUDIO, LOCK_MS);
      s->option = static_cast<uint8_t>(arg);
      recorder_set_flags(REC_LOCK_AUDIO);
      return 0;
    case 0xBA00203A:
      if (!arg) return -1;
      rec_aenc_set_sound(reinterpret_cast<const rec_sound_aenc_req*>(arg), &s->audio, s->sub);
      return 0;
    case 0xBA002083:
      recorder_wait_flags(REC_LOCK_AUDIO, LOCK_MS);
      // Larger values are cut, 4000 to 3750. The limit is read when a recording is set up, so a
      // running file keeps its own.
      s->frame_limit = arg < FRAME_LIMIT_MAX ? static_cast<uint32_t>(arg) : FRAME_LIMIT_MAX;
      recorder_set_flags(REC_LOCK_AUDIO);
      return 0;
    default: return -1;
  }
}

}   // namespace

const mw_recorder_ops_t mw_sound_recorder_rec = {sound_init,     sound_create,   sound_release,        sound_set,
                                                 sound_get,      mmgr_sound_mux, rec_sound_stm_handle, sound_wait,
                                                 sound_setflags, sound_func};
