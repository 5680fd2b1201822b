// Cluster editing: insert, delete, divide and combine chains in place, without copying file data
// (a divide inside a cluster copies that one cluster, so that no cluster ends up in two chains).
//
// Each edit is a sequence of single-sector steps. New clusters are chained before anything links
// them in; an entry lets go of clusters before another one takes them; a size shrinks before its
// chain and grows after it. A cut between two steps therefore leaves clusters that no entry owns
// or clusters past a file's recorded end, never a cluster in two files nor a size beyond its chain.
#include "platform/fat/fat_internal.h"

namespace {

int (*g_clear_hook)(void*, uint32_t, uint32_t) = nullptr;

// The file to edit: existing, a plain file, writable and not open.
int edit_target(fat_volume* v, std::u16string_view path, fat_path* p, std::vector<uint32_t>* chain) {
  int r = path_resolve(v, path, p);
  if (r < 0) return r;
  if (p->is_root) return -FAT_EISDIR;
  if (!p->found) return -FAT_ENOENT;
  if (p->hit.raw[DE_ATTR] & (FAT_ATTR_DIR | FAT_ATTR_VOLUME)) return -FAT_EISDIR;
  if (p->hit.raw[DE_ATTR] & FAT_ATTR_READONLY) return -FAT_EACCES;
  if (vol_find_open(v, p->hit.dir_cluster, p->hit.sfn_index)) return -FAT_ELOCK;
  if (chain) {
    if ((r = chain_walk(v, entry_cluster(v, p->hit.raw), *chain)) < 0) return r;
    uint64_t size = get_le32(p->hit.raw + DE_SIZE);
    if (size > uint64_t(chain->size()) * v->cluster_bytes) return -FAT_EIO;   // damaged entry
  }
  return 0;
}

int set_entry(fat_volume* v, fat_hit& hit, uint32_t first, uint32_t size) {
  entry_set_cluster(hit.raw, first);
  put_le32(hit.raw + DE_SIZE, size);
  uint32_t now = fat_now();
  put_le16(hit.raw + DE_MTIME, uint16_t(now));
  put_le16(hit.raw + DE_MDATE, uint16_t(now >> 16));
  hit.raw[DE_ATTR] |= FAT_ATTR_ARCHIVE;
  return dir_update_entry(v, hit, hit.raw);
}

int free_run(fat_volume* v, const std::vector<uint32_t>& chain, size_t from, size_t count) {
  for (size_t i = from; i < from + count; i++) {
    int r = fat_set(v, chain[i], 0);
    if (r < 0) return r;
  }
  return fat_commit(v);
}

int zero_clusters(fat_volume* v, const std::vector<uint32_t>& cl) {
  if (g_clear_hook) return g_clear_hook(v->dev.ctx, cl[0], uint32_t(cl.size())) < 0 ? -FAT_EIO : 0;
  std::vector<uint8_t> zero(v->cluster_bytes, 0);
  for (uint32_t c : cl) {
    int r = dev_write(v, zero.data(), cluster_lba(v, c), v->spc);
    if (r < 0) return r;
  }
  return 0;
}

}   // namespace

void fat_set_cluster_clear_hook(int (*clear)(void* dev_ctx, uint32_t first, uint32_t count)) { g_clear_hook = clear; }

int fat_cinsert(fat_volume* v, std::u16string_view path, uint32_t pos, uint32_t size) {
  fat_path p;
  std::vector<uint32_t> chain;
  int r = edit_target(v, path, &p, &chain);
  if (r < 0) return r;
  uint32_t cs = v->cluster_bytes, at = pos / cs, k = uint32_t((uint64_t(size) + cs - 1) / cs);
  if (pos % cs || at > chain.size()) return -FAT_EINVAL;
  if (!k) return 0;
  uint32_t old_size = get_le32(p.hit.raw + DE_SIZE);
  if (uint64_t(old_size) + uint64_t(k) * cs > 0xffffffffull) return -FAT_EFBIG;
  std::vector<uint32_t> fresh;
  uint32_t hint = at ? chain[at - 1] + 1 : 0;
  if ((r = chain_alloc(v, k, hint, fresh)) < 0) return op_end(v, r);
  if (at < chain.size() && (r = fat_set(v, fresh.back(), chain[at])) < 0) return op_end(v, r);
  if ((r = fat_commit(v)) < 0 || (r = zero_clusters(v, fresh)) < 0) {
    free_run(v, fresh, 0, fresh.size());
    return op_end(v, r);
  }
  uint32_t new_size = old_size + k * cs;
  if (at == 0) {
    r = set_entry(v, p.hit, fresh[0], new_size);
  } else {
    if ((r = fat_set(v, chain[at - 1], fresh[0])) < 0 || (r = fat_commit(v)) < 0) return op_end(v, r);
    r = set_entry(v, p.hit, entry_cluster(v, p.hit.raw), new_size);
  }
  return op_end(v, r < 0 ? r : int(k));
}

int fat_cdelete(fat_volume* v, std::u16string_view path, uint32_t pos, uint32_t size) {
  fat_path p;
  std::vector<uint32_t> chain;
  int r = edit_target(v, path, &p, &chain);
  if (r < 0) return r;
  uint32_t cs = v->cluster_bytes, at = pos / cs, n = uint32_t(chain.size());
  if (pos % cs || at >= n) return size ? -FAT_EINVAL : 0;
  uint32_t k = uint32_t(std::min<uint64_t>((uint64_t(size) + cs - 1) / cs, n - at));
  if (!k) return 0;
  uint32_t old_size = get_le32(p.hit.raw + DE_SIZE), first = chain[0];
  bool to_end = at + k == n;
  uint32_t new_size = to_end ? std::min(old_size, at * cs) : old_size - k * cs;
  if (at == 0) {
    // One entry write moves the start past the run (or empties the file).
    if ((r = set_entry(v, p.hit, to_end ? 0 : chain[k], new_size)) < 0) return op_end(v, r);
  } else {
    if ((r = set_entry(v, p.hit, first, new_size)) < 0) return op_end(v, r);
    if ((r = fat_set(v, chain[at - 1], to_end ? fat_eoc(v) : chain[at + k])) < 0 || (r = fat_commit(v)) < 0)
      return op_end(v, r);
  }
  r = free_run(v, chain, at, k);
  return op_end(v, r < 0 ? r : int(k));
}

int fat_divide(fat_volume* v, std::u16string_view path, std::u16string_view second, uint32_t pos) {
  fat_path p, q;
  std::vector<uint32_t> chain;
  int r = edit_target(v, path, &p, &chain);
  if (r < 0) return r;
  uint32_t size = get_le32(p.hit.raw + DE_SIZE), cs = v->cluster_bytes;
  if (pos > size) return -FAT_EINVAL;
  if ((r = path_resolve(v, second, &q)) < 0) return r;
  if (q.is_root || q.found) return -FAT_EEXIST;
  uint32_t at = pos / cs, part = pos % cs, n = uint32_t(chain.size());
  // The cluster holding pos goes to the second file; the first keeps a copy when it needs part
  // of it.
  std::vector<uint32_t> copy;
  if (part) {
    if ((r = chain_alloc(v, 1, chain[at] + 1, copy)) < 0) return op_end(v, r);
    std::vector<uint8_t> buf(cs);
    if ((r = dev_read(v, buf.data(), cluster_lba(v, chain[at]), v->spc)) < 0 ||
        (r = dev_write(v, buf.data(), cluster_lba(v, copy[0]), v->spc)) < 0 || (r = fat_commit(v)) < 0) {
      free_run(v, copy, 0, 1);
      return op_end(v, r);
    }
  }
  uint32_t tail_first = at < n ? chain[at] : 0, tail_size = at < n ? size - at * cs : 0;
  auto detach = [&]() -> int {
    uint32_t keep_end = part ? copy[0] : 0;
    if (at == 0) return set_entry(v, p.hit, keep_end, pos);
    if (at >= n) return 0;
    int e = set_entry(v, p.hit, chain[0], pos);
    if (e < 0) return e;
    if ((e = fat_set(v, chain[at - 1], part ? copy[0] : fat_eoc(v))) < 0) return e;
    return fat_commit(v);
  };
  uint8_t fields[32];
  std::memcpy(fields, p.hit.raw, 32);
  entry_set_cluster(fields, tail_first);
  put_le32(fields + DE_SIZE, tail_size);
  fields[DE_ATTR] = uint8_t((fields[DE_ATTR] & FAT_ATTR_CHANGEABLE) | FAT_ATTR_ARCHIVE);
  bool detached = false;
  r = dir_add(
      v, q.parent, q.name, fields, nullptr,
      [&]() {
        detached = true;
        return detach();
      },
      nullptr);
  if (r < 0 && !detached && part) free_run(v, copy, 0, 1);
  return op_end(v, r);
}

int fat_combine(fat_volume* v, std::u16string_view path, std::u16string_view second) {
  fat_path p, q;
  std::vector<uint32_t> chain1, chain2;
  int r = edit_target(v, path, &p, &chain1);
  if (r < 0) return r;
  if ((r = edit_target(v, second, &q, &chain2)) < 0) return r;
  if (p.hit.dir_cluster == q.hit.dir_cluster && p.hit.sfn_index == q.hit.sfn_index) return -FAT_EINVAL;
  uint32_t cs = v->cluster_bytes;
  uint64_t size1 = uint64_t(chain1.size()) * cs, size2 = get_le32(q.hit.raw + DE_SIZE);
  if (size1 + size2 > 0xffffffffull) return -FAT_EFBIG;
  // The second name lets go of its chain before the first file takes it.
  if ((r = dir_remove_entry(v, q.hit)) < 0) return op_end(v, r);
  // Re-read the first entry: the removal may have touched its sector.
  if ((r = path_resolve(v, path, &p)) < 0 || !p.found) return op_end(v, r < 0 ? r : -FAT_ENOENT);
  if (chain1.empty()) {
    r = set_entry(v, p.hit, chain2.empty() ? 0 : chain2[0], uint32_t(size2));
  } else {
    if (!chain2.empty() && ((r = fat_set(v, chain1.back(), chain2[0])) < 0 || (r = fat_commit(v)) < 0))
      return op_end(v, r);
    r = set_entry(v, p.hit, chain1[0], uint32_t(size1 + size2));
  }
  return op_end(v, r);
}
