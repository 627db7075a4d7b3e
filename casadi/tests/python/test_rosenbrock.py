"""The "rosenbrock" integrator as users call it: casadi.integrator(name, "rosenbrock", ...).

References: closed forms, "cvodes"/"idas" at tight tolerances, and central finite
differences of the same fixed-step map. The plug-in is found through CASADIPATH."""
import casadi as ca
import numpy as np
import pytest

from stiff_models import robertson_dae, robertson_ode

GAMMA = 0.3323340443279715

ROBERTSON_TOUT = [0.4 * 10 ** k for k in range(0, 8)]


def run(plugin, dae, tout, opts, **args):
    F = ca.integrator("F", plugin, dae, 0, tout, opts)
    return F, {k: np.array(v) for k, v in F(**args).items()}


def error_of(f):
    with pytest.raises(RuntimeError) as e:
        f()
    return str(e.value)


# --- Stiff problems against cvodes / idas ------------------------------------------------

def test_robertson_ode_matches_cvodes():
    _, ref = run("cvodes", robertson_ode(), ROBERTSON_TOUT,
                 {"reltol": 1e-12, "abstol": 1e-16}, x0=[1, 0, 0])
    F, out = run("rosenbrock", robertson_ode(), ROBERTSON_TOUT,
                 {"reltol": 1e-8, "abstol": 1e-14}, x0=[1, 0, 0])
    np.testing.assert_allclose(out["xf"], ref["xf"], rtol=2e-6, atol=1e-14)
    st = F.stats()
    # One Jacobian per accepted step, counted by the kernel and by the function's statistics:
    # the retry of a rejected or failed attempt refactorises the attempt's Jacobian
    assert st["n_jac"] == st["n_call_ivp_jac"]
    assert st["n_jac"] == st["n_acc"] and st["n_rej"] > 0
    assert st["n_fact"] == st["n_acc"] + st["n_rej"] + st["n_fail"]
    assert st["n_acc"] < 1000


def test_robertson_dae_from_inconsistent_start_matches_idas():
    dae = robertson_dae()
    _, ref = run("idas", dae, ROBERTSON_TOUT[:6],
                 {"reltol": 1e-11, "abstol": 1e-15, "max_num_steps": 100000}, x0=[1, 0], z0=0)
    # z0 = 0.3 breaks the conservation law: the start is made consistent first
    _, out = run("rosenbrock", dae, ROBERTSON_TOUT[:6], {"reltol": 1e-8, "abstol": 1e-14},
                 x0=[1, 0], z0=0.3)
    np.testing.assert_allclose(out["xf"], ref["xf"], rtol=2e-6, atol=1e-14)
    np.testing.assert_allclose(out["zf"], ref["zf"], rtol=1e-8)
    # Interpolated outputs are corrected onto the algebraic equation
    np.testing.assert_allclose(out["xf"].sum(axis=0) + out["zf"].ravel(), 1.0, atol=1e-12)


def test_van_der_pol_mu_1000_matches_cvodes():
    x = ca.SX.sym("x", 2)
    mu = 1000
    dae = {"x": x, "ode": ca.vertcat(x[1], mu * (1 - x[0] ** 2) * x[1] - x[0])}
    tout = [1.0, 500.0, 1000.0, 2000.0, 3000.0]
    _, ref = run("cvodes", dae, tout, {"reltol": 1e-12, "abstol": 1e-12}, x0=[2, 0])
    F, out = run("rosenbrock", dae, tout, {"reltol": 1e-9, "abstol": 1e-9}, x0=[2, 0])
    np.testing.assert_allclose(out["xf"][0], ref["xf"][0], rtol=1e-5)
    np.testing.assert_allclose(out["xf"][1], ref["xf"][1], rtol=1e-5, atol=1e-8)
    assert F.stats()["n_acc"] < 5000


def test_badly_scaled_kinetics_reaches_the_asked_accuracy():
    # The chemical pyrolysis of Enright, Hull and Lindberg's stiff test set over [0, 1e13]: rate
    # constants over 18 decades, components falling to 1e-22 and below, abstol = 1e-24 reltol.
    # Written with the conserved y2 - y3 - y4 = 0 eliminated (y2 = y3 + y4), so that no rounding
    # of the model or of the stage solves can move it. Relative accuracy at all outputs follows
    # the tolerance: the stiff components in quasi-steady state (order reduction) neither stall
    # it nor let the error estimate of tiny components mislead the steps.
    y = ca.SX.sym("y", 3)
    a, b, c, m = 7.89e-10, 1.1e7, 1.13e3, 1e6
    dae = {"x": y, "ode": ca.vertcat(
        -a * y[0] - b * y[0] * y[1],
        a * y[0] - b * y[0] * y[1] - m * c * (y[1] + y[2]) * y[1] + c * y[2],
        b * y[0] * y[1] - c * y[2])}
    tout = [10.0 ** k for k in range(1, 14, 2)]
    x0 = [1.76e-3, 0, 0]
    _, ref = run("cvodes", dae, tout, {"reltol": 1e-13, "abstol": 1e-40,
                                        "max_num_steps": 1000000}, x0=x0)
    # Late components: y2 = y3 + y4 decays like 1/(m c t), about 9e-23 at t = 1e13
    assert 8e-23 < ref["xf"][1, -1] < 1e-22
    for tol, bound in [(1e-6, 1e-4), (1e-8, 1e-6), (1e-10, 1e-8)]:
        for extra in [{}, {"step_to_outputs": True}]:
            F, out = run("rosenbrock", dae, tout, dict(extra, reltol=tol, abstol=1e-24 * tol),
                         x0=x0)
            err = np.max(np.abs(out["xf"] - ref["xf"]) / np.maximum(np.abs(ref["xf"]), 1e-24))
            assert err < bound, (tol, extra, err)


# --- A linear stiff system with a known solution -----------------------------------------

LAM = np.array([-1.0, -2.0, -1000.0])
T = np.array([[1.0, 0.5, 0.2], [0.0, 1.0, 0.3], [0.4, 0.0, 1.0]])
A = T @ np.diag(LAM) @ np.linalg.inv(T)


def linear(quad=False):
    x = ca.SX.sym("x", 3)
    dae = {"x": x, "ode": ca.mtimes(ca.DM(A), x)}
    if quad:
        dae["quad"] = x[0]
    return dae


def linear_exact(x0, t):
    c = np.linalg.solve(T, x0)
    return T @ (np.exp(LAM * t) * c), T[0] @ ((np.exp(LAM * t) - 1) / LAM * c)


def test_linear_stiff_system_is_exact_to_tolerance_with_quadrature():
    x0 = np.array([1.0, 2.0, -1.0])
    tout = np.linspace(0.1, 3, 30)
    _, out = run("rosenbrock", linear(True), list(tout), {"reltol": 1e-10, "abstol": 1e-12},
                 x0=x0)
    for k, t in enumerate(tout):
        xe, qe = linear_exact(x0, t)
        np.testing.assert_allclose(out["xf"][:, k], xe, rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(out["qf"][0, k], qe, rtol=1e-8, atol=1e-10)


def test_fixed_steps_observe_order_5():
    # Start on the slow modes; the stiff one (h * lambda down to -100) stays damped
    x0 = T @ np.array([1.0, 2.0, 0.0])
    errs = []
    for h in [0.1, 0.05, 0.025]:
        F, out = run("rosenbrock", linear(True), [1.0], {"step_size": h}, x0=x0)
        xe, qe = linear_exact(x0, 1.0)
        errs.append(np.linalg.norm(np.append(out["xf"].ravel() - xe, out["qf"].ravel() - qe)))
        assert F.stats()["n_steps"] == round(1 / h)
    orders = np.log2(np.array(errs[:-1]) / np.array(errs[1:]))
    assert np.all(orders > 4.7) and np.all(orders < 5.5), orders


# Each method: the order of its steps and of its dense output
METHODS = [("ros5", 5, 4), ("ros5pr", 5, 4), ("ros4pr", 4, 3), ("ros3pw", 3, 3)]


@pytest.mark.parametrize("method,order,dense_order", METHODS)
def test_fixed_steps_observe_the_order_of_each_method(method, order, dense_order):
    # x' = t x^2 and q' = x, nonlinear and time-dependent (the df/dt terms count): x = 2 / (4 -
    # t^2), q = log((2 + t) / (2 - t)) / 2. On a linear problem some methods show a higher order
    x, t = ca.SX.sym("x"), ca.SX.sym("t")
    dae = {"x": x, "t": t, "ode": t * x ** 2, "quad": x}
    tf = 1.5
    errs = []
    for h in [0.05, 0.025, 0.0125]:
        F, out = run("rosenbrock", dae, [tf], {"step_size": h, "method": method}, x0=0.5)
        errs.append(np.hypot(out["xf"].item() - 2 / (4 - tf ** 2),
                             out["qf"].item() - np.log((2 + tf) / (2 - tf)) / 2))
        assert F.stats()["n_steps"] == round(tf / h)
    orders = np.log2(np.array(errs[:-1]) / np.array(errs[1:]))
    assert np.all(orders > order - 0.2) and np.all(orders < order + 0.4), orders


@pytest.mark.parametrize("method,order,dense_order", METHODS)
def test_dense_output_observes_its_order(method, order, dense_order):
    # One step of size h, outputs inside it: the local error of an output of order p is
    # O(h^(p+1))
    x = ca.SX.sym("x", 2)
    osc = {"x": x, "ode": ca.vertcat(x[1], -x[0])}
    errs = []
    for h in [0.2, 0.1, 0.05]:
        tout = [h * i / 10 for i in range(1, 10)]
        F = ca.integrator("F", "rosenbrock", osc, 0, tout + [h],
                          {"step_size": h, "method": method, "output_correction": False})
        xf = np.array(F(x0=[1, 0])["xf"])
        assert F.stats()["n_steps"] == 1
        errs.append(max(np.hypot(xf[0, k] - np.cos(t), xf[1, k] + np.sin(t))
                        for k, t in enumerate(tout)))
    orders = np.log2(np.array(errs[:-1]) / np.array(errs[1:])) - 1
    assert np.all(orders > dense_order - 0.2) and np.all(orders < dense_order + 0.3), orders


def test_right_hand_side_without_state_dependence():
    # Every Jacobian block is empty; the time derivative enters through dfdt
    x = ca.SX.sym("x", 2)
    t = ca.SX.sym("t")
    tout = [0.3, 1.0, 2.5]
    for step_size in [0, 0.5]:
        _, out = run("rosenbrock", {"x": x, "t": t, "ode": ca.vertcat(1, t)}, tout,
                     {"step_size": step_size}, x0=[0, 0])
        np.testing.assert_allclose(out["xf"], [tout, np.square(tout) / 2], rtol=1e-12)


def test_step_end_on_an_output_time_is_copied_not_interpolated():
    F, out = run("rosenbrock", linear(), [0.5, 1.0], {"step_size": 0.25}, x0=[1, 2, -1])
    G, out2 = run("rosenbrock", linear(), [1.0], {"step_size": 0.25}, x0=[1, 2, -1])
    assert np.array_equal(out["xf"][:, 1], out2["xf"][:, 0])


# --- DAEs ---------------------------------------------------------------------------------

def cubic_dae():
    """x' = -z, 0 = z^3 + z - x: z is an implicit function of x."""
    x = ca.SX.sym("x")
    z = ca.SX.sym("z")
    p = ca.SX.sym("p")
    return {"x": x, "z": z, "p": p, "ode": -p * z, "alg": z ** 3 + z - x, "quad": z ** 2}


def test_inconsistent_algebraic_start_is_made_consistent():
    tout = [0.5, 1.0, 2.0]
    _, ref = run("idas", cubic_dae(), tout, {"reltol": 1e-12, "abstol": 1e-14},
                 x0=2, z0=1, p=1.5)
    for z0 in [1.0, 5.0, -3.0]:
        _, out = run("rosenbrock", cubic_dae(), tout, {"reltol": 1e-9, "abstol": 1e-12},
                     x0=2, z0=z0, p=1.5)
        np.testing.assert_allclose(out["xf"], ref["xf"], rtol=1e-7)
        np.testing.assert_allclose(out["zf"], ref["zf"], rtol=1e-7)
        np.testing.assert_allclose(out["qf"], ref["qf"], rtol=1e-7)
        z = out["zf"].ravel()
        np.testing.assert_allclose(z ** 3 + z, out["xf"].ravel(), atol=1e-10)


@pytest.mark.parametrize("tout", [[0.0, 0.5, 1.0], [0.0, 0.0, 1.0]])
def test_outputs_at_t0_carry_consistent_algebraic_states(tout):
    # z0 = 5 is a guess: at t0 the output is the root of z^3 + z = x0 (z = 1 for x0 = 2), and
    # its derivatives are those of the root; the later outputs are those of a grid without t0
    opts = {"reltol": 1e-9, "abstol": 1e-12}
    F = ca.integrator("F", "rosenbrock", cubic_dae(), 0, tout, opts)
    R = ca.integrator("R", "rosenbrock", cubic_dae(), 0, [t for t in tout if t > 0], opts)
    X0, Z0, P = ca.MX.sym("x0"), ca.MX.sym("z0"), ca.MX.sym("p")
    zf, zr = F(x0=X0, z0=Z0, p=P)["zf"], R(x0=X0, z0=Z0, p=P)["zf"]
    w = ca.vertcat(X0, Z0, P)
    fn = ca.Function("fn", [w], [zf, zr, ca.jacobian(zf, w), ca.jacobian(zr, w),
                                 ca.gradient(ca.sum2(zf), w)])
    z, z_ref, J, J_ref, g = [np.array(v) for v in fn([2.0, 5.0, 1.5])]
    n0 = len(tout) - z_ref.shape[1]
    np.testing.assert_allclose(z[0, :n0], 1.0, rtol=1e-12)
    np.testing.assert_array_equal(z[:, n0:], z_ref)
    # dz/dx0 = 1 / (3 z^2 + 1) = 1/4; z0 and p have no say at t0
    np.testing.assert_allclose(J[:n0], np.tile([0.25, 0.0, 0.0], (n0, 1)), atol=1e-12)
    np.testing.assert_allclose(J[n0:], J_ref, rtol=1e-12, atol=1e-14)
    # Reverse mode: the seeds at t0 pass through the consistent initialisation as well
    np.testing.assert_allclose(g.ravel(), J.sum(axis=0), rtol=1e-9, atol=1e-12)


# --- Forward sensitivities ----------------------------------------------------------------

def sensitivity_dae():
    """Nonlinear DAE with parameters, a quadrature and a time-dependent term."""
    x = ca.SX.sym("x", 2)
    z = ca.SX.sym("z")
    p = ca.SX.sym("p", 2)
    t = ca.SX.sym("t")
    ode = ca.vertcat(x[1] + 0.1 * ca.sin(t), -p[0] * x[0] + z - p[1] * x[1] * x[0] ** 2)
    alg = z - 0.1 * x[0] ** 2 - 0.2 * ca.sin(z) - p[1]
    return {"x": x, "z": z, "p": p, "t": t, "ode": ode, "alg": alg,
            "quad": x[0] ** 2 + z * p[0]}


def jacobian_map(plugin, opts, tout):
    F = ca.integrator("F", plugin, sensitivity_dae(), 0, tout, opts)
    x0 = ca.MX.sym("x0", 2)
    p = ca.MX.sym("p", 2)
    r = F(x0=x0, p=p, z0=0.1)
    y = ca.vec(ca.vertcat(r["xf"], r["zf"], r["qf"]))
    v = ca.vertcat(x0, p)
    return (ca.Function("f", [v], [y]),
            ca.Function("J", [v], [ca.jacobian(y, v, {"symmetric": False})]))


def test_forward_sensitivities_equal_central_differences_of_the_fixed_step_map():
    # Outputs inside steps exercise the dense output and its algebraic correction
    opts = {"step_size": 0.1, "init_tol": 1e-5}
    f, J = jacobian_map("rosenbrock", opts, [0.35, 1.0, 1.77, 2.0])
    v0 = np.array([1.0, 0.5, 2.0, 0.3])
    jac = np.array(J(v0))
    fd = np.zeros_like(jac)
    eps = 1e-5
    for i in range(len(v0)):
        dv = np.zeros_like(v0)
        dv[i] = eps
        fd[:, i] = (np.array(f(v0 + dv)) - np.array(f(v0 - dv))).ravel() / (2 * eps)
    np.testing.assert_allclose(jac, fd, rtol=1e-8, atol=1e-8)


def test_forward_sensitivities_agree_with_idas():
    tout = [0.5, 1.0, 2.0]
    v0 = np.array([1.0, 0.5, 2.0, 0.3])
    _, J = jacobian_map("rosenbrock", {"reltol": 1e-10, "abstol": 1e-12}, tout)
    _, Jref = jacobian_map("idas", {"reltol": 1e-12, "abstol": 1e-14}, tout)
    np.testing.assert_allclose(np.array(J(v0)), np.array(Jref(v0)), rtol=1e-6, atol=1e-8)


def test_sensitivities_with_piecewise_constant_controls_agree_with_idas():
    # A new run at each output time, with the control of that interval
    x = ca.SX.sym("x", 2)
    z = ca.SX.sym("z")
    u = ca.SX.sym("u")
    p = ca.SX.sym("p")
    dae = {"x": x, "z": z, "u": u, "p": p, "ode": ca.vertcat(x[1], -p * x[0] + u * z),
           "alg": z - 1 - 0.1 * x[0] ** 2, "quad": u * x[0]}
    tout = [0.5, 1.0, 1.5, 2.0]
    v0 = np.r_[1, 0.2, 2.0, 0.3, -0.2, 0.5, 1.0]
    out = {}
    for plugin, tol in [("rosenbrock", 1e-10), ("idas", 1e-12)]:
        F = ca.integrator("F", plugin, dae, 0, tout, {"reltol": tol, "abstol": tol / 100})
        x0, pp, uu = ca.MX.sym("x0", 2), ca.MX.sym("p"), ca.MX.sym("u", 1, 4)
        r = F(x0=x0, p=pp, u=uu, z0=0.5)
        y = ca.vertcat(ca.vec(r["xf"]), ca.vec(r["zf"]), ca.vec(r["qf"]))
        v = ca.vertcat(x0, pp, ca.vec(uu))
        out[plugin] = [np.array(a) for a in ca.Function("f", [v], [y, ca.jacobian(y, v)])(v0)]
    for a, b in zip(out["rosenbrock"], out["idas"]):
        np.testing.assert_allclose(a, b, rtol=1e-7, atol=1e-8)


# --- Errors a user can act on -------------------------------------------------------------

def test_singular_algebraic_jacobian_at_the_start():
    x = ca.SX.sym("x")
    z = ca.SX.sym("z")
    dae = {"x": x, "z": z, "ode": -z, "alg": z ** 2 - x}
    F = ca.integrator("F", "rosenbrock", dae, 0, [1.0])
    msg = error_of(lambda: F(x0=1, z0=0))
    assert "consistent algebraic states not found at t = 0" in msg
    assert "singular" in msg


def test_singular_iteration_matrix_with_fixed_steps():
    # x' = lam x with lam = 1/(h gamma): M/(h gamma) - J is exactly zero
    h = 0.25
    x = ca.SX.sym("x")
    lam = 1 / (h * GAMMA)
    F = ca.integrator("F", "rosenbrock", {"x": x, "ode": lam * x}, 0, [1.0], {"step_size": h})
    msg = error_of(lambda: F(x0=1))
    assert "iteration matrix" in msg and "singular" in msg and "t = 0" in msg


@pytest.mark.parametrize("ode,step_size,words", [
    # NaN from the right-hand side past t = 0.5: adaptive steps shrink, then give up
    (lambda x, t: ca.if_else(t > 0.5, np.nan, -x), 0,
     ["non-finite", "right-hand side", "min_step_size", "t = 0.5"]),
    # The same with fixed steps: no retry
    (lambda x, t: ca.if_else(t > 0.5, np.nan, -x), 0.1,
     ["non-finite", "right-hand side", "fixed steps", "t = 0.5"]),
    # An infinite Jacobian: sqrt at 0
    (lambda x, t: ca.sqrt(x), 0, ["Jacobian", "non-finite", "t = 0"]),
])
def test_nan_model_is_reported_with_its_time(ode, step_size, words):
    x = ca.SX.sym("x")
    t = ca.SX.sym("t")
    F = ca.integrator("F", "rosenbrock", {"x": x, "t": t, "ode": ode(x, t)}, 0, [1.0],
                      {"step_size": step_size})
    msg = error_of(lambda: F(x0=0 if step_size == 0 and "Jacobian" in words else 1))
    for w in words:
        assert w in msg, (w, msg)


def test_consistent_initialisation_budget():
    # Newton from z0 = 50 needs several iterations; none allowed, or too few
    for n in [0, 1]:
        F = ca.integrator("F", "rosenbrock", cubic_dae(), 0, [1.0], {"init_max_iter": n})
        msg = error_of(lambda: F(x0=2, z0=50, p=1))
        assert "consistent algebraic states not found at t = 0" in msg
        assert "init_max_iter = %d" % n in msg
    # Settings no Newton iteration can honour are refused when the integrator is made
    for opts, words in [({"init_tol": 0}, "init_tol must be positive, got 0"),
                        ({"init_tol": float("nan")}, "init_tol must be a finite number, got nan"),
                        ({"init_max_iter": -1}, "init_max_iter must be non-negative, got -1")]:
        with pytest.raises(RuntimeError, match=words):
            ca.integrator("F", "rosenbrock", cubic_dae(), 0, [1.0], opts)


def test_step_budget_exhausted():
    F = ca.integrator("F", "rosenbrock", robertson_ode(), 0, [1e5], {"max_num_steps": 10})
    msg = error_of(lambda: F(x0=[1, 0, 0]))
    assert "max_num_steps = 10" in msg and "output time 100000" in msg


def test_options_and_documentation():
    assert ca.has_integrator("rosenbrock")
    doc = ca.doc_integrator("rosenbrock")
    assert "init_max_iter" in doc and "Rosenbrock-Wanner" in doc
    F = ca.integrator("F", "rosenbrock", cubic_dae(), 0, [1.0],
                      {"init_tol": 1e-12, "init_max_iter": 50})
    np.testing.assert_allclose(np.array(F(x0=2, z0=50, p=1)["zf"]) ** 3
                               + np.array(F(x0=2, z0=50, p=1)["zf"]),
                               np.array(F(x0=2, z0=50, p=1)["xf"]), atol=1e-10)
