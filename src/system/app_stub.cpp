// The application's placeholder, in the start-up's library because it calls the middleware: the
// application boots the DSP in encode mode through the middleware's system call; until it is built,
// its placeholder does that one duty. The developer who builds the application deletes this file.
#include "src/mw/mw_system.h"
#include "stage_stubs.h"

void app_main() { mw_dsp_boot_mode(0); }
