/*
 * Moves row-major blocks of `width` doubles between processes that each own a contiguous range of
 * rows given by offsets. Every routine is a fixed sequence of collective MPI calls that all
 * processes of comm must enter together. Each one binary-searches offsets for the owner of every
 * row and counts rows per owner. It exchanges those counts with MPI_Alltoall, turns them into
 * exclusive prefix displacements and packs rows grouped by destination. redistribute and
 * scatter_add_rows then push row numbers and values to their owners, while gather_rows sends row
 * numbers out and gets values back along the reversed counts, sharing route and RowType with
 * scatter_add_rows.
 */
#include "distributed/redistribute.h"

#include <algorithm>

namespace velmora::dist {

void redistribute(MPI_Comm comm, const std::vector<int64_t>& offsets,
                  const std::vector<int64_t>& rows, const std::vector<double>& values,
                  int64_t width, double* out) {
  const int P = static_cast<int>(offsets.size()) - 1;
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  // The owner is the index of the first offset greater than row, less one: with offsets {0, 4,
  // 10}, row 4 finds 10 at index 2 and goes to process 1, while row 3 goes to process 0. Rows must
  // lie in [offsets[0], offsets[P]).
  auto owner = [&](int64_t row) {
    return static_cast<int>(std::upper_bound(offsets.begin(), offsets.end(), row) -
                            offsets.begin()) - 1;
  };
  std::vector<int> send_counts(P, 0), recv_counts(P, 0);
  for (int64_t r : rows) ++send_counts[owner(r)];
  // Each process learns how many rows every other process will send it; counts are int, so one
  // destination's share must fit an int.
  MPI_Alltoall(send_counts.data(), 1, MPI_INT, recv_counts.data(), 1, MPI_INT, comm);
  std::vector<int> sdispl(P, 0), rdispl(P, 0);
  // Exclusive prefix sums: counts {2, 0, 3} give displacements {0, 2, 2}.
  for (int p = 1; p < P; ++p) {
    sdispl[p] = sdispl[p - 1] + send_counts[p - 1];
    rdispl[p] = rdispl[p - 1] + recv_counts[p - 1];
  }
  const int64_t n_send = rows.size();
  const int64_t n_recv = rdispl[P - 1] + recv_counts[P - 1];
  // Packed by destination.
  std::vector<int64_t> send_rows(n_send);
  std::vector<double> send_vals(n_send * width);
  // fill holds each destination's next free slot, so rows bound for one destination keep their
  // order from rows.
  std::vector<int> fill(sdispl);
  for (int64_t k = 0; k < n_send; ++k) {
    const int slot = fill[owner(rows[k])]++;
    send_rows[slot] = rows[k];
    std::copy(values.begin() + k * width, values.begin() + (k + 1) * width,
              send_vals.begin() + slot * width);
  }
  // These are sized at least one so data() names storage even when nothing arrives.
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
  // Each received row lands at its place in this process's block; rows of out that no process
  // sends keep what they held.
  for (int64_t k = 0; k < n_recv; ++k) {
    std::copy(recv_vals.begin() + k * width, recv_vals.begin() + (k + 1) * width,
              out + (recv_rows[k] - first) * width);
  }
}

}  // namespace velmora::dist

namespace velmora::dist {

namespace {

// Requests grouped by the owner of their row: order[k] is the position in
// idx of the k-th request sent; counts and displacements per process.
struct Routing {
  std::vector<int> send_counts, send_displ, recv_counts, recv_displ;
  std::vector<int64_t> order;
  int64_t received = 0;
};

// Counts and groups requests as redistribute packs rows, but records the permutation in order
// instead of copying data, so one Routing serves both the outgoing exchange and the reply.
Routing route(MPI_Comm comm, const std::vector<int64_t>& offsets, const std::vector<int64_t>& idx) {
  const int P = static_cast<int>(offsets.size()) - 1;
  Routing r;
  r.send_counts.assign(P, 0);
  r.recv_counts.assign(P, 0);
  std::vector<int> owner(idx.size());
  for (size_t k = 0; k < idx.size(); ++k) {
    owner[k] = static_cast<int>(std::upper_bound(offsets.begin(), offsets.end(), idx[k]) -
                                offsets.begin()) - 1;
    ++r.send_counts[owner[k]];
  }
  MPI_Alltoall(r.send_counts.data(), 1, MPI_INT, r.recv_counts.data(), 1, MPI_INT, comm);
  r.send_displ.assign(P, 0);
  r.recv_displ.assign(P, 0);
  for (int p = 1; p < P; ++p) {
    r.send_displ[p] = r.send_displ[p - 1] + r.send_counts[p - 1];
    r.recv_displ[p] = r.recv_displ[p - 1] + r.recv_counts[p - 1];
  }
  r.received = r.recv_displ[P - 1] + r.recv_counts[P - 1];
  r.order.resize(idx.size());
  std::vector<int> fill(r.send_displ);
  for (size_t k = 0; k < idx.size(); ++k) r.order[fill[owner[k]]++] = static_cast<int64_t>(k);
  return r;
}

// Commits a contiguous type of width doubles so counts stay in whole rows, and frees it when the
// scope ends, after the exchanges that use it.
struct RowType {
  MPI_Datatype type;
  explicit RowType(int64_t width) {
    MPI_Type_contiguous(static_cast<int>(width), MPI_DOUBLE, &type);
    MPI_Type_commit(&type);
  }
  ~RowType() { MPI_Type_free(&type); }
};

}  // namespace

void gather_rows(MPI_Comm comm, const std::vector<int64_t>& offsets, const double* v,
                 const std::vector<int64_t>& idx, int64_t width, double* out) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  const Routing r = route(comm, offsets, idx);
  // asked lists the requested rows grouped by owner; wanted receives, in rank order, the rows
  // other processes ask of this one.
  std::vector<int64_t> asked(idx.size()), wanted(std::max<int64_t>(r.received, 1));
  for (size_t k = 0; k < idx.size(); ++k) asked[k] = idx[r.order[k]];
  MPI_Alltoallv(asked.data(), r.send_counts.data(), r.send_displ.data(), MPI_INT64_T,
                wanted.data(), r.recv_counts.data(), r.recv_displ.data(), MPI_INT64_T, comm);
  std::vector<double> answer(std::max<int64_t>(r.received * width, 1));
  for (int64_t k = 0; k < r.received; ++k) {
    // Every wanted row is in this process's block, so it is read at its offset from offsets[rank];
    // a row asked for twice is answered twice.
    std::copy_n(v + (wanted[k] - offsets[rank]) * width, width, &answer[k * width]);
  }
  std::vector<double> got(std::max<size_t>(idx.size() * width, 1));
  RowType row(width);
  // The answers travel back along the requests' routes reversed.
  MPI_Alltoallv(answer.data(), r.recv_counts.data(), r.recv_displ.data(), row.type,
                got.data(), r.send_counts.data(), r.send_displ.data(), row.type, comm);
  // got[k] answers the k-th request sent, and order maps it back to its position in idx.
  for (size_t k = 0; k < idx.size(); ++k) {
    std::copy_n(&got[k * width], width, out + r.order[k] * width);
  }
}

void scatter_add_rows(MPI_Comm comm, const std::vector<int64_t>& offsets, const double* vals,
                      const std::vector<int64_t>& idx, int64_t width, double* out) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  const Routing r = route(comm, offsets, idx);
  std::vector<int64_t> rows(std::max<size_t>(idx.size(), 1)), at(std::max<int64_t>(r.received, 1));
  std::vector<double> sent(std::max<size_t>(idx.size() * width, 1));
  for (size_t k = 0; k < idx.size(); ++k) {
    rows[k] = idx[r.order[k]];
    std::copy_n(vals + r.order[k] * width, width, &sent[k * width]);
  }
  std::vector<double> got(std::max<int64_t>(r.received * width, 1));
  RowType row(width);
  MPI_Alltoallv(rows.data(), r.send_counts.data(), r.send_displ.data(), MPI_INT64_T,
                at.data(), r.recv_counts.data(), r.recv_displ.data(), MPI_INT64_T, comm);
  MPI_Alltoallv(sent.data(), r.send_counts.data(), r.send_displ.data(), row.type,
                got.data(), r.recv_counts.data(), r.recv_displ.data(), row.type, comm);
  // mine is this process's block size; the whole block is zeroed, so rows that get no contribution
  // come out as 0.
  const int64_t mine = offsets[rank + 1] - offsets[rank];
  std::fill(out, out + mine * width, 0.0);
  // Summed in the order received: rank order, then each sender's order, so
  // the sum is the same in every run.
  for (int64_t k = 0; k < r.received; ++k) {
    double* dst = out + (at[k] - offsets[rank]) * width;
    for (int64_t w = 0; w < width; ++w) dst[w] += got[k * width + w];
  }
}

}  // namespace velmora::dist
