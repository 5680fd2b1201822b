// The streams that feed the USB host: the USB stream (data sent on the bulk endpoint in fixed banks),
// the USB MJPEG stream (a ring of 4 KiB blocks between a producer and a consumer) and the PC-camera
// stream (MJPEG frames as USB video class payloads and audio frames for the USB audio class when the
// camera works as a webcam). The transfers belong to the USB device functions.
#include <cstring>

#include "io.h"
#include "kernel.h"
#include "mw_stream_pccam.h"
#include "mw_streams.h"
#include "src/system/memmap.h"
#include "src/system/stage_stubs.h"
#include "src/system/printk.h"

namespace {

using mutex_lock = mw_stream_lock;
// Gives each of the three streams a mutex of its own, created once by that stream's init.
ID make_mutex() { return mw_stream_make_mutex(); }

// ==================================== USB stream ====================================

constexpr int USB_BANKS = 4;
// Four banks of 0x2020 bytes fill the 0x8080-byte buffer exactly, so a change to the bank count or
// bank size needs the buffer size changed with it.
constexpr int32_t USB_BANK_SIZE = 0x2020;
constexpr int32_t USB_BUF_SIZE = 0x8080;

// One slice of the shared buffer; fill counts the bytes gathered so far and drops to 0 once the
// bank is sent.
struct usb_bank {
  uint32_t flag_bit;
  uint8_t* addr;
  int32_t fill;
};

// State of the one open USB stream, wiped by usb_close. prod_bank is the bank being filled and
// sent counts the banks handed over; cons_bank steps together with prod_bank because a bank is
// sent in the same call that fills it.
struct usb_inst_t {
  uint16_t index, used;
  int32_t bank_count, bank_size, buf_size;
  usb_bank banks[USB_BANKS];
  int32_t sent, prod_bank, cons_bank;
};

// The mutex, the bank buffer and the direct switch outlive a stream: only inst is reset, so a
// reopen neither allocates again nor leaves direct mode.
struct usb_cfg_t {
  uint8_t initialized = 0;
  ID mutex = 0;
  usb_inst_t inst{};
  uint8_t* buffer = nullptr;
  void* raw = nullptr;
  int32_t direct = 0;
} g_usb;

// Has to succeed before usb_open, which refuses without it; a second call returns -1 and keeps the
// first mutex.
int usb_init() {
  if (g_usb.initialized) return -1;
  g_usb.mutex = make_mutex();
  if (!g_usb.mutex) return -1;
  g_usb.initialized = 1;
  return 0;
}

// Claims the single instance and cuts the buffer into banks: bank 2, for example, starts at 2 *
// 0x2020 = 0x4040. The two name arguments are ignored. The instance is marked used only after the
// buffer exists, so a failed allocation leaves the stream free for another try.
int usb_open(mw_stream_ctx_t* ctx, const char16_t*, const char16_t*) {
  if (!ctx) {
    printk("QUVO str_USBio_open io context of stream has NULL");
    return -1;
  }
  if (!g_usb.initialized) return -1;
  mutex_lock lock(g_usb.mutex);
  usb_inst_t& in = g_usb.inst;
  if (in.used) {
    printk("QUVO usbio stream has too many instances");
    return -1;
  }
  if (!g_usb.buffer) {
    void* aligned = nullptr;
    if (get_align_buf(&aligned, &g_usb.raw, USB_BUF_SIZE, 8, 1) != 0) {
      printk("get_align_buf failed");
      return -1;
    }
    g_usb.buffer = static_cast<uint8_t*>(aligned);
  }
  in = usb_inst_t{};
  in.used = 1;
  in.bank_count = USB_BANKS;
  in.bank_size = USB_BANK_SIZE;
  in.buf_size = USB_BUF_SIZE;
  for (int k = 0; k < USB_BANKS; k++) in.banks[k] = usb_bank{1u << k, g_usb.buffer + k * USB_BANK_SIZE, 0};
  ctx->kind = MW_STREAM_KIND_USB;
  ctx->priv = &in;
  return 0;
}

// Gathers bytes in the current bank and sends each bank as it fills, so data leaves in whole banks
// and a remainder waits for later writes. Starting with empty banks, 10000 bytes send bank 0 (8224
// bytes) and leave 1776 in bank 1.
int usb_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  if (!ctx || !ctx->priv) {
    printk("QUVO str_USBio_write io context of stream has NULL");
    return -1;
  }
  if (size < 0) return -1;
  // Direct mode bypasses the banks: the caller's buffer goes out in one call at its own size.
  if (g_usb.direct) {
    uavc_tx_bulk(buf, static_cast<uint32_t>(size));
    return size;
  }
  auto& in = *static_cast<usb_inst_t*>(ctx->priv);
  auto* src = static_cast<const uint8_t*>(buf);
  int32_t left = size;
  while (left > 0) {
    usb_bank& b = in.banks[in.prod_bank];
    int32_t n = in.bank_size - b.fill;
    if (n > left) n = left;
    memcpy(b.addr + b.fill, src, static_cast<size_t>(n));
    b.fill += n;
    src += n;
    left -= n;
    if (b.fill == in.bank_size) {
      // The bytes just copied may still sit in the data cache; they have to reach memory before
      // the transfer is started from there.
      cache_clean_range(b.addr, static_cast<uint32_t>(in.bank_size));
      uavc_tx_bulk(b.addr, static_cast<uint32_t>(in.bank_size));
      b.fill = 0;
      in.sent++;
      in.prod_bank = (in.prod_bank + 1) % in.bank_count;
      in.cons_bank = (in.cons_bank + 1) % in.bank_count;
    }
  }
  return size;
}

// Stops the endpoints before the instance is cleared and keeps the buffer for the next open. A
// second close on the same context finds priv null and returns -1.
int usb_close(mw_stream_ctx_t* ctx) {
  if (!ctx) {
    printk("QUVO str_USBio_close io context of stream has NULL");
    return -1;
  }
  mutex_lock lock(g_usb.mutex);
  if (!ctx->priv) {
    printk("QUVO usbvideo_stream IO stream no instance");
    return -1;
  }
  g_usb.inst.used = 0;
  uavc_stop_endpoints();
  printk("close device");
  g_usb.inst = usb_inst_t{};
  ctx->priv = nullptr;
  return 0;
}

// The parameter ID is not looked at: value 1 turns direct mode on, for later opens too, and other
// values are refused.
int usb_set(mw_stream_ctx_t*, uint32_t, uintptr_t value) {
  if (value != 1) return -1;
  g_usb.direct = 1;
  return 0;
}
// Data only goes out on this stream, so these calls report 0 and leave their output arguments
// untouched.
int usb_get(mw_stream_ctx_t*, uint32_t, uintptr_t*) { return 0; }
int usb_read(mw_stream_ctx_t*, int32_t, void*) { return 0; }
int usb_seek(mw_stream_ctx_t*, int64_t, int) { return 0; }
int usb_geteos(mw_stream_ctx_t*) { return 0; }
int64_t usb_getpos(mw_stream_ctx_t*) { return 0; }
int64_t usb_getlength(mw_stream_ctx_t*) { return 0; }
int usb_func(uint32_t cmd, uintptr_t) {
  if (cmd == MW_STREAM_SPECIAL + 0x01) return 0;
  if (cmd == MW_STREAM_SPECIAL + 0x08) return 3;
  printk("QUVO usb IO stream special function ID unknown");
  return -1;
}

// ==================================== USB MJPEG stream ====================================

constexpr int RING_SLOTS = 30;
constexpr uint32_t SLOT_SIZE = 4096;

// wr is the next slot to fill and rd the next to read; equal indexes mean an empty ring. One slot
// therefore stays unused, and the 30 slots hold at most 29 blocks. mjpeg_write moves only wr,
// mjpeg_read only rd.
struct mjpeg_inst_t {
  uint16_t index, used;
  int32_t last_read, position;
  uint8_t* buffer;
  uintptr_t block;
  uint8_t wr, rd;
};

struct mjpeg_cfg_t {
  uint8_t initialized = 0;
  ID mutex = 0;
  mjpeg_inst_t inst{};
} g_mjpeg;

// Entry check shared by the calls below: null when the context is missing or carries no instance,
// with a log line only for the second case.
mjpeg_inst_t* mjpeg_inst(mw_stream_ctx_t* ctx) {
  if (!ctx) return nullptr;
  auto* in = static_cast<mjpeg_inst_t*>(ctx->priv);
  if (!in) printk("QUVO usbmjpeg_stream IO stream no instance");
  return in;
}

int mjpeg_init() {
  if (g_mjpeg.initialized) return -1;
  g_mjpeg.mutex = make_mutex();
  if (!g_mjpeg.mutex) return -1;
  g_mjpeg.initialized = 1;
  return 0;
}

// The ring is allocated at each open and freed at close, unlike the bank buffer of the USB stream.
// Allocation comes before the instance is touched, so a failure leaves it unused.
int mjpeg_open(mw_stream_ctx_t* ctx, const char16_t*, const char16_t*) {
  if (!ctx || !g_mjpeg.initialized) return -1;
  mutex_lock lock(g_mjpeg.mutex);
  mjpeg_inst_t& in = g_mjpeg.inst;
  if (in.used) {
    printk("QUVO usbmjpegio stream has too many instances");
    return -1;
  }
  uintptr_t addr = 0, block = 0;
  if (mw_stream_alloc(RING_SLOTS * SLOT_SIZE, &addr, &block) != 0) return -1;
  in = mjpeg_inst_t{};
  in.used = 1;
  in.buffer = reinterpret_cast<uint8_t*>(addr);
  in.block = block;
  ctx->kind = MW_STREAM_KIND_USB;
  ctx->priv = &in;
  return 0;
}

// The block handle is needed for the free, so the reset comes after it. The instance is released
// even if the free fails; the return value alone tells of it.
int mjpeg_close(mw_stream_ctx_t* ctx) {
  mjpeg_inst_t* in = mjpeg_inst(ctx);
  if (!in) return -1;
  mutex_lock lock(g_mjpeg.mutex);
  int r = mw_stream_free(in->block);
  *in = mjpeg_inst_t{};
  ctx->priv = nullptr;
  if (r != 0) {
    printk("str_usbmjpegio_close rel mem fail");
    return -1;
  }
  printk("close device success");
  return 0;
}

// Takes whole 4096-byte blocks: of 10000 bytes, two blocks are stored and the last 1808 bytes are
// not. Returns 0 when the whole blocks all went in, and size when the ring filled up first.
int mjpeg_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  mjpeg_inst_t* in = mjpeg_inst(ctx);
  if (!in || size < 0) return -1;
  auto* src = static_cast<const uint8_t*>(buf);
  for (int32_t b = 0; b < size / static_cast<int32_t>(SLOT_SIZE); b++) {
    // With rd at 0 and wr at 29, (29 + 1) % 30 is 0 and equals rd; advancing then would make a
    // full ring look empty.
    if ((in->wr + 1) % RING_SLOTS == in->rd) return size;   // full: the rest is dropped
    memcpy(in->buffer + in->wr * SLOT_SIZE, src + b * SLOT_SIZE, SLOT_SIZE);
    // The index moves after the copy; the other order would offer the reader a slot that is not
    // filled yet.
    in->wr = static_cast<uint8_t>((in->wr + 1) % RING_SLOTS);
  }
  return 0;
}

// A ring that is empty at the start is no error: the caller gets size zero bytes. One that runs
// dry partway gives -1, and the blocks copied until then are already consumed: with two blocks
// stored, a 12288-byte read copies 8192 bytes and then fails.
int mjpeg_read(mw_stream_ctx_t* ctx, int32_t size, void* buf) {
  mjpeg_inst_t* in = mjpeg_inst(ctx);
  if (!in || size < 0) return -1;
  auto* dst = static_cast<uint8_t*>(buf);
  if (in->rd == in->wr) {
    memset(dst, 0, static_cast<size_t>(size));
    in->last_read = size;
    return size;
  }
  int32_t result = size;
  for (int32_t b = 0; b < size / static_cast<int32_t>(SLOT_SIZE); b++) {
    if (in->rd == in->wr) {
      printk("usb_stream_read() : buffer is empty.");
      result = -1;
      break;
    }
    memcpy(dst + b * SLOT_SIZE, in->buffer + in->rd * SLOT_SIZE, SLOT_SIZE);
    in->rd = static_cast<uint8_t>((in->rd + 1) % RING_SLOTS);
  }
  in->last_read = result;
  return result;
}

// Moves nothing: offset and origin are ignored and the stored position comes back.
int mjpeg_seek(mw_stream_ctx_t* ctx, int64_t, int) {
  mjpeg_inst_t* in = mjpeg_inst(ctx);
  if (!in) return -1;
  printk("usb_stream_seek()");
  return in->position;
}

int mjpeg_geteos(mw_stream_ctx_t* ctx) {
  mjpeg_inst_t* in = mjpeg_inst(ctx);
  if (!in) return -1;
  printk("usb_stream_eos().");
  return in->last_read == in->position ? 1 : 0;
}

int64_t mjpeg_getpos(mw_stream_ctx_t* ctx) {
  mjpeg_inst_t* in = mjpeg_inst(ctx);
  return in ? in->position : -1;
}

// A ring has no end to report, so an open stream gives the largest signed 32-bit value.
int64_t mjpeg_getlength(mw_stream_ctx_t* ctx) { return mjpeg_inst(ctx) ? 0x7FFFFFFF : -1; }
int mjpeg_set(mw_stream_ctx_t*, uint32_t, uintptr_t) { return 0; }
int mjpeg_get(mw_stream_ctx_t*, uint32_t, uintptr_t*) { return 0; }
int mjpeg_func(uint32_t cmd, uintptr_t) {
  if (cmd == MW_STREAM_SPECIAL + 0x01) return 0;
  if (cmd == MW_STREAM_SPECIAL + 0x08) return 3;
  printk("QUVO usbmjpeg IO stream special function ID unknown");
  return -1;
}

// ==================================== PC-camera stream ====================================

constexpr uint32_t SEND_BUF = 0x19000;
constexpr int EP_BULK_VIDEO = 3, EP_BULK_AUDIO = 5, EP_UAVC = 7;
constexpr int TX_TIMEOUT = 40;
// 506 data bytes and the 6-byte payload header make a 512-byte packet.
constexpr uint32_t PIECE = 506;

// frame describes the frame to be written and is filled by pccam_set before pccam_write; kind 0
// goes out as audio, 2 as MJPEG video, and 1 is skipped. send_raw is the allocation to release,
// send_buf the aligned address to use.
struct pccam_inst_t {
  uint16_t index, used;
  uint32_t frame[7];   // kind, spare, pts, spare, start, ring base, ring limit
  int32_t default_rate, current_rate, to_drop, drop_acc;
  int32_t open;
  uint8_t* send_buf;
  void* send_raw;
  uint32_t tried, video_frames, audio_frames, tx_failures;
};

// header_info sits outside inst, so the frame-ID bit goes on alternating across a close and
// reopen. closed starts at 1, so waiting for a close ends at once when no stream was opened.
struct pccam_cfg_t {
  uint8_t initialized = 0;
  ID mutex = 0;
  pccam_inst_t inst{};
  int32_t closed = 1;
  uint8_t header_info = 0x84;
} g_pccam;

int pccam_init() {
  if (g_pccam.initialized) return -1;
  g_pccam.mutex = make_mutex();
  if (!g_pccam.mutex) return -1;
  g_pccam.initialized = 1;
  return 0;
}

int pccam_open(mw_stream_ctx_t* ctx, const char16_t*, const char16_t*) {
  if (!ctx || !g_pccam.initialized) return -1;
  mutex_lock lock(g_pccam.mutex);
  pccam_inst_t& in = g_pccam.inst;
  if (in.used) {
    printk("STREAM_PCCAM: too many instances");
    return -1;
  }
  if (in.open) printk("!!!!!!! pccam stream is opened without close !!!!!!!");
  in = pccam_inst_t{};
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &in.send_raw, SEND_BUF, 32, 1) != 0) {
    printk("get_align_buf failed for sending buffer.");
    return -1;
  }
  // Set only once the sending buffer exists, so open can be tried again after a failed allocation.
  in.used = 1;
  in.send_buf = static_cast<uint8_t*>(aligned);
  in.default_rate = 30;
  auto host = static_cast<int32_t>(uavc_get_host_state());
  // A host rate of 0 or less, or above 30, counts as 30. A host rate of 20 leaves to_drop at 10,
  // which pccam_write spreads evenly over the frames.
  in.current_rate = host <= 0 || host > 30 ? 30 : host;
  in.to_drop = 30 - in.current_rate;
  printk("pccam_stream(): MJPEG default fr = %d, MJPEG current fr = %d.", in.default_rate, in.current_rate);
  in.open = 1;
  uavc_set_device_status(UAVC_STATUS_VIDEO_FLOWING);
  g_pccam.closed = 0;
  ctx->kind = MW_STREAM_KIND_PCCAM;
  ctx->priv = &in;
  printk("pccam stream opened");
  return 0;
}

// A failed buffer release is only logged; the instance is cleared either way. Setting closed ends
// the wait in pccam_func.
int pccam_close(mw_stream_ctx_t* ctx) {
  if (!ctx || !ctx->priv) return -1;
  mutex_lock lock(g_pccam.mutex);
  pccam_inst_t& in = g_pccam.inst;
  if (in.send_raw && rel_align_buf(in.send_raw, 1) != 0) printk("rel_align_buf failed for sending buffer.");
  in = pccam_inst_t{};
  ctx->priv = nullptr;
  uavc_clr_device_status(UAVC_STATUS_VIDEO_FLOWING);
  g_pccam.closed = 1;
  printk("pccam stream closed");
  return 0;
}

// Sends a frame that may wrap at the ring limit: the wrapped frame is copied whole first.
int send_plain(pccam_inst_t& in, int endpoint, const uint8_t* start, uint32_t size, const uint8_t* base,
               const uint8_t* limit) {
  uint32_t sent = 0;
  // With 100 bytes left before the limit and a size of 300, 100 bytes come from start and 200 from
  // base. An unbroken frame is sent from where it lies, so the sending buffer's size bounds only
  // wrapped frames.
  if (base && limit && start + size > limit) {
    if (size > SEND_BUF) return -1;
    auto first = static_cast<uint32_t>(limit - start);
    memcpy(in.send_buf, start, first);
    memcpy(in.send_buf + first, base, size - first);
    start = in.send_buf;
  }
  return uavc_tx(endpoint, start, size, &sent, TX_TIMEOUT);
}

// A dropped frame returns size just like a sent one, so the caller takes it as consumed; only a
// failed transfer gives -1.
int send_audio(pccam_inst_t& in, const uint8_t* start, uint32_t size, const uint8_t* base, const uint8_t* limit) {
  if (in.frame[0] != 0) {
    printk("[Warning] Usb Audio Class only transmit Audio frame.");
    return static_cast<int>(size);
  }
  // The limit is 102400 / 8 = 12800 bytes, so the joined copy below cannot overrun the sending
  // buffer.
  if (size * 8 > SEND_BUF) {
    printk("[Warning] size(%d) > %d, drop it.", static_cast<int>(size), static_cast<int>(SEND_BUF / 8));
    return static_cast<int>(size);
  }
  // The frame goes out once, a packet a poll of the host (the class sizes the endpoint's packets for
  // it); eight copies of each 512-byte piece, one a microframe, gave a host polling once a millisecond
  // packets larger than it takes. A frame that wraps at the ring limit is joined first, so that no
  // packet splits a sample.
  if (base && limit && start + size > limit) {
    auto first = static_cast<uint32_t>(limit - start);
    memcpy(in.send_buf, start, first);
    memcpy(in.send_buf + first, base, size - first);
    start = in.send_buf;
  }
  uint32_t sent = 0;
  if (uavc_tx(EP_UAVC, start, size, &sent, TX_TIMEOUT) != 0) return -1;
  return static_cast<int>(size);
}

// Sends the frame that the last pccam_set described, by device function: 2 as video payloads, 3 as
// audio, others plain on a bulk endpoint. Skipped frames return size as if written; a sent video
// payload returns its length with headers, which is more than size.
int pccam_write(mw_stream_ctx_t* ctx, int32_t size, const void* buf) {
  if (!ctx || !ctx->priv || size < 0) return -1;
  pccam_inst_t& in = g_pccam.inst;
  auto* start = static_cast<const uint8_t*>(buf);
  int function = uavc_get_function();
  uint32_t kind = in.frame[0];
  in.tried++;
  if (kind == 1) return size;
  if (kind == 2) {
    if (uavc_device_status_clear(UAVC_STATUS_VIDEO_FLOWING)) uavc_set_device_status(UAVC_STATUS_VIDEO_FLOWING);
    // While the host is not ready the frame is dropped here, before the frame counter and the rate
    // control see it.
    if (uavc_video_ready() != 0) return size;
    in.video_frames++;
  } else {
    if (uavc_audio_ready() != 0) return size;
    in.audio_frames++;
  }
  int format = uavc_get_video_format();
  if (format == 2 || format == 8) {
    // Thins 30 frames a second down to the host's rate. At 20, two sent frames raise drop_acc from
    // 0 to 10 and 20; the third is dropped and brings it back to 0, so two of three go out. At 30,
    // to_drop is 0 and none is dropped here.
    if (in.drop_acc >= in.current_rate) {
      in.drop_acc -= in.current_rate;
      return size;
    }
    in.drop_acc += in.to_drop;
  }
  // A zero word means that the frame does not lie in a ring: the pointer stays null and the wrap
  // handling is passed over.
  const uint8_t* base = in.frame[5] ? static_cast<const uint8_t*>(dram_ptr(in.frame[5])) : nullptr;
  const uint8_t* limit = in.frame[6] ? static_cast<const uint8_t*>(dram_ptr(in.frame[6])) : nullptr;
  int r;
  if (function == 2) {
    int32_t n = mw_pccam_packetize(start, static_cast<uint32_t>(size), base, limit, in.frame[2], &g_pccam.header_info,
                                   in.send_buf, SEND_BUF, kind);
    // A frame the packetizer refuses is a drop, not a transfer failure, and leaves tx_failures
    // alone.
    if (n < 0) return size;
    uint32_t sent = 0;
    r = uavc_tx(EP_UAVC, in.send_buf, static_cast<uint32_t>(n), &sent, TX_TIMEOUT) == 0 ? n : -1;
  } else if (function == 3) {
    // Returns at once, so failures of the audio class do not enter the count below.
    return send_audio(in, start, static_cast<uint32_t>(size), base, limit);
  } else {
    r = send_plain(in, kind == 0 ? EP_BULK_AUDIO : EP_BULK_VIDEO, start, static_cast<uint32_t>(size), base, limit) == 0
            ? size
            : -1;
  }
  if (r < 0) {
    // Counts failures in a row, since a success resets it; the message is posted at the 6th, the
    // 12th and so on.
    if (++in.tx_failures % 6 == 0) {
      printk("pccam_str_write(): tx fail count reach 6 * N, stop encode.");
      hmsg_post(0xF1000007);
    }
  } else {
    in.tx_failures = 0;
  }
  return r;
}

// Copies the seven words found at the address in value, so the caller's array need not outlive the
// call. They stay in force until the next set; after an open they are zero, which reads as audio
// outside a ring.
int pccam_set(mw_stream_ctx_t* ctx, uint32_t id, uintptr_t value) {
  if (id != MW_STREAM_PARAM + 0x02 || !ctx || !ctx->priv || !value) {
    printk("STREAM_PCCAM: PARAM_SET ID unknown");
    return -1;
  }
  memcpy(g_pccam.inst.frame, reinterpret_cast<const uint32_t*>(value), sizeof g_pccam.inst.frame);
  return 0;
}

int pccam_get(mw_stream_ctx_t*, uint32_t, uintptr_t*) {
  printk("STREAM_PCCAM: PARAM_GET ID unknown");
  return -1;
}
int pccam_read(mw_stream_ctx_t*, int32_t, void*) { return 0; }
int pccam_seek(mw_stream_ctx_t*, int64_t, int) { return 0; }
// Asking for the end of the stream closes it: the buffer is released and priv cleared, so a later
// write or a second query returns -1.
int pccam_geteos(mw_stream_ctx_t* ctx) { return pccam_close(ctx); }
int64_t pccam_getpos(mw_stream_ctx_t*) { return 0; }
int64_t pccam_getlength(mw_stream_ctx_t*) { return 0; }
int pccam_func(uint32_t cmd, uintptr_t) {
  switch (cmd) {
    case MW_STREAM_SPECIAL + 0x01:
    case MW_STREAM_SPECIAL + 0x08: return 0;
    case MW_STREAM_SPECIAL + 0x09:
      // Waits for pccam_close in at most 21 delays of 50 ms, about a second; the result is 0
      // whether or not the stream closed in that time.
      for (int i = 0; i < 21 && !g_pccam.closed; i++) dly_tsk(50);
      return 0;
    default: printk("pccam_stream(): Unknown function"); return -1;
  }
}

}   // namespace

// The MJPEG frame as USB video class payloads: pieces of at most 506 bytes, each behind a 6-byte
// header carrying the header-info byte (frame-ID toggled per frame, end-of-frame on the last piece)
// and the presentation time on the 10 MHz device clock, the same in every header of the frame.
int32_t mw_pccam_packetize(const uint8_t* start, uint32_t size, const uint8_t* base, const uint8_t* limit,
                           uint32_t pts90k, uint8_t* header_info, uint8_t* out, uint32_t out_size, uint32_t kind) {
  if (kind != 2) {
    printk("[Warning] Usb Video Class only transmit MJPEG frame.");
    return -1;
  }
  // Rounds up: 1000 bytes give (1000 + 505) / 506 = 2 packets, 506 and 494 data bytes, 1012 bytes
  // with headers. A 0x19000-byte buffer thus takes frames up to 101200 bytes, 200 full packets.
  uint32_t packets = (size + PIECE - 1) / PIECE;
  // The headers come on top of the frame: a frame whose packets do not fit the sending buffer is
  // dropped like a frame that is too large itself.
  if (size > SEND_BUF || size + 6 * packets > out_size) {
    printk("[Warning] size(%d) > %d, drop it.", static_cast<int>(size), static_cast<int>(out_size));
    return -1;
  }
  // The last refusal comes before header_info changes, so a dropped frame does not use up a
  // frame-ID toggle.
  if (base && limit && (start < base || start >= limit)) {
    printk("[Warning] uvc 1.0: data wrap around, drop it.");
    return -1;
  }
  *header_info = static_cast<uint8_t>((*header_info ^ 0x01) & ~0x02);
  // From 90 kHz to 10 MHz is a factor of 1000 / 9: 90000 ticks become 10000000. The product needs
  // 64 bits, as it passes 32 bits from a pts90k of 4294968 on; the result is cut to the header's
  // 32 bits.
  auto pts = static_cast<uint32_t>(uint64_t{pts90k} * 1000 / 9);
  const uint8_t* p = start;
  uint32_t at = 0;
  for (uint32_t left = size; left > 0;) {
    uint32_t n = left < PIECE ? left : PIECE;
    out[at] = 6;
    // The end-of-frame bit goes only into the byte written out, never into *header_info. From
    // 0x84, the first frame carries 0x85 and ends with 0x87; the next carries 0x84 and ends with
    // 0x86.
    out[at + 1] = static_cast<uint8_t>(*header_info | (n == left ? 0x02 : 0));
    for (int i = 0; i < 4; i++) out[at + 2 + i] = static_cast<uint8_t>(pts >> (8 * i));
    at += 6;
    // A piece may cross the limit: with 200 bytes left of 506, 200 come from p and 306 from base,
    // and the next piece starts at base + 306.
    if (base && limit && p + n > limit) {
      auto first = static_cast<uint32_t>(limit - p);
      printk("uvc 1.0: data wrap around.");
      memcpy(out + at, p, first);
      memcpy(out + at + first, base, n - first);
      p = base + (n - first);
    } else {
      memcpy(out + at, p, n);
      p += n;
      if (base && limit && p == limit) p = base;
    }
    at += n;
    left -= n;
  }
  return static_cast<int32_t>(at);
}

// The entries of these tables are matched by position. close and geteos share a signature, as do
// getpos and getlength, so swapping such a pair would still compile.
const mw_stream_ops_t mw_stream_usb = {usb_init,  usb_set,  usb_get,    usb_open,   usb_close,     usb_read,
                                       usb_write, usb_seek, usb_geteos, usb_getpos, usb_getlength, usb_func};
const mw_stream_ops_t mw_stream_usbmjpeg = {mjpeg_init,   mjpeg_set,    mjpeg_get,       mjpeg_open,
                                            mjpeg_close,  mjpeg_read,   mjpeg_write,     mjpeg_seek,
                                            mjpeg_geteos, mjpeg_getpos, mjpeg_getlength, mjpeg_func};
const mw_stream_ops_t mw_stream_pccam = {pccam_init,   pccam_set,    pccam_get,       pccam_open,
                                         pccam_close,  pccam_read,   pccam_write,     pccam_seek,
                                         pccam_geteos, pccam_getpos, pccam_getlength, pccam_func};
