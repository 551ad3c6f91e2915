// Ranges of one file copied to the end of another, on a second thread where
// the Env allows it (see the header).

#include "maint/range_copy.h"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

// Ranges the caller gathers before the thread is told of them.
constexpr uint64_t kPublishEvery = 64;
// Bytes a range grows to at most by taking in the ranges that follow it.
constexpr uint64_t kMergeBytes = 1 << 20;

}  // namespace

void RangeCopy::prepare(RunContext& ctx) {
  if (thread_.joinable() || !ctx.env->AllowsWorkerThread() || ctx.background != nullptr) return;
  env_ = ctx.env;
  begun_ = false;
  stop_ = false;
  ready_ = false;
  try {
    thread_ = std::thread([this] { work(); });
  } catch (...) {
    return;  // no thread to be had: the copy will run inline
  }
  ctx_ = &ctx;
  ctx.background = this;
  // Until the thread has had its first turn: a new thread is put beside
  // the one that made it and may wait there while that one works; woken
  // later, it is placed where a processor is free.
  std::unique_lock<std::mutex> lock(mutex_);
  moved_.wait(lock, [this] { return ready_; });
}

bool RangeCopy::begin(Env* env, File* from, Buffer* window, File* to, Buffer* batch,
                      Buffer* queue, int64_t writebackStep) {
  // A copy begun before is stopped; a thread that waits for its work stays.
  if (begun_) cancel();
  env_ = env;
  from_ = from;
  to_ = to;
  window_.begin(from, window->data(), window->size());
  batch_ = batch->data();
  batchCapacity_ = batch->size();
  batchUsed_ = 0;
  written_ = 0;
  writtenBack_ = 0;
  writebackStep_ = writebackStep;
  result_ = Result::kOk;
  added_ = published_ = taken_ = takenSeen_ = 0;
  ending_ = false;
  failed_ = false;
  // The copy goes after what the file holds, written in order from there
  // by this copy alone.
  nextOffset_ = to->Size();
  if (nextOffset_ < 0 || !to->Seek(nextOffset_)) {
    nextOffset_ = 0;
    cancel();
    return false;
  }
  threaded_ = thread_.joinable() && queue->size() >= kQueueBytes;
  if (!threaded_) {
    cancel();
    return true;
  }
  // The ranges are plain numbers; the bytes of the buffer hold them.
  queue_ = reinterpret_cast<Range*>(queue->data());
  std::lock_guard<std::mutex> lock(mutex_);
  begun_ = true;
  moved_.notify_all();
  return true;
}

bool RangeCopy::add(int64_t at, uint64_t length) {
  nextOffset_ += static_cast<int64_t>(length);
  if (!threaded_) return result_ == Result::kOk && copyRange(Range{at, length});
  if (failed_.load(std::memory_order_acquire)) return false;
  // A range that follows the last one not yet published extends it: the
  // survivors' texts mostly lie back to back.
  if (added_ > published_) {
    Range& last = queue_[(added_ - 1) % kQueueRanges];
    if (last.at + static_cast<int64_t>(last.length) == at && last.length < kMergeBytes) {
      last.length += length;
      return true;
    }
  }
  // Published every few ranges, and after a large one, so that the thread
  // copies while the caller goes on and a stop is seen between ranges.
  if (added_ - published_ >= kPublishEvery ||
      (added_ > published_ && queue_[(added_ - 1) % kQueueRanges].length >= kMergeBytes))
    publish();
  if (added_ - takenSeen_ >= kQueueRanges) {
    // The queue is full: wait until the thread has taken some.
    std::unique_lock<std::mutex> lock(mutex_);
    published_ = added_;
    moved_.notify_all();
    moved_.wait(lock, [this] {
      return added_ - taken_ < kQueueRanges || failed_.load(std::memory_order_relaxed);
    });
    takenSeen_ = taken_;
    if (failed_.load(std::memory_order_relaxed)) return false;
  }
  queue_[added_ % kQueueRanges] = Range{at, length};
  ++added_;
  return true;
}

void RangeCopy::publish() {
  std::lock_guard<std::mutex> lock(mutex_);
  published_ = added_;
  takenSeen_ = taken_;
  moved_.notify_all();
}

RangeCopy::Result RangeCopy::finish() {
  if (!threaded_) {
    if (result_ == Result::kOk && !flushBatch()) result_ = Result::kWriteFailed;
    if (result_ == Result::kOk) to_->StartWriteback();
    return result_;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    published_ = added_;
    ending_ = true;
    moved_.notify_all();
  }
  leaveContext();
  thread_.join();
  threaded_ = false;
  begun_ = false;
  return result_;
}

void RangeCopy::leaveContext() {
  if (ctx_ != nullptr && ctx_->background == this) ctx_->background = nullptr;
  ctx_ = nullptr;
}

void RangeCopy::cancel() {
  leaveContext();
  if (thread_.joinable()) {
    stop_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      moved_.notify_all();
    }
    thread_.join();
  }
  threaded_ = false;
  begun_ = false;
  stop_ = false;
}

// The thread: takes the published ranges in turn and copies them; at the
// end writes out the batch and starts the writing of the file.  It reports
// nothing: the caller reads result_ after the join.
void RangeCopy::work() {
  env_->BlockSignalsOfThisThread();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_ = true;
    moved_.notify_all();
    moved_.wait(lock, [this] { return begun_ || stop_.load(std::memory_order_relaxed); });
    if (stop_.load(std::memory_order_relaxed)) return;
  }
  for (;;) {
    uint64_t from = 0, end = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      moved_.wait(lock, [this] {
        return taken_ < published_ || ending_ || stop_.load(std::memory_order_relaxed);
      });
      if (stop_.load(std::memory_order_relaxed)) return;
      if (taken_ == published_) break;  // ending, and everything copied
      from = taken_;
      end = published_;
    }
    bool ok = true;
    for (uint64_t i = from; i < end && ok; ++i) {
      if (stop_.load(std::memory_order_relaxed)) return;
      ok = copyRange(queue_[i % kQueueRanges]);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (ok) taken_ = end;
    if (!ok) failed_.store(true, std::memory_order_release);
    moved_.notify_all();
    if (!ok) return;
  }
  if (!flushBatch()) {
    result_ = Result::kWriteFailed;
    return;
  }
  to_->StartWriteback();
}

bool RangeCopy::copyRange(const Range& r) {
  int64_t at = r.at;
  uint64_t length = r.length;
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, window_.capacity()));
    bool readFailed = false;
    const uint8_t* p = window_.at(at, n, &readFailed);
    if (p == nullptr) {
      result_ = Result::kReadFailed;
      return false;
    }
    if (n > batchCapacity_ - batchUsed_ && !flushBatch()) {
      result_ = Result::kWriteFailed;
      return false;
    }
    if (n > batchCapacity_) {
      if (!to_->Write(p, n)) {
        result_ = Result::kWriteFailed;
        return false;
      }
      written_ += static_cast<int64_t>(n);
    } else {
      std::memcpy(batch_ + batchUsed_, p, n);
      batchUsed_ += n;
    }
    at += static_cast<int64_t>(n);
    length -= n;
  }
  return true;
}

// Writes out the batch; the storage starts writing every writebackStep
// bytes, so that the sync at the end has little left to wait for.
bool RangeCopy::flushBatch() {
  if (batchUsed_ == 0) return true;
  if (!to_->Write(batch_, batchUsed_)) return false;
  written_ += static_cast<int64_t>(batchUsed_);
  batchUsed_ = 0;
  if (writebackStep_ > 0 && written_ >= writtenBack_ + writebackStep_) {
    writtenBack_ = written_;
    to_->StartWriteback();
  }
  return true;
}

}  // namespace qx
