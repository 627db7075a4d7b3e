"""Stiff test problems shared by the tests: Robertson's kinetics as an ODE and as an index-1
DAE, and HIRES."""
import casadi as ca


def robertson_ode():
    y = ca.SX.sym("y", 3)
    ode = ca.vertcat(-0.04 * y[0] + 1e4 * y[1] * y[2],
                     0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
                     3e7 * y[1] ** 2)
    return {"x": y, "ode": ode}


def robertson_dae():
    """Robertson with its conservation law as the algebraic equation (index 1)."""
    y = ca.SX.sym("y", 2)
    z = ca.SX.sym("z")
    ode = ca.vertcat(-0.04 * y[0] + 1e4 * y[1] * z,
                     0.04 * y[0] - 1e4 * y[1] * z - 3e7 * y[1] ** 2)
    return {"x": y, "z": z, "ode": ode, "alg": y[0] + y[1] + z - 1}


def hires():
    y = ca.SX.sym("y", 8)
    ode = ca.vertcat(
        -1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007,
        1.71 * y[0] - 8.75 * y[1],
        -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4],
        8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3],
        -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6],
        -280 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6],
        280 * y[5] * y[7] - 1.81 * y[6],
        -280 * y[5] * y[7] + 1.81 * y[6])
    return {"x": y, "ode": ode}
