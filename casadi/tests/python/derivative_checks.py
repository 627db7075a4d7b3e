"""Derivative checks shared by the tests: forward and reverse sensitivities of an integrator's
outputs (xf, zf, qf) with respect to (x0, p, u), called positionally with args = [x0, z0, p, u],
the adjoint dot-product test and central differences of a weighted sum of the outputs."""
import casadi as ca
import numpy as np


def forward_call(F, args, v):
    """Forward sensitivities of (xf, zf, qf) in direction v = (dx0, dp, du)."""
    D = F.forward(1)
    nin, nout = F.n_in(), F.n_out()
    ins = [0] * (nin + nout + nin)
    ins[0], ins[1], ins[2], ins[3] = args
    ins[nin + nout + 0], ins[nin + nout + 2], ins[nin + nout + 3] = v
    out = D.call([ca.DM(a) for a in ins])
    return [np.array(out[i]) for i in (0, 1, 2)]


def reverse_call(F, args, w, n=1):
    """Adjoint of (xf, zf, qf) with seeds w, n directions side by side: (adj_x0, adj_p, adj_u)."""
    R = F.reverse(n)
    nin, nout = F.n_in(), F.n_out()
    ins = [0] * (nin + nout + nout)
    ins[0], ins[1], ins[2], ins[3] = args
    ins[nin + nout + 0], ins[nin + nout + 1], ins[nin + nout + 2] = w
    out = R.call([ca.DM(a) for a in ins])
    return [np.array(out[i]) for i in (0, 2, 3)]


def dot_product_gap(F, args, seed):
    """|<w, J v> - <J^T w, v>| / max(|<w, J v>|, 1) for random v and w: the adjoint of the
    integrator's outputs (xf, zf, qf) against its forward sensitivities."""
    rng = np.random.default_rng(seed)
    nt = F.size2_out(0)
    v = [rng.standard_normal(len(args[0])), rng.standard_normal(F.nnz_in("p")),
         rng.standard_normal((F.size1_in("u"), nt))]
    w = [rng.standard_normal((F.size1_out(i), nt)) for i in range(3)]
    jac = forward_call(F, args, v)
    gx, gp, gu = reverse_call(F, args, w)
    lhs = sum(np.sum(a * b) for a, b in zip(w, jac))
    rhs = gx.ravel() @ v[0] + gp.ravel() @ v[1] + gu.ravel() @ v[2].ravel()
    return abs(lhs - rhs) / max(abs(lhs), 1.0)


def adjoint_and_central_differences(F, args, w, eps=1e-6, opts=None):
    """The gradient of sum(w * (xf, zf, qf)) with respect to (x0, p, u), flattened in that order,
    by adjoint and by central differences of F (z0 held). With the integrator's options opts,
    a control group takes the control of its first column, as the integrator does."""
    x0, z0, p, u = args
    nx, npar = len(x0), len(p)
    gx, gp, gu = reverse_call(F, args, w)

    def phi(v):
        uv = v[nx + npar:].reshape(u.shape)
        r = F(x0=v[:nx], z0=z0, p=v[nx:nx + npar], u=group_constant(uv, opts) if opts else uv)
        return sum(float(np.sum(wi * np.array(r[k]))) for wi, k in zip(w, ["xf", "zf", "qf"]))

    v0 = np.concatenate([x0, p, u.ravel()])
    fd = np.array([(phi(v0 + eps * e) - phi(v0 - eps * e)) / (2 * eps) for e in np.eye(len(v0))])
    return np.concatenate([gx.ravel(), gp.ravel(), gu.ravel()]), fd


def group_constant(u, opts):
    """Controls u (one column per output time) with the columns of each control group of
    opts["control_group_size"] equal to the group's first, as the integrator requires."""
    u = np.array(u, float).copy()
    k = 0
    for n in opts.get("control_group_size", []):
        u[:, k:k + n] = u[:, k:k + 1]
        k += n
    return u
