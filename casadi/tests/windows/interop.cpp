// The plug-ins on Windows as a C++ user of CasADi's Windows wheel meets them, run under Wine by
// interop.py in a folder it has filled.
//
// Usage: interop PLUGIN_DIR      (in the folder holding cases.txt and the files it names)
//
// cases.txt, one record a line:
//   problem NAME DAE_FILE tgrid=T1,T2,.. x0=V,.. p=V,..
//   case NAME PLUGIN PROBLEM [key=value ...] [codegen]
// For each case the integrator is created by plug-in name through CasADi's loader, with
// PLUGIN_DIR as its search path, on the serialised DAE; G(x0, p) gives the outputs at the grid,
// a forward and an adjoint directional derivative and the Hessian of their sum, as interop.py
// builds it on Linux. Written: win_NAME.txt (G at the problem's point), win_NAME.casadi (G
// serialised), linux_NAME.txt (the serialised G of linux_NAME.casadi, evaluated here) and, for
// codegen cases, gen_NAME.c (C code of the adjoint A(x0, p)).
#include <casadi/casadi.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace casadi;

namespace {

struct Problem {
  std::string dae_file;
  std::vector<double> tgrid, x0, p;
};

struct Case {
  std::string name, plugin, problem;
  Dict opts;
  bool codegen = false;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

std::vector<double> numbers(const std::string& s) {
  std::vector<double> v;
  for (const auto& part : split(s, ',')) v.push_back(std::stod(part));
  return v;
}

// An option value: integer, number, true/false, or text
GenericType option_value(const std::string& s) {
  if (s == "true") return true;
  if (s == "false") return false;
  char* end = nullptr;
  long long i = std::strtoll(s.c_str(), &end, 10);
  if (!s.empty() && *end == '\0') return static_cast<casadi_int>(i);
  double d = std::strtod(s.c_str(), &end);
  if (!s.empty() && *end == '\0') return d;
  return s;
}

std::string value_of(const std::string& token, const std::string& key) {
  if (token.compare(0, key.size() + 1, key + "=") != 0) {
    throw std::runtime_error("expected " + key + "=..., got " + token);
  }
  return token.substr(key.size() + 1);
}

void read_cases(std::map<std::string, Problem>& problems, std::vector<Case>& cases) {
  std::ifstream in("cases.txt");
  if (!in) throw std::runtime_error("cannot open cases.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> t;
    for (std::string w; words >> w;) t.push_back(w);
    if (t.empty()) continue;
    if (t[0] == "problem" && t.size() == 6) {
      problems[t[1]] = Problem{t[2], numbers(value_of(t[3], "tgrid")),
                               numbers(value_of(t[4], "x0")), numbers(value_of(t[5], "p"))};
    } else if (t[0] == "case" && t.size() >= 4) {
      Case c{t[1], t[2], t[3], {}, false};
      for (size_t k = 4; k < t.size(); ++k) {
        if (t[k] == "codegen") {
          c.codegen = true;
          continue;
        }
        auto eq = t[k].find('=');
        if (eq == std::string::npos) throw std::runtime_error("bad option " + t[k]);
        c.opts[t[k].substr(0, eq)] = option_value(t[k].substr(eq + 1));
      }
      cases.push_back(c);
    } else {
      throw std::runtime_error("bad line in cases.txt: " + line);
    }
  }
}

void write_values(const std::string& file, const std::vector<DM>& outputs) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + file);
  for (const DM& out : outputs) {
    std::vector<double> v = DM::densify(out).nonzeros();
    for (size_t i = 0; i < v.size(); ++i) std::fprintf(f, i ? " %.17g" : "%.17g", v[i]);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
}

std::vector<DM> at_point(const Function& g, const Problem& pr) {
  return g(std::vector<DM>{DM(pr.x0), DM(pr.p)});
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: interop PLUGIN_DIR\n";
    return 2;
  }
  try {
    GlobalOptions::setCasadiPath(argv[1]);
    std::map<std::string, Problem> problems;
    std::vector<Case> cases;
    read_cases(problems, cases);
    for (const Case& c : cases) {
      const Problem& pr = problems.at(c.problem);
      Function dae = Function::load(pr.dae_file);
      Function F = integrator("F", c.plugin, dae, 0, pr.tgrid, c.opts);
      casadi_int nx = F.nnz_in("x0"), np = F.nnz_in("p");
      MX x0 = MX::sym("x0", nx), p = MX::sym("p", np);
      MX v = vec(F(MXDict{{"x0", x0}, {"p", p}}).at("xf"));
      MX u = vertcat(x0, p);
      MX fwd = jtimes(v, u, MX::ones(u.size1()), false);
      MX adj = jtimes(v, u, MX::ones(v.size1()), true);
      MX hess = hessian(sum1(v), u);
      Function G("G", {x0, p}, {v, fwd, adj, hess});
      write_values("win_" + c.name + ".txt", at_point(G, pr));
      G.save("win_" + c.name + ".casadi");
      Function linux_g = Function::load("linux_" + c.name + ".casadi");
      write_values("linux_" + c.name + ".txt", at_point(linux_g, pr));
      if (c.codegen) {
        Function A("A", {x0, p}, {adj});
        A.generate("gen_" + c.name + ".c");
      }
      std::cout << c.name << " done" << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "interop: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
