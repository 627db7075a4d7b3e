// The host's step-size controller (casadi_ivp_step.hpp), decision by decision against its
// rules: the proposal and its stretch to tstop, the error norm, the factors after an accepted
// and after a rejected step, and the stops that bound every run of rejections.
#include "casadi_ivp_step.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using casadi::casadi_int;

const double kInf = std::numeric_limits<double>::infinity();

// One differential state under error control with a one-stage "method" whose error estimate
// is row 0 of k itself, so that a test sets the error directly: err = |k0| / (abstol + reltol
// * max(|x0|, |x|)). Order 4, as the rk45 pair's embedded method.
struct Controller {
  casadi::casadi_ivp_prob<double> p{};
  casadi::casadi_ivp_data<double> d{};
  double e[1] = {1.0};
  double x[1] = {0}, x0[1] = {0}, k[1] = {0};

  Controller() {
    p.ndiff = 1;
    p.nv = 1;
    p.len_x = 1;
    p.ns = 1;
    p.e = e;
    p.order = 4;
    p.abstol = 1.0;
    p.reltol = 0.0;
    p.min_step_size = 0;
    p.max_step_size = kInf;
    p.max_rejections = 10;
    d.prob = &p;
    d.x = x;
    d.x0 = x0;
    d.k = k;
    d.tstop = kInf;
    casadi::casadi_ivp_step_reset(&d, 0.0);
  }

  // Serves one variant of request 8
  void serve(int arg, double h_est = 0) {
    d.req_arg = arg;
    ASSERT_EQ(casadi::casadi_ivp_step_serve(&d, h_est), 0);
  }
  // The error test of a step of size h from t with the scaled error err
  void test_step(double h, double err) {
    d.h = h;
    k[0] = err;
    serve(casadi::CASADI_IVP_STEP_TEST);
  }
  void propose(double h) {
    d.h_next = h;
    serve(casadi::CASADI_IVP_STEP_PROPOSE);
  }
};

TEST(IvpStep, ProposalEndingJustShortOfTstopIsStretchedToIt) {
  Controller c;
  c.d.t = 0;
  c.d.tstop = 1;
  // Within 1 % short: the step ends exactly at tstop, and says so
  c.propose(0.995);
  EXPECT_EQ(c.d.h, 1.0);
  EXPECT_EQ(c.d.hit_tstop, 1);
  // Further short: taken as proposed
  c.propose(0.98);
  EXPECT_EQ(c.d.h, 0.98);
  EXPECT_EQ(c.d.hit_tstop, 0);
  // Not beyond max_step_size
  c.p.max_step_size = 0.996;
  c.propose(0.995);
  EXPECT_EQ(c.d.h, 0.995);
  EXPECT_EQ(c.d.hit_tstop, 0);
}

TEST(IvpStep, ProposalIsTheStepTheTimeTakes) {
  Controller c;
  // Near 1e16 consecutive times are 2 apart: 3 rounds to 4, a sub-resolution step to 2
  c.d.t = 1e16;
  c.propose(3.0);
  EXPECT_EQ(c.d.h, 4.0);
  c.propose(0.1);
  EXPECT_EQ(c.d.h, 2.0);
  // Within the bounds
  c.d.t = 0;
  c.p.min_step_size = 1e-3;
  c.p.max_step_size = 0.5;
  c.propose(1e-9);
  EXPECT_EQ(c.d.h, 1e-3);
  c.propose(7.0);
  EXPECT_EQ(c.d.h, 0.5);
}

TEST(IvpStep, ErrorIsWeightedByTheLargerOfStartAndEndState) {
  Controller c;
  c.p.abstol = 1e-8;
  c.p.reltol = 1e-6;
  c.k[0] = 1e-3;
  double expected = 1e-3 / (1e-8 + 1e-6 * 1e4);
  // Either end of the step may be the larger one
  for (auto ends : {std::vector<double>{1e-3, 1e4}, std::vector<double>{-1e4, 2.0}}) {
    c.x0[0] = ends[0];
    c.x[0] = ends[1];
    EXPECT_DOUBLE_EQ(casadi::casadi_ivp_step_error(&c.d), expected);
  }
}

TEST(IvpStep, RejectionShrinksByTheErrorAndRestoresTheStartState) {
  Controller c;
  c.d.t = 0;
  c.x0[0] = 3;
  c.x[0] = 5;
  c.test_step(1.0, 2.0);
  EXPECT_EQ(c.d.accepted, 0);
  EXPECT_EQ(c.d.status, 0);
  // Safety factor times err^(-1/(order+1)), not the strongest shrink
  EXPECT_NEAR(c.d.h, 0.9 * std::pow(2.0, -0.2), 1e-15);
  EXPECT_NEAR(c.d.h, 0.7835, 1e-4);
  EXPECT_EQ(c.x[0], 3);
  // A huge (or non-finite) error shrinks by the strongest factor
  c.test_step(1.0, 1e10);
  EXPECT_EQ(c.d.h, 0.2);
  c.test_step(1.0, std::nan(""));
  EXPECT_EQ(c.d.h, 0.2);
}

TEST(IvpStep, NoGrowthRightAfterARejection) {
  // A tiny error after an accepted step grows the next one by the largest factor...
  Controller a;
  a.test_step(1.0, 1e-12);
  EXPECT_EQ(a.d.accepted, 1);
  EXPECT_EQ(a.d.h_next, 10.0);
  // ... but not when the step before it was rejected; the growth after that is allowed again
  Controller c;
  c.test_step(1.0, 2.0);
  c.test_step(c.d.h, 1e-12);
  EXPECT_EQ(c.d.accepted, 1);
  EXPECT_LE(c.d.h_next, c.d.h);
  c.test_step(c.d.h, 1e-12);
  EXPECT_GT(c.d.h_next, 5 * c.d.h);
}

TEST(IvpStep, RejectedStepsAtTheResolutionOfTStop) {
  // Far from t = 0 a step of one unit of the last place rejected with an error of up to
  // about 19 used to come back as the same step forever: the shrunk size rounds up again.
  // The stop agrees with the proposal: it comes as soon as the step the time would take is
  // no smaller than the one rejected.
  for (double t : {1e3, 1e6, 1.7e9, 1e14}) {
    for (double err : {1.01, 2.0, 18.0, 19.5, 1e3}) {
      Controller c;
      c.d.t = t;
      double ulp = std::nextafter(t, kInf) - t;
      c.propose(ulp);
      ASSERT_EQ(c.d.h, ulp);
      c.test_step(c.d.h, err);
      EXPECT_EQ(c.d.status, casadi::CASADI_IVP_HOST_STALLED) << "t = " << t << ", err = " << err;
      EXPECT_EQ(c.d.fail_t, t);
    }
  }
  // Any run of rejections ends, and every retry is a smaller step than the one before
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> ut(-20, 20), ue(0, 4);
  for (int trial = 0; trial < 2000; ++trial) {
    Controller c;
    c.p.max_rejections = 1000000;
    c.d.t = std::pow(10.0, ut(rng)) * (trial % 2 ? 1 : -1);
    c.propose(std::pow(10.0, ut(rng) / 4) * std::fabs(c.d.t) * 1e-12);
    int n = 0;
    while (c.d.status == 0) {
      double h = c.d.h;
      c.test_step(h, 1 + std::pow(10.0, ue(rng)));
      if (c.d.status) break;
      c.serve(casadi::CASADI_IVP_STEP_PROPOSE);
      ASSERT_LT(c.d.h, h);
      ASSERT_LT(++n, 1000);
    }
    EXPECT_EQ(c.d.status, casadi::CASADI_IVP_HOST_STALLED);
  }
}

TEST(IvpStep, RejectionsInARowAreBoundedByMaxRejections) {
  Controller c;
  c.d.t = 0;
  c.p.max_rejections = 3;
  // An accepted step in between starts the count again
  c.test_step(1.0, 1.5);
  c.test_step(c.d.h, 0.5);
  ASSERT_EQ(c.d.accepted, 1);
  for (int i = 1; i <= 3; ++i) {
    c.test_step(c.d.h, 1.5);
    EXPECT_EQ(c.d.status, i < 3 ? 0 : casadi::CASADI_IVP_HOST_REJECTED) << i;
  }
  EXPECT_EQ(c.d.err_fail, 1.5);
  // Without min_step_size, at t = 0, the step would shrink for hundreds of rejections
  Controller z;
  z.d.t = 0;
  z.p.max_rejections = 50;
  int n = 0;
  for (double h = 1.0; z.d.status == 0; h = z.d.h) {
    z.test_step(h, 1e300);
    ++n;
  }
  EXPECT_EQ(z.d.status, casadi::CASADI_IVP_HOST_REJECTED);
  EXPECT_EQ(n, 50);
}

TEST(IvpStep, FailedEvaluationShrinksUntilNoSmallerStep) {
  Controller c;
  c.d.t = 0;
  c.d.h = 1.0;
  c.serve(casadi::CASADI_IVP_STEP_SHRINK);
  EXPECT_EQ(c.d.h, 0.25);
  EXPECT_EQ(c.d.status, 0);
  c.p.min_step_size = 0.1;
  c.serve(casadi::CASADI_IVP_STEP_SHRINK);
  EXPECT_EQ(c.d.status, casadi::CASADI_IVP_HOST_EVAL_SHRINK);
  // Near 1e16: from 4 the shrunk step is still taken as 2, from 2 nothing smaller is left
  Controller f;
  f.d.t = 1e16;
  f.d.h = 4;
  f.serve(casadi::CASADI_IVP_STEP_SHRINK);
  EXPECT_EQ(f.d.status, 0);
  f.serve(casadi::CASADI_IVP_STEP_PROPOSE);
  EXPECT_EQ(f.d.h, 2);
  f.serve(casadi::CASADI_IVP_STEP_SHRINK);
  EXPECT_EQ(f.d.status, casadi::CASADI_IVP_HOST_EVAL_SHRINK);
  // At t = 0 without min_step_size the step shrinks until it underflows and then stops, as
  // does a run of rejections: a step of zero would mean no proposal, and a new initial step
  for (int arg : {casadi::CASADI_IVP_STEP_SHRINK, casadi::CASADI_IVP_STEP_TEST}) {
    Controller z;
    z.p.max_rejections = 1000000;
    z.d.t = 0;
    z.d.h = 1.0;
    int n = 0;
    while (z.d.status == 0) {
      ASSERT_GT(z.d.h, 0) << arg;
      z.k[0] = 1e300;
      z.serve(arg);
      ASSERT_LT(++n, 2000) << arg;
    }
    EXPECT_EQ(z.d.status, arg == casadi::CASADI_IVP_STEP_SHRINK
      ? casadi::CASADI_IVP_HOST_EVAL_SHRINK : casadi::CASADI_IVP_HOST_STALLED);
  }
}

}  // namespace
