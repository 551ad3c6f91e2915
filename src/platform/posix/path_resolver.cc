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

}  // namespace

bool ResolveDosPath(const std::string& path, std::string* native) {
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
  std::string component;
  std::string found;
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
    if (!exists || component == "." || component == "..") continue;
    if (stat(out.c_str(), &st) == 0) continue;
    std::string dir(out, 0, dirLength);
    if (FindEntryIgnoringCase(dir, component, &found)) {
      out.replace(nameStart, std::string::npos, found);
    } else {
      exists = false;
    }
  }
  if (IsSeparator(path.back()) && (out.empty() || out.back() != '/')) out.push_back('/');
  if (out.empty()) out.assign(".");
  *native = std::move(out);
  return true;
}

}  // namespace qx
