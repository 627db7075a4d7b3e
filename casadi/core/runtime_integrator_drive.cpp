// RuntimeIntegrator: driving the kernel. The forward sweep over the output times and the
// control groups, and the dispatch of the kernel's requests to the services of the host.
#include "runtime_integrator_internal.hpp"

#include <algorithm>
#include <cmath>

namespace casadi {

using namespace runtime_integrator;

namespace {
// Fresh forward state of a record: x = [x; z; 0], counters cleared
void start_record(casadi_ivp_data<double>* r, double t0, const double* x, casadi_int nx,
    const double* z, casadi_int nz, double h0) {
  const casadi_ivp_prob<double>* p = r->prob;
  std::copy_n(x, nx, r->x);
  std::copy_n(z, nz, r->x + p->len_x);
  std::fill(r->x + p->len_x + p->len_z, r->x + p->nv, 0.);
  r->t = t0;
  r->h = 0;
  r->tstep = t0;
  r->next = CASADI_IVP_IDLE;
  r->status = CASADI_IVP_OK;
  r->req_fail = 0;
  r->restart = 0;
  r->reinit = 0;
  r->taping = 0;
  r->tape_pos = 0;
  r->popped = 0;
  r->reused = 0;
  r->chain = 0;
  r->step_flag = 0;
  r->hit_tstop = 0;
  r->n_steps = 0;
  r->n_acc = r->n_rhs = r->n_jac = r->n_adj = 0;
  r->n_total = r->fail_kind = r->n_rhs_host = 0;
  r->n_fail = 0;
  step_control_reset(r, h0);
}
}  // namespace

void RuntimeIntegrator::check_finite(const std::string& name, const double* v,
    casadi_int n) const {
  if (!v) return;
  for (casadi_int i = 0; i < n; ++i) {
    casadi_assert(std::isfinite(v[i]), who() + name + " holds a non-finite value (NaN or Inf): "
      + name + "[" + str(i) + "] = " + str(v[i]));
  }
}

int RuntimeIntegrator::eval(const double** arg, double** res, casadi_int* iw, double* w,
    void* mem) const {
  auto m = static_cast<RuntimeIntegratorMemory*>(mem);

  const double* x0 = arg[INTEGRATOR_X0];
  const double* z0 = arg[INTEGRATOR_Z0];
  const double* p = arg[INTEGRATOR_P];
  const double* u = arg[INTEGRATOR_U];
  const double* adj_xf = arg[INTEGRATOR_ADJ_XF];
  const double* adj_zf = arg[INTEGRATOR_ADJ_ZF];
  const double* adj_qf = arg[INTEGRATOR_ADJ_QF];
  arg += INTEGRATOR_NUM_IN;
  double* xf = res[INTEGRATOR_XF];
  double* zf = res[INTEGRATOR_ZF];
  double* qf = res[INTEGRATOR_QF];
  double* adj_x0 = res[INTEGRATOR_ADJ_X0];
  double* adj_p = res[INTEGRATOR_ADJ_P];
  double* adj_u = res[INTEGRATOR_ADJ_U];
  res += INTEGRATOR_NUM_OUT;

  // Non-finite inputs would surface later as step-size failures far from their cause
  check_finite("x0", x0, nx_);
  check_finite("z0", z0, nz_);
  check_finite("p", p, np_);
  check_finite("u", u, nu_ * nt());
  check_finite("adj_xf", adj_xf, nrx_ * nt());
  check_finite("adj_zf", adj_zf, nrz_ * nt());
  check_finite("adj_qf", adj_qf, nrp_ * nt());
  check_group_controls(u);

  // The whole work, kept around a recomputation in the reverse sweep
  m->w0 = w;
  m->iw0 = iw;
  setup(m, arg, res, iw, w);
  set_x(m, x0);
  set_z(m, z0);
  set_p(m, p);
  m->t = t0_;
  m->num_events = 0;
  events_start(m, m->ev_w);

  start_record(&m->d, t0_, m->x, nx_, m->z, nz_, step0_);
  if (has_nominal()) start_record(&m->dn, t0_, m->x, nx1_, m->z, nz1_, step0_);
  // The reverse sweep replays the accepted steps of the integrator's own record
  m->d.taping = nadj_ > 0;

  // The model functions are called directly, with memory checked out once
  ModelCheckouts held;
  checkout_model(m, held);

  m->group = -1;
  m->k = 0;
  m->u_arg = u;
  checkpoint_start(m);
  forward_sweep(m, xf, zf, qf, false);

  m->tape_used = m->d.tape_pos;
  if (nadj_ > 0) {
    if (m->cp_mode != CP_OFF) m->cp_mode = CP_REVERSE;
    sweep_back(m, adj_xf, adj_zf, adj_qf, adj_x0, adj_p, adj_u);
  }
  m->cp_mode = CP_OFF;

  join_results(m);
  if (print_stats_) print_stats(m);
  return 0;
}

void RuntimeIntegrator::forward_sweep(RuntimeIntegratorMemory* m, double* xf, double* zf,
    double* qf, bool resume) const {
  const double* u = m->u_arg;
  for (; m->k < nt(); ++m->k) {
    if (resume) {
      // The checkpoint stands at a tape request of the forward gate
      resume = false;
      serve_request(m);
    } else {
      // A control group begins: new inputs, a new run up to the group's last output time
      if (m->group < 0 || m->k == group_start_[m->group + 1]) {
        m->group++;
        set_u(m, u ? u + m->k * nu_ : nullptr);
        double tstop = tout_[group_start_[m->group + 1] - 1];
        for_records(m, [&](casadi_ivp_data<double>* r) {
          r->u_run = m->u;
          r->tstop = tstop;
          r->reinit = 1;
        });
        // The run starts at a fixed time
        if (shifted_grid()) std::fill_n(m->sh.run, nfwd_, 0.);
      }
      m->t_next = m->t_next_out = tout_[m->k];
      for_records(m, [&](casadi_ivp_data<double>* r) {
        r->tout = tout_[m->k];
        // Steps end on the output time, as on the end of a run, without beginning a new run
        if (step_to_outputs_) r->tstop = tout_[m->k];
        r->n_steps = 0;
        r->status = CASADI_IVP_OK;
        r->next = CASADI_IVP_ADVANCE;
      });
    }
    drive(m);
    // A recomputation stops at the step it was asked for
    if (m->replay_done) return;
    for_records(m, [](casadi_ivp_data<double>* r) { r->n_total += r->n_steps; });
    if (m->d.status != CASADI_IVP_OK) {
      join_results(m);
      casadi_error(stop_message(m));
    }
    m->t = m->d.t;
    if (shifted_grid()) {
      casadi_ivp_shift_output(&m->sh, tout_[m->k]);
      m->sh.out_done = 0;
    }
    // Outputs: [x; z; q] at the output time
    const double* xo = m->d.xout;
    if (xf) std::copy_n(xo, nx_, xf + m->k * nx_);
    if (zf) std::copy_n(xo + nx_, nz_, zf + m->k * nz_);
    if (qf) std::copy_n(xo + nx_ + nz_, nq_, qf + m->k * nq_);
  }
}

void RuntimeIntegrator::drive(RuntimeIntegratorMemory* m) const {
  casadi_int n_req = 0;
  while (true) {
    // The reverse sweep has used up the tape, and steps lie below it
    if (m->cp_mode == CP_REVERSE && m->d.tape_pos == 0 && m->tape_first > 0) refill_tape(m);
    if (!kernel(m)) break;
    // Let an interrupt (Ctrl+C in Python) through now and then, as CasADi's oracle calls do
    if ((++n_req & 1023) == 0 && max_num_threads_ == 1) InterruptHandler::check();
    serve_request(m);
    if (m->replay_done) break;
  }
}

void RuntimeIntegrator::serve_request(RuntimeIntegratorMemory* m) const {
  {
    casadi_ivp_data<double>* r = m->d.req_ivp;
    casadi_assert_dev(r == &m->d || (has_nominal() && r == &m->dn));
    switch (r->req) {
      case CASADI_IVP_REQ_RHS: serve_rhs(m, r); break;
      case CASADI_IVP_REQ_VJP: serve_vjp(m, r); break;
      case CASADI_IVP_REQ_JAC: serve_jac(m, r); break;
      case CASADI_IVP_REQ_JAC_VJP: serve_jac_vjp(m, r); break;
      case CASADI_IVP_REQ_TAPE: serve_tape(m, r); break;
      case CASADI_IVP_REQ_STEP: serve_step(m, r); break;
      case CASADI_IVP_REQ_ZERO:
      case CASADI_IVP_REQ_TRANSITION: serve_event(m, r); break;
      default:
        casadi_error(who() + "request " + str(r->req)
          + " of the kernel is not served by this host yet");
    }
  }
}

} // namespace casadi
