#include "lu_symbolic.hpp"

#include <casadi/core/casadi_misc.hpp>

namespace casadi {

std::vector<casadi_int> lu_transversal(const Sparsity& a) {
  casadi_int n = a.size2();
  casadi_assert_dev(a.size1() == n);
  const casadi_int* colind = a.colind();
  const casadi_int* row = a.row();
  // Column matched to each row, row matched to each column; the diagonal first
  std::vector<casadi_int> imatch(n, -1), jmatch(n, -1);
  for (casadi_int j = 0; j < n; ++j) {
    for (casadi_int el = colind[j]; el < colind[j + 1]; ++el) {
      if (row[el] == j) {
        jmatch[j] = imatch[j] = j;
        break;
      }
    }
  }
  // Augmenting paths by depth-first search from each unmatched column: columns on the stack,
  // the next entry to try in each, and the row through which the search left each column
  std::vector<casadi_int> mark(n, -1), cols, next, via;
  for (casadi_int j0 = 0; j0 < n; ++j0) {
    if (jmatch[j0] >= 0) continue;
    cols.assign(1, j0);
    next.assign(1, colind[j0]);
    via.assign(1, -1);
    bool found = false;
    while (!cols.empty() && !found) {
      casadi_int c = cols.back();
      // A free row ends the path
      casadi_int el;
      for (el = colind[c]; el < colind[c + 1]; ++el) {
        casadi_int i = row[el];
        if (imatch[i] < 0) {
          via.back() = i;
          found = true;
          break;
        }
      }
      if (found) break;
      // Otherwise descend into the column that holds a row not yet visited in this search
      bool descended = false;
      for (el = next.back(); el < colind[c + 1]; ++el) {
        casadi_int i = row[el];
        if (mark[i] == j0) continue;
        mark[i] = j0;
        next.back() = el + 1;
        via.back() = i;
        cols.push_back(imatch[i]);
        next.push_back(colind[imatch[i]]);
        via.push_back(-1);
        descended = true;
        break;
      }
      if (!descended) {
        cols.pop_back();
        next.pop_back();
        via.pop_back();
      }
    }
    if (!found) return {};
    // Each column on the path takes the row through which the search left it
    for (size_t l = 0; l < cols.size(); ++l) {
      jmatch[cols[l]] = via[l];
      imatch[via[l]] = cols[l];
    }
  }
  return jmatch;
}

LuSymbolic lu_symbolic(const Sparsity& a) {
  return lu_symbolic(a, lu_transversal(a));
}

LuSymbolic lu_symbolic(const Sparsity& a, const std::vector<casadi_int>& q) {
  LuSymbolic s;
  casadi_int n = a.size2();
  casadi_assert_dev(a.size1() == n);
  if (n > 0 && q.empty()) return s;
  casadi_assert_dev(static_cast<casadi_int>(q.size()) == n);
  // B = A(q, :) has a zero-free diagonal; order B + B^T
  std::vector<casadi_int> mapping;
  Sparsity b = a.sub(q, range(n), mapping);
  Sparsity sym = b + b.T();
  std::vector<casadi_int> p = sym.amd();
  std::vector<casadi_int> tmp;
  Sparsity lt = sym.sub(p, p, mapping).ldl(tmp, false);
  s.sp_lu = lt + lt.T() + Sparsity::diag(n);
  s.rp.resize(n);
  s.cp = p;
  for (casadi_int k = 0; k < n; ++k) s.rp[k] = q[p[k]];
  s.diag.resize(n);
  for (casadi_int j = 0; j < n; ++j) s.diag[j] = s.sp_lu.get_nz(j, j);
  // Supernodes: runs of columns whose entries below the diagonal are the next column and
  // the entries of the next column below its diagonal
  const casadi_int* fcol = s.sp_lu.colind();
  const casadi_int* frow = s.sp_lu.row();
  auto chain = [&](casadi_int j) {
    casadi_int below = fcol[j + 1] - s.diag[j] - 1;
    return below > 0 && below == fcol[j + 2] - s.diag[j + 1] && frow[s.diag[j] + 1] == j + 1;
  };
  s.sn = range(n);
  for (casadi_int j = 0; j < n;) {
    casadi_int e = j;
    while (e + 1 < n && chain(e)) ++e;
    s.sn[j] = e;
    j = e + 1;
  }
  // Positions of the matrix's entries
  std::vector<casadi_int> rinv(n), cinv(n);
  for (casadi_int k = 0; k < n; ++k) {
    rinv[s.rp[k]] = k;
    cinv[s.cp[k]] = k;
  }
  const casadi_int* colind = a.colind();
  const casadi_int* row = a.row();
  s.pos.resize(a.nnz());
  for (casadi_int c = 0; c < n; ++c) {
    for (casadi_int el = colind[c]; el < colind[c + 1]; ++el) {
      s.pos[el] = s.sp_lu.get_nz(rinv[row[el]], cinv[c]);
      casadi_assert_dev(s.pos[el] >= 0);
    }
  }
  // Work: column j takes 2 |L(:,k)| for each k above its diagonal, |L(:,j)| to scale it
  double f = 0;
  for (casadi_int j = 0; j < n; ++j) {
    for (casadi_int el = fcol[j]; el < s.diag[j]; ++el) {
      casadi_int k = frow[el];
      f += 2.0 * static_cast<double>(fcol[k + 1] - s.diag[k] - 1);
    }
    f += 2.0 * static_cast<double>(fcol[j + 1] - s.diag[j] - 1);
  }
  s.flops_factor = f;
  s.flops_solve = 2.0 * static_cast<double>(s.sp_lu.nnz() - n) + n;
  s.ok = true;
  return s;
}

casadi_lu_prob<double> lu_sparse_prob(const LuSymbolic& s, double tol) {
  auto data = [](const std::vector<casadi_int>& v) { return v.empty() ? nullptr : v.data(); };
  casadi_lu_prob<double> p = casadi_lu_prob<double>();
  p.n = s.sp_lu.size2();
  p.sp_lu = s.sp_lu;
  p.diag = data(s.diag);
  p.rp = data(s.rp);
  p.cp = data(s.cp);
  p.sn = data(s.sn);
  p.tol = tol;
  casadi_lu_setup(&p);
  return p;
}

void qr_flops(const Sparsity& v, const Sparsity& r, double& factor, double& solve) {
  const casadi_int* vcol = v.colind();
  const casadi_int* rcol = r.colind();
  const casadi_int* rrow = r.row();
  double f = 0;
  for (casadi_int c = 0; c < r.size2(); ++c) {
    // One reflection per entry of R above the diagonal, the column's own reflection
    for (casadi_int el = rcol[c]; el < rcol[c + 1]; ++el) {
      casadi_int k = rrow[el];
      if (k < c) f += 4.0 * static_cast<double>(vcol[k + 1] - vcol[k]);
    }
    f += 3.0 * static_cast<double>(vcol[c + 1] - vcol[c]);
  }
  factor = f;
  solve = 4.0 * static_cast<double>(v.nnz()) + 2.0 * static_cast<double>(r.nnz());
}

} // namespace casadi
