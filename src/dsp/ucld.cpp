#include "ucld.h"

#include <cstdio>
#include <cstring>

#include "dsp_neighbours.h"
#include "io.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"
#include "src/system/bootparam.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"

ucld_record_t ucld;

namespace {

constexpr PRI UCLD_PRI = 10;
constexpr uint32_t UCLD_STACK = 2048;
constexpr uint32_t WAITER_BITS = 0x38;
constexpr uint32_t PTB_FLAG_IN_MEMORY = 0x2;
constexpr int CARD_EVENT_INSERT = 1;

struct image_info {
  const char* name;
  const char* build_path;
  uint32_t dest;
  uint32_t area;   // the most the image's area holds
};
// Destinations for this chip (microcode major version 2). The default binary's area ends where the
// VIN shadow registers begin.
const image_info IMAGES[4] = {
    {"main(code)", "../ucode/k7t_60/code.bin", 0xc7e00000u, 0xb9c00u},
    {"sub0(me)", "../ucode/k7t_60/memd.bin", 0xc7f00000u, 0x100000u},
    {"default binary", "../ucode/k7t_60/default_binary.1Gbit.bin", 0xc7eb9c00u, 0x40000u},
    {"", "", 0, 0},
};

ucld_entry_fn g_entry = ptb_get_dsp_entry;
ucld_read_fn g_read = fwpart_read_dsp;

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

SYSTIM now() {
  SYSTIM t = 0;
  get_tim(&t);
  return t;
}

bool dram_range(uint32_t addr, uint32_t len) {
  return addr >= DRAM_BASE && uint64_t{addr} + len <= uint64_t{DRAM_BASE} + DRAM_SIZE;
}

int load_from_card(int id, uint32_t offset, uint32_t max) {
  if (id < 0 || id > 3) return -1;
  const image_info& im = IMAGES[id];
  // The loader's paths are 8-bit texts, whatever width the system gives its tasks.
  ff_set_my_unicode(0);
  char path[128];
  snprintf(path, sizeof path, "%c:\\u_code_release\\%s", ucld.card_drive, last_component(im.build_path));
  FF_STAT st{};
  if (ff_fstat(path, &st) != 0) {
    printk("ucode loader fstat err of %s", path);
    return -1;
  }
  uint64_t size = st.size;
  if (max && size > max) size = max;
  if (id == 3 || size + offset > im.area) {
    printk("UCLD: ERR %s of %u bytes does not fit its area of %u bytes", path, static_cast<unsigned>(size),
           static_cast<unsigned>(im.area));
    return -3;
  }
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("ucode loader fopen err of %s", path);
    return -2;
  }
  if (offset && ff_fseek(f, offset, 0) != 0) printk("ucode loader fseek err of %s", path);
  int64_t got = ff_fread(dram_ptr(im.dest + offset), 1, static_cast<size_t>(size), f);
  if (got != static_cast<int64_t>(size)) {
    printk("ucode loader fread err of %s", path);
    ff_fclose(f);
    return -3;
  }
  cache_clean_range(dram_ptr(im.dest + offset), static_cast<uint32_t>(size));
  printk("Load %s to 0x%x successful, size = %u", path, static_cast<unsigned>(im.dest + offset),
         static_cast<unsigned>(size));
  return ff_fclose(f);
}

void ucld_task(VP_INT) {
  printk("**** UCLD START %u ****", static_cast<unsigned>(now()));
  memset(&ucld.table, 0, sizeof ucld.table);
  if (ucld.card_mode) {
    printk("ucode load from SD or JTAG");
    FLGPTN got = 0;
    if (twai_flg(ucld.flag, UCLD_FLAG_CARD, TWF_ORW, &got, UCLD_CARD_WAIT_MS) != E_OK) return;
  }
  uint32_t flags = 0, load = 0;
  bool have_table = false;
  // Images from a card need no table: the partition table is not read again then, for on a new board
  // the flash is busy being formatted and the wait would hold the DSP's boot past its bound.
  if (!ucld.card_drive && g_entry(&flags, &load) == 0 && (flags & PTB_FLAG_IN_MEMORY) &&
      dram_range(load, sizeof(ucld_table))) {
    memcpy(&ucld.table, dram_ptr(load), sizeof ucld.table);
    ucld.in_memory = 1;
    ucld.load_addr = load;
    have_table = true;
  } else if (!ucld.card_drive) {
    have_table = g_read(0, &ucld.table, sizeof ucld.table) == 0;
    if (!have_table) printk("UCLD: ERR cannot read the DSP partition");
  }
  // The table's check applies to a table that was read; loading from a card needs none.
  if (!ucld.card_drive && (!have_table || ucld.table.rec[0].offset != UCLD_FIRST_OFFSET)) {
    if (have_table) printk("ERR: main offset ERR");
    ucld.status = UCLD_STATUS_TABLE_ERROR | UCLD_STATUS_TASK;
    // A waiter already waiting learns of the error now rather than at its time-out.
    set_flg(ucld.flag, UCLD_FLAG_LOADED);
    return;
  }
  for (int id = 0; id < 3; id++) ucld_load_image(id, 0, 0);
  set_flg(ucld.flag, UCLD_FLAG_LOADED);
  printk("**** UCODE DONE %u ****", static_cast<unsigned>(now()));
  ucld.status |= UCLD_STATUS_LOADED;
  // Second and third stages: this chip has no such images.
  ucld_load_image(0x10, 0, 0);
  ucld_load_image(0x20, 0, 0);
  set_flg(ucld.flag, UCLD_FLAG_LOADED | UCLD_FLAG_STAGE2);
  printk("**** AORC DONE %u ****", static_cast<unsigned>(now()));
  ucld.status |= UCLD_STATUS_STAGE2;
}

bool table_error() { return (ucld.status & ~UCLD_STATUS_TASK) == UCLD_STATUS_TABLE_ERROR; }

void delete_task() {
  if (!(ucld.status & UCLD_STATUS_TASK)) return;
  ter_tsk(ucld.task);
  del_tsk(ucld.task);
  ucld.status &= ~UCLD_STATUS_TASK;
  if (ucld.stack_raw && rel_align_buf(ucld.stack_raw, 1) != 0) printk("UCLD rel_align_buf failed");
  ucld.stack = ucld.stack_raw = nullptr;
}

}   // namespace

void ucld_set_partition_source(ucld_entry_fn entry, ucld_read_fn read) {
  g_entry = entry ? entry : ptb_get_dsp_entry;
  g_read = read ? read : fwpart_read_dsp;
}

void ucld_card_listener(int slot, int event) {
  if (event != CARD_EVENT_INSERT) return;
  if (slot != 2 && slot != 3 && slot != 8 && slot != 9 && slot != 11) return;
  ucld.card_drive = static_cast<char>('a' + slot);
  // The card manager calls its listeners from its task.
  if (sns_ctx())
    iset_flg(ucld.flag, UCLD_FLAG_CARD);
  else
    set_flg(ucld.flag, UCLD_FLAG_CARD);
}

void ucld_init() {
  memset(&ucld, 0, sizeof ucld);
  T_CFLG cflg = {TA_TFIFO | TA_WMUL, 0};
  ER_ID flag = acre_flg(&cflg);
  ucld.flag = flag > 0 ? flag : 0;
  if (get_align_buf(&ucld.stack, &ucld.stack_raw, UCLD_STACK, 32, 1) != 0) {
    printk("ucld_init() - get_align_buf failed!");
    return;
  }
  uint32_t flags = 0, load = 0;
  if (g_entry(&flags, &load) != 0 || bp_exists("ucode", "disable")) {
    ucld.card_mode = 1;
    scardmgr_add_listener(ucld_card_listener);
    printk("ucode load from card or JTAG");
  }
  // One waiter per stage is allowed from the moment the task exists: a waiter that comes before the
  // task has run must find its bit.
  ucld.status |= UCLD_STATUS_TASK | WAITER_BITS;
  T_CTSK ctsk = {TA_HLNG, 0, reinterpret_cast<FP>(ucld_task), UCLD_PRI, UCLD_STACK, ucld.stack};
  ER_ID tid = acre_tsk(&ctsk);
  if (tid <= 0) {
    ucld.status &= ~UCLD_STATUS_TASK;
    return;
  }
  ucld.task = tid;
  task_set_name(tid, "UCLD");
  act_tsk(tid);
}

int wait_load_ucode_done(int stage) {
  printk("wait_load_ucode_done(%d)", stage);
  uint32_t done_bit = stage == 1 ? UCLD_STATUS_LOADED : stage == 2 ? UCLD_STATUS_STAGE2 : UCLD_STATUS_STAGE3;
  FLGPTN flag_bit = stage == 1 ? UCLD_FLAG_LOADED : stage == 2 ? UCLD_FLAG_STAGE2 : UCLD_FLAG_STAGE3;
  uint32_t waiter = stage == 1 ? 0x8 : stage == 2 ? 0x10 : 0x20;
  if (!(ucld.status & done_bit) || table_error()) {
    if (!(ucld.status & UCLD_STATUS_TASK)) return -1;
    if (table_error()) {
      printk("del UCLD task");
      delete_task();
      return -1;
    }
    if (!(ucld.status & waiter)) return -1;
    ucld.status &= ~waiter;
    FLGPTN got = 0;
    ER r = twai_flg(ucld.flag, flag_bit, TWF_ORW, &got, UCLD_WAIT_MS);
    if (r == E_TMOUT) return -2;
    if (r != E_OK || !(got & flag_bit)) return -3;
    // The task may have found a bad table meanwhile.
    if (table_error()) {
      printk("del UCLD task");
      delete_task();
      return -1;
    }
    ucld.status |= done_bit;
  }
  if ((ucld.status & UCLD_STATUS_LOADED) && (ucld.status & UCLD_STATUS_TASK)) delete_task();
  return 0;
}

int ucld_poll_ready() {
  for (TMO waited = 0; waited < UCLD_WAIT_MS; waited += 10) {
    if (ucld.status & UCLD_STATUS_LOADED) {
      delete_task();
      return 0;
    }
    dly_tsk(10);
  }
  printk("UCLD:ERR poll ucode ready time out");
  return -1;
}

int ucld_release() {
  if (!(ucld.status & UCLD_STATUS_LOADED)) return 0;
  delete_task();
  return 1;
}

void ucld_mark_done(uint32_t stage_bit) {
  FLGPTN f = stage_bit == UCLD_STATUS_LOADED   ? UCLD_FLAG_LOADED
             : stage_bit == UCLD_STATUS_STAGE2 ? UCLD_FLAG_STAGE2
             : stage_bit == UCLD_STATUS_STAGE3 ? UCLD_FLAG_STAGE3
                                               : 0;
  if (!f) return;
  ucld.status |= stage_bit;
  set_flg(ucld.flag, f);
}

int ucld_set_priority(PRI pri) {
  if (chg_pri(ucld.task, pri) != E_OK) {
    printk("chgnge UCLD pri ERR");
    return -1;
  }
  return 0;
}

int ucld_load_image(int id, uint32_t offset, uint32_t max) {
  if (ucld.card_drive) return load_from_card(id, offset, max);
  return ucld_copy_from_partition(id, offset, max);
}

int ucld_copy_from_partition(int id, uint32_t offset, uint32_t max) {
  if (id < 0 || id > 3) return -1;
  const image_info& im = IMAGES[id];
  uint32_t size = ucld.table.rec[id].size;
  if (max && size > max) size = max;
  uint32_t dest = im.dest ? im.dest + offset : 0;
  if (size == 0 || dest == 0) {
    printk("UCLD: ERR ucode id %d size is zero", id);
    return -1;
  }
  uint32_t base = ucld.in_memory ? ucld.load_addr : UCLD_DEFAULT_LOAD_ADDR;
  uint64_t src = uint64_t{base} + ucld.table.rec[id].offset + offset;
  // The table comes from flash: an image that would not fit its area, or a source outside DRAM, is
  // refused rather than copied over its neighbours.
  if (uint64_t{size} + offset > im.area || src > 0xffffffffu || !dram_range(static_cast<uint32_t>(src), size)) {
    printk("UCLD: ERR ucode id %d of %u bytes does not fit", id, static_cast<unsigned>(size));
    return -1;
  }
  memmove(dram_ptr(dest), dram_ptr(static_cast<uint32_t>(src)), size);
  cache_clean_range(dram_ptr(dest), size);
  printk("Load %s ucode to 0x%x successful, size = %u", im.name, static_cast<unsigned>(dest),
         static_cast<unsigned>(size));
  return 0;
}
