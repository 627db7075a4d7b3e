// RuntimeIntegrator: the work vector. Sizes of the records, their wiring in set_work, and the
// tape: a fixed part of the work vector or a buffer grown on the kernel's request.
#include "runtime_integrator_internal.hpp"

#include <algorithm>

namespace casadi {

using namespace runtime_integrator;

void RuntimeIntegrator::alloc_ivp_work() {
  auto record = [&](const casadi_ivp_prob<double>& p) {
    alloc_w(4 * p.nv, true);     // x, xout, x0, xk
    alloc_w(p.ns * p.nv, true);  // k
    alloc_w(p.ns, true);         // w
    alloc_w(p.nu, true);         // u
    alloc_w(jac_len(p), true);   // jac, jac2
  };
  record(ivp_prob_);
  if (has_nominal()) record(ivp_nom_prob_);
  alloc_w(2 * nv_, true);  // host scratch
  // A tape only serves adjoint sweeps; none yet
  tape_len_ = 0;
  alloc_w(tape_len_, true);
}

casadi_int RuntimeIntegrator::jac_len(const casadi_ivp_prob<double>& p) const {
  return needs_jacobian() ? (1 + p.nfwd) * p.nnz_jac : 0;
}

void RuntimeIntegrator::wire(casadi_ivp_data<double>* r, const casadi_ivp_prob<double>* p,
    double*& w) const {
  r->prob = p;
  r->x = w; w += p->nv;
  r->xout = w; w += p->nv;
  r->x0 = w; w += p->nv;
  r->xk = w; w += p->nv;
  r->k = w; w += p->ns * p->nv;
  r->w = w; w += p->ns;
  r->u = w; w += p->nu;
  // Jacobian blocks: nominal values, then those of the forward directions
  r->jac = r->jac2 = nullptr;
  // Present, if possibly empty, whenever the kernel asks for Jacobians
  if (needs_jacobian()) {
    r->jac = w; w += p->nnz_jac;
    if (p->nfwd > 0) r->jac2 = w;
    w += p->nfwd * p->nnz_jac;
  }
  // Adjoint vectors come with the reverse requests
  r->adj_x = r->adj_k = r->adj_x0 = r->adj_out = r->adj_u_step = nullptr;
  r->jac_adj = r->jac_adj2 = nullptr;
  r->vjp_x = r->vjp_z = r->vjp_p = r->vjp_u = nullptr;
  r->adj_p = r->adj_u = nullptr;
}

void RuntimeIntegrator::set_work(void* mem, const double**& arg, double**& res,
    casadi_int*& iw, double*& w) const {
  Integrator::set_work(mem, arg, res, iw, w);
  auto m = static_cast<RuntimeIntegratorMemory*>(mem);
  wire(&m->d, &ivp_prob_, w);
  m->d.nom = nullptr;
  m->d.one_step = 0;
  if (has_nominal()) {
    wire(&m->dn, &ivp_nom_prob_, w);
    m->dn.nom = nullptr;
    // The nominal record hands every accepted step to its follower
    m->dn.one_step = 1;
    m->d.nom = &m->dn;
  }
  m->hs1 = w; w += nv_;
  m->hs2 = w; w += nv_;
  if (tape_len_ > 0) {
    m->d.tape = w;
    m->d.tape_cap = tape_len_;
  } else {
    m->d.tape = m->tape.empty() ? nullptr : m->tape.data();
    m->d.tape_cap = m->tape.size();
  }
  w += tape_len_;
}


void RuntimeIntegrator::serve_tape(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  if (r != &m->d || tape_len_ > 0) {
    r->req_fail = 1;
    return;
  }
  try {
    size_t need = static_cast<size_t>(r->tape_need);
    if (m->tape.size() < need) m->tape.resize(std::max(need, 2 * m->tape.size()));
  } catch (std::exception&) {
    r->req_fail = 1;
    return;
  }
  r->tape = m->tape.data();
  r->tape_cap = m->tape.size();
}

} // namespace casadi
