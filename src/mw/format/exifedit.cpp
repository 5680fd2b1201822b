// The EXIF editor: the editor format the editor module binds to a still picture. It changes a
// photo in place, never rewriting it: the IFD0 Orientation value, and the data of the EXIF
// MakerNote from a maker-data text. Both write at the positions the EXIF demuxer recorded while
// reading the header, and only inside the entry's own bytes.
#include <cstring>

#include "exif.h"
#include "fmt.h"
#include "fmt_bytes.h"
#include "src/mw/editor/editor.h"
#include "src/mw/mw_neighbours.h"
#include "src/mw/mw_streams.h"
#include "src/mw/mw_wstr.h"
#include "src/system/printk.h"

namespace {

constexpr uint32_t MAKER_BYTES = 256;
uint8_t g_maker[MAKER_BYTES];   // one request at a time: the maker-data calls must not overlap

// The photo's image record with its source bound to a stream of the instance's stream id, open
// for writing in place.
struct edit_file {
  const mw_stream_ops_t* ops = nullptr;
  mw_stream_ctx_t* h = nullptr;
  mw_image_info_t* r = nullptr;
  bool open = false;
  ~edit_file() {
    if (open) ops->close(h);
    if (h) mw_stream_rel_context(h);
    if (r) r->p_source = fmt_stream_ref{};
  }
  bool start(const char16_t* name, uint32_t stream_id) {
    if (mw_stream_lookup(static_cast<int32_t>(stream_id), &ops) != 0 || !ops) return false;
    h = mw_stream_get_context();
    r = fmt_cache_lookup_image(name);
    if (!h || !r) return false;
    r->p_source = {ops, &h};
    if (ops->open(h, name, u"r+") != 0) return false;
    open = true;
    if (!r->parsed) fmt_exifdemux_read_header(r);
    return true;
  }
};

void narrow(const char16_t* w, char* out, size_t n) {
  size_t k = 0;
  for (; w && w[k] && k + 1 < n; k++) out[k] = static_cast<char>(w[k] & 0xFF);
  out[k] = 0;
}

// Writes the MakerNote data from the buffer: the entry's own bytes, at most the buffer's.
int fmt_exif_update_mknote(const char16_t* name, uint32_t stream_id, const uint8_t* data) {
  edit_file f;
  if (!f.start(name, stream_id)) {
    char text[FMT_URL_UNITS + 1];
    narrow(name, text, sizeof text);
    printk("fmt_exif_update_mknote(): File %s open fail", text);
    return -1;
  }
  mw_image_info_t* r = f.r;
  if (!r->valid) return -1;
  // A MakerNote longer than the buffer keeps its bytes past the buffer as they were.
  uint32_t n = r->mknote_count < MAKER_BYTES ? r->mknote_count : MAKER_BYTES;
  if (n == 0) return 0;
  if (uint64_t{r->mknote_pos} + n > r->fsize) return -1;
  if (f.ops->seek(f.h, r->mknote_pos, 0) < 0 || f.ops->write(f.h, static_cast<int32_t>(n), data) != static_cast<int>(n))
    return -1;
  return 0;
}

int edtmgr_exif_add_maker_data(edt_instance_t* in, const char* text) {
  memset(g_maker, 0, sizeof g_maker);
  size_t n = text ? strlen(text) : 0;
  if (n > MAKER_BYTES) {
    printk("edtmgr_exif_add_maker_data(): Maker data string too long, cropping to %d", MAKER_BYTES);
    n = MAKER_BYTES;
  }
  if (n) memcpy(g_maker, text, n);
  int r = in->list_count > 0 ? fmt_exif_update_mknote(in->list[0], in->stream_id, g_maker) : -1;
  in->list_count = 0;
  return r;
}

int edtmgr_exif_set_orientation(edt_instance_t* in, uint32_t v) {
  if (in->list_count < 1) return -1;
  char text[FMT_URL_UNITS + 1];
  narrow(in->list[0], text, sizeof text);
  edit_file f;
  if (!f.start(in->list[0], in->stream_id)) {
    printk("edtmgr_exif_set_orientation(): File %s open fail", text);
    return -1;
  }
  mw_image_info_t* r = f.r;
  if (!r->valid || r->orientation_pos == 0 || uint64_t{r->orientation_pos} + 2 > r->fsize) {
    printk("edtmgr_exif_set_orientation(): the orientation_offset is incorrect.");
    return -1;
  }
  if (f.ops->seek(f.h, r->orientation_pos, 0) < 0) {
    printk("edtmgr_exif_set_orientation(): File %s seek fail", text);
    return -1;
  }
  int wrote = r->byte_order == 1 ? put_le16(f.ops, f.h, v) : put_be16(f.ops, f.h, v);
  if (wrote != 2) return -1;
  r->orientation = static_cast<uint8_t>(v);
  return 0;
}

int edit_nop() { return 0; }
int edit_param(uintptr_t, uint32_t, uintptr_t) { return 0; }
int edit_ctx(mw_format_ctx_t*) { return 0; }

int fmt_exifedit_process(mw_format_ctx_t*, uint32_t sub, uintptr_t inst, uintptr_t arg) {
  auto* in = reinterpret_cast<edt_instance_t*>(inst);
  if (!in) return -1;
  switch (sub) {
    case EDT_OP_ADD_MAKER_DATA: return edtmgr_exif_add_maker_data(in, reinterpret_cast<const char*>(arg));
    case EDT_OP_SET_ORIENTATION: return edtmgr_exif_set_orientation(in, static_cast<uint32_t>(arg));
    default: printk("fmt_exifedit_process: unknown function"); return 0;
  }
}

int fmt_exifedit_func(uint32_t cmd, uintptr_t arg) {
  static constexpr const char16_t* EXTS[] = {u"THM", u"JPG", u"JPEG", nullptr};
  switch (cmd) {
    case MW_FMT_ACCEPT_URL: {
      auto* name = reinterpret_cast<const char16_t*>(arg);
      return name && fmt_get_extension(name) ? fmt_accept_ext(name, EXTS) : -1;
    }
    case MW_FMT_GET_KIND: return FMT_KIND_EDIT;
    default: printk("fmt_exifedit_func() no such command 0x%x", cmd); return -1;
  }
}

}   // namespace

const mw_format_ops_t mw_exif_editor_rec = {edit_nop, edit_param,           edit_param,       edit_ctx,
                                            edit_ctx, fmt_exifedit_process, fmt_exifedit_func};
