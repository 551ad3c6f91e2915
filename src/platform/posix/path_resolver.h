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

// Calls `visit` for each entry of the native directory `dir` ("" = the
// current directory) but "." and "..", with its name (`length` bytes, NUL
// behind them) and its d_type, until `visit` returns false.  Returns false
// when the directory cannot be read.
//
// The entries of the last directories read are kept in memory together
// with what stat tells of the directory (device, inode, size, modification
// and change times), and served from there while that stays the same, so
// that looking up name after name in a large directory does not read it
// each time.  Only a listing that the directory's times prove complete is
// kept: on a local file system whose times come from the clock read before
// the listing, every later change of the directory gives it a later time.
// A directory changed within the last tick of that clock (or within two
// seconds where the file system keeps whole seconds), and any directory on
// another kind of file system (a network drive, whose times come from
// another clock and whose attributes may be cached), is read each time.
using DirectoryVisitor = bool (*)(void* context, const char* name, size_t length,
                                  unsigned char type);
bool VisitDirectory(const std::string& dir, DirectoryVisitor visit, void* context);

// True for a name that kCreate lower-cases when it matches no entry: one
// ending in ".MSG", ".JHR", ".JDT", ".JDX" or ".JLR" (any case) with
// something before the extension.
bool IsMessageFileName(const char* name, size_t length);

}  // namespace qx

#endif  // QUERNIX_PLATFORM_POSIX_PATH_RESOLVER_H_
