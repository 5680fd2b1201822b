// What the boot programs' tests read in a console: texts that must appear in a given order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Checks that each expected text appears in 'out', in this order.
inline void expect_in_order(const std::string& out, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    size_t hit = out.find(t, at);
    EXPECT_NE(hit, std::string::npos) << "missing after offset " << at << ": \"" << t << "\"\nconsole:\n" << out;
    if (hit == std::string::npos) return;
    at = hit + t.size();
  }
}
