#!/usr/bin/env python3
"""Work-precision of the "erk" methods "rk45" and "rk8" beside "cvodes" in Adams mode (functional
iteration), on classic non-stiff problems, and the time of a full gradient by adjoint.

Problems: a two-body orbit of eccentricity 0.6 over three periods (reference: the closed form
from Kepler's equation), the Arenstorf orbit over one period, the Pleiades (seven bodies in the
plane, 28 states), Van der Pol with mu = 1 and a Lotka-Volterra predator-prey model. References
of the Arenstorf orbit, Van der Pol and Lotka-Volterra: the final state of the same initial value
problem (inputs as the doubles passed) computed by a Taylor-series method in 32- and 40-digit
arithmetic (the two agree to 20 digits). The Pleiades: "rk8" at reltol 1e-14, checked against
"rk8" at 1e-15 and Adams at 1e-14; in double precision every method's error there has a floor
of about 1e-11 (rounding errors grow through the close encounters), which the printed
differences show. Arenstorf's floor is about 1e-9 for the same reason.
Each at reltol = abstol = 1e-4, 1e-6, ..., 1e-12; "cvodes" (Adams) also at 1e-13 and 1e-14 so
that its curve covers the accuracies that the others reach. Two settings of Adams: CasADi's
defaults (maximum order 12) and the best of the maximum orders 5, 8 and 12 at each tolerance.

Printed per problem and run: CPU time (best of several calls from Python), steps (accepted;
rejected in brackets), right-hand-side evaluations, and the error: the largest deviation of the
final state from the reference, relative to the largest entry of the reference. Then the speed
at equal accuracy: for each erk run, the time Adams needs to reach the same error (interpolated
log-log between its runs) divided by the erk time; and rk45 against rk8 the same way.
Last, the time of the gradient of the sum of squares of the final state with respect to the
initial state and the parameters, by adjoint, at reltol 1e-8 and 1e-12.

Timings on a shared machine are indicative; the counts are not. Options:
  --plot DIR    write erk_rk8_work_precision.png and erk_rk8_gradient.png into DIR
  --quick       fewer repetitions and problems (a smoke run)

Run with CASADIPATH pointing at the folder holding libcasadi_integrator_erk.so.
"""
import argparse
import math
import os
import sys
import time

import casadi as ca
import numpy as np

from timing import run_times

TOLS = [1e-4, 1e-6, 1e-8, 1e-10, 1e-12]
ADAMS_TOLS = [1e-3] + TOLS + [1e-13, 1e-14]
ADAMS_ORDERS = [5, 8, 12]


# --- Problems ---------------------------------------------------------------------------------

def kepler():
    """Two-body orbit, eccentricity 0.6, semi-major axis 1, from the pericentre; mu = 1."""
    x, mu = ca.SX.sym("x", 4), ca.SX.sym("mu")
    r3 = (x[0] ** 2 + x[1] ** 2) ** 1.5
    dae = {"x": x, "p": mu, "ode": ca.vertcat(x[2], x[3], -mu * x[0] / r3, -mu * x[1] / r3)}
    e, tf = 0.6, 6 * math.pi

    def exact(t):
        E = t
        for _ in range(60):
            E = E - (E - e * math.sin(E) - t) / (1 - e * math.cos(E))
        s, d = math.sqrt(1 - e * e), 1 - e * math.cos(E)
        return np.array([math.cos(E) - e, s * math.sin(E), -math.sin(E) / d, s * math.cos(E) / d])

    x0 = [1 - e, 0, 0, math.sqrt((1 + e) / (1 - e))]
    return {"name": "Kepler e=0.6", "dae": dae, "x0": x0, "p": [1.0], "tf": tf,
            "exact": exact(tf), "exact_note": "closed form"}


def arenstorf():
    """Restricted three-body problem: the periodic Arenstorf orbit, one period."""
    y, mu = ca.SX.sym("y", 4), ca.SX.sym("mu")
    m2 = 1 - mu
    d1 = ((y[0] + mu) ** 2 + y[1] ** 2) ** 1.5
    d2 = ((y[0] - m2) ** 2 + y[1] ** 2) ** 1.5
    ode = ca.vertcat(y[2], y[3],
                     y[0] + 2 * y[3] - m2 * (y[0] + mu) / d1 - mu * (y[0] - m2) / d2,
                     y[1] - 2 * y[2] - m2 * y[1] / d1 - mu * y[1] / d2)
    return {"name": "Arenstorf", "dae": {"x": y, "p": mu, "ode": ode},
            "x0": [0.994, 0, 0, -2.00158510637908252240537862224], "p": [0.012277471],
            "tf": 17.0652165601579625588917206249,
            "exact": np.array([0.9939999999999739957653, -8.855134620121083523294e-14,
                               -1.438866735731809377536e-11, -2.001585106383129019842]),
            "exact_note": "32-digit Taylor series"}


def pleiades():
    """Seven bodies in the plane, masses j (the parameters), t in [0, 3]."""
    n = 7
    x, m = ca.SX.sym("x", 4 * n), ca.SX.sym("m", n)
    px, py, vx, vy = x[:n], x[n:2 * n], x[2 * n:3 * n], x[3 * n:]
    ax, ay = [], []
    for i in range(n):
        sx, sy = 0, 0
        for j in range(n):
            if j == i:
                continue
            dx, dy = px[j] - px[i], py[j] - py[i]
            r3 = (dx ** 2 + dy ** 2) ** 1.5
            sx += m[j] * dx / r3
            sy += m[j] * dy / r3
        ax.append(sx)
        ay.append(sy)
    ode = ca.vertcat(vx, vy, *ax, *ay)
    x0 = [3, 3, -1, -3, 2, -2, 2, 3, -3, 2, 0, 0, -4, 4,
          0, 0, 0, 0, 0, 1.75, -1.5, 0, 0, 0, -1.25, 1, 0, 0]
    return {"name": "Pleiades", "dae": {"x": x, "p": m, "ode": ode}, "x0": x0,
            "p": list(range(1, n + 1)), "tf": 3.0}


def van_der_pol():
    """Van der Pol oscillator, mu = 1 (non-stiff), t in [0, 20]."""
    x, mu = ca.SX.sym("x", 2), ca.SX.sym("mu")
    ode = ca.vertcat(x[1], mu * (1 - x[0] ** 2) * x[1] - x[0])
    return {"name": "Van der Pol mu=1", "dae": {"x": x, "p": mu, "ode": ode}, "x0": [2, 0],
            "p": [1.0], "tf": 20.0,
            "exact": np.array([2.008149762174948592014, -0.04250887527320214698593]),
            "exact_note": "32-digit Taylor series"}


def lotka_volterra():
    """Predator-prey model x' = a x - b x y, y' = c x y - d y, t in [0, 30]."""
    x, p = ca.SX.sym("x", 2), ca.SX.sym("p", 4)
    ode = ca.vertcat(p[0] * x[0] - p[1] * x[0] * x[1], p[2] * x[0] * x[1] - p[3] * x[1])
    return {"name": "Lotka-Volterra", "dae": {"x": x, "p": p, "ode": ode}, "x0": [1.0, 1.0],
            "p": [1.5, 1.0, 1.0, 3.0], "tf": 30.0,
            "exact": np.array([1.093975837151468437589, 0.7560923167115036308376]),
            "exact_note": "32-digit Taylor series"}


PROBLEMS = [kepler, arenstorf, pleiades, van_der_pol, lotka_volterra]


# --- Runs -------------------------------------------------------------------------------------

def method_opts(method, tol, order=None):
    if method in ("rk45", "rk8"):
        return "erk", {"method": method, "reltol": tol, "abstol": tol, "max_num_steps": 10 ** 7}
    opts = {"linear_multistep_method": "adams", "nonlinear_solver_iteration": "functional",
            "reltol": tol, "abstol": tol, "max_num_steps": 10 ** 7}
    if order:
        opts["max_order"] = order
    return "cvodes", opts


def best_time(fn, budget):
    """Smallest of several CPU times of this process (one core: the integrators and the model
    run single-threaded): at least 3 calls, more while under budget seconds."""
    times = run_times(fn, 3, clock=time.process_time)
    while sum(times) < budget and len(times) < 40:
        times += run_times(fn, 1, warm_up=False, clock=time.process_time)
    return min(times)


def run(prob, method, tol, budget, order=None):
    plugin, opts = method_opts(method, tol, order)
    F = ca.integrator("F", plugin, prob["dae"], 0, prob["tf"], opts)
    args = [ca.DM(prob["x0"]), ca.DM(), ca.DM(prob["p"]), ca.DM(), ca.DM(), ca.DM(), ca.DM()]
    xf = np.array(F.call(args)[0]).ravel()
    s = F.stats()
    if plugin == "erk":
        steps, rej, rhs = s["n_acc"], s["n_rej"], s["n_call_ivp_rhs"]
    else:
        steps, rej, rhs = s["nsteps"], s["netfails"], s["nfevals"]
    t = best_time(lambda: F.call(args), budget)
    ref = prob["ref"]
    err = float(np.max(np.abs(xf - ref)) / np.max(np.abs(ref)))
    return {"problem": prob["name"], "method": method if order is None else
            "%s (max_order %d)" % (method, order), "reltol": tol, "error": err, "time": t,
            "steps": steps, "rej": rej, "rhs": rhs}


def reference(prob):
    """The final state: the closed form or high-precision value where there is one; otherwise
    "rk8" at reltol 1e-14, with its differences to rk8 at 1e-15 and Adams at 1e-14."""
    if "exact" in prob:
        prob["ref"], prob["ref_note"] = prob["exact"], prob["exact_note"]
        return
    args = dict(x0=prob["x0"], p=prob["p"])

    def final(plugin, opts):
        F = ca.integrator("R", plugin, prob["dae"], 0, prob["tf"], opts)
        return np.array(F(**args)["xf"]).ravel()

    xa = final(*method_opts("rk8", 1e-14))
    xb = final(*method_opts("rk8", 1e-15))
    xc = final(*method_opts("adams", 1e-14))
    prob["ref"] = xa
    prob["ref_note"] = ("rk8 at reltol 1e-14; rk8 at 1e-15 differs by %.1e, Adams at 1e-14 by "
                        "%.1e" % tuple(np.max(np.abs(v - xa)) / np.max(np.abs(xa))
                                       for v in (xb, xc)))


# --- Equal accuracy ---------------------------------------------------------------------------

def time_at(rows, err):
    """Time of a method's curve at the given error, log-log between the runs that bracket it
    (bound ""). Beyond its runs: more accurate than its most accurate run, that run's time, a
    lower bound of what the method needs (">="); less accurate than its least accurate run, that
    run's time, an upper bound ("<=")."""
    pts = sorted((r["error"], r["time"]) for r in rows if r["error"] > 0)
    if err < pts[0][0]:
        return pts[0][1], ">="
    if err > pts[-1][0]:
        return pts[-1][1], "<="
    le = math.log(err)
    for (e0, t0), (e1, t1) in zip(pts, pts[1:]):
        if e0 <= err <= e1:
            if e1 == e0:
                return min(t0, t1), ""
            w = (le - math.log(e0)) / (math.log(e1) - math.log(e0))
            return math.exp(math.log(t0) + w * (math.log(t1) - math.log(t0))), ""
    return pts[-1][1], ""


def adams_best(rows):
    """Per tolerance, the fastest of the Adams settings: one curve"""
    out = []
    for tol in ADAMS_TOLS:
        cands = [r for r in rows if r["reltol"] == tol]
        if cands:
            b = min(cands, key=lambda r: r["time"])
            out.append(dict(b, method="cvodes adams best", setting=b["method"]))
    return out


# --- Gradients --------------------------------------------------------------------------------

def gradient_row(prob, method, tol, budget):
    plugin, opts = method_opts(method, tol)
    F = ca.integrator("F", plugin, prob["dae"], 0, prob["tf"], opts)
    nx, npar = len(prob["x0"]), len(prob["p"])
    X0, P = ca.MX.sym("x0", nx), ca.MX.sym("p", npar)
    f = ca.sumsqr(F(x0=X0, p=P)["xf"])
    G = ca.Function("G", [X0, P], [ca.gradient(f, ca.vertcat(X0, P))])
    x0, p0 = ca.DM(prob["x0"]), ca.DM(prob["p"])
    g = np.array(G(x0, p0)).ravel()
    t = best_time(lambda: G(x0, p0), budget)
    return {"problem": prob["name"], "method": method, "reltol": tol, "time": t, "grad": g}


# --- Main -------------------------------------------------------------------------------------

def fmt_ms(t):
    return "%9.3f" % (t * 1e3) if t is not None else "%9s" % "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plot", metavar="DIR", help="write the plots into DIR")
    ap.add_argument("--quick", action="store_true", help="a smoke run: less time per point")
    a = ap.parse_args()
    budget = 0.02 if a.quick else 0.25
    plot_rows, grad_rows = [], []
    summary = []
    print("erk rk45 / rk8 against cvodes (Adams, functional iteration); reltol = abstol")
    print("time: best CPU time of several calls [ms]; error: max |x(tf) - ref| / max |ref|")
    for make in PROBLEMS:
        prob = make()
        reference(prob)
        print()
        print("== %s: %d states, t in [0, %.6g]; reference: %s"
              % (prob["name"], len(prob["x0"]), prob["tf"], prob["ref_note"]))
        rows = {m: [run(prob, m, tol, budget) for tol in TOLS] for m in ("rk45", "rk8")}
        adams = {o: [run(prob, "cvodes adams", tol, budget, None if o == 12 else o)
                     for tol in ADAMS_TOLS] for o in ADAMS_ORDERS}
        rows["cvodes adams"] = adams[12]
        best = adams_best([r for o in ADAMS_ORDERS for r in adams[o]])
        print("%-8s %-26s %9s %14s %8s %10s" % ("reltol", "method", "time", "steps (rej)",
                                                 "rhs", "error"))
        for tol in ADAMS_TOLS:
            for m in ["rk45", "rk8"] + ["cvodes adams"]:
                for r in rows[m]:
                    if r["reltol"] == tol:
                        print("%-8.0e %-26s %s %14s %8d %10.2e" % (
                            tol, "cvodes adams (defaults)" if m == "cvodes adams" else m,
                            fmt_ms(r["time"]), "%d (%d)" % (r["steps"], r["rej"]), r["rhs"],
                            r["error"]))
            for r in best:
                if r["reltol"] == tol:
                    print("%-8.0e %-26s %s %14s %8d %10.2e" % (
                        tol, "adams best: " + (r["setting"].replace("cvodes adams", "")
                                               .strip(" ()").replace("max_", "") or "defaults"),
                        fmt_ms(r["time"]), "%d (%d)" % (r["steps"], r["rej"]), r["rhs"],
                        r["error"]))
        # Speed at equal accuracy
        print()
        print("speed at equal accuracy: the time the other needs for the same error / the time "
              "(>= or <=: the error lies beyond the other's runs, a bound)")
        print("%-8s %10s %10s %11s %11s %11s %11s %11s" % (
            "reltol", "err rk45", "err rk8", "Adams/rk45", "Adams/rk8", "bestA/rk45",
            "bestA/rk8", "rk45/rk8"))
        for k, tol in enumerate(TOLS):
            r45, r8 = rows["rk45"][k], rows["rk8"][k]
            cells = []
            for other, r in [(rows["cvodes adams"], r45), (rows["cvodes adams"], r8),
                             (best, r45), (best, r8), (rows["rk45"], r8)]:
                t, bound = time_at(other, r["error"])
                cells.append((t / r["time"], bound))
            print("%-8.0e %10.2e %10.2e %s" % (tol, r45["error"], r8["error"], " ".join(
                "%11s" % ("%s%.2f" % (b, v)) for v, b in cells)))
            # The better erk method against the best Adams setting
            erk = max(cells[2:4], key=lambda c: c[0])
            summary.append((prob["name"], tol, erk, cells[4], r45["time"] / r8["time"],
                            r45["rhs"] / r8["rhs"]))
        for m in ("rk45", "rk8"):
            plot_rows += rows[m]
        plot_rows += rows["cvodes adams"] + best
        # Gradients
        for tol in (1e-8, 1e-12):
            grads = [gradient_row(prob, m, tol, budget) for m in ("rk45", "rk8", "cvodes adams")]
            g_ref = grads[1]["grad"]
            print("gradient by adjoint at reltol %.0e: " % tol + ", ".join(
                "%s %s ms" % (g["method"], fmt_ms(g["time"]).strip()) for g in grads)
                + "; largest relative difference to rk8: "
                + ", ".join("%s %.1e" % (g["method"], np.max(np.abs(g["grad"] - g_ref))
                                          / np.max(np.abs(g_ref))) for g in grads if g is not grads[1]))
            for g in grads:
                grad_rows.append({"problem": "%s %.0e" % (prob["name"], tol),
                                  "method": g["method"], "time": g["time"]})
        sys.stdout.flush()
        if a.quick and make is PROBLEMS[1]:
            break

    print()
    print("summary. erk/Adams: the better erk method against the best Adams setting at equal "
          "accuracy (goal >= 3 at every tolerance);")
    print("rk8/rk45: at equal accuracy, at equal tolerance, and the ratio of evaluations at equal "
          "tolerance (goal > 1 for reltol < 1e-8)")
    print("%-18s %8s %10s %12s %12s %12s" % ("problem", "reltol", "erk/Adams", "rk8/rk45 acc",
                                              "time at tol", "rhs at tol"))
    for name, tol, erk, acc, t_tol, rhs_tol in summary:
        print("%-18s %8.0e %10s %12s %12.2f %12.2f" % (
            name, tol, "%s%.2f" % (erk[1], erk[0]), "%s%.2f" % (acc[1], acc[0]), t_tol, rhs_tol))
    if a.plot:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import plotting
        os.makedirs(a.plot, exist_ok=True)
        note = plotting.machine_note()
        plotting.work_precision(plot_rows, os.path.join(a.plot, "erk_rk8_work_precision.png"),
                                "Tight tolerances: erk with rk45 and rk8 against cvodes (Adams)", note,
                                error_label="error reached: the largest of |x - reference| over the\n"
                                            "outputs, relative to the largest |reference|")
        plotting.gradient_times(grad_rows, os.path.join(a.plot, "erk_rk8_gradient.png"),
                                "Gradients by adjoint with rk45, rk8 and cvodes (Adams)", note)
        print("plots written to %s" % a.plot)


if __name__ == "__main__":
    main()
