// NOLINT(legal/copyright)
//
// Linearly implicit Rosenbrock-Wanner kernel on the shared integration runtime:
// semi-explicit index-1 DAEs, one Jacobian and one factorisation (sparse QR, or LU
// with QR where a pivot fails its test) per step, one solve per stage. Rows of k
// hold the transformed stage solutions.
//
// Uses the sparse QR and matrix-vector routines of CasADi's C runtime
// (casadi_qr, casadi_qr_solve, casadi_mv), which the includer provides.

#ifndef CASADI_ROSENBROCK_HPP
#define CASADI_ROSENBROCK_HPP

#include "casadi_ivp.hpp"
#include "casadi_lu.hpp"
#include "casadi_ivp_step.hpp"

#ifdef __cplusplus
namespace casadi {
#endif

// C-REPLACE "casadi_ivp_prob<T1>" "struct casadi_ivp_prob"
// C-REPLACE "casadi_ivp_data<T1>" "struct casadi_ivp_data"
// C-REPLACE "casadi_lu_prob<T1>" "struct casadi_lu_prob"

// Linear solvers of the iteration matrix and of the algebraic block
enum {
  CASADI_ROSENBROCK_QR = 0,
  CASADI_ROSENBROCK_LU = 1
};

// SYMBOL "rosenbrock_prob"
template<typename T1>
struct casadi_rosenbrock_prob {
  // IVP problem the record belongs to
  const casadi_ivp_prob<T1>* ivp;
  // Diagonal coefficient of the method
  T1 gamma;
  // Coupling matrix C (ns x ns, row-major) and per-stage sums gamma_i
  const T1* c;
  const T1* gamma_sum;
  // Iteration matrix: pattern, positions of the Jacobian entries and diagonal
  const casadi_int* sp_iter;
  const casadi_int* iter_map;
  // Symbolic QR of the iteration matrix
  const casadi_int* sp_iter_v;
  const casadi_int* sp_iter_r;
  const casadi_int* iter_prinv;
  const casadi_int* iter_pc;
  // Symbolic QR of the algebraic block, null without algebraic states
  const casadi_int* sp_alg_v;
  const casadi_int* sp_alg_r;
  const casadi_int* alg_prinv;
  const casadi_int* alg_pc;
  // Consistent initialisation
  T1 init_tol;
  casadi_int init_max_iter;
  // Solver of the iteration matrix and of the algebraic block: CASADI_ROSENBROCK_QR, or
  // CASADI_ROSENBROCK_LU with iter_lu, alg_lu (the QR structures above stay the fallback of
  // the sparse LU)
  int iter_solver;
  int alg_solver;
  casadi_lu_prob<T1> iter_lu;
  casadi_lu_prob<T1> alg_lu;
  // Position in the LU factors of each entry that iter_map places, in the same order, and
  // of each nonzero of the algebraic block
  const casadi_int* iter_lu_map;
  const casadi_int* alg_lu_map;
  // Outputs inside a step get the linearly implicit correction of the step's iteration matrix
  // (casadi_rosenbrock_out_correct); 0: the dense output, and with algebraic states one Newton
  // correction of them with the algebraic block
  int out_corr;
  // With out_corr: an output whose dense output has an estimated error of at most out_tol
  // (the norm of the error test) keeps the dense output. The estimate is bd_est (nd x ns,
  // row r the weights of theta^(r+1)) times the stages; null: every output is corrected
  const T1* bd_est;
  T1 out_tol;
  // Derived by casadi_rosenbrock_setup
  casadi_int nnz_iter;
  casadi_int nnz_iter_v;
  casadi_int nnz_iter_r;
  casadi_int nnz_alg_v;
  casadi_int nnz_alg_r;
  casadi_int sz_tmp;
  casadi_int sz_qr_w;
  // Integer work: row exchanges of the dense LU factors
  casadi_int sz_iw;
};
// C-REPLACE "casadi_rosenbrock_prob<T1>" "struct casadi_rosenbrock_prob"

// C-REPLACE "casadi_rosenbrock_data<T1>" "struct casadi_rosenbrock_data"
// SYMBOL "rosenbrock_data"
template<typename T1>
struct casadi_rosenbrock_data {
  const casadi_rosenbrock_prob<T1>* prob;
  // Kernel record of the nominal casadi_ivp_data, or null
  casadi_rosenbrock_data<T1>* nom;
  // Step size times gamma of the assembled iteration matrix
  T1 h_gamma;
  // Time derivative of the right-hand side (nv)
  T1* dfdt;
  // Iteration matrix and its QR factors
  T1* jac_iter;
  T1* iter_v;
  T1* iter_r;
  T1* iter_beta;
  // QR factors of the algebraic block
  T1* alg_v;
  T1* alg_r;
  T1* alg_beta;
  // Work vectors
  T1* qr_w;
  T1* tmp1;
  T1* tmp2;
  // Algebraic states must be made consistent before the next step
  int need_init;
  // Newton iterations of the current consistent initialisation
  casadi_int n_iter;
  // LU factors of the iteration matrix and of the algebraic block, and their row exchanges
  // (dense LU)
  T1* iter_lu;
  T1* alg_lu;
  casadi_int* iter_piv;
  casadi_int* alg_piv;
  // The current factors are QR ones: the solver's, or a fallback from a failed pivot test
  int iter_qr;
  int alg_qr;
  // The last factorisation found the matrix singular
  int iter_singular;
  int alg_singular;
  // Statistics of a call: factorisations of the iteration matrix and of the algebraic
  // block, QR factorisations after a pivot failed its test, solves with the iteration
  // matrix (all directions of a stage together)
  casadi_int n_fact;
  casadi_int n_fact_alg;
  casadi_int n_fallback;
  casadi_int n_solve;
  // Outputs inside a step that got the correction, and that kept the dense output
  casadi_int n_out_corr;
  casadi_int n_out_dense;
  // The output being made, forward or in reverse, gets the correction with the step's
  // iteration matrix: out_corr, and its dense output is not accurate enough
  int out_full;
  // jac holds the Jacobian at the start (tstep, x0) of an attempt that was rejected or
  // failed after its Jacobian: the retry from there refactorises it with its own h
  int jac_kept;
  // Reverse sweep: jac holds the Jacobian at (back_t, x0) of the tape entry that ends at
  // back_pos, the iteration matrix's factors are of it with h_gamma back_h_gamma, and the
  // algebraic block's factors are of it; the seeds of the outputs inside a step and the step
  // itself share them
  int back_jac;
  int back_fact;
  int back_fact_alg;
  casadi_int back_pos;
  T1 back_t;
  T1 back_h_gamma;
};

// Resume states of the kernel beyond the shared ones
enum {
  CASADI_ROSENBROCK_INIT = 4,
  CASADI_ROSENBROCK_INIT_RHS = 5,
  CASADI_ROSENBROCK_INIT_JAC = 6,
  CASADI_ROSENBROCK_INIT_FWD_JAC = 7,
  CASADI_ROSENBROCK_INIT_FWD_RHS = 8,
  CASADI_ROSENBROCK_INIT_DONE = 9,
  CASADI_ROSENBROCK_GATE = 10,
  CASADI_ROSENBROCK_PROPOSED = 11,
  CASADI_ROSENBROCK_INITIAL_RHS = 12,
  CASADI_ROSENBROCK_STEP_START = 13,
  CASADI_ROSENBROCK_STEP_JAC = 14,
  CASADI_ROSENBROCK_NOMINAL = 15,
  CASADI_ROSENBROCK_STAGE = 16,
  CASADI_ROSENBROCK_VERDICT = 17,
  CASADI_ROSENBROCK_ZERO = 18,
  CASADI_ROSENBROCK_OUTPUT = 19,
  CASADI_ROSENBROCK_BACK = 20,
  CASADI_ROSENBROCK_BACK_INIT = 21,
  CASADI_ROSENBROCK_BACK_INIT_VJP = 22,
  CASADI_ROSENBROCK_BACK_STEP = 23,
  CASADI_ROSENBROCK_BACK_STAGE = 24,
  CASADI_ROSENBROCK_BACK_STAGE_VJP = 25,
  CASADI_ROSENBROCK_BACK_JAC_VJP = 26,
  CASADI_ROSENBROCK_BACK_OUT_JAC = 27,
  CASADI_ROSENBROCK_BACK_OUT_RHS = 28,
  CASADI_ROSENBROCK_BACK_OUT_VJP = 29
};

// Jacobian blocks: equations (ode, alg, quad) by x, by z, by t
enum {
  CASADI_ROSENBROCK_JAC_XX = 0,
  CASADI_ROSENBROCK_JAC_ZX = 1,
  CASADI_ROSENBROCK_JAC_QX = 2,
  CASADI_ROSENBROCK_JAC_XZ = 3,
  CASADI_ROSENBROCK_JAC_ZZ = 4,
  CASADI_ROSENBROCK_JAC_QZ = 5,
  CASADI_ROSENBROCK_JAC_XT = 6,
  CASADI_ROSENBROCK_JAC_ZT = 7,
  CASADI_ROSENBROCK_JAC_QT = 8
};

// SYMBOL "rosenbrock_setup"
template<typename T1>
void casadi_rosenbrock_setup(casadi_rosenbrock_prob<T1>* p) {
  const casadi_ivp_prob<T1>* q = p->ivp;
  casadi_int n, nrow;
  p->nnz_iter = p->sp_iter ? p->sp_iter[2 + p->sp_iter[1]] : 0;
  p->nnz_iter_v = p->sp_iter_v ? p->sp_iter_v[2 + p->sp_iter_v[1]] : 0;
  p->nnz_iter_r = p->sp_iter_r ? p->sp_iter_r[2 + p->sp_iter_r[1]] : 0;
  p->nnz_alg_v = 0;
  p->nnz_alg_r = 0;
  if (q->nalg > 0) {
    if (p->sp_alg_v) p->nnz_alg_v = p->sp_alg_v[2 + p->sp_alg_v[1]];
    if (p->sp_alg_r) p->nnz_alg_r = p->sp_alg_r[2 + p->sp_alg_r[1]];
  }
  // Temporaries: a state vector, a product, or all directions of a combined solve
  n = q->nv;
  if (q->nadj_p + q->nadj_u + q->nadj > n) n = q->nadj_p + q->nadj_u + q->nadj;
  if ((q->ndiff + q->nalg) * q->nadj_dir * (q->nfwd + 1) > n) {
    n = (q->ndiff + q->nalg) * q->nadj_dir * (q->nfwd + 1);
  }
  p->sz_tmp = n;
  // QR work: the rows of V, which may exceed those of the matrix; the LU work
  nrow = p->sp_iter_v ? p->sp_iter_v[0] : 0;
  if (q->nalg > 0 && p->sp_alg_v && p->sp_alg_v[0] > nrow) nrow = p->sp_alg_v[0];
  p->sz_iw = 0;
  if (p->iter_solver == CASADI_ROSENBROCK_LU) {
    casadi_lu_setup(&p->iter_lu);
    p->sz_iw += p->iter_lu.niw;
    if (p->iter_lu.nw > nrow) nrow = p->iter_lu.nw;
  } else {
    p->iter_lu.nnz = p->iter_lu.niw = p->iter_lu.nw = 0;
  }
  if (q->nalg > 0 && p->alg_solver == CASADI_ROSENBROCK_LU) {
    casadi_lu_setup(&p->alg_lu);
    p->sz_iw += p->alg_lu.niw;
    if (p->alg_lu.nw > nrow) nrow = p->alg_lu.nw;
  } else {
    p->alg_lu.nnz = p->alg_lu.niw = p->alg_lu.nw = 0;
  }
  p->sz_qr_w = nrow;
}

// Partitions the work vector for the kernel record e, whose prob is set, and
// advances the pointers; the record has no nominal record yet
// SYMBOL "rosenbrock_set_work"
template<typename T1>
void casadi_rosenbrock_set_work(casadi_rosenbrock_data<T1>* e, const T1*** arg, T1*** res,
    casadi_int** iw, T1** w) {
  const casadi_rosenbrock_prob<T1>* p = e->prob;
  const casadi_ivp_prob<T1>* q = p->ivp;
  (void) arg;
  (void) res;
  e->nom = 0;
  // A call starts from z0, a guess: its first run makes the algebraic states consistent
  e->need_init = q->len_z > 0;
  e->dfdt = *w; *w += q->nv;
  e->jac_iter = *w; *w += p->nnz_iter;
  e->iter_v = *w; *w += p->nnz_iter_v;
  e->iter_r = *w; *w += p->nnz_iter_r;
  e->iter_beta = *w; *w += q->ndiff + q->nalg;
  e->alg_v = *w; *w += p->nnz_alg_v;
  e->alg_r = *w; *w += p->nnz_alg_r;
  e->alg_beta = *w; *w += q->nalg;
  e->qr_w = *w; *w += p->sz_qr_w;
  e->tmp1 = *w; *w += p->sz_tmp;
  e->tmp2 = *w; *w += p->sz_tmp;
  e->iter_lu = *w; *w += p->iter_lu.nnz;
  e->alg_lu = *w; *w += p->alg_lu.nnz;
  e->iter_piv = e->alg_piv = 0;
  if (iw) {
    e->iter_piv = *iw; *iw += p->iter_lu.niw;
    e->alg_piv = *iw; *iw += p->alg_lu.niw;
  }
  e->iter_qr = p->iter_solver == CASADI_ROSENBROCK_QR;
  e->alg_qr = p->alg_solver == CASADI_ROSENBROCK_QR;
  e->iter_singular = e->alg_singular = 0;
  e->n_fact = e->n_fact_alg = e->n_fallback = e->n_solve = 0;
  e->n_out_corr = e->n_out_dense = 0;
  e->out_full = 0;
  e->jac_kept = 0;
  e->back_jac = e->back_fact = e->back_fact_alg = 0;
}

// Values of Jacobian block k: nominal, or of forward direction j >= 0
// SYMBOL "rosenbrock_jac_block"
template<typename T1>
const T1* casadi_rosenbrock_jac_block(const casadi_ivp_data<T1>* d, casadi_int k, casadi_int j) {
  const casadi_ivp_prob<T1>* p = d->prob;
  if (j < 0) return d->jac ? d->jac + p->off_jac[k] : 0;
  if (!d->jac2) return 0;
  return d->jac2 + p->nfwd * p->off_jac[k] + j * (p->off_jac[k+1] - p->off_jac[k]);
}

// z += block k times y; nothing for an absent block
// SYMBOL "rosenbrock_jac_mv"
template<typename T1>
void casadi_rosenbrock_jac_mv(const casadi_ivp_data<T1>* d, casadi_int k, casadi_int j,
    const T1* y, T1* z, casadi_int tr) {
  const casadi_int* sp;
  sp = d->prob->sp_jac[k];
  if (!sp) return;
  casadi_mv(casadi_rosenbrock_jac_block(d, k, j), sp, y, z, tr);
}

// A factorisation fails without columns or with a diagonal entry of R that
// is not a positive finite number in magnitude
// SYMBOL "rosenbrock_singular"
template<typename T1>
int casadi_rosenbrock_singular(const casadi_int* sp_r, const T1* r) {
  casadi_int c, ncol;
  const casadi_int* colind;
  T1 rd;
  if (!sp_r) return 1;
  ncol = sp_r[1];
  colind = sp_r + 2;
  if (ncol == 0) return 1;
  for (c=0; c<ncol; ++c) {
    if (colind[c+1] == colind[c]) return 1;
    rd = fabs(r[colind[c+1] - 1]);
    // NaN fails the first test, Inf the second
    if (!(rd > 0) || rd - rd != 0) return 1;
  }
  return 0;
}

// (1/(h gamma)) M - J into a: zeroed (n entries), then -J scattered block by block and
// 1/(h gamma) added on the differential diagonal, through map (iter_map or iter_lu_map)
// SYMBOL "rosenbrock_assemble"
template<typename T1>
void casadi_rosenbrock_assemble(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e,
    T1* a, casadi_int n, const casadi_int* map) {
  const casadi_ivp_prob<T1>* p = d->prob;
  static const casadi_int blocks[4] = {CASADI_ROSENBROCK_JAC_XX, CASADI_ROSENBROCK_JAC_ZX,
    CASADI_ROSENBROCK_JAC_XZ, CASADI_ROSENBROCK_JAC_ZZ};
  casadi_int i, b, k, nnz;
  const T1* v;
  T1 s;
  for (i=0; i<n; ++i) a[i] = 0;
  for (b=0; b<4; ++b) {
    k = blocks[b];
    if (!p->sp_jac[k]) continue;
    nnz = p->off_jac[k+1] - p->off_jac[k];
    v = d->jac + p->off_jac[k];
    for (i=0; i<nnz; ++i) a[map[i]] -= v[i];
    map += nnz;
  }
  s = 1 / e->h_gamma;
  for (i=0; i<p->ndiff; ++i) a[map[i]] += s;
}

// Factorises the iteration matrix: LU where that is the solver and every pivot passes its
// test, QR otherwise. Returns 1 when the matrix is numerically singular.
// SYMBOL "rosenbrock_factorize"
template<typename T1>
int casadi_rosenbrock_factorize(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  const casadi_rosenbrock_prob<T1>* pe = e->prob;
  e->n_fact++;
  if (pe->iter_solver == CASADI_ROSENBROCK_LU) {
    casadi_rosenbrock_assemble(d, e, e->iter_lu, pe->iter_lu.nnz, pe->iter_lu_map);
    e->iter_qr = 0;
    e->iter_singular = casadi_lu_factorize(&pe->iter_lu, e->iter_lu, e->iter_piv, e->qr_w);
    // The dense variant pivots: a failure is a singular matrix
    if (!e->iter_singular || !pe->iter_lu.sp_lu) return e->iter_singular;
    // A pivot failed its test: QR for this matrix
    e->n_fallback++;
  }
  casadi_rosenbrock_assemble(d, e, e->jac_iter, pe->nnz_iter, pe->iter_map);
  casadi_qr(pe->sp_iter, e->jac_iter, e->qr_w, pe->sp_iter_v, e->iter_v,
    pe->sp_iter_r, e->iter_r, e->iter_beta, pe->iter_prinv, pe->iter_pc);
  e->iter_qr = 1;
  e->iter_singular = casadi_rosenbrock_singular(pe->sp_iter_r, e->iter_r);
  return e->iter_singular;
}

// SYMBOL "rosenbrock_factorize_alg"
template<typename T1>
int casadi_rosenbrock_factorize_alg(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  const casadi_ivp_prob<T1>* p = d->prob;
  const casadi_rosenbrock_prob<T1>* pe = e->prob;
  casadi_int i, nnz;
  const T1* v;
  e->alg_singular = 1;
  if (!p->sp_jac[CASADI_ROSENBROCK_JAC_ZZ] || !pe->sp_alg_v || !pe->sp_alg_r) return 1;
  e->n_fact_alg++;
  v = d->jac + p->off_jac[CASADI_ROSENBROCK_JAC_ZZ];
  if (pe->alg_solver == CASADI_ROSENBROCK_LU) {
    nnz = p->off_jac[CASADI_ROSENBROCK_JAC_ZZ+1] - p->off_jac[CASADI_ROSENBROCK_JAC_ZZ];
    for (i=0; i<pe->alg_lu.nnz; ++i) e->alg_lu[i] = 0;
    for (i=0; i<nnz; ++i) e->alg_lu[pe->alg_lu_map[i]] = v[i];
    e->alg_qr = 0;
    e->alg_singular = casadi_lu_factorize(&pe->alg_lu, e->alg_lu, e->alg_piv, e->qr_w);
    if (!e->alg_singular || !pe->alg_lu.sp_lu) return e->alg_singular;
    e->n_fallback++;
  }
  casadi_qr(p->sp_jac[CASADI_ROSENBROCK_JAC_ZZ], v, e->qr_w, pe->sp_alg_v, e->alg_v,
    pe->sp_alg_r, e->alg_r, e->alg_beta, pe->alg_prinv, pe->alg_pc);
  e->alg_qr = 1;
  e->alg_singular = casadi_rosenbrock_singular(pe->sp_alg_r, e->alg_r);
  return e->alg_singular;
}

// Solves with the factorised iteration matrix, or its transpose, nrhs right-hand sides
// of ndiff + nalg entries one after another in x, in place
// SYMBOL "rosenbrock_iter_solve"
template<typename T1>
void casadi_rosenbrock_iter_solve(casadi_rosenbrock_data<T1>* e, T1* x, casadi_int nrhs,
    int tr) {
  const casadi_rosenbrock_prob<T1>* pe = e->prob;
  if (e->iter_qr) {
    casadi_qr_solve(x, nrhs, tr, pe->sp_iter_v, e->iter_v, pe->sp_iter_r, e->iter_r,
      e->iter_beta, pe->iter_prinv, pe->iter_pc, e->qr_w);
  } else {
    casadi_lu_solve(&pe->iter_lu, e->iter_lu, e->iter_piv, x, nrhs, tr, e->qr_w);
  }
}

// The same with the factorised algebraic block, right-hand sides of nalg entries
// SYMBOL "rosenbrock_alg_solve"
template<typename T1>
void casadi_rosenbrock_alg_solve(casadi_rosenbrock_data<T1>* e, T1* x, casadi_int nrhs,
    int tr) {
  const casadi_rosenbrock_prob<T1>* pe = e->prob;
  if (e->alg_qr) {
    casadi_qr_solve(x, nrhs, tr, pe->sp_alg_v, e->alg_v, pe->sp_alg_r, e->alg_r,
      e->alg_beta, pe->alg_prinv, pe->alg_pc, e->qr_w);
  } else {
    casadi_lu_solve(&pe->alg_lu, e->alg_lu, e->alg_piv, x, nrhs, tr, e->qr_w);
  }
}

// SYMBOL "rosenbrock_stage_rhs"
template<typename T1>
void casadi_rosenbrock_stage_rhs(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e,
    casadi_int s) {
  const casadi_ivp_prob<T1>* p = d->prob;
  const casadi_rosenbrock_prob<T1>* pe = e->prob;
  casadi_int i, nv, oq;
  T1 cf;
  T1* ks;
  nv = p->nv;
  oq = p->len_x + p->len_z;
  ks = d->k + s*nv;
  // Coupling (C_sj / h) k_j with the earlier stages; M is zero on the algebraic part
  casadi_ivp_combine(ks, p->len_x, d->k, nv, pe->c + s*p->ns, s, d->h);
  casadi_ivp_combine(ks + oq, p->len_q, d->k + oq, nv, pe->c + s*p->ns, s, d->h);
  if (e->dfdt) {
    cf = pe->gamma_sum[s] * d->h;
    for (i=0; i<nv; ++i) ks[i] += cf * e->dfdt[i];
  }
}

// Quadrature part of a stage solution: h_gamma * (r_q + J_qx u_x + J_qz u_z),
// plus the terms of the direction-j Jacobian times the nominal solution
// SYMBOL "rosenbrock_quad"
template<typename T1>
void casadi_rosenbrock_quad(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e,
    T1* q, const T1* ux, const T1* uz, casadi_int j, const T1* ux0, const T1* uz0) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i;
  casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QX, -1, ux, q, 0);
  casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QZ, -1, uz, q, 0);
  if (j >= 0) {
    casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QX, j, ux0, q, 0);
    casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QZ, j, uz0, q, 0);
  }
  for (i=0; i<p->nquad; ++i) q[i] *= e->h_gamma;
}

// SYMBOL "rosenbrock_solve"
template<typename T1>
void casadi_rosenbrock_solve(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e, T1* r) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, j, nx, nz, nq, n, lx, oq;
  T1 *u, *uj;
  nx = p->ndiff;
  nz = p->nalg;
  nq = p->nquad;
  n = nx + nz;
  lx = p->len_x;
  oq = p->len_x + p->len_z;
  // Nominal differential and algebraic parts
  u = e->tmp1;
  for (i=0; i<nx; ++i) u[i] = r[i];
  for (i=0; i<nz; ++i) u[nx + i] = r[lx + i];
  e->n_solve++;
  casadi_rosenbrock_iter_solve(e, u, 1, 0);
  // Forward directions: the derivative of the Jacobian times u joins the right-hand side
  if (p->nfwd > 0) {
    for (j=0; j<p->nfwd; ++j) {
      uj = e->tmp2 + j*n;
      for (i=0; i<nx; ++i) uj[i] = r[(1+j)*nx + i];
      for (i=0; i<nz; ++i) uj[nx + i] = r[lx + (1+j)*nz + i];
      casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_XX, j, u, uj, 0);
      casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_XZ, j, u + nx, uj, 0);
      casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_ZX, j, u, uj + nx, 0);
      casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_ZZ, j, u + nx, uj + nx, 0);
    }
    casadi_rosenbrock_iter_solve(e, e->tmp2, p->nfwd, 0);
    if (nq > 0) {
      for (j=0; j<p->nfwd; ++j) {
        uj = e->tmp2 + j*n;
        casadi_rosenbrock_quad(d, e, r + oq + (1+j)*nq, uj, uj + nx, j, u, u + nx);
      }
    }
  }
  if (nq > 0) casadi_rosenbrock_quad(d, e, r + oq, u, u + nx, -1, u, u + nx);
  // Back into the stage vector
  for (i=0; i<nx; ++i) r[i] = u[i];
  for (i=0; i<nz; ++i) r[lx + i] = u[nx + i];
  for (j=0; j<p->nfwd; ++j) {
    uj = e->tmp2 + j*n;
    for (i=0; i<nx; ++i) r[(1+j)*nx + i] = uj[i];
    for (i=0; i<nz; ++i) r[lx + (1+j)*nz + i] = uj[nx + i];
  }
}

// Residuals of the algebraic equations to Newton corrections, in place; v is
// the algebraic part of a state or stage vector
// SYMBOL "rosenbrock_newton_step"
template<typename T1>
void casadi_rosenbrock_newton_step(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e,
    T1* v) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, j, nz;
  T1* vj;
  nz = p->nalg;
  if (nz == 0) return;
  casadi_rosenbrock_alg_solve(e, v, 1, 0);
  if (p->nfwd == 0) return;
  // Direction j: g_j - (dg/dz)_j dz
  for (j=0; j<p->nfwd; ++j) {
    vj = v + (1+j)*nz;
    for (i=0; i<nz; ++i) vj[i] = -vj[i];
    casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_ZZ, j, v, vj, 0);
    for (i=0; i<nz; ++i) vj[i] = -vj[i];
  }
  casadi_rosenbrock_alg_solve(e, v + nz, p->nfwd, 0);
}

// Adjoint of a stage solution to the adjoint of its right-hand side, in place.
// v is an adjoint vector: per part, nadj_dir nominal blocks, then the same for
// each forward direction. All directions share the factors of the forward solve.
// SYMBOL "rosenbrock_solve_trans"
template<typename T1>
void casadi_rosenbrock_solve_trans(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e,
    T1* v) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, a, j, b, nx, nz, nq, n, na, oz, oq;
  T1 *u, *ub;
  const T1 *vq, *vq0, *u0;
  nx = p->ndiff;
  nz = p->nalg;
  nq = p->nquad;
  n = nx + nz;
  na = p->nadj_dir;
  oz = p->nadj_x;
  oq = p->nadj_x + p->nadj_z;
  // Quadratures: u_q = h_gamma * (r_q + J_qx u_x + J_qz u_z)
  for (i=0; i<p->nadj_q; ++i) v[oq + i] *= e->h_gamma;
  // Nominal blocks of every adjoint direction, one combined transposed solve
  for (a=0; a<na; ++a) {
    u = e->tmp1 + a*n;
    for (i=0; i<nx; ++i) u[i] = v[a*nx + i];
    for (i=0; i<nz; ++i) u[nx + i] = v[oz + a*nz + i];
    if (nq > 0) {
      vq = v + oq + a*nq;
      casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QX, -1, vq, u, 1);
      casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QZ, -1, vq, u + nx, 1);
    }
  }
  if (na > 0) {
    e->n_solve++;
    casadi_rosenbrock_iter_solve(e, e->tmp1, na, 1);
  }
  // Forward directions: the derivative of the transposed solve joins the right-hand side
  if (p->nfwd > 0 && na > 0) {
    for (j=0; j<p->nfwd; ++j) {
      for (a=0; a<na; ++a) {
        b = (1+j)*na + a;
        ub = e->tmp2 + (j*na + a)*n;
        u0 = e->tmp1 + a*n;
        for (i=0; i<nx; ++i) ub[i] = v[b*nx + i];
        for (i=0; i<nz; ++i) ub[nx + i] = v[oz + b*nz + i];
        if (nq > 0) {
          vq = v + oq + b*nq;
          vq0 = v + oq + a*nq;
          casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QX, -1, vq, ub, 1);
          casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QZ, -1, vq, ub + nx, 1);
          casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QX, j, vq0, ub, 1);
          casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_QZ, j, vq0, ub + nx, 1);
        }
        casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_XX, j, u0, ub, 1);
        casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_ZX, j, u0 + nx, ub, 1);
        casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_XZ, j, u0, ub + nx, 1);
        casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_ZZ, j, u0 + nx, ub + nx, 1);
      }
    }
    casadi_rosenbrock_iter_solve(e, e->tmp2, na * p->nfwd, 1);
  }
  // Back into the adjoint vector
  for (a=0; a<na; ++a) {
    u = e->tmp1 + a*n;
    for (i=0; i<nx; ++i) v[a*nx + i] = u[i];
    for (i=0; i<nz; ++i) v[oz + a*nz + i] = u[nx + i];
  }
  for (j=0; j<p->nfwd; ++j) {
    for (a=0; a<na; ++a) {
      b = (1+j)*na + a;
      ub = e->tmp2 + (j*na + a)*n;
      for (i=0; i<nx; ++i) v[b*nx + i] = ub[i];
      for (i=0; i<nz; ++i) v[oz + b*nz + i] = ub[nx + i];
    }
  }
}

// Transposed Newton correction on w, the algebraic part of an adjoint vector
// SYMBOL "rosenbrock_newton_step_trans"
template<typename T1>
void casadi_rosenbrock_newton_step_trans(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e,
    T1* w) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, a, j, nz, na;
  T1* wb;
  nz = p->nalg;
  na = p->nadj_dir;
  if (nz == 0 || na == 0) return;
  casadi_rosenbrock_alg_solve(e, w, na, 1);
  if (p->nfwd == 0) return;
  // Direction j: w_j - (dg/dz)_j^T times the nominal result
  for (j=0; j<p->nfwd; ++j) {
    for (a=0; a<na; ++a) {
      wb = w + ((1+j)*na + a)*nz;
      for (i=0; i<nz; ++i) wb[i] = -wb[i];
      casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_ZZ, j, w + a*nz, wb, 1);
      for (i=0; i<nz; ++i) wb[i] = -wb[i];
    }
  }
  casadi_rosenbrock_alg_solve(e, w + na*nz, na * p->nfwd, 1);
}

// Adds the outer products of the adjoint vector a with the stage vector u (the time
// column with the scale sigma) to the seeds of the Jacobian adjoint, jac_adj and jac_adj2
// SYMBOL "rosenbrock_accum_jac_adj"
template<typename T1>
void casadi_rosenbrock_accum_jac_adj(casadi_ivp_data<T1>* d, const T1* a, const T1* u,
    T1 sigma) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int dd, eq, g, k, c, el, j, na, nf, nnz, ne, nc, oa;
  const casadi_int *sp, *colind, *row;
  const T1 *ar, *arj, *uc, *ucj;
  T1 *ja, *ja2;
  T1 f;
  na = p->nadj_dir;
  nf = p->nfwd;
  if (!d->jac_adj) return;
  for (dd=0; dd<na; ++dd) {
    for (g=0; g<3; ++g) {
      for (eq=0; eq<3; ++eq) {
        k = eq + 3*g;
        sp = p->sp_jac[k];
        if (!sp) continue;
        nnz = p->off_jac[k+1] - p->off_jac[k];
        if (nnz == 0) continue;
        nc = sp[1];
        colind = sp + 2;
        row = sp + 2 + nc + 1;
        ne = eq == 0 ? p->ndiff : eq == 1 ? p->nalg : p->nquad;
        oa = eq == 0 ? 0 : eq == 1 ? p->nadj_x : p->nadj_x + p->nadj_z;
        ar = a + oa + dd*ne;
        uc = g == 0 ? u : g == 1 ? u + p->len_x : 0;
        ja = d->jac_adj + na*p->off_jac[k] + dd*nnz;
        for (c=0; c<nc; ++c) {
          f = uc ? uc[c] : sigma;
          for (el=colind[c]; el<colind[c+1]; ++el) ja[el] += ar[row[el]] * f;
        }
        if (nf == 0 || !d->jac_adj2) continue;
        for (j=0; j<nf; ++j) {
          arj = a + oa + ((1+j)*na + dd)*ne;
          ucj = g == 0 ? u + (1+j)*p->ndiff : g == 1 ? u + p->len_x + (1+j)*p->nalg : 0;
          ja2 = d->jac_adj2 + na*nf*p->off_jac[k] + (j*na + dd)*nnz;
          for (c=0; c<nc; ++c) {
            f = uc ? uc[c] : sigma;
            for (el=colind[c]; el<colind[c+1]; ++el) {
              ja2[el] += arj[row[el]] * f;
              if (ucj) ja2[el] += ar[row[el]] * ucj[c];
            }
          }
        }
      }
    }
  }
}

// dfdt from the time columns of the Jacobian, every part and direction
// SYMBOL "rosenbrock_dfdt"
template<typename T1>
void casadi_rosenbrock_dfdt(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, g, j, off, n1;
  const casadi_int* sp;
  T1 one;
  if (!e->dfdt) return;
  for (i=0; i<p->nv; ++i) e->dfdt[i] = 0;
  one = 1;
  for (g=0; g<3; ++g) {
    sp = p->sp_jac[CASADI_ROSENBROCK_JAC_XT + g];
    if (!sp || sp[1] == 0) continue;
    off = g == 0 ? 0 : g == 1 ? p->len_x : p->len_x + p->len_z;
    n1 = g == 0 ? p->ndiff : g == 1 ? p->nalg : p->nquad;
    casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_XT + g, -1, &one, e->dfdt + off, 0);
    for (j=0; j<p->nfwd; ++j) {
      casadi_rosenbrock_jac_mv(d, CASADI_ROSENBROCK_JAC_XT + g, j, &one,
        e->dfdt + off + (1+j)*n1, 0);
    }
  }
}

// Scaled norm of an algebraic correction dz at the corrected values z
// SYMBOL "rosenbrock_alg_norm"
template<typename T1>
T1 casadi_rosenbrock_alg_norm(const casadi_ivp_prob<T1>* p, const T1* dz, const T1* z) {
  casadi_int i, n;
  T1 s, q;
  n = p->n_alg_test;
  if (n <= 0) return 0;
  s = 0;
  for (i=0; i<n; ++i) {
    q = dz[i] / (p->abstol + p->reltol * fabs(z[i]));
    s += q * q;
  }
  return sqrt(s / n);
}

// Reverse sweep: 1 when jac holds the Jacobian at (req_t, req_x), req_x being x0 of the tape
// entry popped last, as the sweep asked for it before that entry was popped (its x0 and
// controls unchanged); never with zero-crossing events, whose shifted steps move the time of
// the Jacobian (host state outside the record)
// SYMBOL "rosenbrock_back_jac_held"
template<typename T1>
int casadi_rosenbrock_back_jac_held(const casadi_ivp_data<T1>* d,
    const casadi_rosenbrock_data<T1>* e) {
  return e->back_jac && d->prob->ne == 0 && d->req_x == d->x0 && d->tape_pos == e->back_pos
    && d->req_t == e->back_t;
}

// Reverse sweep: the Jacobian at (req_t, req_x) has arrived in jac; no factors of it yet
// SYMBOL "rosenbrock_back_jac_set"
template<typename T1>
void casadi_rosenbrock_back_jac_set(const casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  e->back_fact = e->back_fact_alg = 0;
  e->back_jac = d->req_x == d->x0;
  e->back_pos = d->tape_pos;
  e->back_t = d->req_t;
}

// Reverse sweep: factorises the iteration matrix with h_gamma unless its factors are at hand
// SYMBOL "rosenbrock_back_factorize"
template<typename T1>
int casadi_rosenbrock_back_factorize(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  if (e->back_jac && e->back_fact && e->back_h_gamma == e->h_gamma) return 0;
  e->back_fact = !casadi_rosenbrock_factorize(d, e);
  e->back_h_gamma = e->h_gamma;
  return !e->back_fact;
}

// Reverse sweep: the same for the algebraic block
// SYMBOL "rosenbrock_back_factorize_alg"
template<typename T1>
int casadi_rosenbrock_back_factorize_alg(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  if (e->back_jac && e->back_fact_alg) return 0;
  e->back_fact_alg = !casadi_rosenbrock_factorize_alg(d, e);
  return !e->back_fact_alg;
}

// Asks for the right-hand side at the argument of the current stage
// SYMBOL "rosenbrock_request_stage"
template<typename T1>
int casadi_rosenbrock_request_stage(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_ivp_stage_argument(d, d->stage);
  d->req_t = d->tstep + p->c[d->stage] * d->h;
  d->req_x = d->xk;
  d->req_y = d->k + d->stage*p->nv;
  return casadi_ivp_request(d, CASADI_IVP_REQ_RHS, 0, CASADI_ROSENBROCK_STAGE);
}

// Weight of stage j in the time derivative of the dense output at theta (see
// casadi_ivp_interpolate), for steps of size h
// SYMBOL "rosenbrock_slope_weight"
template<typename T1>
T1 casadi_rosenbrock_slope_weight(const casadi_ivp_prob<T1>* p, T1 theta, casadi_int j, T1 h) {
  casadi_int q;
  T1 v, pw;
  v = 0;
  pw = 1;
  for (q=0; q<p->nd; ++q) {
    if (p->bd_form) {
      v += p->bd[q*p->ns + j] * casadi_ivp_bernstein(theta, q + 1, p->nd - 1 - q, 1);
    } else {
      v += (T1) (q + 1) * p->bd[q*p->ns + j] * pw;
    }
    pw *= theta;
  }
  return v / h;
}

// y -= M times the time derivative of the dense output at t, y a stage vector: its
// differential and quadrature parts (M is zero on the algebraic part)
// SYMBOL "rosenbrock_out_slope"
template<typename T1>
void casadi_rosenbrock_out_slope(casadi_ivp_data<T1>* d, T1 t, T1* y) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, j, nv, oq;
  T1 theta, v;
  const T1* kj;
  nv = p->nv;
  oq = p->len_x + p->len_z;
  theta = (t - d->tstep) / d->h;
  for (j=0; j<p->ns; ++j) {
    v = casadi_rosenbrock_slope_weight(p, theta, j, d->h);
    if (v == 0) continue;
    kj = d->k + j*nv;
    for (i=0; i<p->len_x; ++i) y[i] -= v * kj[i];
    for (i=0; i<p->len_q; ++i) y[oq + i] -= v * kj[oq + i];
  }
}

// The adjoint of casadi_rosenbrock_out_slope: the rows of adj_k get -(slope weight) times the
// differential and quadrature parts of the adjoint vector a
// SYMBOL "rosenbrock_out_slope_trans"
template<typename T1>
void casadi_rosenbrock_out_slope_trans(casadi_ivp_data<T1>* d, T1 t, const T1* a) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, j, n, oq;
  T1 theta, v;
  T1* aj;
  n = p->nadj;
  oq = p->nadj_x + p->nadj_z;
  if (!d->adj_k) return;
  theta = (t - d->tstep) / d->h;
  for (j=0; j<p->ns; ++j) {
    v = casadi_rosenbrock_slope_weight(p, theta, j, d->h);
    if (v == 0) continue;
    aj = d->adj_k + j*n;
    for (i=0; i<p->nadj_x; ++i) aj[i] -= v * a[i];
    for (i=0; i<p->nadj_q; ++i) aj[oq + i] -= v * a[oq + i];
  }
}

// Output correction: xout, the dense output at t inside the last step, becomes
// xout + u with (M/(h gamma) - J) u = F(t, xout) - M xout', y holding F(t, xout) on entry
// and u on exit. One simplified Newton step of the step's own linearly implicit equations on
// the defect of the dense output: the components that the step's matrix makes stiff return
// to where their fast dynamics holds them (their error shrinks by about 1/(h gamma |lambda|)),
// the algebraic states to their equations, and the others keep the order of the dense output.
// The dense output in xout at t, inside the last step, is accurate enough to stand without
// the correction: the error estimate with the weights bd_est, in the norm of the error test
// (the controlled entries, scaled by abstol + reltol * max(|x0|, |xout|)), is at most out_tol.
// A NaN estimate is not. Depends on the nominal entries of the step only, so that the
// reverse sweep, which has the same stages and dense output, takes the same decision.
// Uses tmp1.
// SYMBOL "rosenbrock_out_accurate"
template<typename T1>
int casadi_rosenbrock_out_accurate(const casadi_ivp_data<T1>* d,
    const casadi_rosenbrock_data<T1>* e, T1 t) {
  const casadi_ivp_prob<T1>* p = d->prob;
  const casadi_rosenbrock_prob<T1>* pe = e->prob;
  casadi_int n, c, i, j, r;
  T1 theta, pw, wj, sc, q, sum;
  T1* est;
  if (!pe->bd_est || !(pe->out_tol > 0) || !d->k || !d->xout) return 0;
  n = casadi_ivp_step_n_controlled(p);
  if (n == 0) return 0;
  est = e->tmp1;
  for (c=0; c<n; ++c) est[c] = 0;
  theta = (t - d->tstep) / d->h;
  for (j=0; j<p->ns; ++j) {
    wj = 0;
    pw = theta;
    for (r=0; r<p->nd; ++r) {
      wj += pe->bd_est[r*p->ns + j] * pw;
      pw *= theta;
    }
    if (wj == 0) continue;
    for (c=0; c<n; ++c) est[c] += wj * d->k[j*p->nv + casadi_ivp_step_controlled(p, c)];
  }
  sum = 0;
  for (c=0; c<n; ++c) {
    i = casadi_ivp_step_controlled(p, c);
    sc = p->abstol + p->reltol * casadi_ivp_step_max(fabs(d->x0[i]), fabs(d->xout[i]));
    q = est[c] / sc;
    sum += q * q;
  }
  return sqrt(sum / (T1) n) <= pe->out_tol;
}

// SYMBOL "rosenbrock_out_correct"
template<typename T1>
void casadi_rosenbrock_out_correct(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e,
    T1 t, T1* y) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i;
  casadi_rosenbrock_out_slope(d, t, y);
  casadi_rosenbrock_solve(d, e, y);
  for (i=0; i<p->nv; ++i) d->xout[i] += y[i];
}

// SYMBOL "rosenbrock"
template<typename T1>
int casadi_rosenbrock(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e);

// SYMBOL "rosenbrock_forward"
template<typename T1>
int casadi_rosenbrock_forward(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  const casadi_ivp_prob<T1>* p = d->prob;
  const casadi_rosenbrock_prob<T1>* pe = e->prob;
  casadi_int i, nv, ns, need;
  int r, fixed;
  T1 nrm;
  T1 *z, *dz;
  nv = p->nv;
  ns = p->ns;
  // Fixed steps or steps of a nominal record: no error test of our own
  fixed = p->step_size > 0 || d->nom;
  // The forward requests overwrite the Jacobian and the factors the reverse sweep held
  e->back_jac = e->back_fact = e->back_fact_alg = 0;
  switch (d->next) {
    case CASADI_IVP_ADVANCE: goto advance;
    case CASADI_ROSENBROCK_INIT: goto init;
    case CASADI_ROSENBROCK_INIT_RHS: goto init_rhs;
    case CASADI_ROSENBROCK_INIT_JAC: goto init_jac;
    case CASADI_ROSENBROCK_INIT_FWD_JAC: goto init_fwd_jac;
    case CASADI_ROSENBROCK_INIT_FWD_RHS: goto init_fwd_rhs;
    case CASADI_ROSENBROCK_INIT_DONE: goto init_done;
    case CASADI_ROSENBROCK_GATE: goto gate;
    case CASADI_ROSENBROCK_PROPOSED: goto proposed;
    case CASADI_ROSENBROCK_INITIAL_RHS: goto initial_rhs;
    case CASADI_ROSENBROCK_STEP_START: goto step_start;
    case CASADI_ROSENBROCK_STEP_JAC: goto step_jac;
    case CASADI_ROSENBROCK_NOMINAL: goto nominal;
    case CASADI_ROSENBROCK_STAGE: goto stage;
    case CASADI_ROSENBROCK_VERDICT: goto verdict;
    case CASADI_ROSENBROCK_ZERO: goto zero;
    case CASADI_ROSENBROCK_OUTPUT: goto output;
    default: return 0;
  }

advance:
  // Called by the host: no request of ours is pending
  d->req_fail = 0;
  e->jac_kept = 0;
  // The first run of a call is set up before anything is delivered, an output at t0
  // included, so that no output carries the guess z0
  if (d->restart || (d->reinit && e->need_init)) {
    casadi_ivp_run_setup(d);
    e->need_init = p->len_z > 0;
  }
  if (e->need_init) goto init;
  d->next = CASADI_ROSENBROCK_GATE;
  goto gate;

init:
  // Consistent algebraic states by Newton iteration on the algebraic equations
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_TAPE_FULL);
  if (d->taping) {
    need = nv + p->nu + 5;
    d->tape_need = d->tape_pos + need;
    if (d->tape_cap - d->tape_pos < need) {
      if (p->max_tape_steps > 0) return casadi_ivp_stop(d, CASADI_IVP_TAPE_FULL);
      return casadi_ivp_request(d, CASADI_IVP_REQ_TAPE, 0, CASADI_ROSENBROCK_INIT);
    }
  }
  casadi_ivp_copy(d->u_run, p->nu, d->u);
  d->req_x = d->x;
  d->req_t = d->t;
  e->n_iter = 0;
  d->req_y = d->k;
  return casadi_ivp_request(d, CASADI_IVP_REQ_RHS, 0, CASADI_ROSENBROCK_INIT_RHS);

init_rhs:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_INIT_FAILED);
  d->n_rhs++;
  return casadi_ivp_request(d, CASADI_IVP_REQ_JAC, 0, CASADI_ROSENBROCK_INIT_JAC);

init_jac:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_INIT_FAILED);
  if (casadi_rosenbrock_factorize_alg(d, e)) return casadi_ivp_stop(d, CASADI_IVP_INIT_FAILED);
  d->n_jac++;
  dz = d->k + p->len_x;
  z = d->x + p->len_x;
  casadi_rosenbrock_newton_step(d, e, dz);
  for (i=0; i<p->len_z; ++i) z[i] -= dz[i];
  nrm = casadi_rosenbrock_alg_norm(p, dz, z);
  e->n_iter++;
  // NaN fails the comparison: not finite
  if (e->n_iter > pe->init_max_iter || !(nrm - nrm == 0)) {
    return casadi_ivp_stop(d, CASADI_IVP_INIT_FAILED);
  }
  if (nrm > pe->init_tol) {
    d->req_y = d->k;
    return casadi_ivp_request(d, CASADI_IVP_REQ_RHS, 0, CASADI_ROSENBROCK_INIT_RHS);
  }
  if (p->nfwd > 0) {
    return casadi_ivp_request(d, CASADI_IVP_REQ_JAC, 0, CASADI_ROSENBROCK_INIT_FWD_JAC);
  }
  goto init_done;

init_fwd_jac:
  // Forward directions of the consistent states, at the converged point
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_INIT_FAILED);
  if (casadi_rosenbrock_factorize_alg(d, e)) return casadi_ivp_stop(d, CASADI_IVP_INIT_FAILED);
  d->n_jac++;
  d->req_y = d->k;
  return casadi_ivp_request(d, CASADI_IVP_REQ_RHS, 0, CASADI_ROSENBROCK_INIT_FWD_RHS);

init_fwd_rhs:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_INIT_FAILED);
  d->n_rhs++;
  dz = d->k + p->len_x + p->nalg;
  casadi_rosenbrock_alg_solve(e, dz, p->nfwd, 0);
  z = d->x + p->len_x + p->nalg;
  for (i=0; i<p->nfwd * p->nalg; ++i) z[i] -= dz[i];

init_done:
  e->need_init = 0;
  if (d->taping) {
    d->kind = CASADI_IVP_KIND_SNAPSHOT;
    casadi_ivp_tape_push(d, d->x, (T1) 0, d->t, d->t);
  }
  d->next = CASADI_ROSENBROCK_GATE;

gate:
  r = casadi_ivp_gate(d, CASADI_ROSENBROCK_GATE);
  if (r == CASADI_IVP_GATE_RUN) goto advance;
  if (r == CASADI_IVP_GATE_REQUEST) return 1;
  if (r == CASADI_IVP_GATE_OUTPUT) {
    // Interpolated output: the correction with the step's iteration matrix, whose factors
    // are at hand, unless the dense output is accurate enough; otherwise the dense output, its
    // algebraic states corrected by one Newton step
    e->out_full = pe->out_corr && !casadi_rosenbrock_out_accurate(d, e, d->tout);
    if (e->out_full) {
      e->n_out_corr++;
    } else if (pe->out_corr) {
      e->n_out_dense++;
    }
    if (!e->out_full) {
      if (p->len_z == 0) return 0;
      if (casadi_rosenbrock_factorize_alg(d, e)) {
        return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
      }
    }
    d->req_t = d->tout;
    d->req_x = d->xout;
    d->req_y = d->xk;
    return casadi_ivp_request(d, CASADI_IVP_REQ_RHS, 0, CASADI_ROSENBROCK_OUTPUT);
  }
  if (r != CASADI_IVP_GATE_STEP) return 0;
  if (d->nom) {
    d->next = CASADI_ROSENBROCK_NOMINAL;
    goto nominal;
  }
  if (p->step_size > 0) {
    d->h = d->run_h;
    d->next = CASADI_ROSENBROCK_STEP_START;
    goto step_start;
  }
  return casadi_ivp_request(d, CASADI_IVP_REQ_STEP, CASADI_IVP_STEP_PROPOSE,
    CASADI_ROSENBROCK_PROPOSED);

proposed:
  if (d->h > 0) goto step_start;
  // No proposal: right-hand side at (t, x) for an initial step size
  d->req_x = d->x;
  d->req_t = d->t;
  d->req_y = d->k;
  return casadi_ivp_request(d, CASADI_IVP_REQ_RHS, 0, CASADI_ROSENBROCK_INITIAL_RHS);

initial_rhs:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  d->n_rhs++;
  return casadi_ivp_request(d, CASADI_IVP_REQ_STEP, CASADI_IVP_STEP_INITIAL,
    CASADI_ROSENBROCK_PROPOSED);

step_start:
  // A retry from the start of the attempt before it keeps that attempt's Jacobian
  r = e->jac_kept && d->t == d->tstep && d->x && d->x0;
  for (i=0; r && i<nv; ++i) r = d->x[i] == d->x0[i];
  e->jac_kept = 0;
  if (r) goto step_matrix;
  d->tstep = d->t;
  casadi_ivp_copy(d->x, nv, d->x0);
  d->req_t = d->tstep;
  d->req_x = d->x0;
  return casadi_ivp_request(d, CASADI_IVP_REQ_JAC, 0, CASADI_ROSENBROCK_STEP_JAC);

step_jac:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  d->n_jac++;

step_matrix:
  casadi_rosenbrock_dfdt(d, e);
  e->h_gamma = d->h * pe->gamma;
  if (casadi_rosenbrock_factorize(d, e)) goto step_failed;
  d->stage = 0;
  return casadi_rosenbrock_request_stage(d);

nominal:
  if (!e->nom) return casadi_ivp_stop(d, CASADI_IVP_UNSUPPORTED);
  if (casadi_rosenbrock(d->nom, e->nom)) {
    d->req_ivp = d->nom;
    return 1;
  }
  r = casadi_ivp_follow(d);
  if (r != CASADI_IVP_OK) return casadi_ivp_stop(d, r);
  d->next = CASADI_ROSENBROCK_STEP_START;
  goto step_start;

stage:
  if (d->req_fail) goto step_failed;
  d->n_rhs++;
  casadi_rosenbrock_stage_rhs(d, e, d->stage);
  casadi_rosenbrock_solve(d, e, d->k + d->stage*nv);
  d->stage++;
  if (d->stage < ns) return casadi_rosenbrock_request_stage(d);
  // All stages done: the new state
  casadi_ivp_copy(d->x0, nv, d->x);
  casadi_ivp_combine(d->x, nv, d->k, nv, p->b, ns, (T1) 1);
  if (!fixed) {
    return casadi_ivp_request(d, CASADI_IVP_REQ_STEP, CASADI_IVP_STEP_TEST,
      CASADI_ROSENBROCK_VERDICT);
  }
  d->accepted = 1;
  d->next = CASADI_ROSENBROCK_VERDICT;
  if (d->status != CASADI_IVP_OK) return casadi_ivp_stop(d, d->status);
  goto accept;

step_failed:
  // Singular iteration matrix or failed stage evaluation: a smaller step, if any
  if (fixed) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  return casadi_ivp_request(d, CASADI_IVP_REQ_STEP, CASADI_IVP_STEP_SHRINK,
    CASADI_ROSENBROCK_VERDICT);

verdict:
  if (d->status != CASADI_IVP_OK) return casadi_ivp_stop(d, d->status);
  if (!d->accepted) {
    // Retry from x, which the host has reset to x0, with the new h
    e->jac_kept = 1;
    d->next = CASADI_ROSENBROCK_GATE;
    goto gate;
  }

accept:
  casadi_ivp_accept(d);
  if (p->ne > 0) return casadi_ivp_request(d, CASADI_IVP_REQ_ZERO, 0, CASADI_ROSENBROCK_ZERO);

zero:
  if (d->status != CASADI_IVP_OK) return casadi_ivp_stop(d, d->status);
  d->next = CASADI_ROSENBROCK_GATE;
  // A nominal record hands each step to its follower
  if (d->one_step) return 0;
  goto gate;

output:
  if (d->req_fail) {
    // Without algebraic states the dense output stands on its own
    if (e->out_full && p->len_z == 0) return casadi_ivp_stop(d, CASADI_IVP_OK);
    return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  }
  d->n_rhs++;
  if (e->out_full) {
    casadi_rosenbrock_out_correct(d, e, d->tout, d->xk);
    return casadi_ivp_stop(d, CASADI_IVP_OK);
  }
  dz = d->xk + p->len_x;
  casadi_rosenbrock_newton_step(d, e, dz);
  z = d->xout + p->len_x;
  for (i=0; i<p->len_z; ++i) z[i] -= dz[i];
  return casadi_ivp_stop(d, CASADI_IVP_OK);
}

// Zeroes the seeds of the Jacobian adjoint
// SYMBOL "rosenbrock_clear_jac_adj"
template<typename T1>
void casadi_rosenbrock_clear_jac_adj(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, n;
  if (!d->jac_adj) return;
  n = p->nnz_jac * p->nadj_dir * (p->nfwd + 1);
  for (i=0; i<n; ++i) d->jac_adj[i] = 0;
}

// Reverse part: output seeds, the reversal loop over the tape, consistent
// initialisations through the implicit function theorem and the stage adjoints
// SYMBOL "rosenbrock_backward"
template<typename T1>
int casadi_rosenbrock_backward(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  const casadi_ivp_prob<T1>* p = d->prob;
  const casadi_rosenbrock_prob<T1>* pe = e->prob;
  casadi_int i, j, s, n, ns, nv, oz, oq;
  T1 cf;
  T1 *as, *aj, *w;
  n = p->nadj;
  ns = p->ns;
  nv = p->nv;
  oz = p->nadj_x;
  oq = p->nadj_x + p->nadj_z;
  switch (d->next) {
    case CASADI_IVP_SEED: goto seed;
    case CASADI_IVP_REVERSE: goto loop;
    case CASADI_ROSENBROCK_BACK: goto loop;
    case CASADI_ROSENBROCK_BACK_INIT: goto back_init;
    case CASADI_ROSENBROCK_BACK_INIT_VJP: goto back_init_vjp;
    case CASADI_ROSENBROCK_BACK_STEP: goto back_step;
    case CASADI_ROSENBROCK_BACK_STAGE: goto back_stage;
    case CASADI_ROSENBROCK_BACK_STAGE_VJP: goto back_stage_vjp;
    case CASADI_ROSENBROCK_BACK_JAC_VJP: goto back_jac_vjp;
    case CASADI_ROSENBROCK_BACK_OUT_JAC: goto out_jac;
    case CASADI_ROSENBROCK_BACK_OUT_RHS: goto out_rhs;
    case CASADI_ROSENBROCK_BACK_OUT_VJP: goto out_vjp;
    default: return 0;
  }

seed:
  // Output seed adj_out at tadj: find the entry it falls into
  d->req_fail = 0;
  if (!casadi_ivp_seed_entry(d)) {
    if (d->adj_x && d->adj_out) {
      for (i=0; i<n; ++i) d->adj_x[i] += d->adj_out[i];
    }
    return casadi_ivp_stop(d, CASADI_IVP_OK);
  }
  // Inside the step: dense output, then its correction where the forward sweep made one
  casadi_ivp_interpolate(d, d->tadj, d->xout);
  e->out_full = pe->out_corr && !casadi_rosenbrock_out_accurate(d, e, d->tadj);
  if (!e->out_full && p->len_z == 0) {
    casadi_ivp_seed_stages(d);
    return casadi_ivp_stop(d, CASADI_IVP_OK);
  }
  d->req_t = d->tstep;
  d->req_x = d->x0;
  if (casadi_rosenbrock_back_jac_held(d, e)) {
    d->next = CASADI_ROSENBROCK_BACK_OUT_JAC;
    goto out_jac_held;
  }
  return casadi_ivp_request(d, CASADI_IVP_REQ_JAC, 0, CASADI_ROSENBROCK_BACK_OUT_JAC);

loop:
  if (d->status != CASADI_IVP_OK) return casadi_ivp_stop(d, d->status);
  while (1) {
    if (!d->popped) {
      if (casadi_ivp_tape_pop(d)) return casadi_ivp_stop(d, CASADI_IVP_OK);
      d->popped = 1;
    }
    if (d->kind == CASADI_IVP_KIND_MARKER) {
      if (d->tstep > d->tback) {
        d->popped = 0;
        continue;
      }
      if (d->tstep <= d->tout) {
        d->t = d->tout;
        return casadi_ivp_stop(d, CASADI_IVP_OK);
      }
      d->popped = 0;
      return casadi_ivp_request(d, CASADI_IVP_REQ_TRANSITION, 0, CASADI_ROSENBROCK_BACK);
    }
    if (d->tout_rec > d->tback) {
      d->popped = 0;
      continue;
    }
    if (d->tout_rec < d->tback) {
      // Belongs to an earlier output interval
      d->t = d->tout;
      return casadi_ivp_stop(d, CASADI_IVP_OK);
    }
    d->popped = 0;
    d->req_t = d->tstep;
    d->req_x = d->x0;
    if (casadi_rosenbrock_back_jac_held(d, e)) {
      if (d->kind == CASADI_IVP_KIND_SNAPSHOT) {
        d->next = CASADI_ROSENBROCK_BACK_INIT;
        goto back_init_held;
      }
      d->next = CASADI_ROSENBROCK_BACK_STEP;
      goto back_step_held;
    }
    return casadi_ivp_request(d, CASADI_IVP_REQ_JAC, 0,
      d->kind == CASADI_IVP_KIND_SNAPSHOT ? CASADI_ROSENBROCK_BACK_INIT
      : CASADI_ROSENBROCK_BACK_STEP);
  }

back_init:
  // Consistent algebraic states z*(x, p, u): adjoint by the implicit function theorem
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  casadi_rosenbrock_back_jac_set(d, e);

back_init_held:
  if (casadi_rosenbrock_back_factorize_alg(d, e)) {
    return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  }
  w = e->tmp1;
  for (i=0; i<n; ++i) w[i] = 0;
  for (i=0; i<p->nadj_z; ++i) w[oz + i] = d->adj_x[oz + i];
  casadi_rosenbrock_newton_step_trans(d, e, w + oz);
  for (i=0; i<p->nadj_z; ++i) w[oz + i] = -w[oz + i];
  casadi_ivp_clear_vjp(d);
  d->req_t = d->tstep;
  d->req_x = d->x0;
  d->req_v = w;
  return casadi_ivp_request(d, CASADI_IVP_REQ_VJP, 0, CASADI_ROSENBROCK_BACK_INIT_VJP);

back_init_vjp:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  d->n_adj++;
  casadi_ivp_add_vjp(d, d->adj_x);
  // The initial guess of the algebraic states has no influence
  for (i=0; i<p->nadj_z; ++i) d->adj_x[oz + i] = 0;
  d->t = d->tstep;
  d->next = CASADI_ROSENBROCK_BACK;
  goto loop;

back_step:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  casadi_rosenbrock_back_jac_set(d, e);

back_step_held:
  e->h_gamma = d->h * pe->gamma;
  if (casadi_rosenbrock_back_factorize(d, e)) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  casadi_ivp_back_step_begin(d);
  d->next = CASADI_ROSENBROCK_BACK_STAGE;

back_stage:
  if (d->stage > 0) {
    s = --d->stage;
    as = d->adj_k + s*n;
    casadi_rosenbrock_solve_trans(d, e, as);
    casadi_rosenbrock_accum_jac_adj(d, as, d->k + s*nv, pe->gamma_sum[s] * d->h);
    casadi_ivp_stage_argument(d, s);
    casadi_ivp_clear_vjp(d);
    d->req_t = d->tstep + p->c[s] * d->h;
    d->req_x = d->xk;
    d->req_v = as;
    return casadi_ivp_request(d, CASADI_IVP_REQ_VJP, 0, CASADI_ROSENBROCK_BACK_STAGE_VJP);
  }
  // All stages done: the Jacobian at the step start
  casadi_ivp_clear_vjp(d);
  d->req_t = d->tstep;
  d->req_x = d->x0;
  return casadi_ivp_request(d, CASADI_IVP_REQ_JAC_VJP, 0, CASADI_ROSENBROCK_BACK_JAC_VJP);

back_stage_vjp:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  d->n_adj++;
  casadi_ivp_add_vjp(d, d->adj_x);
  s = d->stage;
  as = d->adj_k + s*n;
  for (j=0; j<s; ++j) {
    aj = d->adj_k + j*n;
    // Stage argument x0 + sum_j a_sj k_j
    cf = p->a[s*ns + j];
    if (cf != 0) {
      for (i=0; i<p->nadj_x; ++i) aj[i] += cf * d->vjp_x[i];
      for (i=0; i<p->nadj_z; ++i) aj[oz + i] += cf * d->vjp_z[i];
    }
    // Coupling (C_sj / h) M k_j in the stage right-hand side
    cf = pe->c[s*ns + j] / d->h;
    if (cf != 0) {
      for (i=0; i<p->nadj_x; ++i) aj[i] += cf * as[i];
      for (i=0; i<p->nadj_q; ++i) aj[oq + i] += cf * as[oq + i];
    }
  }
  d->next = CASADI_ROSENBROCK_BACK_STAGE;
  goto back_stage;

back_jac_vjp:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  casadi_ivp_add_vjp(d, d->adj_x);
  casadi_rosenbrock_clear_jac_adj(d);
  d->t = d->tstep;
  d->next = CASADI_ROSENBROCK_BACK;
  goto loop;

out_jac:
  // Output inside a step: the correction with the step's iteration matrix, or (algebraic
  // states) the Newton correction with the algebraic block
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  casadi_rosenbrock_back_jac_set(d, e);

out_jac_held:
  if (e->out_full) {
    e->h_gamma = d->h * pe->gamma;
    if (casadi_rosenbrock_back_factorize(d, e)) {
      return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
    }
  } else if (casadi_rosenbrock_back_factorize_alg(d, e)) {
    return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  }
  d->req_t = d->tadj;
  d->req_x = d->xout;
  d->req_y = d->xk;
  return casadi_ivp_request(d, CASADI_IVP_REQ_RHS, 0, CASADI_ROSENBROCK_BACK_OUT_RHS);

out_rhs:
  if (d->req_fail) {
    // The forward sweep kept the dense output (see the forward output state)
    if (e->out_full && p->len_z == 0) {
      casadi_ivp_seed_stages(d);
      return casadi_ivp_stop(d, CASADI_IVP_OK);
    }
    return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  }
  if (e->out_full) {
    // Forward: xout = p + u, (M/(h gamma) - J) u = F(tadj, p) - M p', p the dense output.
    // The seed of p, then that of the right-hand side of u (in adj_out), the Jacobian's through
    // the matrix and the stages' through p'; F's below
    casadi_rosenbrock_out_slope(d, d->tadj, d->xk);
    casadi_rosenbrock_solve(d, e, d->xk);
    casadi_ivp_seed_stages(d);
    casadi_rosenbrock_solve_trans(d, e, d->adj_out);
    casadi_rosenbrock_accum_jac_adj(d, d->adj_out, d->xk, (T1) 0);
    casadi_rosenbrock_out_slope_trans(d, d->tadj, d->adj_out);
    casadi_ivp_clear_vjp(d);
    d->req_t = d->tadj;
    d->req_x = d->xout;
    d->req_v = d->adj_out;
    return casadi_ivp_request(d, CASADI_IVP_REQ_VJP, 0, CASADI_ROSENBROCK_BACK_OUT_VJP);
  }
  // dz of the forward correction z = z_interp - dz
  casadi_rosenbrock_newton_step(d, e, d->xk + p->len_x);
  w = e->tmp1;
  for (i=0; i<n; ++i) w[i] = 0;
  for (i=0; i<p->nadj_z; ++i) w[oz + i] = d->adj_out[oz + i];
  casadi_rosenbrock_newton_step_trans(d, e, w + oz);
  for (i=0; i<nv; ++i) e->tmp2[i] = 0;
  for (i=0; i<p->len_z; ++i) e->tmp2[p->len_x + i] = d->xk[p->len_x + i];
  // The algebraic block of the step-start Jacobian enters through dz
  casadi_rosenbrock_accum_jac_adj(d, w, e->tmp2, (T1) 0);
  for (i=0; i<p->nadj_z; ++i) w[oz + i] = -w[oz + i];
  casadi_ivp_clear_vjp(d);
  d->req_t = d->tadj;
  d->req_x = d->xout;
  d->req_v = w;
  return casadi_ivp_request(d, CASADI_IVP_REQ_VJP, 0, CASADI_ROSENBROCK_BACK_OUT_VJP);

out_vjp:
  if (d->req_fail) return casadi_ivp_stop(d, CASADI_IVP_EVAL_FAILED);
  d->n_adj++;
  if (e->out_full) {
    // The seed of p through F, spread over the step like the output seed itself
    for (i=0; i<n; ++i) d->adj_out[i] = 0;
  }
  for (i=0; i<p->nadj_x; ++i) d->adj_out[i] += d->vjp_x[i];
  for (i=0; i<p->nadj_z; ++i) d->adj_out[oz + i] += d->vjp_z[i];
  if (d->adj_p) for (i=0; i<p->nadj_p; ++i) d->adj_p[i] += d->vjp_p[i];
  if (d->adj_u_step) for (i=0; i<p->nadj_u; ++i) d->adj_u_step[i] += d->vjp_u[i];
  casadi_ivp_seed_stages(d);
  return casadi_ivp_stop(d, CASADI_IVP_OK);
}

template<typename T1>
int casadi_rosenbrock(casadi_ivp_data<T1>* d, casadi_rosenbrock_data<T1>* e) {
  if (d->next == CASADI_IVP_SEED || d->next == CASADI_IVP_REVERSE
      || d->next >= CASADI_ROSENBROCK_BACK) {
    return casadi_rosenbrock_backward(d, e);
  }
  return casadi_rosenbrock_forward(d, e);
}

#ifdef __cplusplus
}  // namespace casadi
#endif

#endif  // CASADI_ROSENBROCK_HPP
