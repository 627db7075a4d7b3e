#!/usr/bin/env python3
"""Generated C code of the integrators against the same integrators in process.

Problem: 10 coupled nonlinear states, 10 parameters, 20 control intervals on [0, 2] (one
control per interval, one output time at the end of each). For "erk" rk45 (adaptive, with
max_tape_steps for the adjoint), "erk" rk4 (fixed steps) and "rosenbrock" (adaptive, with
max_tape_steps for the adjoint), the script prints side by side:
- the time of one integration in process and of the generated code compiled with gcc -O2,
  loaded through casadi.external, and the speed-up (goal: at least 2 for small models);
- the same for the gradient of the sum of squares of all outputs with respect to x0, p and
  the controls, by adjoint sensitivities (the generated gradient also holds the integrator);
- the size of each generated C file.
Then the same for a bouncing ball with zero-crossing events (about ten bounces on [0, 5]):
its integration and its adjoint gradient with respect to the initial state and the
restitution, for both plug-ins.

Run with CASADIPATH pointing at the folder holding the plug-ins, or through the build target
casadi_bench. Needs gcc.
"""
import os
import subprocess
import tempfile

import casadi as ca
import numpy as np

from timing import run_times

NX, NP, NT = 10, 10, 20
T_END = 2.0
REPEAT = 21


def model():
    t = ca.SX.sym("t")
    x, p, u = ca.SX.sym("x", NX), ca.SX.sym("p", NP), ca.SX.sym("u")
    ode = []
    for i in range(NX):
        ode.append(-p[i] * x[i] + 0.5 * ca.tanh(x[(i - 1) % NX]) - 0.1 * x[i] ** 3
                   + 0.2 * ca.sin(t + i) * x[(i + 3) % NX] + (u if i == 0 else 0))
    return {"t": t, "x": x, "p": p, "u": u, "ode": ca.vertcat(*ode)}


def median_time(fn):
    return float(np.median(run_times(fn, REPEAT)))


def compiled(f, folder):
    name = f.name()
    cg = ca.CodeGenerator(name + ".c", {"with_header": False})
    cg.add(f)
    cg.generate(folder + os.sep)
    src = os.path.join(folder, name + ".c")
    lib = os.path.join(folder, name + ".so")
    subprocess.run(["gcc", "-O2", "-fPIC", "-shared", src, "-o", lib, "-lm"], check=True)
    return ca.external(name, lib), os.path.getsize(src)


def compare(label, funcs, args, folder):
    """One row per (name, function): in-process and generated times, file size, difference."""
    rows = []
    for what, f in funcs:
        G, size = compiled(f, folder)
        a, b = f.call(args), G.call(args)
        diff = max(float(ca.norm_inf(x - y) / max(1.0, float(ca.norm_inf(x))))
                   for x, y in zip(a, b))
        t_in = median_time(lambda: f.call(args))
        t_gen = median_time(lambda: G.call(args))
        rows.append((label, what, t_in, t_gen, t_in / t_gen, size, diff))
    return rows


def measure(label, plugin, opts, with_gradient, folder):
    tout = np.linspace(T_END / NT, T_END, NT)
    F = ca.integrator("F_" + label, plugin, model(), 0, tout, opts)
    rng = np.random.default_rng(5)
    args = [ca.DM(rng.uniform(-1, 1, NX)), ca.DM(rng.uniform(0.5, 1.5, NP)),
            ca.DM(rng.uniform(-0.5, 0.5, (1, NT)))]
    X0, P, U = ca.MX.sym("x0", NX), ca.MX.sym("p", NP), ca.MX.sym("u", 1, NT)
    sim = ca.Function("sim_" + label, [X0, P, U], [F(x0=X0, p=P, u=U)["xf"]])
    funcs = [("integration", sim)]
    if with_gradient:
        J = ca.sumsqr(F(x0=X0, p=P, u=U)["xf"])
        funcs.append(("adjoint gradient", ca.Function(
            "grad_" + label, [X0, P, U], [ca.gradient(J, ca.vertcat(X0, P, U.T))])))
    return compare(label, funcs, args, folder)


def measure_events(plugin, folder):
    x, e = ca.SX.sym("x", 2), ca.SX.sym("e")
    dae = {"x": x, "p": e, "ode": ca.vertcat(x[1], -9.81), "zero": x[0]}
    tr = ca.Function("tr", [ca.SX.sym("index"), ca.SX.sym("t"), x, ca.SX.sym("z", 0), e,
                            ca.SX.sym("u", 0)], [ca.vertcat(x[0], -e * x[1]), ca.SX.sym("z", 0)],
                     ["index", "t", "x", "z", "p", "u"], ["post_x", "post_z"])
    label = "ball_" + plugin[:3]
    F = ca.integrator("F_" + label, plugin, dae, 0, np.linspace(0.1, 5.0, 50),
                      {"transition": tr, "reltol": 1e-10, "abstol": 1e-10, "max_events": 100,
                       "max_tape_steps": 2000})
    W = ca.MX.sym("w", 3)
    xf = F(x0=W[:2], p=W[2])["xf"]
    args = [ca.DM([2.0, 0.0, 0.8])]
    funcs = [("integration", ca.Function("sim_" + label, [W], [xf])),
             ("adjoint gradient", ca.Function("grad_" + label, [W],
                                              [ca.gradient(ca.sumsqr(xf), W)]))]
    return compare(label, funcs, args, folder)


def main():
    print(__doc__.split("\n\n")[0])
    print("%d states, %d parameters, %d control intervals; median of %d calls\n"
          % (NX, NP, NT, REPEAT))
    header = ("method", "function", "in process", "generated", "speed-up", "C file", "rel. diff")
    print("%-11s %-17s %12s %12s %9s %10s %10s" % header)
    with tempfile.TemporaryDirectory() as folder:
        rows = []
        rows += measure("rk45", "erk", {"reltol": 1e-8, "abstol": 1e-8, "max_tape_steps": 2000},
                        True, folder)
        rows += measure("rk4", "erk", {"method": "rk4", "step_size": 0.02}, True, folder)
        rows += measure("rosenbrock", "rosenbrock",
                        {"reltol": 1e-8, "abstol": 1e-8, "max_tape_steps": 2000}, True, folder)
        rows += measure_events("erk", folder)
        rows += measure_events("rosenbrock", folder)
        for r in rows:
            print("%-11s %-17s %10.3f ms %10.3f ms %8.2fx %8.1f kB %10.1e"
                  % (r[0], r[1], 1e3 * r[2], 1e3 * r[3], r[4], r[5] / 1024.0, r[6]))


if __name__ == "__main__":
    main()
