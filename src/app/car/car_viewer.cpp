/*
 * Removes the card's MISC folder, then copies the viewer over unless a non-empty copy exists, with
 * narrow file names throughout.
 */
#include "car_viewer.h"

#include "src/app/app_standins.h"
#include "src/storage/ff.h"

int app_copy_viewer() {
  int was = app_narrow_names_begin();
  int removed = ff_rmdir("D:\\MISC");
  FF_STAT st{};
  if (ff_fstat(VIEWER_CARD_PATH, &st) != 0 || st.size == 0) {
    ff_mkdir(VIEWER_CARD_DIR);
    ff_copy(VIEWER_ROM_PATH, VIEWER_CARD_PATH);
  }
  app_narrow_names_end(was);
  app_standin("the waiting icon on timer 4");
  return removed;
}
