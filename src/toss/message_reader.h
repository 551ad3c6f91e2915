// The stored messages of an area's toss: the listing of its message files
// by number, and the reader that opens and reads them one after the other,
// on a second thread ahead of the import where the Env allows one.

#ifndef QUERNIX_TOSS_MESSAGE_READER_H_
#define QUERNIX_TOSS_MESSAGE_READER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/run_context.h"
#include "platform/env.h"
#include "store/stored_message.h"

namespace qx {

// The message files of a directory by number, from a listing made when the
// area's toss begins (made again when the start lies above a gap).  Each
// number maps to the name its file has on disk, so that the files are found
// and opened under that name: a directory whose files are written as
// "2.msg" costs no search of the directory per message.  A file that
// appears after the listing waits for the next run; one that disappears
// after it is not taken.
class MessageFiles {
 public:
  // Where a walk from number to number stands in the listing; each thread
  // that walks it keeps its own.
  struct Cursor {
    size_t at = 0;
  };

  void list(Env* env, const std::string& dir);

  // Every *.MSG file listed.
  size_t count() const { return count_; }

  // The name the listing holds for message `number`, or nullptr.  Found
  // without a search when the numbers from the cursor's last to `number`
  // are all listed, as they are while the toss goes through a run of
  // numbers.  Only reads the listing.
  const std::string* name(uint32_t number, Cursor* cursor) const;
  const std::string* name(uint32_t number) const { return name(number, &cursor_); }

  // Opens message `number` by its listed name in the area's directory, for
  // reading with exclusive sharing and never through a symbolic link; *path
  // gets its path.  kNotFound when the listing has no such file or it is no
  // longer there (or no longer a regular file), kFailed when it is there but
  // cannot be opened (a link among them).
  OpenStatus open(Env* env, const Directory& folder, uint32_t number, std::string* path,
                  File* file) const;

  // The path of message `number` into *path when the listing holds its file
  // and the file is still there.
  bool find(Env* env, const std::string& dir, uint32_t number, std::string* path) const;

  // The lowest number at or above `from` that the listing holds, or 0.
  uint32_t lowestFrom(uint32_t from) const;

 private:
  struct Entry {
    uint32_t number;
    uint32_t name;  // index into names_
  };

  static bool numberOf(const std::string& name, uint32_t* number);
  bool exact(const Entry& e) const;

  std::vector<std::string> names_;    // by number once listed
  std::vector<std::string> ordered_;  // the listing's order, while sorting
  std::vector<Entry> byNumber_;
  size_t count_ = 0;
  mutable Cursor cursor_;
};

// Reads the stored messages of a run of numbers for the toss, one after the
// other: open(number) for first, first + 1, ..., then read() or drop() of
// each message opened.
//
// Where the Env allows a second thread, that thread opens each next file of
// the listing as MessageFiles::open does (exclusive sharing, no link
// followed), reads it whole into a slot of a ring of buffers, closes it and
// hands the slot over; it goes on until the listing has no next number, a
// file is gone, or stop().  A file that cannot be opened then is opened
// again when its turn comes, so that what it is at its turn decides.  When the next message is not read yet, the
// caller's thread reads one of the next files of the run itself in the same
// way, so that both share the reading.  A file too large for a slot is
// handed over open and read when it is taken.  The caller's thread decides
// everything else, in the order of the numbers: where the run ends, what is
// imported, what is reported.  Files read ahead beyond where it stops are
// dropped; nothing is written to them.  Otherwise (an Env kept to one
// thread, as the tests' fault injection is) open() and read() make the
// calls they make without the second thread, in the same order: open one
// file, read it, close it.
//
// The second thread touches only the listing, the directory, the ring (in
// the run's buffers) and this object, all of which outlive an Exit of the
// process from the caller's thread; it blocks signals, reports nothing and
// never ends the run.
class MessageReader final : public BackgroundWork {
 public:
  MessageReader() = default;
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  ~MessageReader() { stop(); }

  // Starts reading the run from message `first` of `files` in `folder`
  // (both must stay as they are until stop()).  `ahead`: use a second
  // thread when the Env allows one.
  void start(RunContext& ctx, const MessageFiles& files, const Directory& folder, uint32_t first,
             bool ahead = true);

  // Opens message `number` (the one after the last opened, or `first`): as
  // MessageFiles::open, with *path set.  After kOpened the message is
  // read() or drop()ped before the next open().
  OpenStatus open(uint32_t number, std::string* path);

  // Reads the message opened into *header and, as readStoredMessage leaves
  // them, its text into the run's textBuffer and its length into *length;
  // *cut when the text was cut.  False, with the warning of a file shorter
  // than a header, when it is shorter than one.
  bool read(StoredMessageHeader* header, size_t* length, bool* cut);

  // Leaves the message opened unread.
  void drop();

  // Ends the reading: the second thread stops and is joined, the files it
  // holds open are closed.  Harmless when not started.
  void stop();
  void stopBackground() override { stop(); }

 private:
  enum class SlotState : uint8_t { kRead, kOpen, kNotFound, kFailed };
  struct Slot {
    SlotState state = SlotState::kNotFound;
    bool cut = false;
    size_t got = 0;  // bytes read (kRead)
    File file;       // the file too large for the slot (kOpen)
  };
  enum class Claim { kClaimed, kFull, kEnded };
  // Slots in the ring, bytes of each, and how many slots must be free
  // before the sleeping second thread is woken.
  static constexpr size_t kSlots = 64;
  static constexpr size_t kSlotBytes = 16384;
  static constexpr uint64_t kWakeBatch = 16;

  // Takes the next message of the run to read into its slot: kFull while
  // the ring holds messages not taken in every slot, kEnded past the run.
  Claim claim(uint64_t* index);
  // Opens and reads message `index` of the run into its slot and hands it
  // over (either thread).
  void fill(uint64_t index, MessageFiles::Cursor* cursor);
  // The second thread's loop.
  void work();
  // Hands the slot taken by open() back to the ring.
  void release();

  RunContext* ctx_ = nullptr;
  Env* env_ = nullptr;
  const MessageFiles* files_ = nullptr;
  const Directory* folder_ = nullptr;
  uint32_t first_ = 0;
  std::string* path_ = nullptr;  // the path open() gave
  File file_;                    // the message opened, read on this thread
  bool slotOpen_ = false;        // open() took a slot that read()/drop() hands back
  MessageFiles::Cursor ownCursor_;  // this thread's, for the files it reads ahead

  // The ring: message i of the run (number first + i) goes into slot
  // i % kSlots.  It is claimed (claimed_ > i) once message i - kSlots has
  // been taken (consumed_ > i - kSlots); ready_ of its slot is i + 1 once it
  // is read.  end_: no message from there on belongs to the run.
  Slot slots_[kSlots];
  std::atomic<uint32_t> ready_[kSlots] = {};
  uint8_t* ring_ = nullptr;
  std::atomic<uint64_t> claimed_{0};
  std::atomic<uint64_t> consumed_{0};
  std::atomic<uint64_t> end_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> readerWaits_{false};
  std::atomic<bool> workerWaits_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
};

}  // namespace qx

#endif  // QUERNIX_TOSS_MESSAGE_READER_H_
