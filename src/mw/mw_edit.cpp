// The steps the movie editors share whatever the container: touching a media-file entry, choosing
// the format by the name's extension, the active card's free space, and the check that two movies
// can be merged (the same video and audio parameters).
#include "mw_edit.h"

#include <cstring>

#include "mw_neighbours.h"
#include "mw_system.h"
#include "mw_wstr.h"
#include "src/mw/format/fmt.h"
#include "src/storage/ff.h"
#include "src/system/printk.h"

namespace {

void print_w(const char* fmt, const char16_t* name) {
  char narrow[256];
  int n = 0;
  for (; name && name[n] && n < 255; n++) narrow[n] = name[n] < 0x80 ? static_cast<char>(name[n]) : '?';
  narrow[n] = 0;
  printk(fmt, narrow);
}

// The movie's information record, parsed through a demuxer found by 'lookup' unless the cache holds
// it parsed (the cache forgets that when the file's size changed); null when no demuxer serves the
// name or the demuxer cannot read the file: an unread record has no parameters to compare, and two
// of them would look alike.
mw_movie_info_t* movie_info(const char16_t* file, const char16_t* lookup, uintptr_t p1, uintptr_t p2) {
  mw_movie_info_t* info = nullptr;
  mw_format_func(MW_FMT_CACHE_MOVIE, reinterpret_cast<uintptr_t>(&info), reinterpret_cast<uintptr_t>(file));
  if (!info) return nullptr;
  if (info->parsed) return info;
  const mw_format_ops_t* demux = nullptr;
  if (mw_format_func(MW_FMT_FIND_DEMUXER, reinterpret_cast<uintptr_t>(lookup), reinterpret_cast<uintptr_t>(&demux)) <=
          0 ||
      !demux) {
    printk("edtmgr_check_merging_files(): Can not find usable format.");
    return nullptr;
  }
  uintptr_t blk[4] = {reinterpret_cast<uintptr_t>(demux), reinterpret_cast<uintptr_t>(info), p1, p2};
  int r = mw_format_func(MW_FMT_GET_MEDIA_INFO, reinterpret_cast<uintptr_t>(blk), 0);
  mw_format_func(MW_FMT_RESET_HANDLE, reinterpret_cast<uintptr_t>(&demux), 0);
  if (r < 0) {
    print_w("edtmgr_check_merging_files(): cannot read %s", file);
    return nullptr;
  }
  return info;
}

// The 32 bytes of video parameters two merged movies must share.
void video_block(const mw_movie_info_t* m, uint32_t out[8]) {
  out[0] = m->video_fourcc;
  out[1] = m->width;
  out[2] = m->height;
  out[3] = m->rate;
  out[4] = m->scale;
  out[5] = m->time_scale;
  out[6] = static_cast<uint32_t>(m->aspect_x) << 16 | m->aspect_y;
  out[7] = static_cast<uint32_t>(m->gop_m) << 16 | m->gop_n;
}

}   // namespace

int edtmgr_touch_dmf_entry(const char16_t* path) {
  if (!path) return -1;
  FF_STAT st;
  if (ff_fstat(path, &st) == 0) return 0;
  print_w("edtmgr_touch_dmf_entry(): touch %s", path);
  FF_FILE* f = ff_fopen(path, u"w");
  if (f) ff_fclose(f);
  return 0;
}

int edtmgr_set_format(const char16_t* name, char16_t* out) {
  static const char16_t* const formats[] = {u"MP4", u"MOV", u"m2ts", u"MTS", u"AVI"};
  const char16_t* dot = name ? mw_wstr_chr(name, u'.') : nullptr;
  if (dot) {
    for (const char16_t* f : formats) {
      int32_t n = mw_wstr_len(f);
      if (mw_wstr_ncmp(dot + 1, f, n) != 0) continue;
      if (out) mw_wstr_cpy(out, f);
      print_w("edtmgr_set_format(): %s", f);
      return 0;
    }
  }
  print_w("edtmgr_set_format(): Unknown format: %s", name ? name : u"");
  return 0;
}

int edtmgr_get_free_space() {
  int slot = QMP_system_cmd(0xB0000084, 0, 0);
  if (slot < 0) return 0;
  return QMP_system_cmd(0xB0000075, static_cast<uint32_t>('A' + slot), 0);
}

int edtmgr_check_merging_files(const char16_t* file1, const char16_t* file2, uintptr_t p1, uintptr_t p2) {
  mw_movie_info_t* a = movie_info(file1, file1, p1, p2);
  if (!a) return -1;
  // The second file's demuxer is the one of the first file's name: both are the same container.
  mw_movie_info_t* b = movie_info(file2, file1, p1, p2);
  if (!b) return -1;
  uint32_t va[8], vb[8];
  video_block(a, va);
  video_block(b, vb);
  if (memcmp(va, vb, sizeof va) != 0) {
    printk("edtmgr_check_merge__files(): Context of 2 candidates are not the same!!");
    return -5;
  }
  if (a->audio_format != b->audio_format || a->audio_channels != b->audio_channels || a->audio_rate != b->audio_rate) {
    printk("edtmgr_iso_merge_two_files(): Audio context of 2 candidates are not the same!!");
    return -6;
  }
  return 0;
}
