// Checks shared by the C++ tests: a failed check is printed and counted in failures, by which
// main returns.
#ifndef CASADI_TESTS_TEST_CHECKS_HPP
#define CASADI_TESTS_TEST_CHECKS_HPP

#include <exception>
#include <iostream>
#include <string>

namespace {

int failures = 0;

inline void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "FAILED: " << what << std::endl;
    failures++;
  }
}

// Runs f and returns the text of the CasADi error it throws, or "" when it does not throw
template<typename F>
std::string error_of(F f) {
  try {
    f();
  } catch (std::exception& e) {
    return e.what();
  }
  return "";
}

inline bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

#endif  // CASADI_TESTS_TEST_CHECKS_HPP
