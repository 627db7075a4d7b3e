// Symbolic analysis of the sparse LU of casadi_lu.hpp: the pivot sequence and the pattern of
// the factors, fixed once for a pattern, and the work estimates that choose a linear solver.

#ifndef CASADI_LU_SYMBOLIC_HPP
#define CASADI_LU_SYMBOLIC_HPP

#include <casadi/core/sparsity.hpp>
#include <casadi/solvers/runtime/casadi_lu.hpp>

#include <vector>

/// \cond INTERNAL
namespace casadi {

/** \brief Pivot sequence and factor pattern of a square pattern */
struct CASADI_EXPORT LuSymbolic {
  /// False when the pattern is structurally singular: no transversal exists
  bool ok = false;
  /// Row and column permutations: entry (k, l) of the factorised matrix is (rp[k], cp[l])
  std::vector<casadi_int> rp, cp;
  /// Pattern of L + U with the diagonal, and the position of each diagonal entry
  Sparsity sp_lu;
  std::vector<casadi_int> diag;
  /// Supernodes: sn[k] the last column of the supernode that column k begins, k otherwise
  std::vector<casadi_int> sn;
  /// Position in the factors of each nonzero of the pattern, in its nonzero order
  std::vector<casadi_int> pos;
  /// Floating-point operations of one numeric factorisation and of one solve
  double flops_factor = 0, flops_solve = 0;
};

/** \brief Transversal: for each column j a row match[j] with an entry (match[j], j), all
    distinct, keeping the diagonal where an augmenting path does not need it. Empty when the
    pattern is structurally singular. */
CASADI_EXPORT std::vector<casadi_int> lu_transversal(const Sparsity& a);

/** \brief Analysis of a square pattern given a transversal q (as lu_transversal returns):
    approximate minimum degree ordering of the pattern with its rows q[0], q[1], ... plus its
    transpose, and the pattern of the factors (that of the symmetric pattern's Cholesky factor
    and its transpose, which holds every fill-in of an LU without row exchanges). Not ok when
    q is empty and the pattern is not. */
CASADI_EXPORT LuSymbolic lu_symbolic(const Sparsity& a, const std::vector<casadi_int>& q);

/** \brief The same with the transversal of lu_transversal */
CASADI_EXPORT LuSymbolic lu_symbolic(const Sparsity& a);

/** \brief The record of the sparse LU of casadi_lu.hpp for an analysis that is ok, with the
    pivot test tol, set up; it points into s, which must outlive it */
CASADI_EXPORT casadi_lu_prob<double> lu_sparse_prob(const LuSymbolic& s, double tol);

/** \brief Floating-point operations of one numeric sparse QR factorisation (casadi_qr) and of
    one solve with it, from the patterns of V and R */
CASADI_EXPORT void qr_flops(const Sparsity& v, const Sparsity& r, double& factor, double& solve);

} // namespace casadi
/// \endcond

#endif // CASADI_LU_SYMBOLIC_HPP
