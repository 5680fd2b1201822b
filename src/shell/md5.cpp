// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps, little-endian words.
#include "md5.h"

#include <cstring>

namespace {

// Per-step left rotations, round by round.
constexpr uint8_t SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t SINE[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Builds the word from single bytes, so neither the alignment of the input nor the CPU's byte
// order matters.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// n must be 1 to 31, since a shift by 32 is undefined; the table's rotations run from 4 to 23.
uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into the state. Each round reads the sixteen words in its own order:
// step 16 takes word (5 * 16 + 1) % 16 = 1, step 17 word 6.
void transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = get_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0: f = (b & c) | (~b & d), k = i; break;
      case 1: f = (d & b) | (~d & c), k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d, k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d), k = (7 * i) % 16; break;
    }
    // The four values change roles at each step. The old d is saved before c overwrites it, and b
    // is replaced last because c needs its old value.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + SINE[i] + x[k], SHIFT[round][i % 4]);
    a = t;
  }
  // Adding to the previous state, instead of replacing it, chains this block to the ones before.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}   // namespace

void md5_init(md5_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bits = 0;
  ctx->pending = 0;
  memset(ctx->block, 0, sizeof ctx->block);
}

// Accepts input in pieces of any length and leaves fewer than 64 bytes pending. With 60 pending,
// 10 more bytes complete a block with 4 and keep 6.
void md5_update(md5_ctx* ctx, const void* data, size_t length) {
  auto* p = static_cast<const uint8_t*>(data);
  ctx->bits += uint64_t(length) * 8;
  while (length > 0) {
    size_t take = 64 - ctx->pending;
    if (take > length) take = length;
    memcpy(ctx->block + ctx->pending, p, take);
    ctx->pending += uint32_t(take);
    p += take;
    length -= take;
    if (ctx->pending == 64) {
      transform(ctx->state, ctx->block);
      ctx->pending = 0;
    }
  }
}

void md5_final(md5_ctx* ctx) {
  // A 1 bit, zeros up to 56 bytes of the last block, then the length in bits (little-endian).
  uint64_t bits = ctx->bits;
  uint8_t tail[72] = {0x80};
  // Leaves room for the 8 length bytes: 3 pending give 53 of padding and one block, 60 pending
  // give 60 and two blocks. The longest case, 56 pending, needs 64 + 8 = 72 bytes, the size of
  // tail.
  size_t pad = ctx->pending < 56 ? 56 - ctx->pending : 120 - ctx->pending;
  for (int i = 0; i < 8; i++) tail[pad + i] = uint8_t(bits >> (8 * i));
  md5_update(ctx, tail, pad + 8);
  // md5_update counted the padding as message bits, so the true length is put back.
  ctx->bits = bits;
}

// Gives the finished digest only after md5_final; before that, pending bytes are not in the state.
void md5_get_digest(const md5_ctx* ctx, uint8_t digest[16]) {
  for (int i = 0; i < 4; i++) put_le32(digest + 4 * i, ctx->state[i]);
}

void md5_buffer(const void* data, size_t length, uint8_t digest[16]) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, length);
  md5_final(&ctx);
  md5_get_digest(&ctx, digest);
}
