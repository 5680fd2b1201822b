// The entries of subsystems that are not built yet, as their callers use them. Each is a placeholder
// in stage_stubs.cpp that does nothing (or reports "absent"). The developer who builds a subsystem
// declares its entries in the subsystem's own header, deletes them here and in stage_stubs.cpp in the
// same change, and makes the callers link the new library.
#pragma once

#include <cstdint>

// USB device functions: their own header (the shell and the middleware still reach them here).
#include "src/usb/usb.h"
