// The options grid in the documentation text of "erk" against its options table: the same
// options, in name order, with the same types and descriptions.
#include <casadi/solvers/erk.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

using namespace casadi;

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

int main() {
  // Rows of the grid: "| id | type | description |"; a row with a blank id continues the
  // description of the row above
  std::map<std::string, std::pair<std::string, std::string>> doc;
  std::string order, last;
  std::istringstream in(Erk::meta_doc);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.compare(0, 2, "| ") != 0) continue;
    std::string id = trim(line.substr(1, 20)), type = trim(line.substr(22, 14)),
      descr = trim(line.substr(37, 38));
    if (header) {
      header = false;  // the column titles
      continue;
    }
    if (!id.empty()) {
      doc[id] = {type, descr};
      order += id + " ";
      last = id;
    } else {
      doc[last].second += " " + descr;
    }
  }
  // The table: the plug-in's own entries and those of the base, which it chains to
  std::map<std::string, std::pair<std::string, std::string>> table;
  for (const Options* o : {&Erk::options_, &RuntimeIntegrator::options_}) {
    for (auto&& e : o->entries) {
      table[e.first] = {GenericType::get_type_description(e.second.type), e.second.description};
    }
  }
  std::string sorted;
  for (auto&& e : table) sorted += e.first + " ";
  int failures = 0;
  if (order != sorted) {
    std::cerr << "FAILED: options in the documentation: " << order << "; in the table: "
              << sorted << std::endl;
    failures++;
  }
  for (auto&& e : table) {
    auto it = doc.find(e.first);
    if (it == doc.end()) continue;
    if (it->second != e.second) {
      std::cerr << "FAILED: option " << e.first << " documented as " << it->second.first << " '"
                << it->second.second << "', declared as " << e.second.first << " '"
                << e.second.second << "'" << std::endl;
      failures++;
    }
  }
  if (failures == 0) std::cout << "documentation agrees with " << table.size() << " options"
                               << std::endl;
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
