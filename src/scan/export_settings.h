// Fixed values of the build that the exported control lines carry.  They are
// kept here, in one place, so that every exporter (Renegade echomail, netmail
// and the JAM scan) writes the same text.

#ifndef QUERNIX_SCAN_EXPORT_SETTINGS_H_
#define QUERNIX_SCAN_EXPORT_SETTINGS_H_

namespace qx {

// The character that ends the PID line, after the version and its suffix
// character: "\x01PID: QUERNIX v1.13FW+\r".
inline constexpr char kPidLastChar = '+';

// The text after the version in the tear line appended to exported netmail:
// "--- QUERNIX v1.13FW for Renegade BBS".
inline constexpr const char* kTearSuffix = "for Renegade BBS";

}  // namespace qx

#endif  // QUERNIX_SCAN_EXPORT_SETTINGS_H_
