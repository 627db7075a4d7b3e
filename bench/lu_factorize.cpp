// Time of one numeric factorisation and one solve (plain and transposed) of the sparse LU of
// "rosenbrock", on the pattern of the iteration matrix I - h gamma J of the 2-D Brusselator
// (periodic m x m grid, two species) with 512 and 2,048 states, values of a diagonally
// dominant matrix of that kind. Prints the factor entries, the flops of the analysis and the
// best and median of many runs; the factors' residual shows that the run is sound.
// Build: cmake --build build/plain --target casadi_lu_bench; run build/plain/casadi/casadi_lu_bench
#include <casadi/casadi.hpp>
#include <casadi/solvers/lu_symbolic.hpp>
#include <casadi/solvers/runtime/casadi_lu.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace casadi;

namespace {

// The pattern of the test of the LU routines: u and v interleaved per grid point
Sparsity grid2d(casadi_int m) {
  std::vector<casadi_int> r, c;
  auto id = [m](casadi_int i, casadi_int j, casadi_int s) {
    return 2 * (((i + m) % m) + m * ((j + m) % m)) + s;
  };
  for (casadi_int j = 0; j < m; ++j) {
    for (casadi_int i = 0; i < m; ++i) {
      for (casadi_int s = 0; s < 2; ++s) {
        casadi_int self = id(i, j, s);
        casadi_int cols[] = {id(i, j, 0), id(i, j, 1), id(i + 1, j, s), id(i - 1, j, s),
          id(i, j + 1, s), id(i, j - 1, s)};
        for (casadi_int col : cols) {
          r.push_back(self);
          c.push_back(col);
        }
      }
    }
  }
  return Sparsity::triplet(2 * m * m, 2 * m * m, r, c);
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void run(casadi_int m, int reps) {
  Sparsity sp = grid2d(m);
  casadi_int n = sp.size2();
  LuSymbolic s = lu_symbolic(sp);
  casadi_lu_prob<double> p = lu_sparse_prob(s, 1e-3);
  // I - h J: diffusion c = 0.1 (m-1)^2 between neighbours, the reaction terms per grid point
  double c = 0.1 * static_cast<double>((m - 1) * (m - 1)), h = 0.02;
  std::vector<double> a(sp.nnz());
  const casadi_int* colind = sp.colind();
  const casadi_int* row = sp.row();
  for (casadi_int j = 0; j < n; ++j) {
    for (casadi_int el = colind[j]; el < colind[j + 1]; ++el) {
      casadi_int i = row[el];
      if (i == j) {
        a[el] = 1 + h * (4 * c + (i % 2 ? 1.0 : 2.4));
      } else if (i / 2 == j / 2) {
        a[el] = -h * (i % 2 ? 1.5 : 2.0);
      } else {
        a[el] = -h * c * (1 + 0.01 * std::cos(static_cast<double>(i + 3 * j)));
      }
    }
  }
  std::vector<double> lu(p.nnz), w(p.nw), x(n), b(n);
  std::vector<casadi_int> piv(1);
  std::vector<double> tf, ts;
  int failed = 0;
  for (int r = 0; r < reps; ++r) {
    std::fill(lu.begin(), lu.end(), 0.0);
    for (size_t k = 0; k < a.size(); ++k) lu[s.pos[k]] = a[k];
    for (casadi_int i = 0; i < n; ++i) b[i] = x[i] = std::sin(0.3 * static_cast<double>(i));
    auto t0 = std::chrono::steady_clock::now();
    failed |= casadi_lu_factorize(&p, lu.data(), piv.data(), w.data());
    auto t1 = std::chrono::steady_clock::now();
    casadi_lu_solve(&p, lu.data(), piv.data(), x.data(), 1, 0, w.data());
    casadi_lu_solve(&p, lu.data(), piv.data(), x.data(), 1, 1, w.data());
    auto t2 = std::chrono::steady_clock::now();
    tf.push_back(seconds(t0, t1));
    ts.push_back(seconds(t1, t2));
  }
  // Residual of the last solve pair, x = A^-T A^-1 b: A A^T x = b
  std::vector<double> y(n, 0), z(n, 0);
  for (casadi_int j = 0; j < n; ++j) {
    for (casadi_int el = colind[j]; el < colind[j + 1]; ++el) y[j] += a[el] * x[row[el]];
  }
  for (casadi_int j = 0; j < n; ++j) {
    for (casadi_int el = colind[j]; el < colind[j + 1]; ++el) z[row[el]] += a[el] * y[j];
  }
  double res = 0;
  for (casadi_int i = 0; i < n; ++i) res = std::max(res, std::fabs(z[i] - b[i]));
  std::sort(tf.begin(), tf.end());
  std::sort(ts.begin(), ts.end());
  std::printf("%5lld states  %7lld  %9.3g  %9.1f  %9.1f  %9.1f  %9.1f  %8.1e%s\n",
    static_cast<long long>(n), static_cast<long long>(p.nnz), s.flops_factor, tf[0] * 1e6,
    tf[reps / 2] * 1e6, ts[0] * 1e6, ts[reps / 2] * 1e6, res, failed ? "  pivot failed" : "");
}

}  // namespace

int main() {
  std::printf("sparse LU on the 2-D Brusselator's iteration matrix; times in microseconds\n");
  std::printf("problem       entries      flops  fact best   fact med  solve best "
    " solve med  residual\n");
  run(16, 2000);
  run(32, 400);
  return 0;
}
