/*
 * Builds JAM message bases in memory as the contents of their .JHR, .JDT and .JDX files, and
 * decodes such contents back into messages. BuildJamBase() and DecodeJamContents() use the same
 * offsets and the same name checksum, so a layout change must be made in both. Decoding finds
 * messages through the index alone, and it notes the first fault while still collecting what it
 * can. WriteJamBase() and ReadJamFiles() move the three strings to and from disk under a common
 * stem.
 */
#include "support/jam_fixture.h"


#include "support/store_fixture.h"

namespace qxtest {

namespace {

void PutLe16(std::string* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<char>(v & 0xFF);
  (*b)[at + 1] = static_cast<char>(v >> 8);
}
// Does no range check; callers make sure that both bytes exist.
uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

std::string Lower(std::string s) {
  // Changes ASCII letters only, whatever the locale, so other bytes enter the checksum as they
  // are.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

void PutLe32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A reflected CRC-32 without the usual final inversion, so empty text gives 0xFFFFFFFF. Text is
// lowercased first: "Sysop" and "SYSOP" give the same value.
uint32_t JamUserCrc(const std::string& text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : Lower(text)) {
    crc ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

std::string JamMsg::subfield(uint16_t loId) const {
  // With repeated ids the first one wins; a missing subfield looks the same as an empty one.
  for (const auto& [id, data] : subfields)
    if (id == loId) return data;
  return "";
}

JamFiles BuildJamBase(const std::vector<JamMsg>& messages, JamBaseFields base) {
  JamFiles f;
  f.jhr.assign(1024, '\0');
  if (base.signature) {
    // The explicit length keeps the closing NUL, which a plain literal would lose.
    f.jhr.replace(0, 4, std::string("JAM\0", 4));
  } else {
    f.jhr.replace(0, 4, "XAM!");
  }
  PutLe32(&f.jhr, 4, base.dateCreated);
  PutLe32(&f.jhr, 8, base.modCounter);
  // kCountMessages asks for the real count, messages left out of the index included; other values
  // are stored as given, even if they do not match.
  PutLe32(&f.jhr, 12, base.activeMsgs == kCountMessages ? static_cast<uint32_t>(messages.size())
                                                        : base.activeMsgs);
  PutLe32(&f.jhr, 16, base.passwordCrc);
  PutLe32(&f.jhr, 20, base.baseMsgNum);
  for (const JamMsg& m : messages) {
    // Subfields are put together first because the header in front of them holds their total
    // length.
    std::string sub;
    for (const auto& [id, data] : m.subfields) {
      std::string h(8, '\0');
      PutLe16(&h, 0, id);
      PutLe32(&h, 4, static_cast<uint32_t>(data.size()));
      sub += h + data;
    }
    std::string h(76, '\0');
    h.replace(0, 4, std::string("JAM\0", 4));
    PutLe16(&h, 4, 1);
    PutLe32(&h, 8, static_cast<uint32_t>(sub.size()));
    PutLe32(&h, 12, m.timesRead);
    PutLe32(&h, 16, m.msgIdCrc);
    PutLe32(&h, 20, m.replyCrc);
    PutLe32(&h, 36, m.dateWritten);
    PutLe32(&h, 44, m.dateProcessed);
    PutLe32(&h, 48, m.number);
    PutLe32(&h, 52, m.attribute);
    // Taken before the text is appended: texts of 10 and 5 bytes get offsets 0 and 10.
    PutLe32(&h, 60, static_cast<uint32_t>(f.jdt.size()));
    PutLe32(&h, 64, static_cast<uint32_t>(m.text.size()));
    PutLe32(&h, 72, m.cost);
    // The first header lies at 1024; if it carries 20 bytes of subfields, the next one is at 1024
    // + 76 + 20 = 1120.
    const uint32_t at = static_cast<uint32_t>(f.jhr.size());
    f.jhr += h + sub;
    f.jdt += m.text;
    // A message that is not indexed still takes up space in the .JHR and .JDT, but decoding will
    // not find it.
    if (m.indexed) {
      std::string r(8, '\0');
      PutLe32(&r, 0, JamUserCrc(m.subfield(3)));
      PutLe32(&r, 4, at);
      f.jdx += r;
    }
  }
  return f;
}

void WriteJamBase(const std::string& stem, const JamFiles& files) {
  WriteFileBytes(stem + ".JHR", files.jhr);
  WriteFileBytes(stem + ".JDT", files.jdt);
  WriteFileBytes(stem + ".JDX", files.jdx);
}

JamFiles ReadJamFiles(const std::string& stem) {
  return JamFiles{ReadFileBytes(stem + ".JHR"), ReadFileBytes(stem + ".JDT"),
                  ReadFileBytes(stem + ".JDX")};
}

JamContents DecodeJamContents(const JamFiles& f) {
  JamContents c;
  c.files = f;
  if (f.jhr.size() < 1024) {
    c.fault = "base header shorter than 1024 bytes";
    return c;
  }
  c.base.signature = f.jhr.compare(0, 4, std::string("JAM\0", 4)) == 0;
  // Decoding goes on after this fault; later ones are recorded only while fault is empty, so the
  // first stays.
  if (!c.base.signature) c.fault = "base header without signature";
  c.base.dateCreated = Le32(f.jhr, 4);
  c.base.modCounter = Le32(f.jhr, 8);
  c.base.activeMsgs = Le32(f.jhr, 12);
  c.base.passwordCrc = Le32(f.jhr, 16);
  c.base.baseMsgNum = Le32(f.jhr, 20);
  if (f.jdx.size() % 8 != 0 && c.fault.empty()) c.fault = "index length";
  // Incomplete bytes at the end of the index are not decoded.
  for (size_t k = 0; k + 8 <= f.jdx.size(); k += 8) {
    const uint32_t crc = Le32(f.jdx, k);
    const uint32_t at = Le32(f.jdx, k + 4);
    // Both halves must be tested: a message without subfield 3 also has the checksum 0xFFFFFFFF,
    // but with a real offset.
    if (crc == 0xFFFFFFFFu && at == 0xFFFFFFFFu) {
      c.emptyRecords.push_back(static_cast<int64_t>(k / 8));
      continue;
    }
    const std::string where = "index record " + std::to_string(k / 8) + ": ";
    // The fixed 76 bytes must lie behind the base header and inside the file before any of them is
    // read.
    if (at < 1024 || static_cast<size_t>(at) + 76 > f.jhr.size()) {
      if (c.fault.empty()) c.fault = where + "header outside the .JHR";
      continue;
    }
    if (f.jhr.compare(at, 4, std::string("JAM\0", 4)) != 0) {
      if (c.fault.empty()) c.fault = where + "header without signature";
      continue;
    }
    const uint32_t subLen = Le32(f.jhr, at + 8);
    if (static_cast<size_t>(at) + 76 + subLen > f.jhr.size()) {
      if (c.fault.empty()) c.fault = where + "subfields past the end";
      continue;
    }
    JamMsg m;
    m.hdrOffset = at;
    m.indexPosition = static_cast<int64_t>(k / 8);
    m.timesRead = Le32(f.jhr, at + 12);
    m.msgIdCrc = Le32(f.jhr, at + 16);
    m.replyCrc = Le32(f.jhr, at + 20);
    m.dateWritten = Le32(f.jhr, at + 36);
    m.dateProcessed = Le32(f.jhr, at + 44);
    m.number = Le32(f.jhr, at + 48);
    m.attribute = Le32(f.jhr, at + 52);
    m.cost = Le32(f.jhr, at + 72);
    size_t p = at + 76;
    const size_t end = p + subLen;
    // Each subfield needs its 8-byte head; a shorter rest ends the loop and is caught below.
    while (p + 8 <= end) {
      const uint16_t id = Le16(f.jhr, p);
      const uint32_t len = Le32(f.jhr, p + 4);
      if (p + 8 + len > end) {
        if (c.fault.empty()) c.fault = where + "subfield past SubfieldLen";
        break;
      }
      m.subfields.emplace_back(id, f.jhr.substr(p + 8, len));
      p += 8 + len;
    }
    // With a total of 21 and one subfield of 8 + 10 bytes, 3 bytes are left over and reported.
    if (p != end && c.fault.empty()) c.fault = where + "subfields do not fill SubfieldLen";
    const uint32_t txtOffset = Le32(f.jhr, at + 60);
    const uint32_t txtLen = Le32(f.jhr, at + 64);
    // The sum is made in 64 bits so that large values cannot wrap past the check. The message is
    // kept without its text.
    if (static_cast<uint64_t>(txtOffset) + txtLen > f.jdt.size()) {
      if (c.fault.empty()) c.fault = where + "text past the .JDT";
    } else {
      m.text = f.jdt.substr(txtOffset, txtLen);
    }
    // This has to wait until the subfields are decoded, as the checksum is made from subfield 3.
    if (crc != JamUserCrc(m.subfield(3)) && c.fault.empty()) c.fault = where + "UserCRC";
    c.messages.push_back(m);
  }
  return c;
}

JamContents ReadJamContents(const std::string& stem) { return DecodeJamContents(ReadJamFiles(stem)); }

}  // namespace qxtest
