"""Generated C code of "erk" and "rosenbrock" integrators: compiled with gcc as C89 and C99,
loaded back through casadi.external and compared with the in-process integrator. Every
generated function is also generated with a 32-bit casadi_int and run through CasADi's
command-line main: its results must be the same."""
import os
import re
import shutil
import subprocess

import casadi as ca
import numpy as np
import pytest

from derivative_checks import group_constant

pytestmark = pytest.mark.skipif(shutil.which("gcc") is None, reason="gcc not installed")

TOUT = [0.0, 0.3, 0.7, 1.0, 1.45, 2.0]


def ode_pu():
    """Nonlinear ODE with parameters, a time-dependent control term and a quadrature."""
    x, p, u, t = ca.SX.sym("x", 2), ca.SX.sym("p", 2), ca.SX.sym("u"), ca.SX.sym("t")
    ode = ca.vertcat(x[1], -p[0] * ca.sin(x[0]) - p[1] * x[1] + u * ca.cos(t))
    return {"t": t, "x": x, "p": p, "u": u, "ode": ode, "quad": x[0] ** 2 + u * x[1]}


def dae_index1():
    """Semi-explicit index-1 DAE with a parameter, a control and a quadrature."""
    x, z, p, u = ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("p"), ca.SX.sym("u")
    ode = ca.vertcat(-p * x[0] + z * x[1], x[0] - x[1] + u)
    alg = z - 0.5 * x[0] ** 2 - 1 + 0.1 * z ** 3
    return {"x": x, "z": z, "p": p, "u": u, "ode": ode, "alg": alg, "quad": z * x[0]}


# Warnings that CasADi's own generated code gets as well: its 'long long' integer type in C89,
# the parameters of its function signatures that a body does not use, and, with a 32-bit
# casadi_int, a minimum in its sparse QR routine casadi_qr_singular that the compiler cannot
# see is set in the loop's first pass
CASADI_OWN = re.compile(r"ISO C90 does not support .long long."
                        r"|unused parameter .(mem|iw|w|arg|res)."
                        r"|.rd_min. may be used uninitialized")


def compile_c(path, std, out, shared=True):
    kind = ["-fPIC", "-shared"] if shared else []
    r = subprocess.run(["gcc", "-std=" + std, "-pedantic", "-Wall", "-Wextra"] + kind
                       + ["-O1", path, "-o", out, "-lm"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    warnings = [ln for ln in r.stderr.splitlines() if "warning:" in ln]
    ours = [ln for ln in warnings if not CASADI_OWN.search(ln)]
    assert not ours, "\n".join(ours)
    return out


def int32_main(fs, tmp_path, name):
    """The functions fs generated into one file with a 32-bit casadi_int and CasADi's
    command-line main, which prints every digit; compiled as C89 (without long long, nothing
    to excuse in its warnings)."""
    cg = ca.CodeGenerator(name + ".c", {"with_header": False, "main": True, "casadi_int": "int"})
    for f in fs:
        cg.add(f)
    cg.generate(str(tmp_path) + os.sep)
    src = tmp_path / (name + ".c")
    text = src.read_text()
    assert '"%g "' in text
    src.write_text(text.replace('"%g "', '"%.17g "'))
    return compile_c(str(src), "c89", str(tmp_path / name), shared=False)


def run_main(exe, fname, args):
    """A generated command-line main on the nonzeros of args: exit status and outputs."""
    values = [np.array(a.nonzeros(), float) for a in args]
    values = np.concatenate(values) if values else []
    r = subprocess.run([exe, fname], input=" ".join("%.17g" % v for v in values),
                       capture_output=True, text=True, timeout=300)
    return r.returncode, r.stdout


class Generated:
    """A generated function: its C99 build loaded back, checked at every call against the
    same code with a 32-bit casadi_int, which must fail where it fails and give the same
    numbers otherwise."""

    def __init__(self, f, lib, exe):
        self.f, self.ext, self.exe = f, ca.external(f.name(), lib), exe

    def call(self, args):
        # The main reads the nonzeros of each input's own pattern
        args = [a if a.sparsity() == self.f.sparsity_in(i) else ca.project(a, self.f.sparsity_in(i))
                for i, a in enumerate(ca.DM(a) for a in args)]
        status, out = run_main(self.exe, self.f.name(), args)
        try:
            res = self.ext.call(args)
        except RuntimeError:
            assert status != 0, "32-bit casadi_int: the call did not fail"
            raise
        assert status == 0, "32-bit casadi_int: the call failed (%d)" % status
        ref = [np.array(v.nonzeros(), float) for v in res]
        np.testing.assert_array_equal(np.array(out.split(), float),
                                      np.concatenate(ref) if ref else [],
                                      err_msg="32-bit casadi_int")
        return res

    def __call__(self, **kwargs):
        args = [ca.DM(kwargs[self.f.name_in(i)]) if self.f.name_in(i) in kwargs
                else ca.DM.zeros(self.f.sparsity_in(i)) for i in range(self.f.n_in())]
        return dict(zip(self.f.name_out(), self.call(args)))


def generated(f, tmp_path, name=None):
    """f generated into one file, compiled as C89 and C99, the C99 build loaded back; and
    generated with a 32-bit casadi_int (see Generated)."""
    name = name or f.name()
    cg = ca.CodeGenerator(name + ".c", {"with_header": False})
    cg.add(f)
    src = str(tmp_path / (name + ".c"))
    cg.generate(str(tmp_path) + os.sep)
    compile_c(src, "c89", str(tmp_path / (name + "_c89.so")))
    lib = compile_c(src, "c99", str(tmp_path / (name + "_c99.so")))
    return Generated(f, lib, int32_main([f], tmp_path, name + "_int32")), open(src).read()


def random_inputs(f, seed, opts={}):
    """Random inputs; the controls (a dense row on the output grid that is not a seed) constant
    over the control groups of the integrator's options opts."""
    rng = np.random.default_rng(seed)
    args = [ca.DM(f.sparsity_in(i), 0.2 + 0.3 * rng.random(f.nnz_in(i)))
            for i in range(f.n_in())]
    for i, a in enumerate(args):
        if (a.shape == (1, len(TOUT)) and a.is_dense()
                and not f.name_in(i).startswith(("fwd", "adj"))):
            args[i] = ca.DM(group_constant(a, opts))
    return args


def assert_same(f, g, args, tol=1e-13):
    a, b = f.call(args), g.call(args)
    for i, (u, v) in enumerate(zip(a, b)):
        u, v = np.array(u), np.array(v)
        scale = max(1.0, float(np.max(np.abs(u)))) if u.size else 1.0
        np.testing.assert_allclose(v, u, rtol=0, atol=tol * scale,
                                   err_msg="output %s of %s" % (f.name_out(i), f.name()))


def integrator(plugin, dae, opts):
    return ca.integrator("F", plugin, dae, 0, TOUT, opts)


CASES = {
    "rk45": ("erk", ode_pu, {"reltol": 1e-8, "abstol": 1e-10}),
    "rk45_fixed": ("erk", ode_pu, {"step_size": 0.1}),
    "rk4_groups": ("erk", ode_pu, {"method": "rk4", "step_size": 0.07,
                                   "control_group_size": [2, 1, 3]}),
    "rk8": ("erk", ode_pu, {"method": "rk8", "reltol": 1e-8, "abstol": 1e-10}),
    "rosenbrock_ode": ("rosenbrock", ode_pu, {"reltol": 1e-8, "abstol": 1e-10}),
    "rosenbrock_dae": ("rosenbrock", dae_index1, {"reltol": 1e-8, "abstol": 1e-10}),
    "rosenbrock_dae_fixed": ("rosenbrock", dae_index1, {"step_size": 0.1}),
    # Steps that end on the output times
    "rosenbrock_dae_outputs": ("rosenbrock", dae_index1, {"reltol": 1e-8, "abstol": 1e-10,
                                                          "step_to_outputs": True}),
    # The other methods: their stage counts and tables in the generated records
    "rosenbrock_dae_ros5pr": ("rosenbrock", dae_index1, {"reltol": 1e-8, "abstol": 1e-10,
                                                         "method": "ros5pr"}),
    "rosenbrock_dae_ros4pr": ("rosenbrock", dae_index1, {"reltol": 1e-8, "abstol": 1e-10,
                                                         "method": "ros4pr"}),
    "rosenbrock_dae_ros3pw": ("rosenbrock", dae_index1, {"reltol": 1e-5, "abstol": 1e-7,
                                                         "method": "ros3pw"}),
    # Outputs inside the steps of one control group, some corrected and some kept as the dense
    # output by the error estimate
    "rosenbrock_dae_estimate": ("rosenbrock", dae_index1, {"reltol": 1e-8, "abstol": 1e-10,
                                                           "control_group_size": [6],
                                                           "output_correction_tol": 1}),
}


@pytest.mark.parametrize("case,extra", [("rosenbrock_dae_estimate", {}),
                                        ("rosenbrock_ode", {"control_group_size": [6]})])
def test_cases_with_both_kinds_of_outputs(case, extra):
    plugin, dae, opts = CASES[case]
    F = integrator(plugin, dae(), dict(opts, **extra))
    F(x0=[0.3] * F.nnz_in("x0"), p=[0.3] * F.nnz_in("p"), u=0.3)
    assert F.stats()["n_out_corrected"] > 0 and F.stats()["n_out_dense"] > 0


@pytest.mark.parametrize("case", sorted(CASES))
def test_integrator_and_forward_sensitivities(case, tmp_path):
    plugin, dae, opts = CASES[case]
    F = integrator(plugin, dae(), opts)
    for f in [F, F.forward(2)]:
        G, _ = generated(f, tmp_path, "gen_" + f.name())
        for seed in range(2):
            assert_same(f, G, random_inputs(f, seed, opts))


@pytest.mark.parametrize("case,extra", [
    ("rk4_groups", {}),
    ("rk45_fixed", {}),
    ("rk45", {"max_tape_steps": 400}),
    ("rk8", {"max_tape_steps": 400}),
    ("rosenbrock_ode", {"max_tape_steps": 400}),
    ("rosenbrock_ode", {"step_size": 0.1, "control_group_size": [2, 1, 3]}),
    ("rosenbrock_dae", {"max_tape_steps": 400}),
    ("rosenbrock_dae_fixed", {}),
    ("rosenbrock_dae_outputs", {"max_tape_steps": 400, "control_group_size": [2, 1, 3]}),
    ("rosenbrock_dae_ros5pr", {"max_tape_steps": 400}),
    ("rosenbrock_dae_ros4pr", {"max_tape_steps": 400}),
    ("rosenbrock_dae_ros3pw", {"max_tape_steps": 400}),
    ("rosenbrock_dae_estimate", {"max_tape_steps": 400}),
    ("rosenbrock_ode", {"max_tape_steps": 400, "control_group_size": [6]}),
])
def test_adjoint_and_hessian_by_forward_over_adjoint(case, extra, tmp_path):
    plugin, dae, opts = CASES[case]
    F = integrator(plugin, dae(), dict(opts, **extra))
    x0, p = ca.MX.sym("x0", F.nnz_in("x0")), ca.MX.sym("p", F.nnz_in("p"))
    u = ca.MX.sym("u", 1, len(TOUT))
    r = F(x0=x0, p=p, u=u)
    # Seeds on every output kind: differential, algebraic (a DAE) and quadrature
    J = ca.sumsqr(r["xf"]) + ca.sum2(r["qf"]) + ca.sumsqr(r["zf"])
    v = ca.vertcat(x0, p, u.T)
    grad = ca.Function("gradJ", [x0, p, u], [ca.gradient(J, v)])
    hess = ca.Function("hessJ", [x0, p, u], [ca.hessian(J, v)[0]])
    for f in [grad, hess]:
        G, src = generated(f, tmp_path, "gen_" + f.name())
        for seed in range(2):
            assert_same(f, G, random_inputs(f, seed, dict(opts, **extra)))
    # The Hessian goes through an integrator with both forward and adjoint directions
    assert "e.nom = &en;" in src


@pytest.mark.parametrize("case", ["rk45", "rosenbrock_dae", "rosenbrock_dae_fixed"])
def test_forward_over_forward_generates_the_numbers_of_the_plugin(case, tmp_path):
    # The nominal problem of the inner derivative integrator is the outer one's augmented DAE
    plugin, dae, opts = CASES[case]
    F = integrator(plugin, dae(), opts)
    x0, p = ca.MX.sym("x0", F.nnz_in("x0")), ca.MX.sym("p", F.nnz_in("p"))
    u = ca.MX.sym("u", 1, len(TOUT))
    a = ca.vertcat(x0, p)
    y = ca.vertcat(ca.vec(F(x0=x0, p=p, u=u)["xf"]), ca.vec(F(x0=x0, p=p, u=u)["zf"]))
    v, w = ca.DM(np.linspace(-1, 1, a.numel())), ca.DM(np.cos(np.arange(a.numel())))
    f = ca.Function("fwdfwd", [x0, p, u], [ca.jtimes(ca.jtimes(y, a, v), a, w)])
    assert any(g.name().startswith("fsens1_fsens1_") for g in f.find_functions())
    G, _ = generated(f, tmp_path, "gen_fwdfwd")
    for seed in range(2):
        assert_same(f, G, random_inputs(f, seed))


def generated_together(fs, tmp_path, name):
    """Several functions in one file, compiled as C89 and C99; the C99 build loaded back."""
    cg = ca.CodeGenerator(name + ".c", {"with_header": False})
    for f in fs:
        cg.add(f)
    cg.generate(str(tmp_path) + os.sep)
    src = str(tmp_path / (name + ".c"))
    compile_c(src, "c89", str(tmp_path / (name + "_c89.so")))
    lib = compile_c(src, "c99", str(tmp_path / (name + "_c99.so")))
    return [ca.external(f.name(), lib) for f in fs]


@pytest.mark.parametrize("solver", ["qr", "lu", "auto", "lu_fallback"])
def test_each_linear_solver_generates_the_numbers_of_the_plugin(solver, tmp_path):
    # Forward sensitivities and the Hessian by forward over adjoint (with the gradient, which
    # the Hessian's function computes on the way); "lu_fallback" is a DAE whose pivots all fail
    # the sparse LU's test, so every matrix goes to QR
    from test_rosenbrock_linear_solvers import pivot_dae
    opts = {"reltol": 1e-8, "abstol": 1e-10, "max_tape_steps": 400,
            "linear_solver": "lu" if solver == "lu_fallback" else solver}
    dae = pivot_dae() if solver == "lu_fallback" else dae_index1()
    F = integrator("rosenbrock", dae, opts)
    x0 = ca.MX.sym("x0", F.nnz_in("x0"))
    p = ca.MX.sym("p", F.nnz_in("p"))
    u = ca.MX.sym("u", F.size1_in("u"), len(TOUT))
    r = F(x0=x0, z0=ca.DM.ones(F.nnz_in("z0")), p=p, u=u)
    J = ca.sumsqr(r["xf"]) + ca.sum2(r["qf"]) + ca.sumsqr(r["zf"])
    v = ca.vertcat(x0, p, ca.vec(u.T))
    hess = ca.Function("hessJ", [x0, p, u], [ca.hessian(J, v)[0]])
    fs = [F.forward(1), hess]
    gs = generated_together(fs, tmp_path, "solver_" + solver)
    for f, g in zip(fs, gs):
        for seed in range(2):
            assert_same(f, g, random_inputs(f, seed))
    F(x0=np.ones(F.nnz_in("x0")), z0=1)
    st = F.stats()
    assert st["n_fact_fallback"] == (st["n_fact"] + st["n_fact_alg"]
                                     if solver == "lu_fallback" else 0)


@pytest.mark.parametrize("case", ["rk45_fixed", "rosenbrock_dae_fixed"])
def test_adjoint_on_repeated_output_times(case, tmp_path):
    # Intervals of zero length own no step, in generated code as in the host
    plugin, dae, opts = CASES[case]
    F = ca.integrator("F", plugin, dae(), 0, [0.0, 0.0, 0.45, 0.45, 1.0, 1.0], opts)
    R = F.reverse(1)
    G, _ = generated(R, tmp_path, "gen_repeated")
    for seed in range(2):
        assert_same(R, G, random_inputs(R, seed))


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
def test_adjoint_with_fixed_steps_and_only_outputs_at_t0(plugin, tmp_path):
    # No step to tape, and still a tape of known length
    dae = ode_pu() if plugin == "erk" else dae_index1()
    R = ca.integrator("F", plugin, dae, 0, [0.0, 0.0], {"step_size": 0.1}).reverse(1)
    G, _ = generated(R, tmp_path, "gen_t0")
    for seed in range(2):
        assert_same(R, G, random_inputs(R, seed))


def test_rejections_at_the_resolution_of_t_end_the_generated_call(tmp_path):
    # The controller's text is the same: a step of one unit of the last place of t rejected
    # with an error below 19 ends the call as in the host, instead of coming back forever
    t, x = ca.SX.sym("t"), ca.SX.sym("x")
    F = ca.integrator("F", "erk", {"t": t, "x": x, "ode": ca.sin(t) - 0.5 * x}, 1e14, 1e14 + 1,
                      {"max_num_steps": 100})
    G, _ = generated(F, tmp_path)
    with pytest.raises(RuntimeError, match="Evaluation failed"):
        G(x0=1)


def test_adjoint_with_adaptive_steps_needs_a_tape_or_checkpoints(tmp_path):
    for plugin in ["erk", "rosenbrock"]:
        R = integrator(plugin, ode_pu(), {}).reverse(1)
        with pytest.raises(RuntimeError, match="set codegen_memory > 0 .*, max_tape_steps "
                                               "> 0, or use fixed steps"):
            ca.CodeGenerator("adjoint.c").add(R)
        # Fixed steps whose tape exceeds the budget: the budget is named
        R = integrator(plugin, ode_pu(), {"step_size": 0.01, "max_tape_memory": 1}).reverse(1)
        with pytest.raises(RuntimeError, match="larger than max_tape_memory = 1 bytes"):
            ca.CodeGenerator("adjoint.c").add(R)
    with pytest.raises(RuntimeError, match="codegen_memory must be non-negative, got -1"):
        integrator("erk", ode_pu(), {"codegen_memory": -1})


def checkpoint_layout(src):
    """Slots, their length, that of the reverse sweep's slot and the tape's steps of the
    checkpoints in a generated source."""
    found = re.findall(r"casadi_ivp_cp_init\(&cp, (\d+), (\d+), (\d+), (\d+), \d+, w\);",
                       src)
    assert len(found) == 1
    return [int(v) for v in found[0]]


# Checkpoints in the work vector (codegen_memory): one byte buys a tape of one step and
# three slots, recomputing from the nearest checkpoint; 9 kB a tape of some steps
@pytest.mark.parametrize("case,budget,extra,kinds", [
    ("rk45", 1, {}, ["grad", "hess"]),
    ("rk45", 3000, {"control_group_size": [2, 1, 3]}, ["grad"]),
    ("rk45_fixed", 1, {}, ["grad"]),
    ("rosenbrock_ode", 1, {}, ["grad"]),
    ("rosenbrock_dae", 1, {}, ["grad", "hess"]),
    ("rosenbrock_dae", 9000, {}, ["directions"]),
    ("rosenbrock_dae_outputs", 1, {"control_group_size": [2, 1, 3]}, ["grad"]),
])
def test_adjoint_checkpoints_in_the_work_vector(case, budget, extra, kinds, tmp_path):
    # Any number of steps in a fixed work vector: the gradient, the Hessian (forward over
    # adjoint) or three adjoint directions at once equal those of the compiled plug-in with
    # the same budget, and those of the full tape
    plugin, dae, opts = CASES[case]
    opts = dict(opts, **extra)
    F = integrator(plugin, dae(), dict(opts, codegen_memory=budget, max_tape_memory=budget))
    full = integrator(plugin, dae(), dict(opts, max_tape_memory=0))

    def function(F, kind):
        if kind == "directions":
            return F.reverse(3)
        x0, p = ca.MX.sym("x0", F.nnz_in("x0")), ca.MX.sym("p", F.nnz_in("p"))
        u = ca.MX.sym("u", 1, len(TOUT))
        r = F(x0=x0, p=p, u=u)
        J = ca.sumsqr(r["xf"]) + ca.sum2(r["qf"]) + ca.sumsqr(r["zf"])
        v = ca.vertcat(x0, p, u.T)
        return ca.Function(kind + "J", [x0, p, u],
                           [ca.gradient(J, v) if kind == "grad" else ca.hessian(J, v)[0]])

    for kind in kinds:
        f, ref = function(F, kind), function(full, kind)
        G, src = generated(f, tmp_path, "gen_" + f.name())
        for seed in range(2):
            args = random_inputs(f, seed, opts)
            assert_same(f, G, args, tol=0)
            assert_same(ref, G, args)
    # Many more steps than the generated slots and the tape hold together
    F.call(random_inputs(F, 0, opts))
    slots, _, _, tape_steps = checkpoint_layout(src)
    assert F.stats()["n_acc"] > 2 * (slots + tape_steps)


@pytest.mark.parametrize("plugin,model,extra", [
    ("erk", "two_zero", {}),
    ("rosenbrock", "two_zero_dae", {"step_size": 0.01}),
])
def test_adjoint_checkpoints_through_events(plugin, model, extra, tmp_path):
    # The event routine's record and scratch are part of a checkpoint; a run with the
    # sanitizers keeps the slots inside the work vector
    opts = dict(extra, codegen_memory=1, max_tape_memory=1)
    F, given = event_integrator(plugin, model, opts)
    R = F.reverse(1)
    G, src = generated(R, tmp_path, "gen_" + R.name())
    args = inputs_with_seeds(R, given, 5)
    assert_same(R, G, args, tol=0)
    full, _ = event_integrator(plugin, model, dict(extra, max_tape_memory=0))
    assert_same(full.reverse(1), G, args, tol=1e-12)
    assert checkpoint_layout(src)[0] == 3
    status, out = sanitized_run(R, args, tmp_path, "san_cp_" + plugin)
    assert status == 0
    ref = np.concatenate([np.array(v.nonzeros(), float) for v in R.call(args)])
    np.testing.assert_allclose([float(v) for v in out.split()], ref, rtol=1e-5, atol=1e-6)


def test_checkpoints_need_no_budget_where_the_tape_is_known(tmp_path):
    # A tape of known length, and forward over adjoint through events, keep the tape whole
    F = integrator("erk", ode_pu(), {"max_tape_steps": 400, "codegen_memory": 1})
    assert "casadi_ivp_cp_init" not in generated(F.reverse(1), tmp_path, "gen_known")[1]
    F, _ = event_integrator("erk", "ball", {"codegen_memory": 1})
    with pytest.raises(RuntimeError, match="forward over adjoint sensitivities through events "
                                           "needs a tape of known length"):
        ca.CodeGenerator("adjoint.c").add(F.reverse(1).forward(1))


@pytest.mark.parametrize("opts,arg", [
    ({"max_num_steps": 3}, {}),
    ({"max_step_size": 1e-3, "min_step_size": 1e-3, "max_num_steps": 10}, {}),
    ({}, {"p": [np.nan, 1.0]}),
    # Controls that differ inside a control group
    ({"control_group_size": [2, 1, 3]}, {"u": [[0.1, 0.1, 0.2, 0.3, 0.3, 0.4]]}),
])
def test_failures_fail_the_generated_call(opts, arg, tmp_path):
    F = integrator("erk", ode_pu(), opts)
    G, _ = generated(F, tmp_path)
    args = dict({"x0": [0.5, 0.1], "p": [1.0, 0.2]}, **arg)
    with pytest.raises(RuntimeError):
        F(**args)
    with pytest.raises(RuntimeError, match="Evaluation failed"):
        G(**args)


def test_runtime_text_once_per_file_with_other_functions(tmp_path):
    names = {"F_rk45": "rk45", "F_rk4": "rk4_groups", "F_ros": "rosenbrock_dae"}
    fs = {}
    for n, c in names.items():
        plugin, dae, opts = CASES[c]
        fs[n] = ca.integrator(n, plugin, dae(), 0, TOUT, opts)
    x = ca.SX.sym("x", 3)
    other = ca.Function("other", [x], [ca.sin(x) * ca.dot(x, x)])
    cg = ca.CodeGenerator("several.c", {"with_header": False})
    for f in fs.values():
        cg.add(f)
    cg.add(other)
    cg.generate(str(tmp_path) + os.sep)
    src = open(tmp_path / "several.c").read()
    for struct in ["struct casadi_ivp_prob {", "struct casadi_ivp_data {",
                   "struct casadi_erk_data {", "struct casadi_rosenbrock_data {"]:
        assert src.count(struct) == 1, struct
    lib = compile_c(str(tmp_path / "several.c"), "c89", str(tmp_path / "several.so"))
    exe = int32_main(list(fs.values()) + [other], tmp_path, "several_int32")
    for n, f in fs.items():
        assert_same(f, Generated(f, lib, exe), random_inputs(f, 3, CASES[names[n]][2]))
    assert_same(other, Generated(other, lib, exe), [ca.DM([0.1, 0.2, 0.3])])


def body_lines(src):
    return [ln.strip() for ln in src.splitlines()]


def test_erk_set_up_statements(tmp_path):
    F = integrator("erk", ode_pu(), {})
    lines = body_lines(generated(F, tmp_path, "erk_plain")[1])
    i = lines.index("pe.fsal = 1;")
    assert lines[i:i + 5] == ["pe.fsal = 1;", "pe.chain = 0;", "pe.nstep = 0;", "e.prob = &pe;",
                              "e.nom = 0;"]
    lines = body_lines(generated(F.forward(1), tmp_path, "erk_fwd")[1])
    i = lines.index("pe.fsal = 1;")
    assert lines[i:i + 9] == ["pe.fsal = 1;", "pe.chain = 0;", "pe.nstep = 0;", "e.prob = &pe;",
                              "pen.fsal = 1;", "pen.chain = 0;", "pen.nstep = 0;",
                              "en.prob = &pen;", "e.nom = &en;"]
    # The reverse sweep joins the products of reused stages
    F = integrator("erk", ode_pu(), {"max_tape_steps": 100})
    lines = body_lines(generated(F.reverse(1), tmp_path, "erk_adj")[1])
    assert "pe.chain = 1;" in lines
    # rk8: 14 stages make a step, the dense output is in Bernstein form
    F = integrator("erk", ode_pu(), {"method": "rk8"})
    lines = body_lines(generated(F, tmp_path, "erk_rk8")[1])
    i = lines.index("pe.fsal = 1;")
    assert lines[i:i + 3] == ["pe.fsal = 1;", "pe.chain = 0;", "pe.nstep = 14;"]
    assert "p.ns = 17;" in lines and "p.nd = 7;" in lines and "p.bd_form = 1;" in lines


LU_FIELDS = ["n", "sp_lu", "diag", "rp", "cp", "sn", "tol"]
ROSENBROCK_FIELDS = [
    "ivp", "gamma", "c", "gamma_sum", "sp_iter", "iter_map", "sp_iter_v", "sp_iter_r",
    "iter_prinv", "iter_pc", "sp_alg_v", "sp_alg_r", "alg_prinv", "alg_pc", "init_tol",
    "init_max_iter", "iter_solver", "alg_solver"] + ["iter_lu." + f for f in LU_FIELDS] + [
    "alg_lu." + f for f in LU_FIELDS] + ["iter_lu_map", "alg_lu_map", "out_corr", "bd_est", "out_tol"]


def rosenbrock_block(lines, P, I):
    i = lines.index("%s.ivp = &%s;" % (P, I))
    n = len(ROSENBROCK_FIELDS)
    fields = [ln.split(" = ")[0] for ln in lines[i:i + n]]
    assert fields == [P + "." + f for f in ROSENBROCK_FIELDS]
    assert lines[i + n] == "casadi_rosenbrock_setup(&%s);" % P
    return i, lines[i:i + n]


def block_value(block, field):
    return block[ROSENBROCK_FIELDS.index(field)].split(" = ")[1].rstrip(";")


def test_rosenbrock_set_up_statements(tmp_path):
    F = integrator("rosenbrock", ode_pu(), {"init_max_iter": 7})
    lines = body_lines(generated(F, tmp_path, "ros_ode")[1])
    i, block = rosenbrock_block(lines, "pe", "p")
    # A pure ODE has no algebraic QR
    assert [ln.split(" = ")[1] for ln in block[10:14]] == ["0;"] * 4
    assert block[15] == "pe.init_max_iter = 7;"
    # Outputs inside steps are corrected unless the option says otherwise
    assert block_value(block, "out_corr") == "1"
    G = integrator("rosenbrock", ode_pu(), {"output_correction": False})
    assert block_value(rosenbrock_block(body_lines(generated(G, tmp_path, "ros_plain")[1]),
                                        "pe", "p")[1], "out_corr") == "0"
    n = len(ROSENBROCK_FIELDS)
    assert lines[i + n + 1:i + n + 3] == ["e.prob = &pe;",
                                          "casadi_rosenbrock_set_work(&e, &arg, &res, &iw, &w);"]
    # A derivative integrator of a DAE: two complete blocks, "e.nom = &en;" last
    D = integrator("rosenbrock", dae_index1(), {}).forward(1)
    lines = body_lines(generated(D, tmp_path, "ros_fwd")[1])
    i, block = rosenbrock_block(lines, "pe", "p")
    assert all(ln.split(" = ")[1] != "0;" for ln in block[10:14])
    j, _ = rosenbrock_block(lines, "pen", "pn")
    assert j == i + n + 3
    assert lines[j + n + 1:j + n + 4] == ["en.prob = &pen;",
                                    "casadi_rosenbrock_set_work(&en, &arg, &res, &iw, &w);",
                                    "e.nom = &en;"]


# Zero-crossing events: the models of the event tests
from test_events import TIGHT, ball, hybrid_model, jump_dae_model  # noqa: E402
from test_events import integrator as event_model_integrator  # noqa: E402

CONTROLS = [[0.3, -0.2, 0.5]]


def without_quad(model):
    dae, tr = model
    return {k: v for k, v in dae.items() if k != "quad"}, tr


EVENT_MODELS = {
    # Bouncing ball: several bounces before the end
    "ball": (ball, {"x0": [1.0, 0.0], "p": 0.8}, [0.3, 0.7, 1.0, 1.45, 2.0, 3.0]),
    # On the floor moving down at t0: a crossing at t0 itself, found by the slope there
    "ball_at_t0": (ball, {"x0": [0.0, -1.0], "p": 0.8}, [0.1, 0.3, 0.6]),
    # Floor and ceiling: two zero functions, a quadrature and a control
    "two_zero": (lambda: hybrid_model(False),
                 {"x0": [1.0, 2.0], "p": [0.85, 1.6], "u": CONTROLS}, [0.7, 1.5, 2.5]),
    "two_zero_no_quad": (lambda: without_quad(hybrid_model(False)),
                         {"x0": [1.0, 2.0], "p": [0.85, 1.6], "u": CONTROLS}, [0.7, 1.5, 2.5]),
    "two_zero_dae_no_quad": (lambda: without_quad(hybrid_model(True)),
                             {"x0": [1.0, 2.0], "z0": 1.0, "p": [0.85, 1.6], "u": CONTROLS},
                             [0.7, 1.5, 2.5]),
    # The same with an algebraic state in the dynamics, the zero function and the quadrature
    "two_zero_dae": (lambda: hybrid_model(True),
                     {"x0": [1.0, 2.0], "z0": 1.0, "p": [0.85, 1.6], "u": CONTROLS},
                     [0.7, 1.5, 2.5]),
    # A jump whose post_z is off the nonlinear algebraic equation: Newton's method after it
    "jump_dae": (lambda: jump_dae_model("before", True),
                 {"x0": 1.0, "z0": 0.7, "p": [0.7, 0.8], "u": [[0.1, 0.1]]}, [1.0, 2.0]),
}


def event_integrator(plugin, model, opts):
    make, args, tout = EVENT_MODELS[model]
    dae, tr = make()
    return event_model_integrator(plugin, dae, tout, dict(TIGHT, transition=tr, **opts)), args


def inputs_with_seeds(f, given, seed):
    """Inputs of f by name: the given ones, random seeds of its derivative inputs, else 0."""
    rng = np.random.default_rng(seed)
    args = []
    for i in range(f.n_in()):
        n = f.name_in(i)
        if n in given:
            v = np.array(given[n], float)
            args.append(ca.DM(v.reshape(f.size_in(i), order="F") if v.ndim < 2 else v))
        elif n.startswith(("fwd_", "adj_")):
            args.append(ca.DM(rng.standard_normal(f.size_in(i))))
        else:
            args.append(ca.DM.zeros(f.sparsity_in(i)))
    return args


@pytest.mark.parametrize("plugin,model,extra", [
    ("erk", "ball", {}),
    ("erk", "ball_at_t0", {}),
    ("erk", "two_zero", {}),
    ("erk", "two_zero", {"step_size": 0.01}),
    ("erk", "two_zero", {"step_to_outputs": True}),
    ("rosenbrock", "ball", {}),
    ("rosenbrock", "two_zero", {}),
    ("rosenbrock", "two_zero_dae", {}),
    ("rosenbrock", "two_zero_dae", {"step_size": 0.01}),
    ("rosenbrock", "jump_dae", {}),
    ("erk", "two_zero", {"method": "rk8"}),
])
def test_events_in_generated_code_match_the_host(plugin, model, extra, tmp_path):
    # Event times, states, forward sensitivities and adjoints through the events: the same
    # routine runs in both, so the results agree to rounding (in practice bit for bit)
    opts = dict(extra, max_tape_steps=3000)
    F, given = event_integrator(plugin, model, opts)
    for f in [F, F.forward(2), F.reverse(1)]:
        G, _ = generated(f, tmp_path, "gen_" + f.name())
        assert_same(f, G, inputs_with_seeds(f, given, 5), tol=1e-12)


def test_events_with_adjoints_need_max_tape_steps_even_with_fixed_steps():
    F, _ = event_integrator("erk", "ball", {"step_size": 0.01})
    with pytest.raises(RuntimeError, match=r"or max_tape_steps > 0 \(with events"):
        ca.CodeGenerator("adjoint.c").add(F.reverse(1))


@pytest.mark.parametrize("plugin,model,extra", [
    ("erk", "ball", {}),
    ("rosenbrock", "ball", {"step_size": 0.01}),
    ("erk", "two_zero_no_quad", {"step_size": 0.01}),
    ("rosenbrock", "two_zero_no_quad", {}),
    ("rosenbrock", "two_zero_dae_no_quad", {"step_size": 0.01}),
    ("rosenbrock", "jump_dae", {}),
    # With the quadrature: its directions jump
    ("erk", "two_zero", {}),
    ("rosenbrock", "two_zero_dae", {"step_size": 0.01}),
])
def test_derivatives_of_forward_directions_through_events_match_the_host(plugin, model, extra,
                                                                         tmp_path):
    # The derivative integrator's transition is the jump map of the forward directions: forward
    # and adjoint derivatives of it run in generated code as in the host
    opts = dict(extra, max_tape_steps=3000)
    F, given = event_integrator(plugin, model, opts)
    for f in [F.forward(1).forward(1), F.forward(1).reverse(1)]:
        G, _ = generated(f, tmp_path, "gen_" + f.name())
        assert_same(f, G, inputs_with_seeds(f, given, 3), tol=1e-12)


@pytest.mark.parametrize("plugin,model,extra", [
    ("erk", "ball", {}),
    ("erk", "two_zero", {"step_size": 0.01}),
    ("rosenbrock", "ball", {}),
    ("rosenbrock", "two_zero_dae", {}),
    ("rosenbrock", "two_zero_dae", {"step_size": 0.01}),
    ("rosenbrock", "two_zero_dae", {"step_to_outputs": True}),
    ("rosenbrock", "jump_dae", {"step_size": 0.01}),
    ("erk", "ball", {"method": "rk8"}),
])
def test_forward_over_adjoint_through_events_matches_the_host(plugin, model, extra, tmp_path):
    # The moving step grid of a second-order integrator runs in generated code as in the
    # host: its directions agree to rounding, as a Hessian and as forward(reverse)
    opts = dict(extra, max_tape_steps=3000)
    F, given = event_integrator(plugin, model, opts)
    fs = [F.reverse(1).forward(2)]
    if model == "ball":
        w = ca.MX.sym("w", 2)
        J = ca.sumsqr(F(x0=ca.vertcat(w[0], 0), p=w[1])["xf"])
        fs.append(ca.Function("H", [w], [ca.hessian(J, w)[0]]))
        given = dict(given, i0=[given["x0"][0], given["p"]])
    for f in fs:
        G, _ = generated(f, tmp_path, "gen_" + f.name())
        assert_same(f, G, inputs_with_seeds(f, given, 7), tol=1e-12)
    if model == "ball":
        # The step grid's scratch and entries stay inside the work vector
        f = fs[1]
        args = inputs_with_seeds(f, given, 7)
        status, out = sanitized_run(f, args, tmp_path, "san_" + plugin.replace("-", "_"))
        assert status == 0
        ref = np.concatenate([np.array(v.nonzeros(), float) for v in f.call(args)])
        np.testing.assert_allclose([float(v) for v in out.split()], ref, rtol=1e-5, atol=1e-6)


SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-g"]
SANITIZER_ENV = {"ASAN_OPTIONS": "detect_leaks=0:exitcode=86",
                 "UBSAN_OPTIONS": "print_stacktrace=1:exitcode=87"}


def sanitized_run(f, args, tmp_path, name):
    """f generated with CasADi's command-line main, built with ASan and UBSan and run on args:
    exit status and outputs (printed with 6 digits)."""
    cg = ca.CodeGenerator(name + ".c", {"with_header": False, "main": True})
    cg.add(f)
    cg.generate(str(tmp_path) + os.sep)
    exe = str(tmp_path / name)
    r = subprocess.run(["gcc", "-std=c99", "-O1"] + SANITIZERS
                       + [str(tmp_path / (name + ".c")), "-o", exe, "-lm"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    values = np.concatenate([np.array(a.nonzeros(), float) for a in args])
    r = subprocess.run([exe, f.name()], input=" ".join("%.17g" % v for v in values),
                       capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, **SANITIZER_ENV))
    assert "Sanitizer" not in r.stderr and "runtime error" not in r.stderr, r.stderr
    return r.returncode, r.stdout


def nan_zero_model():
    x = ca.SX.sym("x", 2)
    return {"x": x, "ode": ca.vertcat(x[1], -1), "zero": ca.sqrt(x[0] - 0.5)}, None


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
def test_event_failures_of_generated_code_under_sanitizers(plugin, tmp_path):
    dae, tr = ball()
    chatter = ca.integrator("F", plugin, dae, 0, 2.0, {"transition": tr, "max_events": 20})
    nan_zero = ca.integrator("F", plugin, nan_zero_model()[0], 0, 2.0)
    small_tape = ca.integrator("F", plugin, dae, 0, 3.0, dict(TIGHT, transition=tr,
                                                                max_tape_steps=4))
    # Two zero functions, quadrature, control; with "rosenbrock" an algebraic state as well
    ok, given = event_integrator(plugin, "two_zero" if plugin == "erk" else "two_zero_dae",
                                 {"max_tape_steps": 500})
    # Derivatives in functions of their own, which raise on failure as the integrator does
    w = ca.MX.sym("w", 2)
    nan_jac = ca.Function("J", [w], [ca.jacobian(nan_zero(x0=w)["xf"], w)])
    tape_grad = ca.Function("g", [w], [ca.gradient(
        ca.sumsqr(small_tape(x0=ca.vertcat(w[0], 0), p=w[1])["xf"]), w)])
    cases = [
        ("limit", chatter, {"x0": [1.0, 0.0], "p": 0.5}, "more than max_events = 20"),
        ("nan_zero", nan_zero, {"x0": [1.0, 0.0]}, "not finite"),
        ("nan_zero_fwd", nan_jac, {"i0": [1.0, 0.0]}, "not finite"),
        ("small_tape", tape_grad, {"i0": [1.0, 0.8]}, "max_tape_steps = 4 is too small"),
        ("ok_fwd", ok.forward(1), given, None),
        ("ok_adj", ok.reverse(1), given, None),
    ]
    for name, f, arg, error in cases:
        args = inputs_with_seeds(f, arg, 2)
        status, out = sanitized_run(f, args, tmp_path, name)
        if error:
            with pytest.raises(RuntimeError, match=error):
                f.call(args)
            assert status == 1, name
        else:
            assert status == 0, name
            ref = np.concatenate([np.array(v.nonzeros(), float) for v in f.call(args)])
            np.testing.assert_allclose([float(v) for v in out.split()], ref, rtol=1e-5,
                                       atol=1e-6, err_msg=name)
