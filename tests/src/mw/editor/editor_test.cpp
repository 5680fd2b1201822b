// The editor module on a started camera: the five instances made at start, the edit list and marks
// in the caller's task, and the editor task running queued operations through an editor format and
// reporting each result as a message word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcf_card.h"
#include "drv_harness.h"
#include "src/mw/editor/editor.h"
#include "src/mw/format/fmt.h"
#include "src/mw/mw_neighbours.h"
#include "src/system/tskstat.h"

namespace {

// Drives the editor through mw_editor_func on a running camera, each test on a card image of its
// own. Inside dcf_run a test issues commands and copies answers, instance fields and message words
// into locals; the expectations follow once the run is over. drain_hmsg polls without waiting
// until no word is left, so calling it before the commands under test discards earlier words.
// Tests that need a controlled outcome put fake_editor into slot 1 with fake_instance, choose its
// answer in g_result and read what it was asked from g_calls and g_steps.
std::vector<hmsg_code_t> drain_hmsg() {
  std::vector<hmsg_code_t> out;
  hmsg_code_t got = 0;
  while (hmsg_trcv(&got, TMO_POL) == E_OK) out.push_back(got);
  return out;
}

// An editor format that records what the task asks of it and answers the result the test chose.
struct fake_call {
  uint32_t op;
  uintptr_t inst, arg;
  int list_count;   // the edit list as the format saw it
};
// fake_process appends to this in the order the operations reach it, so an index here matches the
// order in which a test issued them.
std::vector<fake_call> g_calls;
std::vector<std::string> g_steps;
// Set before an operation is issued, because fake_process returns whatever stands here at the
// moment the operation runs.
int g_result;
int fake_init() { return 0; }
int fake_param(uintptr_t, uint32_t, uintptr_t) { return 0; }
int fake_open(mw_format_ctx_t*) {
  g_steps.push_back("open");
  return 0;
}
int fake_close(mw_format_ctx_t*) {
  g_steps.push_back("close");
  return 0;
}
int fake_process(mw_format_ctx_t*, uint32_t op, uintptr_t inst, uintptr_t arg) {
  g_steps.push_back("process");
  // The count is copied now because the editor empties the list after the operation; read from the
  // instance later, it would no longer show what the format was given.
  g_calls.push_back({op, inst, arg, reinterpret_cast<edt_instance_t*>(inst)->list_count});
  return g_result;
}
// Every path is accepted, so an add to the fake instance is never refused for its format. Queries
// other than the two named get -1.
int fake_func(uint32_t cmd, uintptr_t) { return cmd == MW_FMT_ACCEPT_URL ? 1 : cmd == MW_FMT_GET_KIND ? 4 : -1; }
// The initialisers go by position and must follow the order of the members of mw_format_ops_t;
// fake_param fills two of them.
const mw_format_ops_t fake_editor = {fake_init, fake_param, fake_param, fake_open, fake_close, fake_process, fake_func};

// FILE0009.MP4 is absent on purpose: the edit list test asks for it to reach the missing-file
// answer.
const std::vector<std::string> kFiles = {"DCIM/100MEDIA/FILE0001.MP4", "DCIM/100MEDIA/FILE0002.MOV",
                                         "DCIM/100MEDIA/FILE0003.MP4", "DCIM/100MEDIA/FILE0004.AVI"};

// Returns the editor's answer unchanged, 0 for a file taken and -1 for one refused. The request is
// a local variable, which is enough because the list is filled in the caller's task and not
// through the queue.
int add(int32_t handle, const char16_t* name) {
  edt_list_add_t req{name, 0, 0};
  return mw_editor_func(MW_EDITOR_ADD_EDIT_LIST, static_cast<uintptr_t>(handle), reinterpret_cast<uintptr_t>(&req));
}

// Instance 1 carries no editor format at start: the tests give its slot to the fake format.
int32_t fake_instance() {
  // The release has to come first: the five instances made at start take up every slot, and a
  // create would answer -1. With only slot 1 free, the new handle is 1.
  mw_editor_func(MW_EDITOR_RELEASE, 1, 0);
  return mw_editor_func(MW_EDITOR_CREATE, reinterpret_cast<uintptr_t>(&fake_editor), 0);
}

TEST(Editor, StartMakesFiveInstancesBoundToTheirFormatsAndTheTask) {
  std::string card = dcf_make_card("edt_start.img", {}, {}, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<int32_t> handles;
  std::vector<const mw_format_ops_t*> fmts;
  std::vector<bool> marks;
  std::string task_name;
  T_RTSK rt{};
  int sixth = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    // The handles are copied while the camera runs, to be compared with the slot numbers 0 to 4
    // afterwards.
    handles.assign(mw_ids.editors, mw_ids.editors + 5);
    for (int i = 0; i < 5; i++) {
      fmts.push_back(edtmgr_instance(i)->fmt);
      marks.push_back(edtmgr_instance(i)->mark_info != nullptr);
    }
    task_name = task_get_name(edtmgr_ctrl()->task);
    ref_tsk(edtmgr_ctrl()->task, &rt);
    // A null format is no ground for refusal, as instances 1 and 2 have none either. This create
    // fails for want of a slot, which the printed line confirms.
    sixth = mw_editor_func(MW_EDITOR_CREATE, 0, 0);
  }));
  EXPECT_EQ(handles, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // Other tests depend on this layout: instance 0 takes the MP4 and MOV files, slot 1 can be given
  // to the fake format, and instance 2 has mark information but no format.
  EXPECT_EQ(fmts, (std::vector<const mw_format_ops_t*>{&fmt_isoeditor_rec, nullptr, nullptr, &mw_exif_editor_rec,
                                                       &mw_avi_editor_rec}));
  EXPECT_EQ(marks, (std::vector<bool>{false, false, true, false, false}));
  EXPECT_EQ(task_name, "quvo Movie Editor");
  EXPECT_EQ(rt.tskbpri, 80);
  EXPECT_EQ(sixth, -1);
  EXPECT_EQ(drv_count_printed("QUVO editor has too many instances"), 1);
  EXPECT_EQ(drv_count_printed("quvo_editor_task is ready"), 1);
}

TEST(Editor, EditListTakesTwoExistingFilesTheFormatAccepts) {
  std::string card = dcf_make_card("edt_list.img", {}, kFiles, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<int> answers;
  std::vector<hmsg_code_t> after_third, after_missing, after_avi;
  std::string first, second, format_name;
  int count_after_third = -1, count_after_avi = -1, none = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    drain_hmsg();
    edt_instance_t* iso = edtmgr_instance(0);
    answers.push_back(add(0, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4"));
    answers.push_back(add(0, u"D:\\DCIM\\100MEDIA\\FILE0002.MOV"));
    answers.push_back(add(0, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4"));
    after_third = drain_hmsg();
    // Count, paths and format name are read here because the clean below empties the list.
    count_after_third = iso->list_count;
    first = dcf_utf8(iso->list[0]);
    second = dcf_utf8(iso->list[1]);
    format_name = dcf_utf8(iso->format_name);
    // Two entries fill the list. Without this clean the next add could be refused for a full list,
    // not for the missing file.
    mw_editor_func(MW_EDITOR_CLEAN_EDIT_LIST, 0, 0);
    answers.push_back(add(0, u"D:\\DCIM\\100MEDIA\\FILE0009.MP4"));
    after_missing = drain_hmsg();
    // Gives the list one entry again, so that the count of 0 after the AVI shows that the refusal
    // emptied it.
    answers.push_back(add(0, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4"));
    answers.push_back(add(0, u"D:\\DCIM\\100MEDIA\\FILE0004.AVI"));
    after_avi = drain_hmsg();
    count_after_avi = iso->list_count;
    // Instances 1 and 2 have no editor format: nothing can take a file.
    answers.push_back(add(2, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4"));
    none = edtmgr_instance(2)->list_count;
  }));
  // In order: two files taken, the third refused by the full list, the missing file, one file
  // taken after the clean, the AVI refused, and the instance without a format.
  EXPECT_EQ(answers, (std::vector<int>{0, 0, -1, -1, 0, -1, -1}));
  EXPECT_EQ(after_third, std::vector<hmsg_code_t>{EDT_MSG_LIST_FULL});
  EXPECT_EQ(count_after_third, 2);
  EXPECT_EQ(first, "D:\\DCIM\\100MEDIA\\FILE0001.MP4") << "the first two entries are untouched";
  EXPECT_EQ(second, "D:\\DCIM\\100MEDIA\\FILE0002.MOV");
  EXPECT_EQ(format_name, "MP4") << "the first entry names the format";
  EXPECT_TRUE(after_missing.empty()) << "a missing file posts nothing";
  EXPECT_EQ(drv_count_printed("edtmgr_add_edit_list: File D:\\DCIM\\100MEDIA\\FILE0009.MP4 doesn't exist! Skipping.."),
            1);
  EXPECT_EQ(after_avi, std::vector<hmsg_code_t>{EDT_MSG_NOT_SUPPORTED});
  EXPECT_EQ(count_after_avi, 0) << "a refused format empties the list";
  EXPECT_EQ(none, 0);
  // Only the explicit clean prints this line; the refused AVI empties the list without it.
  EXPECT_EQ(drv_count_printed("quvo_editor_func: EDIT LIST CLEANED"), 1);
}

TEST(Editor, MarksAndMarkInformationAndTheIndexIdStayInTheInstance) {
  std::string card = dcf_make_card("edt_marks.img", {}, kFiles, "", 0);
  ASSERT_FALSE(card.empty());
  uint32_t a = 0, b = 0;
  int info_ok = -2, info_none = -2, check_one = 0, released = -2, unused = 0;
  edt_mark_info_t got{};
  uint8_t index_id = 0;
  std::vector<hmsg_code_t> posted;
  ASSERT_TRUE(dcf_run(card, [&] {
    drain_hmsg();
    mw_editor_func(MW_EDITOR_SET_MARK_A, 0, 1000);
    mw_editor_func(MW_EDITOR_SET_MARK_B, 0, 47721);
    a = edtmgr_instance(0)->mark_a;
    b = edtmgr_instance(0)->mark_b;
    // The first member goes in as 0 and is expected back as 1 in used, so the editor sets it
    // itself; the other values compared must arrive as given.
    edt_mark_info_t src{0, 7, 0x1234, {1, 2, 0xdeadbeef}};
    info_ok = mw_editor_func(MW_EDITOR_SET_MARK_INFO, 2, reinterpret_cast<uintptr_t>(&src));
    got = *edtmgr_instance(2)->mark_info;
    // Instance 0 has no mark_info, so the same request that instance 2 took is answered with -1
    // and a printed line.
    info_none = mw_editor_func(MW_EDITOR_SET_MARK_INFO, 0, reinterpret_cast<uintptr_t>(&src));
    mw_editor_func(MW_EDITOR_SET_INDEX_ID, 4, 2);
    index_id = edtmgr_instance(4)->index_id;
    add(0, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    check_one = mw_editor_func(MW_EDITOR_CHECK_EDIT_LIST, 0, 0);
    // Everything since the first drain would show up here, so an empty result also covers the
    // marks, the mark information and the index id.
    posted = drain_hmsg();
    // Comes last among the uses of instance 2, since after the release even a plain mark is
    // refused with -1.
    released = mw_editor_func(MW_EDITOR_RELEASE, 2, 0);
    unused = mw_editor_func(MW_EDITOR_SET_MARK_A, 2, 5);
  }));
  EXPECT_EQ(a, 90000u) << "milliseconds become 90 kHz ticks";
  EXPECT_EQ(b, 47721u * 90);
  EXPECT_EQ(info_ok, 0);
  EXPECT_EQ(got.used, 1);
  EXPECT_EQ(got.v8, 7);
  EXPECT_EQ(got.v16, 0x1234);
  EXPECT_EQ(got.v32[2], 0xdeadbeefu);
  EXPECT_EQ(info_none, -1);
  EXPECT_EQ(drv_count_printed("quvo_editor_func: the context of mark info is NULL"), 1);
  EXPECT_EQ(index_id, 2);
  EXPECT_EQ(check_one, -5) << "one entry cannot be joined";
  EXPECT_EQ(drv_count_printed("edtmgr_check_merging_files():: Edit list index = 0"), 1);
  EXPECT_TRUE(posted.empty()) << "the check answers directly";
  EXPECT_EQ(released, 0);
  EXPECT_EQ(unused, -1);
  EXPECT_EQ(drv_count_printed("quvo_editor_func: the context is not in use"), 1);
}

// Every queued operation reaches the format as open, process with its sub-command, close; its
// result becomes one message word and the edit list is emptied.
TEST(EditorTask, QueuedOperationsRunInTheTaskAndPostTheirResult) {
  std::string card = dcf_make_card("edt_task.img", {}, kFiles, "", 0);
  ASSERT_FALSE(card.empty());
  // cmd is what the caller sends, op the sub-command the format must receive, result what the fake
  // answers and word the message expected for it.
  struct row {
    uint32_t cmd, op;
    int result;
    hmsg_code_t word;
  };
  // The results run from 0 down to -6, with a positive 7 at the end. A negative result is not
  // always a failure word: -4 is reported as EDT_MSG_DONE, just like 0 and 7.
  const std::vector<row> rows = {
      {MW_EDITOR_DIVIDE, EDT_OP_DIVIDE, 0, EDT_MSG_DONE},
      {MW_EDITOR_CROP, EDT_OP_CROP, -1, EDT_MSG_FAILED},
      {MW_EDITOR_MERGE, EDT_OP_MERGE, -2, EDT_MSG_NO_SPACE},
      {MW_EDITOR_PARTIAL_DELETE, EDT_OP_PARTIAL_DELETE, -3, EDT_MSG_BAD_MARKS},
      {MW_EDITOR_RECOVER, EDT_OP_RECOVER, -4, EDT_MSG_DONE},
      {MW_EDITOR_DROP_FILE, EDT_OP_DROP_FILE, -5, EDT_MSG_VIDEO_DIFFERS},
      {MW_EDITOR_SET_ORIENTATION, EDT_OP_SET_ORIENTATION, -6, EDT_MSG_AUDIO_DIFFERS},
      {MW_EDITOR_DIVIDE | 0x00020000, EDT_OP_DIVIDE, 7, EDT_MSG_DONE},   // bits 16-23 are not the command
  };
  std::vector<std::vector<hmsg_code_t>> words;
  std::vector<fake_call> calls;
  std::vector<std::string> steps;
  int handle = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    handle = fake_instance();
    drain_hmsg();
    for (const row& r : rows) {
      // Needed on every turn, because each operation leaves the list empty and the format would
      // otherwise see a count of 0.
      add(handle, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
      g_result = r.result;
      // The sync bit holds the caller until the task has handled the command, so the drain that
      // follows finds this row's word and no other's. 0x55 only has to reach the format unchanged.
      mw_editor_func(r.cmd | MW_EDITOR_SYNC, static_cast<uintptr_t>(handle), 0x55);
      words.push_back(drain_hmsg());
    }
    calls = g_calls;
    steps = g_steps;
  }));
  ASSERT_EQ(handle, 1);
  // An assertion and not an expectation, since the loop below indexes calls by row.
  ASSERT_EQ(calls.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].op, rows[i].op);
    EXPECT_EQ(calls[i].arg, 0x55u);
    EXPECT_EQ(calls[i].list_count, 1) << "the format sees the list the caller filled";
    EXPECT_EQ(words[i], std::vector<hmsg_code_t>{rows[i].word});
  }
  ASSERT_GE(steps.size(), 3u);
  // Steps pile up over all rows; the first three belong to the first operation and show the order
  // around process.
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
            (std::vector<std::string>{"open", "process", "close"}));
}

// The result word reaches a caller more urgent than the editor task (the application's, 55) at once:
// the list it fills on that word is the list the next operation sees. The editor empties its list
// before it reports; the other way round the caller's new list was wiped under it.
TEST(EditorTask, AListFilledOnTheResultWordIsTheListTheNextOperationSees) {
  std::string card = dcf_make_card("edt_order.img", {}, kFiles, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<fake_call> calls;
  std::vector<hmsg_code_t> words;
  ASSERT_TRUE(dcf_run(card, [&] {
    // A smaller number is more urgent: 55 goes ahead of the editor task's 80, so this task runs as
    // soon as the word it waits for is posted.
    chg_pri(TSK_SELF, 55);
    int32_t handle = fake_instance();
    drain_hmsg();
    g_calls.clear();
    g_result = 0;
    add(handle, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    // Sent without the sync bit on purpose. A synchronous call would return only after the task
    // had handled the command, and this task would not be waiting at the moment the word is
    // posted.
    mw_editor_func(MW_EDITOR_CROP, static_cast<uintptr_t>(handle), 0);
    hmsg_code_t got = 0;
    // The wait is bounded, so a word that never comes leaves words one short and fails the test
    // instead of hanging it.
    if (hmsg_trcv(&got, 5000) == E_OK) words.push_back(got);
    add(handle, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    add(handle, u"D:\\DCIM\\100MEDIA\\FILE0003.MP4");
    // Synchronous this time, so both the second word and the second recorded call are there when
    // the lines below collect them.
    mw_editor_func(MW_EDITOR_MERGE | MW_EDITOR_SYNC, static_cast<uintptr_t>(handle), 0);
    for (hmsg_code_t w : drain_hmsg()) words.push_back(w);
    calls = g_calls;
  }));
  EXPECT_EQ(words, (std::vector<hmsg_code_t>{EDT_MSG_DONE, EDT_MSG_DONE}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, EDT_OP_CROP);
  EXPECT_EQ(calls[1].op, EDT_OP_MERGE);
  EXPECT_EQ(calls[1].list_count, 2) << "the merge sees both files added after the crop's result";
}

TEST(EditorTask, UnimplementedAndUnknownCommandsPostNothingButStillSignalTheCaller) {
  std::string card = dcf_make_card("edt_unknown.img", {}, kFiles, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<hmsg_code_t> words;
  int list_after = -1, seen_at_return = 0, calls = -1, async = -1;
  ASSERT_TRUE(dcf_run(card, [&] {
    int handle = fake_instance();
    drain_hmsg();
    add(handle, u"D:\\DCIM\\100MEDIA\\FILE0001.MP4");
    mw_editor_func(MW_EDITOR_CROP_TO_NEW_FILE | MW_EDITOR_SYNC, static_cast<uintptr_t>(handle), 0);
    mw_editor_func(0xBB00002C | MW_EDITOR_SYNC, static_cast<uintptr_t>(handle), 0);
    // Counted right on return: a count taken at the end could not tell whether the caller had been
    // held until the task printed the line.
    seen_at_return = drv_count_printed("quvo_editor_task: unknown command BB00002C");
    // Without the sync bit the answer is 0 at once; the task reports through the message word.
    async = mw_editor_func(MW_EDITOR_DIVIDE, static_cast<uintptr_t>(handle), 0);
    // Lets the editor task run the queued divide; drained at once, its word might not be there
    // yet.
    dly_tsk(10);
    // Collects the words of all three commands together, so a single EDT_MSG_DONE shows that the
    // first two posted none.
    words = drain_hmsg();
    list_after = edtmgr_instance(handle)->list_count;
    calls = static_cast<int>(g_calls.size());
  }));
  EXPECT_EQ(drv_count_printed("quvo_editor_task: MW_EDITOR_CROP_TO_NEW_FILE has not been implemented"), 1);
  EXPECT_EQ(seen_at_return, 1) << "a synchronous caller returns after the task handled even an unknown word";
  EXPECT_EQ(async, 0);
  EXPECT_EQ(calls, 1) << "only the divide reached the format";
  EXPECT_EQ(words, std::vector<hmsg_code_t>{EDT_MSG_DONE}) << "only the divide posted a word";
  EXPECT_EQ(list_after, 0);
}

TEST(EditorTask, AnInstanceWithoutAnEditorFormatReportsAFailure) {
  std::string card = dcf_make_card("edt_noformat.img", {}, kFiles, "", 0);
  ASSERT_FALSE(card.empty());
  std::vector<hmsg_code_t> words;
  int maker = 0;
  ASSERT_TRUE(dcf_run(card, [&] {
    drain_hmsg();
    // Instance 2 has no format, yet the command is still queued and the caller released; the
    // failure arrives as a message word.
    mw_editor_func(MW_EDITOR_CROP | MW_EDITOR_SYNC, 2, 0);
    // Maker data is answered directly with -1. The drain comes after it, so the single
    // EDT_MSG_FAILED is the crop's and this call posts nothing.
    maker = mw_editor_func(MW_EDITOR_ADD_MAKER_DATA, 2, reinterpret_cast<uintptr_t>("maker"));
    words = drain_hmsg();
  }));
  EXPECT_EQ(words, std::vector<hmsg_code_t>{EDT_MSG_FAILED});
  EXPECT_EQ(maker, -1);
}

}   // namespace
