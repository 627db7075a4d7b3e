"""Adjoint sensitivities of the "erk" integrator: the exact discrete adjoint of its steps, and
CasADi's derivative machinery (reverse mode, Hessians) on top of it."""
import casadi as ca
import numpy as np
import pytest

from derivative_checks import group_constant


def pendulum():
    """Two states, two parameters, one control and a quadrature; nonlinear in all of them."""
    x, p, u, t = ca.SX.sym("x", 2), ca.SX.sym("p", 2), ca.SX.sym("u"), ca.SX.sym("t")
    ode = ca.vertcat(x[1], -p[0] * ca.sin(x[0]) - p[1] * x[1] + u * ca.cos(t))
    return {"t": t, "x": x, "p": p, "u": u, "ode": ode, "quad": x[0] ** 2 + u * x[1]}


TOUT = [0.0, 0.3, 0.7, 1.0, 1.45, 2.0, 2.5]
ARGS = {"x0": [0.5, -0.2], "p": [2.0, 0.3], "u": [[0.4, -0.6, 0.9, 0.1, -0.3, 0.7, 0.2]]}


def reverse_call(F, seeds_xf, seeds_qf, args=ARGS):
    """Adjoint of F's outputs xf, qf with the given seeds: (adj_x0, adj_p, adj_u)."""
    R = F.reverse(1)
    nin, nout = F.n_in(), F.n_out()
    ins = [0] * (nin + nout + nout)
    ins[0], ins[2], ins[3] = args["x0"], args["p"], args["u"]
    ins[nin + nout + 0] = seeds_xf
    ins[nin + nout + 2] = seeds_qf
    out = R.call([ca.DM(a) for a in ins])
    return [np.array(out[i]) for i in (0, 2, 3)]


def forward_call(F, v, args=ARGS):
    """Forward sensitivities of xf, qf in direction v = (dx0, dp, du)."""
    D = F.forward(1)
    nin, nout = F.n_in(), F.n_out()
    ins = [0] * (nin + nout + nin)
    ins[0], ins[2], ins[3] = args["x0"], args["p"], args["u"]
    ins[nin + nout + 0], ins[nin + nout + 2], ins[nin + nout + 3] = v
    out = D.call([ca.DM(a) for a in ins])
    return np.array(out[0]), np.array(out[2])


def weighted_outputs(F, x0, p, u, wx, wq):
    r = F(x0=x0, p=p, u=u)
    return float(np.sum(wx * np.array(r["xf"])) + np.sum(wq * np.array(r["qf"])))


# --- Exactness --------------------------------------------------------------------------------

@pytest.mark.parametrize("opts", [
    {"method": "rk4", "step_size": 0.05},
    {"method": "rk45", "step_size": 0.1},
    {"method": "rk8", "step_size": 0.1},
    {"method": "rk4", "step_size": 0.07, "control_group_size": [3, 1, 3]},
])
def test_fixed_step_adjoint_matches_central_differences(opts):
    F = ca.integrator("F", "erk", pendulum(), 0, TOUT, opts)
    rng = np.random.default_rng(1)
    wx, wq = rng.standard_normal((2, len(TOUT))), rng.standard_normal((1, len(TOUT)))
    args = dict(ARGS, u=group_constant(ARGS["u"], opts))
    gx, gp, gu = reverse_call(F, wx, wq, args)
    z0 = np.concatenate([args["x0"], args["p"], np.ravel(args["u"])])

    # A control group takes the control of its first column
    def phi(z):
        return weighted_outputs(F, z[:2], z[2:4], group_constant(z[4:].reshape(1, -1), opts),
                                wx, wq)

    eps = 1e-5
    fd = np.array([(phi(z0 + eps * e) - phi(z0 - eps * e)) / (2 * eps) for e in np.eye(len(z0))])
    grad = np.concatenate([gx.ravel(), gp.ravel(), gu.ravel()])
    np.testing.assert_allclose(grad, fd, rtol=1e-8, atol=1e-8 * np.max(np.abs(fd)))
    # Inputs of control groups are taken from the group's first column only
    if "control_group_size" in opts:
        assert np.all(gu.ravel()[[1, 2, 5, 6]] == 0)


def dot_product(F, rng, nt, args=ARGS):
    """<w, J v> and <J^T w, v> for random v (x0, p, u) and w (xf, qf); also w's xf part."""
    v = (rng.standard_normal(2), rng.standard_normal(2), rng.standard_normal((1, nt)))
    wx, wq = rng.standard_normal((2, nt)), rng.standard_normal((1, nt))
    jx, jq = forward_call(F, v, args)
    gx, gp, gu = reverse_call(F, wx, wq, args)
    lhs = np.sum(wx * jx) + np.sum(wq * jq)
    rhs = gx.ravel() @ v[0] + gp.ravel() @ v[1] + gu.ravel() @ v[2].ravel()
    return lhs, rhs, wx


@pytest.mark.parametrize("opts", [
    {"reltol": 1e-6},
    {"reltol": 1e-4, "control_group_size": [2, 1, 4]},
    {"reltol": 1e-8, "max_step_size": 0.2},
    {"method": "rk4", "step_size": 0.1},
    {"method": "rk8", "reltol": 1e-6, "control_group_size": [2, 1, 4]},
])
def test_dot_product_of_forward_and_adjoint_derivatives(opts):
    # Outputs inside steps and at step ends (t0, the end of every control group's run)
    F = ca.integrator("F", "erk", pendulum(), 0, TOUT, opts)
    rng = np.random.default_rng(2)
    for _ in range(3):
        lhs, rhs, _ = dot_product(F, rng, len(TOUT), dict(ARGS, u=group_constant(ARGS["u"], opts)))
        assert abs(lhs - rhs) <= 1e-12 * max(abs(lhs), 1.0)


@pytest.mark.parametrize("opts", [{"reltol": 1e-6}, {"method": "rk4", "step_size": 0.1},
                                  {"step_size": 0.1, "control_group_size": [1, 1, 3, 1, 1]}])
def test_repeated_output_times_get_their_own_seeds(opts):
    # A repeated output time closes an interval of zero length: the seeds of both outputs
    # must reach the steps before them, not the state at t0
    tout = [0.0, 0.0, 0.45, 0.45, 0.45, 1.0, 1.0]
    F = ca.integrator("F", "erk", pendulum(), 0, tout, opts)
    u = group_constant(ARGS["u"], opts)
    lhs, rhs, wx = dot_product(F, np.random.default_rng(6), len(tout), dict(ARGS, u=u))
    assert abs(lhs - rhs) <= 1e-12 * max(abs(lhs), 1.0), (lhs, rhs)
    # Against central differences of the outputs
    x0 = ca.MX.sym("x0", 2)
    y = ca.sum2(ca.sum1(F(x0=x0, p=ca.DM(ARGS["p"]), u=ca.DM(u))["xf"] * wx))
    g = ca.Function("g", [x0], [ca.gradient(y, x0)])
    f = ca.Function("f", [x0], [y])
    eps = 1e-6
    fd = [(float(f(np.array(ARGS["x0"]) + eps * e)) - float(f(np.array(ARGS["x0"]) - eps * e)))
          / (2 * eps) for e in np.eye(2)]
    np.testing.assert_allclose(np.array(g(ARGS["x0"])).ravel(), fd, rtol=1e-5)


@pytest.mark.parametrize("method,stages,n_adj", [
    ("rk4", 4, 4 * 20),
    # rk8: 14 stages make a step, stage 0 sharing the product of the step below (all but the
    # first); 3 more serve the dense output, in the steps that hold 0.55 and 1.25 only
    ("rk8", 17, 14 * 20 - 19 + 3 * 2),
])
def test_adjoint_statistics_one_product_per_stage(method, stages, n_adj):
    F = ca.integrator("F", "erk", pendulum(), 0, [0.55, 1.25, 2.0],
                      {"method": method, "step_size": 0.1, "control_group_size": [3]})
    x0, p = ca.MX.sym("x0", 2), ca.MX.sym("p", 2)
    g = ca.Function("g", [x0, p], [ca.gradient(ca.sum2(F(x0=x0, p=p, u=0.1)["xf"][0, :]), x0)])
    asens = [f for f in g.find_functions() if f.name().startswith("asens")]
    assert len(asens) == 1
    A = asens[0]
    A(x0=ARGS["x0"], p=ARGS["p"], u=0.1, adj_xf=np.ones((2, 3)))
    s = A.stats()
    assert s["n_acc"] == 20 and s["n_adj"] == n_adj
    # Fixed steps: the tape lies in the work vector, sized exactly for the 20 steps, each
    # entry holding the stage rows and the start of 3 states, 1 input and 5 numbers
    assert s["tape_bytes"] == s["tape_capacity_bytes"] == 20 * (stages * 3 + 3 + 1 + 5) * 8


def test_tape_grows_on_the_heap_with_adaptive_steps():
    F = ca.integrator("F", "erk", pendulum(), 0, TOUT, {"reltol": 1e-10})
    asens = [f for f in F.reverse(1).find_functions() if f.name().startswith("asens")][0]
    asens(x0=np.array(ARGS["x0"]), p=np.array(ARGS["p"]), u=np.array(ARGS["u"]),
          adj_xf=np.ones((2, len(TOUT))))
    s = asens.stats()
    assert s["n_acc"] > 20
    assert s["tape_bytes"] == s["n_acc"] * (7 * 3 + 3 + 1 + 5) * 8
    assert s["tape_capacity_bytes"] >= s["tape_bytes"]


def test_adjoint_agrees_with_idas_forward_mode():
    # Parameters and controls on a grid of 10 output times: CasADi's own reverse mode crashes
    # there, its forward mode is the reference
    dae = pendulum()
    tout = np.linspace(0.4, 4.0, 10)
    x0, p, u = ca.MX.sym("x0", 2), ca.MX.sym("p", 2), ca.MX.sym("u", 1, 10)
    z = ca.vertcat(x0, p, ca.vec(u))
    vals = [[0.5, -0.2], [2.0, 0.3], np.sin(np.arange(10)).reshape(1, -1)]
    grads = {}
    for plugin, opts in [("erk", {"reltol": 1e-10, "abstol": 1e-12}),
                         ("idas", {"reltol": 1e-11, "abstol": 1e-11})]:
        F = ca.integrator("F", plugin, dae, 0, tout, opts)
        r = F(x0=x0, p=p, u=u)
        f = ca.sumsqr(r["xf"]) + ca.sum2(r["qf"])
        if plugin == "erk":
            g = ca.gradient(f, z)
        else:
            g = ca.jtimes(f, z, ca.DM.eye(z.numel()))
        grads[plugin] = np.array(ca.Function("g", [x0, p, u], [g])(*vals)).ravel()
    np.testing.assert_allclose(grads["erk"], grads["idas"], rtol=1e-6, atol=1e-7)


# --- CasADi's derivative machinery as users use it ---------------------------------------------

def test_jacobian_gradient_hessian_and_jtimes():
    F = ca.integrator("F", "erk", pendulum(), 0, TOUT, {"method": "rk4", "step_size": 0.05})
    x0, p, u = ca.MX.sym("x0", 2), ca.MX.sym("p", 2), ca.MX.sym("u", 1, len(TOUT))
    z = ca.vertcat(x0, p, ca.vec(u))
    r = F(x0=x0, p=p, u=u)
    out = ca.vertcat(ca.vec(r["xf"]), ca.vec(r["qf"]))
    f = ca.sumsqr(out) * p[1] + ca.sum1(out) * p[0]
    v = ca.DM(np.linspace(-1, 1, z.numel()))
    w = ca.DM(np.cos(np.arange(out.numel())))
    H, g = ca.hessian(f, z)
    fun = ca.Function("fun", [x0, p, u],
                      [ca.jacobian(out, z), g, H, ca.jtimes(out, z, v), ca.jtimes(out, z, w, True),
                       ca.gradient(f, z)],
                      {"ad_weight": 1, "ad_weight_sp": 1})
    vals = [np.array(ARGS["x0"]), np.array(ARGS["p"]), np.array(ARGS["u"])]
    J, gv, Hv, Jv, JTw, g2 = [np.array(a) for a in fun(*vals)]
    np.testing.assert_allclose(Jv.ravel(), J @ np.array(v).ravel(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(JTw.ravel(), J.T @ np.array(w).ravel(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(gv, g2, rtol=1e-12)
    # The Hessian of the fixed-step map: the central difference of its gradient
    grad = ca.Function("grad", [x0, p, u], [g])
    z0 = np.concatenate([vals[0], vals[1], np.ravel(vals[2])])

    def gz(zz):
        return np.array(grad(zz[:2], zz[2:4], zz[4:].reshape(1, -1))).ravel()

    eps = 1e-5
    Hfd = np.column_stack([(gz(z0 + eps * e) - gz(z0 - eps * e)) / (2 * eps)
                           for e in np.eye(len(z0))])
    np.testing.assert_allclose(Hv, Hfd, rtol=1e-7, atol=1e-7 * np.max(np.abs(Hv)))
    # The Hessian comes from forward over adjoint: a derivative integrator with both
    names = [fn.name() for fn in ca.Function("h", [x0, p, u], [H]).find_functions()]
    assert any(n.startswith("fsens") and "asens" in n for n in names), names


@pytest.mark.parametrize("opts", [
    {"reltol": 1e-6, "control_group_size": [2, 1, 4]},
    {"method": "rk4", "step_size": 0.05},
    {"method": "rk8", "reltol": 1e-6, "control_group_size": [2, 1, 4]},
])
def test_forward_over_adjoint_hessian_is_symmetric(opts):
    # Every column of the Jacobian of the adjoint gradient comes from its own forward direction
    # of the adjoint integrator; with the steps of the nominal solution they form the exact
    # second derivative of one discrete map, whose matrix is symmetric up to rounding
    F = ca.integrator("F", "erk", pendulum(), 0, TOUT, opts)
    x0, p, u = ca.MX.sym("x0", 2), ca.MX.sym("p", 2), ca.MX.sym("u", 1, len(TOUT))
    z = ca.vertcat(x0, p, ca.vec(u))
    r = F(x0=x0, p=p, u=u)
    f = ca.sumsqr(r["xf"]) * p[1] + ca.sum2(r["qf"]) * p[0]
    fun = ca.Function("h", [x0, p, u], [ca.jacobian(ca.gradient(f, z), z)], {"ad_weight": 1})
    H = np.array(fun(np.array(ARGS["x0"]), np.array(ARGS["p"]), group_constant(ARGS["u"], opts)))
    assert np.max(np.abs(H - H.T)) <= 1e-12 * np.max(np.abs(H))
    assert any(fn.name().startswith("fsens") and "asens" in fn.name()
               for fn in fun.find_functions())


def multiple_shooting_optimum(plugin, opts):
    """Van der Pol OCP over 20 intervals, one integrator call per interval with the control as
    an input held over it; exact Hessians. Returns (objective, controls)."""
    x, u = ca.SX.sym("x", 2), ca.SX.sym("u")
    ode = ca.vertcat((1 - x[1] ** 2) * x[0] - x[1] + u, x[0])
    quad = x[0] ** 2 + x[1] ** 2 + u ** 2
    N, T = 20, 10.0
    if plugin == "erk":
        dae = {"x": x, "u": u, "ode": ode, "quad": quad}
    else:
        # cvodes and idas: the control as a parameter (their reverse mode crashes with controls)
        dae = {"x": x, "p": u, "ode": ode, "quad": quad}
    F = ca.integrator("F", plugin, dae, 0, T / N, opts)
    X = [ca.MX.sym("X%d" % k, 2) for k in range(N + 1)]
    U = [ca.MX.sym("U%d" % k) for k in range(N)]
    J, g = 0, []
    for k in range(N):
        r = F(x0=X[k], u=U[k]) if plugin == "erk" else F(x0=X[k], p=U[k])
        J += r["qf"]
        g.append(r["xf"] - X[k + 1])
    w = ca.vertcat(*X, *U)
    lbw = [0, 1] + [-np.inf] * (2 * N) + [-1] * N
    ubw = [0, 1] + [np.inf] * (2 * N) + [1] * N
    S = ca.nlpsol("S", "ipopt", {"x": w, "f": J, "g": ca.vertcat(*g)},
                  {"ipopt.print_level": 0, "print_time": False, "ipopt.tol": 1e-10,
                   "ipopt.hessian_approximation": "exact"})
    sol = S(x0=0, lbx=lbw, ubx=ubw, lbg=0, ubg=0)
    assert S.stats()["success"], S.stats()["return_status"]
    return float(sol["f"]), np.array(sol["x"][2 * (N + 1):]).ravel()


def test_optimal_control_with_exact_hessians_matches_cvodes():
    f_erk, u_erk = multiple_shooting_optimum("erk", {"reltol": 1e-10, "abstol": 1e-12})
    f_ref, u_ref = multiple_shooting_optimum("cvodes", {"reltol": 1e-12, "abstol": 1e-12})
    assert f_erk == pytest.approx(f_ref, rel=1e-7)
    np.testing.assert_allclose(u_erk, u_ref, atol=1e-5)


# --- Bad input ---------------------------------------------------------------------------------

def test_full_tape_names_max_tape_steps():
    F = ca.integrator("F", "erk", pendulum(), 0, TOUT, {"max_tape_steps": 3})
    x0 = ca.MX.sym("x0", 2)
    g = ca.Function("g", [x0], [ca.gradient(ca.sum2(F(x0=x0, p=[2, 0.3])["xf"][0, :]), x0)])
    for _ in range(2):
        with pytest.raises(RuntimeError, match="the tape is full at t = .*: max_tape_steps = 3 is "
                                               "too small"):
            g(ARGS["x0"])
    # The forward result is unaffected, and a larger tape serves the same gradient
    ref = ca.integrator("R", "erk", pendulum(), 0, TOUT)
    np.testing.assert_array_equal(np.array(F(x0=ARGS["x0"], p=[2, 0.3])["xf"]),
                                  np.array(ref(x0=ARGS["x0"], p=[2, 0.3])["xf"]))
    G = ca.integrator("G", "erk", pendulum(), 0, TOUT, {"max_tape_steps": 1000})
    h = ca.Function("h", [x0], [ca.gradient(ca.sum2(G(x0=x0, p=[2, 0.3])["xf"][0, :]), x0)])
    gu = ca.Function("gu", [x0], [ca.gradient(ca.sum2(ref(x0=x0, p=[2, 0.3])["xf"][0, :]), x0)])
    np.testing.assert_array_equal(np.array(h(ARGS["x0"])), np.array(gu(ARGS["x0"])))


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
def test_tape_beyond_any_work_vector_is_refused(plugin):
    # The length in doubles would overflow: refused when the adjoint integrator is built
    F = ca.integrator("F", plugin, pendulum(), 0, TOUT, {"max_tape_steps": 2 ** 62})
    with pytest.raises(RuntimeError, match=r"a tape of max_tape_steps = 4611686018427387904 "
                                           r"steps of \d+ doubles each cannot be addressed"):
        F.reverse(1)


def test_nan_derivative_names_the_time():
    # sqrt(|x|) has a finite value and an undefined derivative at x = 0, where x stays
    x, p = ca.SX.sym("x"), ca.SX.sym("p")
    dae = {"x": x, "p": p, "ode": -p * ca.sqrt(ca.fabs(x))}
    F = ca.integrator("F", "erk", dae, 0, [0.5, 1.0], {"show_eval_warnings": False})
    x0, pp = ca.MX.sym("x0"), ca.MX.sym("p")
    g = ca.Function("g", [x0, pp], [ca.gradient(ca.sum2(F(x0=x0, p=pp)["xf"]), ca.vertcat(x0, pp))])
    with pytest.raises(RuntimeError, match="vector-Jacobian product .* non-finite value .* at "
                                           "t = 1: the derivative of the model is not defined"):
        g(0.0, 1.0)
    # Elsewhere the same functions work, and the forward result is unchanged
    # x = (sqrt(x0) - p t / 2)^2
    np.testing.assert_allclose(np.array(g(1.0, 1.0)).ravel(), [1.25, -0.875], rtol=1e-6)
    assert float(F(x0=0.0, p=1.0)["xf"][1]) == 0.0


@pytest.mark.parametrize("opts", [{"reltol": 1e-8}, {"method": "rk4", "step_size": 0.05},
                                  {"method": "rk8", "reltol": 1e-8}])
def test_serialised_adjoint_integrator_gives_the_same_results(opts):
    F = ca.integrator("F", "erk", pendulum(), 0, TOUT, opts)
    A = [f for f in F.reverse(1).find_functions() if f.name().startswith("asens")][0]
    B = ca.Function.deserialize(A.serialize())
    args = dict(x0=np.array(ARGS["x0"]), p=np.array(ARGS["p"]), u=np.array(ARGS["u"]),
                adj_xf=np.ones((2, len(TOUT))), adj_qf=np.ones((1, len(TOUT))))
    a, b = A(**args), B(**args)
    for key in ["xf", "adj_x0", "adj_p", "adj_u"]:
        np.testing.assert_array_equal(np.array(a[key]), np.array(b[key]))
