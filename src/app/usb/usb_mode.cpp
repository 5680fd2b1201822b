// What the USB-mode applications share: their records' handlers, the card messages of the USB image
// mode and the webcam, and the reset.
#include "usb_mode.h"

#include "src/app/app.h"
#include "src/app/app_card.h"

namespace {

constexpr uint32_t CARD_WORD = 0x10000u;
constexpr uint32_t CARD_INSERTED = 1, CARD_REMOVED = 2;

void install(int id, int (*on_message)(uint32_t), int (*start)(), int (*stop)()) {
  app_record& r = *app_table[id];
  r.on_message = on_message;
  r.start = start;
  r.stop = stop;
}

bool slot_checked_on_insertion(uint32_t slot) {
  return slot == 0 || slot == 2 || slot == 3 || slot == 4 || slot == 8 || slot == 11;
}

}   // namespace

void jack_overlay_reset();
void usb_webcam_reset();

void app_usb_mode_install() {
  install(USB_IMAGE_APP, usb_image_on_message, usb_image_start, usb_image_stop);
  install(AAA_TUNING_APP, aaa_tuning_on_message, aaa_tuning_start, aaa_tuning_stop);
  install(USB_WEBCAM_APP, usb_webcam_on_message, usb_webcam_start, usb_webcam_stop);
  install(JACK_APP, jack_overlay_on_message, jack_overlay_start, jack_overlay_stop);
}

bool usb_mode_card_message(uint32_t word) {
  if ((word & 0xffff0000u) != CARD_WORD) return false;
  uint32_t slot = (word >> 8) & 0xff, event = word & 0xff;
  // The internal drive (slot 0) is not taken away while the PC holds the camera: its removal is
  // ignored; every slot's insertion is checked.
  if (event == CARD_INSERTED && slot_checked_on_insertion(slot)) {
    app_check_card(static_cast<int>(slot));
    app_post_card_messages();
  } else if (event == CARD_REMOVED && slot != 0 && slot_checked_on_insertion(slot)) {
    app_card_removed(static_cast<int>(slot));
  }
  return true;
}

void usb_mode_reset() {
  jack_overlay_reset();
  usb_webcam_reset();
}
