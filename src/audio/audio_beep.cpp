// Beeps, sound clips and the output post-processing: the clips of the ROM file system played alone
// through a ring of 16 beep buffers, mixed into running playback (effect slot 15) or once at boot as a
// chain over the whole expanded clip; the output gain and time-stretch (slot 0) and the two-input mixer
// (slot 1).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio_play.h"
#include "io.h"
#include "src/drivers/audio/audio_hw.h"
#include "src/storage/romfs.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

// enabled and applied hold one bit per slot. aout_effect_switch compares them to find slots whose
// set-up has yet to run, and aout_effects_process goes by enabled alone.
aout_effects aout_fx;
// Words per beep buffer at the last allocation; load compares it with the wanted size to decide
// whether the memory can be kept.
uint32_t beep_dma_words;

namespace {

constexpr int FAMILIES = 3, SOUNDS = 256;
constexpr uint32_t I2S_TX_DATA = 0x6000a0c0u;
// The stop form goes on the descriptor that ends a chain; the others carry the plain form and run
// on to their next pointer.
constexpr uint32_t TX_CONTROL = 0x720007u, TX_CONTROL_STOP = 0x1720007u;
constexpr uint32_t NO_CLIP = 0xffffffffu;
constexpr int PREFILL = 8;

struct clip_entry {
  char name[40];
  uint8_t ratio;
  uint8_t channels;
};
// Sound n at 12 kHz, n + 6 its quiet copy, n + 32 at 11.025 kHz, n + 64 at 8 kHz.
const char* const SOUND_NAMES[6] = {"poweron", "poweroff", "optone", "shutter", "error", "short_shutter"};

// rate_code is how often a sample is repeated to reach the family's top rate: 4 for a 12 kHz sound
// in the 48 kHz family. ratio only sizes the buffers of a sound played alone.
struct beep_table_entry {
  uint8_t ratio;
  uint8_t channels;
  uint8_t mode;
  uint8_t rate_code;
  uint8_t registered;
  uint32_t size;
  uint8_t* buf;
};

struct beep_state_t {
  clip_entry table[SOUNDS];   // the first family's names; the other families hold none
  beep_table_entry entry[FAMILIES][SOUNDS];
  uint8_t* clip;
  uint32_t clip_cap;
  const uint8_t* src;   // the clip being played: the clip buffer, or a sound registered in memory
  int sound = -1, last_loaded = -1;
  uint8_t ended;
  // Counted in sample frames, as clip_samples is, so a stereo pair advances it by one.
  uint32_t pos;
  uint32_t clip_samples;
  uint32_t per_buffer;
  uint32_t to_play;
  uint32_t needed;
  uint32_t ring_index;
  uint8_t option = 8;
  uint8_t family;
  uint8_t stop_req;
  uint8_t standalone;
  uint8_t decimate;
  uint8_t ratio = 1;
  uint8_t up_flag;
  uint8_t channel_byte = 2;
  uint32_t* bufs[16];
  dma_desc* desc;
  uint32_t* status;
  uint8_t* boot_buf[2];
  void* boot_raw[2];
  int boot_pool[2];
} g_beep;

// Eighths of full scale in Q15, indexed by the option from 0 to 8. The last would be 32768, which
// an int16_t can't hold, hence 32767.
constexpr int16_t BEEP_GAIN[9] = {0, 4096, 8192, 12288, 16384, 20480, 24576, 28672, 32767};
constexpr int16_t MIX_GAINS[8][2] = {{30720, 2048},  {24576, 6144}, {20480, 10240}, {16384, 16384},
                                     {12288, 18432}, {8192, 22528}, {4096, 26624},  {2048, 30720}};

int16_t lo(uint32_t w) { return static_cast<int16_t>(w & 0xffff); }
int16_t hi(uint32_t w) { return static_cast<int16_t>(w >> 16); }
// Left goes in the low half. The casts through uint16_t stop the sign bits of a negative left
// value from spilling into the right half.
uint32_t pack(int32_t l, int32_t r) { return static_cast<uint16_t>(l) | uint32_t{static_cast<uint16_t>(r)} << 16; }
int32_t sat16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); }
int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

void build_table() {
  beep_state_t& b = g_beep;
  memset(b.table, 0, sizeof b.table);
  const char* const RATE[3] = {"_12k", "_11k", "_8k"};
  const int OFFSET[3] = {0, 32, 64};
  // For "shutter", s = 3, this fills entries 3, 35 and 67 with the three rates and entry 9 with
  // the quiet copy.
  for (int s = 0; s < 6; s++) {
    for (int r = 0; r < 3; r++) {
      clip_entry& e = b.table[s + OFFSET[r]];
      snprintf(e.name, sizeof e.name, "%s%s.pcm", SOUND_NAMES[s], RATE[r]);
      e.ratio = 4;
      e.channels = 1;
    }
    clip_entry& q = b.table[s + 6];
    snprintf(q.name, sizeof q.name, "%s_12k_low.pcm", SOUND_NAMES[s]);
    q.ratio = 4;
    q.channels = 1;
  }
}

// One chunk of beep into a buffer of n words; the words produced.
uint32_t expand(uint32_t* out, uint32_t n) {
  // Continues from b.pos, so successive calls walk through the clip. Once the clip is used up, or
  // when there is none, the whole buffer becomes silence, ended is set and 0 is returned.
  beep_state_t& b = g_beep;
  int32_t g = BEEP_GAIN[b.option <= 8 ? b.option : 8];
  const int16_t* clip = reinterpret_cast<const int16_t*>(b.src);
  uint32_t produced = 0;
  uint32_t r = b.ratio ? b.ratio : 1;
  const beep_table_entry& e = b.entry[b.family][b.sound & 0xff];
  bool stereo = e.channels == 2;
  if (!clip || b.pos >= b.clip_samples) {
    memset(out, 0, n * 4);
    b.ended = 1;
    return 0;
  }
  if (!b.decimate) {
    while (produced < n && b.pos < b.clip_samples) {
      uint32_t w;
      if (stereo) {
        int32_t l = (clip[2 * b.pos] * g) >> 15, rr = (clip[2 * b.pos + 1] * g) >> 15;
        w = pack(rr, l);   // the first value of a pair in the high half
      } else {
        // The gain is Q15: a sample of 1000 at option 4 (16384) becomes 500.
        int32_t v = (clip[b.pos] * g) >> 15;
        w = pack(v, v);
      }
      // Raises the rate by repetition: with r = 4 one 12 kHz sample fills four words at 48 kHz. A
      // buffer length that is a multiple of r keeps the repeats of a sample together.
      for (uint32_t k = 0; k < r && produced < n; k++) out[produced++] = w;
      b.pos++;
    }
  } else {
    uint32_t step = r >= 2 && r <= 4 ? r : 1;
    while (produced < n && b.pos < b.clip_samples) {
      int32_t v = (clip[stereo ? 2 * b.pos : b.pos] * g) >> 15;
      out[produced++] = pack(v, v);
      b.pos += step;
    }
  }
  // The tail is zeroed so that words from an earlier fill don't sound after the clip's end.
  for (uint32_t i = produced; i < n; i++) out[i] = 0;
  // Set in the same call that uses up the clip, which lets the callers mark this very buffer as
  // the last one.
  if (b.pos >= b.clip_samples) b.ended = 1;
  return produced;
}

// Bytes of a sound's clip from 'offset' on: a sound registered in memory is read there, the others from
// their file on z:. The bytes read, or -1.
int read_clip(uint8_t sound, const beep_table_entry& e, uint8_t* to, uint32_t bytes, uint32_t offset) {
  if (e.registered && e.buf && e.size != NO_CLIP) {
    // Besides reporting the end, this keeps the unsigned subtraction below from wrapping.
    if (offset >= e.size) return 0;
    uint32_t n = std::min(bytes, e.size - offset);
    memcpy(to, e.buf + offset, n);
    return static_cast<int>(n);
  }
  return romfs_read_file(g_beep.table[sound].name, to, bytes, offset);
}

// Selects the clip's source, rewinds the play position and provides the buffers for
// aout_beep_start. b.family and b.ratio must be set before, since the table lookup and the buffer
// count use them. Returns -1 when the sound has no clip or no buffer memory is to be had.
int load(uint8_t sound, uint8_t option, bool standalone) {
  beep_state_t& b = g_beep;
  b.option = option <= 8 ? option : 8;
  beep_table_entry& e = b.entry[b.family][sound];
  uint32_t bytes = 0;
  if (e.registered && e.buf && e.size != NO_CLIP) {
    b.src = e.buf;
    bytes = e.size;
  } else {
    // A sound without a clip is refused rather than played from a cleared buffer.
    if (e.size == NO_CLIP || e.size == 0 || !b.clip) {
      printk("Beep Type = %d : ROM FS Read Fail", sound);
      return -1;
    }
    // The clip buffer is shared by the sounds read from files, so each load replaces its contents,
    // and the length is capped at its capacity.
    bytes = std::min(e.size, b.clip_cap);
    int got = romfs_read_file(b.table[sound].name, b.clip, bytes, 0);
    if (got != static_cast<int>(bytes)) {
      memset(b.clip, 0, b.clip_cap);
      printk("Beep Type = %d : ROM FS Read Fail", sound);
    }
    b.src = b.clip;
  }
  cache_clean_range(b.src, bytes);
  // Alone, a sound of ratio 4 gets buffers of 2048 words; mixed, the buffer has to match the
  // output's frame.
  b.per_buffer = standalone ? uint32_t{e.ratio} * 512 : aout.frame_samples;
  uint32_t samples = (bytes / 2) & ~1u;
  b.clip_samples = samples / (e.channels ? e.channels : 1);
  // Rounded up, so a partly filled last buffer counts: 12000 samples at ratio 4 are 48000 words,
  // which take 24 buffers of 2048.
  b.needed = b.per_buffer ? (uint32_t{b.ratio} * b.clip_samples + b.per_buffer - 1) / b.per_buffer : 0;
  b.to_play = b.needed;
  b.pos = 0;
  b.ring_index = 0;
  b.ended = 0;
  b.sound = sound;
  b.standalone = standalone ? 1 : 0;
  uint32_t words = standalone ? b.per_buffer : aout.frame_samples;
  // Memory is kept only when the same sound is mixed again at the same frame size. The release
  // must come first, because the allocation refuses while beep_flow_ready is set.
  if (sound != b.last_loaded || !audio_ctrl.beep_flow_ready || words != beep_dma_words || standalone) {
    audio_beep_flow_mem_release();
    beep_dma_words = words;
    // Alone, 16 buffers are needed, for 2048 words (8192 + 40) * 16 = 131712 bytes; mixed, one is
    // enough. The extra bytes leave room for the alignment below.
    audio_beep_flow_mem_alloc(standalone ? (4 * words + 40) * 16 : 4 * words + 56);
  }
  b.last_loaded = sound;
  uint8_t* base = audio_ctrl.beep_buf;
  if (!base) return -1;
  // Moves up to the next multiple of 8, by 1 to 8 bytes: an address ending in 0x10 becomes 0x18.
  base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) & ~uintptr_t{7}) + 8);
  // In mixed mode the 16 pointers name one buffer, the one aout_beep_mix uses as bufs[0].
  for (int i = 0; i < 16; i++)
    b.bufs[i] = standalone ? reinterpret_cast<uint32_t*>(base + i * words * 4) : reinterpret_cast<uint32_t*>(base);
  return 0;
}

void fill_beep_buffer(int i) {
  beep_state_t& b = g_beep;
  // The cache is cleaned after the fill so that the DMA reads the new samples from memory. The
  // attribute is rewritten on every fill, so a caller must put its stop mark on after this call or
  // lose it.
  expand(b.bufs[i], b.per_buffer);
  cache_clean_range(b.bufs[i], b.per_buffer * 4);
  b.desc[i].length = b.per_buffer * 4;
  b.desc[i].attr = TX_CONTROL;
}

}   // namespace

// ---- Start-up ----

void audio_beep_table_reset() {
  for (auto& fam : g_beep.entry)
    for (beep_table_entry& e : fam) e = beep_table_entry{4, 1, 1, 4, 0, 4, nullptr};
}

// Resets the table first, which drops earlier registrations, so audio_beep_register has to come
// after it. It then sizes one clip buffer for the largest file found and ends by setting the beep
// flag, as no beep is sounding.
void audio_beep_init() {
  beep_state_t& b = g_beep;
  audio_beep_table_reset();
  build_table();
  b.channel_byte = 2;
  b.family = audio_cfg.rate_family < FAMILIES ? audio_cfg.rate_family : 0;
  uint32_t largest = 0;
  for (int f = 0; f < FAMILIES; f++)
    for (int s = 0; s < SOUNDS; s++) {
      beep_table_entry& e = b.entry[f][s];
      const clip_entry& c = b.table[s];
      // Files are looked up for family 0 only; entries of the other families stay at NO_CLIP until
      // a sound is registered.
      if (f == 0 && c.name[0] && romfs_file_exists(c.name)) {
        e.size = static_cast<uint32_t>(romfs_get_file_size(c.name));
        e.ratio = c.ratio;
        e.rate_code = c.ratio;
        e.channels = c.channels;
        largest = std::max(largest, e.size);
      } else {
        e.size = NO_CLIP;
      }
    }
  VP p = nullptr;
  if (largest && pget_mpl(MEM_POOL_CACHED, largest, &p) == E_OK && p) {
    b.clip = static_cast<uint8_t*>(p);
    b.clip_cap = largest;
    // Every entry points at the shared buffer, so a non-null buf doesn't mean a sound of its own;
    // the registered flag tells the two apart.
    for (auto& fam : b.entry)
      for (beep_table_entry& e : fam) e.buf = b.clip;
  } else {
    // Also reached when no clip file exists. With no clip buffer, load refuses the sounds that
    // come from files.
    audio_ctrl.err_mem |= 0x1000000;
    printk("alloc Beep Src Buf error");
  }
  b.stop_req = 0;
  aout.beep_busy = 0;
  aout.beep_pending = 0;
  audio_beep_flag_set();
}

void audio_beep_load_sounds() { audio_beep_init(); }
void audio_beep_set_param(uint8_t p) {
  ID m = audio_tasks[ATASK_OUT].mutex;
  // The lock is skipped while the id isn't positive, as such an id names no mutex.
  if (m > 0) loc_mtx(m);
  aout.beep_param = p;
  if (m > 0) unl_mtx(m);
}

void audio_beep_register(uint8_t id, uint32_t address, uint32_t rate, uint32_t size, uint8_t mode) {
  // The rate picks both the family and the code: 22050 goes to family 1 with code 2, because two
  // repeats give 44100. A rate outside these lists lands in family 0 and keeps the entry's earlier
  // code.
  int fam = (rate == 44100 || rate == 22050 || rate == 11025)  ? 1
            : (rate == 32000 || rate == 16000 || rate == 8000) ? 2
                                                               : 0;
  beep_table_entry& e = g_beep.entry[fam][id];
  e.buf = static_cast<uint8_t*>(dram_ptr(address));
  e.size = size;
  e.mode = mode;
  if (rate == 8000 || rate == 11025 || rate == 12000) e.rate_code = 4;
  if (rate == 16000 || rate == 22050 || rate == 24000) e.rate_code = 2;
  if (rate == 32000 || rate == 44100 || rate == 48000) e.rate_code = 1;
  e.registered = 1;
}

// Sets the ratio for the codec's current rate and has to run before load, which counts buffers
// with it. A 12 kHz sound (code 4) on a 24 kHz codec gives ratio 2; a 48 kHz sound (code 1) on a
// 12 kHz codec gives ratio 4 with up_flag set, as its rate is above the codec's. A codec rate in
// none of the groups leaves both values unchanged.
int audio_beep_select_ratio(uint8_t id) {
  beep_state_t& b = g_beep;
  uint8_t code = b.entry[b.family][id].rate_code;
  uint32_t rate = audio_codec_rate();
  bool low = rate == 8000 || rate == 11025 || rate == 12000;
  bool mid = rate == 16000 || rate == 22050 || rate == 24000;
  bool high = rate == 32000 || rate == 44100 || rate == 48000;
  if (low || mid) {
    if (code == 1) {
      b.up_flag = 1, b.ratio = low ? 4 : 2;
    } else if (code == 2) {
      b.up_flag = low ? 1 : 0, b.ratio = low ? 2 : 1;
    } else if (code == 4) {
      b.up_flag = 0, b.ratio = low ? 1 : 2;
    } else {
      b.up_flag = 0, b.ratio = 1;
      printk("WARNING: wrong beep sound ratio for this sampling freq: %d", rate);
    }
  } else if (high) {
    b.up_flag = 0;
    // At a top rate the code is itself the repeat count: 4 * 12 kHz = 48 kHz.
    b.ratio = code;
  }
  return 0;
}

void audio_beep_set_repeat(uint8_t on) { aout.repeat = on; }
// Only leaves a request; aout_beep_next_buffer or aout_beep_mix acts on it at the next buffer or
// frame.
void audio_beep_request_stop() { g_beep.stop_req = 1; }

// ---- Flow memory ----

void audio_beep_flow_mem_alloc(uint32_t bytes) {
  // A second allocation would overwrite beep_buf and lose the block it points to.
  if (audio_ctrl.beep_flow_ready) {
    printk("audio beep flow mem had been allocated");
    return;
  }
  audio_ctrl.beep_buf = static_cast<uint8_t*>(audio_heap_get(bytes));
  if (!audio_ctrl.beep_buf) audio_ctrl.err_mem |= 0x1000000;
  audio_ctrl.beep_flow_ready = 1;
}
void audio_beep_flow_mem_release() {
  if (!audio_ctrl.beep_flow_ready) {
    printk("audio beep flow mem had been released");
    return;
  }
  audio_heap_rel(audio_ctrl.beep_buf);
  audio_ctrl.beep_buf = nullptr;
  audio_ctrl.beep_flow_ready = 0;
}

// ---- The output task's side ----

int aout_beep_start(uint8_t sound, uint8_t option, bool standalone) {
  // Mixed, it only loads the sound and switches slot 15 on, and aout_effects_process does the
  // rest. Alone, it builds the descriptor ring, fills the first buffers and starts the DMA and the
  // transmitter.
  beep_state_t& b = g_beep;
  if (load(sound, option, standalone) != 0) return -1;
  aout.beep_busy = 1;
  if (!standalone) {
    // Both masks get the bit, so aout_effect_switch sees no pending change for this slot.
    aout_fx.enabled |= 1u << 15;
    aout_fx.applied |= 1u << 15;
    return 0;
  }
  b.desc = reinterpret_cast<dma_desc*>(audio_ctrl.dma_area5);
  // The report words lie directly behind the 16 descriptors in the same area.
  b.status = reinterpret_cast<uint32_t*>(audio_ctrl.dma_area5 + 16 * sizeof(dma_desc));
  if (!b.desc) return -1;
  for (int i = 0; i < 16; i++) {
    b.desc[i].src = dram_phys(b.bufs[i]);
    b.desc[i].dst = I2S_TX_DATA;
    // The modulo closes the ring: descriptor 15 leads back to 0.
    b.desc[i].next = dram_phys(&b.desc[(i + 1) % 16]);
    b.desc[i].report = dram_phys(&b.status[i]);
    b.desc[i].length = b.per_buffer * 4;
    b.desc[i].attr = TX_CONTROL;
    b.status[i] = 0;
  }
  for (b.ring_index = 0; b.ring_index < PREFILL; b.ring_index++) {
    fill_beep_buffer(static_cast<int>(b.ring_index));
    // A clip shorter than the prefill ends here: if it takes five buffers, number 4 gets the stop
    // mark. When repeating, the clip starts again in the next buffer, after the zeros that pad
    // this one.
    if (b.ended) {
      if (!aout.repeat) {
        b.desc[b.ring_index].attr = TX_CONTROL_STOP;
        b.ring_index++;
        break;
      }
      b.pos = 0;
      b.ended = 0;
    }
  }
  b.ring_index &= 15;
  audio_ctrl.out_enabled = 1;
  audio_clk_dma_on(APOLL_DEC);
  audio_out_dma_start(b.desc, 2, 16, nullptr, 0);
  if (!aout.tx_on) {
    i2s_tx_enable();
    aout.tx_on = 1;
  }
  return 0;
}

// Refills one ring slot per call. After the buffer with the stop mark, ended stays set and further
// calls do nothing.
void aout_beep_next_buffer() {
  beep_state_t& b = g_beep;
  if (b.ended || !b.desc) return;
  int i = static_cast<int>(b.ring_index);
  fill_beep_buffer(i);
  // On a request the buffer just filled still plays and becomes the last. This is tested before
  // repeat, so a looping beep can be stopped too.
  if (b.stop_req) {
    b.ended = 1;
    b.desc[i].attr = TX_CONTROL_STOP;
  } else if (b.ended) {
    if (aout.repeat) {
      b.pos = 0;
      b.ended = 0;
    } else {
      b.desc[i].attr = TX_CONTROL_STOP;
    }
  }
  b.ring_index = (b.ring_index + 1) & 15;
}

void aout_beep_end() {
  audio_clk_dma_off(APOLL_DEC);
  if (aout.tx_on) {
    // Polls up to 100 times for status bit 0 before cutting the transmitter, and cuts it
    // regardless after that.
    for (int i = 0; i < 100; i++) {
      uint32_t st = 0;
      i2s_get_status(&st);
      if (st & 1) break;
      dly_tsk(1);
    }
    i2s_tx_disable();
    aout.tx_on = 0;
  }
  aout.beep_busy = 0;
  aout.beep_pending = 0;
  g_beep.stop_req = 0;
  // Set last, so a task woken by the flag finds the busy and pending marks already cleared.
  audio_beep_flag_set();
}

void aout_beep_mix(uint32_t* frame, uint32_t samples) {
  beep_state_t& b = g_beep;
  if (b.stop_req) b.ended = 1;
  if (!b.ended && b.bufs[0]) {
    uint32_t* beep = b.bufs[0];
    expand(beep, samples);
    int32_t g = BEEP_GAIN[b.option <= 8 ? b.option : 8];
    for (uint32_t i = 0; i < samples; i++) {
      // The Q15 products are doubled to Q31, limited to 32 bits and cut to their upper half. Two
      // samples of 20000 at full gain sum to about 2.62e9, beyond the 32-bit maximum, and give
      // 32767 rather than wrapping.
      int32_t l = sat32((int64_t{lo(frame[i])} * 0x7fff + int64_t{lo(beep[i])} * g) * 2) >> 16;
      int32_t r = sat32((int64_t{hi(frame[i])} * 0x7fff + int64_t{hi(beep[i])} * g) * 2) >> 16;
      frame[i] = pack(l, r);
    }
    if (b.to_play) b.to_play--;
  }
  // As expand sets ended with the last chunk, that chunk is mixed first and slot 15 is switched
  // off in the same call.
  if (b.ended) {
    aout.beep_busy = 0;
    aout.beep_pending = 0;
    aout_fx.enabled &= static_cast<uint16_t>(~(1u << 15));
    aout_fx.applied &= static_cast<uint16_t>(~(1u << 15));
    audio_beep_flag_set();
  }
}

// ---- Boot beep ----

int aout_boot_beep(uint8_t sound) {
  beep_state_t& b = g_beep;
  const beep_table_entry& e = b.entry[b.family][sound];
  uint32_t size = e.size == NO_CLIP ? 0 : e.size;
  if (b.decimate || size == 0) return -1;
  uint32_t r = b.ratio ? b.ratio : 1;
  // Output words are stereo, so a mono clip doubles on top of the repeats: 24000 bytes at ratio 4
  // become 192000.
  uint32_t expanded = e.channels == 2 ? size * r : size * r * 2;
  T_RMPL info{};
  if (ref_mpl(audio_heap_ids.cached_heap, &info) != E_OK) {
    printk("There is error in audio cache heap !");
    return -1;
  }
  uint32_t first_bytes = expanded + 40;
  uint32_t second_bytes = 0;
  // When the largest free block is too small, the clip is split over two pools. For 192000 bytes
  // and a free block of 100032, the first buffer takes 100000 bytes and the second 92040 + 40 =
  // 92080.
  if (info.fblksz < 32 || info.fblksz - 32 < expanded + 40) {
    uint32_t f = info.fblksz > 32 ? static_cast<uint32_t>(info.fblksz - 32) : 0;
    second_bytes = (expanded + 40 - f) + 40;
    VP p = nullptr;
    if (pget_mpl(MEM_POOL_CACHED, second_bytes, &p) != E_OK || !p) {
      printk("alloc beep 2nd buffer for DMA transfer error");
      printk("Beep sound pattern is too large !");
      return -1;
    }
    // The unaligned pointer and its pool are kept, because aout_boot_beep_end has to return
    // exactly what was allocated.
    b.boot_raw[1] = p;
    b.boot_pool[1] = MEM_POOL_CACHED;
    first_bytes = f;
  }
  VP p = nullptr;
  if (pget_mpl(audio_heap_ids.cached_heap, first_bytes, &p) != E_OK || !p) {
    printk("alloc beep buffer for DMA transfer error");
    if (b.boot_raw[1]) rel_mpl(MEM_POOL_CACHED, b.boot_raw[1]), b.boot_raw[1] = nullptr;
    return -1;
  }
  b.boot_raw[0] = p;
  b.boot_pool[0] = audio_heap_ids.cached_heap;
  uint8_t* buf[2] = {};
  uint32_t cap[2] = {};
  for (int i = 0; i < 2; i++) {
    if (!b.boot_raw[i]) continue;
    buf[i] = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(b.boot_raw[i]) & ~uintptr_t{7}) + 8);
    // The alignment uses up to 8 bytes, so 16 are taken off. In the split example above, the first
    // buffer then holds 99984 bytes of the expanded clip and the second the other 92016.
    cap[i] = (i == 0 ? first_bytes : second_bytes) - 16;
  }
  uint32_t in_first = second_bytes ? std::min(expanded, cap[0]) : expanded;
  // The expanded clip spans the two buffers; each byte of it has one place.
  auto at = [&](uint32_t off) -> uint8_t* { return off < in_first ? buf[0] + off : buf[1] + (off - in_first); };
  // The raw clip is read to the start of the expanded area and runs on into the second buffer
  // where it doesn't fit the first.
  uint32_t part = std::min(size, in_first);
  if (read_clip(sound, e, buf[0], part, 0) != static_cast<int>(part)) printk("Boot up Beep: ROM FS Read Fail");
  if (part < size && buf[1]) {
    uint32_t rest = size - part;
    if (read_clip(sound, e, buf[1], rest, part) != static_cast<int>(rest)) printk("Boot up Beep: ROM FS Read Fail");
  }
  // Expand in place from the end towards the start, so no sample is overwritten before it is read.
  uint32_t unit = e.channels == 2 ? 4 : 2;
  uint32_t count = size / unit;
  for (uint32_t k = count; k-- > 0;) {
    uint8_t s[4];
    // The sample is copied out before any write, since at k = 0 its output covers its own source
    // bytes.
    for (uint32_t j = 0; j < unit; j++) s[j] = *at(k * unit + j);
    // Multiplying by 0x10001 puts a mono sample in both halves: 0x1234 becomes 0x12341234.
    uint32_t w = unit == 2 ? (uint32_t{s[0]} | uint32_t{s[1]} << 8) * 0x10001u
                           : uint32_t{s[0]} | uint32_t{s[1]} << 8 | uint32_t{s[2]} << 16 | uint32_t{s[3]} << 24;
    for (uint32_t rep = 0; rep < r; rep++) {
      // With r = 4, mono sample 10 is read from byte 20 and written to bytes 160 to 175.
      uint32_t off = (k * r + rep) * 4;
      for (int j = 0; j < 4; j++) *at(off + j) = static_cast<uint8_t>(w >> (8 * j));
    }
  }
  cache_clean_range(buf[0], in_first);
  if (buf[1]) cache_clean_range(buf[1], expanded - in_first);
  b.desc = reinterpret_cast<dma_desc*>(audio_ctrl.dma_area5);
  b.status = reinterpret_cast<uint32_t*>(audio_ctrl.dma_area5 + 16 * sizeof(dma_desc));
  dma_desc* d = b.desc;
  d[0] = dma_desc{dram_phys(buf[0]), I2S_TX_DATA, dram_phys(&d[0]), dram_phys(&b.status[0]), in_first, TX_CONTROL_STOP};
  // With a second buffer the stop mark moves to its descriptor, and the first one runs on to it.
  if (buf[1]) {
    d[0].next = dram_phys(&d[1]);
    d[0].attr = TX_CONTROL;
    d[1] = dma_desc{dram_phys(buf[1]),       I2S_TX_DATA,         dram_phys(&d[0]),
                    dram_phys(&b.status[1]), expanded - in_first, TX_CONTROL_STOP};
  }
  b.status[0] = b.status[1] = 0;
  audio_out_dma_start(d, 2, buf[1] ? 2 : 1, nullptr, 0);
  audio_clk_tick_on(APOLL_SPDIF_STOP);
  i2s_tx_enable();
  aout.tx_on = 1;
  return 0;
}

// The chain must have finished before this is called, as the buffers it plays from are given back
// first.
void aout_boot_beep_end() {
  beep_state_t& b = g_beep;
  for (int i = 0; i < 2; i++)
    if (b.boot_raw[i]) {
      rel_mpl(b.boot_pool[i], b.boot_raw[i]);
      b.boot_raw[i] = nullptr;
    }
  aout.tx_on = 0;
  i2s_tx_disable();
  // The start marked the beep pending; left set, it would refuse every later beep as still sounding.
  aout.beep_busy = 0;
  aout.beep_pending = 0;
  audio_beep_flag_set();
}

// ---- Post-processing ----

namespace {

void slot0_setup() {
  memcpy(aout_fx.revision, "1410", 5);
  // Mode 2 waits a full interval before its first correction; otherwise the countdown is 0, so
  // mode 1 corrects at the first sample.
  aout_fx.stretch_countdown = aout_fx.stretch_mode == 2 ? aout_fx.stretch_interval : 0;
}
void slot1_setup() {
  uint32_t p = aout_fx.param[1] & 7;
  aout_fx.mix_gain[0] = MIX_GAINS[p][0];
  aout_fx.mix_gain[1] = MIX_GAINS[p][1];
}

// Applies the gain and changes the length by single samples: mode 1 inserts the average of two
// neighbours, mode 2 merges two into one. With an interval of 3, mode 1 turns 4 samples into 5 and
// mode 2 turns 5 into 4. For mode 1, out must be a separate buffer with room to spare, since
// writing runs ahead of reading.
uint32_t slot0_process(const uint32_t* in, uint32_t* out, uint32_t n, int32_t gain) {
  uint32_t o = 0;
  for (uint32_t i = 0; i < n; i++) {
    bool correct = aout_fx.stretch_mode && aout_fx.stretch_interval && aout_fx.stretch_countdown == 0;
    if (aout_fx.stretch_mode && aout_fx.stretch_interval) {
      if (aout_fx.stretch_countdown == 0)
        aout_fx.stretch_countdown = aout_fx.stretch_interval;
      else
        aout_fx.stretch_countdown--;
    }
    // The last sample of a frame has no partner here, so it passes unmerged and that correction is
    // left out.
    if (correct && aout_fx.stretch_mode == 2 && i + 1 < n) {
      int32_t l = sat16((int64_t{lo(in[i])} * 0x4000 + int64_t{lo(in[i + 1])} * 0x4000) >> 15);
      int32_t r = sat16((int64_t{hi(in[i])} * 0x4000 + int64_t{hi(in[i + 1])} * 0x4000) >> 15);
      out[o++] = pack((l * gain) >> 15, (r * gain) >> 15);
      i++;
      continue;
    }
    if (correct && aout_fx.stretch_mode == 1) {
      // The first sample of a frame is averaged with the last one of the frame before, kept in
      // last_in.
      uint32_t prev = i ? in[i - 1] : aout_fx.last_in;
      int32_t l = sat16((int64_t{lo(prev)} + lo(in[i])) / 2), r = sat16((int64_t{hi(prev)} + hi(in[i])) / 2);
      out[o++] = pack((l * gain) >> 15, (r * gain) >> 15);
    }
    out[o++] = pack((lo(in[i]) * gain) >> 15, (hi(in[i]) * gain) >> 15);
  }
  if (n) aout_fx.last_in = in[n - 1];
  return o;
}

}   // namespace

// A param2 of 0 switches the slot off; other values are stored less one, so parameter 0 is passed
// as 1. Set-up runs only when a slot goes from off to on: a new parameter for a running slot is
// stored without it.
void aout_effect_switch(uint32_t slot, uint32_t param2) {
  if (slot > 15) return;
  uint16_t bit = static_cast<uint16_t>(1u << slot);
  if (param2 == 0) {
    aout_fx.enabled &= static_cast<uint16_t>(~bit);
    aout_fx.applied &= static_cast<uint16_t>(~bit);
    return;
  }
  aout_fx.enabled |= bit;
  aout_fx.param[slot] = param2 - 1;
  uint16_t changed = aout_fx.enabled ^ aout_fx.applied;
  if (changed & 1) slot0_setup();
  if (changed & 2) slot1_setup();
  aout_fx.applied = aout_fx.enabled;
}

// Slot 0 runs first because it can change the length; the mixer and the beep then work in place on
// the new length, which is returned. The gain is applied in slot 0 only, so with that slot off the
// samples are copied unscaled.
uint32_t aout_effects_process(const uint32_t* in, uint32_t* out, uint32_t samples, int16_t gain) {
  aout_fx.gain = gain;
  uint32_t len = samples;
  if (aout_fx.enabled & 1)
    len = slot0_process(in, out, samples, gain);
  else if (in != out)
    memcpy(out, in, samples * 4);
  if (aout_fx.enabled & 2) {
    for (uint32_t i = 0; i < len; i++) {
      // Without a second input the mixer adds silence, yet the main signal is still scaled by its
      // mix gain.
      uint32_t a = out[i], bb = aout_fx.aux ? aout_fx.aux[i] : 0;
      int32_t l = sat32((int64_t{lo(a)} * aout_fx.mix_gain[0] + int64_t{lo(bb)} * aout_fx.mix_gain[1]) * 2) >> 16;
      int32_t r = sat32((int64_t{hi(a)} * aout_fx.mix_gain[0] + int64_t{hi(bb)} * aout_fx.mix_gain[1]) * 2) >> 16;
      out[i] = pack(l, r);
    }
  }
  if (aout_fx.enabled & (1u << 15)) aout_beep_mix(out, len);
  aout_fx.out_len = len;
  return len;
}
