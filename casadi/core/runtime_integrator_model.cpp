// RuntimeIntegrator: model evaluations requested by the kernels, through the functions
// that init prepares from the DAE: the right-hand side, its Jacobian blocks and their
// forward directions, and the vector-Jacobian products of the reverse sweep.
#include "runtime_integrator_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace casadi {

using namespace runtime_integrator;

namespace {

// Symbols of one part of the state, inputs or adjoints: the nominal block, then one block per
// forward direction
template<typename M>
std::vector<M> block_syms(const std::string& name, casadi_int n, casadi_int nblocks) {
  std::vector<M> v;
  for (casadi_int i = 0; i < nblocks; ++i) v.push_back(M::sym(name + "_" + str(i), n));
  return v;
}

// Entries [i*n, (i+1)*n) of a vector
template<typename M>
M block(const M& v, casadi_int n, casadi_int i) {
  return v(Slice(i * n, (i + 1) * n));
}

// Products of the seeds (one list per adjoint direction) with the derivatives of y by x, z, p
// and u, each stacked over the directions. blocks[b] holds x, z, p, u and the seed symbols of
// direction block b (0: nominal); with forward directions (b > 0) every product is followed by
// its forward derivatives along them (forward over adjoint).
template<typename M>
std::vector<M> adjoint_products(const std::vector<M>& y,
    const std::vector<std::vector<M>>& seeds, const std::vector<std::vector<M>>& blocks) {
  std::vector<M> wrt(blocks[0].begin(), blocks[0].begin() + 4);
  std::vector<std::vector<M>> g = M::reverse(y, wrt, seeds);
  std::vector<M> nom(4);
  for (casadi_int k = 0; k < 4; ++k) {
    std::vector<M> v;
    for (auto& ga : g) v.push_back(ga[k]);
    nom[k] = densify(vertcat(v));
  }
  if (blocks.size() == 1) return nom;
  std::vector<std::vector<M>> fseeds(blocks.begin() + 1, blocks.end());
  std::vector<std::vector<M>> dg = M::forward(nom, blocks[0], fseeds);
  std::vector<M> res(4);
  for (casadi_int k = 0; k < 4; ++k) {
    std::vector<M> v = {nom[k]};
    for (auto& dgd : dg) v.push_back(densify(dgd[k]));
    res[k] = vertcat(v);
  }
  return res;
}

}  // namespace

template<typename M>
Function RuntimeIntegrator::vjp_function() const {
  // Products of adjoint seeds (adj_ode, adj_alg, adj_quad; nadj_ directions, one after the
  // other) with the Jacobians of [ode; alg; quad] by x, z, p and u. With forward directions,
  // the inputs and the seeds carry them after their nominal block, and so do the results:
  // the forward derivatives of the nominal products (forward over adjoint).
  const Function& rhs = get_function(rhs_name());
  casadi_int nb = 1 + nfwd_, na = nadj_;
  M t = M::sym("t", rhs.sparsity_in(DYN_T));
  std::vector<M> x = block_syms<M>("x", nx1_, nb), z = block_syms<M>("z", nz1_, nb),
    p = block_syms<M>("p", np1_, nb), u = block_syms<M>("u", nu1_, nb),
    lx = block_syms<M>("adj_ode", nx1_ * na, nb), lz = block_syms<M>("adj_alg", nz1_ * na, nb),
    lq = block_syms<M>("adj_quad", nq1_ * na, nb);
  std::vector<M> y = rhs(std::vector<M>{t, x[0], z[0], p[0], u[0]});
  std::vector<std::vector<M>> seeds(na);
  for (casadi_int a = 0; a < na; ++a) {
    seeds[a] = {block(lx[0], nx1_, a), block(lz[0], nz1_, a), block(lq[0], nq1_, a)};
  }
  std::vector<std::vector<M>> blocks(nb);
  for (casadi_int b = 0; b < nb; ++b) blocks[b] = {x[b], z[b], p[b], u[b], lx[b], lz[b], lq[b]};
  std::vector<M> in = {t, vertcat(x), vertcat(z), vertcat(p), vertcat(u), vertcat(lx),
    vertcat(lz), vertcat(lq)};
  std::vector<std::string> in_names = {"t", "x", "z", "p", "u", "adj_ode", "adj_alg", "adj_quad"};
  if (shifted_grid()) {
    // The time of a shifted step has forward directions too
    M dt = M::sym("dt", nfwd_);
    blocks[0].push_back(t);
    for (casadi_int b = 1; b < nb; ++b) blocks[b].push_back(dt(b - 1));
    in.push_back(dt);
    in_names.push_back("dt");
  }
  std::vector<M> res = adjoint_products(y, seeds, blocks);
  return Function(vjp_name(), in, res, in_names, {"adj_x", "adj_z", "adj_p", "adj_u"});
}

template<typename M>
Function RuntimeIntegrator::jac_vjp_function() const {
  // Products of seeds of the nine Jacobian blocks (nadj_ directions, each over the block's
  // nonzeros) with the derivatives of the blocks by x, z, p and u, laid out as the products of
  // vjp_function. One seed input per block and direction block: for block k, the nominal
  // seeds are [a*nnz(k), (a+1)*nnz(k)) of its input, and so are those of forward direction j
  // in the input of direction block 1 + j, so that every input is one slice of jac_adj/jac_adj2.
  const Function& jac = get_function(jac_name());
  casadi_int nb = 1 + nfwd_, na = nadj_;
  M t = M::sym("t", jac.sparsity_in(DYN_T));
  std::vector<M> x = block_syms<M>("x", nx1_, nb), z = block_syms<M>("z", nz1_, nb),
    p = block_syms<M>("p", np1_, nb), u = block_syms<M>("u", nu1_, nb);
  std::vector<std::vector<M>> lj(nb);
  for (casadi_int b = 0; b < nb; ++b) {
    for (casadi_int k = 0; k < 9; ++k) {
      lj[b].push_back(M::sym("adj_jac_" + str(k) + "_" + str(b), sp_jac_[k].nnz() * na));
    }
  }
  std::vector<M> y = jac(std::vector<M>{t, x[0], z[0], p[0], u[0]});
  std::vector<std::vector<M>> seeds(na);
  for (casadi_int a = 0; a < na; ++a) {
    for (casadi_int k = 0; k < 9; ++k) {
      seeds[a].push_back(M(sp_jac_[k], block(lj[0][k], sp_jac_[k].nnz(), a)));
    }
  }
  std::vector<std::vector<M>> blocks(nb);
  for (casadi_int b = 0; b < nb; ++b) {
    blocks[b] = {x[b], z[b], p[b], u[b]};
    blocks[b].insert(blocks[b].end(), lj[b].begin(), lj[b].end());
  }
  M dt = M::sym("dt", nfwd_);
  if (shifted_grid()) {
    // The time of a shifted step has forward directions too
    blocks[0].push_back(t);
    for (casadi_int b = 1; b < nb; ++b) blocks[b].push_back(dt(b - 1));
  }
  std::vector<M> res = adjoint_products(y, seeds, blocks);
  std::vector<M> in = {t, vertcat(x), vertcat(z), vertcat(p), vertcat(u)};
  std::vector<std::string> in_names = {"t", "x", "z", "p", "u"};
  for (casadi_int b = 0; b < nb; ++b) {
    for (casadi_int k = 0; k < 9; ++k) {
      in.push_back(lj[b][k]);
      in_names.push_back("adj_jac_" + str(k) + "_" + str(b));
    }
  }
  if (shifted_grid()) {
    in.push_back(dt);
    in_names.push_back("dt");
  }
  return Function(jac_vjp_name(), in, res, in_names, {"adj_x", "adj_z", "adj_p", "adj_u"});
}

void RuntimeIntegrator::create_model_functions() {
  // The expansion of an MX model to SX, for kernels that ask for Jacobians, where it has a
  // quick one: its Jacobian blocks, and in an integrator with adjoint directions the
  // right-hand side of the taped sweep and the products of the reverse sweep, the same
  // values evaluated faster than through MX's virtual machine
  Function expanded = needs_jacobian() ? expanded_for_jacobian() : Function();
  // Right-hand side of the integrated state, [ode; alg; quad], and its forward directions
  if (nadj_ > 0 && !expanded.is_null()) {
    create_function(expanded, rhs_name(), dyn_in(), {"ode", "alg", "quad"});
  } else {
    create_function(rhs_name(), dyn_in(), {"ode", "alg", "quad"});
  }
  if (nfwd_ > 0) create_forward(rhs_name(), nfwd_);
  // Jacobian blocks, only for kernels that ask for them
  if (needs_jacobian()) create_jacobian(expanded);
  // Vector-Jacobian products of the reverse sweep, with the oracle's own symbol type or that
  // of the expansion
  if (nadj_ > 0) {
    bool sx = oracle_.is_a("SXFunction") || !expanded.is_null();
    set_function(sx ? vjp_function<SX>() : vjp_function<MX>(), vjp_name());
    // Second-order products of the Jacobian kernels' reverse sweep
    if (needs_jacobian()) {
      set_function(sx ? jac_vjp_function<SX>() : jac_vjp_function<MX>(), jac_vjp_name());
    }
  }
}

RuntimeIntegratorMemory::Call RuntimeIntegrator::checkout(RuntimeIntegratorMemory* m,
    const std::string& fname, ModelCheckouts& held) const {
  const Function& f = get_function(fname);
  held.emplace_back(new scoped_checkout<Function>(f));
  casadi_int mem = *held.back();
  auto it = m->thread_local_mem.at(0)->fstats.find(fname);
  void* mem_obj = f.memory(static_cast<int>(mem));
  return {&f, mem, mem_obj, &it->second, &it->first, monitored(fname), direct_eval(f, mem_obj)};
}

bool RuntimeIntegrator::direct_eval(const Function& f, void* mem_obj) {
  // FunctionInternal::eval_gen wraps the numerical evaluation in what a function's own
  // options ask for (printing, dumping, timing, a regularity check of the outputs), checks
  // that no argument or result overlaps the work vector, and clears the memory's statistics.
  // Without those options, with statistics that nothing records (none registered) and with
  // arrays the host lays out apart from the function's work vector, the virtual eval is the
  // same computation. Functions whose evaluation is redirected to a C symbol (external and
  // just-in-time compiled functions, with their own checkout of memory) keep eval_gen.
  const FunctionInternal* fi = f.get();
  if (!fi || !mem_obj) return false;
  if (fi->eval_ || fi->checkout_ || fi->release_) return false;
  if (fi->record_time_ || fi->print_time_ || fi->regularity_check_) return false;
  if (fi->print_in_ || fi->print_out_ || fi->dump_in_ || fi->dump_out_ || fi->dump_) return false;
  return static_cast<const ProtoFunctionMemory*>(mem_obj)->fstats.empty();
}

void RuntimeIntegrator::checkout_model(RuntimeIntegratorMemory* m, ModelCheckouts& held) const {
  m->rhs = checkout(m, rhs_name(), held);
  m->rhs_fwd = {nullptr, -1, nullptr, nullptr, nullptr, false, false};
  if (nfwd_ > 0) m->rhs_fwd = checkout(m, forward_name(rhs_name(), nfwd_), held);
  m->vjp = {nullptr, -1, nullptr, nullptr, nullptr, false, false};
  if (nadj_ > 0) m->vjp = checkout(m, vjp_name(), held);
  m->jac = m->jac_fwd = m->jac_vjp = {nullptr, -1, nullptr, nullptr, nullptr, false, false};
  if (has_function(jac_name())) {
    m->jac = checkout(m, jac_name(), held);
    if (nfwd_ > 0) m->jac_fwd = checkout(m, forward_name(jac_name(), nfwd_), held);
  }
  if (nadj_ > 0 && has_function(jac_vjp_name())) m->jac_vjp = checkout(m, jac_vjp_name(), held);
}

Function RuntimeIntegrator::expanded_for_jacobian() const {
  // An MX model gives its Jacobian blocks from its expansion to SX where it has one and where
  // that Jacobian is quick to build: the same values, evaluated several times faster (its
  // other functions stay MX). Building it takes one sweep over the expansion's instructions per
  // colour of the Jacobian's pattern: a dense model of some hundred states would take seconds.
  if (!oracle_.is_a("MXFunction")) return Function();
  Function sx;
  try {
    sx = oracle_.expand();
  } catch (const std::exception&) {
    return Function();
  }
  std::vector<Sparsity> rows;
  for (casadi_int eq : {DYN_ODE, DYN_ALG, DYN_QUAD}) {
    rows.push_back(horzcat(std::vector<Sparsity>{sx.jac_sparsity(eq, DYN_X),
      sx.jac_sparsity(eq, DYN_Z), sx.jac_sparsity(eq, DYN_T)}));
  }
  Sparsity sp = vertcat(rows);
  casadi_int colours = std::min(sp.uni_coloring().size2(), sp.T().uni_coloring().size2());
  if (colours * sx.n_instructions() > max_expanded_jacobian_work) return Function();
  return sx;
}

void RuntimeIntegrator::create_jacobian(const Function& sx) {
  // Block k = equation group + 3 * variable group, in the order of the kernels' records
  std::vector<std::string> blocks;
  for (const char* by : {"x", "z", "t"}) {
    for (const char* eq : {"ode", "alg", "quad"}) {
      blocks.push_back(std::string("jac:") + eq + ":" + by);
    }
  }
  if (sx.is_null()) {
    create_function(jac_name(), dyn_in(), blocks);
  } else {
    create_function(sx, jac_name(), dyn_in(), blocks);
  }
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
  set_dae_args(m->arg, &t, x, lx, m->p, u);
  m->res[0] = y;
  m->res[1] = y + lx;
  m->res[2] = y + lx + lz;
  if (call(m, m->rhs)) return 1;
  // Forward directions follow the nominal block of each part
  if (p->nfwd > 0) {
    // A shifted step (forward over adjoint through events) moves its stage times
    bool shifted = r == &m->d && shifted_grid();
    if (shifted) shift_current(m, t, x);
    const double* y_const = y;
    const double** a = m->arg;
    set_dae_args(a, &t, x, lx, m->p, u);
    a[5] = y_const; a[6] = y_const + lx; a[7] = y_const + lx + lz;
    a[8] = shifted ? m->sh.dt : nullptr;
    a[9] = x + nx1_;
    a[10] = x + lx + nz1_;
    a[11] = m->p + np1_;
    a[12] = u ? u + nu1_ : nullptr;
    m->res[0] = y + nx1_;
    m->res[1] = y + lx + nz1_;
    m->res[2] = y + lx + lz + nq1_;
    if (call(m, m->rhs_fwd)) return 1;
    // ... and rescales the right-hand sides of its differential states and quadratures
    if (shifted) casadi_ivp_shift_rhs(&m->sh, y);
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
  set_dae_args(a, &t, x, lx, m->p, u);
  for (casadi_int k = 0; k < 9; ++k) m->res[k] = r->jac + p->off_jac[k];
  if (call(m, m->jac)) return FAIL_JAC;
  if (p->nfwd > 0) {
    // A shifted step (see eval_rhs) moves the time of the Jacobian
    bool shifted = r == &m->d && shifted_grid();
    if (shifted) shift_current(m, t, x);
    // Nominal inputs, nominal blocks, then the seeds of the directions (of t: shifted steps)
    set_dae_args(a, &t, x, lx, m->p, u);
    for (casadi_int k = 0; k < 9; ++k) a[5 + k] = r->jac + p->off_jac[k];
    a[14] = shifted ? m->sh.dt : nullptr;
    a[15] = x + nx1_;
    a[16] = x + lx + nz1_;
    a[17] = m->p + np1_;
    a[18] = u ? u + nu1_ : nullptr;
    // Direction j of block k at nfwd * off_jac[k] + j * nnz(k): the layout of a
    // horizontal concatenation of the directions
    for (casadi_int k = 0; k < 9; ++k) m->res[k] = r->jac2 + p->nfwd * p->off_jac[k];
    if (call(m, m->jac_fwd)) return FAIL_JAC;
    // ... and rescales the blocks as the rescaled problem does
    if (shifted) casadi_ivp_shift_jac(&m->sh);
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
    r->fail_kind = flag;
    r->fail_t = r->req_t;
    r->fail_h = r->h;
    r->n_fail++;
  }
}

int RuntimeIntegrator::call(RuntimeIntegratorMemory* m,
    const RuntimeIntegratorMemory::Call& c) const {
  // Counted in the integrator's statistics like CasADi's own oracle calls; timed only with
  // the option record_time, since reading the clock costs as much as a small model
  // The memory object is looked up at checkout, not on every call
  if (c.monitored) {
    // Prints the call, its inputs and outputs; a non-finite result is classified by the caller
    return calc_function(m, *c.name) == 1;
  }
  c.stats->n_call++;
  const FunctionInternal* f = c.f->get();
  if (!record_time_) {
    if (c.direct) return f->eval(m->arg, m->res, m->iw, m->w, c.mem_obj);
    return f->eval_gen(m->arg, m->res, m->iw, m->w, c.mem_obj, false, false);
  }
  auto t0 = std::chrono::steady_clock::now();
  int flag = c.direct ? f->eval(m->arg, m->res, m->iw, m->w, c.mem_obj)
    : f->eval_gen(m->arg, m->res, m->iw, m->w, c.mem_obj, false, false);
  c.stats->t_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return flag;
}

void RuntimeIntegrator::report_non_finite(const casadi_ivp_data<double>* r,
    const std::string& fname) const {
  if (!regularity_check_ && !show_eval_warnings_) return;
  std::string msg = name_ + ":" + fname + " failed: NaN or Inf detected in the result at t = "
    + str_time(r->req_t);
  if (regularity_check_) casadi_error(msg + " (regularity_check)");
  casadi_warning(msg);
}

void RuntimeIntegrator::check_monitor() const {
  std::vector<std::string> evaluated = {rhs_name()};
  if (nfwd_ > 0) evaluated.push_back(forward_name(rhs_name(), nfwd_));
  if (nadj_ > 0) evaluated.push_back(vjp_name());
  if (has_function(jac_name())) {
    evaluated.push_back(jac_name());
    if (nfwd_ > 0) evaluated.push_back(forward_name(jac_name(), nfwd_));
  }
  if (nadj_ > 0 && has_function(jac_vjp_name())) evaluated.push_back(jac_vjp_name());
  for (const std::string& fname : monitor_) {
    casadi_assert(std::find(evaluated.begin(), evaluated.end(), fname) != evaluated.end(),
      who() + "monitor: '" + fname + "' is not evaluated by this integrator; it evaluates "
      + join(evaluated, ", "));
  }
}


void RuntimeIntegrator::serve_rhs(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  if (r == &m->d && shifted_grid()) {
    // A reused stage 0; the directions of a dense output about to be corrected
    casadi_assert(!casadi_ivp_shift_rhs_request(&m->sh),
      who() + "no record of the step grid for the tape entry at " + str(r->tape_pos));
  }
  int flag = eval_rhs(m, r, r->req_t, r->req_x, r->u, r->req_y);
  if (flag == 2) report_non_finite(r, rhs_name());
  if (flag) {
    r->req_fail = 1;
    r->fail_kind = flag;
    r->fail_t = r->req_t;
    r->fail_h = r->h;
    r->n_fail++;
  }
}

} // namespace casadi

namespace casadi {

int RuntimeIntegrator::eval_vjp(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  const casadi_ivp_prob<double>* p = r->prob;
  // A zero seed has a zero product: the blocks are already cleared
  const double* v = r->req_v;
  casadi_int i;
  for (i = 0; i < p->nadj; ++i) if (v[i] != 0) break;
  if (i == p->nadj) return 0;
  double t = r->req_t;
  if (shifted_grid()) {
    // A shifted step: the stage times move, the differential and quadrature seeds of the
    // directions gain the relative size change times the nominal seeds
    shift_current(m, t, r->req_x);
    v = casadi_ivp_shift_vjp_seed(&m->sh, v);
  }
  set_dae_args(m->arg, &t, r->req_x, p->len_x, m->p, r->u);
  m->arg[5] = v;
  m->arg[6] = v + p->nadj_x;
  m->arg[7] = v + p->nadj_x + p->nadj_z;
  if (shifted_grid()) m->arg[8] = m->sh.dt;
  return call_vjp(m, r, m->vjp);
}

int RuntimeIntegrator::call_vjp(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r,
    const RuntimeIntegratorMemory::Call& c) const {
  const casadi_ivp_prob<double>* p = r->prob;
  m->res[0] = r->vjp_x;
  m->res[1] = r->vjp_z;
  m->res[2] = r->vjp_p;
  m->res[3] = r->vjp_u;
  if (call(m, c)) return 1;
  auto finite = [](const double* y, casadi_int n) {
    for (casadi_int i = 0; i < n; ++i) if (!std::isfinite(y[i])) return false;
    return true;
  };
  if (!finite(r->vjp_x, p->nadj_x) || !finite(r->vjp_z, p->nadj_z)
      || !finite(r->vjp_p, p->nadj_p) || !finite(r->vjp_u, p->nadj_u)) return 2;
  return 0;
}

void RuntimeIntegrator::serve_vjp(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const {
  // Only the integrator's own record runs in reverse
  int flag = r == &m->d && r->vjp_x ? eval_vjp(m, r) : 1;
  if (flag == 2) report_non_finite(r, vjp_name());
  if (flag) {
    r->req_fail = 1;
    r->fail_kind = flag + 2;
    r->fail_t = r->req_t;
    r->n_fail++;
  }
}

int RuntimeIntegrator::eval_jac_vjp(RuntimeIntegratorMemory* m,
    casadi_ivp_data<double>* r) const {
  const casadi_ivp_prob<double>* p = r->prob;
  // A zero seed has a zero product: the blocks are already cleared
  casadi_int n = jac_adj_len(*p), i;
  const double* v = r->jac_adj;
  for (i = 0; i < n; ++i) if (v[i] != 0) break;
  if (i == n) return 0;
  double t = r->req_t;
  const double** a = m->arg;
  set_dae_args(a, &t, r->req_x, p->len_x, m->p, r->u);
  // Block k: nominal seeds, then those of each forward direction (see jac_vjp_function)
  casadi_int na = p->nadj_dir;
  const double* v2 = r->jac_adj2;
  if (shifted_grid()) {
    // A shifted step (see eval_vjp): the time of the Jacobian moves, the blocks are rescaled
    shift_current(m, t, r->req_x);
    v2 = casadi_ivp_shift_jac_vjp_seed(&m->sh);
  }
  for (casadi_int k = 0; k < 9; ++k) {
    casadi_int nnz = p->off_jac[k + 1] - p->off_jac[k];
    a[5 + k] = v + na * p->off_jac[k];
    for (casadi_int j = 0; j < p->nfwd; ++j) {
      a[5 + 9 * (1 + j) + k] = v2 + na * p->nfwd * p->off_jac[k] + j * na * nnz;
    }
  }
  if (shifted_grid()) a[5 + 9 * (1 + p->nfwd)] = m->sh.dt;
  return call_vjp(m, r, m->jac_vjp);
}

void RuntimeIntegrator::serve_jac_vjp(RuntimeIntegratorMemory* m,
    casadi_ivp_data<double>* r) const {
  // Only the integrator's own record runs in reverse
  int flag = r == &m->d && r->jac_adj && m->jac_vjp.f ? eval_jac_vjp(m, r) : 1;
  if (flag == 2) report_non_finite(r, jac_vjp_name());
  if (flag) {
    r->req_fail = 1;
    r->fail_kind = flag == 2 ? FAIL_JAC_VJP_NAN : FAIL_JAC_VJP;
    r->fail_t = r->req_t;
    r->n_fail++;
  }
}

} // namespace casadi
