// The segment table and picture descriptor of a JPEG in memory, found as the EXIF demuxer records
// them (positions after each length field, from the SOI), for the re-encoder's fuzz target and bench.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/mw/format/exif.h"

inline uint32_t jpeg_be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// False when the header does not reach a scan.
inline bool jpeg_segments(const uint8_t* p, size_t n, jpeg_segment_table_t* t, jpeg_picture_info_t* d) {
  *t = {};
  *d = {};
  d->size = static_cast<uint32_t>(n);
  for (size_t i = 2; i + 4 <= n;) {
    if (p[i] != 0xFF) return false;
    uint8_t m = p[i + 1];
    uint32_t len = jpeg_be16(p + i + 2), at = static_cast<uint32_t>(i + 4);
    if (len < 2 || i + 2 + len > n) return false;
    if (m == 0xC0 && len >= 17) {
      t->sof_pos = at;
      t->sof_len = len;
      d->height = jpeg_be16(p + at + 1);
      d->width = jpeg_be16(p + at + 3);
      d->h_samp = p[at + 7] >> 4;
      d->v_samp = p[at + 7] & 15;
      d->chroma_samp = p[at + 10] == p[at + 13] ? p[at + 10] : 0;
    } else if (m == 0xC4 && t->dht_count < 4) {
      t->dht_pos[t->dht_count] = at;
      t->dht_len[t->dht_count++] = len;
    } else if (m == 0xDB && t->dqt_count < 3) {
      t->dqt_pos[t->dqt_count] = at;
      t->dqt_len[t->dqt_count++] = len;
    } else if (m == 0xDD && len >= 4) {
      t->dri_pos = at;
      t->dri_len = len;
      d->restart_interval = jpeg_be16(p + at);
    } else if (m == 0xDA) {
      t->sos_pos = at;
      t->sos_len = len;
      return true;
    }
    i += 2 + len;
  }
  return false;
}
