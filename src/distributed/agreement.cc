/*
 * Maps faults to messages and runs the reductions every process must join. agree pairs each
 * process's fault code with its rank and reduces them, so that every process builds the same error
 * from the same winning pair.
 */
#include "distributed/agreement.h"

#include <string>

namespace velmora::dist {

namespace {

const char* describe(Fault f) {
  switch (f) {
    case Fault::kNonFinite: return "Ax or b holds a NaN or an infinity";
    case Fault::kIndex: return "an index of Ai or Aj is outside 0..n-1";
    case Fault::kLength: return "Ai, Aj, Ax must have the same length";
    case Fault::kRhsShape: return "b must be 1D or 2D";
    case Fault::kRhsColumns: return "b has a different number of columns on different processes";
    case Fault::kOrder: return "the rows of b add up to a different order than the factor's";
    case Fault::kToken: return "stale or unknown distributed factor token";
    case Fault::kTokenOrder: return "the processes passed different factor tokens";
    case Fault::kTokenKind: return "the token names a factor of another engine or value type";
    case Fault::kMemoryLimit:
      return "its memory limit differs from process 0's (set_memory_limit must be called alike "
             "on every process)";
    case Fault::kNone: break;
  }
  return "no fault";
}

}  // namespace

long long allreduce(MPI_Comm comm, long long value, MPI_Op op) {
  long long out = 0;
  // Collective: a process of comm that skips this call leaves the others blocked inside it.
  MPI_Allreduce(&value, &out, 1, MPI_LONG_LONG, op, comm);
  return out;
}

Error agree(MPI_Comm comm, Fault local) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  struct {
    int code;
    int rank;
  } in{static_cast<int>(local), rank}, out{0, 0};
  // MPI_MAXLOC keeps the highest code and, on a tie, the lowest rank. When every process passes
  // kNone, the code is 0 and all of them return success.
  MPI_Allreduce(&in, &out, 1, MPI_2INT, MPI_MAXLOC, comm);
  if (out.code == 0) return success();
  return invalid_argument("velmora(distributed): process " + std::to_string(out.rank) + ": " +
                          describe(static_cast<Fault>(out.code)));
}

}  // namespace velmora::dist
