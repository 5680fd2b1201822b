// The public interface's system, storage, stream, display and graphics functions.
#include "mw_api.h"

#include <cstring>

#include "mw_asyncop.h"
#include "mw_display.h"
#include "mw_neighbours.h"
#include "mw_wstr.h"
#include "src/gui/gobj_blend.h"
#include "src/storage/ff.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwprog.h"
#include "src/storage/scardmgr.h"
#include "src/system/printk.h"

namespace {

constexpr uintptr_t CH = 0;   // the display channel the application addresses

// Turns a pointer into the pointer-sized word a module entry takes. Many wrappers here pass the
// address of a record on their own stack, so such a word is good only until the wrapper returns.
template <typename T>
uintptr_t p(const T* ptr) {
  return reinterpret_cast<uintptr_t>(ptr);
}
int32_t disp(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_display_func(cmd, a, b); }
int32_t gfx(mw_cmd_t cmd, uintptr_t a, uintptr_t b) { return mw_graphics_func(cmd, a, b); }

// The slot of a path's drive letter: 'a' up for lower case, 'A' up below it.
int slot_of(const char16_t* path) {
  // Only the first character counts and the result is not limited to real drives: 'C' and 'c' both
  // give 2, '1' gives -16 and a null path gives -65. The callers therefore go by the answer of
  // scardmgr_get_status, not by the slot number.
  uint32_t c = path ? path[0] : 0;
  return c >= 0x61 ? static_cast<int>(c - 0x61) : static_cast<int>(c - 0x41);
}

// The slot's card status when its medium is present and is memory (bit 0 of its type).
bool memory_present(const char16_t* path) {
  // Zeroed first, and the null test comes before the slot is worked out, so a null path never
  // reaches the card manager.
  scardmgr_status st{};
  if (!path || scardmgr_get_status(slot_of(path), &st) < 0) return false;
  return st.present && (st.type & 1);
}

}   // namespace

// ---- display ----

int32_t QMP_disp_check_vout_state(qmp_arg p1, qmp_arg p2) { return disp(0xB7000008, p1, p2); }
// The answer of the display is dropped and the result starts at 0, so a caller cannot tell a
// refused command from a parameter whose value is 0.
int32_t QMP_disp_get_param002() {
  uint32_t out = 0;
  disp(0xB7000005, D1_PARAM_DUAL_OUTPUT, p(&out));
  return static_cast<int32_t>(out);
}
int32_t QMP_disp_nop() { return 0; }
int32_t QMP_disp_cmd009(qmp_arg p1) { return disp(0xB7000009, p1, 0); }
// The four pointer-sized arguments are narrowed to the 32-bit fields of a mode key, and the
// display gets the key's address.
int32_t QMP_disp_config_vout(qmp_arg device, qmp_arg mode, qmp_arg variant, qmp_arg extra) {
  d1_mode_key_t key{static_cast<uint32_t>(device), static_cast<uint32_t>(mode), static_cast<uint32_t>(variant),
                    static_cast<uint32_t>(extra)};
  return disp(0xB700000A, CH, p(&key));
}
int32_t QMP_disp_enable_layer(qmp_arg layers) { return disp(0xB700000B, CH, layers); }
int32_t QMP_disp_disable_layer(qmp_arg layers) { return disp(0xB700000C, CH, layers); }
int32_t QMP_disp_set_palette(qmp_arg rgb, qmp_arg blend) { return disp(0xB700000D, rgb, blend); }
// The unnamed first argument is ignored: the fill goes to channel CH whatever the caller gives.
// QMP_disp_alloc_osd and QMP_disp_set_osd_level treat theirs in the same way.
int32_t QMP_disp_fill_osd(qmp_arg, qmp_arg colour) { return disp(0xB700000E, CH, colour); }
// 0xB7000004 takes a parameter id and its new value; it is the writing side of 0xB7000005, which
// QMP_disp_get_param002 reads with.
int32_t QMP_disp_set_double_buffer() { return disp(0xB7000004, D1_PARAM_DOUBLE_BUFFER, 1); }
int32_t QMP_disp_flip_osd() { return disp(0xB700000F, CH, 0); }
int32_t QMP_disp_alloc_osd(qmp_arg, qmp_arg width, qmp_arg height) {
  d1_size_req_t req{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  return disp(0xB7000010, CH, p(&req));
}
// The display gets no place for the address (a 32-bit answer cannot carry it): the caller learns
// only whether the service took the command.
int32_t QMP_disp_get_osd_buffer(qmp_arg p1) { return p1 == 1 ? 0 : disp(0xB700002A, CH, 0); }

namespace {
// Builds the request shared by the set (0xB7000011) and delete (0xB7000012) commands. The OSD
// wrappers pass layer 1, QMP_disp_set_window and QMP_disp_cmd012 layer 0; flag is 1 for these two
// and for the "keep" forms. key and rect are the caller's own pointers, passed on unchecked, and a
// delete gives a null rect.
int32_t window(mw_cmd_t cmd, qmp_arg key, uint32_t layer, qmp_arg rect, uint32_t flag) {
  d1_window_req_t req{reinterpret_cast<const d1_mode_key_t*>(key), layer, reinterpret_cast<const d1_rect_t*>(rect),
                      flag};
  return disp(cmd, p(&req), 0);
}
}   // namespace

int32_t QMP_disp_set_osd_window(qmp_arg key, qmp_arg, qmp_arg rect) { return window(0xB7000011, key, 1, rect, 0); }
int32_t QMP_disp_del_osd_window_rect(qmp_arg key) { return window(0xB7000012, key, 1, 0, 0); }
int32_t QMP_disp_set_osd_window_keep(qmp_arg key, qmp_arg, qmp_arg rect) { return window(0xB7000011, key, 1, rect, 1); }
int32_t QMP_disp_del_osd_window_keep(qmp_arg key) { return window(0xB7000012, key, 1, 0, 1); }
// With a count of 1, cells is one rectangle and goes out as a plain layer 0 window. Any other
// count, 0 included, goes out as a multi-window request carrying the count and the cells pointer,
// so cells must hold that many rectangles.
int32_t QMP_disp_set_window(qmp_arg key, qmp_arg count, qmp_arg cells) {
  if (count == 1) return window(0xB7000011, key, 0, cells, 1);
  d1_multiwin_req_t req{reinterpret_cast<const d1_mode_key_t*>(key), static_cast<uint32_t>(count),
                        reinterpret_cast<const d1_rect_t*>(cells)};
  return disp(0xB7000013, p(&req), 0);
}
int32_t QMP_disp_cmd012(qmp_arg key) { return window(0xB7000012, key, 0, 0, 1); }
int32_t QMP_disp_add_osd_window(qmp_arg key, qmp_arg w, qmp_arg h) {
  d1_osd_window_req_t req{reinterpret_cast<const d1_mode_key_t*>(key), static_cast<uint32_t>(w),
                          static_cast<uint32_t>(h)};
  return disp(0xB7000024, CH, p(&req));
}
// Unlike the deletes built by window(), this one passes the key pointer itself as the second
// argument, with no request record around it.
int32_t QMP_disp_del_osd_window(qmp_arg key) { return disp(0xB7000025, CH, key); }
int32_t QMP_disp_set_variant(qmp_arg variant) { return disp(0xB7000015, CH, variant); }
int32_t QMP_disp_stop_device() { return disp(0xB7000016, CH, 0); }
int32_t QMP_disp_check_hdmi(qmp_arg out) { return disp(0xB7000017, out, 0); }
int32_t QMP_disp_set_osd_level(qmp_arg, qmp_arg level) { return disp(0xB7000018, CH, level); }
int32_t QMP_disp_cmd019(qmp_arg flip) { return disp(0xB7000019, flip, 0); }
int32_t QMP_disp_set_rotate(qmp_arg rotate) { return disp(0xB700001A, rotate, 0); }
// out must have room for four 16-bit words: x, y, width, height. The answer of the display is not
// looked at; the record starts zeroed, so if the display writes nothing the caller gets an empty
// rectangle, and the result is 0 either way. A null out is skipped.
int32_t QMP_disp_get_image_rect(qmp_arg out) {
  d1_vout_t v{};
  disp(0xB700001D, CH, p(&v));
  auto* o = reinterpret_cast<uint16_t*>(out);
  if (o) {
    o[0] = v.image.x;
    o[1] = v.image.y;
    o[2] = v.image.w;
    o[3] = v.image.h;
  }
  return 0;
}
// The channel comes from the caller here, not from CH.
int32_t QMP_disp_set_3d_mode(qmp_arg channel, qmp_arg in, qmp_arg out) {
  d1_3d_req_t req{static_cast<uint32_t>(in), static_cast<uint32_t>(out)};
  return disp(0xB700002D, channel, p(&req));
}

// ---- graphics ----

namespace {
// Every resource load ends here as three words: the kinds wanted, the source bits and the address
// of the caller's data words, null when there are none. The order of the words is the layout
// 0xB5000007 is given, so it must not change alone.
int32_t load(uint32_t flags, uint32_t source, const uintptr_t* data) {
  const uintptr_t rec[3] = {flags, source, p(data)};
  return gfx(0xB5000007, p(rec), 0);
}
// Packs three arguments that do not fit the two-argument entry. The callers use a for the channel,
// 0 or 1.
int32_t rec3(mw_cmd_t cmd, uintptr_t a, qmp_arg p1, qmp_arg p2, qmp_arg p3) {
  const uintptr_t rec[3] = {p1, p2, p3};
  return gfx(cmd, a, p(rec));
}
// The meaning of a depends on the command: the language for 0xB5000011, the object id for
// 0xB5000013, and 0 for the hit test.
int32_t rec2(mw_cmd_t cmd, uintptr_t a, qmp_arg p1, qmp_arg p2) {
  const uintptr_t rec[2] = {p1, p2};
  return gfx(cmd, a, p(rec));
}
}   // namespace

int32_t QMP_gobj_load_resources(qmp_arg p1) {
  // Bits 12-15 choose the kinds; the three loaders below use 0x1000 for fonts, 0x2000 for strings
  // and 0x4000 for bitmaps. Either of the two lowest bits sets both source bits, and bit 2 is
  // kept. So 0x7005 asks for all three kinds with source 3 | 4 = 7, and 0x1004 for fonts with
  // source 4.
  uint32_t flags = static_cast<uint32_t>(p1) & 0xF000;
  uint32_t source = (p1 & 3) ? 3 : 0;
  if (p1 & 4) source |= 4;
  return load(flags, source, nullptr);
}
int32_t QMP_gobj_load_fonts(qmp_arg p1, qmp_arg p2, qmp_arg p3) {
  // The three words are handed on unread. Source 1 goes with data words given by the caller, here
  // and in the two loaders below.
  const uintptr_t data[3] = {p1, p2, p3};
  return load(0x1000, 1, data);
}
int32_t QMP_gobj_load_strings(qmp_arg p1, qmp_arg p2) {
  const uintptr_t data[2] = {p1, p2};
  return load(0x2000, 1, data);
}
int32_t QMP_gobj_load_bitmaps(qmp_arg p1, qmp_arg p2) {
  const uintptr_t data[2] = {p1, p2};
  return load(0x4000, 1, data);
}
int32_t QMP_gobj_start(qmp_arg count, qmp_arg layouts) { return gfx(0xB5000008, count, layouts); }
int32_t QMP_gobj_set_language(qmp_arg language) { return gfx(0xB5000009, language, 0); }
int32_t QMP_gobj_cmd00a(qmp_arg values) { return gfx(0xB500000A, values, 0); }
int32_t QMP_gobj_cmd00b(qmp_arg layout) { return gfx(0xB500000B, 0, layout); }
// The _ch1 wrappers send the same command as their plain forms, with 1 in place of 0 as the first
// argument.
int32_t QMP_gobj_cmd00b_ch1(qmp_arg layout) { return gfx(0xB500000B, 1, layout); }
int32_t QMP_gobj_show(qmp_arg id) { return gfx(0xB500000C, 0, id); }
int32_t QMP_gobj_hide(qmp_arg id) { return gfx(0xB500000D, 0, id); }
int32_t QMP_gobj_set_pos(qmp_arg id, qmp_arg x, qmp_arg y) { return rec3(0xB500000E, 0, id, x, y); }
int32_t QMP_gobj_set_pos_ch1(qmp_arg id, qmp_arg x, qmp_arg y) { return rec3(0xB500000E, 1, id, x, y); }
int32_t QMP_gobj_set_size(qmp_arg id, qmp_arg w, qmp_arg h) { return rec3(0xB500000F, 0, id, w, h); }
int32_t QMP_gobj_set_size_ch1(qmp_arg id, qmp_arg w, qmp_arg h) { return rec3(0xB500000F, 1, id, w, h); }
int32_t QMP_gobj_set_pos_scaled(qmp_arg id, qmp_arg x, qmp_arg y) { return rec3(0xB500001F, 0, id, x, y); }
int32_t QMP_gobj_set_pos_scaled_ch1(qmp_arg id, qmp_arg x, qmp_arg y) { return rec3(0xB500001F, 1, id, x, y); }
int32_t QMP_gobj_set_size_scaled(qmp_arg id, qmp_arg w, qmp_arg h) { return rec3(0xB5000020, 0, id, w, h); }
int32_t QMP_gobj_set_size_scaled_ch1(qmp_arg id, qmp_arg w, qmp_arg h) { return rec3(0xB5000020, 1, id, w, h); }
int32_t QMP_gobj_cmd010(qmp_arg id, qmp_arg content) { return gfx(0xB5000010, id, content); }
int32_t QMP_gobj_set_string(qmp_arg language, qmp_arg id, qmp_arg text) { return rec2(0xB5000011, language, id, text); }
int32_t QMP_gobj_cmd012(qmp_arg id, qmp_arg content) { return gfx(0xB5000012, id, content); }
int32_t QMP_gobj_set_color(qmp_arg id, qmp_arg a, qmp_arg b) { return rec2(0xB5000013, id, a, b); }
int32_t QMP_gobj_hide_all() { return gfx(0xB5000014, 0, 0); }
int32_t QMP_gobj_hide_layer(qmp_arg layer) { return gfx(0xB5000015, 0, layer); }
int32_t QMP_gobj_show_layer(qmp_arg layer) { return gfx(0xB5000016, 0, layer); }
int32_t QMP_gobj_clear_layer(qmp_arg layer) { return gfx(0xB5000017, 0, layer); }
int32_t QMP_gobj_hit_test(qmp_arg x, qmp_arg y) { return rec2(0xB5000018, 0, x, y); }
int32_t QMP_gobj_cmd01c() { return gfx(0xB500001C, 0, 0); }
int32_t QMP_gobj_reset_layout() { return gfx(0xB5000019, 0, 0); }
int32_t QMP_gobj_cmd01a(qmp_arg colour) { return gfx(0xB500001A, colour, 0); }
int32_t QMP_gobj_text_width(qmp_arg a, qmp_arg b) { return gfx(0xB500001E, a, b); }
int32_t QMP_gobj_text_width1(qmp_arg a) { return gfx(0xB500001E, a, 0); }
int32_t QMP_gobj_get_strings(qmp_arg language, qmp_arg out) { return gfx(0xB5000028, language, out); }
int32_t QMP_gobj_set_blend(qmp_arg value) { return gfx(0xB500001B, value, 0); }
// 0xB5000004 sets a graphics parameter: the first argument is the parameter's own id (0xB50080xx),
// the second its value.
int32_t QMP_gobj_set_osd_custom(qmp_arg on) { return gfx(0xB5000004, 0xB5008007, on); }
// Width and height are two separate parameters, set one after the other. Both answers are dropped,
// so 0 does not prove that either was accepted.
int32_t QMP_gobj_set_osd_size(qmp_arg width, qmp_arg height) {
  gfx(0xB5000004, 0xB5008009, width);
  gfx(0xB5000004, 0xB500800A, height);
  return 0;
}
int32_t QMP_gobj_set_subkind(qmp_arg id, qmp_arg value) { return gfx(0xB5000021, id, value); }
int32_t QMP_gobj_set_value(qmp_arg id, qmp_arg value) { return gfx(0xB5000022, id, value); }
int32_t QMP_gobj_set_cfg00b(qmp_arg value) { return gfx(0xB5000004, 0xB500800B, value); }
int32_t QMP_gobj_save_osd() { return gfx(0xB5000024, 0, 0); }
int32_t QMP_gobj_set_blend_layout(qmp_arg on) { return gfx(0xB5000004, 0xB500800D, on); }
int32_t QMP_gobj_free_gblend(qmp_arg count, qmp_arg areas) { return gfx(0xB5000025, count, areas); }
int32_t QMP_gobj_rotate(qmp_arg angle, qmp_arg mode, qmp_arg v1, qmp_arg v2) {
  const uintptr_t rec[4] = {angle, mode, v1, v2};
  return gfx(0xB5000023, 0, p(rec));
}
int32_t QMP_gobj_grow_gblend(qmp_arg count) { return gfx(0xB5000026, count, 0); }
// p2 to p6 are plain values and are narrowed to 32 bits. p7 and p8 are addresses and must keep
// their full width, so they go into the request as pointers. The request points at object, so both
// have to live until the command returns.
int32_t QMP_gobj_gblend_draw(qmp_arg p1, qmp_arg p2, qmp_arg p3, qmp_arg p4, qmp_arg p5, qmp_arg p6, qmp_arg p7,
                             qmp_arg p8) {
  auto u = [](qmp_arg v) { return static_cast<uint32_t>(v); };
  const gblend_object object{u(p2), u(p3), u(p4), u(p5), u(p6)};
  const gblend_request rec{&object, reinterpret_cast<uint8_t**>(p7), reinterpret_cast<uint32_t*>(p8)};
  return gfx(0xB5000027, p1, p(&rec));
}

// ---- system, storage and streams ----

int32_t QMP_system_get_time(qmp_arg time) { return QMP_system_cmd(0xB0000061, time, 0); }
int32_t QMP_system_set_time(qmp_arg time) { return QMP_system_cmd(0xB0000062, time, 0); }
int32_t QMP_system_cmd072(qmp_arg p1) { return QMP_system_cmd(0xB0000072, p1, 0); }
// The details ff_fstat finds are thrown away and the last two arguments are ignored: the caller
// gets only its result code.
int32_t QMP_file_stat(const char16_t* path, qmp_arg, qmp_arg) {
  FF_STAT st{};
  return ff_fstat(path, &st);
}

// Answers the version word of a firmware part when what is non-zero, its date word when what is 0,
// and -1 when the table cannot be read, the index is out of range or the table has no entry for
// the part.
int32_t QMP_system_fw_version(int32_t what, int32_t index) {
  // The order is part of the interface: the caller's index 0-5 picks the part by its place here.
  static const int PARTS[6] = {fwfmt::BST, fwfmt::BLD, fwfmt::PRI, fwfmt::RMD, fwfmt::ROM, fwfmt::DSP};
  static uint8_t table[fwfmt::PTB_SIZE];   // 2 KB: too large for the caller's task stack
  if (ptb_get(table) < 0) {
    printk("Can't get partition information from flash device.");
    return -1;
  }
  // Keeps the index inside PARTS. It comes after the table is read, so an unreadable table is
  // reported even for a bad index.
  if (index < 0 || index > 5) return -1;   // no entry is offered beyond the microcode
  const uint8_t* e = ptb_entry_of(table, PARTS[index]);
  if (!e) return -1;
  auto rd32 = [](const uint8_t* b) {
    // Little-endian: bytes 02 00 01 00 give 0x00010002. The top byte is made unsigned before the
    // shift, since a value of 0x80 or more would otherwise run into the sign bit of an int.
    return static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
  };
  // The version keeps its major number in the high half and its minor in the low half, so
  // 0x00010002 prints as 1.2. The date has the year in the high half, the month in bits 8-15 and
  // the day in bits 0-7, as plain binary numbers.
  uint32_t ver = rd32(e + 4), date = rd32(e + 8);
  if (what != 0) {
    printk(" Version number is %d.%d", static_cast<int>(ver >> 16), static_cast<int>(ver & 0xffff));
    return static_cast<int32_t>(ver);
  }
  printk(" Version date is %04d/%02d/%02d", static_cast<int>(date >> 16), static_cast<int>((date >> 8) & 0xff),
         static_cast<int>(date & 0xff));
  return static_cast<int32_t>(date);
}

int32_t QMP_system_nop() { return 0; }
int32_t QMP_system_set_root(const char16_t* path) { return QMP_system_cmd(0xB0000082, p(path), 0); }
int32_t QMP_system_set_active_slot(int32_t slot) {
  // The command takes the slot by address, so the argument is copied to a local; reading it back
  // needs no record, as the slot is the answer itself.
  int32_t rec = slot;
  return QMP_system_cmd(0xB0000083, p(&rec), 0);
}
int32_t QMP_system_get_active_slot() { return QMP_system_cmd(0xB0000084, 0, 0); }

int32_t QMP_storage_status(const char16_t* path, qmp_storage_status_t* out) {
  scardmgr_status st{};
  // A null path counts as a failure. out is still filled in that case, from the zeroed status, so
  // it reads as no card present.
  int r = path ? scardmgr_get_status(slot_of(path), &st) : -1;
  if (out) {
    out->present = st.present;
    out->medium_type = st.type;
    out->write_protect = st.write_protect;
    out->partition_type = st.mbr_type;
  }
  return r < 0 ? -1 : 0;
}

// Answers 0, not -1, when the path is null, the slot holds no memory medium or the volume cannot
// be read; a caller cannot tell these apart.
int32_t QMP_storage_capacity_kb(const char16_t* path) {
  if (!memory_present(path)) return 0;
  FF_DEVINF dev{};
  if (ff_getdev(static_cast<char>(path[0]), &dev) != 0) return 0;
  // Clusters x sectors per cluster x bytes per sector, in KB: 1,000,000 clusters of 64 sectors of
  // 512 bytes give 32,000,000.
  uint64_t kb = dev.cls * dev.spc * dev.bps / 1024;
  // Held at the largest signed 32-bit value, just under 2 TB, so that a bigger volume does not
  // come out negative.
  return static_cast<int32_t>(kb > 0x7fffffff ? 0x7fffffff : kb);
}

int32_t QMP_system_get_free_space(const char16_t* path) {
  if (!memory_present(path)) return 0;
  // This command takes the drive letter's character code, not the slot number slot_of gives.
  return QMP_system_cmd(0xB0000075, path[0], 0);
}

int32_t QMP_async_cmd006(qmp_arg drive, qmp_arg options) { return mw_async_op_cmd(0x07000006, drive, options); }

namespace {
// Must be asked before mw_wstr_cpy, which is given no buffer size. The comparison is strict so
// that the terminating zero also has a place. Null is refused too.
bool fits(const char16_t* name) { return name && mw_wstr_len(name) < MW_AOP_NAME; }
}   // namespace

int32_t QMP_async_cmd009(const char16_t* path, qmp_arg type, qmp_arg mode) {
  if (!fits(path)) return -1;
  char16_t name[MW_AOP_NAME];
  mw_wstr_cpy(name, path);
  // The record points at the local copy of the name, not at the caller's string; both end with
  // this function.
  mw_aop_filemode_t rec{static_cast<int32_t>(type), name, static_cast<int32_t>(mode)};
  return mw_async_op_cmd(MW_AOP_FILE_MODE, p(&rec), 0);
}

int32_t QMP_async_cmd00a(const char16_t* first, const char16_t* second, qmp_arg word) {
  // Both names are checked before anything is copied, so one bad name means no command is sent.
  if (!fits(first) || !fits(second)) return -1;
  mw_aop_names_t rec{};
  mw_wstr_cpy(rec.first, first);
  mw_wstr_cpy(rec.second, second);
  rec.word = static_cast<uint32_t>(word);
  return mw_async_op_cmd(MW_AOP_PLAYLIST, p(&rec), 0);
}

// The value travels in the third word of the record, with the first two 0. The stream is addressed
// by the id its registration returned, so mw_init must have run. The answer is dropped: the result
// is 0 even if the stream refuses.
int32_t QMP_stream_set_usb(qmp_arg value) {
  const uintptr_t rec[3] = {0, 0, value};
  mw_stream_func(MW_STREAM_SET, static_cast<uintptr_t>(mw_ids.str_usb), p(rec));
  return 0;
}
