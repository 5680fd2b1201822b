// The video pipe's count of the decoder's run-time errors: damaged pictures and short start codes
// are borne up to a count and a total, other errors end the play at once.
#include "plyr_video.h"
#include "src/system/printk.h"

bool plyr_video_count_error(plyr_video_errors* e, uint32_t status, uint32_t total) {
  if (e->err_reported) return false;
  if (status != PLYR_DEC_ERR_MB && status != PLYR_DEC_ERR_NO_4BYTE_HEADER) {
    printk("DMGR: Detected run time error status 0x%x from ucode, send DSP_RUN_TIME_ERROR msg", status);
    return true;
  }
  bool mb = status == PLYR_DEC_ERR_MB;
  if (e->err_count < 0xFF) e->err_count++;
  if (total > e->err_max_total || e->err_count > e->err_max_count) {
    printk(mb ? "DMGR: Detected MB error from ucode, send DSP_RUN_TIME_ERROR msg"
              : "DMGR: Detected NO_4BYTEHEADER error from ucode, send DSP_RUN_TIME_ERROR msg");
    e->err_reported = 1;
    return true;
  }
  printk(mb ? "DMGR: Detected MB error from ucode, count %d, total errors %d"
            : "DMGR: Detected NO_4BYTEHEADER error from ucode, count %d, total errors %d",
         e->err_count, static_cast<int>(total));
  return false;
}

void plyr_video_clear_errors(plyr_video_errors* e) { e->err_count = e->err_reported = 0; }
