// The key sources and the key hook. The two panel-key scans run every 30 ms as cyclic handlers
// (interrupt context) and post with the interrupt-context send; the IR distribution runs in the
// peripheral event task and posts with the task-context send. The key hook runs in the button task,
// its only caller, so its state needs no lock; the mutex only serialises install and remove.
#include <array>

#include "adc.h"
#include "ir.h"
#include "key_input.h"
#include "src/drivers/soc/gpio.h"
#include "src/system/hmsg.h"
#include "src/system/printk.h"

volatile uint32_t ir_key_active;
volatile uint32_t ir_repeat_hold;

namespace {

// ---- GPIO keys: active low ----
struct gpio_key {
  int key;
  uint16_t pin;
  uint16_t mask;
};
constexpr gpio_key GPIO_KEY_TABLE[] = {{10, 71, 0x2}, {14, 50, 0x1}};
constexpr uint32_t KEY_PIN_EXTRA = 22;   // an input whose data bit the board wants set
uint16_t g_gpio_levels = 0xffff;

// ---- ADC ladder keys: bounds inclusive, the last matching entry wins ----
struct adc_key {
  int key;
  int channel;
  int from;
  int to;
};
constexpr adc_key ADC_KEY_TABLE[] = {
    {KEY_NONE, 0, 1001, 1023}, {17, 0, 0, 100}, {15, 0, 100, 250}, {2, 0, 500, 650}, {3, 0, 300, 450}, {-1, 0, 0, 0},
};
struct adc_key_channel {
  int candidate = -1;
  int count = 0;
  int current = -1;
};
std::array<adc_key_channel, 4> g_adc_keys;

// ---- IR keys ----
struct ir_key {
  int key;
  uint32_t code;
};
constexpr ir_key IR_KEY_TABLE[] = {
    {15, 0x00ffb04f}, {53, 0x00ff708f}, {8, 0x00fff00f}, {16, 0x00ff906f}, {0, 0x00ff50af}, {9, 0x00ffd02f},
    {2, 0x00ff8877},  {17, 0x00ff48b7}, {3, 0x00ffc837}, {38, 0x00ffa857}, {1, 0x00ff6897}, {21, 0x00ffe817},
    {7, 0x00ff9867},  {20, 0x00ff58a7}, {6, 0x00ffd827}, {-1, 0},
};
int g_ir_last_key = -1;
// Repeat frames re-press only these keys (the ones meant to be held).
constexpr int IR_REPEAT_KEYS[] = {8, 9};
// A held key's remote sends a repeat frame every 108 ms. A repeat frame later than this after the
// key's last frame is no longer that key's (its repeats had stopped): the key is over.
constexpr uint32_t IR_REPEAT_TIMEOUT_MS = 200;
SYSTIM g_ir_last_frame_ms;   // of the last key: its frame or its latest repeat

// ---- Key hook ----
struct key_hook_state {
  int last_pressed;
  int last_held;
  uint32_t min_interval_ms;
  SYSTIM last_press_ms;
  bool installed;
  ID mutex;
};
key_hook_state g_hook = {0xff, 0xff, 0, 0, false, 0};

ID g_adc_scan_cyc, g_gpio_scan_cyc;

void hook_lock() {
  if (g_hook.mutex > 0) loc_mtx(g_hook.mutex);
}
void hook_unlock() {
  if (g_hook.mutex > 0) unl_mtx(g_hook.mutex);
}

ID start_scan(void (*scan)(VP_INT)) {
  T_CCYC ccyc{TA_HLNG | TA_STA, 0, reinterpret_cast<FP>(scan), KEY_SCAN_PERIOD_MS, 0};
  ER_ID id = acre_cyc(&ccyc);
  return id > 0 ? id : 0;
}

int adc_reading(int channel, uint32_t value) {
  int reading = -1;
  for (const adc_key* e = ADC_KEY_TABLE; e->key != -1; e++)
    if (e->channel == channel && static_cast<int>(value) >= e->from && static_cast<int>(value) <= e->to)
      reading = e->key;
  return reading;
}

}   // namespace

// ---- Scans ----

void gpio_key_scan(VP_INT) {
  uint16_t levels = 0xffff;
  for (const gpio_key& k : GPIO_KEY_TABLE) {
    uint16_t l = 1;
    gpio_get(k.pin, &l);
    levels = static_cast<uint16_t>(levels << 1 | (l & 1u));
  }
  uint16_t changed = levels ^ g_gpio_levels;
  for (const gpio_key& k : GPIO_KEY_TABLE) {
    if (!(changed & k.mask)) continue;
    if (g_gpio_levels & k.mask) {
      button_post_event_isr(k.key, BUTTON_PRESSED);
      ir_key_active = 0;
    } else {
      button_post_event_isr(k.key, BUTTON_RELEASED);
    }
  }
  g_gpio_levels = levels;
}

void adc_key_scan(VP_INT) {
  uint32_t v[4];
  adc_read_all(&v[0], &v[1], &v[2], &v[3]);
  for (int ch = 0; ch < 4; ch++) {
    int reading = adc_reading(ch, v[ch]);
    if (reading == -1) continue;
    adc_key_channel& c = g_adc_keys[ch];
    if (reading != c.candidate) {
      c.candidate = reading;
      c.count = 0;
      continue;
    }
    if (c.count > ADC_KEY_EQUAL_SCANS) continue;   // decided long ago; the count stays put
    if (++c.count != ADC_KEY_EQUAL_SCANS) continue;
    if (c.current != -1) {
      if (!(c.current == 13 && c.candidate == 14)) button_post_event_isr(c.current, BUTTON_RELEASED);
      c.current = -1;
    }
    if (c.candidate != KEY_NONE) {
      c.current = c.candidate;
      button_post_event_isr(c.candidate, BUTTON_PRESSED);
      ir_key_active = 0;
    }
  }
}

void ir_key_distribution(uint32_t code) {
  SYSTIM now = g_ir_last_frame_ms;
  get_tim(&now);
  if (code == 0 && g_ir_last_key != -1) {
    if (static_cast<uint32_t>(now - g_ir_last_frame_ms) > IR_REPEAT_TIMEOUT_MS)
      g_ir_last_key = -1;
    else
      g_ir_last_frame_ms = now;
  }
  printk("ir_key_distribution,uid=%x, last_bid=0x%x", code, static_cast<uint32_t>(g_ir_last_key));
  if (code == 0) {
    printk("\ncontinue key\n");
    for (int k : IR_REPEAT_KEYS)
      if (g_ir_last_key == k && ir_repeat_hold == 0) button_post_event_no_release(g_ir_last_key, BUTTON_PRESSED);
  }
  for (int i = 0; IR_KEY_TABLE[i].key != -1; i++) {
    if (IR_KEY_TABLE[i].code != code) continue;
    printk("i=%d", i);
    button_post_event_no_release(IR_KEY_TABLE[i].key, BUTTON_PRESSED);
    g_ir_last_key = IR_KEY_TABLE[i].key;
    g_ir_last_frame_ms = now;
    ir_key_active = 1;
    printk("\n not continue key\n");
    break;
  }
}

// ---- Start ----

void adc_key_start() {
  adc_enable();
  if (!g_adc_scan_cyc) g_adc_scan_cyc = start_scan(adc_key_scan);
}

void key_input_start() {
  adc_key_start();
  for (uint32_t pin : {71u, 50u, KEY_PIN_EXTRA}) gpio_set_func(pin, GPIO_FUNC_SW_INPUT);
  gpio_set(KEY_PIN_EXTRA);
  if (!g_gpio_scan_cyc) g_gpio_scan_cyc = start_scan(gpio_key_scan);
}

void ir_key_start() {
  ir_enable();
  ir_add_callback(ir_key_distribution);
}

// ---- Key hook ----

void key_hook_init() {
  g_hook.last_pressed = 0xff;
  g_hook.last_held = 0xff;
  g_hook.min_interval_ms = 0;
  g_hook.installed = false;
  if (g_hook.mutex <= 0) {
    T_CMTX cmtx{TA_TFIFO, 0};
    ER_ID id = acre_mtx(&cmtx);
    g_hook.mutex = id > 0 ? id : 0;
  }
  ER er = get_tim(&g_hook.last_press_ms);
  if (er != E_OK) printk("get_tim failed (%d)", er);
}

void key_hook_install() {
  hook_lock();
  if (!g_hook.installed) {
    g_hook.installed = true;
    button_hook_register(key_hook);
  }
  hook_unlock();
}

void key_hook_remove() {
  hook_lock();
  if (g_hook.installed) {
    g_hook.installed = false;
    button_hook_unregister(key_hook);
  }
  hook_unlock();
}

void key_hook_set_min_interval(uint32_t ms) { g_hook.min_interval_ms = ms; }

namespace {
volatile uint32_t g_key_config = 0;
}
void key_set_config(uint32_t value) { g_key_config = value; }
uint32_t key_get_config() { return g_key_config; }

void key_hook(int key, int event) {
  uint32_t id = static_cast<uint32_t>(key) & 0xffffu;
  switch (event) {
    case BUTTON_PRESSED: {
      SYSTIM now = g_hook.last_press_ms;
      ER er = get_tim(&now);
      if (er != E_OK) printk("get_tim failed (%d)", er);
      if (key > 9) {
        hmsg_post(HMSG_KEY_PRESS + id);
        return;
      }
      uint32_t since = static_cast<uint32_t>(now - g_hook.last_press_ms);
      if (key == g_hook.last_pressed && since <= g_hook.min_interval_ms) return;
      hmsg_post(HMSG_KEY_PRESS + id);
      g_hook.last_pressed = key;
      g_hook.last_press_ms = now;
      return;
    }
    case BUTTON_RELEASED:
      hmsg_post(HMSG_KEY_RELEASE + id);
      g_hook.last_pressed = 0xff;
      return;
    case BUTTON_HELD:
      if (key == g_hook.last_held) return;
      hmsg_post(HMSG_KEY_PRESS + id);
      g_hook.last_held = key;
      return;
    default: return;
  }
}
