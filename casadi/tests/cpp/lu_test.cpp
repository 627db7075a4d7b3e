// The LU factorisations of the "rosenbrock" plug-in: the symbolic analysis of the sparse LU
// (transversal, ordering, factor pattern) and the numeric routines of casadi_lu.hpp, checked
// by residuals of solves with random matrices on a table of patterns; the dense LU with
// partial pivoting; the pivot test and the singular cases.
#include <casadi/casadi.hpp>
#include <casadi/solvers/lu_symbolic.hpp>
#include <casadi/solvers/runtime/casadi_lu.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_checks.hpp"

using namespace casadi;

namespace {

Sparsity triplets(casadi_int n, const std::vector<std::pair<casadi_int, casadi_int>>& e) {
  std::vector<casadi_int> r, c;
  for (auto&& p : e) {
    r.push_back(p.first);
    c.push_back(p.second);
  }
  return Sparsity::triplet(n, n, r, c);
}

// Periodic 2-D grid of two species: the iteration matrix of a reaction-diffusion system
Sparsity grid2d(casadi_int m) {
  std::vector<std::pair<casadi_int, casadi_int>> e;
  auto id = [m](casadi_int i, casadi_int j, casadi_int s) {
    return 2 * (((i + m) % m) + m * ((j + m) % m)) + s;
  };
  for (casadi_int j = 0; j < m; ++j) {
    for (casadi_int i = 0; i < m; ++i) {
      for (casadi_int s = 0; s < 2; ++s) {
        for (casadi_int t = 0; t < 2; ++t) e.push_back({id(i, j, s), id(i, j, t)});
        e.push_back({id(i, j, s), id(i + 1, j, s)});
        e.push_back({id(i, j, s), id(i - 1, j, s)});
        e.push_back({id(i, j, s), id(i, j + 1, s)});
        e.push_back({id(i, j, s), id(i, j - 1, s)});
      }
    }
  }
  return triplets(2 * m * m, e);
}

Sparsity random_pattern(casadi_int n, double density, unsigned seed, bool diag) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<casadi_int, casadi_int>> e;
  for (casadi_int i = 0; i < n; ++i) {
    for (casadi_int j = 0; j < n; ++j) {
      if ((diag && i == j) || u(g) < density) e.push_back({i, j});
    }
  }
  return triplets(n, e);
}

// A semi-explicit DAE's iteration matrix whose algebraic rows have no diagonal entry: the
// algebraic block couples z_i with z_{i+1} (cyclically) and the differential rows
Sparsity dae_pattern(casadi_int nd, casadi_int na) {
  std::vector<std::pair<casadi_int, casadi_int>> e;
  for (casadi_int i = 0; i < nd; ++i) {
    e.push_back({i, i});
    e.push_back({i, (i + 1) % nd});
    e.push_back({i, nd + i % na});
  }
  for (casadi_int i = 0; i < na; ++i) {
    e.push_back({nd + i, nd + (i + 1) % na});
    e.push_back({nd + i, i % nd});
  }
  return triplets(nd + na, e);
}

// y = A x, A with pattern sp and values a (tr: A^T x)
std::vector<double> mv(const Sparsity& sp, const std::vector<double>& a,
    const std::vector<double>& x, bool tr) {
  std::vector<double> y(sp.size1(), 0);
  const casadi_int* colind = sp.colind();
  const casadi_int* row = sp.row();
  for (casadi_int c = 0; c < sp.size2(); ++c) {
    for (casadi_int el = colind[c]; el < colind[c + 1]; ++el) {
      if (tr) {
        y[c] += a[el] * x[row[el]];
      } else {
        y[row[el]] += a[el] * x[c];
      }
    }
  }
  return y;
}

// Largest |A x - b| of the solutions of nrhs right-hand sides, relative to |b| and |A| |x|
double residual(const Sparsity& sp, const std::vector<double>& a, const std::vector<double>& x,
    const std::vector<double>& b, casadi_int nrhs, bool tr) {
  casadi_int n = sp.size2();
  std::vector<double> absa(a.size());
  for (size_t k = 0; k < a.size(); ++k) absa[k] = std::fabs(a[k]);
  double worst = 0;
  for (casadi_int r = 0; r < nrhs; ++r) {
    std::vector<double> xr(x.begin() + r * n, x.begin() + (r + 1) * n), absx(n);
    for (casadi_int i = 0; i < n; ++i) absx[i] = std::fabs(xr[i]);
    std::vector<double> ax = mv(sp, a, xr, tr), scale = mv(sp, absa, absx, tr);
    for (casadi_int i = 0; i < n; ++i) {
      double res = std::fabs(ax[i] - b[r * n + i]) / (std::fabs(b[r * n + i]) + scale[i]);
      if (!(res <= worst)) worst = res;
    }
  }
  return worst;
}

// Values in [-1, 1], plus dom on the entries that the analysis s makes pivots
std::vector<double> random_values(const Sparsity& sp, std::mt19937& g, const LuSymbolic* s,
    double dom) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(sp.nnz());
  for (double& v : a) v = u(g);
  if (s) {
    for (casadi_int k = 0; k < sp.size2(); ++k) a[sp.get_nz(s->rp[k], s->cp[k])] += dom;
  }
  return a;
}

casadi_lu_prob<double> dense_prob(casadi_int n) {
  casadi_lu_prob<double> p = casadi_lu_prob<double>();
  p.n = n;
  casadi_lu_setup(&p);
  return p;
}

// Factorises a (pattern sp) with p, scattering through pos; returns the factorisation's result
int factorize(const casadi_lu_prob<double>& p, const std::vector<casadi_int>& pos,
    const std::vector<double>& a, std::vector<double>& lu, std::vector<casadi_int>& piv) {
  lu.assign(p.nnz, 0);
  piv.assign(p.niw, -1);
  for (size_t k = 0; k < a.size(); ++k) lu[pos[k]] = a[k];
  // Work that holds anything: NaN where a routine reads what it has not written
  std::vector<double> w(p.nw, std::numeric_limits<double>::quiet_NaN());
  return casadi_lu_factorize(&p, lu.data(), piv.data(), w.data());
}

// Solves nrhs random right-hand sides, plain and transposed, and checks the residuals
void check_solves(const std::string& what, const casadi_lu_prob<double>& p, const Sparsity& sp,
    const std::vector<double>& a, const std::vector<double>& lu,
    const std::vector<casadi_int>& piv, std::mt19937& g) {
  std::uniform_real_distribution<double> u(-1, 1);
  casadi_int n = sp.size2(), nrhs = 3;
  std::vector<double> w(p.nw, std::numeric_limits<double>::quiet_NaN());
  for (int tr = 0; tr < 2; ++tr) {
    std::vector<double> b(n * nrhs);
    for (double& v : b) v = u(g);
    std::vector<double> x = b;
    casadi_lu_solve(&p, lu.data(), piv.data(), x.data(), nrhs, tr, w.data());
    double r = residual(sp, a, x, b, nrhs, tr);
    check(r < 1e-12, what + (tr ? ": transposed" : "") + " solve, residual " + str(r));
  }
}

void check_pattern(const std::string& name, const Sparsity& sp, double dom, unsigned seed) {
  casadi_int n = sp.size2();
  LuSymbolic s = lu_symbolic(sp);
  check(s.ok, name + ": analysis");
  if (!s.ok) return;
  // A permutation each, the diagonal in the factors, every entry of the matrix placed
  check(s.sp_lu.size1() == n && s.sp_lu.size2() == n, name + ": factor pattern is n x n");
  std::vector<bool> seen_r(n, false), seen_c(n, false);
  for (casadi_int k = 0; k < n; ++k) {
    seen_r.at(s.rp[k]) = true;
    seen_c.at(s.cp[k]) = true;
    check(s.diag[k] >= 0 && s.sp_lu.row()[s.diag[k]] == k, name + ": diagonal position");
    // The transversal puts an entry of the matrix on each pivot
    check(sp.has_nz(s.rp[k], s.cp[k]), name + ": structural pivot " + str(k));
  }
  for (casadi_int k = 0; k < n; ++k) check(seen_r[k] && seen_c[k], name + ": permutations");
  // A supernode's columns below their diagonal: the next column, then its rows
  const casadi_int* fcol = s.sp_lu.colind();
  const casadi_int* frow = s.sp_lu.row();
  for (casadi_int k = 0; k < n; ++k) {
    check(s.sn[k] >= k && s.sn[k] < n, name + ": supernode end");
    for (casadi_int j = k; j < s.sn[k]; ++j) {
      bool chain = fcol[j + 1] - s.diag[j] == fcol[j + 2] - s.diag[j + 1] + 1
        && frow[s.diag[j] + 1] == j + 1;
      check(chain, name + ": supernode column " + str(j));
      if (j > k) check(s.sn[j] == j, name + ": only the first column of a supernode");
    }
  }
  check(static_cast<casadi_int>(s.pos.size()) == sp.nnz(), name + ": positions");
  std::mt19937 g(seed);
  std::vector<double> a = random_values(sp, g, &s, dom), lu;
  std::vector<casadi_int> piv;
  // Tolerance 0: every nonzero pivot passes, so a missing fill entry shows as a residual
  casadi_lu_prob<double> p = lu_sparse_prob(s, 0);
  check(factorize(p, s.pos, a, lu, piv) == 0, name + ": sparse factorisation");
  check_solves(name + ", sparse", p, sp, a, lu, piv, g);
  // Dense with partial pivoting, on values without a dominant diagonal
  std::vector<double> ad = random_values(sp, g, nullptr, 0);
  casadi_lu_prob<double> pd = dense_prob(n);
  std::vector<casadi_int> pos = sp.find();
  if (factorize(pd, pos, ad, lu, piv) == 0) {
    check_solves(name + ", dense", pd, sp, ad, lu, piv, g);
  }
}

}  // namespace

int main() {
  // Patterns: tridiagonal, a 2-D grid, random ones, an arrow pointing at the first column,
  // a DAE whose algebraic rows have no diagonal entry, a permutation matrix
  std::vector<std::pair<casadi_int, casadi_int>> arrow, perm;
  for (casadi_int i = 0; i < 12; ++i) {
    arrow.push_back({i, i});
    arrow.push_back({0, i});
    arrow.push_back({i, 0});
    perm.push_back({i, (5 * i + 3) % 12});
  }
  // Pivots dominate their row and column by dom, so that the fixed pivot sequence is stable
  struct Case {
    std::string name;
    Sparsity sp;
    double dom;
  } cases[] = {
    {"tridiagonal", Sparsity::banded(40, 1), 4},
    {"grid 4x4", grid2d(4), 8},
    {"grid 8x8", grid2d(8), 8},
    {"grid 16x16", grid2d(16), 8},
    {"random 6%", random_pattern(120, 0.06, 5, true), 12},
    {"random 30%", random_pattern(25, 0.3, 7, true), 10},
    {"random 15% without diagonal", random_pattern(30, 0.15, 9, false), 8},
    {"arrow", triplets(12, arrow), 14},
    {"dae", dae_pattern(6, 4), 5},
    {"permutation", triplets(12, perm), 1},
  };
  for (auto&& c : cases) check_pattern(c.name, c.sp, c.dom, 11);

  // The transversal keeps the diagonal where it can, finds the DAE's, refuses a singular one
  std::vector<casadi_int> q = lu_transversal(Sparsity::banded(5, 1));
  check(q == range(5), "full diagonal: identity transversal");
  q = lu_transversal(dae_pattern(6, 4));
  check(q.size() == 10, "transversal of the DAE pattern");
  for (casadi_int j = 0; j < 6 && q.size() == 10; ++j) check(q[j] == j, "differential rows kept");
  check(lu_transversal(triplets(3, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}})).empty(),
    "structurally singular: no transversal");
  check(!lu_symbolic(triplets(3, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {0, 2}})).ok,
    "structurally singular: no analysis");

  // Fill: the 2-D grid of 512 rows gets far fewer factor entries than a dense matrix
  LuSymbolic g16 = lu_symbolic(grid2d(16));
  check(g16.sp_lu.nnz() < 30000 && g16.flops_factor < 2e6,
    "2-D grid factors: " + str(g16.sp_lu.nnz()) + " entries, " + str(g16.flops_factor) + " flops");

  // Pivot test: [[e, 1], [1, e]] keeps its diagonal, so the first pivot is e in either order;
  // it fails below tol * 1
  {
    Sparsity sp = Sparsity::dense(2, 2);
    LuSymbolic s = lu_symbolic(sp);
    std::vector<double> lu;
    std::vector<casadi_int> piv;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct P {
      double e;
      int fails;
    } pivots[] = {{1e-2, 0}, {1e-4, 1}, {-1e-4, 1}, {0, 1}, {nan, 1}, {inf, 1}};
    for (auto&& pv : pivots) {
      std::vector<double> a = {pv.e, 1, 1, pv.e};
      casadi_lu_prob<double> p = lu_sparse_prob(s, 1e-3);
      check(factorize(p, s.pos, a, lu, piv) == pv.fails, "sparse pivot test, e = " + str(pv.e));
    }
    // Dense: partial pivoting takes the 1; only a singular or non-finite column fails
    casadi_lu_prob<double> pd = dense_prob(2);
    std::vector<casadi_int> pos = sp.find();
    check(factorize(pd, pos, {1e-12, 1, 1, 1}, lu, piv) == 0 && piv[0] == 1,
      "dense: a small pivot is exchanged");
    check(factorize(pd, pos, {1, 2, 2, 4}, lu, piv) == 1, "dense: singular");
    check(factorize(pd, pos, {0, 0, 1, 1}, lu, piv) == 1, "dense: zero column");
    check(factorize(pd, pos, {nan, 1, 1, 1}, lu, piv) == 1, "dense: NaN");
    check(factorize(pd, pos, {inf, 1, 1, 1}, lu, piv) == 1, "dense: Inf");
  }

  if (failures) {
    std::cerr << failures << " check(s) failed" << std::endl;
    return 1;
  }
  std::cout << "LU factorisations: all checks passed" << std::endl;
  return 0;
}
