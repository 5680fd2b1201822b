// The middleware's movie recovery and "t editor recover", which runs it at the console until the
// application runs it at start.
#include <cstring>

#include "editor.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_index.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/recorder/rec_tcmd.h"
#include "src/shell/quvsh.h"
#include "src/storage/ff.h"

namespace {

constexpr int32_t VR_MOVIE = 2;
constexpr int ISO_EDITOR = 0, TS_EDITOR = 1;   // transport-stream recordings have no editor format yet

int t_editor(quvsh_env* env, int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "recover") != 0) {
    quvsh_printf(env, "Usage: t %s recover\n", argv[0]);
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
  const char16_t* ext = fmt_get_extension(name);
  bool ts = ext && (mw_wstr_casecmp(ext, u"MTS") == 0 || mw_wstr_casecmp(ext, u"M2TS") == 0);
  int32_t handle = mw_ids.editors[ts ? TS_EDITOR : ISO_EDITOR];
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
