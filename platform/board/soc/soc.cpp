#include "soc.h"

void soc_attach_all() {}
