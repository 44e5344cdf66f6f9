#include "cholesky/workspace.h"

#include <atomic>

namespace velmora {

std::mutex chol_mutex;
std::mutex chol_cache_mutex;
std::mutex chol_token_mutex;

namespace {

cholmod_common workspace;
bool started = false;

// CHOLMOD's default (automatic choice) until set_supernodal changes it.
std::atomic<int> supernodal_setting{CHOLMOD_AUTO};

// Set once static destruction has begun (mark_engine_exit).
std::atomic<bool> exiting{false};

// CHOLMOD reports through return values and status; its own error printing
// must go nowhere.
void ignore_cholmod_error(int, const char*, int, const char*) {}

// The settings every velmora workspace carries.
void configure(cholmod_common* cm) {
  cm->print = 0;
  cm->error_handler = ignore_cholmod_error;
  cm->final_ll = 1;
  cm->supernodal = supernodal_setting.load();
}

class ThreadWorkspace {
 public:
  ThreadWorkspace() = default;
  ThreadWorkspace(const ThreadWorkspace&) = delete;
  ThreadWorkspace& operator=(const ThreadWorkspace&) = delete;
  ~ThreadWorkspace() {
    if (started_) cholmod_finish(&common_);
  }

  cholmod_common* get() {
    if (!started_) started_ = start_workspace_like_global(&common_);
    if (!started_) return nullptr;
    common_.supernodal = supernodal_setting.load();
    return &common_;
  }

 private:
  cholmod_common common_;
  bool started_ = false;
};

thread_local ThreadWorkspace thread_common;

}  // namespace

cholmod_common* chol_common() { return &workspace; }

bool workspace_started() { return started; }

void start_workspace() {
  if (started) return;
  cholmod_start(&workspace);
  configure(&workspace);
  started = true;
}

bool start_workspace_like_global(cholmod_common* cm) {
  if (!cholmod_start(cm)) return false;
  configure(cm);
  return true;
}

void set_workspace_supernodal(int value) {
  supernodal_setting.store(value);
  workspace.supernodal = value;
}

cholmod_common* thread_workspace() { return thread_common.get(); }

void mark_engine_exit() { exiting.store(true); }

cholmod_common* releasing_workspace() {
  return exiting.load() ? nullptr : thread_workspace();
}

}  // namespace velmora
