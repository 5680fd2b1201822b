// Where each instance lives: instance 0 on the translation-layer partition of the preferences, 1 on
// that of the calibration data. The translation layer is not part of this build yet: until it is, an
// instance has no partition and every operation reports that its back end cannot be initialised.
#include "src/storage/nvd/nvd.h"

const nvd_backend_ops* nvd_default_backend(int, int*, int*) { return nullptr; }
