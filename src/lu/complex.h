// Complex LU through KLU's complex interface (klu_z_*). A complex matrix
// shares its pattern record, and with it the symbolic analysis, with the real
// engine: klu_analyze looks at the pattern only. The numeric side is kept
// apart: each pattern's complex factorizations sit in their own value cache
// (KluPattern::complex_cache) and complex factor tokens in their own registry,
// so real lookups can never meet a complex factorization.
//
// Values are complex<double>, which is the interleaved (real, imaginary)
// layout KLU's complex routines expect. Locks are the real engine's: all
// numeric work holds klu_numeric_mutex, the value cache its pattern's
// cache_mutex, the token registry klu_token_mutex.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "lu/pattern.h"

namespace velmora {

using complex128 = std::complex<double>;

struct KluComplexEntry {
  uint64_t values_hash = 0;
  std::vector<complex128> values;
  // klu_free_numeric frees real and complex numeric objects alike, so the
  // real engine's holder serves here too.
  std::shared_ptr<KluNumericHolder> holder;
};

// A pattern's cache of complex factorizations, replaced around a ring like
// the real one and with the same capacity (lu_cache_size).
struct KluComplexCache {
  std::vector<KluComplexEntry> entries;
  uint64_t next = 0;
};

struct KluComplexHeldFactor {
  std::shared_ptr<KluPattern> pattern;
  std::shared_ptr<KluNumericHolder> numeric;
};

// Complex factor tokens, keyed by their (negative) id. Guarded by
// klu_token_mutex; emptied by klu_clear_caches.
using KluComplexHeldFactors = std::unordered_map<int64_t, KluComplexHeldFactor>;
extern KluComplexHeldFactors klu_complex_held_factors;

// Solve kinds of the complex engine.
enum class KluTranspose : int { kNone = 0, kTranspose = 1, kConjugate = 2 };

// --- complex_factorize.cc ---------------------------------------------------

// Requires klu_numeric_mutex. The factorization of the pattern with complex
// values Ax, from the pattern's complex cache or new. Empty pointer with
// `err` set on failure (a singular matrix).
std::shared_ptr<KluNumericHolder> klu_complex_factorize(std::shared_ptr<KluPattern>& pattern,
                                                        const complex128* Ax, int64_t nnz,
                                                        std::string& err);

// --- complex_solve.cc -------------------------------------------------------

// Requires klu_numeric_mutex. Solves A x = b, A.' x = b or A^H x = b for an
// n x nrhs row-major b; x is written only on success and may alias b.
Error klu_complex_solve_with(const KluPattern& pattern, klu_numeric* numeric, KluTranspose trans,
                             const complex128* b, int64_t n, int64_t nrhs, complex128* x);

// log|det A| and det A / |det A| of a complex factorization. False (outputs
// untouched) when a pivot or a scale factor is zero or not finite.
bool klu_complex_logdet(const KluPattern& pattern, const klu_numeric* numeric, double& log_abs,
                        complex128& sign);

// --- complex_tokens.cc ------------------------------------------------------

// Requires klu_numeric_mutex. Registers the held complex factor and returns
// its id: negative, drawn from a counter of its own, so that a complex token
// is never mistaken for a real one (whose ids are positive) and vice versa.
int64_t klu_complex_issue_token(const std::shared_ptr<KluPattern>& pattern,
                                const std::shared_ptr<KluNumericHolder>& numeric);

// Requires klu_numeric_mutex. The caller's own copy of the held factor.
std::shared_ptr<KluComplexHeldFactor> klu_complex_find_held_factor(int64_t token_id,
                                                                   std::string& err);

}  // namespace velmora
