// Test helpers for the files the scan and the netmail export write: the PID
// line they carry, and the clock a stored message's date was written with.

#ifndef QUERNIX_TESTS_SUPPORT_EXPORT_CHECK_H_
#define QUERNIX_TESTS_SUPPORT_EXPORT_CHECK_H_

#include <cstdint>
#include <string>

#include "scan/export_settings.h"

namespace qxtest {

// The PID control line of every exported message.
inline const std::string kPidLine =
    std::string("\x01PID: QUERNIX v1.13FW") + qx::kPidLastChar + "\r";

// Seconds since 1970 of a stored message's dateTime ("05 Jun 97  17:50:12"),
// read as UTC; a text of another shape is a test failure (and gives 0).
int64_t SecondsOfDateTime(const std::string& text);

// Lower-case hexadecimal, as the MSGID serial is written.
std::string Hex(uint32_t v);

}  // namespace qxtest

#endif  // QUERNIX_TESTS_SUPPORT_EXPORT_CHECK_H_
