/* Calls the generated function A once: the values of its inputs' nonzeros on the command line,
   in order; prints its outputs' nonzeros with 17 digits. Built with the generated file. */
#include <stdio.h>
#include <stdlib.h>

typedef long long int casadi_int;
int A(const double** arg, double** res, casadi_int* iw, double* w, int mem);
int A_work(casadi_int* sz_arg, casadi_int* sz_res, casadi_int* sz_iw, casadi_int* sz_w);
casadi_int A_n_in(void);
casadi_int A_n_out(void);
const casadi_int* A_sparsity_in(casadi_int i);
const casadi_int* A_sparsity_out(casadi_int i);
int A_checkout(void);
void A_release(int mem);

static casadi_int nnz(const casadi_int* sp) {
  /* A dense pattern is stored as {nrow, ncol, 1} */
  return sp[2] == 1 ? sp[0] * sp[1] : sp[2 + sp[1]];
}

int main(int argc, char* argv[]) {
  casadi_int sz_arg, sz_res, sz_iw, sz_w, i, j, k = 1, n;
  const double** arg;
  double** res;
  casadi_int* iw;
  double* w;
  int mem, flag;
  if (A_work(&sz_arg, &sz_res, &sz_iw, &sz_w)) return 3;
  arg = calloc(sz_arg, sizeof *arg);
  res = calloc(sz_res, sizeof *res);
  iw = calloc(sz_iw + 1, sizeof *iw);
  w = calloc(sz_w + 1, sizeof *w);
  for (i = 0; i < A_n_in(); ++i) {
    double* in;
    n = nnz(A_sparsity_in(i));
    in = calloc(n + 1, sizeof *in);
    for (j = 0; j < n; ++j) {
      if (k >= argc) {
        fprintf(stderr, "too few input values\n");
        return 2;
      }
      in[j] = strtod(argv[k++], 0);
    }
    arg[i] = in;
  }
  if (k != argc) {
    fprintf(stderr, "too many input values\n");
    return 2;
  }
  for (i = 0; i < A_n_out(); ++i) res[i] = calloc(nnz(A_sparsity_out(i)) + 1, sizeof(double));
  mem = A_checkout();
  flag = A(arg, res, iw, w, mem);
  A_release(mem);
  if (flag) {
    fprintf(stderr, "A returned %d\n", flag);
    return 1;
  }
  for (i = 0; i < A_n_out(); ++i) {
    n = nnz(A_sparsity_out(i));
    for (j = 0; j < n; ++j) printf(j ? " %.17g" : "%.17g", res[i][j]);
    printf("\n");
  }
  return 0;
}
