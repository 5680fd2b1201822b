# CMake's test discovery (its GoogleTestAddTests.cmake, run after each test program's link), then one mend
# of the CTest names it wrote. A value-parameterised case named by its suite's name generator keeps
# GoogleTest's listing comment in its name ("Suite.Case/name  # GetParam() = ..."), and a parameter that
# has no printer is printed as its bytes, padding and pointers among them: the name would change from
# build to build. The comment is dropped; the cases without a name generator keep their printed values.
include(${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake)
file(READ "${CTEST_FILE}" cam_tests_text)
string(REGEX REPLACE "  +# GetParam\\(\\) =[^]\n]*(\\]=+\\])" "\\1" cam_tests_text "${cam_tests_text}")
file(WRITE "${CTEST_FILE}" "${cam_tests_text}")
