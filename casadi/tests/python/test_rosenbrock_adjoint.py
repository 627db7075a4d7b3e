"""Adjoint sensitivities of the "rosenbrock" integrator: the exact discrete adjoint of its steps,
consistent initialisations and corrected outputs, and CasADi's derivative machinery on top of it.

References: forward sensitivities of the same integrator (dot products), central differences of
the same fixed-step map, and "idas" at tight tolerances. The plug-in is found through CASADIPATH."""
import casadi as ca
import numpy as np
import pytest

from derivative_checks import (adjoint_and_central_differences, dot_product_gap, forward_call,
                               group_constant, reverse_call)

TOUT = [0.0, 0.3, 0.7, 1.0, 1.45, 2.0]


def stiff_ode():
    """A fast relaxation (rate 1000 p[1]) coupled to slow nonlinear states, with parameters, a
    control, a time-dependent term and a quadrature."""
    x, p, u, t = ca.SX.sym("x", 3), ca.SX.sym("p", 2), ca.SX.sym("u"), ca.SX.sym("t")
    ode = ca.vertcat(-p[0] * x[0] + x[1] * x[2] + u * ca.cos(t),
                     -1e3 * p[1] * (x[1] - ca.sin(x[0])),
                     x[1] - 0.5 * u * x[2] - 0.1 * x[2] ** 3)
    return {"t": t, "x": x, "p": p, "u": u, "ode": ode, "quad": x[0] ** 2 + u * x[2]}


def stiff_dae(alg_u=0.3):
    """Index-1 DAE with a fast mode, parameters, a control, and a quadrature of z."""
    x, z, p, u, t = (ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("p", 2), ca.SX.sym("u"),
                     ca.SX.sym("t"))
    ode = ca.vertcat(x[1] + 0.1 * ca.sin(t),
                     -p[0] * x[0] + z - p[1] * x[1] * x[0] ** 2 + u - 200 * (x[1] - z))
    alg = z - 0.1 * x[0] ** 2 - 0.2 * ca.sin(z) - p[1] + alg_u * u * x[1]
    return {"t": t, "x": x, "z": z, "p": p, "u": u, "ode": ode, "alg": alg,
            "quad": x[0] ** 2 + z * p[0] + u * z}


# Model, x0, z0 (inconsistent for the DAE), p, controls on TOUT
MODELS = {
    "ode": (stiff_ode, [1.0, 0.2, 0.5], [], [2.0, 1.0]),
    "dae": (stiff_dae, [1.0, 0.5], [0.1], [2.0, 0.3]),
}
U = np.array([[0.4, -0.6, 0.9, 0.1, -0.3, 0.7]])


def integrator(model, opts, tout=TOUT):
    return ca.integrator("F", "rosenbrock", MODELS[model][0](), 0, tout, opts)


def model_args(model, nt=len(TOUT), opts={}):
    """[x0, z0, p, u], u constant over the control groups of opts."""
    _, x0, z0, p = MODELS[model]
    return [np.array(x0), np.array(z0), np.array(p), group_constant(U[:, :nt], opts)]


# --- Exactness --------------------------------------------------------------------------------

@pytest.mark.parametrize("model", ["ode", "dae"])
@pytest.mark.parametrize("opts", [
    {"reltol": 1e-6},
    {"reltol": 1e-5, "control_group_size": [2, 1, 3]},
    {"reltol": 1e-8, "max_step_size": 0.2, "control_group_size": [4, 2]},
    {"step_size": 0.1},
    {"step_size": 0.07, "control_group_size": [3, 3]},
    # The other methods, with their own stage counts and dense outputs
    {"reltol": 1e-6, "method": "ros5pr"},
    {"reltol": 1e-6, "method": "ros4pr", "control_group_size": [2, 1, 3]},
    {"step_size": 0.1, "method": "ros4pr"},
    {"reltol": 1e-4, "method": "ros3pw", "control_group_size": [2, 1, 3]},
    {"step_size": 0.1, "method": "ros3pw"},
])
def test_dot_product_of_forward_and_adjoint_derivatives(model, opts):
    # Seeds at t0, inside steps and at step ends (every run ends on an output time); with
    # algebraic states also on zf, so that corrected outputs and the consistent initialisation
    # of every run are reversed
    F = integrator(model, opts)
    args = model_args(model, opts=opts)
    for seed in (3, 4):
        assert dot_product_gap(F, args, seed) <= 1e-12


def mx_twin(dae):
    """The same DAE in MX symbols: a call of the SX model, which MX expands back to SX."""
    keys_in = [k for k in ("t", "x", "z", "p", "u") if k in dae]
    keys_out = [k for k in ("ode", "alg", "quad") if k in dae]
    f = ca.Function("model", [dae[k] for k in keys_in], [dae[k] for k in keys_out])
    sym = {k: ca.MX.sym(k, dae[k].sparsity()) for k in keys_in}
    return dict(sym, **dict(zip(keys_out, f(*[sym[k] for k in keys_in]))))


@pytest.mark.parametrize("model", ["ode", "dae"])
def test_mx_model_has_the_adjoint_of_its_sx_twin(model):
    # The adjoint integrator of an MX model tapes its steps and takes its products with the
    # model's expansion to SX: the adjoint of the SX model, and of its own forward sensitivities
    F_sx = integrator(model, {"reltol": 1e-6})
    F_mx = ca.integrator("F", "rosenbrock", mx_twin(MODELS[model][0]()), 0, TOUT,
                         {"reltol": 1e-6})
    args = model_args(model)
    rng = np.random.default_rng(5)
    w = [rng.standard_normal((F_sx.size1_out(i), len(TOUT))) for i in range(3)]
    for a, b in zip(reverse_call(F_mx, args, w), reverse_call(F_sx, args, w)):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12 * np.abs(b).max())
    assert dot_product_gap(F_mx, args, 6) <= 1e-12


@pytest.mark.parametrize("model", ["ode", "dae"])
@pytest.mark.parametrize("opts", [{"reltol": 1e-6}, {"step_size": 0.1},
                                  {"step_size": 0.1, "control_group_size": [1, 1, 3, 1]}])
def test_repeated_output_times_get_their_own_seeds(model, opts):
    # A repeated output time closes an interval of zero length: the seeds of both outputs
    # must reach the steps before them, not the state at t0
    tout = [0.0, 0.0, 0.45, 0.45, 0.45, 1.0]
    F = integrator(model, opts, tout)
    args = model_args(model, opts=opts)
    rng = np.random.default_rng(5)
    v = [rng.standard_normal(len(args[0])), rng.standard_normal(2),
         rng.standard_normal((1, len(tout)))]
    w = [rng.standard_normal((F.size1_out(i), len(tout))) for i in range(3)]
    jac = forward_call(F, args, v)
    gx, gp, gu = reverse_call(F, args, w)
    lhs = sum(np.sum(a * b) for a, b in zip(w, jac))
    rhs = gx.ravel() @ v[0] + gp.ravel() @ v[1] + gu.ravel() @ v[2].ravel()
    assert abs(lhs - rhs) <= 1e-12 * max(abs(lhs), 1.0), (lhs, rhs)


@pytest.mark.parametrize("model,opts", [
    ("ode", {"step_size": 0.05}),
    ("dae", {"step_size": 0.1}),
    # Output times inside steps: corrected outputs
    ("ode", {"step_size": 0.07, "control_group_size": [2, 1, 3]}),
    ("dae", {"step_size": 0.07, "control_group_size": [2, 1, 3]}),
])
def test_fixed_step_adjoint_matches_central_differences(model, opts):
    # The DAE starts from inconsistent algebraic states, made consistent at every run
    F = integrator(model, dict(opts, init_tol=1e-4))
    x0, z0, p, u = args = model_args(model, opts=opts)
    rng = np.random.default_rng(4)
    w = [rng.standard_normal((F.size1_out(i), len(TOUT))) for i in range(3)]
    grad, fd = adjoint_and_central_differences(F, args, w, opts=opts)
    np.testing.assert_allclose(grad, fd, rtol=1e-8, atol=1e-8 * np.max(np.abs(fd)))
    # The initial guess of the algebraic states has no influence
    r0 = F(x0=x0, z0=z0, p=p, u=u)
    r1 = F(x0=x0, z0=z0 + 0.05, p=p, u=u)
    np.testing.assert_allclose(np.array(r0["xf"]), np.array(r1["xf"]), rtol=1e-10)


def test_adjoint_agrees_with_idas_forward_mode():
    # Parameters and controls on a grid of 10 output times: CasADi's own reverse mode crashes
    # there, its forward mode is the reference
    # The control stays out of the algebraic equation: idas does not follow jumps of z
    dae = stiff_dae(alg_u=0)
    tout = np.linspace(0.2, 2.0, 10)
    x0, p, u = ca.MX.sym("x0", 2), ca.MX.sym("p", 2), ca.MX.sym("u", 1, 10)
    v = ca.vertcat(x0, p, ca.vec(u))
    vals = [[1.0, 0.5], [2.0, 0.3], np.sin(np.arange(10)).reshape(1, -1)]
    grads = {}
    for plugin, opts in [("rosenbrock", {"reltol": 1e-10, "abstol": 1e-12}),
                         ("idas", {"reltol": 1e-12, "abstol": 1e-12})]:
        F = ca.integrator("F", plugin, dae, 0, tout, opts)
        r = F(x0=x0, p=p, u=u, z0=0.3)
        f = ca.sumsqr(r["xf"]) + ca.sum2(r["qf"]) + ca.sumsqr(r["zf"])
        g = ca.gradient(f, v) if plugin == "rosenbrock" else ca.jtimes(f, v, ca.DM.eye(v.numel()))
        grads[plugin] = np.array(ca.Function("g", [x0, p, u], [g])(*vals)).ravel()
    np.testing.assert_allclose(grads["rosenbrock"], grads["idas"], rtol=1e-6, atol=1e-7)


def test_several_adjoint_directions_share_the_sweep():
    # One adjoint integrator with three directions (one factorisation per step, one combined
    # transposed solve per stage) gives what three integrators with one direction give. The
    # directions of a seed on the output grid come one after the other, as those of adj_u do
    # (CasADi 3.7.2's own construction interleaved the seeds column by column).
    opts = {"reltol": 1e-6, "control_group_size": [2, 1, 3]}
    F = integrator("dae", opts)
    args = model_args("dae", opts=opts)
    nt = len(TOUT)
    rng = np.random.default_rng(6)
    w = [rng.standard_normal((F.size1_out(i), 3 * nt)) for i in range(3)]
    three = reverse_call(F, args, w, 3)
    assert any(f.name().startswith("asens3") for f in F.reverse(3).find_functions())
    for k in range(3):
        one = reverse_call(F, args, [wi[:, k * nt:(k + 1) * nt] for wi in w])
        for a3, a1 in zip(three, one):
            a3k = a3[:, k::3] if a3.shape[1] == 3 else a3[:, k * nt:(k + 1) * nt]
            np.testing.assert_allclose(a3k, a1, rtol=1e-13, atol=1e-13 * np.max(np.abs(a1)))


def test_adjoint_statistics_one_product_per_stage():
    F = integrator("ode", {"step_size": 0.1}, tout=2.0)
    A = [f for f in F.reverse(1).find_functions() if f.name().startswith("asens")][0]
    A(x0=MODELS["ode"][1], p=MODELS["ode"][3], u=0.1, adj_xf=[1, 0, 0], adj_qf=1)
    s = A.stats()
    # 20 steps of 8 stages, one product each; the tape holds exactly the planned steps
    assert s["n_acc"] == 20 and s["n_adj"] == 8 * 20
    assert s["tape_bytes"] == s["tape_capacity_bytes"] == 20 * (8 * 4 + 4 + 1 + 5) * 8


# --- CasADi's derivative machinery as users use it ---------------------------------------------

def hessian_problem(model, opts):
    F = integrator(model, dict(opts, init_tol=1e-4))
    nx = len(MODELS[model][1])
    x0, p, u = ca.MX.sym("x0", nx), ca.MX.sym("p", 2), ca.MX.sym("u", 1, len(TOUT))
    v = ca.vertcat(x0, p, ca.vec(u))
    r = F(x0=x0, p=p, u=u, z0=MODELS[model][2])
    f = (ca.sumsqr(r["xf"]) * p[1] + ca.sum2(r["qf"]) * p[0]
         + (ca.sumsqr(r["zf"]) if model == "dae" else 0))
    H, g = ca.hessian(f, v)
    vals = model_args(model, opts=opts)
    return (ca.Function("h", [x0, p, u], [H, g], {"ad_weight": 1}),
            [vals[0], vals[2], vals[3]])


@pytest.mark.parametrize("model", ["ode", "dae"])
@pytest.mark.parametrize("opts", [{"step_size": 0.1},
                                  {"step_size": 0.07, "control_group_size": [2, 1, 3]}])
def test_hessian_by_forward_over_adjoint_matches_central_differences(model, opts):
    fun, vals = hessian_problem(model, opts)
    H, g = [np.array(a) for a in fun(*vals)]
    nx = len(vals[0])
    v0 = np.concatenate([vals[0], vals[1], vals[2].ravel()])

    # A control group takes the control of its first column
    def grad(v):
        u = group_constant(v[nx + 2:].reshape(1, -1), opts)
        return np.array(fun(v[:nx], v[nx:nx + 2], u)[1]).ravel()

    eps = 1e-5
    Hfd = np.column_stack([(grad(v0 + eps * e) - grad(v0 - eps * e)) / (2 * eps)
                           for e in np.eye(len(v0))])
    np.testing.assert_allclose(H, Hfd, rtol=1e-6, atol=1e-6 * np.max(np.abs(H)))
    names = [fn.name() for fn in fun.find_functions()]
    assert any(n.startswith("fsens") and "asens" in n for n in names), names


@pytest.mark.parametrize("model", ["ode", "dae"])
def test_forward_over_adjoint_hessian_is_symmetric_with_adaptive_steps(model):
    # The exact second derivative of one discrete map: symmetric up to rounding
    fun, vals = hessian_problem(model, {"reltol": 1e-6, "control_group_size": [2, 1, 3]})
    H = np.array(fun(*vals)[0])
    assert np.max(np.abs(H - H.T)) <= 1e-11 * np.max(np.abs(H))


def stiff_ocp_optimum(plugin, opts):
    """Van der Pol with its damping term as an algebraic state and a fast filtered state, over 20
    multiple-shooting intervals with exact Hessians. Returns (objective, controls, iterations)."""
    x, z, u = ca.SX.sym("x", 3), ca.SX.sym("z"), ca.SX.sym("u")
    ode = ca.vertcat(z - x[1] + u, x[0], -100 * (x[2] - x[1]))
    alg = z - (1 - x[1] ** 2) * x[0]
    quad = x[0] ** 2 + x[1] ** 2 + u ** 2 + 0.1 * x[2] ** 2
    N, T = 20, 10.0
    # idas: the control as a parameter (its reverse mode crashes with controls)
    key = "u" if plugin == "rosenbrock" else "p"
    F = ca.integrator("F", plugin, {"x": x, "z": z, key: u, "ode": ode, "alg": alg, "quad": quad},
                      0, T / N, opts)
    X = [ca.MX.sym("X%d" % k, 3) for k in range(N + 1)]
    U = [ca.MX.sym("U%d" % k) for k in range(N)]
    J, g = 0, []
    for k in range(N):
        r = F(x0=X[k], z0=0, **{key: U[k]})
        J += r["qf"]
        g.append(r["xf"] - X[k + 1])
    w = ca.vertcat(*X, *U)
    lbw = [0, 1, 1] + [-np.inf] * (3 * N) + [-1] * N
    ubw = [0, 1, 1] + [np.inf] * (3 * N) + [1] * N
    S = ca.nlpsol("S", "ipopt", {"x": w, "f": J, "g": ca.vertcat(*g)},
                  {"ipopt.print_level": 0, "print_time": False, "ipopt.tol": 1e-10,
                   "ipopt.hessian_approximation": "exact"})
    sol = S(x0=0, lbx=lbw, ubx=ubw, lbg=0, ubg=0)
    assert S.stats()["success"], S.stats()["return_status"]
    return float(sol["f"]), np.array(sol["x"][3 * (N + 1):]).ravel(), S.stats()["iter_count"]


def test_stiff_dae_optimal_control_with_exact_hessians_matches_idas():
    f_rb, u_rb, it_rb = stiff_ocp_optimum("rosenbrock",
                                          {"reltol": 1e-10, "abstol": 1e-12})
    f_ref, u_ref, it_ref = stiff_ocp_optimum("idas", {"reltol": 1e-12, "abstol": 1e-12})
    assert f_rb == pytest.approx(f_ref, rel=1e-7)
    np.testing.assert_allclose(u_rb, u_ref, atol=1e-5)
    assert it_rb <= it_ref


# --- Bad input ---------------------------------------------------------------------------------

def test_full_tape_names_max_tape_steps():
    F = integrator("dae", {"max_tape_steps": 3})
    x0 = ca.MX.sym("x0", 2)
    r = F(x0=x0, p=[2, 0.3], z0=0.1, u=U)
    g = ca.Function("g", [x0], [ca.gradient(ca.sum2(r["xf"][0, :]) + ca.sum2(r["zf"]), x0)])
    for _ in range(2):
        with pytest.raises(RuntimeError, match="the tape is full at t = .*: max_tape_steps = 3 is "
                                               "too small"):
            g([1.0, 0.5])
    # A tape that grows serves the same gradient as a large fixed one
    G = integrator("dae", {"max_tape_steps": 1000})
    H = integrator("dae", {})
    vals = []
    for I in (G, H):
        r = I(x0=x0, p=[2, 0.3], z0=0.1, u=U)
        vals.append(np.array(ca.Function("h", [x0], [ca.gradient(ca.sum2(r["xf"][0, :])
                                                                  + ca.sum2(r["zf"]), x0)])(
            [1.0, 0.5])))
    np.testing.assert_array_equal(vals[0], vals[1])


@pytest.mark.parametrize("opts", [{"reltol": 1e-8}, {"step_size": 0.05},
                                  {"reltol": 1e-8, "max_tape_memory": 3000}])
def test_serialised_adjoint_integrator_gives_the_same_results(opts):
    F = integrator("dae", opts)
    A = [f for f in F.reverse(1).find_functions() if f.name().startswith("asens")][0]
    B = ca.Function.deserialize(A.serialize())
    x0, z0, p, u = model_args("dae")
    args = dict(x0=x0, z0=z0, p=p, u=u, adj_xf=np.ones((2, len(TOUT))),
                adj_zf=np.ones((1, len(TOUT))), adj_qf=np.ones((1, len(TOUT))))
    a, b = A(**args), B(**args)
    for key in ["xf", "adj_x0", "adj_p", "adj_u"]:
        np.testing.assert_array_equal(np.array(a[key]), np.array(b[key]))
    # The budget travels with the integrator
    assert A.stats().get("steps_recomputed") == B.stats().get("steps_recomputed")
