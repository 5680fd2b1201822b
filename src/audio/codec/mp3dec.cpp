// The MPEG audio decoder's interface: opening, the frame search, the header, the Layer III reservoir and the
// call that decodes at most one frame of the caller's input.
#include <cstring>

#include "mp3dec_internal.h"

mp3dec_info_t mp3dec_info;
mp3dec_info_t* mp3dec_info_ptr;

namespace mp3dec {

alignas(8) uint8_t mp3dec_ctx[CTX_BYTES];
ctx_t& ctx = *reinterpret_cast<ctx_t*>(mp3dec_ctx);

const uint16_t bitrate_kbps[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    // lower sampling frequencies
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
const uint32_t sample_rates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

namespace {

constexpr char REVISION[] = "1442";
constexpr char BUILD[] = "camera firmware, src/audio/codec";
constexpr int FIRST_SCAN_LOOKAHEAD = 194;
constexpr uint32_t VERSION_BITS = 3u << 19;
// The longest free-format payload looked for: twice a buffer's main data (the highest rate gives 2880 bytes).
constexpr int32_t MAX_FREE_PAYLOAD = 2 * MAIN_KEEP_BYTES;

uint32_t bitrate_of(const header_t& h) { return bitrate_kbps[h.lsf][h.layer - 1][h.bitrate_index]; }

// Frame-length factors in Q26: 12000 / fs for Layer I, 144000 / fs for Layers II and III.
uint64_t length_factor(int layer, int sf_index) {
  uint64_t num = layer == 1 ? 12000 : 144000;
  return (num << 26) / sample_rates[sf_index];
}

uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool header_check(uint32_t w, bool strict) {
  if ((w & 0xffe00000u) != 0xffe00000u) return false;
  uint32_t layer_field = (w >> 17) & 3;
  if (layer_field == 0) return false;
  if (ctx.locked && 4 - layer_field != ctx.lock_layer) return false;
  if (((w >> 12) & 15) == 15) return false;
  if (((w >> 10) & 3) == 3) return false;
  if ((w & 3) == 2) return false;
  if (strict && ctx.locked && ((w >> 19) & 3) != ctx.lock_version) return false;
  return true;
}

// Fills h from a word that passed the check; false when it differs from the locked stream.
bool header_parse(uint32_t w, header_t* h) {
  h->mpeg25 = !(w & (1u << 20));
  h->lsf = h->mpeg25 ? 1 : !((w >> 19) & 1);
  h->layer = uint8_t(4 - ((w >> 17) & 3));
  h->protection = !((w >> 16) & 1);
  h->bitrate_index = (w >> 12) & 15;
  h->sf_index = uint8_t(((w >> 10) & 3) + (h->mpeg25 ? 6 : 3 * h->lsf));
  h->padding = (w >> 9) & 1;
  h->private_bit = (w >> 8) & 1;
  h->mode = (w >> 6) & 3;
  h->mode_ext = (w >> 4) & 3;
  h->copyright = (w >> 3) & 1;
  h->original = (w >> 2) & 1;
  h->emphasis = w & 3;
  h->channels = h->mode == 3 ? 1 : 2;
  h->sb_limit = SUBBANDS;
  if (ctx.locked &&
      (h->layer != ctx.lock_layer || h->sf_index != ctx.lock_sf_index || h->channels != ctx.lock_channels))
    return false;
  if (h->bitrate_index == 0) {
    h->frame_len = 0;
  } else {
    int64_t base = int64_t((uint64_t(bitrate_of(*h)) * length_factor(h->layer, h->sf_index)) >> 26);
    if (h->layer == 1)
      h->frame_len = int32_t((base + h->padding) * 4 - 4);
    else if (h->layer == 2)
      h->frame_len = int32_t(base + h->padding - 4);
    else
      h->frame_len = int32_t((base >> h->lsf) + h->padding - 4);
  }
  return true;
}

uint8_t* main_start(int b) { return ctx.main_data[b] + MAIN_FRONT_BYTES; }

// Appends bytes to the current main-data buffer, of which at most MAIN_KEEP_BYTES remain: the oldest go first
// (and the earlier bytes in front of them are then no longer joined to what is kept).
void main_append(const uint8_t* p, int32_t n) {
  if (n <= 0) return;
  int b = ctx.cur_buf;
  uint8_t* data = main_start(b);
  int32_t held = int32_t(ctx.main_wr - data);
  if (n > MAIN_KEEP_BYTES) {
    p += n - MAIN_KEEP_BYTES;
    n = MAIN_KEEP_BYTES;
  }
  if (held + n > MAIN_KEEP_BYTES) {
    int32_t drop = held + n - MAIN_KEEP_BYTES;
    memmove(data, data + drop, size_t(held - drop));
    held -= drop;
    ctx.main_front[b] = 0;
  }
  memcpy(data + held, p, size_t(n));
  ctx.main_wr = data + held + n;
  ctx.main_end[b] = uint16_t(MAIN_FRONT_BYTES + held + n);
}

// A new frame's main data goes into the other buffer.
void main_switch() {
  ctx.cur_buf ^= 1;
  ctx.main_wr = main_start(ctx.cur_buf);
  ctx.main_end[ctx.cur_buf] = uint16_t(MAIN_FRONT_BYTES);
  ctx.main_front[ctx.cur_buf] = 0;
}

// Copies the end of the other buffer (the stream bytes before this frame's main data, up to the room in
// front) in front of the current buffer's data; returns how many bytes are there.
int32_t main_reservoir() {
  int b = ctx.cur_buf, o = b ^ 1;
  int32_t have = ctx.main_end[o] - MAIN_FRONT_BYTES + ctx.main_front[o];
  if (have > MAIN_FRONT_BYTES) have = MAIN_FRONT_BYTES;
  memcpy(main_start(b) - have, ctx.main_data[o] + ctx.main_end[o] - have, size_t(have));
  ctx.main_front[b] = uint16_t(have);
  return have;
}

// A leading ID3v2 tag: "ID3", version and revision below 0xff, flags, then a size of four 7-bit bytes.
int32_t id3v2_size(const uint8_t* p, int32_t n) {
  if (n < 10 || p[0] != 'I' || p[1] != 'D' || p[2] != '3' || p[3] == 0xff || p[4] == 0xff) return 0;
  if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
  int32_t size = p[6] << 21 | p[7] << 14 | p[8] << 7 | p[9];
  return 10 + size + ((p[5] & 0x10) ? 10 : 0);
}

// Payload bytes (after the header) of the pending frame, or -1 when a free-format frame's end is not yet in the
// input [p, p + n) that follows its header.
int32_t payload_len(const uint8_t* p, int32_t n) {
  const header_t& h = ctx.hdr;
  if (h.bitrate_index != 0) return h.frame_len;
  if (ctx.free_len >= 0) return ctx.free_len + h.padding;
  int32_t min = h.layer == 3 ? layer3_side_len(h) : 4;
  for (int32_t i = min; i + 4 <= n && i <= MAX_FREE_PAYLOAD; i++) {
    if (p[i] == 0xff && header_check(read_be32(p + i), true)) {
      ctx.free_len = int16_t(i - h.padding);
      return i;
    }
  }
  return -1;
}

// Decodes the frame whose payload is [p, p + len); returns the PCM bytes written at `out`.
int decode_payload(const uint8_t* p, int32_t len, uint8_t* out) {
  const header_t& h = ctx.hdr;
  int32_t crc = h.protection ? 2 : 0;
  if (h.layer == 1) return layer1_decode(p + crc, len - crc, out);
  if (h.layer == 2) return layer2_decode(p + crc, len - crc, out);
  int32_t side = ctx.side_len - crc;
  if (len < crc + side) return 0;
  layer3_read_side(p + crc, side);
  ctx.side_read = 1;
  int32_t own = len - crc - side;
  ctx.main_len = own;
  main_append(p + crc + side, own);
  ctx.main_read = 1;
  int32_t earlier = main_reservoir();
  if (own > MAIN_KEEP_BYTES - MAIN_PAD_BYTES) return 0;   // more main data than a buffer holds
  int32_t begin = layer3_main_data_begin();
  if (begin > earlier) return 0;   // the reservoir does not reach back that far
  uint8_t* data = main_start(ctx.cur_buf);
  memset(data + own, 0, MAIN_PAD_BYTES);   // the frame's main data is the last thing in the buffer yet
  return layer3_decode(data - earlier, earlier - begin, earlier + own, out);
}

}   // namespace

}   // namespace mp3dec

using namespace mp3dec;

void mp3dec_open() {
  mp3dec_info_ptr = &mp3dec_info;
  memset(mp3dec_info.revision, 0, sizeof(mp3dec_info.revision));
  memcpy(mp3dec_info.revision, REVISION, sizeof(REVISION));
  memset(mp3dec_info.build, 0, sizeof(mp3dec_info.build));
  memcpy(mp3dec_info.build, BUILD, sizeof(BUILD));
  mp3dec_info.consumed = 0;
  memset(mp3dec_ctx, 0, sizeof(mp3dec_ctx));
  ctx.frame_pos = -1;
  ctx.next_pos = -1;
  ctx.free_len = -1;
  ctx.frame_len = -1;
  ctx.resync = 1;
  ctx.main_wr = main_start(0);
  ctx.main_end[0] = ctx.main_end[1] = uint16_t(MAIN_FRONT_BYTES);
  synth_init();
  layer12_init();
  layer3_init();
}

void mp3dec_close() {}

void mp3dec_decode() {
  mp3dec_info_t& info = mp3dec_info;
  ctx.in = {info.in_ptr, info.in_ptr && info.in_bytes > 0 ? info.in_bytes : 0, 0, nullptr};
  ctx.avail = ctx.in.size;
  const uint8_t* in = ctx.in.data;
  int32_t n = ctx.in.size;
  int32_t& pos = ctx.in.pos;
  info.out_bytes = 0;
  info.result = MP3DEC_NEED_INPUT;

  auto finish = [&](int32_t used) { info.consumed += uint32_t(used); };

  if (ctx.id3_skip > 0) {
    int32_t k = ctx.id3_skip < n ? ctx.id3_skip : n;
    ctx.id3_skip -= k;
    pos += k;
    if (ctx.id3_skip > 0) return finish(pos);
  }

  if (!ctx.header_pending) {
    if (ctx.frame_pos < 0) {
      int32_t tag = id3v2_size(in + pos, n - pos);
      if (tag > 0) {
        int32_t k = tag < n - pos ? tag : n - pos;
        ctx.id3_skip = tag - k;
        pos += k;
        if (ctx.id3_skip > 0 || pos >= n) return finish(pos);
      }
    }
    bool first = ctx.frame_pos < 0 || ctx.resync;
    int32_t found = -1;
    for (int32_t i = pos; i + 4 <= n; i++) {
      if (in[i] != 0xff) continue;
      uint32_t w = read_be32(in + i);
      if (!header_check(w, !first)) continue;
      if (first) {
        // Refuse a sync pattern inside other data: where the next header is in reach, it must follow.
        header_t h;
        if (!header_parse(w, &h)) continue;
        int32_t next = i + 4 + h.frame_len;
        if (h.frame_len > 0 && next + 4 <= n) {
          uint32_t nw = read_be32(in + next);
          if (!header_check(nw, false) ||
              (nw & (VERSION_BITS | 3u << 17 | 3u << 10)) != (w & (VERSION_BITS | 3u << 17 | 3u << 10)))
            continue;
        }
        if (i + FIRST_SCAN_LOOKAHEAD > n) return finish(pos);   // wait for more input
      }
      found = i;
      break;
    }
    if (found < 0) {
      // Nothing here: pass over all but the last three bytes, which may start a header.
      int32_t k = n - 3 > pos ? n - 3 : pos;
      main_append(in + pos, k - pos);
      return finish(k);
    }
    main_append(in + pos, found - pos);   // ancillary bytes of the previous frame
    if (ctx.frame_pos >= 0) ctx.frame_pos += found - pos;
    pos = found;
    ctx.hdr_word = read_be32(in + pos);
    pos += 4;
    if (!header_parse(ctx.hdr_word, &ctx.hdr)) {
      ctx.resync = 1;
      return finish(pos);
    }
    if (!ctx.locked) {
      ctx.locked = 1;
      ctx.lock_layer = ctx.hdr.layer;
      ctx.lock_sf_index = ctx.hdr.sf_index;
      ctx.lock_channels = ctx.hdr.channels;
      ctx.lock_version = uint8_t((ctx.hdr_word >> 19) & 3);
    }
    ctx.header_pending = 1;
    ctx.side_read = ctx.main_read = 0;
    ctx.side_len = uint16_t(ctx.hdr.layer == 3 ? layer3_side_len(ctx.hdr) : 0);
    ctx.resync = 0;
    main_switch();
    if (ctx.frame_pos < 0) ctx.frame_pos = 0;
  }

  const header_t& h = ctx.hdr;
  info.sample_rate = sample_rates[h.sf_index];
  info.mode = h.mode;
  info.layer = h.layer;
  info.version = uint8_t((h.lsf ? MP3DEC_VERSION_LSF : 0) | (h.mpeg25 ? MP3DEC_VERSION_MPEG25 : 0));

  int32_t len = payload_len(in + pos, n - pos);
  if (len < 0) {
    if (n - pos > MAX_FREE_PAYLOAD) {   // no second header in reach: this was no stream
      ctx.header_pending = 0;
      ctx.resync = 1;
      ctx.free_len = -1;
      return finish(pos);
    }
    return finish(pos);
  }
  int32_t min_len = h.layer == 3 ? layer3_side_len(h) : (h.protection ? 2 : 0);
  if (len < min_len) {   // a header whose frame cannot hold its own side information
    ctx.header_pending = 0;
    ctx.resync = 1;
    return finish(pos);
  }
  if (n - pos < len) return finish(pos);

  ctx.frame_len = int16_t(len);
  int bytes = decode_payload(in + pos, len, info.out_pcm);
  pos += len;
  ctx.header_pending = ctx.side_read = ctx.main_read = 0;
  ctx.frame_pos = 4 + len;
  info.out_bytes = uint32_t(bytes);
  info.result = MP3DEC_FRAME_DECODED;
  finish(pos);
}
