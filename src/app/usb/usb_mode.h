// The USB-mode applications: USB image mode (36), 3A tuning over USB (38), the PC camera (41) and the
// jack chooser laid over the current application (42). The first three run while the camera serves a
// USB host; for a user they take the place of the console's `t usb class`.
#pragma once

#include <cstdint>

constexpr int USB_IMAGE_APP = 36, AAA_TUNING_APP = 38, USB_WEBCAM_APP = 41, JACK_APP = 42;

// The four handlers into their records (at every table reset).
void app_usb_mode_install();

int usb_image_on_message(uint32_t word);
int usb_image_start();
int usb_image_stop();

// Private word of the tuning application: the system switch after the first ready refused, a capture
// mode switch pending.
constexpr uint32_t AAA_PRIV_SWITCH_REFUSED = 0x1, AAA_PRIV_CAPTURE_PENDING = 0x2;
int aaa_tuning_on_message(uint32_t word);
int aaa_tuning_start();
int aaa_tuning_stop();

// Private word of the webcam: encoding started by the host.
constexpr uint32_t WEBCAM_PRIV_ENCODING = 0x2;
int usb_webcam_on_message(uint32_t word);
int usb_webcam_start();
int usb_webcam_stop();
// Start and stop of the encoding the host asks for: 0 (the stop: 0, or the record's flags when it was
// not busy).
int usb_start_encode();
int usb_stop_encode();
// The encode sizes of the extension unit's encode-size value: {width, height} of row 'index'; a value
// past the table gets row 0 (false).
constexpr int WEBCAM_ENCODE_SIZES = 8;
bool usb_webcam_encode_size(int index, uint16_t* width, uint16_t* height);
// The sharpness rows the host's sharpness value selects (11-byte image-pipeline records).
constexpr int WEBCAM_SHARPNESS_ROWS = 5;
constexpr int WEBCAM_SHARPNESS_BYTES = 11;
const uint8_t* usb_webcam_sharpness_row(uint32_t value);   // nullptr past the table
// The webcam's six state words (cleared at every start); word 0 the recorder video mode last set.
const uint32_t* usb_webcam_state();

// The jack chooser's choice (0, 1, 2), kept between openings.
int jack_overlay_on_message(uint32_t word);
int jack_overlay_start();
int jack_overlay_stop();
int jack_overlay_choice();

// The card messages the USB image mode and the webcam share (0x10000 + slot << 8 + event): true when
// the word was one.
bool usb_mode_card_message(uint32_t word);
// Back to the state of a start (tests).
void usb_mode_reset();
