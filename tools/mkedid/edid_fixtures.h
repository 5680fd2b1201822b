// E-EDID images of made-up sinks, built byte by byte from the E-EDID 1.3 and CEA-861 layouts:
//   "tv"     an HDMI television: one CEA extension with thirteen VICs, LPCM, AC-3 and AAC, a speaker
//            allocation, the HDMI vendor block (physical address 1.0.0.0, side-by-side 3D on VIC 4);
//   "dvi"    a monitor: one CEA extension without the HDMI vendor block, no audio;
//   "broken" an HDMI television whose CEA block (checksum right) claims data blocks past its 128 bytes;
//   "multi"  an HDMI television with three extensions: a block map and two CEA blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The image of a named fixture; empty for an unknown name.
std::vector<uint8_t> edid_fixture(const std::string& name);
const std::vector<std::string>& edid_fixture_names();
