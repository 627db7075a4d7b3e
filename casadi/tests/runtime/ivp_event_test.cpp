// The event routine shared by the compiled host and generated code, served by a small host of
// its own: a ball falling over one step whose dense output is its exact trajectory (quadratic
// in time), the zero function its height. References: the closed-form impact time and state.
#include "casadi_ivp_event.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using casadi::casadi_int;

const double kG = 9.81;

// One accepted step of a ball, from (h0, v0) at t = 0 over [0, h]; state [height, velocity]
struct Ball {
  casadi::casadi_ivp_prob<double> p{};
  casadi::casadi_ivp_data<double> d{};
  casadi::casadi_ivp_event_prob<double> q{};
  casadi::casadi_ivp_event_data<double> v{};
  // Dense output weights theta and theta^2 of the two rows of k
  std::vector<double> bd{1, 0, 0, 1}, x, x0, k, w, tape, scratch, par{0.8};
  double h0, v0;
  // Zero function returned by the host: NaN to test the failure
  bool nan_zero = false;
  casadi_int evaluations = 0;

  Ball(double h0, double v0, double h) : h0(h0), v0(v0) {
    p.ns = 2;
    p.nd = 2;
    p.bd = bd.data();
    p.nv = p.len_x = p.ndiff = p.nadj_x = 2;
    x0 = {h0, v0};
    k = {v0 * h, -kG * h, -kG * h * h / 2, 0};
    x = {h0 + v0 * h - kG * h * h / 2, v0 - kG * h};
    w.assign(2, 0);
    tape.assign(100, 0);
    d.prob = &p;
    d.x = x.data();
    d.x0 = x0.data();
    d.k = k.data();
    d.w = w.data();
    d.tape = tape.data();
    d.tape_cap = static_cast<casadi_int>(tape.size());
    d.tstep = 0;
    d.h = h;
    d.t = h;
    d.req = casadi::CASADI_IVP_REQ_ZERO;
    q.ne = 1;
    q.nx = 2;
    q.np = 1;
    q.nv = 2;
    q.max_events = 10;
    q.transition = 1;
    scratch.assign(casadi::casadi_ivp_event_work(&q), 0);
  }

  // Serves the routine: zero function x[0], its slope xd[0], transition (h, -e v)
  void serve() {
    casadi::casadi_ivp_event_init(&v, &q, par.data(), scratch.data());
    casadi::casadi_ivp_event_begin(&v, &d);
    while (casadi::casadi_ivp_event(&v)) {
      evaluations++;
      const double* const* a = v.arg;
      switch (v.req) {
        case casadi::CASADI_IVP_EV_ZERO:
          v.res[0][0] = nan_zero ? std::numeric_limits<double>::quiet_NaN() : a[1][0];
          break;
        case casadi::CASADI_IVP_EV_ZERO_SLOPE:
          v.res[0][0] = a[7][0];
          break;
        case casadi::CASADI_IVP_EV_TRANSITION:
          v.res[0][0] = a[2][0];
          v.res[0][1] = -a[4][0] * a[2][1];
          break;
        default:
          v.req_fail = 1;
      }
    }
  }

  double impact() const { return (v0 + std::sqrt(v0 * v0 + 2 * kG * h0)) / kG;}
};

TEST(IvpEvent, CrossingInsideTheStepAtTheClosedFormTimeAndState) {
  Ball b(1.0, 0.5, 0.8);
  b.d.taping = 1;
  b.serve();
  double te = b.impact(), vi = b.v0 - kG * te;
  EXPECT_EQ(b.v.fail, casadi::CASADI_IVP_EV_OK);
  EXPECT_NEAR(b.v.te, te, 2e-15 * te);
  EXPECT_EQ(b.d.t, b.v.te);
  // After the transition: at the floor, going up with e times the impact speed
  EXPECT_NEAR(b.x[0], 0, 1e-14);
  EXPECT_NEAR(b.x[1], -0.8 * vi, 1e-13);
  // A new run from the event time, the step size estimated afresh, an event for the follower
  EXPECT_EQ(b.d.reinit, 1);
  EXPECT_EQ(b.d.h_next, 0);
  EXPECT_EQ(b.v.num_events, 1);
  EXPECT_EQ(b.v.pending, 1);
  // Marker: the state before the transition, the crossing function in the step slot
  EXPECT_EQ(b.d.tape_pos, b.p.nv + b.p.nu + 5);
  EXPECT_EQ(b.tape[b.p.nv + b.p.nu + 4], casadi::CASADI_IVP_KIND_MARKER);
  EXPECT_EQ(b.tape[b.p.nv + b.p.nu], 0);
  EXPECT_NEAR(b.tape[1], vi, 1e-13);
  // Regula falsi on a parabola: a handful of evaluations, not a bisection's fifty
  EXPECT_LT(b.evaluations, 20);
}

TEST(IvpEvent, NoCrossingLeavesTheRecordAlone) {
  Ball b(1.0, 0.5, 0.3);
  std::vector<double> before = b.x;
  b.serve();
  EXPECT_EQ(b.v.fail, casadi::CASADI_IVP_EV_OK);
  EXPECT_EQ(b.x, before);
  EXPECT_EQ(b.d.t, 0.3);
  EXPECT_EQ(b.v.num_events, 0);
  EXPECT_EQ(b.d.reinit, 0);
}

TEST(IvpEvent, AtZeroAndFallingAtT0CrossesAtOnce) {
  Ball b(0.0, -1.0, 0.1);
  b.serve();
  EXPECT_EQ(b.v.fail, casadi::CASADI_IVP_EV_OK);
  EXPECT_EQ(b.v.te, 0.0);
  EXPECT_EQ(b.x[1], 0.8);
}

TEST(IvpEvent, FailuresStopTheRecordWithTheirReason) {
  // The event limit
  Ball limit(1.0, 0.5, 0.8);
  limit.q.max_events = 0;
  limit.serve();
  EXPECT_EQ(limit.v.fail, casadi::CASADI_IVP_EV_LIMIT);
  EXPECT_EQ(limit.v.fail_ind, 0);
  EXPECT_NEAR(limit.v.fail_t, limit.impact(), 1e-15);
  EXPECT_EQ(limit.d.status, casadi::CASADI_IVP_HOST_EVENT);
  // A zero function that is not finite, at the step start
  Ball nan(1.0, 0.5, 0.8);
  nan.nan_zero = true;
  nan.serve();
  EXPECT_EQ(nan.v.fail, casadi::CASADI_IVP_EV_ZERO_NAN);
  EXPECT_EQ(nan.v.fail_t, 0.0);
  EXPECT_TRUE(std::isnan(nan.v.fail_e[0]));
  EXPECT_EQ(nan.d.status, casadi::CASADI_IVP_HOST_EVENT);
  // A transition that fails leaves the state before it
  Ball tr(1.0, 0.5, 0.8);
  tr.q.transition = 1;
  tr.d.req = casadi::CASADI_IVP_REQ_ZERO;
  std::vector<double> before = tr.x;
  casadi::casadi_ivp_event_init(&tr.v, &tr.q, tr.par.data(), tr.scratch.data());
  casadi::casadi_ivp_event_begin(&tr.v, &tr.d);
  while (casadi::casadi_ivp_event(&tr.v)) {
    if (tr.v.req == casadi::CASADI_IVP_EV_ZERO) {
      tr.v.res[0][0] = tr.v.arg[1][0];
    } else {
      tr.v.req_fail = 1;
    }
  }
  EXPECT_EQ(tr.v.fail, casadi::CASADI_IVP_EV_TRANSITION_FAILED);
  EXPECT_EQ(tr.x, before);
  EXPECT_EQ(tr.d.status, casadi::CASADI_IVP_HOST_EVENT);
}

// The model of a Ball for the requests of a follower with the direction (dh, dv) and the
// direction de of the restitution in par[1]; false for a request it does not know
bool answer_ball(casadi::casadi_ivp_event_data<double>* v) {
  const double* const* a = v->arg;
  switch (v->req) {
    case casadi::CASADI_IVP_EV_ZERO: v->res[0][0] = a[1][0]; return true;
    case casadi::CASADI_IVP_EV_ZERO_SLOPE:
    case casadi::CASADI_IVP_EV_ZERO_FWD: v->res[0][0] = a[7][0]; return true;
    case casadi::CASADI_IVP_EV_TRANSITION:
      v->res[0][0] = a[2][0];
      v->res[0][1] = -a[4][0] * a[2][1];
      return true;
    case casadi::CASADI_IVP_EV_TRANSITION_FWD:
      v->res[0][0] = a[10][0];
      v->res[0][1] = -a[4][0] * a[10][1] - a[12][0] * a[2][1];
      return true;
    case casadi::CASADI_IVP_EV_RHS:
      v->res[0][0] = a[1][1];
      v->res[0][1] = -kG;
      return true;
    default: return false;
  }
}

// Directions of a follower through the bounce of a Ball, with the direction (1, 0) of the
// initial height; shifted: the host moves the follower's state at the event by dh_shift
std::vector<double> follower_jump(int shifted, double dh_shift, int* shift_requests) {
  Ball b(1.0, 0.5, 0.8);
  b.q.nfwd = 1;
  b.q.nv = 4;
  b.par = {0.8, 0.0};
  b.scratch.assign(casadi::casadi_ivp_event_work(&b.q), 0);
  casadi::casadi_ivp_event_init(&b.v, &b.q, b.par.data(), b.scratch.data());
  b.v.shifted = shifted;
  *shift_requests = 0;
  // The nominal record finds the event
  casadi::casadi_ivp_event_begin(&b.v, &b.d);
  while (casadi::casadi_ivp_event(&b.v)) EXPECT_TRUE(answer_ball(&b.v));
  // The follower: the same step with its direction rows
  casadi::casadi_ivp_prob<double> p = b.p;
  p.nv = p.len_x = 4;
  double h = b.d.h;
  std::vector<double> x0 = {b.h0, b.v0, 1, 0}, x = {b.x0[0], b.x0[1], 1, 0},
    k = {b.v0 * h, -kG * h, 0, 0, -kG * h * h / 2, 0, 0, 0}, w(2, 0.);
  x[0] = b.h0 + b.v0 * h - kG * h * h / 2;
  x[1] = b.v0 - kG * h;
  casadi::casadi_ivp_data<double> f{};
  f.prob = &p;
  f.x = x.data();
  f.x0 = x0.data();
  f.k = k.data();
  f.w = w.data();
  f.tstep = 0;
  f.h = h;
  f.t = h;
  f.nom = &b.d;
  f.req = casadi::CASADI_IVP_REQ_ZERO;
  casadi::casadi_ivp_event_begin(&b.v, &f);
  while (casadi::casadi_ivp_event(&b.v)) {
    if (b.v.req == casadi::CASADI_IVP_EV_SHIFT_STATE) {
      // The state and its rate at the event time, before the directions are used
      EXPECT_NEAR(b.v.xs[0], 0, 1e-14);
      EXPECT_NEAR(b.v.xd[0], b.v0 - kG * b.v.te, 1e-13);
      EXPECT_EQ(b.v.xd[1], -kG);
      b.v.xs[2] += dh_shift;
      ++*shift_requests;
      continue;
    }
    EXPECT_TRUE(answer_ball(&b.v));
  }
  EXPECT_EQ(b.v.fail, casadi::CASADI_IVP_EV_OK);
  EXPECT_EQ(f.t, b.v.te);
  return {x[2], x[3], b.v0 - kG * b.v.te};
}

TEST(IvpEvent, ShiftedFollowerAsksForItsStateAndStartsItsRunAtTheMovedEvent) {
  // dte = -dh(te) / v(te); before the event (0, -g dte), after the transition (0, e g dte);
  // the run after the event starts at te (less f+ dte) or, shifted, at te + dte
  const double e = 0.8;
  int requests;
  std::vector<double> plain = follower_jump(0, 0.0, &requests);
  EXPECT_EQ(requests, 0);
  double vi = plain[2], tau = -1 / vi;
  EXPECT_NEAR(plain[0], e * vi * tau, 1e-12);
  EXPECT_NEAR(plain[1], e * kG * tau + kG * tau, 1e-12);
  std::vector<double> shifted = follower_jump(1, 0.25, &requests);
  EXPECT_EQ(requests, 1);
  tau = -1.25 / vi;
  EXPECT_NEAR(shifted[0], 0, 1e-12);
  EXPECT_NEAR(shifted[1], e * kG * tau, 1e-12);
}

TEST(IvpEvent, ShiftedAdjointAsksTheHostBeforeTheStepBelowIsSeeded) {
  // shifted, req_fail of the host's request: outcome
  const struct { int shifted, fail, outcome; } cases[] = {
    {0, 0, casadi::CASADI_IVP_EV_OK}, {1, 0, casadi::CASADI_IVP_EV_OK},
    {1, 1, casadi::CASADI_IVP_EV_ADJ_SHIFT_FAILED}, {1, 2, casadi::CASADI_IVP_EV_ADJ_SHIFT_NAN}};
  for (auto c : cases) {
    Ball b(1.0, 0.5, 0.8);
    b.d.taping = 1;
    b.d.kind = casadi::CASADI_IVP_KIND_STEP;
    casadi::casadi_ivp_tape_push(&b.d, b.x0.data(), b.d.h, 0.0, b.d.h);
    b.serve();
    ASSERT_EQ(b.v.fail, casadi::CASADI_IVP_EV_OK);
    // Reverse sweep: the marker restored, the adjoint of the event map asked for
    ASSERT_EQ(casadi::casadi_ivp_tape_pop(&b.d), 0);
    ASSERT_EQ(b.d.kind, casadi::CASADI_IVP_KIND_MARKER);
    b.p.nadj = 2;
    b.q.nadj = 1;
    b.scratch.assign(casadi::casadi_ivp_event_work(&b.q), 0);
    std::vector<double> adj_x = {0.3, -0.7}, adj_out(2), adj_k(4), adj_x0(2);
    b.d.adj_x = adj_x.data();
    b.d.adj_out = adj_out.data();
    b.d.adj_k = adj_k.data();
    b.d.adj_x0 = adj_x0.data();
    b.d.req = casadi::CASADI_IVP_REQ_TRANSITION;
    casadi::casadi_ivp_event_init(&b.v, &b.q, b.par.data(), b.scratch.data());
    b.v.shifted = c.shifted;
    int requests = 0;
    casadi::casadi_ivp_event_begin(&b.v, &b.d);
    while (casadi::casadi_ivp_event(&b.v)) {
      if (b.v.req == casadi::CASADI_IVP_EV_ADJ) {
        // Seed: the adjoint itself
        b.v.res[0][0] = b.v.arg[5][0];
        b.v.res[0][1] = b.v.arg[5][1];
        b.v.res[1][0] = 0;
      } else {
        ASSERT_EQ(b.v.req, casadi::CASADI_IVP_EV_SHIFT_ADJ);
        // The nominal seed is in place; the host's addition reaches the step below
        EXPECT_EQ(adj_out[0], 0.3);
        adj_out[0] += 1;
        b.v.req_fail = c.fail;
        ++requests;
      }
    }
    EXPECT_EQ(requests, c.shifted);
    EXPECT_EQ(b.v.fail, c.outcome);
    if (c.outcome != casadi::CASADI_IVP_EV_OK) {
      EXPECT_EQ(b.d.status, casadi::CASADI_IVP_HOST_EVENT);
      continue;
    }
    EXPECT_EQ(b.d.popped, 1);
    EXPECT_EQ(b.d.kind, casadi::CASADI_IVP_KIND_STEP);
    EXPECT_EQ(adj_x0[0], 0.3 + c.shifted);
    EXPECT_EQ(adj_x0[1], -0.7);
    EXPECT_EQ(adj_x[0], 0);
  }
}

}  // namespace
