// The least still sequence of image-kernel mode 4, for the sensors whose own still sequences (flash,
// mechanical shutter, the 3A's still exposure) are not there yet: the still is taken at the video
// exposure. Frame 3 asks the recorder for the capture, frame 5 tells it the still mode is reached;
// from then on the capture is done when the DSP's encoder has been busy with it and is idle again.
#include "img_frame.h"
#include "img_still_seq.h"
#include "src/dsp/dsp_msg.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/printk.h"

namespace {

constexpr mw_cmd_t REC_CAPTURE = 0xBA00202C, REC_STILL_REACHED = 0xBA000045;
// A capture the DSP never takes ends the still mode after this many frames (10 s at 30 fps).
constexpr uint32_t GIVE_UP_FRAME = 300;

struct still_seq_t {
  uint8_t seen_busy;
  uint32_t capture_words[2];
};
still_seq_t g_seq;

}   // namespace

void img_still_least_vsync() {
  img_kernel_state_t& K = img_kernel_state;
  switch (K.frame_in_mode) {
    case 1:
      K.capture_done = 0;
      g_seq = still_seq_t{};
      return;
    case 3:
      // Kind 0 (the DSP takes the picture from the video input), the recorder's own picture count.
      g_seq.capture_words[0] = 0;
      g_seq.capture_words[1] = 0;
      mw_recorder_func(REC_CAPTURE, 0, reinterpret_cast<uintptr_t>(g_seq.capture_words));
      return;
    case 5: mw_recorder_func(REC_STILL_REACHED, 0, 0); return;
    default: break;
  }
  if (K.frame_in_mode < 4) return;
  if (dsp_get_enc_state() != 0) {
    g_seq.seen_busy = 1;
    return;
  }
  if (g_seq.seen_busy || K.frame_in_mode >= GIVE_UP_FRAME) {
    if (!g_seq.seen_busy) printk("still: the DSP took no picture");
    K.capture_done = 1;
  }
}
