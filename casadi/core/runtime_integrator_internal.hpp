// Shared by the sources of RuntimeIntegrator, not installed with it: the values of the
// host's words in the work records, and the names of the model functions.

#ifndef CASADI_RUNTIME_INTEGRATOR_INTERNAL_HPP
#define CASADI_RUNTIME_INTEGRATOR_INTERNAL_HPP

#include "runtime_integrator.hpp"

#include <algorithm>
#include <string>

namespace casadi {
namespace runtime_integrator {

// Values of a record's fail_kind: right-hand side, vector-Jacobian product (reverse sweep),
// Jacobian or the vector-Jacobian product of the Jacobian (reverse sweep) failed or non-finite
enum FailKind { FAIL_NONE = 0, FAIL_RHS = 1, FAIL_RHS_NAN = 2, FAIL_VJP = 3, FAIL_VJP_NAN = 4,
  FAIL_JAC = 5, FAIL_JAC_NAN = 6, FAIL_JAC_VJP = 7, FAIL_JAC_VJP_NAN = 8 };

// Sweeps of an adjoint in bounded memory (RuntimeIntegratorMemory::cp_mode): none (the full
// tape), the forward sweep, a recomputation from a checkpoint, the reverse sweep
enum CpMode { CP_OFF = 0, CP_FORWARD = 1, CP_REPLAY = 2, CP_REVERSE = 3 };

// Right-hand side of the integrated state, [ode; alg; quad]
inline const std::string& rhs_name() {
  static const std::string name = "ivp_rhs";
  return name;
}

// Vector-Jacobian products of the right-hand side (reverse sweep)
inline const std::string& vjp_name() {
  static const std::string name = "ivp_vjp";
  return name;
}

// Vector-Jacobian products of the Jacobian blocks (reverse sweep of Jacobian kernels)
inline const std::string& jac_vjp_name() {
  static const std::string name = "ivp_jac_vjp";
  return name;
}

// Zero-crossing functions of the DAE (output 'zero')
inline const std::string& zero_name() {
  static const std::string name = "ivp_zero";
  return name;
}

// Adjoint of the event map at a transition marker
inline const std::string& event_adj_name() {
  static const std::string name = "ivp_event_adj";
  return name;
}

// Leading inputs of every model function: t (by address), x and z (after the lx entries of
// x in one state vector), p and u
inline void set_dae_args(const double** a, const double* t, const double* x, casadi_int lx,
    const double* p, const double* u) {
  a[DYN_T] = t;
  a[DYN_X] = x;
  a[DYN_Z] = x + lx;
  a[DYN_P] = p;
  a[DYN_U] = u;
}

// A time (or step size) in error texts: enough digits to tell neighbouring doubles apart
std::string str_time(double t);

// Spacing of the doubles at t: the resolution of a time near t
double ulp_at(double t);

// Jacobian blocks of the DAE, (ode, alg, quad) by x, by z, by t
inline const std::string& jac_name() {
  static const std::string name = "ivp_jac";
  return name;
}

// Step-size controller state of a record at the start of an evaluation (h0: step0, 0 for none)
void step_control_reset(casadi_ivp_data<double>* r, double h0);

// A linear solve that serialises: MX's solve of a triangular matrix (a 1-by-1 or diagonal one
// included) makes a node that does not. One nonzero per row and column: the transpose with the
// inverted nonzeros
inline SX solve_alg(const SX& a, const SX& b) { return SX::solve(a, b); }
inline MX solve_alg(const MX& a, const MX& b) {
  if (a.sparsity().is_orthonormal()) {
    MX nz = sparsity_cast(a, Sparsity::dense(a.nnz()));
    return mtimes(MX(a.sparsity(), 1 / nz).T(), b);
  }
  return MX::solve(a, b, "qr");
}

}  // namespace runtime_integrator
}  // namespace casadi

#endif  // CASADI_RUNTIME_INTEGRATOR_INTERNAL_HPP
