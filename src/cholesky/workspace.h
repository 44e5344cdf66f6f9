// The one process-wide CHOLMOD workspace and the lock that guards it.
//
// Every Cholesky operation locks chol_mutex, calls start_workspace, does its
// work and unlocks (CholWorkspaceLock below). A cholmod_common must never be used by two calls at once;
// serialising all Cholesky work on one lock is what makes one shared
// workspace (and its scratch arrays, reused by every call) safe.
#pragma once

#include <mutex>

#include "cholmod.h"

namespace velmora {

extern std::mutex chol_mutex;

// Lock order: chol_mutex before chol_token_mutex. No Cholesky lock is ever
// held while an LU lock is taken.
extern std::mutex chol_token_mutex;

// The workspace. Only touch it with chol_mutex held.
cholmod_common* chol_common();

// True once start_workspace has run. Requires chol_mutex.
bool workspace_started();

// Starts and configures the workspace on the first call; later calls do
// nothing. Requires chol_mutex. Never finished: CHOLMOD memory held through
// the workspace is reclaimed at process exit.
void start_workspace();

// Starts `cm` configured exactly like the global workspace, so that work done
// with it is the same arithmetic. Requires chol_mutex (it reads the global
// workspace's settings) and the global workspace started. False when
// cholmod_start fails; the caller finishes cm with cholmod_finish otherwise.
bool start_workspace_like_global(cholmod_common* cm);

// How every Cholesky operation begins: chol_mutex held for the guard's
// lifetime, and the workspace started.
class CholWorkspaceLock {
 public:
  CholWorkspaceLock() : lock_(chol_mutex) { start_workspace(); }
  CholWorkspaceLock(const CholWorkspaceLock&) = delete;
  CholWorkspaceLock& operator=(const CholWorkspaceLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace velmora
