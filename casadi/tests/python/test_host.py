"""What the host gives both plug-ins alike: every run ends, a bad option value is refused when
the integrator is made and named, error texts name the cause, several adjoint directions
at once are those of one direction each, and models of every kind (SX, MX, callbacks, compiled
libraries) are evaluated alike, with their functions' own options.

The plug-ins are found through CASADIPATH (set by the test registration)."""
import contextlib
import os
import shutil
import signal
import subprocess

import casadi as ca
import numpy as np
import pytest

from derivative_checks import dot_product_gap

PLUGINS = ["erk", "rosenbrock"]
INF, NAN = float("inf"), float("nan")


@contextlib.contextmanager
def bounded(seconds):
    """Fails the test when the calls inside take longer: CasADi's interrupt check stops them."""
    fired = []

    def alarm(signum, frame):
        fired.append(1)
        raise TimeoutError("no end within %g s" % seconds)

    old = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    except RuntimeError:
        if fired:
            pytest.fail("no end within %g s" % seconds)
        raise
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert not fired, "no end within %g s" % seconds


# --- Every run ends ------------------------------------------------------------------------

def step_input(t_on):
    t, x = ca.SX.sym("t"), ca.SX.sym("x")
    return {"t": t, "x": x, "ode": ca.if_else(t > t_on, 1000, 0) - 0.1 * x}


def sine_forced():
    t, x = ca.SX.sym("t"), ca.SX.sym("x")
    return {"t": t, "x": x, "ode": ca.sin(t) - 0.5 * x}


# A rejected step of one unit of the last place of t used to come back as the same step:
# far from t = 0 (t of 1e3 at tight tolerances, 1e6 at default ones, a Unix time) the error
# of such a step lies between 1 and 19 for a step input or a fast forcing
STALLS = [
    ("erk", sine_forced, 1e14, [1e14 + 1], {"max_num_steps": 100}),
    ("rosenbrock", lambda: step_input(1000.3), 0, [100.0 * k for k in range(1, 21)],
     {"abstol": 1e-12, "reltol": 1e-12}),
    # The stall depends on the rounding of the stage solves: QR's
    ("rosenbrock", lambda: step_input(1e6 + 30), 1e6, [1e6 + 60],
     {"max_num_steps": 100, "linear_solver": "qr"}),
]


@pytest.mark.parametrize("plugin,dae,t0,tout,opts", STALLS)
def test_rejections_at_the_resolution_of_t_end_the_run(plugin, dae, t0, tout, opts):
    # Each run ends at once: with the error that names the resolution of t, or (where the
    # rounding of a linear solver lets a step pass) with a finite result
    F = ca.integrator("F", plugin, dae(), t0, tout, opts)
    with bounded(20):
        try:
            xf = F(x0=1)["xf"]
        except RuntimeError as e:
            assert "reached the resolution of t at t = " in str(e)
        else:
            assert np.all(np.isfinite(np.array(xf)))
    # The stop came at once, not after a long run of rejections
    assert F.stats()["n_rej"] < 200
    # With QR, every case stops at the resolution of t
    if plugin == "rosenbrock":
        G = ca.integrator("G", plugin, dae(), t0, tout, dict(opts, linear_solver="qr"))
        with bounded(20):
            with pytest.raises(RuntimeError, match="reached the resolution of t at t = "):
                G(x0=1)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_rejections_in_a_row_are_limited_by_max_rejections(plugin):
    # A step input: the first steps across it are rejected, several in a row
    F = ca.integrator("F", plugin, step_input(0.5), 0, 1.0, {"reltol": 1e-10, "abstol": 1e-10})
    F(x0=1)
    assert F.stats()["n_rej"] >= 2
    G = ca.integrator("G", plugin, step_input(0.5), 0, 1.0,
                      {"reltol": 1e-10, "abstol": 1e-10, "max_rejections": 1})
    with pytest.raises(RuntimeError, match=r"the error test rejected the step at t = [\d.]+ "
                                           r"max_rejections = 1 times in a row \(last step size "):
        G(x0=1)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_non_finite_quadrature_is_named_with_its_time(plugin):
    # x = exp(-t) reaches 0.5 at t = ln 2, where the quadrature's logarithm stops being finite
    x = ca.SX.sym("x")
    F = ca.integrator("F", plugin, {"x": x, "ode": -x, "quad": ca.log(x - 0.5)}, 0, 1.0,
                      {"show_eval_warnings": False})
    with pytest.raises(RuntimeError, match=r"non-finite value \(NaN or Inf\) at t = 0\.69314718"):
        F(x0=1)


# --- Options ---------------------------------------------------------------------------------

def oscillator():
    x = ca.SX.sym("x", 2)
    return {"x": x, "ode": ca.vertcat(x[1], -x[0])}


# Values of a type CasADi accepts that the option cannot take; the error names the option
BAD_VALUES = [
    ("abstol", INF), ("abstol", NAN), ("abstol", -1e-8), ("reltol", INF), ("reltol", NAN),
    ("reltol", -1.0), ("step0", INF), ("step0", -INF), ("min_step_size", INF),
    ("max_step_size", NAN), ("max_step_size", -INF), ("step_size", INF), ("step_size", NAN),
    ("max_num_steps", INF), ("max_num_steps", 2.5), ("max_num_steps", 1e30),
    ("max_num_steps", 0), ("max_tape_steps", NAN), ("max_tape_steps", -1),
    ("max_rejections", 0), ("max_rejections", INF), ("quad_err_con", 0.5),
    ("quad_err_con", NAN), ("control_group_size", [1.5]), ("control_group_size", [NAN]),
    ("max_events", INF), ("max_events", -1), ("event_tol", NAN), ("max_event_iter", 2.5),
]
ROSENBROCK_BAD = [("init_tol", INF), ("init_tol", NAN), ("init_tol", 0.0),
                  ("init_max_iter", INF), ("init_max_iter", 1.5), ("init_max_iter", -1)]


@pytest.mark.parametrize("plugin,name,value", [(p, n, v) for p in PLUGINS for n, v in BAD_VALUES]
                         + [("rosenbrock", n, v) for n, v in ROSENBROCK_BAD])
def test_bad_option_values_are_refused_naming_the_option(plugin, name, value):
    with pytest.raises(RuntimeError) as e:
        ca.integrator("F", plugin, oscillator(), 0, 1.0, {name: value})
    assert "Integrator 'F' ('%s'): %s " % (plugin, name) in str(e.value)


# Integer options given a number that is not one: the text shows the number as given (six
# digits would show 1500000.5 as 1.5e+06) and says what it must be
INTEGER_TEXTS = [
    ("max_num_steps", 100.5, "max_num_steps must be an integer, got 100.5"),
    ("max_tape_memory", 1500000.5, "max_tape_memory must be an integer, got 1500000.5"),
    ("max_tape_memory", 2.0 ** 64, "max_tape_memory must be an integer of magnitude below "
                                   "9.2e18, got 1.8446744073709552e+19"),
    ("max_tape_steps", NAN, "max_tape_steps must be an integer, got nan"),
    ("control_group_size", [1.0, 2.5], "control_group_size must hold integers, got [1, 2.5]"),
    ("control_group_size", [1e19], "control_group_size must hold integers of magnitude below "
                                   "9.2e18, got [1e+19]"),
]


@pytest.mark.parametrize("plugin", PLUGINS)
@pytest.mark.parametrize("name,value,text", INTEGER_TEXTS)
def test_integer_options_say_what_the_number_must_be(plugin, name, value, text):
    with pytest.raises(RuntimeError) as e:
        ca.integrator("F", plugin, oscillator(), 0, 1.0, {name: value})
    assert "Integrator 'F' ('%s'): %s\n" % (plugin, text) in str(e.value) + "\n", str(e.value)


@pytest.mark.parametrize("plugin", PLUGINS)
def test_option_values_that_stay_allowed(plugin):
    # Infinity as the documented unbounded step; whole numbers given as floating point
    x, u = ca.SX.sym("x"), ca.SX.sym("u")
    dae = {"x": x, "u": u, "ode": u - x}
    tout = [0.5, 1.0, 1.5]
    F = ca.integrator("F", plugin, dae, 0, tout, {"max_step_size": INF, "max_num_steps": 100.0,
                                                  "control_group_size": [2.0, 1.0]})
    G = ca.integrator("G", plugin, dae, 0, tout, {"max_num_steps": 100,
                                                  "control_group_size": [2, 1]})
    u = ca.DM([[1.0, 1.0, 2.0]])
    np.testing.assert_array_equal(np.array(F(x0=1, u=u)["xf"]), np.array(G(x0=1, u=u)["xf"]))


@pytest.mark.parametrize("plugin", PLUGINS)
def test_vector_options_must_hold_finite_numbers(plugin):
    # The option check itself refuses it, before the check of the output grid
    with pytest.raises(RuntimeError, match=r"Integrator 'F' \('%s'\): grid must hold finite "
                                           r"numbers, got \[0, 1, inf\]" % plugin):
        ca.integrator("F", plugin, oscillator(), {"grid": [0, 1, INF]})


def test_infinite_tolerance_no_longer_gives_a_wrong_result():
    # abstol = inf used to switch error control off: x(2) = -0.45882 instead of -0.45991
    for key in ["abstol", "reltol"]:
        with pytest.raises(RuntimeError, match=key + " must be a finite number, got inf"):
            ca.integrator("F", "erk", oscillator(), 0, 2.0, {key: INF})


def test_derivative_integrators_name_the_integrator_that_was_made():
    # The adjoint integrator is CasADi's asens1_F; a tape it cannot address is F's option
    F = ca.integrator("F", "erk", oscillator(), 0, 1.0, {"max_tape_steps": 4 * 10 ** 18})
    with pytest.raises(RuntimeError, match=r"Integrator 'F' \('erk', derivative 'asens1_F'\): "
                                           r"a tape of max_tape_steps = 4000000000000000000 "):
        F.reverse(1)


# --- Several adjoint directions at once --------------------------------------------------------

def model(plugin):
    """Parameters, controls on a grid of output times, a quadrature; an algebraic state with
    "rosenbrock"."""
    x, p, u = ca.SX.sym("x", 2), ca.SX.sym("p"), ca.SX.sym("u")
    ode = ca.vertcat(x[1], -p * ca.sin(x[0]) + u * x[1])
    dae = {"x": x, "p": p, "u": u, "ode": ode, "quad": x[0] ** 2 + u}
    if plugin == "rosenbrock":
        z = ca.SX.sym("z")
        dae.update(z=z, alg=z - 0.5 * x[0] ** 2 - 1 + 0.1 * z ** 3,
                   ode=ode + ca.vertcat(0, 0.1 * z))
    return dae


@pytest.mark.parametrize("plugin", PLUGINS)
@pytest.mark.parametrize("opts", [{}, {"step_size": 0.1}])
def test_several_adjoint_directions_equal_single_ones_and_the_jacobian(plugin, opts):
    tout = [0.4, 1.0, 1.0, 1.7]
    F = ca.integrator("F", plugin, model(plugin), 0, tout, dict(opts, reltol=1e-10, abstol=1e-10))
    rng = np.random.default_rng(3)
    args = [ca.DM(F.sparsity_in(i), rng.uniform(0.2, 0.8, F.nnz_in(i)))
            for i in range(F.n_in())]
    outs = F.call(args)
    n = 3
    seeds = [ca.DM(rng.standard_normal((F.size1_out(i), F.size2_out(i) * n)))
             for i in range(F.n_out())]
    R = F.reverse(n).call(args + outs + seeds)
    R1 = F.reverse(1)
    # The Jacobian of all outputs by x0, p and u (z0 only starts the consistent initialisation)
    ins = [ca.MX.sym(F.name_in(i), F.sparsity_in(i)) for i in range(4)]
    y = F(x0=ins[0], z0=ins[1], p=ins[2], u=ins[3])
    J = ca.Function("J", ins, [ca.jacobian(ca.vertcat(*[ca.vec(y[k]) for k in ["xf", "zf", "qf"]]),
                                           ca.vertcat(ins[0], ins[2], ca.vec(ins[3])))])
    J = np.array(J(*args[:4]))
    for d in range(n):
        seed_d = [s[:, d * F.size2_out(i):(d + 1) * F.size2_out(i)] for i, s in enumerate(seeds)]
        one = R1.call(args + outs + seed_d)
        parts = [np.array(R[i][:, d * F.size2_in(i):(d + 1) * F.size2_in(i)]) for i in range(4)]
        for i in range(4):
            np.testing.assert_array_equal(parts[i], np.array(one[i]), err_msg="direction %d" % d)
        w = np.concatenate([np.array(s).ravel(order="F") for s in seed_d[:3]])
        adj = np.concatenate([parts[i].ravel(order="F") for i in [0, 2, 3]])
        np.testing.assert_allclose(adj, J.T @ w, rtol=1e-6, atol=1e-6 * np.abs(J.T @ w).max())


# --- Model functions of every kind -----------------------------------------------------------

class Square(ca.Callback):
    """y = x^2 by a Python callback, derivatives by finite differences."""

    def __init__(self):
        ca.Callback.__init__(self)
        self.construct("square", {"enable_fd": True})

    def get_n_in(self):
        return 1

    def get_n_out(self):
        return 1

    def eval(self, arg):
        return [arg[0] ** 2]


def damped_pendulum(kind, folder):
    """x' = (x1, -p sin x0 - 0.1 x1^2) written in the symbols of kind, with x1^2 evaluated by a
    callback or by a compiled library in the last two kinds."""
    M = ca.SX if kind == "sx" else ca.MX
    x, p = M.sym("x", 2), M.sym("p")
    sq = x[1] ** 2
    if kind == "callback":
        sq = damped_pendulum.square(x[1])
    elif kind == "external":
        y = ca.SX.sym("y")
        f = ca.Function("sq", [y], [y ** 2])
        cg = ca.CodeGenerator("sq.c")
        cg.add(f)
        cg.add(f.jacobian())
        cg.generate(str(folder) + os.sep)
        lib = os.path.join(str(folder), "sq.so")
        subprocess.run(["gcc", "-O1", "-fPIC", "-shared", os.path.join(str(folder), "sq.c"),
                        "-o", lib, "-lm"], check=True)
        sq = ca.external("sq", lib, {"enable_fd": True})(x[1])
    return {"x": x, "p": p, "ode": ca.vertcat(x[1], -p * ca.sin(x[0]) - 0.1 * sq)}


damped_pendulum.square = Square()


@pytest.mark.parametrize("plugin", PLUGINS)
@pytest.mark.parametrize("kind", ["mx", "callback", "external"])
def test_models_of_every_kind_give_the_results_of_the_sx_model(plugin, kind, tmp_path):
    # The host enters a model's evaluation by the cheapest way that stays correct for its kind
    if kind == "external" and shutil.which("gcc") is None:
        pytest.skip("gcc not installed")
    opts = {"reltol": 1e-10, "abstol": 1e-10}
    tout = [0.5, 1.0, 2.0]
    ref = ca.integrator("R", plugin, damped_pendulum("sx", tmp_path), 0, tout, opts)
    F = ca.integrator("F", plugin, damped_pendulum(kind, tmp_path), 0, tout, opts)
    x0, p = [0.3, 0.1], 2.0
    # Finite differences in the derivatives of a callback or a library move the Jacobian of
    # "rosenbrock" (a parameter of its steps) and the adjoints by their own error
    rtol = 1e-12 if kind == "mx" or plugin == "erk" else 1e-6
    np.testing.assert_allclose(np.array(F(x0=x0, p=p)["xf"]), np.array(ref(x0=x0, p=p)["xf"]),
                               rtol=rtol, atol=1e-12)
    X0, P = ca.MX.sym("x0", 2), ca.MX.sym("p")
    grads = []
    for I in [F, ref]:
        obj = ca.sumsqr(I(x0=X0, p=P)["xf"])
        grads.append(np.array(ca.Function("g", [X0, P], [ca.gradient(obj, ca.vertcat(X0, P))])(
            x0, p)).ravel())
    np.testing.assert_allclose(grads[0], grads[1], rtol=100 * rtol, atol=1e-10)


def linear_solve_model():
    """x' = -(B + p I)^-1 x by an MX linear solve, which has no expansion to SX."""
    x, p = ca.MX.sym("x", 2), ca.MX.sym("p")
    B = ca.MX(ca.DM([[2, 1], [1, 3]])) + p * ca.MX.eye(2)
    return {"x": x, "p": p, "ode": ca.solve(B, -x * (1 + x[0] ** 2), "qr")}


@pytest.mark.parametrize("kind, jac_class", [("sx", "SXFunction"), ("mx", "SXFunction"),
                                             ("linear solve", "MXFunction")])
def test_jacobian_blocks_of_an_mx_model_come_from_its_expansion_where_it_has_one(
        kind, jac_class, tmp_path):
    # Faster to evaluate, and the derivatives of the steps stay exact: the forward and the
    # reverse sensitivities both differentiate the Jacobian function the steps used. The
    # products of the reverse sweep come from the same expansion
    dae = linear_solve_model() if kind == "linear solve" else damped_pendulum(kind, tmp_path)
    F = ca.integrator("F", "rosenbrock", dae, 0, [0.5, 1.0, 2.0], {"reltol": 1e-8, "abstol": 1e-8})
    args = [[0.3, 0.1], [], [2.0], np.zeros((0, 3))]
    assert dot_product_gap(F, args, 0) < 1e-12
    assert F.get_function("ivp_jac").class_name() == jac_class
    adjoint = [f for f in F.reverse(1).find_functions() if f.name().startswith("asens")][0]
    assert adjoint.get_function("ivp_vjp").class_name() == jac_class
    assert adjoint.get_function("ivp_jac_vjp").class_name() == jac_class


def test_dense_mx_model_keeps_its_mx_jacobian():
    # Its expansion's Jacobian would take one sweep per state to build: seconds at set-up
    n = 400
    A = ca.DM(np.random.default_rng(0).standard_normal((n, n)) / n)
    x = ca.MX.sym("x", n)
    F = ca.integrator("F", "rosenbrock", {"x": x, "ode": ca.mtimes(A, x) - x ** 3}, 0, [1.0])
    assert F.get_function("ivp_jac").class_name() == "MXFunction"


@pytest.mark.parametrize("plugin", PLUGINS)
def test_options_of_the_model_functions_still_apply(plugin, capfd):
    # What a model function's own options ask for happens on every evaluation: printing its
    # inputs, a regularity check of its outputs
    x = ca.SX.sym("x")
    dae = {"x": x, "ode": -x}
    F = ca.integrator("F", plugin, dae, 0, 1.0, {"step_size": 0.25, "specific_options": {
        "ivp_rhs": {"final_options": {"print_in": True}}}})
    capfd.readouterr()
    F(x0=1)
    assert capfd.readouterr().out.count("Function ivp_rhs") >= 4
    dae = {"x": x, "ode": ca.log(x - 0.5)}
    F = ca.integrator("F", plugin, dae, 0, 1.0, {"step_size": 0.25, "specific_options": {
        "ivp_rhs": {"final_options": {"regularity_check": True}}}})
    with pytest.raises(RuntimeError, match="nan detected for output ode"):
        F(x0=0.7)


@pytest.mark.parametrize("plugin, dae", [("erk", False), ("rosenbrock", False),
                                         ("rosenbrock", True)])
def test_evaluations_in_threads_equal_serial_ones(plugin, dae):
    # Each thread of a map evaluates with its own memory object: outputs, forward and adjoint
    # derivatives equal those of a serial map bit for bit
    x, z, p = ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("p")
    model = {"x": x, "p": p, "ode": ca.vertcat(x[1], -p * x[0] - 0.1 * x[1])}
    if dae:
        model = {"x": x, "z": z, "p": p, "ode": ca.vertcat(x[1], -p * x[0] - z),
                 "alg": z - 0.1 * x[1] - 0.05 * ca.sin(z)}
    F = ca.integrator("F", plugin, model, 0, list(np.linspace(0.2, 4, 12)), {"reltol": 1e-8})
    X0, P = ca.MX.sym("x0", 2), ca.MX.sym("p")
    xf = F(x0=X0, p=P)["xf"]
    G = ca.Function("G", [X0, P], [xf, ca.jacobian(ca.vec(xf), P),
                                   ca.gradient(ca.sumsqr(xf), ca.vertcat(X0, P))])
    n = 24
    args = (ca.repmat(ca.DM([1, 0]), 1, n), ca.DM(np.linspace(1, 3, n)).T)
    serial = G.map(n, "serial")(*args)
    threaded = G.map(n, "thread", 2)(*args)
    for a, b in zip(serial, threaded):
        assert np.array_equal(np.array(a), np.array(b))
