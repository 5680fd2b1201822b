// E-EDID reading and parsing. Every read of a CEA block stays inside its 128 bytes: a data block
// collection or a descriptor that would leave the block makes the whole extension malformed, so a
// broken sink can never make the camera read past what it sent.
#include "hdmi_edid.h"

#include <cstdio>
#include <cstring>

#include "hdmi_tx.h"
#include "src/drivers/vout/vdev.h"
#include "src/system/printk.h"

// Reads a sink's E-EDID blocks over DDC and turns them into the shared capability record.
// hdmi_edid_read fetches the blocks and sets a block pointer after each good read; hdmi_edid_parse
// then walks block 0 and the CEA extensions and collects timings, audio descriptors, colour
// formats and 3D data. Parsing relies on those pointers and on collection_fits, which must accept
// a CEA block before its data blocks are walked. Timings from detailed descriptors and from VICs
// share one list, which mode setting searches and hdmi_video_caps reduces to a bit mask. Errors
// are left in edid_err, where 0 means none.
hdmi_sink_caps g_hdmi_sink_caps;

namespace {

constexpr uint8_t EDID_HEADER[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
constexpr int EDID_EXT_COUNT = 126;
constexpr int DESC_OFFSET = 54, DESC_LEN = 18, STD_TIMING_OFFSET = 38;
constexpr uint8_t CEA_TAG = 0x02, BLOCK_MAP_TAG = 0xf0;
constexpr int CEA_DATA_START = 4;
constexpr int CEA_DTD_LIMIT = 126;   // descriptors end before the padding's last byte and the checksum
constexpr uint8_t HDMI_OUI[3] = {0x03, 0x0c, 0x00};
constexpr int TAG_AUDIO = 1, TAG_VIDEO = 2, TAG_VENDOR = 3;

// An intact block sums to 0, because its last byte is chosen to complete the sum modulo 256.
int block_sum(const uint8_t* b) {
  unsigned s = 0;
  for (int i = 0; i < EDID_BLOCK; i++) s += b[i];
  return static_cast<int>(s & 0xff);
}

void checksum_message(uint32_t segment, uint32_t offset) {
  printk("E-EDID chksum error at Segment = 0x%02x, Word Offset = 0x%02x", segment, offset);
}

bool is_50hz_vic(uint32_t v) {
  return (v >= 17 && v <= 31) || v == 33 || v == 37 || v == 38 || (v >= 40 && v <= 45) || (v >= 52 && v <= 55);
}

// An entry counts as free while either active size is 0, so no separate count is kept. With a full
// list the result is null and callers drop the new timing.
hdmi_sink_timing* free_entry(hdmi_sink_caps* c) {
  for (hdmi_sink_timing& t : c->timings)
    if (t.h_active == 0 || t.v_active == 0) return &t;
  return nullptr;
}

void print_monitor_descriptor(const uint8_t* d) {
  printk("Try the monitor descriptors");
  if (d[1] != 0 || d[4] != 0) {
    printk("This is not a monitor descriptor");
    return;
  }
  char text[14] = {};
  // The text ends at a line feed or after 13 bytes; the zeroed 14th byte terminates it in either
  // case.
  for (int i = 0; i < 13 && d[5 + i] != 0x0a; i++) text[i] = static_cast<char>(d[5 + i]);
  uint8_t tag = d[3];
  switch (tag) {
    case 0xff: printk("Monitor serial no: %s", text); break;
    case 0xfe: printk("Ascii string: %s", text); break;
    case 0xfd: printk("Monitor range limits"); break;
    case 0xfc: printk("Monitor name: %s", text); break;
    case 0xfb: printk("Additinal color point data"); break;
    case 0xfa: printk("Additinal standard timing descriptor"); break;
    case 0x10: printk("Dummy descriptor"); break;
    default: printk(tag >= 0x11 ? "Undefined" : "Manufacturer defined descriptors"); break;
  }
}

// The block of a CEA block number: 1 is the only extension or, behind a block map, EDID block 2.
const uint8_t* cea_block(const hdmi_sink_caps* c, int block) {
  if (block == 1) return c->single_ext ? c->cea_block1 : c->block2;
  if (block == 2) return c->block3;
  return nullptr;
}

// The data block collection of a CEA block ends at byte 2 (d). It must end inside the block, and each
// data block must end inside the collection.
bool collection_fits(const uint8_t* b) {
  int d = b[2];
  // 0 means that the block has neither data blocks nor descriptors, which is valid.
  if (d == 0) return true;
  if (d < CEA_DATA_START || d > CEA_DTD_LIMIT + 1) return false;
  for (int pos = CEA_DATA_START; pos < d;) {
    int len = b[pos] & 0x1f;
    // A header with length 3 at position 4 ends at 8, so it fits with d = 8 and fails with d = 7.
    // Later walks read by these lengths without checking them again.
    if (pos + 1 + len > d) return false;
    pos += len + 1;
  }
  return true;
}

// The first vendor-specific data block carries the HDMI OUI.
bool has_hdmi_vsdb(const uint8_t* b) {
  // Safe bounds come from collection_fits, so hdmi_edid_parse_cea has to run on the block first.
  int d = b[2];
  for (int pos = CEA_DATA_START; pos < d; pos += (b[pos] & 0x1f) + 1) {
    if ((b[pos] >> 5) != TAG_VENDOR) continue;
    int len = b[pos] & 0x1f;
    // The first vendor block decides: a different OUI, or fewer than three bytes, returns false
    // without looking further.
    return len >= 3 && memcmp(b + pos + 1, HDMI_OUI, 3) == 0;
  }
  return false;
}

void parse_vsdb(hdmi_sink_caps* c, const uint8_t* p, int len) {
  // p: the block's header byte; the payload is p[1..len]. Fields past the block's length are absent.
  auto at = [&](int i) -> int { return i <= len ? p[i] : -1; };
  memset(c->vsdb, 0, sizeof c->vsdb);
  // Bytes 0 to 2 take the OUI and bytes 3 and 4 the physical address that hdmi_sink_phys_addr
  // joins.
  for (int i = 1; i <= len && i <= 5; i++) c->vsdb[i - 1] = p[i];
  if (len < 5) {
    printk("Illegal length!");
    c->vsdb[0] = c->vsdb[1] = c->vsdb[2] = 0xff;
    return;
  }
  if (len < 6) {
    printk("No extension fields in VSDB");
    return;
  }
  c->vsdb_flags = p[6];
  if (at(7) >= 0) c->max_tmds = p[7];
  if (at(8) < 0) return;
  c->vsdb_present = p[8];
  int i = 9;
  // Bit 7 announces two latency bytes, and bit 6 two more for interlaced modes. Bit 6 alone adds
  // none, so the fields behind start at byte 9, 11 or 13.
  int latency = (p[8] & 0x80) ? ((p[8] & 0x40) ? 4 : 2) : 0;
  for (int k = 0; k < latency && at(i) >= 0; k++) c->latency[k] = p[i++];
  // Bit 5 announces the HDMI VIC and 3D fields; without it the block ends here.
  if (!(p[8] & 0x20) || at(i) < 0) return;
  c->hdmi_3d_flags = p[i++];
  if (at(i) < 0) return;
  c->hdmi_lens = p[i++];
  // One byte holds both lengths: 0x25 means one HDMI VIC followed by five bytes of 3D data.
  int vic_len = c->hdmi_lens >> 5, len3d = c->hdmi_lens & 0x1f;
  memset(c->hdmi_vic, 0, sizeof c->hdmi_vic);
  for (int k = 0; k < vic_len && at(i) >= 0; k++, i++)
    if (k < 7) c->hdmi_vic[k] = p[i];
  int end3d = i + len3d;   // HDMI_3D_LEN counts from here
  bool present = c->hdmi_3d_flags & 0x80;
  // 1 applies the structure word to all entries of vic3d; 2 adds a mask word in which bit k
  // selects entry k.
  int multi = (c->hdmi_3d_flags >> 5) & 3;
  if (present && (multi == 1 || multi == 2)) {
    if (at(i + 1) < 0) return;
    c->struct_all = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
    i += 2;
    if (multi == 2) {
      if (at(i + 1) < 0) return;
      c->struct_mask = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
      i += 2;
    }
    for (int k = 0; k < HDMI_SINK_VIC3D; k++) {
      bool on = multi == 1 || (c->struct_mask >> k) & 1;
      // Entries that the mask leaves out are set to 0, not skipped. The single pairs below come
      // afterwards because they add bits to this base.
      hdmi_caps_set_3d_struct(c, k, on ? c->struct_all : 0);
    }
  } else {
    c->struct_all = c->struct_mask = 0;
  }
  int pairs = 0;
  // Bounded twice: end3d comes from the sink's own length field and may point past the block,
  // which at() catches.
  while (i < end3d && at(i) >= 0) {
    uint8_t order = p[i++];
    // The low nibble is the 3D structure and the high nibble the entry index. From structure 8 up
    // a detail byte follows: 0x08 0x10 means entry 0, structure 8, detail 1.
    uint32_t structure = order & 0x0f;
    uint8_t detail = 0;
    if (structure >= 8) {
      if (i >= end3d || at(i) < 0) break;
      detail = static_cast<uint8_t>(p[i++] >> 4);
    }
    // Only the raw list stops at ten pairs; hdmi_caps_add_3d still gets later ones.
    if (pairs < 10) {
      c->vic_order[pairs][0] = order;
      c->vic_order[pairs][1] = detail;
      pairs++;
    }
    hdmi_caps_add_3d(c, order >> 4, structure, detail);
  }
}

}   // namespace

void hdmi_sink_caps_reset(hdmi_sink_caps* caps) {
  // Also clears the block pointers, so hdmi_edid_parse cannot take blocks of an earlier sink for
  // new ones.
  memset(caps, 0, sizeof *caps);
  caps->edid_err = HDMI_EDID_UNKNOWN;
}

int hdmi_read_edid_block(vout_hdmi_dev*, uint32_t segment, uint32_t word_offset, uint8_t* buffer) {
  hdmi_ddc_read(segment, word_offset, buffer, EDID_BLOCK);
  printk("Segment = 0x%02x, Word Offset = 0x%02x", segment, word_offset);
  printk("All numbers are Hex, omitted the prefix 0x");
  char line[80];
  int n = snprintf(line, sizeof line, "H:L ");
  for (int i = 0; i < 16; i++) n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x ", i);
  printk("%s", line);
  printk("---------------------------------------------------");
  for (int r = 0; r < 8; r++) {
    n = snprintf(line, sizeof line, "%02x |", r * 16);
    for (int i = 0; i < 16; i++)
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x ", buffer[r * 16 + i]);
    printk("%s", line);
  }
  // The byte sum is the result, so 0 means success. The buffer must hold EDID_BLOCK bytes and is
  // filled and printed even when the sum is wrong.
  return block_sum(buffer);
}

void hdmi_edid_read(hdmi_sink_caps* c) {
  // Bit 0 is the base format; hdmi_edid_parse_cea adds 2 for YCbCr 4:4:4 and 4 for 4:2:2.
  c->color_formats = 1;
  uint32_t seg = 0;
  if (hdmi_read_edid(0, 0, 0, c->block0_data) != 0) {
    // If block 0 fails at segment 0 it is tried once at segment 1, and the first extension is then
    // read from that same segment.
    seg = 1;
    if (hdmi_read_edid(0, 1, 0, c->block0_data) != 0) {
      c->edid_err = HDMI_EDID_CHECKSUM;
      c->cable_status = HDMI_CABLE_UNPLUGGED;
      checksum_message(1, 0);
      return;
    }
  }
  c->block0 = c->block0_data;
  int ext = c->block0_data[EDID_EXT_COUNT];
  // No error is set here; hdmi_edid_parse reports the lack of an extension itself.
  if (ext < 1) return;
  if (hdmi_read_edid(0, seg, 0x80, c->block1_data) != 0) {
    c->edid_err = HDMI_EDID_CHECKSUM;
    c->cable_status = HDMI_CABLE_UNPLUGGED;
    checksum_message(seg, 0x80);
    return;
  }
  // With one extension, block 1 is the CEA block. With more it is taken as the block map, whose
  // tag hdmi_edid_parse verifies.
  if (ext == 1) {
    c->cea_block1 = c->block1_data;
    return;
  }
  c->block_map = c->block1_data;
  if (ext > 4) return;
  struct step {
    uint32_t segment, offset;
    uint8_t* data;
    const uint8_t** ptr;
  };
  const step steps[3] = {{1, 0x00, c->block2_data, &c->block2},
                         {1, 0x80, c->block3_data, &c->block3},
                         {2, 0x00, c->block2_data, &c->block2}};
  // Runs once for two extensions and up to three times for four; the return above keeps larger
  // counts away from the three-entry table.
  for (int i = 0; i < ext - 1; i++) {
    const step& s = steps[i];
    if (hdmi_read_edid(0, s.segment, s.offset, s.data) != 0) {
      c->edid_err = HDMI_EDID_CHECKSUM;
      c->cable_status = HDMI_CABLE_UNPLUGGED;
      checksum_message(s.segment, s.offset);
      return;
    }
    *s.ptr = s.data;
  }
}

void hdmi_edid_parse(hdmi_sink_caps* c) {
  // Bit 0 stands for "no 480i listed" and bit 1 for "no 576i listed". hdmi_edid_parse_cea clears
  // them when it meets VIC 6 or 7, and 21 or 22.
  c->no_sd_interlaced = 3;
  c->single_ext = 0;
  const uint8_t* b0 = c->block0;
  if (!b0 || memcmp(b0, EDID_HEADER, sizeof EDID_HEADER) != 0) {
    c->edid_err = HDMI_EDID_BAD_HEADER;
    return;
  }
  if (c->edid_err != 0) return;
  printk("EDID version %d.%d", b0[18], b0[19]);
  if (b0[18] != 1 || b0[19] < 3) {
    c->edid_err = HDMI_EDID_BAD_VERSION;
    return;
  }
  for (int i = 0; i < 8; i++) c->std_timing[i] = b0 + STD_TIMING_OFFSET + 2 * i;
  for (int i = 0; i < 4; i++) c->descriptor[i] = b0 + DESC_OFFSET + DESC_LEN * i;
  for (const uint8_t* d : c->descriptor) {
    // A pixel clock of 0 marks a monitor descriptor. The first one ends the walk, so descriptors
    // behind it are not read as timings.
    if (d[0] == 0 && d[1] == 0) {
      print_monitor_descriptor(d);
      break;
    }
    hdmi_edid_parse_dtd(d, c);
  }
  int ext = b0[EDID_EXT_COUNT];
  if (ext == 0) {
    c->edid_err = HDMI_EDID_NO_EXTENSION;
    return;
  }
  if (ext == 1) {
    // Must be set before the parse call, because cea_block uses it to choose which data stands for
    // block 1.
    c->single_ext = 1;
    const uint8_t* b1 = c->cea_block1;
    if (!b1 || hdmi_edid_parse_cea(c, 1) != 0) {
      c->edid_err = HDMI_EDID_CEA_MALFORMED;
      return;
    }
    if (!has_hdmi_vsdb(b1)) {
      c->edid_err = HDMI_EDID_NO_HDMI_VSDB;
      return;
    }
    c->sink_type = HDMI_SINK_HDMI;
  } else {
    if (!c->block_map || c->block_map[0] != BLOCK_MAP_TAG) {
      c->edid_err = HDMI_EDID_BLOCK_MAP;
    } else if (c->block2 && c->block2[0] == CEA_TAG) {
      if (hdmi_edid_parse_cea(c, 1) != 0) {
        c->edid_err = HDMI_EDID_CEA_MALFORMED;
        return;
      }
      if (!has_hdmi_vsdb(c->block2))
        c->edid_err = HDMI_EDID_NO_HDMI_VSDB;
      else
        c->sink_type = HDMI_SINK_HDMI;
    }
    // The second extension may add timings and formats, but it is skipped when the block map is
    // wrong, and it does not decide the sink type.
    if (c->edid_err != HDMI_EDID_BLOCK_MAP && c->block3 && c->block3[0] == CEA_TAG && hdmi_edid_parse_cea(c, 2) != 0) {
      c->edid_err = HDMI_EDID_CEA_MALFORMED;
      return;
    }
  }
  // 480i is added when the sink listed neither of its VICs. 576i also needs the last listed VIC to
  // be a 50 Hz one.
  if (c->no_sd_interlaced & 1) hdmi_caps_add_vic(c, 6);
  if ((c->no_sd_interlaced & 2) && c->last_svd_50hz) hdmi_caps_add_vic(c, 21);
}

int hdmi_edid_parse_cea(hdmi_sink_caps* c, int block) {
  const uint8_t* b = cea_block(c, block);
  if (!b) return -1;
  if (!collection_fits(b)) {
    printk("CEA block %d: data blocks leave the block", block);
    return -1;
  }
  uint8_t flags = b[3];
  if (flags & 0x80) printk("Underscan");
  if (flags & 0x40) {
    c->audio_caps |= 0xd;
    printk("Basic audio");
  }
  if (flags & 0x20) {
    c->color_formats |= 2;
    printk("YCbCr 4:4:4");
  }
  if (flags & 0x10) {
    c->color_formats |= 4;
    printk("YCbCr 4:2:2");
  }
  int d = b[2];
  // Counts video descriptors over all video data blocks of this extension. The number indexes
  // vic3d, which the 3D fields of the vendor block refer to by position.
  int svd = 0;
  for (int pos = CEA_DATA_START; pos < d;) {
    int tag = b[pos] >> 5, len = b[pos] & 0x1f;
    const uint8_t* p = b + pos;
    if (tag == TAG_AUDIO) {
      // Audio descriptors take three bytes and an incomplete last one is dropped: length 7 gives
      // two descriptors.
      for (int i = 1; i + 2 <= len; i += 3) {
        int code = (p[i] >> 3) & 0xf;
        if (code < 1 || code > 8) {
          printk("reserved");
          continue;
        }
        if (c->sad_count < HDMI_SINK_SADS) memcpy(c->sad[c->sad_count++], p + i, 3);
      }
    } else if (tag == TAG_VIDEO) {
      for (int i = 1; i <= len; i++, svd++) {
        // Bit 7 is the native flag, so 0x84 is VIC 4.
        uint32_t vic = p[i] & 0x7fu;
        hdmi_caps_set_3d_vic(c, svd, static_cast<uint8_t>(vic));
        printk("VIC[%d] = 0x%02x", svd, vic);
        hdmi_caps_add_vic(c, vic);
        if (vic == 6 || vic == 7) c->no_sd_interlaced &= static_cast<uint8_t>(~1u);
        if (vic == 21 || vic == 22) c->no_sd_interlaced &= static_cast<uint8_t>(~2u);
        // Overwritten by each descriptor, so the last one in the list counts.
        c->last_svd_50hz = is_50hz_vic(vic) ? 1 : 0;
      }
    } else if (tag == TAG_VENDOR) {
      parse_vsdb(c, p, len);
    }
    pos += len + 1;
  }
  if (d == 0) return 0;
  // Detailed timings start where the data blocks end and take 18 bytes. With d = 4 the last starts
  // at 94, since one at 112 would end at 130, past the limit of 126.
  for (int pos = d; pos + DESC_LEN <= CEA_DTD_LIMIT; pos += DESC_LEN) {
    if (b[pos] == 0 && b[pos + 1] == 0) break;
    hdmi_edid_parse_dtd(b + pos, c);
  }
  return 0;
}

void hdmi_edid_parse_dtd(const uint8_t* d, hdmi_sink_caps* c) {
  hdmi_sink_timing* e = free_entry(c);
  if (!e) return;
  memset(e, 0, sizeof *e);
  e->pixel_clock = static_cast<uint16_t>(d[0] | d[1] << 8);
  // Sizes are 12 bits wide, with the upper four in a shared byte: d[2] = 0x00, d[3] = 0x72 and
  // d[4] = 0x51 give 0x500 = 1280 active and 0x172 = 370 blank.
  e->h_active = static_cast<uint16_t>(d[2] | (d[4] & 0xf0) << 4);
  e->h_blank = static_cast<uint16_t>(d[3] | (d[4] & 0x0f) << 8);
  e->v_active = static_cast<uint16_t>(d[5] | (d[7] & 0xf0) << 4);
  e->v_blank = static_cast<uint16_t>(d[6] | (d[7] & 0x0f) << 8);
  e->h_sync_offset = static_cast<uint16_t>(d[8] | (d[11] & 0xc0) << 2);
  e->h_sync_width = static_cast<uint16_t>(d[9] | (d[11] & 0x30) << 4);
  // Vertical sync figures have six bits: four from d[10] and two from d[11].
  e->v_sync_offset = static_cast<uint16_t>((d[10] >> 4) | (d[11] & 0x0c) << 2);
  e->v_sync_width = static_cast<uint16_t>((d[10] & 0x0f) | (d[11] & 0x03) << 4);
  e->h_image_mm = static_cast<uint16_t>(d[12] | (d[14] & 0xf0) << 4);
  e->v_image_mm = static_cast<uint16_t>(d[13] | (d[14] & 0x0f) << 8);
  e->h_border = d[15];
  e->v_border = d[16];
  e->interlaced = (d[17] & 0x80) ? 1 : 0;
  e->stereo = static_cast<uint8_t>(((d[17] >> 4) & 6) | (d[17] & 1));
  e->sync_type = static_cast<uint8_t>((d[17] >> 1) & 0xf);
  // Stays 1 when no table row matches. hdmi_video_caps has no bit for it, but the entry remains
  // available to hdmi_find_sink_timing.
  e->vic = 1;
  for (uint32_t i = 0; i < HDMI_TIMING_VIC_ROWS; i++) {
    hdmi_timing t;
    if (!hdmi_timing_row(i, &t) || t.h_active == 0) continue;
    bool il = t.flags & HDMI_TF_INTERLACED;
    if (il != (e->interlaced != 0)) continue;
    // Sinks give the height of an interlaced mode per frame or per field, so 1080 and 540 both
    // match 1080i.
    bool lines = il ? (t.v_active == e->v_active || t.v_active == 2 * e->v_active) : t.v_active == e->v_active;
    // The clock is in units of 10 kHz and may lie up to 99 units, 0.99 MHz, above the table's
    // value, but not below it.
    if (t.h_active == e->h_active && t.h_front == e->h_sync_offset && lines && e->pixel_clock >= t.pixel_clock &&
        e->pixel_clock <= t.pixel_clock + 99) {
      e->vic = t.vic_4x3;
      break;
    }
  }
}

// Copies the first table row whose 4:3 or 16:9 VIC matches into a free entry. An unknown VIC adds
// nothing, and a timing already in the list is added again.
void hdmi_caps_add_vic(hdmi_sink_caps* c, uint32_t vic) {
  for (uint32_t i = 0; i < HDMI_TIMING_VIC_ROWS; i++) {
    hdmi_timing t;
    if (!hdmi_timing_row(i, &t) || t.h_active == 0) continue;
    if (t.vic_4x3 != vic && t.vic_16x9 != vic) continue;
    hdmi_sink_timing* e = free_entry(c);
    if (!e) return;
    memset(e, 0, sizeof *e);
    e->h_active = t.h_active;
    e->v_active = t.v_active;
    // The record stores total blanking, as a detailed descriptor does, so the table's sync and
    // porches are added up.
    e->h_blank = static_cast<uint16_t>(t.h_sync + t.h_back + t.h_front);
    e->v_blank = static_cast<uint16_t>(t.v_sync + t.v_back + t.v_front);
    e->h_sync_offset = t.h_front;
    e->v_sync_offset = t.v_front;
    e->h_sync_width = t.h_sync;
    e->v_sync_width = t.v_sync;
    e->interlaced = (t.flags & HDMI_TF_INTERLACED) ? 1 : 0;
    e->vic = static_cast<uint8_t>(vic);
    return;
  }
}

void hdmi_caps_set_3d_vic(hdmi_sink_caps* c, int index, uint8_t vic) {
  // Positions beyond the array are ignored, as a sink may list more VICs than vic3d has room for.
  if (index >= 0 && index < HDMI_SINK_VIC3D) c->vic3d[index].vic = vic;
}
void hdmi_caps_set_3d_struct(hdmi_sink_caps* c, int index, uint16_t modes) {
  if (index < 0 || index >= HDMI_SINK_VIC3D) return;
  c->vic3d[index].v3d_struct_modes = modes;
  printk("VIC[%d].v3d_struct_modes = 0x%04x", index, modes);
}
void hdmi_caps_add_3d(hdmi_sink_caps* c, int index, uint32_t structure, uint32_t detail) {
  if (index < 0 || index >= HDMI_SINK_VIC3D || structure > 15) return;
  hdmi_vic3d& v = c->vic3d[index];
  // Structure n sets bit n, so 8 gives 0x0100. Bits accumulate, which keeps those already set by
  // hdmi_caps_set_3d_struct.
  v.v3d_struct_modes = static_cast<uint16_t>(v.v3d_struct_modes | 1u << structure);
  if (structure < 8) return;
  // Turns the detail code into eight flags: 0 sets all, 1 the low four, 2 to 5 one of those, 6 the
  // high four, 7 to 10 one of those. Code 7 gives 1 << 4 = 0x10; higher codes set none.
  if (detail == 0)
    v.detail = static_cast<uint16_t>(v.detail | 0xff);
  else if (detail == 1)
    v.detail = static_cast<uint16_t>(v.detail | 0x0f);
  else if (detail >= 2 && detail <= 5)
    v.detail = static_cast<uint16_t>(v.detail | 1u << (detail - 2));
  else if (detail == 6)
    v.detail = static_cast<uint16_t>(v.detail | 0xf0);
  else if (detail >= 7 && detail <= 10)
    v.detail = static_cast<uint16_t>(v.detail | 1u << (detail - 3));
}

uint32_t hdmi_video_caps(const hdmi_sink_caps* c, uint32_t* out) {
  static const char* const NAMES[13] = {"HDMI_VO_1080P",   "HDMI_VO_720P",    "HDMI_VO_480P",    "HDMI_VO_1080I",
                                        "HDMI_VO_576P",    "HDMI_VO_480I",    "HDMI_VO_576I",    "HDMI_VO_720P50",
                                        "HDMI_VO_1080I50", "HDMI_VO_1080P50", "HDMI_VO_1080P24", "HDMI_VO_1080P25",
                                        "HDMI_VO_1080P30"};
  uint32_t mask = 0;
  for (const hdmi_sink_timing& t : c->timings) {
    if (t.h_active == 0 || t.v_active == 0) continue;
    uint32_t v = t.vic;
    // Bit numbers equal the mode numbers of hdmi_set_mode: VIC 4 sets bit 1, and mode 1 is 720p60.
    // A VIC without a mode leaves -1 and adds nothing.
    int bit = -1;
    if (v == 2 || v == 3 || v == 14 || v == 15)
      bit = 2;
    else if (v == 4)
      bit = 1;
    else if (v == 5)
      bit = 3;
    else if (v >= 6 && v <= 13)
      bit = 5;
    else if (v == 16 || v == 35)
      bit = 0;
    else if (v == 17 || v == 18 || v == 29 || v == 30)
      bit = 4;
    else if (v == 19)
      bit = 7;
    else if (v == 20)
      bit = 8;
    else if (v >= 21 && v <= 28)
      bit = 6;
    else if (v == 31)
      bit = 9;
    else if (v == 32)
      bit = 10;
    else if (v == 33)
      bit = 11;
    else if (v == 34)
      bit = 12;
    if (bit >= 0) mask |= 1u << bit;
  }
  for (int i = 0; i < 13; i++)
    if (mask & (1u << i)) printk("Video cap : %s", NAMES[i]);
  if (out) *out = mask;
  return mask;
}

uint32_t hdmi_audio_caps(const hdmi_sink_caps* c) {
  printk("Audio cap = 0x%.8x", c->audio_caps);
  return c->audio_caps;
}
uint8_t hdmi_color_formats(const hdmi_sink_caps* c) { return c->color_formats; }

// Bytes 0x10 and 0x00 give 0x1000. After a reset the value is 0 until a vendor block is parsed.
uint16_t hdmi_sink_phys_addr(const hdmi_sink_caps* c) { return static_cast<uint16_t>(c->vsdb[3] << 8 | c->vsdb[4]); }
