// The jack and held-key queries, over the HDMI output, the boot parameters and the ADC.
#include "jack.h"

#include "adc.h"
#include "kernel.h"
#include "src/system/bootparam.h"
#include "src/system/printk.h"
#include "src/drivers/vout/vdev.h"

namespace {

// The key held at power-on reads between these on ADC channel 1.
constexpr uint32_t KEY_HELD_LOW = 0x1ea;
constexpr uint32_t KEY_HELD_HIGH = 0x21c;
constexpr RELTIM KEY_HELD_WAIT_MS = 500;

enum jack_id { JACK_HDMI = 4, JACK_YUV = 5, JACK_ALWAYS = 6 };
constexpr int HDMI_STATE_CONNECTED = 1;

}   // namespace

int jack_detect(int id) {
  switch (id) {
    case 1:
    case 3:
    case 7: return 0;
    case JACK_HDMI: return hdmi_is_connected(0, 0, 0, 0) == HDMI_STATE_CONNECTED ? 1 : 0;
    case JACK_YUV:
      if (bp_exists("yuv", "enable")) {
        printk("YUV OUTPUT");
        return 1;
      }
      printk("SENSOR OUTPUT");
      return 0;
    case JACK_ALWAYS: return 1;
    default: printk("There is no this Jack."); return 0;
  }
}

int adc_update_key_held() {
  for (int i = 0; i < 2; i++) {
    uint32_t ch[4] = {};
    adc_read_all(&ch[0], &ch[1], &ch[2], &ch[3]);
    if (ch[1] < KEY_HELD_LOW || ch[1] > KEY_HELD_HIGH) return 0;
    dly_tsk(KEY_HELD_WAIT_MS);
  }
  return 1;
}
