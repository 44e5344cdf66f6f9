#include "distributed/mpi_runtime.h"

#include <mutex>

namespace velmora::dist {

bool mpi_usable() {
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  return initialized && !finalized;
}

bool ensure_mpi(std::string& message) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  int initialized = 0, finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) {
    message = "velmora(distributed): MPI is already finalized";
    return false;
  }
  MPI_Initialized(&initialized);
  int provided = MPI_THREAD_SINGLE;
  if (!initialized) {
    if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) {
      message = "velmora(distributed): MPI_Init_thread failed";
      return false;
    }
  } else {
    MPI_Query_thread(&provided);
  }
  if (provided < MPI_THREAD_MULTIPLE) {
    message =
        "velmora(distributed): MPI was initialised without MPI_THREAD_MULTIPLE; initialise it "
        "through velmora.distributed (or mpi4py with its default thread level) before any "
        "other MPI use";
    return false;
  }
  return true;
}

namespace {

// Owns the duplicate of MPI_COMM_WORLD. It is never freed: freeing is
// collective and would have to happen before MPI_Finalize on every process,
// at a point no destructor can promise.
struct EngineComm {
  MPI_Comm comm = MPI_COMM_NULL;
  EngineComm() { MPI_Comm_dup(MPI_COMM_WORLD, &comm); }
};

}  // namespace

MPI_Comm engine_comm() {
  static EngineComm* owner = new EngineComm();
  return owner->comm;
}

int comm_rank() {
  int r = 0;
  MPI_Comm_rank(engine_comm(), &r);
  return r;
}

int comm_size() {
  int s = 1;
  MPI_Comm_size(engine_comm(), &s);
  return s;
}

}  // namespace velmora::dist
