// A block of memory allocated once and reused, and the size of the blocks
// the work buffers are counted in.

#ifndef QUERNIX_CORE_BUFFER_H_
#define QUERNIX_CORE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qx {

// The unit of the large work buffers: the longest text block of a base.
inline constexpr size_t kBlock = 65535;

// A block of memory allocated once.  Allocation never throws.
class Buffer {
 public:
  // Allocates `size` zeroed bytes, replacing what was held.  False (and the
  // old contents kept) when memory is short.  The zeros come from calloc: a
  // large block gets pages the system has zeroed, so its memory is touched
  // only where it is used.
  bool tryAllocate(size_t size) {
    std::unique_ptr<uint8_t[], Free> p(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1)));
    if (!p) return false;
    data_ = std::move(p);
    size_ = size;
    return true;
  }
  void release() {
    data_.reset();
    size_ = 0;
  }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> data_;
  size_t size_ = 0;
};

}  // namespace qx

#endif  // QUERNIX_CORE_BUFFER_H_
