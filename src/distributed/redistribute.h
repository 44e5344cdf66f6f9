// Moves MUMPS's distributed solution (ICNTL(21)=1: each process holds the
// rows MUMPS chose, ISOL_loc) back to the caller's block of rows, with one
// pair of MPI_Alltoallv. Values travel as `width` doubles per row (nrhs
// columns, two doubles for a complex value).
#pragma once

#include <mpi.h>

#include <cstdint>
#include <vector>

namespace velmora::dist {

// offsets: size P + 1, process p's block is rows offsets[p] .. offsets[p+1]-1.
// rows[k] (0-based global) carries values[k * width .. (k + 1) * width);
// out receives, row-major, width doubles per row of this process's block.
void redistribute(MPI_Comm comm, const std::vector<int64_t>& offsets,
                  const std::vector<int64_t>& rows, const std::vector<double>& values,
                  int64_t width, double* out);

}  // namespace velmora::dist

namespace velmora::dist {

// out[k] = v[idx[k]] for global rows idx (this process's idx may name any
// row); v is this process's block of rows. Collective.
void gather_rows(MPI_Comm comm, const std::vector<int64_t>& offsets, const double* v,
                 const std::vector<int64_t>& idx, int64_t width, double* out);

// out (this process's block, zeroed first) += vals[k] at global row idx[k],
// summed over every process's contributions. Collective; the transpose of
// gather_rows.
void scatter_add_rows(MPI_Comm comm, const std::vector<int64_t>& offsets, const double* vals,
                      const std::vector<int64_t>& idx, int64_t width, double* out);

}  // namespace velmora::dist
