#!/usr/bin/env python3
"""Cost of derivatives of the "erk" integrator, beside "cvodes".

Problem: 20 coupled nonlinear states, 10 parameters, 50 output times on [0, 5], non-stiff,
reltol = abstol = 1e-8. The function differentiated is the sum of squares of all outputs.

Figures, for each integrator:
- gradient by adjoint (reverse mode, with respect to x0 and p) / one forward solve (goal <= 2.5):
  the derivative integrator alone (its forward sweep and its reverse sweep), and the gradient
  function as CasADi builds it for a user (which also evaluates the nominal integrator for the
  function's value);
- cost per forward direction: (time with n forward directions - forward solve) / n, relative to
  one forward solve;
- erk only: the tape of the adjoint's forward sweep, in bytes.

With --plot DIR, also writes DIR/erk_gradient.png: the times of a forward solve, of the adjoint
integrator and of the gradient function, side by side.

Run with CASADIPATH pointing at the folder holding libcasadi_integrator_erk.so, or through the
build target casadi_bench.
"""

import argparse

import casadi as ca
import numpy as np

from timing import run_times

NX, NP, NT = 20, 10, 50
T_END = 5.0
TOL = 1e-8
REPEAT = 15
N_DIR = NX + NP


def model():
    t = ca.SX.sym("t")
    x, p = ca.SX.sym("x", NX), ca.SX.sym("p", NP)
    ode = []
    for i in range(NX):
        ode.append(-p[i % NP] * x[i] + 0.5 * ca.tanh(x[(i - 1) % NX]) - 0.1 * x[i] ** 3
                   + 0.2 * ca.sin(t + i) * x[(i + 3) % NX])
    return {"t": t, "x": x, "p": p, "ode": ca.vertcat(*ode)}


def median_time(fn, repeat=REPEAT):
    return float(np.median(run_times(fn, repeat)))


def measure(plugin, opts):
    dae = model()
    tout = np.linspace(T_END / NT, T_END, NT)
    F = ca.integrator("F", plugin, dae, 0, tout, opts)
    rng = np.random.default_rng(3)
    x0 = rng.uniform(-1, 1, NX)
    p0 = rng.uniform(0.5, 1.5, NP)
    X0, P = ca.MX.sym("x0", NX), ca.MX.sym("p", NP)
    f = ca.sumsqr(F(x0=X0, p=P)["xf"])
    z = ca.vertcat(X0, P)
    G = ca.Function("G", [X0, P], [f, ca.gradient(f, z)], {"ad_weight": 1, "ad_weight_sp": 1})
    D = F.forward(N_DIR)
    seeds = rng.standard_normal((NX, N_DIR)), rng.standard_normal((NP, N_DIR))
    nin, nout = F.n_in(), F.n_out()
    d_in = [ca.DM(0)] * (nin + nout + nin)
    d_in[0], d_in[2] = ca.DM(x0), ca.DM(p0)
    d_in[nin + nout], d_in[nin + nout + 2] = ca.DM(seeds[0]), ca.DM(seeds[1])

    # The adjoint integrator inside the gradient function, called on its own
    A = [fn for fn in G.find_functions() if fn.name().startswith("asens")][0]
    a_in = [ca.DM(x0), ca.DM(), ca.DM(p0), ca.DM(), ca.DM(np.ones((NX, NT))), ca.DM(), ca.DM()]
    f_in = [ca.DM(x0), ca.DM(), ca.DM(p0), ca.DM(), ca.DM(), ca.DM(), ca.DM()]

    t_fwd = median_time(lambda: F.call(f_in))
    t_adj = median_time(lambda: A.call(a_in))
    t_grad = median_time(lambda: G(x0, p0))
    t_dirs = median_time(lambda: D.call(d_in), max(3, REPEAT // 3))
    row = {"plugin": plugin, "t_fwd": t_fwd, "t_adj": t_adj, "t_grad": t_grad,
           "ratio_adj": t_adj / t_fwd,
           "ratio": t_grad / t_fwd, "per_dir": (t_dirs - t_fwd) / N_DIR / t_fwd, "tape": None}
    if plugin == "erk":
        A.call(a_in)
        s = A.stats()
        row["tape"] = s["tape_bytes"]
        row["steps"] = s["n_acc"]
    else:
        F(x0=x0, p=p0)
        row["steps"] = F.stats()["nsteps"]
    # Both gradients, for a glance at their agreement
    row["grad"] = np.array(G(x0, p0)[1]).ravel()
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", metavar="DIR", help="write the gradient-time plot into DIR")
    args = parser.parse_args()
    rows = [measure("erk", {"reltol": TOL, "abstol": TOL}),
            measure("cvodes", {"reltol": TOL, "abstol": TOL})]
    print("%d states, %d parameters, %d output times on [0, %g], tolerance %g"
          % (NX, NP, NT, T_END, TOL))
    print()
    print("%-8s %12s %6s %16s %16s %14s %13s" % (
        "", "forward [ms]", "steps", "adjoint/forward", "gradient fn/fwd", "per fwd dir/fwd",
        "tape [bytes]"))
    for r in rows:
        tape = "%d" % r["tape"] if r["tape"] is not None else "-"
        print("%-8s %12.3f %6d %16.2f %16.2f %14.3f %13s" % (
            r["plugin"], r["t_fwd"] * 1e3, r["steps"], r["ratio_adj"], r["ratio"], r["per_dir"],
            tape))
    g_e, g_c = rows[0]["grad"], rows[1]["grad"]
    print()
    print("gradient ratio goal for erk: <= 2.5")
    print("largest relative difference of the two gradients: %.2e"
          % (np.max(np.abs(g_e - g_c)) / np.max(np.abs(g_c))))
    if args.plot:
        import plotting
        bars = []
        for r in rows:
            for label, key in [("forward solve", "t_fwd"), ("adjoint integrator", "t_adj"),
                               ("gradient function", "t_grad")]:
                bars.append({"problem": label, "method": r["plugin"], "time": r[key]})
        path = plotting.plot_path(args.plot, "erk_gradient.png")
        plotting.gradient_times(
            bars, path, "Gradients by adjoint with erk and cvodes: %d states, %d parameters, %d output times"
            % (NX, NP, NT),
            "process CPU time, median of %d runs; reltol = abstol = %g. %s"
            % (REPEAT, TOL, plotting.machine_note()))
        print()
        print("gradient-time plot: %s" % path)


if __name__ == "__main__":
    main()
