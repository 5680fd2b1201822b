// Placeholders for the entries of subsystems that are not built yet. Each does nothing (or reports
// "absent"); the developer who builds the real one deletes its line here in the same change.
#include "stage_stubs.h"
