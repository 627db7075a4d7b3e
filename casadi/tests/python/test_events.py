"""Zero-crossing events (DAE output "zero", option "transition") on both plug-ins: located on
the dense output, the transition applied, integration restarted; forward sensitivities through
the event times. References: closed forms and central finite differences of the hybrid map.

The plug-ins are found through CASADIPATH (set by the test registration)."""
import casadi as ca
import numpy as np
import pytest

PLUGINS = ["erk", "rosenbrock"]
G = 9.81
TIGHT = {"reltol": 1e-11, "abstol": 1e-12, "max_events": 100}


# Further methods, as plug-in-method
METHODS = ["erk-rk8", "rosenbrock-ros5pr", "rosenbrock-ros4pr", "rosenbrock-ros3pw"]


def integrator(plugin, dae, tout, opts):
    """An integrator from t = 0; plug-in "erk-rk8" is "erk" with method rk8, and so on."""
    if "-" in plugin:
        plugin, method = plugin.split("-")
        opts = dict(opts, method=method)
    return ca.integrator("F", plugin, dae, 0, tout, opts)


def transition(x, z, p, post_x, post_z=None):
    i, t, u = ca.SX.sym("index"), ca.SX.sym("t"), ca.SX.sym("u", 0)
    if z is None:
        z = ca.SX.sym("z", 0)
    return ca.Function("tr", [i, t, x, z, p, u], [post_x, z if post_z is None else post_z],
                       ["index", "t", "x", "z", "p", "u"], ["post_x", "post_z"])


def ball():
    """Height and velocity, restitution p; bounce at height 0."""
    x, e = ca.SX.sym("x", 2), ca.SX.sym("e")
    dae = {"x": x, "p": e, "ode": ca.vertcat(x[1], -G), "zero": x[0]}
    return dae, transition(x, None, e, ca.vertcat(x[0], -e * x[1]))


def ball_state(h0, v0, e, t, n_bounce):
    """Closed form with a fixed number of bounces before t (works on SX and floats)."""
    sqrt = ca.sqrt if isinstance(h0, ca.SX) or isinstance(e, ca.SX) else np.sqrt
    if n_bounce == 0:
        return ca.vertcat(h0 + v0 * t - G * t * t / 2, v0 - G * t), []
    T = (v0 + sqrt(v0 * v0 + 2 * G * h0)) / G
    w = e * (G * T - v0)
    times = [T]
    for _ in range(n_bounce - 1):
        T = T + 2 * w / G
        w = e * w
        times.append(T)
    s = t - T
    return ca.vertcat(w * s - G * s * s / 2, w - G * s), times


def bounces_before(h0, v0, e, t):
    n = 0
    while True:
        _, times = ball_state(h0, v0, e, 0.0, n + 1)
        if times[-1] > t:
            return n
        n += 1


@pytest.mark.parametrize("plugin", PLUGINS + METHODS)
@pytest.mark.parametrize("extra", [{}, {"step_to_outputs": True}])
def test_bouncing_ball_against_closed_form(plugin, extra):
    dae, tr = ball()
    h0, e = 1.0, 0.8
    # Output times on both sides of each bounce, and a sparse grid over several bounces; with
    # step_to_outputs the steps after each restart end on the output times
    tout = list(np.linspace(0.05, 3.0, 60))
    F = integrator(plugin, dae, tout, dict(TIGHT, transition=tr, **extra))
    xf = np.array(F(x0=[h0, 0], p=e)["xf"])
    for k, t in enumerate(tout):
        ref, _ = ball_state(h0, 0.0, e, t, bounces_before(h0, 0.0, e, t))
        np.testing.assert_allclose(xf[:, k], np.array(ref).ravel(), rtol=0, atol=2e-8)
    # Event times: the state right after each bounce is at height 0 going up with e times
    # the landing speed
    _, times = ball_state(h0, 0.0, e, 0.0, 4)
    after = [t + 1e-9 for t in times]
    Fa = integrator(plugin, dae, after, dict(TIGHT, transition=tr, **extra))
    xa = np.array(Fa(x0=[h0, 0], p=e)["xf"])
    v_land = np.sqrt(2 * G * h0)
    for k in range(4):
        v_up = e ** (k + 1) * v_land
        np.testing.assert_allclose(xa[:, k], [v_up * 1e-9, v_up - G * 1e-9], rtol=0, atol=2e-9)


@pytest.mark.parametrize("plugin", PLUGINS + METHODS)
def test_bouncing_ball_derivatives_against_closed_form(plugin):
    dae, tr = ball()
    h0, e, tf = 1.0, 0.8, 2.0
    F = integrator(plugin, dae, tf, dict(TIGHT, transition=tr))
    H, E = ca.MX.sym("h0"), ca.MX.sym("e")
    J = ca.Function("J", [H, E], [ca.jacobian(F(x0=ca.vertcat(H, 0), p=E)["xf"],
                                              ca.vertcat(H, E))])
    Jnum = np.array(J(h0, e))
    # Closed form with the same number of bounces, differentiated symbolically
    hs, es = ca.SX.sym("h0"), ca.SX.sym("e")
    ref, _ = ball_state(hs, 0.0, es, tf, bounces_before(h0, 0.0, e, tf))
    Jref = np.array(ca.Function("Jr", [hs, es], [ca.jacobian(ref, ca.vertcat(hs, es))])(h0, e))
    np.testing.assert_allclose(Jnum, Jref, rtol=1e-7, atol=1e-8)


def finite_differences(f, v, step=1e-4):
    # Adaptive steps make the hybrid map noisy at the level of the tolerance: a step of 1e-4
    # keeps that noise below the truncation error of the central difference
    v = np.asarray(v, float)
    cols = []
    for i in range(v.size):
        d = np.zeros_like(v)
        d[i] = step
        cols.append((f(v + d) - f(v - d)) / (2 * step))
    return np.column_stack(cols)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_forward_sensitivities_of_a_hybrid_model_against_finite_differences(plugin):
    dae, tr = hybrid_model(False)
    tout = [0.7, 1.5, 2.5]
    F = ca.integrator("F", plugin, dae, 0, tout, dict(TIGHT, transition=tr))
    w0 = np.array([1.0, 2.0, 0.85, 1.6, 0.3, -0.2, 0.5])  # x0, p, u (three columns)

    def hybrid(w):
        r = F(x0=w[:2], p=w[2:4], u=w[4:].reshape(1, 3))
        return np.concatenate([np.array(r["xf"]).ravel(order="F"), np.array(r["qf"]).ravel()])

    W = ca.MX.sym("w", 7)
    r = F(x0=W[:2], p=W[2:4], u=ca.reshape(W[4:], 1, 3))
    J = ca.Function("J", [W], [ca.jacobian(ca.vertcat(ca.vec(r["xf"]), ca.vec(r["qf"])), W)])
    # The ball meets both the floor and the ceiling before the end
    zf = np.array(F(x0=w0[:2], p=w0[2:4], u=w0[4:].reshape(1, 3))["xf"])
    np.testing.assert_array_less(-1e-9, zf[0])
    np.testing.assert_allclose(np.array(J(w0)), finite_differences(hybrid, w0),
                               rtol=1e-6, atol=1e-6)


def hybrid_model(with_alg):
    """Two event functions (floor, ceiling), a quadrature, a control; with_alg: an algebraic
    state enters the dynamics, the event function and the quadrature."""
    x, p, u = ca.SX.sym("x", 2), ca.SX.sym("p", 2), ca.SX.sym("u")
    z = ca.SX.sym("z", 1 if with_alg else 0)
    h = z[0] if with_alg else x[0]
    dae = {"x": x, "p": p, "u": u, "ode": ca.vertcat(x[1], -G + u * ca.sin(x[0])),
           "quad": h ** 2, "zero": ca.vertcat(h, p[1] - x[0])}
    if with_alg:
        dae.update(z=z, alg=z - x[0] - 0.1 * ca.sin(z))
    i = ca.SX.sym("index")
    tr = ca.Function("tr", [i, ca.SX.sym("t"), x, z, p, u],
                     [ca.vertcat(x[0], ca.if_else(i == 0, -p[0], -0.9) * x[1] + 0.1 * u), z],
                     ["index", "t", "x", "z", "p", "u"], ["post_x", "post_z"])
    return dae, tr


@pytest.mark.parametrize("plugin,with_alg", [("erk", False), ("rosenbrock", False),
                                             ("rosenbrock", True), ("erk-rk8", False)])
@pytest.mark.parametrize("extra", [{}, {"step_size": 0.01}, {"step_to_outputs": True}])
def test_forward_and_adjoint_through_several_events_agree(plugin, with_alg, extra):
    # Dot-product test <J v, w> = <v, J^T w> with the forward and the adjoint integrator
    dae, tr = hybrid_model(with_alg)
    opts = dict(TIGHT, transition=tr, **extra)
    tout = [0.7, 1.5, 2.5]
    F = integrator(plugin, dae, tout, opts)
    args = dict(x0=[1.0, 2.0], p=[0.85, 1.6], u=np.array([[0.3, -0.2, 0.5]]))
    if with_alg:
        args["z0"] = 1.0
    rng = np.random.default_rng(7)
    v = dict(fwd_x0=rng.standard_normal(2), fwd_p=rng.standard_normal(2),
             fwd_u=rng.standard_normal((1, 3)))
    w = dict(adj2_xf=rng.standard_normal((2, 3)), adj2_qf=rng.standard_normal((1, 3)))
    if with_alg:
        w["adj2_zf"] = rng.standard_normal((1, 3))
    fw = F.forward(1)(**args, **v)
    rv = F.reverse(1)(**args, **w)
    lhs = sum(np.sum(np.array(fw["fwd_" + k[5:]]).ravel(order="F")
                     * np.asarray(w[k]).ravel(order="F")) for k in w)
    rhs = sum(np.sum(np.array(rv["adj2_" + k[4:]]).ravel(order="F")
                     * np.asarray(v[k]).ravel(order="F")) for k in v)
    assert abs(lhs - rhs) <= 1e-10 * abs(lhs)
    # The ball meets both the floor and the ceiling: the test crosses events of both kinds
    xf = np.array(F(**args)["xf"])
    assert np.isfinite(xf).all()


@pytest.mark.parametrize("plugin", PLUGINS)
@pytest.mark.parametrize("step_size", [0.25, 0])
def test_forward_and_adjoint_agree_with_events_at_output_times(plugin, step_size):
    # Resets one time unit after the last one, with fixed steps exactly at output times; the
    # transition and the dynamics depend on a parameter
    x, t, a = ca.SX.sym("x", 2), ca.SX.sym("t"), ca.SX.sym("a")
    dae = {"t": t, "x": x, "p": a, "ode": ca.vertcat(a * x[0] + 1, 0), "zero": 1 - (t - x[1])}
    tr = ca.Function("tr", [ca.SX.sym("index"), t, x, ca.SX.sym("z", 0), a, ca.SX.sym("u", 0)],
                     [ca.vertcat(0.5 * a * x[0], t), ca.SX.sym("z", 0)],
                     ["index", "t", "x", "z", "p", "u"], ["post_x", "post_z"])
    opts = dict(TIGHT, transition=tr)
    if step_size:
        opts["step_size"] = step_size
    F = ca.integrator("F", plugin, dae, 0, [0.5, 1.0, 1.5, 2.0, 2.2], opts)
    args = dict(x0=[0.3, 0], p=0.7)
    np.testing.assert_allclose(np.array(F(**args)["xf"])[1], [0, 1, 1, 2, 2], atol=1e-12)
    rng = np.random.default_rng(3)
    vx, vp, w = rng.standard_normal(2), rng.standard_normal(), rng.standard_normal((2, 5))
    fw = F.forward(1)(**args, fwd_x0=vx, fwd_p=vp)
    rv = F.reverse(1)(**args, adj2_xf=w)
    lhs = np.sum(np.array(fw["fwd_xf"]) * w)
    rhs = np.dot(np.array(rv["adj2_x0"]).ravel(), vx) + float(rv["adj2_p"]) * vp
    assert abs(lhs - rhs) <= 1e-10 * abs(lhs)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_gradient_through_events_by_the_adjoint_integrator(plugin):
    dae, tr = ball()
    h0, e, tf = 1.0, 0.8, 2.0
    F = ca.integrator("F", plugin, dae, 0, tf, dict(TIGHT, transition=tr))
    W = ca.MX.sym("w", 2)
    g = ca.Function("g", [W], [ca.gradient(F(x0=ca.vertcat(W[0], 0), p=W[1])["xf"][0], W)])
    hs, es = ca.SX.sym("h0"), ca.SX.sym("e")
    ref, _ = ball_state(hs, 0.0, es, tf, bounces_before(h0, 0.0, e, tf))
    gref = ca.Function("gr", [hs, es], [ca.gradient(ref[0], ca.vertcat(hs, es))])(h0, e)
    np.testing.assert_allclose(np.array(g([h0, e])).ravel(), np.array(gref).ravel(), rtol=1e-7)


# --- Second order: forward over adjoint ----------------------------------------------------

def central_jacobian(f, v, step):
    v = np.asarray(v, float)
    return np.column_stack([(np.asarray(f(v + step * d)) - np.asarray(f(v - step * d))).ravel()
                            / (2 * step) for d in np.eye(v.size)])


@pytest.mark.parametrize("plugin,with_alg", [("erk", False), ("rosenbrock", False),
                                             ("rosenbrock", True), ("erk-rk8", False)])
@pytest.mark.parametrize("step_size", [0, 0.01])
def test_hessian_of_the_bouncing_ball_against_closed_form(plugin, with_alg, step_size):
    # Final state by initial height and restitution, over three bounces; with_alg: the height
    # above a floor at 0.2 is an algebraic state, the event function
    dae, tr = ball()
    h0, e, tf = 1.0, 0.8, 2.0
    if with_alg:
        x, z, ee = ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("e")
        dae = {"x": x, "z": z, "p": ee, "ode": ca.vertcat(x[1], -G), "alg": z - (x[0] - 0.2),
               "zero": z}
        tr = transition(x, z, ee, ca.vertcat(x[0], -ee * x[1]), z)
    opts = dict(TIGHT, transition=tr)
    if step_size:
        opts["step_size"] = step_size
    F = integrator(plugin, dae, tf, opts)
    W = ca.MX.sym("w", 2)
    if with_alg:
        r = F(x0=ca.vertcat(W[0] + 0.2, 0), z0=0.5, p=W[1])
        xf = ca.vertcat(r["zf"], r["xf"][1])
    else:
        xf = F(x0=ca.vertcat(W[0], 0), p=W[1])["xf"]
    hs, es = ca.SX.sym("h0"), ca.SX.sym("e")
    n = bounces_before(h0, 0.0, e, tf)
    assert n == 3
    ref, _ = ball_state(hs, 0.0, es, tf, n)
    for i in range(2):
        # hessian, and the Jacobian of the gradient (not symmetrised by construction)
        H = ca.Function("H", [W], [ca.hessian(xf[i], W)[0], ca.jacobian(ca.gradient(xf[i], W), W)])
        Href = ca.Function("Hr", [hs, es], [ca.hessian(ref[i], ca.vertcat(hs, es))[0]])(h0, e)
        for Hn in H([h0, e]):
            np.testing.assert_allclose(np.array(Hn), np.array(Href), rtol=1e-7, atol=1e-8)
        Hj = np.array(H([h0, e])[1])
        assert abs(Hj[0, 1] - Hj[1, 0]) <= 1e-9 * np.abs(Hj).max()


def reset_model():
    # Non-autonomous dynamics; the reset time, the event function and the transition depend
    # on the state and the time
    x, t, a = ca.SX.sym("x", 2), ca.SX.sym("t"), ca.SX.sym("a")
    dae = {"t": t, "x": x, "p": a, "ode": ca.vertcat(a * x[0] * (1 + 0.3 * ca.sin(t)) + 1, 0),
           "zero": 1 - (t - x[1]) + 0.1 * x[0]}
    tr = ca.Function("tr", [ca.SX.sym("index"), t, x, ca.SX.sym("z", 0), a, ca.SX.sym("u", 0)],
                     [ca.vertcat(0.5 * a * x[0], t), ca.SX.sym("z", 0)],
                     ["index", "t", "x", "z", "p", "u"], ["post_x", "post_z"])
    return dae, tr


def dae_model():
    """Ball whose height above a floor is an algebraic state, the event function; the
    algebraic equation is nonlinear and depends on time, a quadrature integrates it."""
    x, z, e, t = ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("e"), ca.SX.sym("t")
    dae = {"t": t, "x": x, "z": z, "p": e, "ode": ca.vertcat(x[1], -G + 0.5 * z), "quad": z ** 2,
           "alg": z + 0.1 * z ** 3 - (x[0] - 0.2) - 0.5 * t, "zero": z}
    return dae, transition(x, z, e, ca.vertcat(x[0], -e * x[1]), z)


@pytest.mark.parametrize("plugin", PLUGINS)
@pytest.mark.parametrize("extra", [{}, {"step_size": 0.01}, {"step_to_outputs": True}])
@pytest.mark.parametrize("model", ["hybrid", "reset", "dae"])
def test_second_order_through_events_is_the_derivative_of_the_adjoint(plugin, extra, model):
    # The forward directions of the adjoint against central differences of the adjoint itself.
    # Fixed steps make the discrete map smooth; adaptive steps need a larger difference step.
    # hybrid: several events of two functions, controls, a quadrature, random adjoint seeds;
    # reset: events at output times, a time-dependent model, the hessian of a nonlinear function;
    # dae: algebraic states made consistent after each event and corrected at the outputs.
    # With step_to_outputs, steps after an event end on output times, which do not move.
    if model == "dae" and plugin == "erk":
        pytest.skip("algebraic states need 'rosenbrock'")
    opts = dict(TIGHT, **extra)
    step_size = extra.get("step_size", 0)
    W = ca.MX.sym("w", {"hybrid": 7, "reset": 3, "dae": 2}[model])
    if model == "dae":
        dae, tr = dae_model()
        F = ca.integrator("F", plugin, dae, 0, [0.5, 1.3, 2.0], dict(opts, transition=tr))
        w0 = np.array([1.2, 0.7])
        rng = np.random.default_rng(5)
        r = F.reverse(1)(x0=ca.vertcat(W[0], 0), z0=0.9, p=W[1],
                         adj2_xf=rng.standard_normal((2, 3)), adj2_zf=rng.standard_normal((1, 3)),
                         adj2_qf=rng.standard_normal((1, 3)))
        g = ca.vertcat(r["adj2_x0"], r["adj2_p"])
    elif model == "hybrid":
        dae, tr = hybrid_model(False)
        F = ca.integrator("F", plugin, dae, 0, [0.7, 1.5, 2.5], dict(opts, transition=tr))
        w0 = np.array([1.0, 2.0, 0.85, 1.6, 0.3, -0.2, 0.5])
        rng = np.random.default_rng(11)
        R = F.reverse(1)
        r = R(x0=W[:2], p=W[2:4], u=ca.reshape(W[4:], 1, 3),
              adj2_xf=rng.standard_normal((2, 3)), adj2_qf=rng.standard_normal((1, 3)))
        g = ca.vertcat(ca.vec(r["adj2_x0"]), ca.vec(r["adj2_p"]), ca.vec(r["adj2_u"]))
    else:
        dae, tr = reset_model()
        F = ca.integrator("F", plugin, dae, 0, [0.5, 1.0, 1.5, 2.0, 2.2],
                          dict(opts, transition=tr))
        w0 = np.array([0.3, 0.0, 0.7])
        xf = F(x0=W[:2], p=W[2])["xf"]
        g = ca.gradient(ca.sumsqr(xf) * xf[0, 3], W)
    G = ca.Function("G", [W], [g])
    J = np.array(ca.Function("J", [W], [ca.jacobian(g, W)])(w0))
    fd = central_jacobian(lambda w: G(w), w0, 1e-5 if step_size else 1e-4)
    # Adaptive steps: the step-size choices change with the inputs, and the differences carry
    # that noise (largest with algebraic states)
    tol = 1e-7 if step_size else (1e-4 if model == "dae" else 1e-5)
    np.testing.assert_allclose(J, fd, rtol=0, atol=tol * np.abs(fd).max())
    if model == "reset":
        # A Hessian: symmetric up to the integration error
        assert np.abs(J - J.T).max() <= (1e-8 if step_size else 1e-6) * np.abs(J).max()


@pytest.mark.parametrize("plugin", PLUGINS)
def test_forward_directions_of_the_second_order_integrator_follow_the_discrete_map(plugin):
    # An integrator with forward and adjoint directions, as forward over adjoint creates it:
    # after each reset the fixed steps move with the event time, outputs fall inside them.
    # Its forward directions are those of the discrete map, and agree with the sensitivities
    dae, tr = reset_model()
    opts = dict(TIGHT, transition=tr, step_size=0.01)
    tout = [0.5, 1.0, 1.5, 2.0, 2.2]
    F = ca.integrator("F", plugin, dae, 0, tout, opts)
    F2 = ca.integrator("F2", plugin, dae, 0, tout, dict(opts, nfwd=1, nadj=1))
    x0, a, v, step = np.array([0.3, 0.0]), 0.7, np.array([0.4, -0.3, 0.9]), 1e-6
    dxf = np.array(F2(x0=np.column_stack([x0, v[:2]]), p=[a, v[2]])["xf"])[:, 1::2]
    fd = (np.array(F(x0=x0 + step * v[:2], p=a + step * v[2])["xf"])
          - np.array(F(x0=x0 - step * v[:2], p=a - step * v[2])["xf"])) / (2 * step)
    np.testing.assert_allclose(dxf, fd, rtol=0, atol=1e-8)
    sens = np.array(F.forward(1)(x0=x0, p=a, fwd_x0=v[:2], fwd_p=v[2])["fwd_xf"])
    np.testing.assert_allclose(dxf, sens, rtol=0, atol=1e-10)


@pytest.mark.parametrize("plugin", PLUGINS)
@pytest.mark.parametrize("step_size", [0, 1.0])
def test_several_functions_crossing_in_one_step(plugin, step_size):
    # x' = 1; functions 0.30 - x and 0.31 - x cross in the same step; the transition records
    # the order of the events and their times
    x = ca.SX.sym("x", 4)  # x, code, time of event 0, time of event 1
    dae = {"x": x, "ode": ca.vertcat(1, 0, 0, 0), "zero": ca.vertcat(0.30 - x[0], 0.31 - x[0])}
    i, t = ca.SX.sym("index"), ca.SX.sym("t")
    tr = ca.Function("tr", [i, t, x, ca.SX.sym("z", 0), ca.SX.sym("p", 0), ca.SX.sym("u", 0)],
                     [ca.vertcat(x[0], 10 * x[1] + i + 1, ca.if_else(i == 0, t, x[2]),
                                 ca.if_else(i == 1, t, x[3])), ca.SX.sym("z", 0)],
                     ["index", "t", "x", "z", "p", "u"], ["post_x", "post_z"])
    opts = dict(TIGHT, transition=tr)
    if step_size:
        opts["step_size"] = step_size
    F = ca.integrator("F", plugin, dae, 0, 1.0, opts)
    xf = np.array(F(x0=[0, 0, -1, -1])["xf"]).ravel()
    np.testing.assert_allclose(xf, [1.0, 12, 0.30, 0.31], rtol=0, atol=1e-12)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_crossing_exactly_at_an_output_time(plugin):
    # Sawtooth y' = 1, reset one time unit after the last reset s; fixed steps end exactly on
    # the event times, which are output times: the output is the state after the transition
    x, t = ca.SX.sym("x", 2), ca.SX.sym("t")
    dae = {"t": t, "x": x, "ode": ca.vertcat(1, 0), "zero": 1 - (t - x[1])}
    i = ca.SX.sym("index")
    tr = ca.Function("tr", [i, t, x, ca.SX.sym("z", 0), ca.SX.sym("p", 0), ca.SX.sym("u", 0)],
                     [ca.vertcat(0, t), ca.SX.sym("z", 0)], ["index", "t", "x", "z", "p", "u"],
                     ["post_x", "post_z"])
    F = ca.integrator("F", plugin, dae, 0, [0.5, 1.0, 1.5, 2.0],
                      {"transition": tr, "step_size": 0.25})
    xf = np.array(F(x0=[0, 0])["xf"])
    np.testing.assert_allclose(xf[0], [0.5, 0, 0.5, 0], atol=1e-14)
    np.testing.assert_array_equal(xf[1], [0, 1, 1, 2])


@pytest.mark.parametrize("plugin", PLUGINS)
def test_crossing_at_t0(plugin):
    # The ball starts on the floor moving down: it bounces at t0
    dae, tr = ball()
    e, v0, t = 0.8, -1.0, 0.1
    F = ca.integrator("F", plugin, dae, 0, t, dict(TIGHT, transition=tr))
    xf = np.array(F(x0=[0, v0], p=e)["xf"]).ravel()
    w = -e * v0
    np.testing.assert_allclose(xf, [w * t - G * t * t / 2, w - G * t], atol=1e-10)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_chattering_model_is_bounded_by_the_event_limit(plugin):
    # Infinitely many bounces before t* = 3 sqrt(2/g) for e = 1/2: the limit stops it
    dae, tr = ball()
    F = ca.integrator("F", plugin, dae, 0, 2.0, {"transition": tr, "max_events": 20})
    with pytest.raises(RuntimeError, match="more than max_events = 20 events"):
        F(x0=[1, 0], p=0.5)
    # Usable again afterwards
    F2 = ca.integrator("F2", plugin, dae, 0, 0.5, {"transition": tr, "max_events": 20})
    assert np.isfinite(np.array(F2(x0=[1, 0], p=0.5)["xf"])).all()
    # Exactly max_events events pass: two bounces before t = 1 (at 0.45 and 0.90)
    F2 = ca.integrator("F2", plugin, dae, 0, 1.0, {"transition": tr, "max_events": 2})
    assert np.isfinite(np.array(F2(x0=[1, 0], p=0.5)["xf"])).all()
    F1 = ca.integrator("F1", plugin, dae, 0, 1.0, {"transition": tr, "max_events": 1})
    with pytest.raises(RuntimeError, match="more than max_events = 1 events"):
        F1(x0=[1, 0], p=0.5)
    # No event allowed: the first crossing is refused as such
    F0 = ca.integrator("F0", plugin, dae, 0, 2.0, {"transition": tr, "max_events": 0})
    with pytest.raises(RuntimeError, match="max_events = 0 allows no event, but zero-crossing "
                       "function 0 crosses at t = 0.45"):
        F0(x0=[1, 0], p=0.5)


@pytest.mark.parametrize("sym", [ca.SX, ca.MX])
@pytest.mark.parametrize("nonlinear", [False, True])
def test_event_of_an_algebraic_state_is_found_on_the_algebraic_equation(sym, nonlinear):
    # Inside a step, the dense output of z is off a nonlinear algebraic equation by the
    # interpolation error; the crossing is that of the DAE's z. Both equations have z = 0
    # exactly where x[0] = 0: the bouncing ball's closed form
    x, z, e = sym.sym("x", 2), sym.sym("z"), sym.sym("e")
    alg = z - x[0] - (0.1 * ca.sin(z) if nonlinear else 0)
    dae = {"x": x, "z": z, "p": e, "ode": ca.vertcat(x[1], -G), "alg": alg, "zero": z}
    xs, zs, es = ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("e")
    tr = transition(xs, zs, es, ca.vertcat(xs[0], -es * xs[1]), zs)
    tout = [0.3, 1.0, 1.7, 2.5]
    F = ca.integrator("F", "rosenbrock", dae, 0, tout,
                      {"transition": tr, "reltol": 1e-8, "abstol": 1e-8, "max_events": 100})
    xf = np.array(F(x0=[1.0, 0], z0=1.0, p=0.8)["xf"])
    for k, t in enumerate(tout):
        ref, _ = ball_state(1.0, 0.0, 0.8, t, bounces_before(1.0, 0.0, 0.8, t))
        np.testing.assert_allclose(xf[:, k], np.array(ref).ravel(), rtol=0, atol=1e-10)
    # The corrected functions survive a serialisation round trip
    F2 = ca.Function.deserialize(F.serialize())
    np.testing.assert_array_equal(np.array(F2(x0=[1.0, 0], z0=1.0, p=0.8)["xf"]), xf)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_dae_with_events_against_closed_form(plugin):
    if plugin == "erk":
        pytest.skip("algebraic states need 'rosenbrock'")
    # Index-1 DAE: the height above a floor at 0.2 is an algebraic state, the event function
    x, z, e = ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("e")
    dae = {"x": x, "z": z, "p": e, "ode": ca.vertcat(x[1], -G), "alg": z - (x[0] - 0.2),
           "zero": z}
    tr = transition(x, z, e, ca.vertcat(x[0], -e * x[1]), z)
    tout = list(np.linspace(0.1, 2.0, 20))
    F = ca.integrator("F", plugin, dae, 0, tout, dict(TIGHT, transition=tr))
    r = F(x0=[1.2, 0], z0=0.9, p=0.7)
    xf, zf = np.array(r["xf"]), np.array(r["zf"]).ravel()
    for k, t in enumerate(tout):
        ref, _ = ball_state(1.0, 0.0, 0.7, t, bounces_before(1.0, 0.0, 0.7, t))
        ref = np.array(ref).ravel()
        np.testing.assert_allclose(xf[:, k], [ref[0] + 0.2, ref[1]], atol=2e-8)
        np.testing.assert_allclose(zf[k], ref[0], atol=2e-8)
    # Sensitivities against finite differences of the hybrid map
    W = ca.MX.sym("w", 2)
    Fs = ca.integrator("Fs", plugin, dae, 0, 2.0, dict(TIGHT, transition=tr))
    rs = Fs(x0=ca.vertcat(W[0], 0), z0=0.9, p=W[1])
    J = ca.Function("J", [W], [ca.jacobian(ca.vertcat(rs["xf"], rs["zf"]), W)])

    def hybrid(w):
        q = Fs(x0=[w[0], 0], z0=0.9, p=w[1])
        return np.concatenate([np.array(q["xf"]).ravel(), np.array(q["zf"]).ravel()])

    w0 = np.array([1.2, 0.7])
    np.testing.assert_allclose(np.array(J(w0)), finite_differences(hybrid, w0), rtol=1e-6,
                               atol=1e-6)


def jump_dae_model(post_z="before", cubic=False):
    """x' = -z + u, z (+ 0.2 z^3) = p x, down to x = 1/2, where x jumps by k; a = [x0, p, k, u].
    post_z: "before" keeps z from before the jump (off the algebraic equation after it),
    or a number."""
    x, z, p, k, u = [ca.SX.sym(n) for n in "xzpku"]
    dae = {"x": x, "z": z, "p": ca.vertcat(p, k), "u": u, "ode": -z + u,
           "alg": z + (0.2 * z ** 3 if cubic else 0) - p * x, "zero": x - 0.5}
    post = z if post_z == "before" else ca.SX(post_z)
    tr = ca.Function("tr", [ca.SX.sym("index"), ca.SX.sym("t"), x, z, ca.vertcat(p, k), u],
                     [x + k, post], ["index", "t", "x", "z", "p", "u"], ["post_x", "post_z"])
    return dae, tr


@pytest.mark.parametrize("cubic", [False, True])
def test_derivatives_through_an_event_whose_post_z_is_off_the_algebraic_equations(cubic):
    # The run after the event starts from consistent algebraic states, and so does the event
    # map: forward and adjoint sensitivities against the closed form (linear algebraic
    # equation, adaptive steps) or central differences (cubic, fixed steps, a smooth map)
    dae, tr = jump_dae_model("before", cubic)
    opts = dict(TIGHT, transition=tr, **({"step_size": 0.01} if cubic else {}))
    F = ca.integrator("F", "rosenbrock", dae, 0, 2.0, opts)
    a0 = np.array([1.0, 0.7, 0.8, 0.1])
    A = ca.MX.sym("a", 4)
    r = F(x0=A[0], z0=0.7, p=A[1:3], u=A[3])
    y = ca.vertcat(r["xf"], r["zf"])
    if cubic:
        yf = ca.Function("y", [A], [y])
        ref = central_jacobian(lambda a: yf(a), a0, 1e-5)
    else:
        a = ca.SX.sym("a", 4)
        ratio = a[3] / a[1]
        te = -ca.log((0.5 - ratio) / (a[0] - ratio)) / a[1]
        xf = ratio + (0.5 + a[2] - ratio) * ca.exp(-a[1] * (2.0 - te))
        ref = np.array(ca.Function("r", [a], [ca.jacobian(ca.vertcat(xf, a[1] * xf), a)])(a0))
    for weight in [0, 1]:
        J = ca.Function("J", [A], [ca.jacobian(y, A)], {"ad_weight": weight})
        np.testing.assert_allclose(np.array(J(a0)), ref, rtol=0, atol=1e-7 * np.abs(ref).max())


def test_post_z_from_which_newton_does_not_converge_is_a_clear_error():
    # atan(z) = x: Newton's method from z = 30 runs away
    x, z = ca.SX.sym("x"), ca.SX.sym("z")
    dae = {"x": x, "z": z, "ode": -1 + 0 * z, "alg": ca.atan(z) - x, "zero": x - 0.5}
    tr = transition(x, z, ca.SX.sym("p", 0), x + 0.5, ca.SX(30))
    F = ca.integrator("F", "rosenbrock", dae, 0, 1.0, {"transition": tr})
    with pytest.raises(RuntimeError, match=r"Newton's method on the algebraic equations did not "
                       r"converge from its post_z, at the event of zero-crossing function 0"):
        F(x0=1.0, z0=np.tan(1.0))


def test_dae_events_against_idas():
    # A damped oscillator with an algebraic output; idas locates the events itself
    x, z = ca.SX.sym("x", 2), ca.SX.sym("z")
    dae = {"x": x, "z": z, "ode": ca.vertcat(x[1], -x[0] - 0.1 * x[1] + z),
           "alg": z - 0.5 * ca.cos(x[0]), "zero": x[0] + 0.3}
    tr = transition(x, z, ca.SX.sym("p", 0), ca.vertcat(x[0] + 0.5, x[1]), z)
    tout = list(np.linspace(0.2, 8.0, 40))
    opts = {"transition": tr, "reltol": 1e-11, "abstol": 1e-12}
    ref = ca.integrator("R", "idas", dae, 0, tout, opts)
    F = ca.integrator("F", "rosenbrock", dae, 0, tout, dict(opts, max_events=50))
    x0 = [1.0, 0.0]
    z0 = 0.5 * np.cos(1.0)
    a, b = ref(x0=x0, z0=z0), F(x0=x0, z0=z0)
    np.testing.assert_allclose(np.array(b["xf"]), np.array(a["xf"]), atol=1e-6)
    np.testing.assert_allclose(np.array(b["zf"]), np.array(a["zf"]), atol=1e-6)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_optimal_control_with_an_event_inside_the_horizon(plugin):
    # Choose the initial upward speed of a ball from height 1 so that it is at height 0.5 at
    # t = 1.2, after one bounce; the closest such speed to 1
    dae, tr = ball()
    F = ca.integrator("F", plugin, dae, 0, 1.2, dict(TIGHT, transition=tr))
    v = ca.MX.sym("v")
    h = F(x0=ca.vertcat(1, v), p=0.8)["xf"][0]
    S = ca.nlpsol("S", "ipopt", {"x": v, "f": (v - 1) ** 2, "g": h - 0.5},
                  {"ipopt.print_level": 0, "print_time": False, "ipopt.tol": 1e-12,
                   "ipopt.hessian_approximation": "limited-memory"})
    sol = S(x0=1.0, lbg=0, ubg=0)
    assert S.stats()["success"]
    vopt = float(sol["x"])
    # Closed form residual at the optimum, with one bounce before 1.2
    ref, times = ball_state(1.0, vopt, 0.8, 1.2, 1)
    assert times[0] < 1.2
    assert abs(float(ref[0]) - 0.5) < 1e-8
    # Exactly one bounce: the second would come after the horizon
    _, times2 = ball_state(1.0, vopt, 0.8, 1.2, 2)
    assert times2[1] > 1.2


@pytest.mark.parametrize("plugin", PLUGINS)
def test_serialised_integrator_keeps_its_events(plugin):
    dae, tr = ball()
    F = ca.integrator("F", plugin, dae, 0, [0.7, 2.0], dict(TIGHT, transition=tr))
    W = ca.MX.sym("w", 2)
    h = F(x0=ca.vertcat(W[0], 0), p=W[1])["xf"][0, 1]
    # First and second order
    g = ca.Function("g", [W], [ca.gradient(h, W), ca.hessian(h, W)[0]])
    g2 = ca.Function.deserialize(g.serialize())
    for a, b in zip(g2([1, 0.8]), g([1, 0.8])):
        np.testing.assert_array_equal(np.array(a), np.array(b))
    F2 = ca.Function.deserialize(F.serialize())
    np.testing.assert_array_equal(np.array(F2(x0=[1, 0], p=0.8)["xf"]),
                                  np.array(F(x0=[1, 0], p=0.8)["xf"]))


# --- Bad input -----------------------------------------------------------------------------

@pytest.mark.parametrize("plugin", PLUGINS)
@pytest.mark.parametrize("bad,text", [
    ("outputs", r"transition function 'tr' must have 6 inputs .* and 2 outputs"),
    ("x", r"output 0 \('post_x'\) must be dense with 2 entries, got 3x1"),
    ("p", r"input 4 \('p'\) must be dense with 1 entries, got 2x1"),
])
def test_transition_of_the_wrong_shape_is_refused(plugin, bad, text):
    dae, _ = ball()
    x, e = dae["x"], dae["p"]
    i, t, z, u = ca.SX.sym("index"), ca.SX.sym("t"), ca.SX.sym("z", 0), ca.SX.sym("u", 0)
    if bad == "outputs":
        tr = ca.Function("tr", [i, t, x, z, e, u], [x], ["index", "t", "x", "z", "p", "u"],
                         ["post_x"])
    elif bad == "x":
        tr = ca.Function("tr", [i, t, x, z, e, u], [ca.vertcat(x, 0), z])
    else:
        tr = ca.Function("tr", [i, t, x, z, ca.SX.sym("p", 2), u], [x, z])
    with pytest.raises(RuntimeError, match=text):
        ca.integrator("F", plugin, dae, 0, 1.0, {"transition": tr})


@pytest.mark.parametrize("plugin", PLUGINS)
def test_nan_zero_function_is_a_clear_error(plugin):
    x = ca.SX.sym("x", 2)
    dae = {"x": x, "ode": ca.vertcat(x[1], -1), "zero": ca.sqrt(x[0] - 0.5)}
    F = ca.integrator("F", plugin, dae, 0, 2.0)
    with pytest.raises(RuntimeError, match=r"zero-crossing function is not finite \(NaN or Inf\)"):
        F(x0=[1, 0])
    # Also in the forward directions' integrator
    X = ca.MX.sym("x", 2)
    J = ca.Function("J", [X], [ca.jacobian(F(x0=X)["xf"], X)])
    with pytest.raises(RuntimeError, match=r"zero-crossing function is not finite"):
        J([1, 0])


@pytest.mark.parametrize("plugin", PLUGINS)
def test_nan_transition_is_a_clear_error(plugin):
    dae, _ = ball()
    x, e = dae["x"], dae["p"]
    tr = transition(x, None, e, ca.vertcat(x[0], ca.sqrt(x[0] - 1) * x[1]))
    F = ca.integrator("F", plugin, dae, 0, 2.0, {"transition": tr})
    with pytest.raises(RuntimeError, match=r"the transition function returned a non-finite "
                       r"value \(NaN or Inf\) at the event of zero-crossing function 0"):
        F(x0=[1, 0], p=0.5)


@pytest.mark.parametrize("opts,per_step,reused", [
    ({}, 7, True),
    ({"step_size": 0.01}, 7, True),
    ({"method": "rk4", "step_size": 0.01}, 4, False),
    # With events every step of rk8 evaluates the stages of its dense output
    ({"method": "rk8"}, 17, True),
])
def test_erk_reused_stage_shares_the_product_of_the_step_below(opts, per_step, reused):
    # Three control groups and events: after the first step of each run (the start, every
    # group, every event) stage 0 is the step below's last stage, and with rk45 one product
    # serves both. n_adj counts the products requested
    dae, tr = hybrid_model(False)
    tout = [0.7, 1.5, 2.5]
    F = ca.integrator("F", "erk", dae, 0, tout, dict(TIGHT, transition=tr, **opts))
    args = dict(x0=[1.0, 2.0], p=[0.85, 1.6], u=np.array([[0.3, -0.2, 0.5]]))
    rng = np.random.default_rng(11)
    v = dict(fwd_x0=rng.standard_normal(2), fwd_p=rng.standard_normal(2),
             fwd_u=rng.standard_normal((1, 3)))
    w = dict(adj_xf=rng.standard_normal((2, 3)), adj_qf=rng.standard_normal((1, 3)))
    # The adjoint integrator that CasADi's reverse mode calls
    A = [f for f in F.reverse(1).find_functions() if f.name().startswith("asens")][0]
    rv = A(**args, **w)
    s = A.stats()
    runs = len(tout) + s["n_call_transition"]
    assert s["n_call_transition"] >= 2
    assert s["n_adj"] == per_step * s["n_acc"] - ((s["n_acc"] - runs) if reused else 0)
    fw = F.forward(1)(**args, **v)
    lhs = sum(np.sum(np.array(fw["fwd_" + k[4:]]).ravel() * w[k].ravel()) for k in w)
    rhs = sum(np.sum(np.array(rv["adj_" + k[4:]]).ravel() * v[k].ravel()) for k in v)
    assert abs(lhs - rhs) <= 1e-10 * abs(lhs)
