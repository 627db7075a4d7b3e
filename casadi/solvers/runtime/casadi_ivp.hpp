// NOLINT(legal/copyright)
//
// Shared integration runtime of the explicit and the linearly implicit
// integrators: problem record, work record, request protocol, dense output,
// stage arguments, step tape and adjoint accumulation.
//
// The text between the include guard and the namespace lines is plain C apart
// from the template lines; code generation emits it with T1 = casadi_real.

#ifndef CASADI_IVP_HPP
#define CASADI_IVP_HPP

#include <math.h>

#ifdef __cplusplus
namespace casadi {
#endif

#if !defined(CASADI_TYPES_HPP) && !defined(casadi_int)
typedef long long int casadi_int;
#endif

// Resume states (next) with the same meaning for every kernel
enum {
  CASADI_IVP_IDLE = 0,
  CASADI_IVP_ADVANCE = 1,
  CASADI_IVP_SEED = 2,
  CASADI_IVP_REVERSE = 3
};

// Request codes (req)
enum {
  CASADI_IVP_REQ_RHS = 0,
  CASADI_IVP_REQ_JAC = 1,
  CASADI_IVP_REQ_VJP = 2,
  CASADI_IVP_REQ_JAC_VJP = 3,
  CASADI_IVP_REQ_TAPE = 7,
  CASADI_IVP_REQ_STEP = 8,
  CASADI_IVP_REQ_ZERO = 9,
  CASADI_IVP_REQ_TRANSITION = 10
};

// Variants of CASADI_IVP_REQ_STEP (req_arg)
enum {
  CASADI_IVP_STEP_PROPOSE = 0,
  CASADI_IVP_STEP_INITIAL = 1,
  CASADI_IVP_STEP_TEST = 2,
  CASADI_IVP_STEP_SHRINK = 3
};

// Status values (status when a kernel returns 0 with next == 0)
enum {
  CASADI_IVP_OK = 0,
  CASADI_IVP_STEP_BUDGET = 1,
  CASADI_IVP_UNSUPPORTED = 2,
  CASADI_IVP_INIT_FAILED = 3,
  CASADI_IVP_EVAL_FAILED = 4,
  CASADI_IVP_TAPE_FULL = 5
};

// Kinds of tape entries (kind)
enum {
  CASADI_IVP_KIND_STEP = 0,
  CASADI_IVP_KIND_SNAPSHOT = 1,
  CASADI_IVP_KIND_MARKER = 2,
  // Added to the kind word of a step entry whose stage 0 is the last stage of the step
  // before (reused)
  CASADI_IVP_KIND_REUSED = 4
};

// Results of casadi_ivp_gate
enum {
  CASADI_IVP_GATE_STOP = 0,
  CASADI_IVP_GATE_REQUEST = 1,
  CASADI_IVP_GATE_RUN = 2,
  CASADI_IVP_GATE_STEP = 3,
  CASADI_IVP_GATE_OUTPUT = 4
};

// SYMBOL "ivp_prob"
template<typename T1>
struct casadi_ivp_prob {
  // Differential states, algebraic states, quadratures of one direction
  casadi_int ndiff;
  casadi_int nalg;
  casadi_int nquad;
  // Forward directions after the nominal part of a state vector
  casadi_int nfwd;
  // Adjoint directions handled together by the transposed solves
  casadi_int nadj_dir;
  // Number of stages
  casadi_int ns;
  // Stage matrix, ns x ns, row-major
  const T1* a;
  // Stage nodes (ns)
  const T1* c;
  // Solution weights (ns)
  const T1* b;
  // Dense output: nd x ns, row r for the basis function phi_r of bd_form (below)
  casadi_int nd;
  const T1* bd;
  // Jacobian blocks: (ode, alg, quad) by x, by z, by t
  const casadi_int* sp_jac[9];
  // > 0: fixed tape capacity in the work vector; 0: the host grows the tape
  casadi_int max_tape_steps;
  // > 0: fixed steps of at most this size; 0: adaptive steps
  T1 step_size;
  // Leading algebraic entries in the consistency test
  casadi_int n_alg_test;
  T1 abstol;
  T1 reltol;
  // Most steps per output interval (adaptive)
  casadi_int max_num_steps;
  // Zero-crossing functions; > 0 turns on CASADI_IVP_REQ_ZERO after each step
  casadi_int ne;
  // Differential, algebraic and quadrature parts of a state vector
  casadi_int len_x;
  casadi_int len_z;
  casadi_int len_q;
  // Input vector length
  casadi_int nu;
  // Blocks of a vector-Jacobian product and of a state adjoint
  casadi_int nadj_x;
  casadi_int nadj_z;
  casadi_int nadj_q;
  casadi_int nadj_p;
  casadi_int nadj_u;
  // Integrated state length
  casadi_int nv;
  // State adjoint length: nadj_x + nadj_z + nadj_q
  casadi_int nadj;
  // Offsets of the nine Jacobian blocks in the Jacobian vector, end in [9]
  casadi_int off_jac[10];
  casadi_int nnz_jac;
  // Host only, never read by a kernel: error weights (ns, null without
  // an embedded method) and the order of the embedded method
  const T1* e;
  casadi_int order;
  // Host only: step-size controller settings
  T1 step0;
  T1 min_step_size;
  T1 max_step_size;
  int quad_err_con;
  // Basis of the dense output, see casadi_ivp_interpolate: 0 powers of theta, 1 Bernstein
  int bd_form;
  // Host only: most rejections of one step by the error test in a row
  casadi_int max_rejections;
};
// C-REPLACE "casadi_ivp_prob<T1>" "struct casadi_ivp_prob"

// C-REPLACE "casadi_ivp_data<T1>" "struct casadi_ivp_data"
// SYMBOL "ivp_data"
template<typename T1>
struct casadi_ivp_data {
  const casadi_ivp_prob<T1>* prob;
  // Record on which the pending request is served
  casadi_ivp_data<T1>* req_ivp;
  // Nominal record whose steps this record follows, or null
  casadi_ivp_data<T1>* nom;
  // Return after every accepted step (nominal record of a follower)
  int one_step;
  // Pending request and its variant
  int req;
  int req_arg;
  // Verdict on the step just computed; 1 accepts
  int accepted;
  // Resume state, 0 idle
  casadi_int next;
  int status;
  // Set by the host when the last request failed
  int req_fail;
  // Request arguments and result
  T1 req_t;
  const T1* req_x;
  const T1* req_v;
  T1* req_y;
  // Current time; next output time (forward) or lower end (reverse)
  T1 t;
  T1 tout;
  // End of the current run
  T1 tstop;
  // Reverse: output time at the upper end of the interval
  T1 tback;
  T1* x;
  T1* xout;
  // Inputs of the run and of the current step (nu)
  const T1* u_run;
  T1* u;
  // Current step: start time, size; end time and tout of a restored entry
  T1 tstep;
  T1 h;
  T1 tend;
  T1 tout_rec;
  T1* x0;
  casadi_int stage;
  // Stage increments, ns rows of nv
  T1* k;
  // Stage argument (nv)
  T1* xk;
  // Dense-output weights (ns)
  T1* w;
  // Adjoints: running state adjoint, stage adjoints (ns rows of nadj),
  // step-start part of seeds inside the step, output seed at tadj
  T1* adj_x;
  T1* adj_k;
  T1* adj_x0;
  T1* adj_out;
  T1 tadj;
  T1* adj_u_step;
  // Jacobian values and seeds of their products
  T1* jac;
  T1* jac2;
  T1* jac_adj;
  T1* jac_adj2;
  // Blocks of the last vector-Jacobian product
  T1* vjp_x;
  T1* vjp_z;
  T1* vjp_p;
  T1* vjp_u;
  // Adjoint accumulators
  T1* adj_p;
  T1* adj_u;
  // Tape: buffer, doubles in use, capacity, length needed by the next step
  T1* tape;
  casadi_int tape_pos;
  casadi_int tape_cap;
  casadi_int tape_need;
  int restart;
  int taping;
  int kind;
  int popped;
  // Fixed-step run
  T1 run_t0;
  T1 run_tf;
  T1 run_h;
  casadi_int run_n;
  casadi_int run_k;
  // Host only (step-size controller): the next proposal, the error of the last accepted step
  T1 h_next;
  T1 err_last;
  // Host flag, cleared by the kernels after every accepted step
  int step_flag;
  // The proposed step was cut to end exactly at tstop
  int hit_tstop;
  // Steps taken in the current output interval
  casadi_int n_steps;
  // Host only: time and step size of the last failure, the error of a rejection that stopped
  // the run, two free words; rejected steps, failed evaluations, steps of all output
  // intervals, kind of the last failure, the host's own evaluations
  T1 fail_t;
  T1 fail_h;
  T1 err_fail;
  T1 spare_r0;
  T1 spare_r1;
  casadi_int n_rej;
  casadi_int n_fail;
  casadi_int n_total;
  casadi_int fail_kind;
  casadi_int n_rhs_host;
  // A new run begins before the next step
  int reinit;
  // Host only: the last attempt was rejected, rejections of this step in a row, a free word
  int rejected;
  casadi_int n_rej_row;
  casadi_int spare_i0;
  // Statistics
  casadi_int n_acc;
  // Host only: a free word
  casadi_int spare_i1;
  casadi_int n_rhs;
  casadi_int n_jac;
  // Products requested by the reverse sweep, zero seeds included (the host skips evaluating
  // those); a reused stage 0 and the stage it reuses request one together
  casadi_int n_adj;
  // Host only: a free word
  casadi_int spare_i2;
  // Stage 0 of the current step is the last stage of the step before, at the same point:
  // set by a kernel that reuses it, taped with the step, restored by casadi_ivp_tape_pop
  int reused;
  // Reverse: seed (nadj) of a product carried to the last stage of the step below, pending
  // while chain is set
  T1* adj_chain;
  int chain;
};

// y = x (n entries), or zeros when x is absent; nothing when y is absent
// SYMBOL "ivp_copy"
template<typename T1>
void casadi_ivp_copy(const T1* x, casadi_int n, T1* y) {
  casadi_int i;
  if (!y) return;
  if (x) {
    for (i=0; i<n; ++i) y[i] = x[i];
  } else {
    for (i=0; i<n; ++i) y[i] = 0;
  }
}

// y += sum over the rows j < m of k (nv apart, n entries each) times c[j] / den, added in
// the order of j; a zero coefficient is skipped (a NaN is applied). Four rows per pass over y,
// each entry summed as the passes one row at a time would sum it.
// SYMBOL "ivp_combine"
template<typename T1>
void casadi_ivp_combine(T1* y, casadi_int n, const T1* k, casadi_int nv, const T1* c,
    casadi_int m, T1 den) {
  casadi_int i, j, r;
  T1 f, c0, c1, c2, c3;
  const T1 *k0, *k1, *k2, *k3;
  if (n <= 0) return;
  c0 = c1 = c2 = c3 = 0;
  k0 = k1 = k2 = k3 = 0;
  r = 0;
  for (j=0; j<m; ++j) {
    f = c[j] / den;
    if (f == 0) continue;
    if (r == 0) {
      c0 = f;
      k0 = k + j*nv;
    } else if (r == 1) {
      c1 = f;
      k1 = k + j*nv;
    } else if (r == 2) {
      c2 = f;
      k2 = k + j*nv;
    } else {
      c3 = f;
      k3 = k + j*nv;
    }
    if (++r == 4) {
      for (i=0; i<n; ++i) y[i] = y[i] + c0*k0[i] + c1*k1[i] + c2*k2[i] + c3*k3[i];
      r = 0;
    }
  }
  if (r == 3) {
    for (i=0; i<n; ++i) y[i] = y[i] + c0*k0[i] + c1*k1[i] + c2*k2[i];
  } else if (r == 2) {
    for (i=0; i<n; ++i) y[i] = y[i] + c0*k0[i] + c1*k1[i];
  } else if (r == 1) {
    for (i=0; i<n; ++i) y[i] = y[i] + c0*k0[i];
  }
}

// SYMBOL "ivp_request"
template<typename T1>
int casadi_ivp_request(casadi_ivp_data<T1>* d, int req, int arg, casadi_int next) {
  d->req = req;
  d->req_arg = arg;
  d->req_ivp = d;
  d->req_fail = 0;
  d->next = next;
  return 1;
}

// SYMBOL "ivp_stop"
template<typename T1>
int casadi_ivp_stop(casadi_ivp_data<T1>* d, int status) {
  d->status = status;
  d->next = CASADI_IVP_IDLE;
  return 0;
}

// Derivative of order nder (0, 1 or 2) by theta of theta^m (1 - theta)^l, m >= 1, l >= 0:
// basis function r of the dense output in Bernstein form (bd_form 1), with m = r + 1 and
// l = nd - 1 - r. Unlike the powers of theta, whose coefficients grow large for a high degree
// and cancel, these keep the weights of a high-order interpolant accurate on [0, 1].
// SYMBOL "ivp_bernstein"
template<typename T1>
T1 casadi_ivp_bernstein(T1 theta, casadi_int m, casadi_int l, int nder) {
  casadi_int i, k;
  T1 u, pt[3], pu[3];
  u = 1 - theta;
  // pt[k] = theta^(m-k), pu[k] = u^(l-k); 0 for a negative power, whose factor below vanishes
  for (k=0; k<3; ++k) {
    pt[k] = m - k < 0 ? 0 : 1;
    for (i=0; i<m-k; ++i) pt[k] *= theta;
    pu[k] = l - k < 0 ? 0 : 1;
    for (i=0; i<l-k; ++i) pu[k] *= u;
  }
  if (nder == 0) return pt[0] * pu[0];
  if (nder == 1) return (T1) m * pt[1] * pu[0] - (T1) l * pt[0] * pu[1];
  return (T1) (m * (m - 1)) * pt[2] * pu[0] - (T1) (2 * m * l) * pt[1] * pu[1]
    + (T1) (l * (l - 1)) * pt[0] * pu[2];
}

// Dense output at t of the step from tstep of size h: x0 + sum over j of w[j] * row j of k,
// with the weights w[j] = sum over r < nd of bd[r][j] * phi_r(theta), theta = (t - tstep) / h,
// phi_r = theta^(r+1) (bd_form 0) or theta^(r+1) (1 - theta)^(nd-1-r) (bd_form 1)
// SYMBOL "ivp_interpolate"
template<typename T1>
void casadi_ivp_interpolate(casadi_ivp_data<T1>* d, T1 t, T1* xo) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, j, r, ns, nv;
  T1 theta, pw, wj;
  const T1* kj;
  ns = p->ns;
  nv = p->nv;
  theta = (t - d->tstep) / d->h;
  if (d->w) {
    for (j=0; j<ns; ++j) d->w[j] = 0;
    pw = theta;
    for (r=0; r<p->nd; ++r) {
      if (p->bd_form) pw = casadi_ivp_bernstein(theta, r + 1, p->nd - 1 - r, 0);
      for (j=0; j<ns; ++j) d->w[j] += p->bd[r*ns + j] * pw;
      pw *= theta;
    }
  }
  if (!xo) return;
  casadi_ivp_copy(d->x0, nv, xo);
  if (d->k && d->w) {
    for (j=0; j<ns; ++j) {
      wj = d->w[j];
      kj = d->k + j*nv;
      for (i=0; i<nv; ++i) xo[i] += wj * kj[i];
    }
  }
}

// SYMBOL "ivp_stage_argument"
template<typename T1>
void casadi_ivp_stage_argument(casadi_ivp_data<T1>* d, casadi_int s) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int nv;
  nv = p->nv;
  if (!d->xk) return;
  casadi_ivp_copy(d->x0, nv, d->xk);
  if (!d->k) return;
  casadi_ivp_combine(d->xk, nv, d->k, nv, p->a + s*p->ns, s, (T1) 1);
}

// SYMBOL "ivp_seed_stages"
template<typename T1>
void casadi_ivp_seed_stages(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, j, n;
  T1 wj;
  T1* r;
  n = p->nadj;
  if (!d->adj_out) return;
  if (d->adj_k && d->w) {
    for (j=0; j<p->ns; ++j) {
      wj = d->w[j];
      r = d->adj_k + j*n;
      for (i=0; i<n; ++i) r[i] += wj * d->adj_out[i];
    }
  }
  if (d->adj_x0) {
    for (i=0; i<n; ++i) d->adj_x0[i] += d->adj_out[i];
  }
}

// SYMBOL "ivp_back_step_begin"
template<typename T1>
void casadi_ivp_back_step_begin(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, j, n;
  T1 bj;
  T1* r;
  n = p->nadj;
  if (d->adj_x) {
    // Adjoint of x_end = x0 + sum_j b_j * k_j
    if (d->adj_k) {
      for (j=0; j<p->ns; ++j) {
        bj = p->b[j];
        r = d->adj_k + j*n;
        for (i=0; i<n; ++i) r[i] += bj * d->adj_x[i];
      }
    }
    if (d->adj_x0) {
      for (i=0; i<n; ++i) d->adj_x[i] += d->adj_x0[i];
    }
  }
  if (d->adj_u && d->adj_u_step) {
    for (i=0; i<p->nadj_u; ++i) d->adj_u[i] += d->adj_u_step[i];
  }
  d->stage = p->ns;
}

// SYMBOL "ivp_clear_vjp"
template<typename T1>
void casadi_ivp_clear_vjp(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i;
  if (d->vjp_x) for (i=0; i<p->nadj_x; ++i) d->vjp_x[i] = 0;
  if (d->vjp_z) for (i=0; i<p->nadj_z; ++i) d->vjp_z[i] = 0;
  if (d->vjp_p) for (i=0; i<p->nadj_p; ++i) d->vjp_p[i] = 0;
  if (d->vjp_u) for (i=0; i<p->nadj_u; ++i) d->vjp_u[i] = 0;
}

// SYMBOL "ivp_add_vjp"
template<typename T1>
void casadi_ivp_add_vjp(casadi_ivp_data<T1>* d, T1* v) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i;
  if (v) {
    if (d->vjp_x) for (i=0; i<p->nadj_x; ++i) v[i] += d->vjp_x[i];
    if (d->vjp_z) for (i=0; i<p->nadj_z; ++i) v[p->nadj_x + i] += d->vjp_z[i];
  }
  if (d->vjp_p && d->adj_p) {
    for (i=0; i<p->nadj_p; ++i) d->adj_p[i] += d->vjp_p[i];
  }
  if (d->vjp_u && d->adj_u) {
    for (i=0; i<p->nadj_u; ++i) d->adj_u[i] += d->vjp_u[i];
  }
}

// SYMBOL "ivp_tape_push"
template<typename T1>
void casadi_ivp_tape_push(casadi_ivp_data<T1>* d, const T1* xs, T1 h, T1 tstep, T1 tend) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int n;
  T1* e;
  e = d->tape + d->tape_pos;
  if (d->kind == CASADI_IVP_KIND_STEP) {
    n = p->ns * p->nv;
    casadi_ivp_copy(d->k, n, e);
    e += n;
  }
  casadi_ivp_copy(xs, p->nv, e);
  e += p->nv;
  casadi_ivp_copy(d->u, p->nu, e);
  e += p->nu;
  *e++ = h;
  *e++ = tstep;
  *e++ = tend;
  *e++ = d->tout;
  *e++ = d->kind + (d->kind == CASADI_IVP_KIND_STEP && d->reused ? CASADI_IVP_KIND_REUSED : 0);
  d->tape_pos = e - d->tape;
}

// SYMBOL "ivp_tape_pop"
template<typename T1>
int casadi_ivp_tape_pop(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i, n, len;
  int kind, reused;
  const T1* e;
  const T1* s;
  len = p->nv + p->nu + 5;
  if (!d->tape || d->tape_pos < len) return 1;
  e = d->tape + d->tape_pos;
  kind = (int) e[-1];
  reused = kind >= CASADI_IVP_KIND_REUSED;
  if (reused) kind -= CASADI_IVP_KIND_REUSED;
  // A step entry without all its stage rows is not complete either
  n = kind == CASADI_IVP_KIND_STEP ? p->ns * p->nv : 0;
  if (d->tape_pos < len + n) return 1;
  d->kind = kind;
  d->reused = reused;
  d->tout_rec = e[-2];
  d->tend = e[-3];
  d->tstep = e[-4];
  d->h = e[-5];
  s = e - 5 - p->nu - p->nv;
  if (d->x0) for (i=0; i<p->nv; ++i) d->x0[i] = s[i];
  if (d->u) for (i=0; i<p->nu; ++i) d->u[i] = s[p->nv + i];
  if (n > 0 && d->k) {
    for (i=0; i<n; ++i) d->k[i] = s[i - n];
  }
  d->tape_pos -= len + n;
  if (d->adj_k) for (i=0; i<p->ns * p->nadj; ++i) d->adj_k[i] = 0;
  if (d->adj_x0) for (i=0; i<p->nadj; ++i) d->adj_x0[i] = 0;
  if (d->adj_u_step) for (i=0; i<p->nadj_u; ++i) d->adj_u_step[i] = 0;
  return 0;
}

// Pops the tape down to the entry that the seed time tadj falls into. Returns 1
// when tadj lies inside a taped step (not at its end): the seed then reaches the
// step's stages through its dense output; otherwise it adds to adj_x directly.
// SYMBOL "ivp_seed_entry"
template<typename T1>
int casadi_ivp_seed_entry(casadi_ivp_data<T1>* d) {
  T1 tref;
  if (!d->popped) {
    while (1) {
      if (casadi_ivp_tape_pop(d)) {
        d->popped = 0;
        break;
      }
      tref = d->kind == CASADI_IVP_KIND_MARKER ? d->tstep : d->tout_rec;
      d->popped = tref <= d->tadj;
      if (d->popped) break;
    }
  }
  return d->popped && d->kind == CASADI_IVP_KIND_STEP && d->tadj != d->tend;
}

// Absorbs the output seed adj_out given at time tadj; stops with status 0
// SYMBOL "ivp_absorb_seed"
template<typename T1>
int casadi_ivp_absorb_seed(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i;
  if (!casadi_ivp_seed_entry(d)) {
    if (d->adj_x && d->adj_out) {
      for (i=0; i<p->nadj; ++i) d->adj_x[i] += d->adj_out[i];
    }
  } else {
    // Output inside the step: only the weights matter
    casadi_ivp_interpolate(d, d->tadj, d->xout);
    casadi_ivp_seed_stages(d);
  }
  return casadi_ivp_stop(d, CASADI_IVP_OK);
}

// SYMBOL "ivp_run_setup"
template<typename T1>
void casadi_ivp_run_setup(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  T1 q;
  if (p->step_size > 0) {
    d->run_t0 = d->t;
    d->run_tf = d->tstop;
    // Allowance for a run length that is a multiple of step_size up to rounding
    q = ceil((d->tstop - d->t) / p->step_size - 1e-9);
    // Also keeps the conversion defined for NaN and huge quotients
    if (!(q >= 1)) q = 1;
    if (q > 4e18) q = 4e18;
    d->run_n = (casadi_int) q;
    d->run_k = 0;
    d->run_h = (d->tstop - d->t) / d->run_n;
  }
  d->restart = 0;
  d->reinit = 0;
}

// SYMBOL "ivp_tape_room"
template<typename T1>
casadi_int casadi_ivp_tape_room(const casadi_ivp_prob<T1>* p) {
  casadi_int n;
  n = p->nu + p->nv + p->ns * p->nv + 5;
  if (p->ne > 0) n += p->nv + p->nu + 5;
  return n;
}

// Forward gate, steps common to all kernels. gate is the kernel's own resume
// state for it. Returns CASADI_IVP_GATE_STOP (return 0), _OUTPUT (xout
// interpolated, return 0 or correct it), _REQUEST (return 1), _RUN (restart
// is set: run the kernel's run set-up, then call again) or _STEP (inputs
// copied: choose the step size).
// SYMBOL "ivp_gate"
template<typename T1>
int casadi_ivp_gate(casadi_ivp_data<T1>* d, casadi_int gate) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int need;
  // A failed tape request resumes here
  if (d->req_fail) {
    casadi_ivp_stop(d, CASADI_IVP_TAPE_FULL);
    return CASADI_IVP_GATE_STOP;
  }
  // Output reached
  if (d->t >= d->tout) {
    casadi_ivp_stop(d, CASADI_IVP_OK);
    if (d->one_step) return CASADI_IVP_GATE_STOP;
    if (d->t == d->tout) {
      casadi_ivp_copy(d->x, p->nv, d->xout);
      return CASADI_IVP_GATE_STOP;
    }
    casadi_ivp_interpolate(d, d->tout, d->xout);
    return CASADI_IVP_GATE_OUTPUT;
  }
  // New run
  if (d->reinit) {
    d->restart = 1;
    d->next = CASADI_IVP_ADVANCE;
    return CASADI_IVP_GATE_RUN;
  }
  // Step budget
  if (p->step_size > 0 && !d->nom) {
    if (d->run_k >= d->run_n) {
      casadi_ivp_stop(d, CASADI_IVP_STEP_BUDGET);
      return CASADI_IVP_GATE_STOP;
    }
  } else if (d->n_steps >= p->max_num_steps) {
    casadi_ivp_stop(d, CASADI_IVP_STEP_BUDGET);
    return CASADI_IVP_GATE_STOP;
  }
  // Tape room
  if (d->taping) {
    need = casadi_ivp_tape_room(p);
    d->tape_need = d->tape_pos + need;
    if (d->tape_cap - d->tape_pos < need) {
      if (p->max_tape_steps > 0) {
        casadi_ivp_stop(d, CASADI_IVP_TAPE_FULL);
        return CASADI_IVP_GATE_STOP;
      }
      casadi_ivp_request(d, CASADI_IVP_REQ_TAPE, 0, gate);
      return CASADI_IVP_GATE_REQUEST;
    }
  }
  // Inputs of the step
  casadi_ivp_copy(d->u_run, p->nu, d->u);
  return CASADI_IVP_GATE_STEP;
}

// Accepted step, common to all kernels: the step's end time (nominal
// record, fixed grid, stop time or h), the counters and the step's tape entry.
// SYMBOL "ivp_accept"
template<typename T1>
void casadi_ivp_accept(casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  T1 t_new;
  if (d->nom) {
    t_new = d->nom->t;
  } else if (p->step_size > 0) {
    // End times by multiplication; the last one is exactly run_tf
    d->run_k++;
    t_new = d->run_k == d->run_n ? d->run_tf : d->run_t0 + d->run_k * d->run_h;
  } else if (d->hit_tstop) {
    t_new = d->tstop;
  } else {
    t_new = d->tstep + d->h;
  }
  d->t = t_new;
  d->n_steps++;
  d->step_flag = 0;
  if (d->taping) {
    d->kind = CASADI_IVP_KIND_STEP;
    casadi_ivp_tape_push(d, d->x0, d->h, d->tstep, t_new);
  }
  d->n_acc++;
}

// A follower after the run of its nominal record, which took the step: CASADI_IVP_OK with
// the nominal's step size in h, or the status to stop with
// SYMBOL "ivp_follow"
template<typename T1>
int casadi_ivp_follow(casadi_ivp_data<T1>* d) {
  d->req_ivp = d;
  if (d->nom->status != CASADI_IVP_OK) return d->nom->status;
  // The nominal stopped at its output before this record did
  if (d->nom->next == CASADI_IVP_IDLE) return CASADI_IVP_EVAL_FAILED;
  d->h = d->nom->h;
  return CASADI_IVP_OK;
}

#ifdef __cplusplus
}  // namespace casadi
#endif

#endif  // CASADI_IVP_HPP
