// The edit-list front end by a table of kinds and functions, judged by the editor commands it sends
// (a fake editor entry keeps their trace) and its error line; the orientation call's steps when the
// editor fails at each of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "board_prints.h"
#include "src/app/ui/app_editor.h"
#include "src/mw/editor/editor.h"
#include "src/mw/mw.h"

namespace {

// One command as the fake editor received it. For an add command, arg holds the stream id rather
// than the pointer passed, so cases can compare it with a plain number.
struct sent {
  uint32_t cmd;
  uintptr_t editor, arg;
  std::u16string name;   // of an edit-list entry
  bool operator==(const sent&) const = default;
};
// Grows with every command, so a body clears it before each call it wants to judge.
std::vector<sent> g_sent;
// It starts at 0, which fails none of the commands sent here. The kinds test relies on that, and
// the orientation test puts 0 back when done.
uint32_t g_fail_cmd;   // the command the fake editor answers -1 to

int32_t fake_editor(uint32_t cmd, uintptr_t editor, uintptr_t arg) {
  sent s{cmd, editor, arg, u""};
  if (cmd == MW_EDITOR_ADD_EDIT_LIST) {
    // The entry is read while the call is still running and its name copied, so the trace does not
    // depend on the caller's struct afterwards.
    const edt_list_add_t* a = reinterpret_cast<const edt_list_add_t*>(arg);
    s.name = a->name;
    s.arg = a->stream_id;
  }
  // Recorded before the answer is chosen, so a command that fails still appears in the trace.
  g_sent.push_back(s);
  return cmd == g_fail_cmd ? -1 : 0;
}

// Counts over the whole debug log, so callers compare the number before and after a call.
int error_lines() {
  int n = 0;
  for (const board_print_line& l : board_debug_lines())
    n += l.text.find("ERROR: do not support this editting !!!") != std::string::npos;
  return n;
}

struct call_case {
  const char* name;
  std::function<int(int kind)> call;
  uint32_t cmd;
  // The argument expected in the trace: for the add commands the stream id, such as 7, and
  // otherwise the value sent.
  uintptr_t arg;
  // Whether the function accepts kind 4, the orientation editor's.
  bool takes_orientation;
};

void kinds_body() {
  // Distinct ids, 100 to 104, let the trace show which editor a command went to.
  for (int i = 0; i < 5; i++) mw_ids.editors[i] = 100 + i;
  app_editor_set_entry(fake_editor);
  const std::vector<call_case> calls = {
      {"add", [](int k) { return app_editor_add_edit_list(k, u"D:\\A.MP4", 7); }, MW_EDITOR_ADD_EDIT_LIST, 7, true},
      {"clean", app_editor_clean_edit_list, MW_EDITOR_CLEAN_EDIT_LIST, 0, true},
      {"run", app_editor_run_edit_list, MW_EDITOR_CHECK_EDIT_LIST, 0, false},
      {"merge", app_editor_merge, MW_EDITOR_MERGE, 0, false},
      {"cmd023", app_editor_cmd023, MW_EDITOR_CROP, 0, false},
      {"cmd029", app_editor_cmd029, MW_EDITOR_PARTIAL_DELETE, 0, false},
      {"cmd007", [](int k) { return app_editor_cmd007(k, 1500); }, MW_EDITOR_SET_MARK_A, 1500, false},
      {"send", [](int k) { return app_editor_send(k, MW_EDITOR_SET_MARK_B, 900); }, MW_EDITOR_SET_MARK_B, 900, false},
      {"add_entry", [](int k) { return app_editor_add_entry(k, u"D:\\A.MP4", 7); }, MW_EDITOR_ADD_EDIT_LIST, 7, true},
  };
  // The kinds' editors: the ISO formats', the two without a format, the transport-stream kinds
  // sharing the third, the EXIF (orientation) editor, the AVI editor.
  const uintptr_t editor_of[APP_EDITOR_KINDS] = {100, 101, 102, 102, 103, 104};
  for (const call_case& c : calls)
    for (int kind : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 255}) {
      SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind));
      g_sent.clear();
      int before = error_lines();
      // Kinds 0 to 5 exist, but 4 is taken only by the functions marked for it: "add" with kind 4
      // reaches editor 103, while "merge" with kind 4 must return -1.
      bool takes = kind >= 0 && kind <= 5 && (kind != 4 || c.takes_orientation);
      EXPECT_EQ(c.call(kind), takes ? 0 : -1);
      EXPECT_EQ(error_lines() - before, takes ? 0 : 1);
      if (!takes) {
        // A refused kind must cost one error line and send nothing to any editor.
        EXPECT_TRUE(g_sent.empty());
        continue;
      }
      // Stops here unless exactly one command was sent, since the checks below index the first
      // entry.
      ASSERT_EQ(g_sent.size(), 1u);
      EXPECT_EQ(g_sent[0].cmd, c.cmd);
      EXPECT_EQ(g_sent[0].editor, editor_of[kind]);
      EXPECT_EQ(g_sent[0].arg, c.arg);
      if (c.cmd == MW_EDITOR_ADD_EDIT_LIST) {
        EXPECT_EQ(g_sent[0].name, u"D:\\A.MP4");
      }
    }
  app_editor_set_entry(nullptr);
}

TEST(AppEditor, EachFunctionSendsItsCommandToTheKindsEditorOrRefusesTheKind) { app_run(kinds_body); }

void orientation_body() {
  for (int i = 0; i < 5; i++) mw_ids.editors[i] = 100 + i;
  // The stream id that the add command must carry, checked as 9 below.
  mw_ids.str_fio = 9;
  app_editor_set_entry(fake_editor);
  const uint32_t ORIENT = MW_EDITOR_SYNC | MW_EDITOR_SET_ORIENTATION;
  struct row {
    // The command made to fail, 0 for none. It decides the result, how far the steps go and which
    // line is printed.
    uint32_t fails;
    int result;
    std::vector<uint32_t> cmds;
    const char* line;
  };
  for (const row& r : {
           row{0, 0, {MW_EDITOR_ADD_EDIT_LIST, ORIENT, MW_EDITOR_CLEAN_EDIT_LIST}, nullptr},
           row{MW_EDITOR_ADD_EDIT_LIST, -1, {MW_EDITOR_ADD_EDIT_LIST}, "Cannot add ediit list"},
           // A failed orientation still empties the orientation editor's list.
           row{ORIENT, -1, {MW_EDITOR_ADD_EDIT_LIST, ORIENT, MW_EDITOR_CLEAN_EDIT_LIST}, "Cannot set orientation"},
           row{MW_EDITOR_CLEAN_EDIT_LIST,
               -1,
               {MW_EDITOR_ADD_EDIT_LIST, ORIENT, MW_EDITOR_CLEAN_EDIT_LIST},
               "Cannot clean list"},
       }) {
    SCOPED_TRACE(r.fails);
    g_sent.clear();
    g_fail_cmd = r.fails;
    // The log is not cleared between rows, so its length is kept to pick out only the lines this
    // call adds.
    size_t lines = board_debug_lines().size();
    EXPECT_EQ(app_editor_set_orientation(u"D:\\DCIM\\100MEDIA\\P1.JPG", 6), r.result);
    std::vector<uint32_t> cmds;
    for (const sent& s : g_sent) {
      cmds.push_back(s.cmd);
      EXPECT_EQ(s.editor, 103u) << "the orientation editor";
    }
    EXPECT_EQ(cmds, r.cmds);
    EXPECT_EQ(g_sent[0].name, u"D:\\DCIM\\100MEDIA\\P1.JPG");
    EXPECT_EQ(g_sent[0].arg, 9u);
    // When adding fails there is no second command. Otherwise the second is the orientation
    // command, carrying the value 6.
    if (g_sent.size() > 1) {
      EXPECT_EQ(g_sent[1].arg, 6u);
    }
    std::string said;
    for (size_t i = lines; i < board_debug_lines().size(); i++) said += board_debug_lines()[i].text;
    // A row without a line demands complete silence, not just the absence of a known error.
    if (r.line)
      EXPECT_NE(said.find(r.line), std::string::npos) << said;
    else
      EXPECT_EQ(said, "");
  }
  g_fail_cmd = 0;
  app_editor_set_entry(nullptr);
}

TEST(AppEditor, TheOrientationCallEmptiesItsListWhateverStepFails) { app_run(orientation_body); }

}   // namespace
