#!/usr/bin/env python3
"""The "rosenbrock" integrator on PyBaMM's battery models, side by side with "cvodes" and "idas".

Models: PyBaMM's single-particle model (SPM, an ODE), the SPM with electrolyte (SPMe, an ODE) and
the Doyle-Fuller-Newman model (DFN, a semi-explicit DAE), all with the Chen2020 parameters, a 1C
discharge (5 A) over 3,000 s and 100 output times. Each integrator gets the DAE exactly as
PyBaMM's CasADi solver builds it (its "fast" mode: one integrator call over the output grid;
MX expressions, time shifted by a parameter t_min) and PyBaMM's options (reltol = abstol = tol,
show_eval_warnings off), plain and with `expand`. PyBaMM itself integrates the ODE models with
"cvodes" and the DFN with "idas"; "idas" runs on the ODE models too. The current and the
negative particle diffusivity are input parameters.

Printed in one run of one process:
1. per model, tolerance (1e-4 .. 1e-8) and integrator: wall and process time (the best of
   several runs), steps, right-hand sides, Jacobians, factorisations (linear set-ups of a peer),
   solves, and the voltage error (the largest over the outputs, in V, against the PyBaMM
   method at reltol = abstol = 1e-11); for "rosenbrock" the shares of its wall time in
   right-hand sides, Jacobians and the rest (factorisations, solves, stage work, host);
2. at equal accuracy: for each peer run the fastest "rosenbrock" run (tolerance ladder 1e-3 ..
   1e-10, same `expand` setting) with a voltage error no larger, and the speed-up in process
   time;
3. gradients by adjoint, at tol 1e-6, of the final voltage and of a least-squares fit of the
   voltage trace (to a trace made with other parameter values) with respect to the two input
   parameters, scaled by their values (p dJ/dp), against central differences of "rosenbrock" at
   tol 1e-10, and the time of the gradient in solves (one solve = the same integrator's plain
   call), beside the part of it that is the objective's own: the voltage expression at every
   output and its gradient, with the states given (on the SPM about a third of the gradient);
4. with --profile, where the time of "rosenbrock" goes on the DFN at tol 1e-6 (perf samples of
   repeated solves, grouped: model evaluations (right-hand sides and Jacobians, CasADi's
   virtual machine), factorisations, solves, stage work, host).

PyBaMM needs its own virtual environment, with casadi pinned to the version the plug-ins are
built for. Run the script with any Python 3: without PyBaMM importable it makes
build/battery-venv (pip install -c bench/battery-constraints.txt -r bench/battery-requirements.txt)
and runs itself there. The plug-ins come from CASADIPATH, or by default from the plain build
(build/plain/casadi/plugins); PyBaMM sets CASADIPATH when imported, so it is set again after.
Options:
  --models SPM,DFN        a subset of the models
  --quick                 tolerances 1e-4, 1e-6, 1e-8 only and a short ladder
  --rosenbrock-opts JSON  extra options of "rosenbrock" (for example '{"linear_solver": "qr"}')
  --profile               the perf profile of item 4 (needs perf; with the DFN among the models)
  --profile-only          that profile alone
  --gradients-only        the gradients of item 3 alone
  --profile-gradient      where the time of a gradient of the fit goes (perf with call stacks;
                          forward sweeps, the reverse sweep's parts, the objective), per model
  --objective-sx          the voltage expression of the objectives expanded to SX (the
                          caller's choice; on the SPM the MX expression is half a gradient)
  --plot DIR              work-precision charts as PNG files in DIR

Wall times on a shared machine are indicative; the counts are not.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(ROOT, "build", "battery-venv")
HERE = os.path.dirname(os.path.abspath(__file__))
# Read before PyBaMM is imported: importing it points CASADIPATH at its own folder
PLUGINS = os.environ.get("CASADIPATH", os.path.join(ROOT, "build", "plain", "casadi", "plugins"))


def ensure_pybamm():
    """Re-runs this script in the benchmark's own environment when PyBaMM is missing here."""
    if sys.argv[1:2] == ["--solve-saved"]:
        return
    try:
        import pybamm  # noqa: F401
        if "--plot" in sys.argv:
            import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
    py = os.path.join(VENV, "bin", "python")
    if os.environ.get("ROSENBROCK_BATTERY_VENV_MADE"):
        raise SystemExit("rosenbrock_battery: PyBaMM or matplotlib is not importable in %s"
                         % VENV)
    if not os.path.exists(py):
        subprocess.run([sys.executable, "-m", "venv", VENV], check=True)
    subprocess.run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "-c", os.path.join(HERE, "battery-constraints.txt"),
                    "-r", os.path.join(HERE, "battery-requirements.txt")], check=True)
    os.environ["ROSENBROCK_BATTERY_VENV_MADE"] = "1"
    os.execv(py, [py, os.path.abspath(__file__)] + sys.argv[1:])


# One BLAS thread (SciPy's, which PyBaMM loads): idle BLAS threads would spin on the timed core
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
ensure_pybamm()
warnings.simplefilter("ignore")
import casadi as ca  # noqa: E402
import numpy as np  # noqa: E402
if sys.argv[1:2] != ["--solve-saved"]:
    import pybamm  # noqa: E402
os.environ["CASADIPATH"] = PLUGINS

TOLS = [1e-4, 1e-5, 1e-6, 1e-7, 1e-8]
REF_TOL = 1e-11
T_EVAL = np.linspace(0, 3000, 101)
INPUTS = {"Current function [A]": 5.0, "Negative particle diffusivity [m2.s-1]": 3.3e-14}
# Parameter values of the trace that the least-squares objective fits
FIT_INPUTS = [5.1, 2.8e-14]
MODELS = {"SPM": "SPM", "SPMe": "SPMe", "DFN": "DFN"}
OBJECTIVE_SX = "--objective-sx" in sys.argv

OUT = sys.stdout


def say(text=""):
    OUT.write(text + "\n")
    OUT.flush()


def silence_library_output():
    """Tables go to standard output and Python's errors to standard error; what the libraries
    print (SUNDIALS, CasADi's dumps of a failed call's inputs) goes to the null device."""
    global OUT
    sys.stdout.flush()
    sys.stderr.flush()
    OUT = os.fdopen(os.dup(1), "w")
    sys.stderr = os.fdopen(os.dup(2), "w")
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)
    sys.stdout = open(os.devnull, "w")


def reason(error):
    """The line of an error that names the failure (a SUNDIALS flag), or its first line,
    without its source location."""
    lines = [line for line in str(error).strip().splitlines() if len(line) < 300]
    named = [line for line in lines if re.search(r"\b(IDA|CV)[A-Za-z_]*\b|failed", line)]
    line = (named or lines or [""])[-1 if named else 0]
    return re.sub(r"^.*?\.(cpp|hpp):\d+: ", "", line)[:90]


class Battery:
    """One PyBaMM model as its CasADi solver hands it over: the DAE, the output grid, the
    consistent initial state, the parameter vector and a voltage function of (t, y, inputs)."""

    def __init__(self, name):
        self.name = name
        model = getattr(pybamm.lithium_ion, MODELS[name])()
        values = pybamm.ParameterValues("Chen2020")
        values.update({k: "[input]" for k in INPUTS})
        solver = pybamm.CasadiSolver(mode="fast", rtol=1e-6, atol=1e-6)
        sim = pybamm.Simulation(model, parameter_values=values, solver=solver)
        sol = sim.solve(T_EVAL, inputs=INPUTS)
        built = sim.built_model
        self.method, self.dae, _, time_args = solver.integrator_specs[built]
        self.t0, self.tout = time_args
        # The order in which the solver stacks the inputs into its parameter vector
        self.input_names = list(pybamm.BaseSolver._set_up_model_inputs(built, INPUTS))
        self.inputs = [INPUTS[k] for k in self.input_names]
        y0 = np.array(built.y0).ravel()
        self.nx = self.dae["x"].shape[0]
        self.nz = self.dae["z"].shape[0] if "z" in self.dae else 0
        self.x0, self.z0 = y0[:self.nx], y0[self.nx:]
        t, y = ca.MX.sym("t"), ca.MX.sym("y", self.nx + self.nz)
        p = ca.MX.sym("p", len(self.inputs))
        voltage = built.get_processed_variable("Voltage [V]").to_casadi(
            t, y, inputs={k: p[i] for i, k in enumerate(self.input_names)})
        V = ca.Function("V", [t, y, p], [voltage])
        # The objectives' voltage expression as PyBaMM gives it (MX), or expanded to SX by the
        # caller (--objective-sx)
        self.voltage = (V.expand() if OBJECTIVE_SX else V).map(len(self.tout))
        self.pybamm_voltage = np.array(sol["Voltage [V]"].entries[1:])
        self.shape = "%d + %d states" % (self.nx, self.nz)

    def peers(self):
        return [self.method] + (["idas"] if self.method == "cvodes" else [])

    def integrator(self, plugin, opts, name="F"):
        return ca.integrator(name, plugin, self.dae, self.t0, self.tout, opts)

    def call(self, F, inputs=None):
        p = list(self.inputs if inputs is None else inputs) + [0.0]
        if self.nz:
            return F(x0=self.x0, z0=self.z0, p=p)
        return F(x0=self.x0, p=p)

    def volts(self, out, inputs=None):
        y = out["xf"] if not self.nz else ca.vertcat(out["xf"], out["zf"])
        p = self.inputs if inputs is None else inputs
        return np.array(self.voltage(self.tout, y, p)).ravel()


def options(tol, extra):
    """PyBaMM's options of its CasADi integrator, then the extra ones."""
    opts = {"show_eval_warnings": False, "reltol": tol, "abstol": tol}
    opts.update(extra)
    return opts


def best_time(fn, budget=1.0, max_repeat=15):
    """Best wall and process time of runs of fn until budget seconds are spent, and the result."""
    walls, cpus, out = [], [], None
    start = time.perf_counter()
    while len(walls) < max_repeat and (not walls or time.perf_counter() - start < budget):
        t0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    return min(walls), min(cpus), out


def counts(plugin, st):
    """Steps, right-hand sides, Jacobians, factorisations, solves."""
    if plugin == "rosenbrock":
        return (st["n_steps"], st["n_call_ivp_rhs"], st["n_call_ivp_jac"],
                st["n_fact"] + st["n_fact_alg"], st["n_solve"])
    rhs = st.get("nfevals", 0)
    return st["nsteps"], rhs, st["n_call_jacF"], st["nlinsetups"], st["nniters"]


def run(bat, plugin, opts, v_ref, budget=1.0):
    F = bat.integrator(plugin, opts)
    wall, cpu, out = best_time(lambda: bat.call(F), budget)
    return wall, cpu, F.stats(), float(np.max(np.abs(bat.volts(out) - v_ref)))


def shares(bat, opts):
    """Shares of the wall time of "rosenbrock" in right-hand sides and Jacobians."""
    opts = dict(opts, record_time=True)
    G = bat.integrator("rosenbrock", opts, "G")
    bat.call(G)
    t0 = time.perf_counter()
    bat.call(G)
    wall = time.perf_counter() - t0
    st = G.stats()
    t_rhs, t_jac = st["t_wall_ivp_rhs"], st["t_wall_ivp_jac"]
    return "%3.0f%% / %3.0f%% / %3.0f%%" % (100 * t_rhs / wall, 100 * t_jac / wall,
                                          100 * (1 - (t_rhs + t_jac) / wall))


def objectives(bat, F, data):
    """Final voltage and least-squares misfit of the trace as functions of the inputs."""
    p = ca.MX.sym("p", len(bat.inputs))
    args = {"x0": bat.x0, "p": ca.vertcat(p, 0)}
    if bat.nz:
        args["z0"] = bat.z0
    out = F(**args)
    y = out["xf"] if not bat.nz else ca.vertcat(out["xf"], out["zf"])
    v = bat.voltage(bat.tout, y, p)
    v_end = v[-1]
    fit = ca.sumsqr(v.T - data)
    return [ca.Function("J", [p], [j, ca.gradient(j, p)]) for j in (v_end, fit)]


def objectives_alone(bat, data):
    """The same objectives as functions of given states and inputs, with their gradients: the
    part of a gradient's time that is the objective's own (the voltage expression at every
    output, evaluated and differentiated through MX), whatever the integrator."""
    ny, n = bat.nx + bat.nz, len(bat.tout)
    yp = ca.MX.sym("yp", ny * n + len(bat.inputs))
    y, p = ca.reshape(yp[:ny * n], ny, n), yp[ny * n:]
    v = bat.voltage(bat.tout, y, p)
    # One reverse sweep for the states and the inputs, as in the gradient
    return [ca.Function("G", [yp], [j, ca.gradient(j, yp)]) for j in (v[-1], ca.sumsqr(v.T - data))]


def gradients(bat, methods, extra):
    """Adjoint gradients of both objectives at tol 1e-6 against central differences."""
    fine = bat.integrator("rosenbrock", options(1e-10, extra), "fine")
    data = bat.volts(bat.call(fine, FIT_INPUTS), FIT_INPUTS)
    scale = np.array(bat.inputs)
    refs = []
    for J in objectives(bat, fine, data):
        g = []
        for i in range(len(scale)):
            dp = np.zeros(len(scale))
            dp[i] = 1e-3 * scale[i]
            jp = float(J(scale + dp)[0])
            jm = float(J(scale - dp)[0])
            g.append((jp - jm) / (2 * dp[i]) * scale[i])
        refs.append(np.array(g))
    rows = []
    for plugin, label, opts in methods:
        F = bat.integrator(plugin, options(1e-6, opts))
        _, solve_cpu, out = best_time(lambda: bat.call(F), 0.5)
        y = out["xf"] if not bat.nz else ca.vertcat(out["xf"], out["zf"])
        for what, J, G, ref in zip(["V(T)", "fit"], objectives(bat, F, data),
                                   objectives_alone(bat, data), refs):
            yp = ca.DM(np.concatenate([np.array(y).ravel(order="F"), scale]))
            _, own_cpu, _ = best_time(lambda: G(yp), 0.3)
            try:
                _, cpu, res = best_time(lambda: J(scale), 0.5, 5)
            except RuntimeError as e:
                rows.append((what, label, None, reason(e), None, None))
                continue
            g = np.array(res[1]).ravel() * scale
            err = float(np.max(np.abs(g - ref)) / np.max(np.abs(ref)))
            rows.append((what, label, g, err, cpu / solve_cpu, own_cpu / solve_cpu))
    return refs, rows


def profile(bat, extra):
    """perf samples of repeated solves at tol 1e-6, grouped by symbol. The solving process
    loads the model saved by this one, so that building it in PyBaMM is not sampled."""
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "perf.data")
        d, none = bat.dae, ca.MX(0, 1)
        ca.Function("dae", [d["t"], d["x"], d["z"], d["p"], ca.MX.sym("u", 0)],
                    [d["ode"], d["alg"], none, none], ["t", "x", "z", "p", "u"],
                    ["ode", "alg", "quad", "zero"]).save(os.path.join(folder, "dae.casadi"))
        with open(os.path.join(folder, "run.json"), "w") as f:
            json.dump({"t0": bat.t0, "tout": list(bat.tout), "x0": list(bat.x0),
                       "z0": list(bat.z0), "p": bat.inputs + [0.0],
                       "opts": options(1e-6, extra)}, f)
        cmd = ["perf", "record", "-q", "-F", "4000", "-o", data, "--", sys.executable,
               os.path.abspath(__file__), "--solve-saved", folder]
        env = dict(os.environ, CASADIPATH=PLUGINS)
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                              "--sort", "dso,symbol", "--percent-limit", "0"],
                             check=True, capture_output=True, text=True).stdout
    groups = {"model (right-hand side and Jacobian)": 0.0, "factorisations": 0.0,
              "solves": 0.0, "LU block updates (factorisations and solves)": 0.0,
              "stage work": 0.0, "host": 0.0, "other": 0.0}
    total = 0.0
    for line in rep.splitlines():
        parts = line.split()
        if len(parts) < 4 or not parts[0].endswith("%"):
            continue
        share = float(parts[0][:-1])
        dso, sym = parts[1], " ".join(parts[3:])
        total += share
        if "lu_sparse_block" in sym:
            groups["LU block updates (factorisations and solves)"] += share
        elif "factorize" in sym or re.search(r"casadi_qr\b", sym) or "rosenbrock_assemble" in sym:
            groups["factorisations"] += share
        elif "solve" in sym or "qr_mv" in sym or "qr_trs" in sym:
            groups["solves"] += share
        elif "casadi_rosenbrock" in sym or "casadi_ivp" in sym or "casadi_mv" in sym:
            groups["stage work"] += share
        elif "integrator_rosenbrock" in dso or "runtime_integrator" in dso:
            groups["host"] += share
        elif "libcasadi" in dso or "libm" in dso:
            groups["model (right-hand side and Jacobian)"] += share
        else:
            groups["other"] += share
    say("where the time of rosenbrock goes: %s, tol 1e-6, 5 s of repeated solves (perf samples; "
        "'other': Python, the operating system, the start-up)" % bat.name)
    for k, v in groups.items():
        say("  %-46s %5.1f%%" % (k, 100 * v / total if total else 0))


# Parts of a gradient, by the host's functions on a sample's call stack (see part_of)
GRADIENT_PARTS = ["forward sweep, the nominal call", "forward sweep of the adjoint (taped)",
                  "reverse: vector-Jacobian products (stages, outputs)",
                  "reverse: Jacobian adjoint term (second derivatives)", "reverse: Jacobians",
                  "reverse: right-hand sides at outputs", "reverse: LU factorisations, solves",
                  "reverse: stage work, host", "objective (voltage expression)", "other"]


def part_of(stack):
    """The part of a gradient that one perf sample (its call stack, leaf first) falls in. The
    nominal integrator is called by the objective's MX function, the adjoint integrator by the
    MX function of the adjoint, itself called by the objective's."""
    text = " | ".join(stack)
    if "forward_sweep" in text:
        top = [i for i, f in enumerate(stack) if f.endswith("RuntimeIntegrator::eval")]
        callers = sum("MXFunction::eval" in f for f in stack[top[0]:]) if top else 0
        return GRADIENT_PARTS[1 if callers >= 2 else 0]
    if "sweep_back" in text:
        for key, k in [("serve_vjp", 2), ("serve_jac_vjp", 3), ("serve_jac", 4), ("serve_rhs", 5),
                       ("casadi_lu", 6)]:
            if key in text:
                return GRADIENT_PARTS[k]
        return GRADIENT_PARTS[7]
    return GRADIENT_PARTS[8 if "Map::eval" in text else 9]


def profile_gradient(bat, extra):
    """perf samples with call stacks of repeated gradients of the least-squares fit at tol 1e-6,
    grouped by part, in solves (the nominal call's share is one solve)."""
    F = bat.integrator("rosenbrock", options(1e-6, extra))
    data = bat.volts(bat.call(F, FIT_INPUTS), FIT_INPUTS)
    J = objectives(bat, F, data)[1]
    scale = np.array(bat.inputs)
    J(scale)
    with tempfile.TemporaryDirectory() as folder:
        data_file = os.path.join(folder, "perf.data")
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "500", "--call-graph", "dwarf,16384",
                                "-p", str(os.getpid()), "-o", data_file],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # perf attaches
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < 5:
            J(scale)
        rec.send_signal(signal.SIGINT)
        rec.wait()
        script = subprocess.run(["perf", "script", "-i", data_file, "-F", "ip,sym"],
                                check=True, capture_output=True, text=True).stdout
    counts = dict.fromkeys(GRADIENT_PARTS, 0)
    for sample in script.split("\n\n"):
        stack = [line.split(None, 1)[-1] for line in sample.strip().splitlines() if line.strip()]
        if stack:
            counts[part_of(stack)] += 1
    total = sum(counts.values())
    solve = counts[GRADIENT_PARTS[0]]
    say("where the time of a gradient of the fit goes: %s, tol 1e-6, 5 s of repeated gradients "
        "(perf samples; share and solves)" % bat.name)
    for k, v in counts.items():
        say("  %-54s %5.1f%% %6.2f" % (k, 100 * v / total if total else 0,
                                        v / solve if solve else float("nan")))


def solve_saved(folder):
    """Repeated solves of a saved model for the profile."""
    with open(os.path.join(folder, "run.json")) as f:
        run = json.load(f)
    dae = ca.Function.load(os.path.join(folder, "dae.casadi"))
    F = ca.integrator("F", "rosenbrock", dae, run["t0"], run["tout"], run["opts"])
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < 5:
        F(x0=run["x0"], z0=run["z0"], p=run["p"])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--solve-saved":
        return solve_saved(sys.argv[2])
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--models", default="SPM,SPMe,DFN")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rosenbrock-opts", default="{}", type=json.loads)
    ap.add_argument("--profile", action="store_true")
    ap.add_argument("--profile-only", action="store_true")
    ap.add_argument("--gradients-only", action="store_true")
    ap.add_argument("--profile-gradient", action="store_true")
    ap.add_argument("--objective-sx", action="store_true")
    ap.add_argument("--plot", metavar="DIR")
    args = ap.parse_args()
    silence_library_output()
    ours = args.rosenbrock_opts
    if args.profile_only:
        return profile(Battery("DFN"), ours)
    if args.profile_gradient:
        for name in args.models.split(","):
            profile_gradient(Battery(name), ours)
        return
    if args.gradients_only:
        grads = []
        for name in args.models.split(","):
            bat = Battery(name)
            methods = [("rosenbrock", "rosenbrock", ours)] + [(p, p, {}) for p in bat.peers()]
            grads.append((name, gradients(bat, methods, ours)))
        return say_gradients(grads, bat.input_names)
    tols = [1e-4, 1e-6, 1e-8] if args.quick else TOLS
    ladder = 10.0 ** -np.arange(3.0, 10.01, 1.0 if args.quick else 0.5)
    say("PyBaMM %s, CasADi %s, plug-ins from %s; rosenbrock options: %s" % (
        pybamm.__version__, ca.__version__, PLUGINS, json.dumps(ours)))
    say()
    settings = [("", {}), (" expand", {"expand": True})]
    rows, matched, grads, dfn = [], [], [], None
    say("%-5s %-18s %6s %9s %9s %6s %6s %5s %5s %6s %9s   %s" % (
        "model", "integrator", "tol", "wall [ms]", "cpu [ms]", "steps", "rhs", "jac", "fact",
        "solves", "V error", "rosenbrock: wall in rhs / jac / rest"))
    for name in args.models.split(","):
        bat = Battery(name)
        if bat.nz:
            dfn = bat
        ref = bat.integrator(bat.method, options(REF_TOL, {"max_num_steps": 100000}), "ref")
        v_ref = bat.volts(bat.call(ref))
        say("%s (%s): reference %s at %g; PyBaMM's own solve (tol 1e-6) differs by %.1e V" % (
            name, bat.shape, bat.method, REF_TOL, np.max(np.abs(bat.pybamm_voltage - v_ref))))
        for suffix, setting in settings:
            runs = {}
            methods = [("rosenbrock", dict(setting, **ours))] + [
                (peer, setting) for peer in bat.peers()]
            for tol in tols:
                for plugin, extra in methods:
                    label = plugin + suffix
                    try:
                        wall, cpu, st, err = run(bat, plugin, options(tol, extra), v_ref)
                    except RuntimeError as e:
                        say("%-5s %-18s %6.0e failed: %s" % (name, label, tol, reason(e)))
                        continue
                    extra_col = shares(bat, options(tol, extra)) if plugin == "rosenbrock" else ""
                    say("%-5s %-18s %6.0e %9.2f %9.2f %6d %6d %5d %5d %6d %9.1e   %s" % (
                        (name, label, tol, wall * 1e3, cpu * 1e3) + counts(plugin, st)
                        + (err, extra_col)))
                    if plugin != "rosenbrock":
                        runs[(label, tol)] = (cpu, err)
                        rows.append({"problem": name + suffix, "method": plugin, "reltol": tol,
                                     "error": err, "time": cpu})
            points = []
            for tol in ladder:
                try:
                    _, cpu, _, err = run(bat, "rosenbrock", options(tol, methods[0][1]), v_ref, 0.5)
                except RuntimeError:
                    continue
                points.append((cpu, err, tol))
                rows.append({"problem": name + suffix, "method": "rosenbrock", "reltol": tol,
                             "error": err, "time": cpu})
            for (label, tol), (p_cpu, p_err) in sorted(runs.items(), key=lambda r: -r[0][1]):
                ok = [r for r in points if r[1] <= p_err]
                r_cpu, r_err, r_tol = min(ok) if ok else (float("nan"),) * 3
                matched.append((name, label, tol, p_cpu, p_err, r_tol, r_cpu, r_err))
        grad_methods = [("rosenbrock", "rosenbrock", ours)] + [(p, p, {}) for p in bat.peers()]
        grads.append((name, gradients(bat, grad_methods, ours)))
        say()

    say("at equal or better voltage accuracy: each peer run against the fastest rosenbrock run "
        "(same expand setting) with an error no larger; speed-up in process time")
    say("%-5s %-14s %6s %9s %9s | %8s %9s %9s | %8s" % (
        "model", "peer", "tol", "cpu [ms]", "V error", "tol", "cpu [ms]", "V error", "speed-up"))
    for name, label, tol, p_cpu, p_err, r_tol, r_cpu, r_err in matched:
        say("%-5s %-14s %6.0e %9.2f %9.1e | %8.1e %9.2f %9.1e | %8.2f" % (
            name, label, tol, p_cpu * 1e3, p_err, r_tol, r_cpu * 1e3, r_err, p_cpu / r_cpu))
    say()

    say_gradients(grads, bat.input_names)
    if args.profile and dfn:
        profile(dfn, ours)
    if args.plot:
        sys.path.insert(0, HERE)
        from plotting import machine_note, work_precision
        os.makedirs(args.plot, exist_ok=True)
        work_precision(rows, os.path.join(args.plot, "rosenbrock_battery_work_precision.png"),
                       "PyBaMM models (Chen2020): process time against voltage error [V]",
                       machine_note(),
                       error_label="error reached: the largest voltage error over the outputs [V],\n"
                                   "against the reference run")
        say("plots in %s" % args.plot)


def say_gradients(grads, input_names):
    """The table of item 3."""
    say("gradients by adjoint at tol 1e-6 with respect to (%s), scaled by the values: the final "
        "voltage V(T) and the least-squares fit of the trace; error against central differences "
        "of rosenbrock at tol 1e-10; time in solves of the same integrator, and of that the "
        "objective's own evaluation and gradient (the voltage expression at the outputs, with "
        "the states given)" % ", ".join(input_names))
    say("%-5s %-5s %-12s %26s %10s %8s %10s" % ("model", "J", "integrator", "p dJ/dp",
                                                "rel. error", "solves", "objective"))
    for name, (refs, grad_rows) in grads:
        for what, ref in zip(["V(T)", "fit"], refs):
            say("%-5s %-5s %-12s %26s" % (name, what, "reference",
                                          " ".join("%12.5e" % v for v in ref)))
        for what, label, g, err, cost, own in grad_rows:
            if g is None:
                say("%-5s %-5s %-12s failed: %s" % (name, what, label, err))
                continue
            say("%-5s %-5s %-12s %26s %10.1e %8.2f %10.2f" % (
                name, what, label, " ".join("%12.5e" % v for v in g), err, cost, own))
    say()


if __name__ == "__main__":
    sys.exit(main())
