// One piece of work done beside the caller: on a second thread where the
// Env allows it, otherwise at once on the caller's thread, so that an Env
// kept to one thread sees the same operations in the same order every run.

#ifndef QUERNIX_CORE_SIDE_TASK_H_
#define QUERNIX_CORE_SIDE_TASK_H_

#include <thread>
#include <utility>

#include "core/run_context.h"
#include "platform/env.h"

namespace qx {

class SideTask final : public BackgroundWork {
 public:
  SideTask() = default;
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() { join(); }

  // Does `work` (which reports nothing and uses only what outlives the
  // task) on the second thread, or now.  While the thread runs it is
  // entered in the run's context, so that the fatal path joins it.  A task
  // still running is waited for first.
  template <class Work>
  void run(RunContext& ctx, Work work) {
    join();
    Env* env = ctx.env;
    if (env->AllowsWorkerThread() && ctx.background == nullptr) {
      try {
        thread_ = std::thread([env, work]() mutable {
          env->BlockSignalsOfThisThread();
          work();
        });
        ctx_ = &ctx;
        ctx.background = this;
        return;
      } catch (...) {
        // No thread to be had: the work is done here.
      }
    }
    work();
  }

  // Whether the work went to the second thread (and may still be running).
  bool running() const { return thread_.joinable(); }

  // Waits until the work is done.  Harmless when none runs.
  void join() {
    if (ctx_ != nullptr && ctx_->background == this) ctx_->background = nullptr;
    ctx_ = nullptr;
    if (thread_.joinable()) thread_.join();
  }
  void stopBackground() override { join(); }

 private:
  RunContext* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace qx

#endif  // QUERNIX_CORE_SIDE_TASK_H_
