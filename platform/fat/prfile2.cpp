// The pdm_/pf_ API over the volume core: disks and drives, handles, per-task error numbers, the
// 8-bit and UTF-16 name forms, and the one submit function every call goes through.
#include "platform/fat/prfile2.h"

#include "platform/fat/fat_volume.h"
#include "platform/fat/prfile2_kernel.h"

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

// One slot per drive letter: index 0 is a and index 25 is z. drive_index yields this range or -1,
// and code that indexes g_drv depends on that.
constexpr int kDrives = 26;
constexpr int kDisks = 32;
constexpr int kFiles = 64;
// Counted in UTF-16 units without a terminator, because name_buf keeps its length separately.
constexpr size_t kMaxPath = 520;

// State of one drive letter. tbl is null while nothing is attached. vol is null while nothing is
// mounted, and volume_of fills it on demand. mount_id and media_seen are recorded at mount time
// and tell later calls whether a handle or the cached volume still belongs to the present medium.
struct pf_drive {
  PF_DRV_TBL* tbl = nullptr;
  fat_volume* vol = nullptr;
  uint32_t mount_id = 0;
  uint32_t media_seen = 0;
  PF_VOL_CFG cfg{};
  int drive_mode = 0;
  bool read_only = false;       // the medium reported write protection when it was mounted
  bool write_refused = false;   // a write was kept from the medium: the cached volume is stale
  // Unmounted on purpose (the card manager, a USB host taking the medium): no call mounts the drive
  // again behind the caller's back, until pf_mount or a change of medium.
  bool held_unmounted = false;
  // The disk's media_changes count when the drive was put on hold; a different count later ends
  // the hold in volume_of.
  uint32_t held_changes = 0;
};

// disk must stay the first member: callers hold a pointer to it, and init_disk_once casts that
// pointer back to the slot.
struct disk_slot {
  PDM_DISK disk{};
  bool initialised = false;
};

pf_drive g_drv[kDrives];
disk_slot g_disks[kDisks];
PDM_PARTITION g_parts[kDisks];
// One current drive for all callers, not one per task: a successful pf_chdir in one task changes
// where names without a letter go in the others.
int g_current = 0;
// Indexed by caller(). An entry is overwritten by the next failure and is not cleared by a
// success.
int g_errnum[PRF2_MAX_CALLERS];
const prf2_transport* g_transport = nullptr;
PF_FREE_COUNT_HOOK g_free_hook = nullptr;
PF_CLUSTER_CLEAR_HOOK g_clear_hook = nullptr;

}   // namespace

// One entry of the handle table. f may be used only while the entry is in use and mount_id still
// equals the drive's, which is what handle_of checks before an operation touches the file.
struct PF_FILE {
  fat_file* f;
  int drive;
  uint32_t mount_id;
  uint8_t used;
  uint8_t writable;
  uint8_t stale;   // its medium went away: refused until closed, reused last
};

namespace {

// Handles given to callers are addresses inside this fixed table, so a pointer can be checked by
// range before it is read.
PF_FILE g_files[kFiles];

// Wraps any callable in the plain function and context pointer that prf2_submit takes. The context
// is the address of body, which lives in the caller's frame, so the job has to finish before
// prf2_submit returns.
template <class F>
int call(F&& body) {
  using B = std::remove_reference_t<F>;
  return prf2_submit([](void* ctx, int* err) { return (*static_cast<B*>(ctx))(*err); }, &body);
}

// Takes an error code of either sign, so both a FAT_E constant and a negative result of the volume
// core can be passed on directly. The stored code is positive and the result is -1.
int fail(int& err, int code) {
  err = code < 0 ? -code : code;
  return -1;
}

// Without a transport, or with an identity outside the table, the caller shares entry 0, so the
// result can index g_errnum without a further check.
int caller() {
  int id = g_transport && g_transport->caller_id ? g_transport->caller_id() : 0;
  return id >= 0 && id < PRF2_MAX_CALLERS ? id : 0;
}

// ---- block device over a disk's driver -----------------------------------------------------

PDM_DISK* drive_disk(pf_drive* d) { return d->tbl && d->tbl->p_part ? d->tbl->p_part->disk : nullptr; }

// The context is the pf_drive given to fat_mount, and the disk is looked up through it for each
// transfer. A short transfer counts as a failure: 3 sectors done out of 4 returns -1.
int bd_read(void* ctx, uint8_t* buf, uint32_t sector, uint32_t count) {
  PDM_DISK* disk = drive_disk(static_cast<pf_drive*>(ctx));
  uint32_t done = 0;
  if (!disk || !disk->media_present || disk->p_func->physical_read(disk, buf, sector, count, &done) < 0) return -1;
  return done == count ? 0 : -1;
}

int bd_write(void* ctx, const uint8_t* buf, uint32_t sector, uint32_t count) {
  auto* d = static_cast<pf_drive*>(ctx);
  if (d->read_only) {
    // The volume core may already hold the change in its cache, so the refusal is remembered and
    // volume_of throws that cache away at the next call.
    d->write_refused = true;
    return -1;
  }
  PDM_DISK* disk = drive_disk(d);
  uint32_t done = 0;
  if (!disk || !disk->media_present || disk->p_func->physical_write(disk, buf, sector, count, &done) < 0) return -1;
  return done == count ? 0 : -1;
}

// Clears the record first, so that its fields are defined even when there is no disk or the driver
// gives no information.
bool disk_info(pf_drive* d, PDM_DISK_INFO* info) {
  PDM_DISK* disk = drive_disk(d);
  std::memset(info, 0, sizeof *info);
  return disk && disk->p_func->get_disk_info && disk->p_func->get_disk_info(disk, info) >= 0;
}

uint32_t bd_count(void* ctx) {
  PDM_DISK_INFO i;
  return disk_info(static_cast<pf_drive*>(ctx), &i) ? i.total_sectors : 0;
}

// Falls back to 512 bytes when the driver gives no information or reports zero.
uint32_t bd_size(void* ctx) {
  PDM_DISK_INFO i;
  return disk_info(static_cast<pf_drive*>(ctx), &i) && i.bytes_per_sector ? i.bytes_per_sector : 512;
}

// Recovers the drive number from the position in g_drv: a context of &g_drv[2] gives 2, which is
// drive c. The hook is tested at the time of the call because it can be cleared while a volume
// mounted with it is still in use.
int hook_free(void* ctx) {
  if (!g_free_hook) return -1;
  return g_free_hook(int(static_cast<pf_drive*>(ctx) - g_drv), 0);
}

int hook_clear(void* ctx, uint32_t first, uint32_t count) {
  return g_clear_hook(int(static_cast<pf_drive*>(ctx) - g_drv), first, count);
}

// ---- drives ----------------------------------------------------------------------------------

int drive_index(char letter) {
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  return -1;
}

// The files of a drive whose volume is gone. Their records are not handed out again while a free
// one remains, so that a handle kept across a card change fails instead of reaching a new file.
void drop_handles(int drive) {
  for (auto& h : g_files)
    if (h.used && h.drive == drive) {
      // The volume has already been ended by drop_volume, so the file pointer is just forgotten,
      // without fat_close. Clearing used makes handle_of refuse the handle, and stale puts the
      // entry last in line for open_w.
      h = PF_FILE{};
      h.stale = 1;
    }
}

// Ends the mounted volume, if there is one, and invalidates the drive's handles. With write_back
// the volume is unmounted properly and the driver is told. Without it the cache is discarded and
// the driver's unmount is not called, as suits a medium that is gone, changed or about to be
// formatted.
void drop_volume(pf_drive* d, bool write_back) {
  if (!d->vol) return;
  int idx = int(d - g_drv);
  if (write_back)
    fat_unmount(d->vol);
  else
    fat_discard(d->vol);
  d->vol = nullptr;
  drop_handles(idx);
  // The attached table shows the mounted state to the caller, so its flag has to follow vol.
  if (d->tbl) d->tbl->status &= uint8_t(~PF_DRV_MOUNTED);
  PDM_DISK* disk = drive_disk(d);
  if (disk && disk->p_func->unmount && write_back) disk->p_func->unmount(disk);
}

// The disk's driver is initialised at the first use of one of its drives (which may report the medium).
void init_disk_once(PDM_DISK* disk) {
  // Works because disk is the first member of disk_slot and pdm_open_disk hands out the address of
  // that member.
  auto* slot = reinterpret_cast<disk_slot*>(disk);
  if (slot->initialised) return;
  // Set before the driver runs, so an init that leads back here is not started a second time.
  slot->initialised = true;
  if (disk->p_func->init) disk->p_func->init(disk);
}

// The drive's volume, mounting it on first use and again after a medium change.
int volume_of(int idx, fat_volume** out, int& err) {
  // Also catches the -1 that drive_index and split_path return for a bad letter, so their callers
  // can pass the result on untested.
  if (idx < 0 || idx >= kDrives || !g_drv[idx].tbl) return fail(err, FAT_EINVAL);
  pf_drive* d = &g_drv[idx];
  PDM_DISK* disk = drive_disk(d);
  if (!disk) return fail(err, FAT_EINVAL);
  // Has to come before the media counts are compared, since the driver's init may report the
  // medium and so change them.
  init_disk_once(disk);
  if (d->held_unmounted) {
    // The same count means the same medium, so the hold stands. Held at count 3, the drive is
    // refused while the count is 3 and mounts again once it is 4.
    if (disk->media_changes == d->held_changes) return fail(err, FAT_EIO);
    d->held_unmounted = false;
  }
  // Discarded rather than written back: the cached data belongs to the earlier medium and would
  // damage the one now present.
  if (d->vol && d->media_seen != disk->media_changes) drop_volume(d, false);
  // A change that a write-protected medium refused may have reached the cache: read it all again.
  if (d->vol && d->write_refused) drop_volume(d, false);
  if (!d->vol) {
    if (!disk->media_present) return fail(err, FAT_EIO);
    if (disk->p_func->mount && disk->p_func->mount(disk) < 0) return fail(err, FAT_EIO);
    PDM_DISK_INFO medium;
    // If the driver gives no information the drive counts as writable.
    d->read_only = disk_info(d, &medium) && (medium.media_attr & PDM_MEDIA_WRITE_PROTECT);
    d->write_refused = false;
    // The drive itself is the context, which is how the bd_ functions and the hooks find the disk
    // and the drive number.
    fat_blockdev dev{d, bd_read, bd_write, bd_count, bd_size};
    // These settings take no volume argument, so they are put in place before the mount that may
    // need them.
    fat_set_free_count_source(g_free_hook ? hook_free : nullptr);
    fat_set_cluster_clear_hook(g_clear_hook ? hook_clear : nullptr);
    int r = fat_mount(&d->vol, &dev);
    if (r < 0) return fail(err, r);
    fat_volume_info info;
    fat_get_info(d->vol, &info);
    // Copied into each handle opened from now on; after a remount the ids differ and old handles
    // are refused.
    d->mount_id = info.mount_id;
    d->media_seen = disk->media_changes;
    d->tbl->status |= PF_DRV_MOUNTED;
  }
  // Repeated even when the volume was already mounted, so that a hook set or cleared since then
  // applies to this call.
  fat_set_cluster_clear_hook(g_clear_hook ? hook_clear : nullptr);
  *out = d->vol;
  return 0;
}

// ---- names -----------------------------------------------------------------------------------

// A name converted for a call. It lives in the calling task's frame, never on the host heap: a task
// stopped while held at its next call runs no destructor of its frames, and whatever the conversion
// had allocated would be lost for good. It holds the longest path the library takes.
struct name_buf {
  char16_t text[kMaxPath];
  size_t len = 0;
  // The view is not terminated by a zero and points into this object, so it must not outlive it.
  std::u16string_view view() const { return {text, len}; }
};

// 8-bit names are ISO-8859-1: every byte is the code point of the same value. False for no name or
// one longer than the library takes: a name is never cut short.
template <class C>
bool to_u16(const C* s, name_buf& out) {
  // A failed conversion may leave part of the name in out, so the buffer is to be used only after
  // a true result.
  out.len = 0;
  if (!s) return false;
  for (; s[out.len]; out.len++) {
    // Tested only when another character follows: a name of exactly 520 characters is accepted and
    // one of 521 is refused.
    if (out.len >= kMaxPath) return false;
    // The unsigned step prevents sign extension where char is signed: byte 0xE9 becomes U+00E9 and
    // not U+FFE9.
    out.text[out.len] = char16_t(std::make_unsigned_t<C>(s[out.len]));
  }
  return true;
}

// Splits "x:rest" into the drive and the rest; without a letter, the current drive.
int split_path(std::u16string_view p, std::u16string_view* rest) {
  // The 0x80 limit guards the narrowing to char below. Without it U+0163 would be cut to 0x63 and
  // taken for drive c. For "c:\x" the result is 2 and the rest is "\x"; for "1:x" it is -1, which
  // volume_of refuses.
  if (p.size() >= 2 && p[1] == u':' && p[0] < 0x80) {
    *rest = p.substr(2);
    return drive_index(char(p[0]));
  }
  *rest = p;
  // Read inside the submitted job by way of with_path, so it is the current drive at the time the
  // call runs.
  return g_current;
}

// Runs body(vol, rest) on the volume a path names.
template <class F>
int with_path(std::u16string_view path, F&& body) {
  // The path is split and the volume found inside the job, so mounting is serialised with the work
  // that follows. If the volume cannot be had, body is not run.
  return call([&](int& err) {
    std::u16string_view rest;
    int idx = split_path(path, &rest);
    fat_volume* v;
    if (volume_of(idx, &v, err) < 0) return -1;
    int r = body(v, rest, idx, err);
    // A body may return a negative core code without calling fail. The code is then taken from the
    // result, and the caller still sees plain -1. Results of zero or more pass through unchanged.
    if (r < 0 && !err) err = -r;
    return r < 0 ? -1 : r;
  });
}

// Sends even an argument error through the submit function, because that is where the caller's
// error number is stored.
int bad_arg() {
  return call([](int& err) { return fail(err, FAT_EINVAL); });
}

// Gives back the handle if it is usable, otherwise null with FAT_EBADF. Unlike volume_of it does
// not mount anything: a file cannot survive the loss of its volume.
PF_FILE* handle_of(PF_FILE* h, int& err) {
  // The range test comes before h->used, so a pointer from outside the table is not read.
  if (!h || h < g_files || h >= g_files + kFiles || !h->used) {
    fail(err, FAT_EBADF);
    return nullptr;
  }
  pf_drive* d = &g_drv[h->drive];
  PDM_DISK* disk = drive_disk(d);
  // The last test covers a medium that has changed while the old volume is still cached, since
  // that volume is dropped only when volume_of next runs for the drive.
  if (!d->vol || d->mount_id != h->mount_id || (disk && disk->media_changes != d->media_seen)) {
    fail(err, FAT_EBADF);
    return nullptr;
  }
  return h;
}

// The letter b is skipped wherever it stands, so "rb+" and "r+b" both mean "r+". Zero means the
// text is no valid mode.
unsigned parse_mode(std::u16string_view m) {
  char16_t s[3] = {};   // the letters besides 'b': two at most
  size_t n = 0;
  for (char16_t c : m) {
    if (c == u'b') continue;
    // A third letter makes the mode invalid, as in "r++", and keeps the write below within s.
    if (n == 2) return 0;
    s[n++] = c;
  }
  std::u16string_view t(s, n);
  if (t == u"r") return FAT_O_READ;
  if (t == u"r+") return FAT_O_READ | FAT_O_WRITE;
  if (t == u"w") return FAT_O_WRITE | FAT_O_CREATE | FAT_O_TRUNC;
  if (t == u"w+") return FAT_O_READ | FAT_O_WRITE | FAT_O_CREATE | FAT_O_TRUNC;
  if (t == u"a") return FAT_O_WRITE | FAT_O_CREATE | FAT_O_APPEND;
  if (t == u"a+") return FAT_O_READ | FAT_O_WRITE | FAT_O_CREATE | FAT_O_APPEND;
  return 0;
}

PF_FILE* open_w(std::u16string_view path, std::u16string_view mode_text) {
  PF_FILE* out = nullptr;
  unsigned mode = parse_mode(mode_text);
  with_path(path, [&](fat_volume* v, std::u16string_view rest, int idx, int& err) {
    // Tested inside the job, after the volume was found, so a drive that cannot be mounted is
    // reported ahead of a bad mode.
    if (!mode) return fail(err, FAT_EINVAL);
    PF_FILE* h = nullptr;
    // Looks for a free entry that no lost handle still points to. The second loop accepts a stale
    // one only if this finds nothing, and from then on the old handle reaches the new file.
    for (auto& slot : g_files)
      if (!slot.used && !slot.stale) {
        h = &slot;
        break;
      }
    for (auto& slot : g_files)
      if (!h && !slot.used) h = &slot;
    if (!h) return fail(err, FAT_ENFILE);
    // Refused before fat_open, which for the w modes would otherwise create or truncate on a
    // medium that takes no writes.
    if ((mode & FAT_O_WRITE) && g_drv[idx].read_only) return fail(err, FAT_EACCES);
    fat_file* f;
    int r = fat_open(v, rest, mode, &f);
    if (r < 0) return fail(err, r);
    *h = PF_FILE{f, idx, g_drv[idx].mount_id, 1, uint8_t((mode & FAT_O_WRITE) != 0), 0};
    // Set last, so every failure above leaves the null result.
    out = h;
    return 0;
  });
  return out;
}

void fill_dta(PF_DTA* dta, const fat_entry_info& info) {
  dta->time = info.mtime;
  dta->date = info.mdate;
  dta->cdate = info.cdate;
  dta->size = info.size;
  dta->attr = info.attr;
  // Thirteen bytes hold an 8.3 name in full: eight, the dot, three and the terminating zero.
  std::memcpy(dta->short_name, info.short_name, 13);
  for (int i = 0; i < 13; i++) dta->short_name_w[i] = char16_t(uint8_t(info.short_name[i]));
  for (int i = 0; i < 256; i++) {
    char16_t c = info.long_name[i];
    dta->long_name_w[i] = c;
    // Code points up to 0xff keep their value in the 8-bit name and others become an underscore:
    // U+00E9 gives byte 0xE9, U+20AC gives '_'. Such a name cannot be used to open the file again;
    // the UTF-16 form can.
    dta->long_name[i] = c > 0xff ? '_' : char(c);
    // Stops once the terminator has been copied, so whatever a longer earlier name left behind it
    // stays in the record.
    if (!c) break;
  }
}

// The search state is carried between calls as raw bytes in the caller's record, copied in and out
// with memcpy, so a larger fat_find would overrun that field.
static_assert(sizeof(fat_find) <= sizeof(PF_DTA::find), "search state must fit the record");

int fsfirst_w(std::u16string_view pattern, uint8_t mask, PF_DTA* dta) {
  if (!dta) return bad_arg();
  return with_path(pattern, [&](fat_volume* v, std::u16string_view rest, int idx, int& err) {
    std::memset(dta, 0, sizeof *dta);
    // The later calls get no path, so the record has to say which drive the search runs on.
    dta->drive = uint8_t(idx);
    fat_find fd;
    fat_entry_info info;
    int r = fat_find_first(v, rest, mask, &fd, &info);
    // Kept even when nothing was found, so the record holds the state the core left.
    std::memcpy(dta->find, &fd, sizeof fd);
    if (r < 0) return fail(err, r);
    fill_dta(dta, info);
    return 0;
  });
}

// Continues the search of fsfirst_w from the state in the record. The caller must pass the same
// record, unchanged, from one call to the next.
int fsnext(PF_DTA* dta) {
  if (!dta) return bad_arg();
  return call([&](int& err) {
    fat_volume* v;
    if (volume_of(dta->drive, &v, err) < 0) return -1;
    fat_find fd;
    std::memcpy(&fd, dta->find, sizeof fd);
    fat_entry_info info;
    int r = fat_find_next(v, &fd, &info);
    // Moves the record on to the new position; without this each call would return the same entry.
    std::memcpy(dta->find, &fd, sizeof fd);
    if (r < 0) return fail(err, r);
    fill_dta(dta, info);
    return 0;
  });
}

// Changes the attributes of the entry the search last found, without a path. The search state is
// not copied back, so the next fsnext goes on from where it was, while the visible fields are
// refreshed with the new attributes.
int chmod_found(PF_DTA* dta, uint8_t mask, uint8_t value) {
  if (!dta) return bad_arg();
  return call([&](int& err) {
    fat_volume* v;
    if (volume_of(dta->drive, &v, err) < 0) return -1;
    fat_find fd;
    std::memcpy(&fd, dta->find, sizeof fd);
    fat_entry_info info;
    int r = fat_chmod_found(v, &fd, mask, value, &info);
    if (r < 0) return fail(err, r);
    fill_dta(dta, info);
    return 0;
  });
}

// Joins a directory and a pattern with one separator.
std::u16string join(std::u16string_view dir, std::u16string_view name) {
  std::u16string s(dir);
  // An empty directory gets no separator, so "*.txt" stays relative instead of becoming a name in
  // the root. "dir" and "*.txt" give "dir\*.txt".
  if (!s.empty() && s.back() != u'\\' && s.back() != u'/' && s.back() != u':') s += u'\\';
  s += name;
  return s;
}

// Visits every entry of dir matching pattern and mask (without "." and ".."), giving its path
// relative to the volume and its attributes.
template <class F>
int for_matches(fat_volume* v, std::u16string_view dir, std::u16string_view pattern, uint8_t mask, F&& visit) {
  fat_find fd;
  fat_entry_info info;
  std::u16string pat = join(dir, pattern);
  int r = fat_find_first(v, pat, mask, &fd, &info);
  while (r == 0) {
    std::u16string_view name(info.long_name);
    if (name != u"." && name != u".." && !(info.attr & FAT_ATTR_VOLUME)) {
      // fd goes along so that a visitor can act on the found entry itself, as chmoddir_w does. A
      // negative result from the visitor ends the walk and becomes the result.
      int e = visit(join(dir, name), info, fd);
      if (e < 0) return e;
    }
    // Runs after the visitor, which may just have removed the entry, so the search state has to
    // remain usable across a removal.
    r = fat_find_next(v, &fd, &info);
  }
  // Running out of entries is the normal end, and a pattern that matches nothing is therefore a
  // success.
  return r == -FAT_ENOENT ? 0 : r;
}

// Removes the matching files of one directory and leaves subdirectories alone. If the second of
// three files cannot be removed, the call stops with a count of 1; with PF_CLEAN_CONTINUE it goes
// on to a count of 2 and then still fails with that file's error.
int cleandir_w(std::u16string_view dir, std::u16string_view pattern, uint32_t flags, uint32_t* count) {
  return with_path(dir, [&](fat_volume* v, std::u16string_view rest, int, int& err) {
    uint32_t n = 0;
    int first_err = 0;
    // The low eight bits of flags serve as the attribute mask of the search.
    int r = for_matches(v, rest, pattern, uint8_t(flags),
                        [&](const std::u16string& p, const fat_entry_info& info, fat_find&) {
                          if (info.attr & FAT_ATTR_DIR) return 0;
                          int e = fat_remove(v, p);
                          if (e == 0)
                            n++;
                          else if (!(flags & PF_CLEAN_CONTINUE))
                            return e;
                          else if (!first_err)
                            first_err = e;
                          return 0;
                        });
    // Written before the errors are looked at, so a failed call still tells how many files went.
    if (count) *count = n;
    if (r < 0) return fail(err, r);
    if (first_err) return fail(err, first_err);
    return 0;
  });
}

// Applies one attribute change to all matches and stops at the first error, with count holding the
// number changed so far.
int chmoddir_w(std::u16string_view dir, std::u16string_view pattern, uint32_t mask, uint32_t op, uint32_t* count) {
  return with_path(dir, [&](fat_volume* v, std::u16string_view rest, int, int& err) {
    if (!(op & (PF_ATTR_REPLACE | PF_ATTR_ADD | PF_ATTR_SUB))) return fail(err, FAT_EINVAL);
    uint32_t n = 0;
    // The low byte of op carries the attributes, cut down to those that may be changed, so the
    // directory and volume bits cannot be altered by this route.
    uint8_t bits = uint8_t(op) & FAT_ATTR_CHANGEABLE;
    int r = for_matches(v, rest, pattern, uint8_t(mask),
                        [&](const std::u16string&, const fat_entry_info& info, fat_find& fd) {
                          if ((mask & PF_MATCH_FILES_ONLY) && (info.attr & FAT_ATTR_DIR)) return 0;
                          // m selects the bits to touch and val gives their new state. For bits
                          // 0x01, replace touches all changeable bits and leaves just 0x01 set,
                          // add touches and sets 0x01, and subtract touches and clears 0x01.
                          uint8_t m = (op & PF_ATTR_REPLACE) ? uint8_t(FAT_ATTR_CHANGEABLE) : bits;
                          uint8_t val = (op & PF_ATTR_SUB) ? 0 : bits;
                          int e = fat_chmod_found(v, &fd, m, val, nullptr);
                          if (e == 0) n++;
                          return e;
                        });
    if (count) *count = n;
    return r < 0 ? fail(err, r) : 0;
  });
}

int rename_w(std::u16string_view a, std::u16string_view b) {
  return with_path(a, [&](fat_volume* v, std::u16string_view rest, int idx, int& err) {
    std::u16string_view brest;
    // A second name without a letter is taken on the drive of the first, not on the current drive:
    // with a current, renaming "b:\x" to "\y" stays on b.
    bool has_letter = b.size() >= 2 && b[1] == u':';
    int bidx = split_path(b, &brest);
    if (has_letter && bidx != idx) return fail(err, FAT_EINVAL);   // another drive: copy instead
    int r = fat_rename(v, rest, has_letter ? brest : std::u16string_view(b));
    return r < 0 ? fail(err, r) : 0;
  });
}

int chdir_w(std::u16string_view path) {
  return with_path(path, [&](fat_volume* v, std::u16string_view rest, int idx, int& err) {
    int r = fat_chdir(v, rest);
    if (r < 0) return fail(err, r);
    // Changed only after the directory was accepted, so a failed call leaves the current drive as
    // it was. Naming another drive also makes it the current one.
    g_current = idx;
    return 0;
  });
}

int fstat_w(std::u16string_view path, PF_STAT* st) {
  if (!st) return bad_arg();
  return with_path(path, [&](fat_volume* v, std::u16string_view rest, int, int& err) {
    fat_entry_info info;
    int r = fat_stat(v, rest, &info);
    if (r < 0) return fail(err, r);
    *st = PF_STAT{info.size, info.cdate, info.ctime, info.mdate, info.mtime, info.adate, 0, info.attr};
    return 0;
  });
}

int chmod_w(std::u16string_view path, uint8_t attr, bool want_dir) {
  return with_path(path, [&](fat_volume* v, std::u16string_view rest, int, int& err) {
    fat_entry_info info;
    int r = fat_stat(v, rest, &info);
    if (r < 0) return fail(err, r);
    // The file and directory calls share this body, and each refuses the other kind before
    // anything is changed.
    if (want_dir != bool(info.attr & FAT_ATTR_DIR)) return fail(err, want_dir ? FAT_ENOENT : FAT_EISDIR);
    r = fat_chmod(v, rest, attr);
    return r < 0 ? fail(err, r) : 0;
  });
}

// Splits a file at pos into a second one, or joins the second to the first. pos has no effect when
// combining. The second name follows the same drive rule as in rename_w.
int divide_w(std::u16string_view a, std::u16string_view b, uint32_t pos, bool combine) {
  return with_path(a, [&](fat_volume* v, std::u16string_view rest, int idx, int& err) {
    std::u16string_view brest;
    bool has_letter = b.size() >= 2 && b[1] == u':';
    int bidx = split_path(b, &brest);
    if (has_letter && bidx != idx) return fail(err, FAT_EINVAL);
    std::u16string_view second = has_letter ? brest : std::u16string_view(b);
    int r = combine ? fat_combine(v, rest, second) : fat_divide(v, rest, second, pos);
    return r < 0 ? fail(err, r) : 0;
  });
}

}   // namespace

// ---- submit ----------------------------------------------------------------------------------

void prf2_set_transport(const prf2_transport* t) { g_transport = t; }

// Runs the job through the transport if there is one, otherwise directly in the caller. err is
// read as soon as run returns, so run must wait for the job to end.
int prf2_submit(prf2_job_fn fn, void* ctx) {
  int err = 0;
  int r = g_transport && g_transport->run ? g_transport->run(fn, ctx, &err) : fn(ctx, &err);
  // Depends on err and not on r, so a call that partly succeeded can also leave an error number,
  // as a short write does. It is stored on the calling side, where caller() identifies the task
  // that asked.
  if (err) g_errnum[caller()] = err;
  return r;
}

// Meaningful only after a call has reported failure, since success does not reset the number. It
// reads the entry directly and submits no job.
int pf_errnum() { return g_errnum[caller()]; }

// Returns the tables to their first state and discards mounted volumes without writing them back.
// It does not pass through the submit function, so no other call may be running. The transport
// stays set.
void prf2_reset() {
  for (auto& d : g_drv) {
    if (d.vol) fat_discard(d.vol);
    d = pf_drive{};
  }
  for (auto& s : g_disks) s = disk_slot{};
  for (auto& p : g_parts) p = PDM_PARTITION{};
  for (auto& h : g_files) h = PF_FILE{};
  for (int& e : g_errnum) e = 0;
  g_current = 0;
  g_free_hook = nullptr;
  g_clear_hook = nullptr;
}

// ---- disk manager ----------------------------------------------------------------------------

int pdm_init_diskmanager() {
  // Disks that are open are left alone, so a repeated call does not invalidate pointers already
  // handed out.
  return call([](int&) {
    for (auto& s : g_disks)
      if (!s.disk.in_use) s = disk_slot{};
    return 0;
  });
}

// Asks the driver for its function table once a free slot is known, and takes the slot only if the
// driver supplies one, so a failure uses nothing up. The driver's own init waits until
// init_disk_once.
int pdm_open_disk(PDM_DISK_TBL* tbl, PDM_DISK** out) {
  if (!tbl || !tbl->p_init_disk || !out) return bad_arg();
  return call([&](int& err) {
    for (auto& s : g_disks) {
      if (s.disk.in_use) continue;
      PDM_INIT_DISK init{nullptr, 0};
      if (tbl->p_init_disk(&init, tbl->ui_ext) < 0 || !init.p_func) return fail(err, FAT_EDRIVER);
      // Also clears initialised, so the new driver's init will run at the first use of a drive on
      // this disk.
      s = disk_slot{};
      s.disk.p_func = init.p_func;
      s.disk.ui_ext = init.ui_ext;
      s.disk.in_use = 1;
      *out = &s.disk;
      return 0;
    }
    return fail(err, FAT_EBUSY);
  });
}

int pdm_open_partition(PDM_DISK* disk, uint16_t index, PDM_PARTITION** out) {
  if (!disk || !out) return bad_arg();
  return call([&](int& err) {
    // Partition 0 is the disk's FAT volume, wherever the partition table puts it.
    if (index != 0) return fail(err, FAT_ENOSYS);
    for (auto& p : g_parts)
      if (!p.in_use) {
        p = PDM_PARTITION{disk, index, 1};
        *out = &p;
        return 0;
      }
    return fail(err, FAT_EBUSY);
  });
}

// Only records the event; the mount happens at the next call that needs the volume. The count goes
// up even if a medium was already marked present, so a cached volume is read anew.
int pdm_media_inserted(PDM_DISK* disk) {
  if (!disk) return bad_arg();
  return call([&](int&) {
    disk->media_present = 1;
    disk->media_changes++;
    return 0;
  });
}

int pdm_media_ejected(PDM_DISK* disk) {
  if (!disk) return bad_arg();
  return call([&](int&) {
    disk->media_present = 0;
    disk->media_changes++;
    // Drops the volumes at once, without writing, so their handles turn stale now and not at the
    // next use. Several drives may lie on the same disk.
    for (auto& d : g_drv)
      if (drive_disk(&d) == disk) drop_volume(&d, false);
    return 0;
  });
}

// ---- drives ----------------------------------------------------------------------------------

int pf_init_prfile2() {
  if (prf2_start_server() < 0) return -1;
  return 0;
}

// Takes a list ended by a null pointer. The tables are kept by address and must outlive the
// attachment. Entries are handled in order, so those before a bad one remain attached when the
// call fails.
int pf_attach(PF_DRV_TBL** tables) {
  if (!tables) return bad_arg();
  return call([&](int& err) {
    for (int n = 0; tables[n]; n++) {
      // An entry that already names its letter (one drive attached again after pf_detach) takes that
      // letter; any other takes its place in the table.
      char named = tables[n]->drive;
      // A table naming 'c' goes to index 2 wherever it stands in the list; one without a letter at
      // position 1 becomes drive b.
      int i = named >= 'a' && named < 'a' + kDrives ? named - 'a' : n;
      if (i >= kDrives || !tables[n]->p_part) return fail(err, FAT_EINVAL);
      // A volume still mounted under this letter is discarded without write-back, and its handles
      // become stale.
      if (g_drv[i].tbl) drop_volume(&g_drv[i], false);
      g_drv[i] = pf_drive{};
      g_drv[i].tbl = tables[n];
      tables[n]->drive = char('a' + i);
      tables[n]->status = 0;
      tables[n]->self = tables[n];
    }
    return 0;
  });
}

int pf_detach(char drive) {
  return call([&](int& err) {
    int i = drive_index(drive);
    if (i < 0 || !g_drv[i].tbl) return fail(err, FAT_EINVAL);
    // Has to come before the drive is reset, because it finds the disk's driver through tbl. The
    // table keeps its letter, which is how pf_attach can give it the same one again.
    drop_volume(&g_drv[i], true);
    g_drv[i] = pf_drive{};
    return 0;
  });
}

int pf_mount(char drive) {
  return call([&](int& err) {
    int i = drive_index(drive);
    // Lifted first, since volume_of would otherwise refuse the drive for as long as the medium is
    // the same.
    if (i >= 0 && i < kDrives) g_drv[i].held_unmounted = false;
    fat_volume* v;
    return volume_of(drive_index(drive), &v, err) < 0 ? -1 : 0;
  });
}

// Unmounts and puts the drive on hold. Mode 0 refuses while files are open; any other mode goes
// ahead and leaves their handles stale. A drive that was not mounted is put on hold as well, and
// that counts as success.
int pf_unmount(char drive, int mode) {
  return call([&](int& err) {
    int i = drive_index(drive);
    if (i < 0 || !g_drv[i].tbl) return fail(err, FAT_EINVAL);
    pf_drive* d = &g_drv[i];
    PDM_DISK* disk = drive_disk(d);
    if (d->vol && mode == 0 && fat_open_count(d->vol) > 0) return fail(err, FAT_EBUSY);
    if (disk) init_disk_once(disk);   // its first report of the medium is no change of medium
    d->held_unmounted = true;
    d->held_changes = disk ? disk->media_changes : 0;
    if (!d->vol) return 0;
    // Write-back is right only if the medium present is the one that was mounted. After a swap the
    // cache is discarded, so it does not reach another card.
    bool present = disk && disk->media_present && disk->media_changes == d->media_seen;
    drop_volume(d, present);
    return 0;
  });
}

int pf_sync(char drive, int mode) {
  return call([&](int& err) {
    fat_volume* v;
    if (volume_of(drive_index(drive), &v, err) < 0) return -1;
    (void)mode;   // every change is on the medium when its call returns; mode 1 adds the entries
    int r = fat_sync(v);
    return r < 0 ? fail(err, r) : 0;
  });
}

int pf_format(char drive, const uint8_t* param) {
  return call([&](int& err) {
    int i = drive_index(drive);
    if (i < 0 || !g_drv[i].tbl) return fail(err, FAT_EINVAL);
    pf_drive* d = &g_drv[i];
    PDM_DISK* disk = drive_disk(d);
    if (!disk || !disk->p_func->format) return fail(err, FAT_ENOSYS);
    // What is cached describes the old contents, so it is discarded before the driver formats. The
    // next call that needs the volume mounts the new one.
    drop_volume(d, false);
    if (disk->p_func->format(disk, param) < 0) return fail(err, FAT_EDRIVER);
    return 0;
  });
}

int pf_getdev(char drive, PF_DEV_INF* dev) {
  if (!dev) return bad_arg();
  return call([&](int& err) {
    fat_volume* v;
    if (volume_of(drive_index(drive), &v, err) < 0) return -1;
    fat_volume_info info;
    fat_get_info(v, &info);
    *dev = PF_DEV_INF{info.cluster_count, info.free_clusters, info.bytes_per_sector, info.sectors_per_cluster};
    return 0;
  });
}

// The record is cleared before the label is read, so a failed call leaves the type, count and
// media fields zero.
int pf_getvol(char drive, PF_VOLTAB* vol) {
  if (!vol) return bad_arg();
  return call([&](int& err) {
    fat_volume* v;
    if (volume_of(drive_index(drive), &v, err) < 0) return -1;
    std::memset(vol, 0, sizeof *vol);
    int r = fat_get_label(v, vol->label);
    if (r < 0) return fail(err, r);
    fat_volume_info info;
    fat_get_info(v, &info);
    vol->fat_type = uint32_t(info.fat_bits);
    vol->fat_count = info.fat_count;
    vol->media = info.media;
    return 0;
  });
}

int pf_setvol(char drive, const char* label) {
  if (!label) return bad_arg();
  return call([&](int& err) {
    fat_volume* v;
    if (volume_of(drive_index(drive), &v, err) < 0) return -1;
    int r = fat_set_label(v, label);
    return r < 0 ? fail(err, r) : 0;
  });
}

// Works on the free cluster information of a mounted volume. PF_FSI_TRACK is accepted and does
// nothing further; an unknown mode is an error.
int pf_setupfsi(char drive, uint16_t mode) {
  return call([&](int& err) {
    fat_volume* v;
    if (volume_of(drive_index(drive), &v, err) < 0) return -1;
    int r = 0;
    if (mode == PF_FSI_FLUSH)
      r = fat_sync(v);
    else if (mode == PF_FSI_RECOUNT)
      r = fat_recount_free(v);
    else if (mode != PF_FSI_TRACK)
      return fail(err, FAT_EINVAL);
    return r < 0 ? fail(err, r) : 0;
  });
}

// Needs an attached drive but no medium, as the settings belong to the drive and not to the
// volume. Attaching or detaching puts them back to their defaults.
int pf_get_volume_config(char drive, PF_VOL_CFG* cfg) {
  if (!cfg) return bad_arg();
  return call([&](int& err) {
    int i = drive_index(drive);
    if (i < 0 || !g_drv[i].tbl) return fail(err, FAT_EINVAL);
    *cfg = g_drv[i].cfg;
    return 0;
  });
}

int pf_set_volume_config(char drive, const PF_VOL_CFG* cfg) {
  if (!cfg) return bad_arg();
  return call([&](int& err) {
    int i = drive_index(drive);
    if (i < 0 || !g_drv[i].tbl) return fail(err, FAT_EINVAL);
    g_drv[i].cfg = *cfg;
    return 0;
  });
}

int pf_set_drive_mode(char drive, int value) {
  return call([&](int& err) {
    int i = drive_index(drive);
    if (i < 0 || !g_drv[i].tbl) return fail(err, FAT_EINVAL);
    g_drv[i].drive_mode = value;
    return 0;
  });
}

// A first hook is passed to the core at the next mount. Replacing one hook with another takes
// effect at once, because hook_free reads the global each time it runs.
int pf_set_free_count_hook(PF_FREE_COUNT_HOOK hook) {
  return call([&](int&) {
    g_free_hook = hook;
    return 0;
  });
}

int pf_clear_free_count_hook() {
  return call([](int&) {
    g_free_hook = nullptr;
    return 0;
  });
}

int pf_set_cluster_clear_hook(PF_CLUSTER_CLEAR_HOOK hook) {
  return call([&](int&) {
    g_clear_hook = hook;
    return 0;
  });
}

// Goes straight to the volume core, with no copy kept here, and applies to all drives.
int pf_set_time_hook(PF_TIME_HOOK hook) {
  return call([&](int&) {
    fat_set_time_source(hook);
    return 0;
  });
}

// ---- files -----------------------------------------------------------------------------------

namespace {

template <class C>
PF_FILE* fopen_any(const C* path, const C* mode) {
  name_buf p, m;
  // An empty path is refused here, while the calls built on names1 pass an empty name on to the
  // core.
  if (!to_u16(path, p) || !to_u16(mode, m) || !p.len) {
    bad_arg();
    return nullptr;
  }
  return open_w(p.view(), m.view());
}

}   // namespace

PF_FILE* pf_fopen(const char* path, const char* mode) { return fopen_any(path, mode); }
PF_FILE* pf_fopen_w(const char16_t* path, const char16_t* mode) { return fopen_any(path, mode); }

// The entry is freed even when fat_close reports an error, so the handle must not be closed a
// second time after a failure.
int pf_fclose(PF_FILE* f) {
  return call([&](int& err) {
    // handle_of would refuse this handle and leave the mark in place. Clearing it returns the
    // entry to the first choice of open_w. The call still fails, because the file was not closed
    // properly.
    if (f >= g_files && f < g_files + kFiles && f->stale && !f->used) {
      f->stale = 0;   // the caller lets go of a handle its card took away
      return fail(err, FAT_EBADF);
    }
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    int r = fat_close(h->f);
    *h = PF_FILE{};
    return r < 0 ? fail(err, r) : 0;
  });
}

namespace {

// Shared body of read and write. The result counts whole items, and zero can mean an error, the
// end of the file or an empty request; pf_errnum helps only if the caller knows that a failure
// occurred.
uint32_t move_items(void* buf, uint32_t size, uint32_t count, PF_FILE* f, bool write) {
  uint32_t items = 0;
  call([&](int& err) {
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    // Multiplied in 64 bits: 0x10000 items of 0x10000 bytes would wrap to zero in 32 bits and pass
    // for an empty request, where here it is refused.
    uint64_t bytes = uint64_t(size) * count;
    if (!buf || bytes > 0xffffffffull) return fail(err, FAT_EINVAL);
    // Also keeps a size of zero away from the division below.
    if (!bytes) return 0;
    int64_t r = write ? fat_write(h->f, buf, uint32_t(bytes)) : fat_read(h->f, buf, uint32_t(bytes));
    if (r < 0) return fail(err, int(r));
    // A partly transferred item is not counted: 30 bytes with a size of 4 give 7 items.
    items = uint32_t(uint64_t(r) / size);
    // fail is called just to set the error number. The job still returns 0, and the caller gets
    // the number of items that did fit.
    if (write && uint64_t(r) < bytes) fail(err, FAT_EFBIG);
    return 0;
  });
  return items;
}

}   // namespace

uint32_t pf_fread(void* buf, uint32_t size, uint32_t count, PF_FILE* f) {
  return move_items(buf, size, count, f, false);
}

uint32_t pf_fwrite(const void* buf, uint32_t size, uint32_t count, PF_FILE* f) {
  // The cast only lets both directions share one parameter type; with write set the buffer goes to
  // fat_write alone.
  return move_items(const_cast<void*>(buf), size, count, f, true);
}

int pf_fseek_abs(PF_FILE* f, const uint32_t* offset) {
  return call([&](int& err) {
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    if (!offset) return fail(err, FAT_EINVAL);
    return fat_seek(h->f, *offset);
  });
}

int32_t pf_ftell(PF_FILE* f) {
  return call([&](int& err) {
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    return int(fat_tell(h->f));
  });
}

// Gives 1 at the end, 0 before it and -1 for a bad handle. As -1 also counts as true, a loop that
// tests for nonzero ends on a lost card too.
int pf_feof(PF_FILE* f) {
  return call([&](int& err) {
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    return fat_eof(h->f) ? 1 : 0;
  });
}

int pf_freserve(PF_FILE* f, uint32_t size) {
  return call([&](int& err) {
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    int r = fat_reserve(h->f, size);
    return r < 0 ? fail(err, r) : 0;
  });
}

int pf_fsync(PF_FILE* f) {
  return call([&](int& err) {
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    int r = fat_fsync(h->f);
    return r < 0 ? fail(err, r) : 0;
  });
}

int pf_fsize(PF_FILE* f, uint32_t* size) {
  return call([&](int& err) {
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    if (!size) return fail(err, FAT_EINVAL);
    *size = fat_size(h->f);
    return 0;
  });
}

// Mode 0 removes the link table and ignores link; mode 1 needs link. Any other combination is
// FAT_EINVAL.
int pf_fsetclstlink(PF_FILE* f, int mode, const PF_CLUSTER_LINK* link) {
  return call([&](int& err) {
    PF_FILE* h = handle_of(f, err);
    if (!h) return -1;
    int r;
    if (mode == 0)
      r = fat_clear_cluster_link(h->f);
    else if (mode == 1 && link)
      r = fat_set_cluster_link(h->f, link->buffer, link->entries, link->interval);
    else
      r = -FAT_EINVAL;
    return r < 0 ? fail(err, r) : 0;
  });
}

// ---- names: one body per call, an 8-bit and a UTF-16 entry point ---------------------------

namespace {

// Converts every name argument, then runs op on the UTF-16 forms.
template <class C, class F>
int names1(const C* a, F&& op) {
  // op gets a view into this frame, so it must be finished with the name when it returns. Each
  // buffer takes a little over 1 KB of the calling task's stack, and names2 needs two.
  name_buf x;
  return to_u16(a, x) ? op(x.view()) : bad_arg();
}
template <class C, class F>
int names2(const C* a, const C* b, F&& op) {
  name_buf x, y;
  return to_u16(a, x) && to_u16(b, y) ? op(x.view(), y.view()) : bad_arg();
}

// For operations that need just the volume and the rest of the path; a result of zero or more
// reaches the caller unchanged.
template <class F>
int on_volume(std::u16string_view path, F&& op) {
  return with_path(path, [&](fat_volume* v, std::u16string_view rest, int, int& err) {
    int r = op(v, rest);
    return r < 0 ? fail(err, r) : r;
  });
}

}   // namespace

// Defines a template body and the two public functions for one operation on a single path. expr is
// placed inside the inner lambda, so it can use exactly the names v and rest from there.
#define PF_NAME_OP(name, expr)                                                            \
  template <class C>                                                                      \
  static int name##_any(const C* path) {                                                  \
    return names1(path, [&](std::u16string_view p) {                                      \
      return on_volume(p, [&](fat_volume* v, std::u16string_view rest) { return expr; }); \
    });                                                                                   \
  }                                                                                       \
  int pf_##name(const char* path) { return name##_any(path); }                            \
  int pf_##name##_w(const char16_t* path) { return name##_any(path); }

PF_NAME_OP(remove, fat_remove(v, rest))
PF_NAME_OP(mkdir, fat_mkdir(v, rest))
PF_NAME_OP(rmdir, fat_rmdir(v, rest))
PF_NAME_OP(remove_tree, fat_remove_tree(v, rest))
#undef PF_NAME_OP

int pf_rename(const char* a, const char* b) { return names2(a, b, rename_w); }
int pf_rename_w(const char16_t* a, const char16_t* b) { return names2(a, b, rename_w); }
// Moving is renaming, so both names have to be on the same drive.
int pf_move(const char* a, const char* b) { return pf_rename(a, b); }
int pf_move_w(const char16_t* a, const char16_t* b) { return pf_rename_w(a, b); }
int pf_chdir(const char* path) { return names1(path, chdir_w); }
int pf_chdir_w(const char16_t* path) { return names1(path, chdir_w); }

int pf_fstat(const char* path, PF_STAT* st) {
  return names1(path, [&](std::u16string_view p) { return fstat_w(p, st); });
}
int pf_fstat_w(const char16_t* path, PF_STAT* st) {
  return names1(path, [&](std::u16string_view p) { return fstat_w(p, st); });
}
// For files only: a directory gives FAT_EISDIR. pf_chmod_dir is the counterpart and answers
// FAT_ENOENT for a file.
int pf_chmod(const char* path, uint8_t attr) {
  return names1(path, [&](std::u16string_view p) { return chmod_w(p, attr, false); });
}
int pf_chmod_w(const char16_t* path, uint8_t attr) {
  return names1(path, [&](std::u16string_view p) { return chmod_w(p, attr, false); });
}
int pf_chmod_dir(const char* path, uint8_t attr) {
  return names1(path, [&](std::u16string_view p) { return chmod_w(p, attr, true); });
}
int pf_chmod_dir_w(const char16_t* path, uint8_t attr) {
  return names1(path, [&](std::u16string_view p) { return chmod_w(p, attr, true); });
}
int pf_fsfirst(const char* pattern, uint8_t mask, PF_DTA* dta) {
  return names1(pattern, [&](std::u16string_view p) { return fsfirst_w(p, mask, dta); });
}
int pf_fsfirst_w(const char16_t* pattern, uint8_t mask, PF_DTA* dta) {
  return names1(pattern, [&](std::u16string_view p) { return fsfirst_w(p, mask, dta); });
}
int pf_fsnext(PF_DTA* dta) { return fsnext(dta); }
int pf_fsnext_w(PF_DTA* dta) { return fsnext(dta); }
int pf_chmod_found(PF_DTA* dta, uint8_t mask, uint8_t value) { return chmod_found(dta, mask, value); }
int pf_chmod_found_w(PF_DTA* dta, uint8_t mask, uint8_t value) { return chmod_found(dta, mask, value); }

int pf_cleandir(const char* dir, const char* pattern, uint32_t flags, uint32_t* count) {
  // names2 has already turned both names into UTF-16 views, so the same lambda text serves the
  // 8-bit and the UTF-16 entry point.
  return names2(dir, pattern, [&](auto d, auto p) { return cleandir_w(d, p, flags, count); });
}
int pf_cleandir_w(const char16_t* dir, const char16_t* pattern, uint32_t flags, uint32_t* count) {
  return names2(dir, pattern, [&](auto d, auto p) { return cleandir_w(d, p, flags, count); });
}
int pf_chmoddir(const char* dir, const char* pattern, uint32_t mask, uint32_t op, uint32_t* count) {
  return names2(dir, pattern, [&](auto d, auto p) { return chmoddir_w(d, p, mask, op, count); });
}
int pf_chmoddir_w(const char16_t* dir, const char16_t* pattern, uint32_t mask, uint32_t op, uint32_t* count) {
  return names2(dir, pattern, [&](auto d, auto p) { return chmoddir_w(d, p, mask, op, count); });
}

// ---- cluster editing -------------------------------------------------------------------------

namespace {

// Inserts or, with del set, deletes size at pos in the file named by path. It works on a path and
// not on an open handle.
template <class C>
int cinsert_any(const C* path, uint32_t pos, uint32_t size, bool del) {
  return names1(path, [&](std::u16string_view p) {
    return on_volume(p, [&](fat_volume* v, std::u16string_view rest) {
      return del ? fat_cdelete(v, rest, pos, size) : fat_cinsert(v, rest, pos, size);
    });
  });
}

}   // namespace

int pf_cinsert(const char* path, uint32_t pos, uint32_t size) { return cinsert_any(path, pos, size, false); }
int pf_cinsert_w(const char16_t* path, uint32_t pos, uint32_t size) { return cinsert_any(path, pos, size, false); }
int pf_cdelete(const char* path, uint32_t pos, uint32_t size) { return cinsert_any(path, pos, size, true); }
int pf_cdelete_w(const char16_t* path, uint32_t pos, uint32_t size) { return cinsert_any(path, pos, size, true); }
int pf_divide(const char* path, const char* second, uint32_t pos) {
  return names2(path, second, [&](auto a, auto b) { return divide_w(a, b, pos, false); });
}
int pf_divide_w(const char16_t* path, const char16_t* second, uint32_t pos) {
  return names2(path, second, [&](auto a, auto b) { return divide_w(a, b, pos, false); });
}
int pf_combine(const char* path, const char* second) {
  // The position is not used when combining, so zero is only a filler.
  return names2(path, second, [&](auto a, auto b) { return divide_w(a, b, 0, true); });
}
int pf_combine_w(const char16_t* path, const char16_t* second) {
  return names2(path, second, [&](auto a, auto b) { return divide_w(a, b, 0, true); });
}
