// NOLINT(legal/copyright)
//
// Explicit Runge-Kutta kernel on the shared integration runtime.
// Rows of k hold h times the right-hand side at each stage.

#ifndef CASADI_ERK_HPP
#define CASADI_ERK_HPP

#include "casadi_ivp.hpp"

#ifdef __cplusplus
namespace casadi {
#endif

// SYMBOL "erk_prob"
template<typename T1>
struct casadi_erk_prob {
  // Last stage evaluated at the step's end at the step's result (first same as last)
  int fsal;
};
// C-REPLACE "casadi_erk_prob<T1>" "struct casadi_erk_prob"

// C-REPLACE "casadi_erk_data<T1>" "struct casadi_erk_data"
// SYMBOL "erk_data"
template<typename T1>
struct casadi_erk_data {
  const casadi_erk_prob<T1>* prob;
  // Kernel record of the nominal casadi_ivp_data, or null
  casadi_erk_data<T1>* nom;
  // Row of k that may serve as stage 0 of the next step: -1 none
  casadi_int k_reuse;
  // Step size by which that row is scaled; 1 for an unscaled right-hand side
  T1 h_reuse;
};

// Resume states of the kernel beyond the shared ones
enum {
  CASADI_ERK_GATE = 4,
  CASADI_ERK_PROPOSED = 5,
  CASADI_ERK_INITIAL_RHS = 6,
  CASADI_ERK_NOMINAL = 7,
  CASADI_ERK_STAGE = 8,
  CASADI_ERK_VERDICT = 9,
  CASADI_ERK_ZERO = 10,
  CASADI_ERK_BACK_STAGE = 11,
  CASADI_ERK_BACK_VJP = 12,
  CASADI_ERK_NSTATES = 13
};

#ifdef __cplusplus
}  // namespace casadi
#endif

#endif  // CASADI_ERK_HPP
