// Host of the integrators whose kernels run on the shared integration runtime
// (casadi/solvers/runtime/casadi_ivp.hpp). The kernels work by reverse
// communication: RuntimeIntegrator owns the problem records, partitions the
// work vector, drives a plug-in's kernel and serves its requests (right-hand
// side evaluations, Jacobian blocks, the vector-Jacobian products of both,
// tape growth, step-size control, zero crossings and transitions). Sources by
// concern: runtime_integrator.cpp (options, problem records), _work (work vector,
// tape), _drive (sweeps, request dispatch), _model (model evaluations), _step
// (step-size controller), _events (zero-crossing events, transitions and their
// derivatives), _shift (forward over adjoint through events: the step grid that moves with the
// event times), _reverse (derivative integrators and the reverse sweep), _report (error
// texts, statistics), _codegen.

#ifndef CASADI_RUNTIME_INTEGRATOR_HPP
#define CASADI_RUNTIME_INTEGRATOR_HPP

#ifdef _WIN32
// CasADi's plug-in loader passes narrow names through TEXT(), which a UNICODE build widens: its
// headers are read with a narrow TEXT, and the includer's macro is restored after them.
#include <casadi/core/casadi_os.hpp>
#pragma push_macro("TEXT")
#undef TEXT
#define TEXT(quote) quote
#endif
#include <casadi/core/integrator_impl.hpp>
#ifdef _WIN32
#pragma pop_macro("TEXT")
#endif
#include <casadi/solvers/runtime/casadi_ivp.hpp>
#include <casadi/solvers/runtime/casadi_ivp_event.hpp>
#include <casadi/solvers/runtime/casadi_ivp_shift.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

/// \cond INTERNAL
namespace casadi {

/** \brief Memory of a RuntimeIntegrator

    Holds the work record of the integrator and that of its nominal problem
    (derivative integrators follow the steps of the nominal one). Plug-ins
    append their own kernel records after it. */
struct CASADI_EXPORT RuntimeIntegratorMemory : public IntegratorMemory {
  // Work record of the integrated problem
  casadi_ivp_data<double> d;
  // Work record of the nominal problem, used when the integrator has forward directions
  casadi_ivp_data<double> dn;
  // Control group of the current run, -1 before the first one
  casadi_int group = -1;
  // Host scratch for the initial step estimate and the error test (nv each)
  double *hs1, *hs2;
  // Growable tape (max_tape_steps == 0)
  std::vector<double> tape;
  // Doubles on the tape after the forward sweep of the last evaluation
  casadi_int tape_used = 0;
  // Model functions during an evaluation: checked-out memory (its index and the memory
  // object itself, looked up once), statistics, name, whether the option monitor names it,
  // and whether its numerical evaluation may be entered directly (see RuntimeIntegrator::call)
  struct Call {
    const Function* f;
    casadi_int mem;
    void* mem_obj;
    FStats* stats;
    const std::string* name;
    bool monitored;
    bool direct;
  } rhs, rhs_fwd, vjp, jac, jac_fwd, jac_vjp;
  // Events: work record of the shared event routine; the reason an event stopped the
  // integration
  casadi_ivp_event_data<double> ev{};
  double* ev_w = nullptr;
  std::string ev_msg;
  // Forward over adjoint through events: the steps after an event move with its time. The
  // record of the shared runtime text (casadi_ivp_shift.hpp) holds, per forward direction, the
  // shift of the start of the current run and, for each taped entry of the integrator's own
  // record, its tape position, kind and shifts. Its scratch and entries lie in the work vector
  // (sh_w) when the tape does, otherwise in sh_scratch and sh_ent, which grow
  casadi_ivp_shift_data<double> sh{};
  double* sh_w = nullptr;
  std::vector<double> sh_scratch, sh_ent;
  // Adjoints in bounded memory (option max_tape_memory): the forward state at chosen steps,
  // from which the reverse sweep recomputes the stretch of steps below the tape
  struct Checkpoint {
    casadi_int step;
    std::vector<char> bytes;
  };
  // Checkpoints kept, by step; buffers of dropped ones, for reuse
  std::vector<Checkpoint> cp;
  std::vector<std::vector<char>> cp_spare;
  // The sweep in progress: CP_OFF (no budget), CP_FORWARD, CP_REPLAY, CP_REVERSE
  int cp_mode = 0;
  // Forward sweep: accepted steps between checkpoints
  casadi_int cp_spacing = 0;
  // Accepted steps before the first step on the tape, and the time it starts at
  casadi_int tape_first = 0;
  double tape_first_t = 0;
  // Recomputation: stop at the step, tape from the step on, checkpoints to keep on the way;
  // set once stopped
  casadi_int replay_stop = 0, replay_tape_from = 0;
  std::vector<casadi_int> replay_keep;
  bool replay_done = false;
  // State of the reverse sweep while a stretch is recomputed
  std::vector<char> cp_saved;
  // Bytes of one checkpoint, checkpoint slots; the step of the last tape request (a step's
  // first request is where it is cut, kept or stopped at)
  casadi_int cp_size = 0, cp_nslots = 0, cp_last_step = -1;
  // Steps the tape holds; the tape, with a step's room more, allocated without being
  // written (its pages cost memory only once taped on), and the most of it taped on
  casadi_int cp_spacing0 = 1;
  struct FreeTape {
    void operator()(double* p) const { std::free(p);}
  };
  std::unique_ptr<double, FreeTape> cp_tape;
  size_t cp_tape_len = 0, cp_tape_top = 0;
  // Forward sweep: the step, tape position and time where each step on the tape begins
  struct TapeBound {
    casadi_int step, pos;
    double t;
  };
  std::vector<TapeBound> tape_bounds;
  // The evaluation's control inputs, work vectors
  const double* u_arg = nullptr;
  double* w0 = nullptr;
  casadi_int* iw0 = nullptr;
  // Statistics of the last evaluation: most checkpoints kept at once, steps recomputed,
  // peak of the tape, checkpoints and saved state in bytes
  casadi_int n_cp_peak = 0, n_recomputed = 0, tape_peak_bytes = 0;
};

/** \brief Base class of integrators driven through the shared runtime records */
class CASADI_EXPORT RuntimeIntegrator : public Integrator {
 public:
  RuntimeIntegrator(const std::string& name, const Function& dae,
    double t0, const std::vector<double>& tout);
  ~RuntimeIntegrator() override;

  ///@{
  /** \brief Options */
  static const Options options_;
  const Options& get_options() const override { return options_;}
  ///@}

  void init(const Dict& opts) override;

  void* alloc_mem() const override { return new RuntimeIntegratorMemory();}
  void free_mem(void *mem) const override {
    delete static_cast<RuntimeIntegratorMemory*>(mem);
  }

  void set_work(void* mem, const double**& arg, double**& res,
    casadi_int*& iw, double*& w) const override;

  /** \brief Forward integration over the output grid, run by run; with adjoint
      directions, a taped forward sweep followed by the reverse sweep */
  int eval(const double** arg, double** res, casadi_int* iw, double* w,
    void* mem) const override;

  Dict get_stats(void* mem) const override;

  ///@{
  /** \brief Dependency propagation: with events, every output depends on every input
      (transitions and event times couple them beyond what the DAE shows) */
  int sp_forward(const bvec_t** arg, bvec_t** res,
    casadi_int* iw, bvec_t* w, void* mem) const override;
  int sp_reverse(bvec_t** arg, bvec_t** res, casadi_int* iw, bvec_t* w, void* mem) const override;
  ///@}

  /// Forward derivatives (CasADi's), refused where their numbers would be wrong
  Function get_forward(casadi_int nfwd, const std::string& name,
    const std::vector<std::string>& inames, const std::vector<std::string>& onames,
    const Dict& opts) const override;

  ///@{
  /** \brief Adjoint derivatives, also through events (of forward directions too, where the
   * derivative integrator jumps them, see runtime_integrator_event_jump.cpp) */
  bool has_reverse(casadi_int nadj) const override { return true;}
  Function get_reverse(casadi_int nadj, const std::string& name,
    const std::vector<std::string>& inames, const std::vector<std::string>& onames,
    const Dict& opts) const override;
  ///@}

  /** \brief Print the step and evaluation counters (option print_stats) */
  void print_stats(IntegratorMemory* mem) const override;

  ///@{
  /** \brief Plug-in interface */
  // The kernel issues Jacobian requests (request 1): the host then prepares the
  // Jacobian blocks of the DAE and their forward directions
  virtual bool needs_jacobian() const { return false;}
  // The reverse sweep of the kernel carries a stage seed to the step below (adj_chain)
  virtual bool carries_stage_seed() const { return false;}
  // One call of the plug-in's kernel on m->d: 1 with a request pending, 0 when stopped
  virtual int kernel(RuntimeIntegratorMemory* m) const = 0;
  // The plug-in's kernel records of memory m, as byte ranges: part of a checkpoint
  virtual void kernel_records(RuntimeIntegratorMemory* m,
    std::vector<std::pair<void*, size_t>>& r) const {}
  // Bytes of one kernel record (the part of a checkpoint in generated code)
  virtual casadi_int kernel_record_bytes() const = 0;
  // A step may reuse a stage of the step before it or of an earlier attempt (the stages are
  // then part of a checkpoint)
  virtual bool reuses_stages() const { return true;}
  // Set-up lines of the plug-in's kernel records in generated code
  virtual void codegen_method(CodeGenerator& g) const;
  // Emits the runtime text of the kernel named (and the shared runtime) once per file
  static void codegen_runtime(CodeGenerator& g, const std::string& kernel);
  ///@}

  ///@{
  /** \brief Code generation: the body drives the kernel and serves its requests */
  bool has_codegen() const override { return true;}
  void codegen_declarations(CodeGenerator& g) const override;
  void codegen_body(CodeGenerator& g) const override;
  ///@}

  ///@{
  /** \brief Integrator's stepping interface: the driver is eval */
  int advance_noevent(IntegratorMemory* mem) const override;
  void resetB(IntegratorMemory* mem) const override;
  void impulseB(IntegratorMemory* mem,
    const double* adj_x, const double* adj_z, const double* adj_q) const override;
  void retreat(IntegratorMemory* mem, const double* u,
    double* adj_x, double* adj_p, double* adj_u) const override;
  ///@}

  void serialize_body(SerializingStream &s) const override;

  /// Patterns of the nine Jacobian blocks (ode, alg, quad) by x, by z, by t of one
  /// direction; empty unless needs_jacobian()
  const std::vector<Sparsity>& jac_sparsity() const { return sp_jac_;}

  /// The integrator carries forward directions and follows a nominal problem
  bool has_nominal() const { return nfwd_ > 0;}

  /// Forward over adjoint through events: the forward directions are those of the discrete
  /// trajectory, whose step grid after an event moves with the event time
  bool shifted_grid() const { return ne_ > 0 && nfwd_ > 0 && nadj_ > 0;}

  /// Default of the option max_tape_memory, in bytes
  static const casadi_int DEFAULT_TAPE_MEMORY = 64 << 20;

  /// Host status values, passed on by the kernels (beyond the runtime's own)
  enum HostStatus {
    HOST_MIN_STEP = 100,     // error test: retry size below min_step_size
    HOST_EVAL_SHRINK = 101,  // failed evaluations shrank the step below min_step_size
    HOST_UNSUPPORTED = 102,  // request this host does not serve
    HOST_EVENT = 103,        // an event could not be handled (reason in ev_msg)
    HOST_STALLED = 104,      // error test: retry size below the resolution of t
    HOST_REJECTED = 105      // error test: max_rejections rejections of one step in a row
  };

 protected:
  explicit RuntimeIntegrator(DeserializingStream& s);

  /// Why the kernel of record d stopped, for statuses whose cause only the plug-in
  /// knows (no failed evaluation recorded); "" to leave the host's text alone
  virtual std::string stop_detail(const RuntimeIntegratorMemory* m,
    const casadi_ivp_data<double>* d) const { return "";}
  /// The limit that a step shrunk after failed evaluations fell below
  std::string shrink_limit(const casadi_ivp_data<double>* d) const;
  /// Start of the error texts: "Integrator 'name' ('plugin'): "
  std::string who() const;

  /// Publish the tableau and the sizes in the problem record
  void set_ivp_prob();
  /// The same for the nominal problem (no forward directions)
  void set_nominal_prob();
  /// Register the work vector of the records: the host's and the plug-in's kernel records
  void alloc_ivp_work(casadi_int kernel_w = 0, casadi_int kernel_iw = 0);
  /// After deserialisation, with the same arguments: grow the work vector where this build's
  /// records need more than those of the build that wrote the stream
  void fit_ivp_work(casadi_int kernel_w = 0, casadi_int kernel_iw = 0);
  /// Doubles of the host's records, the tape in the work vector included; sets tape_len_
  casadi_int ivp_work_len();

  // Tableau, written by the plug-in before set_ivp_prob; tab_bd_form_ is the basis of the
  // dense output (bd_form of casadi_ivp_prob)
  std::vector<double> tab_a_, tab_c_, tab_b_, tab_bd_, tab_e_;
  casadi_int tab_nd_, tab_order_, tab_bd_form_;

  // Options
  double abstol_, reltol_, step0_, min_step_size_, max_step_size_, step_size_;
  casadi_int max_num_steps_, max_tape_steps_, max_rejections_;
  // Bytes of tape and checkpoints that an adjoint may hold (0: the full tape)
  casadi_int max_tape_memory_;
  // Bytes of tape and checkpoints of an adjoint of adaptive steps in generated code (0: it
  // needs max_tape_steps)
  casadi_int codegen_memory_;
  bool quad_err_con_;
  // Adaptive steps end on every output time: each output interval is a stretch of steps that
  // ends there, and outputs are step ends rather than interpolated
  bool step_to_outputs_;
  std::vector<casadi_int> control_group_size_;

  // Problem records
  casadi_ivp_prob<double> ivp_prob_, ivp_nom_prob_;
  casadi_ivp_event_prob<double> ev_prob_;

 private:
  // Integrated state lengths: x, z, q blocks
  casadi_int nv_, nv1_;
  // Tape capacity in doubles when fixed (0: grown on request)
  casadi_int tape_len_;
  // Work of the records (host and kernels) registered by alloc_ivp_work, stored with the
  // integrator; -1 after loading a stream before block version 6, which does not hold it
  casadi_int ivp_w_len_, ivp_iw_len_;
  // First output index of each control group, and the group's end (exclusive)
  std::vector<casadi_int> group_start_;
  // Leading entries of each column of u that are the controls of the integrator that the user
  // made (a derivative integrator's columns go on with seeds)
  casadi_int nu_ctrl_;
  // Jacobian blocks of one direction, see jac_sparsity()
  std::vector<Sparsity> sp_jac_;

  // runtime_integrator.cpp: values that the options of the plug-in, of this host and of
  // CasADi's Integrator cannot take although CasADi accepts their type
  void check_option_values(const Dict& opts) const;
  // Control groups
  void set_groups(const std::string& who);
  // Refuses controls u (nt columns of nu_) that differ inside a control group
  void check_group_controls(const double* u) const;
  // Fixed steps: each run's plan fits max_num_steps and its steps are distinct times
  void check_fixed_step_runs(const std::string& who) const;
  // Fixed steps: steps of the run of control group g, from *ta to *tb; all runs together
  double run_steps(casadi_int g, double* ta, double* tb) const;
  casadi_int fixed_step_count() const;

  // runtime_integrator_work.cpp: the blocks of the work vector that a record's vectors take,
  // in order (the same layout in the compiled host and in generated code); wire one record
  // into the work vector; grow the tape
  struct WorkBlock {
    const char* name;
    double* casadi_ivp_data<double>::* field;
    casadi_int n;
  };
  // At most 14 blocks, kept on the stack: wiring runs at every evaluation
  struct WorkBlocks {
    WorkBlock b[14];
    casadi_int n = 0;
    void add(const WorkBlock& e) { b[n++] = e; }
    const WorkBlock* begin() const { return b; }
    const WorkBlock* end() const { return b + n; }
  };
  WorkBlocks record_blocks(const casadi_ivp_prob<double>& p) const;
  // The record's vectors that a checkpoint holds: what a step's tape request leaves for the
  // steps after it (the state, and the stages where a kernel reuses one)
  WorkBlocks checkpoint_blocks(const casadi_ivp_prob<double>& p) const;
  WorkBlocks adjoint_blocks(const casadi_ivp_prob<double>& p) const;
  void wire(casadi_ivp_data<double>* r, const casadi_ivp_prob<double>* p, double*& w) const;
  void wire_adjoint(casadi_ivp_data<double>* r, double*& w) const;
  // Length of the Jacobian adjoint vectors jac_adj and jac_adj2 of a record
  casadi_int jac_adj_len(const casadi_ivp_prob<double>& p) const;
  void serve_tape(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;

  // runtime_integrator_drive.cpp: the forward sweep over the output intervals from m->k on
  // (resume: the records stand inside interval m->k at a pending request); outputs at
  // xf, zf, qf (absent for a recomputation)
  void forward_sweep(RuntimeIntegratorMemory* m, double* xf, double* zf, double* qf,
    bool resume) const;
  // Run the kernel until it stops, serving its requests
  void drive(RuntimeIntegratorMemory* m) const;
  void serve_request(RuntimeIntegratorMemory* m) const;

  // runtime_integrator_checkpoint.cpp: adjoints in bounded memory. Checkpoints are taken
  // and the tape cut at the tape requests of the forward gate, which come before every step
  bool checkpointing() const;
  void checkpoint_start(RuntimeIntegratorMemory* m) const;
  void serve_tape_budget(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  // Reverse sweep: the tape is used up and steps lie below it: recompute them
  void refill_tape(RuntimeIntegratorMemory* m) const;
  // Byte ranges of the forward state (checkpoint), or of all the state (around a refill)
  void state_ranges(RuntimeIntegratorMemory* m, bool all,
    std::vector<std::pair<void*, size_t>>& r) const;
  void save_state(RuntimeIntegratorMemory* m, bool all, std::vector<char>& b) const;
  void load_state(RuntimeIntegratorMemory* m, bool all, const std::vector<char>& b) const;
  void keep_checkpoint(RuntimeIntegratorMemory* m) const;
  // Tape doubles of one step, bytes of a checkpoint, checkpoint slots, steps of a tape
  casadi_int cp_step_bytes() const;
  casadi_int cp_bytes(RuntimeIntegratorMemory* m) const;
  casadi_int cp_slots(RuntimeIntegratorMemory* m) const;
  // Steps that a tape within a budget holds beside checkpoints of cp_bytes, and the
  // doubles of such a tape: a step's room more, and room for the snapshots of the runs
  // that start among its steps, of cp_snapshot_bytes each
  casadi_int cp_tape_steps(casadi_int budget, casadi_int cp_bytes) const;
  casadi_int cp_tape_len(casadi_int steps) const;
  casadi_int cp_snapshot_runs() const;
  casadi_int cp_snapshot_bytes() const;
  // Checkpoints a budget keeps room for (or half of it) before the tape takes the rest
  static const casadi_int CP_SLOTS = 64;
  void cp_track_peak(RuntimeIntegratorMemory* m) const;
  // Pieces before the first checkpoint in reversing n pieces with c free checkpoint slots
  static casadi_int binomial_split(casadi_int n, casadi_int c);

  // runtime_integrator_codegen_checkpoint.cpp: adjoints of adaptive steps in generated code
  // within codegen_memory: a tape of cg_tape_steps() steps and cg_slots() checkpoint
  // slots of cg_slot_len(false) doubles, and the reverse sweep's slot of cg_slot_len(true),
  // at the end of the integrator's work vector
  bool cg_checkpointing() const;
  casadi_int cg_tape_steps() const;
  casadi_int cg_slot_len(bool all) const;
  casadi_int cg_slots() const;
  casadi_int cg_tape_len() const;
  casadi_int cg_work_len() const;
  // Sets up the checkpoint record cp and its parts of the forward state
  void codegen_checkpoint_setup(CodeGenerator& g) const;
  // Refuse an input vector holding NaN or Inf, naming it
  void check_finite(const std::string& name, const double* v, casadi_int n) const;

  // runtime_integrator_model.cpp: model evaluations.
  // Model functions checked out for one evaluation, released when it ends
  using ModelCheckouts = std::vector<std::unique_ptr<scoped_checkout<Function>>>;
  void checkout_model(RuntimeIntegratorMemory* m, ModelCheckouts& held) const;
  RuntimeIntegratorMemory::Call checkout(RuntimeIntegratorMemory* m, const std::string& fname,
    ModelCheckouts& held) const;
  // The evaluation of f with memory mem_obj may skip FunctionInternal::eval_gen
  static bool direct_eval(const Function& f, void* mem_obj);
  // Right-hand side [ode; alg; quad] of record r at (t, x), inputs u:
  // 0 on success, 1 when the evaluation failed, 2 for a NaN or Inf in the result
  int eval_rhs(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r,
    double t, const double* x, const double* u, double* y) const;
  void serve_rhs(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  // Functions prepared by init from the DAE
  void create_model_functions();
  template<typename M> Function vjp_function() const;
  // Products of request 2 into the record's product blocks: 0 on success, 1 when the
  // evaluation failed, 2 for a NaN or Inf in the result
  int eval_vjp(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  void serve_vjp(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  // One evaluation of a checked-out function with the memory's work arrays (counted, and
  // timed with the option record_time). A monitored function goes through CasADi's own
  // oracle call, which prints it
  int call(RuntimeIntegratorMemory* m, const RuntimeIntegratorMemory::Call& c) const;
  // A non-finite result of record r's last request: an error with regularity_check, a
  // warning with show_eval_warnings
  void report_non_finite(const casadi_ivp_data<double>* r, const std::string& fname) const;
  // Names in the option monitor must be functions that this integrator evaluates
  void check_monitor() const;
  // Jacobian blocks of record r at (t, x), inputs u, into jac and (forward directions) jac2:
  // 0 on success, FAIL_JAC when the evaluation failed, FAIL_JAC_NAN for a NaN or Inf
  int eval_jac(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r,
    double t, const double* x, const double* u) const;
  void serve_jac(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  // Products of the seeds jac_adj, jac_adj2 with the derivatives of the Jacobian blocks
  // (request 3), with their forward directions; only for kernels that ask for Jacobians
  template<typename M> Function jac_vjp_function() const;
  int eval_jac_vjp(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  void serve_jac_vjp(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  // Calls the product c, whose inputs are set, into record r's blocks vjp_x, vjp_z, vjp_p
  // and vjp_u: 0 on success, 1 when the evaluation failed, 2 for a NaN or Inf in the result
  int call_vjp(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r,
    const RuntimeIntegratorMemory::Call& c) const;
  // The Jacobian function of the DAE and the patterns of its blocks, from the model's
  // expansion sx when not null
  void create_jacobian(const Function& sx);
  // The model expanded to SX when it is MX and the Jacobian of its expansion is quick to
  // build (colours of the Jacobian times its instructions at most this bound), or null
  Function expanded_for_jacobian() const;
  static constexpr casadi_int max_expanded_jacobian_work = 10000000;
  void set_jac_sparsity();

  // runtime_integrator_step.cpp: the step-size controller (request 8)
  void serve_step(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  double initial_step(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;

  // runtime_integrator_events.cpp: zero-crossing events (requests 9 and 10) and the
  // dependency propagation with events
  void create_event_functions();
  void check_transition() const;
  bool transition_is_direction_jump() const;
  Function consistent_transition() const;
  Function event_adjoint_function() const;
  // Zero functions of a DAE with the algebraic states corrected onto the algebraic equations
  template<typename M> Function zero_function() const;
  // runtime_integrator_event_jump.cpp: the DAE and options of a derivative integrator, which
  // with forward directions and events carry the first-order jump map of the directions
  Function derivative_dae() const;
  Dict derivative_options(bool fwd) const;
  template<typename M> Function direction_jump_dae() const;
  Function direction_jump_function() const;
  // The jump of the quadratures of the derivative integrator (its directions), for the event
  // routine's request CASADI_IVP_EV_QUAD_JUMP
  Function quadrature_jump_function() const;
  std::vector<Function> jump_maps() const;
  static std::string quad_jump_name() { return "quad_jump";}
  // Publish the sizes of the event routine's problem record (from set_ivp_prob)
  void set_event_prob();
  // Scratch of the event routine in the work vector
  casadi_int event_work_len() const;
  // A shifted grid with a tape of fixed length: entries of its record of the step grid,
  // rescaled seeds, and the record's length in the work vector (0 without)
  casadi_int shift_cap() const;
  casadi_int shift_seed_len() const;
  casadi_int shift_work_len() const;
  // A fresh event record for an evaluation, its scratch at w
  void events_start(RuntimeIntegratorMemory* m, double* w) const;
  // Requests 9 and 10 through the event routine, and the model function of its request req
  void serve_event(RuntimeIntegratorMemory* m, casadi_ivp_data<double>* r) const;
  std::string event_function(int req) const;
  std::string event_message(const casadi_ivp_event_data<double>* v) const;
  // Forward over adjoint through events (shifted_grid), with the shared runtime text
  // casadi_ivp_shift.hpp: a fresh record for an evaluation; room for one more entry; the
  // shifts and time directions (m->sh.s, m->sh.dt) of an evaluation of the own record at (t, x)
  void shift_start(RuntimeIntegratorMemory* m) const;
  void shift_room(RuntimeIntegratorMemory* m) const;
  void shift_current(RuntimeIntegratorMemory* m, double t, const double* x) const;

  // runtime_integrator_reverse.cpp: refuses a derivative (mode "forward" or "adjoint") of an
  // integrator with forward directions over adjoint ones
  void check_third_order(const char* mode) const;
  // The function of nfwd forward directions that get_forward returns, built on one
  // integrator of the augmented DAE
  Function forward_function(casadi_int nfwd, const std::string& name,
    const std::vector<std::string>& inames, const std::vector<std::string>& onames,
    const Dict& opts) const;
  // The function of nadj adjoint directions that get_reverse
  // returns, built on one adjoint integrator
  Function reverse_function(casadi_int nadj, const std::string& name,
    const std::vector<std::string>& inames, const std::vector<std::string>& onames,
    const Dict& opts) const;
  // The reverse sweep over the output times, last first,
  // after a taped forward sweep; seeds and results in CasADi's layout
  void sweep_back(RuntimeIntegratorMemory* m, const double* adj_xf, const double* adj_zf,
    const double* adj_qf, double* adj_x0, double* adj_p, double* adj_u) const;

  // runtime_integrator_codegen.cpp: pieces of the generated body
  void codegen_check() const;
  void codegen_ivp_prob(CodeGenerator& g, const std::string& P,
    const casadi_ivp_prob<double>& p) const;
  void codegen_wire(CodeGenerator& g, const std::string& D, const std::string& P,
    const casadi_ivp_prob<double>& p) const;
  void codegen_rhs(CodeGenerator& g, const std::string& t, const std::string& x,
    const std::string& y) const;
  void codegen_jac(CodeGenerator& g) const;
  void codegen_vjp(CodeGenerator& g) const;
  void codegen_jac_vjp(CodeGenerator& g) const;
  void codegen_vjp_finite(CodeGenerator& g) const;
  void codegen_fail(CodeGenerator& g, const std::string& kind, bool with_h) const;
  // Requests of the event routine that generated code serves, with their model functions
  std::vector<std::pair<int, std::string>> codegen_event_functions() const;
  void codegen_event_prob(CodeGenerator& g) const;
  void codegen_event(CodeGenerator& g) const;
  void codegen_drive(CodeGenerator& g) const;
  void codegen_reverse_start(CodeGenerator& g) const;
  void codegen_reverse_runs(CodeGenerator& g, const std::string& tout_c) const;
  void codegen_reverse_next(CodeGenerator& g, const std::string& gs_c) const;

  // runtime_integrator_report.cpp: error text for a kernel that stopped with a non-zero status
  std::string stop_message(const RuntimeIntegratorMemory* m) const;

  // Applies f to each record that steps: the integrator's own, then its nominal one if any
  template<typename F>
  void for_records(RuntimeIntegratorMemory* m, F f) const {
    f(&m->d);
    if (has_nominal()) f(&m->dn);
  }
};

} // namespace casadi
/// \endcond

#endif // CASADI_RUNTIME_INTEGRATOR_HPP
