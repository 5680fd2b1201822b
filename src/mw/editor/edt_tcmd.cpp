// The middleware's movie recovery and "t editor recover", which runs it at the console until the
// application runs it at start; "t editor divide", "crop", "pdel", "merge" and "drop", which send the edit
// screens' words for recordings on the card, "t editor maker", the application's maker text (in a
// movie or a photo), "t editor thumb", a movie's thumbnail, and "t editor orient", a photo's
// orientation.
#include <cstring>
#include <initializer_list>

#include "editor.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"
#include "src/system/sysutil.h"

namespace {

constexpr int32_t VR_MOVIE = 2;
constexpr int ISO_EDITOR = 0, TS_EDITOR = 1, EXIF_EDITOR = 3,
              AVI_EDITOR = 4;   // transport-stream recordings have no editor format yet

int64_t console_ms(const char* text) { return rec_console_seconds_ms(text, 40000); }

// The editor instance of a movie's container or a photo, by its name's extension.
int editor_for(const char16_t* name) {
  const char16_t* ext = fmt_get_extension(name);
  for (const char16_t* photo : {u"JPG", u"JPEG", u"THM"})
    if (ext && mw_wstr_casecmp(ext, photo) == 0) return EXIF_EDITOR;
  if (ext && (mw_wstr_casecmp(ext, u"MTS") == 0 || mw_wstr_casecmp(ext, u"M2TS") == 0)) return TS_EDITOR;
  return ext && mw_wstr_casecmp(ext, u"AVI") == 0 ? AVI_EDITOR : ISO_EDITOR;
}

// The files in the movie's editor's edit list (the list checks each name: a file that is not on the
// card is refused): the editor's handle, or -1 with the console's reason printed.
int32_t list_files(quvsh_env* env, const char* const (&files)[2], char16_t (&name)[2][64]) {
  if (rec_console_media_setup() != 0) {
    quvsh_printf(env, "editor: no card in D:\n");
    return -1;
  }
  for (int i = 0; i < 2 && files[i]; i++)
    if (strlen(files[i]) >= 64 || mw_str_to_wstr(files[i], name[i]) < 0) {
      quvsh_printf(env, "editor: %s: name too long\n", files[i]);
      return -1;
    }
  int32_t handle = mw_ids.editors[editor_for(name[0])];
  if (!edtmgr_instance(handle)) return -1;
  auto h = static_cast<uintptr_t>(handle);
  mw_editor_func(MW_EDITOR_CLEAN_EDIT_LIST, h, 0);
  // The list checks the name in the calling task, which names files in 8 bits otherwise.
  int was = ff_is_unicode();
  ff_set_my_unicode(1);
  for (int i = 0; i < 2 && files[i]; i++) {
    edt_list_add_t add{name[i], static_cast<uint32_t>(mw_ids.str_fio), static_cast<uint32_t>(mw_ids.str_fio)};
    if (mw_editor_func(MW_EDITOR_ADD_EDIT_LIST, h, reinterpret_cast<uintptr_t>(&add)) < 0) {
      ff_set_my_unicode(was);
      quvsh_printf(env, "editor: %s: no such movie\n", files[i]);
      return -1;
    }
  }
  ff_set_my_unicode(was);
  return handle;
}

// Sends an edit screen's words to the movie's editor: the file in its edit list, the marks, then the
// queued command; prints the editor's result.
int edit_words(quvsh_env* env, const char* file, uint32_t cmd, int64_t a_ms, int64_t b_ms, uintptr_t arg,
               const char* second = nullptr) {
  char16_t name[2][64] = {};
  int32_t handle = list_files(env, {file, second}, name);
  if (handle < 0) return -1;
  edt_instance_t* in = edtmgr_instance(handle);
  auto h = static_cast<uintptr_t>(handle);
  mw_editor_func(MW_EDITOR_SET_MARK_A, h, static_cast<uintptr_t>(a_ms));
  mw_editor_func(MW_EDITOR_SET_MARK_B, h, static_cast<uintptr_t>(b_ms));
  in->last_result = -1;
  int was = ff_is_unicode();
  ff_set_my_unicode(1);
  // The maker data is written in the calling task; the others queue for the editor task.
  if (cmd == MW_EDITOR_ADD_MAKER_DATA)
    in->last_result = mw_editor_func(cmd, h, arg);
  else
    mw_editor_func(cmd | MW_EDITOR_SYNC, h, arg);
  ff_set_my_unicode(was);
  quvsh_printf(env, "editor: %s: result %d\n", file, static_cast<int>(in->last_result));
  return in->last_result < 0 ? -1 : 0;
}

// "t editor thumb FILE [WxH]": no edit screen asks for a movie's thumbnail update, so the console
// does: the DSP's picture encoder codes the camera's preview picture at the thumbnail size (160 x
// 120, the size the recorder's thumbnail box is made for, unless given) and the movie's editor puts
// it into the movie's thumbnail box. A movie without a box, or a JPEG larger than it, is refused
// and left as it was.
// WIDTHxHEIGHT in decimal digits, within the thumbnail sizes the picture encoder codes (32x24 to
// 704x528, widths in 16s, heights in 8s).
bool thumb_size(const char* v, uint32_t* w, uint32_t* h) {
  const char* x = strchr(v, 'x');
  char width[12] = {};
  if (!x || static_cast<size_t>(x - v) >= sizeof width) return false;
  memcpy(width, v, static_cast<size_t>(x - v));
  return str_to_u32_whole(width, w, 10) == 0 && str_to_u32_whole(x + 1, h, 10) == 0 && *w >= 32 && *h >= 24 &&
         *w <= 704 && *h <= 528 && *w % 16 == 0 && *h % 8 == 0;
}

int thumb(quvsh_env* env, const char* file, const char* size) {
  uint32_t w = 160, h = 120;
  if (size && !thumb_size(size, &w, &h)) {
    quvsh_printf(env, "editor: thumbnail size %s: WxH from 32x24 to 704x528, in steps of 16 and 8\n", size);
    return -1;
  }
  char16_t name[2][64] = {};
  if (list_files(env, {file, nullptr}, name) < 0) return -1;
  int r = rec_console_movie_thumb(name[0], static_cast<uint16_t>(w), static_cast<uint16_t>(h));
  if (r == -2) {
    quvsh_printf(env, "editor: the recorder is busy\n");
    return -1;
  }
  quvsh_printf(env, "editor: %s: result %d\n", file, r);
  return r < 0 ? -1 : 0;
}

int t_editor(quvsh_env* env, int argc, char** argv) {
  if (argc >= 4 && argc <= 5 && strcmp(argv[1], "divide") == 0) {
    int64_t s = console_ms(argv[3]);
    int mode = argc == 5 ? argv[4][0] - '0' : 0;
    if (s >= 0 && (argc == 4 || (mode >= 0 && mode <= 2 && argv[4][1] == 0)))
      return edit_words(env, argv[2], MW_EDITOR_DIVIDE, s, 0, static_cast<uint32_t>(mode));
  }
  if (argc == 5 && strcmp(argv[1], "crop") == 0) {
    int64_t a = console_ms(argv[3]), b = console_ms(argv[4]);
    if (a >= 0 && b >= 0) return edit_words(env, argv[2], MW_EDITOR_CROP, a, b, 0);
  }
  if (argc == 5 && strcmp(argv[1], "pdel") == 0) {
    int64_t a = console_ms(argv[3]), b = console_ms(argv[4]);
    if (a >= 0 && b >= 0) return edit_words(env, argv[2], MW_EDITOR_PARTIAL_DELETE, a, b, 0);
  }
  if (argc == 4 && strcmp(argv[1], "merge") == 0) return edit_words(env, argv[2], MW_EDITOR_MERGE, 0, 0, 0, argv[3]);
  if (argc == 3 && strcmp(argv[1], "drop") == 0) return edit_words(env, argv[2], MW_EDITOR_DROP_FILE, 0, 0, 0);
  if (argc == 4 && strcmp(argv[1], "maker") == 0)
    return edit_words(env, argv[2], MW_EDITOR_ADD_MAKER_DATA, 0, 0, reinterpret_cast<uintptr_t>(argv[3]));
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "thumb") == 0)
    return thumb(env, argv[2], argc == 4 ? argv[3] : nullptr);
  if (argc == 4 && strcmp(argv[1], "orient") == 0) {
    uint32_t v = 0;
    if (str_to_u32_whole(argv[3], &v, 10) == 0 && v >= 1 && v <= 8)
      return edit_words(env, argv[2], MW_EDITOR_SET_ORIENTATION, 0, 0, v);
  }
  if (argc != 2 || strcmp(argv[1], "recover") != 0) {
    quvsh_printf(env,
                 "Usage: t %s recover | divide FILE S [0|1|2] | crop FILE A B | pdel FILE A B (seconds) | merge A B | "
                 "drop FILE | maker FILE TEXT | thumb FILE [WxH] | orient PHOTO 1-8\n",
                 argv[0]);
    return -1;
  }
  // The recovery finds the last movie through the media files and their index, which the console
  // sets up as "t rec" does (the application will have them set up before it runs the recovery).
  if (rec_console_media_setup() != 0) {
    quvsh_printf(env, "editor: no card in D:\n");
    return -1;
  }
  // The media files are named in UTF-16; the console's task names files in 8 bits.
  char16_t name[64] = {};
  int was = ff_is_unicode();
  ff_set_my_unicode(1);
  int r = mw_movie_recover(mw_ids.str_fio, name, 64);
  ff_set_my_unicode(was);
  char text[64 * 3] = {};
  mw_wstr_to_str(name, text);
  if (r == 1)
    quvsh_printf(env, "editor: no interrupted recording\n");
  else
    quvsh_printf(env, "editor: %s %s\n", text, r == 0 ? "recovered" : "cannot be recovered");
  return r < 0 ? -1 : 0;
}

}   // namespace

int mw_movie_recover(int32_t stream_id, char16_t* name, int32_t units) {
  if (!name || units < 2) return -1;
  name[0] = 0;
  if (mw_index_func(0xB4000006, 0, 0) < 0) return 1;
  if (QMP_dmf_get_last_file(VR_MOVIE, name, units) < 0 || !name[0]) return 1;
  name[units - 1] = 0;
  int32_t handle = mw_ids.editors[editor_for(name)];
  edt_instance_t* in = edtmgr_instance(handle);
  if (!in) return -1;
  mw_editor_func(MW_EDITOR_CLEAN_EDIT_LIST, static_cast<uintptr_t>(handle), 0);
  edt_list_add_t add{name, static_cast<uint32_t>(stream_id), static_cast<uint32_t>(stream_id)};
  if (mw_editor_func(MW_EDITOR_ADD_EDIT_LIST, static_cast<uintptr_t>(handle), reinterpret_cast<uintptr_t>(&add)) < 0)
    return -1;
  in->last_result = -1;
  mw_editor_func(MW_EDITOR_RECOVER | MW_EDITOR_SYNC, static_cast<uintptr_t>(handle), 0);
  return in->last_result >= 0 ? 0 : -1;
}

void edt_tcmd_init() { quvsh_t_cmd_add("editor", t_editor); }
