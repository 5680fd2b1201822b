// What every command builder shares: the record being filled (cleared, then fields put at their
// offsets, little-endian), the field table its log prints and the one way a command leaves a builder
// (queue, mode-switch queue, direct write or the default list), with the result kept and the log.
#pragma once

#include <cstdint>

#include "dsp_cmd.h"
#include "dsp_cmdq.h"
#include "dsp_core.h"
#include "src/system/printk.h"

namespace dsp_cmd_detail {

struct cmd_rec {
  uint8_t b[128] = {};
  uint32_t len;
  explicit cmd_rec(uint32_t code, uint32_t length) : len(length) { put32(0, code); }
  void put8(uint32_t off, uint32_t v) { b[off] = static_cast<uint8_t>(v); }
  void put16(uint32_t off, uint32_t v) {
    put8(off, v);
    put8(off + 1, v >> 8);
  }
  void put32(uint32_t off, uint32_t v) {
    put16(off, v);
    put16(off + 2, v >> 16);
  }
  uint32_t get32(uint32_t off) const {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t{b[off + 3]} << 24);
  }
};

struct field {
  const char* name;
  uint32_t off;
  uint8_t size;   // 1, 2, 4
  bool decimal;
};

inline uint32_t field_value(const cmd_rec& c, const field& f) {
  if (f.size == 1) return c.b[f.off];
  if (f.size == 2) return c.b[f.off] | (c.b[f.off + 1] << 8);
  return c.get32(f.off);
}

// Queues or appends the command, stores the result and logs it when the builder's switch is on.
inline int send(const cmd_rec& c, const char* title, bool default_capable, const field* fields, int nfields,
                bool use_trace = false, int how = 0, bool logged = true) {
  bool to_default = default_capable && dsp_default_mode_on();
  int r;
  if (to_default)
    r = dsp_default_cmd_append(c.b, c.len);
  else if (how == 1)
    r = dsp_cmd_write(0, c.b, c.len, 1);
  else if (how == 2)
    r = dsp_cmd_write_direct(c.b, c.len);
  else
    r = dsp_cmd_write(0, c.b, c.len, 0);
  dsp_cmd_state.last_result = r;
  if (logged && (use_trace ? dsp_cmd_state.trace_on : dsp_cmd_state.log_on)) {
    if (default_capable)
      printk("%s %s", to_default ? "[default_cmd]:" : "", title);
    else
      printk("%s", title);
    if (r >= 0) {
      printk("DSP_LOG: cmd_code = 0x%X", static_cast<unsigned>(c.get32(0)));
      for (int i = 0; i < nfields; i++) {
        if (fields[i].decimal)
          printk("DSP_LOG: %s = %u", fields[i].name, static_cast<unsigned>(field_value(c, fields[i])));
        else
          printk("DSP_LOG: %s = 0x%X", fields[i].name, static_cast<unsigned>(field_value(c, fields[i])));
      }
    }
  }
  return r;
}

// Copies a 128-byte quantisation matrix into the DSP-visible table and answers its DSP address (0 when
// the table could not be allocated).
uint32_t qmatrix_from(const uint8_t* m);

// The statistics set-up's fields from offset 4 to 61 (enables, the statistics object's buffer, the
// AE/AWB and AF tiles), which the set-up and the two statistics debug commands share.
void put_aaa_setup(cmd_rec& c, const aaa_statistics_setup_req& s, uint8_t ae_awb_enb, uint8_t histogram_enb,
                   uint8_t af_enb);

}   // namespace dsp_cmd_detail
