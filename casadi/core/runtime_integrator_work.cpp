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
  alloc_w(event_work_len(), true);  // event routine
  // Adjoint vectors and the tape of the integrator's own record (reverse sweep)
  tape_len_ = 0;
  if (nadj_ > 0) {
    const casadi_ivp_prob<double>& p = ivp_prob_;
    alloc_w((3 + p.ns) * p.nadj, true);  // adj_x, adj_x0, adj_out, adj_k
    alloc_w(p.nadj_x + p.nadj_z + 2 * p.nadj_p + 3 * p.nadj_u, true);  // products, sums
    alloc_w(jac_adj_len(p), true);  // jac_adj, jac_adj2
    // A tape of fixed capacity lies in the work vector; otherwise it grows on the heap
    if (p.max_tape_steps > 0) tape_len_ = p.max_tape_steps * casadi_ivp_tape_room(&p);
    // Fixed steps: the plan counts the steps; a kernel that makes algebraic states
    // consistent also records a snapshot at the start of every run
    if (p.max_tape_steps > 0 && step_size_ > 0 && nz_ > 0) {
      tape_len_ += static_cast<casadi_int>(group_start_.size() - 1) * (p.nv + p.nu + 5);
    }
  }
  alloc_w(tape_len_, true);
  alloc_w(shift_work_len(), true);  // step grid with a shifted grid and a fixed tape
}

casadi_int RuntimeIntegrator::shift_cap() const {
  if (tape_len_ == 0) return 0;
  // Entries of the tape start at distinct positions at least an entry without stages apart
  const casadi_ivp_prob<double>& p = ivp_prob_;
  return tape_len_ / (p.nv + p.nu + 5) + 1;
}

casadi_int RuntimeIntegrator::shift_seed_len() const {
  const casadi_ivp_prob<double>& p = ivp_prob_;
  return std::max(p.nadj, needs_jacobian() ? p.nadj_dir * p.nfwd * p.nnz_jac : 0);
}

casadi_int RuntimeIntegrator::shift_work_len() const {
  if (!shifted_grid() || tape_len_ == 0) return 0;
  return casadi_ivp_shift_work(&ivp_prob_, &ev_prob_, shift_cap(), shift_seed_len());
}

casadi_int RuntimeIntegrator::jac_len(const casadi_ivp_prob<double>& p) const {
  return needs_jacobian() ? (1 + p.nfwd) * p.nnz_jac : 0;
}

casadi_int RuntimeIntegrator::jac_adj_len(const casadi_ivp_prob<double>& p) const {
  return needs_jacobian() ? (1 + p.nfwd) * p.nadj_dir * p.nnz_jac : 0;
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

void RuntimeIntegrator::wire_adjoint(casadi_ivp_data<double>* r, double*& w) const {
  const casadi_ivp_prob<double>* p = r->prob;
  r->adj_x = w; w += p->nadj;
  r->adj_x0 = w; w += p->nadj;
  r->adj_out = w; w += p->nadj;
  r->adj_k = w; w += p->ns * p->nadj;
  r->vjp_x = w; w += p->nadj_x;
  r->vjp_z = w; w += p->nadj_z;
  r->vjp_p = w; w += p->nadj_p;
  r->vjp_u = w; w += p->nadj_u;
  r->adj_p = w; w += p->nadj_p;
  r->adj_u = w; w += p->nadj_u;
  r->adj_u_step = w; w += p->nadj_u;
  // Seeds of request 3: nominal Jacobian entries, then those of the forward directions
  if (needs_jacobian()) {
    r->jac_adj = w;
    if (p->nfwd > 0) r->jac_adj2 = w + p->nadj_dir * p->nnz_jac;
    w += jac_adj_len(*p);
  }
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
  if (nadj_ > 0) wire_adjoint(&m->d, w);
  m->hs1 = w; w += nv_;
  m->hs2 = w; w += nv_;
  m->ev_w = w; w += event_work_len();
  if (tape_len_ > 0) {
    m->d.tape = w;
    m->d.tape_cap = tape_len_;
  } else {
    m->d.tape = m->tape.empty() ? nullptr : m->tape.data();
    m->d.tape_cap = m->tape.size();
  }
  w += tape_len_;
  m->sh_w = shift_work_len() > 0 ? w : nullptr;
  w += shift_work_len();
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
