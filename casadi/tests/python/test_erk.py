"""The "erk" integrator as users call it: casadi.integrator(name, "erk", dae, t0, tout, opts).

The plug-in is found through CASADIPATH (set by the test registration)."""
import os
import subprocess
import sys

import casadi as ca
import numpy as np
import pytest


def stats_of(F):
    return {k: v for k, v in F.stats().items() if k.startswith("n_")}


def oscillator():
    x = ca.SX.sym("x", 2)
    return {"x": x, "ode": ca.vertcat(x[1], -x[0])}


# --- Known solutions ---------------------------------------------------------------------

def test_linear_system_matches_matrix_exponential():
    A = np.array([[-0.5, 2.0, 0.0], [-2.0, -0.5, 0.3], [0.0, 0.0, -1.5]])
    x = ca.SX.sym("x", 3)
    tout = np.linspace(0.25, 4.0, 16)
    F = ca.integrator("F", "erk", {"x": x, "ode": ca.mtimes(A, x)}, 0, tout,
                      {"reltol": 1e-9, "abstol": 1e-12})
    x0 = np.array([1.0, -0.5, 2.0])
    xf = np.array(F(x0=x0)["xf"])
    w, V = np.linalg.eig(A)
    for k, t in enumerate(tout):
        exact = np.real(V @ np.diag(np.exp(w * t)) @ np.linalg.solve(V, x0))
        np.testing.assert_allclose(xf[:, k], exact, rtol=1e-7, atol=1e-9)


def test_harmonic_oscillator_over_many_periods():
    tout = 2 * np.pi * np.arange(1, 51)
    F = ca.integrator("F", "erk", oscillator(), 0, tout, {"reltol": 1e-10, "abstol": 1e-10})
    xf = np.array(F(x0=[1, 0])["xf"])
    np.testing.assert_allclose(xf[0], 1.0, atol=5e-7)
    np.testing.assert_allclose(xf[1], 0.0, atol=5e-7)


def exact_piecewise(p, x0, tgrid, ucols):
    """x' = -p x + u with u constant per output interval, q' = x^2: closed form."""
    xs, qs, x, q, t = [], [], x0, 0.0, 0.0
    for tk, u in zip(tgrid, ucols):
        s = tk - t
        a, b = u / p, x - u / p
        q += a * a * s + 2 * a * b * (1 - np.exp(-p * s)) / p + b * b * (1 - np.exp(-2 * p * s)) / (2 * p)
        x = a + b * np.exp(-p * s)
        t = tk
        xs.append(x)
        qs.append(q)
    return np.array(xs), np.array(qs)


@pytest.mark.parametrize("method,opts,tol", [
    ("rk45", {"reltol": 1e-10, "abstol": 1e-12}, 1e-8),
    ("rk8", {"reltol": 1e-10, "abstol": 1e-12}, 1e-9),
    ("rk8", {"step_size": 0.05}, 1e-10),
    ("rk4", {"step_size": 0.01}, 1e-7),
])
def test_parameters_controls_and_quadratures(method, opts, tol):
    x, p, u = ca.SX.sym("x"), ca.SX.sym("p"), ca.SX.sym("u")
    dae = {"x": x, "p": p, "u": u, "ode": -p * x + u, "quad": x ** 2}
    tout = [0.5, 1.0, 1.7, 2.5]
    ucols = [1.0, -2.0, 0.5, 3.0]
    opts = dict(opts, method=method)
    F = ca.integrator("F", "erk", dae, 0, tout, opts)
    r = F(x0=0.3, p=1.3, u=ucols)
    xs, qs = exact_piecewise(1.3, 0.3, tout, ucols)
    np.testing.assert_allclose(np.array(r["xf"]).ravel(), xs, atol=tol)
    np.testing.assert_allclose(np.array(r["qf"]).ravel(), qs, atol=tol)


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
def test_control_groups_refuse_controls_that_differ_inside_a_group(plugin):
    # x' = u on groups [2, 2]: once columns 2 and 4 were ignored (x = 10, 20, 50, 80 for
    # u = [10, 20, 30, 40]), and one column per group, repeated by CasADi to [10, 20, 10, 20],
    # gave 10, 20, 30, 40
    x, u = ca.SX.sym("x"), ca.SX.sym("u")
    F = ca.integrator("F", plugin, {"x": x, "u": u, "ode": u}, 0, [1.0, 2.0, 3.0, 4.0],
                      {"control_group_size": [2, 2]})
    for bad, k, v in [([10.0, 20.0, 30.0, 40.0], 1, 20), ([10.0, 20.0], 1, 20),
                      ([10.0, 10.0, 30.0, 40.0], 3, 40)]:
        g, cols = (0, "0 to 1") if k == 1 else (1, "2 to 3")
        with pytest.raises(RuntimeError, match=r"control group %d \(control_group_size \[2, 2\]\) "
                           r"covers columns %s of u, whose controls must be equal, but "
                           r"u\[0, %d\] = \S+ and u\[0, %d\] = %d\. u has one column per output "
                           r"time \(4\), not one per group" % (g, cols, k - 1, k, v)):
            F(x0=0, u=ca.DM([bad]))
    r = F(x0=0, u=ca.DM([[10.0, 10.0, 30.0, 30.0]]))
    np.testing.assert_allclose(np.array(r["xf"]).ravel(), [10, 20, 50, 80], rtol=1e-10)
    # Sensitivities with respect to u are those of each group's first column, in both modes
    U = ca.MX.sym("u", 1, 4)
    xf = F(x0=0, u=U)["xf"]
    expect = [[1, 0, 0, 0], [2, 0, 0, 0], [2, 0, 1, 0], [2, 0, 2, 0]]
    eye = np.eye(4).reshape(1, 16)
    J = ca.Function("J", [U], [ca.jtimes(xf, U, eye), ca.jtimes(xf, U, eye, True)])
    fwd, adj = (np.array(v).reshape(4, 4) for v in J([1.0, 1.0, 2.0, 2.0]))
    np.testing.assert_allclose(fwd.T, expect, atol=1e-10)
    np.testing.assert_allclose(adj, expect, atol=1e-10)


def test_output_at_t0_is_the_initial_state():
    F = ca.integrator("F", "erk", oscillator(), 0, [0.0, 1.0])
    xf = np.array(F(x0=[0.25, -1])["xf"])
    np.testing.assert_array_equal(xf[:, 0], [0.25, -1])


# --- Steps and evaluations ---------------------------------------------------------------

def test_outputs_inside_steps_come_from_dense_output():
    x = ca.SX.sym("x")
    dae = {"x": x, "ode": -0.5 * x}
    one = ca.integrator("F", "erk", dae, 0, 2.0, {"reltol": 1e-6})
    one(x0=1)
    tout = np.linspace(0.01, 2.0, 200)
    many = ca.integrator("F", "erk", dae, 0, tout, {"reltol": 1e-6})
    xf = np.array(many(x0=1)["xf"]).ravel()
    s1, s2 = stats_of(one), stats_of(many)
    assert s2["n_acc"] == s1["n_acc"] < 20
    assert s2["n_rhs"] == s1["n_rhs"]
    np.testing.assert_allclose(xf, np.exp(-0.5 * tout), rtol=1e-5)


def test_rk45_spends_six_evaluations_per_step_after_the_first():
    x = ca.SX.sym("x", 2)
    dae = {"x": x, "ode": ca.vertcat(x[1], (1 - x[0] ** 2) * x[1] - x[0])}
    F = ca.integrator("F", "erk", dae, 0, 20.0, {"reltol": 1e-8})
    F(x0=[2, 0])
    s = F.stats()
    assert s["n_rej"] > 0  # a retry reuses row 0 as well
    assert s["n_rhs"] == 1 + 6 * (s["n_acc"] + s["n_rej"])
    # Every evaluation is of the model's right-hand side; the host's initial step estimate adds one
    assert s["n_call_ivp_rhs"] == s["n_rhs"] + s["n_rhs_host"]


def kepler(e):
    """Two-body orbit of eccentricity e and period 2 pi from the pericentre; closed form."""
    x = ca.SX.sym("x", 4)
    r3 = (x[0] ** 2 + x[1] ** 2) ** 1.5
    dae = {"x": x, "ode": ca.vertcat(x[2], x[3], -x[0] / r3, -x[1] / r3)}

    def exact(t):
        E = t
        for _ in range(50):
            E -= (E - e * np.sin(E) - t) / (1 - e * np.cos(E))
        s, d = np.sqrt(1 - e * e), 1 - e * np.cos(E)
        return np.array([np.cos(E) - e, s * np.sin(E), -np.sin(E) / d, s * np.cos(E) / d])

    return dae, [1 - e, 0, 0, np.sqrt((1 + e) / (1 - e))], exact


def test_rk8_at_tight_tolerances_takes_fewer_steps_with_thirteen_evaluations():
    # A two-body orbit of eccentricity 0.6 over two periods at reltol 1e-11: rk8 reaches the
    # accuracy of rk45 in a fraction of its steps. Thirteen evaluations per attempt (the last
    # stage serves as the first of the next step); with output times inside steps, three more
    # for each such step, and the same steps
    dae, x0, exact = kepler(0.6)
    tf = 4 * np.pi
    opts = {"reltol": 1e-11, "abstol": 1e-13}
    errs, stats = {}, {}
    for m in ["rk45", "rk8"]:
        F = ca.integrator("F", "erk", dae, 0, tf, dict(opts, method=m))
        errs[m] = np.max(np.abs(np.array(F(x0=x0)["xf"]).ravel() - exact(tf)))
        stats[m] = stats_of(F)
    s = stats["rk8"]
    assert s["n_rhs"] == 1 + 13 * (s["n_acc"] + s["n_rej"])
    assert s["n_acc"] < stats["rk45"]["n_acc"] / 4
    assert s["n_rhs"] < stats["rk45"]["n_rhs"] / 2
    assert errs["rk8"] < 1e-9 and errs["rk45"] < 1e-8
    tout = np.linspace(0, tf, 101)[1:]
    F = ca.integrator("F", "erk", dae, 0, tout, dict(opts, method="rk8"))
    xf = np.array(F(x0=x0)["xf"])
    m = stats_of(F)
    assert m["n_acc"] == s["n_acc"] and m["n_rej"] == s["n_rej"]
    extra = m["n_rhs"] - s["n_rhs"]
    assert extra % 3 == 0 and s["n_acc"] // 2 < extra // 3 <= s["n_acc"]
    np.testing.assert_array_equal(xf[:, -1], np.array(F(x0=x0)["xf"])[:, -1])
    dense = max(np.max(np.abs(xf[:, k] - exact(t))) for k, t in enumerate(tout))
    assert dense < 1e-9


def test_rk4_default_is_twenty_steps_of_four_evaluations():
    F = ca.integrator("F", "erk", oscillator(), 0.5, [1.0, 2.5, 3.0], {"method": "rk4"})
    xf = np.array(F(x0=[1, 0])["xf"])
    s = stats_of(F)
    assert s["n_acc"] == 20 and s["n_rhs"] == 80 and s["n_rej"] == 0
    np.testing.assert_allclose(xf[0], np.cos(np.array([1.0, 2.5, 3.0]) - 0.5), atol=2e-4)


def test_rk4_keeps_a_given_step_size():
    F = ca.integrator("F", "erk", oscillator(), 0, 1.0, {"method": "rk4", "step_size": 0.1})
    F(x0=[1, 0])
    assert stats_of(F)["n_acc"] == 10


def test_fixed_step_runs_follow_control_groups():
    # Run of 0 -> 2.1 with step_size 0.3: 7 steps; then 2.1 -> 3.0: 3 steps
    x, u = ca.SX.sym("x"), ca.SX.sym("u")
    F = ca.integrator("F", "erk", {"x": x, "u": u, "ode": u}, 0, [2.1, 3.0],
                      {"method": "rk45", "step_size": 0.3})
    r = F(x0=0, u=[1, 2])
    assert stats_of(F)["n_acc"] == 10
    np.testing.assert_allclose(np.array(r["xf"]).ravel(), [2.1, 3.9], rtol=1e-12)


def test_agrees_with_cvodes_at_tight_tolerances():
    x, p = ca.SX.sym("x", 2), ca.SX.sym("p", 2)
    dae = {"x": x, "p": p,
           "ode": ca.vertcat(p[0] * x[0] - x[0] * x[1], x[0] * x[1] - p[1] * x[1])}
    tout = np.linspace(0.5, 15, 30)
    args = dict(x0=[1.5, 0.7], p=[1.1, 0.9])
    E = ca.integrator("E", "erk", dae, 0, tout, {"reltol": 1e-11, "abstol": 1e-12})
    C = ca.integrator("C", "cvodes", dae, 0, tout, {"reltol": 1e-13, "abstol": 1e-13})
    np.testing.assert_allclose(np.array(E(**args)["xf"]), np.array(C(**args)["xf"]),
                               rtol=1e-8, atol=1e-9)


@pytest.mark.parametrize("method", ["rk45", "rk8"])
def test_forward_sensitivities_match_cvodes(method):
    x, p = ca.SX.sym("x", 2), ca.SX.sym("p")
    dae = {"x": x, "p": p, "ode": ca.vertcat(x[1], -p * ca.sin(x[0])), "quad": x[0] ** 2}
    X0, P = ca.MX.sym("x0", 2), ca.MX.sym("p")
    jacs = []
    for plugin, opts in [("erk", {"reltol": 1e-11, "abstol": 1e-12, "method": method}),
                         ("cvodes", {"reltol": 1e-13, "abstol": 1e-13})]:
        F = ca.integrator("F", plugin, dae, 0, [1.0, 2.0], opts)
        r = F(x0=X0, p=P)
        out = ca.vertcat(ca.vec(r["xf"]), ca.vec(r["qf"]))
        J = ca.Function("J", [X0, P], [ca.jacobian(out, ca.vertcat(X0, P))])
        jacs.append(np.array(J([0.5, 0.1], 2.0)))
    np.testing.assert_allclose(jacs[0], jacs[1], rtol=1e-7, atol=1e-8)


def test_fixed_step_runs_are_bounded_by_max_num_steps():
    # A run plans at most max_num_steps per output interval; the derivative integrator agrees
    x, p = ca.SX.sym("x"), ca.SX.sym("p")
    dae = {"x": x, "p": p, "ode": -p * x}
    opts = {"method": "rk4", "step_size": 0.05}
    with pytest.raises(RuntimeError, match="plans 20 steps from t = 0 to 1, more than "
                                           "max_num_steps = 5 per output interval"):
        ca.integrator("F", "erk", dae, 0, 1.0, dict(opts, max_num_steps=5))
    # Two output intervals in one run allow twice the steps
    ca.integrator("F", "erk", dae, 0, [0.5, 1.0], dict(opts, max_num_steps=10))
    F = ca.integrator("F", "erk", dae, 0, 1.0, dict(opts, max_num_steps=20))
    X0, P = ca.MX.sym("x0"), ca.MX.sym("p")
    J = ca.Function("J", [X0, P], [ca.jacobian(F(x0=X0, p=P)["xf"], ca.vertcat(X0, P))])
    np.testing.assert_allclose(np.array(J(2.0, 0.7)).ravel(),
                               [np.exp(-0.7), -2.0 * np.exp(-0.7)], rtol=1e-6)
    # A step size of 1e-12 is refused up front instead of planning 1e13 steps
    with pytest.raises(RuntimeError, match="max_num_steps = 10000"):
        ca.integrator("F", "erk", dae, 0, 10.0, {"method": "rk4", "step_size": 1e-12})


def test_fixed_steps_far_from_time_zero():
    # Every step of a run is taken: x' = 1 gives the run's length
    x = ca.SX.sym("x")
    t0 = 1.7e9
    F = ca.integrator("F", "erk", {"x": x, "ode": 1}, t0, t0 + 1e-5,
                      {"method": "rk4", "step_size": 1e-6})
    assert float(F(x0=0)["xf"]) == pytest.approx((t0 + 1e-5) - t0, rel=1e-12)
    # Steps below the spacing of doubles near t are refused, naming the sizes
    for t0, tf, h in [(1.7e9, 1.7e9 + 1e-5, 1e-7), (1e16, 1e16 + 8, 1.0)]:
        with pytest.raises(RuntimeError, match="cannot be resolved near t = "):
            ca.integrator("F", "erk", {"x": x, "ode": 1}, t0, tf,
                          {"method": "rk4", "step_size": h})


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
def test_adaptive_steps_far_from_time_zero(plugin):
    # The states are integrated over the intervals the time really advances by, which far
    # from t = 0 are multiples of its resolution (2 near 1e16)
    x = ca.SX.sym("x")
    for t0 in [1e16, -1e16, 3e15]:
        for ode, x0, exact, rtol in [(1, 0.0, [32, 64], 1e-14),
                                     (-x / 8, 1.0, np.exp([-4, -8]), 1e-5)]:
            F = ca.integrator("F", plugin, {"x": x, "ode": ode}, t0, [t0 + 32, t0 + 64])
            np.testing.assert_allclose(np.array(F(x0=x0)["xf"]).ravel(), exact, rtol=rtol)
    # An error test that needs steps below that resolution stops at once, saying so
    F = ca.integrator("F", plugin, {"x": x, "ode": -1000 * x}, 1e16, 1e16 + 64)
    with pytest.raises(RuntimeError, match="reached the resolution of t at t = 1e\\+16, where "
                       "consecutive times are 2 apart"):
        F(x0=1)
    assert stats_of(F)["n_acc"] == 0


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
@pytest.mark.parametrize("t0,opts,t_fail", [(1e20, {}, r"1\.0*2e\+20"),
                                           (0.0, {"min_step_size": 0.0}, r"[\d.e-]+")])
def test_failed_evaluations_stop_at_the_resolution_of_t(plugin, t0, opts, t_fail):
    # Every step beyond t0 fails; shrinking it below the spacing of doubles near t0 (or to 0
    # without min_step_size) must stop the integration instead of proposing the same step again
    x, t = ca.SX.sym("x"), ca.SX.sym("t")
    dae = {"t": t, "x": x, "ode": ca.if_else(t > t0, ca.sqrt(-1 - x * x), -x)}
    F = ca.integrator("F", plugin, dae, t0, t0 + 1e6, dict(opts, show_eval_warnings=False))
    with pytest.raises(RuntimeError, match=r"non-finite value \(NaN or Inf\) at t = " + t_fail
                                           + r", and shrinking the step went below the resolution "
                                           r"of t \(step size \d+\)"):
        F(x0=1)


@pytest.mark.parametrize("opts", [{"method": "rk4"}, {}])
@pytest.mark.parametrize("with_u", [True, False])
def test_empty_output_grid_gives_empty_results(opts, with_u):
    x, u = ca.SX.sym("x"), ca.SX.sym("u")
    dae = {"x": x, "u": u, "ode": -x + u} if with_u else {"x": x, "ode": -x}
    F = ca.integrator("F", "erk", dae, 0, [], opts)
    assert F(x0=1)["xf"].shape == (1, 0)


@pytest.mark.parametrize("arg,name", [
    ({"x0": [1.0, float("nan")]}, r"x0\[1\] = nan"),
    ({"p": float("inf")}, r"p\[0\] = inf"),
    ({"u": [0.0, float("nan")]}, r"u\[1\] = nan"),
])
def test_non_finite_inputs_are_named(arg, name):
    x, p, u = ca.SX.sym("x", 2), ca.SX.sym("p"), ca.SX.sym("u")
    F = ca.integrator("F", "erk", {"x": x, "p": p, "u": u, "ode": ca.vertcat(x[1], -p * x[0] + u)},
                      0, [1.0, 2.0])
    args = dict({"x0": [1.0, 0.0], "p": 1.0, "u": [0.0, 0.0]}, **arg)
    with pytest.raises(RuntimeError, match="holds a non-finite value \\(NaN or Inf\\): " + name):
        F(**args)


def test_times_in_error_texts_tell_neighbouring_doubles_apart():
    x = ca.SX.sym("x")
    t0 = 1e16
    F = ca.integrator("F", "erk", {"x": x, "ode": -x / 8}, t0, t0 + 64, {"max_num_steps": 1})
    with pytest.raises(RuntimeError, match="at t = 10000000000000002 without reaching the "
                                           "output time 10000000000000064"):
        F(x0=1)


def test_rk4_dense_output_and_stage_nodes_are_exact_for_quadratic_rates():
    # x' = t^2 + u: rk4 and its dense output integrate quadratics in t exactly, whatever the
    # output times; wrong stage nodes or dense-output rows would not
    x, t, u = ca.SX.sym("x"), ca.SX.sym("t"), ca.SX.sym("u")
    tout = [0.15, 0.4, 0.55, 1.0, 1.33, 1.6, 1.97, 2.0]
    F = ca.integrator("F", "erk", {"t": t, "x": x, "u": u, "ode": t ** 2 + u}, 0.1, tout,
                      {"method": "rk4", "step_size": 0.3, "control_group_size": [len(tout)]})
    xf = np.array(F(x0=2.0, u=0.5)["xf"]).ravel()
    exact = [2.0 + (tk ** 3 - 0.1 ** 3) / 3 + 0.5 * (tk - 0.1) for tk in tout]
    np.testing.assert_allclose(xf, exact, rtol=1e-14)
    assert stats_of(F)["n_acc"] == 7


def test_default_options():
    x, t = ca.SX.sym("x", 2), ca.SX.sym("t")
    dae = {"t": t, "x": x, "ode": ca.vertcat(x[1], -x[0]), "quad": ca.sin(20 * t) * x[0]}
    defaults = {"reltol": 1e-6, "abstol": 1e-8, "quad_err_con": True, "max_num_steps": 10000,
                "min_step_size": 1e-14, "step0": 0}

    def run(opts):
        F = ca.integrator("F", "erk", dae, 0, [1.0, 3.0], opts)
        r = F(x0=[1, 0])
        return np.array(ca.vertcat(r["xf"], r["qf"])), stats_of(F)

    ref = run({})
    same = run(defaults)
    np.testing.assert_array_equal(same[0], ref[0])
    assert same[1] == ref[1]
    # Each setting matters in this problem, so the defaults above are the ones applied
    for key, value in [("reltol", 2e-6), ("abstol", 1e-7), ("quad_err_con", False)]:
        assert run({key: value})[1] != ref[1], key
    # The step budget and the smallest step are named with their default values
    with pytest.raises(RuntimeError, match="max_num_steps = 10000 steps taken"):
        ca.integrator("F", "erk", {"x": x, "ode": -x}, 0, 1.001,
                      {"max_step_size": 1e-4})(x0=[1, 1])
    tt = ca.SX.sym("t")
    bad = {"t": tt, "x": x, "ode": ca.if_else(tt > 0.5, ca.sqrt(-1 - x), -x)}
    with pytest.raises(RuntimeError, match="min_step_size = 1e-14"):
        ca.integrator("F", "erk", bad, 0, 1.0, {"show_eval_warnings": False})(x0=[1, 1])


# --- Evaluation options of CasADi ------------------------------------------------------------

def test_evaluation_options_of_casadi_are_honoured(capfd):
    x, t = ca.SX.sym("x"), ca.SX.sym("t")
    dae = {"t": t, "x": x, "ode": ca.if_else(t > 0.5, ca.sqrt(-1 - x * x), -x)}
    # regularity_check: the first non-finite result is an error
    F = ca.integrator("F", "erk", dae, 0, 1.0, {"regularity_check": True})
    with pytest.raises(RuntimeError, match="F:ivp_rhs failed: NaN or Inf detected .* "
                                           "\\(regularity_check\\)"):
        F(x0=1)
    capfd.readouterr()
    # show_eval_warnings: a warning per non-finite result, or none
    for flag in [True, False]:
        F = ca.integrator("F", "erk", dae, 0, 1.0, {"show_eval_warnings": flag})
        with pytest.raises(RuntimeError):
            F(x0=1)
        out = capfd.readouterr()
        assert ("F:ivp_rhs failed: NaN or Inf detected" in out.out + out.err) == flag
    # monitor: the calls of the named function are printed
    G = ca.integrator("G", "erk", {"x": x, "ode": -x}, 0, 1.0,
                      {"method": "rk4", "step_size": 0.5, "monitor": ["ivp_rhs"]})
    G(x0=1)
    out = capfd.readouterr()
    assert (out.out + out.err).count('Calling "ivp_rhs"') == 8
    # A name the integrator never evaluates is refused
    with pytest.raises(RuntimeError, match="monitor: 'daeF' is not evaluated by this integrator"):
        ca.integrator("G", "erk", {"x": x, "ode": -x}, 0, 1.0, {"monitor": ["daeF"]})


# --- Step-size options -------------------------------------------------------------------

def test_max_step_size_bounds_the_steps():
    x = ca.SX.sym("x")
    dae = {"x": x, "ode": -x}
    F = ca.integrator("F", "erk", dae, 0, 1.0, {"max_step_size": 0.01})
    xf = float(F(x0=1)["xf"])
    assert stats_of(F)["n_acc"] >= 100
    assert abs(xf - np.exp(-1)) < 1e-8


def test_quadratures_enter_error_control_only_with_quad_err_con():
    x, t = ca.SX.sym("x"), ca.SX.sym("t")
    dae = {"t": t, "x": x, "ode": -x, "quad": ca.sin(40 * t)}
    steps = {}
    for flag in [True, False]:
        F = ca.integrator("F", "erk", dae, 0, 3.0, {"quad_err_con": flag, "reltol": 1e-8})
        r = F(x0=1)
        steps[flag] = stats_of(F)["n_acc"]
        if flag:
            np.testing.assert_allclose(float(r["qf"]), (1 - np.cos(120)) / 40, atol=1e-7)
    assert steps[True] > 2 * steps[False]


def test_step0_replaces_the_initial_estimate():
    x = ca.SX.sym("x")
    F = ca.integrator("F", "erk", {"x": x, "ode": -x}, 0, 1.0, {"step0": 1e-3})
    F(x0=1)
    s = stats_of(F)
    assert s["n_rhs_host"] == 0
    # No evaluation at (t0, x0) ahead of the first step: it needs all 7 stages
    assert s["n_rhs"] == 7 + 6 * (s["n_acc"] + s["n_rej"] - 1)


def test_initial_step_estimate_survives_overflowing_norms():
    # With reltol 0 the scaled state and derivative both overflow: the estimate has no value
    x = ca.SX.sym("x")
    F = ca.integrator("F", "erk", {"x": x, "ode": 1e100 * x}, 0, 1e-300,
                      {"reltol": 0, "show_eval_warnings": False})
    np.testing.assert_allclose(float(F(x0=1e200)["xf"]), 1e200, rtol=1e-12)


@pytest.mark.parametrize("opts,text", [
    ({"max_num_steps": 5}, "max_num_steps = 5 steps taken at t = "),
    ({"min_step_size": 2.0, "reltol": 1e-10}, "fell below min_step_size = 2"),
])
def test_step_limits_stop_with_a_clear_error(opts, text):
    F = ca.integrator("F", "erk", oscillator(), 0, 100.0, opts)
    # A failed evaluation leaves the integrator usable: the next call starts afresh
    for _ in range(2):
        with pytest.raises(RuntimeError, match=text):
            F(x0=[1, 0])
    F2 = ca.integrator("F2", "erk", oscillator(), 0, 1.0)
    np.testing.assert_allclose(float(F2(x0=[1, 0])["xf"][0]), np.cos(1), atol=1e-5)


# --- Bad input ---------------------------------------------------------------------------

def test_model_returning_nan():
    x, t = ca.SX.sym("x"), ca.SX.sym("t")
    always = {"x": x, "ode": ca.sqrt(x - 2)}
    later = {"t": t, "x": x, "ode": ca.if_else(t > 0.5, ca.sqrt(-1 - x * x), -x)}
    cases = [
        (always, {}, "non-finite value .* at t = 0$"),
        (always, {"method": "rk4"}, "non-finite value .* at t = 0 \\(fixed steps"),
        (later, {}, "non-finite value .* at t = 0.50000000000\\d*, and shrinking the step went "
                    "below"),
    ]
    for dae, opts, text in cases:
        F = ca.integrator("F", "erk", dae, 0, 1.0, dict(opts, show_eval_warnings=False))
        with pytest.raises(RuntimeError, match=text):
            F(x0=1)


def test_failing_sensitivity_evaluation_names_the_cause():
    # The nominal solution stays at 0, its sensitivity right-hand side is infinite there
    x, X0 = ca.SX.sym("x"), ca.MX.sym("x0")
    F = ca.integrator("F", "erk", {"x": x, "ode": -x + ca.sqrt(x)}, 0, 1.0,
                      {"show_eval_warnings": False})
    J = ca.Function("J", [X0], [ca.jacobian(F(x0=X0)["xf"], X0)])
    with pytest.raises(RuntimeError, match="non-finite value .* at t = 0 \\(the steps follow "
                                           "the nominal solution: no retry possible\\)"):
        J(0.0)


def test_nan_parameter_is_reported():
    x, p = ca.SX.sym("x"), ca.SX.sym("p")
    F = ca.integrator("F", "erk", {"x": x, "p": p, "ode": -p * x}, 0, 1.0,
                      {"show_eval_warnings": False})
    with pytest.raises(RuntimeError, match="non-finite value"):
        F(x0=1, p=float("nan"))


def test_unknown_method_names_it():
    with pytest.raises(RuntimeError,
                       match=r"\.\.\./casadi/solvers/erk\.cpp:\d+: 'erk': unknown method 'RK45', "
                             r"expected 'rk45', 'rk8' or 'rk4'"):
        ca.integrator("F", "erk", oscillator(), 0, 1.0, {"method": "RK45"})


def test_algebraic_states_are_refused():
    x, z = ca.SX.sym("x"), ca.SX.sym("z")
    with pytest.raises(RuntimeError,
                       match="Assertion \"nz_ == 0\" failed:\n'erk' does not support algebraic "
                             "states, use 'rosenbrock'"):
        ca.integrator("F", "erk", {"x": x, "z": z, "ode": z, "alg": z - x}, 0, 1.0)


@pytest.mark.parametrize("opts,tout,text", [
    ({"control_group_size": [1, 1]}, [1.0, 2.0, 3.0], "covers 2 output intervals"),
    ({"control_group_size": [0, 3]}, [1.0, 2.0, 3.0], "entries must be positive"),
    ({"step_size": -0.1}, 1.0, "step_size must be non-negative"),
    ({"reltol": -1.0}, 1.0, "reltol must be non-negative"),
    ({}, [1.0, 0.5], "output times must be finite and non-decreasing"),
])
def test_bad_settings_give_clear_errors(opts, tout, text):
    dae = oscillator()
    with pytest.raises(RuntimeError, match=text):
        ca.integrator("F", "erk", dae, 0, tout, opts)


def test_gradient_by_reverse_mode():
    F = ca.integrator("F", "erk", oscillator(), 0, 3.0, {"reltol": 1e-10})
    X0 = ca.MX.sym("x0", 2)
    g = ca.Function("g", [X0], [ca.gradient(F(x0=X0)["xf"][0], X0)])
    np.testing.assert_allclose(np.array(g([1, 0])).ravel(), [np.cos(3), np.sin(3)], atol=1e-8)


# --- Plug-in and serialisation -----------------------------------------------------------

def test_documentation_and_options():
    doc = ca.doc_integrator("erk")
    assert doc.startswith("\n\n\nExplicit Runge-Kutta integrator for ODEs")
    assert "| method             | OT_STRING    | Runge-Kutta method: 'rk45' (pair of  |" in doc
    # When to choose which method
    assert "'rk8' suits tight ones, reltol about 1e-6 and below" in doc
    assert doc.endswith("-+\n\n\n\n")


def test_serialised_integrator_gives_the_same_results():
    x, p = ca.SX.sym("x", 2), ca.SX.sym("p")
    dae = {"x": x, "p": p, "ode": ca.vertcat(x[1], -p * x[0])}
    for opts in [{"method": "rk4"}, {"reltol": 1e-9}, {"method": "rk8"}]:
        F = ca.integrator("F", "erk", dae, 0, [0.5, 1.0], opts)
        G = ca.Function.deserialize(F.serialize())
        np.testing.assert_array_equal(np.array(G(x0=[1, 0], p=2)["xf"]),
                                      np.array(F(x0=[1, 0], p=2)["xf"]))


def test_found_through_set_casadi_path():
    plugin_dir = os.environ["CASADIPATH"]
    code = ("import casadi as ca\n"
            "ca.GlobalOptions.setCasadiPath(%r)\n"
            "x = ca.SX.sym('x')\n"
            "F = ca.integrator('F', 'erk', {'x': x, 'ode': -x}, 0, 1.0)\n"
            "print(float(F(x0=1)['xf']))\n" % plugin_dir)
    env = {k: v for k, v in os.environ.items() if k != "CASADIPATH"}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, timeout=120)
    assert abs(float(out.stdout) - np.exp(-1)) < 1e-5
