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
  CASADI_IVP_KIND_MARKER = 2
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
  // Dense output: nd x ns, row r for theta^(r+1)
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
  // Host only: two real words
  T1 host_r0;
  T1 host_r1;
  // Host flag, cleared by the kernels after every accepted step
  int step_flag;
  // The proposed step was cut to end exactly at tstop
  int hit_tstop;
  // Steps taken in the current output interval
  casadi_int n_steps;
  // Host only: five real and five integer words
  T1 host_r2;
  T1 host_r3;
  T1 host_r4;
  T1 host_r5;
  T1 host_r6;
  casadi_int host_i0;
  casadi_int host_i1;
  casadi_int host_i2;
  casadi_int host_i3;
  casadi_int host_i4;
  // A new run begins before the next step
  int reinit;
  // Host only: integer words
  int host_f0;
  casadi_int host_i5;
  casadi_int host_i6;
  // Statistics
  casadi_int n_acc;
  // Host only: integer word
  casadi_int host_i7;
  casadi_int n_rhs;
  casadi_int n_jac;
  casadi_int n_adj;
  // Host only: integer word
  casadi_int host_i8;
};

#ifdef __cplusplus
}  // namespace casadi
#endif

#endif  // CASADI_IVP_HPP
