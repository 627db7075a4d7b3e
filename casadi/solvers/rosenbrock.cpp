#include "rosenbrock.hpp"
#include "rosenbrock_tableaus.hpp"

#include <cmath>

namespace casadi {

extern "C"
int CASADI_EXPORT casadi_register_integrator_rosenbrock(Integrator::Plugin* plugin) {
  plugin->creator = Rosenbrock::creator;
  plugin->name = "rosenbrock";
  plugin->doc = Rosenbrock::meta_doc.c_str();
  plugin->version = CASADI_VERSION;
  plugin->options = &Rosenbrock::options_;
  plugin->deserialize = &Rosenbrock::deserialize;
  return 0;
}

extern "C"
void CASADI_EXPORT casadi_load_integrator_rosenbrock() {
  Integrator::registerPlugin(
    Integrator::pluginFromRegFcn(casadi_register_integrator_rosenbrock), true);
}

// The method in its raw form, in extended precision (21 significant digits fix
// each value); only set_coefficients reads it
namespace rosenbrock_tableau {

typedef long double real;

const real gamma = 0.332334044327971470323L;
// 1/gamma rounded to extended precision
const real gamma_inv = 3.00902064373858452867L;

// Strictly lower triangular, rows of 8
const real alpha[8][8] = {
  {0},
  {0.997002132983914410996L},
  {0.263807202921754055868L, 0.162701351331405884843L},
  {0.115606058103949936765L, 0.0884987590370358780353L, 0.0761041863877064148427L},
  {0.507978927629487832978L, -0.108151692935312839659L, 1.32244118432350446371L,
   -1.01134400418650948405L},
  {14.4230697300046859510L, -0.299015199440151979715L, 44.8069661781105779141L,
   -51.2382091157028149997L, -6.69281159297229688576L},
  {-1.14731328948985367155L, -0.280985142478906655214L, -1.88052884299233369347L,
   3.24993356167238048424L, 0.726559668960742065680L, 0.332334044327971470323L},
  {-0.113478224626364316847L, -0.0745329302920163016736L, -0.391568209266575705901L,
   0.931012364786451550780L, 0.491354574458770977370L, -0.175121619388237674037L,
   0.332334044327971470323L}};

// Strictly lower triangular; the diagonal gamma is not part of the table
const real gamma_ij[8][8] = {
  {0},
  {-0.997002132983914410996L},
  {-0.385611011271176786348L, -0.197502439431240950691L},
  {-0.195282656920479683746L, -0.0875039723007475038667L, -0.184669133766449979032L},
  {-0.696827172639924295250L, 0.0835594291078291110845L, -1.98580875372524204769L,
   2.24575152348594236007L},
  {-15.5703830194945396226L, 0.0180300569612453245015L, -46.6874950211029116076L,
   54.4881426773751954828L, 7.41937126193303895160L},
  {1.03383506486348935465L, 0.206452212186890353540L, 1.48896063372575798755L,
   -2.31892119688592893340L, -0.235205094501971088310L, -0.507455663716209144361L},
  {0.195257518407169038750L, 0.0326751207052688450298L, 0.329428707068773716084L,
   -0.476996430645896640223L, -0.0513793977375521781799L, 0.161817312739053492736L,
   -0.523136874864787744489L}};

// Order 5
const real b[8] = {0.0817792937808047218967L, -0.0418578095867474566471L,
  -0.0621395021978019898381L, 0.454015934140554910529L, 0.439975176721218799193L,
  -0.0133043066491841813096L, -0.190802830536816274179L, 0.332334044327971470323L};

// Embedded, order 4
const real bhat[8] = {-0.113478224626364316847L, -0.0745329302920163016736L,
  -0.391568209266575705901L, 0.931012364786451550780L, 0.491354574458770977370L,
  -0.175121619388237674037L, 0.332334044327971470323L, 0};

// Dense output: row r holds the coefficients of theta^(r+1)
const real b_dense[4][8] = {
  {3.40632596361357100311L, 0.374338264120261907819L, 6.66370161194032904718L,
   -7.53661529968807719464L, -1.85046602856889133766L, -2.40253707005366938911L,
   5.64146707138177562566L, -3.29621451274529966217L},
  {-15.5518407947476684462L, -1.49490013765064761874L, -35.4103024753602714618L,
   43.8382616976679097380L, 8.35730823634485952157L, 12.8440878404779174103L,
   -28.6965289337890000366L, 16.1139145670569008950L},
  {20.2259642567628165396L, 1.53437732477074242725L, 48.9176541910114450126L,
   -60.8422553452374744454L, -9.14390273079933183723L, -19.3507984750949542842L,
   42.1181637955104094771L, -23.4592030169236528889L},
  {-7.99867013184791437455L, -0.455673260827104172966L, -20.2331928297893045860L,
   24.9946248813981968129L, 3.07703569974458245257L, 8.89594339802152208208L,
   -19.2539047636400013404L, 10.9738370069400231269L}};

}  // namespace rosenbrock_tableau

namespace {

// "auto" factorises densely with partial pivoting where a step's work with the dense factors
// (one factorisation, a solve per stage) is at most dense_lu_ratio times that with the
// sparse ones plus dense_lu_extra operations: a dense operation takes about half the time of
// a sparse one, whose indexing also costs more on very small systems (measured from 2 to 64
// rows on dense, 30 % and tridiagonal patterns)
const double dense_lu_ratio = 2, dense_lu_extra = 256, solves_per_step = 8;
// Pivot test of the sparse LU: a pivot smaller than this fraction of the sum of the
// magnitudes below it sends the matrix to QR, which bounds the multipliers of a column by
// 1/lu_pivot_tol. At reltol 1e-4 to 1e-8 the test never failed on the Brusselators, HIRES, Van
// der Pol and Robertson as an ODE, and failed on 1 factorisation in 7 of Robertson as a DAE,
// whose first column loses its diagonal at large steps.
const double lu_pivot_tol = 1e-3;

bool known_method(const std::string& method) {
  return method == "ros5" || method == "ros5pr" || method == "ros4pr" || method == "ros3pw";
}

}  // namespace

Rosenbrock::Rosenbrock(const std::string& name, const Function& dae, double t0,
    const std::vector<double>& tout)
    : RuntimeIntegrator(name, dae, t0, tout), prob_(), nom_prob_(),
      gamma_(0), init_tol_(1e-3), init_max_iter_(20), linear_solver_("auto"),
      output_correction_(true), output_correction_tol_(0.1), method_("ros5"),
      iter_solver_(LINSOL_QR), alg_solver_(LINSOL_QR) {
}

Rosenbrock::~Rosenbrock() {
  clear_mem();
}

const Options Rosenbrock::options_
= {{&RuntimeIntegrator::options_},
   {{"init_tol",
     {OT_DOUBLE,
      "Tolerance on the scaled Newton step when making the algebraic states consistent [1e-3]"}},
    {"init_max_iter",
     {OT_INT,
      "Maximum number of Newton iterations for consistent algebraic states [20]"}},
    {"linear_solver",
     {OT_STRING,
      "Linear solver of the stage systems and of the algebraic equations: 'qr' (sparse QR), "
      "'lu' (sparse LU with the pivots fixed at set-up; QR for a matrix whose pivot fails its "
      "test) or 'auto' (dense LU with partial pivoting for small systems, the sparse LU "
      "otherwise) [auto]"}},
    {"method",
     {OT_STRING,
      "Rosenbrock-Wanner method, each stiffly accurate and L-stable: 'ros5' (8 stages, order "
      "5(4), dense output of order 4), 'ros5pr' (8 stages, order 5(4), dense output of order "
      "4; other error constants), 'ros4pr' (6 stages, order 4(3), dense output of order 3; "
      "two right-hand sides and solves fewer per step) or 'ros3pw' (4 stages, order 3(2), "
      "dense output of order 3; for loose tolerances) [ros5]"}},
    {"output_correction",
     {OT_BOOL,
      "Outputs inside a step: the dense output corrected by one linearly implicit step with "
      "the step's own iteration matrix (one right-hand side and one solve each), which brings "
      "stiff components and algebraic states to the accuracy of the step ends; false: the "
      "dense output, its algebraic states corrected by one Newton step. Not with zero-crossing "
      "events, whose outputs are the dense output [true]"}},
    {"output_correction_tol",
     {OT_DOUBLE,
      "With output_correction: an output whose dense output has an estimated error of at "
      "most this value, in the norm of the step's error test, is made as with "
      "output_correction false (for an ODE, no evaluation at all); 0 corrects every output. "
      "Methods 'ros5' and 'ros5pr' have the estimate; 'ros4pr' and 'ros3pw' correct every "
      "output [0.1]"}}
   }
};

void* Rosenbrock::alloc_mem() const {
  return new RosenbrockMemory();
}

void Rosenbrock::free_mem(void *mem) const {
  delete static_cast<RosenbrockMemory*>(mem);
}

void Rosenbrock::init(const Dict& opts) {
  RuntimeIntegrator::init(opts);

  init_max_iter_ = 20;
  init_tol_ = 1e-3;
  // A derivative integrator solves as its root does unless told otherwise
  auto root = derivative_of_.is_null() ? nullptr
    : dynamic_cast<const Rosenbrock*>(derivative_of_.get());
  linear_solver_ = root ? root->linear_solver_ : "auto";
  output_correction_ = root ? root->output_correction_ : true;
  output_correction_tol_ = root ? root->output_correction_tol_ : 0.1;
  method_ = "ros5";
  for (auto&& op : opts) {
    if (op.first == "init_tol") {
      init_tol_ = op.second;
    } else if (op.first == "init_max_iter") {
      init_max_iter_ = op.second;
    } else if (op.first == "linear_solver") {
      linear_solver_ = op.second.to_string();
    } else if (op.first == "output_correction") {
      output_correction_ = op.second;
    } else if (op.first == "output_correction_tol") {
      output_correction_tol_ = op.second;
    } else if (op.first == "method") {
      method_ = op.second.to_string();
    }
  }
  casadi_assert(linear_solver_ == "auto" || linear_solver_ == "lu" || linear_solver_ == "qr",
    who() + "linear_solver must be \"auto\", \"lu\" or \"qr\", got \"" + linear_solver_
    + "\"");
  // The steps of a derivative integrator are those of its parent, whatever it is given
  if (root) method_ = root->method_;
  casadi_assert(known_method(method_), who() + "method must be \"ros5\", \"ros5pr\", "
    "\"ros4pr\" or \"ros3pw\", got \"" + method_ + "\"");
  // NaN fails the comparison and is refused as well
  casadi_assert(init_tol_ > 0, who() + "init_tol must be positive, got " + str(init_tol_));
  casadi_assert(output_correction_tol_ >= 0, who()
    + "output_correction_tol must be non-negative, got " + str(output_correction_tol_));
  casadi_assert(init_max_iter_ >= 0, who() + "init_max_iter must be non-negative, got "
    + str(init_max_iter_));

  set_iteration_matrix();
  set_coefficients();
  set_ivp_prob();
  set_nominal_prob();
  set_rosenbrock_prob();
  alloc_ivp_work(kernel_work_len(), kernel_iwork_len());
}

casadi_int Rosenbrock::kernel_work_len() const {
  return kernel_work(prob_) + (has_nominal() ? kernel_work(nom_prob_) : 0);
}

casadi_int Rosenbrock::kernel_iwork_len() const {
  return prob_.sz_iw + (has_nominal() ? nom_prob_.sz_iw : 0);
}

void Rosenbrock::set_coefficients() {
  if (method_ == "ros5pr") {
    namespace t = rosenbrock_tableau::ros5pr;
    set_transformed_coefficients(t::ns, t::nd, t::order_embedded, t::gamma, &t::a[0][0],
      &t::c[0][0], t::m, t::nodes, t::gamma_sum, &t::bd[0][0]);
    bd_est_.assign(&t::bd_estimate[0][0], &t::bd_estimate[0][0] + t::nd * t::ns);
    return;
  }
  if (method_ == "ros4pr") {
    namespace t = rosenbrock_tableau::ros4pr;
    set_transformed_coefficients(t::ns, t::nd, t::order_embedded, t::gamma, &t::a[0][0],
      &t::c[0][0], t::m, t::nodes, t::gamma_sum, &t::bd[0][0]);
    bd_est_.clear();
    return;
  }
  if (method_ == "ros3pw") {
    namespace t = rosenbrock_tableau::ros3pw;
    set_transformed_coefficients(t::ns, t::nd, t::order_embedded, t::gamma, &t::a[0][0],
      &t::c[0][0], t::m, t::nodes, t::gamma_sum, &t::bd[0][0], t::e);
    bd_est_.clear();
    return;
  }
  using namespace rosenbrock_tableau;
  const int ns = 8, nd = 4;
  gamma_ = static_cast<double>(gamma);
  // Inverse of Gamma: gamma on the diagonal, gamma_ij below it
  real ginv[8][8] = {{0}};
  for (int j = 0; j < ns; ++j) {
    ginv[j][j] = gamma_inv;
    for (int i = j + 1; i < ns; ++i) {
      real s = 0;
      for (int l = j; l < i; ++l) s += gamma_ij[i][l] * ginv[l][j];
      ginv[i][j] = -s / gamma;
    }
  }

  tab_a_.assign(ns * ns, 0);
  c_.assign(ns * ns, 0);
  tab_bd_.assign(nd * ns, 0);
  tab_c_.assign(ns, 0);
  tab_b_.assign(ns, 0);
  tab_e_.assign(ns, 0);
  gamma_sum_.assign(ns, 0);

  for (int i = 0; i < ns; ++i) {
    real ci = 0, gi = gamma;
    for (int j = 0; j < i; ++j) {
      ci += alpha[i][j];
      gi += gamma_ij[i][j];
    }
    tab_c_[i] = static_cast<double>(ci);
    gamma_sum_[i] = static_cast<double>(gi);
    real m = 0, mhat = 0;
    for (int l = i; l < ns; ++l) {
      m += b[l] * ginv[l][i];
      mhat += bhat[l] * ginv[l][i];
    }
    tab_b_[i] = static_cast<double>(m);
    tab_e_[i] = static_cast<double>(m - mhat);
    for (int j = 0; j < i; ++j) {
      real a = 0;
      for (int l = j; l < i; ++l) a += alpha[i][l] * ginv[l][j];
      tab_a_[i * ns + j] = static_cast<double>(a);
      c_[i * ns + j] = static_cast<double>(-ginv[i][j]);
    }
  }
  tab_nd_ = nd;
  tab_order_ = 4;
  for (int r = 0; r < nd; ++r) {
    for (int j = 0; j < ns; ++j) {
      real s = 0;
      for (int l = j; l < ns; ++l) s += b_dense[r][l] * ginv[l][j];
      tab_bd_[r * ns + j] = static_cast<double>(s);
    }
  }
  bd_est_.assign(&ros5::bd_estimate[0][0], &ros5::bd_estimate[0][0] + nd * ns);
}

void Rosenbrock::set_transformed_coefficients(int ns, int nd, int order, double gamma,
    const double* a, const double* c, const double* m, const double* nodes,
    const double* gamma_sum, const double* bd, const double* e) {
  gamma_ = gamma;
  tab_a_.assign(ns * ns, 0);
  c_.assign(ns * ns, 0);
  for (int i = 0; i < ns; ++i) {
    for (int j = 0; j < i; ++j) {
      tab_a_[i * ns + j] = a[i * ns + j];
      c_[i * ns + j] = c[i * ns + j];
    }
  }
  tab_bd_.assign(bd, bd + nd * ns);
  tab_c_.assign(nodes, nodes + ns);
  tab_b_.assign(m, m + ns);
  gamma_sum_.assign(gamma_sum, gamma_sum + ns);
  // Without weights of its own the embedded solution is the argument of the last stage of a
  // stiffly accurate method: the error estimate is the last stage
  if (e) {
    tab_e_.assign(e, e + ns);
  } else {
    tab_e_.assign(ns, 0);
    tab_e_[ns - 1] = 1;
  }
  tab_nd_ = nd;
  tab_order_ = order;
}

void Rosenbrock::set_iteration_matrix() {
  casadi_int nd = nx1_, na = nz1_;
  const std::vector<Sparsity>& jac = jac_sparsity();
  // Every differential state gets a diagonal entry
  Sparsity a = jac[CASADI_ROSENBROCK_JAC_XX] + Sparsity::diag(nd);
  sp_iter_ = vertcat(horzcat(a, jac[CASADI_ROSENBROCK_JAC_XZ]),
    horzcat(jac[CASADI_ROSENBROCK_JAC_ZX], jac[CASADI_ROSENBROCK_JAC_ZZ]));

  iter_map_.clear();
  for (casadi_int k : {CASADI_ROSENBROCK_JAC_XX, CASADI_ROSENBROCK_JAC_ZX,
                       CASADI_ROSENBROCK_JAC_XZ, CASADI_ROSENBROCK_JAC_ZZ}) {
    casadi_int roff = k == CASADI_ROSENBROCK_JAC_ZX || k == CASADI_ROSENBROCK_JAC_ZZ ? nd : 0;
    casadi_int coff = k == CASADI_ROSENBROCK_JAC_XZ || k == CASADI_ROSENBROCK_JAC_ZZ ? nd : 0;
    const Sparsity& sp = jac[k];
    const casadi_int* colind = sp.colind();
    const casadi_int* row = sp.row();
    for (casadi_int c = 0; c < sp.size2(); ++c) {
      for (casadi_int el = colind[c]; el < colind[c + 1]; ++el) {
        iter_map_.push_back(sp_iter_.get_nz(row[el] + roff, c + coff));
      }
    }
  }
  for (casadi_int i = 0; i < nd; ++i) iter_map_.push_back(sp_iter_.get_nz(i, i));

  sp_iter_.qr_sparse(sp_iter_v_, sp_iter_r_, iter_prinv_, iter_pc_, true);
  if (na > 0) {
    jac[CASADI_ROSENBROCK_JAC_ZZ].qr_sparse(sp_alg_v_, sp_alg_r_, alg_prinv_, alg_pc_, true);
  }

  // Sparse LU: the pivots of the differential rows stay on the diagonal, where 1/(h gamma)
  // makes them dominant at small steps; the algebraic rows are matched to the algebraic
  // states by a transversal of their own block
  iter_lu_ = alg_lu_ = LuSymbolic();
  if (linear_solver_ != "qr") {
    std::vector<casadi_int> qz = lu_transversal(jac[CASADI_ROSENBROCK_JAC_ZZ]), q;
    if (na == 0 || !qz.empty()) {
      q = range(nd);
      for (casadi_int r : qz) q.push_back(nd + r);
    }
    if (nd + na > 0) iter_lu_ = lu_symbolic(sp_iter_, q);
    if (na > 0) alg_lu_ = lu_symbolic(jac[CASADI_ROSENBROCK_JAC_ZZ], qz);
  }
  // The positions of the entries in the factors, for the iteration matrix in the order in
  // which iter_map_ places them
  iter_solver_ = choose_solver(sp_iter_, sp_iter_v_, sp_iter_r_, iter_lu_);
  iter_lu_map_.clear();
  if (iter_solver_ != LINSOL_QR) {
    std::vector<casadi_int> pos = iter_lu_.pos;
    if (iter_solver_ == LINSOL_DENSE_LU) pos = sp_iter_.find();
    for (casadi_int k : iter_map_) iter_lu_map_.push_back(pos[k]);
  }
  alg_solver_ = LINSOL_QR;
  alg_lu_map_.clear();
  if (na > 0) {
    const Sparsity& sp = jac[CASADI_ROSENBROCK_JAC_ZZ];
    alg_solver_ = choose_solver(sp, sp_alg_v_, sp_alg_r_, alg_lu_);
    if (alg_solver_ == LINSOL_SPARSE_LU) alg_lu_map_ = alg_lu_.pos;
    if (alg_solver_ == LINSOL_DENSE_LU) alg_lu_map_ = sp.find();
  }
}

int Rosenbrock::choose_solver(const Sparsity& sp, const Sparsity& qr_v, const Sparsity& qr_r,
    const LuSymbolic& lu) const {
  casadi_int n = sp.size2();
  if (linear_solver_ == "qr" || n == 0) return LINSOL_QR;
  // Without a transversal the matrix is singular for every value: QR reports it
  if (!lu.ok) return LINSOL_QR;
  if (linear_solver_ == "lu") return LINSOL_SPARSE_LU;
  double nd = static_cast<double>(n);
  double dense = 2 * nd * nd * nd / 3 + solves_per_step * 2 * nd * nd;
  double sparse = lu.flops_factor + solves_per_step * lu.flops_solve;
  if (dense <= dense_lu_ratio * sparse + dense_lu_extra) return LINSOL_DENSE_LU;
  // The sparse LU unless its factors cost more than QR's (a failed pivot costs both)
  double qr_factor, qr_solve;
  qr_flops(qr_v, qr_r, qr_factor, qr_solve);
  return sparse <= qr_factor + solves_per_step * qr_solve ? LINSOL_SPARSE_LU : LINSOL_QR;
}

std::string Rosenbrock::linear_solver_name(int kind) {
  switch (kind) {
    case LINSOL_SPARSE_LU: return "sparse lu";
    case LINSOL_DENSE_LU: return "dense lu";
    default: return "qr";
  }
}

namespace {
template<typename T>
const T* data_or_null(const std::vector<T>& v) { return v.empty() ? nullptr : v.data();}
}  // namespace

void Rosenbrock::set_rosenbrock_prob() {
  casadi_rosenbrock_prob<double>& p = prob_;
  p = casadi_rosenbrock_prob<double>();
  p.ivp = &ivp_prob_;
  p.gamma = gamma_;
  p.c = data_or_null(c_);
  p.gamma_sum = data_or_null(gamma_sum_);
  p.sp_iter = sp_iter_;
  p.iter_map = data_or_null(iter_map_);
  p.sp_iter_v = sp_iter_v_;
  p.sp_iter_r = sp_iter_r_;
  p.iter_prinv = data_or_null(iter_prinv_);
  p.iter_pc = data_or_null(iter_pc_);
  p.sp_alg_v = nz1_ > 0 ? static_cast<const casadi_int*>(sp_alg_v_) : nullptr;
  p.sp_alg_r = nz1_ > 0 ? static_cast<const casadi_int*>(sp_alg_r_) : nullptr;
  p.alg_prinv = data_or_null(alg_prinv_);
  p.alg_pc = data_or_null(alg_pc_);
  p.init_tol = init_tol_;
  p.init_max_iter = init_max_iter_;
  p.iter_solver = iter_solver_ == LINSOL_QR ? CASADI_ROSENBROCK_QR : CASADI_ROSENBROCK_LU;
  p.alg_solver = nz1_ > 0 && alg_solver_ != LINSOL_QR ? CASADI_ROSENBROCK_LU
    : CASADI_ROSENBROCK_QR;
  set_lu_prob(p.iter_lu, iter_solver_, iter_lu_, nx1_ + nz1_);
  set_lu_prob(p.alg_lu, nz1_ > 0 ? alg_solver_ : LINSOL_QR, alg_lu_, nz1_);
  p.iter_lu_map = data_or_null(iter_lu_map_);
  p.alg_lu_map = data_or_null(alg_lu_map_);
  // Events locate and cross their times on the dense output itself
  p.out_corr = output_correction_ && ne_ == 0;
  p.bd_est = data_or_null(bd_est_);
  p.out_tol = output_correction_tol_;
  casadi_rosenbrock_setup(&p);

  // The nominal problem: sizes of one direction, with the structures of nominal_source()
  nom_prob_ = prob_;
  if (has_nominal()) {
    nom_prob_ = nominal_source()->prob_;
    nom_prob_.ivp = &ivp_nom_prob_;
    casadi_rosenbrock_setup(&nom_prob_);
  }
}

const Rosenbrock* Rosenbrock::nominal_source() const {
  // The integrator this one derives from integrates the same DAE when it has no forward
  // directions of its own: its structures differ from these only where the derivative was
  // given another linear_solver. A derivative of a forward derivative integrates the parent's
  // augmented DAE (the parent's own state and its directions) as its nominal problem, whose
  // structures are this integrator's, as they are when the parent is not at hand (after
  // deserialisation)
  const Rosenbrock* parent = derivative_of_.is_null() ? nullptr
    : dynamic_cast<const Rosenbrock*>(derivative_of_.get());
  if (parent && !parent->has_nominal() && parent->nx1_ == nx1_ && parent->nz1_ == nz1_
      && parent->nq1_ == nq1_) {
    return parent;
  }
  return this;
}

void Rosenbrock::set_lu_prob(casadi_lu_prob<double>& p, int kind, const LuSymbolic& lu,
    casadi_int n) const {
  p = casadi_lu_prob<double>();
  if (kind == LINSOL_SPARSE_LU) {
    p = lu_sparse_prob(lu, lu_pivot_tol);
  } else if (kind != LINSOL_QR) {
    p.n = n;
    p.tol = lu_pivot_tol;
  }
}

casadi_int Rosenbrock::kernel_work(const casadi_rosenbrock_prob<double>& p) const {
  const casadi_ivp_prob<double>& q = *p.ivp;
  return q.nv + p.nnz_iter + p.nnz_iter_v + p.nnz_iter_r + (q.ndiff + q.nalg)
    + p.nnz_alg_v + p.nnz_alg_r + q.nalg + p.sz_qr_w + 2 * p.sz_tmp
    + p.iter_lu.nnz + p.alg_lu.nnz;
}

void Rosenbrock::wire(casadi_rosenbrock_data<double>* e,
    const casadi_rosenbrock_prob<double>* p, casadi_int*& iw, double*& w) {
  // The partition of generated code, casadi_rosenbrock_set_work
  e->prob = p;
  casadi_rosenbrock_set_work<double>(e, nullptr, nullptr, &iw, &w);
}

void Rosenbrock::set_work(void* mem, const double**& arg, double**& res,
    casadi_int*& iw, double*& w) const {
  RuntimeIntegrator::set_work(mem, arg, res, iw, w);
  auto m = static_cast<RosenbrockMemory*>(mem);
  wire(&m->e, &prob_, iw, w);
  if (has_nominal()) {
    wire(&m->en, &nom_prob_, iw, w);
    m->e.nom = &m->en;
  }
}

Dict Rosenbrock::get_stats(void* mem) const {
  Dict stats = RuntimeIntegrator::get_stats(mem);
  auto m = static_cast<RosenbrockMemory*>(mem);
  stats["linear_solver"] = linear_solver_name(iter_solver_);
  if (nz1_ > 0) stats["linear_solver_alg"] = linear_solver_name(alg_solver_);
  // The work of a derivative integrator's nominal record is its own work too
  const casadi_rosenbrock_data<double>* n = has_nominal() ? &m->en : nullptr;
  stats["n_fact"] = m->e.n_fact + (n ? n->n_fact : 0);
  stats["n_fact_alg"] = m->e.n_fact_alg + (n ? n->n_fact_alg : 0);
  stats["n_fact_fallback"] = m->e.n_fallback + (n ? n->n_fallback : 0);
  stats["n_solve"] = m->e.n_solve + (n ? n->n_solve : 0);
  stats["n_out_corrected"] = m->e.n_out_corr;
  stats["n_out_dense"] = m->e.n_out_dense;
  return stats;
}

void Rosenbrock::kernel_records(RuntimeIntegratorMemory* m,
    std::vector<std::pair<void*, size_t>>& r) const {
  auto mem = static_cast<RosenbrockMemory*>(m);
  r.emplace_back(&mem->e, sizeof(mem->e));
  if (has_nominal()) r.emplace_back(&mem->en, sizeof(mem->en));
}

int Rosenbrock::kernel(RuntimeIntegratorMemory* m) const {
  return casadi_rosenbrock(&m->d, &static_cast<RosenbrockMemory*>(m)->e);
}

std::string Rosenbrock::stop_detail(const RuntimeIntegratorMemory* m,
    const casadi_ivp_data<double>* d) const {
  auto mem = static_cast<const RosenbrockMemory*>(m);
  const casadi_rosenbrock_data<double>* e = d == &m->dn ? &mem->en : &mem->e;
  const casadi_rosenbrock_prob<double>* p = e->prob;
  if (!p) return "";
  switch (d->status) {
    case CASADI_IVP_INIT_FAILED:
      if (e->n_iter > p->init_max_iter) {
        return "the Newton iteration on the algebraic equations did not converge within "
          "init_max_iter = " + str(p->init_max_iter) + " iterations (init_tol = "
          + str(p->init_tol) + ")";
      }
      if (nz1_ > 0 && e->alg_singular) {
        return "the Jacobian of the algebraic equations with respect to z is singular";
      }
      return "the Newton correction of the algebraic states is not finite";
    case CASADI_IVP_EVAL_FAILED:
    case HOST_EVAL_SHRINK:
      if (e->iter_singular) {
        return "the iteration matrix M/(h*gamma) - J is singular with h = " + str(d->h)
          + (d->status == HOST_EVAL_SHRINK ? ", and shrinking the step went below "
             + shrink_limit(d) : "")
          + (nz1_ > 0 ? " (is the DAE of index 1, with a regular d(alg)/dz?)" : "");
      }
      // The algebraic block, factorised for corrected outputs and, in reverse, for
      // consistent initialisations
      if (nz1_ > 0 && e->alg_singular) {
        return "the Jacobian of the algebraic equations with respect to z is singular";
      }
      return "";
    default:
      return "";
  }
}

void Rosenbrock::codegen_rosenbrock_prob(CodeGenerator& g, const std::string& P,
    const std::string& I) const {
  // Each value is requested just before its line: constants and patterns in this order
  auto line = [&](const std::string& field, const std::string& value) {
    g << P << "." << field << " = " << value << ";\n";
  };
  bool alg = nz_ >= 1;
  line("ivp", "&" + I);
  line("gamma", g.constant(prob_.gamma));
  line("c", g.constant(c_));
  line("gamma_sum", g.constant(gamma_sum_));
  line("sp_iter", g.sparsity(sp_iter_));
  line("iter_map", g.constant(iter_map_));
  line("sp_iter_v", g.sparsity(sp_iter_v_));
  line("sp_iter_r", g.sparsity(sp_iter_r_));
  line("iter_prinv", g.constant(iter_prinv_));
  line("iter_pc", g.constant(iter_pc_));
  line("sp_alg_v", alg ? g.sparsity(sp_alg_v_) : "0");
  line("sp_alg_r", alg ? g.sparsity(sp_alg_r_) : "0");
  line("alg_prinv", alg ? g.constant(alg_prinv_) : "0");
  line("alg_pc", alg ? g.constant(alg_pc_) : "0");
  line("init_tol", g.constant(prob_.init_tol));
  line("init_max_iter", str(prob_.init_max_iter));
  line("iter_solver", str(prob_.iter_solver));
  line("alg_solver", str(prob_.alg_solver));
  codegen_lu_prob(g, P + ".iter_lu", iter_solver_, iter_lu_, nx1_ + nz1_);
  codegen_lu_prob(g, P + ".alg_lu", alg ? alg_solver_ : static_cast<int>(LINSOL_QR), alg_lu_,
    nz1_);
  line("iter_lu_map", iter_lu_map_.empty() ? "0" : g.constant(iter_lu_map_));
  line("alg_lu_map", alg_lu_map_.empty() ? "0" : g.constant(alg_lu_map_));
  line("out_corr", str(prob_.out_corr));
  line("bd_est", bd_est_.empty() ? "0" : g.constant(bd_est_));
  line("out_tol", g.constant(prob_.out_tol));
  g << "casadi_rosenbrock_setup(&" << P << ");\n";
}

void Rosenbrock::codegen_lu_prob(CodeGenerator& g, const std::string& P, int kind,
    const LuSymbolic& lu, casadi_int n) const {
  // Empty for a QR solver, as set_lu_prob leaves it
  bool sparse = kind == LINSOL_SPARSE_LU;
  g << P << ".n = " << (kind == LINSOL_QR ? "0" : str(n)) << ";\n";
  g << P << ".sp_lu = " << (sparse ? g.sparsity(lu.sp_lu) : "0") << ";\n";
  g << P << ".diag = " << (sparse ? g.constant(lu.diag) : "0") << ";\n";
  g << P << ".rp = " << (sparse ? g.constant(lu.rp) : "0") << ";\n";
  g << P << ".cp = " << (sparse ? g.constant(lu.cp) : "0") << ";\n";
  g << P << ".sn = " << (sparse ? g.constant(lu.sn) : "0") << ";\n";
  g << P << ".tol = " << g.constant(kind == LINSOL_QR ? 0.0 : lu_pivot_tol) << ";\n";
}

void Rosenbrock::codegen_method(CodeGenerator& g) const {
  codegen_runtime(g, "rosenbrock");
  codegen_rosenbrock_prob(g, "pe", "p");
  g << "e.prob = &pe;\n";
  g << "casadi_rosenbrock_set_work(&e, &arg, &res, &iw, &w);\n";
  if (has_nominal()) {
    // The nominal problem's constants, as set_rosenbrock_prob takes them
    nominal_source()->codegen_rosenbrock_prob(g, "pen", "pn");
    g << "en.prob = &pen;\n";
    g << "casadi_rosenbrock_set_work(&en, &arg, &res, &iw, &w);\n";
    g << "e.nom = &en;\n";
  }
}

void Rosenbrock::serialize_body(SerializingStream &s) const {
  RuntimeIntegrator::serialize_body(s);
  s.version("Rosenbrock", 5);
  s.pack("Rosenbrock::init_tol", init_tol_);
  s.pack("Rosenbrock::init_max_iter", init_max_iter_);
  s.pack("Rosenbrock::linear_solver", linear_solver_);
  s.pack("Rosenbrock::output_correction", output_correction_);
  s.pack("Rosenbrock::method", method_);
  s.pack("Rosenbrock::output_correction_tol", output_correction_tol_);
}

Rosenbrock::Rosenbrock(DeserializingStream& s) : RuntimeIntegrator(s), prob_(), nom_prob_(),
    gamma_(0), init_tol_(1e-3), init_max_iter_(20), linear_solver_("auto"),
    output_correction_(false), output_correction_tol_(0), method_("ros5"),
    iter_solver_(LINSOL_QR), alg_solver_(LINSOL_QR) {
  int version = s.version("Rosenbrock", 1, 5);
  s.unpack("Rosenbrock::init_tol", init_tol_);
  s.unpack("Rosenbrock::init_max_iter", init_max_iter_);
  // Version 1 had QR only
  if (version >= 2) {
    s.unpack("Rosenbrock::linear_solver", linear_solver_);
  } else {
    linear_solver_ = "qr";
  }
  // Before version 3 outputs were the dense output with algebraic states corrected by Newton
  if (version >= 3) s.unpack("Rosenbrock::output_correction", output_correction_);
  // Before version 4 there was one method
  if (version >= 4) s.unpack("Rosenbrock::method", method_);
  // Before version 5 every output got the correction
  if (version >= 5) s.unpack("Rosenbrock::output_correction_tol", output_correction_tol_);
  casadi_assert(known_method(method_),
    "Rosenbrock: unknown method \"" + method_ + "\" in the stream");
  set_iteration_matrix();
  set_coefficients();
  set_ivp_prob();
  set_nominal_prob();
  set_rosenbrock_prob();
  fit_ivp_work(kernel_work_len(), kernel_iwork_len());
}

} // namespace casadi
