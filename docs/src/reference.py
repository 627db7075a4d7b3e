"""What the plug-in pages say beyond what the plug-ins register and report by themselves.

docs/src/generate.py takes from the plug-ins: the options (their tables), their defaults (the
bracket that ends each description), their allowed ranges (by creating integrators with values
at the edges) and the statistics an evaluation reports. From here it takes the meaning of each
statistic and model function, and the errors a user may meet: each entry has a trigger that
produces the error with the plug-ins of this build, whose text the page shows as it comes, and
what to do about it. A trigger that stops failing stops the generator, so the page never shows
an error that no longer exists.
"""
import os

# Meaning of each statistic of an evaluation (Function.stats() after a call)
STATISTICS = {
    "n_steps": "Accepted steps of the forward integration, over all output intervals; "
               "max_num_steps limits them per output interval.",
    "n_acc": "Accepted steps of the evaluation.",
    "n_rej": "Steps rejected by the error test (adaptive steps), then retried smaller.",
    "n_fail": "Model evaluations that failed or returned NaN or Inf, after which the step was "
              "retried smaller.",
    "n_rhs": "Right-hand-side evaluations requested by the method's stages.",
    "n_rhs_host": "Right-hand-side evaluations made for the step-size control itself (the "
                  "estimate of the initial step).",
    "n_jac": "Jacobian evaluations: one per accepted step of \"rosenbrock\" (the retry of a "
             "rejected or failed attempt keeps the attempt's Jacobian), plus those of the "
             "consistent initialisation of a DAE; none for \"erk\".",
    "n_adj": "Vector-Jacobian products requested by the reverse sweep of adjoint "
              "sensitivities, zero seeds included (those are not evaluated).",
    "n_rhs_nominal": "Right-hand-side evaluations of the nominal solution inside a derivative "
                     "integrator, whose steps the sensitivities follow.",
    "linear_solver": "The factorisation \"rosenbrock\" uses for the iteration matrix: \"sparse "
                     "lu\", \"dense lu\" or \"qr\" (option linear_solver; \"auto\" picks one "
                     "at set-up).",
    "linear_solver_alg": "The factorisation of the algebraic block used by the consistent "
                         "initialisation of a DAE, chosen like linear_solver.",
    "n_fact": "Factorisations of the iteration matrix: one per step attempt, the retry of a "
              "rejected attempt with the Jacobian it already has included.",
    "n_fact_alg": "Factorisations of the algebraic block by the consistent initialisation.",
    "n_fact_fallback": "Factorisations in which an LU pivot failed the pivot test, so that "
                       "the matrix was factorised by QR instead. Many of them mean that "
                       "linear_solver \"qr\" is the better choice for the problem.",
    "n_out_corrected": "Outputs inside a step of the forward run that got the correction "
                       "of output_correction (one right-hand side and one solve each).",
    "n_out_dense": "Outputs inside a step of the forward run that kept the dense output "
                   "because its error estimate was within output_correction_tol.",
    "n_solve": "Stage solves with the iteration matrix's factors, in the forward steps and "
               "in the reverse sweep (one per stage, however many directions it carries).",
    "tape_bytes": "Bytes of the tape of steps that the last evaluation recorded for its "
                  "reverse sweep.",
    "tape_capacity_bytes": "Bytes of the tape's capacity: max_tape_steps (or the exact count "
                           "of fixed steps) times the size of one step, what a growing "
                           "tape took, or, with max_tape_memory > 0, the steps the budget "
                           "leaves the tape (allocated, and taking memory as far as taped "
                           "on).",
    "checkpoints": "With max_tape_memory > 0: the most checkpoints of the forward state held at "
                   "once (1 when the whole tape fits the budget).",
    "steps_recomputed": "With max_tape_memory > 0: steps that the reverse sweep recomputed from "
                        "checkpoints because the tape did not hold them (0 when the whole tape "
                        "fits the budget).",
    "tape_peak_bytes": "With max_tape_memory > 0: the peak bytes of the tape, the checkpoints "
                       "and the state set aside while a stretch of steps is recomputed.",
    "checkpoint_bytes": "With max_tape_memory > 0: the bytes of one checkpoint (the records "
                        "and the state vector, and the stages where a step reuses one).",
}

# Model functions: each one's calls and times appear as n_call_NAME, t_wall_NAME, t_proc_NAME
# (times in seconds, recorded with the option record_time)
FUNCTIONS = {
    "ivp_rhs": "right-hand side [ode; alg; quad] at the stages, evaluated by the plug-in; in "
               "an integrator with adjoint directions (its taped sweep), built from the "
               "model's expansion to SX where the Jacobian blocks are",
    "ivp_jac": "Jacobian blocks of the right-hand side, once per accepted step; for an MX "
               "model, built from its expansion to SX where it has one whose Jacobian is quick "
               "to build (not for dense models of some hundred states)",
    "fwd1_ivp_rhs": "directional derivative of ivp_rhs: the right-hand side of the forward "
                    "sensitivities",
    "fwd1_ivp_jac": "directional derivative of the Jacobian blocks, for forward sensitivities",
    "ivp_vjp": "vector-Jacobian products of the right-hand side, in the reverse sweep; SX "
               "where the Jacobian blocks come from the model's expansion",
    "ivp_jac_vjp": "vector-Jacobian products of the Jacobian blocks, in the reverse sweep; SX "
                   "where the Jacobian blocks come from the model's expansion",
    "ivp_zero": "zero-crossing functions (the DAE output zero), to locate events",
    "fwd1_ivp_zero": "derivative of the zero-crossing functions along the solution, at an event",
    "ivp_event_adj": "adjoint of an event (its time and transition), in the reverse sweep",
    "dae": "the DAE as given, created by CasADi's integrator base",
    "daeF": "ode and alg, created by CasADi's integrator base",
    "quadF": "quad, created by CasADi's integrator base",
    "fwd1_dae": "forward derivative of dae, created by CasADi's integrator base",
    "fwd1_daeF": "forward derivative of daeF, created by CasADi's integrator base",
    "fwd1_quadF": "forward derivative of quadF, created by CasADi's integrator base",
    "rdae": "the backward (adjoint) problem, created by CasADi's integrator base",
    "daeB": "the backward problem's differential and algebraic part, created by CasADi's "
            "integrator base",
    "quadB": "the backward problem's quadratures, created by CasADi's integrator base",
    "transition": "the transition function (option transition), at each event",
}

# Notes on options of CasADi's tables. "unused": the plug-ins never read it; the generator
# checks that no source of the host or the plug-ins names the member it would be read into.
CASADI_OPTION_NOTES = {
    "event_tol": ("unused", "Not used: events are located on the dense output of the step in "
                            "which a zero-crossing function changes sign."),
    "max_event_iter": ("unused", "Not used, as event_tol."),
    "max_events": ("note", "Checked by the plug-in: at least 0; more events than this in one "
                           "evaluation stop it with an error."),
    "transition": ("note", "Inputs (index, t, x, z, p, u), outputs (post_x, post_z): the state "
                           "after the event of zero-crossing function index. With algebraic "
                           "states, post_z is a starting point: the run after the event, and "
                           "the sensitivities through it, start from the algebraic states that "
                           "Newton's method finds from it at (t, post_x)."),
    "record_time": ("note", "Records the wall and process time of each model function in the "
                            "statistics (t_wall_NAME, t_proc_NAME)."),
}

# Allowed values that creating integrators at the edges cannot find
RANGE_NOTES = {
    "control_group_size": "entries > 0 adding up to the number of output times",
}


class Error:
    """An error a user may meet. trigger(ca, plugin) must raise it."""

    def __init__(self, title, stage, trigger, remedy, plugins=("erk", "rosenbrock"), lines=None):
        self.title = title
        self.stage = stage
        self.trigger = trigger
        self.remedy = remedy
        self.plugins = plugins
        self.lines = lines  # show only the first lines of a long text


STAGES = [
    ("install", "When CasADi looks for the plug-in"),
    ("create", "When the integrator is created"),
    ("evaluate", "When the integrator is evaluated"),
    ("codegen", "When C code is generated"),
]


def _ode(ca):
    x = ca.SX.sym("x")
    return x, {"x": x, "ode": -x}


def _create(opts, t0=0, tout=(0.5, 1.0), dae=None):
    def trigger(ca, plugin):
        ca.integrator("F", plugin, dae(ca) if dae else _ode(ca)[1], t0, list(tout), opts)
    return trigger


def _evaluate(opts, dae, args, tout=(0.5, 1.0)):
    def trigger(ca, plugin):
        F = ca.integrator("F", plugin, dae(ca), 0, list(tout), opts)
        F(**args)
    return trigger


def _not_found(ca, plugin):
    # CasADi alone, without this package's start-up hook: python -S skips the .pth files
    import subprocess
    import sys
    site = os.path.dirname(os.path.dirname(os.path.abspath(ca.__file__)))
    code = ("import sys; sys.path.append(%r); import casadi as ca; x = ca.SX.sym('x')\n"
            "try:\n    ca.integrator('F', %r, {'x': x, 'ode': -x}, 0, 1)\n"
            "except RuntimeError as e:\n    print(e)\n" % (site, plugin))
    r = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True,
                       env={"PATH": os.environ.get("PATH", "")}, timeout=120)
    if r.stdout.strip():
        raise RuntimeError(r.stdout.strip())


def _version_mismatch(ca, plugin):
    # The package's own check, as its start-up hook runs it, against a CasADi of another version
    import importlib.util
    import sys
    import types
    here = os.path.dirname(os.path.abspath(__file__))
    pkg = os.path.join(here, "..", "..", "casadi", "python", "vantrel_integrators")
    info = types.ModuleType("vantrel_integrators._build_info")
    info.VERSION, info.CASADI_VERSION = "0", ca.__version__
    saved = {k: sys.modules.get(k) for k in ("vantrel_integrators", info.__name__)}
    sys.modules[info.__name__] = info
    try:
        spec = importlib.util.spec_from_file_location(
            "vantrel_integrators", os.path.join(pkg, "__init__.py"),
            submodule_search_locations=[pkg])
        vi = importlib.util.module_from_spec(spec)
        sys.modules["vantrel_integrators"] = vi
        spec.loader.exec_module(vi)
        vi.check_casadi(types.SimpleNamespace(__version__="3.6.0"))
    finally:
        for k, v in saved.items():
            if v is None:
                sys.modules.pop(k, None)
            else:
                sys.modules[k] = v


def _ball(ca):
    x, e = ca.SX.sym("x", 2), 0.8
    i, t, z, p, u = (ca.SX.sym("index"), ca.SX.sym("t"), ca.SX.sym("z", 0), ca.SX.sym("p", 0),
                     ca.SX.sym("u", 0))
    tr = ca.Function("tr", [i, t, x, z, p, u], [ca.vertcat(x[0], -e * x[1]), z],
                     ["index", "t", "x", "z", "p", "u"], ["post_x", "post_z"])
    return {"x": x, "ode": ca.vertcat(x[1], -9.81), "zero": x[0]}, tr


def _too_many_events(ca, plugin):
    dae, tr = _ball(ca)
    F = ca.integrator("F", plugin, dae, 0, [3.0], {"transition": tr, "max_events": 1})
    F(x0=[1, 0])


def _bad_transition(ca, plugin):
    x = ca.SX.sym("x", 2)
    tr = ca.Function("tr", [ca.SX.sym("t"), x], [x], ["t", "x"], ["post_x"])
    ca.integrator("F", plugin, {"x": x, "ode": ca.vertcat(x[1], -9.81), "zero": x[0]}, 0, [3.0],
                  {"transition": tr})


def _tape_full(ca, plugin):
    x, p = ca.SX.sym("x"), ca.SX.sym("p")
    F = ca.integrator("F", plugin, {"x": x, "p": p, "ode": -p * x}, 0, [1.0],
                      {"max_tape_steps": 2})
    X, P = ca.MX.sym("x"), ca.MX.sym("p")
    ca.Function("G", [X, P], [ca.gradient(F(x0=X, p=P)["xf"], P)])(1, 1)


def _tape_too_large(ca, plugin):
    x, p = ca.SX.sym("x"), ca.SX.sym("p")
    F = ca.integrator("F", plugin, {"x": x, "p": p, "ode": -p * x}, 0, [1.0],
                      {"max_tape_steps": 10 ** 18})
    F.reverse(1)


def _codegen_adjoint(ca, plugin):
    x, p = ca.SX.sym("x"), ca.SX.sym("p")
    F = ca.integrator("F", plugin, {"x": x, "p": p, "ode": -p * x}, 0, [1.0])
    ca.CodeGenerator("f").add(F.reverse(1))


def _codegen_adjoint_over_budget(ca, plugin):
    x, p = ca.SX.sym("x"), ca.SX.sym("p")
    F = ca.integrator("F", plugin, {"x": x, "p": p, "ode": -p * x}, 0, [1.0],
                      {"step_size": 0.01, "max_tape_memory": 1000})
    ca.CodeGenerator("f").add(F.reverse(1))


def _algebraic(ca, alg, z0, opts=None):
    x, z, p = ca.SX.sym("x"), ca.SX.sym("z"), ca.SX.sym("p")
    F = ca.integrator("F", "rosenbrock", {"x": x, "z": z, "p": p, "ode": -x + z,
                                          "alg": alg(x, z, p)}, 0, [1.0], opts or {})
    F(x0=1, z0=z0, p=0)


def _group_controls(ca, plugin):
    x, u = ca.SX.sym("x"), ca.SX.sym("u")
    F = ca.integrator("F", plugin, {"x": x, "u": u, "ode": u - x}, 0, [0.5, 1.0],
                      {"control_group_size": [2]})
    F(x0=0, u=ca.DM([[1.0, 2.0]]))


def _third_order(ca, plugin):
    # The Hessian by forward over adjoint (two inputs), then its Jacobian
    x, p, a = ca.SX.sym("x"), ca.SX.sym("p"), ca.MX.sym("a", 2)
    F = ca.integrator("F", plugin, {"x": x, "p": p, "ode": -p * x}, 0, [1.0])
    ca.jacobian(ca.hessian(F(x0=a[0], p=a[1])["xf"], a)[0], a)


def _min_step(ca, plugin):
    # A jump of the right-hand side at t = 0.5 that no step can resolve to the tolerance
    x, t = ca.SX.sym("x"), ca.SX.sym("t")
    dae = {"t": t, "x": x, "ode": ca.if_else(t < 0.5, 0, 1e8)}
    F = ca.integrator("F", plugin, dae, 0, [1.0], {"min_step_size": 1e-4, "reltol": 1e-10,
                                                   "abstol": 1e-10})
    F(x0=1)


ERRORS = [
    Error("The plug-in is not found", "install", _not_found,
          "Install the package next to CasADi 3.7.2 (`pip install vantrel-integrators`), or, "
          "from a build of the source tree, give CasADi the folder of the plug-ins "
          "(`CASADIPATH` or `casadi.GlobalOptions.setCasadiPath`). `python -m "
          "vantrel_integrators` tells where the package's plug-ins are and whether CasADi finds "
          "them.", lines=1),
    Error("Another CasADi version is installed (a warning when casadi is imported)", "install",
          _version_mismatch,
          "Install the CasADi version the plug-ins were built for (`pip install casadi==3.7.2`) "
          "or rebuild the package against the installed CasADi. Until then CasADi keeps its own "
          "integrators and this one is not found."),
    Error("An option outside its allowed values", "create", None,
          "Give the option a value from the \"Allowed\" column of the options table."),
    Error("min_step_size above max_step_size", "create",
          _create({"min_step_size": 0.5, "max_step_size": 0.1}),
          "Lower min_step_size or raise max_step_size."),
    Error("Control groups that do not match the output times", "create",
          _create({"control_group_size": [3]}),
          "Give control_group_size one positive entry per control group, adding up to the "
          "number of output times."),
    Error("Output times out of order", "create", _create({}, tout=(1.0, 0.5)),
          "Give finite output times that do not decrease, from t0 on."),
    Error("Fixed steps: more steps than max_num_steps allows", "create",
          _create({"step_size": 1e-9}, tout=(1.0,)),
          "Raise step_size, or raise max_num_steps if that many steps are meant."),
    Error("Fixed steps too small for the time axis", "create",
          _create({"step_size": 1, "max_num_steps": 100}, t0=1e16, tout=(1e16 + 8,)),
          "Use a larger step_size, or shift the time origin (t0 = 0) so that the times "
          "keep their digits."),
    Error("step_to_outputs with fixed steps", "create",
          _create({"step_size": 0.1, "step_to_outputs": True}),
          "Leave step_to_outputs off with fixed steps (outputs inside a run of equal steps come "
          "from the dense output; with controls, each control group is a run of its own), or "
          "take adaptive steps (step_size 0) to end a step on every output time."),
    Error("step_to_outputs with \"rk4\"", "create",
          _create({"method": "rk4", "step_to_outputs": True}),
          "'rk4' takes fixed steps only: leave step_to_outputs off, or take 'rk45' or 'rk8', "
          "whose adaptive steps end on every output time with step_to_outputs.",
          plugins=("erk",)),
    Error("A transition function of the wrong shape", "create", _bad_transition,
          "Give the transition function the inputs (index, t, x, z, p, u) and the outputs "
          "(post_x, post_z), with the sizes of the DAE's variables."),
    Error("A tape of max_tape_steps that cannot be addressed", "create", _tape_too_large,
          "Lower max_tape_steps (0 lets the tape grow as needed)."),
    Error("Algebraic states given to \"erk\"", "create",
          _create({}, dae=lambda ca: (lambda x, z: {"x": x, "z": z, "ode": -x,
                                                     "alg": z - x})(ca.SX.sym("x"),
                                                                    ca.SX.sym("z"))),
          "Use \"rosenbrock\" for a DAE, or eliminate the algebraic states.", plugins=("erk",)),
    Error("A non-finite input", "evaluate",
          _evaluate({}, lambda ca: _ode(ca)[1], {"x0": float("nan")}),
          "Give finite values to x0, z0, p and u."),
    Error("Controls that differ inside a control group", "evaluate",
          _group_controls,
          "u keeps one column per output time, also with control groups: repeat each group's "
          "control in every column of the group (for control_group_size [2, 2] and controls "
          "a, b, pass [a, a, b, b]). A group takes its control from its first column, and the "
          "sensitivities with respect to u are those of that column."),
    Error("The step budget is exhausted", "evaluate",
          _evaluate({"max_num_steps": 2}, lambda ca: _ode(ca)[1], {"x0": 1}),
          "Raise max_num_steps. If the steps are tiny, a tolerance may be tighter than the "
          "model can meet, or the problem may be stiff (for \"erk\": use \"rosenbrock\")."),
    Error("The step size fell below min_step_size", "evaluate", _min_step,
          "The error test cannot be met: look for a discontinuity or a singularity of the model "
          "at that time (split the integration there, or smooth the model), lower "
          "min_step_size, or loosen reltol and abstol. For \"erk\", a stiff model needs "
          "\"rosenbrock\"."),
    Error("The model returned NaN or Inf", "evaluate",
          _evaluate({}, lambda ca: (lambda x: {"x": x, "ode": ca.log(x - 2)})(ca.SX.sym("x")),
                    {"x0": 1}),
          "The right-hand side is not defined at that state and time: check the model's domain "
          "(logarithms, roots, divisions) and the inputs. With adaptive steps the plug-in first "
          "retries smaller steps; with fixed steps, or in a derivative integrator, it cannot."),
    Error("Zero-crossing events: more than max_events", "evaluate", _too_many_events,
          "Raise max_events, or look for a model that chatters (crosses back and forth) at "
          "that time."),
    Error("The tape for adjoint sensitivities is full", "evaluate", _tape_full,
          "Raise max_tape_steps, or set it to 0 so that the tape grows as needed (code "
          "generation needs a fixed size)."),
    Error("Algebraic states: Newton's method does not converge", "evaluate",
          # z = 2, from far away, in fewer iterations than Newton's method needs
          lambda ca, plugin: _algebraic(ca, lambda x, z, p: z ** 3 - 8, 100,
                                        {"init_max_iter": 3}),
          "Give z0 closer to a solution of alg = 0, raise init_max_iter or init_tol, or check "
          "that the algebraic equations have a solution at the initial time.",
          plugins=("rosenbrock",)),
    Error("Algebraic states: d(alg)/dz is singular", "evaluate",
          lambda ca, plugin: _algebraic(ca, lambda x, z, p: p * z - x, 0),
          "The DAE is not of index 1 at that point: alg must determine z. Check the equations "
          "and the parameters.", plugins=("rosenbrock",)),
    Error("A third-order derivative", "create", _third_order,
          "Derivatives up to order two are available (every composition of forward and "
          "adjoint), and forward derivatives of forward derivatives of any order. A derivative "
          "of an integrator with forward directions over adjoint ones, as a Hessian of several "
          "inputs has, is not: differentiate the Hessian by finite differences, or build the "
          "third derivative by forward mode only (jtimes of jtimes of jtimes)."),
    Error("Adjoint sensitivities without a known tape length", "codegen", _codegen_adjoint,
          "Set codegen_memory > 0 on the integrator whose adjoint is generated: its work "
          "vector then holds a tape of some steps and checkpoints for any number of steps, "
          "which the reverse sweep recomputes from (the larger the budget, the fewer steps "
          "recomputed). Or set max_tape_steps > 0, a tape of that many steps and no more, or "
          "use fixed steps (step_size > 0). Generated code allocates no memory."),
    Error("Adjoint sensitivities of fixed steps whose tape exceeds max_tape_memory", "codegen",
          _codegen_adjoint_over_budget,
          "Set codegen_memory > 0 for a tape of some steps and checkpoints in the work vector, "
          "or raise max_tape_memory above the tape of the fixed steps, or set it to 0, for the "
          "whole tape in the work vector."),
]
