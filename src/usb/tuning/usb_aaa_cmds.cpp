// The tuning channel's commands in four groups: 0 pictures and memory, 1 identification, sensor and
// parameter tables, 2 3A control and statistics, 3 image-DSP tuning parameters. A read sends its record
// (zeros when the service cannot read it) and succeeds; a write receives its record and succeeds when the
// service takes it. The host follows the transfers each command makes, which may differ from the phases
// it declares.
#include "usb_aaa_cmds.h"

#include <cstring>
#include <iterator>

#include "io.h"
#include "platform/usb/usbd.h"
#include "src/drivers/periph/lens.h"
#include "src/drivers/vin/ov5653.h"
#include "src/dsp/dsp_msg.h"
#include "src/dsp/dsp_types.h"
#include "src/image/img_kernel.h"
#include "src/image/img_tuning.h"
#include "src/image/img_sensor_cal.h"
#include "src/image/img_bpc.h"
#include "src/mw/mw_api.h"
#include "src/storage/storage_util.h"
#include "src/system/hmsg.h"
#include "src/system/memmap.h"
#include "src/usb/usb.h"

namespace {

using reply_t = usb_aaa_reply_t;
constexpr uint32_t VERSION_MAJOR = 0x00020004, VERSION_MINOR = 1;
constexpr uint8_t PROTOCOL_REVISION = 2;
constexpr uint32_t WINDOW_TABLES = 4;

uint32_t le32(const uint8_t* p) { return storage_util::get_le32(p); }
void put32(uint8_t* p, uint32_t v) { storage_util::put_le32(p, v); }
// The selector shares its offset with the 32-bit argument that post_word and wb_from_tile read, so
// a command uses one or the other.
int selector(const uint8_t* b) { return b[8]; }
// The host's transfer sizes lie in the command block as one 32-bit word per phase: phase 0 at byte
// 16, phase 1 at byte 20.
uint32_t host_size(const uint8_t* b, int phase) { return le32(b + 16 + 4 * phase); }

// Handlers end here so that the reply record and the return value agree: a failure both marks the
// reply and returns USB_AAA_FAIL.
int finish(bool ok, reply_t* r) {
  if (ok) return usb_aaa_reply_ok(r);
  usb_aaa_reply_fail(r);
  return USB_AAA_FAIL;
}
bool to_host(const void* rec, uint32_t len) { return usb_aaa_send(USBD_BULK_IN, rec, len, nullptr) == 0; }
bool from_host(void* rec, uint32_t len) { return usb_aaa_recv(USBD_BULK_OUT, rec, len, nullptr) == 0; }

// A read: the service fills the record (zeros when it cannot), the record goes to the host.
template <uint32_t N, typename Get>
int read_rec(reply_t* r, Get get) {
  // Each READ has a lambda type of its own and so a static buffer of its own, which keeps records
  // of up to 2560 bytes off the stack. The alignment is for the services that are handed the
  // record as a struct.
  alignas(8) static uint8_t rec[N];
  memset(rec, 0, N);
  // A service may have filled part of the record before it failed, hence the second clearing. The
  // failure itself is not reported: only the transfer decides the reply.
  if (get(rec) < 0) memset(rec, 0, N);
  return finish(to_host(rec, N), r);
}
// A write: the record from the host, then the service; records stay put for services that read them
// after the call.
template <uint32_t N, typename Set>
int write_rec(reply_t* r, Set set) {
  alignas(8) static uint8_t rec[N];
  // The service runs only after the whole transfer succeeded, so a broken one changes no setting.
  if (!from_host(rec, N)) return finish(false, r);
  return finish(set(rec) >= 0, r);
}

// Makes a table handler from one expression, which may use b (the command block) and rec (the
// record) and must yield an int, negative for failure. The outer lambda captures nothing, so it
// converts to the plain function pointer the table holds. A comma expression needs its own
// parentheses, or the preprocessor splits it into more arguments.
#define READ(N, call)                         \
  [](const uint8_t* b, reply_t* r) {          \
    return read_rec<N>(r, [b](uint8_t* rec) { \
      (void)b;                                \
      return call;                            \
    });                                       \
  }
#define WRITE(N, call)                               \
  [](const uint8_t* b, reply_t* r) {                 \
    return write_rec<N>(r, [b](const uint8_t* rec) { \
      (void)b;                                       \
      return call;                                   \
    });                                              \
  }

int ok(const uint8_t*, reply_t* r) { return usb_aaa_reply_ok(r); }
int echo(const uint8_t* b, reply_t* r) { return usb_aaa_reply_echo(b, r); }
int nothing(const uint8_t*, reply_t*) { return 0; }   // the reply stays as the last command left it
int always_fail(const uint8_t*, reply_t* r) { return finish(false, r); }

// ---- group 0: pictures and memory ----
uint32_t raw_load_largest(int) { return MEM_AAA_RAW_LOAD_SIZE; }
uint32_t dump_largest(int) { return MEM_AAA_DUMP_SIZE; }
// The raw picture as the DSP describes it: its lines at their pitch (its address is the DSP's).
bool raw_picture(uint8_t** at, uint32_t* bytes) {
  const dsp_enc_msg_t& m = dsp_enc_msg;
  uint32_t addr = dsp_get_raw_pic_addr();
  // Without a picture the DSP's message may hold no address, the DSP_NO_ADDR mark or zero
  // dimensions; each of these counts as no picture.
  if (!addr || addr == DSP_NO_ADDR || !m.raw_pic_pitch || !m.raw_pic_height) return false;
  *bytes = m.raw_pic_pitch * m.raw_pic_height;
  // The whole extent, not just the start, must lie in DRAM before the pointer is given out. *bytes
  // is already written by now, so callers may use it only when the result is true.
  if (!dram_contains(dram_ptr(arm_addr(addr)), *bytes)) return false;
  *at = static_cast<uint8_t*>(dram_ptr(arm_addr(addr)));
  return true;
}
uint32_t raw_pic_largest(int) {
  uint8_t* at = nullptr;
  uint32_t bytes = 0;
  return raw_picture(&at, &bytes) ? bytes : 0;
}
uint32_t preview_largest(int phase) {
  img_preview_planes_t p{};
  if (img_get_preview_planes(&p) != 0) return 0;
  // Phase 0 is the first plane; the second has the same pitch and half the rows. A pitch of 640
  // with 480 rows gives 307200 and then 153600 bytes.
  return p.pitch * (phase == 0 ? p.rows : p.rows / 2);
}

int load_raw(const uint8_t* b, reply_t* r) { return finish(from_host(dram_ptr(MEM_AAA_RAW_LOAD), host_size(b, 0)), r); }
// No data moves here; success or failure of the reply is itself the answer to the host's question.
int raw_jpeg_idle(const uint8_t*, reply_t* r) {
  return finish(dsp_get_enc_op_mode() == 5 && dsp_get_enc_state() == 0, r);
}
int read_raw(const uint8_t* b, reply_t* r) {
  uint8_t* at = nullptr;
  uint32_t bytes = 0;
  // The order matters: raw_picture sets the address, and && keeps the transfer from starting when
  // there is none.
  return finish(raw_picture(&at, &bytes) && to_host(at, host_size(b, 0)), r);
}
img_preview_planes_t g_preview;   // kept for later use
int read_preview(const uint8_t* b, reply_t* r) {
  if (img_get_preview_planes(&g_preview) != 0) return finish(false, r);
  to_host(dram_ptr(g_preview.y), host_size(b, 0));   // only the second plane decides the reply
  return finish(to_host(dram_ptr(g_preview.uv), host_size(b, 1)), r);
}
int read_dump(const uint8_t* b, reply_t* r) { return finish(to_host(dram_ptr(MEM_AAA_DUMP), host_size(b, 0)), r); }

// Each row gives the command's number, its handler, the count of phases, the bytes of each phase
// and a function for the largest size. A size of -1 marks a phase whose length the host chooses,
// and just those rows name such a function. Numbers must run from 0 without gaps, since GROUPS
// derives the highest one from the row count.
const usb_aaa_cmd_entry GROUP0[] = {
    {0, ok, 0, {}, nullptr},
    {1, load_raw, 1, {-1}, raw_load_largest},
    {2, raw_jpeg_idle, 0, {}, nullptr},
    {3, read_raw, 1, {-1}, raw_pic_largest},
    {4, read_preview, 2, {-1, -1}, preview_largest},
    {5, read_dump, 1, {-1}, dump_largest},
};

// ---- group 1: identification, sensor and parameter tables ----
int version(const uint8_t*, reply_t* r) {
  uint8_t words[8];
  put32(words, VERSION_MAJOR);
  put32(words + 4, VERSION_MINOR);
  // The two words go as two transfers, matching the two declared phases of 4 bytes. The first
  // result is kept aside so that the second word is sent even when the first failed; a direct &&
  // would skip it.
  bool sent = to_host(words, 4);
  return finish(to_host(words + 4, 4) && sent, r);
}
// The message is the argument in the command block; the 4-byte phase declared in the table is not
// transferred here.
int post_word(const uint8_t* b, reply_t* r) { return finish(hmsg_post(le32(b + 8)) == E_OK, r); }
int raw_desc(const uint8_t*, reply_t* r) {
  return write_rec<20>(r, [](const uint8_t* rec) {
    uint8_t desc[20];
    memcpy(desc, rec, sizeof desc);
    // Both address words of the host's descriptor are replaced by the load area, where command 1
    // of group 0 puts the picture. The host therefore loads the picture there, and its own
    // addresses are never used. The record arrives as const, hence the copy.
    put32(desc + 4, MEM_AAA_RAW_LOAD);
    put32(desc + 8, MEM_AAA_RAW_LOAD);
    return img_set_raw_pic_desc(desc);
  });
}
// Fills the dump area that command 5 of group 0 sends, so the host has to issue this command
// first.
int dump_idsp(const uint8_t*, reply_t* r) { return finish(img_dump_idsp_memory(MEM_AAA_DUMP) == 0, r); }

// Rows 0, 5 and 6 do their work in a comma expression ending in 0, which gives the macro its
// success value. Row 6 copies straight over the table that row 5 reads, with no service in between
// to check or apply it.
const usb_aaa_cmd_entry GROUP1[] = {
    {0, READ(1, (rec[0] = PROTOCOL_REVISION, 0)), 1, {1}, nullptr},
    {1, version, 2, {4, 4}, nullptr},
    {2, READ(20, img_get_sensor_summary(rec)), 1, {20}, nullptr},
    {3, READ(32, img_get_picture_geometry(rec)), 1, {32}, nullptr},
    {4, READ(20, sensor_get_agc_info(reinterpret_cast<sensor_agc_info_t*>(rec))), 1, {20}, nullptr},
    {5,
     READ(IMG_AAA_PARAM_TABLE_BYTES, (memcpy(rec, aaa_param_table(selector(b)), IMG_AAA_PARAM_TABLE_BYTES), 0)),
     1,
     {IMG_AAA_PARAM_TABLE_BYTES},
     nullptr},
    {6,
     WRITE(IMG_AAA_PARAM_TABLE_BYTES, (memcpy(aaa_param_table(selector(b)), rec, IMG_AAA_PARAM_TABLE_BYTES), 0)),
     1,
     {IMG_AAA_PARAM_TABLE_BYTES},
     nullptr},
    {7, ok, 0, {}, nullptr},
    {8, post_word, 1, {4}, nullptr},
    {9, raw_desc, 1, {20}, nullptr},
    {10, dump_idsp, 0, {}, nullptr},
    {11, READ(26, sensor_get_properties(reinterpret_cast<sensor_properties_t*>(rec))), 1, {26}, nullptr},
    {12, READ(10, img_get_lens_info(rec)), 1, {10}, nullptr},
};
// These structs are written directly into records of 20 and 26 bytes. A struct that grew would run
// past its buffer, and any change of size would alter what the host receives.
static_assert(sizeof(sensor_agc_info_t) == 20 && sizeof(sensor_properties_t) == 26);

// ---- group 2: 3A control and statistics ----
int wb_from_tile(const uint8_t* b, reply_t* r) { return finish(img_set_wb_from_tile(le32(b + 8)) >= 0, r); }
// The iris moves only to a position inside the lens's limits.
int set_iris(const uint8_t*, reply_t* r) {
  return write_rec<4>(r, [](const uint8_t* rec) {
    uint8_t info[10];
    if (img_get_lens_info(info) != 0) return -1;
    // The limits are little-endian 16-bit fields at bytes 6 and 8 of the lens record, both
    // inclusive. The position is compared at its full 32 bits before the cast below: 0x10005 is
    // refused here, while cut to 16 bits first it would pass for 5.
    uint32_t pos = le32(rec), lower = info[6] | info[7] << 8, upper = info[8] | info[9] << 8;
    if (pos < lower || pos > upper) return -1;
    lens_set_iris(static_cast<uint16_t>(pos));
    return 0;
  });
}
template <typename T>
int copy_out(int result, const T& rec, uint8_t* out, uint32_t len) {
  // Copies the smaller of the two sizes, so a shorter struct leaves the tail of the record at the
  // zeros read_rec put there. The struct comes by reference, so the body sees it filled, whichever
  // order the caller's arguments were evaluated in.
  memcpy(out, &rec, sizeof rec < len ? sizeof rec : len);
  return result;
}

// Rows 8 and 16 show the two ways an argument arrives: row 8 takes its tile from the command block
// and transfers nothing, though it declares 4 bytes, while row 16 receives its 4 bytes as a
// record. Rows 12 and 14 pass the record's address as an integer, which is why it has to stay put
// in static storage.
const usb_aaa_cmd_entry GROUP2[] = {
    {0, READ(8, img_get_aaa_enable(reinterpret_cast<img_aaa_enable_t*>(rec))), 1, {8}, nullptr},
    {1, WRITE(8, img_set_aaa_enable(reinterpret_cast<const img_aaa_enable_t*>(rec))), 1, {8}, nullptr},
    {2, READ(20, img_get_aaa_state(rec)), 1, {20}, nullptr},
    {3, READ(20, img_get_aaa_state_sel(selector(b), rec)), 1, {20}, nullptr},
    {4, echo, 0, {}, nullptr},
    {5, READ(2560, img_get_aaa_statistics(rec)), 1, {2560}, nullptr},
    {6, READ(80, img_get_aaa_stat_setup(rec)), 1, {80}, nullptr},
    {7, WRITE(80, img_set_aaa_stat_setup(rec)), 1, {80}, nullptr},
    {8, wb_from_tile, 1, {4}, nullptr},
    {9, READ(2, sensor_get_agc_db(reinterpret_cast<uint16_t*>(rec))), 1, {2}, nullptr},
    {10, WRITE(2, sensor_set_agc_db(rec[0] | rec[1] << 8)), 1, {2}, nullptr},
    {11,
     READ(16,
          [rec] {
            // The lambda is called on the spot; it gives the macro's single expression room for a
            // local struct.
            lens_zoom_status s{};
            return copy_out(lens_get_zoom_status(&s), s, rec, 16);
          }()),
     1,
     {16},
     nullptr},
    {12, WRITE(8, QMP_img_cmd896(reinterpret_cast<uintptr_t>(rec))), 1, {8}, nullptr},
    {13,
     READ(28,
          [rec] {
            lens_focus_status s{};
            return copy_out(lens_get_focus_status(&s), s, rec, 28);
          }()),
     1,
     {28},
     nullptr},
    {14, WRITE(8, QMP_img_cmd89d(reinterpret_cast<uintptr_t>(rec))), 1, {8}, nullptr},
    {15, nothing, 1, {4}, nullptr},
    {16, set_iris, 1, {4}, nullptr},
    {17, echo, 0, {}, nullptr},
    {18, echo, 0, {}, nullptr},
    {19, echo, 0, {}, nullptr},
    {20, echo, 0, {}, nullptr},
    {21, echo, 0, {}, nullptr},
    {22, echo, 0, {}, nullptr},
    {23,
     READ(14, img_get_exposure(static_cast<uint8_t>(selector(b)), reinterpret_cast<img_exposure_rec*>(rec))),
     1,
     {14},
     nullptr},
    {24, WRITE(14, img_set_exposure(selector(b), rec)), 1, {14}, nullptr},
};

// ---- group 3: image-DSP tuning parameters ----
int bpc_strength(const uint8_t*, reply_t* r) {
  return read_rec<1>(r, [](uint8_t* rec) {
    // The service is given room for its full 72-byte record, of which the host gets only the first
    // byte. When it fails, the negative result makes read_rec send 0 instead.
    uint8_t full[72];
    int got = img_get_bpc_record(full);
    rec[0] = full[0];
    return got;
  });
}
// Where a host's tables go when the layer has no memory for them (the phases still run whole).
uint8_t* scratch_table() {
  // One buffer serves every refused table; its contents are overwritten by the next and never read
  // here.
  static uint8_t table[IMG_AAA_WINDOW_TABLE_BYTES];
  return table;
}
// The window record, then its four tables when it is valid and names them all.
int read_window(const uint8_t* b, reply_t* r) {
  uint8_t w[24];
  img_get_aaa_window(selector(b), w);
  if (!to_host(w, sizeof w)) return finish(false, r);
  bool tables = w[0] != 0;
  // The tables go all or none: a single missing one cancels all four, though the record has
  // already been sent with its first byte nonzero.
  for (int n = 0; n < int(WINDOW_TABLES); n++) tables = tables && img_aaa_window_table(selector(b), n);
  for (int n = 0; tables && n < int(WINDOW_TABLES); n++)
    if (!to_host(img_aaa_window_table(selector(b), n), IMG_AAA_WINDOW_TABLE_BYTES)) return finish(false, r);
  return finish(true, r);
}
// The host's record replaces the current one; its tables go into the layer's own (the addresses the host
// sends are not where anything is written); the record is then the mode's lens shading.
int write_window(const uint8_t* b, reply_t* r) {
  uint8_t w[24];
  if (!from_host(w, sizeof w)) return finish(false, r);
  // A refused record does not end the command at once: the tables the host is about to send must
  // still be received, or its next transfers would be out of step.
  bool kept = img_set_aaa_window_rec(selector(b), w) == 0;
  // The first byte of the host's own record says whether tables follow, the same rule read_window
  // uses for sending them.
  for (int n = 0; w[0] && n < int(WINDOW_TABLES); n++) {
    uint8_t* table = kept ? img_aaa_window_write_table(selector(b), n) : nullptr;
    if (!from_host(table ? table : scratch_table(), IMG_AAA_WINDOW_TABLE_BYTES)) return finish(false, r);
  }
  // Applied only once all the tables are in, so the shading is not set from a half-written group.
  // A refused record skips this and fails the command.
  return finish(kept && img_apply_aaa_window(selector(b)) == 0, r);
}
// A record that goes to a sensor-image command and is kept for the read beside it.
template <uint32_t N>
int sensor_image_write(const uint8_t* b, reply_t* r, int32_t (*cmd)(qmp_arg, qmp_arg),
                       int (*keep)(int, const uint8_t*)) {
  alignas(8) static uint8_t rec[N];
  if (!from_host(rec, N)) return finish(false, r);
  // The record is kept before the command runs and whatever the command then returns; the result
  // of keep is ignored, and the command alone decides the reply. Row 5 of group 3 passes no keep
  // function, because the read beside it asks the sensor-image command QMP_img_cmd867 instead.
  if (keep) keep(selector(b), rec);
  return finish(cmd(static_cast<qmp_arg>(selector(b)), reinterpret_cast<qmp_arg>(rec)) >= 0, r);
}

// Rows 2 to 7 declare a first phase of 1 byte that their handlers do not transfer: where a
// selector is needed, it comes from the command block. Rows 6 and 7 may also move four tables that
// are not declared at all. Row 31 fails without receiving its 9 bytes, so the values row 30 reads
// cannot be set through it.
const usb_aaa_cmd_entry GROUP3[] = {
    {0, READ(8, img_get_vin_offsets(rec)), 1, {8}, nullptr},
    {1, WRITE(8, img_set_vin_offsets(rec)), 1, {8}, nullptr},
    {2, bpc_strength, 2, {1, 1}, nullptr},
    {3, WRITE(1, img_set_bad_pixel_correction_strength(selector(b), rec[0])), 2, {1, 1}, nullptr},
    {4, READ(6, QMP_img_cmd867(static_cast<qmp_arg>(selector(b)), reinterpret_cast<qmp_arg>(rec))), 2, {1, 6}, nullptr},
    {5,
     [](const uint8_t* b, reply_t* r) { return sensor_image_write<6>(b, r, QMP_img_cmd866, nullptr); },
     2,
     {1, 6},
     nullptr},
    {6, read_window, 2, {1, 24}, nullptr},
    {7, write_window, 2, {1, 24}, nullptr},
    {8, READ(18, img_get_param82b(selector(b), rec)), 1, {18}, nullptr},
    {9,
     [](const uint8_t* b, reply_t* r) { return sensor_image_write<18>(b, r, QMP_img_cmd82b, img_tune_cmd82b); },
     1,
     {18},
     nullptr},
    {10, READ(1540, img_get_param82c(selector(b), rec)), 1, {1540}, nullptr},
    {11,
     [](const uint8_t* b, reply_t* r) { return sensor_image_write<1540>(b, r, QMP_img_cmd82c, img_tune_cmd82c); },
     1,
     {1540},
     nullptr},
    {12, READ(24, img_get_param82d(selector(b), rec)), 1, {24}, nullptr},
    {13,
     [](const uint8_t* b, reply_t* r) { return sensor_image_write<24>(b, r, QMP_img_cmd82d, img_tune_cmd82d); },
     1,
     {24},
     nullptr},
    {14, READ(8, img_get_aaa_param8(rec)), 1, {8}, nullptr},
    {15, WRITE(8, img_set_aaa_param8(rec)), 1, {8}, nullptr},
    {16, READ(11, img_get_luma_sharpness(rec)), 1, {11}, nullptr},
    {17, WRITE(11, img_set_luma_sharpness_rec(rec)), 1, {11}, nullptr},
    {18, echo, 1, {0}, nullptr},
    {19, echo, 1, {0}, nullptr},
    {20, READ(10, img_get_cfa_noise_filter(rec)), 1, {10}, nullptr},
    {21, WRITE(10, img_set_cfa_noise_filter_rec(rec)), 1, {10}, nullptr},
    {22, READ(2, img_get_dgain_sat_level(reinterpret_cast<uint16_t*>(rec))), 1, {2}, nullptr},
    {23, WRITE(2, img_set_dgain_sat_level_value(static_cast<uint16_t>(rec[0] | rec[1] << 8))), 1, {2}, nullptr},
    {24, READ(1, img_get_chroma_median(rec)), 1, {1}, nullptr},
    {25, WRITE(1, img_set_chroma_median(rec[0])), 1, {1}, nullptr},
    {26, READ(1, img_get_luma_dir_filter(rec)), 1, {1}, nullptr},
    {27, WRITE(1, img_set_luma_dir_filter(rec[0])), 1, {1}, nullptr},
    {28, READ(2, img_get_resampler_bw(rec)), 1, {2}, nullptr},
    {29, WRITE(2, img_set_resampler_bw(rec[0], rec[1])), 1, {2}, nullptr},
    {30, READ(9, img_get_param9(rec)), 1, {9}, nullptr},
    {31, always_fail, 1, {9}, nullptr},
};

// The channel is given the last command number, not the count: 6 rows give 5. A group therefore
// needs at least one row, and at most 256 to fit the byte.
constexpr uint8_t highest(size_t n) { return static_cast<uint8_t>(n - 1); }
const usb_aaa_group GROUPS[4] = {
    {0, highest(std::size(GROUP0)), GROUP0},
    {1, highest(std::size(GROUP1)), GROUP1},
    {2, highest(std::size(GROUP2)), GROUP2},
    {3, highest(std::size(GROUP3)), GROUP3},
};
// Pins the row counts, so a row added or lost by accident stops the build; an intended change has
// to be made here too.
static_assert(std::size(GROUP0) == 6 && std::size(GROUP1) == 13 && std::size(GROUP2) == 25 && std::size(GROUP3) == 32);

}   // namespace

// The tables are constants with static lifetime, so the pointer handed over stays valid for as
// long as the program runs.
void usb_aaa_cmds_init() { usb_aaa_set_groups(GROUPS); }
