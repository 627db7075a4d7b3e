#include "erk.hpp"

namespace casadi {

extern "C"
int CASADI_EXPORT casadi_register_integrator_erk(Integrator::Plugin* plugin) {
  plugin->creator = Erk::creator;
  plugin->name = "erk";
  plugin->doc = Erk::meta_doc.c_str();
  plugin->version = CASADI_VERSION;
  plugin->options = &Erk::options_;
  plugin->deserialize = &Erk::deserialize;
  return 0;
}

extern "C"
void CASADI_EXPORT casadi_load_integrator_erk() {
  Integrator::registerPlugin(Integrator::pluginFromRegFcn(casadi_register_integrator_erk), true);
}

namespace {

// "rk45": 7 stages, order 5 with an embedded order 4, first same as last
const double rk45_a[49] = {
  0, 0, 0, 0, 0, 0, 0,
  0.2222222222222222, 0, 0, 0, 0, 0, 0,
  0.0927734375, 0.2197265625, 0, 0, 0, 0, 0,
  0.74468625, -3.49160625, 3.57192, 0, 0, 0, 0,
  2.661368135517795, -13.023809523809524, 11.68201716613862, -0.3671948254659388, 0, 0, 0,
  2.866787671232877, -13.844280821917808, 12.283823308650417, -0.23202113342347097,
    -0.07430902454201439, 0, 0,
  0.0953030303030303, 0, 0.4660705752934908, 0.6157507867104403, -0.49314170832427734,
    0.31601731601731603, 0};
const double rk45_c[7] = {0, 0.2222222222222222, 0.3125, 0.825, 0.9523809523809523, 1, 1};
const double rk45_b[7] = {0.0953030303030303, 0, 0.4660705752934908, 0.6157507867104403,
  -0.49314170832427734, 0.31601731601731603, 0};
const double rk45_e[7] = {0.0009033715537112835, 0, -0.00314822168236082, 0.02353372766840427,
  -0.06000480127023831, 0.05046335398011647, -0.011747430249632892};
const double rk45_bd[28] = {
  1, 0, 0, 0, 0, 0, 0,
  -2.7845454545454547, 0, 4.019858711906358, -4.156317810295471, 5.21321234514236,
    -3.792207792207792, 1.5,
  2.95030303030303, 0, -6.175435122638753, 10.775638767432705, -12.39899152358183,
    8.848484848484848, -4.0,
  -1.0704545454545455, 0, 2.6216469860258855, -6.0035701704267925, 6.6926374701151925,
    -4.740259740259741, 2.5};

// "rk4": the classical method of order 4
const double rk4_a[16] = {
  0, 0, 0, 0,
  0.5, 0, 0, 0,
  0, 0.5, 0, 0,
  0, 0, 1, 0};
const double rk4_c[4] = {0, 0.5, 0.5, 1};
const double rk4_b[4] = {0.16666666666666666, 0.3333333333333333, 0.3333333333333333,
  0.16666666666666666};
const double rk4_bd[12] = {
  1, 0, 0, 0,
  -1.5, 1, 1, -0.5,
  0.6666666666666666, -0.6666666666666666, -0.6666666666666666, 0.6666666666666666};

}  // namespace

Erk::Erk(const std::string& name, const Function& dae, double t0,
    const std::vector<double>& tout)
    : RuntimeIntegrator(name, dae, t0, tout), prob_() {
}

Erk::~Erk() {
  clear_mem();
}

const Options Erk::options_
= {{&RuntimeIntegrator::options_},
   {{"method",
     {OT_STRING,
      "Runge-Kutta method: 'rk45' (pair of order 5(4), adaptive unless step_size is set) "
      "or 'rk4' (classical, order 4, fixed steps only; default step_size (tf - t0)/20) "
      "[rk45]"}}
   }
};

void Erk::init(const Dict& opts) {
  RuntimeIntegrator::init(opts);

  method_ = "rk45";
  for (auto&& op : opts) {
    if (op.first == "method") method_ = op.second.to_string();
  }

  casadi_assert(nz_ == 0, "'erk' does not support algebraic states, use 'rosenbrock'");

  set_coefficients();

  // Without an error estimate the steps are fixed: 20 per horizon by default
  if (tab_e_.empty() && step_size_ == 0 && !tout_.empty()) {
    step_size_ = (tout_.back() - t0_) / 20;
  }

  set_ivp_prob();
  set_nominal_prob();
  set_erk_prob();
  alloc_ivp_work();
}

void Erk::set_coefficients() {
  if (method_ == "rk4") {
    tab_a_.assign(rk4_a, rk4_a + 16);
    tab_c_.assign(rk4_c, rk4_c + 4);
    tab_b_.assign(rk4_b, rk4_b + 4);
    tab_bd_.assign(rk4_bd, rk4_bd + 12);
    tab_nd_ = 3;
    tab_e_.clear();
    tab_order_ = 0;
  } else if (method_ == "rk45") {
    tab_a_.assign(rk45_a, rk45_a + 49);
    tab_c_.assign(rk45_c, rk45_c + 7);
    tab_b_.assign(rk45_b, rk45_b + 7);
    tab_bd_.assign(rk45_bd, rk45_bd + 28);
    tab_nd_ = 4;
    tab_e_.assign(rk45_e, rk45_e + 7);
    tab_order_ = 4;
  } else {
    casadi_error("'erk': unknown method '" + method_ + "', expected 'rk45' or 'rk4'");
  }
}

void Erk::set_erk_prob() {
  casadi_int ns = tab_b_.size();
  bool fsal = ns > 0 && tab_c_[ns - 1] == 1.0;
  for (casadi_int j = 0; fsal && j < ns; ++j) {
    fsal = tab_a_[(ns - 1) * ns + j] == tab_b_[j];
  }
  prob_.fsal = fsal ? 1 : 0;
}

void Erk::set_work(void* mem, const double**& arg, double**& res,
    casadi_int*& iw, double*& w) const {
  RuntimeIntegrator::set_work(mem, arg, res, iw, w);
  auto m = static_cast<ErkMemory*>(mem);
  m->e.prob = &prob_;
  m->e.nom = nullptr;
  if (has_nominal()) {
    m->en.prob = &prob_;
    m->e.nom = &m->en;
  }
}

int Erk::kernel(RuntimeIntegratorMemory* m) const {
  return casadi_erk(&m->d, &static_cast<ErkMemory*>(m)->e);
}

void Erk::serialize_body(SerializingStream &s) const {
  RuntimeIntegrator::serialize_body(s);
  s.version("Erk", 1);
  s.pack("Erk::method", method_);
}

Erk::Erk(DeserializingStream& s) : RuntimeIntegrator(s), prob_() {
  s.version("Erk", 1);
  s.unpack("Erk::method", method_);
  set_coefficients();
  set_ivp_prob();
  set_nominal_prob();
  set_erk_prob();
}

} // namespace casadi
