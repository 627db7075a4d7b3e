"""The plug-ins built for Windows, under Wine, against the Linux build of the same sources.

Usage: interop.py --work DIR --linux-plugins DIR --windows-plugins DIR --windows-casadi DIR
                  --program EXE --driver DRIVER.c --cc MINGW_GCC --wine WINE_ENV_SH

Run with a Linux Python that has CasADi of the version built against. Steps:
1. Linux: the problems (a non-stiff ODE for "erk", a stiff ODE and an index-1 DAE for
   "rosenbrock") serialised as DAE functions, the case table (each "erk" method, each "rosenbrock"
   linear_solver) in cases.txt, and per case G(x0, p) = outputs, forward and adjoint directional
   derivatives, Hessian; G evaluated and serialised (linux_NAME.casadi).
2. Windows (the program under Wine, see interop.cpp): the same G made by plug-in name from the
   Windows plug-ins, laid out as the wheels install them (site/casadi: the Windows wheel's casadi
   folder; site/vantrel_integrators/lib: our DLLs), its values, the Linux G loaded and evaluated, its own G serialised, and C
   code of the adjoint for the codegen cases.
3. Linux: the serialised Windows G loaded and evaluated here.
4. The generated C compiled with the mingw C compiler and run under Wine.
Every result must equal the Linux build's to round-off (TOL, relative to the largest entry of
each output), the generated C also the Windows plug-in's. No Windows Python exists here, so the Windows side is the C++ API only.
"""
import argparse
import os
import shutil
import subprocess
import sys

import casadi as ca

TOL = 1e-12
OUTPUTS = ("outputs", "forward", "adjoint", "hessian")


def dae_function(**parts):
    """The DAE as a Function with all of CasADi's DAE inputs and outputs (absent ones empty)."""
    empty = ca.SX(0, 1)
    for name in ca.dyn_in():
        parts.setdefault(name, ca.SX.sym(name) if name == "t" else ca.SX.sym(name, 0))
    for name in ca.dyn_out():
        parts.setdefault(name, empty)
    return ca.Function("dae", parts, ca.dyn_in(), ca.dyn_out())


def problems():
    """{name: (dae Function, tgrid, x0, p)}."""
    x = ca.SX.sym("x", 2)
    p = ca.SX.sym("p", 2)
    # Damped pendulum: non-stiff
    pendulum = dae_function(x=x, p=p, ode=ca.vertcat(x[1], -p[0] * ca.sin(x[0]) - p[1] * x[1]))
    # Robertson's reaction: stiff ODE, and with the third species as an algebraic state
    y = ca.SX.sym("y", 3)
    k = ca.SX.sym("k", 3)
    r1, r2, r3 = k[0] * y[0], k[1] * y[1] * y[2], k[2] * y[1] ** 2
    robertson = dae_function(x=y, p=k, ode=ca.vertcat(-r1 + r2, r1 - r2 - r3, r3))
    z = ca.SX.sym("z")
    s1, s2, s3 = k[0] * x[0], k[1] * x[1] * z, k[2] * x[1] ** 2
    robertson_dae = dae_function(x=x, z=z, p=k, ode=ca.vertcat(-s1 + s2, s1 - s2 - s3),
                                 alg=x[0] + x[1] + z - 1)
    return {
        "ode": (pendulum, [0.5, 1.0, 2.0], [1.0, 0.0], [2.0, 0.1]),
        "stiff": (robertson, [0.1, 1.0, 10.0], [1.0, 0.0, 0.0], [0.04, 1e4, 3e7]),
        "dae": (robertson_dae, [0.1, 1.0, 10.0], [1.0, 0.0], [0.04, 1e4, 3e7]),
    }


ERK_TOL = {"reltol": 1e-10, "abstol": 1e-12}
ROS_TOL = {"reltol": 1e-7, "abstol": 1e-10}
# (name, plug-in, problem, options, generated C of the adjoint)
CASES = [
    ("erk_rk45", "erk", "ode", dict(ERK_TOL, method="rk45", max_tape_steps=2000), True),
    ("erk_rk8", "erk", "ode", dict(ERK_TOL, method="rk8"), False),
    ("erk_rk4", "erk", "ode", {"method": "rk4", "step_size": 0.01}, False),
] + [
    ("rosenbrock_%s_%s" % (problem, solver), "rosenbrock", problem,
     dict(ROS_TOL, linear_solver=solver, **({"max_tape_steps": 2000} if solver == "lu" else {})),
     solver == "lu" and problem == "dae")
    for problem in ("stiff", "dae") for solver in ("auto", "lu", "qr")
] + [
    # The further methods: their own tables and stage counts
    ("rosenbrock_stiff_ros5pr", "rosenbrock", "stiff", dict(ROS_TOL, method="ros5pr"), False),
    ("rosenbrock_dae_ros4pr", "rosenbrock", "dae", dict(ROS_TOL, method="ros4pr"), False),
    ("rosenbrock_dae_ros3pw", "rosenbrock", "dae", dict(ROS_TOL, method="ros3pw"), False),
]


def derivatives_function(plugin, dae, tgrid, opts):
    """G(x0, p): what interop.cpp builds from the same pieces."""
    F = ca.integrator("F", plugin, dae, 0, tgrid, opts)
    x0 = ca.MX.sym("x0", F.nnz_in("x0"))
    p = ca.MX.sym("p", F.nnz_in("p"))
    v = ca.vec(F(x0=x0, p=p)["xf"])
    u = ca.vertcat(x0, p)
    fwd = ca.jtimes(v, u, ca.MX.ones(u.shape[0]), False)
    adj = ca.jtimes(v, u, ca.MX.ones(v.shape[0]), True)
    hess = ca.hessian(ca.sum1(v), u)[0]
    return ca.Function("G", [x0, p], [v, fwd, adj, hess])


def values(g, x0, p):
    return [ca.densify(r).full().ravel(order="F").tolist() for r in g(x0, p)]


def read_values(path):
    with open(path) as f:
        return [[float(t) for t in line.split()] for line in f if line.strip()]


def difference(a, b):
    """Largest difference relative to the largest entry of a."""
    assert len(a) == len(b), (len(a), len(b))
    scale = max([abs(t) for t in a] + [1e-300])
    return max([abs(s - t) for s, t in zip(a, b)] + [0.0]) / scale


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(cmd, cwd, env=None, timeout=600):
    r = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        sys.exit("%s failed (%d)\n%s\n%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r.stdout


def main():
    ap = argparse.ArgumentParser()
    for name in ("work", "linux-plugins", "windows-plugins", "windows-casadi", "program", "driver",
                 "cc", "wine"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    # 1. Linux
    for plugin in ("erk", "rosenbrock"):
        if not os.path.exists(os.path.join(a.linux_plugins, "libcasadi_integrator_%s.so" % plugin)):
            sys.exit("no Linux build of \"%s\" in %s: scripts/build.sh windows-integrators builds it"
                     % (plugin, a.linux_plugins))
    ca.GlobalOptions.setCasadiPath(os.path.abspath(a.linux_plugins))
    probs = problems()
    reference = {}
    with open(os.path.join(work, "cases.txt"), "w") as f:
        for name, (dae, tgrid, x0, p) in probs.items():
            dae.save(os.path.join(work, "dae_%s.casadi" % name))
            f.write("problem %s dae_%s.casadi tgrid=%s x0=%s p=%s\n" % (
                name, name, *(",".join(repr(t) for t in v) for v in (tgrid, x0, p))))
        for name, plugin, problem, opts, codegen in CASES:
            dae, tgrid, x0, p = probs[problem]
            g = derivatives_function(plugin, dae, tgrid, opts)
            g.save(os.path.join(work, "linux_%s.casadi" % name))
            reference[name] = values(g, x0, p)
            f.write("case %s %s %s %s%s\n" % (
                name, plugin, problem, " ".join("%s=%s" % kv for kv in sorted(opts.items())),
                " codegen" if codegen else ""))

    # 2. Windows, under Wine, the program finding CasADi's DLLs through the search path
    site = os.path.join(work, "site")
    lib = os.path.join(site, "vantrel_integrators", "lib")
    os.makedirs(lib)
    os.symlink(os.path.abspath(a.windows_casadi), os.path.join(site, "casadi"))
    for dll in sorted(os.listdir(a.windows_plugins)):
        if dll.endswith(".dll"):
            shutil.copy(os.path.join(a.windows_plugins, dll), lib)
    env = dict(os.environ, WINEPATH=windows_path(os.path.join(site, "casadi")))
    wine = os.path.abspath(a.wine)
    print(run(["bash", wine, "run", os.path.abspath(a.program), windows_path(lib)],
              cwd=work, env=env), end="")

    rows = []
    failed = False
    for name, plugin, problem, opts, codegen in CASES:
        dae, tgrid, x0, p = probs[problem]
        ref = reference[name]
        # 3. Windows -> Linux
        back = values(ca.Function.load(os.path.join(work, "win_%s.casadi" % name)), x0, p)
        win = read_values(os.path.join(work, "win_%s.txt" % name))
        results = [("windows", win, ref),
                   ("linux G on windows", read_values(os.path.join(work, "linux_%s.txt" % name)),
                    ref),
                   ("windows G on linux", back, ref)]
        # 4. Generated C of the adjoint, built for Windows
        if codegen:
            exe = os.path.join(work, "gen_%s.exe" % name)
            run([a.cc, "-O2", "-std=c99", "-static", "-o", exe, "gen_%s.c" % name,
                 os.path.abspath(a.driver), "-lm"], cwd=work)
            out = run(["bash", wine, "run", exe] + [repr(t) for t in x0 + p], cwd=work)
            generated = [None, None, [float(t) for t in out.split()], None]
            results += [("generated C", generated, ref),
                        ("generated C", generated, win)]
        for what, got, against in results:
            assert len(got) == len(OUTPUTS), (name, what, len(got))
            for k, label in enumerate(OUTPUTS):
                if got[k] is None:
                    continue
                d = difference(against[k], got[k])
                rows.append((name, what, "Linux" if against is ref else "Windows", label, d))
                failed |= not d <= TOL
    print("%-26s %-20s %-8s %-8s %s" % ("case", "result", "against", "output",
                                        "max rel. difference"))
    for row in rows:
        print("%-26s %-20s %-8s %-8s %.2e%s" % (row + ("" if row[-1] <= TOL else "  > %g" % TOL,)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
