// The shared layouts' own consistency, checked once where they are compiled.
#include "src/storage/fw_format.h"

namespace fwfmt {

static_assert(PTB_OFF_DEV == 8 * PTB_ENTRY_SIZE, "the device record follows the eight entries");
static_assert(PTB_OFF_DEV + PTB_DEV_SIZE <= PTB_SIZE, "the device record lies inside the table");
static_assert(INDEX_SIZE == 4 * (2 * SLOT_COUNT + 1), "the index: seven bound pairs and one word");
static_assert(FILE_HDR_SIZE <= ALIGN, "the first image of a file starts on the first boundary");
static_assert(slot_of_part(BST) == 0 && slot_of_part(PTB) < 0, "slot order: bst first, no table slot");

}   // namespace fwfmt
