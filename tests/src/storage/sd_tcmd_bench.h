// Test support for the SD test commands: a kernel on a bare board with the SD host controller model
// and a card in slot 0 over an image file, the card layer brought up, and card-manager slot 3 bound
// to the raw sector paths, as the storage start-up binds it.
#pragma once

#include <functional>
#include <string>

#include "chips/sdcard.h"

struct sd_tcmd_card {
  std::string image;                 // path of the card image
  sdcard_kind kind = SDCARD_SDSC;
  uint64_t size = 0;                 // 0: the image's own size
};

// Boots, starts the pools, card manager, shell registry and the card in slot 0, then runs body as
// the first task; returns whether it returned within the bound.
bool sd_tcmd_run(const sd_tcmd_card& card, const std::function<void()>& body);
