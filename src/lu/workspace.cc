/*
 * Defines the outermost LU lock and gives each thread its own KLU workspace, applying klu_defaults
 * on that thread's first call.
 */
#include "lu/workspace.h"

namespace velmora {

std::mutex klu_numeric_mutex;

KluWorkspace& klu_workspace() {
  thread_local KluWorkspace workspace;
  if (!workspace.defaults_ready) {
    klu_defaults(&workspace.common);
    workspace.defaults_ready = true;
  }
  return workspace;
}

}  // namespace velmora
