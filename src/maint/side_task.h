// One piece of work done beside the caller: on a second thread where the
// Env allows it, otherwise at once on the caller's thread, so that an Env
// kept to one thread sees the same operations in the same order every run.

#ifndef QUERNIX_MAINT_SIDE_TASK_H_
#define QUERNIX_MAINT_SIDE_TASK_H_

#include <thread>
#include <utility>

#include "platform/env.h"

namespace qx {

class SideTask {
 public:
  SideTask() = default;
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() { join(); }

  // Does `work` (which reports nothing and uses only what outlives the
  // task) on the second thread, or now.  A task still running is waited
  // for first.
  template <class Work>
  void run(Env* env, Work work) {
    join();
    if (env->AllowsWorkerThread()) {
      try {
        thread_ = std::thread([env, work]() mutable {
          env->BlockSignalsOfThisThread();
          work();
        });
        return;
      } catch (...) {
        // No thread to be had: the work is done here.
      }
    }
    work();
  }

  // Waits until the work is done.  Harmless when none runs.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace qx

#endif  // QUERNIX_MAINT_SIDE_TASK_H_
