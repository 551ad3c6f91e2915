// The POSIX resolver of DOS paths: turns a path as the BBS stores it into a
// native path, matching each component against the existing entries of its
// directory ignoring ASCII case.

#ifndef QUERNIX_PLATFORM_POSIX_PATH_RESOLVER_H_
#define QUERNIX_PLATFORM_POSIX_PATH_RESOLVER_H_

#include <string>

#include "platform/names.h"

namespace qx {

// Resolves `path` into `*native`:
//   X:\A\B  -> the value of QUERNIX_DRIVE_X (X upper-cased), then A/B
//   \A\B    -> /A/B
//   A\B     -> A/B, relative to the current directory
// '\' and '/' both separate components; empty components are dropped and a
// trailing separator is kept.  Each component is looked up in the directory
// resolved so far: the entry of exactly that name when it exists, otherwise
// the first entry whose name equals it ignoring ASCII case, otherwise the
// name as written (so that new files get the name the program gives them).
// Returns false, leaving `*native` empty, for an empty path or a drive
// letter whose variable is not set or empty.
//
// With kCreate (the path of a file about to be created) a last component
// that does not exist and ends in ".MSG" (any case) is lower-cased: the
// FidoNet programs of POSIX systems look for stored messages as "*.msg"
// only, and would never see a "2.MSG".
enum class ResolveFor { kUse, kCreate };
bool ResolveDosPath(const std::string& path, std::string* native,
                    ResolveFor purpose = ResolveFor::kUse);

}  // namespace qx

#endif  // QUERNIX_PLATFORM_POSIX_PATH_RESOLVER_H_
