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

}  // namespace

cholmod_common* chol_common() { return &workspace; }

bool workspace_started() { return started; }

void start_workspace() {
  if (started) return;
  cholmod_start(&workspace);
  workspace.print = 0;
  workspace.error_handler = ignore_cholmod_error;
  workspace.final_ll = 1;
  started = true;
}

}  // namespace velmora
