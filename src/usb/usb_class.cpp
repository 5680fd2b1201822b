// The USB class table: one function at a time, started and finalised by class number, with the
// controller options each class needs, and the device identity and strings of the mass-storage and
// video classes.
#include <cstring>
#include <initializer_list>

#include "platform/usb/usbd.h"
#include "platform/usb/usbd_msc.h"
#include "src/drivers/soc/rct.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "usb.h"

namespace {

// Build settings: the identifiers the device presents.
constexpr uint16_t USB_PRODUCT_MSC = 0x0001;
constexpr uint16_t USB_PRODUCT_VIDEO = 0x0002;

// One row of the class table. In phy_mode 0 the flags select the controller options, and value is
// the chunk size passed on when FLAG_CHUNK is set; in phy_mode 1 neither is read. A null finalize
// makes usb_class_finalize return -1.
struct usb_class_desc_t {
  uint8_t number;
  uint8_t phy_mode;
  const char* name;
  uint32_t flags;
  uint32_t value;
  int (*init)();
  int (*finalize)();
};

// Bits of a row's flags. Mass storage's 0x15 is bits 0, 2 and 4: TX after token and both all4one
// modes. BITSTREAM's 0xa is bits 1 and 3: chunk mode and the IN token wait.
constexpr uint32_t FLAG_TX_AFTER_TOKEN = 1u << 0;
constexpr uint32_t FLAG_CHUNK = 1u << 1;
constexpr uint32_t FLAG_RX_ALL4ONE = 1u << 2;
constexpr uint32_t FLAG_IN_TOKEN_WAIT = 1u << 3;
constexpr uint32_t FLAG_TX_ALL4ONE = 1u << 4;

// The tuning class's own start is not part of this build: its row starts nothing.
usb_class_desc_t g_classes[] = {
    {1, 0, "Mass Storage", 0x15, 0, usb_msc_start, usb_msc_stop},
    {2, 0, "AAA", 0x2, 0xfff0, usb_aaa_start, nullptr},
    {3, 0, "BITSTREAM", 0xa, 0xfff0, usb_bitstream_start, nullptr},
    {5, 0, "SIMPLE", 0, 0, usb_simple_start, usb_simple_stop},
    {7, 0, "Quvorette Video", 0x3, 0xfe00, uavc_class_start, uavc_class_stop},
    {8, 1, "ISO", 0, 0, usb_iso_start, usb_iso_stop},
};

// The texts that must not go back to the heap, ended by null for the scan in is_default.
const char* const DEFAULT_TEXTS[] = {"Quvorette", "Storage", "Video", "123456789ABC", nullptr};

// Entry 0 serves class 1 and entry 1 class 7. Each number after a text is its length and must
// agree with it, since a zero length drops the string from the descriptors.
usb_dev_info g_info[2] = {
    {USB_VENDOR_ID, USB_PRODUCT_MSC, 0, 0x0409, "Quvorette", 9, "Storage", 7, "123456789ABC", 12, 2, 0xc0},
    {USB_VENDOR_ID, USB_PRODUCT_VIDEO, 0, 0x0409, "Quvorette", 9, "Video", 5, "123456789ABC", 12, 2, 0xc0},
};

// The row is returned writable because usb_class_video_iso and usb_class_video_bulk change it in
// place.
usb_class_desc_t* find_row(int number) {
  for (usb_class_desc_t& c : g_classes)
    if (c.number == number) return &c;
  return nullptr;
}

usb_dev_info* info_of(int usb_class) { return usb_class == 1 ? &g_info[0] : usb_class == 7 ? &g_info[1] : nullptr; }

// Compares addresses, not characters: a heap copy that happens to spell "Storage" is not a default
// and is still freed.
bool is_default(const char* text) {
  for (const char* const* d = DEFAULT_TEXTS; *d; d++)
    if (text == *d) return true;
  return false;
}

void free_text(const char* text) {
  if (text && !is_default(text)) rel_mpl(MEM_POOL_CACHED, const_cast<char*>(text));
}

// A copy from the cached heap; a failed allocation (which does not wait) leaves a null text.
const char* copy_text(const char* text, uint32_t* len) {
  // A null text is copied as an empty one, so it still gets a one-byte block for the terminator.
  size_t n = text ? strlen(text) : 0;
  VP blk = nullptr;
  if (pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(n + 1), &blk) != E_OK) {
    *len = 0;
    return nullptr;
  }
  char* p = static_cast<char*>(blk);
  memset(p, 0, n + 1);
  if (n) memcpy(p, text, n);
  *len = static_cast<uint32_t>(n);
  return p;
}

void put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); }

// A string descriptor from an 8-bit text; under language 0x0409 widened to UTF-16LE.
void build_string(uint8_t* out, const char* text, uint16_t language) {
  size_t n = text ? strlen(text) : 0;
  // The descriptor's length is one byte: 126 characters give 2 * 126 + 2 = 254, while 127 would
  // give 256 and wrap to 0. "Video" takes 12 bytes when widened and 7 when not.
  if (n > 126) n = 126;
  if (language == 0x0409) {
    out[0] = static_cast<uint8_t>(2 * n + 2);
    for (size_t i = 0; i < n; i++) out[2 + 2 * i] = static_cast<uint8_t>(text[i]), out[3 + 2 * i] = 0;
  } else {
    out[0] = static_cast<uint8_t>(n + 2);
    memcpy(out + 2, text, n);
  }
  out[1] = 3;
}

int msc_fill_hook(usbd_desc_set* set) { return usb_class_fill_msc_descriptors(set); }

}   // namespace

// The controller options are set before the class's init runs, and the row is read only here, so a
// switch of the video row takes effect at the next initialisation.
int usb_class_initialize(int usb_class) {
  usb_class_desc_t* c = find_row(usb_class);
  if (!c) return -1;
  printk("Initialize USB %s Class", c->name);
  // Descriptors one (micro)frame apart unless the class asks otherwise once it streams.
  udc_set_iso_interval(1);
  // In mode 0 each option is written whether its flag is set or clear, so nothing carries over
  // from the class that ran before.
  if (c->phy_mode == 0) {
    udc_set_op_mode(c->flags & FLAG_TX_AFTER_TOKEN ? 1 : 0);
    if (c->flags & FLAG_CHUNK) {
      udc_set_chunk_mode(1);
      udc_set_chunk_sizes(c->value, 0);
    } else {
      udc_set_chunk_mode(0);
    }
    udc_set_rx_all4one(c->flags & FLAG_RX_ALL4ONE ? 1 : 0);
    udc_set_tx_all4one(c->flags & FLAG_TX_ALL4ONE ? 1 : 0);
    udc_set_in_token_wait(c->flags & FLAG_IN_TOKEN_WAIT ? 1 : 0);
  } else if (c->phy_mode == 1) {
    udc_set_op_mode(2);
  }
  uint32_t major = 0, minor = 0, revision = 0;
  rct_get_chip_version(&major, &minor, &revision);
  udc_set_chip_version(major, minor, revision);
  if (!c->init) return -1;
  // The hook has to be in place before init, which starts the mass-storage stack.
  if (usb_class == 1) usbd_msc_set_descriptor_hook(msc_fill_hook);
  return c->init();
}

int usb_class_finalize(int usb_class) {
  usb_class_desc_t* c = find_row(usb_class);
  if (!c) return -1;
  printk("Finalize USB %s Class", c->name);
  return c->finalize ? c->finalize() : -1;
}

void usb_class_stop() { usbd_class_stop(); }

int usb_class_video_iso() {
  usb_class_desc_t* c = find_row(7);
  if (!c) return -1;
  c->phy_mode = 1;
  c->flags = c->value = 0;
  return 0;
}

// Puts back the values the table starts with for row 7; a change to that row has to be repeated
// here.
int usb_class_video_bulk() {
  usb_class_desc_t* c = find_row(7);
  if (!c) return -1;
  c->phy_mode = 0;
  c->flags = 0x3;
  c->value = 0xfe00;
  return 0;
}

// The record is a usb_dev_info. Its texts must not be the heap copies currently held for this
// class, because those are released before the new ones are copied.
int usb_class_set_device_strings(int usb_class, const void* record) {
  usb_dev_info* cur = info_of(usb_class);
  if (!cur || !record) return -1;
  free_text(cur->manufacturer);
  free_text(cur->product);
  free_text(cur->serial);
  *cur = *static_cast<const usb_dev_info*>(record);
  // The assignment brought in the caller's pointers. Each is replaced by a copy of our own, so the
  // caller keeps ownership of its texts, and the lengths are measured afresh rather than taken
  // from the record.
  cur->manufacturer = copy_text(cur->manufacturer, &cur->manufacturer_len);
  cur->product = copy_text(cur->product, &cur->product_len);
  cur->serial = copy_text(cur->serial, &cur->serial_len);
  return 0;
}

const usb_dev_info* usb_class_device_info(int usb_class) { return info_of(usb_class); }

// Only the device descriptor is required; a null string buffer or configuration is skipped.
int usb_class_fill_descriptors(int usb_class, usbd_desc_set* set) {
  usb_dev_info* info = info_of(usb_class);
  if (!info || !set || !set->device) return -1;
  uint8_t* dev = set->device;
  put16(dev + 8, info->vendor_id);
  put16(dev + 10, info->product_id);
  put16(dev + 12, info->release);
  uint8_t* lang = set->strings[0];
  if (lang) lang[0] = 4, lang[1] = 3, put16(lang + 2, info->language);
  const char* texts[3] = {info->manufacturer, info->product, info->serial};
  uint32_t lens[3] = {info->manufacturer_len, info->product_len, info->serial_len};
  for (int i = 0; i < 3; i++) {
    bool present = lens[i] && texts[i] && set->strings[i + 1];
    if (present) build_string(set->strings[i + 1], texts[i], info->language);
    // Bytes 14 to 16 hold the string indexes, where 0 tells the host there is no such string. With
    // an empty product they become 1, 0, 3.
    dev[14 + i] = present ? static_cast<uint8_t>(i + 1) : 0;
  }
  for (uint8_t* cfg : {set->config_hs, set->config_fs}) {
    if (!cfg) continue;
    // The USB standard requires bit 7 of the attributes to be set, whatever the record says.
    cfg[7] = info->attributes | 0x80;
    cfg[8] = info->max_power;
  }
  // Bit 6 is the self-powered bit; the controller is told the same as the descriptor says.
  udc_set_self_powered((info->attributes & 0x40) ? 1 : 0);
  return 0;
}

int usb_class_fill_msc_descriptors(usbd_desc_set* set) { return usb_class_fill_descriptors(1, set); }
