#include "toss/netmail_import.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/names.h"
#include "toss/filters.h"
#include "toss/jam_toss.h"
#include "toss/toss_steps.h"

namespace qx {

namespace {

constexpr size_t kUserNameA = 0;
constexpr size_t kUserNameB = 37;
constexpr size_t kUserNameField = 37;

// A length-prefixed name field equals the NUL-terminated name, ignoring the
// case of ASCII letters.
bool sameName(const uint8_t* field, const char* name, size_t nameLength) {
  return EqualIgnoringAsciiCase(reinterpret_cast<const char*>(field + 1),
                                PrefixedLength(field, kUserNameField), name, nameLength);
}

}  // namespace

int addressedHere(const FidoAddress* akas, bool fromAkas, const KludgeValues& kludges,
                  StoredMessageHeader* header) {
  if (!fromAkas) {
    for (int i = 0; i < kAkaCount; ++i) {
      const FidoAddress& a = akas[i];
      if (a.zone != 0 && a.zone == header->origZone && a.net == header->origNet &&
          a.node == header->origNode && a.point == header->origPoint) {
        return -1;
      }
    }
  }
  for (int i = 0; i < kAkaCount; ++i) {
    const FidoAddress& a = akas[i];
    // An entry of zone 0 is empty: it is no address of the system, so a
    // message for 0:0/0 (a placeholder file, a header without addresses)
    // is not taken for this system's mail.
    if (a.zone == 0) continue;
    if ((header->destZone == a.zone || kludges.zoneDoubtful) && header->destNet == a.net &&
        header->destNode == a.node &&
        (header->destPoint == a.point || kludges.destPointDoubtful)) {
      if (kludges.zoneDoubtful) {
        header->destZone = a.zone;
        header->origZone = a.zone;
      }
      if (kludges.destPointDoubtful) header->destPoint = a.point;
      return i;
    }
  }
  return -1;
}

namespace {

int64_t recordCount(const RunContext& ctx, File* users) {
  const size_t recordSize = ctx.system.usersRecordSize;
  const int64_t length = users->Size();
  return (recordSize == 0 || length < 0) ? 0 : length / static_cast<int64_t>(recordSize);
}

}  // namespace

Addressee findAddressee(RunContext& ctx, File* users, const char* toName, uint8_t* scratch,
                        size_t scratchSize) {
  Addressee result;
  const size_t recordSize = ctx.system.usersRecordSize;
  const int64_t count = recordCount(ctx, users);
  const bool hasNames = recordSize >= kUserNameB + kUserNameField;
  size_t nameLength = 0;
  while (nameLength < msg::kNameWidth && toName[nameLength] != '\0') ++nameLength;

  if (ctx.options.skipUser) {
    if (static_cast<int64_t>(ctx.options.skipUserNumber) >= count) {
      ctx.reporter->report("Invalid user # specified for parameter '-U'.", kReportWarning, 0);
      ctx.options.skipUser = false;
    } else if (hasNames) {
      uint8_t names[kUserNameB + kUserNameField];
      const int64_t at = static_cast<int64_t>(ctx.options.skipUserNumber) *
                         static_cast<int64_t>(recordSize);
      if (users->ReadExactAt(at, names, sizeof names) &&
          (sameName(names + kUserNameA, toName, nameLength) ||
           sameName(names + kUserNameB, toName, nameLength))) {
        result.excluded = true;
        return result;
      }
    }
  }

  // The search reads whole records in chunks rather than one at a time.
  if (hasNames && count > 0 && scratchSize >= recordSize) {
    const int64_t perChunk = static_cast<int64_t>(scratchSize / recordSize);
    bool found = false;
    for (int64_t first = 0; first < count && !found; first += perChunk) {
      const int64_t n = count - first < perChunk ? count - first : perChunk;
      if (!users->ReadExactAt(first * static_cast<int64_t>(recordSize), scratch,
                     static_cast<size_t>(n) * recordSize)) {
        break;
      }
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* record = scratch + static_cast<size_t>(i) * recordSize;
        if (sameName(record + kUserNameA, toName, nameLength) ||
            sameName(record + kUserNameB, toName, nameLength)) {
          result.user = static_cast<uint32_t>(first + i);
          found = true;
          break;
        }
      }
    }
  }

  return result;
}

bool raiseMailWaiting(RunContext& ctx, File* users, uint32_t user) {
  // Only inside an existing record, and it stays at 255 rather than
  // wrapping to 0.
  const size_t recordSize = ctx.system.usersRecordSize;
  const size_t offset = ctx.system.mailWaitingOffset;
  if (static_cast<int64_t>(user) >= recordCount(ctx, users) || offset >= recordSize) return true;
  const int64_t at = static_cast<int64_t>(user) * static_cast<int64_t>(recordSize) +
                     static_cast<int64_t>(offset);
  uint8_t waiting = 0;
  if (!users->ReadExactAt(at, &waiting, 1)) return false;
  if (waiting == 255) return true;
  ++waiting;
  return users->WriteAt(at, &waiting, 1);
}

namespace {

void warnAbout(RunContext& ctx, const char* what, const std::string& path) {
  char text[300];
  std::snprintf(text, sizeof text, "Warning: Unable to %s \"%.200s\".", what, path.c_str());
  ctx.reporter->report(text, kReportWarning, 0);
}

// Marks a kept netmail file Received in its header.  A file that has gone
// meanwhile is not made again.
void markReceived(RunContext& ctx, const std::string& path) {
  if (!ctx.env->FileExists(path)) return;
  File file;
  if (!ctx.env->Open(path, OpenMode::kUpdate | kNoFollow, Share::kDenyNone, &file)) {
    if (!ctx.env->IsSymbolicLink(path)) ctx.reporter->openOrDieFailed(path);
    warnAbout(ctx, "mark as received", path);
    return;
  }
  const bool marked = MarkStoredMessageReceived(&file);
  file.Close();
  if (!marked) warnAbout(ctx, "mark as received", path);
}

// Deletes, or with -K marks Received, the files of the netmail numbers
// given.  It runs after the base has been written, so that a run that ends
// early leaves the files in place rather than losing their messages.
void dispose(RunContext& ctx, const std::vector<uint32_t>& numbers) {
  std::string& path = ctx.buffers.pathBuffer;
  for (const uint32_t number : numbers) {
    MessageFileName(ctx.area.msgDir, number, &path);
    if (ctx.options.keepNetmail) {
      markReceived(ctx, path);
    } else if (!ctx.env->DeleteFile(path) && ctx.env->FileExists(path)) {
      warnAbout(ctx, "delete", path);
    }
  }
}

// Raises the mail-waiting byte of each user a message was delivered to, once
// the base holds the messages: a run that ends before never counts mail
// that is not there, and the retry does not count it twice.
void tellAddressees(RunContext& ctx, const std::vector<uint32_t>& users) {
  if (users.empty()) return;
  File file;
  bool ok = ctx.env->Open(ctx.system.usersPath, OpenMode::kUpdate, Share::kDenyNone, &file);
  if (ok) {
    for (const uint32_t user : users) ok = raiseMailWaiting(ctx, &file, user) && ok;
  }
  if (!ok) warnAbout(ctx, "raise the mail waiting in", ctx.system.usersPath);
}

}  // namespace

int32_t tossNetmail(RunContext& ctx) {
  int32_t imported = 0;
  bool walkedAll = true;
  bool breakSeen = false;
  RenegadeAppender base;
  std::vector<uint32_t> done;
  // The users told of new mail, once the base holds it.
  std::vector<uint32_t> delivered;
  const bool jam = ctx.options.jamBases;
  if (!ctx.netmailPassEmpty) {
    ctx.messageClock = ctx.env->NowUtc() + ctx.env->StandardOffsetSeconds();
    // JAM bases take no netmail: the messages are read as far as their
    // control lines (a version line is still noticed) and left in place.
    if (jam) {
      visitJamNetmailBase(ctx);
    } else {
      base.open(ctx, "EMAIL", false, 0);
    }

    std::string& path = ctx.buffers.pathBuffer;
    File file;
    File users;
    StoredMessageHeader header;
    KludgeValues kludges;
    AnnouncingSink sink(ctx);
    const KludgeMode mode{false, true};
    // Netmail keeps no control line in the base, whatever the options say.
    const EncodeRules rules{ctx.area.options, true};
    RenegadeHeader out;

    const size_t total = ctx.netmailNumbers.size();
    done.reserve(total);
    delivered.reserve(total);
    for (size_t k = 0; k < total; ++k) {
      if (ctx.env->BreakPending()) {
        walkedAll = false;
        breakSeen = true;
        break;
      }
      // Each number once: "2.MSG" and "2.msg" (or "02.MSG") list the same
      // number, and the file it names is read only once.
      if (k > 0 && ctx.netmailNumbers[k] == ctx.netmailNumbers[k - 1]) continue;
      MessageFileName(ctx.area.msgDir, ctx.netmailNumbers[k], &path);
      // A listed name that gives no file of its number (README.MSG gives 0,
      // 70000.MSG does not fit the 16-bit number) or a file that has gone
      // since the listing is passed over; it is not the run's to end.
      if (!ctx.env->FileExists(path)) continue;
      if (!openStoredMessage(ctx, path, &file, &header)) continue;
      if (ctx.options.filterIncoming && applyHeaderFilters(areaFilters(ctx), &header)) {
        file.Close();
        continue;
      }
      if ((header.attribute & msg::kReceived) && !ctx.options.importReceived) {
        file.Close();
        continue;
      }
      bool readCut = false;
      size_t length = readStoredText(ctx, &file, &readCut);
      const uint8_t* text = ctx.buffers.textBuffer.data();
      readKludges(text, length, mode, &header, &kludges, &sink);
      checkZonesAndPoints(&header, &kludges, ctx.options.noZoneAssumption);
      if (jam) continue;
      if (addressedHere(ctx.system.akaTable, ctx.options.importFromAkas, kludges, &header) < 0) {
        continue;
      }
      // A full base takes no more netmail: the file stays as it is, neither
      // deleted nor marked, and the addressee is not told of it.
      if (base.full()) {
        base.warnFull(ctx);
        continue;
      }

      // USERS.DAT is opened as it is: a missing file ends the run and is
      // never created here.
      if (!ctx.env->Open(ctx.system.usersPath, OpenMode::kUpdate, Share::kDenyNone, &users)) {
        ctx.reporter->openOrDieFailed(ctx.system.usersPath);
      }
      const Addressee to = findAddressee(ctx, &users, header.toUserName,
                                         ctx.buffers.outputBuffer.data(),
                                         ctx.buffers.outputBuffer.size());
      if (to.excluded) {
        users.Close();
        continue;
      }

      // A message that a text rule drops is disposed of but never
      // delivered, so the user is not told of mail that is not there.
      if (ctx.options.filterIncoming &&
          applyTextFilters(areaFilters(ctx), ctx.buffers.textBuffer.data(), &length,
                           ctx.buffers.outputBuffer.data(), ctx.buffers.outputBuffer.size())) {
        users.Close();
        done.push_back(ctx.netmailNumbers[k]);
        continue;
      }
      users.Close();
      cleanMessage(ctx, &header, &length);

      fillImportedHeader(ctx, header, &out);
      out.toUserNumber = static_cast<uint16_t>(to.user);
      out.fileAttached = (header.attribute & msg::kFileAttached) ? 2 : 0;
      out.netAttributes = static_cast<uint16_t>(
          header.attribute & (msg::kPrivate | msg::kCrash | msg::kFileAttached));
      if (!base.append(ctx, &out, length, rules, nullptr, ctx.netmailNumbers[k])) {
        // The batch written to make room for it found the base filled by
        // the BBS meanwhile.
        base.warnFull(ctx);
        continue;
      }
      if (readCut || base.textCut()) warnTextCut(ctx, path);

      showImporting(ctx, ctx.netmailNumbers[k]);
      ++imported;
      done.push_back(ctx.netmailNumbers[k]);
      delivered.push_back(to.user);
    }
  }

  base.finish(ctx);
  // Messages held when the BBS filled the base are not in it: their files
  // stay as they are and their addressees are not told.  They are the last
  // ones delivered.
  const std::vector<uint32_t>& lost = base.notWritten();
  if (!lost.empty()) {
    imported -= static_cast<int32_t>(lost.size());
    delivered.resize(delivered.size() - lost.size());
    std::erase_if(done, [&](uint32_t n) { return std::binary_search(lost.begin(), lost.end(), n); });
    base.warnFull(ctx);
  }
  ctx.counters.netmailIn += imported;
  ctx.netmailPassDone = true;
  if (ctx.options.netmailMode == kNetmailOnlyPass) {
    ctx.currentAreaNumber = ctx.areaCount;
    if (walkedAll) ctx.options.doToss = false;
  }
  tellAddressees(ctx, delivered);
  dispose(ctx, done);
  if (imported > 0) {
    char line[80];
    if (ctx.options.logLevel == 2) {
      std::snprintf(line, sizeof line, "Area: %-8s -=- Imported %4i\n", "NETMAIL",
                    static_cast<int>(imported));
      ctx.reporter->logText(line);
    }
    std::snprintf(line, sizeof line, "Area: '%s' - Imported: %8ld", "NETMAIL",
                  static_cast<long>(imported));
    ctx.reporter->showStatus(line, 6, 15);
  }
  if (ctx.options.deleteHighWater) DeleteHighWaterMark(ctx.env, ctx.area.msgDir);
  if (breakSeen) ctx.reporter->checkBreak();
  return 0;
}

}  // namespace qx
