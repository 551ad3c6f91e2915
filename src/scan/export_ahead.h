// Exports made ahead of their publishing.  Where the Env lets a second
// thread work on files, a worker creates the unnamed files of the next few
// exports and writes them, while the scan's own thread walks the base,
// composes the following exports and publishes the files the worker made,
// in order: the watch read, the naming, the sent mark.  The worker never
// names a file, so every rule of the numbering (no file replaced, a
// newcomer ends the exports, the mark never passes inbound mail) stays on
// the scan's thread, in the order it has on one thread.  A file made ahead
// and not published when the exports stop has no name and vanishes.
//
// Without the worker (an Env that keeps to one thread, a directory without
// unnamed files), each export is written and published at once, by
// ExportNumbering::write, in the same calls and order as an exporter that
// does not look ahead.

#ifndef QUERNIX_SCAN_EXPORT_AHEAD_H_
#define QUERNIX_SCAN_EXPORT_AHEAD_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/run_context.h"
#include "platform/env.h"
#include "scan/export_common.h"

namespace qx {

class ExportAhead final : public BackgroundWork {
 public:
  // The exports that may be made ahead of the one being published.
  static constexpr size_t kSlots = 8;

  // Told of each export once it has its number (numbering.last), in order,
  // before the next one is published: the place to write the sent mark.
  class Published {
   public:
    virtual void published(RunContext& ctx, size_t slot) = 0;

   protected:
    ~Published() = default;
  };

  // A break seen after an export has its number: with stopAtBreak the
  // exports stop there (broke() tells), the ones not published dropped;
  // otherwise the mark is brought up to the exports and the run's break
  // check decides, as after each export on one thread.
  ExportAhead(RunContext& ctx, ExportNumbering& numbering, Published& sink,
              bool stopAtBreak = false);
  // Stops the worker; a file made and not published vanishes.
  ~ExportAhead();
  ExportAhead(const ExportAhead&) = delete;
  ExportAhead& operator=(const ExportAhead&) = delete;
  void stopBackground() override { stopWorker(); }

  // A slot to compose the next export into: *slot, and its bytes (header
  // first) in data()/capacity().  Publishes the oldest export first when
  // every slot is taken.  False when the exports have to stop (a newcomer
  // holds the next number, see ExportNumbering::write).
  bool acquire(size_t* slot);
  uint8_t* data(size_t slot);
  size_t capacity() const { return capacity_; }
  // The text of an export composed behind room for the header; the same
  // place and room as ExportText without a worker.
  ComposedText text(size_t slot);

  // Hands over the export composed in the slot: `length` bytes, header
  // included.  `clockBefore` is the message clock before the export took
  // its MSGID; an export that is not published gives it back.  Without the
  // worker it is published now (then `Published` is told); false when the
  // exports have to stop.
  bool submit(size_t slot, size_t length, int64_t clockBefore);

  // Publishes every export handed over.  False when the exports had to
  // stop; the ones not published are dropped.
  bool drain();

  bool threaded() const { return threaded_; }
  // The exports stopped at a break (stopAtBreak).
  bool broke() const { return broke_; }
  // Drops the exports handed over and not published.
  void drop() {
    stopWorker();
    dropQueued();
  }
  // True when f(slot) holds for an export handed over and not published.
  template <class F>
  bool anyWaiting(F f) const {
    for (uint64_t k = published_; k < composing_; ++k)
      if (f(static_cast<size_t>(k % kSlots))) return true;
    return false;
  }

 private:
  enum class Made : uint8_t { kQueued, kMade, kNotMade };
  struct Slot {
    size_t length = 0;
    int64_t clockBefore = 0;
    UnpublishedFile file;
    Made made = Made::kQueued;
    bool shown = false;  // "Exporting: %d" was shown when it was made
  };

  bool publishOldest();
  void stopWorker();
  void dropQueued();
  void work();

  RunContext& ctx_;
  ExportNumbering& numbering_;
  Published& sink_;
  uint8_t* base_ = nullptr;
  size_t capacity_ = 0;
  bool threaded_ = false;
  bool stopAtBreak_ = false;
  bool broke_ = false;
  bool started_ = false;     // the worker runs
  Slot slots_[kSlots];
  // Exports are numbered in the order handed over; slot = count % kSlots.
  uint64_t published_ = 0;   // handed to numbering.publishExport
  uint64_t composing_ = 0;   // the next one handed over

  // Shared with the worker, under mutex_.
  std::mutex mutex_;
  std::condition_variable workerWakes_;
  std::condition_variable mainWakes_;
  uint64_t submitted_ = 0;   // handed over
  uint64_t made_ = 0;        // dealt with by the worker
  bool quit_ = false;
  bool workerIdle_ = false;
  bool mainWaiting_ = false;
  bool workerEnded_ = false;  // made no more: a failure, or a file with a name
  std::thread worker_;
};

}  // namespace qx

#endif  // QUERNIX_SCAN_EXPORT_AHEAD_H_
