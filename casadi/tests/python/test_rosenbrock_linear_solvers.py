"""The linear solvers of the "rosenbrock" integrator (option linear_solver): each against the
others and against closed forms, on stiff ODEs and index-1 DAEs, with forward, adjoint and
forward-over-adjoint sensitivities.

References: closed forms of linear problems, "idas" at tight tolerances, the other solvers on
the same fixed-step map, and dot products of forward and adjoint sensitivities. The plug-in is
found through CASADIPATH."""
import casadi as ca
import numpy as np
import pytest

from test_rosenbrock import GAMMA, robertson_dae, linear, linear_exact
from derivative_checks import dot_product_gap
from test_rosenbrock_adjoint import MODELS, TOUT, model_args

SOLVERS = ["qr", "lu", "auto"]


def expm_sym(a, t):
    """exp(a t) of a symmetric matrix a."""
    w, v = np.linalg.eigh(a)
    return v @ np.diag(np.exp(w * t)) @ v.T


# A stiff linear DAE whose algebraic rows have no diagonal entry: alg = [z1 - x0,
# z0 + z1 - (101 x0 - x1)], so z = [100 x0 - x1, x0], and x' = A x
A_TR = np.array([[-100.0, 1.0], [1.0, -2.0]])


def transversal_dae():
    x, z = ca.SX.sym("x", 2), ca.SX.sym("z", 2)
    return {"x": x, "z": z, "ode": ca.vertcat(-z[0], z[1] - 2 * x[1]),
            "alg": ca.vertcat(z[1] - x[0], z[0] + z[1] - 101 * x[0] + x[1]), "quad": z[0]}


def transversal_exact(x0, t):
    x = expm_sym(A_TR, t) @ x0
    q = np.array([100.0, -1.0]) @ np.linalg.solve(A_TR, x - x0)
    return x, np.array([100 * x[0] - x[1], x[0]]), q


# A DAE whose algebraic block [[e, 1], [1, e]] has the first pivot e in either order: it fails
# the sparse LU's test in every factorisation of either matrix (the ODE does not depend on z,
# so the algebraic rows of the iteration matrix are not updated by the differential ones)
EPS = 1e-6
A_PIV = np.array([[-2.0, 1.0], [1.0, -3.0]])
G_PIV = np.array([[EPS, 1.0], [1.0, EPS]])


def pivot_dae():
    x, z = ca.SX.sym("x", 2), ca.SX.sym("z", 2)
    return {"x": x, "z": z, "ode": ca.mtimes(ca.DM(A_PIV), x),
            "alg": ca.mtimes(ca.DM(G_PIV), z) - x, "quad": z[0] + 2 * z[1]}


def pivot_exact(x0, t):
    x = expm_sym(A_PIV, t) @ x0
    q = np.array([1.0, 2.0]) @ np.linalg.solve(G_PIV, np.linalg.solve(A_PIV, x - x0))
    return x, np.linalg.solve(G_PIV, x), q


TOUT_CF = [0.05, 0.3, 1.0, 2.0]


def solve(dae, opts, **args):
    F = ca.integrator("F", "rosenbrock", dae, 0, TOUT_CF, opts)
    out = {k: np.array(v) for k, v in F(**args).items()}
    return out, F.stats()


# --- Against closed forms -----------------------------------------------------------------

@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("model", ["ode", "transversal", "pivot"])
def test_closed_forms(solver, model):
    opts = {"reltol": 1e-10, "abstol": 1e-12, "linear_solver": solver}
    x0 = np.array([1.0, -0.5])
    if model == "ode":
        x0 = np.array([1.0, 2.0, -1.0])
        out, st = solve(linear(True), opts, x0=x0)
        exact = [linear_exact(x0, t) for t in TOUT_CF]
        xe, qe = np.array([e[0] for e in exact]).T, np.array([e[1] for e in exact])
    else:
        dae, ex = (transversal_dae, transversal_exact) if model == "transversal" else (
            pivot_dae, pivot_exact)
        # z0 far from consistent: the Newton iteration on the algebraic block runs first
        out, st = solve(dae(), opts, x0=x0, z0=[3.0, -2.0])
        exact = [ex(x0, t) for t in TOUT_CF]
        xe = np.array([e[0] for e in exact]).T
        ze = np.array([e[1] for e in exact]).T
        qe = np.array([e[2] for e in exact])
        np.testing.assert_allclose(out["zf"], ze, rtol=1e-8, atol=1e-9)
        assert st["linear_solver_alg"] == st["linear_solver"]
        assert st["n_fact_alg"] > 0
    np.testing.assert_allclose(out["xf"], xe, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(out["qf"].ravel(), qe, rtol=1e-8, atol=1e-10)
    assert st["linear_solver"] == {"qr": "qr", "lu": "sparse lu", "auto": "dense lu"}[solver]
    # Only the sparse LU falls back to QR, and on the pivot DAE it always does
    if solver == "lu" and model == "pivot":
        assert st["n_fact_fallback"] == st["n_fact"] + st["n_fact_alg"]
    else:
        assert st["n_fact_fallback"] == 0


@pytest.mark.parametrize("solver", SOLVERS)
def test_robertson_dae_matches_idas(solver):
    tout = [0.4 * 10 ** k for k in range(0, 6)]
    ref = ca.integrator("R", "idas", robertson_dae(), 0, tout,
                        {"reltol": 1e-11, "abstol": 1e-15, "max_num_steps": 100000})
    r = ref(x0=[1, 0], z0=0)
    F = ca.integrator("F", "rosenbrock", robertson_dae(), 0, tout,
                      {"reltol": 1e-8, "abstol": 1e-14, "linear_solver": solver})
    out = F(x0=[1, 0], z0=0.3)
    np.testing.assert_allclose(np.array(out["xf"]), np.array(r["xf"]), rtol=2e-6, atol=1e-14)
    np.testing.assert_allclose(np.array(out["zf"]), np.array(r["zf"]), rtol=1e-8)


# --- Against each other: the fixed-step map is the same, up to rounding --------------------

@pytest.mark.parametrize("model", ["ode", "dae"])
def test_solvers_give_the_same_fixed_step_map_and_derivatives(model):
    # Outputs, forward sensitivities, the gradient by adjoint and the Hessian by forward over
    # adjoint of a function of all outputs
    results = {}
    for solver in SOLVERS:
        F = ca.integrator("F", "rosenbrock", MODELS[model][0](), 0, TOUT,
                          {"step_size": 0.1, "linear_solver": solver})
        x0, p, u = (ca.MX.sym("x0", F.nnz_in("x0")), ca.MX.sym("p", 2),
                    ca.MX.sym("u", 1, len(TOUT)))
        r = F(x0=x0, z0=ca.DM(MODELS[model][2]), p=p, u=u)
        J = ca.sumsqr(r["xf"]) + ca.sum2(r["qf"]) + ca.sumsqr(r["zf"])
        v = ca.vertcat(x0, p, u.T)
        G = ca.Function("G", [x0, p, u], [r["xf"], ca.jtimes(J, v, ca.DM.ones(v.shape)),
                                          ca.gradient(J, v), ca.hessian(J, v)[0]])
        args = model_args(model)
        results[solver] = [np.array(o) for o in G(args[0], args[2], args[3])]
    for solver in ["lu", "auto"]:
        for a, b in zip(results[solver], results["qr"]):
            np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12 * np.max(np.abs(b)))


# --- Adjoint dot products ------------------------------------------------------------------

@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("model", ["ode", "dae", "transversal", "pivot"])
def test_adjoint_dot_product(solver, model):
    opts = {"reltol": 1e-6, "linear_solver": solver}
    if model in MODELS:
        F = ca.integrator("F", "rosenbrock", MODELS[model][0](), 0, TOUT, opts)
        args = model_args(model)
    else:
        F = ca.integrator("F", "rosenbrock", (transversal_dae if model == "transversal"
                                              else pivot_dae)(), 0, TOUT, opts)
        args = [np.array([1.0, -0.5]), np.array([3.0, -2.0]), np.zeros(0), np.zeros((0, 6))]
    assert dot_product_gap(F, args, 3) <= 1e-12


# --- Choice, statistics and errors ---------------------------------------------------------

def chain(n):
    """n states on a line, each coupled to its neighbours: a tridiagonal Jacobian."""
    x = ca.SX.sym("x", n)
    ode = [-(2 + i % 3) * x[i] + (x[i - 1] if i > 0 else 0) + (x[i + 1] if i < n - 1 else 0)
           for i in range(n)]
    return {"x": x, "ode": ca.vertcat(*ode)}


def test_auto_chooses_by_size_and_pattern():
    # Small systems are factorised densely with partial pivoting, larger sparse ones by the
    # sparse LU; the choice is reported with the counts of a call
    for n, kind in [(3, "dense lu"), (60, "sparse lu")]:
        F = ca.integrator("F", "rosenbrock", chain(n), 0, [1.0], {"reltol": 1e-6})
        F(x0=np.ones(n))
        st = F.stats()
        assert st["linear_solver"] == kind, n
        assert "linear_solver_alg" not in st
        assert st["n_fact"] == st["n_acc"] + st["n_rej"] + st["n_fail"]
        assert st["n_jac"] == st["n_acc"] and st["n_fact_alg"] == 0
        # One solve per stage: the first right-hand side at t0 sizes the initial step
        assert st["n_solve"] == st["n_rhs"] - 1


@pytest.mark.parametrize("solver", SOLVERS)
def test_singular_matrices_are_reported_by_every_solver(solver):
    # x' = lam x with lam = 1/(h gamma): M/(h gamma) - J is exactly zero
    h = 0.25
    x = ca.SX.sym("x", 3)
    ode = ca.vertcat(x[0] / (h * GAMMA), x[1] - x[2], -x[2])
    F = ca.integrator("F", "rosenbrock", {"x": x, "ode": ode}, 0, [1.0],
                      {"step_size": h, "linear_solver": solver})
    with pytest.raises(RuntimeError, match="iteration matrix .* is singular"):
        F(x0=[1, 1, 1])
    x, z = ca.SX.sym("x"), ca.SX.sym("z", 2)
    G = ca.integrator("G", "rosenbrock", {"x": x, "z": z, "ode": -z[0],
                                          "alg": ca.vertcat(z[0] ** 2 - x, z[1] - z[0])},
                      0, [1.0], {"linear_solver": solver})
    with pytest.raises(RuntimeError, match="algebraic equations with respect to z is singular"):
        G(x0=1, z0=[0, 0])


def test_linear_solver_values():
    with pytest.raises(RuntimeError, match='linear_solver must be "auto", "lu" or "qr", '
                                           'got "LU"'):
        ca.integrator("F", "rosenbrock", chain(3), 0, [1.0], {"linear_solver": "LU"})
    # Derivative integrators solve as their root does
    F = ca.integrator("F", "rosenbrock", chain(3), 0, [1.0], {"linear_solver": "qr"})
    D = [f for f in F.forward(1).find_functions() if f.class_name() == "Rosenbrock"][0]
    D(x0=ca.DM.ones(D.sparsity_in("x0")))
    assert D.stats()["linear_solver"] == "qr"
