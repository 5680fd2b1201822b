// The movie editors' shared steps: a media-file entry touched into existence, the format chosen by
// the name's extension, the active card's free space in KB, the check before two movies merge.
#pragma once

#include <cstdint>

int edtmgr_touch_dmf_entry(const char16_t* path);
// Writes "MP4", "MOV", "m2ts", "MTS" or "AVI" into out for the first that the text after the name's
// first '.' begins with (case matters); out is left alone for any other name.
int edtmgr_set_format(const char16_t* name, char16_t* out);
int edtmgr_get_free_space();
// 0, -1 when a file has no demuxer, -5 when the video parameters differ, -6 when the audio ones do.
int edtmgr_check_merging_files(const char16_t* file1, const char16_t* file2, uintptr_t p1, uintptr_t p2);
