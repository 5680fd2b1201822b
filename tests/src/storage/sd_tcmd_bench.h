// Test support for the SD test commands: the drivers and storage started on the chip models with a
// card in the socket over an image file, as the camera starts them, and the storage test commands
// registered.
#pragma once

#include <functional>
#include <string>

#include "chips/sdcard.h"

struct sd_tcmd_card {
  std::string image;   // path of the card image
  sdcard_kind kind = SDCARD_SDSC;
  uint64_t size = 0;   // 0: the image's own size
};

// Boots, starts the pools, the drivers and storage, registers the test commands, waits until the card
// is ready, then runs body as the first task; returns whether it returned within the bound.
bool sd_tcmd_run(const sd_tcmd_card& card, const std::function<void()>& body);
