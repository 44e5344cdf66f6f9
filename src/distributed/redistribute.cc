#include "distributed/redistribute.h"

#include <algorithm>

namespace velmora::dist {

void redistribute(MPI_Comm comm, const std::vector<int64_t>& offsets,
                  const std::vector<int64_t>& rows, const std::vector<double>& values,
                  int64_t width, double* out) {
  const int P = static_cast<int>(offsets.size()) - 1;
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  auto owner = [&](int64_t row) {
    return static_cast<int>(std::upper_bound(offsets.begin(), offsets.end(), row) -
                            offsets.begin()) - 1;
  };
  std::vector<int> send_counts(P, 0), recv_counts(P, 0);
  for (int64_t r : rows) ++send_counts[owner(r)];
  MPI_Alltoall(send_counts.data(), 1, MPI_INT, recv_counts.data(), 1, MPI_INT, comm);
  std::vector<int> sdispl(P, 0), rdispl(P, 0);
  for (int p = 1; p < P; ++p) {
    sdispl[p] = sdispl[p - 1] + send_counts[p - 1];
    rdispl[p] = rdispl[p - 1] + recv_counts[p - 1];
  }
  const int64_t n_send = rows.size();
  const int64_t n_recv = rdispl[P - 1] + recv_counts[P - 1];
  // Packed by destination.
  std::vector<int64_t> send_rows(n_send);
  std::vector<double> send_vals(n_send * width);
  std::vector<int> fill(sdispl);
  for (int64_t k = 0; k < n_send; ++k) {
    const int slot = fill[owner(rows[k])]++;
    send_rows[slot] = rows[k];
    std::copy(values.begin() + k * width, values.begin() + (k + 1) * width,
              send_vals.begin() + slot * width);
  }
  std::vector<int64_t> recv_rows(std::max<int64_t>(n_recv, 1));
  std::vector<double> recv_vals(std::max<int64_t>(n_recv * width, 1));
  MPI_Alltoallv(send_rows.data(), send_counts.data(), sdispl.data(), MPI_INT64_T,
                recv_rows.data(), recv_counts.data(), rdispl.data(), MPI_INT64_T, comm);
  // One value row is `width` doubles; counts in whole rows through a
  // contiguous type keep the displacements small.
  MPI_Datatype row_type;
  MPI_Type_contiguous(static_cast<int>(width), MPI_DOUBLE, &row_type);
  MPI_Type_commit(&row_type);
  MPI_Alltoallv(send_vals.data(), send_counts.data(), sdispl.data(), row_type,
                recv_vals.data(), recv_counts.data(), rdispl.data(), row_type, comm);
  MPI_Type_free(&row_type);
  const int64_t first = offsets[rank];
  for (int64_t k = 0; k < n_recv; ++k) {
    std::copy(recv_vals.begin() + k * width, recv_vals.begin() + (k + 1) * width,
              out + (recv_rows[k] - first) * width);
  }
}

}  // namespace velmora::dist
