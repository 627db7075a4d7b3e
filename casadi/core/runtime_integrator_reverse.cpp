// RuntimeIntegrator: the reverse sweep and adjoint sensitivities, and the parts of CasADi's
// stepping interface that the driver replaces.
#include "runtime_integrator_internal.hpp"

namespace casadi {

using namespace runtime_integrator;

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

} // namespace casadi
