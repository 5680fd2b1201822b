// Mass-storage class, bulk-only transport. One task takes a CBW, runs its SCSI command and answers
// with a CSW. A CBW that is not valid (wrong signature or length) stalls both bulk endpoints until
// the host's reset recovery (Bulk-Only Mass Storage Reset, then CLEAR_FEATURE(HALT) on each).
#include "usbd_msc.h"

#include <cstdio>
#include <cstring>

#include "io.h"

namespace {

constexpr uint32_t CBW_SIGNATURE = 0x43425355u;
// Both signatures are compared and stored through the little-endian helpers, so the CBW value is
// the bytes 0x55, 0x53, 0x42, 0x43 in buffer order.
constexpr uint32_t CSW_SIGNATURE = 0x53425355u;
constexpr uint32_t CBW_LENGTH = 31;
constexpr uint32_t DATA_BUFFER = 64 * 1024;
constexpr PRI MSC_TASK_PRIORITY = 20;
constexpr SIZE MSC_TASK_STACK = 8192;
constexpr FLGPTN EV_RESET = 1u << 0;
constexpr FLGPTN EV_STOP = 1u << 1;

// SCSI operation codes.
enum : uint8_t {
  SCSI_TEST_UNIT_READY = 0x00,
  SCSI_REQUEST_SENSE = 0x03,
  SCSI_INQUIRY = 0x12,
  SCSI_MODE_SENSE6 = 0x1a,
  SCSI_START_STOP = 0x1b,
  SCSI_PREVENT_ALLOW = 0x1e,
  SCSI_READ_FORMAT_CAPACITIES = 0x23,
  SCSI_READ_CAPACITY10 = 0x25,
  SCSI_READ10 = 0x28,
  SCSI_WRITE10 = 0x2a,
  SCSI_VERIFY10 = 0x2f,
  SCSI_SYNC_CACHE10 = 0x35,
  SCSI_MODE_SENSE10 = 0x5a,
};

// Sense keys and codes.
struct sense {
  uint8_t key, asc, ascq;
};
// These are the key, code and qualifier a failed command leaves in its unit; the host collects
// them with a later REQUEST SENSE.
constexpr sense SENSE_NONE = {0, 0, 0};
constexpr sense SENSE_NOT_PRESENT = {0x02, 0x3a, 0x00};
constexpr sense SENSE_READ_ERROR = {0x03, 0x11, 0x00};
constexpr sense SENSE_WRITE_ERROR = {0x03, 0x0c, 0x00};
constexpr sense SENSE_INVALID_OPCODE = {0x05, 0x20, 0x00};
constexpr sense SENSE_INVALID_FIELD = {0x05, 0x24, 0x00};
constexpr sense SENSE_LBA_RANGE = {0x05, 0x21, 0x00};
constexpr sense SENSE_WRITE_PROTECTED = {0x07, 0x27, 0x00};

// One slot per drive number, so a unit stays in its slot whatever unit number the host knows it
// by. The sector count and size are cached by lun_ready and are current only after it has returned
// true.
struct msc_lun {
  usbd_msc_unit unit;
  bool listed;
  uint32_t state;
  uint32_t sectors, sector_size;
  sense last;
};

// Shared by the class task, the request hook and the public calls. The first 'count' entries of
// 'order' are the valid ones, and each names a listed slot of 'luns'.
struct msc_state {
  const usbd_msc_drive_ops* ops = nullptr;
  int (*fill)(usbd_desc_set*) = nullptr;
  msc_lun luns[USBD_MSC_UNITS] = {};
  int count = 0;
  uint32_t order[USBD_MSC_UNITS] = {};   // drives in the order they were added: the host's unit numbers
  ID task = 0, flag = 0;
  uint8_t* cbw = nullptr;
  uint8_t* csw = nullptr;
  uint8_t* data = nullptr;
  bool halted = false;   // stalled after a bad CBW, until reset recovery
  bool running = false;
};
msc_state g_msc;

// The top byte is cast before its shift because a value of 0x80 or more moved up 24 bits would not
// fit a signed int. CBW and CSW fields are little-endian, while SCSI fields are big-endian and go
// through be16, be32 and put_be32.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void debug(const char* text) { board_debug_print(text, strlen(text)); }

// Descriptors: device, high- and full-speed configurations, qualifier, strings.
uint8_t g_device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 1, 2, 3, 1};
// Bytes 2 and 3 give the length of the whole set, 9 + 9 + 7 + 7 = 32, and must change with any
// descriptor added here. The packet size 0x00, 0x02 is little-endian for 512.
uint8_t g_config_hs[32] = {9, 2, 32,   0, 1,    1,    0,    0xc0, 1,   // configuration
                           9, 4, 0,    0, 2,    0x08, 0x06, 0x50, 0,   // interface: mass storage, SCSI, bulk-only
                           7, 5, 0x81, 2, 0x00, 0x02, 0,               // bulk IN 512
                           7, 5, 0x01, 2, 0x00, 0x02, 0};              // bulk OUT 512
// The same layout for full speed, where a bulk packet carries at most 64 bytes.
uint8_t g_config_fs[32] = {9,    2, 32, 0, 1,    1, 0,  0xc0, 1, 9, 4, 0,    0, 2,  0x08, 0x06,
                           0x50, 0, 7,  5, 0x81, 2, 64, 0,    0, 7, 5, 0x01, 2, 64, 0,    0};
uint8_t g_qualifier[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
// String 0 is the language list with the single entry 0x0409, US English; the other three start
// out zeroed.
uint8_t g_strings[4][256] = {{4, 3, 0x09, 0x04}};
usbd_desc_set g_set = {
    g_device, g_config_hs, g_config_fs, g_qualifier, {g_strings[0], g_strings[1], g_strings[2], g_strings[3]}};

// A medium the host may not write: the drive's status says so (a card's write-protect switch, the ROM
// drive).
bool write_protected(const msc_lun* l) {
  // The drive is asked on each call, so a changed switch shows at the next command. With no
  // operations set, or when the status call fails, the medium counts as writable.
  const usbd_msc_drive_ops* ops = g_msc.ops;
  usbd_msc_medium m{};
  return ops && ops->status(l->unit.drive, &m) == 0 && m.write_protect;
}
// The medium may be taken out: the unit's removable attribute (bit 0, or bits 1 and 2).
bool removable(const msc_lun* l) { return l->unit.attr0 || l->unit.attr12; }

// The host's unit number is a position in 'order', not a drive number. Null for a number past the
// last unit, which scsi() turns into a failed command.
msc_lun* lun_at(uint8_t lun) { return lun < g_msc.count ? &g_msc.luns[g_msc.order[lun]] : nullptr; }

// Refreshes the cached geometry and the READY bit together. A medium of zero sectors counts as not
// ready, so callers may compute sectors - 1; a sector size of 0 is taken as 512. The other state
// bits are kept.
bool lun_ready(msc_lun* l) {
  const usbd_msc_drive_ops* ops = g_msc.ops;
  bool ready = ops && ops->ready(l->unit.drive) == 1;
  if (ready) {
    usbd_msc_medium m{};
    if (ops->status(l->unit.drive, &m) != 0 || !m.sectors) ready = false;
    l->sectors = m.sectors;
    l->sector_size = m.sector_size ? m.sector_size : 512;
  }
  l->state = (l->state & ~USBD_MSC_LUN_READY) | (ready ? USBD_MSC_LUN_READY : 0);
  return ready;
}

bool send(uint8_t* buf, uint32_t len) {
  usbd_xfer x{USBD_BULK_IN, buf, len, 0, 0, 0, 0, 0};
  USBSendWait(&x);
  return x.status == USBD_XFER_DONE;
}
// A short receive counts as a failure, since write data must arrive in full. The task therefore
// receives the CBW, which is shorter than its packet, with its own transfer.
bool recv(uint8_t* buf, uint32_t len) {
  usbd_xfer x{USBD_BULK_OUT, buf, len, 0, 0, 0, 0, 0};
  USBRecvWait(&x);
  return x.status == USBD_XFER_DONE;
}

// The bulk-only command's outcome.
struct outcome {
  uint8_t status;   // 0 passed, 1 failed, 2 phase error
  uint32_t moved;
};

outcome fail(msc_lun* l, sense s) {
  if (l) l->last = s;
  return {1, 0};
}

outcome scsi_read_write(msc_lun* l, const uint8_t* cdb, bool write, uint32_t expected, bool dir_in) {
  const usbd_msc_drive_ops* ops = g_msc.ops;
  if (!lun_ready(l)) return fail(l, SENSE_NOT_PRESENT);
  // In the ten-byte commands the first sector is in bytes 2 to 5 and the sector count in bytes 7
  // and 8, both big-endian.
  uint32_t lba = be32(cdb + 2), count = be16(cdb + 7);
  uint32_t ss = l->sector_size;
  if (write && write_protected(l)) return fail(l, SENSE_WRITE_PROTECTED);
  // The sum is made in 64 bits because sector 0xffffffff plus a count of 1 would wrap to 0 in 32
  // bits and pass the test.
  if (static_cast<uint64_t>(lba) + count > l->sectors) return fail(l, SENSE_LBA_RANGE);
  // The CBW's length and direction must agree exactly with the command: 8 sectors of 512 need 4096
  // bytes. Otherwise it ends as a phase error before any data moves.
  if (static_cast<uint64_t>(count) * ss != expected || dir_in == write) return {2, 0};
  // With 512-byte sectors the buffer holds 128, so a transfer of 300 sectors runs as 128, 128 and
  // 44.
  uint32_t per = DATA_BUFFER / ss, done = 0;
  while (done < count) {
    uint32_t n = count - done < per ? count - done : per;
    // A write holds the drive lock while the host's data arrives as well as during the drive call;
    // a read releases it before sending. Each way out of the loop body has to unlock first.
    ops->lock();
    if (write) {
      if (!recv(g_msc.data, n * ss)) {
        ops->unlock();
        return {2, done * ss};
      }
      int r = ops->write(l->unit.drive, g_msc.data, lba + done, n);
      ops->unlock();
      if (r < 0) {
        l->last = SENSE_WRITE_ERROR;
        // The failed block is counted as moved because the host has already sent it. A failed read
        // counts only the blocks sent before it.
        return {1, (done + n) * ss};
      }
      // This bit stays set until the unit is added again or removed.
      l->state |= USBD_MSC_LUN_WRITTEN;
    } else {
      int r = ops->read(l->unit.drive, g_msc.data, lba + done, n);
      ops->unlock();
      if (r < 0) {
        l->last = SENSE_READ_ERROR;
        return {1, done * ss};
      }
      if (!send(g_msc.data, n * ss)) return {2, done * ss};
    }
    done += n;
  }
  l->last = SENSE_NONE;
  return {0, count * ss};
}

// Runs one command; the data stage of commands that answer with a block happens here too.
outcome scsi(msc_lun* l, const uint8_t* cdb, uint32_t expected, bool dir_in) {
  uint8_t* d = g_msc.data;
  uint32_t n = 0;
  uint8_t op = cdb[0];
  // There is no unit to keep a sense code in, so only the failed status is reported.
  if (!l) return {1, 0};
  switch (op) {
    case SCSI_TEST_UNIT_READY:
      if (!lun_ready(l)) return fail(l, SENSE_NOT_PRESENT);
      return {0, 0};
    case SCSI_REQUEST_SENSE:
      memset(d, 0, 18);
      d[0] = 0x70;
      d[2] = l->last.key;
      // The length that follows byte 7: 18 - 8 = 10.
      d[7] = 10;
      d[12] = l->last.asc;
      d[13] = l->last.ascq;
      // Reporting the sense clears it, so a second REQUEST SENSE answers with no error.
      l->last = SENSE_NONE;
      n = 18;
      break;
    case SCSI_INQUIRY: {
      // The text fields are padded with spaces, so the block starts out as spaces and the binary
      // bytes are written over it. Names are cut at 8, 16 and 4 characters, and a null name leaves
      // its field blank.
      memset(d, ' ', 36);
      d[0] = 0x00;
      d[1] = removable(l) ? 0x80 : 0;
      d[2] = 0x02;
      d[3] = 0x02;
      // The length that follows byte 4: 36 - 5 = 31.
      d[4] = 31;
      d[5] = d[6] = d[7] = 0;
      auto put = [&](int at, const char* t, int max) {
        for (int i = 0; t && t[i] && i < max; i++) d[at + i] = static_cast<uint8_t>(t[i]);
      };
      put(8, l->unit.vendor, 8);
      put(16, l->unit.product, 16);
      put(32, l->unit.revision, 4);
      n = 36;
      break;
    }
    case SCSI_READ_CAPACITY10:
      if (!lun_ready(l)) return fail(l, SENSE_NOT_PRESENT);
      // The host is given the address of the last sector, not the count: 1000 sectors answer 999.
      put_be32(d, l->sectors - 1);
      put_be32(d + 4, l->sector_size);
      n = 8;
      break;
    case SCSI_READ_FORMAT_CAPACITIES:
      if (!lun_ready(l)) return fail(l, SENSE_NOT_PRESENT);
      memset(d, 0, 12);
      // The length of the one capacity descriptor that follows the four-byte header.
      d[3] = 8;
      put_be32(d + 4, l->sectors);
      d[8] = 2;   // formatted medium
      d[9] = static_cast<uint8_t>(l->sector_size >> 16);
      d[10] = static_cast<uint8_t>(l->sector_size >> 8);
      d[11] = static_cast<uint8_t>(l->sector_size);
      n = 12;
      break;
    case SCSI_MODE_SENSE6:
      memset(d, 0, 4);
      // The length leaves out its own field: 4 - 1 = 3 here, and 8 - 2 = 6 in the ten-byte form
      // below.
      d[0] = 3;
      d[2] = write_protected(l) ? 0x80 : 0;
      n = 4;
      break;
    case SCSI_MODE_SENSE10:
      memset(d, 0, 8);
      d[1] = 6;
      d[3] = write_protected(l) ? 0x80 : 0;
      n = 8;
      break;
    case SCSI_PREVENT_ALLOW:
      if (cdb[4] & 1)
        l->state |= USBD_MSC_LUN_PREVENT;
      else
        l->state &= ~USBD_MSC_LUN_PREVENT;
      return {0, 0};
    case SCSI_START_STOP:
    case SCSI_SYNC_CACHE10:
    case SCSI_VERIFY10:
      if (!lun_ready(l)) return fail(l, SENSE_NOT_PRESENT);
      return {0, 0};
    case SCSI_READ10: return scsi_read_write(l, cdb, false, expected, dir_in);
    case SCSI_WRITE10: return scsi_read_write(l, cdb, true, expected, dir_in);
    default: return fail(l, SENSE_INVALID_OPCODE);
  }
  // A block for the host: at most what the host asked for.
  if (!dir_in && expected) return {2, 0};
  // A host asking for 8 bytes of the 36-byte inquiry gets the first 8, and nothing is sent when it
  // asks for none.
  if (n > expected) n = expected;
  if (n && !send(d, n)) return {2, 0};
  (void)SENSE_INVALID_FIELD;
  return {0, n};
}

void stall_both() {
  usbd_ep_stall(USBD_BULK_IN);
  usbd_ep_stall(USBD_BULK_OUT);
}

void msc_task(VP_INT) {
  msc_state& m = g_msc;
  while (m.running) {
    FLGPTN got = 0;
    if (m.halted) {
      // Both endpoints stay stalled until the host's reset recovery.
      wai_flg(m.flag, EV_RESET | EV_STOP, TWF_ORW, &got);
      // clr_flg keeps the bits set in its pattern, so this clears EV_RESET alone. Left set, it
      // would end the next wait at once.
      clr_flg(m.flag, ~(EV_RESET));
      if (got & EV_STOP) break;
      m.halted = false;
      continue;
    }
    if (pol_flg(m.flag, EV_STOP, TWF_ORW, &got) == E_OK) break;
    // Drops a reset left from before this command, so that the test after the command sees only
    // one raised while it ran.
    clr_flg(m.flag, ~EV_RESET);
    // One packet: a CBW is a single short packet, and a longer one shows as a wrong length.
    usbd_xfer x{USBD_BULK_OUT, m.cbw, usbd_max_packet(USBD_BULK_OUT), 0, 0, 0, 0, 0};
    USBRecvWait(&x);
    if (x.status == USBD_XFER_CANCELLED) {
      // Gives up the processor for a moment after a cancelled receive instead of arming the next
      // one at once.
      dly_tsk(1);
      continue;
    }
    const uint8_t* c = m.cbw;
    if (x.actual != CBW_LENGTH || get32(c) != CBW_SIGNATURE) {
      debug("[msc] bad CBW: both bulk endpoints stalled");
      stall_both();
      m.halted = true;
      usbd_invoke_callback(10);
      continue;
    }
    uint32_t tag = get32(c + 4), expected = get32(c + 8);
    bool dir_in = (c[12] & 0x80) != 0;
    uint8_t lun = c[13] & 0x0f, cdb_len = c[14] & 0x1f;
    msc_lun* l = lun_at(lun);
    outcome o{1, 0};
    // The command block starts at byte 15 and has room for 16 bytes, up to the end of the 31-byte
    // CBW. Any other length keeps the failed outcome set above.
    if (cdb_len >= 1 && cdb_len <= 16) o = scsi(l, c + 15, expected, dir_in);
    // Reset recovery during the command ended its data stage: the command is dropped, with no stall
    // and no CSW, which the host would never read as it sends its next CBW.
    if (x.status == USBD_XFER_CANCELLED || pol_flg(m.flag, EV_RESET, TWF_ORW, &got) == E_OK) continue;
    // The host expects more than was moved: a stalled data stage ends its side of it.
    if (o.moved < expected) {
      if (dir_in)
        usbd_ep_stall(USBD_BULK_IN);
      else if (o.status != 2)
        usbd_ep_stall(USBD_BULK_OUT);
    }
    uint8_t* s = m.csw;
    put32(s, CSW_SIGNATURE);
    put32(s + 4, tag);
    put32(s + 8, expected - (o.moved < expected ? o.moved : expected));
    s[12] = o.status;
    if (!send(s, 13)) continue;
  }
  m.task = 0;
  ext_tsk();
}

int class_request(const uint8_t* setup, uint8_t* data, uint32_t max) {
  uint8_t req = setup[1];
  if (req == 0xff && setup[0] == 0x21) {   // Bulk-Only Mass Storage Reset
    // Cancelling ends a transfer the task is waiting in. The flag then either wakes the task from
    // its halted wait or makes it drop the command it is running.
    usbd_cancel(USBD_BULK_OUT);
    usbd_cancel(USBD_BULK_IN);
    if (g_msc.flag) set_flg(g_msc.flag, EV_RESET);
    return 0;
  }
  if (req == 0xfe && setup[0] == 0xa1 && max >= 1) {   // Get Max LUN
    // The answer is the highest unit number, not the count: three units answer 2. With no units it
    // is 0, as the byte cannot say "none".
    data[0] = static_cast<uint8_t>(g_msc.count ? g_msc.count - 1 : 0);
    return 1;
  }
  return -1;
}

int task_start() {
  msc_state& m = g_msc;
  if (!m.flag) {
    T_CFLG f{TA_TFIFO | TA_WMUL, 0};
    ER_ID id = acre_flg(&f);
    if (id <= 0) return USBD_CLASS_ERROR;
    m.flag = id;
  }
  // The flag and buffers are made once and kept across a stop, so a later start reuses them,
  // including those obtained by a start that then failed.
  if (!m.data) m.data = usbd_alloc(DATA_BUFFER);
  if (!m.cbw) m.cbw = usbd_alloc(512);
  if (!m.csw) m.csw = usbd_alloc(64);
  if (!m.data || !m.cbw || !m.csw) return USBD_CLASS_ERROR;
  clr_flg(m.flag, 0);
  m.halted = false;
  // Must be set before the task is created: TA_ACT makes it ready to run immediately, and its loop
  // ends when this is false.
  m.running = true;
  usbd_set_class_hook(USBD_HOOK_CLASS, class_request);
  T_CTSK t{TA_HLNG | TA_ACT, 0, reinterpret_cast<FP>(msc_task), MSC_TASK_PRIORITY, MSC_TASK_STACK, nullptr};
  ER_ID id = acre_tsk(&t);
  if (id <= 0) return USBD_CLASS_ERROR;
  m.task = id;
  return 0;
}

int task_stop() {
  msc_state& m = g_msc;
  m.running = false;
  if (m.task) {
    // A task can be deleted only when dormant, so it is terminated first.
    ter_tsk(m.task);
    del_tsk(m.task);
    m.task = 0;
  }
  return 0;
}

const usbd_class_driver MSC_DRIVER = {1, 0, task_start, task_stop, 0, 0, 0, 1};

}   // namespace

void usbd_msc_set_drive_ops(const usbd_msc_drive_ops* ops) { g_msc.ops = ops; }
void usbd_msc_set_descriptor_hook(int (*fill)(usbd_desc_set*)) { g_msc.fill = fill; }
usbd_desc_set* usbd_msc_descriptors() { return &g_set; }

int usbd_msc_add_unit(const usbd_msc_unit* unit) {
  if (!unit || unit->drive >= USBD_MSC_UNITS) return -1;
  msc_lun& l = g_msc.luns[unit->drive];
  // A drive already listed keeps its unit number and only has its record renewed. This test must
  // come before the record is cleared, which also clears 'listed'.
  if (!l.listed) g_msc.order[g_msc.count++] = unit->drive;
  l = msc_lun{};
  l.unit = *unit;
  l.listed = true;
  l.state = USBD_MSC_LUN_LISTED;
  return 0;
}

// Later units move down one number: with drives 2, 5 and 7 as units 0, 1 and 2, removing drive 5
// makes drive 7 unit 1. The search needs no bound because a listed drive has an entry in 'order'.
int usbd_msc_remove_unit(uint32_t drive) {
  if (drive >= USBD_MSC_UNITS || !g_msc.luns[drive].listed) return -1;
  g_msc.luns[drive].listed = false;
  g_msc.luns[drive].state = 0;
  int at = 0;
  while (g_msc.order[at] != drive) at++;
  for (int i = at; i + 1 < g_msc.count; i++) g_msc.order[i] = g_msc.order[i + 1];
  g_msc.count--;
  return 0;
}

// The order matters: the hook completes the descriptors before they are registered, and the class
// start comes last because it makes the soft connect, after which the host may enumerate. The
// first step to fail ends the start with -1.
int usbd_msc_start() {
  if (g_msc.fill && g_msc.fill(&g_set) != 0) return -1;
  if (usbd_register_descriptors(&g_set) != 0) return -1;
  if (usbd_register_class(&MSC_DRIVER) != 0) return -1;
  return usbd_class_start() == 0 ? 0 : -1;
}

int usbd_msc_stop() { return usbd_class_stop(); }

uint32_t usbd_msc_lun_state(uint32_t drive) { return drive < USBD_MSC_UNITS ? g_msc.luns[drive].state : 0; }
// Gives the geometry cached by the last readiness check without asking the drive; both words are 0
// for an unlisted drive or one not yet checked.
void usbd_msc_lun_info(uint32_t drive, uint32_t words[2]) {
  words[0] = words[1] = 0;
  if (drive >= USBD_MSC_UNITS || !g_msc.luns[drive].listed) return;
  words[0] = g_msc.luns[drive].sectors;
  words[1] = g_msc.luns[drive].sector_size;
}
