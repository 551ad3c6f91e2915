// The wait for a JAM base's lock, told to the run: its warning goes through
// the run's reporter, and a break pending in the run's Env ends the wait.

#ifndef QUERNIX_CORE_LOCK_OBSERVER_H_
#define QUERNIX_CORE_LOCK_OBSERVER_H_

#include "core/reporter.h"
#include "core/run_context.h"
#include "store/jam_base.h"

namespace qx {

class RunLockObserver : public BaseLockObserver {
 public:
  explicit RunLockObserver(RunContext& ctx) : ctx_(ctx) {}
  void lockWarning(const char* text) override { ctx_.reporter->report(text, kReportWarning, 0); }
  bool breakPending() override { return ctx_.env->BreakPending(); }

 private:
  RunContext& ctx_;
};

}  // namespace qx

#endif  // QUERNIX_CORE_LOCK_OBSERVER_H_
