// RuntimeIntegrator: forward over adjoint through zero-crossing events. A run that starts at
// an event starts at the event time, so its steps move with it: per forward direction j, a
// step from t_k of size h_k becomes one from t_k + s_j of size h_k (1 + r_j). That is the same
// step, of the same size h_k, of the rescaled problem y' = (1 + r) f(t_k + s + (1 + r) tau, y)
// over tau in [0, h_k] (algebraic equations not rescaled). Hence the forward directions of the
// stage values gain r f + f_t (s + r tau), the dense-output weights at a time t gain
// dtheta = (dt - s - theta r h) / h, and the reverse sweep, differentiated by the same rules,
// is the exact derivative of the adjoint that the integrator computes. The forward directions
// of such a record are those of its discrete trajectory. The shared event routine leaves the
// parts that need this grid to the host: the follower's state at an event in its moving step
// and the forward directions of the adjoint of the event map (shift_event_*).
#include "runtime_integrator_internal.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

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
  casadi_ivp_dense_derivative(d, tout, xd.data());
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

void RuntimeIntegrator::shift_event_state(RuntimeIntegratorMemory* m,
    casadi_ivp_data<double>* r) const {
  // The event routine's state at te (nominal and directions, in v->xs) is the dense output at
  // the fixed time te of the step just taken, which moves by the last step entry
  const casadi_ivp_event_data<double>* v = &m->ev;
  casadi_int nf = nfwd_;
  casadi_assert_dev(!m->sh_val.empty());
  const double* s = m->sh_val.data() + m->sh_val.size() - 2 * nf;
  double theta = (v->te - r->tstep) / r->h;
  for (casadi_int j = 0; j < nf; ++j) {
    dir_axpy(-(s[j] + theta * s[nf + j] * r->h), v->xd, v->xs, 1, j, true);
  }
}

int RuntimeIntegrator::shift_event_adjoint(RuntimeIntegratorMemory* m,
    casadi_ivp_data<double>* r, casadi_int pos) const {
  // Forward directions of the event adjoint along those of its inputs: the event time, the
  // state before the event, its time derivative on the moving step below, p, u and the
  // adjoint directions. The routine has restored the step below the marker at pos and left
  // the adjoint's inputs and nominal results in its scratch
  casadi_ivp_event_data<double>* v = &m->ev;
  const casadi_ivp_prob<double>* p = r->prob;
  casadi_int nf = nfwd_, ns = p->ns, nv = p->nv, na = nadj_;
  casadi_int nv1 = nx1_ + nz1_ + nq1_;
  const double* tau = shift_at(m, pos);
  const double* s = shift_at(m, r->tape_pos);
  double te = v->te, h = r->h, theta = (te - r->tstep) / h;
  std::vector<double> w1(ns), w2(ns);
  weight_derivatives(p, theta, w1.data(), w2.data());
  std::vector<double> dtheta(nf);
  for (casadi_int j = 0; j < nf; ++j) dtheta[j] = (tau[j] - s[j] - theta * s[nf + j] * h) / h;
  // Second time derivative of the nominal dense output at te, times h
  std::vector<double> acc(nv, 0.), accn(nv1);
  for (casadi_int i = 0; i < ns; ++i) {
    const double* ki = r->k + i * nv;
    for (casadi_int l = 0; l < nv; ++l) acc[l] += w2[i] * ki[l] / h;
  }
  casadi_ivp_event_gather(v, acc.data(), 1, 0, accn.data(), 0);
  std::vector<double> fv(nv1 * nf), fxd(nv1 * nf), flam(na * nv1 * nf), fseed(na * nv1 * nf),
    fap(na * np1_ * nf), fau(na * nu1_ * nf);
  for (casadi_int j = 0; j < nf; ++j) {
    casadi_ivp_event_gather(v, v->xpre, 1, 1 + j, fv.data() + nv1 * j, 0);
    double* c = fxd.data() + nv1 * j;
    casadi_ivp_event_gather(v, v->xd, 1, 1 + j, c, 0);
    for (casadi_int i = 0; i < nv1; ++i) c[i] += accn[i] * dtheta[j] - s[nf + j] * v->xdn[i];
    casadi_ivp_event_gather(v, r->adj_x, na, 1 + j, flam.data() + na * nv1 * j, 0);
  }
  const double** a = m->arg;
  a[0] = &te; a[1] = v->xn; a[2] = v->xdn; a[3] = m->p; a[4] = v->upre;
  a[5] = v->lam; a[6] = &v->index; a[7] = v->sel;
  a[8] = v->seed; a[9] = v->ap; a[10] = v->au;
  a[11] = tau; a[12] = fv.data(); a[13] = fxd.data(); a[14] = m->p + np1_;
  a[15] = v->upre + nu1_; a[16] = flam.data(); a[17] = nullptr; a[18] = nullptr;
  m->res[0] = fseed.data(); m->res[1] = fap.data(); m->res[2] = fau.data();
  if (calc_function(m, forward_name(event_adj_name(), nf))) return 1;
  for (double e : fseed) if (!std::isfinite(e)) return 2;
  double* so = r->adj_out;
  for (casadi_int j = 0; j < nf; ++j) {
    casadi_ivp_event_gather(v, fseed.data() + na * nv1 * j, na, 1 + j, so, 1);
    casadi_int lp = na * np1_, lu = na * nu1_;
    for (casadi_int i = 0; r->adj_p && i < lp; ++i) r->adj_p[lp * (1 + j) + i] += fap[lp * j + i];
    for (casadi_int i = 0; r->adj_u && i < lu; ++i) r->adj_u[lu * (1 + j) + i] += fau[lu * j + i];
  }
  // The weights of the step below at te move with it and with te
  for (casadi_int i = 0; i < ns; ++i) {
    for (casadi_int j = 0; j < nf; ++j) {
      dir_axpy(w1[i] * dtheta[j], so, r->adj_k + i * p->nadj, na, j, true);
    }
  }
  return 0;
}

}  // namespace casadi
