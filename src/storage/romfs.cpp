// The ROM file system. The image lies at the start of the "rom" firmware partition: a 2048-byte header
// (file count, magic), 128-byte entries from 2048, and the files on 2048-byte boundaries. Only the
// header and the entries are loaded; file data is read page by page when asked for, stepping over the
// partition's bad blocks as the programmer stepped over them when it wrote the image.
#include "src/storage/romfs.h"

#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel.h"
#include "src/drivers/soc/rct.h"
#include "src/storage/fw_format.h"
#include "src/storage/fwpart.h"
#include "src/storage/fwprog.h"
#include "src/storage/nand/nand.h"
#include "src/storage/scardmgr.h"
#include "src/storage/sm.h"
#include "src/system/memmap.h"
#include "src/system/printk.h"
#include "src/system/sysutil.h"

namespace {

constexpr uint32_t ROMFS_BOUNCE = 2048;
constexpr uint32_t BOOT_MEDIA_NAND = 0x1;
constexpr int ROMFS_MEDIUM_SM = 2;
constexpr uint32_t ROMFS_SM_SECTORS_PER_BLOCK = 32;
constexpr int NODE_DIR = 0, NODE_FILE = 1;
constexpr int MATCH_EXACT = 0, MATCH_ALL = 1, MATCH_REGEX = 2;

struct romfs_rec {
  const uint8_t* entry;
  uint32_t start_known;
  uint32_t start_block, start_page;   // logical block (good blocks from the image start) and page
  uint32_t access_count;
};

struct romfs_node {
  int parent, child, sibling;
  int kind;
  char name[fwfmt::ROMFS_NAME_MAX + 1];
  int index;
};

struct romfs_state {
  int medium;   // 0 NAND, 2 sector medium
  uint32_t first_block, first_page, blocks;
  uint32_t header_pages, entry_pages;
  uint32_t page_size, pages_per_block, block_size;
  uint32_t bad_count;
  uint32_t bad[ROMFS_MAX_BAD_BLOCKS];
  uint32_t count;
  uint8_t* entries;   // entry pages, then the file table
  romfs_rec* recs;
  uint8_t bounce[ROMFS_BOUNCE];
  ID mutex;
  int locked;
  int ready;
  romfs_node* nodes;
  int node_count, node_max;
  int cwd;   // current ROM directory node
  int match_mode;
  regex_t re;
  int re_valid;
  int recompile;
  char pattern[ROMFS_PATH_MAX + 1];
};

romfs_state g;
scardmgr_slot g_slot;

void set_error(int category, int code) { ff_set_last_error(category, code); }

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const char* entry_name(int i) { return reinterpret_cast<const char*>(g.recs[i].entry); }
uint32_t entry_offset(int i) { return le32(g.recs[i].entry + fwfmt::ROMFS_ENTRY_OFF_OFFSET); }
uint32_t entry_size(int i) { return le32(g.recs[i].entry + fwfmt::ROMFS_ENTRY_OFF_SIZE); }

// An entry's name without a leading '/', bounded by the entry's name field.
size_t entry_name_len(int i) { return strnlen(entry_name(i), fwfmt::ROMFS_NAME_MAX); }

// The physical block that holds logical block 'lb' of the image: listed bad blocks are stepped over.
uint32_t phys_block(uint32_t lb) {
  uint32_t b = g.first_block + lb;
  for (uint32_t i = 0; i < g.bad_count; i++)
    if (g.bad[i] <= b) b++;
  return b;
}

// Reads 'count' pages from logical (block, page) on; 0 or -1.
int read_pages(uint32_t lblock, uint32_t page, uint32_t count, uint8_t* buf) {
  if (g.medium == ROMFS_MEDIUM_SM) {
    uint64_t first = uint64_t(lblock) * g.pages_per_block + page;
    if (first + count > uint64_t(g.blocks) * g.pages_per_block) return -1;
    return sm_part_read(FWPART_ROM, buf, uint32_t(first), count) < 0 ? -1 : 0;
  }
  while (count > 0) {
    lblock += page / g.pages_per_block;
    page %= g.pages_per_block;
    uint32_t n = g.pages_per_block - page;
    if (n > count) n = count;
    uint32_t pb = phys_block(lblock);
    if (pb >= g.first_block + g.blocks) return -1;
    if (nand_raw_read_pages(pb, page, n, buf, NAND_AREA_MAIN_ECC) != 0) return -1;
    buf += n * g.page_size;
    count -= n;
    page += n;
  }
  return 0;
}

// Reads 'size' bytes at byte 'pos' of the image. Part pages go through the bounce page. The count of
// bytes read (short when a page read fails).
int64_t read_image(uint64_t pos, uint8_t* out, uint32_t size, const romfs_rec* rec) {
  uint32_t done = 0;
  (void)rec;
  while (done < size) {
    uint64_t at = pos + done;
    uint32_t page_index = uint32_t(at / g.page_size);
    uint32_t in_page = uint32_t(at % g.page_size);
    uint32_t lblock = page_index / g.pages_per_block, page = page_index % g.pages_per_block;
    uint32_t left = size - done;
    if (in_page != 0 || left < g.page_size) {
      if (read_pages(lblock, page, 1, g.bounce) != 0) break;
      uint32_t n = g.page_size - in_page;
      if (n > left) n = left;
      memcpy(out + done, g.bounce + in_page, n);
      done += n;
    } else {
      uint32_t pages = left / g.page_size;
      if (read_pages(lblock, page, pages, out + done) != 0) break;
      done += pages * g.page_size;
    }
  }
  return done;
}

int read_index(int index, void* buf, uint32_t size, uint32_t offset) {
  if (!g.ready || index < 0 || uint32_t(index) >= g.count) return -1;
  uint32_t fsize = entry_size(index);
  if (offset >= fsize) return 0;
  uint32_t n = fsize - offset;
  if (n > size) n = size;
  if (g.locked) loc_mtx(g.mutex);
  romfs_rec& r = g.recs[index];
  if (!r.start_known) {
    uint32_t pages = entry_offset(index) / g.page_size;
    r.start_block = pages / g.pages_per_block;
    r.start_page = pages % g.pages_per_block;
    r.start_known = 1;
  }
  r.access_count++;
  int64_t got = read_image(uint64_t(entry_offset(index)) + offset, static_cast<uint8_t*>(buf), n, &r);
  if (g.locked) unl_mtx(g.mutex);
  return int(got);
}

// ---- directory tree --------------------------------------------------------------------------

int child_named(int dir, const char* name, size_t len) {
  for (int c = g.nodes[dir].child; c >= 0; c = g.nodes[c].sibling)
    if (strlen(g.nodes[c].name) == len && memcmp(g.nodes[c].name, name, len) == 0) return c;
  return -1;
}

int add_node(int parent, const char* name, size_t len, int kind, int index) {
  if (g.node_count >= g.node_max) return -1;
  int n = g.node_count++;
  romfs_node& node = g.nodes[n];
  node.parent = parent;
  node.child = -1;
  node.kind = kind;
  node.index = index;
  memcpy(node.name, name, len);
  node.name[len] = 0;
  node.sibling = g.nodes[parent].child;
  g.nodes[parent].child = n;
  return n;
}

int build_tree() {
  int max = 1;
  for (uint32_t i = 0; i < g.count; i++) {
    max++;
    const char* s = entry_name(int(i));
    for (size_t k = 0, n = entry_name_len(int(i)); k < n; k++)
      if (s[k] == '/') max++;
  }
  void* mem = nullptr;
  if (pget_mpl(MEM_POOL_CACHED, uint32_t(max * sizeof(romfs_node)), &mem) != E_OK || !mem) return -1;
  g.nodes = static_cast<romfs_node*>(mem);
  g.node_max = max;
  g.node_count = 1;
  g.nodes[0] = romfs_node{0, -1, -1, NODE_DIR, {0}, -1};
  for (uint32_t i = 0; i < g.count; i++) {
    const char* s = entry_name(int(i));
    size_t n = entry_name_len(int(i));
    size_t k = (n > 0 && s[0] == '/') ? 1 : 0;
    int dir = 0;
    while (k < n) {
      size_t e = k;
      while (e < n && s[e] != '/') e++;
      if (e == k) {   // an empty component ("a//b") names nothing
        k = e + 1;
        continue;
      }
      if (e == n) {
        if (add_node(dir, s + k, e - k, NODE_FILE, int(i)) < 0) return -1;
      } else {
        int c = child_named(dir, s + k, e - k);
        if (c < 0)
          c = add_node(dir, s + k, e - k, NODE_DIR, -1);
        else if (g.nodes[c].kind != NODE_DIR)
          c = -1;
        if (c < 0) return -1;
        dir = c;
      }
      k = e + 1;
    }
  }
  g.cwd = 0;
  return 0;
}

// Path components, separated by '\' or '/'. Each call gives the next one's start and length, or
// null at the end; "." and ".." come back as they are.
const char* next_component(const char** p, size_t* len) {
  const char* s = *p;
  while (*s == '\\' || *s == '/') s++;
  if (!*s) return nullptr;
  const char* e = s;
  while (*e && *e != '\\' && *e != '/') e++;
  *len = size_t(e - s);
  *p = e;
  return s;
}
bool is_dot(const char* c, size_t len) { return len == 1 && c[0] == '.'; }
bool is_dotdot(const char* c, size_t len) { return len == 2 && c[0] == '.' && c[1] == '.'; }

// Walks components of 'path' from node 'from'. The node reached, or -1.
int walk(int from, const char* path) {
  int at = from;
  size_t len;
  for (const char* c; (c = next_component(&path, &len));) {
    if (is_dot(c, len)) continue;
    if (is_dotdot(c, len)) {
      at = g.nodes[at].parent;
      continue;
    }
    if (g.nodes[at].kind != NODE_DIR) return -1;
    at = child_named(at, c, len);
    if (at < 0) return -1;
  }
  return at;
}

bool is_drive_prefix(const char* s) { return s[0] && s[1] == ':'; }

// Resolves a file path to the entry name it stands for ("a/b.txt"). 0 or -1.
int resolve(const char* path, const char* cwd, char* out) {
  size_t n = strnlen(path, ROMFS_PATH_MAX + 1);
  if (n > ROMFS_PATH_MAX) return -1;
  char joined[2 * (ROMFS_PATH_MAX + 1)];
  if (is_drive_prefix(path)) {
    snprintf(joined, sizeof joined, "%s", path + 2);
  } else {
    if (!cwd) cwd = "";
    const char* rest = is_drive_prefix(cwd) ? cwd + 2 : cwd;
    snprintf(joined, sizeof joined, "%s\\%s", rest, path);
  }
  // Components: "." skipped, ".." drops the last one.
  size_t starts[ROMFS_PATH_MAX + 1];
  int depth = 0;
  size_t o = 0;
  const char* p = joined;
  size_t len;
  for (const char* c; (c = next_component(&p, &len));) {
    if (is_dot(c, len)) continue;
    if (is_dotdot(c, len)) {
      if (depth > 0) o = starts[--depth];
      continue;
    }
    if (o + len + 2 > ROMFS_PATH_MAX + 1) return -1;
    starts[depth++] = o;
    if (o) out[o++] = '/';
    memcpy(out + o, c, len);
    o += len;
  }
  out[o] = 0;
  return o ? 0 : -1;
}

void widen(const char* s, uint8_t* out, size_t room) {
  char16_t* w = reinterpret_cast<char16_t*>(out);
  size_t i = 0;
  for (; s[i] && (i + 1) * 2 < room; i++) w[i] = char16_t(uint8_t(s[i]));
  w[i] = 0;
}

void fill_dta(FF_DTA* dta, int node, bool wide) {
  const romfs_node& n = g.nodes[node];
  dta->kind = FF_KIND_ROM;
  dta->time = 0;
  dta->date = dta->cdate = 33;
  dta->size = n.kind == NODE_FILE ? entry_size(n.index) : 0;
  dta->attr = n.kind == NODE_FILE ? 0x01 : 0x11;
  memset(dta->short_name, 0, sizeof dta->short_name);
  memset(dta->long_name, 0, sizeof dta->long_name);
  if (wide) {
    widen(n.name, dta->short_name, sizeof dta->short_name);
    widen(n.name, dta->long_name, sizeof dta->long_name);
  } else {
    snprintf(reinterpret_cast<char*>(dta->short_name), sizeof dta->short_name, "%s", n.name);
    snprintf(reinterpret_cast<char*>(dta->long_name), sizeof dta->long_name, "%s", n.name);
  }
  dta->rom_cursor = uint32_t(node);
}

bool matches(int node) {
  const char* name = g.nodes[node].name;
  switch (g.match_mode) {
    case MATCH_ALL: return true;
    case MATCH_EXACT: return strcmp(name, g.pattern) == 0;
    default: return g.re_valid && regexec(&g.re, name, 0, nullptr, 0) == 0;
  }
}

int next_match(int from, FF_DTA* dta, bool wide) {
  for (int c = from; c >= 0; c = g.nodes[c].sibling)
    if (matches(c)) {
      fill_dta(dta, c, wide);
      return 0;
    }
  return -1;
}

// The wildcard pattern as an anchored extended expression: '*' any run, '?' one character, every
// other character literal. Characters the expression syntax gives a meaning are escaped one by one,
// so that "a+b?.txt" or "[x]*.bin" match only names that hold those characters. -1 when the expansion
// does not fit the work buffer.
int expand_pattern(const char* name, char* out) {
  size_t o = 0;
  auto put = [&](const char* s) {
    size_t n = strlen(s);
    if (o + n + 1 > ROMFS_EXPAND_MAX) return false;
    memcpy(out + o, s, n);
    o += n;
    return true;
  };
  if (!put("^")) return -1;
  for (const char* p = name; *p; p++) {
    char lit[3] = {'\\', *p, 0};
    bool ok;
    if (*p == '*')
      ok = put(".*");
    else if (*p == '?')
      ok = put(".");
    else if (strchr(".[]()+{}^$|\\", *p))
      ok = put(lit);
    else
      ok = put(lit + 1);
    if (!ok) return -1;
  }
  if (!put("$")) return -1;
  out[o] = 0;
  return 0;
}

int slot_status(scardmgr_status* st) {
  memset(st, 0, sizeof *st);
  st->present = uint8_t(g.ready ? 1 : 0);
  st->type = 1;
  snprintf(st->name, sizeof st->name, "ROMFS");
  st->total_sectors = 0;
  st->sector_size = 0;
  st->write_protect = 1;
  st->mbr_type = SCARDMGR_PART_ROM;
  snprintf(st->speed, sizeof st->speed, "N/A");
  return 0;
}

// The image must be the one the partition table names: its length and crc32 as the programmer
// recorded them. An update cut short leaves the old entry over partly new data (or no valid entry at
// all), and such an image is not taken.
bool image_matches_table() {
  uint8_t table[fwfmt::PTB_SIZE];
  if (ptb_get(table) != 0) return false;
  const uint8_t* e = ptb_entry_of(table, fwfmt::ROM);
  uint32_t len = le32(e + fwfmt::IMG_OFF_IMG_LEN);
  if (le32(e + 0x18) != fwfmt::PTB_MAGIC || len == 0 || len == 0xffffffff) return false;
  if (uint64_t(len) > uint64_t(g.blocks) * g.block_size) return false;
  uint32_t crc = crc32_init();
  uint8_t piece[ROMFS_BOUNCE];
  for (uint32_t at = 0; at < len; at += sizeof piece) {
    uint32_t n = len - at < sizeof piece ? len - at : uint32_t(sizeof piece);
    if (read_image(at, piece, n, nullptr) != n) return false;
    crc = crc32_update(piece, n, crc);
  }
  if (crc32_final(crc) != le32(e)) {
    printk("ROMFS: image does not match its partition entry");
    return false;
  }
  return true;
}

void fail_init() {
  if (g.entries) rel_mpl(MEM_POOL_CACHED, g.entries);
  if (g.nodes) rel_mpl(MEM_POOL_CACHED, g.nodes);
  g.entries = nullptr;
  g.recs = nullptr;
  g.nodes = nullptr;
  g.ready = 0;
  printk("ROMFS: failed to initialize!");
}

}   // namespace

int romfs_init() {
  if (g.re_valid) regfree(&g.re);
  if (g.mutex > 0) del_mtx(g.mutex);
  g = romfs_state{};
  T_CMTX cm{TA_TFIFO, 0};
  ER_ID m = acre_mtx(&cm);
  g.mutex = m > 0 ? ID(m) : 0;
  g.locked = g.mutex > 0;
  nand_dev* dev = nand_get_dev();
  if (sm_is_boot_medium()) {
    // A system started from a card keeps its ROM in the card's rom partition, beside the programs the
    // boot loader read from it: the NAND may be blank or hold another firmware.
    g.medium = ROMFS_MEDIUM_SM;
    g.first_block = 0;
    g.first_page = 0;
    g.page_size = sm_get_dev()->sector_size;
    g.pages_per_block = ROMFS_SM_SECTORS_PER_BLOCK;
    g.blocks = sm_get_part_sectors(FWPART_ROM) / ROMFS_SM_SECTORS_PER_BLOCK;
  } else if (!(rct_get_boot_media() & BOOT_MEDIA_NAND) || !dev || !nand_media_present()) {
    fail_init();
    return -1;
  } else {
    const fwpart_desc& part = fwpart_flash.part[FWPART_ROM];
    g.medium = 0;
    g.first_block = part.start_block;
    g.first_page = 0;
    g.blocks = part.blocks;
    g.page_size = dev->page_size;
    g.pages_per_block = dev->pages_per_block;
  }
  g.block_size = g.page_size * g.pages_per_block;
  if (g.blocks == 0 || g.page_size == 0 || g.page_size > ROMFS_BOUNCE || ROMFS_BOUNCE % g.page_size) {
    fail_init();
    return -1;
  }
  g.header_pages = fwfmt::ROMFS_HDR_SIZE / g.page_size;
  for (uint32_t b = g.first_block; g.medium == 0 && b < g.first_block + g.blocks; b++) {
    if (nand_is_bad_blk(b) == 0) continue;
    if (g.bad_count < ROMFS_MAX_BAD_BLOCKS)
      g.bad[g.bad_count++] = b;
    else
      printk("Warning -- romfs too many bad blocks...");
  }
  if (read_pages(0, 0, g.header_pages, g.bounce) != 0 || le32(g.bounce + 4) != fwfmt::ROMFS_MAGIC) {
    fail_init();
    return -1;
  }
  g.count = le32(g.bounce);
  if (!image_matches_table()) {
    fail_init();
    return -1;
  }
  // The entries must lie inside the partition; a count no flash could hold is a damaged image.
  uint64_t capacity = uint64_t(g.blocks) * g.block_size;
  if (uint64_t(g.count) * fwfmt::ROMFS_ENTRY_SIZE + fwfmt::ROMFS_HDR_SIZE > capacity) {
    fail_init();
    return -1;
  }
  g.entry_pages = uint32_t((uint64_t(g.count) * fwfmt::ROMFS_ENTRY_SIZE + g.page_size - 1) / g.page_size);
  uint32_t table_pages = uint32_t((uint64_t(g.count) * sizeof(romfs_rec) + g.page_size - 1) / g.page_size);
  void* mem = nullptr;
  uint32_t bytes = (g.entry_pages + table_pages) * g.page_size;
  if (bytes == 0 || pget_mpl(MEM_POOL_CACHED, bytes, &mem) != E_OK || !mem) {
    fail_init();
    return -1;
  }
  g.entries = static_cast<uint8_t*>(mem);
  memset(g.entries, 0, bytes);
  g.recs = reinterpret_cast<romfs_rec*>(g.entries + g.entry_pages * g.page_size);
  if (g.count && read_pages(0, g.header_pages, g.entry_pages, g.entries) != 0) {
    fail_init();
    return -1;
  }
  for (uint32_t i = 0; i < g.count; i++) {
    g.recs[i].entry = g.entries + i * fwfmt::ROMFS_ENTRY_SIZE;
    // A file whose data would run past the partition is damaged: it is kept out of every lookup.
    if (uint64_t(entry_offset(int(i))) + entry_size(int(i)) > capacity) {
      fail_init();
      return -1;
    }
  }
  g.ready = 1;
  printk("ROMFS: initialized");
  if (build_tree() != 0) {
    fail_init();
    return -1;
  }
  g.recompile = 1;
  return 0;
}

int romfs_is_ready() { return g.ready; }

namespace {
void walk_node(int n, int depth, romfs_inode_visit visit, void* arg) {
  const romfs_node& node = g.nodes[n];
  visit(node.name, node.kind == NODE_FILE, depth, arg);
  for (int c = node.child; c >= 0; c = g.nodes[c].sibling) walk_node(c, depth + 1, visit, arg);
}
}   // namespace

void romfs_walk_inodes(romfs_inode_visit visit, void* arg) {
  if (g.ready && g.nodes && g.node_count > 0) walk_node(0, 0, visit, arg);
}

void romfs_register_slot() {
  g_slot = scardmgr_slot{};
  snprintf(g_slot.name, sizeof g_slot.name, "ROMFS");
  g_slot.status = slot_status;
  scardmgr_register_slot(ROMFS_SLOT, &g_slot);
}

int romfs_get_file_count() { return g.ready ? int(g.count) : 0; }

int romfs_get_file_name(int index, char* buf, int n) {
  if (!g.ready || index < 0 || uint32_t(index) >= g.count || !buf || n < 0) return -1;
  int len = int(entry_name_len(index));
  if (len > n) len = n;
  memcpy(buf, entry_name(index), size_t(len));
  return len;
}

int romfs_lookup(const char* name) {
  if (!g.ready || !name) return -1;
  if (name[0] == '/') name++;
  size_t n = strlen(name);
  for (uint32_t i = 0; i < g.count; i++) {
    const char* e = entry_name(int(i));
    size_t len = entry_name_len(int(i));
    if (len > 0 && e[0] == '/') e++, len--;
    if (len == n && memcmp(e, name, n) == 0) return int(i);
  }
  return -1;
}

int romfs_file_exists(const char* name) { return romfs_lookup(name) >= 0 ? 1 : 0; }

int romfs_get_file_size(const char* name) {
  int i = romfs_lookup(name);
  return i < 0 ? -1 : int(entry_size(i));
}

int romfs_size_by_index(int index) {
  if (!g.ready || index < 0 || uint32_t(index) >= g.count) return -1;
  return int(entry_size(index));
}

int romfs_read_file(const char* name, void* buf, uint32_t size, uint32_t offset) {
  if (!buf) return -1;
  return read_index(romfs_lookup(name), buf, size, offset);
}

int romfs_read_by_index(int index, void* buf, uint32_t size, uint32_t offset) {
  if (!buf) return -1;
  return read_index(index, buf, size, offset);
}

void romfs_get_info(int, romfs_info* info) {
  memset(info, 0, sizeof *info);
  if (g.ready) snprintf(info->label, sizeof info->label, "quv_romfs\n");
  info->total_clusters = g.ready ? g.blocks : 0;
  info->empty_clusters = 0;
  info->bytes_per_sector = g.block_size;
  info->sectors_per_cluster = 1;
}

// ---- file-API back end -----------------------------------------------------------------------

int romfs_be_open(const char* path, const char* cwd, romfs_file* f) {
  char name[ROMFS_PATH_MAX + 1];
  int index = -1;
  if (resolve(path, cwd, name) == 0) index = romfs_lookup(name);
  if (index < 0) {
    set_error(FF_ERR_CATEGORY_ROMFS, index);
    return -1;
  }
  *f = romfs_file{2, index, 0};
  return 0;
}

int romfs_be_close(romfs_file* f) {
  *f = romfs_file{};
  return 0;
}

int64_t romfs_be_read(romfs_file* f, void* buf, size_t size, size_t count) {
  if (f->mode != 2 || size == 0) return 0;
  int64_t fsize = entry_size(f->index);
  if (f->pos >= fsize) return 0;
  uint64_t want = uint64_t(size) * count;
  uint64_t left = uint64_t(fsize - f->pos);
  uint32_t n = uint32_t(want < left ? want : left);
  int got = read_index(f->index, buf, n, uint32_t(f->pos));
  if (got <= 0) return 0;
  f->pos += got;
  return got / int64_t(size);
}

int romfs_be_seek(romfs_file* f, int64_t offset, int origin) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = f->pos; break;
    case 2: base = entry_size(f->index); break;
    default: set_error(FF_ERR_CATEGORY, -3); return -1;
  }
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    set_error(FF_ERR_CATEGORY, -6);
    return -1;
  }
  f->pos = base + offset;
  return 0;
}

int64_t romfs_be_tell(const romfs_file* f) { return f->pos; }
int romfs_be_eof(const romfs_file* f) { return f->pos >= int64_t(entry_size(f->index)) ? 1 : 0; }

int romfs_be_stat(const char* path, const char* cwd, FF_STAT* st) {
  char name[ROMFS_PATH_MAX + 1];
  if (resolve(path, cwd, name) != 0) {
    // The root itself.
    if (is_drive_prefix(path) && walk(0, path + 2) == 0) {
      st->attr = FF_ATTR_RDONLY | FF_ATTR_DIR;
      return 0;
    }
    return -1;
  }
  int index = romfs_lookup(name);
  if (index >= 0) {
    st->size = entry_size(index);
    st->attr = FF_ATTR_RDONLY;
    st->cdate = st->mdate = st->adate = 33;
    return 0;
  }
  // A directory of the tree.
  int node = walk(0, name);
  if (node < 0) {
    set_error(FF_ERR_CATEGORY_ROMFS, -1);
    return -1;
  }
  st->size = 0;
  st->attr = FF_ATTR_RDONLY | FF_ATTR_DIR;
  st->cdate = st->mdate = st->adate = 33;
  return 0;
}

int romfs_be_fsfirst(const char* pattern, const char* cwd, FF_DTA* dta, bool wide) {
  if (!g.ready) return -1;
  size_t n = strnlen(pattern, ROMFS_PATTERN_MAX + 1);
  if (n > ROMFS_PATTERN_MAX) return -1;
  // A pattern without a drive prefix is taken in the drive's current directory, as on the FAT
  // drives, so that the shell's commands work in z: as they do elsewhere.
  char joined[ROMFS_PATTERN_MAX + 1];
  if (!is_drive_prefix(pattern)) {
    if (!cwd || !is_drive_prefix(cwd)) return -1;
    int w = snprintf(joined, sizeof joined, "%s%s", cwd, pattern);
    if (w < 0 || size_t(w) >= sizeof joined) return -1;
    pattern = joined;
  }
  const char* body = pattern + 2;
  const char* cut = nullptr;
  for (const char* p = body; *p; p++)
    if (*p == '\\' || *p == '/') cut = p;
  char dir[ROMFS_PATH_MAX + 1];
  const char* name = cut ? cut + 1 : body;
  size_t dlen = cut ? size_t(cut - body) : 0;
  if (dlen > ROMFS_PATH_MAX || strlen(name) > ROMFS_PATH_MAX) return -1;
  memcpy(dir, body, dlen);
  dir[dlen] = 0;
  int node = walk(0, dir);
  if (node < 0 || g.nodes[node].kind != NODE_DIR) return -1;
  if (!*name) {
    g.match_mode = MATCH_ALL;   // "z:\dir\": the directory's entries
  } else if (!strchr(name, '*') && !strchr(name, '?')) {
    g.match_mode = MATCH_EXACT;
  } else if (strcmp(name, "*.*") == 0 || strcmp(name, "*") == 0) {
    g.match_mode = MATCH_ALL;
  } else {
    g.match_mode = MATCH_REGEX;
    char expr[ROMFS_EXPAND_MAX];
    if (expand_pattern(name, expr) != 0) {
      set_error(FF_ERR_CATEGORY, -6);
      return -1;
    }
    if (g.re_valid) regfree(&g.re);
    g.re_valid = regcomp(&g.re, expr, REG_EXTENDED | REG_NOSUB) == 0;
    g.recompile = 0;
    if (!g.re_valid) {
      set_error(FF_ERR_CATEGORY, -6);
      return -1;
    }
  }
  snprintf(g.pattern, sizeof g.pattern, "%s", name);
  dta->rom_match = uint32_t(g.match_mode);
  return next_match(g.nodes[node].child, dta, wide);
}

int romfs_be_fsnext(FF_DTA* dta, bool wide) {
  if (!g.ready || int(dta->rom_cursor) >= g.node_count) return -1;
  return next_match(g.nodes[dta->rom_cursor].sibling, dta, wide);
}

int romfs_be_chdir(const char* path, char* cwd) {
  if (!g.ready || strlen(path) >= 256) return -1;
  int node;
  if (is_drive_prefix(path))
    node = walk(0, path + 2);
  else
    node = walk(g.cwd, path);
  if (node < 0 || g.nodes[node].kind != NODE_DIR) return -1;
  // The directory text: "z:\" and each name from the root with a '\' after it.
  int chain[ROMFS_PATH_MAX];
  int depth = 0;
  for (int at = node; at != 0 && depth < ROMFS_PATH_MAX; at = g.nodes[at].parent) chain[depth++] = at;
  size_t o = 0;
  cwd[o++] = char('a' + ROMFS_SLOT);
  cwd[o++] = ':';
  cwd[o++] = '\\';
  for (int i = depth - 1; i >= 0; i--) {
    size_t len = strlen(g.nodes[chain[i]].name);
    if (o + len + 2 > 256) {
      set_error(FF_ERR_CATEGORY, -4);
      return -1;
    }
    memcpy(cwd + o, g.nodes[chain[i]].name, len);
    o += len;
    cwd[o++] = '\\';
  }
  cwd[o] = 0;
  g.cwd = node;
  return 0;
}

const char* romfs_strerror(int) { return "unknown romfs error"; }
