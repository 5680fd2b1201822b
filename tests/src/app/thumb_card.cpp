/*
 * Prepares a card in two stages: a host shell chain puts in the folders, photos and logs, and a
 * later step running on the camera's own code writes the movies through its D: drive. The two meet
 * only in the file numbers: movies and logs share 1 to 7, photos take 8 and 9.
 */
#include "thumb_card.h"

#include <vector>

#include "dcf_card.h"
#include "iso_test_util.h"
#include "src/dsp/iav_obj.h"
#include "src/mw/mw_util.h"
#include "tests/harness/host_shell.h"
#include "tests/harness/scratch_dir.h"

bool thumb_card_record_movies() {
  // Gives 3, the slot made active to match the D: paths below.
  int32_t slot = 'D' - 'A';
  if (iav_pool_init(0x800000) != 0 || mw_set_active_slot(&slot) != 0) return false;
  // Ten pictures with a key frame interval of 10 and no scene cuts leave the first as the sole key
  // frame.
  std::vector<iso_frame> video = iso_x264_frames(320, 240, 10, "keyint=10:min-keyint=10:scenecut=0:bframes=0", nullptr);
  // With their sound: ffmpeg refuses the header of a movie whose sound track holds no sample.
  std::vector<iso_frame> sound = iso_aac_frames(16, 48000, 2);
  int r = 0;
  for (int k = 1; k <= 7; k++) {
    std::u16string n = u"D:\\DCIM\\100MEDIA\\FILE000" + std::u16string(1, char16_t('0' + k)) + u".MP4";
    // A failure doesn't stop the loop; any nonzero result stays in r and makes the whole call
    // false.
    r |= iso_record_mp4(n.c_str(), 320, 240, 500000, video, sound);
  }
  return r == 0;
}

std::string thumb_card_make(const std::string& name) {
  std::string card = dcf_make_card(name, {"DCIM/100MEDIA", "DCIM/100MEDIA/GPS"}, {}, "", 0);
  std::string dir = scratch_dir("thumb_card_photos");
  std::string made = host_output(
      "cd " + dir +
      " && ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 p.ppm && cjpeg -quality 90 p.ppm > "
      "FILE0008.JPG && cp FILE0008.JPG FILE0009.JPG"
      // Both in one exiftool run (a command each).
      " && exiftool -Orientation=6 FILE0009.JPG -execute -Orientation=1 FILE0008.JPG -common_args -q"
      " -overwrite_original -n"
      " && for k in 1 2 3 4 5 6 7; do echo log > FILE000$k.dat; done"
      " && mcopy -o -i " +
      card + " FILE0008.JPG FILE0009.JPG ::/DCIM/100MEDIA/ && mcopy -o -i " + card +
      " FILE000?.dat ::/DCIM/100MEDIA/GPS/ && echo ok");
  // The && chain reaches its echo only after the steps before it succeed, and stray output also
  // fails this exact match.
  return made == "ok\n" ? card : "";
}
