// NAND chip model: the array behind the flash controller, its storage and its injected faults.
#include "nand_chip.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "board_stop.h"
#include "events.h"

namespace {

constexpr sim_time_t US = SIM_US;

// Name, ID, page / spare, pages per block, blocks per chip, chips, tR, tPROG, tBERS, bus.
const nand_chip_kind KINDS[] = {
    {"HY27UF082G2B", 0xADDA1095u, 2048, 64, 64, 2048, 1, 25 * US, 250 * US, 2000 * US, 25},
    {"K9F1208", 0xEC76A5C0u, 512, 16, 32, 4096, 1, 12 * US, 200 * US, 2000 * US, 50},
    {"K9K8G08", 0xECD35195u, 2048, 64, 64, 8192, 1, 25 * US, 250 * US, 2000 * US, 25},
    {"K9WAG08", 0xECD35195u, 2048, 64, 64, 8192, 2, 25 * US, 250 * US, 2000 * US, 25},
    {"K9NBG08", 0xECD35195u, 2048, 64, 64, 8192, 4, 25 * US, 250 * US, 2000 * US, 25},
    // A chip of a known maker and device whose third and fourth ID bytes no part-table row carries.
    {"ECF1801D", 0xECF1801Du, 2048, 64, 64, 1024, 1, 25 * US, 250 * US, 2000 * US, 25},
    // A chip no part-table row knows at all.
    {"UNLISTED", 0x9A3C1095u, 2048, 64, 64, 1024, 1, 25 * US, 250 * US, 2000 * US, 25},
};

// One mapped area (main or spare bytes of every page), stored inverted.
struct area {
  int fd = -1;
  uint8_t* base = nullptr;
  uint64_t size = 0;
};

struct flip {
  uint32_t byte;
  int bit;
  uint32_t reads;
};

struct nand_state {
  const nand_chip_kind* kind = nullptr;
  area main, spare;
  std::set<uint64_t> fail_program, fail_erase;
  std::map<uint64_t, std::vector<flip>> flips;
  // Faults scheduled by operation count: each kind's operations so far, and the faults due, keyed by
  // the count of the operation they hit.
  uint64_t ops[3] = {};
  std::multimap<uint64_t, nand_chip_fault> due[3];
  nand_chip_counters counters;
  // Blocks known to hold nothing but erased bytes: erasing one again needs no work on the store.
  // Giving a range back to the file system unmaps it from every thread of the board, which costs far
  // more than the erase itself, and a first boot erases every block of a blank chip.
  std::vector<uint8_t> erased;
  // Blocks a program or erase reached since the trace was last taken.
  std::vector<uint8_t> written;
  // Power cut: the program or erase that brings the count to 0 stops half done and the chip is dead.
  uint64_t cut_left = UINT64_MAX;
  bool cut_stop_board = false;
  bool dead = false;
};

nand_state g_nand;
const nand_chip_kind* g_chosen = &KINDS[0];

uint64_t pages_per_chip(const nand_chip_kind& k) { return uint64_t{k.pages_per_block} * k.blocks_per_chip; }

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

struct board_nand_config {
  const nand_chip_kind* kind = nullptr;
  std::vector<uint64_t> factory_bad;
};

// Reads "key = value" lines; false with a reason for a line it cannot take.
bool read_config(const std::string& path, board_nand_config* cfg, bool* exists, std::string* error) {
  FILE* f = fopen(path.c_str(), "r");
  *exists = f != nullptr;
  if (!f) return true;
  char line[512];
  int n = 0;
  bool ok = true;
  while (ok && fgets(line, sizeof line, f)) {
    n++;
    std::string s = trim(line);
    if (s.empty() || s[0] == '#') continue;
    size_t eq = s.find('=');
    std::string key = eq == std::string::npos ? s : trim(s.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : trim(s.substr(eq + 1));
    if (key == "chip") {
      cfg->kind = nand_chip_find_kind(value);
      if (!cfg->kind) {
        *error = path + ":" + std::to_string(n) + ": no NAND chip kind \"" + value + "\"";
        ok = false;
      }
    } else if (key == "factory_bad") {
      std::istringstream in(value);
      std::string word;
      while (ok && in >> word) {
        char* end = nullptr;
        unsigned long long b = strtoull(word.c_str(), &end, 0);
        if (end == word.c_str() || *end) {
          *error = path + ":" + std::to_string(n) + ": \"" + word + "\" is not a block number";
          ok = false;
        } else {
          cfg->factory_bad.push_back(b);
        }
      }
    } else {
      *error = path + ":" + std::to_string(n) + ": unknown key \"" + key + "\"";
      ok = false;
    }
  }
  fclose(f);
  return ok;
}

void unmap(area& a) {
  if (a.base) munmap(a.base, a.size);
  if (a.fd >= 0) close(a.fd);
  a = area{};
}

// Maps 'size' bytes of the file (made sparse at that size when shorter), or anonymous memory when
// 'path' is empty. 'fresh' tells whether the file was new or empty.
bool map_area(area& a, const std::string& path, uint64_t size, bool* fresh, std::string* error) {
  a.size = size;
  *fresh = true;
  if (path.empty()) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      *error = "cannot map the NAND's memory: " + std::string(strerror(errno));
      return false;
    }
    a.base = static_cast<uint8_t*>(p);
    return true;
  }
  a.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct stat st;
  if (a.fd < 0 || fstat(a.fd, &st) != 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  *fresh = st.st_size == 0;
  if (static_cast<uint64_t>(st.st_size) < size && ftruncate(a.fd, static_cast<off_t>(size)) != 0) {
    *error = "cannot size " + path + ": " + strerror(errno);
    return false;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, a.fd, 0);
  if (p == MAP_FAILED) {
    *error = "cannot map " + path + ": " + strerror(errno);
    return false;
  }
  a.base = static_cast<uint8_t*>(p);
  return true;
}

// Sets a range back to erased (zero in the inverted store), giving whole host pages back where it can
// so that an erased block costs no storage.
void erase_range(area& a, uint64_t off, uint64_t len) {
  const uint64_t host_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t first = (off + host_page - 1) / host_page * host_page;
  uint64_t last = (off + len) / host_page * host_page;
  if (first >= last) {
    memset(a.base + off, 0, len);
    return;
  }
  memset(a.base + off, 0, first - off);
  memset(a.base + last, 0, off + len - last);
  bool released = a.fd >= 0 ? fallocate(a.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first),
                                        static_cast<off_t>(last - first)) == 0
                            : madvise(a.base + first, last - first, MADV_DONTNEED) == 0;
  if (!released) memset(a.base + first, 0, last - first);
}

// Marks the blocks whose bytes of an area hold data in its file as not known erased; a hole reads as
// erased bytes. Anonymous memory starts all erased.
void scan_written(const area& a, uint64_t block_bytes, std::vector<uint8_t>& erased) {
  if (a.fd < 0 || block_bytes == 0) return;
  off_t end = static_cast<off_t>(a.size);
  for (off_t pos = 0; pos < end;) {
    off_t data = lseek(a.fd, pos, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = lseek(a.fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (uint64_t b = static_cast<uint64_t>(data) / block_bytes;
         b < erased.size() && b * block_bytes < static_cast<uint64_t>(hole); b++)
      erased[b] = 0;
    pos = hole;
  }
}

// A word at a time: every boot reads megabytes of pages.
void copy_out(uint8_t* dst, const uint8_t* src, uint32_t len) {
  uint32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, src + i, 8);
    w = ~w;
    memcpy(dst + i, &w, 8);
  }
  for (; i < len; i++) dst[i] = static_cast<uint8_t>(~src[i]);
}

// A program clears the bits the value has clear: in the inverted store, an OR of the inverted value.
void program_into(uint8_t* store, const uint8_t* in, uint32_t len) {
  uint32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w, v;
    memcpy(&w, store + i, 8);
    memcpy(&v, in + i, 8);
    w |= ~v;
    memcpy(store + i, &w, 8);
  }
  for (; i < len; i++) store[i] |= static_cast<uint8_t>(~in[i]);
}

uint8_t* main_of(uint64_t page) { return g_nand.main.base + page * g_nand.kind->page_size; }
uint8_t* spare_of(uint64_t page) { return g_nand.spare.base + page * g_nand.kind->spare_size; }

bool valid_page(uint64_t page) { return g_nand.kind && page < nand_chip_pages(); }

// A page's bytes as stored. A page of a block known erased reads as erased bytes without touching
// the store: most of the board's NAND file is holes, and each host page of a hole read through the
// mapping costs a zero-filled page of the host's cache (at boot, the bad-block scan alone made that
// most of the board's host time).
void read_stored(uint64_t page, uint8_t* main, uint8_t* spare) {
  const nand_chip_kind& k = *g_nand.kind;
  if (g_nand.erased[page / k.pages_per_block]) {
    if (main) memset(main, 0xff, k.page_size);
    if (spare) memset(spare, 0xff, k.spare_size);
    return;
  }
  if (main) copy_out(main, main_of(page), k.page_size);
  if (spare) copy_out(spare, spare_of(page), k.spare_size);
}

// Counts one operation of a kind; the faults scheduled for it, taken off the schedule.
std::vector<nand_chip_fault> faults_now(nand_chip_op op) {
  std::vector<nand_chip_fault> out;
  auto& due = g_nand.due[op];
  uint64_t n = ++g_nand.ops[op];
  for (auto it = due.find(n); it != due.end() && it->first == n; it = due.erase(it)) out.push_back(it->second);
  return out;
}

// A program or erase fault due now: true when this operation fails.
bool write_fault_now(nand_chip_op op, uint64_t block) {
  bool fail = false;
  for (const nand_chip_fault& f : faults_now(op)) {
    fail = true;
    if (f.for_good) (op == NAND_CHIP_PROGRAM ? g_nand.fail_program : g_nand.fail_erase).insert(block);
  }
  return fail;
}

}   // namespace

const nand_chip_kind* nand_chip_find_kind(std::string_view name) {
  for (const nand_chip_kind& k : KINDS)
    if (name == k.name) return &k;
  return nullptr;
}

const nand_chip_kind* nand_chip_kind_at(int index) {
  return index >= 0 && index < static_cast<int>(std::size(KINDS)) ? &KINDS[index] : nullptr;
}

bool nand_chip_choose(const char* name) {
  const nand_chip_kind* k = name ? nand_chip_find_kind(name) : nullptr;
  g_chosen = k ? k : &KINDS[0];
  return k != nullptr;
}

bool nand_chip_open(const std::string& dir, std::string* error) {
  nand_chip_close();
  board_nand_config cfg;
  bool cfg_exists = false;
  std::string cfg_path = dir.empty() ? std::string() : dir + "/" + NAND_BOARD_CONFIG;
  if (!cfg_path.empty() && !read_config(cfg_path, &cfg, &cfg_exists, error)) return false;
  if (!cfg.kind) cfg.kind = g_chosen;
  if (!cfg_path.empty() && !cfg_exists) {
    if (FILE* f = fopen(cfg_path.c_str(), "w")) {
      fprintf(f, "chip = %s\n", cfg.kind->name);
      fclose(f);
    }
  }
  const nand_chip_kind& k = *cfg.kind;
  uint64_t pages = pages_per_chip(k) * k.chips;
  bool fresh_main = true, fresh_spare = true;
  std::string main_path = dir.empty() ? std::string() : dir + "/" + NAND_BOARD_MAIN;
  std::string spare_path = dir.empty() ? std::string() : dir + "/" + NAND_BOARD_SPARE;
  if (!map_area(g_nand.main, main_path, pages * k.page_size, &fresh_main, error) ||
      !map_area(g_nand.spare, spare_path, pages * k.spare_size, &fresh_spare, error)) {
    nand_chip_close();
    return false;
  }
  g_nand.kind = &k;
  g_nand.erased.assign(nand_chip_blocks(), 1);
  g_nand.written.assign(nand_chip_blocks(), 0);
  scan_written(g_nand.main, uint64_t{k.pages_per_block} * k.page_size, g_nand.erased);
  scan_written(g_nand.spare, uint64_t{k.pages_per_block} * k.spare_size, g_nand.erased);
  if (fresh_main && fresh_spare)
    for (uint64_t b : cfg.factory_bad) nand_chip_factory_bad(b);
  return true;
}

void nand_chip_close() {
  unmap(g_nand.main);
  unmap(g_nand.spare);
  g_nand = nand_state{};
}

const nand_chip_kind* nand_chip_kind_now() { return g_nand.kind; }

uint64_t nand_chip_pages() { return g_nand.kind ? pages_per_chip(*g_nand.kind) * g_nand.kind->chips : 0; }
uint64_t nand_chip_blocks() { return g_nand.kind ? nand_chip_pages() / g_nand.kind->pages_per_block : 0; }

bool nand_chip_read(uint64_t page, uint8_t* out) {
  if (!valid_page(page)) return false;
  const nand_chip_kind& k = *g_nand.kind;
  read_stored(page, out, out + k.page_size);
  g_nand.counters.page_reads++;
  for (const nand_chip_fault& f : faults_now(NAND_CHIP_READ)) {
    uint32_t byte = f.byte % k.page_size;
    nand_chip_flip(page, byte, 0, f.reads);
    // The second bit in the same byte, so in the same sector.
    if (f.bits > 1) nand_chip_flip(page, byte, 1, f.reads);
  }
  auto it = g_nand.flips.find(page);
  if (it != g_nand.flips.end()) {
    std::vector<flip>& list = it->second;
    for (flip& f : list) {
      if (f.byte < k.page_size + k.spare_size) out[f.byte] ^= static_cast<uint8_t>(1u << f.bit);
      f.reads--;
    }
    std::erase_if(list, [](const flip& f) { return f.reads == 0; });
    if (list.empty()) g_nand.flips.erase(it);
  }
  return true;
}

// Counts one program or erase against a pending power cut. True when this operation is the one the
// power goes in: it is then done only in part and the chip answers nothing more.
bool cut_now() {
  if (g_nand.cut_left == UINT64_MAX) return false;
  if (--g_nand.cut_left != 0) return false;
  g_nand.cut_left = UINT64_MAX;
  g_nand.dead = true;
  if (g_nand.cut_stop_board) board_request_stop(BOARD_STOP_POWER_OFF);
  return true;
}

bool nand_chip_program(uint64_t page, const uint8_t* in, bool write_protect) {
  if (!valid_page(page) || g_nand.dead) return false;
  const nand_chip_kind& k = *g_nand.kind;
  g_nand.written[page / k.pages_per_block] = 1;
  if (cut_now()) {
    // The first half of the page's main bytes made it into the array.
    g_nand.erased[page / k.pages_per_block] = 0;
    program_into(main_of(page), in, k.page_size / 2);
    return false;
  }
  bool scheduled = write_fault_now(NAND_CHIP_PROGRAM, page / k.pages_per_block);
  if (write_protect || scheduled || g_nand.fail_program.count(page / k.pages_per_block)) {
    g_nand.counters.failed_programs++;
    return false;
  }
  g_nand.erased[page / k.pages_per_block] = 0;
  // Inverted store: clearing a bit of the value sets it in the store.
  program_into(main_of(page), in, k.page_size);
  program_into(spare_of(page), in + k.page_size, k.spare_size);
  g_nand.counters.page_programs++;
  return true;
}

bool nand_chip_erase(uint64_t block, bool write_protect) {
  if (!g_nand.kind || block >= nand_chip_blocks() || g_nand.dead) return false;
  const nand_chip_kind& k = *g_nand.kind;
  g_nand.written[block] = 1;
  if (cut_now()) {
    // The first half of the block's pages were erased.
    uint64_t first = block * k.pages_per_block;
    erase_range(g_nand.main, first * k.page_size, uint64_t{k.pages_per_block / 2} * k.page_size);
    erase_range(g_nand.spare, first * k.spare_size, uint64_t{k.pages_per_block / 2} * k.spare_size);
    g_nand.erased[block] = 0;
    return false;
  }
  bool scheduled = write_fault_now(NAND_CHIP_ERASE, block);
  if (write_protect || scheduled || g_nand.fail_erase.count(block)) {
    g_nand.counters.failed_erases++;
    return false;
  }
  uint64_t first = block * k.pages_per_block;
  if (!g_nand.erased[block]) {
    erase_range(g_nand.main, first * k.page_size, uint64_t{k.pages_per_block} * k.page_size);
    erase_range(g_nand.spare, first * k.spare_size, uint64_t{k.pages_per_block} * k.spare_size);
    g_nand.erased[block] = 1;
  }
  g_nand.counters.block_erases++;
  return true;
}

void nand_chip_factory_bad(uint64_t block) {
  if (!g_nand.kind || block >= nand_chip_blocks()) return;
  const nand_chip_kind& k = *g_nand.kind;
  uint32_t marker = k.spare_size == 16 ? 5 : 0;
  g_nand.erased[block] = 0;
  for (uint64_t p = 0; p < 2; p++) spare_of(block * k.pages_per_block + p)[marker] = 0xff;   // 0x00, inverted
}

void nand_chip_fail_block(uint64_t block, bool program, bool erase) {
  if (program)
    g_nand.fail_program.insert(block);
  else
    g_nand.fail_program.erase(block);
  if (erase)
    g_nand.fail_erase.insert(block);
  else
    g_nand.fail_erase.erase(block);
}

void nand_chip_flip(uint64_t page, uint32_t byte, int bit, uint32_t reads) {
  if (reads == 0 || bit < 0 || bit > 7) return;
  g_nand.flips[page].push_back(flip{byte, bit, reads});
}

void nand_chip_schedule_fault(const nand_chip_fault& fault) {
  if (fault.nth == 0 || fault.op > NAND_CHIP_READ || (fault.op == NAND_CHIP_READ && fault.reads == 0)) return;
  g_nand.due[fault.op].emplace(g_nand.ops[fault.op] + fault.nth, fault);
}

void nand_chip_clear_faults() {
  g_nand.fail_program.clear();
  g_nand.fail_erase.clear();
  g_nand.flips.clear();
  for (auto& d : g_nand.due) d.clear();
}

bool nand_chip_peek(uint64_t page, uint8_t* main, uint8_t* spare) {
  if (!valid_page(page)) return false;
  read_stored(page, main, spare);
  return true;
}

bool nand_chip_poke(uint64_t page, const uint8_t* main, const uint8_t* spare) {
  if (!valid_page(page)) return false;
  g_nand.erased[page / g_nand.kind->pages_per_block] = 0;
  if (main) copy_out(main_of(page), main, g_nand.kind->page_size);
  if (spare) copy_out(spare_of(page), spare, g_nand.kind->spare_size);
  return true;
}

nand_chip_counters nand_chip_stats() { return g_nand.counters; }

std::vector<uint64_t> nand_chip_take_written_blocks() {
  std::vector<uint64_t> out;
  for (uint64_t b = 0; b < g_nand.written.size(); b++)
    if (g_nand.written[b]) out.push_back(b);
  std::fill(g_nand.written.begin(), g_nand.written.end(), 0);
  return out;
}

void nand_chip_cut_power_after_ops(uint64_t n, bool stop_board) {
  g_nand.cut_left = n == 0 ? UINT64_MAX : n;
  g_nand.cut_stop_board = stop_board;
}

bool nand_chip_power_cut() { return g_nand.dead; }

namespace {
bool nand_cut_verb(const std::string& args, std::string* error) {
  char* end = nullptr;
  unsigned long long n = strtoull(args.c_str(), &end, 0);
  if (end == args.c_str() || n == 0) {
    *error = "nand_cut takes a count of operations above 0";
    return false;
  }
  nand_chip_cut_power_after_ops(n, true);
  return true;
}
}   // namespace

void nand_chip_register_verbs() {
  board_register_verb("nand_cut", nand_cut_verb,
                      "<n>   power fails during the n-th NAND program or erase from then on; the run ends");
}
