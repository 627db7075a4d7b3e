// The "rosenbrock" integrator: linearly implicit Rosenbrock-Wanner methods (option
// method; by default 8 stages of order 5(4)) for stiff ODEs and semi-explicit index-1
// DAEs, on the shared runtime.

#ifndef CASADI_ROSENBROCK_PLUGIN_HPP
#define CASADI_ROSENBROCK_PLUGIN_HPP

#include <casadi/core/runtime_integrator.hpp>
#include <casadi/core/runtime/casadi_runtime.hpp>
#include <casadi/solvers/runtime/casadi_rosenbrock.hpp>
#include <casadi/solvers/lu_symbolic.hpp>

#include <string>
#include <vector>

/// \cond INTERNAL
namespace casadi {

/** \brief Memory of a Rosenbrock integrator: the host's records, then the kernel's */
struct CASADI_EXPORT RosenbrockMemory : public RuntimeIntegratorMemory {
  // Kernel record of the integrator
  casadi_rosenbrock_data<double> e;
  // Kernel record of the nominal problem
  casadi_rosenbrock_data<double> en;
};

class CASADI_EXPORT Rosenbrock : public RuntimeIntegrator {
 public:
  Rosenbrock(const std::string& name, const Function& dae, double t0,
    const std::vector<double>& tout);

  static Integrator* creator(const std::string& name, const Function& dae,
      double t0, const std::vector<double>& tout) {
    return new Rosenbrock(name, dae, t0, tout);
  }

  static ProtoFunction* deserialize(DeserializingStream& s) { return new Rosenbrock(s);}

  ~Rosenbrock() override;

  std::string class_name() const override { return "Rosenbrock";}

  ///@{
  /** \brief Options */
  static const Options options_;
  const Options& get_options() const override { return options_;}
  ///@}

  void init(const Dict& opts) override;

  void* alloc_mem() const override;
  void free_mem(void *mem) const override;

  void serialize_body(SerializingStream &s) const override;

  void set_work(void* mem, const double**& arg, double**& res,
    casadi_int*& iw, double*& w) const override;

  bool needs_jacobian() const override { return true;}

  void kernel_records(RuntimeIntegratorMemory* m,
    std::vector<std::pair<void*, size_t>>& r) const override;
  casadi_int kernel_record_bytes() const override { return sizeof(casadi_rosenbrock_data<double>);}
  // Every step starts from its state: a Jacobian, then the stages
  bool reuses_stages() const override { return false;}
  int kernel(RuntimeIntegratorMemory* m) const override;

  const char* plugin_name() const override { return "rosenbrock";}

  ///@{
  /** \brief Code generation: the kernel records, own and nominal */
  void codegen_method(CodeGenerator& g) const override;
  void codegen_rosenbrock_prob(CodeGenerator& g, const std::string& P,
    const std::string& I) const;
  ///@}

  /// Transformed method coefficients into the base's tableau, c_, gamma_sum_ and gamma_
  void set_coefficients();
  /// The same for a method whose tables are stored transformed (A, C and D row-major); e are
  /// the weights of the error estimate, by default the last stage
  void set_transformed_coefficients(int ns, int nd, int order, double gamma, const double* a,
    const double* c, const double* m, const double* nodes, const double* gamma_sum,
    const double* bd, const double* e = nullptr);

  /// Pattern of the iteration matrix, scatter map, symbolic QR and LU structures
  void set_iteration_matrix();

  /// Linear solver of a matrix with the pattern sp, its QR patterns and its LU analysis
  int choose_solver(const Sparsity& sp, const Sparsity& qr_v, const Sparsity& qr_r,
    const LuSymbolic& lu) const;

  /// Kernel problem records, own and nominal
  void set_rosenbrock_prob();

  /// The integrator whose kernel structures the nominal problem uses: the parent when it
  /// integrates the same DAE, otherwise this one
  const Rosenbrock* nominal_source() const;

  /// Documentation text
  static const std::string meta_doc;

  /// Coupling matrix C (ns x ns, row-major) and the per-stage sums gamma_i
  std::vector<double> c_, gamma_sum_;

  /// Weights of the error estimate of the dense output (nd x ns), empty without one
  std::vector<double> bd_est_;

  /// Kernel problem records: own, and of the nominal problem
  casadi_rosenbrock_prob<double> prob_, nom_prob_;

  /// Diagonal coefficient of the method
  double gamma_;

  /// Options
  double init_tol_;
  casadi_int init_max_iter_;
  std::string linear_solver_;
  bool output_correction_;
  double output_correction_tol_;
  std::string method_;

  /// Iteration matrix and its scatter map
  Sparsity sp_iter_;
  std::vector<casadi_int> iter_map_;

  /// Symbolic QR of the iteration matrix and of the algebraic block
  Sparsity sp_iter_v_, sp_iter_r_, sp_alg_v_, sp_alg_r_;
  std::vector<casadi_int> iter_prinv_, iter_pc_, alg_prinv_, alg_pc_;

  /// Solvers chosen (LinearSolver), symbolic LU and the positions of the matrices' entries
  /// in the factors (for the iteration matrix, in the order of iter_map_)
  int iter_solver_, alg_solver_;
  LuSymbolic iter_lu_, alg_lu_;
  std::vector<casadi_int> iter_lu_map_, alg_lu_map_;

  /// Kinds of linear solver of a matrix
  enum LinearSolver {LINSOL_QR, LINSOL_SPARSE_LU, LINSOL_DENSE_LU};
  static std::string linear_solver_name(int kind);

  /// Statistics: the base's, the solvers and the kernel records' counts
  Dict get_stats(void* mem) const override;

 protected:
  explicit Rosenbrock(DeserializingStream& s);

  /// Why the kernel stopped, where the host cannot tell
  std::string stop_detail(const RuntimeIntegratorMemory* m,
    const casadi_ivp_data<double>* d) const override;

 private:
  // Work vector of the kernel records of one problem record
  casadi_int kernel_work(const casadi_rosenbrock_prob<double>& p) const;
  /// Work of the kernel records: the integrator's and the nominal one
  casadi_int kernel_work_len() const;
  casadi_int kernel_iwork_len() const;
  // Partition of the work vectors for one kernel record
  static void wire(casadi_rosenbrock_data<double>* e, const casadi_rosenbrock_prob<double>* p,
    casadi_int*& iw, double*& w);
  // The LU record of one matrix with the solver kind
  void set_lu_prob(casadi_lu_prob<double>& p, int kind, const LuSymbolic& lu,
    casadi_int n) const;
  // Emits the assignments of one LU record
  void codegen_lu_prob(CodeGenerator& g, const std::string& P, int kind,
    const LuSymbolic& lu, casadi_int n) const;
};

} // namespace casadi
/// \endcond

#endif // CASADI_ROSENBROCK_PLUGIN_HPP
