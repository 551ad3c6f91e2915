// The DOS path resolver.

#include "platform/posix/path_resolver.h"

#include <dirent.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/statfs.h>
#endif
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qx {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Finds the entry of `dir` ("" = current directory) whose name equals `name`
// ignoring case; returns true and stores it in `*found`.
bool FindEntryIgnoringCase(const std::string& dir, const std::string& name, std::string* found) {
  struct Search {
    const std::string* name;
    std::string* found;
    bool ok;
  } search{&name, found, false};
  auto visit = [](void* context, const char* entry, size_t length, unsigned char) {
    auto* s = static_cast<Search*>(context);
    if (!EqualIgnoringAsciiCase(entry, length, s->name->data(), s->name->size())) return true;
    s->found->assign(entry, length);
    s->ok = true;
    return false;
  };
  return VisitDirectory(dir, visit, &search) && search.ok;
}

#ifdef __linux__
// What stat tells of a directory that changes with every change of its
// entries.
struct DirectoryStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};
  struct timespec changed = {};
};

DirectoryStamp StampOf(const struct stat& st) {
  DirectoryStamp s;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

bool Earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameStamp(const DirectoryStamp& a, const DirectoryStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         SameTime(a.modified, b.modified) && SameTime(a.changed, b.changed);
}

// Whether every change of the directory from `now` on (the coarse clock
// the kernel stamps changes with, read before the stamp was taken) gives it
// times other than those of `stamp`.
bool ProvesComplete(const DirectoryStamp& stamp, const struct timespec& now) {
  const struct timespec& latest =
      Earlier(stamp.modified, stamp.changed) ? stamp.changed : stamp.modified;
  if (stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0) {
    // Whole seconds, or two of them: a change is stamped with the time
    // rounded down.
    return latest.tv_sec + 2 < now.tv_sec;
  }
  return Earlier(latest, now);
}

// The local file systems whose directory times come from this machine's
// clock in nanoseconds (or in whole seconds, which ProvesComplete allows
// for) and are never served from a cache.
bool KeepsExactTimes(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // F2FS
      return true;
    default:
      return false;
  }
}
#endif

// The entries of a directory read before: per entry its name's length, its
// d_type, the name and a NUL.
struct Listing {
  bool kept = false;
  std::string dir;
#ifdef __linux__
  DirectoryStamp stamp;
#endif
  std::string entries;
  uint64_t lastUse = 0;
};

constexpr int kListings = 2;
Listing g_listings[kListings];
uint64_t g_listingUses = 0;

bool Serve(const Listing& listing, DirectoryVisitor visit, void* context) {
  const char* p = listing.entries.data();
  const char* end = p + listing.entries.size();
  while (p < end) {
    const auto length = static_cast<unsigned char>(p[0]);
    const auto type = static_cast<unsigned char>(p[1]);
    if (!visit(context, p + 2, length, type)) break;
    p += 3 + length;
  }
  return true;
}

// The most letters whose spellings are tried one by one (2^n lookups) before
// the directory is read instead; in a large directory that has no listing
// kept in memory, up to kMaxProbedLettersLarge ("HI_WATER.MRK": 1,024
// lookups of names the kernel then knows to be missing cost less than
// reading some 2,000 entries or more).
constexpr int kMaxProbedLetters = 4;
constexpr int kMaxProbedLettersLarge = 10;
constexpr off_t kLargeDirectoryBytes = 64 * 1024;

// Whether a listing of `dir` is kept in memory for the directory as `st`
// shows it now (see VisitDirectory).
bool ListingKept(const std::string& dir, const struct stat& st);

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Finds the entry of `dir` whose name equals `name` ignoring case.  A name
// with few letters ("123.MSG") is looked up in each of its spellings, so that
// creating file after file in a large directory costs a few lookups and not a
// reading of the whole directory each time; other names read the directory.
// `path` is a work string.
bool FindIgnoringCase(const std::string& dir, const std::string& name, std::string* found,
                      std::string* path) {
  size_t letters[kMaxProbedLettersLarge];
  int count = 0;
  for (size_t k = 0; k < name.size(); ++k) {
    if (!IsAsciiLetter(name[k])) continue;
    if (count == kMaxProbedLettersLarge) return FindEntryIgnoringCase(dir, name, found);
    letters[count++] = k;
  }
  if (count > kMaxProbedLetters) {
    struct stat ds;
    if (stat(dir.empty() ? "." : dir.c_str(), &ds) != 0 || ds.st_size < kLargeDirectoryBytes ||
        ListingKept(dir, ds)) {
      return FindEntryIgnoringCase(dir, name, found);
    }
  }
  path->assign(dir);
  if (!path->empty() && path->back() != '/') path->push_back('/');
  const size_t start = path->size();
  path->append(name);
  struct stat st;
  for (unsigned mask = 0; mask < (1u << count); ++mask) {
    for (int b = 0; b < count; ++b) {
      char& c = (*path)[start + letters[b]];
      const char lower = static_cast<char>(c | 0x20);
      c = (mask & (1u << b)) ? static_cast<char>(lower & ~0x20) : lower;
    }
    if (stat(path->c_str(), &st) == 0) {
      found->assign(*path, start, std::string::npos);
      return true;
    }
  }
  return false;
}

}  // namespace

// True for the names of files that other FidoNet programs on POSIX systems
// look for in lower case only: a stored message ("2.MSG") and the files of
// a JAM base (".JHR", ".JDT", ".JDX", ".JLR"), any case, with something
// before the extension.
bool IsMessageFileName(const char* name, size_t length) {
  if (length <= 4) return false;
  static const char* const kLowerCaseExtensions[] = {".MSG", ".JHR", ".JDT", ".JDX", ".JLR"};
  for (const char* ext : kLowerCaseExtensions) {
    if (EqualIgnoringAsciiCase(name + length - 4, 4, ext, 4)) return true;
  }
  return false;
}

namespace {

void LowerCaseAscii(char* s, size_t length) {
  for (size_t k = 0; k < length; ++k) {
    if (s[k] >= 'A' && s[k] <= 'Z') s[k] = static_cast<char>(s[k] - 'A' + 'a');
  }
}

}  // namespace

namespace {

// One name for a directory however it is written: "A/B/" is "A/B", "" is
// ".".
struct DirectoryKey {
  explicit DirectoryKey(const std::string& dir) {
    length = dir.size();
    while (length > 1 && dir[length - 1] == '/') --length;
    text = length == 0 ? "." : dir.c_str();
    if (length == 0) length = 1;
  }
  bool names(const Listing& l) const {
    return l.dir.size() == length && std::memcmp(l.dir.data(), text, length) == 0;
  }
  const char* text;
  size_t length;
};

bool ListingKept(const std::string& dir, const struct stat& st) {
#ifdef __linux__
  const DirectoryKey key(dir);
  const DirectoryStamp stamp = StampOf(st);
  for (const Listing& l : g_listings) {
    if (l.kept && key.names(l) && SameStamp(l.stamp, stamp)) return true;
  }
#else
  (void)dir;
  (void)st;
#endif
  return false;
}

}  // namespace

bool VisitDirectory(const std::string& dir, DirectoryVisitor visit, void* context) {
  const char* path = dir.empty() ? "." : dir.c_str();
  const DirectoryKey dirKey(dir);
  const char* key = dirKey.text;
  const size_t keyLength = dirKey.length;
  auto named = [&](const Listing& l) { return dirKey.names(l); };
#ifdef __linux__
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct stat st;
  const bool stamped = stat(path, &st) == 0;
  const DirectoryStamp stamp = stamped ? StampOf(st) : DirectoryStamp();
  if (stamped) {
    for (Listing& l : g_listings) {
      if (l.kept && named(l) && SameStamp(l.stamp, stamp)) {
        l.lastUse = ++g_listingUses;
        return Serve(l, visit, context);
      }
    }
  }
#endif
  DIR* d = opendir(path);
  if (d == nullptr) return false;
  // The listing goes where this directory's was, or where the one least
  // recently used was.
  Listing* slot = &g_listings[0];
  for (Listing& l : g_listings) {
    if (named(l)) {
      slot = &l;
      break;
    }
    if (l.lastUse < slot->lastUse) slot = &l;
  }
  Listing& l = *slot;
  l.kept = false;
  l.dir.assign(key, keyLength);
  l.entries.clear();
  bool complete = true;
  bool going = true;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      if (errno != 0) complete = false;
      break;
    }
    if (e->d_name[0] == '.' &&
        (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) {
      continue;
    }
    const size_t length = std::strlen(e->d_name);
    if (going) going = visit(context, e->d_name, length, e->d_type);
    if (length > 255) {
      complete = false;
      continue;
    }
    l.entries.push_back(static_cast<char>(length));
    l.entries.push_back(static_cast<char>(e->d_type));
    l.entries.append(e->d_name, length + 1);
  }
#ifdef __linux__
  // Kept when the directory did not change while it was read and its times
  // prove that any later change will show.
  if (complete && stamped && KeepsExactTimes(dirfd(d)) && stat(path, &st) == 0 &&
      SameStamp(StampOf(st), stamp) && ProvesComplete(stamp, now)) {
    l.kept = true;
    l.stamp = stamp;
  }
#else
  (void)complete;
#endif
  l.lastUse = ++g_listingUses;
  closedir(d);
  return true;
}

bool ResolveDosPath(const std::string& path, std::string* native, ResolveFor purpose) {
  native->clear();
  if (path.empty()) return false;
  size_t i = 0;
  std::string out;
  const char c0 = path[0];
  if (path.size() >= 2 && path[1] == ':' &&
      ((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z'))) {
    char var[] = "QUERNIX_DRIVE_X";
    var[sizeof(var) - 2] = (c0 >= 'a') ? static_cast<char>(c0 - 'a' + 'A') : c0;
    const char* root = std::getenv(var);
    if (root == nullptr || *root == '\0') return false;
    out.assign(root);
    // "X:" and "X:\" both name the drive's root; so does "X:NAME" (no current
    // directory per drive here).
    i = 2;
  } else if (IsSeparator(c0)) {
    out.assign("/");
    i = 1;
  }

  // Once a component is missing, the ones below it cannot exist either.
  bool exists = true;
  size_t lastStart = std::string::npos;  // where the last component went in `out`
  std::string component;
  std::string found;
  std::string probe;
  struct stat st;
  while (i < path.size()) {
    if (IsSeparator(path[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    component.assign(path, i, end - i);
    i = end;

    const size_t dirLength = out.size();
    if (!out.empty() && out.back() != '/') out.push_back('/');
    const size_t nameStart = out.size();
    out += component;
    lastStart = nameStart;
    if (!exists || component == "." || component == "..") continue;
    if (stat(out.c_str(), &st) == 0) continue;
    std::string dir(out, 0, dirLength);
    if (FindIgnoringCase(dir, component, &found, &probe)) {
      out.replace(nameStart, std::string::npos, found);
    } else {
      exists = false;
    }
  }
  // `exists` is false here only when the last component (or one above it)
  // matched no entry; a trailing separator names a directory, not a file.
  if (purpose == ResolveFor::kCreate && !exists && lastStart != std::string::npos &&
      !IsSeparator(path.back()) &&
      IsMessageFileName(out.data() + lastStart, out.size() - lastStart)) {
    LowerCaseAscii(out.data() + lastStart, out.size() - lastStart);
  }
  if (IsSeparator(path.back()) && (out.empty() || out.back() != '/')) out.push_back('/');
  if (out.empty()) out.assign(".");
  *native = std::move(out);
  return true;
}

}  // namespace qx
