// RuntimeIntegrator: forward over adjoint through zero-crossing events. A run that starts at
// an event starts at the event time, so its steps move with it: per forward direction j, a
// step from t_k of size h_k becomes one from t_k + s_j of size h_k (1 + r_j). That is the same
// step, of the same size h_k, of the rescaled problem y' = (1 + r) f(t_k + s + (1 + r) tau, y)
// over tau in [0, h_k] (algebraic equations not rescaled). Hence the forward directions of the
// stage values gain r f + f_t (s + r tau), the dense-output weights at a time t gain
// dtheta = (dt - s - theta r h) / h, and the reverse sweep, differentiated by the same rules,
// is the exact derivative of the adjoint that the integrator computes. The forward directions
// of such a record are those of its discrete trajectory.
#include "runtime_integrator_internal.hpp"

#include <algorithm>
#include <cmath>

namespace casadi {

using namespace runtime_integrator;

void RuntimeIntegrator::step_shift(RuntimeIntegratorMemory* m, const casadi_ivp_data<double>* r,
    double* s) const {
  // The nominal record has taken the step that r takes: its run tells how the step moves
  const casadi_ivp_data<double>* n = &m->dn;
  casadi_int nf = nfwd_;
  double h = r->h;
  for (casadi_int j = 0; j < nf; ++j) {
    double sig = m->sh_run[j];
    if (step_size_ > 0) {
      // Step k of N equal steps from the run start to the fixed tstop
      double k = static_cast<double>(n->run_k - 1), N = static_cast<double>(n->run_n);
      s[j] = sig * (1 - k / N);
      s[nf + j] = h > 0 ? -sig / (N * h) : 0;
    } else {
      // Adaptive sizes are kept; a step cut to end at tstop ends there
      s[j] = sig;
      s[nf + j] = n->hit_tstop && h > 0 ? -sig / h : 0;
    }
  }
}

void RuntimeIntegrator::current_shift(RuntimeIntegratorMemory* m,
    const casadi_ivp_data<double>* r, const double* x, double* s) const {
  casadi_int nf = nfwd_;
  if (x && x == r->xout) {
    // The algebraic correction of an output: at a fixed time
    std::fill_n(s, 2 * nf, 0.);
  } else if (!m->sh_back && x && x == r->x) {
    // Consistent algebraic states at the start of a run, which moves as a whole; the snapshot
    // that the kernel tapes next moves with it
    std::copy_n(m->sh_run.begin(), nf, s);
    std::fill_n(s + nf, nf, 0.);
    if (r->taping) shift_push(m, r->tape_pos, CASADI_IVP_KIND_SNAPSHOT, s);
  } else if (m->sh_back) {
    const double* v = shift_at(m, r->tape_pos);
    std::copy_n(v, 2 * nfwd_, s);
  } else {
    step_shift(m, r, s);
  }
}

void RuntimeIntegrator::shift_push(RuntimeIntegratorMemory* m, casadi_int pos, int kind,
    const double* v) const {
  if (!m->sh_pos.empty() && pos == m->sh_pos.back()) {
    // The same entry again (the iterations of a consistent initialisation)
    m->sh_kind.back() = kind;
    std::copy_n(v, 2 * nfwd_, m->sh_val.end() - 2 * nfwd_);
    return;
  }
  casadi_assert_dev(m->sh_pos.empty() || pos > m->sh_pos.back());
  m->sh_pos.push_back(pos);
  m->sh_kind.push_back(kind);
  m->sh_val.insert(m->sh_val.end(), v, v + 2 * nfwd_);
}

const double* RuntimeIntegrator::shift_at(const RuntimeIntegratorMemory* m,
    casadi_int pos) const {
  auto it = std::lower_bound(m->sh_pos.begin(), m->sh_pos.end(), pos);
  casadi_assert(it != m->sh_pos.end() && *it == pos,
    who() + "no record of the step grid for the tape entry at " + str(pos));
  return m->sh_val.data() + 2 * nfwd_ * (it - m->sh_pos.begin());
}

void RuntimeIntegrator::dir_axpy(double c, const double* src, double* dst, casadi_int nb,
    casadi_int j, bool with_alg) const {
  if (c == 0) return;
  const casadi_int n[3] = {nx1_ * nb, nz1_ * nb, nq1_ * nb};
  casadi_int off = 0;
  for (casadi_int part = 0; part < 3; ++part) {
    if (part != 1 || with_alg) {
      const double* a = src + off;
      double* b = dst + off + n[part] * (1 + j);
      for (casadi_int i = 0; i < n[part]; ++i) b[i] += c * a[i];
    }
    off += n[part] * (1 + nfwd_);
  }
}

void RuntimeIntegrator::shift_reused_stage(RuntimeIntegratorMemory* m,
    casadi_ivp_data<double>* r) const {
  // First request of a step: with stage 0 taken from the last step's last stage, rescaled to
  // this step's size, its directions carry the last step's relative size change, not this one's
  if (!m->sh_fresh) return;
  m->sh_fresh = false;
  if (r->stage != 1 || m->sh_kind.empty() || m->sh_kind.back() != CASADI_IVP_KIND_STEP) return;
  casadi_int nf = nfwd_;
  std::vector<double> s(2 * nf);
  step_shift(m, r, s.data());
  const double* prev = m->sh_val.data() + m->sh_val.size() - 2 * nf;
  for (casadi_int j = 0; j < nf; ++j) dir_axpy(s[nf + j] - prev[nf + j], r->k, r->k, 1, j, false);
}

void RuntimeIntegrator::shift_output(RuntimeIntegratorMemory* m, double tout) const {
  // Output interpolated in the last step (once: before its algebraic correction, if any):
  // its weights move with the step
  casadi_ivp_data<double>* d = &m->d;
  if (m->sh_out_done || d->t == tout || !(d->h > 0)) return;
  m->sh_out_done = true;
  casadi_int e = static_cast<casadi_int>(m->sh_kind.size()) - 1;
  while (e >= 0 && m->sh_kind[e] != CASADI_IVP_KIND_STEP) --e;
  if (e < 0) return;
  shift_dense_point(d, tout, m->sh_val.data() + 2 * nfwd_ * e);
}

void RuntimeIntegrator::shift_dense_point(casadi_ivp_data<double>* d, double t,
    const double* s) const {
  casadi_int nf = nfwd_;
  double tout = t;
  double theta = (tout - d->tstep) / d->h;
  std::vector<double> xd(d->prob->nv);
  dense_derivative(d, tout, xd.data());
  for (casadi_int j = 0; j < nf; ++j) {
    dir_axpy(-(s[j] + theta * s[nf + j] * d->h), xd.data(), d->xout, 1, j, true);
  }
}

void RuntimeIntegrator::shift_output_seed(RuntimeIntegratorMemory* m) const {
  // Seed absorbed inside the popped step with the weights at tadj, which move with the step
  casadi_ivp_data<double>* d = &m->d;
  if (!d->popped || d->kind != CASADI_IVP_KIND_STEP || d->tadj == d->tend || !d->adj_k) return;
  const casadi_ivp_prob<double>* p = d->prob;
  casadi_int nf = nfwd_, ns = p->ns;
  const double* s = shift_at(m, d->tape_pos);
  double theta = (d->tadj - d->tstep) / d->h;
  std::vector<double> w1(ns), w2(ns);
  weight_derivatives(p, theta, w1.data(), w2.data());
  for (casadi_int j = 0; j < nf; ++j) {
    double dtheta = -(s[j] + theta * s[nf + j] * d->h) / d->h;
    for (casadi_int i = 0; i < ns; ++i) {
      dir_axpy(w1[i] * dtheta, d->adj_out, d->adj_k + i * p->nadj, nadj_, j, true);
    }
  }
}

}  // namespace casadi
