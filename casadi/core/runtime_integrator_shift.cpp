// RuntimeIntegrator: forward over adjoint through zero-crossing events. A run that starts at
// an event starts at the event time, so its steps move with it: per forward direction j, a
// step from t_k of size h_k becomes one from t_k + s_j of size h_k (1 + r_j). That is the same
// step, of the same size h_k, of the rescaled problem y' = (1 + r) f(t_k + s + (1 + r) tau, y)
// over tau in [0, h_k] (algebraic equations not rescaled). Hence the forward directions of the
// stage values gain r f + f_t (s + r tau), the dense-output weights at a time t gain
// dtheta = (dt - s - theta r h) / h, and the reverse sweep, differentiated by the same rules,
// is the exact derivative of the adjoint that the integrator computes. The forward directions
// of such a record are those of its discrete trajectory. The rules run in the shared runtime
// text casadi_ivp_shift.hpp, which generated code runs as well; the host keeps its record and
// serves the event routine's requests for it (serve_event).
#include "runtime_integrator_internal.hpp"

#include <algorithm>

namespace casadi {

using namespace runtime_integrator;

void RuntimeIntegrator::shift_start(RuntimeIntegratorMemory* m) const {
  // Scratch and entries in the work vector where the tape has a fixed length (of the size
  // that generated code takes), else on the heap, grown by shift_room
  casadi_ivp_shift_data<double>* sh = &m->sh;
  casadi_int nvs = shift_seed_len(), cap = shift_cap();
  if (m->sh_w && shift_work_len() > 0) {
    casadi_ivp_shift_init(sh, &m->d, &m->dn, &m->ev, nvs, m->sh_w);
    casadi_ivp_shift_entries(sh, cap, m->sh_w + shift_work_len() - cap * (2 + 2 * nfwd_));
  } else {
    m->sh_scratch.resize(casadi_ivp_shift_work(&ivp_prob_, &ev_prob_, 0, nvs));
    casadi_ivp_shift_init(sh, &m->d, &m->dn, &m->ev, nvs, m->sh_scratch.data());
    if (m->sh_ent.empty()) m->sh_ent.resize(64 * (2 + 2 * nfwd_));
    casadi_ivp_shift_entries(sh, static_cast<casadi_int>(m->sh_ent.size()) / (2 + 2 * nfwd_),
      m->sh_ent.data());
  }
}

void RuntimeIntegrator::shift_room(RuntimeIntegratorMemory* m) const {
  casadi_ivp_shift_data<double>* sh = &m->sh;
  if (sh->n < sh->cap) return;
  // Twice the entries on the heap; the record moves its entries there
  casadi_int cap = 2 * sh->cap;
  std::vector<double> ent(cap * (2 + 2 * nfwd_));
  casadi_ivp_shift_entries(sh, cap, ent.data());
  m->sh_ent.swap(ent);
}

void RuntimeIntegrator::shift_current(RuntimeIntegratorMemory* m, double t,
    const double* x) const {
  shift_room(m);
  casadi_assert(!casadi_ivp_shift_time(&m->sh, t, x),
    who() + "no record of the step grid for the tape entry at " + str(m->d.tape_pos));
}

}  // namespace casadi
