// Every per-kind call of the media-file manager over the four branches of the kind map: a recording
// implementation registered as 0 and 2 (the DCF's ids) and as 1 shows the command and the record
// each call sends; a kind without manager (3) and an unconfigured kind (4) show the answers, the
// DUMMY path and the messages, the shared ones included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dcf_card.h"
#include "drv_harness.h"
#include "src/mw/mw_neighbours.h"
#include "fat_image.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_util.h"

namespace {

using words = std::vector<uintptr_t>;

// One call as the recorder saw it. The words are copied while the call is still running, so the
// later comparison does not depend on how long the caller keeps its record alive.
struct sent_t {
  mw_cmd_t cmd;
  uintptr_t arg;
  words rec;
};
// Emptied before each table call, so a row can demand exactly one command, or none, from its own
// call alone.
std::vector<sent_t> g_sent;
int g_words;            // words of the record the recorder copies (0: the argument is a plain value)
// The answer 3 differs from the 0 and -1 that the branches without a command give, so a result of
// 3 can only have come through the recorder. The corresponding-file check is the one row that
// expects it altered, to 2.
int32_t g_answer = 3;   // what the recorder answers

int rec_init(int32_t*) { return 0; }
int rec_create(const void*) { return 0; }
// Reads g_words machine words from the address in arg, so g_words must be set before the call and
// must not exceed the length of the record sent. With 0 the argument is never dereferenced, which
// lets a plain value such as 9 pass through as it is.
int32_t rec_func(mw_cmd_t cmd, uintptr_t arg) {
  sent_t s{cmd, arg, {}};
  for (int i = 0; i < g_words; i++) s.rec.push_back(reinterpret_cast<const uintptr_t*>(arg)[i]);
  g_sent.push_back(s);
  return g_answer;
}
// The same table is registered under all three ids. Which id a call reached is therefore not
// recorded; the branch shows only in the shape of the record.
const dmf_impl_ops_t k_recorder = {rec_init, rec_create, {nullptr, nullptr, nullptr}, rec_func};

// The arguments the calls are given.
char16_t g_out[64];
char16_t g_path[64] = u"D:\\DCIM\\100MEDIA";
// Records are compared word by word, so a path matches by its address and not by its text. The
// calls and the expected records must both use this same pointer.
const char16_t* const NAME = u"D:\\DCIM\\100MEDIA\\FILE0001.MP4";
const char16_t* const DST = u"D:\\DCIM\\101MEDIA\\FILE0001.MP4";
// For these outputs only the addresses are compared, as words of a record. The recorder never
// writes through them.
uint32_t g_u32;
uint64_t g_u64;
int32_t g_y, g_m, g_d, g_n;
uint16_t g_maker = 0x1234;
constexpr int32_t VR = 2;
// The value is 0x50002: the low half is kind 2, the high half carries 5. Rows using it show where
// the halves go: for QMP_dmf_set_cur_file, implementations 0 and 2 are sent {2, NAME} and
// implementation 1 is sent {5, NAME}.
constexpr int32_t VR_HI = 2 | 5 << 16;   // the calls that carry more in bits 16-31

uintptr_t P(const void* x) { return reinterpret_cast<uintptr_t>(x); }
// Widens without sign extension: with 64-bit words U(-2) is 0x00000000FFFFFFFE, whereas a direct
// cast would fill the upper half with ones. The corresponding-file check needs this, as its last
// argument -2 * 65536 + 9 has -2 in its upper 16 bits and 9 in the lower.
uintptr_t U(int32_t x) { return static_cast<uintptr_t>(static_cast<uint32_t>(x)); }

// What a branch does: sends cmd with a record (or a plain value), or answers without sending.
struct branch {
  // A row without a command also has an empty record, so the recorder copies nothing if a command
  // arrives against expectation, and the test reports it instead of reading a wrong address.
  mw_cmd_t cmd;   // 0: nothing sent
  words rec;
  // Here the recorder must not follow the argument, so the test sets g_words to 0 for it although
  // rec holds one word.
  bool plain;   // rec[0] is the argument itself
  int answer;
  bool dummy;         // "A:\DUMMY" into the output buffer
  std::string note;   // a message it prints
};
// Expects one command whose argument points to a record of exactly these words. The answer is
// given only where the call changes what the recorder returned.
branch S(mw_cmd_t cmd, words rec, int answer = 3) { return {cmd, std::move(rec), false, answer, false, ""}; }
// Expects one command whose argument is the value itself, which may be a number or a bare path
// pointer.
branch PV(mw_cmd_t cmd, uintptr_t value, int answer = 3) { return {cmd, {value}, true, answer, false, ""}; }
// Expects the manager to answer by itself: no command goes out, and the row states whether the
// dummy path and a message appear.
branch A(int answer, bool dummy = false, std::string note = "") { return {0, {}, false, answer, dummy, note}; }

// One row for one call. The three branches stand in a fixed order: implementations 0 and 2
// together, then implementation 1, then a kind without manager. The invalid text belongs to a
// fourth case, the unconfigured kind, whose answer is -1 in every row and so is not stored.
struct call_row {
  const char* name;
  std::function<int()> call;
  branch zero_two, one, none;
  std::string invalid;   // printed for an unconfigured kind ("" none)
};

// Builds the message with the whole kind argument in hexadecimal, upper half included: VR gives
// "(0x2)" and VR_HI gives "(0x50002)".
std::string pub(const char* name, int32_t vr = VR) {
  char b[120];
  snprintf(b, sizeof b, "%s: invalid vrtype (0x%x)", name, static_cast<unsigned>(vr));
  return b;
}
// The dmf_ calls that use this form print the kind in decimal and without a space before the
// bracket. The 2 is fixed text, so it fits only rows that pass VR.
std::string internal(const char* name) { return std::string(name) + ": invalid vrtype(2)"; }
const std::string DIR_NOTE = "QMP_dmf_get_first_dir: return DUMMY path";

// Builds the table the first test walks. The lambdas cover families of calls that share one
// pattern, the rest is spelled out. A command need not carry its call's name:
// QMP_dmf_get_chapter_file sends MW_DMF_GET_SPLIT_FILE to implementations 0 and 2 but
// MW_DMF_GET_NEXT_FILE to implementation 1, and QMP_dmf_get_cor_file sends MW_DMF_CREATE_COR_FILE.
std::vector<call_row> rows() {
  using C = mw_cmd_t;
  // Implementation 1 gets no kind in its record, only the buffer and its size. The flag third
  // marks the calls that add a zero word there, which also makes the recorder copy three words
  // instead of two.
  auto file_walk = [](const char* n, C cmd, int (*f)(int32_t, char16_t*, int32_t), bool third) {
    words one = {P(g_out), 64};
    if (third) one.push_back(0);
    return call_row{n, [f] { return f(VR, g_out, 64); }, S(cmd, {VR, P(g_out), 64}), S(cmd, one), A(0, true), pub(n)};
  };
  // Implementation 1 has no date-segment command, so it answers like a kind without manager: 0 and
  // the dummy path. The invalid-kind message carries the name in mirrors, which is that of the
  // plain file call, not n.
  auto date_file = [](const char* n, const char* mirrors, C cmd, int (*f)(int32_t, char16_t*, int32_t)) {
    return call_row{n,           [f] { return f(VR, g_out, 64); }, S(cmd, {VR, P(g_out), 64}), A(0, true), A(0, true),
                    pub(mirrors)};
  };
  // All five folder walks print the name of QMP_dmf_get_first_dir, both in the invalid-kind
  // message and in the note about the dummy path. A search of the log for the other names finds
  // nothing from here.
  auto dir = [](const char* n, C cmd, int (*f)(int32_t, char16_t*, int32_t)) {
    return call_row{n,
                    [f] { return f(VR, g_out, 64); },
                    S(cmd, {VR, P(g_out), 64}),
                    A(0, true, DIR_NOTE),
                    A(0, true, DIR_NOTE),
                    pub("QMP_dmf_get_first_dir")};
  };
  // The year, month and day go out as addresses behind the kind. Outside implementations 0 and 2
  // these calls answer -1 and not 0, without a message.
  auto seg_ptrs = [](const char* n, C cmd, int (*f)(int32_t, int32_t*, int32_t*, int32_t*)) {
    return call_row{
        n, [f] { return f(VR, &g_y, &g_m, &g_d); }, S(cmd, {VR, P(&g_y), P(&g_m), P(&g_d)}), A(-1), A(-1), pub(n)};
  };
  // The record holds VR even when vr is VR_HI, so the upper half must be stripped before sending.
  // The message still shows the full argument, which is why vr is also handed to pub.
  auto by_name_zero = [](const char* n, const char* mirrors, C cmd, int32_t vr, int (*f)(int32_t, const char16_t*)) {
    return call_row{n, [f, vr] { return f(vr, NAME); }, S(cmd, {VR, P(NAME)}), A(0), A(0), pub(mirrors, vr)};
  };
  // The reverse of most rows: only implementation 1 receives a command. The value is plain even
  // for the two getters, which are called with &g_maker but are expected to send its content
  // 0x1234, not its address.
  auto maker = [](const char* n, C cmd, std::function<int()> f, uintptr_t value) {
    return call_row{n, f, A(-1), PV(cmd, value), A(-1), pub(n)};
  };
  return {
      file_walk("QMP_dmf_get_first_file", MW_DMF_GET_FIRST_FILE, QMP_dmf_get_first_file, false),
      file_walk("QMP_dmf_get_last_file", MW_DMF_GET_LAST_FILE, QMP_dmf_get_last_file, true),
      file_walk("QMP_dmf_get_next_file", MW_DMF_GET_NEXT_FILE, QMP_dmf_get_next_file, true),
      file_walk("QMP_dmf_get_prev_file", MW_DMF_GET_PREV_FILE, QMP_dmf_get_prev_file, true),
      file_walk("QMP_dmf_get_cur_file", MW_DMF_GET_CUR_FILE, QMP_dmf_get_cur_file, false),
      {"QMP_dmf_set_cur_file", [] { return QMP_dmf_set_cur_file(VR_HI, NAME); }, S(MW_DMF_SET_CUR_FILE, {VR, P(NAME)}),
       S(MW_DMF_SET_CUR_FILE, {5, P(NAME)}), A(0), pub("QMP_dmf_set_cur_file", VR_HI)},
      {"QMP_dmf_is_first_file", [] { return QMP_dmf_is_first_file(VR, NAME); }, S(MW_DMF_IS_FIRST_FILE, {VR, P(NAME)}),
       PV(MW_DMF_IS_FIRST_FILE, P(NAME)), A(0), pub("QMP_dmf_is_first_file")},
      {"QMP_dmf_is_last_file", [] { return QMP_dmf_is_last_file(VR, NAME); }, S(MW_DMF_IS_LAST_FILE, {VR, P(NAME)}),
       PV(MW_DMF_IS_LAST_FILE, P(NAME)), A(0), pub("QMP_dmf_is_last_file")},
      {"QMP_dmf_get_file_pos", [] { return QMP_dmf_get_file_pos(VR_HI, NAME); }, S(MW_DMF_GET_FILE_POS, {VR, P(NAME)}),
       S(MW_DMF_GET_FILE_POS, {P(NAME), 5, 0}), A(0), pub("QMP_dmf_get_file_pos", VR_HI)},
      {"QMP_dmf_get_file_amount", [] { return QMP_dmf_get_file_amount(VR); }, PV(MW_DMF_GET_FILE_AMOUNT, VR),
       PV(MW_DMF_GET_FILE_AMOUNT, 0), A(0), ""},
      {"QMP_dmf_get_file_size", [] { return QMP_dmf_get_file_size(VR, NAME, &g_u32); },
       S(MW_DMF_GET_FILE_SIZE, {VR, P(NAME), P(&g_u32)}), A(-1), A(0), pub("QMP_dmf_get_file_size")},
      {"QMP_dmf_get_total_fsize", [] { return QMP_dmf_get_total_fsize(VR, &g_u64); },
       S(MW_DMF_GET_TOTAL_FSIZE, {VR, P(&g_u64)}), A(-1, false, pub("QMP_dmf_get_total_fsize")), A(0),
       pub("QMP_dmf_get_total_fsize")},
      {"QMP_dmf_get_total_fmode", [] { return QMP_dmf_get_total_fmode(VR, &g_u32); },
       S(MW_DMF_GET_TOTAL_FMODE, {VR, P(&g_u32)}), A(-1), A(0), pub("QMP_dmf_get_total_fmode")},
      {"QMP_dmf_set_file_mode", [] { return QMP_dmf_set_file_mode(VR, NAME, 1); },
       S(MW_DMF_SET_FILE_MODE, {VR, P(NAME), 1}), A(0), A(0), pub("QMP_dmf_set_file_mode")},
      {"QMP_dmf_set_all_file_mode", [] { return QMP_dmf_set_all_file_mode(VR, 1); },
       S(MW_DMF_SET_ALL_FILE_MODE, {VR, 1}), A(0), A(0), pub("QMP_dmf_set_all_file_mode")},
      {"QMP_dmf_get_file_mode", [] { return QMP_dmf_get_file_mode(VR, NAME, &g_u32); },
       S(MW_DMF_GET_FILE_MODE, {VR, P(NAME), P(&g_u32)}), A(0), A(0), pub("QMP_dmf_get_file_mode")},
      {"QMP_dmf_del_file", [] { return QMP_dmf_del_file(VR, NAME); }, S(MW_DMF_DEL_FILE, {VR, P(NAME)}),
       PV(MW_DMF_DEL_FILE, P(NAME)), A(0), pub("QMP_dmf_del_file")},
      {"QMP_dmf_del_dir", [] { return QMP_dmf_del_dir(VR, g_path); }, S(MW_DMF_DEL_DIR, {VR, P(g_path)}), A(0), A(0),
       pub("QMP_dmf_del_dir")},
      {"QMP_dmf_del_all_files", [] { return QMP_dmf_del_all_files(VR, 7, 1); }, S(MW_DMF_DEL_ALL_FILES, {VR, 7, 1}),
       PV(MW_DMF_DEL_ALL_FILES, 0), A(0), pub("QMP_dmf_del_all_files")},
      {"QMP_dmf_copy_file", [] { return QMP_dmf_copy_file(VR, NAME, DST); }, S(MW_DMF_COPY_FILE, {VR, P(NAME), P(DST)}),
       S(MW_DMF_COPY_FILE, {P(NAME), P(DST)}), A(0), pub("QMP_dmf_copy_file")},
      {"QMP_dmf_mov_file", [] { return QMP_dmf_mov_file(VR, NAME, DST); }, S(MW_DMF_MOV_FILE, {VR, P(NAME), P(DST)}),
       S(MW_DMF_MOV_FILE, {P(NAME), P(DST)}), A(0), pub("QMP_dmf_mov_file")},
      {"QMP_dmf_get_cur_id", [] { return QMP_dmf_get_cur_id(VR); }, PV(MW_DMF_GET_CUR_ID, VR), PV(MW_DMF_GET_CUR_ID, 0),
       A(0), pub("QMP_dmf_get_cur_id")},
      {"QMP_dmf_set_cur_id", [] { return QMP_dmf_set_cur_id(VR, 9); }, S(MW_DMF_SET_CUR_ID, {VR, 9}),
       PV(MW_DMF_SET_CUR_ID, 9), A(0), pub("QMP_dmf_set_cur_id")},
      {"QMP_dmf_update_fsize", [] { return QMP_dmf_update_fsize(VR); }, PV(MW_DMF_UPDATE_FSIZE, VR), A(0), A(0),
       pub("QMP_dmf_get_cur_id")},
      {"QMP_dmf_get_chapter_file", [] { return QMP_dmf_get_chapter_file(VR, NAME, g_out, 64, 4); },
       S(MW_DMF_GET_SPLIT_FILE, {VR, P(NAME), P(g_out), 64, 4}), S(MW_DMF_GET_NEXT_FILE, {P(g_out), 64, 1}), A(0, true),
       pub("QMP_dmf_get_chapter_file")},
      {"QMP_dmf_check_chapter", [] { return QMP_dmf_check_chapter(VR, NAME); }, S(MW_DMF_CHECK_CHAPTER, {VR, P(NAME)}),
       PV(MW_DMF_CHECK_CHAPTER, P(NAME)), A(0), pub("QMP_dmf_check_chapter")},
      {"QMP_dmf_get_cor_file", [] { return QMP_dmf_get_cor_file(VR, 6, NAME, g_out, 64); },
       S(MW_DMF_CREATE_COR_FILE, {6, P(g_out), 64, P(NAME)}), S(MW_DMF_CREATE_COR_FILE, {6, P(g_out), 64, P(NAME)}),
       A(0, true), pub("QMP_dmf_get_cor_file")},
      // Counted from 1 by the DCF: 3 comes back as 2.
      {"QMP_dmf_check_cor_file", [] { return QMP_dmf_check_cor_file(VR, 6, NAME, g_out, -2 * 65536 + 9); },
       S(MW_DMF_GET_COR_FILE, {6, P(g_out), U(-2), P(NAME)}, 2),
       S(MW_DMF_GET_COR_FILE, {6, P(g_out), U(-2 * 65536 + 9), P(NAME)}), A(0, true), pub("QMP_dmf_check_cor_file")},
      {"QMP_dmf_set_internal_storage", [] { return QMP_dmf_set_internal_storage(VR, 8); }, A(-1),
       PV(MW_DMF_SET_INTERNAL_STORAGE, 8), A(-1), pub("QMP_dmf_set_internal_storage")},
      maker(
          "QMP_dmf_set_maker_id", MW_DMF_SET_MAKER_ID, [] { return QMP_dmf_set_maker_id(VR, 0x55); }, 0x55),
      maker(
          "QMP_dmf_set_maker_code", MW_DMF_SET_MAKER_CODE, [] { return QMP_dmf_set_maker_code(VR, 0x66); }, 0x66),
      maker(
          "QMP_dmf_get_maker_id", MW_DMF_GET_MAKER_ID, [] { return QMP_dmf_get_maker_id(VR, &g_maker); }, 0x1234),
      maker(
          "QMP_dmf_get_maker_code", MW_DMF_GET_MAKER_CODE, [] { return QMP_dmf_get_maker_code(VR, &g_maker); }, 0x1234),
      {"QMP_dmf_set_cur_date_seg", [] { return QMP_dmf_set_cur_date_seg(VR, 2026, 12, 19); },
       S(MW_DMF_SET_CUR_DATE_SEG, {VR, 2026, 12, 19}), A(-1), A(-1), pub("QMP_dmf_set_cur_date_seg")},
      seg_ptrs("QMP_dmf_get_cur_date_seg", MW_DMF_GET_CUR_DATE_SEG, QMP_dmf_get_cur_date_seg),
      seg_ptrs("QMP_dmf_get_next_date_seg", MW_DMF_GET_NEXT_DATE_SEG, QMP_dmf_get_next_date_seg),
      seg_ptrs("QMP_dmf_get_prev_date_seg", MW_DMF_GET_PREV_DATE_SEG, QMP_dmf_get_prev_date_seg),
      seg_ptrs("QMP_dmf_get_first_date_seg", MW_DMF_GET_FIRST_DATE_SEG, QMP_dmf_get_first_date_seg),
      seg_ptrs("QMP_dmf_get_last_date_seg", MW_DMF_GET_LAST_DATE_SEG, QMP_dmf_get_last_date_seg),
      {"QMP_dmf_get_date_seg_pos", [] { return QMP_dmf_get_date_seg_pos(VR, 2026, 12, 19); },
       S(MW_DMF_GET_DATE_SEG_POS, {VR, 2026, 12, 19}), A(-1), A(-1), pub("QMP_dmf_get_date_seg_pos")},
      {"QMP_dmf_get_date_seg_amount", [] { return QMP_dmf_get_date_seg_amount(VR, &g_n); },
       S(MW_DMF_GET_DATE_SEG_AMOUNT, {VR, P(&g_n)}), A(-1), A(-1), pub("QMP_dmf_get_date_seg_amount")},
      date_file("QMP_dmf_get_first_file_date_seg", "QMP_dmf_get_first_file", MW_DMF_GET_FIRST_FILE_DATE_SEG,
                QMP_dmf_get_first_file_date_seg),
      date_file("QMP_dmf_get_next_file_date_seg", "QMP_dmf_get_next_file", MW_DMF_GET_NEXT_FILE_DATE_SEG,
                QMP_dmf_get_next_file_date_seg),
      date_file("QMP_dmf_get_prev_file_date_seg", "QMP_dmf_get_prev_file", MW_DMF_GET_PREV_FILE_DATE_SEG,
                QMP_dmf_get_prev_file_date_seg),
      date_file("QMP_dmf_get_cur_file_date_seg", "QMP_dmf_get_cur_file", MW_DMF_GET_CUR_FILE_DATE_SEG,
                QMP_dmf_get_cur_file_date_seg),
      date_file("QMP_dmf_get_last_file_date_seg", "QMP_dmf_get_last_file", MW_DMF_GET_LAST_FILE_DATE_SEG,
                QMP_dmf_get_last_file_date_seg),
      by_name_zero("QMP_dmf_set_cur_file_date_seg", "QMP_dmf_set_cur_file", MW_DMF_SET_CUR_FILE_DATE_SEG, VR_HI,
                   QMP_dmf_set_cur_file_date_seg),
      by_name_zero("QMP_dmf_is_first_file_date_seg", "QMP_dmf_is_first_file", MW_DMF_IS_FIRST_FILE_DATE_SEG, VR,
                   QMP_dmf_is_first_file_date_seg),
      by_name_zero("QMP_dmf_is_last_file_date_seg", "QMP_dmf_is_last_file", MW_DMF_IS_LAST_FILE_DATE_SEG, VR,
                   QMP_dmf_is_last_file_date_seg),
      by_name_zero("QMP_dmf_get_file_pos_date_seg", "QMP_dmf_get_file_pos", MW_DMF_GET_FILE_POS_DATE_SEG, VR_HI,
                   QMP_dmf_get_file_pos_date_seg),
      {"QMP_dmf_del_date_seg_files", [] { return QMP_dmf_del_date_seg_files(VR, 1, 2, 3); },
       S(MW_DMF_DEL_DATE_SEG_FILES, {VR, 1, 2, 3}), A(0), A(0), pub("QMP_dmf_del_dir")},
      dir("QMP_dmf_get_first_dir", MW_DMF_GET_FIRST_DIR, QMP_dmf_get_first_dir),
      dir("QMP_dmf_get_next_dir", MW_DMF_GET_NEXT_DIR, QMP_dmf_get_next_dir),
      dir("QMP_dmf_get_prev_dir", MW_DMF_GET_PREV_DIR, QMP_dmf_get_prev_dir),
      dir("QMP_dmf_get_last_dir", MW_DMF_GET_LAST_DIR, QMP_dmf_get_last_dir),
      dir("QMP_dmf_get_cur_dir", MW_DMF_GET_CUR_DIR, QMP_dmf_get_cur_dir),
      {"QMP_dmf_set_cur_dir", [] { return QMP_dmf_set_cur_dir(VR, g_path); }, S(MW_DMF_SET_CUR_DIR, {VR, P(g_path)}),
       A(0, false, DIR_NOTE), A(0, false, DIR_NOTE), pub("QMP_dmf_get_first_dir")},
      {"QMP_dmf_get_dir_amount", [] { return QMP_dmf_get_dir_amount(VR); }, PV(MW_DMF_GET_DIR_AMOUNT, VR), A(0), A(0),
       ""},
      {"dmf_create_file", [] { return dmf_create_file(VR, u"MP4", g_out, 64, 0x30001); },
       S(MW_DMF_CREATE_FILE, {VR, P(u"MP4"), P(g_out), 64, 1}),
       S(MW_DMF_CREATE_FILE, {P(g_out), 64, P(u"MP4"), 0x30001}), A(-1), internal("dmf_create_file")},
      {"dmf_merge_file", [] { return dmf_merge_file(VR, NAME, DST); }, S(MW_DMF_MERGE_FILE, {VR, P(NAME), P(DST)}),
       S(MW_DMF_MERGE_FILE, {VR, P(NAME), P(DST)}), A(0), internal("dmf_merge_file")},
      {"dmf_add_obj", [] { return dmf_add_obj(VR, NAME); }, S(MW_DMF_ADD_OBJ, {VR, P(NAME)}),
       PV(MW_DMF_ADD_OBJ, P(NAME)), A(0), internal("dmf_add_obj")},
      {"dmf_del_obj", [] { return dmf_del_obj(VR, NAME, 7, 1); }, S(MW_DMF_DEL_OBJ, {VR, P(NAME), 1}),
       S(MW_DMF_DEL_OBJ, {P(NAME), 7}), A(0), internal("dmf_del_obj")},
      {"dmf_del_all_object", [] { return dmf_del_all_object(VR, 0x21020); }, S(MW_DMF_DEL_ALL_OBJECT, {VR, 0x21020}),
       PV(MW_DMF_DEL_ALL_OBJECT, 0x21020), A(0), internal("dmf_del_all_object")},
      {"dmf_get_tmp_file", [] { return dmf_get_tmp_file(g_out, 64, NAME); },
       S(MW_DMF_GET_TMP_FILE, {P(g_out), 64, P(NAME)}), S(MW_DMF_GET_TMP_FILE, {P(g_out), 64, P(NAME)}), A(0, true),
       "dmf_get_tmp_file: invalid media_type"},
      {"dmf_check_tmp_file", [] { return dmf_check_tmp_file(g_out, 64, NAME); },
       S(MW_DMF_CHECK_TMP_FILE, {P(g_out), 64, P(NAME)}), S(MW_DMF_CHECK_TMP_FILE, {P(g_out), 64, P(NAME)}), A(0, true),
       "dmf_check_tmp_file: invalid media_type"},
      {"dmf_get_segment_num", [] { return dmf_get_segment_num(VR, NAME); }, S(MW_DMF_GET_SEGMENT_NUM, {VR, P(NAME)}),
       PV(MW_DMF_GET_SEGMENT_NUM, P(NAME)), A(0), internal("dmf_get_segment_num")},
      {"dmf_get_split_file", [] { return dmf_get_split_file(VR, NAME, g_out, 64, 4); },
       S(MW_DMF_GET_SPLIT_FILE, {VR, P(NAME), P(g_out), 64, 4}), S(MW_DMF_GET_SPLIT_FILE, {P(NAME), P(g_out), 64, 4}),
       A(0, true), internal("dmf_get_split_file")},
      {"dmf_del_all_date_seg", [] { return dmf_del_all_date_seg(VR); }, PV(MW_DMF_DEL_ALL_DATE_SEG, VR),
       A(-1, false, internal("dmf_del_all_date_seg")), A(0), internal("dmf_del_all_date_seg")},
      {"dmf_del_date_seg", [] { return dmf_del_date_seg(VR, 5); }, S(MW_DMF_DEL_DATE_SEG, {VR, 5}),
       A(-1, false, internal("dmf_del_date_seg")), A(0), internal("dmf_del_date_seg")},
      {"dmf_divide_file", [] { return dmf_divide_file(VR, 11, 12); }, A(-1), S(MW_DMF_DIVIDE_FILE, {11, 12, 0}),
       A(-1, false, internal("dmf_divide_file")), internal("dmf_divide_file")},
      {"dmf_modify_file", [] { return dmf_modify_file(VR, 11, 12, 13); }, A(-1), S(MW_DMF_MODIFY_FILE, {11, 12, 13, 0}),
       A(-1, false, internal("dmf_modify_file")), internal("dmf_modify_file")},
      {"dmf_get_thumb_blockinfo", [] { return dmf_get_thumb_blockinfo(VR, 11, 12, 13, 14); }, A(-1),
       S(MW_DMF_GET_THUMB_BLOCKINFO, {11, 12, 13, 14}), A(-1, false, internal("dmf_get_thumb_blockinfo")),
       internal("dmf_get_thumb_blockinfo")},
  };
}

// The map branch a case runs in: the recorder as implementation 0, 2 or 1, no manager, unconfigured.
void configure(int32_t map) {
  // Every kind gets the same map value, so a call meets the chosen branch whatever kind it uses,
  // including the temporary-file calls that take no kind at all.
  for (int32_t& m : dmf_vrtype_map) m = map;
  // The instances of the previous case are dropped first. Otherwise map 3 or 4 would still find
  // the recorder of an earlier map.
  dmf_instance_count = 0;
  memset(dmf_instances, 0, sizeof dmf_instances);
  // Values 3 and 4 both leave the instance list empty and differ only in the map itself: 3 is the
  // kind without manager, 4 the unconfigured one.
  if (map > 2) return;
  // Fills four entries on drive D, one for each type 0 to 3, all pointing at implementation id
  // map.
  for (int32_t t = 0; t < 4; t++) dmf_instances[dmf_instance_count++] = {u'D', t, map};
}

// What one call left behind under one map value. It is stored so that the comparisons can run
// after the card session has ended.
struct outcome {
  int r;
  std::vector<sent_t> sent;
  std::string out;
  int note, invalid;   // times the note and the invalid-kind message were printed
};

TEST(DmfCalls, EveryCallOverTheFourBranchesOfTheKindMap) {
  std::string card = dcf_make_card("calls.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  const std::vector<call_row> table = rows();
  // The order matters only in that results are appended in it and later read back by the same
  // index k.
  const int32_t maps[] = {0, 2, 1, 3, 4};
  std::vector<std::vector<outcome>> got(table.size());
  // Starts at 0, which the check for -5 rejects if the call was never reached.
  int cor_negative = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    int32_t slot = 3;
    mw_set_active_slot(&slot);
    for (int32_t id : {0, 1, 2}) {
      // The id is handed over by address, hence the local copy of the loop value.
      int32_t w = id;
      ASSERT_EQ(mw_dmf_register(&k_recorder, &w), 0);
    }
    for (size_t i = 0; i < table.size(); i++) {
      const call_row& row = table[i];
      for (int32_t map : maps) {
        configure(map);
        // Map 4 borrows the branch of map 3 here. That branch never holds a command, so g_words
        // becomes 0 for both.
        const branch& b = map == 1 ? row.one : map >= 3 ? row.none : row.zero_two;
        g_words = b.plain ? 0 : static_cast<int>(b.rec.size());
        g_sent.clear();
        // The buffer is refilled before each call; a dummy path left by the previous row would
        // otherwise count as written by this one. The zero in the last place ends the text for the
        // conversion when the call writes nothing.
        for (char16_t& c : g_out) c = u'x';
        g_out[63] = 0;
        // The printed output accumulates over all rows, and several rows share a message. Only the
        // difference between the counts before and after the call belongs to this row.
        int notes = b.note.empty() ? 0 : drv_count_printed(b.note);
        int invalid = row.invalid.empty() ? 0 : drv_count_printed(row.invalid);
        outcome o;
        o.r = row.call();
        o.sent = g_sent;
        o.out = dcf_utf8(g_out);
        o.note = b.note.empty() ? 0 : drv_count_printed(b.note) - notes;
        o.invalid = row.invalid.empty() ? 0 : drv_count_printed(row.invalid) - invalid;
        got[i].push_back(o);
      }
    }
    // A negative answer of the DCF is passed on as it is.
    configure(0);
    // The loop left the word count at its last row's value, so it is set by hand to the four words
    // of this record.
    g_words = 4;
    // The row in the table turns 3 into 2. A negative answer must not be lowered in the same way,
    // so -5 is expected and not -6. The 64 << 16 puts the buffer size in the upper half of the
    // last argument.
    g_answer = -5;
    cor_negative = QMP_dmf_check_cor_file(VR, 6, NAME, g_out, 64 << 16);
  }));
  EXPECT_EQ(cor_negative, -5);
  for (size_t i = 0; i < table.size(); i++) {
    const call_row& row = table[i];
    for (size_t k = 0; k < std::size(maps); k++) {
      int32_t map = maps[k];
      SCOPED_TRACE(std::string(row.name) + " map " + std::to_string(map));
      const branch& b = map == 1 ? row.one : map >= 3 ? row.none : row.zero_two;
      const outcome& o = got[i][k];
      // An unconfigured kind is judged by one rule for all rows: -1, nothing sent, and the message
      // exactly once. The two amount calls have no message text in the table, so nothing is
      // claimed about their output.
      if (map == 4) {
        EXPECT_EQ(o.r, -1);
        EXPECT_TRUE(o.sent.empty());
        if (!row.invalid.empty()) {
          EXPECT_EQ(o.invalid, 1) << row.invalid;
        }
        continue;
      }
      EXPECT_EQ(o.r, b.answer);
      if (b.cmd == 0) {
        EXPECT_TRUE(o.sent.empty()) << "0x" << std::hex << (o.sent.empty() ? 0 : o.sent[0].cmd);
      } else {
        // Has to be an ASSERT, because the lines below read sent[0]. It also catches a call that
        // sends a second command.
        ASSERT_EQ(o.sent.size(), 1u);
        EXPECT_EQ(o.sent[0].cmd, b.cmd);
        if (b.plain) {
          EXPECT_EQ(o.sent[0].arg, b.rec[0]);
        } else {
          EXPECT_EQ(o.sent[0].rec, b.rec);
        }
      }
      // Works in both directions: the dummy path must appear where the row asks for it and must
      // not appear elsewhere.
      EXPECT_EQ(o.out == "A:\\DUMMY", b.dummy) << o.out;
      EXPECT_EQ(o.note, b.note.empty() ? 0 : 1) << b.note;
      // In some branches the expected note is the invalid-kind message itself, as for
      // QMP_dmf_get_total_fsize under implementation 1. The line above already demands it once
      // there, so demanding zero as well would contradict it.
      if (!row.invalid.empty() && b.note != row.invalid) {
        EXPECT_EQ(o.invalid, 0) << row.invalid;
      }
    }
  }
}

// ---- the calls through the DCF, on a card made by mkfs.fat and filled by mtools ----

const std::vector<std::string> k_card = {
    "DCIM/100MEDIA/FILE0001.JPG", "DCIM/100MEDIA/FILE0002.JPG", "DCIM/100MEDIA/FILE0003.MP4",
    "DCIM/100MEDIA/FI010003.MP4", "DCIM/100MEDIA/FI020003.MP4", "DCIM/100MEDIA/FILE0003.THM",
    "DCIM/101MEDIA/FILE0004.JPG", "DCIM/102MEDIA/FILE0005.JPG", "DCIM/102MEDIA/FILE0006.MP4"};

// The JPG files mdir lists under DCIM, in the order of their folders and numbers (the index's order,
// which the directory order of a card filled by mcopy need not be), with their sizes.
struct listed {
  std::vector<std::string> names;   // "D:\DCIM\100MEDIA\FILE0001.JPG"
  uint64_t total = 0;
};
// Gives the tests a listing that does not come from the code under test. It reads mdir's recursive
// text output line by line and remembers the folder last announced, as the file lines carry only
// the name.
listed mdir_jpgs(const std::string& card) {
  listed l;
  std::string out;
  run_cmd("mdir -/ -a -i '" + card + "' ::/DCIM", &out);
  std::string dir;
  size_t at = 0;
  while (at < out.size()) {
    // The last line may lack a newline. In that case the rest of the text is taken and the
    // position is set to the end, which stops the loop.
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    // The prefix is 17 characters long, so "Directory for ::/DCIM/100MEDIA" leaves
    // "DCIM/100MEDIA".
    if (line.rfind("Directory for ::/", 0) == 0) {
      dir = line.substr(17);
      continue;
    }
    char base[16] = {}, ext[8] = {};
    unsigned long long size = 0;
    // mdir prints base name, extension and size as separate columns. The widths 15 and 7 leave
    // room for the terminator in the arrays. Other lines may happen to parse too, but the
    // extension test drops them.
    if (sscanf(line.c_str(), "%15s %7s %llu", base, ext, &size) == 3 && std::string(ext) == "JPG") {
      std::string path = "D:\\" + dir + "/" + base + ".JPG";
      for (char& c : path)
        if (c == '/') c = '\\';
      l.names.push_back(path);
      l.total += size;
    }
  }
  // Text order equals numeric order here because folder and file numbers have a fixed width:
  // 100MEDIA\FILE0002 comes before 101MEDIA\FILE0004.
  std::sort(l.names.begin(), l.names.end());
  return l;
}

// Runs the calls against a real file system and compares them with mdir's listing or with the
// names in k_card. The extra folder 103MEDIA is empty, which gives the folder walk a last entry
// without files and the folder deletion a target.
TEST(DmfThroughDcf, PositionsSizesChaptersCorrespondingFilesAndFolders) {
  std::string card = dcf_make_card("calls_dcf.img", {"DCIM/103MEDIA"}, k_card, "", 0);
  ASSERT_FALSE(card.empty());
  listed jpg = mdir_jpgs(card);
  // The expected vectors below have four entries, so a card filled differently stops the test
  // here.
  ASSERT_EQ(jpg.names.size(), 4u);
  std::vector<int> first, last, pos;
  uint64_t total = 0;
  // Each starting value here and in the next line differs from the value expected at the end, so a
  // call that was never reached shows up as a failure.
  int total_r = -1, chapter_r = -1, chapter_past = 0, cor_r = -1, cor_none = 0, dir_amount = 0, dir_after = 0;
  int del_dir = -1, next_past_last = 0, prev_before_first = 0, dir_amount_movies = 0;
  std::string chapter, cor, cor_missing;
  std::vector<std::string> dirs_up, dirs_down, dirs_after;
  std::vector<int> dir_files;
  ASSERT_TRUE(dcf_run(card, [&] {
    // The scheme is configured before the DCF is activated. Type 1 sets up root types 0, 1 and 2,
    // which covers the kinds 0 and 2 used below.
    dcf_configure(DCF_TYPE1);
    ASSERT_EQ(dcf_activate(), 0);
    for (const std::string& n : jpg.names) {
      // Kept in a variable because the three calls use its c_str pointer, which is valid only as
      // long as the string lives.
      std::u16string w = dcf_u16(n);
      first.push_back(QMP_dmf_is_first_file(0, w.c_str()));
      last.push_back(QMP_dmf_is_last_file(0, w.c_str()));
      // Positions count from 0 across folders and among images only: FILE0004.JPG in 101MEDIA is
      // expected at 2, although movies and a thumbnail lie before it.
      pos.push_back(QMP_dmf_get_file_pos(0, w.c_str()));
    }
    total_r = QMP_dmf_get_total_fsize(0, &total);
    char16_t out[64];
    const char16_t* movie = u"D:\\DCIM\\100MEDIA\\FILE0003.MP4";
    chapter_r = QMP_dmf_get_chapter_file(2, movie, out, 64, 1);
    chapter = dcf_utf8(out);
    // The card holds chapters 1 and 2 of this movie, FI010003 and FI020003, so asking for 3 goes
    // one past the end and must give -1.
    chapter_past = QMP_dmf_get_chapter_file(2, movie, out, 64, 3);
    cor_r = QMP_dmf_check_cor_file(2, 6, movie, out, 64 << 16);
    cor = dcf_utf8(out);
    cor_none = QMP_dmf_check_cor_file(2, 6, u"D:\\DCIM\\102MEDIA\\FILE0006.MP4", out, 64 << 16);
    // Unlike the check before it, this call is expected to deliver a name for a file that does not
    // exist. Its answer is not used, only the buffer.
    QMP_dmf_get_cor_file(2, 6, u"D:\\DCIM\\102MEDIA\\FILE0006.MP4", out, 64);
    cor_missing = dcf_utf8(out);
    // Folders, up and down; no wrap at either end.
    dir_amount = QMP_dmf_get_dir_amount(0);
    dir_amount_movies = QMP_dmf_get_dir_amount(2);
    // The answer is the number of files in the folder, so 0 is a valid step: with r > 0 the walk
    // would stop before reporting the empty 103MEDIA. Only a negative value ends it.
    for (int r = QMP_dmf_get_first_dir(0, out, 64); r >= 0; r = QMP_dmf_get_next_dir(0, out, 64)) {
      dirs_up.push_back(dcf_utf8(out));
      dir_files.push_back(r);
    }
    // The walk has just been refused a next folder. If a current folder can still be read, the
    // number of folders walked is stored, otherwise -1.
    next_past_last = QMP_dmf_get_cur_dir(0, out, 64) >= 0 ? static_cast<int>(dirs_up.size()) : -1;
    for (int r = QMP_dmf_get_last_dir(0, out, 64); r >= 0; r = QMP_dmf_get_prev_dir(0, out, 64))
      dirs_down.push_back(dcf_utf8(out));
    // The downward walk ended on a refusal, and a second step back must be refused again instead
    // of wrapping to the last folder.
    prev_before_first = QMP_dmf_get_prev_dir(0, out, 64);
    del_dir = QMP_dmf_del_dir(0, u"D:\\DCIM\\103MEDIA");
    // Asked in the same session, so the count and the walk after it must reflect the deletion
    // without a new activation.
    dir_after = QMP_dmf_get_dir_amount(0);
    for (int r = QMP_dmf_get_first_dir(0, out, 64); r >= 0; r = QMP_dmf_get_next_dir(0, out, 64))
      dirs_after.push_back(dcf_utf8(out));
  }));
  EXPECT_EQ(first, (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(last, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(pos, (std::vector<int>{0, 1, 2, 3})) << "mdir's order";
  EXPECT_EQ(total_r, 0);
  // The sum has to match the sizes mdir printed for the four images; movies and the thumbnail do
  // not count.
  EXPECT_EQ(total, jpg.total);
  EXPECT_EQ(chapter_r, 0);
  EXPECT_EQ(chapter, "D:\\DCIM\\100MEDIA\\FI010003.MP4");
  EXPECT_EQ(chapter_past, -1);
  EXPECT_EQ(cor_r, 0) << "the DCF's 1 (found) comes back as 0";
  EXPECT_EQ(cor, "D:\\DCIM\\100MEDIA\\FILE0003.THM");
  EXPECT_EQ(cor_none, -1);
  EXPECT_EQ(cor_missing, "D:\\DCIM\\102MEDIA\\FILE0006.THM") << "the name a new thumbnail takes";
  const std::vector<std::string> folders = {"D:\\DCIM\\100MEDIA", "D:\\DCIM\\101MEDIA", "D:\\DCIM\\102MEDIA",
                                            "D:\\DCIM\\103MEDIA"};
  EXPECT_EQ(dir_amount, 4);
  EXPECT_EQ(dir_amount_movies, 4) << "the folders of the group the movies share";
  EXPECT_EQ(dirs_up, folders);
  EXPECT_EQ(dir_files, (std::vector<int>{2, 1, 1, 0})) << "each folder's images";
  EXPECT_EQ(next_past_last, 4) << "the cursor stays on the last folder";
  EXPECT_EQ(dirs_down, std::vector<std::string>(folders.rbegin(), folders.rend()));
  EXPECT_EQ(prev_before_first, -1);
  EXPECT_EQ(del_dir, 0);
  EXPECT_EQ(dir_after, 3);
  EXPECT_EQ(dirs_after, std::vector<std::string>(folders.begin(), folders.begin() + 3));
  std::string out;
  // Checked last, so that it covers the folder deletion as well.
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}

// Locking and unlocking every image, and deleting them all: mattrib and mdir judge.
enum all_op { LOCK_ALL, UNLOCK_ALL, DELETE_ALL };
// Each operation runs as its own test on its own card, since deleting would leave the other two
// nothing to work on.
class DmfAllImages : public ::testing::TestWithParam<all_op> {};

TEST_P(DmfAllImages, ChangeEveryImageOfTheNumberedFolders) {
  all_op op = GetParam();
  // The number of the operation is part of the image name, for example calls_all2.img for
  // deletion, so the three cases do not share a file.
  std::string card = dcf_make_card("calls_all" + std::to_string(op) + ".img", {}, k_card, "", 0);
  ASSERT_FALSE(card.empty());
  listed jpg = mdir_jpgs(card);
  // An image path under the card's root.
  auto on_card = [](const std::string& n) {
    // Cuts off the three characters "D:\" and turns the separators, so
    // D:\DCIM\100MEDIA\FILE0001.JPG becomes DCIM/100MEDIA/FILE0001.JPG, the form the card tools
    // take.
    std::string path = n.substr(3);
    for (char& c : path)
      if (c == '\\') c = '/';
    return path;
  };
  // The images are made read-only from outside before the card is used. Without this the unlock
  // case would pass even if the call did nothing.
  if (op == UNLOCK_ALL) {
    for (const std::string& n : jpg.names)
      ASSERT_EQ(run_cmd("mattrib -i '" + card + "' +r '::/" + on_card(n) + "'"), 0);
  }
  int r = -1, amount = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    dcf_configure(DCF_TYPE1);
    ASSERT_EQ(dcf_activate(), 0);
    if (op == DELETE_ALL) {
      // The deletion may still be running when the call returns. The loop below waits until no
      // operation is pending; counting the files earlier, or leaving the session, could catch it
      // halfway.
      r = QMP_dmf_del_all_files(0, 0, 1);
      while (mw_async_op_pending() > 0) dly_tsk(10);
    } else {
      r = QMP_dmf_set_all_file_mode(0, op == LOCK_ALL ? 1 : 0);
    }
    // Taken in the same session, so it shows the index after the operation, while the loop further
    // down examines the card itself.
    amount = QMP_dmf_get_file_amount(0);
  }));
  EXPECT_EQ(r, 0);
  for (const std::string& n : jpg.names) {
    std::string path = on_card(n);
    if (op == DELETE_ALL) {
      EXPECT_FALSE(dcf_card_has(card, path)) << path;
    } else {
      // One comparison serves both remaining cases: R must be present after locking and absent
      // after unlocking.
      EXPECT_EQ(dcf_attrib(card, path).find('R') != std::string::npos, op == LOCK_ALL) << path;
    }
  }
  // The movies are no images: neither locked nor deleted.
  EXPECT_TRUE(dcf_card_has(card, "DCIM/100MEDIA/FI010003.MP4"));
  EXPECT_EQ(dcf_attrib(card, "DCIM/100MEDIA/FILE0003.MP4").find('R'), std::string::npos);
  // Locking and unlocking keep all four images in the index; only deletion empties it.
  EXPECT_EQ(amount, op == DELETE_ALL ? 0 : 4);
  std::string out;
  EXPECT_TRUE(mw_fsck_clean(card, &out)) << out;
}
INSTANTIATE_TEST_SUITE_P(Ops, DmfAllImages, ::testing::Values(LOCK_ALL, UNLOCK_ALL, DELETE_ALL),
                         [](const ::testing::TestParamInfo<all_op>& i) {
                           // Replaces the numeric suffix of the test names, so that a failing case
                           // can be read and filtered as Lock, Unlock or Delete.
                           return std::string(i.param == LOCK_ALL     ? "Lock"
                                              : i.param == UNLOCK_ALL ? "Unlock"
                                                                      : "Delete");
                         });

}   // namespace
