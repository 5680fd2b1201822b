// Directories: entry scans with long names, 8.3 aliases, entry placement in write order, paths,
// searches, and the name calls (mkdir, rmdir, remove, rename, chmod, stat, label).
#include "platform/fat/fat_internal.h"

#include <unordered_set>

namespace {

// Long names may not hold these characters. valid_long_name also refuses anything below 0x20.
constexpr char16_t kIllegal[] = u"\"*/:<>?\\|";
constexpr char kShortExtra[] = "!#$%&'()-@^_`{}~";

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// Upper-cases ASCII and the Latin-1 letters 0xe0 to 0xfe by taking off 32, so 0xe9 becomes 0xc9.
// 0xf7 is the division sign, not a letter, and is left alone. Characters outside these two ranges
// come back unchanged and so compare exactly.
char16_t fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  if (c >= 0xe0 && c <= 0xfe && c != 0xf7) return char16_t(c - 32);
  return c;
}

bool name_eq(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Rotates the running sum right by one bit and adds the next byte, over the 11 name bytes as
// stored on disk. dir_add puts the result into the long-name parts and lfn_state compares it, so
// changing the short name bytes of an entry with a long name detaches that long name.
uint8_t sfn_checksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// The short name as shown: "NAME.EXT", with the lower-case bits applied when asked.
void sfn_display_into(const uint8_t* raw, bool apply_case, std::u16string& s) {
  s.clear();
  int blen = 8, elen = 3;
  while (blen > 0 && raw[blen - 1] == ' ') blen--;
  while (elen > 0 && raw[8 + elen - 1] == ' ') elen--;
  // Bit 0x08 of the case byte means a lower-case base, bit 0x10 a lower-case extension. With
  // "README  TXT" and 0x08 the result is "readme.TXT".
  bool lb = apply_case && (raw[DE_CASE] & 0x08), le = apply_case && (raw[DE_CASE] & 0x10);
  for (int i = 0; i < blen; i++) {
    // A stored first byte of 0x05 stands for 0xe5, because 0xe5 in that place marks a deleted
    // entry.
    uint8_t c = (i == 0 && raw[0] == 0x05) ? 0xe5 : raw[i];
    s += char16_t(lb && c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (elen) {
    s += u'.';
    for (int i = 0; i < elen; i++) {
      uint8_t c = raw[8 + i];
      s += char16_t(le && c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
  }
}

std::u16string sfn_display(const uint8_t* raw, bool apply_case) {
  std::u16string s;
  sfn_display_into(raw, apply_case, s);
  return s;
}

// Gathers the parts of a long name while dir_scan walks the slots. Parts lie on disk from the
// highest ordinal down to 1, directly before their short entry, so a 30-character name arrives as
// parts 3, 2, 1. The expect field counts down and reaches 0 when the set is whole.
struct lfn_state {
  char16_t buf[20 * 13 + 1];
  int expect = 0, total = 0;
  uint8_t csum = 0;
  uint32_t first = 0;
  bool ok = false;

  // Clearing ok is enough to drop a half-read name. The other fields keep old values until the
  // next starting part overwrites them.
  void reset() {
    ok = false;
    expect = 0;
  }
  void add(const uint8_t* e, uint32_t idx) {
    uint8_t ord = e[LFN_ORD];
    if (ord & LFN_LAST) {
      int n = ord & 0x1f;
      // buf has room for 20 parts of 13 characters, so a starting part that claims none or more
      // than 20 drops the set.
      if (n == 0 || n > 20) return reset();
      ok = true;
      total = n;
      expect = n;
      csum = e[LFN_CSUM];
      first = idx;
    } else if (!ok || e[LFN_CSUM] != csum) {
      return reset();
    }
    if ((ord & 0x1f) != expect) return reset();
    // The ordinal fixes the place of the part: ordinal 2 fills characters 13 to 25, although it is
    // read before ordinal 1.
    char16_t* p = buf + (expect - 1) * 13;
    static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < 13; i++) p[i] = char16_t(get_le16(e + offs[i]));
    expect--;
  }
  // The checksum ties the name to this short entry. If software that ignores long names replaced
  // the short entry, the parts left behind no longer match and the entry is shown by its short
  // name.
  bool complete(const uint8_t* sfn) const { return ok && expect == 0 && csum == sfn_checksum(sfn); }
  void name_into(std::u16string& s) const {
    // A name whose length is a multiple of 13 has no terminator on disk, so the count of parts is
    // needed as a second limit.
    int n = 0;
    while (n < total * 13 && buf[n] && buf[n] != 0xffff) n++;
    s.assign(buf, size_t(n));
  }
};

// The FAT32 root can be named by its real cluster or by 0. Both become 0 here, so that directory
// numbers can be compared with each other, with cwd and with the dir_cluster of open files.
uint32_t dir_key(const fat_volume* v, uint32_t c) { return (v->bits == 32 && c == v->root_cluster) ? 0 : c; }

// Visits every live entry from slot `start`. The visitor returns true to stop; the scan then
// returns 1, 0 at the end of the directory, negative on error.
int dir_scan(fat_volume* v, uint32_t dir, uint32_t start, const std::function<bool(fat_hit&)>& visit) {
  uint32_t eps = v->bps / 32;
  lfn_state lfn;
  fat_hit hit;
  // The sector number counts within the directory, and dir_sector maps it to the disk. A start in
  // the middle of a sector applies to the first sector visited; later sectors begin at slot 0.
  for (uint32_t sec = start / eps;; sec++) {
    uint32_t lba;
    int r = dir_sector(v, dir, sec, &lba);
    if (r < 0) return r;
    if (r > 0) return 0;
    uint8_t* s;
    if ((r = cache_get(v, lba, true, &s)) < 0) return r;
    for (uint32_t i = (sec == start / eps ? start % eps : 0); i < eps; i++) {
      const uint8_t* e = s + i * 32;
      uint32_t idx = sec * eps + i;
      // A zero first byte ends the directory, whatever the slots behind it hold. This is why
      // dir_add must leave no zero slot in front of a live entry.
      if (e[0] == 0) return 0;
      if (e[0] == DE_DELETED) {
        lfn.reset();
        continue;
      }
      if ((e[DE_ATTR] & 0x3f) == FAT_ATTR_LFN) {
        lfn.add(e, idx);
        continue;
      }
      hit.dir_cluster = dir;
      hit.sfn_index = idx;
      std::memcpy(hit.raw, e, 32);
      // With a matching long name, lfn_index is the slot of its first part, so the range lfn_index
      // to sfn_index covers the whole set for dir_remove_entry. Without one, both indexes are
      // equal.
      if (lfn.complete(e)) {
        hit.has_lfn = true;
        hit.lfn_index = lfn.first;
        lfn.name_into(hit.long_name);
      } else {
        hit.has_lfn = false;
        hit.lfn_index = idx;
        sfn_display_into(e, true, hit.long_name);
      }
      // The collected parts belong to the short entry just handled and must not carry over to the
      // next.
      lfn.reset();
      if (visit(hit)) return 1;
      // The visitor may use the sector cache itself, so the buffer is asked for again before the
      // next slot is read.
      if ((r = cache_get(v, lba, true, &s)) < 0) return r;
    }
  }
}

bool valid_long_name(std::u16string_view n) {
  if (n.empty() || n.size() > 255 || n == u"." || n == u"..") return false;
  for (char16_t c : n)
    if (c < 0x20 || std::u16string_view(kIllegal).find(c) != std::u16string_view::npos) return false;
  return true;
}

// Windows drops trailing dots and spaces from new names.
std::u16string clean_name(std::u16string_view n) {
  // "notes. ." becomes "notes". A name of nothing but dots and spaces becomes empty, which
  // valid_long_name then refuses.
  std::u16string s(n);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'.')) s.pop_back();
  return s;
}

bool short_char_ok(char16_t c) {
  // The test against 0x80 must come before the cast to char. Otherwise a wide character whose low
  // byte happens to be a legal one would pass.
  return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         (c < 0x80 && std::string_view(kShortExtra).find(char(c)) != std::string_view::npos);
}

// Upper-cases one character for a short name; false when it has no short form.
bool short_char(char16_t c, char& out) {
  char16_t u = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  if (!short_char_ok(u)) {
    out = '_';
    return false;
  }
  out = char(u);
  return true;
}

// Makes the 11-byte short name; need_lfn tells whether a long name must go with it.
void make_short_name(std::u16string_view name, const std::unordered_set<std::string>& taken, uint8_t out[11],
                     uint8_t& case_bits, bool& need_lfn) {
  case_bits = 0;
  // A long name is assumed to be needed. It is dropped in one case alone: an 8.3 name that the
  // case bits can describe completely.
  need_lfn = true;
  size_t dot = name.rfind(u'.');
  std::u16string_view base = dot == std::u16string_view::npos ? name : name.substr(0, dot);
  std::u16string_view ext = dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
  // A plain 8.3 name has at most one period, not in first place, with up to 8 characters before it
  // and 3 after. ".profile" fails because its period is at 0, and goes through the numbered
  // aliases below.
  bool fits =
      dot != 0 && !base.empty() && base.size() <= 8 && ext.size() <= 3 && base.find(u'.') == std::u16string_view::npos;
  if (fits) {
    char b[12];
    std::memset(b, ' ', 11);
    bool lossless = true;
    auto part = [&](std::u16string_view p, int at, bool& lower, bool& mixed) {
      bool up = false, lo = false;
      for (size_t i = 0; i < p.size(); i++) {
        if (!short_char(p[i], b[at + i])) lossless = false;
        if (p[i] >= u'a' && p[i] <= u'z') lo = true;
        if (p[i] >= u'A' && p[i] <= u'Z') up = true;
      }
      // One case bit covers a whole base or extension, so a part with both cases in it cannot be
      // kept without a long name.
      lower = lo && !up;
      mixed = lo && up;
    };
    bool bl, bm, el, em;
    part(base, 0, bl, bm);
    part(ext, 8, el, em);
    if (lossless && b[0] != ' ') {
      std::string key(b, 11);
      // "readme.TXT" is stored as "README  TXT" with case bits 0x08 and no long name. The set of
      // taken names is not consulted, because dir_add has already refused a name that another file
      // or directory shows as its short name.
      if (!bm && !em) {
        std::memcpy(out, b, 11);
        case_bits = uint8_t((bl ? 0x08 : 0) | (el ? 0x10 : 0));
        need_lfn = false;
        return;
      }
      // "Readme.txt" mixes cases in its base and keeps a long name, but it can still use the plain
      // "README  TXT" as its alias while that is free. Otherwise it gets a number.
      if (!taken.count(key)) {
        std::memcpy(out, b, 11);
        return;
      }
    }
  }
  // Basis name: upper case, spaces and leading periods dropped, up to the first period; the
  // extension from the last period; characters without a short form become '_'.
  std::u16string s;
  for (char16_t c : name)
    if (c != u' ') s += c;
  size_t lead = 0;
  while (lead < s.size() && s[lead] == u'.') lead++;
  s.erase(0, lead);
  size_t last_dot = s.rfind(u'.');
  std::string basis, bext;
  // For "My file.v2.html" the spaces go first, the base stops at the first period, giving
  // "MYFILE", and the extension comes from behind the last one, cut to "HTM".
  for (size_t i = 0; i < s.size() && s[i] != u'.' && basis.size() < 8; i++) {
    char c;
    short_char(s[i], c);
    basis += c;
  }
  if (last_dot != std::u16string::npos)
    for (size_t i = last_dot + 1; i < s.size() && bext.size() < 3; i++) {
      char c;
      short_char(s[i], c);
      bext += c;
    }
  if (basis.empty()) basis = "_";
  for (uint32_t n = 1; n < 1000000; n++) {
    std::string tail = "~" + std::to_string(n);
    // The base shrinks to make room for the number within 8 characters: "MYFILE~1", then at 10
    // "MYFIL~10". The first alias not in the taken set wins.
    std::string cand = basis.substr(0, std::min(basis.size(), 8 - tail.size())) + tail;
    char b[11];
    std::memset(b, ' ', 11);
    std::memcpy(b, cand.data(), cand.size());
    std::memcpy(b + 8, bext.data(), bext.size());
    if (!taken.count(std::string(b, 11))) {
      std::memcpy(out, b, 11);
      return;
    }
  }
  std::memcpy(out, "_~999999   ", 11);   // a million aliases of one basis: unreachable in practice
}

// Slots for `need` entries; a set of at most one sector's worth lies inside one sector so that it
// is written at once. Grows a cluster directory when nothing fits. first_zero is the first slot
// marked as the end of the directory (UINT32_MAX when none lies before the run).
int find_slots(fat_volume* v, uint32_t dir, uint32_t need, uint32_t* start, uint32_t* first_zero) {
  // Takes the first run of free slots that is long enough, counting deleted slots and zero slots
  // alike. Nothing is reserved: the slots stay free on disk until the caller writes them.
  uint32_t eps = v->bps / 32;
  uint32_t run = 0, run_start = 0;
  *first_zero = UINT32_MAX;
  for (uint32_t sec = 0;; sec++) {
    uint32_t lba;
    int r = dir_sector(v, dir, sec, &lba);
    if (r < 0) return r;
    if (r > 0) {
      // Past the last cluster: grow the directory by one zeroed cluster.
      if (dir == 0 && v->bits != 32) return -FAT_ENOSPC;
      // Directory 0 has a cluster chain on FAT32 alone. On FAT12 and FAT16 the root is a fixed
      // area and was turned away above.
      uint32_t head = dir == 0 ? v->root_cluster : dir, count, last;
      if ((r = chain_length(v, head, &count, &last)) < 0) return r;
      // With 4096-byte clusters the limit is 2097152 / 4096 = 512 clusters.
      if (count >= 65536 * 32 / v->cluster_bytes) return -FAT_ENOSPC;   // 65536 entries at most
      std::vector<uint32_t> nc;
      if ((r = chain_alloc(v, 1, last + 1, nc)) < 0) return r;
      std::vector<uint8_t> zero(v->cluster_bytes, 0);
      // The zeroes reach the disk and the new chain end is committed before the old last cluster
      // points here. A cut before the link leaves an unowned cluster, while linking first could
      // expose stale data as directory entries.
      if ((r = dev_write(v, zero.data(), cluster_lba(v, nc[0]), v->spc)) < 0) return r;
      // dev_write goes around the sector cache, so copies of these sectors from an earlier use
      // must go.
      cache_invalidate_range(v, cluster_lba(v, nc[0]), v->spc);
      if ((r = fat_commit(v)) < 0) return r;
      if ((r = fat_set(v, last, nc[0])) < 0) return r;
      if ((r = fat_commit(v)) < 0) return r;
      // The walk position that dir_sector remembers is dropped, because the chain has changed.
      v->walk_dir = UINT32_MAX;
      // The loop increment brings the same sector number back, which now lies in the new cluster.
      // A run that began in the old cluster goes on counting when the set is larger than a sector.
      sec--;
      continue;
    }
    uint8_t* s;
    if ((r = cache_get(v, lba, true, &s)) < 0) return r;
    // Restarting the count at each sector keeps a small set inside one. With 512-byte sectors
    // there are 16 slots, while a 255-character name needs 20 parts and the short entry, 21 slots,
    // and must be allowed to cross a boundary.
    if (need <= eps) run = 0;
    for (uint32_t i = 0; i < eps; i++) {
      uint32_t idx = sec * eps + i;
      uint8_t c = s[i * 32];
      // dir_add needs this position to turn zero slots in front of the new short entry into
      // deleted ones.
      if (c == 0 && *first_zero == UINT32_MAX) *first_zero = idx;
      if (c == 0 || c == DE_DELETED) {
        if (!run) run_start = idx;
        if (++run == need) {
          *start = run_start;
          return 0;
        }
      } else {
        run = 0;
      }
    }
  }
}

// A mask of exactly the volume bit selects labels alone. Otherwise hidden, system and directory
// entries appear when the mask has their bits, and read-only or archive bits do not keep an entry
// out.
bool attr_selected(uint8_t attr, uint8_t mask) {
  if (attr & FAT_ATTR_VOLUME) return mask & FAT_ATTR_VOLUME;
  if (mask == FAT_ATTR_VOLUME) return false;
  return (attr & (FAT_ATTR_HIDDEN | FAT_ATTR_SYSTEM | FAT_ATTR_DIR) & ~mask) == 0;
}

// The first byte is enough to tell "." and ".." apart from names made here, because
// make_short_name does not produce a leading period.
bool is_dot_entry(const uint8_t* raw) { return raw[0] == '.'; }

// Parent directory of a directory (0 for the root).
int dir_parent(fat_volume* v, uint32_t dir, uint32_t* parent) {
  // The root has no ".." entry and counts as its own parent, so "\.." stays at the root.
  if (dir == 0) {
    *parent = 0;
    return 0;
  }
  fat_hit h;
  int r = dir_lookup(v, dir, u"..", &h);
  if (r < 0) return r;
  *parent = dir_key(v, entry_cluster(v, h.raw));
  return 0;
}

// Walks every component as a directory.
int resolve_dir(fat_volume* v, std::u16string_view path, uint32_t* out) {
  // A leading separator starts at the root, otherwise the walk starts at the current directory.
  // Repeated separators and "." are skipped. The result is stored after the last component has
  // been found, so a failed walk leaves the caller's value alone.
  uint32_t cur = (!path.empty() && is_sep(path[0])) ? 0 : v->cwd;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) i++;
    size_t j = i;
    while (j < path.size() && !is_sep(path[j])) j++;
    std::u16string_view comp = path.substr(i, j - i);
    i = j;
    if (comp.empty() || comp == u".") continue;
    if (comp == u"..") {
      int r = dir_parent(v, cur, &cur);
      if (r < 0) return r;
      continue;
    }
    fat_hit h;
    int r = dir_lookup(v, cur, comp, &h);
    if (r < 0) return r;
    if (!(h.raw[DE_ATTR] & FAT_ATTR_DIR)) return -FAT_ENOENT;
    cur = dir_key(v, entry_cluster(v, h.raw));
  }
  *out = cur;
  return 0;
}

// The directory's sectors may still be in the cache and its clusters in the remembered walk
// position. Both are dropped before the clusters become free, since the clusters may next hold
// file data.
int free_dir_chain(fat_volume* v, uint32_t first) {
  std::vector<uint32_t> cl;
  int r = chain_walk(v, first, cl);
  if (r < 0) return r;
  for (uint32_t c : cl) cache_invalidate_range(v, cluster_lba(v, c), v->spc);
  v->walk_dir = UINT32_MAX;
  return chain_free(v, first);
}

int remove_tree_dir(fat_volume* v, uint32_t dir, int depth) {
  // The depth limit ends the recursion on a damaged tree whose directories lead back to
  // themselves.
  if (depth > 128) return -FAT_EINVAL;
  std::vector<fat_hit> entries;
  // The entries are collected first and removed afterwards, so the scan does not run over sectors
  // that are being changed.
  int r = dir_scan(v, dir, 0, [&](fat_hit& h) {
    if (!is_dot_entry(h.raw) && !(h.raw[DE_ATTR] & FAT_ATTR_VOLUME)) entries.push_back(h);
    return false;
  });
  if (r < 0) return r;
  // Removal stops at the first error, such as a read-only or open file, and what was removed
  // before it stays removed. A directory is emptied before its own entry goes, and its clusters
  // are freed last.
  for (auto& h : entries) {
    uint32_t c = entry_cluster(v, h.raw);
    if (h.raw[DE_ATTR] & FAT_ATTR_DIR) {
      if ((r = remove_tree_dir(v, c, depth + 1)) < 0) return r;
      if ((r = dir_remove_entry(v, h)) < 0) return r;
      if (c && (r = free_dir_chain(v, c)) < 0) return r;
    } else {
      if (h.raw[DE_ATTR] & FAT_ATTR_READONLY) return -FAT_EACCES;
      if (vol_find_open(v, h.dir_cluster, h.sfn_index)) return -FAT_ELOCK;
      if ((r = dir_remove_entry(v, h)) < 0) return r;
      if (c && (r = chain_free(v, c)) < 0) return r;
    }
  }
  return 0;
}

}   // namespace

// ---- shared helpers --------------------------------------------------------------------------

void entry_fill(uint8_t* raw, uint8_t attr, uint32_t cluster, uint32_t size) {
  // This clears the 11 name bytes too, so a caller that needs a name must write it after this
  // call, as fat_mkdir and fat_set_label do.
  std::memset(raw, 0, 32);
  // The time is in the low 16 bits and the date in the high 16 bits, both in directory entry
  // format.
  uint32_t now = fat_now();
  raw[DE_ATTR] = attr;
  put_le16(raw + DE_CTIME, uint16_t(now));
  put_le16(raw + DE_CDATE, uint16_t(now >> 16));
  put_le16(raw + DE_ADATE, uint16_t(now >> 16));
  put_le16(raw + DE_MTIME, uint16_t(now));
  put_le16(raw + DE_MDATE, uint16_t(now >> 16));
  entry_set_cluster(raw, cluster);
  put_le32(raw + DE_SIZE, size);
}

uint32_t entry_cluster(const fat_volume* v, const uint8_t* raw) {
  uint32_t c = get_le16(raw + DE_CLUS_LO);
  // The high word is part of the cluster number on FAT32 alone, so on FAT12 and FAT16 its content
  // is ignored.
  if (v->bits == 32) c |= uint32_t(get_le16(raw + DE_CLUS_HI)) << 16;
  return c;
}

void entry_set_cluster(uint8_t* raw, uint32_t c) {
  put_le16(raw + DE_CLUS_LO, uint16_t(c));
  put_le16(raw + DE_CLUS_HI, uint16_t(c >> 16));
}

void entry_to_info(const fat_volume* v, const fat_hit& hit, fat_entry_info* info) {
  const uint8_t* e = hit.raw;
  info->attr = e[DE_ATTR];
  info->ctime = get_le16(e + DE_CTIME);
  info->cdate = get_le16(e + DE_CDATE);
  info->adate = get_le16(e + DE_ADATE);
  info->mtime = get_le16(e + DE_MTIME);
  info->mdate = get_le16(e + DE_MDATE);
  info->size = get_le32(e + DE_SIZE);
  info->first_cluster = entry_cluster(v, e);
  std::u16string sn = sfn_display(e, false);
  // The longest short name is 8 + 1 + 3 = 12 characters, and the terminator follows at index 12 at
  // the latest.
  size_t i = 0;
  for (; i < sn.size() && i < 12; i++) info->short_name[i] = char(sn[i]);
  info->short_name[i] = 0;
  size_t n = std::min<size_t>(hit.long_name.size(), 255);
  for (i = 0; i < n; i++) info->long_name[i] = hit.long_name[i];
  info->long_name[n] = 0;
}

fat_file* vol_find_open(fat_volume* v, uint32_t dir, uint32_t sfn_index) {
  // A file is known by its directory and the slot of its short entry. Calls that would move or
  // remove an entry therefore refuse while the file is open, as its slot would no longer be right.
  for (fat_file* f : v->files)
    if (f->dir_cluster == dir && f->sfn_index == sfn_index) return f;
  return nullptr;
}

// Matches without regard to case and without recursion, by going back to the latest star. For
// "a*b" and "axbxb" the star first takes "x" and the first "b" fits, but text remains, so the star
// is stretched to "xbx" and the last "b" ends the match.
bool fat_name_match(std::u16string_view p, std::u16string_view n) {
  // "*.*" also has to match names without a period.
  if (p == u"*.*") p = u"*";
  size_t pi = 0, ni = 0, star = std::u16string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || fold(p[pi]) == fold(n[ni]))) {
      pi++;
      ni++;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u16string_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') pi++;
  return pi == p.size();
}

// Turns a sector number within a directory into a disk sector. Returns 0 when found, 1 past the
// end of the directory and a negative value on error, so callers must tell 1 from an error.
int dir_sector(fat_volume* v, uint32_t dir, uint32_t sec, uint32_t* lba) {
  if (dir == 0 && v->bits != 32) {
    if (sec >= v->root_sectors) return 1;
    *lba = v->root_lba + sec;
    return 0;
  }
  uint32_t head = dir == 0 ? v->root_cluster : dir;
  // With 8 sectors per cluster, sector 19 is sector 3 of the chain's cluster 2.
  uint32_t want = sec / v->spc, idx = 0, c = head;
  // The last position is remembered, so a forward scan does not follow the chain from its head for
  // each sector. The chain cannot be followed backwards, so a smaller index starts over. Code that
  // changes or frees a directory chain must set walk_dir to UINT32_MAX.
  if (v->walk_dir == head && v->walk_index <= want) {
    idx = v->walk_index;
    c = v->walk_cluster;
  }
  while (idx < want) {
    uint32_t next;
    int r = fat_get(v, c, &next);
    if (r < 0) return r;
    if (fat_is_eoc(v, next)) return 1;
    // A chain longer than the number of clusters must be a loop, and the index test ends it.
    if (!fat_valid_cluster(v, next) || idx > v->nclusters) return -FAT_EIO;
    c = next;
    idx++;
  }
  if (!fat_valid_cluster(v, c)) return -FAT_EIO;
  v->walk_dir = head;
  v->walk_index = idx;
  v->walk_cluster = c;
  *lba = cluster_lba(v, c) + sec % v->spc;
  return 0;
}

int dir_entry_lba(fat_volume* v, uint32_t dir, uint32_t index, uint32_t* lba, uint32_t* off) {
  uint32_t eps = v->bps / 32;
  int r = dir_sector(v, dir, index / eps, lba);
  // The index comes from an entry that was found earlier, so running past the end means a damaged
  // directory, not a normal stop.
  if (r > 0) return -FAT_EIO;
  *off = (index % eps) * 32;
  return r;
}

int dir_lookup(fat_volume* v, uint32_t dir, std::u16string_view name, fat_hit* hit) {
  int r = dir_scan(v, dir, 0, [&](fat_hit& h) {
    if (h.raw[DE_ATTR] & FAT_ATTR_VOLUME) return false;
    // Both the long name and its alias find an entry. Without a long name, long_name already holds
    // the short one, so a second comparison would add nothing.
    if (name_eq(h.long_name, name) || (h.has_lfn && name_eq(sfn_display(h.raw, false), name))) {
      *hit = h;
      return true;
    }
    return false;
  });
  if (r < 0) return r;
  return r ? 0 : -FAT_ENOENT;
}

// Splits off the last component and looks it up in its directory. A missing last component is not
// an error: the result is 0 with found false and with parent and name filled in, which the
// creating calls need. A missing directory on the way is an error.
int path_resolve(fat_volume* v, std::u16string_view path, fat_path* out) {
  *out = fat_path();
  size_t end = path.size();
  while (end > 0 && is_sep(path[end - 1])) end--;
  // For "\a\b\" the trailing separator is dropped, the last component is "b" and the directory
  // part is "\a\".
  size_t cut = end;
  while (cut > 0 && !is_sep(path[cut - 1])) cut--;
  std::u16string_view last = path.substr(cut, end - cut);
  std::u16string_view dirpart = path.substr(0, cut);
  // A path of separators alone leaves both parts empty, so one separator is kept to make it mean
  // the root.
  if (dirpart.empty() && !path.empty() && is_sep(path[0])) dirpart = path.substr(0, 1);
  if (last == u"." || last == u"..") return -FAT_EPERM;
  int r = resolve_dir(v, dirpart, &out->parent);
  if (r < 0) return r;
  // No last component means the root, or an empty path, which is accepted when the current
  // directory is the root.
  if (last.empty()) {
    if (dirpart.empty() && !(path.size() && is_sep(path[0])) && v->cwd != 0) return -FAT_EPERM;
    out->is_root = out->parent == 0;
    out->found = true;
    return out->is_root ? 0 : -FAT_EPERM;
  }
  out->name = std::u16string(last);
  r = dir_lookup(v, out->parent, last, &out->hit);
  if (r == 0)
    out->found = true;
  else if (r != -FAT_ENOENT)
    return r;
  return 0;
}

// Adds an entry under a new name; the other fields come from the caller. The steps are name check,
// clash check, alias, free slots, the before_write hook, then the sectors. The hook lets
// fat_rename and fat_divide release the clusters from the old entry just before the new one
// appears. The same argument names the entry being renamed within this directory, so that its own
// name is no clash.
int dir_add(fat_volume* v, uint32_t dir, std::u16string_view raw_name, const uint8_t fields[32], fat_hit* out,
            const std::function<int()>& before_write, const fat_hit* same) {
  std::u16string name = clean_name(raw_name);
  if (!valid_long_name(name)) return -FAT_EINVAL;
  std::unordered_set<std::string> taken;
  bool exists = false;
  int r = dir_scan(v, dir, 0, [&](fat_hit& h) {
    // Labels and the entry in same are also collected here, although neither counts as a clash
    // below.
    taken.insert(std::string(reinterpret_cast<const char*>(h.raw), 11));
    if (!(h.raw[DE_ATTR] & FAT_ATTR_VOLUME) && (!same || h.sfn_index != same->sfn_index) &&
        (name_eq(h.long_name, name) || name_eq(sfn_display(h.raw, false), name)))
      exists = true;
    return false;
  });
  if (r < 0) return r;
  if (exists) return -FAT_EEXIST;
  uint8_t sfn[32];
  std::memcpy(sfn, fields, 32);
  uint8_t case_bits;
  bool need_lfn;
  make_short_name(name, taken, sfn, case_bits, need_lfn);
  if (sfn[0] == 0xe5) sfn[0] = 0x05;
  sfn[DE_CASE] = case_bits;
  // 13 characters fit in one part, (13 + 12) / 13 = 1, and 14 need two. The short entry is one
  // slot more.
  uint32_t nlfn = need_lfn ? uint32_t((name.size() + 12) / 13) : 0, need = nlfn + 1;
  uint32_t start, first_zero;
  if ((r = find_slots(v, dir, need, &start, &first_zero)) < 0) return r;
  // The hook runs once the slots are known, so a full directory is reported before the old entry
  // is touched. The slots stay valid if the hook removes an entry here, because removal writes
  // deleted marks and no zeroes.
  if (before_write && (r = before_write()) < 0) return r;

  // The entries, in slot order: long-name parts from the highest ordinal down, then the short one.
  std::vector<uint8_t> ents(size_t(need) * 32, 0);
  uint8_t csum = sfn_checksum(sfn);
  static const int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (uint32_t k = 0; k < nlfn; k++) {
    uint32_t ord = nlfn - k;
    uint8_t* e = ents.data() + k * 32;
    e[LFN_ORD] = uint8_t(ord | (k == 0 ? unsigned(LFN_LAST) : 0u));
    e[LFN_ATTR] = FAT_ATTR_LFN;
    e[LFN_CSUM] = csum;
    for (int i = 0; i < 13; i++) {
      size_t at = (ord - 1) * 13 + i;
      // The name is followed by one zero and then 0xffff. "longfilename.txt" has 16 characters, so
      // part 2 holds "txt", the zero and nine fillers. A name that fills its last part exactly has
      // neither.
      uint16_t u = at < name.size() ? name[at] : at == name.size() ? 0 : 0xffff;
      put_le16(e + offs[i], u);
    }
  }
  std::memcpy(ents.data() + nlfn * 32, sfn, 32);

  uint32_t eps = v->bps / 32, sfn_idx = start + nlfn, sfn_sec = sfn_idx / eps;
  // End-of-directory marks in front of the short entry become deleted marks first, so that no
  // reader stops short of a live entry; the sector holding the short entry goes next, then the
  // sectors of a long name that begins in an earlier sector.
  auto write_sector = [&](uint32_t sec, bool put_run) -> int {
    uint32_t lba;
    int e = dir_sector(v, dir, sec, &lba);
    if (e) return e < 0 ? e : -FAT_EIO;
    uint8_t* s;
    if ((e = cache_get(v, lba, true, &s)) < 0) return e;
    // Say the directory ends at slot 14 and three slots are needed. Slots 14 and 15 are too few,
    // so the set goes to 16 to 18, and 14 and 15 must become deleted marks or a scan would stop at
    // 14.
    for (uint32_t i = 0; i < eps; i++) {
      uint32_t idx = sec * eps + i;
      if (put_run && idx >= start && idx <= sfn_idx)
        std::memcpy(s + i * 32, ents.data() + (idx - start) * 32, 32);
      else if (idx < sfn_idx && first_zero != UINT32_MAX && idx >= first_zero && s[i * 32] == 0)
        s[i * 32] = DE_DELETED;
    }
    return cache_write(v, lba);
  };
  if (first_zero != UINT32_MAX && first_zero < sfn_idx)
    for (uint32_t sec = first_zero / eps; sec < sfn_sec; sec++)
      if ((r = write_sector(sec, false)) < 0) return r;
  if ((r = write_sector(sfn_sec, true)) < 0) return r;
  // The test comes before the decrement, so the body sees the sectors from sfn_sec - 1 down to the
  // first one, sector 0 included. A set within one sector skips the loop.
  for (uint32_t sec = sfn_sec; sec-- > start / eps;)
    if ((r = write_sector(sec, true)) < 0) return r;
  if (out) {
    out->dir_cluster = dir;
    out->sfn_index = sfn_idx;
    out->lfn_index = start;
    std::memcpy(out->raw, sfn, 32);
    out->has_lfn = need_lfn;
    out->long_name = need_lfn ? name : sfn_display(sfn, true);
  }
  return 0;
}

int dir_add(fat_volume* v, uint32_t dir, std::u16string_view name, const uint8_t fields[32], fat_hit* out) {
  return dir_add(v, dir, name, fields, out, nullptr, nullptr);
}

int dir_remove_entry(fat_volume* v, const fat_hit& hit) {
  // Long-name parts first, then the short entry: a cut between leaves a plain short-named entry.
  uint32_t eps = v->bps / 32;
  // This changes the first byte of the slots and does not free the clusters. The hit keeps its
  // copy of the entry, from which callers take the first cluster to free afterwards.
  for (uint32_t sec = hit.lfn_index / eps; sec <= hit.sfn_index / eps; sec++) {
    uint32_t lba;
    int r = dir_sector(v, hit.dir_cluster, sec, &lba);
    if (r) return r < 0 ? r : -FAT_EIO;
    uint8_t* s;
    if ((r = cache_get(v, lba, true, &s)) < 0) return r;
    for (uint32_t i = 0; i < eps; i++) {
      uint32_t idx = sec * eps + i;
      if (idx >= hit.lfn_index && idx <= hit.sfn_index) s[i * 32] = DE_DELETED;
    }
    if ((r = cache_write(v, lba)) < 0) return r;
  }
  return 0;
}

// Rewrites the short entry alone. If the entry has a long name, the 11 name bytes in raw must stay
// as they are, or the checksum in the parts no longer fits.
int dir_update_entry(fat_volume* v, const fat_hit& hit, const uint8_t raw[32]) {
  uint32_t lba, off;
  int r = dir_entry_lba(v, hit.dir_cluster, hit.sfn_index, &lba, &off);
  if (r < 0) return r;
  uint8_t* s;
  if ((r = cache_get(v, lba, true, &s)) < 0) return r;
  std::memcpy(s + off, raw, 32);
  return cache_write(v, lba);
}

// The err value must be checked before the result, because a failed scan can also return true. It
// is 1 when an entry was found and 0 when the directory is empty.
bool dir_is_empty(fat_volume* v, uint32_t dir, int* err) {
  bool empty = true;
  *err = dir_scan(v, dir, 0, [&](fat_hit& h) {
    if (is_dot_entry(h.raw)) return false;
    empty = false;
    return true;
  });
  return empty;
}

// ---- name calls ------------------------------------------------------------------------------

int fat_chdir(fat_volume* v, std::u16string_view path) {
  uint32_t d;
  int r = resolve_dir(v, path, &d);
  if (r < 0) return r;
  v->cwd = d;
  return 0;
}

int fat_stat(fat_volume* v, std::u16string_view path, fat_entry_info* info) {
  fat_path p;
  int r = path_resolve(v, path, &p);
  if (r < 0) return r;
  if (p.is_root) {
    // The root has no entry of its own to report, so its information is made up here.
    std::memset(info, 0, sizeof *info);
    info->attr = FAT_ATTR_DIR;
    info->first_cluster = v->root_cluster;
    info->long_name[0] = u'\\';
    return 0;
  }
  if (!p.found) return -FAT_ENOENT;
  for (fat_file* f : v->files)   // an open file's size is the live one
    if (f->dir_cluster == p.hit.dir_cluster && f->sfn_index == p.hit.sfn_index) put_le32(p.hit.raw + DE_SIZE, f->size);
  entry_to_info(v, p.hit, info);
  return 0;
}

int fat_mkdir(fat_volume* v, std::u16string_view path) {
  fat_path p;
  int r = path_resolve(v, path, &p);
  if (r < 0) return r;
  if (p.found) return -FAT_EEXIST;
  // dir_add makes the same check, but doing it here refuses a bad name before a cluster is
  // allocated.
  if (!valid_long_name(clean_name(p.name))) return -FAT_EINVAL;
  std::vector<uint32_t> nc;
  if ((r = chain_alloc(v, 1, 0, nc)) < 0) return op_end(v, r);
  std::vector<uint8_t> cl(v->cluster_bytes, 0);
  entry_fill(cl.data(), FAT_ATTR_DIR, nc[0], 0);
  std::memset(cl.data(), ' ', 11);
  cl[0] = '.';
  // The parent number is 0 for the root, on FAT32 too, which is what ".." entries store by
  // convention.
  entry_fill(cl.data() + 32, FAT_ATTR_DIR, p.parent, 0);
  std::memset(cl.data() + 32, ' ', 11);
  cl[32] = cl[33] = '.';
  // The new directory's cluster is complete before anything refers to it.
  if ((r = dev_write(v, cl.data(), cluster_lba(v, nc[0]), v->spc)) < 0) return op_end(v, r);
  cache_invalidate_range(v, cluster_lba(v, nc[0]), v->spc);
  if ((r = fat_commit(v)) < 0) return op_end(v, r);
  uint8_t f[32];
  entry_fill(f, FAT_ATTR_DIR, nc[0], 0);
  if ((r = dir_add(v, p.parent, p.name, f, nullptr)) < 0) {
    // No entry refers to the new cluster after this failure, so it is given back.
    chain_free(v, nc[0]);
    return op_end(v, r);
  }
  return op_end(v, 0);
}

int fat_rmdir(fat_volume* v, std::u16string_view path) {
  fat_path p;
  int r = path_resolve(v, path, &p);
  if (r < 0) return r;
  if (p.is_root) return -FAT_EPERM;
  if (!p.found) return -FAT_ENOENT;
  if (!(p.hit.raw[DE_ATTR] & FAT_ATTR_DIR)) return -FAT_ENOENT;
  if (p.hit.raw[DE_ATTR] & FAT_ATTR_READONLY) return -FAT_EACCES;
  uint32_t c = entry_cluster(v, p.hit.raw);
  // A directory entry and cwd can name the FAT32 root differently, hence the comparison through
  // dir_key.
  if (dir_key(v, c) == v->cwd) return -FAT_EBUSY;
  if (c) {
    int err;
    bool empty = dir_is_empty(v, c, &err);
    if (err < 0) return err;
    if (!empty) return -FAT_ENOTEMPTY;
  }
  if ((r = dir_remove_entry(v, p.hit)) < 0) return op_end(v, r);
  if (c) r = free_dir_chain(v, c);
  return op_end(v, r);
}

int fat_remove(fat_volume* v, std::u16string_view path) {
  fat_path p;
  int r = path_resolve(v, path, &p);
  if (r < 0) return r;
  if (p.is_root) return -FAT_EPERM;
  if (!p.found) return -FAT_ENOENT;
  if (p.hit.raw[DE_ATTR] & FAT_ATTR_DIR) return -FAT_EISDIR;
  if (p.hit.raw[DE_ATTR] & FAT_ATTR_READONLY) return -FAT_EACCES;
  if (vol_find_open(v, p.hit.dir_cluster, p.hit.sfn_index)) return -FAT_ELOCK;
  uint32_t c = entry_cluster(v, p.hit.raw);
  // Entry first: a cut before the chain is freed leaves clusters that nobody owns.
  if ((r = dir_remove_entry(v, p.hit)) < 0) return op_end(v, r);
  if (c) r = chain_free(v, c);
  return op_end(v, r);
}

int fat_rename(fat_volume* v, std::u16string_view path, std::u16string_view new_path) {
  fat_path p;
  int r = path_resolve(v, path, &p);
  if (r < 0) return r;
  if (p.is_root) return -FAT_EPERM;
  if (!p.found) return -FAT_ENOENT;
  if (vol_find_open(v, p.hit.dir_cluster, p.hit.sfn_index)) return -FAT_ELOCK;
  uint32_t to_dir;
  std::u16string to_name;
  bool has_sep = false;
  for (char16_t c : new_path) has_sep |= is_sep(c);
  // A bare new name stays in the directory of the old path, not in the current directory. A name
  // with a separator is resolved as a path of its own.
  if (!has_sep) {
    to_dir = p.parent;
    to_name = std::u16string(new_path);
  } else {
    fat_path q;
    if ((r = path_resolve(v, new_path, &q)) < 0) return r;
    if (q.is_root) return -FAT_EEXIST;
    to_dir = q.parent;
    to_name = q.name;
  }
  bool is_dir = p.hit.raw[DE_ATTR] & FAT_ATTR_DIR;
  uint32_t moved = dir_key(v, entry_cluster(v, p.hit.raw));
  if (is_dir && to_dir != p.parent) {
    // A directory cannot go below itself.
    uint32_t walk = to_dir;
    // Follows ".." from the target up to the root. Meeting the moved directory on the way means
    // the target lies inside it. The count keeps a damaged loop of parents from running forever.
    for (int depth = 0; depth < 256; depth++) {
      if (walk == moved) return -FAT_EINVAL;
      if (walk == 0) break;
      if ((r = dir_parent(v, walk, &walk)) < 0) return r;
    }
  }
  uint8_t fields[32];
  std::memcpy(fields, p.hit.raw, 32);
  const fat_hit* same = to_dir == p.parent ? &p.hit : nullptr;
  // The old name goes before the new one appears: a cut between leaves the chain unowned
  // (lost clusters), never owned twice.
  auto swap_names = [&]() -> int {
    int e = dir_remove_entry(v, p.hit);
    if (e < 0) return e;
    // A directory that changes its parent needs its own ".." entry redirected, or going up from it
    // would lead to the old place.
    if (is_dir && to_dir != p.parent && moved) {
      fat_hit dd;
      if ((e = dir_lookup(v, moved, u"..", &dd)) < 0) return e;
      entry_set_cluster(dd.raw, to_dir);
      if ((e = dir_update_entry(v, dd, dd.raw)) < 0) return e;
    }
    return 0;
  };
  // An existing target name is not checked above, because dir_add refuses it before the hook has
  // removed the old entry.
  r = dir_add(v, to_dir, to_name, fields, nullptr, swap_names, same);
  return op_end(v, r);
}

int fat_chmod(fat_volume* v, std::u16string_view path, uint8_t attr) {
  fat_path p;
  int r = path_resolve(v, path, &p);
  if (r < 0) return r;
  if (p.is_root) return -FAT_EPERM;
  if (!p.found) return -FAT_ENOENT;
  // The directory bit is kept from the entry whatever the caller passes, and the remaining bits
  // are replaced, not merged.
  p.hit.raw[DE_ATTR] = uint8_t((p.hit.raw[DE_ATTR] & FAT_ATTR_DIR) | (attr & FAT_ATTR_CHANGEABLE));
  // An open file holds its own copy of the attributes, which is kept in step with the disk.
  if (fat_file* f = vol_find_open(v, p.hit.dir_cluster, p.hit.sfn_index)) f->attr = p.hit.raw[DE_ATTR];
  return op_end(v, dir_update_entry(v, p.hit, p.hit.raw));
}

int fat_remove_tree(fat_volume* v, std::u16string_view path) {
  fat_path p;
  int r = path_resolve(v, path, &p);
  if (r < 0) return r;
  if (p.is_root) return -FAT_EPERM;
  if (!p.found) return -FAT_ENOENT;
  if (!(p.hit.raw[DE_ATTR] & FAT_ATTR_DIR)) return fat_remove(v, path);
  uint32_t c = entry_cluster(v, p.hit.raw);
  // The current directory must not disappear under the caller.
  for (uint32_t walk = v->cwd, depth = 0; depth < 256; depth++) {
    if (walk == dir_key(v, c)) return -FAT_EBUSY;
    if (walk == 0) break;
    if ((r = dir_parent(v, walk, &walk)) < 0) return r;
  }
  if (c && (r = remove_tree_dir(v, c, 0)) < 0) return op_end(v, r);
  if ((r = dir_remove_entry(v, p.hit)) < 0) return op_end(v, r);
  if (c) r = free_dir_chain(v, c);
  return op_end(v, r);
}

// ---- searches --------------------------------------------------------------------------------

int fat_find_first(fat_volume* v, std::u16string_view pattern, uint8_t attr_mask, fat_find* fd, fat_entry_info* info) {
  // The whole state of a search is in fd: directory, pattern and the next slot. There is no list
  // of running searches to release.
  std::memset(fd, 0, sizeof *fd);
  size_t cut = pattern.size();
  while (cut > 0 && !is_sep(pattern[cut - 1])) cut--;
  std::u16string_view name = pattern.substr(cut);
  if (name.size() > 255) return -FAT_EINVAL;
  uint32_t dir;
  int r = resolve_dir(v, pattern.substr(0, cut), &dir);
  if (r < 0) return r;
  // A pattern that ends in a separator lists the whole directory.
  if (name.empty()) name = u"*";
  fd->dir_cluster = dir;
  fd->attr_mask = attr_mask;
  fd->pattern_len = uint16_t(name.size());
  for (size_t i = 0; i < name.size(); i++) fd->pattern[i] = name[i];
  fd->mount_id = v->mount_id;
  fd->active = 1;
  return fat_find_next(v, fd, info);
}

int fat_find_next(fat_volume* v, fat_find* fd, fat_entry_info* info) {
  // The mount number ties the search to this mount, so one begun before a remount is refused.
  if (!fd->active || fd->mount_id != v->mount_id || fd->pattern_len > 255) return -FAT_EINVAL;
  std::u16string_view pat(fd->pattern, fd->pattern_len);
  fat_hit found;
  int r = dir_scan(v, fd->dir_cluster, fd->next_index, [&](fat_hit& h) {
    if (!attr_selected(h.raw[DE_ATTR], fd->attr_mask)) return false;
    if (!fat_name_match(pat, h.long_name) && !fat_name_match(pat, sfn_display(h.raw, false))) return false;
    found = h;
    return true;
  });
  if (r < 0) return r;
  if (r == 0) {
    // The next call then starts past the end of the directory and reports the same result again.
    fd->next_index = UINT32_MAX;
    return -FAT_ENOENT;
  }
  fd->found_index = found.sfn_index;
  fd->found_lfn_index = found.lfn_index;
  // Continuing right behind the short entry means the next scan sees the following long name from
  // its first part.
  fd->next_index = found.sfn_index + 1;
  if (found.raw[DE_ATTR] & FAT_ATTR_VOLUME) found.long_name = sfn_display(found.raw, false);
  entry_to_info(v, found, info);
  return 0;
}

int fat_chmod_found(fat_volume* v, fat_find* fd, uint8_t mask, uint8_t value, fat_entry_info* info) {
  // next_index is 0 until a search call has reached a result, so there is no found entry to change
  // yet.
  if (!fd->active || fd->mount_id != v->mount_id || fd->next_index == 0) return -FAT_EINVAL;
  fat_hit found;
  bool ok = false;
  // Starting at the first long-name part lets the scan collect the full name for the result. The
  // visitor stops at the first live entry; if the found one has been removed since, another slot
  // comes up or none, and the call reports that it is gone.
  int r = dir_scan(v, fd->dir_cluster, fd->found_lfn_index, [&](fat_hit& h) {
    ok = h.sfn_index == fd->found_index;
    found = h;
    return true;
  });
  if (r < 0) return r;
  if (!ok) return -FAT_ENOENT;
  if (found.raw[DE_ATTR] & FAT_ATTR_VOLUME) return -FAT_EPERM;
  mask &= FAT_ATTR_CHANGEABLE;
  // Bits outside the mask keep their value, and bits inside it are taken from value.
  found.raw[DE_ATTR] = uint8_t((found.raw[DE_ATTR] & ~mask) | (value & mask));
  if (fat_file* f = vol_find_open(v, found.dir_cluster, found.sfn_index)) f->attr = found.raw[DE_ATTR];
  if ((r = dir_update_entry(v, found, found.raw)) < 0) return op_end(v, r);
  if (info) entry_to_info(v, found, info);
  return op_end(v, 0);
}

// ---- volume label ----------------------------------------------------------------------------

int fat_get_label(fat_volume* v, char label[12]) {
  std::memset(label, 0, 12);
  bool got = false;
  int r = dir_scan(v, 0, 0, [&](fat_hit& h) {
    if ((h.raw[DE_ATTR] & (FAT_ATTR_VOLUME | FAT_ATTR_DIR)) != FAT_ATTR_VOLUME) return false;
    std::memcpy(label, h.raw, 11);
    got = true;
    return true;
  });
  if (r < 0) return r;
  // Without a label entry in the root, the copy in the boot sector is used. The byte 0x29 says
  // that the label field is present, and "NO NAME" counts as no label.
  if (!got) {
    uint8_t* s;
    if ((r = cache_get(v, v->part_start, true, &s)) < 0) return r;
    const uint8_t* l = s + (v->bits == 32 ? 71 : 43);
    if (s[v->bits == 32 ? 66 : 38] == 0x29) std::memcpy(label, l, 11);
    if (std::memcmp(label, "NO NAME    ", 11) == 0) std::memset(label, 0, 12);
  }
  for (int i = 10; i >= 0 && (label[i] == ' ' || label[i] == 0); i--) label[i] = 0;
  return 0;
}

int fat_set_label(fat_volume* v, std::string_view text) {
  if (text.size() > 11) return -FAT_EINVAL;
  uint8_t name[11];
  std::memset(name, ' ', 11);
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = char(c - 32);
    if (c != ' ' && !short_char_ok(char16_t(c))) return -FAT_EINVAL;
    name[i] = uint8_t(c);
  }
  fat_hit found;
  bool got = false;
  int r = dir_scan(v, 0, 0, [&](fat_hit& h) {
    if ((h.raw[DE_ATTR] & (FAT_ATTR_VOLUME | FAT_ATTR_DIR)) != FAT_ATTR_VOLUME) return false;
    found = h;
    got = true;
    return true;
  });
  if (r < 0) return r;
  // An empty text or one of spaces removes the label.
  bool blank = text.find_first_not_of(' ') == std::string_view::npos;
  if (got && blank) {
    r = dir_remove_entry(v, found);
  } else if (got) {
    std::memcpy(found.raw, name, 11);
    r = dir_update_entry(v, found, found.raw);
  } else if (!blank) {
    uint32_t start, first_zero;
    // With one slot needed, the first free slot is taken, so no zero slot can lie before it. That
    // is why a plain dir_update_entry is enough here, without the marking that dir_add does.
    if ((r = find_slots(v, 0, 1, &start, &first_zero)) < 0) return op_end(v, r);
    fat_hit h;
    h.dir_cluster = 0;
    h.sfn_index = h.lfn_index = start;
    entry_fill(h.raw, FAT_ATTR_VOLUME, 0, 0);
    std::memcpy(h.raw, name, 11);
    r = dir_update_entry(v, h, h.raw);
  }
  if (r < 0) return op_end(v, r);
  // The boot sector keeps a copy of the label (and FAT32 a backup boot sector).
  uint32_t lab = v->bits == 32 ? 71 : 43, sig = v->bits == 32 ? 66 : 38;
  uint32_t secs[2] = {v->part_start, 0}, nsecs = 1;
  uint8_t* s;
  if ((r = cache_get(v, v->part_start, true, &s)) < 0) return op_end(v, r);
  // The word at offset 50 is the sector number of the backup boot sector. It is used when it is
  // not 0 and lies inside the reserved area, so a wrong value does not lead to a write into the
  // FAT or the data.
  if (v->bits == 32 && get_le16(s + 50) && get_le16(s + 50) < v->reserved)
    secs[nsecs++] = v->part_start + get_le16(s + 50);
  for (uint32_t i = 0; i < nsecs; i++) {
    uint32_t lba = secs[i];
    if ((r = cache_get(v, lba, true, &s)) < 0) return op_end(v, r);
    // A boot sector without the 0x29 mark has no label field, and writing there would overwrite
    // other bytes.
    if (s[sig] != 0x29) continue;
    std::memcpy(s + lab, blank ? reinterpret_cast<const uint8_t*>("NO NAME    ") : name, 11);
    if ((r = cache_write(v, lba)) < 0) return op_end(v, r);
  }
  return op_end(v, 0);
}
