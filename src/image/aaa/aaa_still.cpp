// The still-capture 3A callbacks: before a capture the exposure and the white balance settle on the
// still preview's frames, one run a frame, and the image quality follows the exposure they reach. Each
// algorithm runs on its still record and reports when it has settled; the run reports the sequence
// finished once what ran has settled.
#include <cstring>

#include "aaa.h"
#include "src/system/printk.h"

namespace {

constexpr uint16_t END_OF_SEQUENCE = 0x02;   // with step 4 outside the capture mode
constexpr uint8_t PRE_CAPTURE = 1, CAPTURE_MODE = 4;

bool settling_step(uint8_t step) { return step == 2 || step == 3 || step == 4; }

// The board's fixed lens has no focus to search: the AF never finishes a search of its own.
uint8_t no_af() { return 0; }

const still_aaa_algorithms DEFAULT_ALGORITHMS = {ae_run, awb_run, no_af};

void adjust_quality(const still_aaa_frame& f) {
  const uint32_t ev = ae_get_ev_idx(f.ae_state), nf = ae_get_nf_idx(f.ae_state);
  const uint32_t wb = uint32_t{f.wb[0]} | uint32_t{f.wb[1]} << 16;
  const uint8_t video_mode = aaa_kernel.video_mode;
  if (settling_step(f.step) || video_mode == 11 || video_mode == 12) {
    img_iq_adj_still_tone(ev);
    img_iq_adj_color(wb, f.wb[2]);
    img_iq_adj_noise(nf, 1);
    img_iq_adj_still_offsets(nf);
  } else {
    img_iq_adj_tone(ev, f.scene_set);
    img_iq_adj_color_set(wb, f.wb[2], f.scene_set);
    img_iq_adj_noise_full(nf, f.scene_set);
  }
}

// For one run the algorithms see the frame's sequence mode and step as the pipeline mode and the
// capture phase (the pre-capture frames: mode 1, phase 4, the still metering).
struct as_frame {
  explicit as_frame(const still_aaa_frame& f) : mode(aaa_kernel.pipeline_mode), phase(aaa_kernel.capture_phase) {
    aaa_kernel.pipeline_mode = f.mode;
    aaa_kernel.capture_phase = f.step;
  }
  ~as_frame() {
    aaa_kernel.pipeline_mode = mode;
    aaa_kernel.capture_phase = phase;
  }
  uint8_t mode, phase;
};

// The AE on the still record: the frame's exposure in place of the kernel's for the run, the still
// metering of the frame's step.
void run_ae(still_aaa_frame& f, still_aaa_result& r) {
  aaa_kernel_view& k = aaa_kernel;
  const ae_setting kept = k.current;
  k.current = f.ae_state;
  ae_result a{};
  {
    as_frame seen(f);
    still_aaa_algorithms_in_use.ae(&a);
  }
  f.ae_state = k.current;
  k.current = kept;
  still_aaa_done.ae = a.done;
  if (a.changed || a.done) {
    r.ae_valid = 1;
    r.ae = a.still;
  }
  if (a.done) memcpy(r.ae_blocks, ae_still_settings, sizeof r.ae_blocks);
}

void run_awb(still_aaa_frame& f, still_aaa_result& r) {
  awb_result a{};
  a.still_request = 1;
  a.video = {f.wb[0], f.wb[1], f.wb[2]};
  {
    as_frame seen(f);
    still_aaa_algorithms_in_use.awb(&a);
  }
  still_aaa_done.awb = a.still_done;
  if (a.changed) {
    r.awb_valid = 1;
    r.awb_gains[0] = a.video.r, r.awb_gains[1] = a.video.g, r.awb_gains[2] = a.video.b;
  }
  if (a.still_done) {
    const awb_gains& g = a.still.r ? a.still : a.video;
    r.applied_gains[0] = f.wb[0] = g.r;
    r.applied_gains[1] = f.wb[1] = g.g;
    r.applied_gains[2] = f.wb[2] = g.b;
  }
}

}   // namespace

still_aaa_done_t still_aaa_done;
uint8_t still_aaa_enables[3] = {1, 1, 1};
still_aaa_algorithms still_aaa_algorithms_in_use = DEFAULT_ALGORITHMS;

void still_aaa_use_algorithms(const still_aaa_algorithms* a) {
  still_aaa_algorithms_in_use = a ? *a : DEFAULT_ALGORITHMS;
}

void img_still_aaa_init(int which) {
  if (which < 0 || which > 3) return;
  for (uint8_t& e : still_aaa_enables) e = 1;
  if (which == 0 || which == 1) {
    still_aaa_done.ae = 0;
    ae_state.still_done = 0;
    ae_state.still_count = 0;
  }
  if (which == 0 || which == 2) {
    still_aaa_done.awb = 0;
    awb_still_init();
  }
  if (which == 0 || which == 3) still_aaa_done.af = 0;
  if (which == 0) still_aaa_done.frames = 0;
}

void img_still_aaa_run(still_aaa_frame* f, still_aaa_result* r) {
  if (!f || !r) return;
  if (f->mode != CAPTURE_MODE && f->step == 4 && (f->flags & END_OF_SEQUENCE)) {
    r->finished = 1;
    return;
  }
  const bool ae = f->control[0] != 0, awb = f->control[1] != 0, af = f->control[2] != 0;
  if (f->control[3]) adjust_quality(*f);
  if (ae) run_ae(*f, *r);
  if (awb) run_awb(*f, *r);
  still_aaa_done_t& d = still_aaa_done;
  if (settling_step(f->step)) {
    if (d.ae && d.awb) {
      printk(" ---- still_ae_awb_finished----");
    } else {
      d.frames++;
      printk(" ---- still_ae_awb_run : %3d----", static_cast<int>(d.frames));
    }
  } else {
    d.frames = 0;
  }
  if (af) d.af = still_aaa_algorithms_in_use.af();
  r->finished = 0;
  if (f->mode == PRE_CAPTURE && (f->step == 4 || f->step == 2)) {
    // What did not run counts as settled (the AF as not finished).
    if (!awb) d.awb = 1;
    if (!af) d.af = 0;
    if (!ae) d.ae = 1;
    if (!d.ae) return;
    if (d.awb && !d.af) {
      memcpy(r->ae_blocks, ae_still_settings, sizeof r->ae_blocks);
      memcpy(r->applied_gains, f->wb, sizeof r->applied_gains);
      r->finished = 1;
      d.af = 1;
    }
  } else if (f->mode != f->step) {
    r->finished = 1;
  }
}
