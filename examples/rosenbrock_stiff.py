"""A stiff model on "rosenbrock": Robertson's chemical kinetics, integrated over eleven decades
of time and checked against CasADi's own "cvodes" (BDF) at tight tolerances; then the
sensitivity of the final state to the first rate constant.

    pip install vantrel-integrators   (or: pip install . in a source checkout)
    python examples/rosenbrock_stiff.py
"""
import casadi as ca
import numpy as np

y = ca.SX.sym("y", 3)
k = ca.SX.sym("k", 3)  # rate constants
ode = ca.vertcat(-k[0] * y[0] + k[1] * y[1] * y[2],
                 k[0] * y[0] - k[1] * y[1] * y[2] - k[2] * y[1] ** 2,
                 k[2] * y[1] ** 2)
dae = {"x": y, "p": k, "ode": ode}
tout = [0.4 * 10.0 ** e for e in range(-1, 11)]
k0 = [0.04, 1e4, 3e7]

F = ca.integrator("F", "rosenbrock", dae, 0, tout, {"reltol": 1e-8, "abstol": 1e-14})
ref = ca.integrator("ref", "cvodes", dae, 0, tout, {"reltol": 1e-12, "abstol": 1e-16})

xf = np.array(F(x0=[1, 0, 0], p=k0)["xf"])
xf_ref = np.array(ref(x0=[1, 0, 0], p=k0)["xf"])
stats = F.stats()
print("t             y1            y2            y3")
for t, col in zip(tout, xf.T):
    print("%-12.3g  %.6e  %.6e  %.6e" % (t, *col))
err = np.max(np.abs(xf - xf_ref) / (np.abs(xf_ref) + 1e-14))
print("steps accepted %d, rejected %d; largest relative deviation from cvodes %.1e"
      % (stats["n_acc"], stats["n_rej"], err))
assert err < 1e-5, err

# d y(t_end) / d k1 by the integrator's own forward sensitivities
x0s = ca.MX.sym("x0", 3)
ks = ca.MX.sym("k", 3)
yend = F(x0=x0s, p=ks)["xf"][:, -1]
dy_dk1 = ca.Function("dy_dk1", [x0s, ks], [ca.jacobian(yend, ks)[:, 0]])
print("d y(%g) / d k1 =" % tout[-1], np.array(dy_dk1([1, 0, 0], k0)).ravel())
