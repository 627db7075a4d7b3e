#!/usr/bin/env python3
"""The "rosenbrock" integrator on stiff problems, side by side with cvodes (BDF) and idas.

Problems: Robertson (3 states), HIRES (8), Van der Pol with mu = 1000 (2) and a 1-D
Brusselator reaction-diffusion system with 100 grid points (200 states, banded Jacobian),
each at reltol 1e-4, 1e-6 and 1e-8 (abstol scaled per problem), outputs on a grid.

Printed per run: wall time (best of several), steps, right-hand-side and Jacobian
evaluations, and the accuracy reached: the largest error over all outputs relative to
max(|reference|, floor), against cvodes at reltol 1e-12. For "rosenbrock" also where the
time goes, from a run with the option record_time (which times each model evaluation):
right-hand side, Jacobian, and the rest (factorisation, stage solves, host and the call
from Python).

Each method of "rosenbrock" (option method) is a row of its own, labelled rosenbrock:METHOD
for all but the default; --methods chooses them.

With --plot DIR, also writes DIR/rosenbrock_work_precision.png: time against the error reached,
for every integrator over the reltol ladder 1e-3 .. 1e-10. With --rosenbrock-opts JSON, extra
options of "rosenbrock" (for example '{"output_correction": false}').

Run with CASADIPATH pointing at the folder holding libcasadi_integrator_rosenbrock.so.
"""
import argparse
import json
import sys
import time

import casadi as ca
import numpy as np

TOLS = [1e-4, 1e-6, 1e-8]
PEERS = ["cvodes", "idas"]
# Further tolerances of the peers for the work-precision plot (rosenbrock has its ladder)
PLOT_TOLS = [1e-3, 1e-5, 1e-7, 1e-9, 1e-10]
# Extra options of "rosenbrock" (--rosenbrock-opts)
ROSENBROCK_OPTS = {}


def robertson():
    y = ca.SX.sym("y", 3)
    ode = ca.vertcat(-0.04 * y[0] + 1e4 * y[1] * y[2],
                     0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
                     3e7 * y[1] ** 2)
    tout = list(4 * np.logspace(-1, 5, 19))
    # abstol = reltol * atol_scale; errors relative to max(|ref|, floor)
    return "Robertson (3)", {"x": y, "ode": ode}, [1, 0, 0], tout, 1e-6, 1e-10


def hires():
    y = ca.SX.sym("y", 8)
    ode = ca.vertcat(
        -1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007,
        1.71 * y[0] - 8.75 * y[1],
        -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4],
        8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3],
        -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6],
        -280 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6],
        280 * y[5] * y[7] - 1.81 * y[6],
        -280 * y[5] * y[7] + 1.81 * y[6])
    tout = list(np.linspace(321.8122 / 20, 321.8122, 20))
    return "HIRES (8)", {"x": y, "ode": ode}, [1, 0, 0, 0, 0, 0, 0, 0.0057], tout, 1e-4, 1e-6


def van_der_pol():
    x = ca.SX.sym("x", 2)
    mu = 1000
    ode = ca.vertcat(x[1], mu * (1 - x[0] ** 2) * x[1] - x[0])
    tout = list(np.linspace(150, 3000, 20))
    return "Van der Pol mu=1000 (2)", {"x": x, "ode": ode}, [2, 0], tout, 1, 1e-3


def brusselator(n=100):
    u = ca.SX.sym("u", n)
    v = ca.SX.sym("v", n)
    alpha = 0.02
    c = alpha * (n + 1) ** 2
    du, dv = [], []
    for i in range(n):
        ul = u[i - 1] if i > 0 else 1.0
        ur = u[i + 1] if i < n - 1 else 1.0
        vl = v[i - 1] if i > 0 else 3.0
        vr = v[i + 1] if i < n - 1 else 3.0
        du.append(1 + u[i] ** 2 * v[i] - 4 * u[i] + c * (ul - 2 * u[i] + ur))
        dv.append(3 * u[i] - u[i] ** 2 * v[i] + c * (vl - 2 * v[i] + vr))
    # Interleaved states give a banded Jacobian
    x = ca.vec(ca.horzcat(u, v).T)
    ode = ca.vec(ca.horzcat(ca.vertcat(*du), ca.vertcat(*dv)).T)
    grid = (np.arange(n) + 1) / (n + 1)
    x0 = np.vstack([1 + np.sin(2 * np.pi * grid), 3 * np.ones(n)]).T.ravel()
    tout = list(np.linspace(0.5, 10, 20))
    return "Brusselator 1-D (%d)" % (2 * n), {"x": x, "ode": ode}, list(x0), tout, 1, 1e-3


def brusselator_2d_dae(m, amplitude=1.0):
    """Periodic m x m grid on [0, 1]^2, species u and v interleaved per grid point, with a source
    of the given amplitude (a number, or a symbol that becomes the parameter p); the DAE and x0."""
    t = ca.SX.sym("t")
    u, v = ca.SX.sym("u", m, m), ca.SX.sym("v", m, m)
    c = 0.1 * (m - 1) ** 2
    xs = np.linspace(0, 1, m)
    du, dv = [], []
    # Column-major order of the grid (i fastest), as vec() orders u and v
    for j in range(m):
        for i in range(m):
            ip, im, jp, jm = (i + 1) % m, (i - 1) % m, (j + 1) % m, (j - 1) % m
            lap_u = u[im, j] + u[ip, j] + u[i, jm] + u[i, jp] - 4 * u[i, j]
            lap_v = v[im, j] + v[ip, j] + v[i, jm] + v[i, jp] - 4 * v[i, j]
            src = 0
            if (xs[i] - 0.3) ** 2 + (xs[j] - 0.6) ** 2 <= 0.01:
                src = amplitude * ca.if_else(t >= 1.1, 5.0, 0.0)
            du.append(1 + u[i, j] ** 2 * v[i, j] - 4.4 * u[i, j] + c * lap_u + src)
            dv.append(3.4 * u[i, j] - u[i, j] ** 2 * v[i, j] + c * lap_v)
    x = ca.vec(ca.horzcat(ca.vec(u), ca.vec(v)).T)
    ode = ca.vec(ca.horzcat(ca.vertcat(*du), ca.vertcat(*dv)).T)
    u0 = np.array([[22 * xs[j] * (1 - xs[j]) ** 1.5 for j in range(m)] for i in range(m)])
    v0 = np.array([[27 * xs[i] * (1 - xs[i]) ** 1.5 for j in range(m)] for i in range(m)])
    x0 = np.vstack([u0.ravel(order="F"), v0.ravel(order="F")]).T.ravel()
    dae = {"t": t, "x": x, "ode": ode}
    if isinstance(amplitude, ca.SX):
        dae["p"] = amplitude
    return dae, x0


def best_time(fn, budget=0.5, max_repeat=20):
    """The least process CPU time of runs of fn until budget seconds (wall) are spent, and the
    result of the last run."""
    times = []
    t_start = time.perf_counter()
    while len(times) < max_repeat and (not times or time.perf_counter() - t_start < budget):
        t0 = time.process_time()
        out = fn()
        times.append(time.process_time() - t0)
    return min(times), out


def plugin_options(label):
    """The plug-in and its options of a row label: a peer, "rosenbrock" or rosenbrock:METHOD."""
    plugin, _, method = label.partition(":")
    return plugin, ({"method": method} if method else {})


def counts(plugin, st):
    """Steps, right-hand-side and Jacobian evaluations from an integrator's statistics."""
    if plugin.startswith("rosenbrock"):
        return st["n_steps"], st["n_call_ivp_rhs"], st["n_call_ivp_jac"]
    return st["nsteps"], st["nfevals"], st["n_call_jacF"]


def run(plugin, dae, x0, tout, tol, atol_scale, x_ref, floor):
    """Wall time (best of several), statistics of one timed run, and the error reached."""
    plugin, extra = plugin_options(plugin)
    opts = {"reltol": tol, "abstol": tol * atol_scale, "max_num_steps": 1000000}
    if plugin == "rosenbrock":
        opts.update(ROSENBROCK_OPTS)
    # The method of the row's label over --rosenbrock-opts
    opts.update(extra)
    F = ca.integrator("F", plugin, dae, 0, tout, opts)
    wall, out = best_time(lambda: F(x0=x0))
    st = F.stats()
    wall1 = None
    if plugin == "rosenbrock":
        # Where the time goes: a second instance that times its model evaluations
        opts["record_time"] = True
        G = ca.integrator("G", plugin, dae, 0, tout, opts)
        G(x0=x0)
        # Shares from one run: its own wall time and its statistics
        t0 = time.perf_counter()
        G(x0=x0)
        wall1 = time.perf_counter() - t0
        st = G.stats()
    err = np.max(np.abs(np.array(out["xf"]) - x_ref) / np.maximum(np.abs(x_ref), floor))
    return wall, wall1, st, err


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", metavar="DIR", help="write the work-precision plot into DIR")
    parser.add_argument("--methods", default="ros5,ros5pr,ros4pr,ros3pw",
                        help="methods of rosenbrock, comma-separated [ros5,ros5pr,ros4pr,ros3pw]")
    parser.add_argument("--problems", help="only the problems whose names contain one of these "
                        "comma-separated words")
    parser.add_argument("--rosenbrock-opts", default="{}", type=json.loads,
                        help="extra options of rosenbrock, as JSON")
    args = parser.parse_args()
    ROSENBROCK_OPTS.update(args.rosenbrock_opts)
    ours = ["rosenbrock" if m == "ros5" else "rosenbrock:" + m for m in args.methods.split(",")]
    problems = [robertson(), hires(), van_der_pol(), brusselator()]
    if args.problems:
        problems = [p for p in problems if any(w in p[0] for w in args.problems.split(","))]
    plot_rows = []
    print("%-24s %-11s %6s %9s %7s %7s %6s %9s   %s" % (
        "problem", "integrator", "reltol", "wall [ms]", "steps", "n_rhs", "n_jac", "error",
        "rosenbrock: share of wall time in rhs / jac / rest"))
    same_tol, matched = [], []
    for name, dae, x0, tout, atol_scale, floor in problems:
        ref = ca.integrator("ref", "cvodes", dae, 0, tout,
                            {"reltol": 1e-12, "abstol": 1e-12 * atol_scale,
                             "max_num_steps": 1000000})
        x_ref = np.array(ref(x0=x0)["xf"])
        rows = {}
        for tol in TOLS:
            for plugin in ours + PEERS:
                try:
                    wall, wall1, st, err = run(plugin, dae, x0, tout, tol, atol_scale, x_ref, floor)
                except RuntimeError as e:
                    print("%-24s %-11s %6.0e failed: %s" % (name, plugin, tol,
                                                            str(e).splitlines()[-1][:60]))
                    continue
                steps, n_rhs, n_jac = counts(plugin, st)
                where = ""
                if plugin.startswith("rosenbrock"):
                    t_rhs, t_jac = st["t_wall_ivp_rhs"], st["t_wall_ivp_jac"]
                    where = "%4.0f%% / %3.0f%% / %3.0f%%" % (
                        100 * t_rhs / wall1, 100 * t_jac / wall1,
                        100 * (1 - (t_rhs + t_jac) / wall1))
                print("%-24s %-11s %6.0e %9.3f %7d %7d %6d %9.1e   %s" % (
                    name, plugin, tol, wall * 1e3, steps, n_rhs, n_jac, err, where))
                rows[(plugin, tol)] = (wall, err)
                if plugin not in ours:
                    plot_rows.append({"problem": name, "method": plugin, "reltol": tol,
                                      "error": err, "time": wall})
            for our in ours:
                peers = [rows[(p, tol)] for p in PEERS if (p, tol) in rows]
                if (our, tol) in rows and peers:
                    best = min(peers)
                    same_tol.append((name, our, tol, best[0] / rows[(our, tol)][0],
                                     rows[(our, tol)][1], best[1]))
        # Work-precision: the fastest run of each method at least as accurate as each peer run
        ladders = {}
        for our in ours:
            ladder = ladders[our] = []
            for e10 in np.arange(3.0, 10.01, 0.5):
                tol = 10.0 ** -e10
                try:
                    wall, _, _, err = run(our, dae, x0, tout, tol, atol_scale, x_ref, floor)
                except RuntimeError:
                    continue
                ladder.append((wall, err, tol))
                plot_rows.append({"problem": name, "method": our, "reltol": tol,
                                  "error": err, "time": wall})
        if args.plot:
            for tol in PLOT_TOLS:
                for plugin in PEERS:
                    try:
                        wall, _, _, err = run(plugin, dae, x0, tout, tol, atol_scale, x_ref, floor)
                    except RuntimeError:
                        continue
                    plot_rows.append({"problem": name, "method": plugin, "reltol": tol,
                                      "error": err, "time": wall})
        for tol in TOLS:
            peers = [(rows[(p, tol)], p) for p in ["cvodes", "idas"] if (p, tol) in rows]
            if not peers:
                continue
            (p_wall, p_err), p_name = min(peers)
            for our in ours:
                ok = [r for r in ladders[our] if r[1] <= p_err]
                if ok:
                    r_wall, r_err, r_tol = min(ok)
                    matched.append((name, our, p_name, tol, p_wall, p_err, r_tol, r_wall, r_err))
        print()

    print("speed-up of rosenbrock over the faster of cvodes and idas at the same reltol")
    print("%-24s %-18s %6s %8s %12s %12s" % ("problem", "integrator", "reltol", "speed-up",
                                             "err rosenb.", "err peer"))
    for name, our, tol, speedup, e_r, e_p in same_tol:
        print("%-24s %-18s %6.0e %8.2f %12.1e %12.1e" % (name, our, tol, speedup, e_r, e_p))
    print()
    print("at equal or better accuracy: the faster peer at each reltol against the fastest "
          "rosenbrock run (reltol ladder 1e-3 .. 1e-10) with an error no larger")
    print("%-24s %-7s %6s %9s %9s | %-18s %8s %9s %9s | %8s" % (
        "problem", "peer", "reltol", "wall [ms]", "error", "integrator", "reltol", "wall [ms]",
        "error", "speed-up"))
    for name, our, p_name, tol, p_wall, p_err, r_tol, r_wall, r_err in matched:
        print("%-24s %-7s %6.0e %9.3f %9.1e | %-18s %8.1e %9.3f %9.1e | %8.2f" % (
            name, p_name, tol, p_wall * 1e3, p_err, our, r_tol, r_wall * 1e3, r_err,
            p_wall / r_wall))

    if args.plot:
        import plotting
        # rosenbrock first: the same colour in every panel and plot
        plot_rows.sort(key=lambda r: not r["method"].startswith("rosenbrock"))
        path = plotting.plot_path(args.plot, "rosenbrock_work_precision.png")
        plotting.work_precision(
            plot_rows, path, "Stiff problems: rosenbrock against cvodes (BDF) and idas",
            "process CPU time, best of several runs; error: largest over the outputs, relative to a "
            "cvodes run at reltol 1e-12; labels: log10(reltol). " + plotting.machine_note(),
            error_label="error reached: the largest over all outputs and states of\n"
                        "|x - reference| / max(|reference|, floor)")
        print("\nwork-precision plot: %s" % path)


if __name__ == "__main__":
    sys.exit(main())
