/*
 * Checks and decodes the fixed-width date text of a stored message by character position, and
 * formats numbers as hexadecimal, for tests to compare.
 */
#include "support/export_check.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/env.h"

namespace qxtest {

int64_t SecondsOfDateTime(const std::string& text) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  EXPECT_EQ(text.size(), 19u) << text;
  // EXPECT_EQ does not end the function, so this return keeps substr from running past a short
  // text.
  if (text.size() != 19) return 0;
  qx::CivilTime t;
  t.day = std::stoi(text.substr(0, 2));
  t.month = 0;
  for (int i = 0; i < 12; ++i)
    if (text.compare(3, 3, months[i]) == 0) t.month = i + 1;
  const int yy = std::stoi(text.substr(7, 2));
  // Two-digit years turn at 70: 69 gives 2069, 70 gives 1970.
  t.year = yy < 70 ? 2000 + yy : 1900 + yy;
  t.hour = std::stoi(text.substr(11, 2));
  t.minute = std::stoi(text.substr(14, 2));
  t.second = std::stoi(text.substr(17, 2));
  EXPECT_NE(t.month, 0) << text;
  return qx::SecondsFromCivil(t);
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

}  // namespace qxtest
