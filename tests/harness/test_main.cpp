// The test programs' main: GoogleTest's own (flags, then every test the filter picks), with a start and
// an end made cheaper for the runs of one case each that CTest makes, thousands of them a suite.
//
// The start: a run forked from the test server (tests/tools/tool_server.c) finds the value-parameterised
// tests registered already; the server calls tool_server_prepare once, before its first fork, which
// registers them as GoogleTest would after its flags (the generators' values are the same in every run),
// a sixth of a one-case run's processor time under the sanitizers.
//
// The end: GoogleTest's record of the tests (every suite, test and result, built before main and during
// the run) is left to the process's end rather than taken apart one object at a time (under the
// sanitizers each free poisons its memory, and in a forked run each first write to a page copies it),
// and once every other exit handler has run (a scratch directory's removal, the streams' flush, a fuzz
// target's own handlers, the destructors of static objects), the process ends without the C library's
// last steps, which would only take it apart (the sanitizers unregister every global of the program one
// by one). The results have been printed and the XML or JSON report written by then; the exit status is
// main's, a leak check runs as at the end, and the record stays reachable for it. Together the two ends
// are most of a one-case run's processor time under the sanitizers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#ifdef CAM_GTEST_INTERNAL
#include "gtest-internal-inl.h"   // GoogleTest's own sources (the googletest package): UnitTestImpl
#endif

extern "C" void __lsan_do_leak_check(void) __attribute__((weak));   // the sanitizers' runtime, if linked

namespace {

// GoogleTest's record, owned by its UnitTest through a private member, which an explicit instantiation
// may name (the members' access is not checked there).
testing::internal::UnitTestImpl*& unit_test_impl(testing::UnitTest& u);

template <testing::internal::UnitTestImpl* testing::UnitTest::*member>
struct unit_test_impl_of {
  friend testing::internal::UnitTestImpl*& unit_test_impl(testing::UnitTest& u) { return u.*member; }
};
template struct unit_test_impl_of<&testing::UnitTest::impl_>;

// main's status once it has returned (-1 before: an exit from anywhere else ends as it always did).
int end_status = -1;

// The last of the exit handlers but the C library's own: the others have run (a scratch directory's
// removal, the standard streams' flush, a target's own handlers), the rest would only take the process
// apart (the sanitizers' globals unregistered one by one, each library's destructors).
void end_now() {
  if (end_status < 0) return;
  std::fflush(nullptr);
  if (__lsan_do_leak_check) __lsan_do_leak_check();   // as at the end (nothing without detect_leaks)
  _exit(end_status);
}

// Registered before any static object's destructor: it runs after them all.
__attribute__((constructor(101))) void register_end() { atexit(end_now); }

}   // namespace

// The record, once its UnitTest no longer holds it (a store no compiler may drop).
testing::internal::UnitTestImpl* volatile test_main_kept_record;

#ifdef CAM_GTEST_INTERNAL
extern "C" __attribute__((visibility("default"))) void tool_server_prepare() {
  testing::internal::GetUnitTestImpl()->RegisterParameterizedTests();
}
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  testing::UnitTest& u = *testing::UnitTest::GetInstance();
  test_main_kept_record = unit_test_impl(u);
  unit_test_impl(u) = nullptr;   // its destructor deletes what it holds: nothing
  end_status = status;
  return status;
}
