/*
 * Boots the DSP, switches it between encode and decode mode, suspends and resumes it, and keeps
 * the set-up record of the video output. dsp_mem_layout_init has to run first, then dsp_boot fills
 * the init record, copies it to the shared address and starts the clocks. The dsp_vout setters
 * mostly change only a master copy, which dsp_vout_commit_at_irq copies into the record the DSP
 * reads; reset and restart wait for that interrupt through an event flag. Command, message and
 * payload buffers are allocated once and kept over suspend.
 */
#include "dsp_core.h"

#include <cstring>

#include "dsp_cmd.h"
#include "dsp_cmd_dec.h"
#include "dsp_cmdq.h"
#include "dsp_msg.h"
#include "dsp_neighbours.h"
#include "dsp_regs.h"
#include "dsp_util.h"
#include "iav_api.h"
#include "io.h"
#include "src/drivers/soc/irq.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"

dsp_mem_layout_t dsp_mem;
dsp_config_t dsp_config;
// The ARM-side copy of the init record; dsp_boot copies it to the shared address as a whole.
dsp_init_data_t dsp_init_master;

namespace {

constexpr uint32_t VIN_SHADOW_OFFSET = 0x40000;
constexpr uint32_t DEFAULT_Y_OFFSET = 0x40400;
constexpr uint32_t DEFAULT_UV_OFFSET = 0x43400;
// The two planes lie back to back: 0x40400 + 12288 gives 0x43400.
constexpr uint32_t DEFAULT_PLANE_SIZE = 12288;
// Held back from the size reported to the DSP, so its buffer ends 2 MB before the end of the
// region.
constexpr uint32_t DSP_BUF_RESERVE = 0x200000;
constexpr uint16_t BUILTIN_PITCH = 0x780;
// These two go into default_image_height, which carries a code here and not a number of lines.
constexpr uint16_t CODE_PROGRESSIVE = 3;
constexpr uint16_t CODE_BUILTIN = 6;
constexpr uint32_t VERSION_OFFSET = 0x20;
constexpr uint32_t DATE_OFFSET = 0x24;
constexpr TMO SWITCH_TIMEOUT_MS = 5000;
constexpr TMO VOUT_HANDSHAKE_MS = 1000;
constexpr RELTIM TIMER_POLL_MS = 17;
constexpr RELTIM HANG_SAMPLE_MS = 100;
constexpr RELTIM VOUT_RESET_SETTLE_MS = 66;

// The DSP reads 'dsp'; 'master' is what the setters edit. The interrupt copies one over the other,
// so a value written to 'dsp' alone lasts only until the next commit.
struct vout_state {
  uint8_t enabled;
  ID flag;
  dsp_vout_setup_t* dsp;
  uint8_t irq_count;
  uint8_t handshake;   // 0 idle, 1 reset seen, 2 in reset, 3 restarting
  dsp_vout_setup_t master;
};
vout_state g_vout;   // every VOUT id folds to 0 on this chip
constexpr FLGPTN VOUT_RESET_DONE = 0x1;
constexpr FLGPTN VOUT_RESTART_DONE = 0x2;

dsp_cmd_area_t* g_cmd_area;
void* g_result_queue;
void* g_default_area;
// 0 until dsp_boot has finished, 1 when the DSP became ready, -1 when it did not in time.
int g_boot_result;

uint32_t get32_at(uint32_t addr) { return dram_get32(addr); }

// Answers zeroed, 32-byte aligned memory, or null when the allocation fails.
void* take(uint32_t size, int cached) {
  void* aligned = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&aligned, &raw, size, 32, cached) != 0) return nullptr;
  memset(aligned, 0, size);
  return aligned;
}

// Null becomes DSP address 0 instead of being translated.
uint32_t dsp_ptr(const void* p) { return p ? dsp_addr(dram_phys(p)) : 0; }

void clocks(uint32_t value) {
  writel(DSP_CLK_CTRL1, value);
  writel(DSP_CLK_CTRL0, value);
}

// All reset words are raised before the first one is released, so the blocks are in reset
// together.
void reset_pulse() {
  for (uint32_t i = 0; i < DSP_RESET_WORD_COUNT; i++) writel(DSP_RESET_WORDS + 4 * i, DSP_RESET_PULSE);
  for (uint32_t i = 0; i < DSP_RESET_WORD_COUNT; i++) writel(DSP_RESET_WORDS + 4 * i, 0);
}

// Ids 0 and 1 share the one output, and a negative id lands there too; ids above 1 are refused.
int fold(int id) { return id > 1 ? -1 : 0; }

// Polls until the encoder reports timer mode, for at most the bound.
bool wait_timer_mode() {
  for (uint32_t waited = 0; waited < DSP_TIMER_MODE_POLL_MS; waited += TIMER_POLL_MS) {
    if (dsp_get_enc_op_mode() == TIMER_MODE) return true;
    dly_tsk(TIMER_POLL_MS);
  }
  // The mode may have changed during the last sleep, after the loop's last test.
  if (dsp_get_enc_op_mode() == TIMER_MODE) return true;
  printk("ERR: DSP not in TIMER_MODE after %u ms", static_cast<unsigned>(DSP_TIMER_MODE_POLL_MS));
  return false;
}

void request_timer_mode() {
  timer_mode_req req = {0, 0};
  set_video_timer_mode(&req);
}

}   // namespace

void dsp_ctrl_init() { writel(DSP_CTRL_REG, DSP_CTRL_INIT); }

// Takes the microcode's addresses from the loader's layout and the DSP's work buffer from the
// arguments. The VIN shadow and the built-in picture sit at fixed offsets in the data segment.
void dsp_mem_layout_init(uint32_t base, uint32_t size) {
  dsp_mem_layout ucode{};
  dsp_mem_layout_get(&ucode);
  dsp_mem.code = ucode.code;
  dsp_mem.memd = ucode.memd;
  dsp_mem.data = ucode.data;
  dsp_mem.vin_shadow = ucode.data + VIN_SHADOW_OFFSET;
  dsp_mem.default_y = ucode.data + DEFAULT_Y_OFFSET;
  dsp_mem.default_uv = ucode.data + DEFAULT_UV_OFFSET;
  dsp_mem.dsp_buf = base;
  dsp_mem.dsp_buf_size = size;
  dsp_config.buf_base_minus_50 = base - 0x50;
  dsp_config.msg_size = DSP_MSG_SIZE;
  if (dsp_set_dram_base(dsp_mem.code, dsp_mem.memd) == 0)
    printk("DRAM_DSP_BASE register setting is 0x%X", static_cast<unsigned>(dsp_config.dram_base_value));
}

// The register takes only megabyte numbers, so both addresses must be multiples of 1 MB. Code at
// 0x00a00000 and memd at 0x00c00000 give 0x000a000c. On a bad address the value becomes 0, which
// dsp_boot reports as not ready.
int dsp_set_dram_base(uint32_t code, uint32_t memd) {
  if ((code & 0xfffff) || (memd & 0xfffff)) {
    printk("ERR: Base Address is not aligned to 1 MB");
    printk("Code_base_addr = 0x%X, memd_base_addr =0x%X", static_cast<unsigned>(code), static_cast<unsigned>(memd));
    dsp_config.dram_base_value = 0;
    return -1;
  }
  dsp_config.dram_base_value = ((memd >> 20) & 0xff) | (((code >> 20) & 0xff) << 16);
  return 0;
}

ID dsp_core_flag() { return dsp_config.flag; }
int dsp_boot_result() { return g_boot_result; }
bool dsp_default_mode_on() { return dsp_config.default_mode != 0; }
void* dsp_get_default_config_addr() { return g_default_area; }
void dsp_set_video_source(uint8_t source) { dsp_config.video_source = source; }

void dsp_vin_shadow_update() {
  // Bit 6 of the input status goes into the first shadow word as 0 or 1; dsp_get_vin_shadow_word
  // reads the word after it.
  uint32_t bit = (vin_get_status() >> 6) & 1;
  memcpy(dram_ptr(dsp_mem.vin_shadow), &bit, 4);
}

uint32_t dsp_get_vin_shadow_word() { return get32_at(dsp_mem.vin_shadow + 4); }

// Runs once; further calls return at once. The return value is 0 in every case, so a caller learns
// from dsp_boot_result whether the DSP came up.
int dsp_boot(int mode) {
  if (dsp_config.booted) return 0;
  dsp_config.booted = 1;
  T_CFLG cflg = {TA_TFIFO | TA_WMUL | TA_CLR, 0};
  ER_ID flag = acre_flg(&cflg);
  dsp_config.flag = static_cast<int16_t>(flag > 0 ? flag : 0);
  SYSTIM start = 0;
  get_tim(&start);
  printk(" **** BOOT START %u ****", static_cast<unsigned>(start));
  dsp_wait_ucode();
  dsp_set_op_mode(static_cast<uint32_t>(mode));
  if (dsp_config.dram_base_value == 0) printk("DRAM_DSP_BASE register setting is not ready");
  writel(DSP_DRAM_BASE_REG, dsp_config.dram_base_value);

  dsp_init_data_t& in = dsp_init_master;
  memset(&in, 0, sizeof in);
  in.default_binary_data_ptr = dsp_addr(dsp_mem.data);
  in.operation_mode = static_cast<uint32_t>(mode);
  if (!g_cmd_area) g_cmd_area = static_cast<dsp_cmd_area_t*>(take(DSP_CMD_AREA_SIZE, 1));
  // The queues are set up before their addresses go into the record, so the DSP starts on empty
  // ones.
  dsp_cmd_queue_init(g_cmd_area);
  in.cmd_data_ptr = dsp_ptr(g_cmd_area);
  in.cmd_data_size = DSP_CMD_AREA_SIZE;
  if (!g_result_queue) g_result_queue = take(DSP_RESULT_QUEUE_SIZE, 0);
  dsp_msg_queue_init(g_result_queue, DSP_RESULT_QUEUE_SIZE, DSP_MSG_SIZE);
  in.result_queue_ptr = dsp_ptr(g_result_queue);
  in.result_queue_size = DSP_RESULT_QUEUE_SIZE;
  if (!dsp_config.vout0) dsp_config.vout0 = static_cast<dsp_vout_setup_t*>(take(sizeof(dsp_vout_setup_t), 0));
  if (dsp_config.vout0) {
    dsp_vout_setup_t* v = dsp_config.vout0;
    v->default_image_y_addr = dsp_addr(dsp_mem.default_y);
    v->default_image_u_addr = dsp_addr(dsp_mem.default_uv);
    v->default_image_pitch = BUILTIN_PITCH;
    v->default_image_height = CODE_BUILTIN;
    // The default image must be in the record by now: registering copies those four fields to the
    // master, and the commit then writes the whole master back. In the other order the master's
    // old values would replace them.
    dsp_vout_register_record(v, 0);
    dsp_vout_commit_setup(0);
  }
  in.vout_set_ptr = dsp_ptr(dsp_config.vout0);
  // Luma 0x10 and chroma 0x80 are black in video-range YUV. The planes are cleaned from the cache
  // because the DSP reads them from DRAM.
  memset(dram_ptr(dsp_mem.default_y), 0x10, DEFAULT_PLANE_SIZE);
  memset(dram_ptr(dsp_mem.default_uv), 0x80, DEFAULT_PLANE_SIZE);
  cache_clean_range(dram_ptr(dsp_mem.default_y), DEFAULT_PLANE_SIZE);
  cache_clean_range(dram_ptr(dsp_mem.default_uv), DEFAULT_PLANE_SIZE);
  if (!g_default_area) {
    g_default_area = take(DSP_CMD_AREA_SIZE, 0);
    dsp_config.default_area_allocated = g_default_area != nullptr;
  }
  in.default_config_ptr = dsp_ptr(g_default_area);
  in.default_config_size = DSP_CMD_AREA_SIZE;
  in.vin_shadow_registers_ptr = dsp_addr(dsp_mem.vin_shadow);
  dsp_vin_shadow_update();
  in.DSP_buf_ptr = dsp_addr(dsp_mem.dsp_buf);
  in.DSP_buf_size = dsp_mem.dsp_buf_size - DSP_BUF_RESERVE;
  in.enable_512mb = DRAM_SIZE < 0x8000000u ? 1 : 0;

  auto* shared = static_cast<dsp_init_data_t*>(dram_ptr(DSP_INIT_DATA_ADDR));
  // The record has to be complete and cleaned from the cache before the clocks start below, since
  // the DSP reads it from memory.
  memcpy(shared, &in, DSP_INIT_DATA_WORDS * 4);
  cache_clean_range(shared, sizeof *shared);
  printk_set_dsp_ucode_addr(dsp_mem.code, dsp_mem.memd, dsp_mem.memd);
  clocks(DSP_CLK_RUN);

  // The DSP is ready when its first status message reports the idle state.
  bool ready = false;
  SYSTIM now = start;
  for (;;) {
    bool idle = mode == DECODE_MODE ? dsp_get_dec_state() == DEC_IDLE_STATE : dsp_get_enc_state() == ENC_IDLE_STATE;
    get_tim(&now);
    if (idle) {
      ready = true;
      break;
    }
    // The limit counts from 'start', which was taken before the wait for the microcode, so that
    // wait uses up part of it.
    if (now - start >= DSP_BOOT_READY_MS) break;
    dly_tsk(1);
  }
  if (!ready) {
    printk("ERR: DSP not ready %u ms after boot start: no status message (microcode refused?)",
           static_cast<unsigned>(now - start));
    g_boot_result = -1;
    return 0;
  }
  if (mode == ENCODE_MODE)
    printk(" **** BOOT DONE in %s, time: %u ****", dsp_op_mode_name(static_cast<uint32_t>(mode)),
           static_cast<unsigned>(now - start));
  else
    dsp_chip_select();
  printk("DSP boot done in %s", dsp_op_mode_name(static_cast<uint32_t>(mode)));
  printk("*** Chip ID: %u ***", static_cast<unsigned>(dsp_get_chip_id()));
  g_boot_result = 1;
  return 0;
}

// Changes the mode of a running DSP, which must be idle in its present mode. Before boot, or when
// the mode is already the wanted one, it answers 0 and does nothing.
int dsp_switch_mode(int mode) {
  if (!dsp_config.booted) return 0;
  auto* shared = static_cast<dsp_init_data_t*>(dram_ptr(DSP_INIT_DATA_ADDR));
  uint32_t cur = shared->operation_mode;
  if (cur == static_cast<uint32_t>(mode)) {
    printk("DSP is in %s", dsp_op_mode_name(cur));
    return 0;
  }
  if (cur == ENCODE_MODE) {
    if (dsp_get_enc_state() != ENC_IDLE_STATE) {
      printk("ERR: DSP is not in ENC_IDLE_STATE");
      printk("ERR: change dsp mode");
      return -1;
    }
    // The encoder is put into timer mode first and gets 17 ms for it before the switch.
    request_timer_mode();
    dly_tsk(17);
  } else if (dsp_get_dec_state() != DEC_IDLE_STATE) {
    printk("ERR: DSP is not in DEC_IDLE_STATE");
    printk("ERR: change dsp mode");
    return -1;
  }
  dsp_init_master.operation_mode = static_cast<uint32_t>(mode);
  shared->operation_mode = static_cast<uint32_t>(mode);
  // The new mode must be in memory before the reset command goes out, as that command makes the
  // DSP start over with it.
  cache_clean_range(shared, sizeof *shared);
  // While this is set, dsp_cmd_flush_to_area leaves the switch lock alone, so no command slips in
  // during the switch.
  iav_state.switch_req = 1;
  dsp_cmd_reset_operation();
  FLGPTN got = 0;
  if (twai_flg(dsp_config.flag, DSP_FLAG_SWITCH_DONE, TWF_ORW, &got, SWITCH_TIMEOUT_MS) != E_OK)
    printk("DSP change mode timeout.");
  if (mode == DECODE_MODE) dsp_chip_select();
  printk("DSP change mode done in %s", dsp_op_mode_name(static_cast<uint32_t>(mode)));
  return 0;
}

// Tests whether a DSP in encode mode still counts frame interrupts, brings it to timer mode either
// way, then restarts the video output and input in every mode.
void dsp_check_hang() {
  if (dsp_get_op_mode() == ENCODE_MODE) {
    // The commands below must go to the ring; in a disabled queue they would stay in the temporary
    // buffer.
    dsp_cmd_enable();
    if (dsp_get_enc_state() == ENC_BUSY_STATE) {
      h264_encode_stop_req stop = {0, 0, 0xff};
      stop_video_encode(&stop, 1);
    }
    uint32_t before = iav_state.vdsp_count;
    dly_tsk(HANG_SAMPLE_MS);
    uint32_t after = iav_state.vdsp_count;
    // No new interrupt in 100 ms counts as a hang.
    if (before == after) {
      printk("DSP HANG vdsp_count = %u, next_vdsp_count = %u", static_cast<unsigned>(before),
             static_cast<unsigned>(after));
      if (dsp_get_enc_op_mode() == TIMER_MODE) {
        printk("DSP is in the TIMER MODE but dsp still hang");
      } else {
        printk("wake up dsp");
        // A DSP that hangs may not fetch the command by itself, so the wake register is written
        // both before and after the request.
        writel(DSP_WAKE_REG, DSP_WAKE_VALUE);
        request_timer_mode();
        writel(DSP_WAKE_REG, DSP_WAKE_VALUE);
        wait_timer_mode();
      }
    } else {
      printk("DSP NO HANG");
      if (dsp_get_enc_op_mode() == TIMER_MODE) {
        printk("dsp is in the TIMER_MODE");
      } else {
        printk("force dsp to timer mode");
        request_timer_mode();
        wait_timer_mode();
      }
      if (dsp_get_enc_op_mode() != TIMER_MODE) request_timer_mode();
    }
  }
  // The input restarts while the output is held in reset, and the output is released only
  // afterwards.
  dsp_vout_reset(0);
  dly_tsk(VOUT_RESET_SETTLE_MS);
  vin_restart();
  dsp_vout_restart(0);
}

void dsp_hw_reset() {
  clocks(DSP_CLK_STOP);
  reset_pulse();
  writel(DSP_CLK_CTRL0 + DSP_CLK_CTRL_WORD2, 1);
  writel(DSP_CLK_CTRL1 + DSP_CLK_CTRL_WORD2, 1);
  // Interrupt edges latched before the reset are dropped, so they are not served as new ones.
  vic_clear_edge(DSP_IRQ_AUX);
  vic_clear_edge(DSP_IRQ_VOUT0);
}

// Stops and resets the DSP and empties both queues, so commands still waiting are lost. The
// buffers themselves stay allocated for dsp_resume.
void dsp_suspend() {
  printk("suspend DSP");
  clocks(DSP_CLK_STOP);
  reset_pulse();
  // Saved before the mode is overwritten with UNKNOWN_MODE below; dsp_resume depends on it.
  dsp_config.saved_mode = dsp_get_op_mode();
  dsp_cmd_queue_init(g_cmd_area);
  dsp_msg_queue_init(g_result_queue, DSP_RESULT_QUEUE_SIZE, DSP_MSG_SIZE);
  iav_clear_counters();
  // Read now for the same reason: after the next line the mode no longer tells whether the input
  // has to be reset.
  bool enc = dsp_get_op_mode() == ENCODE_MODE;
  dsp_set_op_mode(UNKNOWN_MODE);
  if (enc) vin_reset();
}

// Needs an earlier dsp_suspend, which saved the mode. The mode is restored before the clocks run,
// and the call does not wait for the DSP to become idle.
void dsp_resume() {
  dsp_set_op_mode(dsp_config.saved_mode);
  printk("resume DSP");
  clocks(DSP_CLK_RUN);
}

// Stops the clocks only: unlike dsp_suspend, whose log text it shares, it resets nothing and keeps
// queues and mode.
void dsp_clock_stop() {
  printk("suspend DSP");
  clocks(DSP_CLK_STOP);
}

void dsp_clock_start() {
  printk("resume DSP");
  clocks(DSP_CLK_RUN);
}

int dsp_get_ucode_version(dsp_ucode_version* out) {
  uint32_t date = get32_at(dsp_mem.code + DATE_OFFSET);
  uint32_t ver = get32_at(dsp_mem.code + VERSION_OFFSET);
  // The date word holds the year in its upper half, then a byte each for month and day. The
  // version word holds major and minor in its halves: 0x00020005 prints as 2.5.
  dsp_ucode_version v = {static_cast<uint16_t>(date >> 16), static_cast<uint8_t>(date >> 8), static_cast<uint8_t>(date),
                         static_cast<uint16_t>(ver >> 16), static_cast<uint16_t>(ver)};
  if (out) *out = v;
  printk("===============================");
  printk("u_code version = %u/%u/%u %u.%u", v.year, v.month, v.day, v.major, v.minor);
  printk("===============================");
  return 0;
}

// Prints the ARM-side copy, not the shared record; dsp_switch_mode updates the mode in both.
void dsp_print_init_data() {
  const dsp_init_data_t& d = dsp_init_master;
  printk("Dsp init info: ");
  printk("default_binary_data_ptr = 0x%X", static_cast<unsigned>(d.default_binary_data_ptr));
  printk("cmd_data_ptr \t\t= 0x%X", static_cast<unsigned>(d.cmd_data_ptr));
  printk("cmd_data_size \t\t= 0x%X", static_cast<unsigned>(d.cmd_data_size));
  printk("result_queue_ptr \t= 0x%X", static_cast<unsigned>(d.result_queue_ptr));
  printk("result_queue_size \t= 0x%X", static_cast<unsigned>(d.result_queue_size));
  printk("vin_shadow_registers_ptr = 0x%X", static_cast<unsigned>(d.vin_shadow_registers_ptr));
  printk("vout_set_ptr \t\t= 0x%X", static_cast<unsigned>(d.vout_set_ptr));
  printk("operation_mode \t\t= %s", dsp_op_mode_name(d.operation_mode));
  printk("default_config_ptr \t= 0x%X", static_cast<unsigned>(d.default_config_ptr));
  printk("default_config_size \t= 0x%X", static_cast<unsigned>(d.default_config_size));
  printk("DSP_buf_ptr \t\t= 0x%X", static_cast<unsigned>(d.DSP_buf_ptr));
  printk("DSP_buf_size \t\t= 0x%X", static_cast<unsigned>(d.DSP_buf_size));
  printk("enable_512mb \t\t= 0x%X", static_cast<unsigned>(d.enable_512mb));
}

void dsp_print_default_cmds() {
  printk("---------------------------------------------");
  uint32_t n = dsp_default_cmd_count();
  printk("Total %u commands in default command queue.", static_cast<unsigned>(n));
  for (uint32_t i = 0; i < n; i++)
    printk("%2u. cmd_code = 0x%x", static_cast<unsigned>(i), static_cast<unsigned>(dsp_default_cmd_code(i)));
  printk("---------------------------------------------");
}

// While the mode is on, builders that are able to use the default list append to it instead of
// queueing. Switching it off keeps the collected commands; switching it on again starts an empty
// list.
int dsp_default_cmd_create(int on) {
  if (g_default_area) {
    printk("default cmd buffer has created");
  } else {
    g_default_area = take(DSP_CMD_AREA_SIZE, 0);
    dsp_config.default_area_allocated = g_default_area != nullptr;
    dsp_init_master.default_config_ptr = dsp_ptr(g_default_area);
    dsp_init_master.default_config_size = DSP_CMD_AREA_SIZE;
  }
  if (!on) {
    dsp_config.default_mode = 0;
    printk("OFF : dsp default configuration");
    return 0;
  }
  printk("ON : dsp default configuration");
  dsp_config.default_mode = 1;
  if (g_default_area) dsp_default_cmd_init(g_default_area, 32);
  dsp_chip_select();
  return 0;
}

// ---- VOUT set-up ----
void dsp_vout_init() {
  // Forgets a bound record as well, so this has to run before dsp_boot registers one.
  memset(&g_vout, 0, sizeof g_vout);
  T_CFLG cflg = {TA_TFIFO | TA_WMUL | TA_CLR, 0};
  ER_ID f = acre_flg(&cflg);
  g_vout.flag = f > 0 ? f : 0;
}

// Binds the record that later commits write to, and takes over only its default image. A null
// record unbinds the output.
int dsp_vout_register_record(dsp_vout_setup_t* rec, int id) {
  if (fold(id) < 0) return -1;
  g_vout.dsp = rec;
  if (rec) {
    g_vout.master.default_image_y_addr = rec->default_image_y_addr;
    g_vout.master.default_image_u_addr = rec->default_image_u_addr;
    g_vout.master.default_image_pitch = rec->default_image_pitch;
    g_vout.master.default_image_height = rec->default_image_height;
  }
  return 0;
}

void* dsp_vout_commit_setup(int id) {
  if (fold(id) < 0 || !g_vout.dsp) return nullptr;
  memcpy(g_vout.dsp, &g_vout.master, sizeof g_vout.master);
  // Answers the address just past the record, or null when nothing is bound.
  return g_vout.dsp + 1;
}

// Called on each output interrupt: publishes the master and moves the reset handshake one step on.
void dsp_vout_commit_at_irq(int id) {
  if (fold(id) < 0 || !g_vout.dsp) return;
  vout_flush_queue();
  memcpy(g_vout.dsp, &g_vout.master, sizeof g_vout.master);
  // Bit 4 of the output status gives 1 or 2. It is written after the copy, which would overwrite
  // it.
  g_vout.dsp->polarity = static_cast<uint8_t>(1 + ((vout_get_status(0) >> 4) & 1));
  // The output counts as enabled from the second interrupt on; before that, reset and restart
  // refuse.
  if (g_vout.irq_count < 2 && ++g_vout.irq_count == 2) g_vout.enabled = 1;
  // A reset takes two interrupts: the first publishes reset = 1 and moves 0 to 1, the second moves
  // 1 to 2 and wakes dsp_vout_reset. The restart goes the same way from 2 to 3 and back to 0, so a
  // waiter wakes only after the DSP has had the new value for a whole interval.
  if (g_vout.handshake == 1) {
    g_vout.handshake = 2;
    iset_flg(g_vout.flag, VOUT_RESET_DONE);
  } else if (g_vout.handshake == 3) {
    g_vout.handshake = 0;
    iset_flg(g_vout.flag, VOUT_RESTART_DONE);
  }
  if (g_vout.dsp->reset == 1) {
    if (g_vout.handshake == 0) g_vout.handshake = 1;
  } else if (g_vout.handshake == 2) {
    g_vout.handshake = 3;
  }
}

bool dsp_vout_is_bound(int id) { return fold(id) >= 0 && g_vout.dsp != nullptr; }

// Blocks for up to a second, so it is for tasks only. The flag was created with TA_CLR, so a
// successful wait clears it for the next handshake.
int dsp_vout_reset(int id) {
  if (fold(id) < 0 || !g_vout.enabled) return -1;
  loc_cpu();
  g_vout.master.reset = 1;
  unl_cpu();
  printk("wait for VOUT reset");
  FLGPTN got = 0;
  ER r = twai_flg(g_vout.flag, VOUT_RESET_DONE, TWF_ORW, &got, VOUT_HANDSHAKE_MS);
  printk("VOUT%d reset, %d", 0, static_cast<int>(r));
  return r == E_OK ? 0 : -1;
}

int dsp_vout_restart(int id) {
  if (fold(id) < 0 || !g_vout.enabled) return -1;
  loc_cpu();
  g_vout.master.reset = 0;
  // Cleared in the DSP's record too, so the release does not wait for the next copy.
  if (g_vout.dsp) g_vout.dsp->reset = 0;
  unl_cpu();
  printk("wait for VOUT restart");
  FLGPTN got = 0;
  ER r = twai_flg(g_vout.flag, VOUT_RESTART_DONE, TWF_ORW, &got, VOUT_HANDSHAKE_MS);
  printk("VOUT%d restart, %d", 0, static_cast<int>(r));
  return r == E_OK ? 0 : -1;
}

// Like the other setters of the master, this reaches the DSP with the next commit.
int dsp_vout_set_format(uint8_t format, uint8_t frame_rate, int id) {
  if (fold(id) < 0) return -1;
  g_vout.master.format = format;
  g_vout.master.frame_rate = frame_rate;
  return 0;
}

// Halves the width for a width_shift of 2 and doubles the height for an interlace_shift of 1. With
// 720 x 240 and both of these, width is 360 and height 480; the pitch comes from the unshifted
// width, rounded up to a multiple of 32, here 736.
int dsp_vout_set_image_size(uint16_t width, uint16_t height, int interlace_shift, int width_shift, int id,
                            uint16_t line_offset) {
  if (fold(id) < 0) return -1;
  dsp_vout_setup_t& m = g_vout.master;
  m.width = static_cast<uint16_t>(width >> (width_shift / 2));
  m.height = static_cast<uint16_t>(height << interlace_shift);
  m.default_image_pitch = static_cast<uint16_t>((width + 31) & ~31);
  m.line_offset = line_offset;
  m.default_image_height = interlace_shift == 0 ? CODE_PROGRESSIVE : CODE_BUILTIN;
  return 0;
}

int dsp_vout_set_osd_addr(int osd, uint32_t addr, int id) {
  if (fold(id) < 0 || osd < 0 || osd > 1) return -1;
  if (osd == 0)
    g_vout.master.OSD1_addr = dsp_addr(addr);
  else
    g_vout.master.OSD2_addr = dsp_addr(addr);
  return 0;
}

int dsp_vout_set_mode(uint8_t format, uint8_t frame_rate, uint16_t width, uint16_t height, int id) {
  if (fold(id) < 0) return -1;
  g_vout.master.format = format;
  g_vout.master.frame_rate = frame_rate;
  g_vout.master.width = width;
  g_vout.master.height = height;
  return 0;
}

int dsp_vout_set_osd(int osd, uint32_t addr, uint16_t width, uint16_t height, uint16_t pitch, uint8_t progressive,
                     int id) {
  if (fold(id) < 0 || osd < 0 || osd > 1) return -1;
  dsp_vout_setup_t& m = g_vout.master;
  if (osd == 0) {
    m.OSD1_addr = dsp_addr(addr);
    m.OSD1_width = width;
    m.OSD1_height = height;
    m.OSD1_pitch = pitch;
  } else {
    m.OSD2_addr = dsp_addr(addr);
    m.OSD2_width = width;
    m.OSD2_height = height;
    m.OSD2_pitch = pitch;
  }
  // One field serves both OSDs, so the last call decides for both.
  m.OSD_progressive = progressive;
  return 0;
}

// Acts only while the DSP's record holds format 6, and answers 0 otherwise. The new format goes
// into master and record, so that the next commit does not bring the old one back.
int dsp_vout_restore_format(uint8_t format) {
  if (!g_vout.dsp || g_vout.dsp->format != 6) return 0;
  g_vout.master.format = format;
  g_vout.dsp->format = format;
  return dsp_cmd_vout_restart();
}

void dsp_wake() { writel(DSP_WAKE_REG, DSP_WAKE_VALUE); }

int dsp_vout_set_flip(uint8_t flip, int id) {
  if (fold(id) < 0) return -1;
  g_vout.master.flip_control = flip;
  return 0;
}

namespace {
// The default image the output shows without a picture: the master and, when bound, the DSP record.
void put_default_image(uint32_t y, uint32_t uv, uint16_t pitch, uint16_t code) {
  // The bound record is changed at once, without waiting for the interrupt; the master is changed
  // too, so that the next commit keeps the picture.
  dsp_vout_setup_t& m = g_vout.master;
  m.default_image_y_addr = dsp_addr(y);
  m.default_image_u_addr = dsp_addr(uv);
  m.default_image_pitch = pitch;
  m.default_image_height = code;
  if (g_vout.dsp) {
    g_vout.dsp->default_image_y_addr = m.default_image_y_addr;
    g_vout.dsp->default_image_u_addr = m.default_image_u_addr;
    g_vout.dsp->default_image_pitch = m.default_image_pitch;
    g_vout.dsp->default_image_height = m.default_image_height;
  }
}
}   // namespace

// Reads three words from the image: luma address, chroma address and pitch. Without an image, or
// with use_image 0, the black picture made at boot comes back.
int dsp_vout_set_default_image(const uint32_t* image, int use_image) {
  if (image && use_image)
    put_default_image(image[0], image[1], static_cast<uint16_t>(image[2]), 0);
  else
    put_default_image(dsp_mem.default_y, dsp_mem.default_uv, 1920, CODE_BUILTIN);
  return 0;
}

int dsp_vout_set_default_image_rec(const dsp_vout_default_image_rec* rec) {
  if (!rec || fold(rec->id) < 0) return -1;
  put_default_image(rec->y_addr, rec->uv_addr, rec->pitch, rec->code);
  return 0;
}

// Uses the same shifts as dsp_vout_set_image_size. The pitch again comes from the unshifted width:
// 1000 becomes 1024.
int dsp_vout_set_osd_size(int osd, uint16_t width, uint16_t height, int interlace_shift, int width_shift, int id) {
  if (fold(id) < 0 || osd < 0 || osd > 1) return -1;
  dsp_vout_setup_t& m = g_vout.master;
  uint16_t w = static_cast<uint16_t>(width >> (width_shift / 2));
  uint16_t h = static_cast<uint16_t>(height << interlace_shift);
  uint16_t pitch = static_cast<uint16_t>((width + 31) & ~31);
  if (osd == 0) {
    m.OSD1_width = w;
    m.OSD1_height = h;
    m.OSD1_pitch = pitch;
  } else {
    m.OSD2_width = w;
    m.OSD2_height = h;
    m.OSD2_pitch = pitch;
  }
  return 0;
}

void dsp_vout_set_audio_clocks(uint8_t sampling, uint8_t output) {
  g_vout.master.Audio_Sampling_Clock_Freq = sampling;
  g_vout.master.Audio_Output_Clock_Freq = output;
}

// Refuses unless the DSP is in decode mode.
int dsp_decode_only_cmd(const h264_decode_req* req) {
  if (dsp_get_op_mode() != DECODE_MODE || !req) return -1;
  return dsp_cmd_h264_decode(req);
}

// ---- Builder payload buffers ----
namespace {
uint8_t* g_payload[DSP_PAYLOAD_COUNT];
}   // namespace

// The indices run in groups: tone curves first, then vignette tables, then quantisation matrices.
// An index outside them has size 0.
uint32_t dsp_payload_size(int which) {
  if (which < 0 || which >= DSP_PAYLOAD_COUNT) return 0;
  if (which < DSP_PAYLOAD_VIGNETTE) return DSP_PAYLOAD_TONE_BYTES;
  if (which < DSP_PAYLOAD_QMATRIX) return DSP_PAYLOAD_VIGNETTE_BYTES;
  return DSP_PAYLOAD_QMATRIX_BYTES;
}

void dsp_payload_init() {
  // Only missing buffers are allocated, so a repeated call keeps the existing ones and tries the
  // failed ones again. The memory is cached, which is why a writer has to clean it before the DSP
  // reads it.
  for (int i = 0; i < DSP_PAYLOAD_COUNT; i++)
    if (!g_payload[i]) g_payload[i] = static_cast<uint8_t*>(take(dsp_payload_size(i), 1));
}

// Null means either a bad index or a buffer that could not be allocated, so callers have to test
// it.
uint8_t* dsp_payload_buf(int which) { return which >= 0 && which < DSP_PAYLOAD_COUNT ? g_payload[which] : nullptr; }

const dsp_vout_setup_t* dsp_vout_master(int id) { return fold(id) < 0 ? nullptr : &g_vout.master; }

// Shows the master, which can be ahead of what the DSP has until the next commit.
int dsp_vout_print(int id) {
  if (fold(id) < 0) return -1;
  const dsp_vout_setup_t& m = g_vout.master;
  printk("VOUT%d dsp data: ", id);
  printk("format \t\t\t= %d", m.format);
  printk("frame_rate \t\t= %d", m.frame_rate);
  printk("Audio_Sampling_Clock_Freq = %d", m.Audio_Sampling_Clock_Freq);
  printk("Audio_Output_Clock_Freq = %d", m.Audio_Output_Clock_Freq);
  printk("width \t\t\t= %d", m.width);
  printk("height \t\t\t= %d", m.height);
  printk("OSD1_addr \t\t= 0x%X", static_cast<unsigned>(m.OSD1_addr));
  printk("OSD2_addr \t\t= 0x%X", static_cast<unsigned>(m.OSD2_addr));
  printk("OSD1_width \t\t= %d", m.OSD1_width);
  printk("OSD1_height \t\t= %d", m.OSD1_height);
  printk("OSD1_pitch \t\t= %d", m.OSD1_pitch);
  printk("OSD2_width \t\t= %d", m.OSD2_width);
  printk("OSD2_height \t\t= %d", m.OSD2_height);
  printk("OSD2_pitch \t\t= %d", m.OSD2_pitch);
  printk("default_image_y_addr \t= 0x%X", static_cast<unsigned>(m.default_image_y_addr));
  printk("default_image_u_addr \t= 0x%X", static_cast<unsigned>(m.default_image_u_addr));
  printk("default_image_pitch \t= %d", m.default_image_pitch);
  printk("default_image_height \t= %d", m.default_image_height);
  printk("polarity \t\t= %d", m.polarity);
  printk("flip_control \t\t= %d", m.flip_control);
  printk("reset \t\t\t= %d", m.reset);
  printk("OSD_progressive \t= %d", m.OSD_progressive);
  return 0;
}
