// The manual page quernix(1): it renders without a warning, and it describes
// every command and every option that the binary's own usage screens list,
// so that a new option cannot ship undocumented.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

const std::string kPage = std::string(QUERNIX_SOURCE_DIR) + "/doc/quernix.1";

bool OnPath(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command; its standard output, and its standard error in *err.
std::string Shell(const std::string& cmd, std::string* err, int* status) {
  char errPath[] = "/tmp/qxman.XXXXXX";
  const int fd = mkstemp(errPath);
  if (fd >= 0) close(fd);
  std::string out;
  FILE* p = popen((cmd + " 2>" + errPath).c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
  }
  *err = qxtest::ReadFileBytes(errPath);
  std::remove(errPath);
  return out;
}

class ManualPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (OnPath("groff")) return;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0) FAIL() << "groff is not installed";
    GTEST_SKIP() << "groff is not installed (apt-get install groff)";
  }

  // The page as a terminal shows it, as plain text (no bold or underline).
  static std::string Render(std::string* warnings) {
    int status = -1;
    const std::string out =
        Shell("groff -man -Tutf8 -ww -P-cbou '" + kPage + "'", warnings, &status);
    EXPECT_EQ(status, 0);
    return out;
  }
};

TEST_F(ManualPage, RendersWithoutWarningsInTheUsualSections) {
  std::string warnings;
  const std::string text = Render(&warnings);
  EXPECT_EQ(warnings, "");
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                              "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"}) {
    EXPECT_THAT(text, ::testing::HasSubstr("\n" + std::string(section) + "\n")) << section;
  }
  for (const char* name : {"RENEGADE.DAT", "MBASES.DAT", "USERS.DAT", "QUERNIX.DAT",
                           "QUERNIX.CFG", "QUERNIX.LOG", "QUERNIX.USE", "HI_WATER.MRK", ".HDR",
                           ".JHR", "QUERNIX_DRIVE_X", "RENEGADE", "PATH"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(name)) << name;
  }
}

// The commands and options of both usage screens, as the binary shows them
// ("Toss", "-Gdir", "-D(A)x", "-\").
std::vector<std::string> UsageEntries() {
  std::vector<std::string> entries;
  for (const char* screen : {"", "-M"}) {
    qxtest::Installation inst;
    inst.write();
    std::vector<std::string> args;
    if (*screen != '\0') args.push_back(screen);
    const qxtest::RunResult r = inst.run(args);
    EXPECT_EQ(r.exitCode, 0);
    std::istringstream lines(r.screen);
    std::string line;
    bool commands = false;
    for (int row = 1; std::getline(lines, line); ++row) {
      if (row < 4) continue;
      if (line == "Commands:") commands = true;
      if (line.rfind("Options:", 0) == 0 || line.rfind("More options:", 0) == 0) commands = false;
      std::istringstream words(line);
      std::string word;
      bool first = true;
      while (words >> word) {
        if ((word.size() >= 2 && word[0] == '-') || (commands && first && line[0] == ' ')) {
          entries.push_back(word);
        }
        first = false;
      }
    }
  }
  return entries;
}

TEST_F(ManualPage, NamesEveryCommandAndOptionOfTheUsageScreens) {
  const std::vector<std::string> entries = UsageEntries();
  // A screen that changed shape would make this test vacuous.
  ASSERT_GE(entries.size(), 30u);
  std::string warnings;
  const std::string text = Render(&warnings);
  // The tagged paragraphs of the COMMANDS and OPTIONS sections: each line
  // that starts, after the indent of a tag, with a command word or an option.
  const size_t from = text.find("\nCOMMANDS\n");
  const size_t to = text.find("\nEXIT STATUS\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::set<std::string> tags;
  std::istringstream lines(text.substr(from, to - from));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start != 7) continue;  // the indent of a tag in this layout
    tags.insert(line.substr(start, line.find(' ', start) - start));
  }
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    if (entry[0] != '-') {
      // A command: its word, in lower case, as a tag.
      std::string word = entry;
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(tags.count(word), 1u);
      continue;
    }
    // An option: a tag that begins with its prefix and letter.
    const std::string option = entry.substr(0, 2);
    bool found = false;
    for (const std::string& tag : tags) found = found || tag.rfind(option, 0) == 0;
    EXPECT_TRUE(found) << "no paragraph for " << option;
  }
}

}  // namespace
