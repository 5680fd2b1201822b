// The fourth output class with the sizes a test needs, as a device driver programs the controller.
#include <cstring>

#include "disp_fixture.h"
#include "src/drivers/vout/vdev.h"
#include "src/drivers/vout/vout.h"

namespace {

int fake_set_mode(vout_dev3*, uint32_t mode, uint32_t, uint32_t) {
  for (const disp_fake_mode& m : DISP_FAKE_MODES) {
    if (m.mode != mode) continue;
    // The margin lies on both sides, so the 320 x 240 mode gets a frame of 360 x 260.
    vout_set_frame_size(0, m.width + 2 * DISP_ACT_COL, m.field_lines + 2 * DISP_ACT_ROW,
                        m.field_lines + 2 * DISP_ACT_ROW);
    // Both ends are inclusive: 320 columns from 20 end at 339. Rows count one field, 240 for the
    // 480-line mode 5.
    vout_set_active_area(0, DISP_ACT_COL, DISP_ACT_COL + m.width - 1, DISP_ACT_ROW, DISP_ACT_ROW + m.field_lines - 1);
    vout_mode_info* mi = vout_get_mode_info(0);
    mi->mode = static_cast<uint16_t>(mode);
    mi->width = m.width;
    mi->height = m.height;
    mi->field_lines = m.field_lines;
    mi->rate = 30;
    mi->kind = 0;
    return 0;
  }
  // An unknown mode fails before any controller or mode state is written.
  return -1;
}
int fake_stop(vout_dev3*) { return 0; }
int fake_format(vout_dev3*, uint32_t) { return 0; }

}   // namespace

void disp_register_fake_device() {
  vout_dev3 dev{};
  // The zeroed struct and the copy one byte short keep the name terminated.
  strncpy(dev.name, "test output", sizeof dev.name - 1);
  dev.set_mode = fake_set_mode;
  dev.stop = fake_stop;
  dev.set_format = fake_format;
  vout_dev3_register(0, &dev);
}
