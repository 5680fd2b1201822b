// Boot parameters. The tag list comes from outside the program (the boot loader, or whatever left
// the memory behind), so every tag is checked against DRAM before it is read and the walk always
// advances: a tag whose size would not move past its own header ends the walk.
#include "bootparam.h"

#include <cstring>

#include "boot_tags.h"
#include "io.h"
#include "kernel.h"
#include "memmap.h"

// Initialised data, not zero-initialised: the reset code stores them before that memory is cleared.
uint32_t boot_machine_number = 0xffffffffu;
uint32_t boot_tag_list = 0xffffffffu;

namespace {

char bp_cmdline[BP_CMDLINE_SIZE];
uint32_t bp_parsed;
bp_key* bp_keys;
uint32_t bp_key_count;
const char bp_empty[] = "";

constexpr uint32_t TAG_HEADER_WORDS = 2;
// The boot loader's ATAG_CMDLINE: the line and its terminator padded to whole words, the size word
// counting the two header words and those data words.
constexpr uint32_t CMDLINE_MIN_SIZE = 3;

uint32_t get_le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// True when [addr, addr + len) lies inside DRAM (computed in 64 bits: no wrap).
bool in_dram(uint64_t addr, uint64_t len) {
  return addr >= DRAM_BASE && addr + len <= static_cast<uint64_t>(DRAM_BASE) + DRAM_SIZE;
}

bool tag_is_skipped(uint32_t tag) {
  switch (tag) {
    case ATAG_MEM:
    case ATAG_VIDEOTEXT:
    case ATAG_RAMDISK:
    case ATAG_INITRD:
    case ATAG_SERIAL:
    case ATAG_REVISION:
    case ATAG_VIDEOLFB:
    case ATAG_INITRD2:
    case ATAG_ACORN:
    case ATAG_MEMCLK: return true;
    default: return false;
  }
}

// Takes the line of an ATAG_CMDLINE tag at 'addr' with size word 'size': the characters up to the
// terminator within the tag's data; false leaves the buffer empty.
bool take_cmdline(uint64_t addr, uint32_t size) {
  if (size < CMDLINE_MIN_SIZE || size - TAG_HEADER_WORDS > static_cast<uint32_t>(BP_CMDLINE_SIZE) / 4) return false;
  uint32_t data = (size - TAG_HEADER_WORDS) * 4;
  uint64_t line = addr + TAG_HEADER_WORDS * 4;
  if (!in_dram(line, data)) return false;
  const uint8_t* p = static_cast<const uint8_t*>(dram_ptr(static_cast<uint32_t>(line)));
  uint32_t len = 0;
  while (len < data && p[len] != 0) len++;
  if (len == data) return false;   // no terminator inside the tag
  for (uint32_t i = 0; i < len; i++)
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  memcpy(bp_cmdline, p, len);
  bp_cmdline[len] = 0;
  return true;
}

void* pool1_get(size_t size) {
  VP blk = nullptr;
  if (pget_mpl(MEM_POOL_CACHED, static_cast<UINT>(size), &blk) != E_OK) return nullptr;
  return blk;
}

char* pool1_strdup(const char* text, size_t len) {
  char* copy = static_cast<char*>(pool1_get(len + 1));
  if (copy) {
    memcpy(copy, text, len);
    copy[len] = 0;
  }
  return copy;
}

// Adds one item (key or key=v1,v2,...) to the lists. False when the pool gives out; what was built
// so far stays valid.
bool parse_item(char* item) {
  char* eq = strchr(item, '=');
  size_t key_len = eq ? static_cast<size_t>(eq - item) : strlen(item);
  bp_key* key = static_cast<bp_key*>(pool1_get(sizeof(bp_key)));
  if (!key) return false;
  memset(key, 0, sizeof *key);
  key->name = pool1_strdup(item, key_len);
  if (!key->name) {
    rel_mpl(MEM_POOL_CACHED, key);
    return false;
  }
  bp_key** tail = &bp_keys;
  while (*tail) tail = &(*tail)->next;
  *tail = key;
  bp_key_count++;
  if (!eq) return true;
  bp_value** vtail = &key->values;
  const char* v = eq + 1;
  for (;;) {
    const char* comma = strchr(v, ',');
    size_t vlen = comma ? static_cast<size_t>(comma - v) : strlen(v);
    bp_value* node = static_cast<bp_value*>(pool1_get(sizeof(bp_value)));
    if (!node) return false;
    node->next = nullptr;
    node->name = pool1_strdup(v, vlen);
    if (!node->name) {
      rel_mpl(MEM_POOL_CACHED, node);
      return false;
    }
    *vtail = node;
    vtail = &node->next;
    key->count++;
    if (!comma) return true;
    v = comma + 1;
  }
}

void bp_parse() {
  bp_parsed = 1;
  size_t len = strlen(bp_cmdline);
  char* copy = pool1_strdup(bp_cmdline, len);
  if (!copy) return;
  char* p = copy;
  while (*p) {
    while (*p == ' ') p++;
    if (!*p) break;
    char* item = p;
    while (*p && *p != ' ') p++;
    if (*p) *p++ = 0;
    if (!parse_item(item)) break;
  }
  rel_mpl(MEM_POOL_CACHED, copy);
}

void parse_once() {
  if (!bp_parsed) bp_parse();
}

const bp_key* find_key(const bp_key* from, const char* key) {
  for (const bp_key* k = from; k; k = k->next)
    if (strcmp(k->name, key) == 0) return k;
  return nullptr;
}

}   // namespace

void bp_copy_cmdline() {
  memset(bp_cmdline, 0, sizeof bp_cmdline);
  // A line copied again is parsed again at its first query (the lists of the previous one stay in
  // the pool: the boot copies the line once).
  bp_parsed = 0;
  bp_keys = nullptr;
  bp_key_count = 0;
  uint64_t addr = boot_tag_list;
  if (!in_dram(addr, TAG_HEADER_WORDS * 4)) return;
  const uint8_t* first = static_cast<const uint8_t*>(dram_ptr(static_cast<uint32_t>(addr)));
  if (get_le32(first + 4) != ATAG_CORE) return;
  // Every step moves at least one header forward and the header must lie inside DRAM, so the walk
  // ends within DRAM_SIZE / 8 steps whatever the memory holds.
  for (;;) {
    const uint8_t* hdr = static_cast<const uint8_t*>(dram_ptr(static_cast<uint32_t>(addr)));
    uint32_t size = get_le32(hdr);
    uint32_t tag = get_le32(hdr + 4);
    if (tag == ATAG_CMDLINE) {
      if (!take_cmdline(addr, size)) memset(bp_cmdline, 0, sizeof bp_cmdline);
      return;
    }
    if (tag != ATAG_CORE && !tag_is_skipped(tag)) return;   // ATAG_NONE and unknown tags end the walk
    if (size < TAG_HEADER_WORDS) return;
    addr += static_cast<uint64_t>(size) * 4;
    if (!in_dram(addr, TAG_HEADER_WORDS * 4)) return;
  }
}

const char* bp_get_cmdline() { return bp_cmdline; }

int bp_exists(const char* key, const char* value) {
  if (!key || !*key || !value || !*value) return 0;
  parse_once();
  for (const bp_key* k = find_key(bp_keys, key); k; k = find_key(k->next, key))
    for (const bp_value* v = k->values; v; v = v->next)
      if (strcmp(v->name, value) == 0) return 1;
  return 0;
}

int bp_get_count(const char* key) {
  if (!key || !*key) return -1;
  parse_once();
  const bp_key* k = find_key(bp_keys, key);
  return k ? static_cast<int>(k->count) : -1;
}

const char* bp_get_value(const char* key, int index) {
  if (!key || !*key || index <= 0) return bp_empty;
  parse_once();
  const bp_key* k = find_key(bp_keys, key);
  if (!k || k->count < static_cast<uint32_t>(index)) return bp_empty;
  const bp_value* v = k->values;
  for (int i = 1; i < index && v; i++) v = v->next;
  return v && v->name ? v->name : bp_empty;
}
