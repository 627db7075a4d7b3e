// RuntimeIntegrator: code generation.
#include "runtime_integrator_internal.hpp"

namespace casadi {

using namespace runtime_integrator;

void RuntimeIntegrator::codegen_method(CodeGenerator& g) const {
  casadi_error(who() + "code generation is not supported yet");
}

} // namespace casadi
