// RuntimeIntegrator: the step-size controller behind request 8 (proposal, initial step,
// error test, shrink after a failed evaluation) for adaptive steps.
#include "runtime_integrator_internal.hpp"

#include <algorithm>
#include <cmath>

namespace casadi {

using namespace runtime_integrator;

namespace {

// Step-size controller constants
const double kSafety = 0.9;       // safety factor on the predicted step
const double kMinFactor = 0.2;    // strongest shrink per error test
const double kMaxFactor = 10.0;   // strongest growth per step
const double kBeta = 0.04;        // weight of the previous error (PI rule)
const double kFailShrink = 0.25;  // shrink after a failed evaluation
const double kErrFloor = 1e-4;    // floor of the remembered error

}  // namespace

namespace runtime_integrator {

void step_control_reset(casadi_ivp_data<double>* r, double h0) {
  h_prop(r) = h0;
  err_old(r) = kErrFloor;
  fail_t(r) = fail_h(r) = 0;
  n_rej(r) = 0;
  rejected(r) = 0;
}

}  // namespace runtime_integrator

double RuntimeIntegrator::bound_step(casadi_ivp_data<double>* r, double h) const {
  const casadi_ivp_prob<double>* p = r->prob;
  if (h > p->max_step_size) h = p->max_step_size;
  if (h < p->min_step_size) h = p->min_step_size;
  return h;
}

void RuntimeIntegrator::propose(casadi_ivp_data<double>* r, double h) const {
  const casadi_ivp_prob<double>* p = r->prob;
  h = bound_step(r, h);
  // End exactly at tstop rather than leave a sliver of a step
  double rem = r->tstop - r->t;
  r->hit_tstop = 0;
  if (r->t + 1.01 * h >= r->tstop && rem <= p->max_step_size) {
    h = rem;
    r->hit_tstop = 1;
  }
  r->h = h;
}

namespace {
// Which entries of a state enter the error control: differential and algebraic
// entries of the nominal block, the quadratures when quad_err_con
template<typename F>
void for_controlled(const casadi_ivp_prob<double>* p, F f) {
  for (casadi_int i = 0; i < p->ndiff; ++i) f(i);
  for (casadi_int i = 0; i < p->nalg; ++i) f(p->len_x + i);
  if (p->quad_err_con) {
    for (casadi_int i = 0; i < p->nquad; ++i) f(p->len_x + p->len_z + i);
  }
}
casadi_int n_controlled(const casadi_ivp_prob<double>* p) {
  return p->ndiff + p->nalg + (p->quad_err_con ? p->nquad : 0);
}
}  // namespace

double RuntimeIntegrator::error_norm(casadi_ivp_data<double>* r) const {
  const casadi_ivp_prob<double>* p = r->prob;
  casadi_int n = n_controlled(p);
  if (n == 0 || !p->e) return 0;
  casadi_int nv = p->nv;
  // Error estimate: sum of e[j] * row j of k (rows already carry h)
  double sum = 0;
  const double* x0 = r->x0;
  const double* x = r->x;
  const double* k = r->k;
  const double* e = p->e;
  casadi_int ns = p->ns;
  for_controlled(p, [&](casadi_int i) {
    double err = 0;
    for (casadi_int j = 0; j < ns; ++j) err += e[j] * k[j * nv + i];
    double sc = p->abstol + p->reltol * std::max(std::fabs(x0[i]), std::fabs(x[i]));
    double q = err / sc;
    sum += q * q;
  });
  return std::sqrt(sum / static_cast<double>(n));
}

double RuntimeIntegrator::initial_step(RuntimeIntegratorMemory* m,
    casadi_ivp_data<double>* r) const {
  const casadi_ivp_prob<double>* p = r->prob;
  casadi_int n = n_controlled(p);
  casadi_int nv = p->nv;
  const double* x = r->x;
  const double* f0 = r->k;
  double rem = r->tstop - r->t;
  double hmax = std::min(p->max_step_size, rem);
  if (n == 0) return hmax;
  // Scaled sizes of the state and of its derivative
  double d0 = 0, d1 = 0;
  for_controlled(p, [&](casadi_int i) {
    double sc = p->abstol + p->reltol * std::fabs(x[i]);
    d0 += (x[i] / sc) * (x[i] / sc);
    d1 += (f0[i] / sc) * (f0[i] / sc);
  });
  d0 = std::sqrt(d0 / n);
  d1 = std::sqrt(d1 / n);
  double h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
  h0 = std::min(h0, hmax);
  // One explicit Euler step to estimate the second derivative
  double* x1 = m->hs1;
  double* f1 = m->hs2;
  for (casadi_int i = 0; i < nv; ++i) x1[i] = x[i] + h0 * f0[i];
  n_rhs_host(r)++;
  if (eval_rhs(m, r, r->t + h0, x1, r->u, f1)) return h0;
  double d2 = 0;
  for_controlled(p, [&](casadi_int i) {
    double sc = p->abstol + p->reltol * std::fabs(x[i]);
    double q = (f1[i] - f0[i]) / sc;
    d2 += q * q;
  });
  d2 = std::sqrt(d2 / n) / h0;
  double dm = std::max(d1, d2);
  double h1 = dm <= 1e-15 ? std::max(1e-6, h0 * 1e-3)
    : std::pow(0.01 / dm, 1.0 / static_cast<double>(p->order + 1));
  return std::min(100 * h0, h1);
}

void RuntimeIntegrator::serve_step(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  const casadi_ivp_prob<double>* p = r->prob;
  double q1 = 1.0 / static_cast<double>(p->order + 1);
  switch (r->req_arg) {
    case CASADI_IVP_STEP_PROPOSE:
      if (h_prop(r) > 0) {
        propose(r, h_prop(r));
      } else {
        // No proposal: the kernel evaluates at (t, x) and asks for an initial step
        r->h = 0;
        r->hit_tstop = 0;
      }
      break;
    case CASADI_IVP_STEP_INITIAL: {
      double h = initial_step(m, r);
      // Overflowing norms (huge states) can leave no estimate: the kernel would ask forever
      if (!(h > 0)) h = std::min(1e-6, std::min(p->max_step_size, r->tstop - r->t));
      h_prop(r) = bound_step(r, h);
      propose(r, h_prop(r));
      break;
    }
    case CASADI_IVP_STEP_TEST: {
      double err = error_norm(r);
      if (err <= 1) {
        // Accepted: proportional-integral rule for the next size, h keeps this step's size
        r->accepted = 1;
        double fac = std::pow(std::max(err, 1e-10), q1 - 0.75 * kBeta)
          / std::pow(err_old(r), kBeta);
        double factor = std::min(kMaxFactor, std::max(kMinFactor, kSafety / fac));
        if (rejected(r)) factor = std::min(factor, 1.0);
        rejected(r) = 0;
        err_old(r) = std::max(err, kErrFloor);
        h_prop(r) = bound_step(r, r->h * factor);
      } else {
        // Rejected: retry from x0 with a smaller step
        r->accepted = 0;
        n_rej(r)++;
        rejected(r) = 1;
        double factor = std::isfinite(err)
          ? std::max(kMinFactor, kSafety * std::pow(err, -q1)) : kMinFactor;
        double h = r->h * factor;
        std::copy_n(r->x0, p->nv, r->x);
        if (h < p->min_step_size) {
          fail_t(r) = r->t;
          fail_h(r) = h;
          r->status = HOST_MIN_STEP;
        }
        r->h = h;
        h_prop(r) = h;
      }
      break;
    }
    case CASADI_IVP_STEP_SHRINK: {
      // A stage evaluation failed: retry with a smaller step
      r->accepted = 0;
      rejected(r) = 1;
      double h = r->h * kFailShrink;
      if (h < p->min_step_size) r->status = HOST_EVAL_SHRINK;
      r->h = h;
      h_prop(r) = h;
      break;
    }
    default:
      casadi_error("Integrator '" + name_ + "': unknown step-size request "
        + str(r->req_arg));
  }
}

} // namespace casadi
