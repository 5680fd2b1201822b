/*
 * Runs the FAT library on a disk held in memory and lets mkfs.fat, fsck.fat, mtools and md5sum
 * make or judge the images. The tools see only files in one scratch directory, so a disk is
 * written out before each check and read back when a tool has changed it. pf_attach_mem puts a
 * disk behind the library's driver table; apply_step then makes each edit through the library and
 * in a model of the expected bytes, and check_with_mtools compares the two. The caller must
 * unmount first if the image is to hold everything the library has to write.
 */
#include "fat_image.h"

#include "tests/harness/scratch_dir.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int md_read(void* ctx, uint8_t* buf, uint32_t sector, uint32_t count) {
  auto* d = static_cast<mem_disk*>(ctx);
  // The sum is taken in 64 bits, so a sector near the top of the 32-bit range cannot wrap round
  // and pass. A request that is partly outside fails whole, with no byte copied.
  if (uint64_t(sector) + count > d->sectors()) return -1;
  if (d->on_io) d->on_io(count);
  std::memcpy(buf, d->data.data() + uint64_t(sector) * d->bps, uint64_t(count) * d->bps);
  return 0;
}

int md_write(void* ctx, const uint8_t* buf, uint32_t sector, uint32_t count) {
  auto* d = static_cast<mem_disk*>(ctx);
  if (uint64_t(sector) + count > d->sectors()) return -1;
  if (d->on_io) d->on_io(count);
  // A refused request has already been reported to on_io, but it is not counted in write_requests.
  if (d->refuse_writes) return -1;
  d->write_requests++;
  // A negative budget means no limit. With no sector list to keep either, the whole request goes
  // in one copy.
  if (d->write_budget < 0 && !d->track) {
    std::memcpy(d->data.data() + uint64_t(sector) * d->bps, buf, uint64_t(count) * d->bps);
    d->sectors_written += count;
    return 0;
  }
  // Sector by sector, so that the cut can fall inside a request: with a budget of 3, a write of 5
  // sectors stores the first three, sets cut at the fourth and still returns 0.
  for (uint32_t i = 0; i < count; i++) {
    // After the cut the medium takes nothing more, and the writer cannot tell.
    if (d->write_budget == 0) {
      d->cut = true;
      return 0;
    }
    // Only a positive budget counts down; a negative one must stay negative, or an unlimited disk
    // would be cut.
    if (d->write_budget > 0) d->write_budget--;
    std::memcpy(d->data.data() + uint64_t(sector + i) * d->bps, buf + uint64_t(i) * d->bps, d->bps);
    d->sectors_written++;
    // A sector written twice is listed twice; image_mirror::sync then just copies it again.
    if (d->track) d->written_list.push_back(sector + i);
  }
  return 0;
}

uint32_t md_count(void* ctx) { return static_cast<mem_disk*>(ctx)->sectors(); }
uint32_t md_size(void* ctx) { return static_cast<mem_disk*>(ctx)->bps; }

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> slurp(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return v;
  fseek(f, 0, SEEK_END);
  v.resize(size_t(ftell(f)));
  fseek(f, 0, SEEK_SET);
  size_t got = fread(v.data(), 1, v.size(), f);
  // After a short read the vector shrinks to what was read, so that no zeros stand in for missing
  // bytes.
  v.resize(got);
  fclose(f);
  return v;
}

// ORs eight bytes at a time, then the rest singly. The memcpy allows p to have any alignment.
bool all_zero(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; i++) acc |= p[i];
  return acc == 0;
}

// The bytes as a file whose zero pages are holes: an image is mostly unused clusters, and the tools read
// a hole as the zeros it stands for, so nothing of it is allocated, cleared and copied in /dev/shm.
void spit(const std::string& path, const uint8_t* p, size_t n) {
  // O_TRUNC matters for the holes: without it a skipped zero page would keep the bytes of an
  // earlier image of the same name.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  constexpr size_t kPage = 4096;
  bool ok = true;
  size_t at = 0;
  while (ok && at < n) {
    size_t len = std::min(kPage, n - at);
    if (all_zero(p + at, len)) {
      at += len;
      continue;
    }
    size_t end = at + len;   // the run of pages that are not all zero
    while (end < n && !all_zero(p + end, std::min(kPage, n - end))) end += std::min(kPage, n - end);
    // pwrite may take less than it was given, so the rest is offered again; a result of 0 or below
    // ends both loops as a failure.
    for (size_t done = at; ok && done < end;) {
      ssize_t w = pwrite(fd, p + done, end - done, off_t(done));
      ok = w > 0;
      if (ok) done += size_t(w);
    }
    at = end;
  }
  // Zero pages at the end were never written, so the length has to be set here: 10000 bytes with
  // only the first page in use are one 4096-byte write, stretched to 10000.
  ok = ok && ftruncate(fd, off_t(n)) == 0;
  // close stands first in the condition so that the descriptor is released after a failed write
  // too.
  if (close(fd) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

// Drops the first off sectors, so that a volume behind a partition table becomes a bare volume
// that fsck.fat can read. A second call with the same name overwrites the file.
std::string volume_file(const mem_disk& d, uint32_t off, const std::string& name) {
  std::string path = scratch_dir() + "/" + name;
  spit(path, d.data.data() + uint64_t(off) * d.bps, d.data.size() - uint64_t(off) * d.bps);
  return path;
}

// Complaints of fsck.fat that lose no data: clusters no entry owns, clusters past the recorded
// end of a file (the tool cuts the chain back to the size), a second FAT copy one change behind the
// first (the tool takes the first), and a stale FSInfo free count.
bool allowed_line(const std::string& l, bool* expect_chain) {
  auto starts = [&](const char* p) { return l.rfind(p, 0) == 0; };
  if (l.empty() || starts("fsck.fat ") || starts("Warning: Filesystem is FAT32 according") ||
      starts("  but has only ") || starts("  This may lead to problems") || starts("Leaving filesystem unchanged") ||
      l.find(" files, ") != std::string::npos)
    return true;
  if (starts("Reclaimed ") && l.find("unused cluster") != std::string::npos) return true;
  if (starts("Free cluster summary wrong") || starts("  Auto-correcting") || starts("  Using first FAT") ||
      starts("FATs differ but appear to be intact"))
    return true;
  // Only a chain longer than the size is tolerated, which the tool marks with "> ". The flag lets
  // the "Truncating" line that belongs to it pass below; after any other size complaint that line
  // counts as bad.
  if (starts("  File size is ") && l.find("cluster chain length is > ") != std::string::npos) {
    *expect_chain = true;
    return true;
  }
  if (*expect_chain && starts("  Truncating file to ")) {
    *expect_chain = false;
    return true;
  }
  return false;
}

}   // namespace

// The device carries a pointer to this disk, so the disk must stay where it is for as long as the
// device is used.
fat_blockdev mem_disk::dev() { return fat_blockdev{this, md_read, md_write, md_count, md_size}; }

// One directory for the whole process, in memory: card images are written out and read back by the
// outside tools many times a case.
std::string scratch_dir() {
  static const std::string dir = scratch_dir("fattest", "/dev/shm");
  return dir;
}

int run_cmd(const std::string& cmd, std::string* out) {
  // The UTF-8 locale lets mtools give long names in the encoding that utf8() produces for the
  // comparison. MTOOLS_SKIP_CHECK turns off mtools' own sanity checks of the volume.
  std::string full = "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = pclose(p);
  if (out) *out = s;
  // -1 stands for a shell that did not exit normally, as for a popen that failed; otherwise the
  // result is the command's exit status.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

mem_disk make_image(uint32_t size_kb, const std::string& mkfs_opts, uint32_t mbr_sectors) {
  std::string path = scratch_dir() + "/mkfs.img";
  // mkfs.fat -C creates its file and fails if one of that name is there from an earlier call.
  unlink(path.c_str());
  // Two 512-byte sectors make a KB: 10240 KB with 64 sectors in front leave a volume of 10208 KB.
  uint32_t vol_kb = size_kb - mbr_sectors / 2;
  // -h records in the volume how many sectors lie before it, which has to agree with the partition
  // entry built below.
  std::string opts = mkfs_opts + (mbr_sectors ? " -h " + std::to_string(mbr_sectors) : "");
  std::string out;
  if (run_cmd("mkfs.fat -C -i 12345678 " + opts + " '" + path + "' " + std::to_string(vol_kb), &out) != 0)
    throw std::runtime_error("mkfs.fat failed: " + out);
  mem_disk d;
  std::vector<uint8_t> vol = slurp(path);
  if (!mbr_sectors) {
    d.data = std::move(vol);
    return d;
  }
  d.data.assign(uint64_t(mbr_sectors) * 512, 0);
  d.data.insert(d.data.end(), vol.begin(), vol.end());
  // The first of the four partition entries in an MBR starts at byte 446.
  uint8_t* pe = d.data.data() + 446;
  uint32_t vol_sectors = uint32_t(vol.size() / 512);
  // The 16-bit count of sectors per FAT in the boot sector is zero on FAT32, which keeps its count
  // in a wider field.
  bool fat32 = (vol[22] | (vol[23] << 8)) == 0;
  pe[0] = 0x80;
  // Partition types: 0x0c is FAT32 with LBA, 0x04 is FAT16 below 32 MB (65536 sectors) and 0x06 is
  // larger FAT16.
  pe[4] = fat32 ? 0x0c : (vol_sectors < 65536 ? 0x04 : 0x06);
  for (int i = 0; i < 4; i++) {
    // First sector and length, both little-endian whatever the host: a start of 64 is stored as 40
    // 00 00 00 in hex.
    pe[8 + i] = uint8_t(mbr_sectors >> (8 * i));
    pe[12 + i] = uint8_t(vol_sectors >> (8 * i));
  }
  pe[1] = pe[2] = pe[3] = pe[5] = pe[6] = pe[7] = 0xfe;   // CHS not used
  d.data[510] = 0x55;
  d.data[511] = 0xaa;
  return d;
}

std::string write_image(const mem_disk& d, const std::string& name) { return volume_file(d, 0, name); }

fsck_result run_fsck(const mem_disk& d, uint32_t off) { return run_fsck_file(volume_file(d, off, "fsck.img")); }

void image_mirror::full(const mem_disk& d) {
  path = write_image(d, "mirror.img");
  last.clear();
}

// Brings the file from the previous disk's state to this one's without writing the whole image. It
// needs an earlier full() of base, and a d that has tracked its writes since it was equal to base.
void image_mirror::sync(const mem_disk& d, const mem_disk& base) {
  FILE* f = fopen(path.c_str(), "r+b");
  if (!f) throw std::runtime_error("mirror image");
  auto put = [&](const mem_disk& src, uint32_t s) {
    fseek(f, long(uint64_t(s) * src.bps), SEEK_SET);
    fwrite(src.data.data() + uint64_t(s) * src.bps, 1, src.bps, f);
  };
  // Base sectors go first, because a sector in both lists must end with d's bytes: after {5, 9}
  // and now {9, 12}, sector 5 returns to base while 9 and 12 come from d.
  for (uint32_t s : last) put(base, s);
  for (uint32_t s : d.written_list) put(d, s);
  fclose(f);
  last = d.written_list;
}

fsck_result run_fsck_file(const std::string& path) {
  fsck_result r;
  r.status = run_cmd("fsck.fat -n '" + path + "'", &r.output);
  std::istringstream in(r.output);
  std::string line;
  bool expect_chain = false, path_line = false;
  std::string pending;
  while (std::getline(in, line)) {
    // A path line is held back and reported only if the very next line is a bad complaint, so
    // tolerated complaints leave no stray names in bad_lines.
    if (!line.empty() && line[0] == '/') {   // the file a following complaint is about
      pending = line;
      path_line = true;
      continue;
    }
    if (!allowed_line(line, &expect_chain)) {
      if (path_line) r.bad_lines.push_back(pending);
      r.bad_lines.push_back(line);
    }
    path_line = false;
  }
  r.only_lost = r.bad_lines.empty();
  // Stricter than only_lost: the complaints that allowed_line tolerates are searched for again
  // here, and the exit status must be 0.
  r.clean = r.status == 0 && r.output.find("Reclaimed") == std::string::npos &&
            r.output.find("differ") == std::string::npos && r.output.find("wrong") == std::string::npos &&
            r.output.find("Truncating") == std::string::npos && r.only_lost;
  return r;
}

std::string md5_of(const std::vector<uint8_t>& bytes) {
  std::string path = scratch_dir() + "/md5.bin";
  spit(path, bytes.data(), bytes.size());
  std::string out;
  run_cmd("md5sum -b '" + path + "'", &out);
  return out.substr(0, 32);
}

// The keys are paths from the volume's root with forward slashes, such as "/DIR/A.BIN".
std::map<std::string, std::string> mtools_md5_all(const mem_disk& d, uint32_t off) {
  // mtools takes the volume's start after "@@" in bytes: sector 64 becomes @@32768.
  std::string img = write_image(d, "mt.img") + (off ? "@@" + std::to_string(uint64_t(off) * 512) : "");
  std::string dir = scratch_dir() + "/mt_out";
  run_cmd("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  std::string out;
  // On an empty volume the pattern '::*' matches nothing and mcopy fails; that is a valid, empty
  // result.
  if (run_cmd("mcopy -s -n -i '" + img + "' '::*' '" + dir + "/'", &out) != 0 &&
      out.find("No match") == std::string::npos)
    throw std::runtime_error("mcopy -s failed: " + out);
  std::map<std::string, std::string> m;
  run_cmd("cd '" + dir + "' && find . -type f -print0 | xargs -0 -r md5sum -b", &out);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // 32 digits, a blank, the "*" of binary mode and "./" make 36 characters; a shorter line
    // cannot name a file.
    if (line.size() < 36) continue;
    std::string name = line.substr(34);   // "md5 *./path"
    if (name.rfind("./", 0) == 0) name = name.substr(1);
    m[name] = line.substr(0, 32);
  }
  return m;
}

// A failure comes back as text in place of the contents, so a comparison in the test fails and
// shows mcopy's message.
std::string mtools_read(const mem_disk& d, const std::string& path, uint32_t off) {
  std::string img = write_image(d, "mt.img") + (off ? "@@" + std::to_string(uint64_t(off) * 512) : "");
  std::string out;
  std::string host = scratch_dir() + "/mt_one.bin";
  unlink(host.c_str());
  if (run_cmd("mcopy -n -i '" + img + "' '::" + path + "' '" + host + "'", &out) != 0)
    return "<mcopy failed: " + out + ">";
  std::vector<uint8_t> b = slurp(host);
  return std::string(b.begin(), b.end());
}

void mtools_put(mem_disk& d, const std::string& host_file, const std::string& path, uint32_t off) {
  std::string file = write_image(d, "mtput.img");
  std::string img = file + (off ? "@@" + std::to_string(uint64_t(off) * 512) : "");
  std::string out;
  if (run_cmd("mcopy -o -i '" + img + "' '" + host_file + "' '::" + path + "'", &out) != 0)
    throw std::runtime_error("mcopy put failed: " + out);
  // The whole image is replaced, past md_write: counters, budget and written_list know nothing of
  // this change. If mcopy fails, d keeps its old bytes.
  d.data = slurp(file);
}

// Widens each char by itself, which is right for ASCII only.
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string utf8(std::u16string_view s) {
  std::string o;
  for (size_t i = 0; i < s.size(); i++) {
    uint32_t c = s[i];
    // Joins a surrogate pair: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The index
    // moves on past the second half.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
    if (c < 0x80) {
      o += char(c);
    } else if (c < 0x800) {
      o += char(0xc0 | (c >> 6));
      o += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      o += char(0xe0 | (c >> 12));
      o += char(0x80 | ((c >> 6) & 0x3f));
      o += char(0x80 | (c & 0x3f));
    } else {
      o += char(0xf0 | (c >> 18));
      o += char(0x80 | ((c >> 12) & 0x3f));
      o += char(0x80 | ((c >> 6) & 0x3f));
      o += char(0x80 | (c & 0x3f));
    }
  }
  return o;
}

// A xorshift generator: the same seed gives the same bytes, and a shorter n gives a prefix of the
// longer result.
std::vector<uint8_t> pattern_bytes(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The + 1 gives seed 0 a non-zero start; from a state of zero xorshift yields nothing but zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = uint8_t(x);
  }
  return v;
}

// ---- the library over a memory medium --------------------------------------------------------

#include "platform/fat/prfile2.h"

namespace {

// Set by pf_attach_mem and not owned: the attached mem_disk must outlive the library's use of it.
mem_disk* g_mem = nullptr;
PDM_DISK* g_mem_pdm = nullptr;

// ui_ext is 1 for the disk with the medium and 0 for the placeholders on the letters before it,
// which therefore never report a medium.
int op_init(PDM_DISK* disk) { return disk->ui_ext ? pdm_media_inserted(disk) : 0; }
int op_zero(PDM_DISK*) { return 0; }
int op_format(PDM_DISK*, const uint8_t*) { return -1; }
int op_read(PDM_DISK* disk, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  *done = 0;
  if (!disk->ui_ext || md_read(g_mem, buf, sector, count) < 0) return -1;
  *done = count;
  return 0;
}
int op_write(PDM_DISK* disk, const uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  *done = 0;
  if (!disk->ui_ext || md_write(g_mem, buf, sector, count) < 0) return -1;
  *done = count;
  return 0;
}
int op_info(PDM_DISK* disk, PDM_DISK_INFO* info) {
  std::memset(info, 0, sizeof *info);
  if (!disk->ui_ext) return -1;
  info->total_sectors = g_mem->sectors();
  info->bytes_per_sector = uint16_t(g_mem->bps);
  info->media_attr = PDM_MEDIA_REMOVABLE;
  return 0;
}
const PDM_FUNCTBL kMemOps = {op_init, op_zero, op_zero, op_zero, op_format, op_read, op_write, op_info};

int attach_fn(PDM_INIT_DISK* init, uint32_t ext) {
  init->p_func = &kMemOps;
  init->ui_ext = ext;
  return 0;
}

// One entry for each letter, and one pointer more for the null that ends the list.
PF_DRV_TBL g_tbls[26];
PF_DRV_TBL* g_tbl_ptrs[27];

}   // namespace

void pf_attach_mem(mem_disk* d, char letter) {
  prf2_reset();
  g_mem = d;
  pdm_init_diskmanager();
  int n = letter - 'a';
  // An entry's place in the table decides its letter, so the letters before the wanted one need
  // entries too: for 'd', a to c are placeholders without a medium and entry 3 gets the disk. The
  // letter must be lower case, a to z.
  for (int i = 0; i <= n; i++) {
    PDM_DISK_TBL t{attach_fn, uint32_t(i == n)};
    PDM_DISK* disk;
    PDM_PARTITION* part;
    pdm_open_disk(&t, &disk);
    pdm_open_partition(disk, 0, &part);
    g_tbls[i] = PF_DRV_TBL{part, nullptr, 0, 0, nullptr, 0};
    g_tbl_ptrs[i] = &g_tbls[i];
    if (i == n) g_mem_pdm = disk;
  }
  g_tbl_ptrs[n + 1] = nullptr;
  pf_attach(g_tbl_ptrs);
}

PDM_DISK* pf_mem_disk() { return g_mem_pdm; }

// ---- table-driven workload -------------------------------------------------------------------

#include <algorithm>

namespace {

// The steps are tied to drive d, so the disk must be attached under that letter.
std::u16string lib_path(const std::u16string& p) { return u"d:\\" + p; }

// Writes in odd-sized pieces, so that every write path (partial sector, whole sectors, several
// clusters at once) is taken.
std::string write_pieces(PF_FILE* f, const std::vector<uint8_t>& data) {
  // The sizes are taken in turn and the last piece is cut to fit: 600 bytes go out as 1, 7, 511
  // and 81.
  static const uint32_t kPieces[] = {1, 7, 511, 513, 4097, 333, 65537, 2};
  size_t at = 0, k = 0;
  while (at < data.size()) {
    uint32_t n = uint32_t(std::min<size_t>(kPieces[k++ % 8], data.size() - at));
    if (pf_fwrite(data.data() + at, 1, n, f) != n) return "short write, errnum " + std::to_string(pf_errnum());
    at += n;
  }
  return "";
}

std::string fail_msg(const char* what, const std::u16string& p) {
  return std::string(what) + " " + utf8(p) + " failed, errnum " + std::to_string(pf_errnum());
}

}   // namespace

// For a renamed directory the files below it count as touched. Call it before apply_step, which
// moves those files to their new names in the model.
std::vector<std::u16string> step_touches(const wstep& s, const wmodel& m) {
  std::vector<std::u16string> t{s.a};
  if (!s.b.empty()) t.push_back(s.b);
  if (s.op == wop::rename)
    for (auto& kv : m.files)
      if (kv.first.rfind(s.a + u"\\", 0) == 0) t.push_back(kv.first);
  return t;
}

// Returns an empty string on success, otherwise what failed. In the model a value of -1 marks a
// byte whose content is not checked.
std::string apply_step(const wstep& s, wmodel& m) {
  std::u16string pa = lib_path(s.a), pb = lib_path(s.b);
  uint32_t cs = m.cluster_bytes;
  switch (s.op) {
    case wop::mkdir: return pf_mkdir_w(pa.c_str()) == 0 ? "" : fail_msg("mkdir", s.a);
    case wop::rmdir: return pf_rmdir_w(pa.c_str()) == 0 ? "" : fail_msg("rmdir", s.a);
    case wop::write:
    case wop::append:
    case wop::truncate: {
      PF_FILE* f = pf_fopen_w(pa.c_str(), s.op == wop::append ? u"a" : u"w");
      if (!f) return fail_msg("open", s.a);
      std::vector<uint8_t> data = pattern_bytes(s.op == wop::truncate ? 0 : s.n, s.seed);
      std::string e = write_pieces(f, data);
      // A write error is kept in preference to the close error that may follow it.
      if (pf_fclose(f) != 0 && e.empty()) e = fail_msg("close", s.a);
      auto& v = m.files[s.a];
      if (s.op != wop::append) v.clear();
      v.insert(v.end(), data.begin(), data.end());
      return e;
    }
    case wop::overwrite: {
      PF_FILE* f = pf_fopen_w(pa.c_str(), u"r+");
      if (!f) return fail_msg("open r+", s.a);
      uint32_t off = s.m;
      std::vector<uint8_t> data = pattern_bytes(s.n, s.seed);
      std::string e = pf_fseek_abs(f, &off) == 0 ? write_pieces(f, data) : fail_msg("seek", s.a);
      if (pf_fclose(f) != 0 && e.empty()) e = fail_msg("close", s.a);
      auto& v = m.files[s.a];
      // A write past the old end grows the model, and a gap is expected to read as zeros: 10 bytes
      // overwritten at 20 with 5 more become 25, with 10 to 19 zero.
      if (v.size() < off + data.size()) v.resize(off + data.size(), 0);
      std::copy(data.begin(), data.end(), v.begin() + off);
      return e;
    }
    case wop::rename: {
      if (pf_rename_w(pa.c_str(), pb.c_str()) != 0) return fail_msg("rename", s.a);
      // The renamed entries wait in a map of their own, so nothing is inserted into m.files while
      // it is being walked. The backslash in the prefix keeps a rename of "ab" from catching
      // "abc\\x".
      std::map<std::u16string, std::vector<int16_t>> moved;
      for (auto it = m.files.begin(); it != m.files.end();) {
        if (it->first == s.a || it->first.rfind(s.a + u"\\", 0) == 0) {
          moved[s.b + it->first.substr(s.a.size())] = std::move(it->second);
          it = m.files.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& kv : moved) m.files[kv.first] = std::move(kv.second);
      return "";
    }
    case wop::remove: m.files.erase(s.a); return pf_remove_w(pa.c_str()) == 0 ? "" : fail_msg("remove", s.a);
    case wop::set_readonly:
      return pf_chmod_w(pa.c_str(), FAT_ATTR_READONLY | FAT_ATTR_ARCHIVE) == 0 ? "" : fail_msg("chmod", s.a);
    case wop::clear_readonly: return pf_chmod_w(pa.c_str(), FAT_ATTR_ARCHIVE) == 0 ? "" : fail_msg("chmod", s.a);
    // Both removing the file and opening it for writing must be refused; the model stays as it is.
    case wop::refuse_remove: {
      if (pf_remove_w(pa.c_str()) == 0) return "read-only " + utf8(s.a) + " was removed";
      if (pf_errnum() != FAT_EACCES) return "remove of read-only gave errnum " + std::to_string(pf_errnum());
      if (PF_FILE* f = pf_fopen_w(pa.c_str(), u"w")) {
        pf_fclose(f);
        return "read-only " + utf8(s.a) + " opened for writing";
      }
      return "";
    }
    case wop::cinsert: {
      // s.n is the cluster to insert at and s.m how many; the library takes both in bytes but
      // returns a count of clusters.
      int r = pf_cinsert_w(pa.c_str(), s.n * cs, s.m * cs);
      if (r != int(s.m)) return fail_msg("cinsert", s.a) + " result " + std::to_string(r);
      auto& v = m.files[s.a];
      v.insert(v.begin() + std::min<size_t>(size_t(s.n) * cs, v.size()), size_t(s.m) * cs, 0);
      return "";
    }
    case wop::cdelete: {
      auto& v = m.files[s.a];
      uint32_t nclus = uint32_t((v.size() + cs - 1) / cs);
      // Fewer clusters than asked go when the chain ends first. s.n must not exceed nclus, as the
      // difference is unsigned.
      uint32_t k = std::min(s.m, nclus - s.n);
      int r = pf_cdelete_w(pa.c_str(), s.n * cs, s.m * cs);
      if (r != int(k)) return fail_msg("cdelete", s.a) + " result " + std::to_string(r);
      // The last cluster may be partly filled: deleting cluster 1 of a 4000-byte file with
      // 2048-byte clusters removes bytes 2048 to 3999.
      size_t from = size_t(s.n) * cs, to = std::min(v.size(), size_t(s.n + k) * cs);
      v.erase(v.begin() + long(from), v.begin() + long(to));
      return "";
    }
    case wop::divide: {
      if (pf_divide_w(pa.c_str(), pb.c_str(), s.n) != 0) return fail_msg("divide", s.a);
      auto& v = m.files[s.a];
      // The second file starts at the cluster boundary at or below the cut, so the bytes from
      // there to the cut are in both: 4000 bytes divided at 2148 give files of 2148 and 1952. The
      // tail is copied before the first file is shortened.
      size_t q = size_t(s.n / cs) * cs;
      std::vector<int16_t> tail(v.begin() + long(std::min(q, v.size())), v.end());
      v.resize(s.n);
      m.files[s.b] = std::move(tail);
      return "";
    }
    case wop::combine: {
      if (pf_combine_w(pa.c_str(), pb.c_str()) != 0) return fail_msg("combine", s.a);
      auto& v = m.files[s.a];
      // The second file's chain follows whole clusters, so the first is filled up with unchecked
      // bytes: 1500 + 4000 with 2048-byte clusters gives 6048, of which 1500 to 2047 may hold
      // anything.
      size_t round = (v.size() + cs - 1) / cs * cs;
      v.resize(round, -1);
      auto& w = m.files[s.b];
      v.insert(v.end(), w.begin(), w.end());
      m.files.erase(s.b);
      return "";
    }
  }
  return "unknown step";
}

std::string check_with_mtools(const mem_disk& d, const wmodel& m, const std::vector<std::u16string>& skip, uint32_t off,
                              size_t* files_read) {
  return check_image_with_mtools(write_image(d, "chk.img") + (off ? "@@" + std::to_string(uint64_t(off) * 512) : ""), m,
                                 skip, files_read);
}

// Every file at once: mcopy -s into a directory, then each file's bytes against the model's.
std::string check_image_with_mtools(const std::string& img, const wmodel& m, const std::vector<std::u16string>& skip,
                                    size_t* files_read) {
  namespace fs = std::filesystem;
  std::string got = scratch_dir() + "/got", out;
  // Cleared each time, or a file left by an earlier check could hide one that is missing now.
  fs::remove_all(got);
  fs::create_directories(got);
  run_cmd("mcopy -s -n -i '" + img + "' '::*' '" + got + "/'", &out);
  if (files_read) {
    *files_read = 0;
    // Counts every regular file that came out, also skipped ones and those the model does not
    // know, which the loop below does not report.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(got)) *files_read += e.is_regular_file();
  }
  std::string errors;
  for (auto& kv : m.files) {
    if (std::find(skip.begin(), skip.end(), kv.first) != skip.end()) continue;
    std::string rel = utf8(kv.first);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (!fs::exists(got + "/" + rel)) {
      errors += rel + ": missing in the image\n";
      continue;
    }
    std::vector<uint8_t> b = slurp(got + "/" + rel);
    bool same = b.size() == kv.second.size();
    for (size_t i = 0; same && i < b.size(); i++) same = kv.second[i] < 0 || kv.second[i] == b[i];
    if (!same)
      errors += rel + ": content differs (size " + std::to_string(b.size()) + ", want " +
                std::to_string(kv.second.size()) + ")\n";
  }
  return errors;
}
