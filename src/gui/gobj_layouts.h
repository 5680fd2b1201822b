// The shipped application's two layouts, made by tools/mkres from res/layouts.txt: layout 0 of 640 x 480
// for the TV output, layout 1 of 320 x 240 for the LCD panel. Each is a table of object pointers indexed
// by id and ended by a null pointer; the records are writable (positions, contents and marks change at
// run time). The ids of the named objects are in the generated gobj_ids.h.
#pragma once

#include "gobj.h"

constexpr int GOBJ_LAYOUT_COUNT = 2;
constexpr int GOBJ_LAYOUT_OBJECTS = 507;
extern gobj_t** const gobj_layouts[GOBJ_LAYOUT_COUNT];
