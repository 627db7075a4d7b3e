// RuntimeIntegrator: zero-crossing events (request 9). After each accepted step the zero
// functions (DAE output 'zero') are checked on the step's dense output; the earliest crossing
// from positive to non-positive is located by root finding on the interpolant, the transition
// (option 'transition', CasADi's event conventions) is applied to the state there, and the
// integration restarts from the event time. A record that follows a nominal one carries
// forward directions: it gets the jump of the state sensitivities through the event, the
// transition's derivative plus the correction for the change of the event time. With adjoint
// directions too (forward over adjoint), the directions are those of the discrete trajectory,
// whose later steps move with the event time (runtime_integrator_shift.cpp).
#include "runtime_integrator_internal.hpp"

#include <algorithm>
#include <cmath>

namespace casadi {

using namespace runtime_integrator;

void RuntimeIntegrator::create_event_functions() {
  if (ne_ == 0) return;
  create_function(zero_name(), dyn_in(), {"zero"});
  create_forward(zero_name(), 1);
  if (nfwd_ > 0) create_forward(zero_name(), nfwd_);
  if (!transition_.is_null()) check_transition();
  // Adjoint of the event map (request 10)
  if (nadj_ > 0) set_function(event_adjoint_function(), event_adj_name());
  // Its forward directions (forward over adjoint)
  if (shifted_grid()) create_forward(event_adj_name(), nfwd_);
}

Function RuntimeIntegrator::event_adjoint_function() const {
  // Forward, with dX the variation of the step's dense output at the fixed time te:
  //   dte = -(e_x dXx + e_z dXz + e_p dp + e_u du) / edot,  S- = dX + X'(te) dte,
  //   dx+ = dT_x(dte, S-, dp, du) - f_x+ dte,  dz+ = dT_z(...),  dq+ = S-_q - f_q+ dte.
  // Its adjoint, for nadj_ directions: the seed of dX at te, and the parameter and input
  // adjoints. sel selects the crossing function (one-hot)
  casadi_int na = nadj_, nv1 = nx1_ + nz1_ + nq1_;
  MX te = MX::sym("t"), x = MX::sym("x", nx1_), z = MX::sym("z", nz1_), q = MX::sym("q", nq1_),
    xd = MX::sym("xd", nv1), p = MX::sym("p", np1_), u = MX::sym("u", nu1_),
    lam = MX::sym("lam", na * nv1), index = MX::sym("index"), sel = MX::sym("sel", ne_);
  MX v = vertcat(x, z, q);
  MX xdx = xd(Slice(0, nx1_)), xdz = xd(Slice(nx1_, nx1_ + nz1_)),
    xdq = xd(Slice(nx1_ + nz1_, nv1));
  MX e = get_function(zero_name())(std::vector<MX>{te, x, z, p, u}).at(0);
  MX rate = dot(sel, jtimes(e, vertcat(te, x, z), vertcat(MX(1), xdx, xdz)));
  MX post_x = x, post_z = z;
  if (has_function("transition")) {
    std::vector<MX> post = get_function("transition")(std::vector<MX>{index, te, x, z, p, u});
    post_x = post.at(0);
    post_z = post.at(1);
  }
  std::vector<MX> y = get_function(rhs_name())(std::vector<MX>{te, post_x, post_z, p, u});
  std::vector<MX> sx, sz, sq, ap, au;
  for (casadi_int a = 0; a < na; ++a) {
    MX lx = lam(Slice(nx1_ * a, nx1_ * (a + 1)));
    MX lz = lam(Slice(na * nx1_ + nz1_ * a, na * nx1_ + nz1_ * (a + 1)));
    MX lq = lam(Slice(na * (nx1_ + nz1_) + nq1_ * a, na * (nx1_ + nz1_) + nq1_ * (a + 1)));
    std::vector<MX> mu = MX::reverse({post_x, post_z}, {te, x, z, p, u}, {{lx, lz}}).at(0);
    for (auto& m : mu) m = densify(m);
    MX ct = mu[0] + dot(xdx, mu[1]) + dot(xdz, mu[2]) - dot(y.at(0), lx)
      + dot(xdq - y.at(2), lq);
    std::vector<MX> gr = MX::reverse({e}, {te, x, z, p, u}, {{sel * (-ct / rate)}}).at(0);
    for (auto& m : gr) m = densify(m);
    sx.push_back(mu[1] + gr[1]);
    sz.push_back(mu[2] + gr[2]);
    sq.push_back(lq);
    ap.push_back(mu[3] + gr[3]);
    au.push_back(mu[4] + gr[4]);
  }
  MX seed = vertcat(vertcat(sx), vertcat(sz), vertcat(sq));
  return Function(event_adj_name(), {te, v, xd, p, u, lam, index, sel},
    {seed, vertcat(ap), vertcat(au)},
    {"t", "x", "xd", "p", "u", "lam", "index", "sel"}, {"seed", "adj_p", "adj_u"});
}

void RuntimeIntegrator::check_transition() const {
  // CasADi's conventions: (index, t, x, z, p, u) -> (post_x, post_z), dense, one direction
  const Function& f = transition_;
  std::string who = this->who() + "transition function '" + f.name() + "' ";
  casadi_assert(f.n_in() == EVENT_NUM_IN && f.n_out() == EVENT_NUM_OUT,
    who + "must have " + str(EVENT_NUM_IN) + " inputs " + str(event_in()) + " and "
    + str(EVENT_NUM_OUT) + " outputs " + str(event_out()) + ", got " + str(f.n_in())
    + " inputs and " + str(f.n_out()) + " outputs");
  const casadi_int n_in[] = {1, 1, nx1_, nz1_, np1_, nu1_};
  for (casadi_int i = 0; i < EVENT_NUM_IN; ++i) {
    casadi_assert(f.nnz_in(i) == n_in[i] && f.numel_in(i) == n_in[i],
      who + "input " + str(i) + " ('" + event_in()[i] + "') must be dense with "
      + str(n_in[i]) + " entries, got " + f.sparsity_in(i).dim());
  }
  const casadi_int n_out[] = {nx1_, nz1_};
  for (casadi_int i = 0; i < EVENT_NUM_OUT; ++i) {
    casadi_assert(f.nnz_out(i) == n_out[i] && f.numel_out(i) == n_out[i],
      who + "output " + str(i) + " ('" + event_out()[i] + "') must be dense with "
      + str(n_out[i]) + " entries, got " + f.sparsity_out(i).dim());
  }
}

void RuntimeIntegrator::events_start(RuntimeIntegratorMemory* m) const {
  m->ev_pending = false;
  m->ev_msg.clear();
  if (ne_ == 0) return;
  casadi_int nv1 = nx1_ + nz1_ + nq1_;
  m->ev_e0.resize(ne_);
  m->ev_e1.resize(ne_);
  m->ev_ed.resize(std::max(ne_ * nfwd_, ne_));
  m->ev_x.resize(nv_);
  m->ev_xd.resize(nv_);
  m->ev_y.resize(nv1);
  m->ev_post.resize((nx1_ + nz1_) * (1 + nfwd_));
  m->ev_tau.resize(std::max<casadi_int>(nfwd_, 1));
  m->sh_run.assign(nfwd_, 0.);
  m->sh_pos.clear();
  m->sh_kind.clear();
  m->sh_val.clear();
  m->sh_fresh = true;
  m->sh_back = false;
  m->sh_out_done = false;
}

int RuntimeIntegrator::eval_zero(RuntimeIntegratorMemory* m, double t, const double* x,
    casadi_int lx, const double* u, double* e) const {
  const double** a = m->arg;
  set_dae_args(a, &t, x, lx, m->p, u);
  m->res[0] = e;
  // A NaN fails the evaluation's own regularity check: classified by the result
  int flag = calc_function(m, zero_name());
  for (casadi_int i = 0; i < ne_; ++i) {
    if (!std::isfinite(e[i])) return 2;
  }
  return flag ? 1 : 0;
}

void RuntimeIntegrator::event_fail(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r,
    const std::string& msg) const {
  m->ev_msg = msg;
  r->status = HOST_EVENT;
}

void RuntimeIntegrator::serve_zero(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  if (has_nominal() && r == &m->d) {
    if (shifted_grid()) {
      // How the step just taped moves with the events before it
      const casadi_ivp_prob<double>* p = r->prob;
      std::vector<double> s(2 * nfwd_);
      step_shift(m, r, s.data());
      shift_push(m, r->tape_pos - (p->ns * p->nv + p->nv + p->nu + 5), CASADI_IVP_KIND_STEP,
        s.data());
      m->sh_fresh = true;
    }
    // The follower takes the event its nominal record found in the same step
    if (m->ev_pending) {
      m->ev_pending = false;
      event_jump(m, r);
    }
    return;
  }
  const casadi_ivp_prob<double>* p = r->prob;
  casadi_int lx = p->len_x;
  double t0 = r->tstep, t1 = r->t;
  double* e0 = m->ev_e0.data();
  double* e1 = m->ev_e1.data();
  auto zero_at = [&](double t, const double* x, double* e) {
    int flag = eval_zero(m, t, x, lx, r->u, e);
    if (flag) {
      event_fail(m, r, flag == 1 ? "the evaluation of the zero-crossing functions failed at t = "
        + str_time(t) : "a zero-crossing function is not finite (NaN or Inf) at t = "
        + str_time(t) + ": " + str(std::vector<double>(e, e + ne_)));
    }
    return flag == 0;
  };
  if (!zero_at(t0, r->x0, e0) || !zero_at(t1, r->x, e1)) return;
  // A function is armed at the step start when positive; at t0, before any event, also when
  // zero and decreasing on the dense output (a crossing at t0 itself). After an event a
  // function at zero is not armed: it is the one that has just crossed
  bool any_flat = false;
  if (t0 == t0_ && m->num_events == 0) {
    for (casadi_int i = 0; i < ne_; ++i) any_flat = any_flat || e0[i] == 0;
  }
  double* ed = m->ev_ed.data();
  if (any_flat) {
    dense_derivative(r, t0, m->ev_xd.data());
    if (!zero_slope(m, r, t0, r->x0, m->ev_xd.data(), ed)) return;
  }
  // Earliest crossing: root of e_i along the dense output, bracketed by [t0, t1]
  casadi_int ind = -1;
  double te = t1;
  double* xs = m->ev_x.data();
  std::vector<double> eg(ne_);
  for (casadi_int i = 0; i < ne_; ++i) {
    bool armed = e0[i] > 0 || (any_flat && e0[i] == 0 && ed[i] < 0);
    if (!armed || e1[i] > 0) continue;
    double tc;
    if (e0[i] == 0) {
      tc = t0;
    } else {
      // Illinois regula falsi; the bracket's right end keeps a non-positive value
      double ta = t0, tb = t1, ga = e0[i], gb = e1[i];
      int side = 0;
      for (int it = 0; it < 200; ++it) {
        double tol = 4 * std::numeric_limits<double>::epsilon()
          * std::max(std::fabs(ta), std::fabs(tb));
        if (tb - ta <= tol || gb == 0) break;
        double tm = tb - gb * (tb - ta) / (gb - ga);
        // Bisection where the secant leaves the bracket or stalls
        if (!(tm > ta && tm < tb)) tm = 0.5 * (ta + tb);
        casadi_ivp_interpolate(r, tm, xs);
        if (!zero_at(tm, xs, eg.data())) return;
        double gm = eg[i];
        if (gm > 0) {
          ta = tm; ga = gm;
          if (side == -1) gb *= 0.5;
          side = -1;
        } else {
          tb = tm; gb = gm;
          if (side == 1) ga *= 0.5;
          side = 1;
        }
      }
      tc = tb;
    }
    if (ind < 0 || tc < te) {
      ind = i;
      te = tc;
    }
  }
  if (ind < 0) return;
  if (++m->num_events > max_events_) {
    event_fail(m, r, "more than max_events = " + str(max_events_) + " events: zero-crossing "
      "function " + str(ind) + " crosses again at t = " + str_time(te)
      + " (a chattering model, or raise max_events)");
    return;
  }
  // State just before the event
  if (te == t1) {
    std::copy_n(r->x, p->nv, xs);
  } else {
    casadi_ivp_interpolate(r, te, xs);
  }
  m->ev_t = te;
  m->ev_index = ind;
  if (r->taping) {
    // Marker: the state before the transition at the event time; its step slot holds the
    // index of the function that crossed
    r->kind = CASADI_IVP_KIND_MARKER;
    casadi_ivp_tape_push(r, xs, static_cast<double>(ind), te, te);
  }
  // After the transition: new x and z, quadratures continuous
  double* post = m->ev_post.data();
  if (!apply_transition(m, r, ind, te, xs, r->u, post)) return;
  std::copy_n(post, nx1_, r->x);
  std::copy_n(post + nx1_, nz1_, r->x + lx);
  std::copy_n(xs + lx + p->len_z, p->len_q, r->x + lx + p->len_z);
  restart_at_event(r, te);
  // A follower applies the same event to its forward directions
  m->ev_pending = has_nominal();
}

bool RuntimeIntegrator::zero_slope(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r,
    double t, const double* x, const double* xd, double* ed) const {
  // Forward derivative of the zero functions along (1, xd)
  casadi_int lx = r->prob->len_x;
  double one = 1;
  std::vector<double> ev(ne_);
  const double** a = m->arg;
  if (eval_zero(m, t, x, lx, r->u, ev.data())) {
    event_fail(m, r, "the zero-crossing functions failed at t = " + str_time(t));
    return false;
  }
  set_dae_args(a, &t, x, lx, m->p, r->u);
  a[5] = ev.data();
  a[6] = &one; a[7] = xd; a[8] = xd + lx; a[9] = nullptr; a[10] = nullptr;
  m->res[0] = ed;
  if (calc_function(m, forward_name(zero_name(), 1))) {
    event_fail(m, r, "the derivative of the zero-crossing functions failed at t = "
      + str_time(t));
    return false;
  }
  return true;
}

bool RuntimeIntegrator::apply_transition(RuntimeIntegratorMemory* m,
    casadi_ivp_data<double>* r, casadi_int ind, double te, const double* xs, const double* u,
    double* post) const {
  casadi_int lx = r->prob->len_x;
  if (!has_function("transition")) {
    std::copy_n(xs, nx1_, post);
    std::copy_n(xs + lx, nz1_, post + nx1_);
    return true;
  }
  double index = static_cast<double>(ind);
  const double** a = m->arg;
  a[EVENT_INDEX] = &index;
  a[EVENT_T] = &te;
  a[EVENT_X] = xs;
  a[EVENT_Z] = xs + lx;
  a[EVENT_P] = m->p;
  a[EVENT_U] = u;
  m->res[EVENT_POST_X] = post;
  m->res[EVENT_POST_Z] = post + nx1_;
  if (calc_function(m, "transition")) {
    event_fail(m, r, "the transition function failed at the event of zero-crossing function "
      + str(ind) + " at t = " + str_time(te));
    return false;
  }
  for (casadi_int i = 0; i < nx1_ + nz1_; ++i) {
    if (!std::isfinite(post[i])) {
      event_fail(m, r, "the transition function returned a non-finite value (NaN or Inf) at "
        "the event of zero-crossing function " + str(ind) + " at t = " + str_time(te));
      return false;
    }
  }
  return true;
}

void RuntimeIntegrator::restart_at_event(casadi_ivp_data<double>* r, double te) const {
  r->t = te;
  // A new run from the event time: reusable stage data are forgotten, algebraic states
  // made consistent, and the step size estimated afresh
  r->reinit = 1;
  h_prop(r) = 0;
}

void RuntimeIntegrator::event_jump(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  // Forward directions through the event at te of function ind, found by the nominal record:
  //   dte = -(de/dx S_x + de/dz S_z + de/dp S_p + de/du S_u) / (de/dt along the dense output)
  //   S- = S(te) + X'(te) dte, S+ = dT(dte, S-, S_p, S_u) - f+ dte (x), S_q + (q'- - q'+) dte
  // With a shifted grid, S(te) is taken at the fixed time te of the moving step, and S+ has no
  // f+ dte terms: the run after the event starts at te + dte
  const casadi_ivp_prob<double>* p = r->prob;
  const casadi_ivp_data<double>* rn = &m->dn;
  casadi_int lx = p->len_x, lz = p->len_z, ind = m->ev_index, nf = nfwd_;
  double te = m->ev_t;
  double* xs = m->ev_x.data();
  double* xd = m->ev_xd.data();
  // Own dense output (nominal and directions) and its time derivative at te
  casadi_ivp_interpolate(r, te, xs);
  dense_derivative(r, te, xd);
  bool shifted = shifted_grid();
  if (shifted) {
    // Directions of the dense output at the fixed time te of a step that moves
    const double* s = m->sh_val.data() + m->sh_val.size() - 2 * nf;
    double theta = (te - r->tstep) / r->h;
    for (casadi_int j = 0; j < nf; ++j) dir_axpy(-(s[j] + theta * s[nf + j] * r->h), xd, xs, 1,
      j, true);
  }
  // Nominal state before the event, contiguous: [x; z]
  std::vector<double> xn(nx1_ + nz1_ + nq1_), xdn(nx1_ + nz1_ + nq1_);
  std::copy_n(xs, nx1_, xn.begin());
  std::copy_n(xs + lx, nz1_, xn.begin() + nx1_);
  std::copy_n(xd, nx1_, xdn.begin());
  std::copy_n(xd + lx, nz1_, xdn.begin() + nx1_);
  std::copy_n(xd + lx + lz, nq1_, xdn.begin() + nx1_ + nz1_);
  // Rate of the event function along the dense output
  std::vector<double> ed(ne_), e(ne_), ef(ne_ * nf);
  {
    casadi_ivp_data<double> tmp = *rn;
    tmp.u = r->u;
    if (!zero_slope(m, &tmp, te, xn.data(), xdn.data(), ed.data())) {
      r->status = HOST_EVENT;
      return;
    }
  }
  double rate = ed[ind];
  if (!(std::fabs(rate) > 0) || !std::isfinite(rate)) {
    event_fail(m, r, "zero-crossing function " + str(ind) + " touches zero without crossing at "
      "t = " + str_time(te) + " (its rate there is " + str(rate) + "): the event time has no "
      "derivative");
    return;
  }
  // Directional derivatives of the event functions along the directions
  const double** a = m->arg;
  if (eval_zero(m, te, xn.data(), nx1_, r->u, e.data())) {
    event_fail(m, r, "the zero-crossing functions failed at t = " + str_time(te));
    return;
  }
  a[0] = &te; a[1] = xn.data(); a[2] = xn.data() + nx1_; a[3] = m->p; a[4] = r->u;
  a[5] = e.data();
  a[6] = nullptr; a[7] = xs + nx1_; a[8] = xs + lx + nz1_; a[9] = m->p + np1_;
  a[10] = r->u ? r->u + nu1_ : nullptr;
  m->res[0] = ef.data();
  if (calc_function(m, forward_name(zero_name(), nf))) {
    event_fail(m, r, "the derivative of the zero-crossing functions failed at t = "
      + str_time(te));
    return;
  }
  double* tau = m->ev_tau.data();
  for (casadi_int j = 0; j < nf; ++j) tau[j] = -ef[ind + ne_ * j] / rate;
  // Directions just before the event, at the perturbed event time
  for (casadi_int j = 0; j < nf; ++j) {
    for (casadi_int i = 0; i < nx1_; ++i) xs[nx1_ * (1 + j) + i] += xdn[i] * tau[j];
    for (casadi_int i = 0; i < nz1_; ++i) xs[lx + nz1_ * (1 + j) + i] += xdn[nx1_ + i] * tau[j];
    for (casadi_int i = 0; i < nq1_; ++i) {
      xs[lx + lz + nq1_ * (1 + j) + i] += xdn[nx1_ + nz1_ + i] * tau[j];
    }
  }
  // Directions after the transition
  double* post = m->ev_post.data();
  double* post_x = post + nx1_ + nz1_;
  double* post_z = post_x + nx1_ * nf;
  if (has_function("transition")) {
    std::vector<double> pn(nx1_ + nz1_);
    std::copy_n(rn->x, nx1_, pn.begin());
    std::copy_n(rn->x + nx1_, nz1_, pn.begin() + nx1_);
    double index = static_cast<double>(ind);
    a[0] = &index; a[1] = &te; a[2] = xn.data(); a[3] = xn.data() + nx1_; a[4] = m->p;
    a[5] = r->u;
    a[6] = pn.data(); a[7] = pn.data() + nx1_;
    a[8] = nullptr; a[9] = tau; a[10] = xs + nx1_; a[11] = xs + lx + nz1_;
    a[12] = m->p + np1_; a[13] = r->u ? r->u + nu1_ : nullptr;
    m->res[0] = post_x;
    m->res[1] = post_z;
    if (calc_function(m, forward_name("transition", nf))) {
      event_fail(m, r, "the derivative of the transition function failed at t = "
        + str_time(te));
      return;
    }
  } else {
    std::copy_n(xs + nx1_, nx1_ * nf, post_x);
    std::copy_n(xs + lx + nz1_, nz1_ * nf, post_z);
  }
  // Right-hand side after the event: the later trajectory starts at te
  double* y = m->ev_y.data();
  if (eval_rhs(m, &m->dn, te, rn->x, rn->u, y)) {
    event_fail(m, r, "the DAE right-hand side failed after the event at t = " + str_time(te));
    return;
  }
  // New state of the record: the nominal record's post-event state, then the directions
  const double* xpost = rn->x;
  std::copy_n(xpost, nx1_, r->x);
  std::copy_n(xpost + nx1_, nz1_, r->x + lx);
  std::copy_n(xpost + nx1_ + nz1_, nq1_, r->x + lx + lz);
  // The sensitivities of the later trajectory start at te; with a grid that moves with te,
  // the directions of the discrete trajectory start at the event
  double c = shifted ? 0 : 1;
  for (casadi_int j = 0; j < nf; ++j) {
    double* sx = r->x + nx1_ * (1 + j);
    for (casadi_int i = 0; i < nx1_; ++i) sx[i] = post_x[nx1_ * j + i] - c * y[i] * tau[j];
    double* sz = r->x + lx + nz1_ * (1 + j);
    for (casadi_int i = 0; i < nz1_; ++i) sz[i] = post_z[nz1_ * j + i];
    double* sq = r->x + lx + lz + nq1_ * (1 + j);
    const double* sq_pre = xs + lx + lz + nq1_ * (1 + j);
    for (casadi_int i = 0; i < nq1_; ++i) sq[i] = sq_pre[i] - c * y[nx1_ + nz1_ + i] * tau[j];
  }
  if (r->taping) {
    if (shifted) {
      std::vector<double> v(tau, tau + nf);
      v.resize(2 * nf, 0.);
      shift_push(m, r->tape_pos, CASADI_IVP_KIND_MARKER, v.data());
    }
    r->kind = CASADI_IVP_KIND_MARKER;
    casadi_ivp_tape_push(r, xs, static_cast<double>(ind), te, te);
  }
  // The next run starts at te
  if (shifted) std::copy_n(tau, nf, m->sh_run.begin());
  restart_at_event(r, te);
}

void RuntimeIntegrator::serve_transition(RuntimeIntegratorMemory* m,
    casadi_ivp_data<double>* r) const {
  // Adjoint of the event map at the restored marker (see event_adjoint_function). Its result
  // seeds the step below the marker at te, which the host restores here
  const casadi_ivp_prob<double>* p = r->prob;
  casadi_int lx = p->len_x, lz = p->len_z, nv = p->nv, na = nadj_;
  casadi_int nv1 = nx1_ + nz1_ + nq1_;
  double te = r->tstep;
  casadi_int ind = static_cast<casadi_int>(r->h);
  // Marker: the state just before the event (with its directions), the inputs
  std::vector<double> xpre(r->x0, r->x0 + nv), u(r->u, r->u + p->nu);
  bool shifted = shifted_grid();
  const double* tau = shifted ? shift_at(m, r->tape_pos) : nullptr;
  // The step in which the event was found
  if (casadi_ivp_tape_pop(r) || r->kind != CASADI_IVP_KIND_STEP) {
    event_fail(m, r, "the tape holds no step below the event marker at t = " + str_time(te));
    return;
  }
  // Gather block b (0 nominal, 1 + j forward direction j) of a record vector laid out
  // [x blocks; z blocks; q blocks], each block nb (1 for states, nadj_ for adjoints) times
  // the nominal size, into [x; z; q] of that block; scatter is the converse
  auto gather = [&](const double* src, casadi_int nb, casadi_int b, double* dst) {
    casadi_int oz = lx * nb, oq = (lx + lz) * nb;
    std::copy_n(src + nx1_ * nb * b, nx1_ * nb, dst);
    std::copy_n(src + oz + nz1_ * nb * b, nz1_ * nb, dst + nx1_ * nb);
    std::copy_n(src + oq + nq1_ * nb * b, nq1_ * nb, dst + (nx1_ + nz1_) * nb);
  };
  auto scatter = [&](const double* src, casadi_int nb, casadi_int b, double* dst) {
    casadi_int oz = lx * nb, oq = (lx + lz) * nb;
    std::copy_n(src, nx1_ * nb, dst + nx1_ * nb * b);
    std::copy_n(src + nx1_ * nb, nz1_ * nb, dst + oz + nz1_ * nb * b);
    std::copy_n(src + (nx1_ + nz1_) * nb, nq1_ * nb, dst + oq + nq1_ * nb * b);
  };
  std::vector<double> xd(nv), xn(nv1), xdn(nv1), lam(na * nv1), sel(ne_, 0.), seed(na * nv1),
    ap(na * np1_), au(na * nu1_);
  dense_derivative(r, te, xd.data());
  gather(xpre.data(), 1, 0, xn.data());
  gather(xd.data(), 1, 0, xdn.data());
  gather(r->adj_x, na, 0, lam.data());
  sel[ind] = 1;
  double index = static_cast<double>(ind);
  const double** a = m->arg;
  a[0] = &te; a[1] = xn.data(); a[2] = xdn.data(); a[3] = m->p; a[4] = u.data();
  a[5] = lam.data(); a[6] = &index; a[7] = sel.data();
  m->res[0] = seed.data(); m->res[1] = ap.data(); m->res[2] = au.data();
  if (calc_function(m, event_adj_name())) {
    event_fail(m, r, "the adjoint of the event at t = " + str_time(te) + " failed");
    return;
  }
  for (double v : seed) {
    if (!std::isfinite(v)) {
      event_fail(m, r, "the adjoint of the event at t = " + str_time(te) + " is not finite: "
        "zero-crossing function " + str(ind) + " may touch zero without crossing");
      return;
    }
  }
  double* so = r->adj_out;
  scatter(seed.data(), na, 0, so);
  if (r->adj_p) for (casadi_int i = 0; i < na * np1_; ++i) r->adj_p[i] += ap[i];
  if (r->adj_u) for (casadi_int i = 0; i < na * nu1_; ++i) r->adj_u[i] += au[i];
  std::vector<double> dtheta;
  if (shifted) {
    // Forward directions of the event adjoint along those of its inputs: the event time,
    // the state before the event, its time derivative on the moving step below, p, u and
    // the adjoint directions
    casadi_int nf = nfwd_, ns = p->ns;
    const double* s = shift_at(m, r->tape_pos);
    double h = r->h, theta = (te - r->tstep) / h;
    std::vector<double> w1(ns), w2(ns);
    weight_derivatives(p, theta, w1.data(), w2.data());
    dtheta.resize(nf);
    for (casadi_int j = 0; j < nf; ++j) dtheta[j] = (tau[j] - s[j] - theta * s[nf + j] * h) / h;
    // Second time derivative of the nominal dense output at te, times h
    std::vector<double> acc(nv, 0.), accn(nv1);
    for (casadi_int i = 0; i < ns; ++i) {
      const double* ki = r->k + i * nv;
      for (casadi_int l = 0; l < nv; ++l) acc[l] += w2[i] * ki[l] / h;
    }
    gather(acc.data(), 1, 0, accn.data());
    std::vector<double> fv(nv1 * nf), fxd(nv1 * nf), flam(na * nv1 * nf), fseed(na * nv1 * nf),
      fap(na * np1_ * nf), fau(na * nu1_ * nf);
    for (casadi_int j = 0; j < nf; ++j) {
      gather(xpre.data(), 1, 1 + j, fv.data() + nv1 * j);
      double* c = fxd.data() + nv1 * j;
      gather(xd.data(), 1, 1 + j, c);
      for (casadi_int i = 0; i < nv1; ++i) c[i] += accn[i] * dtheta[j] - s[nf + j] * xdn[i];
      gather(r->adj_x, na, 1 + j, flam.data() + na * nv1 * j);
    }
    const double** a = m->arg;
    a[0] = &te; a[1] = xn.data(); a[2] = xdn.data(); a[3] = m->p; a[4] = u.data();
    a[5] = lam.data(); a[6] = &index; a[7] = sel.data();
    a[8] = seed.data(); a[9] = ap.data(); a[10] = au.data();
    a[11] = tau; a[12] = fv.data(); a[13] = fxd.data(); a[14] = m->p + np1_;
    a[15] = u.data() + nu1_; a[16] = flam.data(); a[17] = nullptr; a[18] = nullptr;
    m->res[0] = fseed.data(); m->res[1] = fap.data(); m->res[2] = fau.data();
    if (calc_function(m, forward_name(event_adj_name(), nf))) {
      event_fail(m, r, "the derivative of the adjoint of the event at t = " + str_time(te)
        + " failed");
      return;
    }
    for (casadi_int j = 0; j < nf; ++j) {
      scatter(fseed.data() + na * nv1 * j, na, 1 + j, so);
      casadi_int lp = na * np1_, lu = na * nu1_;
      for (casadi_int i = 0; r->adj_p && i < lp; ++i) r->adj_p[lp * (1 + j) + i] += fap[lp * j + i];
      for (casadi_int i = 0; r->adj_u && i < lu; ++i) r->adj_u[lu * (1 + j) + i] += fau[lu * j + i];
    }
    for (double v : fseed) {
      if (!std::isfinite(v)) {
        event_fail(m, r, "the derivative of the adjoint of the event at t = " + str_time(te)
          + " is not finite");
        return;
      }
    }
    // The weights of the step below at te move with it and with te
    for (casadi_int i = 0; i < ns; ++i) {
      for (casadi_int j = 0; j < nf; ++j) {
        dir_axpy(w1[i] * dtheta[j], so, r->adj_k + i * p->nadj, na, j, true);
      }
    }
  }
  // The step below is pending with its stages seeded at te; nothing comes from its end
  casadi_ivp_interpolate(r, te, static_cast<double*>(nullptr));
  casadi_ivp_seed_stages(r);
  std::fill_n(r->adj_x, p->nadj, 0.);
  r->popped = 1;
}

int RuntimeIntegrator::sp_forward(const bvec_t** arg, bvec_t** res,
    casadi_int* iw, bvec_t* w, void* mem) const {
  if (ne_ == 0) return Integrator::sp_forward(arg, res, iw, w, mem);
  bvec_t all = 0;
  for (size_t i = 0; i < n_in_; ++i) {
    if (!arg[i]) continue;
    for (casadi_int k = 0; k < nnz_in(i); ++k) all |= arg[i][k];
  }
  for (size_t i = 0; i < n_out_; ++i) {
    if (res[i]) std::fill_n(res[i], nnz_out(i), all);
  }
  return 0;
}

int RuntimeIntegrator::sp_reverse(bvec_t** arg, bvec_t** res,
    casadi_int* iw, bvec_t* w, void* mem) const {
  if (ne_ == 0) return Integrator::sp_reverse(arg, res, iw, w, mem);
  bvec_t all = 0;
  for (size_t i = 0; i < n_out_; ++i) {
    if (!res[i]) continue;
    for (casadi_int k = 0; k < nnz_out(i); ++k) {
      all |= res[i][k];
      res[i][k] = 0;
    }
  }
  for (size_t i = 0; i < n_in_; ++i) {
    if (!arg[i]) continue;
    for (casadi_int k = 0; k < nnz_in(i); ++k) arg[i][k] |= all;
  }
  return 0;
}

}  // namespace casadi
