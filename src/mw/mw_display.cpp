// The display service d1: its entry, its one state record and the commands. Every table edit and
// field update takes the service's mutex; driver calls, DSP calls and listener callbacks run in the
// calling task, and the listener array is read without the lock.
#include "mw_display.h"

#include <cstring>

#include "io.h"
#include "kernel.h"
#include "mw_api.h"
#include "mw_dsp_link.h"
#include "mw_neighbours.h"
#include "mw_util.h"
#include "src/drivers/hdmi/hdmi_dev.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"
#include "src/dsp/dsp_cmd.h"
#include "src/dsp/dsp_core.h"
#include "src/dsp/dsp_msg.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

namespace {

// Runs the display outputs: which device and mode each channel drives, where the video image and
// the OSD lie, and which format the DSP sends. Commands enter through mw_display_func and
// d1_command, which checks the channel and calls one worker for each job. Workers change the
// shared record g under its mutex, then program the video output driver and the DSP from it with
// the mutex released, and tell listeners before and after a change. Window and cell tables are
// keyed by device and mode and are looked up whenever an output is configured. Initialisation must
// come first, as it creates the mutex.
constexpr uint32_t YCC_TABLE_BYTES = 3072;
constexpr uint32_t RES_VOUT_BUSY = 0xB8000005, RES_VOUT_FREE = 0xB8000006, RES_VOUT_OWNER = 0xB8008000;
constexpr mw_cmd_t SYS_WAIT_VOUT = 0xB0000022, SYS_WAIT_DSP = 0xB0000025, SYS_WAIT_VOUT2 = 0xB0000027;
constexpr mw_cmd_t SYS_MPL_GET = 0xB0000011, SYS_MPL_REL = 0xB0000012, SYS_MPL_CHK = 0xB0000013;
constexpr uint32_t OSD_POOL = 1;
// Polls of dsp_irqs_resume, with a delay of one tick-time unit after each.
constexpr int RECOVERY_POLLS = 67;

// A window belongs to a mode key, not to a channel, so it can be set before the output that uses
// it is configured.
struct d1_window_t {
  d1_mode_key_t key;
  d1_rect_t rect;
};
struct d1_multiwin_t {
  d1_mode_key_t key;
  uint32_t count;
  d1_rect_t cells[D1_CELLS];
};

// The whole state of the service. Listener records belong to their callers; only their addresses
// are held here.
struct d1_state_t {
  ID mutex;
  uint32_t window_count[2];
  d1_window_t windows[2][D1_WINDOWS];
  uint32_t multiwin_count;
  d1_multiwin_t multiwins[D1_MULTIWINS];
  d1_vout_t vout[D1_CHANNELS];
  d1_osd_t osd[D1_CHANNELS];
  uint32_t double_buffer;
  uint32_t dual_output;
  uint32_t hdmi_check_tries;
  uint32_t started;
  d1_listener_t* listeners[D1_LISTENERS];
};
d1_state_t g;

// Holds the mutex for a scope. It must not be nested: the kernel refuses a second lock by the
// owner, yet the inner destructor would still unlock, leaving the rest of the outer scope
// unprotected. Helpers that lock themselves, such as place_osd and give_format, are therefore
// called after the scope has closed.
struct locked {
  locked() { loc_mtx(g.mutex); }
  ~locked() { unl_mtx(g.mutex); }
};

bool bad_channel(uintptr_t ch) { return ch >= D1_CHANNELS; }
// Rounds up by division, so the step need not be a power of two, but it must not be 0.
// align_up(1300, 32) is 1331 / 32 * 32 = 1312.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

int32_t sys(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return QMP_system_cmd(cmd, a, b); }
void wait_vout(uint32_t count, int32_t ms) {
  // Going through the signed pointer-sized type keeps a negative time negative at any pointer
  // width.
  sys(SYS_WAIT_VOUT, count, static_cast<uintptr_t>(static_cast<intptr_t>(ms)));
}
// Marks the output busy or free for its owner. Each path that takes it must give it back,
// including the failing ones.
void resource(mw_cmd_t cmd, int32_t arg) {
  mw_resource_func(cmd, RES_VOUT_OWNER, static_cast<uintptr_t>(static_cast<intptr_t>(arg)));
}

uint32_t phys(const uint8_t* p) { return p ? dram_phys(p) : 0; }

// The DSP's HD echo set-up (command 0x100a, its enable byte at offset 4), sent only to a running DSP.
void hd_echo(uint8_t enable) {
  // Either condition missing makes this a silent no-op, so callers need not check the DSP's state.
  if (!iav_started() || !dsp_config.booted) return;
  const uint32_t words[2] = {0x100a, enable};
  dsp_cmd_generic(words, 1);
}

// ---- listeners ----

void notify(int ch, int event, uint32_t arg) {
  // Events come in pairs: 2 and 3 around a configuration or window change, 4 and 5 around a
  // restart, 6 and 7 around enabling video, 8 and 9 around disabling it. Each listener's flags
  // select what it hears. The mutex is not held, so a callback may itself call commands that lock.
  for (d1_listener_t* l : g.listeners) {
    if (!l) continue;
    switch (event) {
      case 2:
        if (l->change_on_event2 && l->on_change) l->on_change(ch);
        break;
      case 4:
        if (l->change_on_event4 && l->on_change) l->on_change(ch);
        break;
      case 3:
      case 5: {
        uint32_t on = event == 3 ? l->done_on_event3 : l->done_on_event5;
        // Events 3 and 5 are sent twice, with 0 and then 1; the stage field selects which of the
        // two this listener gets.
        if (on && l->stage == arg && l->on_done) l->on_done(ch);
        break;
      }
      case 6:
      case 8: {
        uint32_t on = event == 6 ? l->layer_on_event6 : l->layer_on_event8;
        if (on && l->on_layer) l->on_layer(ch);
        break;
      }
      case 7:
      case 9: {
        uint32_t on = event == 7 ? l->layer_done_on_event7 : l->layer_done_on_event9;
        if (on && l->on_layer_done) l->on_layer_done(ch);
        break;
      }
      default: break;
    }
  }
}

// ---- the device classes ----

void device_stop(int ch, uint32_t device) {
  // A channel without a device falls to the default and nothing is stopped.
  switch (device) {
    case D1_DEV_LCD:
      lcd_stop(ch);
      vout_set_ctrl_bit4(ch, 0);
      break;
    case D1_DEV_TVE: tve_stop(ch); break;
    case D1_DEV_HDMI: hdmi_stop(ch); break;
    case D1_DEV_DEV3: vout_dev3_stop(ch); break;
    default: break;
  }
}

// The drivers get the low 15 bits of the mode; the 3D mark above them is the service's own. A
// negative answer means the device refused or is unknown.
int device_config(int ch, const d1_mode_key_t& k) {
  uint32_t mode = k.mode & 0x7fff;
  switch (k.device) {
    case D1_DEV_LCD: return lcd_set_mode(ch, mode, k.variant);
    case D1_DEV_TVE: return tve_set_mode(ch, mode, k.variant, k.extra);
    // The registry's mode set: the controller's standard mode, the transmitter's mode, the sink's
    // timing and its audio, which switches the transmitter's output on (the device's own mode slot
    // left it off: nothing reached a television).
    case D1_DEV_HDMI: return hdmi_set_mode(ch, mode, k.variant);
    case D1_DEV_DEV3: return vout_dev3_set_mode(ch, mode, k.variant, k.extra);
    default: return -1;
  }
}

// The driver's picture of the channel: size, rate, scan and the horizontal repetition.
void read_info(int ch) {
  d1_vout_t& v = g.vout[ch];
  const vout_mode_info* mi = vout_get_mode_info(ch);
  // With no mode information the old values stay in force.
  if (!mi) return;
  locked l;
  v.width = mi->width;
  v.height = mi->height;
  v.frame_rate = v.frame_rate_copy = mi->rate;
  // When a field has fewer lines than the picture the output is interlaced: 540 field lines
  // against a height of 1080 give scan 1.
  v.scan = mi->field_lines != mi->height ? 1 : 2;
  // Each pair of kinds doubles the repetition: kinds 0 and 1 give 1, 2 and 3 give 2, 4 and 5 give
  // 4.
  v.h_repeat = static_cast<uint8_t>(1u << (mi->kind / 2));
}

bool interlaced(const d1_vout_t& v) { return v.scan == 1; }
// Needs both a device and an image size; the size is first set when the tables are looked up
// during configuration.
bool configured(const d1_vout_t& v) { return v.image.w && v.image.h && v.key.device != D1_DEV_NONE; }

// ---- tables ----

d1_rect_t normalised(d1_rect_t r) {
  // Makes x even and the width a multiple of 4, both upwards: x 7 and width 718 become 8 and 720.
  // y and height stay as given.
  if (r.x & 1) r.x++;
  r.w = static_cast<uint16_t>(align_up(r.w, 4));
  return r;
}

// Three columns by two rows over the image. For 720 x 480 each cell is 240 x 240 and cell 4 starts
// at (240, 240). Division remainders stay unused at the right and bottom edges.
void default_grid(d1_vout_t& v) {
  uint16_t cw = v.image.w / 3, chh = v.image.h / 2;
  v.cell_count = 6;
  for (int i = 0; i < 6; i++)
    v.cells[i] = {static_cast<uint16_t>((i % 3) * cw), static_cast<uint16_t>((i / 3) * chh), cw, chh};
}

// Windows, image and cells of the channel's current key (under the lock).
void look_up_tables(d1_vout_t& v) {
  // Needs the width and height from read_info, because a layer without an entry gets the full
  // output. The first matching entry wins, so table order matters when wildcard keys overlap.
  for (int layer = 0; layer < 2; layer++) {
    v.window_set[layer] = 0;
    v.window[layer] = {0, 0, v.width, v.height};
    for (uint32_t i = 0; i < g.window_count[layer]; i++)
      if (d1_key_match(g.windows[layer][i].key, v.key)) {
        v.window[layer] = g.windows[layer][i].rect;
        v.window_set[layer] = 1;
        break;
      }
  }
  // The image starts out as large as the video window, with its position at 0.
  v.image = {v.window[0].w, v.window[0].h, 0, 0};
  for (uint32_t i = 0; i < g.multiwin_count; i++)
    if (d1_key_match(g.multiwins[i].key, v.key)) {
      v.cell_count = g.multiwins[i].count;
      memcpy(v.cells, g.multiwins[i].cells, sizeof v.cells);
      return;
    }
  default_grid(v);
}

// ---- DSP format and image ----

bool g_console_output, g_console_screen;

// Once the console holds the screen, a format with video shows the background instead.
uint8_t shown_format(uint8_t f) {
  // Relies on each background format being numbered 2 above its video format; other values pass
  // unchanged.
  return g_console_screen && (f == D1_FMT_PROGRESSIVE || f == D1_FMT_INTERLACED) ? static_cast<uint8_t>(f + 2) : f;
}

// Derives the format from the scan type. With no layer in use it sends nothing and the recorded
// format stays.
void set_dsp_format(int ch, bool background_only) {
  d1_vout_t& v = g.vout[ch];
  if (!v.layers) return;
  uint8_t f = shown_format(
      static_cast<uint8_t>((interlaced(v) ? D1_FMT_INTERLACED : D1_FMT_PROGRESSIVE) + (background_only ? 2 : 0)));
  dsp_vout_set_format(f, v.frame_rate, ch);
  locked l;
  // Records the format actually sent, after the console's substitution, so later comparisons see
  // the real state.
  v.dsp_format = f;
}

// Sends a given format whatever the layers are, which disable_layer needs to switch the output's
// format off.
void give_format(int ch, uint8_t f) {
  f = shown_format(f);
  dsp_vout_set_format(f, g.vout[ch].frame_rate, ch);
  locked l;
  g.vout[ch].dsp_format = f;
}

// Makes the image fill the video window. The recorded image is in picture units, while the
// hardware gets repeated pixels and field lines: a 720 x 480 interlaced window with repetition 2
// is programmed as 1440 x 240.
void reset_image(int ch) {
  d1_vout_t& v = g.vout[ch];
  uint32_t m = v.h_repeat ? v.h_repeat : 1;
  const d1_rect_t& w = v.window[0];
  uint32_t hw_h = w.h;
  bool il = interlaced(v);
  if (!il) {
    // An output showing the background keeps it; sending a video format here would bring the
    // picture back.
    if (v.dsp_format != D1_FMT_BG_PROGRESSIVE && (v.layers & D1_LAYER_VIDEO)) give_format(ch, D1_FMT_PROGRESSIVE);
  } else {
    if (v.dsp_format != D1_FMT_BG_INTERLACED && (v.layers & D1_LAYER_VIDEO)) give_format(ch, D1_FMT_INTERLACED);
    hw_h = w.h / 2;
  }
  {
    locked l;
    v.image = {w.w, w.h, 0, 0};
  }
  dsp_vout_set_image_size(static_cast<uint16_t>(w.w * m), static_cast<uint16_t>(hw_h), il ? 1 : 0, static_cast<int>(m),
                          ch, 0);
  vout_set_video_window(ch, w.w * m, hw_h, w.x * m, w.y);
}

int set_image(int ch, const d1_image_req_t* req) {
  if (!req) return -1;
  d1_vout_t& v = g.vout[ch];
  uint32_t w = req->w, h = req->h, x = req->x, y = req->y;
  // On a rotated panel the caller's axes are exchanged, so sizes and positions are swapped before
  // any clipping.
  if (v.rotate && v.key.device == D1_DEV_LCD) {
    uint32_t t = w;
    w = h, h = t;
    t = x;
    x = y, y = t;
  }
  uint32_t m = v.h_repeat ? v.h_repeat : 1;
  const d1_rect_t& win = v.window[0];
  uint32_t offset = 0;
  // A picture wider than the window is cut evenly on both sides: width 800 in a 720 window gives
  // offset 40 and width 720.
  if (w > win.w) {
    offset = (w - win.w) / 2;
    w = win.w;
  }
  // The caller's position is relative to the video window; the driver wants it relative to the
  // output.
  uint32_t ix = win.x + x, iy = win.y + y;
  {
    locked l;
    v.image = {static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(ix),
               static_cast<uint16_t>(iy)};
  }
  bool il = interlaced(v);
  // Interlaced outputs are programmed in field lines, so both height and vertical position are
  // halved.
  uint32_t hh = il ? h / 2 : h, yy = il ? iy / 2 : iy;
  dsp_vout_set_image_size(static_cast<uint16_t>(w * m), static_cast<uint16_t>(hh), il ? 1 : 0, static_cast<int>(m), ch,
                          static_cast<uint16_t>(offset));
  vout_set_video_window(ch, w * m, hh, ix * m, yy);
  return 0;
}

// Applies the window and, if asked, tells listeners. The wait lies between event 2 and both stages
// of event 3, so those who stopped at the first resume only after the DSP has had time to take the
// new size.
void apply_window(int ch, bool with_notify) {
  reset_image(ch);
  if (with_notify) notify(ch, 2, 0);
  sys(SYS_WAIT_DSP, 2, 100);
  if (with_notify) {
    notify(ch, 3, 0);
    notify(ch, 3, 1);
  }
}

// ---- OSD ----

// Where the OSD lies on the output and how it is scaled: the driver's OSD window of layer 2 and the
// DSP's scan-out of OSD 0.
void place_osd(int ch) {
  d1_vout_t& v = g.vout[ch];
  d1_osd_t& o = g.osd[ch];
  int32_t W = v.width, H = v.height, w = static_cast<int32_t>(o.width), h = static_cast<int32_t>(o.height);
  // Nothing can be placed until the output has a size and the OSD has a size and a buffer. The
  // callers go on either way.
  if (!w || !h || !W || !H || !o.buffer[0]) return;
  int32_t x, y;
  uint32_t sw, sh, step;
  uint32_t hs, vs;
  uint8_t* addr;
  {
    locked l;
    // A smaller OSD is enlarged by a whole factor and centred: 800 on 1920 gives factor 2 and x =
    // 320 / 2 = 160, since 1600 + 2 * 160 = 1920.
    if (W > w) {
      hs = static_cast<uint32_t>(W / w);
      x = (W % w) / 2;
      sw = static_cast<uint32_t>(w);
      // At factor 1 the whole buffer line is scanned: an OSD of 960 on an output of 1280 has a
      // pitch of 1024, so 1024 pixels are taken.
      if (hs == 1 && w < 1024 && W > 1024) sw = o.pitch;
    } else {
      hs = 1;
      // A larger OSD is cut to its middle, and x becomes negative. For 725 on 720, -5 / 2 is -2,
      // less 1 gives -3, so 3 pixels are skipped at the left.
      x = (W - w) / 2 - ((W - w) % 2 != 0);   // the floor of a negative half
      sw = static_cast<uint32_t>(W);
    }
    if (H >= h) {
      vs = static_cast<uint32_t>(H / h);
      y = (H % h) / 2;
      sh = static_cast<uint32_t>(h);
      step = o.pitch;
    } else {
      vs = 1;
      // An OSD that is too tall is shown by skipping lines. With 1080 on 480, skip is 2 and step
      // two lines; d = 960 - 1080 = -120 gives y = -60, so the scan starts 60 steps, or 120 lines,
      // down.
      int32_t skip = h / H;
      step = o.pitch * static_cast<uint32_t>(skip);
      int32_t d = H * skip - h;
      y = d / 2 - (d % 2 != 0);
      sh = static_cast<uint32_t>(H);
    }
    if (interlaced(v)) {
      sh /= 2;
      y /= 2;
    }
    o.start_offset = 0;
    // The hardware takes no negative position; the cut part becomes an offset into the buffer
    // instead. flip_osd adds the same offset, so it has to be kept.
    if (x < 0) {
      o.start_offset = static_cast<uint32_t>(-x);
      x = 0;
    }
    if (y < 0) {
      o.start_offset += static_cast<uint32_t>(-y) * step;
      y = 0;
    }
    o.h_scale = hs;
    o.v_scale = vs;
    // Picks the buffer on screen: with double buffering, current 1 means the first buffer and any
    // other value the second.
    addr = (g.double_buffer == 1 && o.current != 1 ? o.buffer[1] : o.buffer[0]) + o.start_offset;
  }
  bool il = interlaced(v);
  vout_set_osd_window(ch, VOUT_LAYER_OSD1, sw, sh, phys(addr), static_cast<uint32_t>(x), static_cast<uint32_t>(y), hs,
                      vs);
  // The driver was given field lines, but the DSP wants the lines of the whole frame, hence the
  // doubling of sh. The flag before the channel is set only for an interlaced output with an even
  // vertical scale.
  dsp_vout_set_osd(0, phys(addr), static_cast<uint16_t>(sw), static_cast<uint16_t>(il ? sh * 2 : sh),
                   static_cast<uint16_t>(step), il && vs % 2 == 0 ? 1 : 0, ch);
}

// Gives the OSD its size and buffer. An unchanged size returns at once, leaving the contents
// alone; otherwise the first buffer is filled with the last fill value and the OSD is placed again
// if its layer is on.
int alloc_osd(int ch, const d1_size_req_t* req) {
  if (!req) return -1;
  d1_osd_t& o = g.osd[ch];
  if (req->width == o.width && req->height == o.height) return 0;
  {
    locked l;
    // Lines narrower than 1024 take 1024 bytes, others the next multiple of 32: width 800 gives
    // 1024, width 1300 gives 1312.
    uint32_t pitch = req->width < 1024 ? align_up(req->width, 1024) : align_up(req->width, 32);
    uint32_t need = req->height * pitch;
    // Both buffers share one block. 800 x 480 needs 1024 * 480 = 491520 bytes, so 983040 with
    // double buffering.
    uint32_t alloc = g.double_buffer == 1 ? need * 2 : need;
    // The block only grows; a smaller size reuses it and o.size keeps the block's real length.
    if (!o.buffer[0] || o.size < alloc) {
      if (o.buffer[0]) {
        // The old block goes back before the new one is requested, so the pool can reuse its
        // space; the pointers are cleared because the old memory is gone even if the request
        // fails.
        sys(SYS_MPL_REL, OSD_POOL, o.block);
        o.buffer[0] = o.buffer[1] = nullptr;
        o.size = 0;
      }
      // The first buffer is 32-byte aligned inside a block 32 bytes larger; a new one is a plain block.
      mw_mpl_req r{0, o.block ? MW_MPL_PLAIN : 0, alloc};
      bool first = o.block == 0;
      if (sys(SYS_MPL_GET, OSD_POOL, reinterpret_cast<uintptr_t>(&r)) != 0) {
        printk("Display d1_alloc_osd: cannot allocate %u bytes", static_cast<unsigned>(alloc));
        // Block and size are zeroed so that the next request, even for the same size, does not
        // stop at the early return but allocates again.
        o.block = 0;
        o.width = o.height = 0;
        return -1;
      }
      o.buffer[0] = reinterpret_cast<uint8_t*>(r.addr);
      o.block = r.block;
      o.size = alloc;
      if (first)
        printk("@@@@@@ (VOUT-%d OSD Buffer) Remain HEAP_MPLID: %d @@@@@@", ch,
               static_cast<int>(sys(SYS_MPL_CHK, OSD_POOL, 0)));
    }
    memset(o.buffer[0], static_cast<int>(o.fill), need);
    o.width = req->width;
    o.height = req->height;
    o.pitch = pitch;
    if (g.double_buffer == 1) {
      // 0 means that no buffer has been chosen yet; 1 puts the first on screen and leaves the
      // second for drawing.
      if (o.current == 0) {
        o.current = 1;
        o.clear_pending = 0;
      }
      // Uses half of this request's length, not of the block, which may be longer after an
      // earlier, larger size.
      o.buffer[1] = o.buffer[0] + alloc / 2;
    }
  }
  // Only after the scope above has closed, because place_osd takes the mutex itself.
  if ((g.vout[ch].layers & D1_LAYER_OSD) && g.vout[ch].key.device != D1_DEV_NONE) place_osd(ch);
  return 0;
}

// Clears the OSD to a colour index without disturbing what is visible when double buffering is on:
// only the off-screen buffer is filled now, and clear_pending leaves the visible one to the next
// flip.
int fill_osd(int ch, uint32_t colour) {
  d1_osd_t& o = g.osd[ch];
  locked l;
  if (o.buffer[0]) {
    if (g.double_buffer != 1) {
      memset(o.buffer[0], static_cast<int>(colour & 0xff), o.size);
    } else {
      uint8_t* off_screen = o.current == 1 ? o.buffer[1] : o.buffer[0];
      if (off_screen) memset(off_screen, static_cast<int>(colour & 0xff), o.height * o.pitch);
      o.clear_pending = 1;
    }
  }
  // Kept even without a buffer; alloc_osd fills a new one with it.
  o.fill = colour;
  return 0;
}

// Shows the buffer drawn off screen and makes the other the drawing buffer. Without double
// buffering, or without both buffers, it does nothing and answers 0.
int flip_osd(int ch) {
  if (g.double_buffer != 1) return 0;
  d1_osd_t& o = g.osd[ch];
  if (!o.buffer[0] || !o.buffer[1]) return 0;
  // An index: current 1 means buffer 0 is visible, so buffer 1 goes on next and current becomes 2.
  int on = o.current == 1 ? 1 : 0;   // the buffer that goes on screen
  uint32_t bytes = o.height * o.pitch;
  // The drawn pixels may still be in the CPU's cache; they must reach memory before the DSP is
  // given the address.
  cache_clean_range(o.buffer[on], bytes);
  dsp_vout_set_osd_addr(0, phys(o.buffer[on]) + o.start_offset, ch);
  locked l;
  o.current = on ? 2 : 1;
  // Finishes a fill_osd that could clear only one buffer. The one wiped here has just left the
  // screen.
  if (o.clear_pending) {
    memset(o.buffer[1 - on], static_cast<int>(o.fill & 0xff), bytes);
    o.clear_pending = 0;
  }
  return 0;
}

// Converts 256 RGB entries to YCbCr and loads them with the blend table. It works on channel 0's
// OSD, whose conversion table is made by d1_init.
int set_palette(const uint8_t* rgb, const uint8_t* blend) {
  d1_osd_t& o = g.osd[0];
  if (!rgb || !blend || !o.ycc) return -1;
  auto clamp = [](uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; };
  for (int i = 0; i < 256; i++) {
    uint32_t r = rgb[3 * i], gr = rgb[3 * i + 1], b = rgb[3 * i + 2];
    // The three weights, about 0.299, 0.587 and 0.114, add up to exactly 0x1000000, so white gives
    // 255 after the shift and the sum stays within 32 bits.
    uint32_t y = (r * 0x4C8B43u + gr * 0x9645A2u + b * 0x1D2F1Bu) >> 24;
    // 0x80000000 puts the middle value 128 in the top byte. A negative b - y wraps, but the
    // unsigned sum wraps back to the right result. Pure blue has y 29 and reaches 255, which is
    // then limited to 240.
    uint32_t cb = (0x80000000u + (b - y) * 0x90A3D7u) >> 24;
    uint32_t cr = (0x80000000u + (r - y) * 0xB6872Bu) >> 24;
    o.ycc[3 * i] = static_cast<uint8_t>(clamp(y, 16, 235));
    o.ycc[3 * i + 1] = static_cast<uint8_t>(clamp(cb, 16, 240));
    o.ycc[3 * i + 2] = static_cast<uint8_t>(clamp(cr, 16, 240));
  }
  vout_load_clut(0, reinterpret_cast<const uint8_t(*)[3]>(o.ycc), blend, 1);
  locked l;
  // Only the addresses are kept, so the caller's tables must outlive their use through this
  // record.
  o.rgb = rgb;
  o.blend = blend;
  return 0;
}

// ---- output configuration ----

int set_variant(int ch, uint32_t variant);

// Brings a channel to a device and mode. It answers 1 when device, mode and extra already match, 0
// for no device, and otherwise the driver's result. The 3D mark is worked out here from the
// channel's 3D setting and the sink's abilities, not taken from the request in 2D.
int config_vout(int ch, const d1_mode_key_t* req) {
  if (!req) return -1;
  d1_vout_t& v = g.vout[ch];
  d1_mode_key_t k = *req;
  uint32_t flag_3d = 0;
  if (v.sbs_3d == 0) {
    k.mode &= 0x7fff;
  } else if (k.device == D1_DEV_HDMI) {
    if (v.sbs_3d == 1 && (hdmi_get_3d_caps(ch, k.mode & 0xff, k.variant) & 0x100))
      flag_3d = D1_MODE_3D_SBS;
    else if (v.sbs_3d == 1)
      printk("WARN: HDMI doesn't support 3D side by side mode. Force to use 2D mode.");
    else
      printk("WARN: Currently, HDMI support 3D side by side mode only. Force to use 2D mode.");
  } else {
    printk("WARN: Device id %d doesn't support 3D mode. Force to use 2D mode.", static_cast<int>(k.device));
  }
  k.mode |= flag_3d;
  // The stored mode includes the 3D mark, so a change between 2D and 3D counts as a new mode. A
  // difference in variant alone avoids the full restart.
  if (k.device == v.key.device && k.mode == v.key.mode && k.extra == v.key.extra) {
    if (k.variant != v.key.variant) set_variant(ch, k.variant);
    return 1;
  }
  if (k.device == D1_DEV_NONE) {
    locked l;
    v.key.device = D1_DEV_NONE;
    return 0;
  }
  // For the same device only the mode changes, and its driver is not stopped first.
  if (k.device != v.key.device) device_stop(ch, v.key.device);
  // The output is claimed and listeners are told before the reset, so users of the picture can
  // stop before it disappears.
  resource(RES_VOUT_BUSY, -1);
  notify(ch, 2, 0);
  dsp_vout_reset(ch);
  wait_vout(2, 100);
  vout_reset(ch);
  {
    locked l;
    // Timing 1 goes with clock source 0 and control bit 20 clear, set just below; restart_vout
    // uses the same combination.
    v.timing = 1;
  }
  hd_echo(0);
  rct_set_vout_clk_src(0);
  vout_set_ctrl_bit20(ch, 0);
  // A device that refuses the new mode gets the old one back; the channel keeps what it runs.
  d1_mode_key_t used = k;
  int r = device_config(ch, k);
  if (r < 0) {
    printk("Config new VOUT device fail.");
    // If the old mode is accepted, its result replaces the refusal and the rest of the function
    // runs with the old key.
    used = v.key;
    r = device_config(ch, v.key);
    if (r < 0) {
      printk("Fatal error: Config device fail");
      // The change is over for those who hold a lock from its start (event 2), and the output's
      // resource goes back: else the next configuration waits for it for ever.
      notify(ch, 3, 0);
      notify(ch, 3, 1);
      resource(RES_VOUT_FREE, 0);
      return r;
    }
  }
  {
    locked l;
    v.key = used;
    // The mark is left out until the output runs; it is added back at the end.
    v.key.mode &= 0x7fff;
  }
  // Must precede the table lookup, the OSD placement and the format choice, which use the size,
  // scan and rate read here.
  read_info(ch);
  {
    locked l;
    look_up_tables(v);
  }
  // Luma 0x10 with both colour differences at 0x80 is video black.
  vout_set_bg_color(ch, 0x10, 0x80, 0x80);
  if ((v.layers & D1_LAYER_OSD) && g.osd[ch].buffer[0]) place_osd(ch);
  if (v.enabled == 1 && v.layers) {
    set_dsp_format(ch, !(v.layers & D1_LAYER_VIDEO));
  } else if (v.enabled != 1) {
    // The first layer on channel 0 of an encoding DSP: the DSP's output leaves "off".
    if (ch == 0 && configured(v) && v.dsp_format == D1_FMT_OFF && mw_dsp_op_mode() == 0 && v.enabled == 0 && v.layers) {
      set_dsp_format(ch, !(v.layers & D1_LAYER_VIDEO));
      dsp_vout_restore_format(v.dsp_format);
    }
    locked l;
    v.enabled = 1;
  }
  // The video layer is switched on here even if only the OSD is wanted; without video in v.layers
  // the DSP sends the background format.
  vout_enable_layers(ch, v.layers | D1_LAYER_VIDEO);
  vout_set_layer_level(ch, VOUT_LAYER_OSD1, g.osd[ch].level);
  reset_image(ch);
  dsp_vout_commit_setup(ch);
  dsp_vout_set_mode(v.dsp_format, v.frame_rate, v.width, v.height, ch);
  wait_vout(1, 50);
  // Stage 0 goes out when the set-up is committed but the output not yet started, stage 1 once it
  // runs. Listeners pick the moment by their stage field.
  notify(ch, 3, 0);
  wait_vout(1, 50);
  vout_start(ch, 0);
  dsp_vout_restart(ch);
  notify(ch, 3, 1);
  wait_vout(2, 100);
  resource(RES_VOUT_FREE, 0);
  locked l;
  v.key.mode |= flag_3d;
  return r;
}

// Accepts bits 1 to 0xF but records only the two lowest. It answers 1 if the OSD alone is asked
// for and is already the only layer. Events 6 and 7 are sent only when video is among the bits.
int enable_layer(int ch, uint32_t bits) {
  d1_vout_t& v = g.vout[ch];
  if (bits > 0xF) {
    printk("Enable display layer : does not support layer %d", static_cast<int>(bits));
    return -1;
  }
  if (bits == 0) {
    printk("Enable display layer : no parameter");
    return -1;
  }
  if (v.enabled == 1 && v.layers == D1_LAYER_OSD && bits == D1_LAYER_OSD) {
    printk("Enable display layer : no corresponding layer needs to be enable");
    return 1;
  }
  bool video = bits & D1_LAYER_VIDEO;
  if (video) notify(ch, 6, 0);
  uint16_t old = v.layers;
  {
    locked l;
    v.layers = static_cast<uint16_t>(v.layers | (bits & 3));
    if (v.layers) v.enabled = 1;
  }
  // A newly enabled OSD is placed before the layer is switched on, so its address and scale are
  // already right when it appears.
  if (!(old & D1_LAYER_OSD) && (v.layers & D1_LAYER_OSD) && g.osd[ch].buffer[0] && v.image.w && v.image.h &&
      v.key.device != D1_DEV_NONE)
    place_osd(ch);
  if (!(old & D1_LAYER_VIDEO) && (v.layers & D1_LAYER_VIDEO)) {
    // The DSP gets the video format and a moment to take it before the layer is opened.
    set_dsp_format(ch, false);
    wait_vout(1, 50);
  }
  vout_enable_layers(ch, v.layers);
  if (video) notify(ch, 7, 0);
  return 0;
}

// Switches off layers or, with D1_WHOLE_OUTPUT, the whole output. It answers 1 when there is
// nothing to do. Layers not named in bits stay in v.layers even when the output goes off, and the
// next config_vout brings them back.
int disable_layer(int ch, uint32_t bits) {
  d1_vout_t& v = g.vout[ch];
  if (bits > 0x1F) {
    printk("Disable display layer : does not support layer %d", static_cast<int>(bits));
    return -1;
  }
  if (bits == 0) {
    printk("Disable display layer : no parameter");
    return -1;
  }
  if (v.key.device == D1_DEV_NONE) return 1;
  bool whole = bits & D1_WHOLE_OUTPUT;
  if (whole && v.enabled == 0) {
    printk("Disable display layer : vout had been disabled");
    return 1;
  }
  if (!whole && !(bits & v.layers)) {
    printk("Disable display layer : no corresponding layer to be disable");
    return 1;
  }
  bool video_event = bits & (D1_LAYER_VIDEO | D1_WHOLE_OUTPUT);
  if (video_event) notify(ch, 8, 0);
  uint16_t old = v.layers;
  auto mask = static_cast<uint16_t>(v.layers & ~bits);
  // With no video left, the DSP changes to the background before the layers change, and the wait
  // gives it time to do so.
  if (!(mask & D1_LAYER_VIDEO)) {
    set_dsp_format(ch, true);
    wait_vout(1, 50);
  }
  vout_enable_layers(ch, mask ? mask : D1_LAYER_VIDEO);   // the video layer stays on with nothing else
  if (whole) {
    if (old & D1_LAYER_VIDEO) {
      // The two channels have separate wait commands. The off format is framed by waits so that it
      // follows a completed output interval and takes effect before the reset.
      mw_cmd_t wait = ch == 0 ? SYS_WAIT_VOUT : SYS_WAIT_VOUT2;
      sys(wait, 1, static_cast<uintptr_t>(-1));
      give_format(ch, D1_FMT_OFF);
      sys(wait, 1, static_cast<uintptr_t>(-1));
      sys(wait, 2, 50);
    }
    dsp_vout_reset(ch);
    vout_reset(ch);
    device_stop(ch, v.key.device);
    locked l;
    // With no device the channel's key matches no table entry, and the next config_vout cannot
    // take the old mode for still running.
    v.key.device = D1_DEV_NONE;
    v.enabled = 0;
  }
  {
    locked l;
    v.layers = mask;
  }
  if (video_event) notify(ch, 9, 0);
  return 0;
}

// Changes the format variant without a full configuration. It is refused in timing 2. Only 1 and 2
// reach a driver; another value is recorded, the window is applied again without events, and the
// answer is -1.
int set_variant(int ch, uint32_t variant) {
  d1_vout_t& v = g.vout[ch];
  if (variant == v.key.variant) return 0;
  if (v.timing == 2) return -1;
  {
    locked l;
    v.key.variant = variant;
  }
  if (variant == 1 || variant == 2) {
    switch (v.key.device) {
      case D1_DEV_LCD: lcd_set_format(ch, variant); break;
      case D1_DEV_TVE: tve_set_format(ch, variant); break;
      case D1_DEV_HDMI: hdmi_set_format(ch, variant); break;
      case D1_DEV_DEV3: vout_dev3_set_format(ch, variant); break;
      default: printk("Unsupported VOUT device"); return -1;
    }
    // The driver's picture may differ after the change, and apply_window computes from these
    // values.
    read_info(ch);
    apply_window(ch, true);
    return 0;
  }
  apply_window(ch, false);
  return -1;
}

// Answers 0 when the last check succeeded, 1 when it failed but the sink still reported
// capabilities, and -1 otherwise. After all tries 0 can also come with an empty capability word,
// so the caller must look at *out too.
int check_hdmi(uint32_t* out) {
  int result = -1;
  for (uint32_t i = 0; i < g.hdmi_check_tries; i++) {
    printk("HDMI check %d times", static_cast<int>(i + 1));
    // The device's check examines the sink (its E-EDID) and fills the capability word: the hot-plug
    // line alone (0 or 1, never a failure) left the word empty until an output mode had been set, so
    // a plugged television was never taken.
    int hp = hdmi_check(0, 0, 0, 0) < 0 ? -1 : 0;
    uint32_t caps[HDMI_STATUS_WORDS] = {};
    hdmi_get_status(0, caps);
    if (out) *out = caps[0];
    result = hp;
    if (hp == 0 && caps[0]) break;
    if (hp == -1 && caps[0]) {
      result = 1;
      break;
    }
    // A failed check with no capabilities stops the transmitter so that the next try starts
    // afresh.
    if (hp == -1) hdmi_stop(0);
  }
  return result;
}

// The output restarted on its current key, with the layers and OSD as they were.
void rebuild_output(int ch) {
  // Sends no events and does not claim the output; restart_vout does both around it. It neither
  // starts the output nor commits the DSP's set-up, which is left to the caller.
  d1_vout_t& v = g.vout[ch];
  device_config(ch, v.key);
  vout_set_bg_color(ch, 0x10, 0x80, 0x80);
  if (!(v.layers & D1_LAYER_VIDEO)) set_dsp_format(ch, true);
  vout_enable_layers(ch, v.layers | D1_LAYER_VIDEO);
  if ((v.layers & D1_LAYER_OSD) && g.osd[ch].buffer[0]) place_osd(ch);
  vout_set_layer_level(ch, VOUT_LAYER_OSD1, g.osd[ch].level);
}

// True once two more frame interrupts have been counted. The unsigned difference survives a wrap
// of the counter: from 0xFFFFFFFF to 1 is still 2.
bool dsp_irqs_resume() {
  uint32_t start = iav_frame_irq_count();
  for (int i = 0; i < RECOVERY_POLLS; i++) {
    if (iav_frame_irq_count() - start >= 2) return true;
    dly_tsk(1);
  }
  // One more look after the last delay, which the loop itself does not follow with a check.
  return iav_frame_irq_count() - start >= 2;
}

// Tries to get channel 0's output going again in growing steps: reset and restart, then waking the
// DSP, then rebuilding the whole output. 0 from the interrupt checks means the first light attempt
// was enough; -1 can also mean that interrupts came back later.
int recover_vout0() {
  d1_vout_t& v = g.vout[0];
  for (int attempt = 0; attempt < 2; attempt++) {
    hd_echo(0);
    dsp_vout_reset(0);
    dly_tsk(33);
    vout_set_ctrl_bit20(0, 0);
    rct_set_vout_clk_src(0);
    {
      locked l;
      v.timing = 1;
    }
    dsp_vout_restart(0);
    if (dsp_irqs_resume()) return attempt == 0 ? 0 : -1;
    dsp_wake();
    if (dsp_irqs_resume()) return -1;
    dsp_vout_reset(0);
    vout_reset(0);
    rebuild_output(0);
    vout_start(0, 0);
    dsp_vout_commit_setup(0);
    int r = dsp_vout_restart(0);
    // Any answer but -1 from the restart after a rebuild ends the recovery with that answer.
    if (r != -1) return r;
    dsp_wake();
    dsp_irqs_resume();
  }
  return -1;
}

// Restarts the output under another timing, keeping its device and mode. The same timing is
// skipped unless force is 1. Timing 2 uses clock source 1, control bit 20 and the HD echo; timing
// 3 changes neither clock nor control bit and starts like timing 1.
int restart_vout(int ch, const d1_restart_req_t* req) {
  if (!req) return -1;
  d1_vout_t& v = g.vout[ch];
  uint32_t old = v.timing;
  if (req->timing == old && req->force != 1) return 0;
  notify(ch, 4, 0);
  resource(RES_VOUT_BUSY, -1);
  dsp_vout_reset(ch);
  vout_reset(ch);
  {
    locked l;
    v.timing = req->timing;
  }
  if (req->timing == 1) {
    vout_set_ctrl_bit20(ch, 0);
    rct_set_vout_clk_src(0);
  } else if (req->timing == 2) {
    vout_set_ctrl_bit20(ch, 1);
    rct_set_vout_clk_src(1);
  }
  rebuild_output(ch);
  hd_echo(req->timing == 2 ? 1 : 0);
  dsp_vout_commit_setup(ch);
  notify(ch, 5, 0);
  if (req->timing == 1 || req->timing == 3)
    vout_start(ch, 0);
  else if (req->timing == 2)
    vout_start(ch, 1);
  // Recovery is tried only for an unforced restart into or out of timing 2, and it works on
  // channel 0.
  if (dsp_vout_restart(ch) == -1 && req->force == 0 && (old == 2 || req->timing == 2)) recover_vout0();
  resource(RES_VOUT_FREE, 0);
  notify(ch, 5, 1);
  wait_vout(2, 100);
  return 0;
}

int set_3d_mode(int ch, const d1_3d_req_t* req) {
  if (!req) return -1;
  if (req->in > 1) printk("d1_set_3d_mode: illegal input mode %d", static_cast<int>(req->in));
  if (req->out > 1) printk("d1_set_3d_mode: illegal output mode %d", static_cast<int>(req->out));
  if (req->in > 1 || req->out > 1) return -1;
  d1_vout_t& v = g.vout[ch];
  uint32_t sbs = req->out;   // side by side whenever the output is 3D, whatever the input
  // Compared before the new value is stored; afterwards the difference would be gone.
  bool changed = sbs != v.sbs_3d;
  {
    locked l;
    v.in_3d = req->in;
    v.out_3d = req->out;
    v.sbs_3d = sbs;
  }
  if (changed && configured(v)) {
    // Works on a copy, because config_vout writes v.key while reading the request. The mark is
    // removed here and decided again there from the new setting.
    d1_mode_key_t k = v.key;
    k.mode &= 0x7fff;
    config_vout(ch, &k);
  }
  return 0;
}

// ---- window tables ----

bool matches_channel0(const d1_mode_key_t& k) { return d1_key_match(k, g.vout[0].key); }

// Records a window for a mode and shows it. Each matching entry is updated, which can be several
// with wildcard keys; a new entry is added only if none matched.
int set_window(const d1_window_req_t* req) {
  if (!req || !req->key || !req->rect || req->layer > 1) return -1;
  uint32_t layer = req->layer;
  d1_rect_t r = normalised(*req->rect);
  {
    locked l;
    bool found = false;
    for (uint32_t i = 0; i < g.window_count[layer]; i++)
      if (d1_key_match(g.windows[layer][i].key, *req->key)) {
        g.windows[layer][i].rect = r;
        found = true;
      }
    if (!found && g.window_count[layer] < D1_WINDOWS) g.windows[layer][g.window_count[layer]++] = {*req->key, r};
    // Channel 0 may be running this mode now, so its live window changes along with the table.
    if (matches_channel0(*req->key)) {
      g.vout[0].window[layer] = r;
      g.vout[0].window_set[layer] = 1;
    }
  }
  for (int ch = 0; ch < D1_CHANNELS; ch++)
    if (g.vout[ch].enabled) apply_window(ch, layer == 0 || req->flag);
  return 0;
}

int del_window(const d1_window_req_t* req) {
  if (!req || !req->key || req->layer > 1) return -1;
  uint32_t layer = req->layer;
  {
    locked l;
    // Compacts the table in place: n never passes i, so kept entries move down before they could
    // be overwritten.
    uint32_t n = 0;
    for (uint32_t i = 0; i < g.window_count[layer]; i++)
      if (!d1_key_match(g.windows[layer][i].key, *req->key)) g.windows[layer][n++] = g.windows[layer][i];
    g.window_count[layer] = n;
    if (matches_channel0(*req->key)) {
      d1_vout_t& v = g.vout[0];
      v.window_set[layer] = 0;
      // Without its entry the video window falls back to the full output, as look_up_tables would
      // choose.
      if (layer == 0) {
        v.window[0] = {0, 0, v.width, v.height};
        v.image = {v.width, v.height, 0, 0};
      }
    }
  }
  for (int ch = 0; ch < D1_CHANNELS; ch++)
    if (g.vout[ch].enabled) apply_window(ch, layer == 0 || req->flag);
  return 0;
}

// Sets the cells of a multi-window layout for a mode. A count of 0 is allowed and needs no cells.
int set_multiwin(const d1_multiwin_req_t* req) {
  if (!req || !req->key || (req->count && !req->cells) || req->count > D1_CELLS) return -1;
  // Zeroed first, so cells past the count are stored as empty and not as leftovers; the table and
  // channel copies take the full array.
  d1_rect_t cells[D1_CELLS] = {};
  for (uint32_t i = 0; i < req->count; i++) cells[i] = normalised(req->cells[i]);
  bool affected[D1_CHANNELS] = {};
  {
    locked l;
    bool found = false;
    for (uint32_t i = 0; i < g.multiwin_count; i++)
      if (d1_key_match(g.multiwins[i].key, *req->key)) {
        g.multiwins[i].count = req->count;
        memcpy(g.multiwins[i].cells, cells, sizeof cells);
        found = true;
      }
    if (!found && g.multiwin_count < D1_MULTIWINS) {
      d1_multiwin_t& e = g.multiwins[g.multiwin_count++];
      e.key = *req->key;
      e.count = req->count;
      memcpy(e.cells, cells, sizeof cells);
    }
    for (int ch = 0; ch < D1_CHANNELS; ch++)
      if (d1_key_match(g.vout[ch].key, *req->key)) {
        g.vout[ch].cell_count = req->count;
        memcpy(g.vout[ch].cells, cells, sizeof cells);
        affected[ch] = true;
      }
  }
  // The affected channels were noted under the lock and are applied here, since apply_window locks
  // for itself.
  for (int ch = 0; ch < D1_CHANNELS; ch++)
    if (affected[ch] && g.vout[ch].enabled) apply_window(ch, true);
  return 0;
}

int del_multiwin(const d1_mode_key_t* key) {
  if (!key) return -1;
  bool affected[D1_CHANNELS] = {};
  {
    locked l;
    uint32_t n = 0;
    for (uint32_t i = 0; i < g.multiwin_count; i++)
      if (!d1_key_match(g.multiwins[i].key, *key)) g.multiwins[n++] = g.multiwins[i];
    g.multiwin_count = n;
    for (int ch = 0; ch < D1_CHANNELS; ch++)
      if (d1_key_match(g.vout[ch].key, *key)) {
        // A channel running the deleted layout returns to the three by two grid.
        default_grid(g.vout[ch]);
        affected[ch] = true;
      }
  }
  for (int ch = 0; ch < D1_CHANNELS; ch++)
    if (affected[ch] && g.vout[ch].enabled) apply_window(ch, true);
  return 0;
}

// OSD size overrides change what the graphics service lays out: it reads the size again.
void tell_graphics(const d1_mode_key_t& key) {
  for (int ch = 0; ch < D1_CHANNELS; ch++)
    if (d1_key_match(g.vout[ch].key, key)) mw_graphics_func(0xB5000029, static_cast<uintptr_t>(ch), 0);
}

// Overrides the OSD size for a mode on one channel, with the width rounded up to a multiple of 4.
// No buffer changes here; the graphics service is told after the lock is released.
int add_osd_window(int ch, const d1_osd_window_req_t* req) {
  if (!req || !req->key) return -1;
  d1_osd_t& o = g.osd[ch];
  auto w = static_cast<uint16_t>(align_up(req->w, 4));
  auto h = static_cast<uint16_t>(req->h);
  {
    locked l;
    bool found = false;
    for (uint32_t i = 0; i < o.osd_window_count; i++)
      if (d1_key_match(o.osd_windows[i].key, *req->key)) {
        o.osd_windows[i].w = w;
        o.osd_windows[i].h = h;
        found = true;
      }
    if (!found && o.osd_window_count < D1_OSD_WINDOWS) o.osd_windows[o.osd_window_count++] = {*req->key, w, h};
  }
  tell_graphics(*req->key);
  return 0;
}

int del_osd_window(int ch, const d1_mode_key_t* key) {
  if (!key) return -1;
  d1_osd_t& o = g.osd[ch];
  {
    locked l;
    uint32_t n = 0;
    for (uint32_t i = 0; i < o.osd_window_count; i++)
      if (!d1_key_match(o.osd_windows[i].key, *key)) o.osd_windows[n++] = o.osd_windows[i];
    o.osd_window_count = n;
  }
  tell_graphics(*key);
  return 0;
}

// Answers 1 with the first matching override, or 0 with the output's own size.
int get_osd_size(int ch, uint32_t* out) {
  if (!out) return -1;
  const d1_vout_t& v = g.vout[ch];
  const d1_osd_t& o = g.osd[ch];
  for (uint32_t i = 0; i < o.osd_window_count; i++)
    if (d1_key_match(o.osd_windows[i].key, v.key)) {
      out[0] = o.osd_windows[i].w;
      out[1] = o.osd_windows[i].h;
      return 1;
    }
  out[0] = v.width;
  out[1] = v.height;
  return 0;
}

// ---- colour-space selection ----

// The LCD's colour conversion stays the one its driver programs: the selection is taken and, for a
// panel, reported as the implementation has always reported it; nothing is programmed from here.
int set_csc(int ch, uint32_t selector) {
  (void)selector;
  const d1_vout_t& v = g.vout[ch];
  if (v.key.device == D1_DEV_TVE || v.key.device == D1_DEV_HDMI || v.key.device == D1_DEV_DEV3) return 0;
  if (v.key.device == D1_DEV_LCD && !(v.layers & D1_LAYER_VIDEO)) return 0;
  printk("unknown device");
  return 0;
}

// ---- listeners ----

int add_listener(d1_listener_t* l) {
  // Stores the address, not a copy, so the record must stay valid until it is removed. A null, a
  // listener already present and a full array answer -1.
  if (!l) return -1;
  locked lk;
  for (d1_listener_t* p : g.listeners)
    if (p == l) return -1;
  for (d1_listener_t*& p : g.listeners)
    if (!p) {
      p = l;
      return 0;
    }
  return -1;
}

int del_listener(d1_listener_t* l) {
  locked lk;
  for (d1_listener_t*& p : g.listeners)
    if (l && p == l) {
      // The slot is emptied in place and can be reused. notify reads without the lock, so a round
      // already under way may still call this listener.
      p = nullptr;
      return 0;
    }
  return -1;
}

// ---- the implementation record ----

int d1_init() {
  // Also puts the channels other than 0 in their starting state, as only channel 0 is set
  // explicitly below.
  memset(&g, 0, sizeof g);
  // Priority inheritance: a low-priority task holding the lock is raised while a more urgent one
  // waits for it.
  T_CMTX cm{TA_INHERIT, 0};
  ER_ID m = acre_mtx(&cm);
  if (m <= 0) {
    printk("Display d1_init: cannot create mutex");
    return -1;
  }
  g.mutex = m;
  locked l;
  // 15 is the highest level that command 0xB7000018 accepts.
  for (d1_osd_t& o : g.osd) o.level = 15;
  // Three bytes for each of the 256 palette entries, 3072 in all, filled by set_palette.
  mw_mpl_req r{0, MW_MPL_PLAIN, YCC_TABLE_BYTES};
  if (sys(SYS_MPL_GET, OSD_POOL, reinterpret_cast<uintptr_t>(&r)) != 0) {
    printk("Display d1_init: allocate yuv table fail");
    return -1;
  }
  g.osd[0].ycc = reinterpret_cast<uint8_t*>(r.addr);
  memset(g.osd[0].ycc, 0, YCC_TABLE_BYTES);
  d1_vout_t& v = g.vout[0];
  v.key.device = D1_DEV_NONE;
  v.layers = 0;
  v.timing = 1;
  v.dsp_format = D1_FMT_OFF;
  dsp_vout_set_format(D1_FMT_OFF, 0, 0);
  g.double_buffer = 0;
  g.hdmi_check_tries = 5;
  return 0;
}

int d1_start(uintptr_t, uintptr_t) {
  g.started = 1;
  return 0;
}
int d1_stop(uintptr_t, uintptr_t) {
  g.started = 0;
  return 0;
}

int d1_set_param(uintptr_t id, uintptr_t value) {
  locked l;
  switch (id) {
    // Allocates nothing itself: the second buffer appears when alloc_osd next runs with a new
    // size, and until then flip_osd returns without flipping.
    case D1_PARAM_DOUBLE_BUFFER: g.double_buffer = static_cast<uint32_t>(value); return 0;
    case D1_PARAM_HDMI_TRIES: g.hdmi_check_tries = static_cast<uint32_t>(value); return 0;
    default: return -1;
  }
}

int d1_get_param(uintptr_t id, uintptr_t out) {
  auto* w = reinterpret_cast<uint32_t*>(out);
  if (!w) return -1;
  switch (id) {
    case D1_PARAM_DOUBLE_BUFFER: *w = g.double_buffer; return 0;
    case D1_PARAM_DUAL_OUTPUT: *w = g.dual_output; return 0;
    // Channel 0's visible buffer: 1 for the first, 2 for the second, 0 before double buffering has
    // chosen one.
    case D1_PARAM_OSD_CURRENT: *w = g.osd[0].current; return 0;
    default: return -1;
  }
}

int d1_status() { return 0; }

// A layer that is on answers with its own bit, 1 or 2, so the result is not a plain yes or no;
// 0x10 asks about the output as a whole.
int check_vout_state(int ch, uint32_t what) {
  const d1_vout_t& v = g.vout[ch];
  switch (what) {
    case 1: return (v.layers & D1_LAYER_VIDEO) && v.enabled ? 1 : 0;
    case 2: return (v.layers & D1_LAYER_OSD) && v.enabled ? 2 : 0;
    case 0x10: return v.enabled;
    default: printk("d1_check_vout_state: unsupport layer"); return -1;
  }
}

int d1_command(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  // Commands whose first argument is a channel.
  switch (cmd) {
    case 0xB7000008:
    case 0xB700000A:
    case 0xB700000B:
    case 0xB700000C:
    case 0xB700000E:
    case 0xB700000F:
    case 0xB7000010:
    case 0xB7000015:
    case 0xB7000016:
    case 0xB7000018:
    case 0xB700001D:
    case 0xB700001E:
    case 0xB700001F:
    case 0xB7000020:
    case 0xB7000021:
    case 0xB7000022:
    case 0xB7000024:
    case 0xB7000025:
    case 0xB7000026:
    case 0xB7000027:
    case 0xB7000029:
    case 0xB700002A:
    case 0xB700002C:
    case 0xB700002D:
      if (bad_channel(a)) return -1;
      break;
    default: break;
  }
  int ch = static_cast<int>(a);
  // Null when a is an address; the commands that use v are all in the list above.
  d1_vout_t* v = a < D1_CHANNELS ? &g.vout[a] : nullptr;
  switch (cmd) {
    case 0xB7000008: return check_vout_state(ch, static_cast<uint32_t>(b));
    case 0xB7000009: return 0;
    case 0xB700000A: return config_vout(ch, reinterpret_cast<const d1_mode_key_t*>(b));
    case 0xB700000B: return enable_layer(ch, static_cast<uint32_t>(b));
    case 0xB700000C: return disable_layer(ch, static_cast<uint32_t>(b));
    case 0xB700000D: return set_palette(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b));
    case 0xB700000E: return fill_osd(ch, static_cast<uint32_t>(b));
    case 0xB700000F: return flip_osd(ch);
    case 0xB7000010: return alloc_osd(ch, reinterpret_cast<const d1_size_req_t*>(b));
    case 0xB7000011: return set_window(reinterpret_cast<const d1_window_req_t*>(a));
    case 0xB7000012: return del_window(reinterpret_cast<const d1_window_req_t*>(a));
    case 0xB7000013: return set_multiwin(reinterpret_cast<const d1_multiwin_req_t*>(a));
    case 0xB7000014: return del_multiwin(reinterpret_cast<const d1_mode_key_t*>(a));
    case 0xB7000015: return set_variant(ch, static_cast<uint32_t>(b));
    case 0xB7000016: {
      // Stops the device and forgets it, but leaves the layers and the enabled mark as they are,
      // unlike disable_layer with the whole output.
      device_stop(ch, v->key.device);
      locked l;
      v->key.device = D1_DEV_NONE;
      return 0;
    }
    case 0xB7000017: return check_hdmi(reinterpret_cast<uint32_t*>(a));
    case 0xB7000018: {
      uint32_t level = b > 15 ? 15 : static_cast<uint32_t>(b);
      {
        locked l;
        g.osd[ch].level = level;
      }
      vout_set_layer_level(ch, VOUT_LAYER_OSD1, level);
      return 0;
    }
    case 0xB7000019:
      for (int c = 0; c < D1_CHANNELS; c++) {
        d1_vout_t& o = g.vout[c];
        if (!o.enabled) continue;
        {
          locked l;
          o.flip = static_cast<uint32_t>(a & 7);
        }
        // Flip and rotation share one byte: the low three bits are the flip, bit 3 the rotation,
        // so rotation 1 with flip 3 sends 11.
        dsp_vout_set_flip(static_cast<uint8_t>(o.rotate * 8 + o.flip), c);
        vout_set_osd_mode(c, o.flip);
      }
      return 0;
    case 0xB700001A:
      for (int c = 0; c < D1_CHANNELS; c++) {
        d1_vout_t& o = g.vout[c];
        // Only an enabled LCD whose rotation really changes is touched.
        if (!o.enabled || o.key.device != D1_DEV_LCD || o.rotate == (a & 1)) continue;
        {
          locked l;
          o.rotate = static_cast<uint32_t>(a & 1);
        }
        mw_recorder_func(0xBA00204E, 0, 0);
        dsp_vout_set_flip(static_cast<uint8_t>(o.rotate * 8 + o.flip), c);
      }
      return 0;
    case 0xB700001B: return add_listener(reinterpret_cast<d1_listener_t*>(a));
    case 0xB700001C: return del_listener(reinterpret_cast<d1_listener_t*>(a));
    case 0xB700001D: {
      auto* out = reinterpret_cast<d1_vout_t*>(b);
      if (!out) return -1;
      *out = *v;
      // The caller sees the video window of a rotated panel in its own axes. Only the copy is
      // swapped, matching the swap set_image makes on the way in.
      if (v->rotate && v->key.device == D1_DEV_LCD) {
        d1_rect_t& w = out->window[0];
        w = {w.y, w.x, w.h, w.w};
      }
      return 0;
    }
    case 0xB700001E:
      if (v->layers & D1_LAYER_VIDEO) give_format(ch, interlaced(*v) ? D1_FMT_INTERLACED : D1_FMT_PROGRESSIVE);
      return 0;
    case 0xB700001F:
      // A background format is kept, so this cannot bring video back over it.
      if ((v->layers & D1_LAYER_VIDEO) && v->dsp_format != D1_FMT_BG_PROGRESSIVE &&
          v->dsp_format != D1_FMT_BG_INTERLACED)
        give_format(ch, static_cast<uint8_t>(b));
      return 0;
    case 0xB7000020: reset_image(ch); return 0;
    case 0xB7000021: return set_image(ch, reinterpret_cast<const d1_image_req_t*>(b));
    case 0xB7000022: return restart_vout(ch, reinterpret_cast<const d1_restart_req_t*>(b));
    case 0xB7000023: return 0;
    case 0xB7000024: return add_osd_window(ch, reinterpret_cast<const d1_osd_window_req_t*>(b));
    case 0xB7000025: return del_osd_window(ch, reinterpret_cast<const d1_mode_key_t*>(b));
    case 0xB7000026: return get_osd_size(ch, reinterpret_cast<uint32_t*>(b));
    case 0xB7000027: return configured(*v) ? 1 : 0;
    case 0xB7000028: return recover_vout0();
    case 0xB7000029: {
      auto* out = reinterpret_cast<d1_osd_t*>(b);
      if (!out) return -1;
      *out = g.osd[ch];
      return 0;
    }
    case 0xB700002A: {
      auto* out = reinterpret_cast<uint8_t**>(b);
      if (out) *out = g.osd[ch].buffer[0];
      return 0;
    }
    case 0xB700002B:
      vout_set_csc(0, 0, reinterpret_cast<const uint32_t*>(a), reinterpret_cast<const uint32_t*>(b));
      return 0;
    case 0xB700002C: return set_csc(ch, static_cast<uint32_t>(b));
    case 0xB700002D: return set_3d_mode(ch, reinterpret_cast<const d1_3d_req_t*>(b));
    default: return -1;
  }
}

}   // namespace

// Compares keys with wildcards on either side: D1_DEV_ANY for the device, 0 for the variant, 0xFE
// for extra. An entry with any device, mode 5, variant 0 and extra 0xFE matches every configured
// key in mode 5. Because of the wildcards, two keys that match a third need not match each other.
bool d1_key_match(const d1_mode_key_t& a, const d1_mode_key_t& b) {
  // An unset key matches nothing, not even another unset one, so table changes pass over channels
  // without a device.
  if (a.device == D1_DEV_NONE || b.device == D1_DEV_NONE) return false;
  if (a.device != b.device && a.device != D1_DEV_ANY && b.device != D1_DEV_ANY) return false;
  // The 3D mark is ignored, so windows set for a mode hold in 2D and 3D alike.
  if ((a.mode & 0x7fff) != (b.mode & 0x7fff)) return false;
  if (a.variant != b.variant && a.variant != 0 && b.variant != 0) return false;
  return a.extra == b.extra || a.extra == 0xFE || b.extra == 0xFE;
}

// The order of the four services is fixed by mw_single_entry: base + 2 and + 3 start and stop, + 4
// and + 5 set and get a parameter.
const mw_impl_ops_t mw_display_rec = {d1_init, {d1_start, d1_stop, d1_set_param, d1_get_param}, d1_command, d1_status};

int32_t mw_display_func(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  return mw_single_entry(mw_registry.display, 0xB7000000, "Display", cmd, a, b);
}

void mw_display_console_takes_output() {
  // What the application showed (the car recorder's OSD) leaves with the output it set up.
  if (!g_console_output) {
    QMP_gobj_hide_all();
    QMP_gobj_reset_layout();
  }
  g_console_output = true;
}
bool mw_display_console_holds_output() { return g_console_output; }
void mw_display_console_takes_screen() {
  // Must be set before the loop: give_format passes through shown_format, which turns video
  // formats into background ones only once this is true. A format that is already background goes
  // out unchanged.
  g_console_screen = true;
  // The application's preview goes with the rest of what it showed: the video layer shows the
  // background from now on.
  for (int ch = 0; ch < D1_CHANNELS; ch++)
    if (g.vout[ch].layers & D1_LAYER_VIDEO) give_format(ch, g.vout[ch].dsp_format);
}
bool mw_display_console_holds_screen() { return g_console_screen; }
