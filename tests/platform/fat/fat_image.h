// Test support for the FAT library: an in-memory medium (with a power cut after a chosen number of
// sector writes), images made by mkfs.fat, and the outside judges (fsck.fat, mtools, md5sum).
#pragma once

#include "platform/fat/fat_volume.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct mem_disk {
  std::vector<uint8_t> data;
  uint32_t bps = 512;
  int64_t write_budget = -1;   // sectors still written before the power cut; -1: no cut
  uint64_t sectors_written = 0;
  uint64_t write_requests = 0;   // write calls, however many sectors each
  bool cut = false;
  bool refuse_writes = false;           // every write fails (a card in write protection), until cleared
  std::vector<uint32_t> written_list;   // every sector written, when track is set
  bool track = false;
  void (*on_io)(uint32_t sectors) = nullptr;   // called before every read and write (e.g. to cost time)

  fat_blockdev dev();
  uint32_t sectors() const { return uint32_t(data.size() / bps); }
};

// The process's one scratch directory under /dev/shm (see tests/harness/scratch_dir.h), removed at exit.
std::string scratch_dir();

// Runs a shell command; returns its exit status and puts stdout+stderr into out.
int run_cmd(const std::string& cmd, std::string* out = nullptr);

// mkfs.fat image of size_kb with the given options ("-F 16 -s 2"); with mbr_sectors > 0 the volume
// lies in partition 1 of an MBR starting at that sector (the MBR written here, type by FAT width).
mem_disk make_image(uint32_t size_kb, const std::string& mkfs_opts, uint32_t mbr_sectors = 0);

// Writes the image out and returns the file name of the volume (for an MBR image the partition's
// offset is passed to the tools through the "@@offset" suffix of mtools and fsck's own copy).
std::string write_image(const mem_disk& d, const std::string& name);

struct fsck_result {
  int status = -1;
  std::string output;
  bool clean = false;       // exit 0 and nothing reported
  bool only_lost = false;   // every complaint is of a kind that loses no data (see .cpp)
  std::vector<std::string> bad_lines;
};
fsck_result run_fsck(const mem_disk& d, uint32_t part_offset_sectors = 0);
fsck_result run_fsck_file(const std::string& path);

// An image file kept equal to a medium by rewriting only the sectors that changed: the medium
// tracks its writes; sync writes them (and the ones of the last sync, restored from base).
struct image_mirror {
  std::string path;
  std::vector<uint32_t> last;
  void full(const mem_disk& d);
  void sync(const mem_disk& d, const mem_disk& base);
};

// Every file in the image through mcopy -s; returns path (upper-level "/" separated, as mtools
// names it) -> md5 of the content.
std::map<std::string, std::string> mtools_md5_all(const mem_disk& d, uint32_t part_offset_sectors = 0);
std::string md5_of(const std::vector<uint8_t>& bytes);
std::string mtools_read(const mem_disk& d, const std::string& path, uint32_t part_offset_sectors = 0);
// mcopy a host file into the image (then re-reads the image into d).
void mtools_put(mem_disk& d, const std::string& host_file, const std::string& path, uint32_t part_offset_sectors = 0);

std::u16string u16(const std::string& ascii);
std::string utf8(std::u16string_view s);
std::vector<uint8_t> pattern_bytes(uint32_t n, uint32_t seed);

// Attaches d to the library as drive `letter` (the drives before it get tables on a disk without a
// medium); prf2_reset() first. The medium is reported inserted. Without pf_init_prfile2 (no
// kernel in these tests) every call runs in the caller.
void pf_attach_mem(mem_disk* d, char letter = 'd');
// The disk-manager record of the attached medium (for insert/eject reports).
struct PDM_DISK* pf_mem_disk();

// ---- table-driven workload -------------------------------------------------------------------
// Paths are relative to the volume's root, '\' separated; steps run through the pf_ UTF-16 calls
// on drive d: and on a model of what every file must hold. A byte of -1 in the model is one the
// library may leave as it was on the medium (the unwritten tail of a cluster that a combine
// brings inside a file).

enum class wop {
  mkdir,
  write,
  append,
  overwrite,
  rename,
  remove,
  set_readonly,
  clear_readonly,
  refuse_remove,
  cinsert,
  cdelete,
  divide,
  combine,
  rmdir,
  truncate,
};

struct wstep {
  wop op;
  std::u16string a, b = {};
  uint32_t n = 0, m = 0, seed = 0;
};

struct wmodel {
  std::map<std::u16string, std::vector<int16_t>> files;
  uint32_t cluster_bytes = 512;
};

// Runs one step on the library and the model; "" or what went wrong.
std::string apply_step(const wstep& s, wmodel& m);
// Paths a step changes (the ones a power cut during it leaves undecided).
std::vector<std::u16string> step_touches(const wstep& s, const wmodel& m);
// Compares every model file with what mcopy reads from the image; "" or the differences.
// skip: files not to check. files_read, when given, gets the number of files mcopy copied out.
std::string check_with_mtools(const mem_disk& d, const wmodel& m, const std::vector<std::u16string>& skip = {},
                              uint32_t part_offset = 0, size_t* files_read = nullptr);
std::string check_image_with_mtools(const std::string& img, const wmodel& m, const std::vector<std::u16string>& skip,
                                    size_t* files_read = nullptr);
