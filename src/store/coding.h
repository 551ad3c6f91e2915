// Fixed-width little-endian encoding and decoding, the bounded string fields
// of the BBS's record formats, and the field coders that read and write a
// whole record from one list of its fields.  Every record in Quernix is read
// and written field by field through these helpers at the field's byte
// offset; no packed structure is ever cast over a buffer.

#ifndef QUERNIX_STORE_CODING_H_
#define QUERNIX_STORE_CODING_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qx {

inline uint16_t DecodeFixed16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t DecodeFixed32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline int16_t DecodeSigned16(const uint8_t* p) {
  return static_cast<int16_t>(DecodeFixed16(p));
}
inline void EncodeFixed16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void EncodeFixed32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A length-prefixed string field of `field_size` bytes (length byte plus at
// most field_size - 1 characters).  A length byte above the field's maximum
// reads only the field.
inline std::string DecodePrefixed(const uint8_t* field, size_t field_size) {
  size_t len = field[0];
  if (len > field_size - 1) len = field_size - 1;
  return std::string(reinterpret_cast<const char*>(field + 1), len);
}
// Length of a length-prefixed field as the reader sees it (bounded).
inline size_t PrefixedLength(const uint8_t* field, size_t field_size) {
  size_t len = field[0];
  return len > field_size - 1 ? field_size - 1 : len;
}
// A length-prefixed field read as the BBS's own C strings are: bounded by the
// field, and ended early by a NUL inside it.
inline std::string DecodePrefixedToNul(const uint8_t* field, size_t field_size) {
  const size_t len = PrefixedLength(field, field_size);
  size_t n = 0;
  while (n < len && field[1 + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field + 1), n);
}
// Writes a length-prefixed field: the text is cut to the field's maximum and
// the bytes behind it are zeroed.
inline void EncodePrefixed(uint8_t* field, size_t field_size, const char* text,
                           size_t len) {
  if (len > field_size - 1) len = field_size - 1;
  std::memset(field, 0, field_size);
  field[0] = static_cast<uint8_t>(len);
  if (len) std::memcpy(field + 1, text, len);
}
inline void EncodePrefixed(uint8_t* field, size_t field_size, const std::string& s) {
  EncodePrefixed(field, field_size, s.data(), s.size());
}

// A NUL-terminated string in a fixed-width field that may fill the field
// without a NUL.  Returns the text up to the NUL or the field's end.
inline size_t BoundedLength(const uint8_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return n;
}
inline size_t BoundedLength(const char* field, size_t width) {
  return BoundedLength(reinterpret_cast<const uint8_t*>(field), width);
}
inline std::string DecodeBounded(const uint8_t* field, size_t width) {
  return std::string(reinterpret_cast<const char*>(field), BoundedLength(field, width));
}
// Writes a NUL-terminated field: the text is cut to the width (a text that
// fills the field has no NUL) and the rest is zeroed.
inline void EncodeBounded(uint8_t* field, size_t width, const char* text, size_t len) {
  if (len > width) len = width;
  std::memset(field, 0, width);
  if (len) std::memcpy(field, text, len);
}
inline void EncodeBounded(uint8_t* field, size_t width, const std::string& s) {
  EncodeBounded(field, width, s.data(), s.size());
}

// True when the block [start, start + length) lies inside a file of
// `fileLength` bytes.  Computed without overflow for any stored offset and
// length; a negative file length (unknown) holds no block.
inline bool BlockInside(uint64_t start, uint64_t length, int64_t fileLength) {
  if (fileLength < 0) return false;
  const uint64_t size = static_cast<uint64_t>(fileLength);
  return start <= size && length <= size - start;
}

// The two coders of a record.  A record type names its fields once, in a
// template that calls the coder for each field with its offset:
//
//   template <class Coder, class Record> static void Fields(const Coder& c, Record& r) {
//     c.u8(kStatus, r.status);
//     c.u32(kDate, r.date);
//     c.bytes(kSubject, r.subject);   // uint8_t subject[41]: kept as stored
//     c.text(kName, r.name);          // char name[37]: a 36-byte NUL-bounded field
//     c.cstring(kTo, r.to);           // the same, written with a NUL inside
//   }
//
// and decodes with Fields(FieldDecoder(raw), *this), encodes with
// Fields(FieldEncoder(raw), *this).  So the offsets of a record stand in one
// place for both directions.
class FieldDecoder {
 public:
  explicit FieldDecoder(const uint8_t* raw) : raw_(raw) {}
  void u8(size_t offset, uint8_t& v) const { v = raw_[offset]; }
  void u16(size_t offset, uint16_t& v) const { v = DecodeFixed16(raw_ + offset); }
  void u32(size_t offset, uint32_t& v) const { v = DecodeFixed32(raw_ + offset); }
  // A field of N bytes kept exactly as stored.
  template <size_t N>
  void bytes(size_t offset, uint8_t (&field)[N]) const {
    std::memcpy(field, raw_ + offset, N);
  }
  // A NUL-terminated field of N - 1 bytes (it may fill the field without a
  // NUL) into an array of N, always terminated.
  template <size_t N>
  void text(size_t offset, char (&out)[N]) const {
    const size_t n = BoundedLength(raw_ + offset, N - 1);
    std::memcpy(out, raw_ + offset, n);
    out[n] = '\0';
  }
  // A field that the encoder writes with its NUL always inside (cstring
  // below); read like text, since other programs fill it without one.
  template <size_t N>
  void cstring(size_t offset, char (&out)[N]) const {
    text(offset, out);
  }

 private:
  const uint8_t* raw_;
};

class FieldEncoder {
 public:
  explicit FieldEncoder(uint8_t* raw) : raw_(raw) {}
  void u8(size_t offset, uint8_t v) const { raw_[offset] = v; }
  void u16(size_t offset, uint16_t v) const { EncodeFixed16(raw_ + offset, v); }
  void u32(size_t offset, uint32_t v) const { EncodeFixed32(raw_ + offset, v); }
  template <size_t N>
  void bytes(size_t offset, const uint8_t (&field)[N]) const {
    std::memcpy(raw_ + offset, field, N);
  }
  // The text up to its NUL, bounded by the field of N - 1 bytes (a text that
  // fills the field gets no NUL); the rest of the field is zeroed.
  template <size_t N>
  void text(size_t offset, const char (&in)[N]) const {
    EncodeBounded(raw_ + offset, N - 1, in, BoundedLength(in, N - 1));
  }
  // A NUL-terminated field of N - 1 bytes whose NUL always fits: at most
  // N - 2 characters, then zeros, for readers that take no more.
  template <size_t N>
  void cstring(size_t offset, const char (&in)[N]) const {
    EncodeBounded(raw_ + offset, N - 1, in, BoundedLength(in, N - 2));
  }

 private:
  uint8_t* raw_;
};

}  // namespace qx

#endif  // QUERNIX_STORE_CODING_H_
