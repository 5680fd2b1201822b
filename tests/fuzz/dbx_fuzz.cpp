// The date-sort database over a date folder of the card whose date files are the input's: the walk of
// dates and files, insertions and removals as the DCF makes them. The input: a count of dates (1-8),
// per date its code (the first is the date the volume stamps new files with, so that removals find
// their file under it) and its file's bytes (a length, then the bytes: any size, any order, any
// repeats), then operations to the end (one removes a date's file). After each step the table stays
// ascending within its bounds, the position on a record, an insertion leaves its id in its date's
// file (an ascending file stays ascending), a removal takes exactly one record out (the date goes
// with its last one), and no other date's file changes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "fuzz_card.h"
#include "fuzz_input.h"
#include "fuzz_task.h"
#include "src/mw/dmf/dcf_v2/dcf.h"
#include "src/mw/mw_util.h"
#include "src/mw/mw_wstr.h"
#include "src/storage/ff.h"

namespace {

// The creation date of the file the removals name, read from its entry.
int32_t STAMP;
constexpr int MAX_DATES = 8;
constexpr uint32_t MAX_FILE = 2048;

void setup() {
  fuzz_task::firmware_pools();
  scardmgr_init();
  ff_init();
  fuzz_card::make('d', 512);
}

using fuzz_input::input_t;

std::vector<uint8_t> file_of(const dcf_dsort_t* ds, int32_t code) {
  char16_t path[40];
  dsort_seg_path(ds, code, nullptr, path);
  std::vector<uint8_t> out;
  FF_FILE* f = ff_fopen(path, u"r");
  if (!f) return out;
  uint8_t buf[512];
  for (int64_t r; (r = ff_fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + r);
  ff_fclose(f);
  return out;
}

std::vector<int32_t> ids_of(const std::vector<uint8_t>& bytes) {
  std::vector<int32_t> ids(bytes.size() / 4);
  if (!ids.empty()) memcpy(ids.data(), bytes.data(), ids.size() * 4);
  return ids;
}

bool exists(const dcf_dsort_t* ds, int32_t code) {
  char16_t path[40];
  dsort_seg_path(ds, code, nullptr, path);
  FF_STAT st;
  return ff_fstat(path, &st) == 0;
}

void check_state(const dcf_dsort_t* ds) {
  if (ds->count < 0 || ds->count > DSORT_DATES || ds->pos < 0 || ds->pos % 4) __builtin_trap();
  if (ds->count && (ds->cur < 0 || ds->cur >= ds->count)) __builtin_trap();
  for (int i = 1; i < ds->count; i++)
    if (ds->table[i] <= ds->table[i - 1]) __builtin_trap();
  for (int i = ds->count; i < DSORT_DATES; i++)
    if (ds->table[i] != -1) __builtin_trap();
}

// Every date's file as it is, to see that a step changed only its own.
std::vector<std::vector<uint8_t>> files_of(const dcf_dsort_t* ds) {
  std::vector<std::vector<uint8_t>> all;
  for (int i = 0; i < ds->count; i++) all.push_back(file_of(ds, ds->table[i]));
  return all;
}

void only_changed(const dcf_dsort_t* ds, const std::vector<int32_t>& codes_before,
                  const std::vector<std::vector<uint8_t>>& before, int32_t code) {
  for (size_t i = 0; i < codes_before.size(); i++)
    if (codes_before[i] != code && file_of(ds, codes_before[i]) != before[i]) __builtin_trap();
}

void run_dbx(const void* arg) {
  const auto* in_arg = static_cast<const input_t*>(arg);
  fuzz_input::reader in{in_arg->data, in_arg->size};
  fuzz_card::restore();
  ff_set_my_unicode(1);
  static dcf_drive_t d;
  d = dcf_drive_t{};
  d.drive[0] = u'D';
  d.drive[1] = u':';
  dcf_dsort_t* ds = &d.ds;
  memset(ds->table, 0xff, sizeof ds->table);
  mw_wstr_cpy(ds->folder, u"D:\\MISC\\D\\");
  ds->folder_char = u'D';
  if (ff_mkdir(u"D:\\MISC") != 0 || ff_mkdir(u"D:\\MISC\\D") != 0) __builtin_trap();
  // A file the removals name: its entry carries the date the volume stamps new entries with.
  FF_FILE* clip = ff_fopen(u"D:\\CLIP.MP4", u"w");
  FF_STAT st;
  if (!clip || ff_fclose(clip) != 0 || ff_fstat(u"D:\\CLIP.MP4", &st) != 0 || st.cdate == 0) __builtin_trap();
  STAMP = st.cdate;
  int dates = 1 + in.u8() % MAX_DATES;
  for (int i = 0; i < dates; i++) {
    int32_t code = i == 0 ? STAMP : 1 + in.u16() % 0xfffe;
    if (std::find(ds->table, ds->table + ds->count, code) != ds->table + ds->count) continue;
    uint32_t len = in.u16() % MAX_FILE;
    std::vector<uint8_t> bytes(len);
    in.bytes(bytes.data(), len);
    char16_t path[40];
    dsort_seg_path(ds, code, nullptr, path);
    FF_FILE* f = ff_fopen(path, u"w");
    if (!f || (len && ff_fwrite(bytes.data(), 1, len, f) != int64_t(len)) || ff_fclose(f) != 0) __builtin_trap();
    ds->table[ds->count++] = code;
  }
  std::sort(ds->table, ds->table + ds->count);
  int32_t y, m, dd;
  for (int steps = 0; in.more() && steps < 64; steps++) {
    uint8_t op = in.u8();
    std::vector<int32_t> codes(ds->table, ds->table + ds->count);
    std::vector<std::vector<uint8_t>> before = files_of(ds);
    switch (op % 13) {
      case 0: date_seg_next(&d, &y, &m, &dd); break;
      case 1: date_seg_prev(&d, &y, &m, &dd); break;
      case 2: date_seg_first(&d, &y, &m, &dd); break;
      case 3: date_seg_last(&d, &y, &m, &dd); break;
      case 4: date_seg_next_file(&d); break;
      case 5: date_seg_prev_file(&d); break;
      case 6: date_seg_last_file(&d); break;
      case 7: get_file_pos_date_seg(&d, static_cast<int32_t>(in.u32())); break;
      case 8: date_seg_set_cur_file(&d, static_cast<int32_t>(in.u32()), u"D:\\CLIP.MP4"); break;
      case 9:
      case 10: {
        // An insertion into a date of the table or a new one.
        int32_t id = static_cast<int32_t>(in.u32());
        uint16_t pick = in.u16();
        int32_t code = (pick & 0x8000) && ds->count ? ds->table[pick % ds->count] : 1 + pick % 0x7ffe;
        int year = (code >> 9) + 1980, month = (code >> 5) & 15, day = code & 31;
        // The code as the insertion builds it from a calendar date.
        code = dsort_code(year, month, day);
        bool had = std::find(codes.begin(), codes.end(), code) != codes.end();
        if (!had && code <= 0) break;
        std::vector<int32_t> old = had ? ids_of(file_of(ds, code)) : std::vector<int32_t>{};
        if (insert_to_date_seg(&d, id, year, month, day) == 0) {
          std::vector<int32_t> now = ids_of(file_of(ds, code));
          bool present = std::find(old.begin(), old.end(), id) != old.end();
          if (std::find(now.begin(), now.end(), id) == now.end()) __builtin_trap();
          if (now.size() != old.size() && now.size() != old.size() + 1) __builtin_trap();
          // A date file as the database writes it (strictly ascending) stays so, and an id already
          // there leaves it as it was; in a damaged one the search may miss the id and add it again.
          if (std::adjacent_find(old.begin(), old.end(), std::greater_equal<int32_t>()) == old.end()) {
            if (now.size() != old.size() + (present ? 0 : 1)) __builtin_trap();
            if (std::adjacent_find(now.begin(), now.end(), std::greater_equal<int32_t>()) != now.end())
              __builtin_trap();
          }
          // Nothing else lost: the old records are all still there.
          std::vector<int32_t> a = old, b = now;
          std::sort(a.begin(), a.end());
          std::sort(b.begin(), b.end());
          if (!std::includes(b.begin(), b.end(), a.begin(), a.end())) __builtin_trap();
        } else if (had && file_of(ds, code) != before[std::find(codes.begin(), codes.end(), code) - codes.begin()]) {
          __builtin_trap();   // a refused insertion changed the file
        }
        only_changed(ds, codes, before, code);
        break;
      }
      case 11: {
        // A removal of an id under the stamp date (a record of its file or a guess).
        std::vector<int32_t> old = ids_of(file_of(ds, STAMP));
        uint32_t pick = in.u32();
        int32_t id = !old.empty() && (pick & 1) ? old[(pick >> 1) % old.size()] : static_cast<int32_t>(pick);
        bool had = std::find(codes.begin(), codes.end(), STAMP) != codes.end();
        int r = delete_from_data_seg(&d, id, u"D:\\CLIP.MP4");
        bool present = std::find(old.begin(), old.end(), id) != old.end();
        if (r >= 0) {
          if (!had || !present || size_t(r) + 1 != old.size()) __builtin_trap();
          std::vector<int32_t> now = ids_of(file_of(ds, STAMP));
          std::vector<int32_t> expect = old;
          expect.erase(std::find(expect.begin(), expect.end(), id));
          if (r > 0 && now != expect) __builtin_trap();
          if (r == 0 &&
              (exists(ds, STAMP) || std::find(ds->table, ds->table + ds->count, STAMP) != ds->table + ds->count))
            __builtin_trap();
        } else if (had && present) {
          __builtin_trap();   // a record there was not found
        }
        only_changed(ds, codes, before, STAMP);
        break;
      }
      case 12: {
        // A date's file gone from the card (removed by hand): the next insertion begins it again.
        if (!ds->count) break;
        char16_t path[40];
        dsort_seg_path(ds, ds->table[in.u8() % ds->count], nullptr, path);
        ff_remove(path);
        break;
      }
      default: break;
    }
    check_state(ds);
  }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64u << 10)) return 0;
  input_t in{data, size};
  fuzz_task::run(setup, run_dbx, &in);
  return 0;
}
