// The MD5 message digest (RFC 1321), for the md5 command and the ROM file-system check.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_ctx {
  uint32_t state[4];   // the chaining words A, B, C, D
  uint64_t bits;       // message length so far, in bits
  uint32_t pending;    // bytes waiting in block
  uint8_t block[64];
};

void md5_init(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* data, size_t length);
// Pads and closes the message; the digest is then read with md5_get_digest.
void md5_final(md5_ctx* ctx);
void md5_get_digest(const md5_ctx* ctx, uint8_t digest[16]);
void md5_buffer(const void* data, size_t length, uint8_t digest[16]);
