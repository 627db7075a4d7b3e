// RuntimeIntegrator: the DAE that a derivative integrator of an integrator with forward
// directions and zero-crossing events integrates. Its state is [x; s], s the forward directions;
// its events are those of x alone, and its transition is the first-order jump map of [x; s],
// so that the event routine jumps the directions of this larger system and differentiates that
// map for the directions of the derivative integrator.
#include "runtime_integrator_internal.hpp"

namespace casadi {

using namespace runtime_integrator;

bool RuntimeIntegrator::has_direction_jump() const {
  // Algebraic states would need the rate of z at the event, quadratures a jump of their
  // directions that a transition cannot give
  return nz1_ == 0 && nq1_ == 0;
}

Function RuntimeIntegrator::derivative_dae() const {
  if (ne_ == 0 || nfwd_ == 0) return augmented_dae();
  casadi_assert_dev(has_direction_jump());
  return oracle_.is_a("SXFunction") ? direction_jump_dae<SX>() : direction_jump_dae<MX>();
}

Dict RuntimeIntegrator::derivative_options(bool fwd) const {
  Dict opts = getDerivativeOptions(fwd);
  for (auto&& i : augmented_options_) opts[i.first] = i.second;
  if (ne_ > 0 && nfwd_ > 0) opts["transition"] = direction_jump_function();
  return opts;
}

template<typename M>
Function RuntimeIntegrator::direction_jump_dae() const {
  // The DAE of the state and its nfwd_ directions, as CasADi augments it, except for the zero
  // functions: those of the state only
  std::vector<M> arg = M::get_input(oracle_);
  std::vector<M> res = oracle_(arg);
  std::vector<std::vector<M>> seed(nfwd_, std::vector<M>(DYN_NUM_IN));
  std::vector<std::vector<M>> aug_in(DYN_NUM_IN);
  for (casadi_int i = 0; i < DYN_NUM_IN; ++i) aug_in[i].push_back(arg[i]);
  for (casadi_int d = 0; d < nfwd_; ++d) {
    for (casadi_int i = 0; i < DYN_NUM_IN; ++i) {
      if (i == DYN_T) {
        seed[d][i] = M::zeros(oracle_.sparsity_in(i));
      } else {
        seed[d][i] = M::sym("aug" + str(d) + "_" + dyn_in(i), oracle_.sparsity_in(i));
        aug_in[i].push_back(seed[d][i]);
      }
    }
  }
  std::vector<M> nominal_out(res.begin(), res.begin() + DYN_ZERO);
  std::vector<std::vector<M>> sens = M::forward(nominal_out, arg, seed);
  std::vector<M> aug_arg(DYN_NUM_IN), aug_res(DYN_NUM_OUT);
  for (casadi_int i = 0; i < DYN_NUM_IN; ++i) aug_arg[i] = vertcat(aug_in[i]);
  for (casadi_int i = 0; i < DYN_NUM_OUT; ++i) {
    std::vector<M> v = {res[i]};
    if (i != DYN_ZERO) {
      for (casadi_int d = 0; d < nfwd_; ++d) {
        v.push_back(project(sens[d][i], oracle_.sparsity_out(i)));
      }
    }
    aug_res[i] = vertcat(v);
  }
  return Function("fsens" + str(nfwd_) + "_" + oracle_.name(), aug_arg, aug_res, dyn_in(),
    dyn_out());
}

Function RuntimeIntegrator::direction_jump_function() const {
  // At an event of function index at te, for each direction (s, dp, du):
  //   dte = -(e_x s + e_p dp + e_u du) / (e_t + e_x f-),  S- = s + f- dte,
  //   x+ = T(te, x, p, u),  s+ = T_t dte + T_x S- + T_p dp + T_u du - f+ dte,
  // f- and f+ the right-hand side before and after the transition T. The rate uses f-, where
  // the first-order routine uses the derivative of the dense output: the two differ by the
  // local error of that output.
  casadi_int nf = nfwd_;
  MX index = MX::sym("index"), t = MX::sym("t"), x = MX::sym("x", nx1_), z = MX(0, 1),
    p = MX::sym("p", np1_), u = MX::sym("u", nu1_);
  std::vector<MX> xa = {x}, pa = {p}, ua = {u}, sel;
  for (casadi_int d = 0; d < nf; ++d) {
    xa.push_back(MX::sym("s" + str(d), nx1_));
    pa.push_back(MX::sym("dp" + str(d), np1_));
    ua.push_back(MX::sym("du" + str(d), nu1_));
  }
  for (casadi_int i = 0; i < ne_; ++i) sel.push_back(index == static_cast<double>(i));
  Function zero = oracle_.factory("jump_zero", dyn_in(), {"zero"});
  Function rhs = oracle_.factory("jump_rhs", dyn_in(), {"ode"});
  MX e = zero(std::vector<MX>{t, x, z, p, u}).at(0);
  MX f_pre = rhs(std::vector<MX>{t, x, z, p, u}).at(0);
  MX rate = dot(vertcat(sel), jtimes(e, vertcat(t, x), vertcat(MX(1), f_pre)));
  MX post_x = x;
  if (!transition_.is_null()) {
    post_x = transition_(std::vector<MX>{index, t, x, z, p, u}).at(0);
  }
  MX f_post = rhs(std::vector<MX>{t, post_x, z, p, u}).at(0);
  std::vector<MX> post = {post_x};
  for (casadi_int d = 1; d <= nf; ++d) {
    MX dte = -dot(vertcat(sel), jtimes(e, vertcat(x, p, u), vertcat(xa[d], pa[d], ua[d])))
      / rate;
    MX s_pre = xa[d] + f_pre * dte;
    post.push_back(jtimes(post_x, vertcat(t, x, p, u), vertcat(dte, s_pre, pa[d], ua[d]))
      - f_post * dte);
  }
  return Function("jump_" + name_, {index, t, vertcat(xa), MX::sym("z", 0), vertcat(pa),
    vertcat(ua)}, {vertcat(post), MX(0, 1)}, event_in(), event_out());
}

}  // namespace casadi
