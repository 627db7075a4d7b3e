// RuntimeIntegrator: model evaluations requested by the kernels, through the functions
// that init prepares from the DAE (right-hand side, Jacobian blocks, and their forward
// directions).
#include "runtime_integrator_internal.hpp"

#include <chrono>
#include <cmath>

namespace casadi {

using namespace runtime_integrator;

RuntimeIntegratorMemory::Call RuntimeIntegrator::checkout(RuntimeIntegratorMemory* m,
    const std::string& fname, ModelCheckouts& held) const {
  const Function& f = get_function(fname);
  held.emplace_back(new scoped_checkout<Function>(f));
  casadi_int mem = *held.back();
  return {&f, mem, f.memory(static_cast<int>(mem)), &m->thread_local_mem.at(0)->fstats.at(fname)};
}

void RuntimeIntegrator::checkout_model(RuntimeIntegratorMemory* m, ModelCheckouts& held) const {
  m->rhs = checkout(m, rhs_name(), held);
  m->rhs_fwd = {nullptr, -1, nullptr, nullptr};
  if (nfwd_ > 0) m->rhs_fwd = checkout(m, forward_name(rhs_name(), nfwd_), held);
  m->jac = m->jac_fwd = {nullptr, -1, nullptr, nullptr};
  if (has_function(jac_name())) {
    m->jac = checkout(m, jac_name(), held);
    if (nfwd_ > 0) m->jac_fwd = checkout(m, forward_name(jac_name(), nfwd_), held);
  }
}

void RuntimeIntegrator::create_jacobian() {
  // Block k = equation group + 3 * variable group, in the order of the kernels' records
  std::vector<std::string> blocks;
  for (const char* by : {"x", "z", "t"}) {
    for (const char* eq : {"ode", "alg", "quad"}) {
      blocks.push_back(std::string("jac:") + eq + ":" + by);
    }
  }
  create_function(jac_name(), dyn_in(), blocks);
  // Forward directions: derivatives of the blocks along the directions of the state
  if (nfwd_ > 0) create_forward(jac_name(), nfwd_);
  set_jac_sparsity();
}

void RuntimeIntegrator::set_jac_sparsity() {
  const Function& f = get_function(jac_name());
  casadi_assert_dev(f.n_out() == 9);
  sp_jac_.clear();
  for (casadi_int k = 0; k < 9; ++k) sp_jac_.push_back(f.sparsity_out(k));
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

int RuntimeIntegrator::eval_jac(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r,
    double t, const double* x, const double* u) const {
  const casadi_ivp_prob<double>* p = r->prob;
  casadi_int lx = p->len_x;
  const double** a = m->arg;
  a[DYN_T] = &t;
  a[DYN_X] = x;
  a[DYN_Z] = x + lx;
  a[DYN_P] = m->p;
  a[DYN_U] = u;
  for (casadi_int k = 0; k < 9; ++k) m->res[k] = r->jac + p->off_jac[k];
  if (call(m, m->jac)) return FAIL_JAC;
  if (p->nfwd > 0) {
    // Nominal inputs, nominal blocks, then the seeds of the directions (none for t)
    a[0] = &t; a[1] = x; a[2] = x + lx; a[3] = m->p; a[4] = u;
    for (casadi_int k = 0; k < 9; ++k) a[5 + k] = r->jac + p->off_jac[k];
    a[14] = nullptr;
    a[15] = x + nx1_;
    a[16] = x + lx + nz1_;
    a[17] = m->p + np1_;
    a[18] = u ? u + nu1_ : nullptr;
    // Direction j of block k at nfwd * off_jac[k] + j * nnz(k): the layout of a
    // horizontal concatenation of the directions
    for (casadi_int k = 0; k < 9; ++k) m->res[k] = r->jac2 + p->nfwd * p->off_jac[k];
    if (call(m, m->jac_fwd)) return FAIL_JAC;
  }
  casadi_int n = (1 + p->nfwd) * p->nnz_jac;
  for (casadi_int i = 0; i < n; ++i) {
    double v = i < p->nnz_jac ? r->jac[i] : r->jac2[i - p->nnz_jac];
    if (!std::isfinite(v)) return FAIL_JAC_NAN;
  }
  return 0;
}

void RuntimeIntegrator::serve_jac(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  int flag = m->jac.f ? eval_jac(m, r, r->req_t, r->req_x, r->u) : FAIL_JAC;
  if (flag) {
    r->req_fail = 1;
    fail_kind(r) = flag;
    fail_t(r) = r->req_t;
    fail_h(r) = r->h;
    n_fail(r)++;
  }
}

int RuntimeIntegrator::call(RuntimeIntegratorMemory* m,
    const RuntimeIntegratorMemory::Call& c) const {
  // Counted in the integrator's statistics like CasADi's own oracle calls; timed only with
  // the option record_time, since reading the clock costs as much as a small model
  // The memory object is looked up at checkout, not on every call
  c.stats->n_call++;
  const FunctionInternal* f = c.f->get();
  if (!record_time_) return f->eval_gen(m->arg, m->res, m->iw, m->w, c.mem_obj, false, false);
  auto t0 = std::chrono::steady_clock::now();
  int flag = f->eval_gen(m->arg, m->res, m->iw, m->w, c.mem_obj, false, false);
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
