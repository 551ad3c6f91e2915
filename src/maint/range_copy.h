// Copies ranges of one file, in the order given, to the end of another: the
// texts of a squash, while the caller writes the headers and the index.
// Where the Env allows a second thread the copy runs on one, fed through a
// queue, so that the two halves of a squash overlap; elsewhere every range
// is copied when it is added, by the same code, so that the operations come
// in the same order on every run.

#ifndef QUERNIX_MAINT_RANGE_COPY_H_
#define QUERNIX_MAINT_RANGE_COPY_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/buffer.h"
#include "core/run_context.h"
#include "platform/env.h"
#include "store/jam_base.h"

namespace qx {

class RangeCopy final : public BackgroundWork {
 public:
  enum class Result { kOk, kReadFailed, kWriteFailed };

  // One range of the source: `length` bytes at `at`.
  struct Range {
    int64_t at;
    uint64_t length;
  };

  // Ranges held in the queue at most, and the bytes of memory they take.
  static constexpr size_t kQueueRanges = 4096;
  static constexpr size_t kQueueBytes = kQueueRanges * sizeof(Range);
  // Below this many bytes to copy a thread is not worth its start.
  static constexpr int64_t kThreadFrom = 256 * 1024;

  RangeCopy() = default;
  RangeCopy(const RangeCopy&) = delete;
  RangeCopy& operator=(const RangeCopy&) = delete;
  ~RangeCopy() { cancel(); }

  // Starts the thread of a copy that begin() will start, where the run's
  // Env allows one, ahead of it: on a busy machine a new thread may wait a
  // while for its first turn, which the caller's work until begin() then
  // hides.  While the thread lives it is entered in the run's context, so
  // that the fatal path stops and joins it.  Harmless when a thread is
  // ready already.
  void prepare(RunContext& ctx);

  // Starts a copy from `from` (read through `window`) to the end of `to`
  // (written through `batch`), on the thread prepare() started, or inline
  // when there is none; `queue` holds kQueueBytes bytes.  Every
  // `writebackStep` bytes written the writing of `to` is started.  The
  // buffers and both files belong to the copy until finish() or cancel():
  // the caller touches none of them meanwhile.  False when the length of
  // `to` cannot be had.
  bool begin(Env* env, File* from, Buffer* window, File* to, Buffer* batch, Buffer* queue,
             int64_t writebackStep);

  // The offset in `to` of the next range added: its length at begin() and
  // the lengths of every range added since.
  int64_t nextOffset() const { return nextOffset_; }

  // Adds a range.  False once the copy has failed (inline at once, on the
  // thread as soon as the failure is known); finish() tells how.
  bool add(int64_t at, uint64_t length);

  // Copies what is left, writes out the batch, starts the writing of `to`
  // and waits for the thread.  A source that ends before a range counts as
  // a failed read.
  Result finish();

  // Stops the copy where it is and waits for the thread; what was written
  // stays as it is.  Harmless when the copy has ended.
  void cancel();
  void stopBackground() override { cancel(); }

 private:
  bool copyRange(const Range& r);
  bool flushBatch();
  void leaveContext();
  void publish();
  void work();

  Env* env_ = nullptr;
  RunContext* ctx_ = nullptr;  // where the thread is entered while it lives
  File* from_ = nullptr;
  File* to_ = nullptr;
  ReadWindow window_;
  uint8_t* batch_ = nullptr;
  size_t batchCapacity_ = 0;
  size_t batchUsed_ = 0;
  int64_t written_ = 0;        // bytes written to `to` since begin()
  int64_t writtenBack_ = 0;    // written_ when the writing was last started
  int64_t writebackStep_ = 0;
  int64_t nextOffset_ = 0;
  Result result_ = Result::kOk;  // of the copying side

  // The queue (threaded copy only): ranges [taken_, added_) wait, counted
  // from the start; slot i % kQueueRanges.  added_ and takenSeen_ are the
  // caller's, the slots from published_ on too; the rest is shared under
  // mutex_ (the thread reads the slots it was given without it).
  Range* queue_ = nullptr;
  bool threaded_ = false;
  uint64_t added_ = 0;        // ranges the caller has written into the queue
  uint64_t published_ = 0;    // of them, those the thread may take
  uint64_t taken_ = 0;        // ranges the thread has copied
  uint64_t takenSeen_ = 0;    // taken_ as the caller last saw it
  bool ready_ = false;        // the thread has started
  bool begun_ = false;        // begin() has given the thread its work
  bool ending_ = false;       // no range comes after those published
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable moved_;
  std::thread thread_;
};

}  // namespace qx

#endif  // QUERNIX_MAINT_RANGE_COPY_H_
