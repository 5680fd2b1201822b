// The image kernel's AF entry and start: the algorithm by the AF type byte of the exchange record,
// the type itself from the lens kind. A lens of no AF kind (the board's fixed lens) selects nothing,
// and the entry refuses every frame.
#include <cstring>

#include "af_frame.h"
#include "src/drivers/periph/lens.h"

af_frame_info img_af_frame;

namespace {

struct af_algorithm_rec {
  af_algorithm id;
  uint8_t first_type, last_type;
  void (*init)(af_frame_info* info);
  int (*frame)(af_frame_info* info);
};

// The algorithms built, by the AF types they serve (the end is marked by AF_ALGO_NONE).
const af_algorithm_rec ALGORITHMS[] = {
    {AF_ALGO_NONE, 0, 0, nullptr, nullptr},
};

af_algorithm g_selected = AF_ALGO_NONE;

const af_algorithm_rec* algorithm_of(uint8_t type) {
  for (const af_algorithm_rec* a = ALGORITHMS; a->id != AF_ALGO_NONE; a++)
    if (type >= a->first_type && type <= a->last_type) return a;
  return nullptr;
}

}   // namespace

int img_af_entry(af_frame_info* info) {
  if (!info) return -1;
  const af_algorithm_rec* a = algorithm_of(info->af_type);
  return a ? a->frame(info) : -1;
}

af_algorithm img_af_start(af_frame_info* info) {
  g_selected = AF_ALGO_NONE;
  if (!info) return g_selected;
  lens_info li;
  memset(&li, 0, sizeof li);
  lens_get_info(&li);
  info->af_type = li.kind;
  const af_algorithm_rec* a = algorithm_of(info->af_type);
  if (!a) return g_selected;
  a->init(info);
  g_selected = a->id;
  return g_selected;
}

af_algorithm img_af_algorithm() { return g_selected; }
