// ADC model. The results latch at the end of a conversion, so a read between the start and the done
// bit still gives the previous conversion's values. A new start while one is under way restarts it.
#include "adc.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bus.h"
#include "events.h"
#include "regs.h"

namespace {

// Register map.
constexpr uint32_t ADC_CONTROL = 0x00;
constexpr uint32_t ADC_DATA0 = 0x04;   // channel n at ADC_DATA0 + 4n
constexpr uint32_t ADC_DATA3 = 0x10;
constexpr uint32_t ADC_ENABLE = 0x14;
constexpr uint32_t ADC_POWER = 0x18;

constexpr uint32_t CONTROL_DONE = 1u << 0;
constexpr uint32_t CONTROL_START = 1u << 1;
constexpr uint32_t CONTROL_BIT2 = 1u << 2;   // set after reset; the driver clears it when enabling
constexpr uint32_t POWER_ON = 1u << 0;

// The board's inputs at power-on: no panel key pressed, a charged battery.
constexpr std::array<uint32_t, ADC_MODEL_CHANNELS> ADC_BOARD_INPUTS = {1023, 0, 0, 900};

struct adc_model {
  uint32_t control = CONTROL_BIT2;
  uint32_t enable = 0;
  uint32_t power = 0;
  std::array<uint32_t, ADC_MODEL_CHANNELS> result{};
  std::array<uint32_t, ADC_MODEL_CHANNELS> input = ADC_BOARD_INPUTS;
  sim_event_id conversion = 0;
  std::array<uint32_t (*)(sim_time_t), ADC_MODEL_CHANNELS> source{};
  bool stuck = false;
  uint64_t conversions = 0;
};

adc_model g_adc;

void conversion_done(void* ctx, uint64_t) {
  auto& m = *static_cast<adc_model*>(ctx);
  m.conversion = 0;
  m.result = m.input;
  for (int c = 0; c < ADC_MODEL_CHANNELS; c++)
    if (m.source[c]) m.result[c] = std::min(m.source[c](sim_now()), ADC_MAX_VALUE);
  m.control |= CONTROL_DONE;
  m.conversions++;
}

uint32_t adc_read(void* model, uint32_t offset, int size) {
  auto& m = *static_cast<adc_model*>(model);
  uint32_t off = reg_word_offset(offset);
  uint32_t word = 0;
  if (off == ADC_CONTROL)
    word = m.control;
  else if (off >= ADC_DATA0 && off <= ADC_DATA3)
    word = m.result[(off - ADC_DATA0) / 4];
  else if (off == ADC_ENABLE)
    word = m.enable;
  else if (off == ADC_POWER)
    word = m.power;
  return reg_read_lane(word, offset, size);
}

void adc_write(void* model, uint32_t offset, uint32_t value, int size) {
  auto& m = *static_cast<adc_model*>(model);
  uint32_t v = reg_merge_lane(0, offset, value, size);
  switch (reg_word_offset(offset)) {
    case ADC_CONTROL:
      m.control = (m.control & CONTROL_DONE) | (v & CONTROL_BIT2);
      if (v & CONTROL_START) {
        m.control &= ~CONTROL_DONE;
        if (m.conversion) sim_cancel(m.conversion);
        m.conversion = m.stuck ? 0 : sim_schedule_in(ADC_CONVERSION_TIME, conversion_done, &m);
      }
      break;
    case ADC_ENABLE: m.enable = v & 1u; break;
    case ADC_POWER: m.power = v & POWER_ON; break;
    default: break;   // the results are read-only
  }
}

// Reading changes nothing, and the done bit and the results move only at a conversion's end.
bool adc_stable(void* model, uint32_t offset, int size, uint32_t* value, sim_time_t* until) {
  *value = adc_read(model, offset, size);
  *until = BUS_STABLE_UNTIL_EVENT;
  return true;
}

const bus_ops g_adc_ops = {adc_read, adc_write, adc_stable};

bool adc_verb(const std::string& args, std::string* error) {
  std::istringstream in(args);
  long ch = -1, value = -1;
  std::string extra;
  if (!(in >> ch >> value) || (in >> extra) || ch < 0 || ch >= ADC_MODEL_CHANNELS || value < 0 ||
      value > static_cast<long>(ADC_MAX_VALUE)) {
    *error = "adc wants <channel 0-3> <value 0-1023>";
    return false;
  }
  if (board_verb_checking()) return true;
  adc_model_set_input(static_cast<int>(ch), static_cast<uint32_t>(value));
  return true;
}

}   // namespace

void adc_attach() {
  if (g_adc.conversion) sim_cancel(g_adc.conversion);
  g_adc = adc_model{};
  bus_map(ADC_BASE, ADC_REGS_SIZE, &g_adc_ops, &g_adc, "adc");
  adc_register_verbs();
}

void adc_register_verbs() {
  board_register_verb("adc", adc_verb, "<channel 0-3> <value 0-1023>   what an ADC channel sees");
}

void adc_model_set_input(int channel, uint32_t value) {
  if (channel < 0 || channel >= ADC_MODEL_CHANNELS) return;
  g_adc.input[channel] = value > ADC_MAX_VALUE ? ADC_MAX_VALUE : value;
}
uint32_t adc_model_input(int channel) {
  return channel >= 0 && channel < ADC_MODEL_CHANNELS ? g_adc.input[channel] : 0;
}
bool adc_model_powered() { return (g_adc.power & POWER_ON) != 0; }
uint64_t adc_model_conversions() { return g_adc.conversions; }
void adc_model_set_source(int channel, uint32_t (*source)(sim_time_t now)) {
  if (channel >= 0 && channel < ADC_MODEL_CHANNELS) g_adc.source[channel] = source;
}
void adc_model_set_stuck(bool stuck) { g_adc.stuck = stuck; }
