/*
 * Builds FAT32 card images for the DCF tests, runs the camera over them and reads the results back
 * from the image. Listed files go through a host tree that mcopy copies onto the card, while large
 * numbers of numbered files are written by a small FAT32 writer into a folder mcopy has already
 * made. Helpers called inside the camera body go through the mw, ff and system calls; those that
 * inspect the card run mtools on the image. Both path styles are brought to one form before they
 * reach mtools.
 */
#include "dcf_card.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fat_image.h"
#include "src/mw/mw_system.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"
#include "tests/harness/file_bytes.h"

namespace fs = std::filesystem;

namespace {

// Drops a leading "D:\" and turns backslashes into slashes, so "D:\DCIM\100MEDIA" becomes
// "DCIM/100MEDIA"; a path already in card form passes unchanged.
std::string img_path(const std::string& path) {
  std::string p = path;
  if (p.rfind("D:\\", 0) == 0) p = p.substr(3);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

void host_file(const fs::path& p, uint32_t size, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::vector<uint8_t> data = pattern_bytes(size, seed);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), size);
}

// The bulk files written straight into the image's FAT32 structures: mtools looks through the whole
// folder for a clash before it adds each name, and a folder of thousands of names took it seconds.
// The folder itself (made by mcopy, its "." and ".." included) is extended; each file takes one
// cluster, both FATs and the FSInfo free count follow, and the entries carry the folder's own
// times. fsck.fat judges every card the tests end with, and mtools reads the files back.
class fat32_image {
 public:
  // Reads the geometry from the boot sector and the whole first FAT into memory. Any early return
  // leaves ok_ false, which folder() and add_files() test before they touch the image.
  explicit fat32_image(const std::string& path) : fd_(open(path.c_str(), O_RDWR)) {
    uint8_t b[512];
    if (fd_ < 0 || pread(fd_, b, sizeof b, 0) != ssize_t(sizeof b)) return;
    bps_ = le16(b + 11);
    spc_ = b[13];
    uint32_t reserved = le16(b + 14), fats = b[16], fat_sectors = le32(b + 36), total = le32(b + 32);
    root_ = le32(b + 44);
    info_sector_ = le16(b + 48);
    // A nonzero 16-bit FAT size at offset 22 means FAT12 or FAT16, whose entries and root folder
    // are laid out differently from what this class handles.
    if (bps_ != 512 || !spc_ || !fats || !fat_sectors || le16(b + 22) != 0) return;
    fat_at_ = uint64_t(reserved) * bps_;
    fat_bytes_ = uint64_t(fat_sectors) * bps_;
    fats_ = fats;
    data_at_ = fat_at_ + fats * fat_bytes_;
    // One past the highest cluster number, since numbering starts at 2: 131072 sectors with data
    // from sector 2080 and one sector per cluster give 128992 clusters, numbered 2 to 128993.
    clusters_ = (total - uint32_t(data_at_ / bps_)) / spc_ + 2;
    fat_.resize(fat_bytes_ / 4);
    // The FAT is read straight into 32-bit words, which relies on a little-endian host.
    ok_ = pread(fd_, fat_.data(), fat_bytes_, off_t(fat_at_)) == ssize_t(fat_bytes_) && clusters_ <= fat_.size();
  }
  ~fat32_image() {
    if (fd_ >= 0) close(fd_);
  }

  // The first cluster of the folder at '/'-separated 'path' (upper-case short names), 0 when absent.
  uint32_t folder(const std::string& path) {
    // Starts at the root and descends one path part per round. Long-name entries have attribute
    // 0x0f and volume labels 0x08, so the 0x18 mask leaves only real folders to match.
    uint32_t c = root_;
    size_t at = 0;
    while (ok_ && at < path.size()) {
      size_t slash = path.find('/', at);
      std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      at = slash == std::string::npos ? path.size() : slash + 1;
      std::vector<uint8_t> d = chain_bytes(c);
      uint32_t next = 0;
      for (size_t e = 0; e + 32 <= d.size() && d[e] != 0; e += 32)
        if (d[e] != 0xe5 && (d[e + 11] & 0x18) == 0x10 &&
            short_name(part) == std::string(d.begin() + e, d.begin() + e + 11))
          next = uint32_t(le16(&d[e + 20])) << 16 | le16(&d[e + 26]);
      if (!next) return 0;
      c = next;
    }
    return ok_ ? c : 0;
  }

  // Appends files (8.3 names, each of at most a cluster) to the folder whose first cluster is 'dir'.
  bool add_files(uint32_t dir, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    if (!ok_ || !dir) return false;
    const uint32_t cluster_bytes = spc_ * bps_;
    std::vector<uint32_t> chain;
    // Cluster numbers use the low 28 bits of an entry. The end mark is beyond clusters_ and stops
    // the walk; the length limit stops it on a chain that loops.
    for (uint32_t c = dir; c >= 2 && c < clusters_ && chain.size() < clusters_; c = fat_[c] & 0x0fffffff)
      chain.push_back(c);
    std::vector<uint8_t> d = chain_bytes(dir);
    size_t end = 0;
    while (end + 32 <= d.size() && d[end] != 0) end += 32;
    // At least one entry is needed because the time stamps below come from the first one. A failed
    // read gives no bytes and ends here too.
    if (end < 32) return false;
    // The creation, access and modification times of the folder's "." (bytes 13-19 and 22-25).
    uint8_t stamp[13];
    std::copy(d.begin() + 13, d.begin() + 26, stamp);
    uint32_t free_from = 2;
    // Claims the lowest free cluster and marks it as the end of a chain, in memory only. free_from
    // stays on the claimed cluster; the next call steps past it because its entry is no longer
    // zero.
    auto take = [&]() -> uint32_t {
      while (free_from < clusters_ && fat_[free_from] != 0) free_from++;
      if (free_from >= clusters_) return 0;
      fat_[free_from] = 0x0fffffff;
      taken_++;
      return free_from;
    };
    for (const auto& [name, data] : files) {
      // Twelve characters are the longest 8.3 name, dot included.
      if (data.size() > cluster_bytes || name.size() > 12) return false;
      uint32_t c = take();
      if (!c) return false;
      std::vector<uint8_t> block(cluster_bytes, 0);
      std::copy(data.begin(), data.end(), block.begin());
      // File data goes to disk at once, but the folder and the FATs are written only after the
      // loop, so a failure in here leaves the card's listing and allocation as they were.
      if (!write_at(cluster_at(c), block)) return false;
      // When the folder's clusters are full, a zeroed one is linked to the tail; its zero bytes
      // also mark the end of the entries. This must come before e is taken, as the resize can move
      // the buffer.
      if (end + 32 > d.size()) {
        uint32_t more = take();
        if (!more) return false;
        fat_[chain.back()] = more;
        chain.push_back(more);
        d.resize(d.size() + cluster_bytes, 0);
      }
      uint8_t* e = &d[end];
      std::string sn = short_name(name);
      std::copy(sn.begin(), sn.end(), e);
      e[11] = 0x20;   // archive
      // The 13 copied bytes cover offsets 13 to 25 and so bring along the high cluster word of "."
      // at 20. The cluster number has to be stored after this copy.
      std::copy(stamp, stamp + 13, e + 13);
      put16(e + 20, uint16_t(c >> 16));
      put16(e + 26, uint16_t(c));
      put32(e + 28, uint32_t(data.size()));
      end += 32;
    }
    for (size_t i = 0; i < chain.size(); i++)
      if (!write_at(cluster_at(chain[i]),
                    std::vector<uint8_t>(d.begin() + i * cluster_bytes, d.begin() + (i + 1) * cluster_bytes)))
        return false;
    for (uint32_t f = 0; f < fats_; f++)
      if (pwrite(fd_, fat_.data(), fat_bytes_, off_t(fat_at_ + f * fat_bytes_)) != ssize_t(fat_bytes_)) return false;
    // free_from is the last cluster taken, so the search hint points to the one after it.
    return update_info(free_from + 1);
  }

 private:
  static uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
  static uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
  static void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
  static void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v)), put16(p + 2, uint16_t(v >> 16)); }
  // Gives the 11-byte padded form stored in an entry: "FILE0001.JPG" becomes "FILE0001JPG", and
  // "100MEDIA" gets three trailing spaces. Case is kept, so callers pass upper case.
  static std::string short_name(const std::string& n) {
    size_t dot = n.find('.');
    std::string base = n.substr(0, dot), ext = dot == std::string::npos ? "" : n.substr(dot + 1);
    base.resize(8, ' ');
    ext.resize(3, ' ');
    return base + ext;
  }
  uint64_t cluster_at(uint32_t c) const { return data_at_ + uint64_t(c - 2) * spc_ * bps_; }
  bool write_at(uint64_t at, const std::vector<uint8_t>& b) {
    return pwrite(fd_, b.data(), b.size(), off_t(at)) == ssize_t(b.size());
  }
  // Returns the contents of a whole cluster chain, or nothing if a read fails. The count n bounds
  // the walk on a looping chain.
  std::vector<uint8_t> chain_bytes(uint32_t c) {
    std::vector<uint8_t> out;
    for (size_t n = 0; c >= 2 && c < clusters_ && n < clusters_; n++, c = fat_[c] & 0x0fffffff) {
      std::vector<uint8_t> b(spc_ * bps_);
      if (pread(fd_, b.data(), b.size(), off_t(cluster_at(c))) != ssize_t(b.size())) return {};
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  // The FSInfo sector's free count and next-free hint.
  bool update_info(uint32_t next_free) {
    // 0 and 0xffff both mean the volume has no FSInfo sector, which is not an error.
    if (!info_sector_ || info_sector_ == 0xffff) return true;
    uint8_t s[512];
    off_t at = off_t(info_sector_) * bps_;
    if (pread(fd_, s, sizeof s, at) != ssize_t(sizeof s) || le32(s) != 0x41615252) return false;
    uint32_t free = le32(s + 488);
    // 0xffffffff stands for an unknown free count and is left so; otherwise the clusters taken for
    // files and for folder growth are both subtracted.
    if (free != 0xffffffff) put32(s + 488, free - taken_);
    put32(s + 492, next_free);
    return pwrite(fd_, s, sizeof s, at) == ssize_t(sizeof s);
  }

  int fd_ = -1;
  bool ok_ = false;
  uint32_t bps_ = 0, spc_ = 0, root_ = 0, info_sector_ = 0, fats_ = 0, clusters_ = 0, taken_ = 0;
  uint64_t fat_at_ = 0, fat_bytes_ = 0, data_at_ = 0;
  std::vector<uint32_t> fat_;
};

}   // namespace

// Returns the image's path, or an empty string when any step fails, which the tests check before
// they go on.
std::string dcf_make_card(const std::string& name, const std::vector<std::string>& dirs,
                          const std::vector<std::string>& files, const std::string& bulk_dir, int bulk) {
  std::string card = mw_make_card(name, 64);
  if (card.empty()) return "";
  fs::path tree = fs::path(scratch_dir()) / ("tree_" + name);
  fs::remove_all(tree);
  fs::create_directories(tree);
  for (const std::string& d : dirs) fs::create_directories(tree / d);
  uint32_t seed = 1;
  for (const std::string& f : files) {
    // "DCIM/100MEDIA/FILE0005.JPG@0" makes an empty FILE0005.JPG: the suffix is cut from the name.
    bool empty = f.size() > 2 && f.substr(f.size() - 2) == "@0";
    host_file(tree / (empty ? f.substr(0, f.size() - 2) : f), empty ? 0 : 1024, seed++);
  }
  // The bulk folder must be on the card before the direct writing starts, because add_files()
  // extends an existing folder and never creates one.
  if (bulk > 0) fs::create_directories(tree / bulk_dir);
  // With an empty tree the shell would hand mcopy a literal "*" and the copy would fail, so a bare
  // card skips this step.
  if (!fs::is_empty(tree) &&
      run_cmd("cd '" + tree.string() + "' && mcopy -s -Q -i '" + card + "' * ::/ >/dev/null 2>&1") != 0)
    return "";
  if (bulk > 0) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (int i = 1; i <= bulk; i++) {
      char n[32];
      // Numbers up to 9999 fit an 8.3 name; 10000 would give 13 characters and add_files() would
      // refuse it.
      snprintf(n, sizeof n, "FILE%04d.JPG", i);
      files.emplace_back(n, pattern_bytes(64, seed++));
    }
    fat32_image img(card);
    if (!img.add_files(img.folder(bulk_dir), files)) return "";
  }
  return card;
}

std::string dcf_copy_card(const std::string& card, const std::string& name) {
  std::string to = scratch_dir() + "/" + name;
  fs::copy_file(card, to, fs::copy_options::overwrite_existing);
  return to;
}

// False when the card is not accepted, and then the body never runs; otherwise the camera run's
// own answer.
bool dcf_run(const std::string& card, const std::function<void()>& body) {
  if (mw_insert_card(card) != 0) return false;
  return mw_run_camera(body);
}

void dcf_tune(uint32_t set, uint32_t clear, int policy, int max_file, int pfix_mode) {
  dcf_config_t cfg{};
  mw_dmf_cmd(MW_DMF_GET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
  // Clearing comes last, so a bit given in both masks ends up clear. Fields with a negative
  // argument keep the values just read.
  cfg.flags = (cfg.flags | set) & ~clear;
  if (policy >= 0) cfg.policy = static_cast<uint8_t>(policy);
  if (max_file >= 0) cfg.max_file_num = static_cast<uint16_t>(max_file);
  if (pfix_mode >= 0) cfg.file_pfix_mode = static_cast<uint8_t>(pfix_mode);
  mw_dmf_cmd(MW_DMF_SET_CONFIG, 0, reinterpret_cast<uintptr_t>(&cfg));
}

int dcf_activate() {
  // The print-order, database and playlist modules have no implementation: their refusals are summed
  // into the answer (-4, -8, -16); -1 and -2 are the drive's and the media files' own.
  int sr = mw_set_root(u"D:");
  if (sr == -1 || sr == -2) return -1;
  int32_t id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 3);
  // A refused first query is retried with 0 as its last argument; if that is refused as well, the
  // refresh gets id 0.
  if (id < 0) id = mw_dmf_cmd(MW_DMF_GET_IMPL, reinterpret_cast<uintptr_t>(u"D:"), 0);
  return mw_dmf_cmd(MW_DMF_REFRESH, static_cast<uintptr_t>(id < 0 ? 0 : id), reinterpret_cast<uintptr_t>(u"D:"));
}

// The size also serves as the pattern's seed, so files of different sizes are generated from
// different seeds. A failed open is silent, and the test sees it only as a missing file.
void dcf_write_file(const char16_t* name, uint32_t size) {
  FF_FILE* f = ff_fopen(name, u"w");
  if (!f) return;
  std::vector<uint8_t> data = pattern_bytes(size, size);
  ff_fwrite(data.data(), 1, size, f);
  ff_fclose(f);
}

calendar_time dcf_clock() {
  calendar_time t{};
  QMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&t), 0);
  return t;
}

std::string dcf_utf8(const char16_t* s) { return utf8(s); }
std::u16string dcf_u16(const std::string& s) { return u16(s); }

bool dcf_card_has(const std::string& card, const std::string& path) {
  return run_cmd("mdir -b -i '" + card + "' '::/" + img_path(path) + "' >/dev/null 2>&1") == 0;
}

std::string dcf_mdir(const std::string& card, const std::string& dir) {
  std::string out;
  run_cmd("mdir -i '" + card + "' '::/" + img_path(dir) + "'", &out);
  return out;
}

std::string dcf_mdir_names(const std::string& card, const std::string& dir) {
  std::string out;
  run_cmd("mdir -b -i '" + card + "' '::/" + img_path(dir) + "'", &out);
  return out;
}

// Counts the lines of the bare listing, so subfolders count as well. -1 means mdir failed, as it
// does for a folder that is gone.
int dcf_count_files(const std::string& card, const std::string& dir) {
  std::string out;
  if (run_cmd("mdir -b -i '" + card + "' '::/" + img_path(dir) + "'", &out) != 0) return -1;
  int n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

std::string dcf_card_md5(const std::string& card, const std::string& path) { return mw_card_md5(card, img_path(path)); }

std::string dcf_attrib(const std::string& card, const std::string& path) {
  std::string out;
  if (run_cmd("mattrib -i '" + card + "' '::/" + img_path(path) + "'", &out) != 0) return "?";
  size_t colon = out.find(':');
  // Only the flags before the "::/" path are kept, so that a search for a letter such as 'H'
  // cannot match the file's name.
  return colon == std::string::npos ? out : out.substr(0, colon);
}

// Every call reuses the same scratch file, so the bytes are returned rather than the path. An
// empty result can mean an absent file or one of no length.
std::vector<uint8_t> dcf_card_bytes(const std::string& card, const std::string& path) {
  std::string to = scratch_dir() + "/card_bytes.bin";
  fs::remove(to);
  if (run_cmd("mcopy -n -i '" + card + "' '::/" + img_path(path) + "' '" + to + "' 2>/dev/null") != 0) return {};
  return ::file_bytes(to);
}
