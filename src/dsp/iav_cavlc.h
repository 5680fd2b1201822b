// The CAVLC encoder hooks the recorder calls. This system has no CAVLC encoder: the hooks do
// nothing, the queries answer 0, and the information request answers a cleared record.
#pragma once

#include <cstdint>

constexpr uint32_t CAVLC_ENC_INFO_BYTES = 392;
struct cavlc_enc_info_t {
  uint8_t bytes[CAVLC_ENC_INFO_BYTES];
};

void cavlc_enc_start();
void cavlc_enc_stop();
int cavlc_enc_is_enabled();
int cavlc_enc_get_frame_count();
int cavlc_enc_get_bits_size();
void cavlc_enc_not_enabled();
int cavlc_enc_get_info(cavlc_enc_info_t* out);
