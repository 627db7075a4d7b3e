#!/usr/bin/env python3
"""Host overhead of the "erk" integrator, and erk against cvodes (Adams).

Problem: a ring of 50 weakly nonlinear coupled oscillators (100 states, non-stiff),
integrated over [0, 10] at reltol = abstol = 1e-8.

Overhead ratio = integrator wall time / (right-hand-side evaluations x time of one evaluation
of the same CasADi function); 1.0 would mean the host costs nothing beyond the model.

With --plot DIR, also writes DIR/erk_work_precision.png: time against the error reached at the
end, for erk (rk45) and cvodes (Adams, functional iteration) at tolerances 1e-4 .. 1e-11, on this
problem and on a Kepler orbit (4 states, exact solution known).

Run with CASADIPATH pointing at the folder holding libcasadi_integrator_erk.so, or through the
build target casadi_bench.
"""

import argparse

import casadi as ca
import numpy as np

from timing import run_times

N_OSC = 50
T_END = 10.0
TOL = 1e-8
REPEAT = 30
PLOT_TOLS = [10.0 ** -k for k in range(4, 12)]
PLOT_REPEAT = 7


def model():
    x = ca.SX.sym("x", 2 * N_OSC)
    q, v = x[:N_OSC], x[N_OSC:]
    k = 0.3
    acc = []
    for i in range(N_OSC):
        left, right = q[(i - 1) % N_OSC], q[(i + 1) % N_OSC]
        acc.append(-q[i] - k * (2 * q[i] - left - right) - 0.1 * ca.sin(q[i]) - 0.02 * v[i])
    return x, ca.vertcat(v, *acc)


def best_time(fn, repeat=REPEAT):
    times = run_times(fn, repeat, warm_up=False)
    return min(times), float(np.median(times))


def kepler(e=0.5, orbits=3):
    """Two-body orbit of eccentricity e over whole periods: it ends where it started."""
    x = ca.SX.sym("x", 4)
    r3 = (x[0] ** 2 + x[1] ** 2) ** 1.5
    x0 = np.array([1 - e, 0, 0, np.sqrt((1 + e) / (1 - e))])
    return ({"x": x, "ode": ca.vertcat(x[2], x[3], -x[0] / r3, -x[1] / r3)}, x0,
            2 * np.pi * orbits, x0)


def work_precision(ring, folder):
    import plotting
    problems = [("%d coupled oscillators (%d states)" % (N_OSC, 2 * N_OSC),) + ring,
                ("Kepler orbit, e = 0.5, 3 periods (4 states)",) + kepler()]
    rows = []
    for name, dae, x0, t_end, x_ref in problems:
        for tol in PLOT_TOLS:
            for method, plugin, opts in [
                    ("erk rk45", "erk", {}),
                    ("cvodes adams", "cvodes", {"linear_multistep_method": "adams",
                                                "nonlinear_solver_iteration": "functional"})]:
                opts = dict(opts, reltol=tol, abstol=tol, max_num_steps=1000000)
                F = ca.integrator("F", plugin, dae, 0, t_end, opts)
                xf = np.array(F(x0=x0)["xf"]).ravel()
                t_min, _ = best_time(lambda: F(x0=x0), PLOT_REPEAT)
                rows.append({"problem": name, "method": method, "reltol": tol, "time": t_min,
                             "error": float(np.max(np.abs(xf - x_ref)))})
    path = plotting.plot_path(folder, "erk_work_precision.png")
    plotting.work_precision(
        rows, path, "Non-stiff problems: erk against cvodes (Adams, functional iteration)",
        "process CPU time, best of %d runs; error: largest at the end, against cvodes at 1e-13 "
        "(oscillators) or the exact solution (orbit); labels: log10(reltol = abstol). %s"
        % (PLOT_REPEAT, plotting.machine_note()),
        error_label="error reached: the largest of |x - reference|\nover the states at the end")
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", metavar="DIR", help="write the work-precision plot into DIR")
    args = parser.parse_args()
    x, ode = model()
    dae = {"x": x, "ode": ode}
    rng = np.random.default_rng(1)
    x0 = np.concatenate([rng.uniform(-1, 1, N_OSC), np.zeros(N_OSC)])

    # Time of one evaluation of the right-hand side: a map of many evaluations at the same
    # argument, outputs summed (adds 100 additions per evaluation), called once from Python
    f = ca.Function("f", [x], [ode])
    n_map = 20000
    fm = f.map(n_map, [True], [True])
    t_map, _ = best_time(lambda: fm(x0), 10)
    t_eval = t_map / n_map

    ref = ca.integrator("ref", "cvodes", dae, 0, T_END, {"reltol": 1e-13, "abstol": 1e-13})
    x_ref = np.array(ref(x0=x0)["xf"]).ravel()

    def run(F):
        return np.array(F(x0=x0)["xf"]).ravel()

    print("100-state non-stiff ODE, [0, %g], tolerance %g" % (T_END, TOL))
    print("one right-hand-side evaluation: %.3f us" % (t_eval * 1e6))
    print()
    print("%-28s %10s %10s %8s %9s %10s" % ("integrator", "wall [ms]", "median", "n_rhs", "steps",
                                            "max error"))

    E = ca.integrator("E", "erk", dae, 0, T_END, {"reltol": TOL, "abstol": TOL})
    xe = run(E)
    w_min, w_med = best_time(lambda: run(E))
    s = E.stats()
    n_rhs = s["n_call_ivp_rhs"]
    # Time inside the evaluations, from an instance that times them (option record_time)
    Et = ca.integrator("Et", "erk", dae, 0, T_END, {"reltol": TOL, "abstol": TOL,
                                                   "record_time": True})
    run(Et)
    err_e = np.max(np.abs(xe - x_ref))
    print("%-28s %10.3f %10.3f %8d %9d %10.2e" % ("erk rk45", w_min * 1e3, w_med * 1e3, n_rhs,
                                                 s["n_acc"], err_e))
    ratio = w_min / (n_rhs * t_eval)
    t_in_rhs = Et.stats()["t_wall_ivp_rhs"]

    def cvodes(tol):
        C = ca.integrator("C", "cvodes", dae, 0, T_END,
                          {"reltol": tol, "abstol": tol, "linear_multistep_method": "adams",
                           "nonlinear_solver_iteration": "functional"})
        xc = run(C)
        c_min, c_med = best_time(lambda: run(C))
        cs = C.stats()
        return c_min, c_med, cs["nfevals"], cs["nsteps"], np.max(np.abs(xc - x_ref))

    rows = [("cvodes adams, tol %g" % TOL,) + cvodes(TOL)]
    # cvodes at the tolerance that reaches erk's accuracy
    for tol in [TOL / 3, TOL / 10, TOL / 30, TOL / 100, TOL / 300, TOL / 1000]:
        r = cvodes(tol)
        if r[4] <= err_e:
            rows.append(("cvodes adams, tol %.2g" % tol,) + r)
            break
    for name, c_min, c_med, nf, ns, err in rows:
        print("%-28s %10.3f %10.3f %8d %9d %10.2e" % (name, c_min * 1e3, c_med * 1e3, nf, ns, err))

    print()
    print("erk wall time per evaluation: %.3f us; inside the evaluation calls (integrator's "
          "stats): %.3f us" % (w_min / n_rhs * 1e6, t_in_rhs / n_rhs * 1e6))
    print("host overhead ratio (wall / (n_rhs x one evaluation)): %.3f (target <= 1.5)" % ratio)
    if args.plot:
        print()
        print("work-precision plot: %s" % work_precision((dae, x0, T_END, x_ref), args.plot))


if __name__ == "__main__":
    main()
