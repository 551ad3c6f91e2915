// The DOS path resolver.

#include "platform/posix/path_resolver.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace qx {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Finds the entry of `dir` ("" = current directory) whose name equals `name`
// ignoring case; returns true and stores it in `*found`.
bool FindEntryIgnoringCase(const std::string& dir, const std::string& name, std::string* found) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  bool ok = false;
  while (struct dirent* e = readdir(d)) {
    if (EqualIgnoringAsciiCase(e->d_name, name.c_str())) {
      found->assign(e->d_name);
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

// The most letters whose spellings are tried one by one (2^n lookups) before
// the directory is read instead.
constexpr int kMaxProbedLetters = 4;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Finds the entry of `dir` whose name equals `name` ignoring case.  A name
// with few letters ("123.MSG") is looked up in each of its spellings, so that
// creating file after file in a large directory costs a few lookups and not a
// reading of the whole directory each time; other names read the directory.
// `path` is a work string.
bool FindIgnoringCase(const std::string& dir, const std::string& name, std::string* found,
                      std::string* path) {
  size_t letters[kMaxProbedLetters];
  int count = 0;
  for (size_t k = 0; k < name.size(); ++k) {
    if (!IsAsciiLetter(name[k])) continue;
    if (count == kMaxProbedLetters) return FindEntryIgnoringCase(dir, name, found);
    letters[count++] = k;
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

void LowerCaseAscii(char* s, size_t length) {
  for (size_t k = 0; k < length; ++k) {
    if (s[k] >= 'A' && s[k] <= 'Z') s[k] = static_cast<char>(s[k] - 'A' + 'a');
  }
}

}  // namespace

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
