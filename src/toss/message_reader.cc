#include "toss/message_reader.h"

#include <algorithm>

#include "platform/names.h"
#include "toss/toss_steps.h"

namespace qx {

void MessageFiles::list(Env* env, const std::string& dir) {
  names_ = env->ListFiles(dir, "*.MSG");
  byNumber_.clear();
  byNumber_.reserve(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    uint32_t number = 0;
    if (numberOf(names_[i], &number)) byNumber_.push_back({number, static_cast<uint32_t>(i)});
  }
  // By number; of two names of one number (a file system that tells case
  // apart), the one written as the program writes it first.  Numbers that
  // lie close together, as a processor writes them, are put in place by
  // counting them, which costs less than sorting a large directory.
  const size_t n = byNumber_.size();
  uint32_t low = UINT32_MAX;
  uint32_t high = 0;
  for (const Entry& e : byNumber_) {
    low = std::min(low, e.number);
    high = std::max(high, e.number);
  }
  if (n > 0 && static_cast<uint64_t>(high - low) < 4 * static_cast<uint64_t>(n)) {
    std::vector<uint32_t> at(static_cast<size_t>(high - low) + 2, 0);
    for (const Entry& e : byNumber_) ++at[e.number - low + 1];
    for (size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
    std::vector<Entry> placed(n);
    for (bool exactPass : {true, false}) {
      for (const Entry& e : byNumber_) {
        if (exact(e) == exactPass) placed[at[e.number - low]++] = e;
      }
    }
    byNumber_.swap(placed);
  } else {
    std::sort(byNumber_.begin(), byNumber_.end(), [this](const Entry& a, const Entry& b) {
      if (a.number != b.number) return a.number < b.number;
      return exact(a) && !exact(b);
    });
  }
  // The names in the order of their numbers, so that the toss going from
  // one number to the next reads them one after the other.
  count_ = names_.size();
  ordered_.clear();
  ordered_.reserve(byNumber_.size());
  for (Entry& e : byNumber_) {
    ordered_.push_back(std::move(names_[e.name]));
    e.name = static_cast<uint32_t>(ordered_.size() - 1);
  }
  names_.swap(ordered_);
  cursor_ = Cursor();
}

const std::string* MessageFiles::name(uint32_t number, Cursor* cursor) const {
  const size_t n = byNumber_.size();
  // In a run of numbers each one lies as far after the cursor's entry as
  // its number lies above that entry's: the first entry of its number.
  if (cursor->at < n && number >= byNumber_[cursor->at].number) {
    const size_t at = cursor->at + (number - byNumber_[cursor->at].number);
    if (at < n && byNumber_[at].number == number &&
        (at == 0 || byNumber_[at - 1].number != number)) {
      cursor->at = at;
      return &names_[byNumber_[at].name];
    }
  }
  auto it = std::lower_bound(byNumber_.begin(), byNumber_.end(), number,
                             [](const Entry& e, uint32_t k) { return e.number < k; });
  if (it == byNumber_.end() || it->number != number) return nullptr;
  cursor->at = static_cast<size_t>(it - byNumber_.begin());
  return &names_[it->name];
}

OpenStatus MessageFiles::open(Env* env, const Directory& folder, uint32_t number,
                              std::string* path, File* file) const {
  const std::string* listed = name(number);
  if (listed == nullptr || !folder.IsOpen()) return OpenStatus::kNotFound;
  path->assign(folder.path());
  path->append(*listed);
  const OpenStatus status = env->OpenInDirectory(folder, *listed, OpenMode::kRead | kNoFollow,
                                                 Share::kDenyReadWrite, file);
  if (status == OpenStatus::kFailed && !env->FileExists(*path)) return OpenStatus::kNotFound;
  return status;
}

bool MessageFiles::find(Env* env, const std::string& dir, uint32_t number,
                        std::string* path) const {
  const std::string* listed = name(number);
  if (listed == nullptr) return false;
  path->assign(dir);
  path->append(*listed);
  return env->FileExists(*path);
}

uint32_t MessageFiles::lowestFrom(uint32_t from) const {
  auto it = std::lower_bound(byNumber_.begin(), byNumber_.end(), from,
                             [](const Entry& e, uint32_t n) { return e.number < n; });
  return it == byNumber_.end() ? 0 : it->number;
}

// The number of a name of the form the program gives message files
// ("17.MSG": decimal digits without a leading zero, in any case).
bool MessageFiles::numberOf(const std::string& name, uint32_t* number) {
  const size_t n = name.size();
  if (n < 5 || n > 14 || name[0] < '1' || name[0] > '9') return false;
  uint64_t value = 0;
  for (size_t i = 0; i + 4 < n; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX || !EqualIgnoringAsciiCase(name.c_str() + n - 4, ".MSG")) return false;
  *number = static_cast<uint32_t>(value);
  return true;
}

bool MessageFiles::exact(const Entry& e) const {
  const std::string& name = names_[e.name];
  return name.compare(name.size() - 4, 4, ".MSG") == 0;
}

void MessageReader::start(RunContext& ctx, const MessageFiles& files, const Directory& folder,
                          uint32_t first, bool ahead) {
  stop();
  ctx_ = &ctx;
  files_ = &files;
  folder_ = &folder;
  first_ = first;
  ensureBuffer(ctx, &ctx.buffers.textBuffer, 2 * kBlock);
  ensureBuffer(ctx, &ctx.buffers.outputBuffer, 2 * kBlock);
  if (!ahead || first == 0 || !folder.IsOpen() || !ctx.env->AllowsWorkerThread()) return;
  // Without the memory for the ring, or without a thread, the messages are
  // read one by one.
  Buffer& ring = ctx.buffers.readAhead;
  if (ring.size() < kSlots * kSlotBytes && !ring.tryAllocate(kSlots * kSlotBytes)) return;
  ring_ = ring.data();
  for (auto& r : ready_) r.store(0);
  claimed_.store(0);
  consumed_.store(0);
  // The numbers of the run end at UINT32_MAX.
  end_.store(static_cast<uint64_t>(UINT32_MAX - first) + 1);
  stopping_.store(false);
  readerWaits_.store(false);
  workerWaits_.store(false);
  ownCursor_ = MessageFiles::Cursor();
  env_ = ctx.env;
  try {
    worker_ = std::thread([this] { work(); });
    ctx.background = this;
  } catch (...) {
    worker_ = std::thread();
  }
}

MessageReader::Claim MessageReader::claim(uint64_t* index) {
  uint64_t i = claimed_.load();
  do {
    if (i >= end_.load()) return Claim::kEnded;
    if (i - consumed_.load() >= kSlots) return Claim::kFull;
  } while (!claimed_.compare_exchange_weak(i, i + 1));
  *index = i;
  return Claim::kClaimed;
}

void MessageReader::fill(uint64_t index, MessageFiles::Cursor* cursor) {
  Slot& slot = slots_[index % kSlots];
  const uint32_t number = first_ + static_cast<uint32_t>(index);
  slot.cut = false;
  slot.got = 0;
  const std::string* name = files_->name(number, cursor);
  const OpenStatus status =
      name == nullptr ? OpenStatus::kNotFound
                      : env_->OpenInDirectory(*folder_, *name, OpenMode::kRead | kNoFollow,
                                              Share::kDenyReadWrite, &slot.file);
  if (status == OpenStatus::kNotFound) {
    slot.state = SlotState::kNotFound;
    // Nothing after it belongs to the run.
    uint64_t end = end_.load();
    while (index + 1 < end && !end_.compare_exchange_weak(end, index + 1)) {
    }
  } else if (status == OpenStatus::kFailed) {
    slot.state = SlotState::kFailed;
  } else {
    const int64_t length = slot.file.OpenedLength();
    const size_t want = length >= 0 ? storedMessageBytes(length, &slot.cut) : kSlotBytes + 1;
    if (want <= kSlotBytes) {
      // The whole file in one read: the length the open found holds while
      // the file is held exclusively.
      uint8_t* raw = ring_ + (index % kSlots) * kSlotBytes;
      size_t got = 0;
      while (got < want) {
        const int64_t n = slot.file.Read(raw + got, want - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      slot.file.Close();
      slot.got = got;
      slot.state = SlotState::kRead;
    } else {
      slot.state = SlotState::kOpen;  // read when it is taken
    }
  }
  ready_[index % kSlots].store(static_cast<uint32_t>(index + 1));
  if (readerWaits_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
}

void MessageReader::work() {
  env_->BlockSignalsOfThisThread();
  MessageFiles::Cursor cursor;
  while (!stopping_.load()) {
    uint64_t index = 0;
    const Claim c = claim(&index);
    if (c == Claim::kClaimed) {
      fill(index, &cursor);
      continue;
    }
    if (c == Claim::kEnded) break;
    // Every slot is taken: sleep until the import has taken a few.
    std::unique_lock<std::mutex> lock(mutex_);
    workerWaits_.store(true);
    wake_.wait(lock, [&] {
      return stopping_.load() || claimed_.load() - consumed_.load() <= kSlots - kWakeBatch;
    });
    workerWaits_.store(false);
  }
}

void MessageReader::release() {
  const uint64_t c = consumed_.load(std::memory_order_relaxed) + 1;
  consumed_.store(c);
  slotOpen_ = false;
  if (workerWaits_.load() && claimed_.load() - c <= kSlots - kWakeBatch) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
}

OpenStatus MessageReader::open(uint32_t number, std::string* path) {
  path_ = path;
  file_.Close();
  if (slotOpen_) release();
  if (!worker_.joinable()) return files_->open(ctx_->env, *folder_, number, path, &file_);
  const uint64_t c = consumed_.load(std::memory_order_relaxed);
  if (number != first_ + c) {
    // Not the next number of the run: the rest is read here, one by one.
    stop();
    return files_->open(ctx_->env, *folder_, number, path, &file_);
  }
  // The next message, when the second thread has not read it yet: this
  // thread reads one of the run's next files itself meanwhile, or, when
  // none is left to read, waits for it.
  std::atomic<uint32_t>& ready = ready_[c % kSlots];
  const uint32_t want = static_cast<uint32_t>(c + 1);
  while (ready.load() != want) {
    uint64_t index = 0;
    if (claim(&index) == Claim::kClaimed) {
      fill(index, &ownCursor_);
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    readerWaits_.store(true);
    wake_.wait(lock, [&] { return ready.load() == want; });
    readerWaits_.store(false);
  }
  Slot& slot = slots_[c % kSlots];
  const std::string* listed = files_->name(number);
  if (listed != nullptr) {
    path->assign(folder_->path());
    path->append(*listed);
  }
  switch (slot.state) {
    case SlotState::kRead:
      slotOpen_ = true;
      return OpenStatus::kOpened;
    case SlotState::kOpen:
      file_ = std::move(slot.file);
      release();
      return OpenStatus::kOpened;
    case SlotState::kFailed:
      break;
    case SlotState::kNotFound:
      // The run ended here ahead of its turn, so nothing after it was
      // claimed: should the file be back now, the rest is read here, one
      // by one.
      release();
      stop();
      if (listed == nullptr) return OpenStatus::kNotFound;
      return files_->open(ctx_->env, *folder_, number, path, &file_);
  }
  release();
  // A file that could not be opened ahead (held by another program for a
  // moment, gone) is tried again now, as it would be without the second
  // thread: what it is at its turn decides.
  if (listed == nullptr) return OpenStatus::kNotFound;
  return files_->open(ctx_->env, *folder_, number, path, &file_);
}

bool MessageReader::read(StoredMessageHeader* header, size_t* length, bool* cut) {
  if (!slotOpen_) return readStoredMessage(*ctx_, *path_, &file_, header, length, cut);
  const uint64_t c = consumed_.load(std::memory_order_relaxed);
  const Slot& slot = slots_[c % kSlots];
  *cut = slot.cut;
  const bool ok =
      takeStoredMessage(*ctx_, *path_, ring_ + (c % kSlots) * kSlotBytes, slot.got, header, length);
  release();
  return ok;
}

void MessageReader::drop() {
  file_.Close();
  if (slotOpen_) release();
}

void MessageReader::stop() {
  if (ctx_ != nullptr && ctx_->background == this) ctx_->background = nullptr;
  if (worker_.joinable()) {
    stopping_.store(true);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    worker_.join();
  }
  for (Slot& slot : slots_) slot.file.Close();
  slotOpen_ = false;
  file_.Close();
}

}  // namespace qx
