// The fixed texts of this build: the banner's second text (column 48 of
// row 1), the notice line of row 2, and the text after the bullet in the
// log header.

#ifndef QUERNIX_RUN_BUILD_SETTINGS_H_
#define QUERNIX_RUN_BUILD_SETTINGS_H_

namespace qx {

inline constexpr const char* kBannerSideText = "Echomail & Netmail Processor";
inline constexpr const char* kNoticeText =
    "Free software for Renegade SysOps.  Provided without any warranty.";
inline constexpr const char* kLogHeaderText = "Renegade Mail Utility";

}  // namespace qx

#endif  // QUERNIX_RUN_BUILD_SETTINGS_H_
