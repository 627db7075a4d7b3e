#!/usr/bin/env python3
"""Cost of gradients by adjoint of the "rosenbrock" integrator, beside "idas" and "cvodes".

Problems:
- Robertson as a DAE (2 differential states, the conservation law as algebraic equation), its
  three rate constants as parameters, 7 output times on [0, 40], reltol 1e-8, abstol 1e-10 (with
  abstol 1e-8, or further out, the backward problem of "idas" fails);
- a 1-D reaction-diffusion system: 200 states, 20 parameters (reaction rates of 20 segments),
  20 output times on [0, 2], stiff through the diffusion; as an ODE, so "cvodes" runs too;
- an optimal-control problem: Van der Pol with its damping term as algebraic state and a fast
  filtered state, 20 multiple-shooting intervals, ipopt with exact Hessians.

Figures:
- gradient by adjoint / one forward solve (goal <= 2.5 for "rosenbrock"): the adjoint integrator
  alone (its forward sweep and its reverse sweep, with respect to x0 and p, seeds of ones on
  xf), and the gradient function as CasADi builds it for a user (which also evaluates the
  nominal integrator); times are the best of 15 runs; "vs last": the largest difference of the
  adjoint integrator's gradient from the last peer's, relative;
- total nlpsol time and iterations of the optimal-control problem, "rosenbrock" against "idas".

With --plot DIR, also writes DIR/rosenbrock_gradient.png: per problem the times of a forward
solve, of the adjoint integrator and of the gradient function, and the nlpsol time of the
optimal-control problem.

Run with CASADIPATH pointing at the folder holding libcasadi_integrator_rosenbrock.so, or through
the build target casadi_bench.
"""
import argparse
import time

import casadi as ca
import numpy as np

import plotting  # noqa: E402
from timing import run_times

REPEAT = 15


def best_time(fn, repeat=REPEAT):
    # The best of several runs: the machine may be shared, and the median then drifts
    return float(np.min(run_times(fn, repeat)))


def robertson():
    y, z, k = ca.SX.sym("y", 2), ca.SX.sym("z"), ca.SX.sym("k", 3)
    ode = ca.vertcat(-k[0] * y[0] + k[1] * y[1] * z,
                     k[0] * y[0] - k[1] * y[1] * z - k[2] * y[1] ** 2)
    dae = {"x": y, "z": z, "p": k, "ode": ode, "alg": y[0] + y[1] + z - 1}
    tout = [0.4 * 10 ** i for i in range(-4, 3)]
    return ("Robertson DAE", dae, tout, [1.0, 0.0], [0.0], [0.04, 1e4, 3e7],
            {"reltol": 1e-8, "abstol": 1e-10})


def reaction_diffusion():
    n, m = 200, 20
    u, p, t = ca.SX.sym("u", n), ca.SX.sym("p", m), ca.SX.sym("t")
    dx = 1.0 / (n + 1)
    d = 0.05 / dx ** 2
    ode = []
    for i in range(n):
        left = u[i - 1] if i > 0 else 0
        right = u[i + 1] if i < n - 1 else 0
        ode.append(d * (left - 2 * u[i] + right) - p[i * m // n] * u[i] ** 2
                   + ca.exp(-10 * ((i + 1) * dx - 0.5) ** 2) * (1 + 0.5 * ca.sin(3 * t)))
    dae = {"t": t, "x": u, "p": p, "ode": ca.vertcat(*ode)}
    x0 = np.sin(np.pi * np.arange(1, n + 1) * dx)
    return ("reaction-diffusion, 200 states", dae, np.linspace(0.1, 2.0, 20), x0, [],
            np.linspace(0.5, 2.0, m), {"reltol": 1e-6, "abstol": 1e-6})


def measure(plugin, problem):
    _, dae, tout, x0, z0, p0, opts = problem
    F = ca.integrator("F", plugin, dae, 0, tout, opts)
    nx, npar = len(x0), len(p0)
    X0, P = ca.MX.sym("x0", nx), ca.MX.sym("p", npar)
    r = F(x0=X0, p=P, z0=z0)
    # Seeds on the differential outputs only: "idas" fails its backward problem with seeds on zf
    f = ca.sumsqr(r["xf"])
    G = ca.Function("G", [X0, P], [f, ca.gradient(f, ca.vertcat(X0, P))],
                    {"ad_weight": 1, "ad_weight_sp": 1})
    A = [fn for fn in G.find_functions() if fn.name().startswith("asens")][0]
    nt = len(tout)
    a_in = [ca.DM(x0), ca.DM(z0), ca.DM(p0), ca.DM(), ca.DM(np.ones((nx, nt))), ca.DM(), ca.DM()]
    f_in = [ca.DM(x0), ca.DM(z0), ca.DM(p0), ca.DM(), ca.DM(), ca.DM(), ca.DM()]
    t_fwd = best_time(lambda: F.call(f_in))
    t_adj = best_time(lambda: A.call(a_in))
    row = {"plugin": plugin, "t_fwd": t_fwd, "t_adj": t_adj, "t_grad": None,
           "ratio_adj": t_adj / t_fwd, "ratio": None,
           "grad": np.concatenate([np.array(o).ravel() for o in A.call(a_in)[3:5]])}
    try:
        row["t_grad"] = best_time(lambda: G(x0, p0))
        row["ratio"] = row["t_grad"] / t_fwd
    except RuntimeError as e:
        row["why_grad"] = str(e)
        print("%s: the gradient function failed: %s" % (plugin, str(e).splitlines()[-1]))
    return row


def ocp(plugin, opts):
    x, z, u = ca.SX.sym("x", 3), ca.SX.sym("z"), ca.SX.sym("u")
    ode = ca.vertcat(z - x[1] + u, x[0], -100 * (x[2] - x[1]))
    alg = z - (1 - x[1] ** 2) * x[0]
    quad = x[0] ** 2 + x[1] ** 2 + u ** 2 + 0.1 * x[2] ** 2
    N, T = 20, 10.0
    key = "u" if plugin == "rosenbrock" else "p"
    F = ca.integrator("F", plugin, {"x": x, "z": z, key: u, "ode": ode, "alg": alg, "quad": quad},
                      0, T / N, opts)
    X = [ca.MX.sym("X%d" % k, 3) for k in range(N + 1)]
    U = [ca.MX.sym("U%d" % k) for k in range(N)]
    J, g = 0, []
    for k in range(N):
        r = F(x0=X[k], z0=0, **{key: U[k]})
        J += r["qf"]
        g.append(r["xf"] - X[k + 1])
    w = ca.vertcat(*X, *U)
    lbw = [0, 1, 1] + [-np.inf] * (3 * N) + [-1] * N
    ubw = [0, 1, 1] + [np.inf] * (3 * N) + [1] * N
    S = ca.nlpsol("S", "ipopt", {"x": w, "f": J, "g": ca.vertcat(*g)},
                  {"ipopt.print_level": 0, "print_time": False, "ipopt.tol": 1e-10,
                   "ipopt.hessian_approximation": "exact"})
    t0 = time.process_time()
    sol = S(x0=0, lbx=lbw, ubx=ubw, lbg=0, ubg=0)
    t = time.process_time() - t0
    return t, S.stats()["iter_count"], float(sol["f"]), S.stats()["success"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", metavar="DIR", help="write the gradient-time plot into DIR")
    args = parser.parse_args()
    bars = []
    for problem in [robertson(), reaction_diffusion()]:
        peers = ["rosenbrock", "idas"] + (["cvodes"] if "z" not in problem[1] else [])
        rows = []
        for plugin in peers:
            try:
                rows.append(measure(plugin, problem))
            except RuntimeError as e:
                print("%s failed: %s" % (plugin, str(e).splitlines()[-1]))
        print("%s, reltol %g, abstol %g" % (problem[0], problem[6]["reltol"],
                                            problem[6]["abstol"]))
        print("%-11s %12s %16s %16s %12s" % ("", "forward [ms]", "adjoint/forward",
                                             "gradient fn/fwd", "vs last"))
        ref = rows[-1]["grad"] if len(rows) > 1 else rows[0]["grad"]
        for r in rows:
            for label, key in [("forward", "t_fwd"), ("adjoint integrator", "t_adj"),
                               ("gradient function", "t_grad")]:
                bars.append({"problem": "%s:\n%s" % (problem[0].split(",")[0], label),
                             "method": r["plugin"], "time": r[key],
                             "why": None if r[key] is not None
                             else plotting.failure_reason(r.get("why_grad", "failed"))})
            print("%-11s %12.3f %16.2f %16s %12.1e" % (
                r["plugin"], r["t_fwd"] * 1e3, r["ratio_adj"],
                "%.2f" % r["ratio"] if r["ratio"] is not None else "failed",
                np.max(np.abs(r["grad"] - ref)) / np.max(np.abs(ref))))
        if "cvodes" not in peers:
            for label in ["forward", "adjoint integrator", "gradient function"]:
                bars.append({"problem": "%s:\n%s" % (problem[0].split(",")[0], label),
                             "method": "cvodes", "time": None, "why": "takes ODEs only"})
        print()
    print("optimal control, stiff DAE, 20 intervals, exact Hessians")
    print("%-11s %12s %6s %20s" % ("", "nlpsol [s]", "iter", "objective"))
    for plugin, opts in [("rosenbrock", {"reltol": 1e-10, "abstol": 1e-12}),
                         ("idas", {"reltol": 1e-12, "abstol": 1e-12})]:
        t, it, f, ok = ocp(plugin, opts)
        print("%-11s %12.2f %6d %20.12g%s" % (plugin, t, it, f, "" if ok else "  (failed)"))
        bars.append({"problem": "optimal control:\nnlpsol, exact Hessians", "method": plugin,
                     "time": t})
    bars.append({"problem": "optimal control:\nnlpsol, exact Hessians", "method": "cvodes",
                 "time": None, "why": "takes ODEs only"})
    print()
    print("gradient ratio goal for rosenbrock: <= 2.5 (adjoint/forward)")
    if args.plot:
        path = plotting.plot_path(args.plot, "rosenbrock_gradient.png")
        plotting.gradient_times(
            bars, path, "Gradients by adjoint on stiff problems: rosenbrock, idas and cvodes",
            "process CPU time, best of %d runs (nlpsol: one run); Robertson DAE reltol 1e-8, "
            "reaction-diffusion (200 states, 20 parameters) reltol 1e-6. %s"
            % (REPEAT, plotting.machine_note()))
        print()
        print("gradient-time plot: %s" % path)


if __name__ == "__main__":
    main()
