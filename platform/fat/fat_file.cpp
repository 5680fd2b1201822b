// Files: open, read, write, seek, and the entry updates that go with them.
#include "platform/fat/fat_internal.h"

namespace {

// Cluster at chain index idx, walking from the nearest known point.
int cluster_at(fat_file* f, uint32_t idx, uint32_t* out) {
  fat_volume* v = f->vol;
  uint32_t i = 0, c = f->first;
  if (f->cur_valid && f->cur_index <= idx) {
    i = f->cur_index;
    c = f->cur_cluster;
  } else if (f->link_buf && f->link_filled) {
    uint32_t step = uint32_t(f->link_interval) + 1, k = std::min(idx / step, f->link_filled - 1);
    i = k * step;
    c = f->link_buf[k];
  }
  if (!fat_valid_cluster(v, c)) return -FAT_EIO;
  for (;;) {
    if (f->link_buf && f->link_filled < f->link_entries && i == f->link_filled * (uint32_t(f->link_interval) + 1))
      f->link_buf[f->link_filled++] = c;
    if (i == idx) break;
    uint32_t next;
    int r = fat_get(v, c, &next);
    if (r < 0) return r;
    if (!fat_valid_cluster(v, next) || i > v->nclusters) return -FAT_EIO;
    c = next;
    i++;
  }
  f->cur_valid = true;
  f->cur_index = idx;
  f->cur_cluster = c;
  *out = c;
  return 0;
}

// Before the first read of an open file: the clusters that hold its size must be a chain inside the
// volume that never comes back to itself, and the chain must not go on into one of them. Anything
// else (a damaged or crafted FAT) would hand out other files' data, or the same cluster again and
// again, as this file's: it is an I/O error. Clusters chained past the end that are not the file's
// own (a cut while the file grew leaves those) are not read and not refused.
int check_read_chain(fat_file* f) {
  if (f->chain_checked || f->size == 0) return 0;
  fat_volume* v = f->vol;
  uint32_t need = uint32_t((uint64_t(f->size) + v->cluster_bytes - 1) / v->cluster_bytes);
  std::vector<bool> seen(size_t(v->nclusters) + 2, false);
  uint32_t c = f->first;
  for (uint32_t i = 0;; i++) {
    if (!fat_valid_cluster(v, c) || seen[c]) return -FAT_EIO;
    seen[c] = true;
    uint32_t next;
    int r = fat_get(v, c, &next);
    if (r < 0) return r;
    if (i + 1 == need) {
      if (!fat_is_eoc(v, next) && fat_valid_cluster(v, next) && seen[next]) return -FAT_EIO;
      break;
    }
    c = next;
  }
  f->chain_checked = true;
  return 0;
}

int know_chain(fat_file* f) {
  if (f->chain_known) return 0;
  int r = chain_length(f->vol, f->first, &f->nclus, &f->last);
  if (r < 0) return r;
  f->chain_known = true;
  return 0;
}

// Bytes at a sector offset of a run of consecutive sectors; partial sectors read-modify-write.
int io_bytes(fat_volume* v, uint32_t lba, uint32_t off, uint8_t* buf, uint32_t len, bool write) {
  uint32_t bps = v->bps;
  lba += off / bps;
  off %= bps;
  while (len) {
    if (off == 0 && len >= bps) {
      uint32_t n = len / bps;
      int r = write ? dev_write(v, buf, lba, n) : dev_read(v, buf, lba, n);
      if (r < 0) return r;
      lba += n;
      buf += size_t(n) * bps;
      len -= n * bps;
      continue;
    }
    uint32_t part = std::min(len, bps - off);
    uint8_t* s = v->sector_buf.data();
    int r = dev_read(v, s, lba, 1);
    if (r < 0) return r;
    if (write) {
      std::memcpy(s + off, buf, part);
      if ((r = dev_write(v, s, lba, 1)) < 0) return r;
    } else {
      std::memcpy(buf, s + off, part);
    }
    lba++;
    off = 0;
    buf += part;
    len -= part;
  }
  return 0;
}

// The file's entry: first cluster, size, modification stamp and the archive bit, in one sector.
int entry_write(fat_file* f) {
  fat_volume* v = f->vol;
  uint8_t* s;
  int r = cache_get(v, f->ent_lba, true, &s);
  if (r < 0) return r;
  uint8_t* e = s + f->ent_off;
  entry_set_cluster(e, f->first);
  put_le32(e + DE_SIZE, f->size);
  uint32_t now = fat_now();
  put_le16(e + DE_MTIME, uint16_t(now));
  put_le16(e + DE_MDATE, uint16_t(now >> 16));
  put_le16(e + DE_ADATE, uint16_t(now >> 16));
  e[DE_ATTR] |= FAT_ATTR_ARCHIVE;
  f->attr = e[DE_ATTR];
  f->entry_dirty = false;
  return cache_write(v, f->ent_lba);
}

// Moves len bytes between buf and the file at f->pos; clusters from chain index nclus_old on
// are the new ones in fresh (already chained in the FAT cache, not yet linked to the file).
int transfer(fat_file* f, uint8_t* buf, uint32_t len, bool write, uint32_t nclus_old,
             const std::vector<uint32_t>& fresh) {
  fat_volume* v = f->vol;
  uint32_t cs = v->cluster_bytes, done = 0;
  while (done < len) {
    uint32_t pos = f->pos + done, idx = pos / cs, off = pos % cs, c;
    int r;
    if (idx >= nclus_old) {
      c = fresh[idx - nclus_old];
    } else if ((r = cluster_at(f, idx, &c)) < 0) {
      return r;
    }
    uint32_t want = len - done, avail = cs - off, last = c, lidx = idx;
    while (avail < want) {
      uint32_t next;
      if (lidx + 1 == nclus_old) {
        next = fresh[0];
      } else if (lidx + 1 > nclus_old) {
        next = fresh[lidx + 1 - nclus_old];
      } else if ((r = fat_get(v, last, &next)) < 0) {
        return r;
      }
      if (next != last + 1) break;
      last = next;
      lidx++;
      avail += cs;
    }
    uint32_t span = std::min(avail, want);
    if ((r = io_bytes(v, cluster_lba(v, c), off, buf + done, span, write)) < 0) return r;
    if (lidx < nclus_old) {
      f->cur_valid = true;
      f->cur_index = lidx;
      f->cur_cluster = last;
    }
    done += span;
  }
  return 0;
}

}   // namespace

int fat_open(fat_volume* v, std::u16string_view path, unsigned mode, fat_file** out) {
  *out = nullptr;
  if (!(mode & (FAT_O_READ | FAT_O_WRITE))) return -FAT_EINVAL;
  fat_path p;
  int r = path_resolve(v, path, &p);
  if (r < 0) return r == -FAT_EPERM ? -FAT_EISDIR : r;
  if (p.is_root) return -FAT_EISDIR;
  if (!p.found) {
    if (!(mode & FAT_O_CREATE)) return -FAT_ENOENT;
    uint8_t fields[32];
    entry_fill(fields, FAT_ATTR_ARCHIVE, 0, 0);
    if ((r = dir_add(v, p.parent, p.name, fields, &p.hit)) < 0) return op_end(v, r);
  } else {
    if (p.hit.raw[DE_ATTR] & (FAT_ATTR_DIR | FAT_ATTR_VOLUME)) return -FAT_EISDIR;
    if ((mode & FAT_O_WRITE) && (p.hit.raw[DE_ATTR] & FAT_ATTR_READONLY)) return -FAT_EACCES;
    for (fat_file* o : v->files)
      if (o->dir_cluster == p.hit.dir_cluster && o->sfn_index == p.hit.sfn_index && ((o->mode | mode) & FAT_O_WRITE))
        return -FAT_ELOCK;
  }
  auto* f = new fat_file;
  f->vol = v;
  f->mode = mode;
  f->dir_cluster = p.hit.dir_cluster;
  f->sfn_index = p.hit.sfn_index;
  f->first = entry_cluster(v, p.hit.raw);
  f->size = get_le32(p.hit.raw + DE_SIZE);
  f->attr = p.hit.raw[DE_ATTR];
  if ((r = dir_entry_lba(v, f->dir_cluster, f->sfn_index, &f->ent_lba, &f->ent_off)) < 0) {
    delete f;
    return op_end(v, r);
  }
  if ((mode & FAT_O_TRUNC) && (f->first || f->size)) {
    // The entry lets go of the chain in one write; the chain is freed after.
    uint32_t old = f->first;
    f->first = 0;
    f->size = 0;
    if ((r = entry_write(f)) < 0 || (old && (r = chain_free(v, old)) < 0)) {
      delete f;
      return op_end(v, r);
    }
  }
  v->files.push_back(f);
  // The commit can fail for changes left from earlier calls (a card that refused writes): the open
  // then fails, and the file must not stay registered as open, or it would lock its entry for good.
  if ((r = op_end(v, 0)) < 0) {
    v->files.pop_back();
    delete f;
    return r;
  }
  *out = f;
  return 0;
}

int fat_fsync(fat_file* f) {
  int r = 0;
  if (f->entry_dirty) r = entry_write(f);
  return op_end(f->vol, r);
}

int fat_close(fat_file* f) {
  fat_volume* v = f->vol;
  int r = fat_fsync(f);
  for (size_t i = 0; i < v->files.size(); i++)
    if (v->files[i] == f) {
      v->files.erase(v->files.begin() + long(i));
      break;
    }
  delete f;
  return r;
}

int64_t fat_read(fat_file* f, void* buf, uint32_t len) {
  if (!(f->mode & FAT_O_READ)) return -FAT_EACCES;
  if (f->pos >= f->size || !len) return 0;
  uint32_t n = std::min(len, f->size - f->pos);
  int r = check_read_chain(f);
  if (r < 0) return r;
  std::vector<uint32_t> none;
  r = transfer(f, static_cast<uint8_t*>(buf), n, false, UINT32_MAX, none);
  if (r < 0) return r;
  f->pos += n;
  return n;
}

// The new chain, and the link that gives it to the file (before its size grows): a cut between
// leaves clusters owned by nobody or past the recorded end, never a size beyond the chain. The
// link's sector goes to the first FAT after the rest of the chain, in one commit: a sector is written
// whole, so the chain is complete on the medium once the link is. A FAT12 entry may straddle two
// sectors, so there the chain is committed before the link is set.
static int link_fresh(fat_file* f, const std::vector<uint32_t>& fresh, uint32_t old_n, uint32_t need) {
  fat_volume* v = f->vol;
  int r;
  bool linking = !fresh.empty() && old_n != 0;
  if (linking && v->bits != 12) {
    if ((r = fat_set(v, f->last, fresh[0])) < 0 || (r = fat_commit_last(v, fat_entry_lba(v, f->last))) < 0) return r;
  } else {
    if ((r = fat_commit(v)) < 0) {
      if (!fresh.empty()) chain_free(v, fresh[0]);
      return r;
    }
    if (linking && ((r = fat_set(v, f->last, fresh[0])) < 0 || (r = fat_commit(v)) < 0)) return r;
  }
  if (!fresh.empty()) {
    if (old_n == 0) f->first = fresh[0];
    f->nclus = need;
    f->last = fresh.back();
  }
  return 0;
}

static int64_t write_at_pos(fat_file* f, const uint8_t* buf, uint32_t len) {
  fat_volume* v = f->vol;
  uint64_t end = uint64_t(f->pos) + len;
  if (end > 0xffffffffull) {
    len = 0xffffffffu - f->pos;
    end = 0xffffffffull;
    if (!len) return -FAT_EFBIG;
  }
  int r = know_chain(f);
  if (r < 0) return r;
  uint32_t cs = v->cluster_bytes;
  uint32_t need = uint32_t((end + cs - 1) / cs), old_n = f->nclus;
  std::vector<uint32_t> fresh;
  if (need > old_n) {
    if ((r = chain_alloc(v, need - old_n, f->last ? f->last + 1 : 0, fresh)) < 0) return r;
  }
  // Data first, into clusters nobody owns yet or behind the recorded size.
  if ((r = transfer(f, const_cast<uint8_t*>(buf), len, true, old_n, fresh)) < 0) {
    if (!fresh.empty()) chain_free(v, fresh[0]);
    return r;
  }
  if ((r = link_fresh(f, fresh, old_n, need)) < 0) return r;
  f->pos = uint32_t(f->pos + len);
  if (f->pos > f->size || !fresh.empty()) {
    f->size = std::max(f->size, f->pos);
    if ((r = entry_write(f)) < 0) return r;
  } else {
    f->entry_dirty = true;
  }
  return len;
}

int64_t fat_write(fat_file* f, const void* buf, uint32_t len) {
  if (!(f->mode & FAT_O_WRITE)) return -FAT_EACCES;
  if (f->attr & FAT_ATTR_READONLY) return -FAT_EACCES;
  if (f->mode & FAT_O_APPEND) f->pos = f->size;
  f->chain_checked = false;   // the chain changes: checked again at the next read
  int64_t r = 0;
  if (f->pos > f->size) {
    // A seek past the end reads back as zeros.
    uint32_t target = f->pos;
    std::vector<uint8_t> zero(std::min<uint32_t>(65536, target - f->size), 0);
    f->pos = f->size;
    while (f->pos < target) {
      r = write_at_pos(f, zero.data(), std::min<uint32_t>(uint32_t(zero.size()), target - f->pos));
      if (r < 0) return op_end(f->vol, int(r));
    }
  }
  if (len) r = write_at_pos(f, static_cast<const uint8_t*>(buf), len);
  int e = op_end(f->vol, 0);
  if (r < 0) return r;
  return e < 0 ? e : r;
}

int fat_reserve(fat_file* f, uint32_t size) {
  if (!(f->mode & FAT_O_WRITE) || (f->attr & FAT_ATTR_READONLY)) return -FAT_EACCES;
  if (size <= f->size) return 0;
  fat_volume* v = f->vol;
  f->chain_checked = false;
  int r = know_chain(f);
  if (r < 0) return op_end(v, r);
  uint32_t cs = v->cluster_bytes;
  uint32_t need = uint32_t((uint64_t(size) + cs - 1) / cs), old_n = f->nclus;
  std::vector<uint32_t> fresh;
  if (need > old_n && (r = chain_alloc(v, need - old_n, f->last ? f->last + 1 : 0, fresh)) < 0) return op_end(v, r);
  if ((r = link_fresh(f, fresh, old_n, need)) < 0) return op_end(v, r);
  f->size = size;
  return op_end(v, entry_write(f));
}

int fat_seek(fat_file* f, uint32_t pos) {
  f->pos = pos;
  return 0;
}

uint32_t fat_tell(fat_file* f) { return f->pos; }
uint32_t fat_size(fat_file* f) { return f->size; }
int fat_eof(fat_file* f) { return f->pos >= f->size; }

int fat_set_cluster_link(fat_file* f, uint32_t* buffer, uint32_t entries, uint16_t interval) {
  if (!buffer || !entries) return -FAT_EINVAL;
  f->link_buf = buffer;
  f->link_entries = entries;
  f->link_interval = interval;
  f->link_filled = 0;
  f->cur_valid = false;
  if (!f->first) return 0;
  int r = know_chain(f);
  if (r < 0) return r;
  uint32_t step = uint32_t(interval) + 1, last_idx = std::min<uint64_t>(uint64_t(entries - 1) * step, f->nclus - 1);
  uint32_t c;
  return cluster_at(f, last_idx, &c);
}

int fat_clear_cluster_link(fat_file* f) {
  f->link_buf = nullptr;
  f->link_entries = f->link_filled = 0;
  return 0;
}
