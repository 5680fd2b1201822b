// The E-EDID parser, as the HDMI output device runs it on what a sink sends: the input is cut into
// 128-byte blocks (at most five: block 0, the first extension and the three read behind a block map),
// each in a heap block of its own, so that a read past a block is a sanitizer report; the pointers
// are set as the reader sets them. The parse must end with a known error code and a timing list the
// capability mask can walk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board_prints.h"
#include "edid_codes.h"
#include "src/drivers/hdmi/hdmi_edid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = size / EDID_BLOCK;
  if (n == 0) return 0;
  board_debug_clear_lines();   // the parser's prints of one input, not of the whole run
  if (n > 4) n = 4;
  std::unique_ptr<uint8_t[]> blocks[4];
  for (size_t i = 0; i < n; i++) {
    blocks[i].reset(new uint8_t[EDID_BLOCK]);
    memcpy(blocks[i].get(), data + i * EDID_BLOCK, EDID_BLOCK);
  }
  auto caps = std::make_unique<hdmi_sink_caps>();
  hdmi_sink_caps_reset(caps.get());
  caps->edid_err = 0;
  caps->color_formats = 1;
  caps->block0 = blocks[0].get();
  if (n >= 2) {
    if (blocks[0][126] == 1)
      caps->cea_block1 = blocks[1].get();
    else
      caps->block_map = blocks[1].get();
  }
  if (n >= 3) caps->block2 = blocks[2].get();
  if (n >= 4) caps->block3 = blocks[3].get();
  hdmi_edid_parse(caps.get());
  if (!edid_parse_code(caps->edid_err)) abort();
  if (caps->sad_count > HDMI_SINK_SADS) abort();
  uint32_t mask = 0;
  hdmi_video_caps(caps.get(), &mask);
  return 0;
}
