// The desktop viewer of the clips and their GPS data, copied from the ROM drive to the card when the
// camera becomes a PC's mass-storage device, unless the card already holds a non-empty copy.
#pragma once

constexpr const char* VIEWER_ROM_PATH = "Z:\\TripClipViewer.exe";
constexpr const char* VIEWER_CARD_DIR = "D:\\Player";
constexpr const char* VIEWER_CARD_PATH = "D:\\Player\\TripClipViewer.exe";

// The result of removing the card's MISC folder (an empty one only).
int app_copy_viewer();
