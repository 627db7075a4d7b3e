"""Outputs inside a step of "rosenbrock": corrected by one linearly implicit step where the
dense output's error estimate exceeds output_correction_tol, otherwise made as without the
correction; the derivatives follow the choice each output made."""
import casadi as ca
import numpy as np
import pytest

from derivative_checks import dot_product_gap, forward_call

TOUT = list(np.linspace(0.1, 3.0, 30))


def model(kind):
    """A stiff nonlinear ODE, or an index-1 DAE, with a parameter and a control."""
    x, p, u = ca.SX.sym("x", 2), ca.SX.sym("p"), ca.SX.sym("u")
    if kind == "ode":
        ode = ca.vertcat(-p * x[0] + x[1] ** 2 + u, x[0] - 200 * x[1] + 0.5 * x[0] * x[1])
        return {"x": x, "p": p, "u": u, "ode": ode}
    z = ca.SX.sym("z")
    ode = ca.vertcat(-p * x[0] + z * x[1], x[0] - 30 * x[1] + u)
    alg = z - 0.5 * x[0] ** 2 - 1 + 0.1 * z ** 3
    return {"x": x, "z": z, "p": p, "u": u, "ode": ode, "alg": alg}


def run(kind, opts):
    # One control group: every output time lies inside a run of steps
    F = ca.integrator("F", "rosenbrock", model(kind), 0, TOUT,
                      dict({"reltol": 1e-5, "abstol": 1e-7, "control_group_size": [len(TOUT)]},
                           **opts))
    args = {"x0": [1.0, 0.2], "p": 1.5, "u": 0.1}
    if kind == "dae":
        args["z0"] = 1.0
    out = F(**args)
    x = np.array(out["xf"])
    if kind == "dae":
        x = np.vstack([x, np.array(out["zf"])])
    return F, x, F.stats()


@pytest.mark.parametrize("kind", ["ode", "dae"])
def test_each_output_is_either_corrected_or_as_without_the_correction(kind):
    F0, every, st0 = run(kind, {"output_correction_tol": 0})
    _, plain, stp = run(kind, {"output_correction": False})
    _, never, stn = run(kind, {"output_correction_tol": 1e12})
    _, mixed, stm = run(kind, {})
    inside = st0["n_out_corrected"]
    assert inside > 20 and st0["n_out_dense"] == 0
    assert stp["n_out_corrected"] == stp["n_out_dense"] == 0
    assert stn["n_out_corrected"] == 0 and stn["n_out_dense"] == inside
    assert 0 < stm["n_out_corrected"] < inside and \
        stm["n_out_corrected"] + stm["n_out_dense"] == inside
    # The steps do not depend on the choice; an output is made one way or the other, exactly
    assert st0["n_steps"] == stp["n_steps"] == stm["n_steps"]
    assert never.tolist() == plain.tolist()
    same = [mixed[:, k].tolist() in (every[:, k].tolist(), plain[:, k].tolist())
            for k in range(len(TOUT))]
    assert all(same)
    assert sum(mixed[:, k].tolist() != plain[:, k].tolist() for k in range(len(TOUT))) == \
        stm["n_out_corrected"]
    # An ODE's output kept as the dense output costs nothing; a DAE's keeps its Newton step
    rhs = {name: st["n_call_ivp_rhs"] for name, st in [("every", st0), ("plain", stp),
                                                       ("mixed", stm)]}
    if kind == "ode":
        assert rhs["every"] - rhs["mixed"] == stm["n_out_dense"]
        assert rhs["every"] - rhs["plain"] == inside
    else:
        assert rhs["every"] == rhs["mixed"] == rhs["plain"]


@pytest.mark.parametrize("kind", ["ode", "dae"])
def test_derivatives_follow_the_choice_of_each_output(kind):
    # Forward and adjoint derivatives of a run with both kinds of outputs: the adjoint takes
    # the forward run's choices (dot-product test), and both are the derivatives of the outputs
    # made (central differences with fixed steps, which make no other choice)
    F, _, st = run(kind, {"output_correction_tol": 1, "step_size": 0.25})
    assert st["n_out_corrected"] > 0 and st["n_out_dense"] > 0
    x0 = [1.0, 0.2]
    z0 = [1.0] if kind == "dae" else []
    u = 0.1 * np.ones((1, len(TOUT)))
    args = [x0, z0, [1.5], u]
    for seed in range(3):
        assert dot_product_gap(F, args, seed) < 1e-11
    v = [np.array([0.3, -0.7]), np.array([0.5]), np.zeros((1, len(TOUT)))]
    jac = forward_call(F, args, v)[0]
    eps = 1e-7

    def xf(s):
        r = F(x0=np.array(x0) + s * v[0], z0=z0, p=1.5 + s * v[1][0], u=u)
        return np.array(r["xf"]), F.stats()["n_out_corrected"]

    (hi, n_hi), (lo, n_lo) = xf(eps), xf(-eps)
    assert n_hi == n_lo == st["n_out_corrected"]
    np.testing.assert_allclose(jac, (hi - lo) / (2 * eps), rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("method", ["ros4pr", "ros3pw"])
def test_a_method_without_an_estimate_corrects_every_output(method):
    _, _, st = run("ode", {"method": method})
    assert st["n_out_dense"] == 0 and st["n_out_corrected"] > 20


def test_negative_tolerance_is_refused():
    with pytest.raises(RuntimeError, match="output_correction_tol must be non-negative, got -1"):
        ca.integrator("F", "rosenbrock", model("ode"), 0, TOUT, {"output_correction_tol": -1})
