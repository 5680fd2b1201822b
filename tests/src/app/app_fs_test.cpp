// The print-order wrappers' records: a path of 199 characters is queued, one of 200 (no room for the
// terminator in the record's 200 units) is refused with its report and queues nothing.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.h"
#include "src/app/ui/app_fs.h"
#include "src/mw/mw_asyncop.h"
#include "src/mw/mw_neighbours.h"
#include "tests/harness/harness.h"

namespace {

struct op_case {
  const char* name;
  int (*queue)(const char16_t* path);
  size_t length;
  bool queued;
};
int op8(const char16_t* path) { return app_async_op8(path); }
int op7(const char16_t* path) { return app_async_op7(path, 2, 3); }
const op_case CASES[] = {
    {"op8 199", op8, 199, true},
    {"op8 200", op8, 200, false},
    {"op7 199", op7, 199, true},
    {"op7 300", op7, 300, false},
};
// One entry for each row of CASES, written by body() and read by the test after app_run; a fifth
// row needs both arrays enlarged.
int g_result[4], g_slots[4];

void body() {
  app_fixture_reset();
  mw_asyncop_init();
  for (size_t i = 0; i < std::size(CASES); i++) {
    // The drive prefix is three characters, so a length of 199 adds 196 letters and 200 adds 197.
    // A length below 3 would wrap the unsigned subtraction.
    std::u16string path = u"d:\\" + std::u16string(CASES[i].length - 3, u'a');
    int before = mw_async_op_slots_used();
    g_result[i] = CASES[i].queue(path.c_str());
    // Taken as a difference because slots filled by earlier cases may still be in use: an accepted
    // path must add exactly one, a refused one none.
    g_slots[i] = mw_async_op_slots_used() - before;
  }
}

}   // namespace

TEST(AppFs, PrintOrderPathsLongerThanTheirRecordAreRefusedAndQueueNothing) {
  app_run(body);
  std::string prints;
  // Joined into one text so that each report is found wherever it was printed, and a failure can
  // show everything.
  for (const std::string& p : harness_prints()) prints += p + "\n";
  for (size_t i = 0; i < std::size(CASES); i++) {
    SCOPED_TRACE(CASES[i].name);
    if (CASES[i].queued) {
      EXPECT_GE(g_result[i], 0);
      EXPECT_EQ(g_slots[i], 1);
    } else {
      EXPECT_EQ(g_result[i], -1);
      EXPECT_EQ(g_slots[i], 0);
    }
  }
  EXPECT_NE(prints.find("app_async_op8: the path is longer than 199 characters"), std::string::npos) << prints;
  EXPECT_NE(prints.find("app_async_op7: the path is longer than 199 characters"), std::string::npos) << prints;
}
