#include "dsp_h264.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <x264.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp_h264_rate.h"
#include "dsp_picture.h"
#include "host_workers.h"

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Offsets of the fields read, in the set-up (0x1002), encode (0x3004), pre-processing (0x3001) and
// second-stream (0x2125) commands.
constexpr uint32_t SETUP_M = 5, SETUP_N = 6, SETUP_BITRATE = 8, SETUP_VBR_CNTL = 12, SETUP_RC_WORD = 16;
constexpr uint32_t SETUP_IDR_INTERVAL = 48;
constexpr uint32_t START_GOP_WORD = 80;   // firstGOPstartB in bits 16-23
// The video usability information of the encode command: the flag word, then its fields.
constexpr uint32_t START_VUI_FLAGS = 48, START_ASPECT_IDC = 50, START_SAR_W = 52, START_SAR_H = 54;
constexpr uint32_t START_VIDEO_FORMAT = 56, START_PRIMARIES = 57, START_TRANSFER = 58, START_MATRIX = 59;
constexpr uint32_t START_CHROMA_LOC = 60;
constexpr uint16_t VUI_ASPECT = 1u << 1, VUI_OVERSCAN = 1u << 2, VUI_OVERSCAN_OK = 1u << 3, VUI_SIGNAL = 1u << 4,
                   VUI_FULL_RANGE = 1u << 5, VUI_COLOUR = 1u << 6, VUI_CHROMA_LOC = 1u << 7, VUI_PIC_STRUCT = 1u << 13;
constexpr uint32_t PRE_MAIN_W = 12, PRE_MAIN_H = 14, PRE_ENC_W = 16, PRE_ENC_H = 18;
constexpr uint32_t SECOND_ENC_W = 12, SECOND_ENC_H = 14;

constexpr uint32_t RC_CONSTANT = 1;   // vbr_setting: 1 constant bit rate; other values variable
constexpr uint32_t DEFAULT_BITRATE = 4000000;
constexpr uint32_t SLOTS = 64;   // pictures that may be inside an encoder (B pictures and delay)
// A picture is coded in slices of at least this many macroblock rows, at most MAX_SLICES of them, each
// on a thread of its own: the slices, and so the bits, follow from the picture's size alone.
constexpr uint32_t SLICE_MIN_ROWS = 11, MAX_SLICES = 4;

// An access unit as the encoder handed it out, kept until it goes into the rings.
struct coded_unit {
  std::vector<uint8_t> bytes;
  int64_t pts;   // the picture's number in the stream
  uint32_t type;
};

// A picture handed to the encoder: its buffer, type, number in the stream and activity. Its quantiser
// is planned when the encoder takes it, from every picture that came out before.
struct encode_job {
  uint64_t job = ~uint64_t{0};   // the job it belongs to (see encode_worker)
  int cur = 0;
  uint32_t type = 0;
  uint64_t n = 0;
  dsp_activity activity{};
};

struct stream_enc {
  x264_t* enc = nullptr;
  x264_picture_t pic{};
  dsp_yuv yuv[2];   // the picture being encoded and the next one
  int cur = 0;
  bool full_range = false;
  dsp_gop gop;
  dsp_h264_info info{};
  uint64_t n = 0;   // pictures in
  dsp_rate rate;
  struct slot {
    uint32_t pts, frame_no;
    int qp;
    dsp_activity activity;
  } slots[SLOTS]{};
  encode_job jobs[2];                    // by the job's parity: the one being coded and the next
  std::vector<coded_unit> out[2];        // what the encoder handed out for each of them
  uint32_t last_pts = 0;                 // the time stamp of the latest picture in
  uint32_t scale = DSP_RATE_SCALE_ONE;   // the bit-rate scale the encoder was opened with
  // Under slow-shutter upsampling: the latest input frame's picture (before its blend and fade)
  // and that frame's count and start, so that a frame pictured again is the same picture.
  dsp_yuv frame_pic;
  uint32_t frame_seq = 0;
  sim_time_t frame_time = ~sim_time_t{0};
};
stream_enc g_enc[2];
uint32_t g_rate_scale = DSP_RATE_SCALE_ONE;   // the scale commanded last (the main stream's)

// The encoder runs on a host worker thread, one picture behind the frames: the picture a frame takes
// is encoded while the board goes on, and what came out of it goes into the rings at the next frame
// (or at the stop). Only the simulated frame decides when a unit appears, so what the firmware sees
// and every byte are the same whatever the host's speed; the worker calls libx264 exactly as the
// frame would, in the same order. Each frame's pictures are one job; the frame hands its job in
// before it waits for the one before, so that the worker goes on from one picture to the next
// without waiting for the board's thread to wake: the encoder's pictures follow each other on the
// run's critical path.
struct encode_worker {
  std::thread thread;
  std::mutex m;
  std::condition_variable queued_cv, finished_cv;
  uint64_t queued = 0, finished = 0;   // jobs handed in, jobs coded
  pid_t pid = 0;                       // a forked child has no worker thread: it starts its own
};
encode_worker* g_worker = new encode_worker;   // never destroyed: the thread may outlive main
bool g_pipelined = true;

uint64_t g_jobs = 0;   // jobs made, on the board's side
uint32_t even(uint32_t v) { return v & ~1u; }

// The sample aspect ratios of aspect_ratio_idc 1-16 (H.264 table E-1).
constexpr uint16_t SAR_TABLE[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                       {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                       {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
constexpr uint8_t SAR_EXTENDED = 255;
constexpr int UNSPECIFIED = 2;   // of colour primaries, transfer and matrix

// The encode command's video usability information into the encoder's parameters; values the
// standard does not define stay unspecified. Full range also makes the pictures full range.
void apply_vui(const uint8_t* st, x264_param_t* p, bool* full_range) {
  uint16_t f = rd16(st + START_VUI_FLAGS);
  *full_range = false;
  if (f & VUI_ASPECT) {
    uint8_t idc = st[START_ASPECT_IDC];
    if (idc == SAR_EXTENDED) {
      p->vui.i_sar_width = rd16(st + START_SAR_W);
      p->vui.i_sar_height = rd16(st + START_SAR_H);
    } else if (idc >= 1 && idc <= 16) {
      p->vui.i_sar_width = SAR_TABLE[idc][0];
      p->vui.i_sar_height = SAR_TABLE[idc][1];
    }
  }
  if (f & VUI_OVERSCAN) p->vui.i_overscan = f & VUI_OVERSCAN_OK ? 2 : 1;   // crop, show
  if (f & VUI_SIGNAL) {
    if (st[START_VIDEO_FORMAT] <= 5) p->vui.i_vidformat = st[START_VIDEO_FORMAT];
    p->vui.b_fullrange = *full_range = (f & VUI_FULL_RANGE) != 0;
    if (f & VUI_COLOUR) {
      uint8_t prim = st[START_PRIMARIES], transfer = st[START_TRANSFER], matrix = st[START_MATRIX];
      p->vui.i_colorprim = prim >= 1 && prim <= 12 ? prim : UNSPECIFIED;
      p->vui.i_transfer = transfer >= 1 && transfer <= 18 ? transfer : UNSPECIFIED;
      p->vui.i_colmatrix = matrix <= 14 ? matrix : UNSPECIFIED;
    }
  }
  if (f & VUI_CHROMA_LOC) {
    uint8_t loc = st[START_CHROMA_LOC] & 0xf;
    if (loc <= 5) p->vui.i_chroma_loc = loc;
  }
  p->b_pic_struct = (f & VUI_PIC_STRUCT) != 0;
}

// x264 starts its threads when it opens: they are bound, as the encoder's worker is, to the
// workers' processors and not to the board's one, which the opening thread may be bound to.
x264_t* open_on_workers(x264_param_t* p) {
  cpu_set_t was;
  bool have = pthread_getaffinity_np(pthread_self(), sizeof was, &was) == 0;
  host_workers_bind_self();
  x264_t* enc = x264_encoder_open(p);
  if (have) pthread_setaffinity_np(pthread_self(), sizeof was, &was);
  return enc;
}

// Opens a stream's encoder from the commands in force. 'resume': a new encoder for a stream under
// way (a new rate from its next IDR): its pictures, counts and time stamps go on.
bool open_stream(dsp_model_ctx* c, int s, uint32_t w, uint32_t h, bool resume = false) {
  stream_enc& e = g_enc[s];
  const uint8_t* setup = c->media.setup[s];
  w = even(w);
  h = even(h);
  if (w < 16 || h < 16 || w > 4096 || h > 2304) return false;
  if (!resume) e.frame_time = ~sim_time_t{0};
  e.gop.M = setup[SETUP_M] ? setup[SETUP_M] : 1;
  if (e.gop.M > 16) e.gop.M = 16;
  e.gop.N = setup[SETUP_N] ? setup[SETUP_N] : e.gop.M;
  e.gop.idr_interval = rd32(setup + SETUP_IDR_INTERVAL);
  e.gop.first_gop_start_b = ((rd32(c->media.start[s] + START_GOP_WORD) >> 16) & 0xff) != 0;
  uint32_t bitrate = rd32(setup + SETUP_BITRATE);
  if (!bitrate) bitrate = DEFAULT_BITRATE;
  uint32_t vbr_setting = rd32(setup + SETUP_RC_WORD) & 0xff;
  uint32_t max_rate = rd32(setup + SETUP_VBR_CNTL);
  // The real-time scale applies to the main stream.
  e.scale = s == 0 ? g_rate_scale : DSP_RATE_SCALE_ONE;
  bitrate = static_cast<uint32_t>(uint64_t{bitrate} * e.scale / DSP_RATE_SCALE_ONE);
  max_rate = static_cast<uint32_t>(uint64_t{max_rate} * e.scale / DSP_RATE_SCALE_ONE);
  if (bitrate < 1000) bitrate = 1000;

  // What the chip's encoder does: a fixed amount of work per macroblock, with no search that works
  // harder where the picture is harder. One reference, a diamond search of 16 pixels at whole-pixel
  // steps on luma alone, 16x16 intra and inter partitions, CAVLC, no trellis, psychovisual or adaptive quantisation,
  // no weighted prediction and no in-loop filter (at the rates the camera records its pictures code at
  // quantisers where the filter would change nothing).
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", nullptr);
  p.i_log_level = X264_LOG_NONE;
  p.i_frame_reference = 1;
  p.analyse.i_me_method = X264_ME_DIA;
  p.analyse.i_me_range = 16;
  p.analyse.i_subpel_refine = 0;
  p.analyse.intra = 0;
  p.analyse.inter = 0;
  p.analyse.b_transform_8x8 = 0;
  p.analyse.i_trellis = 0;
  p.analyse.b_psy = 0;
  p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  p.analyse.b_weighted_bipred = 0;
  p.analyse.b_mixed_references = 0;
  p.analyse.b_chroma_me = 0;
  p.analyse.b_fast_pskip = 1;
  p.analyse.b_dct_decimate = 1;
  p.rc.i_aq_mode = X264_AQ_NONE;
  p.b_cabac = 0;
  p.b_deblocking_filter = 0;
  // The slices of a picture are coded side by side on x264's sliced threads, one thread per slice
  // whatever the host has (on fewer processors the threads take turns). Each slice is coded from the
  // picture and the whole reference picture alone, at the quantiser the model's rate control gave the
  // picture, so the bits do not depend on how far the other slices have got. x264's own rate control
  // would: frame threads plan a picture from the sizes the pictures still being coded on other threads
  // have reached so far, sliced threads share the buffer between the slices by how far each has got.
  // Frame threads would also hold back threads - 1 pictures. Nor does a slice's coding depend on the
  // thread count alone: x264 cuts a picture into as many slices as it has sliced threads and codes
  // them differently from the same slices on one thread, hence always as many threads as slices.
  uint32_t slices = (h + 15) / 16 / SLICE_MIN_ROWS;
  slices = slices < 1 ? 1 : slices > MAX_SLICES ? MAX_SLICES : slices;
  p.i_threads = static_cast<int>(slices);
  p.i_lookahead_threads = 1;
  p.b_sliced_threads = slices > 1;
  p.b_deterministic = 1;
  p.i_slice_count = static_cast<int>(slices);
  p.i_width = static_cast<int>(w);
  p.i_height = static_cast<int>(h);
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = c->rate_num ? c->rate_num : 30000;
  p.i_fps_den = c->rate_den ? c->rate_den : 1001;
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  p.b_vfr_input = 0;
  // Every picture's type is forced: no scene cut, no adaptive B pictures, no key-frame of its own.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.i_bframe = static_cast<int>(e.gop.M - 1);
  p.i_bframe_adaptive = X264_B_ADAPT_NONE;
  p.i_bframe_pyramid = X264_B_PYRAMID_NONE;
  p.b_open_gop = 1;   // the B pictures that end a group may refer to the next group's I
  p.rc.i_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.i_sync_lookahead = 0;
  p.b_aud = 1;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  apply_vui(c->media.start[s], &p, &e.full_range);
  // Each picture's quantiser comes from the model's rate control (dsp_h264_rate.h): the constant rate
  // is the commanded one at every moment, topped up with filler data where the pictures need fewer
  // bits; the variable rate aims at the commanded average and never passes a ceiling above it.
  bool constant = vbr_setting == RC_CONSTANT || vbr_setting == 0;
  // x264's average-rate mode without its buffer, every picture's quantiser forced: it takes a forced
  // quantiser as it stands (its constant-quantiser mode keeps it within the range its own I, P and B
  // quantisers span, and at 6 or above), and without the buffer nothing of its own rate control reaches
  // a macroblock or depends on how far another slice's thread has got.
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(bitrate / 1000);
  p.rc.i_vbv_max_bitrate = 0;
  p.rc.i_vbv_buffer_size = 0;
  p.rc.i_qp_min = DSP_RATE_QP_MIN;
  p.rc.i_qp_max = DSP_RATE_QP_MAX;
  e.enc = open_on_workers(&p);
  if (!e.enc) return false;
  dsp_rate_open(&e.rate, constant, bitrate, max_rate, static_cast<uint32_t>(p.i_fps_num),
                static_cast<uint32_t>(p.i_fps_den), w * h, e.gop);
  x264_picture_init(&e.pic);
  e.pic.img.i_csp = X264_CSP_I420;
  e.pic.img.i_plane = 3;
  dsp_h264_info before = e.info;
  if (!resume) {
    e.yuv[0].resize(w, h);
    e.yuv[1].resize(w, h);
    e.cur = 0;
    e.n = 0;
  }
  e.info = dsp_h264_info{w,
                         h,
                         static_cast<uint32_t>(p.i_fps_num),
                         static_cast<uint32_t>(p.i_fps_den),
                         bitrate / 1000,
                         constant ? 0u : 1u,
                         e.gop,
                         resume ? before.pictures_in : 0,
                         resume ? before.units_out : 0};
  return true;
}

void close_stream(stream_enc& e) {
  if (e.enc) x264_encoder_close(e.enc);
  e.enc = nullptr;
  for (auto& out : e.out) out.clear();
  for (encode_job& k : e.jobs) k.job = ~uint64_t{0};
}

uint32_t type_of(const x264_picture_t& out) {
  switch (out.i_type) {
    case X264_TYPE_IDR: return 1;
    case X264_TYPE_I: return 2;   // an I after which B pictures may refer back past it: not an IDR
    case X264_TYPE_P: return 3;
    default: return 4;
  }
}

// One encoder call: the picture in (null: the encoder's delayed pictures out), what came out kept.
int encode_one(stream_enc& e, x264_picture_t* in, std::vector<coded_unit>& kept) {
  x264_nal_t* nal = nullptr;
  int nnal = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(e.enc, &nal, &nnal, in, &out);
  if (size > 0 && nnal > 0) {
    // The NAL units of one picture lie back to back in the encoder's buffer; the filler the constant
    // rate asks for ends the access unit.
    uint32_t type = type_of(out);
    const auto& slot = e.slots[static_cast<uint64_t>(out.i_pts) % SLOTS];
    uint32_t filler = dsp_rate_coded(&e.rate, type, slot.qp, slot.activity, static_cast<uint32_t>(size));
    coded_unit u{std::vector<uint8_t>(static_cast<size_t>(size) + filler), out.i_pts, type};
    memcpy(u.bytes.data(), nal[0].p_payload, static_cast<size_t>(size));
    dsp_rate_put_filler(u.bytes.data() + size, filler);
    kept.push_back(std::move(u));
  }
  return size;
}

// Writes what the encoder handed out; the second stream's frames share the main stream's rings and
// carry the second-stream flag, and their frame words the second stream's mark (bit 31), by which the
// muxers' descriptor classes tell the two streams apart.
void put_units(dsp_model_ctx* c, int s, std::vector<coded_unit>& units) {
  stream_enc& e = g_enc[s];
  for (const coded_unit& u : units) {
    const auto& slot = e.slots[static_cast<uint64_t>(u.pts) % SLOTS];
    uint32_t type = u.type | (s == 1 ? DSP_DESC_SECOND_STREAM : 0u);
    uint32_t frame_word = s == 1 ? slot.frame_no | DSP_SECOND_STREAM_FRAME : slot.frame_no;
    if (dsp_model_put_picture(c, 0, u.bytes.data(), static_cast<uint32_t>(u.bytes.size()), type, slot.pts,
                              frame_word)) {
      c->h264_total++;
      e.info.units_out++;
    }
  }
  units.clear();
}

// Codes a stream's picture of a job: its quantiser planned from every picture that has come out so far
// and from how much it differs from itself and from the one before.
void code_job(stream_enc& e, uint64_t job) {
  const encode_job& k = e.jobs[job & 1];
  if (!e.enc || k.job != job) return;
  const dsp_yuv& yuv = e.yuv[k.cur];
  e.pic.img.plane[0] = const_cast<uint8_t*>(yuv.y.data());
  e.pic.img.plane[1] = const_cast<uint8_t*>(yuv.cb.data());
  e.pic.img.plane[2] = const_cast<uint8_t*>(yuv.cr.data());
  e.pic.img.i_stride[0] = static_cast<int>(yuv.w);
  e.pic.img.i_stride[1] = e.pic.img.i_stride[2] = static_cast<int>(yuv.w / 2);
  const uint32_t t = k.type;
  e.pic.i_type = t == 1 ? X264_TYPE_IDR : t == 2 ? X264_TYPE_I : t == 3 ? X264_TYPE_P : X264_TYPE_B;
  e.pic.i_pts = static_cast<int64_t>(k.n);
  const int qp = dsp_rate_qp(&e.rate, t, k.activity);
  e.slots[k.n % SLOTS].qp = qp;
  e.pic.i_qpplus1 = qp + 1;
  encode_one(e, &e.pic, e.out[job & 1]);
}

void worker_main(encode_worker* w) {
  // Off the board's processor: the encoding goes on while the board runs.
  host_workers_bind_self();
  std::unique_lock<std::mutex> lock(w->m);
  for (;;) {
    w->queued_cv.wait(lock, [w] { return w->finished < w->queued; });
    const uint64_t job = w->finished;
    lock.unlock();
    for (stream_enc& e : g_enc) code_job(e, job);
    lock.lock();
    w->finished++;
    w->finished_cv.notify_all();
  }
}

// Waits until the worker has finished the jobs before 'job' (every job it was given: ~0).
void wait_worker(uint64_t job = ~uint64_t{0}) {
  encode_worker* w = g_worker;
  if (w->pid != getpid()) return;
  std::unique_lock<std::mutex> lock(w->m);
  w->finished_cv.wait(lock, [w, job] { return w->finished == w->queued || w->finished >= job; });
}
void wait_worker_all() { wait_worker(); }

void start_worker_job() {
  encode_worker* w = g_worker;
  if (w->pid != getpid()) {
    // First use in this process (a board in a forked child inherits no thread).
    if (w->pid) g_worker = w = new encode_worker;
    w->pid = getpid();
    w->thread = std::thread(worker_main, w);
    w->thread.detach();
    // The process may end while the worker still encodes a picture into the encoders' records: the
    // exit waits for it before those records are destroyed (handlers registered after a record's
    // construction run before its destruction).
    atexit(wait_worker_all);
  }
  std::lock_guard<std::mutex> lock(w->m);
  // An idle worker takes up from the job handed in now (the ones before were coded on the board's
  // thread when the encoding was not pipelined).
  if (w->finished == w->queued) w->finished = g_jobs - 1;
  w->queued = g_jobs;
  w->queued_cv.notify_all();
}

// What the encoder gave for the pictures handed in, into the rings in their order.
void put_jobs(dsp_model_ctx* c) {
  for (int s = 0; s < 2; s++) {
    put_units(c, s, g_enc[s].out[g_jobs & 1]);
    put_units(c, s, g_enc[s].out[(g_jobs + 1) & 1]);
  }
}
void collect(dsp_model_ctx* c) {
  wait_worker();
  put_jobs(c);
}

}   // namespace

uint32_t dsp_gop_type(const dsp_gop& g, uint64_t n) {
  uint64_t M = g.M ? g.M : 1, N = g.N ? g.N : M;
  uint64_t G = g.idr_interval ? N * g.idr_interval : N;
  if (n == 0) return 1;
  uint64_t k = g.first_gop_start_b ? n + (M - 1) : n;
  if (k % G == 0) return 1;
  if (k % N == 0) return 2;
  if (k % M == 0) return 3;
  if ((k + 1) % G == 0) return 3;   // no B may precede an IDR in display order
  return 4;
}

bool dsp_h264_start(dsp_model_ctx* c) {
  dsp_h264_reset();
  if (!c->media.preproc_set) return false;
  const uint8_t* pre = c->media.preproc;
  uint32_t w = rd16(pre + PRE_ENC_W), h = rd16(pre + PRE_ENC_H);
  if (!w || !h) w = rd16(pre + PRE_MAIN_W), h = rd16(pre + PRE_MAIN_H);
  if (!open_stream(c, 0, w, h)) return false;
  if (c->media.start_set[1] && c->media.setup_set[1] && c->media.second_set)
    open_stream(c, 1, rd16(c->media.second + SECOND_ENC_W), rd16(c->media.second + SECOND_ENC_H));
  return true;
}

bool dsp_h264_running() { return g_enc[0].enc != nullptr; }

namespace {
// A new rate for the main stream takes effect at an IDR: nothing after it refers to what came
// before, so the old encoder hands out what it holds and a new one codes from the IDR on.
bool rescale_due() {
  const stream_enc& e = g_enc[0];
  return e.enc && e.n != 0 && e.scale != g_rate_scale && dsp_gop_type(e.gop, e.n) == 1;
}
void rescale_at_idr(dsp_model_ctx* c) {
  stream_enc& e = g_enc[0];
  std::vector<coded_unit> last;
  while (x264_encoder_delayed_frames(e.enc) > 0)
    if (encode_one(e, nullptr, last) < 0) break;
  put_units(c, 0, last);
  x264_encoder_close(e.enc);
  e.enc = nullptr;
  open_stream(c, 0, e.info.width, e.info.height, true);
}
}   // namespace

void dsp_h264_set_rate_scale(uint32_t scale) { g_rate_scale = scale ? scale : DSP_RATE_SCALE_ONE; }

void dsp_h264_collect(dsp_model_ctx* c) { collect(c); }

namespace {
// While the sensor runs slower than the encoder each of its frames is encoded more than once: the
// image pipeline processes a frame once, so the frame's later pictures are its first one again, and
// what changed meanwhile (the 3A's parameters) shows from the next new frame on.
void picture_of_input(const dsp_model_ctx* c, stream_enc& e, dsp_yuv* yuv) {
  const bool upsampled = c->upsampling != 0 && c->have_input;
  if (upsampled && e.frame_seq == c->input.seq && e.frame_time == c->input.time && e.frame_pic.w == yuv->w &&
      e.frame_pic.h == yuv->h) {
    yuv->y = e.frame_pic.y;
    yuv->cb = e.frame_pic.cb;
    yuv->cr = e.frame_pic.cr;
    return;
  }
  // On the board's thread alone: while a stream is encoded, the run waits on the encoder's chain of
  // pictures, not on the board, and the bands' hand-out to the workers costs processor time (their
  // wake-ups, the frame's samples read across processors) and takes processors from the encoder's slices.
  dsp_picture_from_input(c->have_input ? &c->input : nullptr, yuv, false);
  if (!upsampled) return;
  e.frame_pic = *yuv;
  e.frame_seq = c->input.seq;
  e.frame_time = c->input.time;
}
}   // namespace

void dsp_h264_frame(dsp_model_ctx* c, bool packed_time) {
  // The next picture is made while the worker may still encode the previous one.
  dsp_activity activity[2]{};
  for (int s = 0; s < 2; s++) {
    stream_enc& e = g_enc[s];
    if (!e.enc) continue;
    dsp_yuv& yuv = e.yuv[e.cur ^ 1];
    picture_of_input(c, e, &yuv);
    // Each stream mixes in the areas its own blend command named (byte 5: 0 main, 1 second).
    if (c->media.blend_set[s]) dsp_picture_blend(&yuv, c->media.blend[s]);
    // A fade takes the whole picture, the stamp with it.
    dsp_picture_fade(&yuv, c->fade.gain);
    if (e.full_range) dsp_picture_to_full_range(&yuv);
    // How much the new picture differs from itself and from the one before it, worked out while the
    // worker may still be encoding that one (both only read it).
    activity[s] = dsp_rate_activity(yuv.y.data(), e.n ? e.yuv[e.cur].y.data() : nullptr, yuv.w, yuv.h);
  }
  // A new rate puts everything out first, as the old encoder's last pictures follow it.
  if (rescale_due()) {
    wait_worker();
    put_jobs(c);
    rescale_at_idr(c);
  }
  const uint64_t job = g_jobs++;
  for (int s = 0; s < 2; s++) {
    stream_enc& e = g_enc[s];
    if (!e.enc) continue;
    e.cur ^= 1;
    const uint32_t t = dsp_gop_type(e.gop, e.n);
    e.jobs[job & 1] = {job, e.cur, t, e.n, activity[s]};
    e.last_pts = packed_time && e.n ? e.last_pts + c->pts_step : c->pts;
    e.slots[e.n % SLOTS] = {e.last_pts, static_cast<uint32_t>(c->frame), 0, activity[s]};
    e.n++;
    e.info.pictures_in++;
  }
  if (g_pipelined) {
    // What the encoder handed out for the previous frame's pictures goes into the rings after this
    // frame's are in its hands.
    start_worker_job();
    wait_worker(job);
    for (int s = 0; s < 2; s++) put_units(c, s, g_enc[s].out[(job - 1) & 1]);
    return;
  }
  wait_worker();
  for (stream_enc& e : g_enc) code_job(e, job);
  put_jobs(c);
}

void dsp_h264_stop(dsp_model_ctx* c) {
  collect(c);
  for (int s = 0; s < 2; s++) {
    stream_enc& e = g_enc[s];
    if (!e.enc) continue;
    std::vector<coded_unit> last;
    while (x264_encoder_delayed_frames(e.enc) > 0)
      if (encode_one(e, nullptr, last) < 0) break;
    put_units(c, s, last);
    close_stream(e);
    // The second stream's end comes before the main stream's, which ends the whole encoding.
    if (s == 1) dsp_model_put_eos(c, 0, DSP_SECOND_STREAM_EOS, DSP_DESC_SECOND_STREAM);
  }
}

void dsp_h264_reset() {
  wait_worker();
  for (stream_enc& e : g_enc) close_stream(e);
}

void dsp_h264_set_pipelined(bool on) { g_pipelined = on; }

dsp_h264_info dsp_h264_get_info(int stream) {
  return stream == 0 || stream == 1 ? g_enc[stream].info : dsp_h264_info{};
}
