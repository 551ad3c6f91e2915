#include "scan/export_ahead.h"

#include "store/stored_message.h"

namespace qx {

namespace {

// The worker is woken when this many exports wait for it, or when the
// scan's thread is about to wait for one of them.
constexpr uint64_t kWakeAt = ExportAhead::kSlots / 2;

}  // namespace

ExportAhead::ExportAhead(RunContext& ctx, ExportNumbering& numbering, Published& sink,
                         bool stopAtBreak)
    : ctx_(ctx), numbering_(numbering), sink_(sink), stopAtBreak_(stopAtBreak) {
  Buffer& output = ctx.buffers.outputBuffer;
  capacity_ = output.size();
  base_ = output.data();
  threaded_ = ctx.env->AllowsWorkerThread() && capacity_ > msg::kHeaderSize;
  if (threaded_) {
    // Allocated by the first area that exports this way, and kept for the
    // rest of the run: it outlives an end of the run from this thread
    // while the worker still works.
    ensureBuffer(ctx, &ctx.buffers.exportAhead, kSlots * capacity_);
    base_ = ctx.buffers.exportAhead.data();
  }
}

ExportAhead::~ExportAhead() {
  stopWorker();
  dropQueued();
}

uint8_t* ExportAhead::data(size_t slot) { return threaded_ ? base_ + slot * capacity_ : base_; }

ComposedText ExportAhead::text(size_t slot) {
  if (!threaded_) return ExportText(ctx_);
  return ComposedText{data(slot) + msg::kHeaderSize, capacity_ - msg::kHeaderSize, 0};
}

bool ExportAhead::acquire(size_t* slot) {
  if (!threaded_) {
    *slot = 0;
    return true;
  }
  if (composing_ - published_ == kSlots && !publishOldest()) return false;
  *slot = static_cast<size_t>(composing_ % kSlots);
  return true;
}

bool ExportAhead::submit(size_t slot, size_t length, int64_t clockBefore) {
  Slot& s = slots_[slot];
  s.length = length;
  s.clockBefore = clockBefore;
  if (!threaded_) {
    const TextPiece whole{data(slot), length};
    if (!numbering_.write(ctx_, nullptr, &whole, 1)) {
      ctx_.messageClock = clockBefore;  // the MSGID serial was not used
      return false;
    }
    sink_.published(ctx_, slot);
    return true;
  }
  ++composing_;
  if (!started_) {
    // The area's first export is made on this thread: it tells whether the
    // directory takes files without a name.  The temporary name is one per
    // directory, so with it every export is made and published in turn.
    numbering_.showExporting(ctx_);
    const TextPiece whole{data(slot), length};
    if (!numbering_.readyToCreate(ctx_) ||
        !numbering_.createExport(ctx_, &s.file, nullptr, &whole, 1))
      return false;
    s.made = Made::kMade;
    s.shown = true;
    if (s.file.hasTempName) {
      const bool ok = publishOldest();
      // Nothing else is held: from now on as on one thread.
      threaded_ = false;
      base_ = ctx_.buffers.outputBuffer.data();
      composing_ = published_ = 0;
      return ok;
    }
    submitted_ = made_ = composing_;
    workerEnded_ = quit_ = false;
    started_ = true;
    worker_ = std::thread([this] { work(); });
    ctx_.background = this;
    return publishOldest();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  submitted_ = composing_;
  if (workerIdle_ && submitted_ - made_ >= kWakeAt) workerWakes_.notify_one();
  return true;
}

bool ExportAhead::drain() {
  while (published_ < composing_) {
    if (!publishOldest()) return false;
  }
  return true;
}

bool ExportAhead::publishOldest() {
  const size_t index = static_cast<size_t>(published_ % kSlots);
  Slot& s = slots_[index];
  bool made = false;
  if (!started_) {
    made = s.made == Made::kMade;
  } else {
    // The worker writes the slot until it counts it made.
    std::unique_lock<std::mutex> lock(mutex_);
    while (made_ <= published_ && !workerEnded_) {
      if (workerIdle_) workerWakes_.notify_one();
      mainWaiting_ = true;
      mainWakes_.wait(lock);
      mainWaiting_ = false;
    }
    made = made_ > published_;
  }
  if (!s.shown) numbering_.showExporting(ctx_);
  s.shown = false;
  if (!made) {
    // One the worker did not make (it stopped at a failure or at a file
    // with the temporary name): made here, after the one before it has its
    // name, as on one thread.
    const TextPiece whole{data(index), s.length};
    if (!numbering_.readyToCreate(ctx_) ||
        !numbering_.createExport(ctx_, &s.file, nullptr, &whole, 1))
      return false;
  }
  s.made = Made::kQueued;
  ++published_;
  if (!numbering_.publishExport(ctx_, &s.file)) {
    // A newcomer ended the exports: this one and those made after it are
    // dropped, and the clock goes back to where this one took its MSGID.
    ctx_.messageClock = s.clockBefore;
    stopWorker();
    dropQueued();
    return false;
  }
  sink_.published(ctx_, index);
  if (ctx_.env->BreakPending()) {
    if (stopAtBreak_) {
      broke_ = true;
      drop();
      return false;
    }
    SaveExportMark(ctx_, numbering_);
    ctx_.reporter->checkBreak();
  }
  return true;
}

void ExportAhead::stopWorker() {
  if (!started_) return;
  if (ctx_.background == this) ctx_.background = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    workerWakes_.notify_one();
  }
  worker_.join();
  started_ = false;
}

void ExportAhead::dropQueued() {
  for (; published_ < composing_; ++published_) {
    Slot& s = slots_[published_ % kSlots];
    if (s.made == Made::kMade)
      ctx_.env->DiscardUnpublished(numbering_.directory, &s.file, kExportTempName);
    s.made = Made::kQueued;
    s.shown = false;
  }
}

void ExportAhead::work() {
  Env* env = ctx_.env;
  env->BlockSignalsOfThisThread();
  const Directory& dir = numbering_.directory;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (made_ == submitted_ && !quit_) {
      workerIdle_ = true;
      workerWakes_.wait(lock);
      workerIdle_ = false;
    }
    if (quit_) break;
    Slot& s = slots_[made_ % kSlots];
    const uint8_t* bytes = base_ + static_cast<size_t>(made_ % kSlots) * capacity_;
    const size_t length = s.length;
    lock.unlock();
    bool ok = env->CreateUnpublished(dir, kExportTempName, &s.file);
    const bool withName = ok && s.file.hasTempName;
    ok = ok && s.file.file.Write(bytes, length);
    if (!ok) env->DiscardUnpublished(dir, &s.file, kExportTempName);
    lock.lock();
    s.made = ok ? Made::kMade : Made::kNotMade;
    if (ok) ++made_;
    // After a failure the scan's thread tries again and takes the fatal
    // path; after a file with the temporary name it makes the rest in turn.
    if (!ok || withName) workerEnded_ = true;
    if (mainWaiting_) mainWakes_.notify_one();
    if (workerEnded_) break;
  }
}

}  // namespace qx
