"""Adaptive steps that end on the output times (option step_to_outputs) on both plug-ins: the
outputs are step ends, not interpolated.

References: the same integrator with one run per output interval (whose steps end on the
output times as well), "cvodes"/"idas" at tight tolerances, central differences of the discrete
map with a step sequence that the inputs cannot move, and the adjoint dot-product test. The
plug-ins are found through CASADIPATH."""
import re

import casadi as ca
import numpy as np
import pytest

from derivative_checks import adjoint_and_central_differences, dot_product_gap, group_constant
from stiff_models import hires, robertson_dae, robertson_ode

PLUGINS = ["erk", "rosenbrock"]
TOUT = [0.0, 0.3, 0.7, 1.0, 1.45, 2.0]


def pendulum():
    """Two states, two parameters, a control acting with time, and a quadrature."""
    x, p, u, t = ca.SX.sym("x", 2), ca.SX.sym("p", 2), ca.SX.sym("u"), ca.SX.sym("t")
    ode = ca.vertcat(x[1], -p[0] * ca.sin(x[0]) - p[1] * x[1] + u * ca.cos(t))
    return {"t": t, "x": x, "p": p, "u": u, "ode": ode, "quad": x[0] ** 2 + u * x[1]}


def stiff_dae():
    """Index-1 DAE with a fast mode, parameters, a control and a quadrature of z."""
    x, z, p, u, t = (ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("p", 2), ca.SX.sym("u"),
                     ca.SX.sym("t"))
    ode = ca.vertcat(x[1] + 0.1 * ca.sin(t),
                     -p[0] * x[0] + z - p[1] * x[1] * x[0] ** 2 + u - 200 * (x[1] - z))
    alg = z - 0.1 * x[0] ** 2 - 0.2 * ca.sin(z) - p[1] + 0.3 * u * x[1]
    return {"t": t, "x": x, "z": z, "p": p, "u": u, "ode": ode, "alg": alg,
            "quad": x[0] ** 2 + z * p[0] + u * z}


# Plug-in, model, x0, z0 (inconsistent for the DAE), p
MODELS = {
    "erk": ("erk", pendulum, [0.5, -0.2], [], [2.0, 0.3]),
    "rosenbrock": ("rosenbrock", pendulum, [0.5, -0.2], [], [2.0, 0.3]),
    "rosenbrock_dae": ("rosenbrock", stiff_dae, [1.0, 0.5], [0.1], [2.0, 0.3]),
}
U = np.array([[0.4, -0.6, 0.9, 0.1, -0.3, 0.7]])


def integrator(case, opts, tout=TOUT):
    plugin, model = MODELS[case][:2]
    return ca.integrator("F", plugin, model(), 0, tout, opts)


def case_args(case, opts={}):
    """[x0, z0, p, u] of a case, u constant over the control groups of opts."""
    _, _, x0, z0, p = MODELS[case]
    return [np.array(x0), np.array(z0), np.array(p), group_constant(U, opts)]


# --- The outputs are step ends ------------------------------------------------------------

@pytest.mark.parametrize("plugin", PLUGINS)
def test_outputs_are_the_step_ends_of_one_run_per_output_interval(plugin):
    # Without controls and algebraic states, a run per output interval changes nothing but
    # where steps end: the option gives the same numbers, and differs from interpolation
    x = ca.SX.sym("x", 2)
    dae = {"x": x, "ode": ca.vertcat(x[1], -2 * ca.sin(x[0]) - 0.3 * x[1]), "quad": x[0] ** 2}
    tout = list(np.linspace(0.13, 6.0, 17))
    res = {}
    for name, opts in [("option", {"step_to_outputs": True}),
                       ("runs", {"control_group_size": [1] * len(tout)}),
                       ("default", {})]:
        F = ca.integrator("F", plugin, dae, 0, tout, dict(opts, reltol=1e-7))
        r = F(x0=[0.5, -0.2])
        res[name] = np.vstack([np.array(r["xf"]), np.array(r["qf"])])
        res[name + "_steps"] = F.stats()["n_steps"]
    # "erk" reuses the last stage of a step as the first of the next one within a run, which
    # differs from a fresh evaluation at the step end by rounding
    np.testing.assert_allclose(res["option"], res["runs"], rtol=1e-14, atol=0)
    assert res["option_steps"] == res["runs_steps"] > res["default_steps"]
    assert np.max(np.abs(res["option"] - res["default"])) > 1e-10


@pytest.mark.parametrize("problem", ["robertson", "hires"])
def test_outputs_are_as_accurate_as_step_ends(problem):
    # Stiff problems: the dense output of order 4 is far less accurate than the step ends;
    # "rosenbrock" corrects it (output_correction), by default where its error estimate says
    # so, or ends steps on the outputs
    if problem == "robertson":
        dae, x0, tout = robertson_ode(), [1, 0, 0], list(4 * np.logspace(-1, 5, 19))
        opts, floor = {"reltol": 1e-8, "abstol": 1e-14}, 1e-10
    else:
        dae, x0, tout = hires(), [1, 0, 0, 0, 0, 0, 0, 0.0057], \
            list(np.linspace(321.8122 / 20, 321.8122, 20))
        opts, floor = {"reltol": 1e-8, "abstol": 1e-12}, 1e-6
    ref = ca.integrator("ref", "cvodes", dae, 0, tout,
                        dict(opts, reltol=1e-13, abstol=opts["abstol"] * 1e-4,
                             max_num_steps=100000))
    xr = np.array(ref(x0=x0)["xf"])
    err, st = {}, {}
    for name, extra in [("dense", {"output_correction": False}),
                        ("step ends", {"step_to_outputs": True, "output_correction": False}),
                        ("corrected", {"output_correction_tol": 0}),
                        ("default", {})]:
        F = ca.integrator("F", "rosenbrock", dae, 0, tout, dict(opts, **extra))
        x = np.array(F(x0=x0)["xf"])
        err[name] = np.max(np.abs(x - xr) / np.maximum(np.abs(xr), floor))
        st[name] = F.stats()
    assert err["step ends"] < 0.1 * err["dense"], err
    assert err["corrected"] < 0.1 * err["dense"], err
    assert err["corrected"] < 3 * err["step ends"], err
    # The estimate keeps the dense output where it is accurate: at most the tolerance's share
    # of the error, for fewer evaluations
    assert err["default"] < 0.1 * err["dense"] and err["default"] < 10 * err["step ends"], err
    assert st["default"]["n_out_corrected"] + st["default"]["n_out_dense"] == \
        st["corrected"]["n_out_corrected"] > st["default"]["n_out_corrected"] > 0, st
    assert st["default"]["n_call_ivp_rhs"] - st["dense"]["n_call_ivp_rhs"] == \
        st["default"]["n_out_corrected"]
    # Ending steps on the outputs costs about one step per output interval; the correction
    # keeps the steps and costs one right-hand side and one solve per output inside a step
    assert st["step ends"]["n_steps"] <= st["dense"]["n_steps"] + 2 * len(tout)
    assert st["corrected"]["n_steps"] == st["dense"]["n_steps"]
    assert st["corrected"]["n_fact"] == st["dense"]["n_fact"]
    extra_rhs = st["corrected"]["n_call_ivp_rhs"] - st["dense"]["n_call_ivp_rhs"]
    assert 0 < extra_rhs <= len(tout)
    assert st["corrected"]["n_solve"] - st["dense"]["n_solve"] == extra_rhs


def test_outputs_with_events_are_the_dense_output():
    # Events are located and crossed on the dense output, and so are the outputs: the option
    # changes nothing there (one control group, so that steps cross the output times). Without
    # the zero functions it does.
    from test_events import hybrid_model
    res = {}
    for events in [True, False]:
        for corr in [False, True]:
            dae, tr = hybrid_model(True)
            opts = {"output_correction": corr, "control_group_size": [3]}
            if events:
                opts["transition"] = tr
            else:
                del dae["zero"]
            F = ca.integrator("F", "rosenbrock", dae, 0, [0.7, 1.5, 2.5], opts)
            res[events, corr] = np.array(F(x0=[1.0, 2.0], z0=1.0, p=[0.85, 1.6], u=0.3)["xf"])
    assert res[True, True].tolist() == res[True, False].tolist()
    assert res[False, True].tolist() != res[False, False].tolist()


def test_dae_outputs_satisfy_the_algebraic_equation():
    # Robertson with its conservation law as the algebraic equation, from an inconsistent z0:
    # the step ends satisfy the linear equation to rounding, without a correction
    dae = robertson_dae()
    tout = [0.4 * 10 ** k for k in range(6)]
    ref = ca.integrator("ref", "idas", dae, 0, tout,
                        {"reltol": 1e-11, "abstol": 1e-15, "max_num_steps": 100000})
    xr = ref(x0=[1, 0], z0=0)
    F = ca.integrator("F", "rosenbrock", dae, 0, tout,
                      {"reltol": 1e-8, "abstol": 1e-14, "step_to_outputs": True})
    out = F(x0=[1, 0], z0=0.3)
    np.testing.assert_allclose(np.array(out["xf"]), np.array(xr["xf"]), rtol=2e-7, atol=1e-14)
    np.testing.assert_allclose(np.array(out["zf"]), np.array(xr["zf"]), rtol=1e-8)
    np.testing.assert_allclose(np.array(out["xf"]).sum(axis=0) + np.array(out["zf"]).ravel(),
                               1.0, atol=1e-13)


# --- Derivatives --------------------------------------------------------------------------

@pytest.mark.parametrize("case", sorted(MODELS))
def test_adjoint_matches_central_differences_of_the_discrete_map(case):
    # Steps of 0.09 (min_step_size = max_step_size, all accepted at a loose tolerance) end on
    # the output times: a step sequence that the inputs cannot move, so the map is smooth and
    # its adjoint is its derivative. The DAE starts from inconsistent algebraic states.
    F = integrator(case, {"step_to_outputs": True, "min_step_size": 0.09,
                          "max_step_size": 0.09, "reltol": 1.0, "abstol": 1.0})
    args = case_args(case)
    rng = np.random.default_rng(4)
    w = [rng.standard_normal((F.size1_out(i), len(TOUT))) for i in range(3)]
    grad, fd = adjoint_and_central_differences(F, args, w)
    np.testing.assert_allclose(grad, fd, rtol=1e-8, atol=1e-8 * np.max(np.abs(fd)))
    # Per output interval, steps of 0.09 and the piece up to the output time (1.45 is hit)
    assert F.stats()["n_steps"] == 4 + 5 + 4 + 5 + 7


@pytest.mark.parametrize("case", sorted(MODELS))
@pytest.mark.parametrize("opts", [
    {"reltol": 1e-6},
    {"reltol": 1e-5, "control_group_size": [2, 1, 3]},
    {"reltol": 1e-8, "max_step_size": 0.2, "control_group_size": [4, 2]},
])
def test_dot_product_of_forward_and_adjoint_derivatives(case, opts):
    # Seeds at t0 and at every output, all step ends now
    F = integrator(case, dict(opts, step_to_outputs=True))
    for seed in (3, 4):
        assert dot_product_gap(F, case_args(case, opts), seed) <= 1e-12


# --- Options ------------------------------------------------------------------------------

# Fixed steps, by step_size or by a method without an error estimate (whose default step size
# once let the option through, to fail at evaluation)
FIXED = [(plugin, {"step_size": 0.1}, "with step_size > 0, control_group_size sets where runs "
          "of equal steps end") for plugin in PLUGINS] + [
    ("erk", {"method": "rk4"}, "method 'rk4' takes fixed steps (step_size, (tf - t0)/20 by "
     "default), and control_group_size sets where runs of equal steps end"),
    ("erk", {"method": "rk4", "step_size": 0.1}, "with step_size > 0"),
]


@pytest.mark.parametrize("plugin,opts,why", FIXED)
def test_fixed_steps_are_refused(plugin, opts, why):
    with pytest.raises(RuntimeError) as e:
        ca.integrator("F", plugin, pendulum(), 0, TOUT, dict(opts, step_to_outputs=True))
    assert "Integrator 'F' ('%s'): step_to_outputs applies to adaptive steps; %s" % (
        plugin, why) in str(e.value), str(e.value)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_documented(plugin):
    doc = ca.doc_integrator(plugin)
    # A row of the options table, whose first column is as wide as the longest option name
    assert re.search(r"\| step_to_outputs +\| OT_BOOL +\| Adaptive steps: end a step on each +\|",
                     doc), doc
