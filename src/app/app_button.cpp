// The APP Button Task: the key driver's one handler. The driver's callback only stamps the key's entry
// and queues the change; the task turns changes into the application's key words by the key's type:
// plain press and release, long press, auto release and two-key combinations.
#include "app.h"
#include "app_board.h"
#include "app_standins.h"
#include "src/drivers/periph/key_input.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

namespace {

constexpr int BUILTIN_KEYS = 70, MAX_COMBOS = 6;
constexpr uint32_t BUILTIN_COMBO_MS = 1500, BUILTIN_SECOND_MS = 500;
// Added to a key's own hold time before its automatic release: a T_AUTO key with hold_ms 1000 is
// released once more than 1250 ms have passed.
constexpr uint32_t AUTO_RELEASE_EXTRA_MS = 250;
constexpr RELTIM POLL_MS = 10;
constexpr PRI TASK_PRI = 100, TASK_RUN_PRI = 102;
constexpr SIZE TASK_STACK = 8192;
constexpr UINT QUEUE_WORDS = 20;
constexpr FLGPTN ENABLED = 0x1;
constexpr uint8_t T_COMBO = 0xf1, T_PLAIN = 0xf2, T_PLAIN3 = 0xf3, T_LONG = 0xf4, T_AUTO = 0xf5, T_CHANGE6 = 0xf6,
                  T_PLAIN7 = 0xf7, T_CHANGE8 = 0xf8;
// Pressed is 0, so a zero-filled entry counts as a key held down. Tables must set RELEASED
// explicitly, as builtin_table does.
constexpr uint16_t PRESSED = 0, RELEASED = 1;

// A caller can install its own array of these through app_button_set, so the field order and the
// size of 16 bytes are a contract with other code.
struct key_entry {
  uint8_t type;
  // Only the value 1 lets the key's words out; the key's state and timing are followed in either
  // case.
  uint8_t report;
  uint16_t hold_ms;
  uint16_t hold_key;
  uint16_t state;
  // Time of the latest change, written in the driver's callback and compared with the present time
  // in idle_poll.
  uint32_t stamp;
  uint32_t spare;
};
static_assert(sizeof(key_entry) == 16);
// The pair has no order. An entry whose a is -1 ends the list.
struct combo_entry {
  int32_t a, b, result;
};
struct key_table {
  key_entry* keys;
  combo_entry* combos;
};

key_entry g_keys[BUILTIN_KEYS];
// One entry more than the limit, so that a full list of six still has its end marker.
combo_entry g_combos[MAX_COMBOS + 1];
key_table g_builtin = {g_keys, g_combos};

struct app_button_ctl_t {
  ID tid, flag, mutex, dtq;
  key_table* table;
  // Combination keys held down, in the order they were pressed; -1 marks a free place.
  int slot[2];
  // The hold_key of the long press that has fired, or -1. There is one marker for all keys, so
  // while it is set no other long press fires.
  int hold_marker;
  int combo_active;
  int combo_result;   // the result of the combination that fired, for its release
  uint32_t key_count;
  uint32_t combo_time_ms;
  uint32_t second_time_ms;
};
app_button_ctl_t g_ctl = {0, 0, 0, 0, &g_builtin, {-1, -1}, -1, 0, -1, 0, 0, 0};
uint8_t g_task_stack[TASK_STACK];

// If the mutex could not be created its id is 0, and the code runs on without locking.
void lock() {
  if (g_ctl.mutex > 0) loc_mtx(g_ctl.mutex);
}
void unlock() {
  if (g_ctl.mutex > 0) unl_mtx(g_ctl.mutex);
}

// The one bounds check for key numbers: it yields null outside 0 to key_count - 1, and callers
// rely on that before touching the table.
key_entry* entry(int k) {
  return k >= 0 && static_cast<uint32_t>(k) < g_ctl.key_count ? &g_ctl.table->keys[k] : nullptr;
}

// A key's words go out only when it reports; a combination's result has no entry and always does.
void post_word(int k, bool press) {
  // With the built-in table, result 0x91 is 145, beyond the 70 keys, so there is no entry and the
  // word is posted. A result that is also a key number follows that key's report setting.
  key_entry* e = entry(k);
  if (e && e->report != 1) return;
  hmsg_post((press ? HMSG_KEY_PRESS : HMSG_KEY_RELEASE) | (static_cast<uint32_t>(k) & 0xffffu));
}
void post_press(int k) { post_word(k, true); }
void post_release(int k) { post_word(k, false); }

int combo_of(int a, int b) {
  for (int i = 0; i < MAX_COMBOS && g_ctl.table->combos[i].a != -1; i++) {
    const combo_entry& c = g_ctl.table->combos[i];
    // Either order matches: keys 3 and 51 find the entry {51, 3}.
    if ((c.a == a && c.b == b) || (c.a == b && c.b == a)) return i;
  }
  return -1;
}

void on_change(int k, uint16_t state) {
  key_entry* e = entry(k);
  if (!e) return;
  lock();
  e->state = state;
  unlock();
  switch (e->type) {
    case T_COMBO:
      if (state == PRESSED) {
        // Takes the first free place. A third key pressed while both are taken is not remembered,
        // but its press word still goes out.
        for (int& s : g_ctl.slot)
          if (s == -1) {
            s = k;
            break;
          }
        post_press(k);
        return;
      }
      // The first release after a combination fired ends it: the result's release goes out, then
      // the key's own. The other key's release later takes the plain branch, since combo_active is
      // 0 by then.
      if (g_ctl.combo_active) {
        int result = g_ctl.combo_result;
        if (key_entry* r = entry(result)) r->state = RELEASED;
        if (result >= 0) post_release(result);
        post_release(k);
        g_ctl.combo_active = 0;
        g_ctl.combo_result = -1;
      } else {
        post_release(k);
      }
      // Any release of a combination key empties both places, so a key still held must be pressed
      // again to count towards a new pair.
      g_ctl.slot[0] = g_ctl.slot[1] = -1;
      return;
    case T_PLAIN:
    case T_PLAIN3:
    case T_PLAIN7:
      if (state == PRESSED)
        post_press(k);
      else
        post_release(k);
      return;
    case T_LONG:
      if (state == PRESSED) {
        post_press(k);
        return;
      }
      post_release(k);
      // Only the key whose hold fired gives the marker back. The hold word itself gets no release
      // word; the listener sees just the key's own release.
      if (e->hold_key == g_ctl.hold_marker) g_ctl.hold_marker = -1;
      return;
    case T_AUTO:
    case T_CHANGE6:
    // These types post a press word for whichever change arrives. The release word of a T_AUTO key
    // comes from idle_poll when its time is up.
    case T_CHANGE8: post_press(k); return;
    default: printk("APP_BUTTON TASK: Unknown button type"); return;
  }
}

void idle_poll() {
  uint32_t now = app_now_ms();
  for (uint32_t k = 0; k < g_ctl.key_count; k++) {
    key_entry& e = g_ctl.table->keys[k];
    switch (e.type) {
      case T_COMBO: {
        // The pair is examined only at the key pressed second, so once per pass, and that key's
        // stamp times the hold. With key 51 pressed at 0 ms and key 3 at 300 ms, the combination
        // 0x92 fires once 1800 ms have passed.
        if (g_ctl.slot[0] == -1 || g_ctl.slot[1] == -1 || g_ctl.slot[1] != static_cast<int>(k)) break;
        int c = combo_of(g_ctl.slot[0], g_ctl.slot[1]);
        if (c < 0 || now - e.stamp <= g_ctl.combo_time_ms) break;
        int result = g_ctl.table->combos[c].result;
        post_press(result);
        // Emptying the places stops the pair from firing again on the next pass; the two fields
        // set next carry the result to the release in on_change.
        g_ctl.slot[0] = g_ctl.slot[1] = -1;
        g_ctl.combo_active = 1;
        g_ctl.combo_result = result;
        break;
      }
      case T_LONG:
        // The unsigned difference stays right when the 32-bit time wraps. The marker test keeps a
        // held key from posting its hold word on each pass; it is set even when the key does not
        // report.
        if (e.state == PRESSED && g_ctl.hold_marker == -1 && now - e.stamp > e.hold_ms) {
          g_ctl.hold_marker = e.hold_key;
          if (e.report == 1) hmsg_post(HMSG_KEY_PRESS | e.hold_key);
        }
        break;
      case T_AUTO:
        if (e.state == PRESSED && now - e.stamp > e.hold_ms + AUTO_RELEASE_EXTRA_MS) {
          // Marking the key released here prevents a second release word on the next pass.
          lock();
          e.state = RELEASED;
          unlock();
          post_release(static_cast<int>(k));
        }
        break;
      default: break;
    }
  }
}

// Polling is needed only while a key is down (its hold is being timed) or a combination waits.
bool any_key_down() {
  if (g_ctl.slot[0] != -1 || g_ctl.slot[1] != -1) return true;
  for (uint32_t k = 0; k < g_ctl.key_count; k++) {
    const key_entry& e = g_ctl.table->keys[k];
    if (e.state == PRESSED && (e.type == T_LONG || e.type == T_AUTO || e.type == T_COMBO)) return true;
  }
  return false;
}

void button_task(VP_INT) {
  chg_pri(TSK_SELF, TASK_RUN_PRI);
  for (;;) {
    FLGPTN p = 0;
    // The flag is not cleared by the wait, so once enabled the loop passes here freely until
    // app_button_disable clears it.
    ER er = wai_flg(g_ctl.flag, ENABLED, TWF_ORW, &p);
    if (er != E_OK) {
      printk("APP_BUTTON wait flag error (%d)", er);
      dly_tsk(POLL_MS);
      continue;
    }
    VP_INT w = 0;
    // With no key down there is nothing to time: the task waits for the next change.
    er = any_key_down() ? prcv_dtq(g_ctl.dtq, &w) : rcv_dtq(g_ctl.dtq, &w);
    if (er == E_OK) {
      // The key is in the upper half and the state in the lower: 0x00030000 is key 3 pressed,
      // 0x00030001 key 3 released. Queued changes are all handled before idle_poll runs, so a
      // release already waiting is seen before a hold is judged.
      uint32_t word = static_cast<uint32_t>(w);
      on_change(static_cast<int>(word >> 16), static_cast<uint16_t>(word & 0xffff));
      continue;
    }
    idle_poll();
    dly_tsk(POLL_MS);
  }
}

void builtin_table() {
  for (key_entry& e : g_keys) e = key_entry{T_PLAIN, 1, 200, 0, RELEASED, 0, 0xffffffffu};
  g_keys[2] = key_entry{T_LONG, 1, 2000, 0xbbbb, RELEASED, 0, 0xffffffffu};
  g_keys[3].type = g_keys[13].type = T_COMBO;
  g_keys[16].hold_ms = 500;
  g_keys[51] = key_entry{T_COMBO, 1, 1000, 0, RELEASED, 0, 0xffffffffu};
  for (int k = 57; k <= 69; k++) g_keys[k] = key_entry{T_AUTO, 1, 1000, 0, RELEASED, 0, 0xffffffffu};
  // Every entry becomes an end marker first, so the list ends correctly after the pairs written
  // below.
  for (combo_entry& c : g_combos) c = combo_entry{-1, -1, -1};
  g_combos[0] = combo_entry{51, 2, 0x91};
  g_combos[1] = combo_entry{51, 3, 0x92};
  g_combos[2] = combo_entry{51, 1, 0x93};
}

// Starts the timing from now. An old or zero stamp would make a key look as if it had been held
// for a long time.
void stamp_all() {
  uint32_t now = app_now_ms();
  for (uint32_t k = 0; k < g_ctl.key_count; k++) g_ctl.table->keys[k].stamp = now;
}

// The low 12 bits of such a code are the key number: 0xb9032002 addresses the hold time of key 2.
bool keyed(uint32_t code, uint32_t base) { return (code & 0xfffff000u) == base; }

}   // namespace

// An object that cannot be created leaves its id at 0, which the other functions test before use.
void app_button_task_init() {
  T_CFLG cflg{TA_TFIFO | TA_WMUL, 0};
  ER_ID f = acre_flg(&cflg);
  g_ctl.flag = f > 0 ? static_cast<ID>(f) : 0;
  T_CMTX cmtx{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cmtx);
  g_ctl.mutex = m > 0 ? static_cast<ID>(m) : 0;
  T_CDTQ cdtq{TA_TFIFO, QUEUE_WORDS, nullptr};
  ER_ID q = acre_dtq(&cdtq);
  g_ctl.dtq = q > 0 ? static_cast<ID>(q) : 0;
  // Created last, because TA_ACT starts the task at once and it uses the flag and the queue
  // straight away.
  T_CTSK ctsk{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(button_task), TASK_PRI, TASK_STACK, g_task_stack};
  ER_ID t = acre_tsk(&ctsk);
  g_ctl.tid = t > 0 ? static_cast<ID>(t) : 0;
  if (t > 0) task_set_name(g_ctl.tid, "APP Button Task");
}

// Needs app_button_task_init first, since enabling sets the flag made there. The table and stamps
// are filled before the callback is registered, so the first key change meets complete entries.
void app_button_setup() {
  g_ctl.key_count = BUILTIN_KEYS;
  g_ctl.combo_time_ms = BUILTIN_COMBO_MS;
  g_ctl.second_time_ms = BUILTIN_SECOND_MS;
  builtin_table();
  g_ctl.table = &g_builtin;
  g_ctl.slot[0] = g_ctl.slot[1] = -1;
  g_ctl.hold_marker = -1;
  g_ctl.combo_active = 0;
  stamp_all();
  app_button_enable();
}

void app_button_enable() {
  if (g_ctl.flag <= 0 || set_flg(g_ctl.flag, ENABLED) != E_OK) printk("APP_BUTTON set ENABLE flag error");
  // The application takes the keys from the driver: its words replace those of the driver's own hook.
  key_hook_remove();
  button_hook_register(app_button_key_callback);
}

void app_button_disable() {
  // clr_flg keeps the bits that are set in its argument, so the complement is passed to clear only
  // ENABLED.
  if (g_ctl.flag <= 0 || clr_flg(g_ctl.flag, static_cast<FLGPTN>(~ENABLED)) != E_OK)
    printk("APP_BUTTON clear ENABLE flag error");
  button_hook_unregister(app_button_key_callback);
}

void app_button_key_callback(int key, int state) {
  // A hold is timed here from the press; the driver's own hold words and out-of-table keys are not ours.
  if (state != PRESSED && state != RELEASED) return;
  int k = board_app_key(key);
  key_entry* e = entry(k);
  if (!e) return;
  // The time is taken here, not in the task, so a delay in the task does not shorten or lengthen
  // the measured hold.
  uint32_t now = app_now_ms();
  lock();
  e->stamp = now;
  unlock();
  // psnd_dtq does not wait: when all 20 words are taken it returns at once and this change is not
  // queued, so the driver is never held up.
  if (g_ctl.dtq > 0)
    psnd_dtq(g_ctl.dtq, static_cast<VP_INT>(static_cast<uint32_t>(k) << 16 | static_cast<uint32_t>(state)));
}

int app_button_set(uint32_t code, uintptr_t value) {
  uint32_t k = code & 0xfffu;
  uint32_t v = static_cast<uint32_t>(value);
  bool key_code =
      keyed(code, 0xb9022000u) || keyed(code, 0xb9032000u) || keyed(code, 0xb9042000u) || keyed(code, 0xb9052000u);
  // A key the table does not hold is no parameter: it would write past the entries.
  if (key_code && k >= g_ctl.key_count) {
    printk("APP_BUTTON SET TABLE: Unknown parameter.");
    return -1;
  }
  lock();
  int r = 0;
  if (code == 0xb9012000u) {
    // The table is used in place, so it must outlive its use. key_count is unchanged and must not
    // exceed the new array, and the new combination list needs an end marker or six entries.
    if (value)
      g_ctl.table = reinterpret_cast<key_table*>(value);
    else
      r = -1;
    if (value) stamp_all();
  } else if (keyed(code, 0xb9022000u)) {
    g_ctl.table->keys[k].type = static_cast<uint8_t>(v);
  } else if (keyed(code, 0xb9032000u)) {
    g_ctl.table->keys[k].hold_ms = static_cast<uint16_t>(v);
  } else if (keyed(code, 0xb9042000u)) {
    g_ctl.table->keys[k].hold_key = static_cast<uint16_t>(v);
  } else if (keyed(code, 0xb9052000u)) {
    g_ctl.table->keys[k].report = static_cast<uint8_t>(v);
  } else if (code == 0xb9062000u) {
    for (uint32_t i = 0; i < g_ctl.key_count; i++) g_ctl.table->keys[i].report = static_cast<uint8_t>(v);
  } else if (code == 0xb9072000u && v <= BUILTIN_KEYS) {
    // The count can go down, and up to 70 at most; a larger value is answered as an unknown
    // parameter.
    g_ctl.key_count = v;
  } else if (code == 0xb9092000u) {
    g_ctl.combo_time_ms = v;
  } else if (code == 0xb90a2000u) {
    g_ctl.second_time_ms = v;
  } else {
    r = -1;
  }
  unlock();
  if (r < 0) printk("APP_BUTTON SET TABLE: Unknown parameter.");
  return r;
}

// Mirrors app_button_set, except that the code for setting report on all keys has no reading form.
// On failure the caller's value is left unwritten.
int app_button_get(uint32_t code, uintptr_t* value) {
  uint32_t k = code & 0xfffu;
  bool key_code =
      keyed(code, 0xb9022000u) || keyed(code, 0xb9032000u) || keyed(code, 0xb9042000u) || keyed(code, 0xb9052000u);
  if (!value || (key_code && k >= g_ctl.key_count)) {
    printk("APP_BUTTON GET TABLE: Unknown parameter.");
    return -1;
  }
  if (code == 0xb9012000u)
    *value = reinterpret_cast<uintptr_t>(g_ctl.table);
  else if (keyed(code, 0xb9022000u))
    *value = g_ctl.table->keys[k].type;
  else if (keyed(code, 0xb9032000u))
    *value = g_ctl.table->keys[k].hold_ms;
  else if (keyed(code, 0xb9042000u))
    *value = g_ctl.table->keys[k].hold_key;
  else if (keyed(code, 0xb9052000u))
    *value = g_ctl.table->keys[k].report;
  else if (code == 0xb9072000u)
    *value = g_ctl.key_count;
  else if (code == 0xb9092000u)
    *value = g_ctl.combo_time_ms;
  else if (code == 0xb90a2000u)
    *value = g_ctl.second_time_ms;
  else {
    printk("APP_BUTTON GET TABLE: Unknown parameter.");
    return -1;
  }
  return 0;
}

int app_button_combkey(uint32_t command, int key_a, int key_b, int result) {
  combo_entry* c = g_ctl.table->combos;
  int n = 0;
  while (n < MAX_COMBOS && c[n].a != -1) n++;
  // The search ignores order, so {3, 51} is refused as a duplicate of {51, 3}, and either order
  // removes the pair.
  int found = combo_of(key_a, key_b);
  if (command == 0xb9011000u) {
    if (found >= 0) {
      printk("APP BUTTON COMBKEY: This set of COMBKEY was already set up");
      return -1;
    }
    if (n >= MAX_COMBOS) {
      printk("APP_BUTTON COMBKEY: Too many COMBKEYs were set up");
      return -1;
    }
    c[n] = combo_entry{key_a, key_b, result};
    // Restores the end of the list. Adding the sixth pair writes the marker to index 6, the spare
    // entry of g_combos; a table supplied from outside needs that room as well.
    c[n + 1] = combo_entry{-1, -1, -1};
    return 0;
  }
  if (command == 0xb9021000u) {
    if (found < 0) {
      printk("APP_BUTTON COMBKEY: Did not find this set of COMBKEY");
      return -1;
    }
    // Closes the gap by moving later entries down, and the last step copies the end marker.
    // Removing index 0 of three pairs moves pairs 1 and 2 to 0 and 1, and the marker to 2.
    for (int i = found; i < n; i++) c[i] = c[i + 1];
    return 0;
  }
  printk("APP_BUTTON COMBKEY: Unknown command.");
  return -1;
}
