// A small host for the Rosenbrock kernel: dense Jacobian blocks with a dense
// symbolic QR (no permutation) or LU (sparse on the dense pattern in the natural
// order, or dense with partial pivoting), callbacks for the right-hand side and
// the Jacobian, a plain step-size controller, and a log of every request.
#ifndef ROSENBROCK_TEST_HOST_HPP
#define ROSENBROCK_TEST_HOST_HPP

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

// CasADi's C runtime routines that the kernel uses, as CasADi itself includes them
namespace casadi {
typedef long long int casadi_int;
inline double if_else(double c, double a, double b) { return c != 0 ? a : b;}
#include "casadi_mv.hpp"
#include "casadi_qr.hpp"
}  // namespace casadi

#include "casadi_rosenbrock.hpp"

namespace rosenbrock_test {

using casadi::casadi_int;

// Dense pattern, or the lower (incl. diagonal) or upper triangle of a square one
inline std::vector<casadi_int> pattern(casadi_int nrow, casadi_int ncol, int part = 0) {
  std::vector<casadi_int> sp = {nrow, ncol};
  std::vector<casadi_int> rows;
  sp.push_back(0);
  for (casadi_int c = 0; c < ncol; ++c) {
    for (casadi_int r = 0; r < nrow; ++r) {
      if ((part < 0 && r < c) || (part > 0 && r > c)) continue;
      rows.push_back(r);
    }
    sp.push_back(static_cast<casadi_int>(rows.size()));
  }
  sp.insert(sp.end(), rows.begin(), rows.end());
  return sp;
}

// Symbolic QR of a dense n x n matrix without pivoting
struct DenseQr {
  std::vector<casadi_int> v, r, prinv, pc;
  explicit DenseQr(casadi_int n) : v(pattern(n, n, -1)), r(pattern(n, n, 1)) {
    for (casadi_int i = 0; i < n; ++i) {
      prinv.push_back(i);
      pc.push_back(i);
    }
  }
};

// One-stage method: linearly implicit Euler, (M/h - J) u = f, x1 = x0 + u
struct Method {
  casadi_int ns = 1, nd = 1;
  double gamma = 1;
  std::vector<double> a = {0}, c = {0}, b = {1}, bd = {1}, cc = {0}, gamma_sum = {1};
};

// Jacobian blocks, dense, column-major: block k = equation group + 3 * variable group
using Blocks = std::vector<std::vector<double>>;
using Rhs = std::function<bool(double t, const double* x, double* y)>;
using Jac = std::function<bool(double t, const double* x, Blocks& blocks)>;
// Vector-Jacobian product of the right-hand side: vx += (d[ode; alg; quad]/dx)^T v over the
// differential and algebraic entries (one adjoint direction, no parameters)
using Vjp = std::function<bool(double t, const double* x, const double* v, double* vx)>;

struct Request {
  int req, arg;
  double t;
};

// Linear solvers of the kernel's matrices
enum Solver { QR, SPARSE_LU, DENSE_LU };
const Solver kSolvers[] = {QR, SPARSE_LU, DENSE_LU};
inline const char* solver_name(Solver s) {
  return s == QR ? "qr" : s == SPARSE_LU ? "sparse lu" : "dense lu";
}

// LU structures of a dense n x n matrix: natural order, diagonal positions, one supernode,
// storage
struct DenseLu {
  std::vector<casadi_int> sp, diag, perm, sn, map, piv;
  std::vector<double> lu;
  explicit DenseLu(casadi_int n) : sp(pattern(n, n)) {
    for (casadi_int i = 0; i < n; ++i) {
      diag.push_back(i * n + i);
      perm.push_back(i);
      sn.push_back(i == 0 ? n - 1 : i);
    }
  }
  // The record p for the solver, factors in lu and piv
  void set(casadi::casadi_lu_prob<double>& p, casadi_int n, Solver s) {
    p = casadi::casadi_lu_prob<double>();
    p.n = n;
    p.tol = 1e-3;
    if (s == SPARSE_LU) {
      p.sp_lu = sp.data();
      p.diag = diag.data();
      p.rp = p.cp = perm.data();
      p.sn = sn.data();
    }
    casadi::casadi_lu_setup(&p);
    lu.assign(p.nnz, 0);
    piv.assign(p.niw, 0);
  }
};

// One kernel record with its buffers. Holds pointers into itself: not copyable.
struct Record {
  casadi_int nd, na, nq, n, nv;
  Method method;
  std::vector<casadi_int> sp[9], sp_iter, iter_map;
  DenseQr qr_iter, qr_alg;
  casadi::casadi_ivp_prob<double> p{};
  casadi::casadi_rosenbrock_prob<double> pe{};
  casadi::casadi_ivp_data<double> d{};
  casadi::casadi_rosenbrock_data<double> e{};
  std::vector<double> x, x0, xout, k, xk, w, jac, tape;
  std::vector<double> dfdt, jac_iter, iter_v, iter_r, iter_beta, alg_v, alg_r, alg_beta;
  std::vector<double> qr_w, tmp1, tmp2;
  // Adjoint vectors (one direction, no parameters or inputs)
  std::vector<double> adj_x, adj_x0, adj_out, adj_k, vjp_x, vjp_z, jac_adj;
  Rhs rhs;
  Jac jac_fn;
  Vjp vjp_fn;
  // Products of jac_adj with the derivatives of the Jacobian: none unless set
  std::function<bool(double t, const double* x)> jac_vjp_fn;
  std::vector<Request> log;
  double h_next = 0;
  // Initial step size that the host proposes, and rejections it forces
  double h_init = 0.01;
  int force_reject = 0;
  // LU structures of the iteration matrix and of the algebraic block
  DenseLu lu_iter, lu_alg;
  std::vector<casadi_int> alg_map;

  Record(casadi_int nd_, casadi_int na_, casadi_int nq_, Rhs f, Jac j, double step_size = 0)
      : nd(nd_), na(na_), nq(nq_), n(nd_ + na_), nv(nd_ + na_ + nq_), qr_iter(nd_ + na_),
        qr_alg(na_), rhs(std::move(f)), jac_fn(std::move(j)), lu_iter(nd_ + na_),
        lu_alg(na_) {
    const casadi_int rows[3] = {nd, na, nq}, cols[3] = {nd, na, 1};
    casadi_int off = 0;
    for (casadi_int k = 0; k < 9; ++k) {
      sp[k] = pattern(rows[k % 3], cols[k / 3]);
      p.sp_jac[k] = sp[k].data();
      p.off_jac[k] = off;
      off += rows[k % 3] * cols[k / 3];
    }
    p.off_jac[9] = off;
    p.nnz_jac = off;
    p.ndiff = nd;
    p.nalg = na;
    p.nquad = nq;
    p.ns = method.ns;
    p.a = method.a.data();
    p.c = method.c.data();
    p.b = method.b.data();
    p.nd = method.nd;
    p.bd = method.bd.data();
    p.step_size = step_size;
    p.n_alg_test = na;
    p.abstol = 1e-8;
    p.reltol = 1e-6;
    p.max_num_steps = 10000;
    p.len_x = nd;
    p.len_z = na;
    p.len_q = nq;
    p.nv = nv;
    // Dense iteration matrix: Jacobian entries of blocks 0, 1, 3, 4 then the diagonal
    sp_iter = pattern(n, n);
    const casadi_int blocks[4] = {0, 1, 3, 4};
    for (casadi_int k : blocks) {
      casadi_int roff = k % 3 == 1 ? nd : 0, coff = k >= 3 ? nd : 0;
      for (casadi_int c = 0; c < cols[k / 3]; ++c) {
        for (casadi_int r = 0; r < rows[k % 3]; ++r) iter_map.push_back((c + coff) * n + r + roff);
      }
    }
    for (casadi_int i = 0; i < nd; ++i) iter_map.push_back(i * n + i);
    pe.ivp = &p;
    pe.gamma = method.gamma;
    pe.c = method.cc.data();
    pe.gamma_sum = method.gamma_sum.data();
    pe.sp_iter = sp_iter.data();
    pe.iter_map = iter_map.data();
    pe.sp_iter_v = qr_iter.v.data();
    pe.sp_iter_r = qr_iter.r.data();
    pe.iter_prinv = qr_iter.prinv.data();
    pe.iter_pc = qr_iter.pc.data();
    if (na > 0) {
      pe.sp_alg_v = qr_alg.v.data();
      pe.sp_alg_r = qr_alg.r.data();
      pe.alg_prinv = qr_alg.prinv.data();
      pe.alg_pc = qr_alg.pc.data();
    }
    pe.init_tol = 1e-10;
    pe.init_max_iter = 20;
    casadi::casadi_rosenbrock_setup(&pe);

    x.assign(nv, 0);
    x0.assign(nv, 0);
    xout.assign(nv, 0);
    k.assign(method.ns * nv, 0);
    xk.assign(nv, 0);
    w.assign(method.ns, 0);
    jac.assign(p.nnz_jac, 0);
    d.prob = &p;
    d.x = x.data();
    d.x0 = x0.data();
    d.xout = xout.data();
    d.k = k.data();
    d.xk = xk.data();
    d.w = w.data();
    d.jac = jac.data();
    dfdt.assign(nv, 0);
    jac_iter.assign(pe.nnz_iter, 0);
    iter_v.assign(pe.nnz_iter_v, 0);
    iter_r.assign(pe.nnz_iter_r, 0);
    iter_beta.assign(n, 0);
    alg_v.assign(pe.nnz_alg_v, 0);
    alg_r.assign(pe.nnz_alg_r, 0);
    alg_beta.assign(na, 0);
    qr_w.assign(pe.sz_qr_w, 0);
    tmp1.assign(pe.sz_tmp, 0);
    tmp2.assign(pe.sz_tmp, 0);
    e.prob = &pe;
    e.dfdt = dfdt.data();
    e.jac_iter = jac_iter.data();
    e.iter_v = iter_v.data();
    e.iter_r = iter_r.data();
    e.iter_beta = iter_beta.data();
    e.alg_v = alg_v.data();
    e.alg_r = alg_r.data();
    e.alg_beta = alg_beta.data();
    e.qr_w = qr_w.data();
    e.tmp1 = tmp1.data();
    e.tmp2 = tmp2.data();
  }
  // Both matrices with solver s; the dense patterns put each entry at its column-major index
  void use_solver(Solver s) {
    pe.iter_solver = pe.alg_solver = s == QR ? casadi::CASADI_ROSENBROCK_QR
      : casadi::CASADI_ROSENBROCK_LU;
    lu_iter.set(pe.iter_lu, n, s);
    pe.iter_lu_map = iter_map.data();
    lu_alg.set(pe.alg_lu, na, s);
    alg_map.clear();
    for (casadi_int i = 0; i < na * na; ++i) alg_map.push_back(i);
    pe.alg_lu_map = alg_map.data();
    casadi::casadi_rosenbrock_setup(&pe);
    qr_w.assign(pe.sz_qr_w, 0);
    e.qr_w = qr_w.data();
    e.iter_lu = lu_iter.lu.data();
    e.iter_piv = lu_iter.piv.data();
    e.alg_lu = lu_alg.lu.data();
    e.alg_piv = lu_alg.piv.data();
  }

  // Adjoint directions: one, over the differential and algebraic states and the quadratures
  void enable_adjoint(Vjp f) {
    vjp_fn = std::move(f);
    p.nadj_dir = 1;
    p.nadj_x = nd;
    p.nadj_z = na;
    p.nadj_q = nq;
    p.nadj = nv;
    casadi::casadi_rosenbrock_setup(&pe);
    tmp1.assign(pe.sz_tmp, 0);
    tmp2.assign(pe.sz_tmp, 0);
    e.tmp1 = tmp1.data();
    e.tmp2 = tmp2.data();
    adj_x.assign(nv, 0);
    adj_x0.assign(nv, 0);
    adj_out.assign(nv, 0);
    adj_k.assign(method.ns * nv, 0);
    vjp_x.assign(nd, 0);
    vjp_z.assign(na, 0);
    jac_adj.assign(p.nnz_jac, 0);
    d.adj_x = adj_x.data();
    d.adj_x0 = adj_x0.data();
    d.adj_out = adj_out.data();
    d.adj_k = adj_k.data();
    d.vjp_x = vjp_x.data();
    d.vjp_z = vjp_z.data();
    d.jac_adj = jac_adj.data();
    d.taping = 1;
  }

  // Seed adj_out at tadj, then reverse the interval (tout, tback]; returns the status
  int reverse(double tadj, const std::vector<double>& seed, double tback, double tout) {
    std::copy(seed.begin(), seed.end(), adj_out.begin());
    d.tadj = tadj;
    d.status = 0;
    d.next = casadi::CASADI_IVP_SEED;
    while (casadi::casadi_rosenbrock(&d, &e)) serve();
    if (d.status) return d.status;
    d.tback = tback;
    d.tout = tout;
    d.next = casadi::CASADI_IVP_REVERSE;
    while (casadi::casadi_rosenbrock(&d, &e)) serve();
    return d.status;
  }

  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Starts a new run at (t0, xs) ending at tstop
  void start(double t0, const std::vector<double>& xs, double tstop) {
    d.t = t0;
    std::copy(xs.begin(), xs.end(), x.begin());
    d.tstop = tstop;
    d.restart = 1;
    h_next = 0;
  }

  int count(int req, int arg = -1) const {
    int c = 0;
    for (const Request& r : log) c += r.req == req && (arg < 0 || r.arg == arg);
    return c;
  }

  void serve() {
    log.push_back({d.req, d.req_arg, d.req_t});
    switch (d.req) {
      case casadi::CASADI_IVP_REQ_RHS:
        if (!rhs(d.req_t, d.req_x, d.req_y)) d.req_fail = 1;
        break;
      case casadi::CASADI_IVP_REQ_JAC: {
        Blocks b(9);
        for (casadi_int i = 0; i < 9; ++i) b[i].assign(p.off_jac[i + 1] - p.off_jac[i], 0);
        if (!jac_fn(d.req_t, d.req_x, b)) {
          d.req_fail = 1;
          break;
        }
        for (casadi_int i = 0; i < 9; ++i) std::copy(b[i].begin(), b[i].end(), jac.begin() + p.off_jac[i]);
        break;
      }
      case casadi::CASADI_IVP_REQ_VJP: {
        std::vector<double> vx(nd + na, 0);
        if (!vjp_fn(d.req_t, d.req_x, d.req_v, vx.data())) {
          d.req_fail = 1;
          break;
        }
        for (casadi_int i = 0; i < nd; ++i) d.vjp_x[i] += vx[i];
        for (casadi_int i = 0; i < na; ++i) d.vjp_z[i] += vx[nd + i];
        break;
      }
      case casadi::CASADI_IVP_REQ_JAC_VJP:
        if (jac_vjp_fn && !jac_vjp_fn(d.req_t, d.req_x)) d.req_fail = 1;
        break;
      case casadi::CASADI_IVP_REQ_TAPE:
        tape.resize(d.tape_need);
        d.tape = tape.data();
        d.tape_cap = d.tape_need;
        break;
      case casadi::CASADI_IVP_REQ_STEP:
        switch (d.req_arg) {
          case casadi::CASADI_IVP_STEP_PROPOSE: d.h = h_next; break;
          case casadi::CASADI_IVP_STEP_INITIAL: d.h = h_next = h_init; break;
          case casadi::CASADI_IVP_STEP_TEST:
            if (force_reject > 0) {
              force_reject--;
              d.accepted = 0;
              std::copy(x0.begin(), x0.end(), x.begin());
              d.h = h_next = d.h / 2;
            } else {
              d.accepted = 1;
              h_next = d.h;
            }
            break;
          case casadi::CASADI_IVP_STEP_SHRINK:
            d.accepted = 0;
            d.h = h_next = d.h / 4;
            break;
        }
        d.hit_tstop = 0;
        if (d.h > 0 && d.t + d.h >= d.tstop) {
          d.h = d.tstop - d.t;
          d.hit_tstop = 1;
        }
        break;
      default:
        ADD_FAILURE() << "unexpected request " << d.req;
        d.req_fail = 1;
    }
  }

  // Integrates to tout; returns the status
  int advance(double tout) {
    d.tout = tout;
    d.n_steps = 0;
    d.next = casadi::CASADI_IVP_ADVANCE;
    while (casadi::casadi_rosenbrock(&d, &e)) serve();
    return d.status;
  }
};

}  // namespace rosenbrock_test

#endif  // ROSENBROCK_TEST_HOST_HPP
