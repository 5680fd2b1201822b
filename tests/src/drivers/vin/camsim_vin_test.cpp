// The vin command at the whole camera's console on a pseudo-terminal, in real time as an operator types
// it: every sub-command answers with its text. Nothing starts a video source on this build's camera,
// so the block reads as after power-on and no video interrupt comes.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness/pty_console.h"

namespace {

// Types a line and reads its echo and its answer, up to the prompt after the echo.
std::string ask(const pty_console& con, const std::string& line) {
  if (!con.type(line + "\r")) return "";
  return read_until_after(con.tty, line + "\r", "a:\\> ", PTY_WAIT_MS);
}

TEST(CamsimVin, EverySubCommandAnswersAtThePseudoTerminal) {
  pty_console con(CAMSIM_PATH);
  ASSERT_GE(con.tty, 0);
  std::string a = ask(con, "vin");
  EXPECT_NE(a.find("valid command for vin are:\r\n\tinfo\r\n\tirq\r\n\trct\r\n"), std::string::npos) << a;
  a = ask(con, "vin info dump");
  EXPECT_NE(a.find("00000000: 00000000 00000000 00000000 00000000 \r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("0000003c: "), std::string::npos) << a;
  a = ask(con, "vin info parse");
  EXPECT_NE(a.find("S_Control:\t\t0x0\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("vsync: no vsync\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("S_Vcap_end:\t\t0\r\n"), std::string::npos) << a;
  a = ask(con, "vin irq 1");
  EXPECT_NE(a.find("Vin frame rate:\t\t0.000\r\nVout frame rate:\t"), std::string::npos) << a;
  a = ask(con, "vin rct parse");
  EXPECT_NE(a.find("LVDS_LVCMOS and LVDS_ASYNC Status: "), std::string::npos) << a;
  a = ask(con, "vin rct dump");
  EXPECT_NE(a.find("00000000: "), std::string::npos) << a;
  a = ask(con, "vin info");
  EXPECT_NE(a.find("Usage: info [dump|parse]\r\n"), std::string::npos) << a;
}

}   // namespace
