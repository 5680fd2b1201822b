// The codes an E-EDID parse may leave in the sink record, for the targets that check it ends with one.
#pragma once

#include <cstdint>

#include "src/drivers/hdmi/hdmi_edid.h"

inline bool edid_parse_code(uint8_t e) {
  switch (e) {
    case HDMI_EDID_OK:
    case HDMI_EDID_BAD_HEADER:
    case HDMI_EDID_BAD_VERSION:
    case HDMI_EDID_NO_EXTENSION:
    case HDMI_EDID_NO_HDMI_VSDB:
    case HDMI_EDID_BLOCK_MAP:
    case HDMI_EDID_CEA_MALFORMED: return true;
    default: return false;
  }
}
