// The movie recorder's implementation record, its instance with the parameter records taken at
// init, and its parameter handler: most commands fill one field of the instance; a few act.
#include "rec_av.h"
#include "rec_blend.h"
#include "rec_geometry.h"

#include <cstring>
#include <initializer_list>
#include <numeric>

#include "io.h"
#include "rec_mmgr.h"
#include "rec_preview.h"
#include "rec_still.h"
#include "rec_support.h"
#include "src/audio/audio.h"
#include "src/drivers/audio/aud_adda.h"
#include "src/drivers/soc/rct.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/iav_api.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_extdata.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

// Keeps an array of movie recorder contexts and steers numbered commands to one of them. av_init
// allocates the array and rec_av_records_init gives each context its records and defaults;
// av_create then claims an unused context and returns its index, which later calls pass back.
// av_func turns that index into a context through rec_av_inst, then stores a value for later use,
// answers a query or calls into the encoder, preview, still or mux code. Two reserved instance
// numbers lead to contexts outside the array, so the same handler serves them too. Some record
// changes sit between recorder_wait_flags and recorder_set_flags on a shared lock bit, and that
// pairing must be kept.
rec_av_ctx_t* rec_av_pool;

namespace {

// Pool ids for mw_mpl_chk: capture bitstreams are measured against the cached pool, descriptors
// against the noncached one.
constexpr uint32_t CACHED_POOL = 1, NONCACHED_POOL = 2;
constexpr int32_t LOCK_1S = 1000;
// Bytes held back when buffer sizes are judged against the free IAV pool: the margin is always
// subtracted, the reserve only while iav_reserve is set. With 4 MiB free and the reserve on,
// 4,194,304 - 524,288 - 262,144 leaves 3,407,872.
constexpr uint32_t IAV_RESERVE = 512 * 1024, IAV_MARGIN = 256 * 1024;

// Created by av_init and held by av_set around its writes, one mutex for every instance.
ID g_mutex;
// Set only once every context has been built, so a failed av_init is not taken as done.
uint8_t g_initialised;

// A failure clears ok and nothing here sets it back, so a caller can chain many allocations on one
// flag and test it once at the end.
void* take(uint32_t size, bool* ok) {
  void* b = rec_take_cleared(size);
  if (!b) *ok = false;
  return b;
}

// n counts elements, not bytes. The result is raw memory cast to T with no constructor run, so T's
// starting values have to be written by the caller.
template <typename T>
T* take_rec(bool* ok, size_t n = 1) {
  return static_cast<T*>(take(static_cast<uint32_t>(sizeof(T) * n), ok));
}

// Clears five UTF-16 units, then copies at most five. A shorter name ends in a zero unit, a
// five-unit name gets no terminator from here, and a null source leaves the name empty.
void copy_name(char16_t* dst, const char16_t* src) {
  memset(dst, 0, 10);
  if (!src) return;
  for (int i = 0; i < 5 && src[i]; i++) dst[i] = src[i];
}

// The result is unsigned; callers widen it to int64_t before subtracting reserves, so a nearly
// empty pool gives negative room instead of wrapping to a huge one.
uint32_t iav_free() { return static_cast<uint32_t>(mw_mpl_chk(MW_POOL_IAV)); }
uint32_t noncached_free() { return static_cast<uint32_t>(mw_mpl_chk(NONCACHED_POOL)); }

}   // namespace

// Builds one context in place; the four counts go to its mux pool. Allocation comes first and
// defaults second, because the default functions write through the pointers taken here. Any failed
// allocation returns -1 before a default is written.
int rec_av_records_init(rec_av_ctx_t& c, uint8_t n_ctx, uint8_t n_movie, uint8_t n_image, uint8_t n_sound) {
  bool ok = true;
  // TA_WMUL lets several tasks wait on the flag at once. The flag starts with the REC_IFLG_LOCK
  // bits already set, so the first wait for one of them passes; from an empty pattern it would
  // block until somebody set the bit.
  T_CFLG cf{TA_TFIFO | TA_WMUL, REC_IFLG_LOCK};
  ER_ID flg = acre_flg(&cf);
  if (flg <= 0) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  c.flag = flg;
  c.state = REC_STATE_IDLE;
  c.mux_pool = mmgr_pool_create(n_ctx, n_movie, n_image, n_sound);
  if (!c.mux_pool) return -1;
  // Two encoder and two format records, indexed by stream id. The commands that take a stream id
  // refuse values above 1 to stay inside these arrays.
  c.venc = take_rec<rec_venc_t>(&ok, 2);
  c.vfmt = take_rec<rec_vfmt_t>(&ok, 2);
  c.vin = take_rec<rec_vin_t>(&ok);
  c.timing = take_rec<rec_timing_t>(&ok);
  c.mux_cfg = take_rec<rec_mux_cfg_t>(&ok);
  c.snail_q = take_rec<rec_jpeg_tbl_t>(&ok);
  c.piv_request = take_rec<uint32_t>(&ok);
  c.aenc = take_rec<rec_aenc_t>(&ok);
  c.thumb = take_rec<uint16_t>(&ok, 8);
  c.pic_q = take_rec<rec_jpeg_tbl_t>(&ok);
  c.still = take_rec<rec_still_t>(&ok);
  c.capture_buf = take_rec<uint8_t>(&ok, 68);
  c.raw_capture = take_rec<uint8_t>(&ok, 12);
  c.third_q = take_rec<rec_jpeg_tbl_t>(&ok);
  c.mctf_form1 = take_rec<uint8_t>(&ok, 18);
  // This single test covers the whole run of allocations above, as ok stays false after the first
  // failure.
  if (!ok) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  c.adjust = take_rec<uint32_t>(&ok, 2);
  if (!ok) {
    printk("mw_av_recorder_init: allocate rec_gps_param_t fail");
    return -1;
  }
  // The whole record is reset before its starting values go in. Once a track is claimed, bits_size
  // and size2 can be replaced through buffer kind 4 of set_buffer_size.
  for (rec_ext_track_t& t : c.tracks) {
    t = rec_ext_track_t{};
    t.b2 = 0xFF;
    t.bits_size = 8192;
    t.size2 = 1024;
    t.obj = -1;
    t.inst = -1;
  }
  static constexpr uint8_t MCTF[18] = {0xFF, 0xFF, 0xFF, 0xFF, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0};
  // Command 0xBA00207A later replaces these 18 bytes as one block, so the table, the field and
  // that copy must agree in length.
  memcpy(c.mctf_strength, MCTF, 18);
  // Both encoder records are filled under the encoder lock, and the bit is set again straight
  // after so that the next task waiting for it can go on.
  recorder_wait_flags(REC_LOCK_VENC, LOCK_1S);
  rec_venc_defaults(&c.venc[0]);
  rec_venc_defaults(&c.venc[1]);
  recorder_set_flags(REC_LOCK_VENC);
  rec_jpeg_defaults(c.snail_q, c.pic_q, c.timing, c.piv_request);
  rec_aenc_defaults(c.aenc);
  rec_mux_defaults(c.mux_cfg);
  rec_vin_defaults(c.vin);
  rec_raw_defaults(c.raw_capture, c.third_q);
  c.third_q->head[0] = 0;
  rec_still_defaults(c.still);
  rec_mctf_defaults(c.mctf_form1);
  // An obj of -1 means no encoder object; prerecord_time accepts only values above 0. time_scale
  // counts ticks per second, so a frame_duration of 6000 stands for 30 pictures a second.
  for (rec_vfmt_t* f : {&c.vfmt[0], &c.vfmt[1]}) {
    f->obj = -1;
    f->audio_obj = -1;
    f->time_scale = 180000;
    f->split_time = 0;
  }
  // Derived from the default frame rate, so rec_venc_defaults has to have run on venc[0] before
  // this line.
  c.vfmt[0].frame_duration = rec_frame_duration(c.venc[0].frame_rate);
  c.mode_flags = 1;
  c.cap_obj = -1;
  c.opt_2047 = 1;
  c.buf.v_thres = 3;
  c.ratio_word = 30;
  c.thumb_w = 160;
  c.thumb_h = 120;
  c.opt_205d = 1;
  c.one = 1;
  c.trick_num = c.trick_den = 1;
  // This callback and sreq_fn below are kept as plain integers, so commands 0xBA002078 and
  // 0xBA002042 can replace them with the raw argument.
  c.vbr_cal_fn = reinterpret_cast<uintptr_t>(&rec_calc_vbr_calibration);
  c.sreq_default = 1;
  c.sreq_fn = reinterpret_cast<uintptr_t>(&rec_still_quality_default);
  // 255 marks a monitor slot as empty; set_audio and adjust_frame_rate skip their message when
  // they find it.
  for (uint32_t& m : c.monitors) m = 255;
  return 0;
}

namespace {

// ---- operations ----

int av_init() {
  // A repeated call succeeds at once and leaves contexts that may be in use untouched.
  if (g_initialised) return 0;
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID mtx = acre_mtx(&cm);
  if (mtx <= 0) {
    printk("mw_av_recorder_init: can't create mutex");
    return -1;
  }
  g_mutex = mtx;
  bool ok = true;
  rec_av_pool = take_rec<rec_av_ctx_t>(&ok, REC_AV_INSTANCES);
  if (!ok) {
    printk("mw_av_recorder_init: allocate context fail");
    return -1;
  }
  // Every context gets its own mux pool with the same four counts, and one failure fails the whole
  // initialisation.
  for (int i = 0; i < REC_AV_INSTANCES; i++)
    if (rec_av_records_init(rec_av_pool[i], 5, 2, 2, 1) != 0) return -1;
  g_initialised = 1;
  return 0;
}

// Takes the first context not marked used; its position in the array becomes the instance number.
// The array is indexed directly, so av_init must have succeeded first. Returns -1 when all
// contexts are taken.
int av_create(int rec_id) {
  for (int i = 0; i < REC_AV_INSTANCES; i++) {
    rec_av_ctx_t& c = rec_av_pool[i];
    if (c.used) continue;
    c.used = 1;
    c.rec_id = static_cast<uint8_t>(rec_id);
    c.index = static_cast<uint8_t>(i);
    return i;
  }
  printk("QUVO av_recorder has too many instances");
  return -1;
}

// Only the claim is dropped: records, flag and settings stay allocated and keep their values for
// the next av_create. An unknown instance is ignored and still reports success.
int av_release(int inst) {
  rec_av_ctx_t* c = rec_av_inst(inst);
  if (c) {
    c->used = 0;
    c->rec_id = 0;
  }
  return 0;
}

// Knows two commands and accepts any other without effect. 0xBA002047 is stored only on this path,
// since av_func takes the same code and does nothing with it.
int av_set(int inst, uint32_t cmd, uintptr_t value) {
  rec_av_ctx_t* c = rec_av_inst(inst);
  if (!c) return -1;
  loc_mtx(g_mutex);
  if (cmd == 0xBA002007) *c->piv_request = static_cast<uint8_t>(value);
  if (cmd == 0xBA002047) c->opt_2047 = static_cast<uint8_t>(value);
  unl_mtx(g_mutex);
  return 0;
}

// Reports success without writing anything; values are read back through av_func.
int av_get(int, uint32_t, uintptr_t) { return 0; }

// ---- parameter commands ----

int32_t set_file_format(rec_av_ctx_t* c, const uintptr_t* w) {
  // The words are {kind, format id, stream, name address}. They are pointer-sized because the last
  // one carries an address.
  uint32_t kind = static_cast<uint32_t>(w[0]);
  auto* name = reinterpret_cast<const char16_t*>(w[3]);
  if (kind == 1) {
    uint32_t s = static_cast<uint32_t>(w[2]);
    if (s > 1) {
      printk("MW_REC_SET_FILE_FORMAT: unsupport stream_id %d", static_cast<int>(s));
    } else {
      c->vfmt[s].format_id = static_cast<uint32_t>(w[1]);
      copy_name(c->vfmt[s].name, name);
    }
    // After the stream's own record is handled, kind 1 goes on as kind 2, so kinds[2] holds the
    // format last asked for. Command 0xBA002068 answers both kinds from that entry.
    kind = 2;
  }
  if (kind == 2 || kind == 4 || kind >= 7) {
    // Keeps the index within 0 to 9. Kinds 0, 3, 5 and 6 never reach this block and are accepted
    // without effect.
    if (kind > 9) return 0;
    c->kinds[kind].format_id = static_cast<uint32_t>(w[1]);
    copy_name(c->kinds[kind].name, name);
  }
  return 0;
}

// Kind 1 goes to the record of the stream in word 2 and also takes word 3 as a second value.
// Unlike set_file_format it is not mirrored into kinds[2]. Kinds 2, 4 and 7 to 9 store word 1
// alone.
int32_t set_stream(rec_av_ctx_t* c, const uintptr_t* w) {
  uint32_t kind = static_cast<uint32_t>(w[0]);
  if (kind == 1) {
    uint32_t s = static_cast<uint32_t>(w[2]);
    if (s > 1) {
      printk("MW_REC_SET_STREAM: unsupport stream_id %d", static_cast<int>(s));
      return 0;
    }
    c->vfmt[s].stream_value = static_cast<uint32_t>(w[1]);
    c->vfmt[s].stream_value2 = static_cast<uint32_t>(w[3]);
  } else if (kind == 2 || kind == 4 || (kind >= 7 && kind <= 9)) {
    c->kinds[kind].stream_value = static_cast<uint32_t>(w[1]);
  }
  return 0;
}

// Bit rate in the packed form: maximum = average x (bits 23-31) / 64, minimum = average x (bits
// 16-22) / 100, the low 16 bits two quality bytes.
int32_t set_bitrate_packed(rec_av_ctx_t* c, uint8_t mode, uint32_t avg, uint32_t packed, uint8_t stream) {
  // A request during encoding is dropped with a return of 0; MW_REC_SET_BRATE_REALTIME is the
  // command that passes a rate on while encoding.
  if (c->encoding) return 0;
  if (stream > 1) return 0;
  // With an average of 8,000,000, a top field of 96 gives a maximum of 12,000,000 and a middle
  // field of 50 a minimum of 4,000,000. The products are 64-bit because 12,000,000 x 511 would
  // already overflow 32 bits.
  rec_rate_req r{mode, avg, static_cast<uint32_t>(uint64_t{avg} * (packed >> 23) / 64),
                 static_cast<uint32_t>(uint64_t{avg} * ((packed >> 16) & 0x7F) / 100)};
  return rec_set_rate_control(c, &c->venc[stream], &c->vfmt[stream], &r, packed);
}

// A window or zoom change waits for a picture in video under way (polled each millisecond, for a
// second at most).
void wait_piv(const rec_av_ctx_t* c) {
  for (int i = 0; i < 1000 && c->piv_busy; i++) dly_tsk(1);
}

// Checks a requested buffer against the free pools and records it; nothing is allocated here. For
// kinds 0, 2 and 3 an accepted request returns the bytes left over. A refused one returns the
// limit it exceeded and changes nothing, so the caller has to compare the result with what it
// asked for. Kinds 0 and 2 read six words, kind 4 seven.
int32_t set_buffer_size(rec_av_ctx_t* c, const uint32_t* w) {
  if (c->encoding) return 0;
  // A capture object left from preview (a photo's, the record thumbnail's at the last stop) holds
  // what the IAV pool had free: the buffers are sized for the pool without it.
  rec_capture_object_drop(c);
  uint32_t kind = w[0], size = w[1], thres = w[2], desc = w[3];
  uint32_t reserve = c->iav_reserve ? IAV_RESERVE : 0;
  // Signed 64-bit on purpose: when the pool holds less than the held-back bytes this goes
  // negative, and the comparisons below then refuse any size.
  int64_t iav = int64_t{iav_free()} - reserve - IAV_MARGIN;
  int64_t nc = noncached_free();
  switch (kind) {
    case 0: {
      // Video and audio share the IAV pool, so video may use what audio has not claimed; its own
      // earlier claim is not counted because it is being replaced. With iav at 3,000,000 and
      // a_bits at 200,000 the room is 2,800,000, and a size of 2,500,000 returns 300,000.
      int64_t room = iav - c->buf.a_bits;
      if (size > room) {
        printk("SET_VIDEO_ENCODE_SIZE over IAV buffer");
        return static_cast<int32_t>(room);
      }
      // Descriptors follow the same sharing rule in the noncached pool. Both checks come before
      // the assignment, so size and descriptor are stored together or not at all.
      if (desc > nc - c->buf.a_desc) {
        printk("SET_VIDEO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
        return static_cast<int32_t>(nc - c->buf.a_desc);
      }
      c->buf.v_bits = size, c->buf.v_thres = thres, c->buf.v_desc = desc, c->buf.v_w4 = w[4], c->buf.v_w5 = w[5];
      return static_cast<int32_t>(room - size);
    }
    case 2: {
      // The mirror of the video case: here the room is what the video claim leaves.
      int64_t room = iav - c->buf.v_bits;
      if (size > room) {
        printk("SET_AUDIO_ENCODE_SIZE over IAV buffer");
        return static_cast<int32_t>(room);
      }
      if (desc > nc - c->buf.v_desc) {
        printk("SET_AUDIO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
        return static_cast<int32_t>(nc - c->buf.v_desc);
      }
      c->buf.a_bits = size, c->buf.a_thres = thres, c->buf.a_desc = desc, c->buf.a_w4 = w[4], c->buf.a_w5 = w[5];
      return static_cast<int32_t>(room - size);
    }
    case 3: {
      // Capture bitstreams are measured against the cached pool, so neither the IAV hold-back nor
      // the video and audio claims are subtracted.
      int64_t room = mw_mpl_chk(CACHED_POOL);
      if (size > room) {
        printk("SET_CAPTURE_BITSTREAM_SIZE over IAV buffer");
        return static_cast<int32_t>(room);
      }
      if (desc > nc) {
        printk("SET_CAPTURE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
        return static_cast<int32_t>(nc);
      }
      c->buf.c_bits = size, c->buf.c_thres = thres, c->buf.c_desc = desc;
      return static_cast<int32_t>(room - size);
    }
    // External tracks use the words differently: thres goes to desc_word and desc to size2. No
    // pool is checked, and the track must have been claimed through 0xBA002087 first.
    case 4: {
      uint32_t t = w[6];
      if (t > 1) {
        printk("track amount is out of define");
        return -1;
      }
      if (!c->tracks[t].owner) {
        printk("track id  number not yet registor");
        return -1;
      }
      c->tracks[t].bits_size = size, c->tracks[t].desc_word = thres, c->tracks[t].size2 = desc,
      c->tracks[t].word = w[4];
      return 0;
    }
    default: printk("REC_AV_PIPE: No such BS_type!"); return -1;
  }
}

// The sound's coding, rate and channels. A new rate changes the codec's clock, which a beep playing
// through the codec must not see change under it.
int32_t set_audio(rec_av_ctx_t* c, const uint32_t* w) {
  if (!w) return -1;
  // Read before rec_aenc_set overwrites the record; afterwards a change of rate could no longer be
  // detected.
  uint32_t was = c->aenc->rate[0];
  rec_aenc_req r{w[0], w[1], w[2], w[3]};
  rec_aenc_set(&r, c->aenc);
  if (r.rate != was) {
    // The order matters: take the encoder lock, let a playing beep finish, set the new clock up,
    // then allow 10 ms before the lock is released. The lock is held because the clock settings
    // are passed in venc[0].
    recorder_wait_flags(REC_LOCK_VENC, LOCK_1S);
    audio_beep_wait_done();
    aud_adda_get_sfreq_cfg(r.rate, c->venc[0].adda_clock);
    audio_set_cmd_done();
    dly_tsk(10);
    recorder_set_flags(REC_LOCK_VENC);
  }
  // Sent even when the rate is unchanged. The two words live on this stack frame, so the address
  // is good only for the length of the call.
  if (c->monitors[2] != 255) {
    uintptr_t words[2] = {0xB100800C, r.rate};
    mw_monitor_func(0xB1000002, c->monitors[2], reinterpret_cast<uintptr_t>(words));
  }
  return 0;
}

// The image pipeline's slow-shutter change: {1, divider}, the sensor about to run divider times
// slower. Of the monitor mode only what the change needs is here: the DSP keeps the stream's rate by
// upsampling each picture that many times. An idle recorder has no stream of its own (the command
// reaches every recorder), so only one with a preview or a recording sends it.
int32_t set_monitor_mode(rec_av_ctx_t* c, uintptr_t arg) {
  auto* w = reinterpret_cast<const uint32_t*>(arg);
  if (!w) return -1;
  if (c->state == REC_STATE_IDLE) return 0;
  // A divider outside 1 to 16 counts as 1, which means no upsampling.
  const uint32_t divider = w[1] >= 1 && w[1] <= 16 ? w[1] : 1;
  return set_slow_shutter_upsampling(static_cast<uint8_t>(divider)) < 0 ? -1 : 0;
}

// Lowers the encoded rate by a repeating pattern of kept and dropped pictures, reduced to its
// smallest terms. From 30 to 24, 24 are kept and 6 dropped; dividing by 6 gives 4 kept and 1
// dropped. The base comes from the rate code: 0 and 1 mean 30, 3 means 60, any other code is the
// rate itself.
int32_t adjust_frame_rate(rec_av_ctx_t* c, uint32_t v) {
  uint32_t code = c->venc[0].frame_rate;
  uint32_t base = code <= 1 ? 30 : (code == 3 ? 60 : code);
  rec_vfmt_t& f = c->vfmt[0];
  // Asking for the original rate, either as a rate or as its code, switches the pattern off.
  if (v == base || v == code) {
    c->adjust[0] = c->adjust[1] = 0;
    f.adjust[0] = 0;
    return 0;
  }
  if (v > base) {
    printk("adjust enc frame rate cannot bigger than original enc frame rate");
    return -1;
  }
  uint32_t dropped = base - v, kept = v;
  // v is below base here, so dropped is at least 1 and g cannot be zero, even for a v of 0.
  uint32_t g = std::gcd(kept, dropped);
  if (g == 1) printk("enc frame rate maybe inexact after adjust ");
  kept /= g;
  dropped /= g;
  // Interlaced video gets a pattern of even length: 4 kept and 1 dropped become 8 and 2, the same
  // ratio over ten pictures.
  if (c->venc[0].interlace && (kept + dropped) % 2) {
    kept *= 2;
    dropped *= 2;
  }
  c->adjust[0] = kept;
  c->adjust[1] = dropped;
  f.adjust[0] = 1;
  // The monitor is sent the reduced kept count, 4 in the 30 to 24 case, not the rate.
  if (c->monitors[2] != 255) {
    uintptr_t words[2] = {0xB1008017, kept};
    mw_monitor_func(0xB1000002, c->monitors[2], reinterpret_cast<uintptr_t>(words));
  }
  return 0;
}

// The container's option bytes: the byte the format set-up names, the option word's bits of a
// movie file (bit 0, the scan, kept) and the last three option bytes 16, 16 and 1.
void set_mux_format(rec_mux_cfg_t* m, uint8_t v) {
  recorder_wait_flags(REC_LOCK_FORMAT, LOCK_1S);
  m->mux_format = v;
  // Sets bits 1, 8 to 11 and 13 to 15, clears bit 2 and leaves the others alone: 0x0005 becomes
  // 0xEF03.
  m->option_bits = static_cast<uint16_t>((m->option_bits | 0xEF02u) & ~0x4u);
  m->opt[5] = m->opt[6] = 16;
  m->opt[7] = 1;
  recorder_set_flags(REC_LOCK_FORMAT);
}

// A video mode set for the recorder: {mode, -, aspect, flags, u16 preview width, u16 preview height,
// interlace, -, u16 window width}. The preview and output set-up follow at the encoder set-up
// (0xBA00200A); here the thumbnail record, the main stream's copy, its timing and the frame-rate
// adjustment start again.
int32_t video_mode_setup(rec_av_ctx_t* c, const uint8_t* rec) {
  // The record is only tested for null; the steps below work from fixed values and the stored
  // frame rate.
  if (!rec) return -1;
  const uint16_t thumb[6] = {0, 1, 352, 240, 352, 240};
  // Six of the eight halfwords allocated for thumb are rewritten; the last two keep what they
  // held.
  memcpy(c->thumb, thumb, sizeof thumb);
  rec_venc_t& v = c->venc[0];
  v.copy_flag = 1;
  v.option_byte = 1;
  rec_vfmt_t& f = c->vfmt[0];
  f.time_scale = 180000;
  f.frame_duration = rec_frame_duration(v.frame_rate);
  c->adjust[0] = c->adjust[1] = 0;
  f.adjust[0] = 0;
  return 0;
}

// The code depends on height and scan; width matters only at 480 lines, where 848 wide gives 3
// even when interlaced. 1088 is 1080 rounded up to a multiple of 16, so both share a case.
// 1920x1080 progressive gives 6. An unlisted height gives 0xFFFF, which is positive, so a test for
// a negative result will not catch it.
int32_t video_format_code(rec_av_ctx_t* c) {
  uint16_t w = c->venc[0].width, h = c->venc[0].height;
  bool il = c->venc[0].interlace != 0;
  switch (h) {
    case 720: return 5;
    case 480: return il && w != 848 ? 1 : 3;
    case 576: return 2;
    case 1080:
    case 1088: return il ? 4 : 6;
    default: return 0xFFFF;
  }
}

// The video held in the encoder's buffer while pre-recording, in ms.
int32_t prerecord_time(rec_av_ctx_t* c, uint32_t* out) {
  uint32_t t = 0;
  // Outside this stage, or without an encoder object, the result stays 0 ms.
  if (c->prerec_stage == 17 && c->vfmt[0].obj > 0) {
    int id = c->vfmt[0].obj;
    int n = iavobj_check_avail_desc(id);
    uint32_t count = 0;
    bool idr = false;
    // Looks through the queued pictures by position without taking them out, and stops early at an
    // address that is not positive or at the end-of-stream mark.
    for (int i = 1; i <= n; i++) {
      int64_t a = iavobj_peek_next_frame(id, static_cast<uint32_t>(i));
      if (a <= 0) break;
      auto* d = static_cast<const bits_info_t*>(dram_ptr(static_cast<uint32_t>(a)));
      if (d->frame == BITS_INFO_EOS_FRAME) break;
      // Counting starts at the first IDR picture, because a recording cannot be decoded from an
      // earlier point. Consumed entries are skipped in the count.
      if ((d->type_size & 7) == 1) idr = true;
      if (idr && d->frame != BITS_INFO_CONSUMED) count++;
    }
    const rec_vfmt_t& f = c->vfmt[0];
    // The added 1 makes the divisor slightly high, so the time comes out a little short: 180000 /
    // 6000 + 1 is 31, and 62 pictures give 2000 ms. The fallback of 31 matches a 30-picture rate
    // and avoids a division by zero.
    uint32_t per_s = f.frame_duration ? f.time_scale / f.frame_duration + 1 : 31;
    t = count * 1000 / per_s;
    if (c->prerec_limit_ms) {
      if (t < c->prerec_limit_ms) {
        printk("The prerecorded time %u is not more than %u", t, c->prerec_limit_ms);
      } else {
        // Steps back by whole IDR groups while the result still reaches the limit. With g at 1000
        // and a limit of 5000, 7200 drops to 6200 and then 5200, where another step would fall
        // short. The test on g prevents an endless loop when either factor is zero.
        uint32_t g = uint32_t{f.gop_n} * f.idr_interval * 1000;
        while (g && t >= g && t - g >= c->prerec_limit_ms) t -= g;
      }
    }
  }
  if (out) *out = t;
  return 0;
}

// The handler behind the operations table. A query returns its value directly, other commands
// mostly 0 or a negative error, so the meaning of the result depends on the command.
int32_t av_func(uint32_t cmd, int inst, uintptr_t arg) {
  rec_av_ctx_t* c = rec_av_inst(inst);
  if (!c) return -1;
  // One argument seen three ways: as a plain number, as 32-bit words or as pointer-sized words.
  // The command decides which view is valid, and a null address must be ruled out before either
  // pointer is read.
  auto v = static_cast<uint32_t>(arg);
  auto* w = reinterpret_cast<const uint32_t*>(arg);
  auto* pw = reinterpret_cast<const uintptr_t*>(arg);
  switch (cmd) {
    case MW_REC_SET_CONTENT: c->content = static_cast<uint8_t>(v); return 0;
    case 0xBA002002: c->mode_flags = v; return 0;
    case MW_REC_GET_STATE: return c->state;
    case 0xBA002004: c->mux_cfg->opt[3] = static_cast<uint8_t>(v); return 0;
    case 0xBA002005: return c->mux_cfg->opt[3];
    case 0xBA002007: *c->piv_request = static_cast<uint8_t>(v); return 0;
    case 0xBA002008: return static_cast<int32_t>(*c->piv_request);
    case MW_REC_SET_ENCODER_CONFIG: {
      auto* cfg = reinterpret_cast<const rec_enc_cfg*>(arg);
      if (!cfg) return -1;
      if (cfg->stream > 1) {
        printk("MW_REC_SET_ENCODER_CONFIG: unsupport stream_id %d", cfg->stream);
        return 0;
      }
      // The action picks the set-up: 1 for the video of the given stream, 2 for capture, 4 for
      // raw. Other actions are accepted without effect.
      if (cfg->action == 1) return rec_vin_encode_setup(c, cfg, cfg->stream);
      if (cfg->action == 2) return rec_capture_setup(c, cfg);
      if (cfg->action == 4) return rec_raw_setup(c, cfg);
      return 0;
    }
    case MW_REC_APPLY_VIDEO_MODE: {
      // Copied before rec_vout_apply, so that the call finds both fields equal.
      c->venc[0].frame_b = c->venc[0].frame_a;
      rec_vout_apply(c);
      c->vfmt[0].time_scale = 180000;
      c->vfmt[0].frame_duration = rec_frame_duration(c->venc[0].frame_rate);
      return 0;
    }
    case MW_REC_VIDEO_SET_BITRATE: {
      auto* r = reinterpret_cast<const uint32_t*>(arg);
      if (!r) return -1;
      return set_bitrate_packed(c, static_cast<uint8_t>(r[0]), r[1], r[2], static_cast<uint8_t>(r[3]));
    }
    case 0xBA00200D: {
      if (!w || c->encoding) return 0;
      // Turns absolute rates into the packed form set_bitrate_packed expects; the words are {mode,
      // stream, average, maximum, minimum}. For 8,000,000, 12,000,000 and 4,000,000 the ratio is
      // 96 and the percentage 50. A zero average is replaced by 1 for the divisions only.
      // Fractions are cut off, so the rebuilt limits can come out slightly lower.
      uint32_t avg = w[2] ? w[2] : 1;
      uint32_t ratio = static_cast<uint32_t>(static_cast<double>(w[3]) / avg * 64);
      uint32_t pct = static_cast<uint32_t>(static_cast<double>(w[4]) / avg * 100);
      uint32_t packed = 50u | 50u << 8 | (pct & 0x7F) << 16 | ratio << 23;
      return set_bitrate_packed(c, static_cast<uint8_t>(w[0]), w[2], packed, static_cast<uint8_t>(w[1]));
    }
    case 0xBA00200E:
      if (w) {
        uint8_t b[3] = {static_cast<uint8_t>(w[0]), static_cast<uint8_t>(w[1]), static_cast<uint8_t>(w[2])};
        rec_venc_set_misc(b, &c->venc[0]);
      }
      return 0;
    case MW_REC_SET_SPLIT:
      recorder_wait_flags(REC_LOCK_FORMAT, LOCK_1S);
      // Both copies change under one lock, so a task holding that lock sees them equal.
      c->vfmt[0].split_mode = c->vfmt[0].split_mode_copy = v;
      recorder_set_flags(REC_LOCK_FORMAT);
      return 0;
    case 0xBA002010:
      recorder_wait_flags(REC_LOCK_STILL, LOCK_1S);
      c->still->count = v;
      recorder_set_flags(REC_LOCK_STILL);
      return 0;
    case 0xBA002011: c->option_word = v; return 0;
    case 0xBA002012:
      // 255 is not a quality: it turns sreq_enable on and leaves the stored table alone. Any other
      // value turns it off and sets the picture quality.
      if (v == 255) {
        c->sreq_enable = 1;
      } else {
        c->sreq_enable = 0;
        rec_jpeg_set_quality(static_cast<int>(v), c->pic_q);
      }
      return 0;
    case 0xBA002013: c->vin->nf_option = static_cast<uint8_t>(v); return 0;
    case 0xBA002019:
    case 0xBA002048: rec_set_img_mode(v, c->timing); return 0;
    case MW_REC_SET_FILE_FORMAT: return pw ? set_file_format(c, pw) : -1;
    case 0xBA002017:
    case 0xBA002018:
      if (pw) {
        rec_time_req t{static_cast<uint16_t>(w[0]), static_cast<uint16_t>(w[1])};
        rec_set_frame_time(cmd == 0xBA002018, &t, &c->venc[0], c->timing, c->aenc);
      }
      return 0;
    case MW_REC_VIDEO_SET_GOP: {
      if (!w) return -1;
      uint32_t s = w[1];
      if (s > 1) {
        printk("MW_REC_VIDEO_SET_GOP: unsupport stream_id %d", static_cast<int>(s));
        return 0;
      }
      // Word 1 is the stream and has been used above, so the request is built from words 0, 2, 3
      // and 4.
      rec_gop_req g{w[0], w[2], w[3], w[4]};
      return rec_venc_set_gop(&g, &c->venc[s]);
    }
    case MW_REC_SET_SIZE_LIMIT:
      recorder_wait_flags(REC_LOCK_FORMAT, LOCK_1S);
      // Anything above 3750 is cut to 3750, and the copy receives the same clamped value.
      c->vfmt[0].size_limit_mb = c->vfmt[0].size_limit_copy = v > 3750 ? 3750 : v;
      recorder_set_flags(REC_LOCK_FORMAT);
      return 0;
    case MW_REC_SET_STREAM: return pw ? set_stream(c, pw) : -1;
    // While ext_busy is set, resume and pause are skipped but report success.
    case MW_REC_RESUME: return c->ext_busy ? 0 : rec_resume_movie_recorder(c);
    case MW_REC_PAUSE: {
      // On this early return the caller's pointer is not written, so it should hold a known value
      // beforehand.
      if (c->ext_busy) return 0;
      int r = rec_pause_movie_recorder(c);
      // The caller reads the time recorded so far through the address.
      if (arg) *reinterpret_cast<const uint64_t**>(arg) = &c->pause_record;
      return r;
    }
    case 0xBA002021: c->opt_2021 = static_cast<uint8_t>(v); return 0;
    case MW_REC_SET_BRATE_REALTIME: return w ? rec_set_video_brate_realtime(w[0], w[1], c->encoding) : -1;
    case 0xBA002025: c->opt_2025 = static_cast<uint8_t>(v); return 0;
    case 0xBA002026:
      // A nonzero entropy choice is kept only when the core clock is above 180 MHz; at or below
      // that it is forced to 0 with a message, and the command still returns 0.
      if (rct_get_core_freq() > 180000000u) {
        c->entropy = v;
      } else {
        if (v) printk("FATAL ERROR: K7T30 does not support CAVLC");
        c->entropy = 0;
      }
      return 0;
    case 0xBA002006:
    case 0xBA002027: return w ? rec_still_set_thumb_size(c->still, w[0], w[1], cmd == 0xBA002027) : -1;
    case 0xBA002028:
      if (w) c->thumb_w = static_cast<uint16_t>(w[0]), c->thumb_h = static_cast<uint16_t>(w[1]);
      return 0;
    case 0xBA00202D:
      recorder_wait_flags(REC_LOCK_PREVIEW, LOCK_1S);
      // Only the top bit follows v; the low seven bits are kept, so 0x05 with v = 1 becomes 0x85.
      c->vin->preview_flag = static_cast<uint8_t>((c->vin->preview_flag & 0x7F) | ((v & 1) << 7));
      recorder_set_flags(REC_LOCK_PREVIEW);
      return 0;
    case 0xBA002033:
      if (w) c->vin->nf_strength = static_cast<uint8_t>(w[0]), c->vin->nf_option = static_cast<uint8_t>(w[1]);
      return 0;
    case MW_REC_GET_VIDEO_FORMAT: return video_format_code(c);
    case 0xBA00202C: return rec_av_capture_cmd(c, reinterpret_cast<const uint32_t*>(arg));
    case 0xBA002032: return rec_av_capture_in_video_cmd(c, reinterpret_cast<const uint8_t*>(arg));
    case 0xBA002009: return rec_av_piv_cmd(c);
    case 0xBA00201C: return rec_av_raw_picture(c, reinterpret_cast<uint32_t*>(arg));
    case 0xBA00201D: return rec_av_raw_picture_end(c);
    case 0xBA00203D:
    case 0xBA00204A: c->opt_203d = static_cast<uint8_t>(v); return 0;
    // Answers 0 only when the recorder has left idle and is not encoding.
    case 0xBA00203F: return c->state == REC_STATE_IDLE || c->encoding ? -1 : 0;
    case 0xBA002040: c->rec_thm = static_cast<uint8_t>(v); return 0;
    case 0xBA002042: c->sreq_fn = arg; return 0;
    case 0xBA002043: c->sreq_id = static_cast<uint16_t>(v); return 0;
    case 0xBA002041:
      if (!w) return -1;
      rec_raw_set_quality(c->raw_capture, rec_raw_quality_t{w[0], w[1]});
      return 0;
    case 0xBA002045: c->capture_flag = static_cast<uint8_t>(v); return 0;
    case 0xBA002046:
      recorder_wait_flags(REC_LOCK_PREVIEW, LOCK_1S);
      c->vin->word = v;
      recorder_set_flags(REC_LOCK_PREVIEW);
      return 0;
    case 0xBA002049: return c->piv_busy;
    case 0xBA00204B: c->sreq_default = static_cast<uint8_t>(v); return 0;
    case MW_REC_GET_PRERECORD_TIME: return prerecord_time(c, reinterpret_cast<uint32_t*>(arg));
    case 0xBA00204F: recorder_set_flags(REC_CORE_SIGNAL); return 0;
    case 0xBA002053: {
      if (!arg) {
        printk("mw_postproc_register: impl == NULL.");
        return -1;
      }
      // The first empty slot's index becomes the function's id, which 0xBA002054 expects as its
      // first word.
      for (int i = 0; i < 4; i++)
        if (!c->pp_fn[i]) {
          c->pp_fn[i] = arg;
          return i;
        }
      printk("mw_postproc_register: too many postproc functions.");
      return -1;
    }
    case 0xBA002054: {
      if (!w) return -1;
      if (w[0] > 3) {
        printk("MW_REC_ENABLE_POSTPROC_FUNC: Unknown postproc ID %x", w[0]);
        return -1;
      }
      if (w[1] >= 3) {
        printk("MW_REC_ENABLE_POSTPROC_FUNC: Unknown mode %x", w[1]);
        return -1;
      }
      c->pp_mode[w[0]] = static_cast<uint8_t>(w[1]);
      // Recomputed from all four modes, so it goes back to 0 only when the last function is
      // switched off.
      c->pp_active = c->pp_mode[0] || c->pp_mode[1] || c->pp_mode[2] || c->pp_mode[3];
      return 0;
    }
    // This and the next two answer 0 when the named bit of the instance's flag is set and -1 when
    // it is not, without waiting.
    case 0xBA002055: return mw_rec_av_refer(inst, 0x40000);
    case 0xBA002056: return mw_rec_av_refer(inst, 0x80000);
    case 0xBA002057: return mw_rec_av_refer(inst, 0x100000);
    case 0xBA002058: c->gblend_on = static_cast<uint8_t>(v); return 0;
    case 0xBA002059: return rec_blend_set_areas(c, reinterpret_cast<const rec_blend_set*>(arg));
    case 0xBA00205B: return rec_vout_apply(c);
    case 0xBA00202F:
      if (c->state == 0) return 0;
      c->vin->zoom_x = uint32_t{c->vin->src_w} * 32768;
      c->vin->zoom_y = uint32_t{c->vin->src_h} * 32768;
      // The zoom words are already stored; only the preview update is held back until the picture
      // in video is done.
      wait_piv(c);
      return rec_preview_update(c);
    case 0xBA002092:
      // A null argument is refused even when idle; a valid window given while idle is accepted but
      // not stored.
      if (c->state == 0 || !w) return w ? 0 : -1;
      c->vin->win_x = static_cast<uint16_t>(w[0]);
      c->vin->win_y = static_cast<uint16_t>(w[1]);
      c->vin->win_w = static_cast<uint16_t>(w[2]);
      c->vin->win_h = static_cast<uint16_t>(w[3]);
      wait_piv(c);
      return rec_preview_update(c);
    case 0xBA00205D: c->opt_205d = static_cast<uint8_t>(v); return 0;
    case 0xBA00205E: c->piv_mode = static_cast<uint8_t>(v); return 0;
    case 0xBA002060: {
      // The same figure set_buffer_size starts from, before the video or audio claim is
      // subtracted. It can be negative when little is free.
      int64_t f = int64_t{iav_free()} - (c->iav_reserve ? IAV_RESERVE : 0) - IAV_MARGIN;
      return static_cast<int32_t>(f);
    }
    case MW_REC_SET_BUFFER_SIZE: return w ? set_buffer_size(c, w) : -1;
    case 0xBA002063: return static_cast<int32_t>(noncached_free());
    case 0xBA002064:
      if (w) {
        c->trick_num = static_cast<uint16_t>(w[0]);
        c->trick_den = static_cast<uint16_t>(w[1]);
        printk("AV_REC: Set trick record factor %d/%d", c->trick_num, c->trick_den);
      }
      return 0;
    case 0xBA002065: return c->aenc->type == 0x22 ? 24 : (c->aenc->type == 0x50 ? 32 : 48);
    case MW_REC_GET_AUDIO_FRAME_SIZE:
      return static_cast<int32_t>(audio_get_enc_frame_size(static_cast<uint8_t>(c->aenc->type)));
    case MW_REC_SET_AUDIO: return set_audio(c, w);
    case 0xBA002067: return static_cast<int32_t>(rec_fps_of(c->venc[0].frame_rate));
    case 0xBA002068:
      // Kinds 1 and 2 share one entry because set_file_format copies a kind 1 request there.
      if (v == 1 || v == 2) return static_cast<int32_t>(c->kinds[2].format_id);
      if (v == 4 || (v >= 7 && v <= 9)) return static_cast<int32_t>(c->kinds[v].format_id);
      return 0;
    case 0xBA002069:
      if (w) {
        c->thumb_w = static_cast<uint16_t>(w[0]);
        c->thumb_h = static_cast<uint16_t>(w[1]);
        c->thumb_d = static_cast<uint16_t>(w[2]);
        c->thumb_c = static_cast<uint16_t>(w[3]);
      }
      return 0;
    case 0xBA00206A: {
      // Only these exact pairs are recognised: an unreduced 32:18 falls through to the message and
      // 0.
      uint32_t x = c->vfmt[0].aspect_x, y = c->vfmt[0].aspect_y;
      if (x == 16 && y == 9) return 2;
      if (x == 4 && y == 3) return 1;
      if (x == 3 && y == 2) return 3;
      if (x == 1 && y == 1) return 4;
      printk("ar_x = %d  , ar_y = %d", static_cast<int>(x), static_cast<int>(y));
      return 0;
    }
    case 0xBA00206B:
      c->car_mode = static_cast<uint8_t>(v);
      printk("ME_REC_SET_CAR_SURVEILLANCE_MODE %d", static_cast<int>(v));
      return 0;
    case 0xBA002070:
    case 0xBA002071:
    case 0xBA002072:
    case 0xBA002073:
    case 0xBA002074:
    // The six codes are consecutive, so the subtraction gives an index from 0 to 5. Storing 255
    // empties a slot again.
    case 0xBA002075: c->monitors[cmd - 0xBA002070] = v; return 0;
    case MW_REC_GET_FRAMERATE_MONITOR: return static_cast<int32_t>(c->monitors[0]);
    case 0xBA002078: c->vbr_cal_fn = arg; return 0;
    case 0xBA002023:
      if (!arg) return -1;
      // Needs 18 readable bytes at the address. Unlike 0xBA00207A, the block is sent on at once
      // whatever noise filter is selected.
      memcpy(c->mctf_form1, reinterpret_cast<const void*>(arg), 18);
      rec_mctf_send(c->mctf_form1);
      return 0;
    case 0xBA002079:
      if (c->encoding) return 0;
      c->mctf_on = v == 1;
      printk(v == 1 ? "TURN ON MCTF" : "TURN OFF MCTF");
      // The filter itself is switched only when the noise filter strength selects MCTF; otherwise
      // just the flag is stored. The whole command is ignored while encoding.
      if (c->vin->nf_strength == MCTF_STRENGTH) {
        rec_mctf_switch(v != 0);
        c->mctf_on = v != 0;
      }
      return 0;
    case 0xBA00207A:
      if (!arg) return -1;
      // The block is kept even when MCTF is not the selected filter; it is just not sent on in
      // that case.
      memcpy(c->mctf_strength, reinterpret_cast<const void*>(arg), 18);
      if (c->vin->nf_strength == MCTF_STRENGTH) {
        printk("mctf_info->selection_mode = %d", c->mctf_strength[17]);
        rec_mctf_send(c->mctf_strength);
      } else {
        printk("noise_filter_strength %d != 128 ", c->vin->nf_strength);
      }
      return 0;
    case 0xBA00207B: return c->mctf_on;
    case 0xBA002014: return dsp_vout_set_default_image(reinterpret_cast<const uint32_t*>(arg), arg ? 1 : 0);
    case 0xBA002022:
      // 0 ends the time lapse (the encoder's stop ends its capture); before the encoder starts, 1
      // arms the interval capture for it; while it runs, v pictures are captured.
      if (v == 0 || !c->encoding) {
        c->interval = v != 0;
        return 0;
      }
      return start_interval_capture(v);
    case 0xBA00206E:
      if (c->encoding) {
        set_vout_switch_in_encoding(1);
        c->vout_switch = 1;
        QMP_system_cmd(0xB0000024, 1, 100);
      }
      return 0;
    case 0xBA00207D: {
      uint32_t free_kb = rec_free_space_kb();
      uint32_t s = c->buf.v_bits, cur = 0;
      if (free_kb <= (s - cur / 8) / 1024) {
        printk(" MW_REC_PRECORD not premit ");
        return -1;
      }
      return 0;
    }
    case 0xBA00207E:
      if (arg) *reinterpret_cast<uint32_t*>(arg) = c->car_mode;
      return 0;
    case 0xBA00207F:
      if (w) c->vfmt[0].adjust[0] = static_cast<uint8_t>(w[0]), c->vfmt[0].adjust[1] = static_cast<uint8_t>(w[1]);
      return 0;
    case 0xBA002080: return c->vfmt[0].adjust[1];
    case 0xBA002082: return c->vfmt[0].adjust[0];
    case MW_REC_SET_PRERECORD_LIMIT: c->prerec_limit_ms = v; return 0;
    case 0xBA002084: return c->piv_mode;
    case 0xBA002085: {
      // Maps the two-bit codes 0, 1, 2 and 3 to 1, 2, 0 and 1. For v = 0x21 the low code 1 gives 2
      // and the high code 2 gives 0.
      auto f = [](uint32_t x) { return static_cast<uint8_t>(1 - (x >> 1) + (x & 1)); };
      c->flip[0] = f(v & 3);
      c->flip[1] = f((v >> 4) & 3);
      return 0;
    }
    case MW_REC_SET_SPLIT_TIME: c->vfmt[0].split_time = v; return 0;
    case 0xBA002087:
      // An owner of 0 marks a free track, so the low byte of v must be nonzero for the claim to
      // hold. The returned index is the track number used by the commands that follow.
      for (int i = 0; i < 2; i++)
        if (!c->tracks[i].owner) {
          c->tracks[i].owner = static_cast<uint8_t>(v);
          return i;
        }
      return 0;
    case 0xBA002088: {
      // The index is range-checked before it is used to read the owner, so the order of these
      // tests must stay.
      if (!w || w[0] > 1 || !c->tracks[w[0]].owner) {
        printk("The EXT_TRACK_id not yet register ");
        return 0;
      }
      rec_ext_track_t& t = c->tracks[w[0]];
      t.state = static_cast<uint8_t>(w[1]);
      t.period = w[2];
      // A period under 500 ms is raised to 500 with a message, not refused; period2 is stored as
      // given.
      if (t.period < 500) {
        t.period = 500;
        printk("MW_REC_SET_EXT_PERIOD: Period must >= 500ms");
      }
      t.period2 = w[3];
      return 0;
    }
    case 0xBA002089:
      if (v >= 2) {
        printk("MW_REC_GET_EXT_STATE: No such track");
        return -1;
      }
      return c->tracks[v].state;
    case 0xBA00208A:
      if (v >= 2) {
        printk("MW_REC_GET_EXT_DATA_PERIOD: No such track");
        return -1;
      }
      return static_cast<int32_t>(c->tracks[v].period);
    case 0xBA00208B:
      // 255 frees both tracks, 0 or 1 frees that one and other values free none. Only the owner is
      // cleared, so the next owner finds the old state and sizes.
      for (int i = 0; i < 2; i++)
        if (v == 255 || static_cast<uint32_t>(i) == v) c->tracks[i].owner = 0;
      return 0;
    case 0xBA00208C: c->opt_208b = static_cast<uint8_t>(v); return 0;
    case 0xBA00208D: return c->opt_208b;
    // The split is posted to the mux manager as a message, so a return of 0 says only that it was
    // handed over.
    case MW_REC_SPLIT_NOW: rec_mmgr_post(MMGR_SPLIT_NOW, 0, 0); return 0;
    case MW_REC_ADJUST_FRAME_RATE: return adjust_frame_rate(c, v);
    case MW_REC_SET_MONITOR_MODE: return set_monitor_mode(c, arg);
    case MW_REC_SET_VIDEO_MODE: return video_mode_setup(c, reinterpret_cast<const uint8_t*>(arg));
    case MW_REC_SET_MUX_FORMAT: set_mux_format(c->mux_cfg, static_cast<uint8_t>(v)); return 0;
    case MW_REC_EXT_QUERY: {
      // The track's frame size as the external-data handler keeps it (0 when there is none).
      uint32_t size = 0;
      mw_extdata_func(MW_EXT_GET_BUFFER_SIZE, reinterpret_cast<uintptr_t>(&size), arg);
      return static_cast<int32_t>(size);
    }
    // The caller's words are track first, then size; the handler takes them the other way round.
    case MW_REC_EXT_CONFIG: return w ? mw_extdata_func(MW_EXT_SET_BUFFER_SIZE, w[1], w[0]) : -1;
    // The encoder options' six bytes and the copy between two instance areas: what they change is
    // given nowhere and nothing sends them, so they are taken and do nothing.
    case 0xBA002029:
    case 0xBA00206F: return 0;
    // Commands of the core, of the other recorders and of the players that reach every recorder
    // (broadcasts, id 0) or the current one: taken, nothing to do here.
    case 0xBA002000:
    case 0xBA00202A:
    case 0xBA00202B:   // the playback capture's
    case 0xBA002030:
    case 0xBA002031:
    case 0xBA002035:   // the photo recorder's JPEG bytes
    case 0xBA002036:
    case 0xBA002037:   // the PC camera's motion JPEG quality
    case 0xBA002038:
    case 0xBA002039:
    case 0xBA00203A:   // the sound recorder's
    case 0xBA00203B:
    case 0xBA00203C:
    case 0xBA00203E:
    case 0xBA002044:
    case 0xBA002047:
    case 0xBA00204C:
    case 0xBA00204E:
    case 0xBA002050:
    case 0xBA002051:   // stills in the stream: the PC camera's
    case 0xBA002052:
    case 0xBA00205A:
    case 0xBA00205C:
    case 0xBA00205F:
    case 0xBA002062:
    case 0xBA00206C:
    case 0xBA00206D:
    case 0xBA002083: return 0;
    default:
      // A command of the recorder's own range that it does not know is refused, not taken as done;
      // the events and settings of the other ranges pass through every recorder.
      if ((cmd & 0xFFFFF000u) == 0xBA002000u) {
        printk("AV_REC: unknown command 0x%08x", static_cast<unsigned>(cmd));
        return -1;
      }
      return 0;
  }
}

int av_mux(uint32_t code, uint32_t param, int slot) { return mmgr_piv_data_ready2(code, param, slot); }

}   // namespace

// Contexts that live outside the array. While one of these is null, commands sent to its reserved
// number fail as for an unknown instance.
rec_av_ctx_t* rec_pccam_inst;
rec_av_ctx_t* rec_photo_inst;

// The reserved numbers are tested before the range check, so they never index the array. Returns
// null before the array exists or for a number out of range. It does not look at the used mark, so
// a released context can still be reached.
rec_av_ctx_t* rec_av_inst(int inst) {
  if (inst == REC_PCCAM_INSTANCE) return rec_pccam_inst;
  if (inst == REC_PHOTO_INSTANCE) return rec_photo_inst;
  if (!rec_av_pool || inst < 0 || inst >= REC_AV_INSTANCES) return nullptr;
  return &rec_av_pool[inst];
}

// Gives the address of instance 0's live record, not a copy, so later reads follow its changes.
// Returns null while that instance is unclaimed.
const uint64_t* rec_av_time_record() {
  rec_av_ctx_t* c = rec_av_inst(0);
  return c && c->used ? &c->pause_record : nullptr;
}

// An unknown instance returns -1 here, whereas setting or clearing flags on one does nothing and
// reports 0.
int rec_av_wait(int inst, uint32_t mask) {
  rec_av_ctx_t* c = rec_av_inst(inst);
  return c ? rec_inst_wait(c->flag, mask) : -1;
}

int rec_av_setflags(int inst, uint32_t mask) {
  rec_av_ctx_t* c = rec_av_inst(inst);
  if (c) set_flg(c->flag, mask);
  return 0;
}

int rec_av_clear_flags(int inst, uint32_t mask) {
  rec_av_ctx_t* c = rec_av_inst(inst);
  // clr_flg keeps the bits that are 1 in its argument, hence the inversion: clearing 0x4 passes
  // 0xFFFFFFFB. Passing the mask itself would clear every other bit instead.
  if (c) clr_flg(c->flag, ~mask);
  return 0;
}

// Reads the flag's current pattern without waiting or changing it. Every bit of the mask must be
// set for a 0; a partial match returns -1, the same as an unknown instance.
int mw_rec_av_refer(int inst, uint32_t mask) {
  rec_av_ctx_t* c = rec_av_inst(inst);
  T_RFLG r{};
  if (!c || ref_flg(c->flag, &r) != E_OK) {
    printk("mw_rec_av_refer: can't reference flag.");
    return -1;
  }
  return (r.flgptn & mask) == mask ? 0 : -1;
}

// The context is looked up again by its index, so that field must hold the number under which
// rec_av_inst finds it. The wait's result is dropped.
void rec_av_take(rec_av_ctx_t* c, uint32_t mask) { rec_av_wait(c->index, mask); }

// Makes av_func, which is private to this unit, callable from other modules.
int32_t rec_av_func(uint32_t cmd, int inst, uintptr_t arg) { return av_func(cmd, inst, arg); }

// The entries are matched to the structure by position. rec_av_wait and rec_av_setflags have the
// same signature, so swapping them would still compile.
const mw_recorder_ops_t mw_av_recorder_rec = {av_init, av_create,         av_release,  av_set,          av_get,
                                              av_mux,  rec_av_stm_handle, rec_av_wait, rec_av_setflags, av_func};
