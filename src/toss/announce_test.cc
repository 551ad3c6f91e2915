// Unit tests of the new-version announcement: the marker and its file, and
// the netmail message written for a new version.

#include "toss/announce.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "store/stored_message.h"
#include "toss/announce_settings.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

class NoReporter : public Reporter {
 public:
  void report(const char* text, int, int) override { throw std::runtime_error(text); }
  void showStatus(const char*, int, uint8_t) override {}
  void logText(const char*) override {}
  void clearScanPending(uint16_t) override {}
  [[noreturn]] void openOrDieFailed(const std::string& path) override {
    throw std::runtime_error("open failed: " + path);
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Marker(const std::string& version) {
  char m[kVersionMarkerWidth];
  formatVersionMarker(version.data(), version.size(), m);
  return std::string(m, kVersionMarkerWidth);
}

TEST(VersionMarker, LowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(Marker("v1.14"), std::string("d2e21aa4", 8));
  // CRC 0x001c14f2: six digits, padded with NULs.
  EXPECT_EQ(Marker("v370"), std::string("1c14f2\0\0", 8));
}

class Announce : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx_announce_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "NETMAIL");
    ctx.env = Env::Default();
    ctx.reporter = &reporter;
    ctx.system.netmailDir = (dir / "NETMAIL").string() + "/";
    ctx.system.akaTable[0] = {1, 234, 5, 0};
    ctx.messageClock = 857207107;  // 1 Mar 1997 09:05:07
    marker = (dir / "QUERNIX.VER").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void announce(const std::string& version) {
    announceVersionWithMarker(ctx, marker, version.data(), version.size());
  }
  // The announcements are created with lower-case names.
  std::string netmail(uint32_t number) {
    return ReadAll(dir / "NETMAIL" / (std::to_string(number) + ".msg"));
  }
  size_t netmailCount() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir / "NETMAIL")) n += e.is_regular_file();
    return n;
  }

  NoReporter reporter;
  RunContext ctx;
  fs::path dir;
  std::string marker;
};

TEST_F(Announce, OwnVersionInAnyCaseDoesNothing) {
  announce("v1.13F");
  announce("V1.13f");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(netmailCount(), 0u);
}

TEST_F(Announce, NewVersionWritesMarkerAndMessageOnce) {
  ctx.netmailNumbers = {2, 7, 5};  // as listed: the highest is what counts
  std::sort(ctx.netmailNumbers.begin(), ctx.netmailNumbers.end());
  announce("v1.14");

  const std::string file = ReadAll(marker);
  ASSERT_EQ(file.size(), 136u);
  EXPECT_EQ(file.substr(0, 128), std::string(128, '\0'));
  EXPECT_EQ(file.substr(128), Marker("v1.14"));

  const std::string m = netmail(8);
  ASSERT_GT(m.size(), msg::kHeaderSize);
  StoredMessageHeader h;
  h.decode(reinterpret_cast<const uint8_t*>(m.data()));
  EXPECT_STREQ(h.fromUserName, "Quernix");
  EXPECT_STREQ(h.toUserName, "SysOp");
  EXPECT_STREQ(h.subject, "New version of Quernix available.");
  EXPECT_STREQ(h.dateTime, "01 Mar 97  09:05:07");
  EXPECT_EQ(h.timesRead, 0);
  EXPECT_EQ(h.destZone, 1);
  EXPECT_EQ(h.destNet, 234);
  EXPECT_EQ(h.destNode, 5);
  EXPECT_EQ(h.destPoint, 0);
  EXPECT_EQ(h.origZone, announcementOrigin.zone);
  EXPECT_EQ(h.origNet, announcementOrigin.net);
  EXPECT_EQ(h.origNode, announcementOrigin.node);
  EXPECT_EQ(h.origPoint, 0);
  EXPECT_EQ(h.cost, 0);
  EXPECT_EQ(h.replyTo, 0);
  EXPECT_EQ(h.nextReply, 0);
  EXPECT_EQ(h.attribute, 0x0003);
  EXPECT_EQ(m.substr(msg::kHeaderSize),
            std::string("Hello there!\r\r    This is a friendly message from Quernix announcing "
                        "that Quernix v1.14 is now available from the author's system, and "
                        "should be available from other distribution sites.  For more "
                        "information, please reply to this message or EMail the author at \"") +
                announcementContact + "\".\r\r    Thank you.");

  // The same version again: nothing more.
  announce("v1.14");
  EXPECT_EQ(netmailCount(), 1u);
  EXPECT_EQ(ReadAll(marker), file);
}

TEST_F(Announce, LaterVersionTakesTheNextFreeNumber) {
  ctx.netmailNumbers = {3};
  announce("v1.14");
  announce("v1.15");
  // 4.MSG holds the first announcement and is never replaced.
  EXPECT_NE(netmail(4).find("v1.14"), std::string::npos);
  EXPECT_NE(netmail(5).find("v1.15"), std::string::npos);
  EXPECT_EQ(ReadAll(marker).substr(128), Marker("v1.15"));
}

TEST_F(Announce, MarkerFileShapes) {
  // 128 bytes hold no marker: announced, and the file grows to 136 bytes
  // with its first bytes kept.
  const std::string head(128, 'h');
  WriteAll(marker, head);
  announce("v1.14");
  EXPECT_EQ(ReadAll(marker), head + Marker("v1.14"));
  EXPECT_EQ(netmailCount(), 1u);

  // A longer file keeps what follows the marker; a stored marker in upper
  // case is the same marker.
  std::string upper = Marker("v1.15");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WriteAll(marker, head + upper + "tail");
  announce("v1.15");
  EXPECT_EQ(netmailCount(), 1u);
  announce("v1.16");
  EXPECT_EQ(ReadAll(marker), head + Marker("v1.16") + "tail");
  EXPECT_EQ(netmailCount(), 2u);

  // A version text of any length keeps the marker in its eight bytes.
  WriteAll(marker, "");
  announce(std::string(500, 'v'));
  EXPECT_EQ(ReadAll(marker).size(), 136u);
}

TEST_F(Announce, NumberWithoutListingComesFromTheDirectory) {
  // Nothing listed (no netmail pass ran): the number after the directory's
  // highest file, never over it.
  WriteAll(dir / "NETMAIL" / "9.MSG", "x");
  announce("v1.14");
  EXPECT_NE(netmail(10).find("v1.14"), std::string::npos);

  // A listing of nothing but 0 or 1 still never gives the reserved 1.MSG.
  fs::remove(dir / "NETMAIL" / "9.MSG");
  fs::remove(dir / "NETMAIL" / "10.MSG");
  ctx.netmailNumbers = {0};
  announce("v1.15");
  EXPECT_FALSE(fs::exists(dir / "NETMAIL" / "1.MSG"));
  EXPECT_NE(netmail(2).find("v1.15"), std::string::npos);
}

TEST_F(Announce, UncreatableFilesEndTheRun) {
  EXPECT_THROW(announceVersionWithMarker(ctx, (dir / "NO" / "DIR" / "X").string() + "/", "v2", 2),
               std::runtime_error);
  ctx.system.netmailDir = (dir / "NETMAIL" / "1.MSG").string() + "/";  // not a directory
  WriteAll(dir / "NETMAIL" / "1.MSG", "x");
  EXPECT_THROW(announce("v2"), std::runtime_error);
}

}  // namespace
}  // namespace qx
