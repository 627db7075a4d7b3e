#include "erk.hpp"
#include "erk_tableaus.hpp"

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
    tab_a_.assign(erk_rk4_a, erk_rk4_a + 16);
    tab_c_.assign(erk_rk4_c, erk_rk4_c + 4);
    tab_b_.assign(erk_rk4_b, erk_rk4_b + 4);
    tab_bd_.assign(erk_rk4_bd, erk_rk4_bd + 12);
    tab_nd_ = 3;
    tab_e_.clear();
    tab_order_ = 0;
  } else if (method_ == "rk45") {
    tab_a_.assign(erk_rk45_a, erk_rk45_a + 49);
    tab_c_.assign(erk_rk45_c, erk_rk45_c + 7);
    tab_b_.assign(erk_rk45_b, erk_rk45_b + 7);
    tab_bd_.assign(erk_rk45_bd, erk_rk45_bd + 28);
    tab_nd_ = 4;
    tab_e_.assign(erk_rk45_e, erk_rk45_e + 7);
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
  // Stage 0 of a step reuses the last stage of the step before, at the same point: one product
  // serves both in the reverse sweep. Not on a shifted grid, where the two stages belong to
  // steps that move differently and their products differ
  prob_.chain = fsal && nadj_ > 0 && !shifted_grid() ? 1 : 0;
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

void Erk::codegen_method(CodeGenerator& g) const {
  codegen_runtime(g, "erk");
  g << "pe.fsal = " << prob_.fsal << ";\n";
  g << "pe.chain = " << prob_.chain << ";\n";
  g << "e.prob = &pe;\n";
  if (has_nominal()) {
    g << "pen.fsal = " << prob_.fsal << ";\n";
    g << "pen.chain = " << prob_.chain << ";\n";
    g << "en.prob = &pen;\n";
    g << "e.nom = &en;\n";
  } else {
    g << "e.nom = 0;\n";
  }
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
