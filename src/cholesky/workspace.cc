#include "cholesky/workspace.h"

namespace velmora {

std::mutex chol_mutex;
std::mutex chol_token_mutex;

namespace {

cholmod_common workspace;
bool started = false;

// CHOLMOD reports through return values and status; its own error printing
// must go nowhere.
void ignore_cholmod_error(int, const char*, int, const char*) {}

// The settings every velmora workspace carries.
void configure(cholmod_common* cm) {
  cm->print = 0;
  cm->error_handler = ignore_cholmod_error;
  cm->final_ll = 1;
}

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
  // The one setting changed at run time (settings.cc) follows the global
  // workspace's.
  cm->supernodal = workspace.supernodal;
  return true;
}

}  // namespace velmora
