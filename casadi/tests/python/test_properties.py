"""Randomised properties of both plug-ins (Hypothesis, derandomised: the same cases on every
run). Small ODEs and index-1 DAEs built from a few nonlinear terms, output grids with repeated
times and t0, control groups (one control per group, repeated in its columns), adaptive and
fixed steps:

- every call ends within a time bound, with a finite result or an error of the integrator;
- the adjoint passes the dot-product test against forward mode;
- every second-order composition (forward and adjoint over each other, the Hessian, the Jacobian
  of the Jacobian, several directions over several) equals the Hessian by forward over adjoint,
  which equals central differences of the adjoint gradient;
- generated code (also with a 32-bit casadi_int) equals the compiled plug-in;
- a set of options with a wrong type or value is refused, naming one of them.

The plug-ins are found through CASADIPATH (set by the test registration)."""
import math
import os
import pathlib
import shutil
import tempfile

import casadi as ca
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_host import bounded



def cases(n):
    """n fixed cases, no example database, no deadline per case (the time bound is bounded())"""
    return settings(max_examples=n, derandomize=True, database=None, deadline=None,
                    print_blob=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

SECONDS = 60

coef = st.floats(-2, 2, allow_nan=False).map(lambda c: round(c, 3))


def term(nx, np_, nu, nz):
    """One term of a right-hand side, as data: (kind, indices..., coefficient)."""
    kinds = [st.tuples(st.just("lin"), st.integers(0, nx - 1), coef),
             st.tuples(st.just("sin"), st.integers(0, nx - 1), coef),
             st.tuples(st.just("tanh"), st.integers(0, nx - 1), coef),
             st.tuples(st.just("prod"), st.integers(0, nx - 1), st.integers(0, nx - 1), coef),
             st.tuples(st.just("time"), coef),
             st.tuples(st.just("const"), coef)]
    if np_:
        kinds.append(st.tuples(st.just("par"), st.integers(0, np_ - 1), st.integers(0, nx - 1),
                               coef))
    if nu:
        kinds.append(st.tuples(st.just("ctrl"), coef))
    if nz:
        kinds.append(st.tuples(st.just("alg"), coef))
    return st.one_of(kinds)


def expression(terms, x, z, p, u, t):
    e = 0
    for tm in terms:
        kind, c = tm[0], tm[-1]
        if kind == "lin":
            e += c * x[tm[1]]
        elif kind == "sin":
            e += c * ca.sin(x[tm[1]])
        elif kind == "tanh":
            e += c * ca.tanh(x[tm[1]])
        elif kind == "prod":
            e += c * x[tm[1]] * x[tm[2]]
        elif kind == "time":
            e += c * ca.cos(t)
        elif kind == "const":
            e += c
        elif kind == "par":
            e += c * p[tm[1]] * x[tm[2]]
        elif kind == "ctrl":
            e += c * u[0]
        elif kind == "alg":
            e += c * z[0]
    return e


@st.composite
def problems(draw, plugin=None):
    """A DAE as data, the integrator's options and output grid, and its inputs."""
    plugin = plugin or draw(st.sampled_from(["erk", "rosenbrock"]))
    nx = draw(st.integers(1, 3))
    np_ = draw(st.integers(0, 2))
    nu = draw(st.integers(0, 1))
    nz = draw(st.integers(0, 1)) if plugin == "rosenbrock" else 0
    nq = draw(st.integers(0, 1))
    ts = term(nx, np_, nu, nz)
    ode = [draw(st.lists(ts, min_size=1, max_size=3)) for _ in range(nx)]
    quad = [draw(st.lists(ts, min_size=1, max_size=2)) for _ in range(nq)]
    # alg = a z + b sin(z) - g(x): its derivative by z is at least a - |b| >= 0.5 (index 1)
    alg = [(draw(st.floats(1, 3)), draw(st.floats(-0.5, 0.5)),
            draw(st.lists(term(nx, np_, nu, 0), min_size=1, max_size=2))) for _ in range(nz)]
    t0 = draw(st.sampled_from([0.0, -1.0, 0.5, 1e3]))
    steps = draw(st.lists(st.sampled_from([0.0]) | st.floats(0.05, 1.0), min_size=1, max_size=4))
    tout = [float(v) for v in t0 + np.cumsum(steps)]
    opts = {}
    if nu and len(tout) > 1 and draw(st.booleans()):
        cuts = sorted(draw(st.sets(st.integers(1, len(tout) - 1))))
        bounds = [0] + cuts + [len(tout)]
        opts["control_group_size"] = [b - a for a, b in zip(bounds, bounds[1:])]
    method = draw(st.sampled_from(["adaptive", "fixed"] + (["rk4"] if plugin == "erk" else [])))
    if method == "adaptive":
        tol = draw(st.sampled_from([1e-4, 1e-6, 1e-8]))
        opts.update(reltol=tol, abstol=tol)
    else:
        opts["step_size"] = draw(st.floats(0.05, 0.5))
        if method == "rk4":
            opts["method"] = "rk4"
    u01 = st.floats(-1, 1)
    # One control per group, repeated in each column of the group
    sizes = opts.get("control_group_size", [1] * len(tout))
    ug = draw(st.lists(u01, min_size=nu * len(sizes), max_size=nu * len(sizes)))
    inputs = {"x0": draw(st.lists(u01, min_size=nx, max_size=nx)),
              "p": draw(st.lists(u01, min_size=np_, max_size=np_)),
              "z0": draw(st.lists(u01, min_size=nz, max_size=nz)),
              "u": [v for g, n in enumerate(sizes) for v in ug[g * nu:(g + 1) * nu] * n]}
    return plugin, (nx, np_, nu, nz, ode, alg, quad), t0, tout, opts, inputs


def build(plugin, model, t0, tout, opts):
    nx, np_, nu, nz, ode, alg, quad = model
    x, z, p, u, t = (ca.SX.sym(n, k) for n, k in [("x", nx), ("z", nz), ("p", np_),
                                                   ("u", nu), ("t", 1)])
    dae = {"t": t, "x": x, "p": p, "u": u,
           "ode": ca.vertcat(*[expression(e, x, z, p, u, t) for e in ode])}
    if nz:
        dae["z"] = z
        dae["alg"] = ca.vertcat(*[a * z[0] + b * ca.sin(z[0]) - expression(g, x, z, p, u, t)
                                  for a, b, g in alg])
    if quad:
        dae["quad"] = ca.vertcat(*[expression(e, x, z, p, u, t) for e in quad])
    return ca.integrator("F", plugin, dae, t0, tout, opts)


def arguments(F, inputs):
    args = []
    for i in range(F.n_in()):
        name = F.name_in(i)
        v = inputs.get(name)
        if v:
            args.append(ca.DM(np.reshape(v, F.size_in(i), order="F")))
        else:
            args.append(ca.DM.zeros(F.sparsity_in(i)))
    return args


def call(f, args):
    """f on args within the time bound: its outputs, or None after an error of the integrator."""
    try:
        with bounded(SECONDS):
            return f.call(args)
    except RuntimeError as e:
        assert "Integrator 'F' (" in str(e), str(e)
        return None


def finite(vs):
    return all(np.isfinite(np.array(v, float)).all() for v in vs)


@cases(150)
@given(problems(), st.integers(0, 2 ** 31))
def test_random_problems_end_and_their_adjoint_is_that_of_forward_mode(problem, seed):
    plugin, model, t0, tout, opts, inputs = problem
    F = build(plugin, model, t0, tout, opts)
    args = arguments(F, inputs)
    out = call(F, args)
    if out is None:
        return
    assert finite(out)
    # Dot-product test: <w, J v> by forward mode equals <J^T w, v> by reverse mode. The
    # initial algebraic guess z0 only starts the consistent initialisation: no seed on it
    rng = np.random.default_rng(seed)
    v = [ca.DM(F.sparsity_in(i), rng.standard_normal(F.nnz_in(i))) for i in range(4)]
    v[1] = ca.DM.zeros(F.sparsity_in(1))
    w = [ca.DM(F.sparsity_out(i), rng.standard_normal(F.nnz_out(i))) for i in range(3)]
    zeros_in = [ca.DM.zeros(F.sparsity_in(i)) for i in range(4, F.n_in())]
    zeros_out = [ca.DM.zeros(F.sparsity_out(i)) for i in range(3, F.n_out())]
    fwd = call(F.forward(1), args + out + v + zeros_in)
    adj = call(F.reverse(1), args + out + w + zeros_out)
    if fwd is None or adj is None:
        return
    pairs = [(w[i], fwd[i]) for i in range(3)] + [(adj[i], v[i]) for i in [0, 2, 3]]
    terms = [np.array(a, float).ravel() * np.array(b, float).ravel() for a, b in pairs]
    if not all(np.isfinite(tm).all() for tm in terms):
        return
    lhs = sum(float(np.sum(tm)) for tm in terms[:3])
    rhs = sum(float(np.sum(tm)) for tm in terms[3:])
    scale = sum(float(np.sum(np.abs(tm))) for tm in terms)
    assert abs(lhs - rhs) <= 1e-9 * scale + 1e-300, (lhs, rhs, scale)


def second_order_modes(y, a, c, v, w):
    """c . (v^T H w), H the second derivatives of the outputs y by the inputs a, by every
    second-order composition of forward (jtimes) and adjoint (jtimes, tr) sweeps: one scalar
    expression each."""
    J, na = ca.jtimes, a.numel()
    zero_a, zero_y = np.zeros(na), np.zeros(y.numel())
    jj = ca.jacobian(ca.jacobian(y, a), a)
    return {
        "fwd(fwd)": ca.dot(c, J(J(y, a, v), a, w)),
        "fwd(adj)": ca.dot(J(J(y, a, c, True), a, w), v),
        "adj(fwd)": ca.dot(J(J(y, a, v), a, c, True), w),
        "adj(adj)": ca.dot(J(J(y, a, c, True), a, v, True), w),
        "hessian": ca.bilin(ca.hessian(ca.dot(c, y), a)[0], v, w),
        "jacobian(jacobian)": ca.dot(ca.kron(ca.DM(v), ca.DM(c)), ca.mtimes(jj, w)),
        "adj(fwd2)": ca.dot(J(J(y, a, np.c_[v, zero_a + 1]), a, np.c_[c, zero_y], True), w),
        "fwd2(adj)": ca.dot(J(J(y, a, c, True), a, np.c_[w, zero_a + 1])[:, 0], v),
    }


@cases(100)
@given(problems(), st.integers(0, 2 ** 31))
def test_second_order_compositions_of_random_problems_agree(problem, seed):
    # Inputs a = (x0, p, one control per group); every composition against the Hessian (forward
    # over adjoint), and that against central differences of the adjoint gradient
    plugin, model, t0, tout, opts, inputs = problem
    if "reltol" in opts:
        opts = dict(opts, reltol=1e-10, abstol=1e-10)
    F = build(plugin, model, t0, tout, opts)
    sizes = opts.get("control_group_size", [1] * len(tout))
    nx, np_, nu = model[0], model[1], model[2]
    na = nx + np_ + nu * len(sizes)
    a = ca.MX.sym("a", na)
    ug = a[nx + np_:]
    u = ca.horzcat(*[ug[g] for g, n in enumerate(sizes) for _ in range(n)]) if nu else ca.MX()
    res = F(x0=a[:nx], p=a[nx:nx + np_], u=u, z0=ca.DM(inputs["z0"]))
    y = ca.vertcat(*[ca.vec(res[k]) for k in ["xf", "zf", "qf"]])
    rng = np.random.default_rng(seed)
    c, v, w = rng.standard_normal(y.numel()), rng.standard_normal(na), rng.standard_normal(na)
    group_u = [inputs["u"][sum(sizes[:g]) * nu] for g in range(len(sizes))] if nu else []
    a0 = np.array(inputs["x0"] + inputs["p"] + group_u, float)
    grad = ca.Function("g", [a], [ca.jtimes(y, a, c, True)])
    values = {}
    for mode, e in second_order_modes(y, a, c, v, w).items():
        out = call(ca.Function("m", [a], [e]), [ca.DM(a0)])
        if out is None:
            return
        values[mode] = float(out[0])
    eps = 1e-4
    gp, gm = call(grad, [ca.DM(a0 + eps * w)]), call(grad, [ca.DM(a0 - eps * w)])
    if gp is None or gm is None:
        return
    fd = float(np.dot(np.array(gp[0] - gm[0]).ravel(), v)) / (2 * eps)
    ref = values["hessian"]
    scale = max(1.0, abs(ref))
    for mode, val in values.items():
        assert abs(val - ref) <= 1e-6 * scale, (mode, val, ref)
    assert abs(fd - ref) <= 1e-4 * scale, (fd, ref)


@pytest.mark.skipif(shutil.which("gcc") is None, reason="gcc not installed")
@cases(6)
@given(problems())
def test_generated_code_of_random_problems_equals_the_plug_in(problem):
    from test_codegen import Generated, compile_c, int32_main
    plugin, model, t0, tout, opts, inputs = problem
    F = build(plugin, model, t0, tout, dict(opts, max_tape_steps=2000))
    R = F.reverse(1)
    args = arguments(F, inputs)
    out = call(F, args)
    rng = np.random.default_rng(1)
    seeds = [ca.DM(F.sparsity_out(i), rng.standard_normal(F.nnz_out(i)))
             for i in range(F.n_out())]
    with tempfile.TemporaryDirectory() as tmp:
        cg = ca.CodeGenerator("prop.c", {"with_header": False})
        cg.add(F)
        cg.add(R)
        cg.generate(tmp + os.sep)
        lib = compile_c(os.path.join(tmp, "prop.c"), "c99", os.path.join(tmp, "prop.so"))
        exe = int32_main([F, R], pathlib.Path(tmp), "prop_int32")
        for f, a in [(F, args), (R, args + (out or [ca.DM.zeros(F.sparsity_out(i))
                                                  for i in range(F.n_out())]) + seeds)]:
            G = Generated(f, lib, exe)
            try:
                with bounded(SECONDS):
                    ref = f.call(a)
            except RuntimeError:
                # The generated call fails as well (Generated checks both builds)
                with pytest.raises(RuntimeError):
                    G.call(a)
                continue
            got = G.call(a)
            for r, g in zip(ref, got):
                r, g = np.array(r, float), np.array(g, float)
                tol = 1e-12 * max(1.0, float(np.max(np.abs(r)))) if r.size else 0
                np.testing.assert_allclose(g, r, rtol=0, atol=tol)


# --- Options of a wrong type or value ---------------------------------------------------------

WRONG_TYPE = st.sampled_from(["abc", [1.0, 2.0], {"a": 1}])
NON_FINITE = st.sampled_from([math.nan, math.inf, -math.inf])


def number_not(valid):
    return (st.floats(allow_nan=True, allow_infinity=True) | NON_FINITE
            | st.integers(-2 ** 63, 2 ** 63 - 1)).filter(lambda v: not valid(v))


def bad_integer(lo):
    # Integers, also as floating point, from lo up to the host's integer range
    return number_not(lambda v: (isinstance(v, int) or math.isfinite(v) and v == int(v))
                      and lo <= v and abs(v) < 9.2e18)


# Per option, values that it cannot take
BAD = {
    "abstol": number_not(lambda v: math.isfinite(v) and v > 0),
    "reltol": number_not(lambda v: math.isfinite(v) and v >= 0),
    "step0": number_not(lambda v: math.isfinite(v) and v >= 0),
    "min_step_size": number_not(lambda v: math.isfinite(v) and 0 <= v),
    "max_step_size": number_not(lambda v: v > 0),
    "step_size": number_not(lambda v: math.isfinite(v) and v >= 0),
    "max_num_steps": bad_integer(1),
    "max_tape_steps": bad_integer(0),
    "max_rejections": bad_integer(1),
    "max_events": bad_integer(0),
    "quad_err_con": st.floats(allow_nan=True).filter(lambda v: v not in (0.0, 1.0)),
    "control_group_size": st.lists(st.integers(-3, 0) | st.floats(0.1, 0.9) | NON_FINITE,
                                   min_size=1, max_size=3),
}
BAD_OF = {"erk": dict(BAD, method=st.text(max_size=5).filter(lambda s: s not in ("rk45", "rk4"))),
          "rosenbrock": dict(BAD, init_tol=number_not(lambda v: math.isfinite(v) and v > 0),
                             init_max_iter=bad_integer(0))}


@st.composite
def bad_options(draw):
    plugin = draw(st.sampled_from(["erk", "rosenbrock"]))
    table = BAD_OF[plugin]
    names = draw(st.lists(st.sampled_from(sorted(table)), min_size=1, max_size=3, unique=True))
    opts = {}
    for n in names:
        opts[n] = draw(table[n] | WRONG_TYPE)
    return plugin, opts


@cases(200)
@given(bad_options())
def test_options_of_a_wrong_type_or_value_are_refused_by_name(case):
    plugin, opts = case
    x = ca.SX.sym("x", 2)
    dae = {"x": x, "ode": ca.vertcat(x[1], -x[0])}
    with pytest.raises(RuntimeError) as e:
        with bounded(SECONDS):
            F = ca.integrator("F", plugin, dae, 0, [0.5, 1.0], opts)
            F(x0=[1, 0])
    assert any(n in str(e.value) for n in opts), (opts, str(e.value))
