// MPI as the distributed engine uses it. XLA runs handlers on threads of its
// own and PT-Scotch calls MPI from threads it starts, so MPI must run with
// MPI_THREAD_MULTIPLE: under a weaker level a parallel analysis can hang.
#pragma once

#include <mpi.h>

#include <string>

namespace velmora::dist {

// Initialises MPI at MPI_THREAD_MULTIPLE when nobody has (mpi4py usually
// has, at that level, when the Python package imports it). Returns false
// with a message when MPI was initialised at a lower level or is finalized.
bool ensure_mpi(std::string& message);

// The engine's communicator: a duplicate of MPI_COMM_WORLD made on first
// use, so that the engine's collectives never match a caller's messages.
// Requires ensure_mpi to have succeeded.
MPI_Comm engine_comm();
int comm_rank();
int comm_size();

// Whether MPI may still be called (initialised and not finalized): a MUMPS
// instance left at exit after MPI_Finalize is abandoned, not destroyed.
bool mpi_usable();

}  // namespace velmora::dist
