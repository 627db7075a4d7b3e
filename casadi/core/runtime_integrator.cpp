#include "runtime_integrator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

namespace casadi {

namespace {

// Step-size controller constants
const double kSafety = 0.9;       // safety factor on the predicted step
const double kMinFactor = 0.2;    // strongest shrink per error test
const double kMaxFactor = 10.0;   // strongest growth per step
const double kBeta = 0.04;        // weight of the previous error (PI rule)
const double kFailShrink = 0.25;  // shrink after a failed evaluation
const double kErrFloor = 1e-4;    // floor of the remembered error

// Host words of a work record, named by their use
inline double& h_prop(casadi_ivp_data<double>* r) { return r->host_r0;}     // next proposal
inline double& err_old(casadi_ivp_data<double>* r) { return r->host_r1;}    // last accepted error
inline double& fail_t(casadi_ivp_data<double>* r) { return r->host_r2;}     // time of last failure
inline double& fail_h(casadi_ivp_data<double>* r) { return r->host_r3;}     // step size then
inline casadi_int& n_rej(casadi_ivp_data<double>* r) { return r->host_i0;}  // rejected steps
inline casadi_int& n_fail(casadi_ivp_data<double>* r) { return r->host_i1;} // failed evaluations
inline casadi_int& n_total(casadi_ivp_data<double>* r) { return r->host_i2;}// steps, all intervals
inline casadi_int& fail_kind(casadi_ivp_data<double>* r) { return r->host_i3;}  // 1 error, 2 non-finite
inline casadi_int& n_rhs_host(casadi_ivp_data<double>* r) { return r->host_i4;} // host evaluations
inline int& rejected(casadi_ivp_data<double>* r) { return r->host_f0;}      // last attempt rejected

const std::string kRhs = "ivp_rhs";

}  // namespace

RuntimeIntegrator::RuntimeIntegrator(const std::string& name, const Function& dae,
    double t0, const std::vector<double>& tout)
    : Integrator(name, dae, t0, tout),
      tab_nd_(0), tab_order_(0),
      abstol_(1e-8), reltol_(1e-6), step0_(0), min_step_size_(1e-14),
      max_step_size_(std::numeric_limits<double>::infinity()), step_size_(0),
      max_num_steps_(10000), max_tape_steps_(0), quad_err_con_(true),
      ivp_prob_(), ivp_nom_prob_(), nv_(0), nv1_(0), tape_len_(0) {
}

RuntimeIntegrator::~RuntimeIntegrator() {
  clear_mem();
}

const Options RuntimeIntegrator::options_
= {{&Integrator::options_},
   {{"abstol",
     {OT_DOUBLE,
      "Absolute tolerance [1e-8]"}},
    {"control_group_size",
     {OT_INTVECTOR,
      "Number of output intervals in each control group, over which the controls, "
      "one column each, are constant: a run of steps [default: 1 for each output interval]"}},
    {"max_num_steps",
     {OT_INT,
      "Adaptive steps: maximum number of steps per output interval [10000]"}},
    {"max_step_size",
     {OT_DOUBLE,
      "Adaptive steps: maximum step size [default: unbounded]"}},
    {"max_tape_steps",
     {OT_INT,
      "Adaptive steps: capacity, in steps, of a tape in the work vector, for adjoint "
      "sensitivities; needed for code generation [0: tape of unbounded size]. "
      "With fixed steps, the tape is sized exactly."}},
    {"min_step_size",
     {OT_DOUBLE,
      "Adaptive steps: minimum step size [1e-14]"}},
    {"quad_err_con",
     {OT_BOOL,
      "Adaptive steps: include the quadratures in the error control [true]"}},
    {"reltol",
     {OT_DOUBLE,
      "Relative tolerance [1e-6]"}},
    {"step0",
     {OT_DOUBLE,
      "Adaptive steps: initial step size [default: estimated]"}},
    {"step_size",
     {OT_DOUBLE,
      "Fixed steps: each run of steps, over a control group or up to the end without "
      "controls, is divided into equal steps of at most step_size [0: adaptive steps]"}}
   }
};

void RuntimeIntegrator::init(const Dict& opts) {
  Integrator::init(opts);

  for (auto&& op : opts) {
    if (op.first == "abstol") {
      abstol_ = op.second;
    } else if (op.first == "reltol") {
      reltol_ = op.second;
    } else if (op.first == "step0") {
      step0_ = op.second;
    } else if (op.first == "min_step_size") {
      min_step_size_ = op.second;
    } else if (op.first == "max_step_size") {
      max_step_size_ = op.second;
    } else if (op.first == "step_size") {
      step_size_ = op.second;
    } else if (op.first == "max_num_steps") {
      max_num_steps_ = op.second;
    } else if (op.first == "max_tape_steps") {
      max_tape_steps_ = op.second;
    } else if (op.first == "quad_err_con") {
      quad_err_con_ = op.second;
    } else if (op.first == "control_group_size") {
      control_group_size_ = op.second;
    }
  }

  const std::string who = this->who();
  casadi_assert(ne_ == 0, who + "zero-crossing functions (DAE output 'zero') are not "
    "supported yet");
  casadi_assert(nadj_ == 0, who + "adjoint sensitivities are not supported yet");
  casadi_assert(abstol_ > 0, who + "abstol must be positive, got " + str(abstol_));
  casadi_assert(reltol_ >= 0, who + "reltol must be non-negative, got " + str(reltol_));
  casadi_assert(step0_ >= 0, who + "step0 must be non-negative, got " + str(step0_));
  casadi_assert(min_step_size_ >= 0, who + "min_step_size must be non-negative, got "
    + str(min_step_size_));
  casadi_assert(max_step_size_ > 0, who + "max_step_size must be positive, got "
    + str(max_step_size_));
  casadi_assert(min_step_size_ <= max_step_size_, who + "min_step_size ("
    + str(min_step_size_) + ") exceeds max_step_size (" + str(max_step_size_) + ")");
  casadi_assert(max_num_steps_ > 0, who + "max_num_steps must be positive, got "
    + str(max_num_steps_));
  casadi_assert(max_tape_steps_ >= 0, who + "max_tape_steps must be non-negative, got "
    + str(max_tape_steps_));

  // Output grid: from t0 onward, never backward
  casadi_assert(std::isfinite(t0_), who + "t0 must be finite");
  for (casadi_int k = 0; k < nt(); ++k) {
    double prev = k == 0 ? t0_ : tout_[k - 1];
    casadi_assert(std::isfinite(tout_[k]) && tout_[k] >= prev,
      who + "output times must be finite and non-decreasing from t0 = " + str(t0_)
      + "; output time " + str(k) + " is " + str(tout_[k]));
  }

  set_groups(who);

  // Right-hand side of the integrated state, [ode; alg; quad], and its forward directions
  create_function(kRhs, dyn_in(), {"ode", "alg", "quad"});
  if (nfwd_ > 0) create_forward(kRhs, nfwd_);
}

std::string RuntimeIntegrator::who() const {
  return "Integrator '" + name_ + "' ('" + plugin_name() + "'): ";
}

void RuntimeIntegrator::set_groups(const std::string& who) {
  std::vector<casadi_int> sizes = control_group_size_;
  if (sizes.empty()) {
    // Without controls the run goes up to the end; with controls, one per output interval
    if (nu1_ == 0) {
      sizes.assign(1, nt());
    } else {
      sizes.assign(nt(), 1);
    }
  }
  group_start_.clear();
  casadi_int sum = 0;
  for (casadi_int s : sizes) {
    casadi_assert(s > 0, who + "control_group_size entries must be positive, got "
      + str(sizes));
    group_start_.push_back(sum);
    sum += s;
  }
  casadi_assert(sum == nt(), who + "control_group_size " + str(sizes) + " covers "
    + str(sum) + " output intervals, but there are " + str(nt()) + " output times");
  group_start_.push_back(sum);
}

void RuntimeIntegrator::set_ivp_prob() {
  const std::string who = this->who();
  casadi_int ns = tab_b_.size();
  casadi_assert(ns > 0, who + "no method coefficients");
  casadi_assert(static_cast<casadi_int>(tab_a_.size()) == ns * ns
    && static_cast<casadi_int>(tab_c_.size()) == ns
    && static_cast<casadi_int>(tab_bd_.size()) == tab_nd_ * ns
    && (tab_e_.empty() || static_cast<casadi_int>(tab_e_.size()) == ns),
    who + "inconsistent method coefficients");
  casadi_assert(!std::isnan(step_size_) && step_size_ >= 0,
    who + "step_size must be non-negative, got " + str(step_size_));
  // A method without an error estimate needs fixed steps (unless no step is ever taken)
  casadi_assert(step_size_ > 0 || !tab_e_.empty() || tout_.empty() || tout_.back() <= t0_,
    who + "the method has no error estimate: set step_size > 0 for fixed steps");

  nv_ = nx_ + nz_ + nq_;
  nv1_ = nx1_ + nz1_ + nq1_;

  casadi_ivp_prob<double>& p = ivp_prob_;
  p = casadi_ivp_prob<double>();
  p.ndiff = nx1_;
  p.nalg = nz1_;
  p.nquad = nq1_;
  p.nfwd = nfwd_;
  p.nadj_dir = nadj_;
  p.ns = ns;
  p.a = tab_a_.data();
  p.c = tab_c_.data();
  p.b = tab_b_.data();
  p.nd = tab_nd_;
  p.bd = tab_bd_.data();
  for (auto& s : p.sp_jac) s = nullptr;
  p.max_tape_steps = max_tape_steps_;
  p.step_size = step_size_;
  p.n_alg_test = nz1_;
  p.abstol = abstol_;
  p.reltol = reltol_;
  // max_num_steps bounds adaptive steps only. With fixed steps the run bounds them; a
  // follower of a fixed-step nominal record still tests n_steps, so lift its bound.
  p.max_num_steps = step_size_ > 0 ? std::numeric_limits<casadi_int>::max()
    : max_num_steps_;
  p.ne = ne_;
  p.len_x = nx_;
  p.len_z = nz_;
  p.len_q = nq_;
  p.nu = nu_;
  // Blocks of state adjoints and products
  p.nadj_x = nx_;
  p.nadj_z = nz_;
  p.nadj_q = nq_;
  p.nadj_p = np_;
  p.nadj_u = nu_;
  p.nv = nv_;
  p.nadj = nx_ + nz_ + nq_;
  for (auto& o : p.off_jac) o = 0;
  p.nnz_jac = 0;
  p.e = tab_e_.empty() ? nullptr : tab_e_.data();
  p.order = tab_order_;
  p.step0 = step0_;
  p.min_step_size = min_step_size_;
  p.max_step_size = max_step_size_;
  p.quad_err_con = quad_err_con_;
}

void RuntimeIntegrator::set_nominal_prob() {
  // Same method, sizes of one direction
  casadi_ivp_prob<double>& p = ivp_nom_prob_;
  p = ivp_prob_;
  if (!has_nominal()) return;
  p.nfwd = 0;
  p.len_x = nx1_;
  p.len_z = nz1_;
  p.len_q = nq1_;
  p.nu = nu1_;
  p.nadj_x = nx1_;
  p.nadj_z = nz1_;
  p.nadj_q = nq1_;
  p.nadj_p = np1_;
  p.nadj_u = nu1_;
  p.nv = nv1_;
  p.nadj = nx1_ + nz1_ + nq1_;
}

void RuntimeIntegrator::alloc_ivp_work() {
  auto record = [&](const casadi_ivp_prob<double>& p) {
    alloc_w(4 * p.nv, true);     // x, xout, x0, xk
    alloc_w(p.ns * p.nv, true);  // k
    alloc_w(p.ns, true);         // w
    alloc_w(p.nu, true);         // u
  };
  record(ivp_prob_);
  if (has_nominal()) record(ivp_nom_prob_);
  alloc_w(2 * nv_, true);  // host scratch
  // A tape only serves adjoint sweeps; none yet
  tape_len_ = 0;
  alloc_w(tape_len_, true);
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
  // Adjoint and Jacobian vectors come with the reverse and Jacobian requests
  r->adj_x = r->adj_k = r->adj_x0 = r->adj_out = r->adj_u_step = nullptr;
  r->jac = r->jac2 = r->jac_adj = r->jac_adj2 = nullptr;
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
  r->step_flag = 0;
  r->hit_tstop = 0;
  r->n_steps = 0;
  r->n_acc = r->n_rhs = r->n_jac = r->n_adj = 0;
  h_prop(r) = h0;
  err_old(r) = kErrFloor;
  fail_t(r) = fail_h(r) = 0;
  n_rej(r) = n_fail(r) = n_total(r) = fail_kind(r) = n_rhs_host(r) = 0;
  rejected(r) = 0;
}
}  // namespace

int RuntimeIntegrator::eval(const double** arg, double** res, casadi_int* iw, double* w,
    void* mem) const {
  auto m = static_cast<RuntimeIntegratorMemory*>(mem);

  const double* x0 = arg[INTEGRATOR_X0];
  const double* z0 = arg[INTEGRATOR_Z0];
  const double* p = arg[INTEGRATOR_P];
  const double* u = arg[INTEGRATOR_U];
  arg += INTEGRATOR_NUM_IN;
  double* xf = res[INTEGRATOR_XF];
  double* zf = res[INTEGRATOR_ZF];
  double* qf = res[INTEGRATOR_QF];
  res += INTEGRATOR_NUM_OUT;

  setup(m, arg, res, iw, w);
  set_x(m, x0);
  set_z(m, z0);
  set_p(m, p);
  m->t = t0_;
  m->num_events = 0;

  start_record(&m->d, t0_, m->x, nx_, m->z, nz_, step0_);
  if (has_nominal()) start_record(&m->dn, t0_, m->x, nx1_, m->z, nz1_, step0_);

  // The right-hand side functions are called directly, with memory checked out once
  const Function& f_rhs = get_function(kRhs);
  scoped_checkout<Function> mem_rhs(f_rhs);
  m->rhs = {&f_rhs, mem_rhs, &m->thread_local_mem.at(0)->fstats.at(kRhs)};
  m->rhs_fwd = {nullptr, -1, nullptr};
  std::unique_ptr<scoped_checkout<Function>> mem_fwd;
  if (nfwd_ > 0) {
    std::string fwd = forward_name(kRhs, nfwd_);
    const Function& f_fwd = get_function(fwd);
    mem_fwd.reset(new scoped_checkout<Function>(f_fwd));
    m->rhs_fwd = {&f_fwd, *mem_fwd, &m->thread_local_mem.at(0)->fstats.at(fwd)};
  }

  m->group = -1;
  for (m->k = 0; m->k < nt(); ++m->k) {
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
    }
    m->t_next = m->t_next_out = tout_[m->k];
    for_records(m, [&](casadi_ivp_data<double>* r) {
      r->tout = tout_[m->k];
      r->n_steps = 0;
      r->status = CASADI_IVP_OK;
      r->next = CASADI_IVP_ADVANCE;
    });
    drive(m);
    for_records(m, [](casadi_ivp_data<double>* r) { n_total(r) += r->n_steps; });
    if (m->d.status != CASADI_IVP_OK) {
      join_results(m);
      casadi_error(stop_message(m));
    }
    m->t = m->d.t;
    // Outputs: [x; z; q] at the output time
    const double* xo = m->d.xout;
    if (xf) std::copy_n(xo, nx_, xf);
    if (zf) std::copy_n(xo + nx_, nz_, zf);
    if (qf) std::copy_n(xo + nx_ + nz_, nq_, qf);
    if (xf) xf += nx_;
    if (zf) zf += nz_;
    if (qf) qf += nq_;
  }

  join_results(m);
  if (print_stats_) print_stats(m);
  return 0;
}

void RuntimeIntegrator::drive(RuntimeIntegratorMemory* m) const {
  casadi_int n_req = 0;
  while (kernel(m)) {
    // Let an interrupt (Ctrl+C in Python) through now and then, as CasADi's oracle calls do
    if ((++n_req & 1023) == 0 && max_num_threads_ == 1) InterruptHandler::check();
    casadi_ivp_data<double>* r = m->d.req_ivp;
    casadi_assert_dev(r == &m->d || (has_nominal() && r == &m->dn));
    switch (r->req) {
      case CASADI_IVP_REQ_RHS: serve_rhs(m, r); break;
      case CASADI_IVP_REQ_TAPE: serve_tape(m, r); break;
      case CASADI_IVP_REQ_STEP: serve_step(m, r); break;
      default:
        casadi_error(who() + "request " + str(r->req) + " of the kernel is not served by this host yet");
    }
  }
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

std::string RuntimeIntegrator::stop_message(const RuntimeIntegratorMemory* m) const {
  const casadi_ivp_data<double>* d = &m->d;
  int status = d->status;
  // A follower passes on the status of its nominal record, which holds the details
  if (has_nominal() && m->dn.status == status && status != CASADI_IVP_OK) d = &m->dn;
  auto r = const_cast<casadi_ivp_data<double>*>(d);
  const std::string who = this->who();
  std::string at = " at t = " + str(d->t);
  std::string reason = fail_kind(r) == 2
    ? "the DAE right-hand side returned a non-finite value (NaN or Inf)"
    : "the evaluation of the DAE right-hand side failed";
  switch (status) {
    case CASADI_IVP_STEP_BUDGET:
      if (step_size_ > 0) {
        return who + "the fixed-step run ended before the output time "
          + str(d->tout) + at;
      }
      return who + "step budget exhausted: max_num_steps = " + str(max_num_steps_)
        + " steps taken" + at + " without reaching the output time " + str(d->tout);
    case CASADI_IVP_INIT_FAILED:
      return who + "consistent algebraic states not found" + at;
    case CASADI_IVP_EVAL_FAILED:
      if (fail_kind(r) == 0) {
        return who + "evaluation failed" + at + " (the nominal integration stopped early)";
      }
      return who + reason + " at t = " + str(fail_t(r))
        + (step_size_ > 0 ? " (fixed steps: no retry possible)"
          : has_nominal() ? " (the steps follow the nominal solution: no retry possible)" : "");
    case CASADI_IVP_TAPE_FULL:
      return who + "the tape is full" + at + (max_tape_steps_ > 0
        ? ": max_tape_steps = " + str(max_tape_steps_) + " is too small"
        : ": it could not be grown");
    case CASADI_IVP_UNSUPPORTED:
      return who + "the kernel stopped" + at + ": operation not supported";
    case HOST_MIN_STEP:
      return who + "step size " + str(fail_h(r)) + " fell below min_step_size = "
        + str(min_step_size_) + at + ": the error test cannot be met";
    case HOST_EVAL_SHRINK:
      return who + reason + " at t = " + str(fail_t(r))
        + ", and shrinking the step went below min_step_size = " + str(min_step_size_);
    default:
      return who + "integration stopped with status " + str(status) + at;
  }
}

Dict RuntimeIntegrator::get_stats(void* mem) const {
  Dict stats = Integrator::get_stats(mem);
  auto m = static_cast<RuntimeIntegratorMemory*>(mem);
  casadi_ivp_data<double>* d = &m->d;
  // Step control happens on the nominal record when there is one
  casadi_ivp_data<double>* c = has_nominal() ? &m->dn : &m->d;
  stats["n_steps"] = n_total(d);
  stats["n_acc"] = d->n_acc;
  stats["n_rej"] = n_rej(c);
  stats["n_fail"] = n_fail(c) + (c == d ? 0 : n_fail(d));
  stats["n_rhs"] = d->n_rhs;
  stats["n_rhs_host"] = n_rhs_host(c);
  stats["n_jac"] = d->n_jac;
  stats["n_adj"] = d->n_adj;
  if (has_nominal()) stats["n_rhs_nominal"] = m->dn.n_rhs;
  return stats;
}

void RuntimeIntegrator::print_stats(IntegratorMemory* mem) const {
  Dict stats = get_stats(mem);
  std::stringstream ss;
  ss << "Integrator '" << name_ << "' ('" << plugin_name() << "'):";
  for (const char* key : {"n_steps", "n_acc", "n_rej", "n_fail", "n_rhs", "n_rhs_host",
                          "n_rhs_nominal", "n_jac", "n_adj"}) {
    auto it = stats.find(key);
    if (it != stats.end()) ss << " " << key << " = " << it->second.to_int();
  }
  uout() << ss.str() << std::endl;
}

int RuntimeIntegrator::advance_noevent(IntegratorMemory* mem) const {
  casadi_error("Integrator '" + name_ + "': advance_noevent is not used by this integrator");
  return 1;
}

void RuntimeIntegrator::resetB(IntegratorMemory* mem) const {
  casadi_error(who() + "adjoint sensitivities are not supported yet");
}

void RuntimeIntegrator::impulseB(IntegratorMemory* mem,
    const double* adj_x, const double* adj_z, const double* adj_q) const {
  resetB(mem);
}

void RuntimeIntegrator::retreat(IntegratorMemory* mem, const double* u,
    double* adj_x, double* adj_p, double* adj_u) const {
  resetB(mem);
}

Function RuntimeIntegrator::get_reverse(casadi_int nadj, const std::string& name,
    const std::vector<std::string>& inames,
    const std::vector<std::string>& onames,
    const Dict& opts) const {
  casadi_error(who() + "adjoint (reverse-mode) sensitivities are not supported yet; forward-mode derivatives are");
  return Function();
}

void RuntimeIntegrator::codegen_method(CodeGenerator& g) const {
  casadi_error(who() + "code generation is not supported yet");
}

void RuntimeIntegrator::serialize_body(SerializingStream &s) const {
  Integrator::serialize_body(s);
  s.version("RuntimeIntegrator", 1);
  s.pack("RuntimeIntegrator::abstol", abstol_);
  s.pack("RuntimeIntegrator::reltol", reltol_);
  s.pack("RuntimeIntegrator::step0", step0_);
  s.pack("RuntimeIntegrator::min_step_size", min_step_size_);
  s.pack("RuntimeIntegrator::max_step_size", max_step_size_);
  s.pack("RuntimeIntegrator::step_size", step_size_);
  s.pack("RuntimeIntegrator::max_num_steps", max_num_steps_);
  s.pack("RuntimeIntegrator::max_tape_steps", max_tape_steps_);
  s.pack("RuntimeIntegrator::quad_err_con", quad_err_con_);
  s.pack("RuntimeIntegrator::control_group_size", control_group_size_);
  s.pack("RuntimeIntegrator::tape_len", tape_len_);
}

RuntimeIntegrator::RuntimeIntegrator(DeserializingStream& s) : Integrator(s),
    tab_nd_(0), tab_order_(0), ivp_prob_(), ivp_nom_prob_(), nv_(0), nv1_(0) {
  s.version("RuntimeIntegrator", 1);
  s.unpack("RuntimeIntegrator::abstol", abstol_);
  s.unpack("RuntimeIntegrator::reltol", reltol_);
  s.unpack("RuntimeIntegrator::step0", step0_);
  s.unpack("RuntimeIntegrator::min_step_size", min_step_size_);
  s.unpack("RuntimeIntegrator::max_step_size", max_step_size_);
  s.unpack("RuntimeIntegrator::step_size", step_size_);
  s.unpack("RuntimeIntegrator::max_num_steps", max_num_steps_);
  s.unpack("RuntimeIntegrator::max_tape_steps", max_tape_steps_);
  s.unpack("RuntimeIntegrator::quad_err_con", quad_err_con_);
  s.unpack("RuntimeIntegrator::control_group_size", control_group_size_);
  s.unpack("RuntimeIntegrator::tape_len", tape_len_);
  set_groups("Integrator '" + name_ + "': ");
}

} // namespace casadi
