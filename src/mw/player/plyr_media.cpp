// What the pipes share of the media interface: a name's media kind, the fitting of a picture into a
// display window and the colour-space set-up.
#include <cstddef>
#include <utility>

#include "plyr.h"
#include "src/dsp/dsp_cmd_img.h"
#include "src/drivers/vout/vdev.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_display.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {
// Gives the pipes common helpers that work on the caller's data and keep no changing state here.
// Names are sorted into media kinds, and the lists of demuxer ids each pipe owns are filled and
// searched for the first format that accepts a name. Windows are fitted by comparing
// height-over-width ratios in 16.16 fixed point. plyr_take_decode and plyr_give_decode bracket a
// pipe's use of the decoder, and plyr_demux_image runs a whole open, process and close for one
// picture, reporting through the picture's record.
constexpr uint32_t RES_ENCODE = 0xB8008000;

struct kind_entry {
  const char* ext;
  int kind;
};
// Entries must be upper case because only the file's letters are folded. The first match wins,
// which matters for short extensions: "mp" fits MP4, MP3 and MPL, and counts as a movie.
const kind_entry KINDS[] = {{"MOV", PLYR_KIND_MOVIE}, {"MP4", PLYR_KIND_MOVIE},  {"AVI", PLYR_KIND_MOVIE},
                            {"TS", PLYR_KIND_MOVIE},  {"M2TS", PLYR_KIND_MOVIE}, {"MTS", PLYR_KIND_MOVIE},
                            {"JPG", PLYR_KIND_IMAGE}, {"AAC", PLYR_KIND_SOUND},  {"AC3", PLYR_KIND_SOUND},
                            {"PCM", PLYR_KIND_SOUND}, {"MP3", PLYR_KIND_SOUND},  {"WAV", PLYR_KIND_SOUND},
                            {"PLS", PLYR_KIND_PLIST}, {"MPL", PLYR_KIND_PLIST}};

// Equal when one is a prefix of the other, letters above 'Z' folded by 0x20.
bool ext_matches(const char16_t* ext, const char* entry) {
  for (size_t i = 0;; i++) {
    char16_t c = ext[i];
    if (!c || !entry[i]) return true;
    if (c > u'Z') c = static_cast<char16_t>(c - 0x20);
    if (c != static_cast<unsigned char>(entry[i])) return false;
  }
}

// Height over width in 16.16 by the aspect code, or from the sizes; inverted when rotated.
uint32_t ratio_of(uint8_t code, uint32_t w, uint32_t h, bool rotated) {
  // Fixed codes: 1 is 4:3 (3/4 is 0xC000), 2 is 16:9 (9/16 is 0x9000), 4 is square. Other codes
  // use the sizes: 1920 by 1080 gives (1080 << 16) / 1920 = 0x9000. A zero width counts as square,
  // which avoids dividing by zero.
  switch (code) {
    case 1: return rotated ? 0x15555 : 0xC000;
    case 2: return rotated ? 0x1C71C : 0x9000;
    case 4: return 0x10000;
    default:
      if (rotated) std::swap(w, h);
      return w ? static_cast<uint32_t>((uint64_t{h} << 16) / w) : 0x10000;
  }
}

// Drops the fraction, then goes to the nearest multiple of 16 with halves going up: 1080 becomes
// 1088, 1079 becomes 1072.
uint16_t round16(double v) { return static_cast<uint16_t>((static_cast<uint32_t>(v) + 8) / 16 * 16); }
// Rounds up to a multiple of m, which must not be 0: 853 with m 16 gives 864.
uint16_t up_to(uint32_t v, uint32_t m) { return static_cast<uint16_t>((v + m - 1) / m * m); }

// A negative value plus the field's bias, in the field's bits.
uint16_t word16(int32_t v, uint32_t bias, uint32_t bits) {
  // With bias 0x2000 and 13 bits, -1 becomes 0x1FFF. Bits above the field are cut off, so a value
  // too large wraps silently.
  return static_cast<uint16_t>(v < 0 ? v + static_cast<int32_t>(bias) : v) & static_cast<uint16_t>((1u << bits) - 1);
}

}   // namespace

int plyr_media_kind_by_ext(const char16_t* name) {
  if (!name) return PLYR_KIND_OTHER;
  // The last dot counts, so "a.b.mp4" is judged by "mp4".
  const char16_t* dot = nullptr;
  for (const char16_t* p = name; *p; p++)
    if (*p == u'.') dot = p;
  if (!dot) return PLYR_KIND_OTHER;
  for (const kind_entry& e : KINDS)
    if (ext_matches(dot + 1, e.ext)) return e.kind;
  return PLYR_KIND_OTHER;
}

// Answers 0 with a name in first, 1 when the first playlist call fails, 2 when no name came, and 3
// when the last call fails, even if a name was found. The buffer must hold FMT_URL_UNITS units,
// since its last one is always written with the terminator.
int plyr_plist_first_file(const char16_t* path, char16_t* first) {
  auto w = [](const void* x) { return reinterpret_cast<uintptr_t>(x); };
  first[0] = 0;
  if (mw_playlist_func(0xBD000027, w(path), 0) != 0) return 1;
  int32_t index = -1;
  const uintptr_t rec[3] = {w(first), FMT_URL_UNITS, w(&index)};
  bool named = mw_playlist_func(0xBD00001A, w(rec), 0) == 0 && first[0];
  first[FMT_URL_UNITS - 1] = 0;
  if (mw_playlist_func(0xBD000028, w(path), 1) != 0) return 3;
  return named ? 0 : 2;
}

int plyr_fit_window(plyr_fit_t* f, uint32_t rotation, bool disp_rotated, bool fill, uint32_t* scale,
                    uint32_t core_mhz) {
  bool pic_rotated = rotation == PLYR_ROTATE_90 || rotation == PLYR_ROTATE_270;
  // A quarter turn of either picture or display makes the output sizes round to multiples of 16.
  bool r = pic_rotated || disp_rotated;
  uint32_t d = ratio_of(f->disp_aspect, f->win_w, f->win_h, disp_rotated);
  // A zero aspect code on either side borrows the other side's ratio. The two are then equal and
  // the picture takes the whole window without bands.
  uint32_t p = f->pic_aspect ? ratio_of(f->pic_aspect, f->pic_w, f->pic_h, pic_rotated) : d;
  if (!f->disp_aspect) d = p;
  // 0x100 means no enlargement; only the cropping branch with the faster core changes it.
  uint32_t s = 0x100;
  f->out_x = f->out_y = 0;
  if (p == d) {
    f->out_w = r ? round16(f->win_w) : f->win_w;
    f->out_h = r ? round16(f->win_h) : f->win_h;
  } else if (d > p && fill && f->crop_flag == 0) {
    // Filling the height: the sides are cropped.
    if (core_mhz > 180) {
      f->out_w = f->win_w, f->out_h = f->win_h;
      // The output stays the window's size and the crop is left to the scale: a 16:9 picture in a
      // 4:3 window gives 0xC000 * 256 / 0x9000 = 341.
      s = static_cast<uint32_t>((uint64_t{d} * 256) / p);
    } else {
      // At 180 MHz or less the output itself grows wider than the window: 640 by 4/3 is 853,
      // rounded up to 864.
      double w = static_cast<double>(f->win_w) * d / p;
      f->out_w = r ? round16(w) : up_to(static_cast<uint32_t>(w), 16);
      f->out_h = r ? round16(f->win_h) : f->win_h;
    }
  } else if (d > p) {
    // Wider than the window: bands above and below.
    double h = static_cast<double>(f->win_h) * p / d;
    f->out_w = r ? round16(f->win_w) : f->win_w;
    f->out_h = r ? round16(h) : up_to(static_cast<uint32_t>(h), 2);
    // Taken from the rounded height so that the bands match: a 16:9 picture in a 640 by 480 window
    // at 4:3 is 360 high, leaving 60 above and below.
    f->out_y = static_cast<uint16_t>((f->win_h - f->out_h) / 2);
  } else {
    // Taller: bands at the sides.
    double w = static_cast<double>(f->win_w) * d / p;
    f->out_h = r ? round16(f->win_h) : f->win_h;
    f->out_w = r ? round16(w) : up_to(static_cast<uint32_t>(w), 4);
    // A 4:3 picture in a 1920 by 1080 window at 16:9 is 1440 wide, so it starts at 240.
    f->out_x = static_cast<uint16_t>((f->win_w - f->out_w) / 2);
  }
  if (scale) *scale = s;
  return 0;
}

void plyr_csc_words(const int32_t v[12], uint8_t out[24]) {
  for (int i = 0; i < 12; i++) {
    uint16_t w = i < 9 ? word16(v[i], 0x2000, 13) : i == 9 ? word16(v[i], 0x800, 12) : word16(v[i], 0x200, 10);
    // Each word is stored low byte first, whatever the byte order of the processor.
    out[2 * i] = static_cast<uint8_t>(w);
    out[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
}

int plyr_set_csc(const int32_t v[12]) {
  uint8_t words[24];
  plyr_csc_words(v, words);
  return dsp_cmd_rgb_to_yuv_setup(words);
}

// Zero entries are skipped as free places of the list. An ACCEPT_URL answer of 0 means the format
// takes the name; a format that refuses has its handle reset before the next try, while the one
// found is handed over as it is.
int plyr_find_format_by_id(const char16_t* name, int count, const int32_t* ids, const mw_format_ops_t** found) {
  *found = nullptr;
  for (int i = 0; ids && i < count; i++) {
    if (!ids[i]) continue;
    const mw_format_ops_t* f = nullptr;
    if (mw_format_func(MW_FMT_GET_IMPL, static_cast<uintptr_t>(ids[i]), reinterpret_cast<uintptr_t>(&f)) != 0 || !f)
      continue;
    if (f->func && f->func(MW_FMT_ACCEPT_URL, reinterpret_cast<uintptr_t>(name)) == 0) {
      *found = f;
      return 1;
    }
    mw_format_func(MW_FMT_RESET_HANDLE, reinterpret_cast<uintptr_t>(&f), 0);
  }
  return 0;
}

// The same search over ready records, so there is no handle to fetch or reset; null entries are
// passed over.
int plyr_find_format(const char16_t* name, int count, const mw_format_ops_t* const* recs,
                     const mw_format_ops_t** found) {
  *found = nullptr;
  for (int i = 0; recs && i < count; i++) {
    const mw_format_ops_t* f = recs[i];
    if (f && f->func && f->func(MW_FMT_ACCEPT_URL, reinterpret_cast<uintptr_t>(name)) == 0) {
      *found = f;
      return 1;
    }
  }
  return 0;
}

// Zero marks a free place, so 0 cannot serve as an id. An id already in the list is added again; a
// full list answers 0.
int plyr_add_format(int32_t* list, int count, int32_t id) {
  for (int i = 0; i < count; i++)
    if (list[i] == 0) {
      list[i] = id;
      return 1;
    }
  return 0;
}

// The argument points to two words, the name and the place for the format found. Null is answered
// like a name no format takes.
int plyr_probe_format(uintptr_t arg, int count, const int32_t* list) {
  auto* w = reinterpret_cast<const uintptr_t*>(arg);
  if (!w) return 0;
  return plyr_find_format_by_id(reinterpret_cast<const char16_t*>(w[0]), count, list,
                                reinterpret_cast<const mw_format_ops_t**>(w[1]));
}

int32_t plyr_format_cmd(mw_cmd_t cmd, uintptr_t arg, int count, int32_t* list) {
  if (cmd == 0xC0000219) return plyr_add_format(list, count, static_cast<int32_t>(arg));
  return plyr_probe_format(arg, count, list);
}

// The event bit serves as a lock: waiting for it takes it and setting it gives it back. It must
// therefore have been set once beforehand, as the thumbnail pipe does in its init.
int32_t plyr_locked_read(FLGPTN bit, const int32_t* v) {
  plyr_wait_event(bit);
  int32_t s = *v;
  plyr_set_event(bit);
  return s;
}

void plyr_locked_write(FLGPTN bit, int32_t* v, int32_t value) {
  plyr_wait_event(bit);
  *v = value;
  plyr_set_event(bit);
}

// Cross-multiplying avoids rounding: 1920:1080 gives 1920 * 9 = 1080 * 16 = 17280, code 2. The
// codes are those ratio_of knows, and 0xFF makes it fall back to the sizes.
uint8_t plyr_movie_aspect_code(const mw_movie_info_t* r) {
  if (r->aspect_x && r->aspect_y) {
    if (r->aspect_x * 3 == r->aspect_y * 4) return 1;
    if (r->aspect_x * 9 == r->aspect_y * 16) return 2;
  }
  return 0xFF;
}

void plyr_take_decode(uint32_t resource) {
  // A refusal is only printed; the remaining steps run all the same.
  if (mw_resource_func(0xB8000005, resource, 0) < 0) printk("PLYR_STMGR: Resource not available!");
  if (plyr_channel_on(0)) {
    const uint32_t restart[2] = {1, 0};
    mw_display_func(0xB7000022, 0, reinterpret_cast<uintptr_t>(restart));
  }
  mw_resource_func(0xB8000005, RES_ENCODE, static_cast<uintptr_t>(-1));
  mw_resource_func(0xB8000007, 1, 0);
  mw_resource_func(0xB8000006, RES_ENCODE, 0);
  mw_monitor_func(0xB1000008, 0, 0);
  QMP_system_cmd(0xB0000021, 0, 0);
  for (int ch = 0; ch < 2; ch++)
    if (plyr_channel_on(ch)) mw_display_func(0xB7000020, static_cast<uintptr_t>(ch), 0);
  plyr_dec_claim();
}

// Returns nothing, so the outcome is left in the record's error field. The four messages are for
// no format, failed open, failed process and failed close, in that order.
void plyr_demux_image(const char16_t* name, int count, const int32_t* formats, const mw_stream_ops_t* stream,
                      uint32_t op, const char* const msgs[4]) {
  mw_image_info_t* r = nullptr;
  mw_format_func(MW_FMT_CACHE_IMAGE, reinterpret_cast<uintptr_t>(&r), reinterpret_cast<uintptr_t>(name));
  if (!r) return;
  const mw_format_ops_t* f = nullptr;
  if (plyr_find_format_by_id(name, count, formats, &f) != 1 || !f) {
    printk("%s", msgs[0]);
    r->error = 1;
    return;
  }
  mw_stream_ctx_t* src = mw_stream_get_context();
  if (!src) {
    r->error = 1;
    return;
  }
  r->media_type = MW_MEDIA_IMAGE;
  mw_wstr_ncpy(r->url, name, FMT_URL_UNITS - 1);
  r->p_source = {stream ? stream : &mw_stream_fio, &src};
  mw_format_ctx_t ctx{MW_MEDIA_IMAGE, r, nullptr};
  if (f->open(&ctx) != 0) {
    printk("%s", msgs[1]);
    // Close is called even after a failed open; its own result is ignored, as the error is already
    // set.
    f->close(&ctx);
    r->error = 1;
  } else {
    if (f->process(&ctx, op, 0, 0) < 0) {
      printk("%s", msgs[2]);
      r->error = 1;
    }
    if (f->close(&ctx) < 0) {
      printk("%s", msgs[3]);
      r->error = 1;
    }
  }
  // The source reference holds the address of the local src, so it must be cleared before this
  // method returns and the context is released.
  r->p_source = fmt_stream_ref{};
  mw_stream_rel_context(src);
}

void plyr_give_decode(uint32_t resource) {
  plyr_dec_release();
  mw_resource_func(0xB8000006, resource, 0);
}

// A negative answer counts as off, just like 0.
bool plyr_channel_on(int ch) { return mw_display_func(0xB7000008, static_cast<uintptr_t>(ch), 1) > 0; }

d1_vout_t plyr_channel_info(int ch) {
  d1_vout_t v{};
  mw_display_func(0xB700001D, static_cast<uintptr_t>(ch), reinterpret_cast<uintptr_t>(&v));
  return v;
}

bool plyr_on_hdmi() { return plyr_channel_info(0).key.device == D1_DEV_HDMI; }

// True only when the HDMI audio was programmed anew; programmed remembers the last rate, so an
// unchanged one costs no call.
bool plyr_hdmi_audio(uint32_t* programmed, uint32_t rate, uint32_t channel_mode) {
  if (!plyr_on_hdmi()) {
    *programmed = 48000;
    return false;
  }
  if (*programmed == rate) return false;
  hdmi_set_audio(0, channel_mode, rate);
  *programmed = rate;
  return true;
}

// Each result starts at 1, the upper bit of its pair takes one away and the lower adds one, and
// both together cancel out. For b = 0x21, valign is 0 and halign is 2.
void plyr_align_of(uint32_t b, uint8_t* valign, uint8_t* halign) {
  *valign = static_cast<uint8_t>(1 - (b >> 5 & 1) + (b >> 4 & 1));
  *halign = static_cast<uint8_t>(1 - (b >> 1 & 1) + (b & 1));
}
