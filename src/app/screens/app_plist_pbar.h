// The applications that put the movies marked in the movie grid into a playlist: 0x27 a new one,
// 0x28 the current one (the ids are in app_thumb_select.h).
#pragma once

void app_plist_pbar_install();
