#!/usr/bin/env python3
"""Outputs of "rosenbrock" as accurate as its step ends (option step_to_outputs) and a badly
scaled chemical-kinetics problem, side by side with "cvodes" (BDF) and "idas".

Problems:
- Robertson (3 states), outputs on 19 times over six decades; HIRES (8 states), 20 outputs.
- Kinetics: the chemical pyrolysis of Enright, Hull and Lindberg's stiff test set ("E5"),
    y1' = -A y1 - B y1 y3             y2' = A y1 - M C y2 y3
    y3' = A y1 - B y1 y3 - M C y2 y3 + C y4     y4' = B y1 y3 - C y4
  A = 7.89e-10, B = 1.1e7, C = 1.13e3, M = 1e6, y(0) = (1.76e-3, 0, 0, 0), t in [0, 1e13],
  outputs every two decades from t = 10, abstol = 1e-24 * reltol. Rate constants span 18
  decades; y1 and y4 fall below 1e-40, y2 and y3 to about 1e-22 (they decay like 1/(M C t)).
  It conserves y2 - y3 - y4 = 0 exactly, and the late y2, y3 rest on that: a drift of the
  conserved quantity of 1e-20, about 1e-10 of y2 and y4 when they peak near t = 1e3, is a
  relative error of 1 at t = 1e11. As written above, the right-hand side itself breaks the
  conservation in floating point (its terms of about 1e-7 cancel in y3'), and steps of up to
  1e13 integrate that, "cvodes" as "rosenbrock". "kinetics, conserving rhs" computes y3' as
  y2' - y4', so that only the integrators' own arithmetic breaks the conservation: the stage
  solves of "rosenbrock" (the iteration matrix I/(h gamma) - J, whose condition grows with h,
  applied to whole stage increments) do more than the small Newton corrections of "cvodes".
  "kinetics, y2 eliminated" is the same problem with y2 = y3 + y4 substituted (states y1, y3,
  y4), which has nothing to lose. The reference is "cvodes" at reltol 1e-13 on the eliminated
  form.

At reltol 1e-4 .. 1e-10, for "rosenbrock" (default: steps cross the output times, which are
interpolated and corrected by one linearly implicit step; "-uncorrected": output_correction
off, the bare dense output; "+outputs": step_to_outputs), "cvodes" and "idas": process CPU time (best of
several runs), steps, right-hand-side and Jacobian evaluations, and the accuracy reached: the largest
error over all outputs relative to max(|reference|, floor). Then, at equal accuracy, the faster
peer's time against the fastest "rosenbrock" run (reltol ladder in half decades) whose error is
no larger; the growth of the step count per 100x of tolerance; and, for the kinetics, the
conserved quantity at the last output. The peers run with their default linear solver ("qr"),
which was no slower here than "csparse" or "lapacklu"; "idas" fails on the kinetics (its
consistent initialisation, or its first steps with calc_ic off).

Run with CASADIPATH pointing at the folder holding libcasadi_integrator_rosenbrock.so;
--plot DIR writes work-precision diagrams into DIR (needs matplotlib).
"""
import argparse
import os
import sys

import casadi as ca
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rosenbrock_stiff import best_time, counts, hires, robertson  # noqa: E402

TITLE = ("rosenbrock with outputs inside steps (corrected, uncorrected) and at step ends, "
         "against cvodes and idas")
# What the kinetics panels show, next to them: their errors are of the conservation, not of
# the tolerance.
PANEL_NOTES = {
    "kinetics (4)": "errors of 5 to 500 for every integrator, cvodes too: the late y2, y3 "
                    "(1e-22) are relative to a conserved sum that the rhs as written breaks in "
                    "floating point",
    "kinetics, conserving rhs (4)": "y3' = y2' - y4': only the integrators' own arithmetic "
                                    "breaks the conservation, rosenbrock's stage solves more "
                                    "than cvodes' Newton corrections",
    "kinetics, y2 eliminated (3)": "nothing left to conserve: the error follows the tolerance",
}

TOLS = [10.0 ** -k for k in range(4, 11)]
LADDER = [10.0 ** -(k / 2) for k in range(6, 23)]
METHODS = ["rosenbrock", "rosenbrock-uncorrected", "rosenbrock+outputs", "cvodes", "idas"]
OURS = [m for m in METHODS if m.startswith("rosenbrock")]
PEERS = ["cvodes", "idas"]


def from_stiff(problem, ref_abstol):
    """A problem of rosenbrock_stiff.py as a record, with the abstol of its reference."""
    name, dae, x0, tout, atol, floor = problem()
    return {"name": name, "dae": dae, "x0": x0, "tout": tout, "atol": atol, "floor": floor,
            "ref_abstol": ref_abstol}


KA, KB, KC, KM = 7.89e-10, 1.1e7, 1.13e3, 1e6
KIN_TOUT = [10.0 ** k for k in range(1, 14, 2)]


def kinetics(conserving=False):
    """As written, or with y3' computed as y2' - y4', which conserves y2 - y3 - y4 in floating
    point as well (up to the rounding of that difference)."""
    y = ca.SX.sym("y", 4)
    r1, r2, r3, r4 = KA * y[0], KB * y[0] * y[2], KM * KC * y[1] * y[2], KC * y[3]
    f3 = (r1 - r3) - (r2 - r4) if conserving else r1 - r2 - r3 + r4
    ode = ca.vertcat(-r1 - r2, r1 - r3, f3, r2 - r4)
    name = "kinetics, conserving rhs (4)" if conserving else "kinetics (4)"
    return {"name": name, "dae": {"x": y, "ode": ode}, "x0": [1.76e-3, 0, 0, 0],
            "tout": KIN_TOUT, "atol": 1e-24, "floor": 1e-24, "ref_abstol": 1e-40,
            "ref": kinetics_eliminated}


def kinetics_eliminated():
    """The kinetics with y2 = y3 + y4 substituted; results are mapped back to (y1, y2, y3, y4)."""
    y = ca.SX.sym("y", 3)
    y1, y3, y4 = y[0], y[1], y[2]
    ode = ca.vertcat(-KA * y1 - KB * y1 * y3,
                     KA * y1 - KB * y1 * y3 - KM * KC * (y3 + y4) * y3 + KC * y4,
                     KB * y1 * y3 - KC * y4)
    return {"name": "kinetics, y2 eliminated (3)", "dae": {"x": y, "ode": ode},
            "x0": [1.76e-3, 0, 0], "tout": KIN_TOUT, "atol": 1e-24, "floor": 1e-24,
            "ref_abstol": 1e-40, "full": lambda x: np.vstack([x[0], x[1] + x[2], x[1], x[2]])}


def states(prob, xf):
    x = np.array(xf)
    return prob["full"](x) if "full" in prob else x


def run(prob, method, tol, x_ref):
    plugin = "rosenbrock" if method.startswith("rosenbrock") else method
    opts = {"reltol": tol, "abstol": tol * prob["atol"], "max_num_steps": 1000000}
    if method == "rosenbrock+outputs":
        opts["step_to_outputs"] = True
    if method == "rosenbrock-uncorrected":
        opts["output_correction"] = False
    F = ca.integrator("F", plugin, prob["dae"], 0, prob["tout"], opts)
    cpu, out = best_time(lambda: F(x0=prob["x0"]), 0.3, 10)
    x = states(prob, out["xf"])
    err = float(np.max(np.abs(x - x_ref) / np.maximum(np.abs(x_ref), prob["floor"])))
    steps, n_rhs, n_jac = counts(plugin, F.stats())
    return {"problem": prob["name"], "method": method, "reltol": tol, "time": cpu,
            "error": err, "steps": steps, "rhs": n_rhs, "jac": n_jac, "x": x}


def reference(prob):
    """cvodes at reltol 1e-13 (for the kinetics, on the eliminated form), and how far
    "rosenbrock" with step_to_outputs at reltol 1e-12 is from it."""
    ref = prob["ref"]() if "ref" in prob else prob
    x = {}
    for plugin, tol, extra in [("cvodes", 1e-13, {}), ("rosenbrock", 1e-12,
                                                     {"step_to_outputs": True})]:
        F = ca.integrator("ref", plugin, ref["dae"], 0, ref["tout"],
                          dict(extra, reltol=tol, abstol=ref["ref_abstol"],
                               max_num_steps=10000000))
        x[plugin] = states(ref, F(x0=ref["x0"])["xf"])
    agree = float(np.max(np.abs(x["rosenbrock"] - x["cvodes"])
                         / np.maximum(np.abs(x["cvodes"]), prob["floor"])))
    return x["cvodes"], agree


def local_error_order():
    """Local error of one "rosenbrock" step (fixed step_size h) of the eliminated kinetics from
    its state at t = 1e6, where y4 and (less so) y3 are stiff components in quasi-steady state,
    against cvodes at reltol 1e-13: the error falls by far less than the h^6 of an order-5
    method, which is why tighter tolerances cost more steps than 100^(1/5) = 2.5x per 100x."""
    prob = kinetics_eliminated()
    F = ca.integrator("ref", "cvodes", prob["dae"], 0, 1e6,
                      {"reltol": 1e-13, "abstol": 1e-40, "max_num_steps": 1000000})
    y = np.array(F(x0=prob["x0"])["xf"]).ravel()
    print("one step of the kinetics (y2 eliminated) from t = 1e6, y = %s: relative local error"
          % " ".join("%.2e" % v for v in y))
    print("%8s %10s %10s %10s %8s" % ("h / t", "y1", "y3", "y4", "slope"))
    last = None
    for e in np.arange(-2.5, -0.99, 0.5):
        h = 1e6 * 10 ** e
        ref = ca.integrator("r", "cvodes", prob["dae"], 0, h,
                            {"reltol": 1e-13, "abstol": 1e-40, "max_num_steps": 1000000})
        one = ca.integrator("s", "rosenbrock", prob["dae"], 0, h, {"step_size": h})
        err = np.abs(np.array(one(x0=y)["xf"]).ravel() - np.array(ref(x0=y)["xf"]).ravel())
        rel = err / np.abs(np.array(ref(x0=y)["xf"]).ravel())
        slope = "" if last is None else "%8.1f" % (np.log10(rel.max() / last) / 0.5)
        print("%8.0e %10.1e %10.1e %10.1e %8s" % (10 ** e, rel[0], rel[1], rel[2], slope))
        last = rel.max()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--plot", metavar="DIR", help="write work-precision diagrams into DIR")
    args = ap.parse_args()

    problems = [from_stiff(robertson, 1e-19), from_stiff(hires, 1e-17), kinetics(), kinetics(True), kinetics_eliminated()]
    rows, ladders, refs = [], {}, {}
    print("%-28s %-22s %6s %9s %7s %7s %6s %9s" % (
        "problem", "integrator", "reltol", "cpu [ms]", "steps", "n_rhs", "n_jac", "error"))
    for prob in problems:
        x_ref, agree = reference(prob)
        refs[prob["name"]] = x_ref
        print("%-28s reference: cvodes at reltol 1e-13; rosenbrock at 1e-12 agrees to %.1e"
              % (prob["name"], agree))
        for method in METHODS:
            tols = LADDER if method.startswith("rosenbrock") else TOLS
            for tol in tols:
                try:
                    r = run(prob, method, tol, x_ref)
                except RuntimeError as e:
                    if any(abs(tol - t) < 1e-3 * t for t in TOLS):
                        print("%-28s %-22s %6.0e failed: %s" % (
                            prob["name"], method, tol, str(e).splitlines()[-1][:60]))
                    continue
                ladders.setdefault((prob["name"], method), []).append(r)
                if any(abs(tol - t) < 1e-3 * t for t in TOLS):
                    rows.append(r)
        for tol in TOLS:
            for r in rows:
                if r["problem"] == prob["name"] and abs(r["reltol"] - tol) < 1e-3 * tol:
                    print("%-28s %-22s %6.0e %9.3f %7d %7d %6d %9.1e" % (
                        r["problem"], r["method"], r["reltol"], r["time"] * 1e3, r["steps"],
                        r["rhs"], r["jac"], r["error"]))
        print()

    print("at equal or better accuracy: the faster of cvodes and idas at each reltol against the "
          "fastest rosenbrock run (reltol ladder 1e-3 .. 1e-11 in half decades) with an error "
          "no larger")
    print("%-28s %-6s %6s %9s %8s | %-22s %7s %9s %8s %8s" % (
        "problem", "peer", "reltol", "cpu [ms]", "error", "rosenbrock", "reltol", "cpu [ms]",
        "error", "speed-up"))
    for prob in problems:
        for tol in TOLS:
            peers = [r for r in rows if r["problem"] == prob["name"] and r["method"] in PEERS
                     and abs(r["reltol"] - tol) < 1e-3 * tol]
            if not peers:
                continue
            p = min(peers, key=lambda r: r["time"])
            for method in OURS:
                ok = [r for r in ladders.get((prob["name"], method), []) if r["error"] <= p["error"]]
                head = "%-28s %-6s %6.0e %9.3f %8.1e" % (prob["name"], p["method"], tol,
                                                          p["time"] * 1e3, p["error"])
                if method != OURS[0]:
                    head = " " * len(head)
                if ok:
                    b = min(ok, key=lambda r: r["time"])
                    print("%s | %-22s %7.1e %9.3f %8.1e %8.2f" % (
                        head, method, b["reltol"], b["time"] * 1e3, b["error"],
                        p["time"] / b["time"]))
                else:
                    print("%s | %-22s %7s" % (head, method, "none as accurate"))
    print()

    print("steps: growth per 100x of tolerance (reltol 1e-6 -> 1e-8 and 1e-8 -> 1e-10)")
    for prob in problems:
        line = "%-28s" % prob["name"]
        for method in METHODS:
            by_tol = {round(np.log10(r["reltol"]) * 2): r["steps"] for r in rows
                      if r["problem"] == prob["name"] and r["method"] == method}
            g = [by_tol[k2] / by_tol[k1] for k1, k2 in [(-12, -16), (-16, -20)]
                 if k1 in by_tol and k2 in by_tol]
            line += "  %s %s" % (method, "/".join("%.1f" % v for v in g) or "-")
        print(line)
    print()

    late = refs["kinetics (4)"][1:3, -1]
    print("kinetics: the conserved y2 - y3 - y4 (exactly 0) at t = 1e13, where y2 and y3 are "
          "%.2e and %.2e" % (late[0], late[1]))
    print("%-28s %-22s %s" % ("problem", "integrator", " ".join("%9.0e" % t for t in TOLS)))
    for name in ["kinetics (4)", "kinetics, conserving rhs (4)"]:
        for method in METHODS:
            vals = []
            for tol in TOLS:
                r = [r for r in rows if r["problem"] == name and r["method"] == method
                     and abs(r["reltol"] - tol) < 1e-3 * tol]
                vals.append("%9.1e" % (r[0]["x"][1, -1] - r[0]["x"][2, -1] - r[0]["x"][3, -1])
                            if r else "%9s" % "-")
            print("%-28s %-22s %s" % (name, method, " ".join(vals)))

    print()
    local_error_order()

    if args.plot:
        import plotting
        os.makedirs(args.plot, exist_ok=True)
        path = os.path.join(args.plot, "rosenbrock_outputs.png")
        plotting.work_precision(
            rows, path, TITLE, "best of several runs; labels: log10(reltol); reference: cvodes at "
            "reltol 1e-13 (kinetics: on the y2-eliminated form). " + plotting.machine_note(),
            error_label="error reached: the largest over all outputs and states of\n"
                        "|x - reference| / max(|reference|, floor)",
            panel_notes=PANEL_NOTES)
        print("\nwrote " + path)


if __name__ == "__main__":
    sys.exit(main())
