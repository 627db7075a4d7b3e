// NOLINT(legal/copyright)
//
// The host's step-size controller behind CASADI_IVP_REQ_STEP (proposal, initial
// step, error test, shrink after a failed evaluation), over the host words of
// the work record. The compiled host and generated code run this same text.
//
// Host words: h_next next proposal, err_last last accepted error, fail_t and
// fail_h time and step size of the last failure, err_fail the error estimate of
// a step whose rejection stopped the integration, n_rej rejected steps,
// n_rhs_host host evaluations, n_rej_row rejections of the current step in a row,
// rejected last attempt rejected.

#ifndef CASADI_IVP_STEP_HPP
#define CASADI_IVP_STEP_HPP

#include "casadi_ivp.hpp"

#ifdef __cplusplus
namespace casadi {
#endif

// C-REPLACE "casadi_ivp_prob<T1>" "struct casadi_ivp_prob"
// C-REPLACE "casadi_ivp_data<T1>" "struct casadi_ivp_data"
// C-REPLACE "casadi_ivp_step_const<T1>" "casadi_ivp_step_const"

// Host statuses passed on by the kernels
enum {
  CASADI_IVP_HOST_MIN_STEP = 100,
  CASADI_IVP_HOST_EVAL_SHRINK = 101,
  CASADI_IVP_HOST_STALLED = 104,
  CASADI_IVP_HOST_REJECTED = 105
};

// Controller constants: safety factor, strongest shrink and growth per step,
// weight of the previous error, shrink after a failed evaluation, floor of the
// remembered error, safety factor of the growth after a step of a pair of order 7 or more
// (at 0.9 its proposals, whose error lies close to the tolerance, failed one attempt in
// seven on non-stiff test problems; at 0.8 one in twenty-five, for 7 % more evaluations)
// SYMBOL "ivp_step_const"
template<typename T1>
T1 casadi_ivp_step_const(int i) {
  switch (i) {
    case 0: return 0.9;
    case 1: return 0.2;
    case 2: return 10.0;
    case 3: return 0.04;
    case 4: return 0.25;
    case 6: return 0.8;
    default: return 1e-4;
  }
}

// Larger and smaller of two values, NaN handled as by std::max and std::min
// SYMBOL "ivp_step_max"
template<typename T1>
T1 casadi_ivp_step_max(T1 a, T1 b) { return a < b ? b : a;}
// SYMBOL "ivp_step_min"
template<typename T1>
T1 casadi_ivp_step_min(T1 a, T1 b) { return b < a ? b : a;}

// Controller state at the start of an evaluation (h0: step0, 0 for none)
// SYMBOL "ivp_step_reset"
template<typename T1>
void casadi_ivp_step_reset(casadi_ivp_data<T1>* d, T1 h0) {
  d->h_next = h0;
  d->err_last = casadi_ivp_step_const<T1>(5);
  d->fail_t = 0;
  d->fail_h = 0;
  d->n_rej = 0;
  d->n_rej_row = 0;
  d->rejected = 0;
}

// SYMBOL "ivp_step_bound"
template<typename T1>
T1 casadi_ivp_step_bound(const casadi_ivp_data<T1>* d, T1 h) {
  const casadi_ivp_prob<T1>* p = d->prob;
  if (h > p->max_step_size) h = p->max_step_size;
  if (h < p->min_step_size) h = p->min_step_size;
  return h;
}

// The step that a proposal h makes: h within the step size bounds, cut to end exactly at
// tstop rather than leave a sliver of a step (*hit is then set). Otherwise (t + h) - t, the
// step the time really takes, so that the states are integrated over the same interval; far
// from t = 0 that is at least the resolution of t, and a smaller h is raised to it.
// SYMBOL "ivp_step_taken"
template<typename T1>
T1 casadi_ivp_step_taken(const casadi_ivp_data<T1>* d, T1 h, int* hit) {
  const casadi_ivp_prob<T1>* p = d->prob;
  T1 rem;
  h = casadi_ivp_step_bound(d, h);
  if (d->t + h == d->t) h = 2.220446049250313e-16 * fabs(d->t);
  rem = d->tstop - d->t;
  *hit = d->t + 1.01 * h >= d->tstop && rem <= p->max_step_size;
  return *hit ? rem : (d->t + h) - d->t;
}

// SYMBOL "ivp_step_propose"
template<typename T1>
void casadi_ivp_step_propose(casadi_ivp_data<T1>* d, T1 h) {
  int hit;
  d->h = casadi_ivp_step_taken(d, h, &hit);
  d->hit_tstop = hit;
}

// Whether a retry with h takes a step that advances t and is smaller than the step h just
// failed with: otherwise the same step (or none) would come back forever
// SYMBOL "ivp_step_smaller"
template<typename T1>
int casadi_ivp_step_smaller(const casadi_ivp_data<T1>* d, T1 h) {
  int hit;
  h = casadi_ivp_step_taken(d, h, &hit);
  return h > 0 && h < d->h;
}

// Entries under error control: the differential and algebraic entries of the
// nominal block, the quadratures with quad_err_con. Entry i of n_controlled.
// SYMBOL "ivp_step_n_controlled"
template<typename T1>
casadi_int casadi_ivp_step_n_controlled(const casadi_ivp_prob<T1>* p) {
  return p->ndiff + p->nalg + (p->quad_err_con ? p->nquad : 0);
}
// SYMBOL "ivp_step_controlled"
template<typename T1>
casadi_int casadi_ivp_step_controlled(const casadi_ivp_prob<T1>* p, casadi_int i) {
  if (i < p->ndiff) return i;
  i -= p->ndiff;
  if (i < p->nalg) return p->len_x + i;
  return p->len_x + p->len_z + i - p->nalg;
}

// Scaled error estimate of the step just computed: sum of e[j] * row j of k
// SYMBOL "ivp_step_error"
template<typename T1>
T1 casadi_ivp_step_error(const casadi_ivp_data<T1>* d) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int n, c, i, j;
  T1 sum, err, sc, q;
  n = casadi_ivp_step_n_controlled(p);
  if (n == 0 || !p->e) return 0;
  sum = 0;
  for (c = 0; c < n; ++c) {
    i = casadi_ivp_step_controlled(p, c);
    err = 0;
    for (j = 0; j < p->ns; ++j) err += p->e[j] * d->k[j * p->nv + i];
    sc = p->abstol + p->reltol * casadi_ivp_step_max(fabs(d->x0[i]), fabs(d->x[i]));
    q = err / sc;
    sum += q * q;
  }
  return sqrt(sum / (T1) n);
}

// Initial step, first half: the guess h0 from the sizes of x and of the
// right-hand side in row 0 of k, and the explicit Euler point x1 = x + h0 * f0,
// at which the host evaluates the right-hand side. Returns 0 when the guess
// needs no evaluation (nothing under error control): h0 is then the answer.
// SYMBOL "ivp_step_initial_guess"
template<typename T1>
int casadi_ivp_step_initial_guess(casadi_ivp_data<T1>* d, T1* h0, T1* x1) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int n, c, i;
  T1 hmax, d0, d1, sc;
  const T1* x = d->x;
  const T1* f0 = d->k;
  n = casadi_ivp_step_n_controlled(p);
  hmax = casadi_ivp_step_min(p->max_step_size, d->tstop - d->t);
  if (n == 0) {
    *h0 = hmax;
    return 0;
  }
  d0 = 0;
  d1 = 0;
  for (c = 0; c < n; ++c) {
    i = casadi_ivp_step_controlled(p, c);
    sc = p->abstol + p->reltol * fabs(x[i]);
    d0 += (x[i] / sc) * (x[i] / sc);
    d1 += (f0[i] / sc) * (f0[i] / sc);
  }
  d0 = sqrt(d0 / (T1) n);
  d1 = sqrt(d1 / (T1) n);
  *h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
  *h0 = casadi_ivp_step_min(*h0, hmax);
  for (i = 0; i < p->nv; ++i) x1[i] = x[i] + *h0 * f0[i];
  d->n_rhs_host++;
  return 1;
}

// Initial step, second half: f1 is the right-hand side at x1; failed is set
// when its evaluation failed, and the guess h0 is then the answer
// SYMBOL "ivp_step_initial"
template<typename T1>
T1 casadi_ivp_step_initial(casadi_ivp_data<T1>* d, T1 h0, const T1* f1, int failed) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int n, c, i;
  T1 d1, d2, dm, h1, sc, q;
  const T1* x = d->x;
  const T1* f0 = d->k;
  if (failed) return h0;
  n = casadi_ivp_step_n_controlled(p);
  d1 = 0;
  d2 = 0;
  for (c = 0; c < n; ++c) {
    i = casadi_ivp_step_controlled(p, c);
    sc = p->abstol + p->reltol * fabs(x[i]);
    d1 += (f0[i] / sc) * (f0[i] / sc);
    q = (f1[i] - f0[i]) / sc;
    d2 += q * q;
  }
  d1 = sqrt(d1 / (T1) n);
  d2 = sqrt(d2 / (T1) n) / h0;
  dm = casadi_ivp_step_max(d1, d2);
  h1 = dm <= 1e-15 ? casadi_ivp_step_max(1e-6, h0 * 1e-3)
    : pow(0.01 / dm, 1.0 / (T1) (p->order + 1));
  return casadi_ivp_step_min(100 * h0, h1);
}

// Serves CASADI_IVP_REQ_STEP on d; an initial step (req_arg
// CASADI_IVP_STEP_INITIAL) takes the estimate h from casadi_ivp_step_initial.
// Returns 1 for an unknown variant.
// SYMBOL "ivp_step_serve"
template<typename T1>
int casadi_ivp_step_serve(casadi_ivp_data<T1>* d, T1 h) {
  const casadi_ivp_prob<T1>* p = d->prob;
  casadi_int i;
  T1 q1, err, fac, factor, safety;
  q1 = 1.0 / (T1) (p->order + 1);
  switch (d->req_arg) {
    case CASADI_IVP_STEP_PROPOSE:
      if (d->h_next > 0) {
        casadi_ivp_step_propose(d, d->h_next);
      } else {
        // No proposal: the kernel evaluates at (t, x) and asks for an initial step
        d->h = 0;
        d->hit_tstop = 0;
      }
      return 0;
    case CASADI_IVP_STEP_INITIAL:
      // Overflowing norms (huge states) can leave no estimate: the kernel would ask forever
      if (!(h > 0)) {
        h = casadi_ivp_step_min(1e-6, casadi_ivp_step_min(p->max_step_size, d->tstop - d->t));
      }
      d->h_next = casadi_ivp_step_bound(d, h);
      casadi_ivp_step_propose(d, d->h_next);
      return 0;
    case CASADI_IVP_STEP_TEST:
      err = casadi_ivp_step_error(d);
      if (err <= 1) {
        // Accepted: proportional-integral rule for the next size, h keeps this step's size
        d->accepted = 1;
        fac = pow(casadi_ivp_step_max(err, 1e-10), q1 - 0.75 * casadi_ivp_step_const<T1>(3))
          / pow(d->err_last, casadi_ivp_step_const<T1>(3));
        safety = casadi_ivp_step_const<T1>(p->order >= 7 ? 6 : 0);
        factor = casadi_ivp_step_min(casadi_ivp_step_const<T1>(2),
          casadi_ivp_step_max(casadi_ivp_step_const<T1>(1), safety / fac));
        if (d->rejected) factor = casadi_ivp_step_min(factor, 1.0);
        d->rejected = 0;
        d->n_rej_row = 0;
        d->err_last = casadi_ivp_step_max(err, casadi_ivp_step_const<T1>(5));
        d->h_next = casadi_ivp_step_bound(d, d->h * factor);
      } else {
        // Rejected: retry from x0 with a smaller step. It stops where the bounds allow no
        // smaller step, where the step that the time resolves is no smaller than the one
        // rejected (the same step would fail again), or after max_rejections in a row.
        d->accepted = 0;
        d->n_rej++;
        d->n_rej_row++;
        d->rejected = 1;
        factor = err - err == 0
          ? casadi_ivp_step_max(casadi_ivp_step_const<T1>(1),
              casadi_ivp_step_const<T1>(0) * pow(err, -q1))
          : casadi_ivp_step_const<T1>(1);
        h = d->h * factor;
        for (i = 0; i < p->nv; ++i) d->x[i] = d->x0[i];
        if (h < p->min_step_size) {
          d->status = CASADI_IVP_HOST_MIN_STEP;
        } else if (!casadi_ivp_step_smaller(d, h)) {
          d->status = CASADI_IVP_HOST_STALLED;
        } else if (d->n_rej_row >= p->max_rejections) {
          d->status = CASADI_IVP_HOST_REJECTED;
        }
        if (d->status) {
          d->fail_t = d->t;
          d->fail_h = h;
          d->err_fail = err;
        }
        d->h = h;
        d->h_next = h;
      }
      return 0;
    case CASADI_IVP_STEP_SHRINK:
      // A stage evaluation failed: retry with a smaller step, unless the bounds or the
      // resolution of t allow no smaller one
      d->accepted = 0;
      d->rejected = 1;
      h = d->h * casadi_ivp_step_const<T1>(4);
      if (h < p->min_step_size || !casadi_ivp_step_smaller(d, h)) {
        d->status = CASADI_IVP_HOST_EVAL_SHRINK;
      }
      d->h = h;
      d->h_next = h;
      return 0;
    default:
      return 1;
  }
}

#ifdef __cplusplus
}  // namespace casadi
#endif

#endif  // CASADI_IVP_STEP_HPP
