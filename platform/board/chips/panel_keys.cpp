// Panel key model. A ladder key holds channel 0 at its voltage while pressed; pressing a second ladder
// key while one is held gives the later one (the ladder sees the key nearest its top). Releases are
// timed board events.
#include "panel_keys.h"

#include <sstream>
#include <string>

#include "events.h"
#include "sim.h"
#include "soc/adc.h"
#include "soc/gpio.h"

namespace {

struct panel_key {
  int id;
  int gpio_pin;       // -1: on the ladder
  int ladder_value;   // -1: a GPIO key
};

// The ladder's values sit in the middle of each key's band.
constexpr panel_key PANEL_KEYS[] = {
    {10, 71, -1}, {14, 50, -1}, {17, -1, 50}, {15, -1, 175}, {3, -1, 375}, {2, -1, 575},
};
constexpr int PANEL_LADDER_CHANNEL = 0;

const panel_key* find(int id) {
  for (const panel_key& k : PANEL_KEYS)
    if (k.id == id) return &k;
  return nullptr;
}

void release_event(void*, uint64_t id) { panel_key_set(static_cast<int>(id), false); }

bool key_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  long id = -1, ms = -1;
  std::string extra;
  if (!(in >> id >> ms) || (in >> extra) || ms < 0 || ms > 3600000 || !panel_key_exists(static_cast<int>(id))) {
    *error = "key wants <id: 2 3 10 14 15 17> <ms held>";
    return false;
  }
  if (board_verb_checking()) return true;
  panel_key_press(static_cast<int>(id), static_cast<uint32_t>(ms));
  return true;
}

}   // namespace

void panel_keys_register_verbs() { board_register_verb("key", key_verb, "<id> <ms>   press a panel key for a time"); }

void panel_keys_attach() { panel_keys_register_verbs(); }

bool panel_key_exists(int id) { return find(id) != nullptr; }

int panel_key_ladder_value(int id) {
  const panel_key* k = find(id);
  return k ? k->ladder_value : -1;
}

void panel_key_set(int id, bool down) {
  const panel_key* k = find(id);
  if (!k) return;
  if (k->gpio_pin >= 0) {
    gpio_model_set_input(k->gpio_pin, !down);   // active low
  } else if (down) {
    adc_model_set_input(PANEL_LADDER_CHANNEL, static_cast<uint32_t>(k->ladder_value));
  } else if (adc_model_input(PANEL_LADDER_CHANNEL) == static_cast<uint32_t>(k->ladder_value)) {
    adc_model_set_input(PANEL_LADDER_CHANNEL, ADC_MAX_VALUE);
  }
}

void panel_key_press(int id, uint32_t ms) {
  panel_key_set(id, true);
  sim_schedule_in(static_cast<sim_time_t>(ms) * SIM_MS, release_event, nullptr, static_cast<uint64_t>(id));
}
