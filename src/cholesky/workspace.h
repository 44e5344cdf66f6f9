// The Cholesky engine's locks and CHOLMOD workspaces.
//
// Lock order. The engine's locks are only ever taken in this order, and a
// thread never waits for an earlier one while it holds a later one:
//
//   chol_mutex  ->  chol_cache_mutex  ->  a pattern's numeric_mutex  ->  chol_token_mutex
//
// - chol_mutex serialises the calls that work in the process-wide workspace
//   (chol_common()): velmora_cpp's handlers, the NumPy functions and the
//   native handlers that keep the serial discipline (tokens, status, chains)
//   hold it for their whole body (CholWorkspaceLock). It guards the
//   workspace and nothing else.
// - chol_cache_mutex guards what all calls share: the pattern table, the
//   record last used, the recency clock and the pattern limit's eviction.
//   It is held for a lookup, an insertion or a removal, never across an
//   analysis, a factorization or a solve.
// - numeric_mutex (one per pattern, cholesky/pattern.h) guards that
//   pattern's numeric state of both value types and is held across its
//   factorization and the solves and selected inversions that read it. A
//   call holds at most one pattern's at a time.
// - chol_token_mutex guards the token registry and every pattern's held
//   factors; nothing is taken after it.
//
// The BLAS thread-count gate (cholesky/blas_threads.h) comes after all of
// these, and whoever holds it waits for none of them.
//
// A call that does not hold chol_mutex (the native handlers that run
// concurrently) finds its record under chol_cache_mutex, keeps it by a
// shared_ptr, releases chol_cache_mutex and only then locks the record's
// numeric_mutex. Not hand over hand: locking a pattern can wait for another
// thread's whole factorization of it, which must not stall every other
// lookup. The shared ownership is what makes the gap safe: a clear_cache or
// an eviction in between only takes the record out of the table, and the
// call finishes on the record it holds, which is freed by its last owner.
#pragma once

#include <mutex>

#include "cholmod.h"

namespace velmora {

extern std::mutex chol_mutex;
extern std::mutex chol_cache_mutex;
extern std::mutex chol_token_mutex;

// The workspace. Only touch it with chol_mutex held.
cholmod_common* chol_common();

// True once start_workspace has run. Requires chol_mutex.
bool workspace_started();

// Starts and configures the workspace on the first call; later calls do
// nothing. Requires chol_mutex. Never finished: CHOLMOD memory held through
// the workspace is reclaimed at process exit.
void start_workspace();

// Starts `cm` configured exactly like the global workspace (the same fixed
// settings and the current value of every run-time setting), so that work
// done with it is the same arithmetic. Needs no lock. False when
// cholmod_start fails; the caller finishes cm with cholmod_finish otherwise.
bool start_workspace_like_global(cholmod_common* cm);

// The CHOLMOD setting changed at run time (settings.cc): stored in the
// global workspace (under chol_mutex) and where every thread's workspace
// reads it.
void set_workspace_supernodal(int value);

// The calling thread's own workspace, for calls that do not hold
// chol_mutex: started on the thread's first use like the global one, its
// run-time settings brought up to date on every call (a set_supernodal
// since the last call is seen by the next analysis), finished when the
// thread exits. Null only when cholmod_start fails.
cholmod_common* thread_workspace();

// The workspace CHOLMOD objects are freed with when their last owner lets
// go of them, which may be any thread (a record dropped by clear_cache
// while another thread was using it is freed by that thread): the calling
// thread's own. CHOLMOD's allocator is process-wide; a workspace only keeps
// statistics of it. Null while the process exits, when whatever the engine
// still holds is left to the operating system (thread workspaces are gone
// by then).
cholmod_common* releasing_workspace();

// Called by the destructor of the first of the engine's static objects to
// be destroyed (src/state/containers.cc), before any record is.
void mark_engine_exit();

// How every serial Cholesky operation begins: chol_mutex held for the
// guard's lifetime, and the workspace started.
class CholWorkspaceLock {
 public:
  CholWorkspaceLock() : lock_(chol_mutex) { start_workspace(); }
  CholWorkspaceLock(const CholWorkspaceLock&) = delete;
  CholWorkspaceLock& operator=(const CholWorkspaceLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace velmora
