// What the drivers use of the system core: its debug print, boot parameters and task names.
#pragma once

#include "src/system/bootparam.h"
#include "src/system/printk.h"
#include "src/system/tskstat.h"
