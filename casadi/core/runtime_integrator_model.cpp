// RuntimeIntegrator: model evaluations requested by the kernels, through the functions
// that init prepares from the DAE (right-hand side and its forward directions).
#include "runtime_integrator_internal.hpp"

#include <chrono>
#include <cmath>

namespace casadi {

using namespace runtime_integrator;

RuntimeIntegratorMemory::Call RuntimeIntegrator::checkout(RuntimeIntegratorMemory* m,
    const std::string& fname, ModelCheckouts& held) const {
  const Function& f = get_function(fname);
  held.emplace_back(new scoped_checkout<Function>(f));
  return {&f, *held.back(), &m->thread_local_mem.at(0)->fstats.at(fname)};
}

void RuntimeIntegrator::checkout_model(RuntimeIntegratorMemory* m, ModelCheckouts& held) const {
  m->rhs = checkout(m, rhs_name(), held);
  m->rhs_fwd = {nullptr, -1, nullptr};
  if (nfwd_ > 0) m->rhs_fwd = checkout(m, forward_name(rhs_name(), nfwd_), held);
}

int RuntimeIntegrator::eval_rhs(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r,
    double t, const double* x, const double* u, double* y) const {
  const casadi_ivp_prob<double>* p = r->prob;
  casadi_int lx = p->len_x, lz = p->len_z;
  // Nominal part: the leading block of x, z, q, p and u
  m->arg[DYN_T] = &t;
  m->arg[DYN_X] = x;
  m->arg[DYN_Z] = x + lx;
  m->arg[DYN_P] = m->p;
  m->arg[DYN_U] = u;
  m->res[0] = y;
  m->res[1] = y + lx;
  m->res[2] = y + lx + lz;
  if (call(m, m->rhs)) return 1;
  // Forward directions follow the nominal block of each part
  if (p->nfwd > 0) {
    const double* y_const = y;
    const double** a = m->arg;
    a[0] = &t; a[1] = x; a[2] = x + lx; a[3] = m->p; a[4] = u;
    a[5] = y_const; a[6] = y_const + lx; a[7] = y_const + lx + lz;
    a[8] = nullptr;
    a[9] = x + nx1_;
    a[10] = x + lx + nz1_;
    a[11] = m->p + np1_;
    a[12] = u ? u + nu1_ : nullptr;
    m->res[0] = y + nx1_;
    m->res[1] = y + lx + nz1_;
    m->res[2] = y + lx + lz + nq1_;
    if (call(m, m->rhs_fwd)) return 1;
  }
  for (casadi_int i = 0; i < p->nv; ++i) {
    if (!std::isfinite(y[i])) return 2;
  }
  return 0;
}

int RuntimeIntegrator::call(RuntimeIntegratorMemory* m, const RuntimeIntegratorMemory::Call& c) {
  // Counted and timed in the integrator's statistics like CasADi's own oracle calls
  auto t0 = std::chrono::steady_clock::now();
  int flag = (*c.f)(m->arg, m->res, m->iw, m->w, c.mem);
  c.stats->n_call++;
  c.stats->t_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return flag;
}


void RuntimeIntegrator::serve_rhs(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  int flag = eval_rhs(m, r, r->req_t, r->req_x, r->u, r->req_y);
  if (flag) {
    r->req_fail = 1;
    fail_kind(r) = flag;
    fail_t(r) = r->req_t;
    fail_h(r) = r->h;
    n_fail(r)++;
  }
}

} // namespace casadi
