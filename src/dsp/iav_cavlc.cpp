#include "iav_cavlc.h"

#include <cstring>

#include "src/system/printk.h"

void cavlc_enc_start() {}
void cavlc_enc_stop() {}
int cavlc_enc_is_enabled() { return 0; }
int cavlc_enc_get_frame_count() { return 0; }
int cavlc_enc_get_bits_size() { return 0; }

void cavlc_enc_not_enabled() { printk("========== CAVLC ENCODER NOT ENABLE =========="); }

int cavlc_enc_get_info(cavlc_enc_info_t* out) {
  cavlc_enc_not_enabled();
  if (out) memset(out, 0, sizeof *out);
  return 0;
}
