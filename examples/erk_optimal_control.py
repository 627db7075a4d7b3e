"""An optimal-control problem on "erk": bring a damped pendulum from hanging down to upright
with the least control effort, by multiple shooting with one "erk" integrator per interval and
the exact gradients it provides; solved with CasADi's bundled Ipopt.

    pip install vantrel-integrators   (or: pip install . in a source checkout)
    python examples/erk_optimal_control.py
"""
import casadi as ca
import numpy as np

T, N = 3.0, 30  # horizon, shooting intervals
x = ca.SX.sym("x", 2)  # angle from hanging down, angular velocity
u = ca.SX.sym("u")  # torque, constant over an interval
dae = {"x": x, "p": u, "ode": ca.vertcat(x[1], -9.81 * ca.sin(x[0]) - 0.1 * x[1] + u),
       "quad": u ** 2}
step = ca.integrator("step", "erk", dae, 0, T / N, {"reltol": 1e-8, "abstol": 1e-10})

opti = ca.Opti()
X = opti.variable(2, N + 1)
U = opti.variable(1, N)
cost = 0
for i in range(N):
    r = step(x0=X[:, i], p=U[i])
    opti.subject_to(X[:, i + 1] == r["xf"])
    cost += r["qf"]
opti.minimize(cost)
opti.subject_to(X[:, 0] == [0, 0])
opti.subject_to(X[:, N] == [np.pi, 0])
opti.subject_to(opti.bounded(-8, U, 8))
opti.set_initial(X[0, :], np.linspace(0, np.pi, N + 1))
opti.solver("ipopt", {"print_time": False}, {"print_level": 0, "sb": "yes", "tol": 1e-8})
sol = opti.solve()

u_opt = sol.value(U)
# Check: simulate the optimal controls on a fine "cvodes" reference from the initial state
check = ca.integrator("check", "cvodes", dae, 0, T / N, {"reltol": 1e-10, "abstol": 1e-12})
xk = np.zeros(2)
for uk in u_opt:
    xk = np.array(check(x0=xk, p=uk)["xf"]).ravel()
print("cost %.6f, status %s" % (sol.value(cost), sol.stats()["return_status"]))
print("final state (cvodes replay): angle %.6f (pi = %.6f), velocity %.2e" % (xk[0], np.pi, xk[1]))
assert abs(xk[0] - np.pi) < 1e-5 and abs(xk[1]) < 1e-5, xk
