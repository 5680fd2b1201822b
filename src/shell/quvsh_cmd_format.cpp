// format [drive] [param]: the drive is the last argument of one character; the option text is the
// second argument when there are exactly two. The medium must be there before anything is written.
#include "quvsh_cmd_format.h"

#include <cctype>
#include <cstring>

#include "quvsh_file.h"
#include "src/storage/ff.h"
#include "src/storage/scardmgr.h"

int quvsh_cmd_format(quvsh_env* env, int argc, char** argv) {
  char drive = 0;
  for (int i = argc - 1; i >= 1 && !drive; i--)
    if (strlen(argv[i]) == 1) drive = char(tolower(static_cast<unsigned char>(argv[i][0])));
  if (!drive) {
    quvsh_printf(env, "usage: %s [drive] [param]\n", argv[0]);
    quvsh_printf(env,
                 "\t[param]: FAT12|FAT16|FAT32|UDF|udf|MS_FULL|MS_QUICKll1|ll2|ll3|DVD-RAM|DVD-SINGLE|DVD-MULTI,"
                 "SPC=<num>,BS=<num>\n");
    return -1;
  }
  scardmgr_status st{};
  int slot = drive >= 'a' && drive <= 'z' ? drive - 'a' : -1;
  if (slot < 0 || scardmgr_get_status(slot, &st) < 0 || !st.present) {
    quvsh_printf(env, "media unavailable!\n");
    return -2;
  }
  const char* param = argc == 3 ? argv[2] : "";
  if (ff_format(drive, param) < 0) {
    quvsh_printf(env, "%s: %s!\n", argv[0], quvsh_file_strerror());
    return -3;
  }
  quvsh_printf(env, "format successful!\n");
  return 0;
}
