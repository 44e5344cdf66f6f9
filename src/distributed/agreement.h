// The processes' agreement on their inputs. Every check a process makes on
// its own operands ends in one allreduce before MUMPS is entered: when any
// process finds a fault, every process returns the same error (the fault of
// highest code, from the lowest rank that has it) instead of the faulty one
// leaving the others waiting inside a collective.
#pragma once

#include <mpi.h>

#include "common/error.h"

namespace velmora::dist {

enum class Fault : int {
  kNone = 0,
  kNonFinite,
  kIndex,
  kLength,
  kRhsShape,
  kRhsColumns,
  kOrder,
  kToken,
  kTokenOrder,
  kTokenKind,
  kMemoryLimit,
};

// Collective over comm: every process calls it once with its own fault.
Error agree(MPI_Comm comm, Fault local);

// One MPI_Allreduce of an integer with op; collective over comm.
long long allreduce(MPI_Comm comm, long long value, MPI_Op op);

}  // namespace velmora::dist
