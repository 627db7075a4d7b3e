// The methods of "rosenbrock" against the theory, from the coefficients the kernels use: the
// transformed A, C, m, gamma_i, e and D are taken back to the raw form (alpha, Gamma, b) and
// checked for the order conditions of Rosenbrock methods (every rooted tree up to the order,
// elementary weights with beta = alpha + Gamma on the vertices with one child), the embedded
// method and the dense output at points inside the step, stiff accuracy, L-stability (with
// A-stability sampled on the imaginary axis), and, where a method claims them, the
// Prothero-Robinson conditions as the exactness of one step on y' = lambda (y - g) + g' and the
// conditions of a W-method (any matrix in place of the Jacobian).
#include <casadi/casadi.hpp>
#include <casadi/solvers/rosenbrock.hpp>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "test_checks.hpp"

extern "C" void casadi_load_integrator_rosenbrock();

using namespace casadi;

namespace {

typedef long double real;
typedef std::vector<std::vector<real>> Matrix;

// A rooted tree: its children (indices of earlier trees), order and density
struct Tree {
  std::vector<int> kids;
  int order;
  real density;
};

std::vector<Tree> trees_up_to(int p) {
  std::vector<Tree> t = {{{}, 1, 1}};
  for (int n = 2; n <= p; ++n) {
    const int known = static_cast<int>(t.size());
    std::vector<int> kids;
    // Children as a non-increasing sequence of indices: each multiset once
    std::function<void(int, int)> forests = [&](int left, int top) {
      if (left == 0) {
        real g = n;
        for (int k : kids) g *= t[k].density;
        t.push_back({kids, n, g});
        return;
      }
      for (int i = top; i >= 0; --i) {
        if (t[i].order > left) continue;
        kids.push_back(i);
        forests(left - t[i].order, i);
        kids.pop_back();
      }
    };
    forests(n - 1, known - 1);
  }
  return t;
}

// The raw form of a method and its transformed coefficients
struct Method {
  std::string name;
  int ns;
  real gamma;
  Matrix a, c, alpha, gam, beta;  // transformed A and C; raw alpha, Gamma and alpha + Gamma
  std::vector<real> m, e, nodes, gamma_sum, b, bhat;
  Matrix bd;  // dense output rows, transformed
  Matrix bd_est;  // weights of the dense output's error estimate, transformed; none: empty
};

std::vector<real> times(const std::vector<real>& x, const Matrix& g) {
  std::vector<real> y(g.size(), 0);
  for (size_t j = 0; j < g.size(); ++j) {
    for (size_t i = 0; i < g.size(); ++i) y[j] += x[i] * g[i][j];
  }
  return y;
}

Method method_of(const std::string& name) {
  SX x = SX::sym("x");
  Function F = integrator("F", "rosenbrock", SXDict{{"x", x}, {"ode", -x}}, 0,
    std::vector<double>{1.0}, Dict{{"method", name}});
  auto r = dynamic_cast<const Rosenbrock*>(F.get());
  const casadi_ivp_prob<double>& q = *r->prob_.ivp;
  Method M;
  M.name = name;
  const int s = M.ns = static_cast<int>(q.ns);
  M.gamma = r->prob_.gamma;
  M.a = M.c = M.alpha = M.gam = M.beta = Matrix(s, std::vector<real>(s, 0));
  for (int i = 0; i < s; ++i) {
    for (int j = 0; j < s; ++j) {
      M.a[i][j] = q.a[i * s + j];
      M.c[i][j] = r->c_[i * s + j];
    }
    M.m.push_back(q.b[i]);
    M.e.push_back(q.e[i]);
    M.nodes.push_back(q.c[i]);
    M.gamma_sum.push_back(r->gamma_sum_[i]);
  }
  for (int k = 0; k < q.nd; ++k) M.bd.emplace_back(q.bd + k * s, q.bd + (k + 1) * s);
  const double* est = r->prob_.bd_est;
  for (int k = 0; est && k < q.nd; ++k) M.bd_est.emplace_back(est + k * s, est + (k + 1) * s);
  // Gamma^-1 = diag(1/gamma) - C; Gamma by forward substitution, column by column
  Matrix ginv(s, std::vector<real>(s, 0));
  for (int i = 0; i < s; ++i) {
    for (int j = 0; j < i; ++j) ginv[i][j] = -M.c[i][j];
    ginv[i][i] = 1 / M.gamma;
  }
  for (int j = 0; j < s; ++j) {
    for (int i = j; i < s; ++i) {
      real v = i == j ? 1 : 0;
      for (int l = j; l < i; ++l) v -= ginv[i][l] * M.gam[l][j];
      M.gam[i][j] = v / ginv[i][i];
    }
  }
  for (int i = 0; i < s; ++i) {
    for (int j = 0; j < s; ++j) {
      for (int l = 0; l < s; ++l) M.alpha[i][j] += M.a[i][l] * M.gam[l][j];
      M.beta[i][j] = M.alpha[i][j] + M.gam[i][j];
    }
  }
  std::vector<real> mhat(s);
  for (int i = 0; i < s; ++i) mhat[i] = M.m[i] - M.e[i];
  M.b = times(M.m, M.gam);
  M.bhat = times(mhat, M.gam);
  return M;
}

// Elementary weights Phi_i of every tree
Matrix elementary_weights(const Method& M, const std::vector<Tree>& trees) {
  Matrix phi;
  for (const Tree& t : trees) {
    std::vector<real> v(M.ns, 1);
    const Matrix& w = t.kids.size() == 1 ? M.beta : M.alpha;
    for (int k : t.kids) {
      for (int i = 0; i < M.ns; ++i) {
        real sum = 0;
        for (int j = 0; j < M.ns; ++j) sum += w[i][j] * phi[k][j];
        v[i] *= sum;
      }
    }
    phi.push_back(v);
  }
  return phi;
}

// Largest defect of the conditions sum_i w_i Phi_i(t) = theta^order / density over the trees
// of the given orders
real defect(const std::vector<real>& w, const Matrix& phi, const std::vector<Tree>& trees,
    int lo, int hi, real theta = 1) {
  real worst = 0;
  for (size_t k = 0; k < trees.size(); ++k) {
    if (trees[k].order < lo || trees[k].order > hi) continue;
    real s = 0;
    for (size_t i = 0; i < w.size(); ++i) s += w[i] * phi[k][i];
    worst = std::max(worst, std::fabs(s - std::pow(theta, trees[k].order) / trees[k].density));
  }
  return worst;
}

// One step of size 1 on y' = z (y - g(t)) + g'(t), g = t^k / k!, from y = g(0), in the
// kernels' transformed form; returns y1 - g(1)
real prothero_robinson_error(const Method& M, int k, real z) {
  auto g = [](int n, real t) {
    if (n < 0) return static_cast<real>(0);
    real v = 1;
    for (int i = 1; i <= n; ++i) v *= t / i;
    return v;
  };
  auto f = [&](real t, real y) { return z * (y - g(k, t)) + g(k - 1, t); };
  real ft = -z * g(k - 1, 0) + g(k - 2, 0), y0 = g(k, 0);
  std::vector<real> u(M.ns, 0);
  real y1 = y0;
  for (int i = 0; i < M.ns; ++i) {
    real arg = y0, rhs = 0;
    for (int j = 0; j < i; ++j) {
      arg += M.a[i][j] * u[j];
      rhs += M.c[i][j] * u[j];
    }
    rhs += f(M.nodes[i], arg) + M.gamma_sum[i] * ft;
    u[i] = rhs / (1 / M.gamma - z);
    y1 += M.m[i] * u[i];
  }
  return y1 - g(k, 1);
}

// Stability function R(z) = 1 + z b (I - z B)^-1 1, B = alpha + Gamma, with raw weights b
std::complex<real> stability(const Method& M, const std::vector<real>& b, std::complex<real> z) {
  std::vector<std::complex<real>> v(M.ns);
  std::complex<real> r = 1;
  for (int i = 0; i < M.ns; ++i) {
    std::complex<real> s = 1;
    for (int j = 0; j < i; ++j) s += z * M.beta[i][j] * v[j];
    v[i] = s / (static_cast<real>(1) - z * M.beta[i][i]);
    r += z * b[i] * v[i];
  }
  return r;
}

// Conditions of order 3 of a W-method, W any matrix in place of the Jacobian: a vertex with one
// child stands for f' (weights alpha) or for W (weights Gamma), and the trees with a W
// vertex have weight 0. Largest defect of those up to the order (at most 3).
real w_defect(const Method& M, const std::vector<real>& w, int order) {
  const int s = M.ns;
  auto mul = [&](const Matrix& g, const std::vector<real>& v) {
    std::vector<real> y(s, 0);
    for (int i = 0; i < s; ++i) for (int j = 0; j < s; ++j) y[i] += g[i][j] * v[j];
    return y;
  };
  auto dot = [&](const std::vector<real>& v) {
    real y = 0;
    for (int i = 0; i < s; ++i) y += w[i] * v[i];
    return y;
  };
  const std::vector<real> one(s, 1), a1 = mul(M.alpha, one), g1 = mul(M.gam, one);
  std::vector<real> a1sq(s);
  for (int i = 0; i < s; ++i) a1sq[i] = a1[i] * a1[i];
  std::vector<std::pair<real, real>> c = {{dot(one), 1}};
  if (order >= 2) c.insert(c.end(), {{dot(a1), 0.5L}, {dot(g1), 0}});
  if (order >= 3) {
    c.insert(c.end(), {{dot(a1sq), 1 / 3.0L}, {dot(mul(M.alpha, a1)), 1 / 6.0L},
      {dot(mul(M.alpha, g1)), 0}, {dot(mul(M.gam, a1)), 0}, {dot(mul(M.gam, g1)), 0}});
  }
  real worst = 0;
  for (auto&& v : c) worst = std::max(worst, std::fabs(v.first - v.second));
  return worst;
}

// Claimed properties of a method: orders, Prothero-Robinson exactness up to a degree, whether
// the error estimate is the last stage, and the orders as a W-method (0: not one)
struct Claim {
  std::string method;
  int order, embedded, dense, pr_degree;
  bool last_stage_error;
  int w_order, w_embedded;
};

void check_method(const Claim& cl) {
  const Method M = method_of(cl.method);
  const std::string w = cl.method + ": ";
  const std::vector<Tree> trees = trees_up_to(cl.order + 1);
  const Matrix phi = elementary_weights(M, trees);
  // Round-off of the stored doubles, amplified by the transformation back to the raw form
  const real tol = 1e-13;

  real d = defect(M.b, phi, trees, 1, cl.order);
  check(d < tol, w + "order conditions up to order " + str(cl.order) + " (defect "
    + str(static_cast<double>(d)) + ")");
  check(defect(M.b, phi, trees, cl.order + 1, cl.order + 1) > 1e-4,
    w + "some condition of the next order is missed by far");
  d = defect(M.bhat, phi, trees, 1, cl.embedded);
  check(d < tol, w + "embedded method of order " + str(cl.embedded) + " (defect "
    + str(static_cast<double>(d)) + ")");
  check(defect(M.bhat, phi, trees, cl.embedded + 1, cl.embedded + 1) > 1e-5,
    w + "the embedded method is not of the next order");

  // Raw weights of the dense output at theta, sum over r of theta^(r+1) D_r Gamma
  auto dense_weights = [&](real theta) {
    std::vector<real> wd(M.ns, 0);
    real pw = theta;
    for (const std::vector<real>& row : M.bd) {
      std::vector<real> raw = times(row, M.gam);
      for (int i = 0; i < M.ns; ++i) wd[i] += pw * raw[i];
      pw *= theta;
    }
    return wd;
  };
  // Dense output at theta: its raw weights, sum over r of theta^(r+1) D_r Gamma. The error
  // estimate is the difference to a second dense output of the same order, D + bd_est
  check(M.bd_est.empty() != (cl.method == "ros5" || cl.method == "ros5pr"),
    w + "an error estimate of the dense output where the method has one");
  Matrix second = M.bd;
  for (size_t r = 0; r < M.bd_est.size(); ++r) {
    for (int i = 0; i < M.ns; ++i) second[r][i] += M.bd_est[r][i];
  }
  for (const Matrix* bd : std::vector<const Matrix*>{&M.bd, &second}) {
    for (real theta : {0.2L, 0.5L, 0.9L, 1.0L}) {
      std::vector<real> wd(M.ns, 0);
      real pw = theta;
      for (const std::vector<real>& row : *bd) {
        std::vector<real> raw = times(row, M.gam);
        for (int i = 0; i < M.ns; ++i) wd[i] += pw * raw[i];
        pw *= theta;
      }
      // The weights' size scales the round-off
      real scale = 0;
      for (const std::vector<real>& row : *bd) for (real v : row) scale = std::max(scale, std::fabs(v));
      d = defect(wd, phi, trees, 1, cl.dense, theta);
      check(d < tol * scale, w + (bd == &M.bd ? "" : "second ") + "dense output of order "
        + str(cl.dense) + " at theta " + str(static_cast<double>(theta)) + " (defect "
        + str(static_cast<double>(d)) + ")");
    }
  }
  // The estimate vanishes at the step's end, where both dense outputs are the solution
  for (int i = 0; i < static_cast<int>(M.bd_est.empty() ? 0 : M.ns); ++i) {
    real s = 0;
    for (const std::vector<real>& row : M.bd_est) s += row[i];
    check(std::fabs(s) < 1e-11, w + "error estimate at theta = 1 vanishes, weight " + str(i));
  }
  for (int i = 0; i < M.ns; ++i) {
    real s = 0;
    for (const std::vector<real>& row : M.bd) s += row[i];
    check(std::fabs(s - M.m[i]) < 1e-13 * std::max<real>(1, std::fabs(M.m[i])),
      w + "dense output at theta = 1 is the solution, weight " + str(i));
  }
  // On an infinitely stiff component the dense output is a multiple of the start value, at
  // most the start value in size
  real stiff = 0;
  for (real theta = 0; theta <= 1; theta += 1 / 64.0L) {
    stiff = std::max(stiff,
      std::abs(stability(M, dense_weights(theta), std::complex<real>(-1e12, 0))));
  }
  check(stiff <= 1 + 1e-9, w + "dense output bounded on infinitely stiff components (max "
    + str(static_cast<double>(stiff)) + ")");

  // Structure: nodes and gamma_i are the row sums of alpha and Gamma; stiffly accurate (the
  // solution is the argument of the last stage plus that stage); where the embedded solution
  // is the argument of the last stage, the error estimate is the last stage
  const int s = M.ns;
  for (int i = 0; i < s; ++i) {
    real sa = 0, sg = 0;
    for (int j = 0; j < s; ++j) {
      sa += M.alpha[i][j];
      sg += M.gam[i][j];
    }
    check(std::fabs(sa - M.nodes[i]) < 1e-14, w + "node " + str(i) + " is the row sum of alpha");
    check(std::fabs(sg - M.gamma_sum[i]) < 1e-14, w + "gamma_" + str(i) + " is the row sum of Gamma");
    if (i < s - 1) {
      check(std::fabs(M.m[i] - M.a[s - 1][i]) < 1e-14, w + "stiffly accurate, weight " + str(i));
    }
  }
  check(M.m[s - 1] == 1 && M.nodes[s - 1] == 1, w + "last weight and last node are 1");
  for (int i = 0; cl.last_stage_error && i < s; ++i) {
    check(std::fabs(M.e[i] - (i == s - 1 ? 1 : 0)) < 1e-17, w + "error estimate is the last stage");
  }

  if (cl.w_order > 0) {
    d = w_defect(M, M.b, cl.w_order);
    check(d < tol, w + "W-method of order " + str(cl.w_order) + " (defect "
      + str(static_cast<double>(d)) + ")");
    d = w_defect(M, M.bhat, cl.w_embedded);
    check(d < tol, w + "embedded W-method of order " + str(cl.w_embedded) + " (defect "
      + str(static_cast<double>(d)) + ")");
    check(w_defect(M, M.bhat, cl.w_embedded + 1) > 1e-5,
      w + "embedded W-method: next order missed");
  } else {
    check(w_defect(M, M.b, 3) > 1e-5, w + "not a W-method of order 3");
  }

  // L-stable: R vanishes at infinity, and |R| <= 1 on the imaginary axis
  check(std::abs(stability(M, M.b, std::complex<real>(-1e12, 0))) < 1e-10, w + "R(-inf) = 0");
  real worst = 0;
  for (real y = 1e-3L; y < 1e6L; y *= 1.1L) {
    worst = std::max(worst, std::abs(stability(M, M.b, std::complex<real>(0, y))));
  }
  check(worst <= 1 + 1e-13, w + "|R(iy)| <= 1 (max " + str(static_cast<double>(worst)) + ")");

  // Prothero-Robinson: exact for g of degree up to pr_degree, at every stiffness; and not
  // for the next degree
  real pr = 0, next = 0;
  for (real z : {-1e-2L, -1.0L, -30.0L, -1e3L, -1e6L, -1e10L}) {
    for (int k = 0; k <= cl.pr_degree; ++k) pr = std::max(pr, std::fabs(prothero_robinson_error(M, k, z)));
    next = std::max(next, std::fabs(prothero_robinson_error(M, cl.pr_degree + 1, z)));
  }
  check(pr < 1e-13, w + "exact on y' = lambda (y - g) + g' for g of degree "
    + str(cl.pr_degree) + " (error " + str(static_cast<double>(pr)) + ")");
  check(next > 1e-6, w + "not exact for the next degree");
}

// One integration of a DAE with a quadrature, its forward and its adjoint derivative (run under
// the sanitizers too): the sum of the Jacobian's entries both ways agrees to round-off, as the
// exact discrete adjoint of the steps does
void check_evaluation(const std::string& method) {
  SX x = SX::sym("x", 2), z = SX::sym("z"), p = SX::sym("p");
  SXDict dae = {{"x", x}, {"z", z}, {"p", p},
    {"ode", vertcat(-p * x(0) + z, 20 * (x(0) - x(1)))},
    {"alg", z - 0.3 * x(1) * x(1) - 0.1 * sin(z)}, {"quad", z * x(0)}};
  Function F = integrator("F", "rosenbrock", dae, 0, std::vector<double>{0.4, 1.0},
    Dict{{"method", method}, {"reltol", 1e-8}});
  MX x0 = MX::sym("x0", 2), pp = MX::sym("p");
  MXDict r = F(MXDict{{"x0", x0}, {"z0", 0.2}, {"p", pp}});
  MX y = vertcat(vec(r.at("xf")), vec(r.at("zf")), vec(r.at("qf")));
  MX u = vertcat(x0, pp);
  Function D("D", {x0, pp}, {jtimes(y, u, MX::ones(u.size1()), false),
    jtimes(y, u, MX::ones(y.size1()), true)});
  std::vector<DM> out = D(std::vector<DM>{DM({1.0, 0.5}), DM(1.5)});
  double fwd = static_cast<double>(sum1(out[0])), adj = static_cast<double>(sum1(out[1]));
  check(std::isfinite(fwd) && std::fabs(fwd - adj) <= 1e-12 * std::max(1.0, std::fabs(fwd)),
    method + ": forward and adjoint derivatives agree (" + str(fwd) + ", " + str(adj) + ")");
}

}  // namespace

int main() {
  casadi_load_integrator_rosenbrock();
  for (const Claim& c : {Claim{"ros5", 5, 4, 4, 3, true, 0, 0},
                         Claim{"ros5pr", 5, 4, 4, 3, true, 0, 0},
                         Claim{"ros4pr", 4, 3, 3, 3, true, 0, 0},
                         Claim{"ros3pw", 3, 2, 3, 2, false, 3, 2}}) {
    check_method(c);
    check_evaluation(c.method);
  }
  std::string err = error_of([] {
    SX x = SX::sym("x");
    integrator("F", "rosenbrock", SXDict{{"x", x}, {"ode", -x}}, 0, std::vector<double>{1.0},
      Dict{{"method", "ros4"}});
  });
  check(contains(err, "method must be \"ros5\", \"ros5pr\", \"ros4pr\" or \"ros3pw\", got "
    "\"ros4\""),
    "an unknown method is refused by name: " + err);
  return failures ? 1 : 0;
}
