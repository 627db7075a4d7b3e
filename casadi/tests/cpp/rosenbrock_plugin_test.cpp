// The "rosenbrock" plug-in's prepared data: registration, method coefficients, the
// iteration-matrix structures and the kernel records. Links the plug-in and registers it
// directly, so the test can look at the integrator object behind a Function.
#include <casadi/casadi.hpp>
#include <casadi/solvers/rosenbrock.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "test_checks.hpp"

extern "C" void casadi_load_integrator_rosenbrock();
extern "C" int casadi_register_integrator_rosenbrock(casadi::Integrator::Plugin* plugin);

using namespace casadi;

namespace {

// a equals b to within ulps units in the last place of b (values given to 17 digits)
void check_value(double a, double b, const std::string& what, double ulps = 2) {
  double tol = ulps * std::ldexp(1.0, std::ilogb(b == 0 ? 1.0 : b) - 52);
  if (!(std::fabs(a - b) <= tol)) {
    std::cerr.precision(17);
    std::cerr << "FAILED: " << what << ": " << a << " != " << b << std::endl;
    failures++;
  }
}

const Rosenbrock* plugin_of(const Function& F) {
  auto r = dynamic_cast<const Rosenbrock*>(F.get());
  if (!r) throw std::runtime_error("not a Rosenbrock integrator");
  return r;
}

void check_coefficients(const Rosenbrock* r) {
  const casadi_ivp_prob<double>& q = *r->prob_.ivp;
  check(q.ns == 8 && q.nd == 4 && q.order == 4, "8 stages, 4 dense rows, embedded order 4");

  std::uint64_t bits;
  std::memcpy(&bits, &r->prob_.gamma, sizeof bits);
  check(bits == 0x3FD544F602EF1B79ULL, "bit pattern of gamma");

  const double c[8] = {0, 0.9970021329839144, 0.4265085542531599, 0.2802090035286922,
    0.71092441483117, 1, 1, 1};
  const double m[8] = {1.8075057891143271, 2.0382295206887675, 4.437531232348531,
    -18.08857658243058, -20.138808247906564, 1, 1, 1};
  const double gs[5] = {0.3323340443279715, -0.664668088655943, -0.2507794063744463,
    -0.1351217186597057, -0.0209909294434234};
  for (int i = 0; i < 8; ++i) {
    check_value(q.c[i], c[i], "c[" + str(i) + "]");
    check_value(q.b[i], m[i], "m[" + str(i) + "]");
    if (i < 5) {
      check_value(r->gamma_sum_[i], gs[i], "gamma_sum[" + str(i) + "]");
    } else {
      // Zero in exact arithmetic; the sum from gamma in increasing j leaves up to about
      // one unit of the extended format at magnitude 16 (2.2e-18 for stage 6)
      check(std::fabs(r->gamma_sum_[i]) < 4e-18, "gamma_sum[" + str(i) + "] is zero up to rounding");
    }
    if (i < 7) {
      check(std::fabs(q.e[i]) < 2e-18, "e[" + str(i) + "] is zero up to rounding");
    } else {
      check_value(q.e[i], 1, "e[7]");
    }
  }

  // Stage matrix A and coupling matrix C, strictly lower parts given row by row
  const std::vector<std::vector<double>> a = {
    {3},
    {2.2625164943195855, 0.48957172492036455},
    {1.8207298690090707, 0.4023862010533708, 0.2289990679155376},
    {3.0949770951948423, 0.23318620904471848, 2.2882530454677346, -3.0431549865184486},
    {m[0], m[1], m[2], m[3], m[4]},
    {m[0], m[1], m[2], m[3], m[4], 1},
    {m[0], m[1], m[2], m[3], m[4], 1, 1}};
  const std::vector<std::vector<double>> cc = {
    {-9.027061931215753},
    {-8.85608409945308, -1.7882276209139916},
    {-9.066054934352445, -1.7859491524370121, -1.672032237588609},
    {4.306348298454549, 2.1398710905230973, -6.681140940837806, 20.333495199209175},
    {5.671613279504361, -6.009198302864324, 0.5782130859414105, 39.40070673772764,
     67.17651011608467},
    {3.094323161983463, -10.24195093838637, -2.031144884556981, 53.557473269782115,
     100.44521201470502, -4.594607726668045},
    {1.1967285645452388, -13.360299428961955, -3.9288791627929323, 63.94651315695071,
     124.93956307678002, -5.767381120066884, -4.7365886307319425}};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      std::string at = "[" + str(i) + "][" + str(j) + "]";
      if (j < i) {
        // Entries that are 0 in exact arithmetic come out as rounding residue
        double ae = a[i - 1][j];
        if (ae == 1 && std::fabs(q.a[i * 8 + j] - 1) < 1e-14) continue;
        check_value(q.a[i * 8 + j], ae, "A" + at, 4);
        check_value(r->c_[i * 8 + j], cc[i - 1][j], "C" + at, 4);
      } else {
        check(q.a[i * 8 + j] == 0 && r->c_[i * 8 + j] == 0, "A and C zero on and above diagonal " + at);
      }
    }
  }
  check_value(q.a[8], 3, "A_21 is 3");
  check_value(r->c_[8], -9.027061931215753, "C_21 is gamma_21 / gamma^2");

  const double d0[8] = {12.398977620425454, 2.8462483055999557, -5.016085530863184,
    18.248972440745515, 0.9952102810476361, -0.3194807937223538, 1.3624786932362027,
    -9.918377515041326};
  for (int j = 0; j < 8; ++j) {
    check_value(q.bd[j], d0[j], "D[0][" + str(j) + "]", 8);
    // Dense output at theta = 1 reproduces the solution weights
    double w = 0;
    for (int rr = 0; rr < 4; ++rr) w += q.bd[rr * 8 + j];
    check(std::fabs(w - q.b[j]) <= 1e-15 * std::max(1.0, std::fabs(q.b[j])),
      "dense weights at theta = 1 equal m[" + str(j) + "]");
  }
}

// Structure of the iteration matrix of a problem with nd differential, na algebraic states
void check_structure(const Rosenbrock* r, casadi_int nd, casadi_int na) {
  const casadi_rosenbrock_prob<double>& p = r->prob_;
  check(r->sp_iter_.size1() == nd + na && r->sp_iter_.size2() == nd + na,
    "iteration matrix is square of size nd + na");
  for (casadi_int i = 0; i < nd; ++i) check(r->sp_iter_.has_nz(i, i), "diagonal entry " + str(i));
  const std::vector<Sparsity>& jac = r->jac_sparsity();
  casadi_int n_map = nd + jac[0].nnz() + jac[1].nnz() + jac[3].nnz() + jac[4].nnz();
  check(static_cast<casadi_int>(r->iter_map_.size()) == n_map, "iter_map length");
  for (casadi_int i = 0; i < nd; ++i) {
    check(r->iter_map_[n_map - nd + i] == r->sp_iter_.get_nz(i, i), "iter_map ends on the diagonal");
  }
  check(p.nnz_iter == r->sp_iter_.nnz(), "nnz_iter");
  check(p.nnz_iter_v == r->sp_iter_v_.nnz() && p.nnz_iter_r == r->sp_iter_r_.nnz(),
    "nnz of the QR factors");
  // LU factors: every entry that iter_map places has its own position in them
  if (p.iter_solver == CASADI_ROSENBROCK_LU) {
    std::vector<casadi_int> seen(p.iter_lu.nnz, -1);
    for (size_t i = 0; i < r->iter_map_.size(); ++i) {
      casadi_int k = p.iter_lu_map[i];
      check(k >= 0 && k < p.iter_lu.nnz, "LU position in range");
      if (k < 0 || k >= p.iter_lu.nnz) continue;
      // The same entry of the iteration matrix (a Jacobian entry and the diagonal) shares it
      check(seen[k] < 0 || seen[k] == r->iter_map_[i], "one LU position per entry");
      seen[k] = r->iter_map_[i];
    }
  }
  if (na == 0) {
    check(!p.sp_alg_v && !p.sp_alg_r && !p.alg_prinv && !p.alg_pc,
      "no algebraic QR for a pure ODE");
    check(p.nnz_alg_v == 0 && p.nnz_alg_r == 0, "no algebraic QR sizes for a pure ODE");
  } else {
    check(p.sp_alg_v && p.sp_alg_r && p.alg_prinv && p.alg_pc, "algebraic QR");
    check(p.nnz_alg_v == r->sp_alg_v_.nnz() && p.nnz_alg_r == r->sp_alg_r_.nnz(),
      "nnz of the algebraic QR factors");
  }
}

}  // namespace

int main() {
  casadi_load_integrator_rosenbrock();
  check(has_integrator("rosenbrock"), "plug-in 'rosenbrock' registered");
  check(error_of([] { casadi_load_integrator_rosenbrock(); }).find(
    "Solver rosenbrock is already in use") != std::string::npos, "second registration is refused");
  Integrator::Plugin rec;
  check(casadi_register_integrator_rosenbrock(&rec) == 0, "register returns 0");
  check(rec.version == 31 && std::string(rec.name) == "rosenbrock", "version 31, name");

  // Pure ODE; x[2] appears in no right-hand side
  SX x = SX::sym("x", 3);
  SXDict ode = {{"x", x}, {"ode", vertcat(-x(0) + x(1), -1000 * x(1), x(0))}};
  Function F = integrator("F", "rosenbrock", ode, 0, std::vector<double>{1.0});
  const Rosenbrock* r = plugin_of(F);
  check(r->init_tol_ == 1e-3 && r->init_max_iter_ == 20, "option defaults");
  check_coefficients(r);
  check_structure(r, 3, 0);
  check(r->sp_iter_.nnz() == 5, "ODE: Jacobian entries (0,0) (0,1) (1,1) (2,0) plus (2,2)");

  // Semi-explicit DAE with a quadrature
  SX y = SX::sym("y", 2), z = SX::sym("z", 2), p = SX::sym("p");
  SXDict dae = {{"x", y}, {"z", z}, {"p", p},
    {"ode", vertcat(-p * y(0) + z(0), y(0) - y(1))},
    {"alg", vertcat(z(0) + z(1) * z(1) - y(1), z(1) - y(0))},
    {"quad", z(0) * y(0)}};
  Dict opts = {{"init_tol", 1e-9}, {"init_max_iter", 7}};
  Function G = integrator("G", "rosenbrock", dae, 0, std::vector<double>{1.0}, opts);
  const Rosenbrock* g = plugin_of(G);
  check(g->init_tol_ == 1e-9 && g->init_max_iter_ == 7, "options read");
  check(g->prob_.init_tol == 1e-9 && g->prob_.init_max_iter == 7, "options in the record");
  check_structure(g, 2, 2);
  for (const char* solver : {"lu", "qr"}) {
    Function Gs = integrator("G", "rosenbrock", dae, 0, std::vector<double>{1.0},
      Dict{{"init_tol", 1e-9}, {"init_max_iter", 7}, {"linear_solver", solver}});
    const Rosenbrock* gs = plugin_of(Gs);
    check(gs->prob_.iter_solver == (std::string(solver) == "lu" ? CASADI_ROSENBROCK_LU
      : CASADI_ROSENBROCK_QR), std::string("solver of the iteration matrix: ") + solver);
    check_structure(gs, 2, 2);
    // Integrated within the work vector it sized (sanitizers watch the partition)
    DMDict in = {{"x0", DM({1, 0.5})}, {"z0", DM({0.2, 0.3})}, {"p", 2}};
    double d = static_cast<double>(norm_inf(Gs(in).at("xf") - G(in).at("xf")));
    check(d < 1e-10, std::string("the solvers agree: ") + solver + ", " + str(d));
  }
  check(g->prob_.sz_qr_w >= 4 && g->prob_.sz_tmp >= g->prob_.ivp->nv, "work sizes");

  // A derivative integrator: both kernel records, the nominal one on the nominal problem
  Function H = integrator("H", "rosenbrock", dae, 0, std::vector<double>{1.0},
    Dict{{"derivative_of", G}, {"nfwd", 2}, {"init_tol", 1e-9}, {"init_max_iter", 7}});
  const Rosenbrock* h = plugin_of(H);
  const casadi_rosenbrock_prob<double>& own = h->prob_;
  const casadi_rosenbrock_prob<double>& nom = h->nom_prob_;
  check(own.ivp->nfwd == 2 && nom.ivp->nfwd == 0 && own.ivp != nom.ivp, "two IVP problems");
  check(nom.ivp->nv * 3 == own.ivp->nv, "nominal state is one direction of three");
  // The nominal record has the structures of the root (as generated code has them)
  const casadi_rosenbrock_prob<double>& root = g->prob_;
  check(nom.sp_iter == root.sp_iter && nom.iter_map == root.iter_map && nom.c == root.c
    && nom.sp_alg_v == root.sp_alg_v && nom.gamma == root.gamma,
    "nominal shares the root's structures");
  check(nom.iter_solver == root.iter_solver && nom.iter_lu.sp_lu == root.iter_lu.sp_lu
    && nom.iter_lu_map == root.iter_lu_map && nom.alg_lu_map == root.alg_lu_map
    && nom.iter_lu.nnz == root.iter_lu.nnz && own.iter_solver == root.iter_solver,
    "nominal shares the root's LU structures, and the derivative solves as the root does");
  {
    // Also when the derivative is told to solve otherwise
    Function H2 = integrator("H2", "rosenbrock", dae, 0, std::vector<double>{1.0},
      Dict{{"derivative_of", G}, {"nfwd", 1}, {"linear_solver", "qr"}});
    const Rosenbrock* h2 = plugin_of(H2);
    check(h2->prob_.iter_solver == CASADI_ROSENBROCK_QR
      && h2->nom_prob_.iter_solver == root.iter_solver
      && h2->nom_prob_.iter_lu_map == root.iter_lu_map,
      "a derivative with its own linear_solver keeps the root's for the nominal record");
  }
  check(nom.nnz_iter == g->prob_.nnz_iter && nom.sz_tmp == g->prob_.sz_tmp
    && nom.sz_qr_w == g->prob_.sz_qr_w, "nominal sizes are those of the root");

  // Work vector: both partitions, own record first
  void* mem = H->alloc_mem();
  H->init_mem(mem);
  std::vector<const double*> arg(H.sz_arg());
  std::vector<double*> res(H.sz_res());
  std::vector<casadi_int> iw(H.sz_iw());
  std::vector<double> w(H.sz_w());
  const double** a0 = arg.data();
  double** r0 = res.data();
  casadi_int* i0 = iw.data();
  double* w0 = w.data();
  H->set_work(mem, a0, r0, i0, w0);
  auto m = static_cast<RosenbrockMemory*>(mem);
  check(m->e.nom == &m->en && m->en.nom == nullptr, "own record follows the nominal record");
  check(m->e.prob == &own && m->en.prob == &nom, "records on their problems");
  check(m->e.alg_lu + own.alg_lu.nnz == m->en.dfdt, "nominal partition follows the own one");
  check(m->en.alg_lu + nom.alg_lu.nnz == w0, "partitions end at the advanced work pointer");
  check(w0 <= w.data() + w.size(), "work vector large enough");
  H->free_mem(mem);
  h->free_mem(nullptr);

  // Forward sensitivities through the derivative integrator agree with the nominal solution
  DM xf = G(DMDict{{"x0", DM({1, 0.5})}, {"z0", DM({0.2, 0.3})}, {"p", 2}}).at("xf");
  DM xf_h = H(DMDict{{"x0", DM::reshape(DM({1, 0.5, 0, 0, 0, 0}), 2, 3)},
                     {"z0", DM::reshape(DM({0.2, 0.3, 0, 0, 0, 0}), 2, 3)},
                     {"p", DM::reshape(DM({2, 1, 0}), 1, 3)}}).at("xf");
  check(std::fabs(static_cast<double>(xf(0)) - static_cast<double>(xf_h(0))) < 1e-14,
    "nominal part of the derivative integrator");

  // Adjoint sensitivities of the DAE with a control on three output times: the gradient
  // against a forward directional derivative, the Hessian by forward over adjoint (second-order
  // products of the Jacobian included), and a tape that is too small
  {
    SX u = SX::sym("u");
    SXDict dc = {{"x", y}, {"z", z}, {"p", p}, {"u", u},
      {"ode", vertcat(-p * y(0) + z(0) + u, y(0) - 20 * y(1) * z(1))},
      {"alg", vertcat(z(0) + z(1) * z(1) - y(1), z(1) - y(0) * u)},
      {"quad", z(0) * y(0)}};
    std::vector<double> tout = {0.3, 0.7, 1.0};
    for (const Dict& o : {Dict{{"reltol", 1e-8}}, Dict{{"step_size", 0.1}},
                          Dict{{"max_tape_steps", 2}}}) {
      Function I = integrator("I", "rosenbrock", dc, 0, tout, o);
      MX x0 = MX::sym("x0", 2), pp = MX::sym("p"), uu = MX::sym("u", 1, 3);
      MXDict r = I(MXDict{{"x0", x0}, {"z0", MX(DM({0.2, 0.3}))}, {"p", pp}, {"u", uu}});
      MX v = vertcat(x0, pp, vec(uu));
      MX f = sumsqr(r.at("xf")) * pp + sum2(r.at("qf")) + sumsqr(r.at("zf"));
      // Forward over forward: a derivative integrator whose nominal problem is its parent's
      // augmented DAE
      DM da = DM({1, -0.5, 0.25, 2, 0, 1}), db = DM({0.5, 1, -1, 0, 2, 1});
      Function D("D", {x0, pp, uu}, {gradient(f, v), jtimes(f, v, MX::ones(v.size1())),
        hessian(f, v), jtimes(jtimes(f, v, MX(da)), v, MX(db))});
      std::vector<DM> in = {DM({1, 0.5}), DM(2.0), DM({0.5, 0.8, 1.2}).T()};
      if (o.count("max_tape_steps")) {
        std::string e = error_of([&] { D(in); });
        check(e.find("max_tape_steps = 2 is too small") != std::string::npos, "full tape: " + e);
        continue;
      }
      std::vector<DM> out = D(in);
      double gsum = static_cast<double>(sum1(out.at(0)));
      check(std::fabs(gsum - static_cast<double>(out.at(1))) < 1e-10 * std::fabs(gsum),
        "adjoint gradient against a forward directional derivative");
      DM Hs = out.at(2);
      check(static_cast<double>(norm_inf(Hs - Hs.T())) < 1e-10 * static_cast<double>(norm_inf(Hs)),
        "Hessian by forward over adjoint is symmetric");
      double ff = static_cast<double>(out.at(3)), fa = static_cast<double>(bilin(Hs, da, db));
      check(std::fabs(ff - fa) < (o.count("step_size") ? 1e-10 : 1e-5) * std::fabs(fa),
        "forward over forward equals the Hessian by forward over adjoint: " + str(ff) + ", "
        + str(fa));
      // Budgets smaller than the tape: the reverse sweeps recompute steps from checkpoints,
      // and the gradient and the Hessian are those of the full tape
      for (casadi_int budget : {1, 3000}) {
        Dict ob = o;
        ob["max_tape_memory"] = budget;
        Function IB = integrator("IB", "rosenbrock", dc, 0, tout, ob);
        MXDict rb = IB(MXDict{{"x0", x0}, {"z0", MX(DM({0.2, 0.3}))}, {"p", pp}, {"u", uu}});
        MX fb = sumsqr(rb.at("xf")) * pp + sum2(rb.at("qf")) + sumsqr(rb.at("zf"));
        std::vector<DM> outb = Function("DB", {x0, pp, uu}, {gradient(fb, v), hessian(fb, v)})(in);
        double dg = static_cast<double>(norm_inf(outb.at(0) - out.at(0)));
        double dh = static_cast<double>(norm_inf(outb.at(1) - Hs));
        check(dg <= 1e-12 * static_cast<double>(norm_inf(out.at(0)))
          && dh <= 1e-12 * static_cast<double>(norm_inf(Hs)),
          "max_tape_memory = " + std::to_string(budget) + ": gradient and Hessian differ by "
          + std::to_string(dg) + ", " + std::to_string(dh));
      }
    }
  }

  if (failures) {
    std::cerr << failures << " check(s) failed" << std::endl;
    return 1;
  }
  std::cout << "rosenbrock plug-in: all checks passed" << std::endl;
  return 0;
}
