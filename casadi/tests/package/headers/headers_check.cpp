// The installed headers of the plug-ins compile on their own, and linking the exported plug-in
// targets registers them without CasADi's loader: the integrators created are our classes.
#include <casadi/casadi.hpp>
#include <casadi/solvers/erk.hpp>
#include <casadi/solvers/rosenbrock.hpp>

#include <cmath>
#include <iostream>

extern "C" void casadi_load_integrator_erk();
extern "C" void casadi_load_integrator_rosenbrock();

int main() {
  using namespace casadi;
  casadi_load_integrator_erk();
  casadi_load_integrator_rosenbrock();
  SX x = SX::sym("x");
  SXDict dae = {{"x", x}, {"ode", -x}};
  Function e = integrator("e", "erk", dae, 0.0, 1.0);
  Function r = integrator("r", "rosenbrock", dae, 0.0, 1.0);
  bool ours = dynamic_cast<const Erk*>(e.get()) && dynamic_cast<const Rosenbrock*>(r.get());
  double xe = static_cast<double>(e(DMDict{{"x0", 1.0}}).at("xf"));
  double xr = static_cast<double>(r(DMDict{{"x0", 1.0}}).at("xf"));
  std::cout << "erk " << xe << ", rosenbrock " << xr << ", classes " << ours << "\n";
  return ours && std::fabs(xe - std::exp(-1.0)) < 1e-4 && std::fabs(xr - std::exp(-1.0)) < 1e-4
             ? 0 : 1;
}
