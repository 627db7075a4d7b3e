// NOLINT(legal/copyright)
//
// LU factorisation of a square matrix with a pattern fixed at set-up, in two
// variants: sparse, with the pivot sequence chosen at set-up (a structural
// transversal and a fill-reducing ordering, no row exchanges at run time) and a
// pivot test; dense, column-major, with partial pivoting. Factors and pivots live
// in vectors that the caller provides: nothing is allocated.
//
// The text between the include guard and the namespace lines is plain C apart
// from the template lines; code generation emits it with T1 = casadi_real.

#ifndef CASADI_LU_HPP
#define CASADI_LU_HPP

#include <math.h>

#ifdef __cplusplus
namespace casadi {
#endif

#if !defined(CASADI_TYPES_HPP) && !defined(casadi_int)
typedef long long int casadi_int;
#endif

// SYMBOL "lu_prob"
template<typename T1>
struct casadi_lu_prob {
  // Dimension
  casadi_int n;
  // Sparse variant, null for the dense one: pattern of L + U with the diagonal
  // (compressed column, rows in increasing order), position of each diagonal entry,
  // and the permutations: entry (k, l) of the factorised matrix is entry
  // (rp[k], cp[l]) of the matrix
  const casadi_int* sp_lu;
  const casadi_int* diag;
  const casadi_int* rp;
  const casadi_int* cp;
  // Supernodes of the sparse variant: where each of the columns k, k+1, ..., e has below
  // its diagonal the next column's row followed by that column's rows below its diagonal,
  // sn[k] = e for the first of them; sn[j] = j for every other column
  const casadi_int* sn;
  // Pivot test of the sparse variant: |pivot| > tol * (sum of the magnitudes below it)
  T1 tol;
  // Derived by casadi_lu_setup: entries of the factors, integers of the pivot sequence,
  // length of the work vector of the factorisation and the solves
  casadi_int nnz;
  casadi_int niw;
  casadi_int nw;
};
// C-REPLACE "casadi_lu_prob<T1>" "struct casadi_lu_prob"

// SYMBOL "lu_setup"
template<typename T1>
void casadi_lu_setup(casadi_lu_prob<T1>* p) {
  if (p->sp_lu) {
    p->nnz = p->sp_lu[2 + p->sp_lu[1]];
    p->niw = 0;
    p->nw = 2 * p->n;
  } else {
    p->nnz = p->n * p->n;
    p->niw = p->n;
    p->nw = 0;
  }
}

// The columns k..s1 of L (the first columns of a supernode, or all of them) applied to x
// and subtracted, in groups of up to four columns in the order of the left-looking
// factorisation: within a group column by column on its own rows, then the group at once on
// the rows up to s1, which are final for the next group; the rows below s1, which all these
// columns share, summed in t (their number) and subtracted once.
// SYMBOL "lu_sparse_super"
template<typename T1>
void casadi_lu_sparse_super(const casadi_lu_prob<T1>* p, const T1* lu, casadi_int k,
    casadi_int s1, T1* x, T1* t) {
  casadi_int i, kk, m, c, r, nr;
  const casadi_int *colind, *row, *diag, *rr;
  const T1 *a0, *a1, *a2, *a3;
  T1 x0, x1, x2, x3;
  T1* y;
  colind = p->sp_lu + 2;
  row = colind + p->n + 1;
  diag = p->diag;
  m = colind[s1+1] - diag[s1] - 1;
  for (i=0; i<m; ++i) t[i] = 0;
  for (kk=k; kk<=s1; kk+=c) {
    c = s1 - kk + 1 < 4 ? s1 - kk + 1 : 4;
    // Rows kk+1, ..., kk+c-1: each column of the group is final once those before it are applied
    for (r=0; r<c-1; ++r) {
      x0 = x[kk+r];
      a0 = lu + diag[kk+r] + 1;
      for (i=0; i<c-1-r; ++i) x[kk+r+1+i] -= a0[i] * x0;
    }
    // Rows kk+c, ..., s1, then the shared rows, whose entries follow them in each column
    nr = s1 - kk - c + 1;
    y = x + kk + c;
    x0 = x[kk];
    a0 = lu + diag[kk] + c;
    if (c == 4) {
      x1 = x[kk+1];
      x2 = x[kk+2];
      x3 = x[kk+3];
      a1 = lu + diag[kk+1] + 3;
      a2 = lu + diag[kk+2] + 2;
      a3 = lu + diag[kk+3] + 1;
      for (i=0; i<nr; ++i) y[i] -= a0[i] * x0 + a1[i] * x1 + a2[i] * x2 + a3[i] * x3;
      a0 += nr;
      a1 += nr;
      a2 += nr;
      a3 += nr;
      for (i=0; i<m; ++i) t[i] += a0[i] * x0 + a1[i] * x1 + a2[i] * x2 + a3[i] * x3;
    } else if (c == 3) {
      x1 = x[kk+1];
      x2 = x[kk+2];
      a1 = lu + diag[kk+1] + 2;
      a2 = lu + diag[kk+2] + 1;
      a0 += nr;
      a1 += nr;
      a2 += nr;
      for (i=0; i<m; ++i) t[i] += a0[i] * x0 + a1[i] * x1 + a2[i] * x2;
    } else if (c == 2) {
      x1 = x[kk+1];
      a1 = lu + diag[kk+1] + 1;
      a0 += nr;
      a1 += nr;
      for (i=0; i<m; ++i) t[i] += a0[i] * x0 + a1[i] * x1;
    } else {
      a0 += nr;
      for (i=0; i<m; ++i) t[i] += a0[i] * x0;
    }
  }
  rr = row + colind[s1+1] - m;
  for (i=0; i<m; ++i) x[rr[i]] -= t[i];
}

// Sparse variant, in place on lu, which holds the matrix's entries on the pattern of
// the factors (zero where only the factors have entries). Column j of L and U is
// formed from column j of the matrix and the columns of L to its left (left-looking),
// a supernode of them at a time where the column has all of its columns; the rows it
// touches are those of its own pattern, so x needs no clearing. Work w (2n). The
// diagonal keeps the reciprocal of the pivot. Returns 1 when a pivot fails the test
// (zero and non-finite pivots included), 0 otherwise.
// SYMBOL "lu_sparse_factorize"
template<typename T1>
int casadi_lu_sparse_factorize(const casadi_lu_prob<T1>* p, T1* lu, T1* w) {
  casadi_int n, j, k, s1, el, el2, dj;
  const casadi_int *colind, *row, *diag;
  T1 xk, piv, a, s, r;
  T1* x;
  n = p->n;
  colind = p->sp_lu + 2;
  row = colind + n + 1;
  diag = p->diag;
  x = w;
  for (j=0; j<n; ++j) {
    dj = diag[j];
    for (el=colind[j]; el<colind[j+1]; ++el) x[row[el]] = lu[el];
    // Rows above the diagonal in increasing order: each is final when reached
    el = colind[j];
    while (el < dj) {
      k = row[el];
      // The columns of a supernode left of j (all of them, or those before j when j is
      // one of its columns) come one after another
      s1 = p->sn[k] < j ? p->sn[k] : j - 1;
      if (s1 > k) {
        casadi_lu_sparse_super(p, lu, k, s1, x, w + n);
        el += s1 - k + 1;
      } else {
        xk = x[k];
        for (el2=diag[k]+1; el2<colind[k+1]; ++el2) x[row[el2]] -= lu[el2] * xk;
        ++el;
      }
    }
    piv = x[j];
    s = 0;
    for (el=dj+1; el<colind[j+1]; ++el) s += fabs(x[row[el]]);
    a = fabs(piv);
    // NaN fails the comparison, Inf the second test
    if (!(a > p->tol * s) || a - a != 0) return 1;
    r = 1 / piv;
    for (el=colind[j]; el<dj; ++el) lu[el] = x[row[el]];
    lu[dj] = r;
    for (el=dj+1; el<colind[j+1]; ++el) lu[el] = x[row[el]] * r;
  }
  return 0;
}

// Sparse variant, one right-hand side x in place, work w (2n)
// SYMBOL "lu_sparse_solve"
template<typename T1>
void casadi_lu_sparse_solve(const casadi_lu_prob<T1>* p, const T1* lu, T1* x, int tr, T1* w) {
  casadi_int n, j, k, s1, el, dj;
  const casadi_int *colind, *row, *diag;
  T1 s;
  n = p->n;
  colind = p->sp_lu + 2;
  row = colind + n + 1;
  diag = p->diag;
  if (!tr) {
    for (k=0; k<n; ++k) w[k] = x[p->rp[k]];
    // L w = w, unit diagonal, by columns, a supernode at a time
    j = 0;
    while (j < n) {
      s1 = p->sn[j];
      if (s1 > j) {
        casadi_lu_sparse_super(p, lu, j, s1, w, w + n);
        j = s1 + 1;
      } else {
        s = w[j];
        for (el=diag[j]+1; el<colind[j+1]; ++el) w[row[el]] -= lu[el] * s;
        ++j;
      }
    }
    // U w = w, by columns from the last
    for (j=n-1; j>=0; --j) {
      dj = diag[j];
      s = w[j] * lu[dj];
      w[j] = s;
      for (el=colind[j]; el<dj; ++el) w[row[el]] -= lu[el] * s;
    }
    for (k=0; k<n; ++k) x[p->cp[k]] = w[k];
  } else {
    for (k=0; k<n; ++k) w[k] = x[p->cp[k]];
    // U^T w = w: column j of U is row j of U^T
    for (j=0; j<n; ++j) {
      dj = diag[j];
      s = w[j];
      for (el=colind[j]; el<dj; ++el) s -= lu[el] * w[row[el]];
      w[j] = s * lu[dj];
    }
    // L^T w = w, from the last row
    for (j=n-1; j>=0; --j) {
      s = w[j];
      for (el=diag[j]+1; el<colind[j+1]; ++el) s -= lu[el] * w[row[el]];
      w[j] = s;
    }
    for (k=0; k<n; ++k) x[p->rp[k]] = w[k];
  }
}

// Dense variant, column-major a (n x n) in place, row exchanges in piv (n). The
// diagonal keeps the reciprocal of the pivot. Returns 1 when a column has no
// nonzero finite pivot, 0 otherwise.
// SYMBOL "lu_dense_factorize"
template<typename T1>
int casadi_lu_dense_factorize(casadi_int n, T1* a, casadi_int* piv) {
  casadi_int i, j, k, ip;
  T1 amax, t, r, akj;
  T1 *aj, *ak;
  for (j=0; j<n; ++j) {
    aj = a + j*n;
    ip = j;
    amax = fabs(aj[j]);
    for (i=j+1; i<n; ++i) {
      t = fabs(aj[i]);
      if (t > amax) {
        amax = t;
        ip = i;
      }
    }
    piv[j] = ip;
    // NaN fails the first test, Inf the second
    if (!(amax > 0) || amax - amax != 0) return 1;
    if (ip != j) {
      for (k=0; k<n; ++k) {
        t = a[j + k*n];
        a[j + k*n] = a[ip + k*n];
        a[ip + k*n] = t;
      }
    }
    r = 1 / aj[j];
    for (i=j+1; i<n; ++i) aj[i] *= r;
    for (k=j+1; k<n; ++k) {
      ak = a + k*n;
      akj = ak[j];
      if (akj == 0) continue;
      for (i=j+1; i<n; ++i) ak[i] -= aj[i] * akj;
    }
    aj[j] = r;
  }
  return 0;
}

// Dense variant, one right-hand side x in place. Each entry is formed in a register, row by
// row (the operations and their order are those of the column sweeps; short rows run no
// vector set-up)
// SYMBOL "lu_dense_solve"
template<typename T1>
void casadi_lu_dense_solve(casadi_int n, const T1* a, const casadi_int* piv, T1* x, int tr) {
  casadi_int i, j;
  T1 s;
  const T1* aj;
  if (!tr) {
    for (j=0; j<n; ++j) {
      if (piv[j] != j) {
        s = x[j];
        x[j] = x[piv[j]];
        x[piv[j]] = s;
      }
    }
    for (i=1; i<n; ++i) {
      s = x[i];
      for (j=0; j<i; ++j) s -= a[i + j*n] * x[j];
      x[i] = s;
    }
    for (i=n-1; i>=0; --i) {
      s = x[i];
      for (j=n-1; j>i; --j) s -= a[i + j*n] * x[j];
      x[i] = s * a[i + i*n];
    }
  } else {
    for (j=0; j<n; ++j) {
      aj = a + j*n;
      s = x[j];
      for (i=0; i<j; ++i) s -= aj[i] * x[i];
      x[j] = s * aj[j];
    }
    for (j=n-1; j>=0; --j) {
      aj = a + j*n;
      s = x[j];
      for (i=j+1; i<n; ++i) s -= aj[i] * x[i];
      x[j] = s;
    }
    for (j=n-1; j>=0; --j) {
      if (piv[j] != j) {
        s = x[j];
        x[j] = x[piv[j]];
        x[piv[j]] = s;
      }
    }
  }
}

// Factorises lu in place with the variant of p; work w (nw). Returns 0 on success.
// SYMBOL "lu_factorize"
template<typename T1>
int casadi_lu_factorize(const casadi_lu_prob<T1>* p, T1* lu, casadi_int* piv, T1* w) {
  if (p->sp_lu) return casadi_lu_sparse_factorize(p, lu, w);
  return casadi_lu_dense_factorize(p->n, lu, piv);
}

// Solves with the factors, or their transpose when tr, for nrhs right-hand sides
// stored one after another in x, in place; work w (nw)
// SYMBOL "lu_solve"
template<typename T1>
void casadi_lu_solve(const casadi_lu_prob<T1>* p, const T1* lu, const casadi_int* piv, T1* x,
    casadi_int nrhs, int tr, T1* w) {
  casadi_int r;
  for (r=0; r<nrhs; ++r) {
    if (p->sp_lu) {
      casadi_lu_sparse_solve(p, lu, x + r*p->n, tr, w);
    } else {
      casadi_lu_dense_solve(p->n, lu, piv, x + r*p->n, tr);
    }
  }
}

#ifdef __cplusplus
}  // namespace casadi
#endif

#endif  // CASADI_LU_HPP
