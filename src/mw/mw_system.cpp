// The system module: QMP_system_cmd and its direct functions.
#include "mw_system.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "io.h"
#include "kernel.h"
#include "mw_dsp_link.h"
#include "mw_neighbours.h"
#include "mw_util.h"
#include "mw_wstr.h"
#include "platform/usb/usbd.h"
#include "src/drivers/soc/irq.h"
#include "src/drivers/soc/rct.h"
#include "src/drivers/soc/rtc.h"
#include "src/storage/scardmgr.h"
#include "src/system/memmap.h"
#include "src/system/stage_stubs.h"
#include "src/system/printk.h"

namespace {

// Maps numbered commands onto calls: QMP_system_cmd casts its two words to whatever the command
// needs and passes them to a function here or in a neighbouring module. At start-up the pending
// mode moves into mw_registry, then an event flag is made for each interrupt line and one shared
// handler is hooked to the lines. From then on line_isr sets a line's flag and wait_line consumes
// it. The cluster-link slots remember which pool block belongs to which file, and the USB starts
// and the stop exclude each other through g_running_class.
int32_t g_pending_startup_mode = 0;
bool g_startup_taken = false;
int g_running_class = 0;

constexpr FLGPTN IRQ_BIT = 0x1;

// The cluster-link buffers: at most five files at a time.
struct clink_slot {
  // Null marks a free slot; mw_enable_clink looks for that and mw_release_clink restores it.
  FF_FILE* file;
  // The value the pool takes back on release, which is not necessarily the aligned address kept in
  // buffer.
  uintptr_t block;
  uintptr_t buffer;
};
clink_slot g_clink[5];

// Runs in interrupt context, hence iset_flg rather than set_flg. The flag holds one bit, not a
// count, so interrupts that arrive before a waiter clears it merge into one.
void line_isr(uintptr_t line) {
  ID flag = line == MW_IRQ_LINE1   ? mw_registry.flg_line1
            : line == MW_IRQ_LINE2 ? mw_registry.flg_line2
                                   : mw_registry.flg_line3;
  // An id of 0 means make_flag failed for this line; the interrupt is then dropped.
  if (flag) iset_flg(flag, IRQ_BIT);
}

// TA_WMUL lets several tasks wait on the same line. A failed creation becomes 0, which line_isr
// and wait_line both treat as no flag.
uint16_t make_flag() {
  T_CFLG c{TA_TFIFO | TA_WMUL, 0};
  ER_ID id = acre_flg(&c);
  return id > 0 ? static_cast<uint16_t>(id) : 0;
}

// Waits for n interrupts of the line whose flag is given; only while the DSP runs.
int32_t wait_line(uint16_t flag, uintptr_t n, uintptr_t timeout) {
  if (mw_dsp_op_mode() == MW_DSP_MODE_UNKNOWN || !flag) return -1;
  // clr_flg keeps the bits set in its argument, so this clears only IRQ_BIT. Without it an
  // interrupt from before the call would count as the first of the n.
  clr_flg(flag, ~IRQ_BIT);
  // The timeout applies to each interrupt, not to the whole call: n = 3 with a timeout of 100 may
  // take almost 300. With n = 0 the call succeeds without waiting.
  for (uintptr_t i = 0; i < static_cast<uint32_t>(n); i++) {
    FLGPTN got = 0;
    // The timeout passes through int32_t so that 0xFFFFFFFF becomes -1, the kernel's wait without
    // end. One timeout fails the whole call, and the interrupts counted so far are not reported.
    if (twai_flg(flag, IRQ_BIT, TWF_ORW, &got, static_cast<TMO>(static_cast<int32_t>(timeout))) != E_OK) return -1;
    clr_flg(flag, ~IRQ_BIT);
  }
  return 0;
}

int32_t get_time(calendar_time* t) {
  if (!t) return -1;
  // A clock without a valid time is set to the first day of 2007 and the same date is handed to
  // the caller.
  if (!rtc_is_time_valid()) {
    calendar_time start{};
    start.year = 2007;
    start.mon = 0;
    start.mday = 1;
    rtc_set_time(&start);
    *t = start;
    // Still a failure although t is filled in, so the caller can tell the substituted date from a
    // real one.
    return -1;
  }
  return __rtc_get_time(t) == E_OK ? 0 : -1;
}

// Starts a class only when none is running. A null busy_text makes the refusal silent.
int start_class(int usb_class, const char* busy_text) {
  if (g_running_class != 0) {
    if (busy_text) printk("%s", busy_text);
    return -1;
  }
  int r = usb_class_initialize(usb_class);
  // Recorded on success only, so a failed initialisation leaves the way open for another start.
  if (r == 0) g_running_class = usb_class;
  return r;
}

}   // namespace

// ---- start-up ----

void mw_system_take_startup_mode() {
  // 0 means that no mode was requested and is published as -1; a requested 3 is published as 3.
  mw_registry.startup_mode = g_pending_startup_mode == 0 ? -1 : g_pending_startup_mode;
  // The request is used up. As -1 is not 0, a second call would publish -1 again and not the
  // earlier request.
  g_pending_startup_mode = -1;
  g_startup_taken = true;
}

// The flags are made before the handlers are hooked, because line_isr finds them through
// mw_registry and drops an interrupt whose flag is still 0.
void mw_system_init() {
  mw_registry.flg_line1 = make_flag();
  mw_registry.flg_spare = make_flag();
  mw_registry.flg_line2 = make_flag();
  mw_registry.flg_line3 = make_flag();
  for (uint32_t line : {MW_IRQ_LINE1, MW_IRQ_LINE2, MW_IRQ_LINE3})
    request_irq(line, IRQF_MASK_WHILE_RUNNING | IRQF_SHARED, line_isr, line);
}

// ---- the entry ----

int32_t QMP_system_cmd(mw_cmd_t cmd, uintptr_t a, uintptr_t b) {
  // The meaning of a and b depends on the command: a plain number, a pool id, a drive letter or a
  // pointer. Some cases check their pointers here and others leave that to the function called.
  switch (cmd) {
    case 0xB0000001:
      // The mode can be requested only until start-up takes it; after that a new value would have
      // no reader.
      if (g_startup_taken) return -1;
      g_pending_startup_mode = static_cast<int32_t>(a);
      return 0;
    case 0xB0000002:
      if (!a) return -1;
      *reinterpret_cast<int32_t*>(a) = mw_registry.startup_mode;
      return 0;
    case 0xB0000011: {
      auto* req = reinterpret_cast<mw_mpl_req*>(b);
      if (!req) return -1;
      // req->block carries the caller's choice on the way in, so it is read before mw_mpl_get can
      // overwrite it.
      bool plain = req->block == MW_MPL_PLAIN;
      int r = mw_mpl_get(static_cast<uint32_t>(a), &req->addr, &req->block, req->size);
      // A plain request leaves block untouched. Storing the address there lets the caller release
      // either kind by passing req->block to 0xB0000012.
      if (r == 0 && plain) req->block = req->addr;
      return r;
    }
    case 0xB0000012: return mw_mpl_rel(static_cast<uint32_t>(a), b);
    case 0xB0000013: return mw_mpl_chk(static_cast<uint32_t>(a));
    case 0xB0000021:
      // The handlers were hooked in mw_system_init; this enables the three lines with the same
      // handler and line numbers.
      for (uint32_t line : {MW_IRQ_LINE1, MW_IRQ_LINE2, MW_IRQ_LINE3}) irq_enable(line, line_isr);
      return 0;
    case 0xB0000022:
    case 0xB0000026: return wait_line(mw_registry.flg_line1, a, b);
    case 0xB0000023: return wait_line(mw_registry.flg_line2, a, b);
    case 0xB0000024: return wait_line(mw_registry.flg_line3, a, b);
    case 0xB0000025: {
      int mode = mw_dsp_op_mode();
      if (mode == MW_DSP_MODE_ENCODE) return wait_line(mw_registry.flg_line3, a, b);
      if (mode == MW_DSP_MODE_DECODE) return wait_line(mw_registry.flg_line1, a, b);
      return -1;
    }
    case 0xB0000027: return -1;
    case 0xB0000031: return mw_tskstat_reset();
    case 0xB0000032: return mw_tskstat_dump();
    case 0xB0000033: mw_sync_and_reboot(); return 0;
    case 0xB0000061: return get_time(reinterpret_cast<calendar_time*>(a));
    case 0xB0000062:
      if (!a) return -1;
      return rtc_set_time(reinterpret_cast<const calendar_time*>(a)) == E_OK ? 0 : -1;
    case 0xB0000071:
      if (!a || !b) return -1;
      return mw_wstr_prefix_casecmp(reinterpret_cast<const char16_t*>(a), reinterpret_cast<const char16_t*>(b));
    case 0xB0000073: return mw_get_cluster_size(static_cast<uint32_t>(a));
    case 0xB0000074: return mw_get_capacity(static_cast<uint32_t>(a));
    case 0xB0000075: return mw_get_free_space(static_cast<uint32_t>(a));
    case 0xB0000081: return mw_sync_all();
    case 0xB0000082: return mw_set_root(reinterpret_cast<const char16_t*>(a));
    case 0xB0000083: return mw_set_active_slot(reinterpret_cast<const int32_t*>(a));
    case 0xB0000084: return mw_get_active_slot();
    case 0xB0000085: return mw_enable_clink(reinterpret_cast<FF_FILE*>(a), static_cast<uint32_t>(b));
    case 0xB0000086: return mw_release_clink(reinterpret_cast<FF_FILE*>(a));
    case 0xB0000087: return mw_get_file_size(reinterpret_cast<const char16_t*>(a));
    case 0xB0000088: return mw_fsi_sync(static_cast<int>(a));
    case 0xB0000089: mw_dsp_hw_reset(); return 0;
    case 0xB0000091: return mw_scale_image(reinterpret_cast<mw_scale_req*>(a));
    case 0xB0000092: return mw_set_hmsg_callback(reinterpret_cast<mw_hmsg_fn>(a));
    case 0xB0000093: return mw_call_hmsg_callback(static_cast<hmsg_code_t>(a));
    case 0xB0000094: return mw_dump_dsp_log();
    default: printk("QMP_system_cmd: unknown system command %X", cmd); return -1;
  }
}

// ---- direct functions ----

int mw_set_hmsg_callback(mw_hmsg_fn fn) {
  mw_registry.hmsg = fn;
  return 0;
}

// Runs the callback in the calling task and before returning. Installing null removes it, after
// which this answers -1.
int mw_call_hmsg_callback(hmsg_code_t code) {
  if (!mw_registry.hmsg) return -1;
  mw_registry.hmsg(code);
  return 0;
}

// Answers 0 for a null path and for a file that cannot be found, so 0 does not prove that an empty
// file exists.
int mw_get_file_size(const char16_t* path) {
  FF_STAT st{};
  if (!path || ff_fstat(path, &st) != 0) return 0;
  return static_cast<int>(st.size);
}

int mw_fsi_sync(int slot) {
  scardmgr_status st{};
  int r = scardmgr_get_status(slot, &st);
  if (r != 0) {
    printk("mw_fsi_sync(): scardmgr_get_status() failed.");
    return r;
  }
  // 0x0B and 0x0C are the two MBR partition types of FAT32. A card with any other type is left
  // alone and the call still answers 0.
  if (st.mbr_type != 0x0B && st.mbr_type != 0x0C) {
    printk("mw_fsi_sync(): NOT FAT32. fsi_sync() were not executed.");
    return 0;
  }
  return scardmgr_fsi_sync(slot);
}

// Gives an open FAT file a table of its clusters. The early refusals answer -1, while a refusal by
// the file layer answers its own error number, so callers should test for anything but 0.
int mw_enable_clink(FF_FILE* file, uint32_t interval) {
  if (!file) return -1;
  if (file->kind != FF_KIND_FAT) {
    printk("UDF didn't support mw_enable_clink()");
    return -1;
  }
  clink_slot* slot = nullptr;
  for (clink_slot& s : g_clink)
    if (!s.file) {
      slot = &s;
      break;
    }
  // All five slots are taken; a file has to be released first.
  if (!slot) return -1;
  // The drive is the active slot's and is not taken from the file. With no active slot (-1) the
  // letter becomes '@', which has no cluster size, so the call ends in -1.
  char letter = static_cast<char>('A' + QMP_system_cmd(0xB0000084, 0, 0));
  FF_DEVINF dev{};
  if (ff_getdev(letter, &dev) != 0) return -1;
  uint64_t capacity_kb = ((dev.cls * uint64_t{dev.bps}) >> 10) * dev.spc;
  // n counts units of 4 KB, and the cap of 0x100000 units is 4 GB, the largest file FAT can hold.
  // A bigger card needs no bigger table.
  int32_t n = static_cast<int32_t>(static_cast<uint32_t>(capacity_kb)) >> 2;
  if (n > 0x100000) n = 0x100000;
  int cluster_bytes = QMP_system_cmd(0xB0000073, static_cast<uintptr_t>(letter), 0);
  float cluster_kb = static_cast<float>(cluster_bytes) * (1.0f / 1024.0f);
  if (cluster_kb <= 0.0f) return -1;
  // One entry for each cluster of that size. At the cap with 32 KB clusters this is 1048576 * 4 /
  // 32 = 131072 entries.
  auto entries = static_cast<uint32_t>(static_cast<float>(n) * 4.0f / cluster_kb);
  // Only one cluster in interval + 1 gets an entry: an interval of 3 turns 131072 entries into
  // 32768, or 131072 bytes.
  entries /= interval + 1;
  uint32_t size = entries * 4;
  printk("cluster link buffer size %d, %d %d", static_cast<int>(size), mw_mpl_chk(MW_POOL_IAV),
         static_cast<int>(interval));
  uintptr_t addr = 0, block = 0;
  if (size == 0 || mw_mpl_get(MW_POOL_IAV, &addr, &block, size) != 0) {
    printk("Fail to get mpl, size %x", size);
    return -1;
  }
  *slot = clink_slot{file, block, addr};
  // Removes any link the file already has before the new one is installed. The slot is filled by
  // now, so mw_release_clink can find the block even when the install below is refused.
  pf_fsetclstlink(file->pf, 0, nullptr);
  PF_CLUSTER_LINK link{reinterpret_cast<uint32_t*>(addr), entries, static_cast<uint16_t>(interval)};
  int r = pf_fsetclstlink(file->pf, 1, &link);
  if (r != 0) {
    int err = pf_errnum();
    printk("pf_fsetclstlink error (%d)", err);
    return err;
  }
  return r;
}

int mw_release_clink(FF_FILE* file) {
  // Goes through all the slots without stopping, since a file enabled twice holds two blocks. A
  // file without a slot, or null, changes nothing and still answers 0.
  for (clink_slot& s : g_clink)
    if (file && s.file == file) {
      // The file layer must let go of the table before its memory returns to the pool.
      pf_fsetclstlink(file->pf, 0, nullptr);
      mw_mpl_rel(MW_POOL_IAV, s.block);
      s = clink_slot{};
    }
  return 0;
}

// Prints the records between the read and the write position and answers how many were printed.
// The read position is not moved.
int mw_dump_dsp_log() {
  uintptr_t ring[7] = {};
  if (printk_get_dsp_lmsg(4096, ring) < 0) {
    printk("mw_dump_dsp_log -- printk_get_dsp_lmsg() fails");
    return -1;
  }
  // ring: read position, write position, first and last record of the ring, the microcode bases.
  auto* rd = reinterpret_cast<const dsp_log_record*>(ring[0]);
  auto* wr = reinterpret_cast<const dsp_log_record*>(ring[1]);
  auto* base = reinterpret_cast<const dsp_log_record*>(ring[2]);
  auto* last = reinterpret_cast<const dsp_log_record*>(ring[3]);
  // Implausible positions count as an empty log. The limit on the ring's length also bounds the
  // loops below.
  if (!rd || !wr || !base || !last || last < base || last - base >= 4096) return 0;
  int printed = 0;
  auto print_one = [&](const dsp_log_record* rec) {
    // A plain block, so the address itself is what gets released. A record that finds no memory is
    // skipped and not counted.
    uintptr_t addr = 0, block = MW_MPL_PLAIN;
    if (mw_mpl_get(MEM_POOL_CACHED, &addr, &block, 1024) != 0) {
      printk("out of memory");
      return;
    }
    char* buf = reinterpret_cast<char*>(addr);
    buf[0] = 0;
    printk_format_dsp_lmsg(buf, rec, static_cast<uint32_t>(ring[4]), static_cast<uint32_t>(ring[5]),
                           static_cast<uint32_t>(ring[6]));
    // Only one newline at the end is removed; the search stops at 1023 to stay inside the buffer.
    size_t len = strnlen(buf, 1023);
    if (len && buf[len - 1] == '\n') buf[len - 1] = 0;
    printk("%s", buf);
    mw_mpl_rel(MEM_POOL_CACHED, addr);
    printed++;
  };
  // The write position is exclusive, so equal positions print nothing.
  if (rd <= wr) {
    for (const dsp_log_record* r = rd; r < wr; r++) print_one(r);
  } else {
    // The unread part wraps. In a ring of 8 with reading at 6 and writing at 2, this prints 6 and
    // 7 and the next loop 0 and 1; last is itself a record, hence <=.
    for (const dsp_log_record* r = rd; r <= last; r++) print_one(r);
    for (const dsp_log_record* r = base; r < wr; r++) print_one(r);
  }
  return printed;
}

int mw_dsp_boot_mode(int mode) { return mw_resource_func(0xB8000007, static_cast<uintptr_t>(mode), 0); }
int mw_dsp_hang_check() { return mw_resource_func(0xB8000008, 0, 0); }

void mw_reboot() {
  // The board's core has no cache or MMU to switch off beyond the map; masking both interrupt kinds
  // is what stands between this and the chip's reset.
  cpu_psr_write(cpu_psr_read() | PSR_I_BIT | PSR_F_BIT);
  mmu_disable();
  rct_reboot();
  // Holds the core here until the reset takes effect, so the function never returns.
  for (;;) cpu_relax();
}

// ---- USB ----

int mw_usb_start_msc_class() { return start_class(1, "Please stop running class before start MSC class"); }
int mw_usb_start_aaa_class() { return start_class(2, "Please stop running class before start AAA class"); }
int mw_usb_start_class3() { return start_class(3, nullptr); }
int mw_usb_start_class4() { return start_class(4, nullptr); }
int mw_usb_start_class5() { return start_class(5, nullptr); }
int mw_usb_start_class6() { return start_class(6, nullptr); }
int mw_usb_start_class7() { return start_class(7, nullptr); }

// Stops the class, then drops the connection, and only then powers the PHY off and finalizes. The
// class number is cleared last, so no other class can start in between.
int mw_usb_stop_class() {
  if (g_running_class == 0) return -1;
  usb_class_stop();
  udc_soft_disconnect();
  // The controller is still running: the class stays recorded, so starts remain refused and the
  // stop can be called again.
  if (udc_is_started()) {
    printk("Release failed");
    return -2;
  }
  rct_usb_phy_power_off();
  usb_class_finalize(g_running_class);
  g_running_class = 0;
  return 0;
}

int mw_usb_get_class() { return g_running_class; }
int mw_usb_set_strings_class1(const void* s) { return usb_class_set_device_strings(1, s); }
int mw_usb_set_strings_class4(const void* s) { return usb_class_set_device_strings(4, s); }
int mw_usb_set_strings_class7(const void* s) { return usb_class_set_device_strings(7, s); }
int mw_usb_soft_disconnect() {
  udc_soft_disconnect();
  return 0;
}
int mw_usb_is_connected() { return udc_is_connected(); }
int mw_usb_is_started() { return udc_is_started(); }
int mw_usb_get_cable_state() {
  int s = udc_get_cable_state();
  return s == 0 || s == 1 ? s : -1;
}
// The controller's numbering is the reverse of the caller's: 0 is passed on as 1 and anything else
// as 0. mw_usb_get_driver_mode turns it back, so a value of 5 reads back as 1.
int mw_usb_set_driver_mode(int value) {
  udc_set_mode(value == 0 ? 1 : 0);
  return 0;
}
int mw_usb_get_driver_mode() {
  int m = udc_get_mode();
  return m == 0 ? 1 : m == 1 ? 0 : -1;
}
// Bit n stands for unit n, for units 0 to 13; 0x5 mounts units 0 and 2. Clear bits do not unmount
// anything, and single mount failures are not reported.
int mw_usb_msc_mount_mask(uint32_t mask) {
  for (uint8_t unit = 0; unit < 14; unit++)
    if (mask & (1u << unit)) usb_msc_mount_drive(unit);
  return 0;
}
uint32_t mw_usb_msc_mounted_mask() {
  uint32_t mask = 0;
  for (uint8_t unit = 0; unit < 14; unit++)
    if (usb_msc_is_mounted(unit)) mask |= 1u << unit;
  return mask;
}
int mw_usb_msc_mount(uint32_t unit) { return usb_msc_mount_drive(static_cast<uint8_t>(unit)); }
int mw_usb_msc_unmount(uint32_t unit) { return usb_msc_unmount_drive(static_cast<uint8_t>(unit)); }
int mw_usb_msc_unmount_all() { return usb_msc_unmount_all(); }
int mw_usb_msc_set_inquiry(uint32_t unit, const char* vendor, const char* product, const char* revision) {
  // Checked before the cast to 8 bits, which would turn unit 256 into unit 0.
  if (unit > 13) return -1;
  const char* strings[3] = {vendor, product, revision};
  return usb_msc_set_inquiry(static_cast<uint8_t>(unit), strings);
}
int mw_usb_msc_set_inquiry_rec(uint32_t unit, const void* record) {
  if (unit > 13) return -1;
  return usb_msc_set_inquiry(static_cast<uint8_t>(unit), record);
}
// Fills out[0] with the unit's single word and out[1] and out[2] with its pair.
int mw_usb_msc_get_unit_info(uint32_t unit, uint32_t out[3]) {
  if (unit > 13 || !out) return -1;
  out[0] = usb_msc_get_unit_word(unit);
  usb_msc_get_unit_pair(out + 1, unit);
  return 0;
}
// This and the next two functions write flags 2, 1 and 0 of a unit through the same call; only the
// low byte of value is passed.
int mw_usb_msc_set_flag2(uint32_t unit, uint32_t value) {
  return usb_msc_set_unit_flag(static_cast<uint8_t>(unit), 2, static_cast<uint8_t>(value));
}
int mw_usb_class_set8(uint32_t unit, uint32_t value) {
  return usb_msc_set_unit_flag(static_cast<uint8_t>(unit), 1, static_cast<uint8_t>(value));
}
int mw_usb_msc_set_flag0(uint32_t unit, uint32_t value) {
  return usb_msc_set_unit_flag(static_cast<uint8_t>(unit), 0, static_cast<uint8_t>(value));
}
int mw_usb_msc_set_media(uint32_t unit) { return usb_msc_set_media(static_cast<uint8_t>(unit), 1); }
int mw_usb_msc_clr_media(uint32_t unit) { return usb_msc_set_media(static_cast<uint8_t>(unit), 0); }

int mw_usb_stack_call1() { return usbd_stack_service(1, nullptr, 0); }
int mw_usb_stack_call2() { return usbd_stack_service(2, nullptr, 0); }
int mw_usb_stack_call3() { return usbd_stack_service(3, nullptr, 0); }
// The one stack call with arguments: they travel in order as an array with its count of 6, where
// the others pass null and 0.
int mw_usb_stack_call4(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
  const uint32_t words[6] = {a, b, c, d, e, f};
  return usbd_stack_service(4, words, 6);
}
int mw_usb_stack_call5() { return usbd_stack_service(5, nullptr, 0); }
int mw_usb_stack_call6() { return usbd_stack_service(6, nullptr, 0); }
int mw_usb_stack_call7() { return usbd_stack_service(7, nullptr, 0); }
int mw_usb_stack_call8() { return usbd_stack_service(8, nullptr, 0); }
int mw_usb_stack_call9() { return usbd_stack_service(9, nullptr, 0); }
int mw_usb_stack_call10() { return usbd_stack_service(10, nullptr, 0); }
int mw_usb_stack_call11() { return usbd_stack_service(11, nullptr, 0); }
int mw_usb_stack_call12() { return usbd_stack_service(12, nullptr, 0); }
int mw_usb_stack_call13() { return usbd_stack_service(13, nullptr, 0); }
