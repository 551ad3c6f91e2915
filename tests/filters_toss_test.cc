// End-to-end tests of the message filters: QUERNIX.CFG in the current
// directory, the real binary tossing with -F, and the bases, files, screen
// and exit code it leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qxtest::Installation;
using qxtest::StoredMsg;

StoredMsg Message(const std::string& from, const std::string& subject,
                  const std::string& text = "Hello\r") {
  return qxtest::InboundMsg(from, subject, text);
}

std::string FilteredLine(int count) {
  return qxtest::SummaryLine("Filtered:  %5li", count);
}

class FilterToss : public ::testing::Test {
 protected:
  // An installation with `areas` echomail areas named AREA1, AREA2, ...
  void setUp(int areas) {
    for (int i = 1; i <= areas; ++i) inst.addArea({.baseName = "AREA" + std::to_string(i)});
    inst.addUser({.nameA = "Joe"});
    inst.addUser({.nameA = "SysOp"});
    inst.write();
  }
  void config(const std::string& text) { inst.writeFile(inst.workDir() + "/QUERNIX.CFG", text); }
  qxtest::BaseContents base(const std::string& stem) {
    return qxtest::ReadBase(inst.hostPath("C:\\RG\\MSGS\\" + stem));
  }
  std::vector<std::string> subjects(const std::string& stem) {
    return qxtest::Subjects(base(stem));
  }

  Installation inst;
};

TEST_F(FilterToss, ScreenMasksTheSubject) {
  setUp(1);
  config("all,in,subject,money,screen\r\n");
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Message("Joe", "Make MONEY now"));
  auto r = inst.run({"toss", "-F"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(subjects("AREA1"), std::vector<std::string>{"Make ***** now"});
  EXPECT_THAT(r.screen, HasSubstr(FilteredLine(1)));
  // Without -F the file is not read and nothing is filtered.
  qxtest::WriteStoredMsg(inst.msgDir(1), 3, Message("Joe", "Make MONEY later"));
  r = inst.run({"toss"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(subjects("AREA1").back(), "Make MONEY later");
}

TEST_F(FilterToss, DropBySenderCountsOnceAndKeepsTheFile) {
  setUp(1);
  config("all,in,from,spammer,drop\r\nall,in,from,big,drop\r\n");
  const std::string dir = inst.msgDir(1);
  qxtest::WriteStoredMsg(dir, 2, Message("Big Spammer", "Offer"));
  qxtest::WriteStoredMsg(dir, 3, Message("Joe", "Hello"));
  auto r = inst.run({"toss", "-F"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(subjects("AREA1"), std::vector<std::string>{"Hello"});
  EXPECT_THAT(r.screen, HasSubstr(FilteredLine(1)));
  EXPECT_TRUE(qxtest::FileExists(qxtest::MsgPath(dir, 2)));
  EXPECT_EQ(qxtest::ReadHighWater(dir), 3u);

  // An area whose only new message is dropped keeps its mark, so the next
  // run meets the message again and drops it again.
  qxtest::WriteStoredMsg(dir, 4, Message("Big Spammer", "Again"));
  for (int run = 0; run < 2; ++run) {
    r = inst.run({"toss", "-F"});
    ASSERT_EQ(r.exitCode, 0) << r.screen;
    EXPECT_THAT(r.screen, HasSubstr(FilteredLine(1)));
    EXPECT_EQ(qxtest::ReadHighWater(dir), 3u);
    EXPECT_EQ(base("AREA1").messages.size(), 1u);
  }
}

TEST_F(FilterToss, RulesSelectBasesAndTheNetmailPass) {
  setUp(3);
  config("3,in,subject,alpha,screen\r\n!3,in,subject,beta,screen\r\n");
  for (int area = 1; area <= 3; ++area) {
    qxtest::WriteStoredMsg(inst.msgDir(area), 2, Message("Joe", "alpha beta"));
  }
  StoredMsg net = Message("Joe", "alpha beta");
  net.to = "SysOp";
  qxtest::WriteStoredMsg(inst.netmailPath(), 2, net);
  auto r = inst.run({"toss", "-F"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(subjects("AREA1"), std::vector<std::string>{"alpha ****"});
  EXPECT_EQ(subjects("AREA2"), std::vector<std::string>{"alpha ****"});
  EXPECT_EQ(subjects("AREA3"), std::vector<std::string>{"***** beta"});
  EXPECT_EQ(subjects("EMAIL"), std::vector<std::string>{"alpha ****"});
  EXPECT_THAT(r.screen, HasSubstr(FilteredLine(4)));
}

TEST_F(FilterToss, NetmailDropByHeaderStaysByTextIsDisposed) {
  setUp(1);
  config("0,in,subject,junk,drop\r\n0,in,message,spam,drop\r\n");
  StoredMsg header = Message("Joe", "junk mail");
  header.to = "SysOp";
  StoredMsg text = Message("Joe", "Hello", "cheap SPAM\r");
  text.to = "SysOp";
  const std::string dir = inst.netmailPath();
  qxtest::WriteStoredMsg(dir, 2, header);
  qxtest::WriteStoredMsg(dir, 3, text);
  auto r = inst.run({"toss", "-F"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_TRUE(qxtest::FileExists(qxtest::MsgPath(dir, 2)));
  EXPECT_FALSE(qxtest::FileExists(qxtest::MsgPath(dir, 3)));
  EXPECT_TRUE(base("EMAIL").messages.empty());
  EXPECT_THAT(r.screen, HasSubstr(FilteredLine(2)));
  // Nothing was delivered, so SysOp (record 1) has no mail waiting.
  EXPECT_EQ(qxtest::ReadFileBytes(inst.usersPath())[512 + 456], 0);
}

TEST_F(FilterToss, ReplaceAndEmptySearchString) {
  setUp(2);
  // The replacement x,y keeps its comma; an empty search string matches
  // every message of area 2, so every one there is dropped.
  config("1,in,subject,a,replace,x,y\r\n2,in,message,,drop\r\n");
  qxtest::WriteStoredMsg(inst.msgDir(1), 2, Message("Joe", "a b"));
  qxtest::WriteStoredMsg(inst.msgDir(2), 2, Message("Joe", "one"));
  qxtest::WriteStoredMsg(inst.msgDir(2), 3, Message("Joe", "two", ""));
  auto r = inst.run({"toss", "-F"});
  ASSERT_EQ(r.exitCode, 0) << r.screen;
  EXPECT_EQ(subjects("AREA1"), std::vector<std::string>{"x,y b"});
  EXPECT_TRUE(base("AREA2").messages.empty());
  EXPECT_THAT(r.screen, HasSubstr(FilteredLine(3)));
}

// Configuration errors end the run with exit code 8 before any area is
// tossed; the runs are independent and go in parallel.
TEST_F(FilterToss, ConfigurationErrorsAreFatal) {
  setUp(2);
  struct Case {
    std::string config;  // "\x7f": no QUERNIX.CFG at all
    std::string message;
    int exitCode;
  };
  const std::string s30(30, 's');
  const std::vector<Case> cases = {
      {"all,in,subject," + s30 + ",drop\r\n", "", 0},
      {"all,in,subject," + s30 + "s,drop\r\n",
       "Error!  String found in QUERNIX.CFG is too long (>32)", 8},
      {"all,in,from,x,drop\r\n\r\nall,in,to,y,drop\r\n",
       "Error!  Unrecognized type \"\" found in QUERNIX.CFG!", 8},
      {"all, in,from,x,drop\r\n", "Error!  Unrecognized type \" in\" found in QUERNIX.CFG!", 8},
      {"3,in,from,x,drop\r\n", "Error!  Invalid base #3 found in QUERNIX.CFG!", 8},
      {"all,in,from,x,replace\r\n", "Error!  Missing replacement string for filter!", 8},
      {"all,in,from,x,replace," + std::string(32, 'r') + "\r\n",
       "Error!  Replacement string found in QUERNIX.CFG is too long (>31)", 8},
      {"all,in,sender,x,drop\r\n", "Error!  Unrecognized method \"sender\" found in QUERNIX.CFG!",
       8},
      {"all,in,from,x,\xDE\xAD\r\n",
       "Error!  Unrecognized action \"\xDE\xAD\" found in QUERNIX.CFG!", 8},
      {"\x7f", "Error!  Unable to read configuration from QUERNIX.CFG", 8},
      // Lines of any length and bytes: a clear error, never an overrun.
      {"all," + std::string(100000, 'T') + ",from,x,drop\r\n",
       "Error!  Unrecognized type \"" + std::string(100000, 'T') + "\" found in QUERNIX.CFG!", 8},
      {std::string("all,in,fr\0om,x,drop\r\n", 21),
       "Error!  Unrecognized method \"fr", 8},
      {"99999999999999999999,in,from,x,drop\n",
       "Error!  Invalid base #2147483647 found in QUERNIX.CFG!", 8},
      {"; comment\nall,in,from,x,drop", "", 0},
      // Exactly the buffer: read whole; one byte more: refused.
      {";" + std::string(131067, 'c') + "\r\n", "", 0},
      {";" + std::string(131068, 'c') + "\r\n", "Error!  QUERNIX.CFG is too large (>131070 bytes)",
       8},
  };
  std::vector<std::unique_ptr<Installation>> insts;
  std::vector<qxtest::RunningProcess> runs;
  for (const Case& c : cases) {
    auto one = std::make_unique<Installation>();
    one->addArea({.baseName = "AREA1"});
    one->addArea({.baseName = "AREA2"});
    one->write();
    qxtest::WriteStoredMsg(one->msgDir(1), 2, Message("Joe", "Hello"));
    if (c.config != "\x7f") one->writeFile(one->workDir() + "/QUERNIX.CFG", c.config);
    runs.push_back(one->start({"toss", "-F", "-L"}));
    insts.push_back(std::move(one));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].message.empty() ? "accepted" : cases[i].message);
    auto r = runs[i].wait();
    EXPECT_EQ(r.exitCode, cases[i].exitCode) << r.screen;
    auto b = qxtest::ReadBase(insts[i]->hostPath("C:\\RG\\MSGS\\AREA1"));
    if (cases[i].exitCode == 8) {
      // The screen wraps a long message at its edge; the log holds it whole.
      EXPECT_THAT(r.screen, HasSubstr(cases[i].message.substr(0, 60)));
      EXPECT_THAT(insts[i]->log(), HasSubstr(cases[i].message + "\r\n"));
      EXPECT_TRUE(b.messages.empty());
    } else {
      EXPECT_THAT(r.screen, Not(HasSubstr("Error!")));
      EXPECT_EQ(b.messages.size(), 1u);
    }
  }
}

}  // namespace
