// The stop sweep's checker itself: a settled installation checks clean, and
// each kind of damage the sweep is there to find is counted under its name.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/renegade_base.h"
#include "support/store_fixture.h"
#include "support/sweep.h"

namespace {

using qxtest::SweepCounts;
using qxtest::SweepWorld;

std::string Slurp(const std::string& p) { return qxtest::ReadFileBytes(p); }
void Put(const std::string& p, const std::string& b) { qxtest::WriteFileBytes(p, b); }

// The record of the base whose subject is the tag.
size_t RecordOf(const std::string& stem, const std::string& tag) {
  // Finds the first record with that subject. When there is none, the failure is recorded but the
  // caller still goes on, with record 0.
  const qxtest::BaseContents b = qxtest::ReadBase(stem);
  for (size_t i = 0; i < b.messages.size(); ++i) {
    if (qxtest::Name(b.messages[i].header.subject) == tag) return i;
  }
  ADD_FAILURE() << tag << " not in " << stem;
  return 0;
}

// Rewrites record `i` of the base through a change to its decoded header.
void ChangeHeader(const std::string& stem, size_t i,
                  const std::function<void(qx::RenegadeHeader&)>& change) {
  // Patches one record in place: decode at i times the header size, change, encode, write the file
  // back. `i` must be the index of a whole record in the file. The .DAT and .IDX are not touched,
  // so a change here can put the header at odds with them, which is what several damages want.
  std::string hdr = Slurp(stem + ".HDR");
  qx::RenegadeHeader h;
  h.decode(reinterpret_cast<const uint8_t*>(hdr.data()) + i * qx::rg::kHeaderSize);
  change(h);
  uint8_t raw[qx::rg::kHeaderSize];
  h.encode(raw);
  hdr.replace(i * qx::rg::kHeaderSize, sizeof raw, reinterpret_cast<char*>(raw), sizeof raw);
  Put(stem + ".HDR", hdr);
}

// The number of the export of a post in its directory.
uint32_t ExportOf(const SweepWorld& w, int area, const std::string& tag) {
  // Matches by subject, since the export's number is chosen by the run; 0 means that none was
  // found.
  for (uint32_t n : qxtest::MsgNumbers(w.dir(area))) {
    if (qxtest::ReadStoredMsg(qxtest::MsgPath(w.dir(area), n)).subject == tag) return n;
  }
  ADD_FAILURE() << tag << " not exported";
  return 0;
}

// One row of the damage table: `count` is a pointer to the SweepCounts member that must rise once
// `apply` has altered a settled world.
struct Damage {
  const char* name;
  int SweepCounts::*count;
  std::function<void(SweepWorld&)> apply;
};

TEST(SweepChecker, SettledWorldIsCleanAndEveryDamageIsCounted) {
  // In the tags used here the digit before the dash is the area, so E1-1 lies in area 1 and Q0-1
  // in area 0.
  const std::vector<Damage> damages = {
      {"a record pointing at another's text", &SweepCounts::overwritten,
       [](SweepWorld& w) {
         const std::string s = w.stem(1);
         qx::RenegadeHeader other;
         // This change alters nothing; it only copies E1-1's header out.
         ChangeHeader(s, RecordOf(s, "E1-1"), [&](qx::RenegadeHeader& h) { other = h; });
         ChangeHeader(s, RecordOf(s, "E1-2"), [&](qx::RenegadeHeader& h) {
           // The subject stays E1-2 while the text found is E1-1's, whose body line names the
           // wrong tag.
           h.textPointer = other.textPointer;
           h.textLength = other.textLength;
         });
       }},
      {"a record nobody wrote", &SweepCounts::overwritten,
       [](SweepWorld& w) {
         ChangeHeader(w.stem(2), 0, [](qx::RenegadeHeader& h) { qxtest::SetField(h.subject, "junk"); });
       }},
      {"a partial header record", &SweepCounts::malformed,
       [](SweepWorld& w) { Put(w.stem(1) + ".HDR", Slurp(w.stem(1) + ".HDR") + std::string(100, 'Z')); }},
      {"a text beyond the text file", &SweepCounts::malformed,
       [](SweepWorld& w) {
         // The headers stay as they were, so the text that ends the file now reaches five bytes
         // past it.
         const std::string dat = Slurp(w.stem(2) + ".DAT");
         Put(w.stem(2) + ".DAT", dat.substr(0, dat.size() - 5));
       }},
      {"an index longer than the headers", &SweepCounts::malformed,
       [](SweepWorld& w) { Put(w.stem(1) + ".IDX", Slurp(w.stem(1) + ".IDX") + std::string(104, '\0')); }},
      {"index records out of step", &SweepCounts::malformed,
       [](SweepWorld& w) {
         std::string idx = Slurp(w.stem(1) + ".IDX");
         // Swapping two whole 104-byte entries keeps the index length right, so only comparing
         // entries with their records can show it.
         const size_t a = RecordOf(w.stem(1), "E1-1") * 104, b = RecordOf(w.stem(1), "E1-3") * 104;
         const std::string ra = idx.substr(a, 104);
         idx.replace(a, 104, idx.substr(b, 104));
         idx.replace(b, 104, ra);
         Put(w.stem(1) + ".IDX", idx);
       }},
      {"an export of its header only", &SweepCounts::halfExports,
       [](SweepWorld& w) {
         const std::string p = qxtest::MsgPath(w.dir(1), ExportOf(w, 1, "P1-1"));
         // 95 bytes end inside the stored message's fixed header, unlike the next case, which
         // keeps the header and loses the end of the text.
         Put(p, Slurp(p).substr(0, 95));
       }},
      {"an export with its text cut", &SweepCounts::halfExports,
       [](SweepWorld& w) {
         const std::string p = qxtest::MsgPath(w.dir(0), ExportOf(w, 0, "Q0-1"));
         const std::string b = Slurp(p);
         Put(p, b.substr(0, b.size() - 8));
       }},
      {"a message twice in its base", &SweepCounts::duplicates,
       [](SweepWorld& w) {
         const std::string hdr = Slurp(w.stem(2) + ".HDR");
         // A whole 326-byte record is appended, so the file length stays valid and only the
         // repeated subject gives it away.
         Put(w.stem(2) + ".HDR", hdr + hdr.substr(RecordOf(w.stem(2), "E2-1") * 326, 326));
       }},
      {"a post exported twice", &SweepCounts::duplicates,
       [](SweepWorld& w) {
         const std::string b = Slurp(qxtest::MsgPath(w.dir(2), ExportOf(w, 2, "P2-1")));
         // 300 must be a number not yet used in the directory, or another message would be
         // replaced.
         Put(qxtest::MsgPath(w.dir(2), 300), b);
       }},
      {"a post never exported", &SweepCounts::lost,
       [](SweepWorld& w) { std::filesystem::remove(qxtest::MsgPath(w.dir(1), ExportOf(w, 1, "P1-2"))); }},
      {"an imported message gone", &SweepCounts::lost,
       [](SweepWorld& w) {
         const std::string s = w.stem(0);
         // With N0-2 renamed to N0-1, no record carries N0-2 any more. N0-1 then appears twice,
         // but only the lost count is asserted.
         ChangeHeader(s, RecordOf(s, "N0-2"), [](qx::RenegadeHeader& h) { qxtest::SetField(h.subject, "N0-1"); });
       }},
      {"a reply count above the replies", &SweepCounts::replyCounts,
       [](SweepWorld& w) {
         ChangeHeader(w.stem(1), RecordOf(w.stem(1), "O1-1"), [](qx::RenegadeHeader& h) { ++h.replyCount; });
       }},
      {"mail waiting counted twice", &SweepCounts::mailWaiting,
       [](SweepWorld& w) {
         std::string users = Slurp(w.inst.usersPath());
         // Sets the byte at offset 968 to 4, twice the two netmails the world holds for Joe
         // Reader.
         users[512 + 456] = 4;
         Put(w.inst.usersPath(), users);
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // A fresh world for each row keeps one damage from being counted under the next.
    SweepWorld w;
    ASSERT_EQ(qxtest::RunInChild(w.inst, {"toss", "scan"}).exitCode, 0);
    const SweepCounts before = qxtest::CheckWorld(w);
    // The counts must start at zero, or the check after the damage would prove nothing. A failed
    // ASSERT ends the whole test, leaving the later rows untried.
    ASSERT_TRUE(before.clean()) << before.summary();
    d.apply(w);
    const SweepCounts after = qxtest::CheckWorld(w);
    // At least one, not exactly one, because a single damage can be counted several times and may
    // raise other counters too.
    EXPECT_GE(after.*d.count, 1) << after.summary();
  }
}

// The runs in a child: a hard stop ends the child at the operation and
// leaves the lock file; a break ends the run with exit code 10.
TEST(SweepChecker, ChildRunsStopWhereTheyAreTold) {
  {
    SweepWorld w;
    const qxtest::ChildRun r =
        qxtest::RunInChild(w.inst, {"toss"}, {qxtest::FaultEnv::kHardStop, 0});
    EXPECT_EQ(r.exitCode, qxtest::kHardStopStatus);
    EXPECT_TRUE(r.reached);
    // Operation 0 is the creation of the lock file: not done.
    EXPECT_FALSE(w.inst.exists(w.inst.lockPath()));
    // Reuses the world, which holds no lock file after the first stop. Only the stopped run's exit
    // code is checked here, not the counts.
    const qxtest::PointResult p = qxtest::SweepPoint(w, {"toss"}, {qxtest::FaultEnv::kHardStop, 3});
    EXPECT_EQ(p.first.exitCode, qxtest::kHardStopStatus);
  }
  {
    SweepWorld w;
    // The third value sets countEvery, so operation 0 is the first of any kind, not the first
    // changing one.
    const qxtest::ChildRun r =
        qxtest::RunInChild(w.inst, {"toss"}, {qxtest::FaultEnv::kBreak, 0, true});
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_TRUE(r.reached);
    EXPECT_FALSE(w.inst.exists(w.inst.lockPath()));  // removed on the way out
  }
}

}  // namespace
