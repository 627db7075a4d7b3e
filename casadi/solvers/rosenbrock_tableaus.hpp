// Coefficients of the further methods of the "rosenbrock" plug-in, in the transformed form in
// which the kernels work (see Rosenbrock::set_coefficients): stage matrix A, coupling matrix C
// (both strictly lower, row-major), solution weights m, stage nodes c, per-stage sums gamma_i
// and the dense output D (row r the weights of theta^(r+1)). The default method is kept in its
// raw form in rosenbrock.cpp.

#ifndef CASADI_ROSENBROCK_TABLEAUS_HPP
#define CASADI_ROSENBROCK_TABLEAUS_HPP

namespace casadi {
namespace rosenbrock_tableau {

// "ros5pr": 8 stages, order 5, embedded order 4, stiffly accurate and L-stable, with the
// Prothero-Robinson conditions: on y' = lambda (y - g(t)) + g'(t) a step from y = g is exact
// for every lambda when g is a polynomial of degree 3 or less, so stiff components keep a
// local error of order 4 (G. Steinebach, BIT Numerical Mathematics 63, 2023). Stages 7
// and 8 start from the arguments of the embedded and of the final solution, which therefore
// is the argument of stage 8 plus u_8, and the error estimate is u_8. The paper's dense output
// is not used: D is the one of order 4 whose weights sum to m at theta = 1 and whose limit on
// infinitely stiff components is 1 - theta times the start value (bounded inside the step),
// with the smallest weights among those (derived from the order conditions; checked by the
// tests).
// Estimates of the error of a dense output inside a step (the option output_correction_tol):
// the difference between a second dense output, of the same order and continuous in the same
// way, whose limit on algebraic and infinitely stiff components has order 3 instead of 2, and
// the method's own, as weights of theta^(r+1) on the transformed stages (derived from the order
// conditions, with the smallest error terms of the next order; checked by the tests).
// "ros4pr" has none: no dense output of its stages reaches order 3 there.
namespace ros5 {

const double bd_estimate[4][8] = {
  {-0.015392110060593822, -0.025294108252734038, -0.015393243069238949, 0.08426944594744867,
   0.1986829788944905, -0.009512810146573458, -0.014012959703082695, -6.534375267199566},
  {0.08440844543286552, 0.1387097901355272, 0.08441465871376863, -0.46212331525710937,
   -1.0895531097852746, 0.05216708515143528, 0.07684535386912827, 32.85253471095917},
  {1.8083443968089723, 2.971682164300077, 1.8084775079162139, -9.900408703522668,
   -23.342300065980304, 1.1176139506254958, 1.6463147045981632, -38.90480293856089},
  {-1.877360732181228, -3.0850978461829035, -1.87749892356078, 10.278262572832807,
   24.233170196871757, -1.1602682256303771, -1.7091470987642685, 12.586643494801272}};

}  // namespace ros5

namespace ros5pr {

const int ns = 8, nd = 4, order_embedded = 4;

const double gamma = 0.21193756319429014;

const double a[8][8] = {
  {0},
  {3.0},
  {2.849394379747939, 0.45842242204463923},
  {-6.954028509809101, 2.489845061869568, -10.358996098473584},
  {2.8029986275628964, 0.5072464736228206, -0.3988312541770524, -0.04721187230404641},
  {-7.502846399306121, 2.561846144803919, -11.627539656261098, -0.18268767659942256,
   0.030198172008377946},
  {-7.502846399306121, 2.561846144803919, -11.627539656261098, -0.18268767659942256,
   0.030198172008377946, 1.0},
  {-7.502846399306121, 2.561846144803919, -11.627539656261098, -0.18268767659942256,
   0.030198172008377946, 1.0, 1.0}};

const double c[8][8] = {
  {0},
  {-14.155112264123755},
  {-17.97296035885952, -2.859693295451294},
  {147.12150275711716, -1.41221402718213, 71.68940251302358},
  {165.43517024871676, -0.4592823456491126, 42.90938336958603, -5.961986721573306},
  {24.854864614690072, -3.0009227002832186, 47.4931110020768, 5.5814197821558125,
   -0.6610691825249471},
  {30.91273214028599, -3.1208243349937974, 77.79954646070892, 34.28646028294783,
   -19.097331116725623, -28.087943162872662},
  {37.80277123390563, -3.2571969029072276, 112.26918849496327, 66.9347231244047,
   -40.06618937091002, -54.66780262877968, -9.48861652309627}};

const double m[8] = {-7.502846399306121, 2.561846144803919, -11.627539656261098,
  -0.18268767659942256, 0.030198172008377946, 1.0, 1.0, 1.0};

const double nodes[8] = {0, 0.6358126895828704, 0.4095798393397535, 0.9769306725060716,
  0.4288403609558664, 1, 1, 1};

const double gamma_sum[8] = {0.21193756319429014, -0.42387512638858027, -0.3384627126235924,
  1.8046452872882734, 2.325825639765069, 0, 0, 0};

const double bd[4][8] = {
  {8.985118035557662, 0.19112900532016236, -48.524538750098934, -47.380462497616904,
   29.347819967453894, 38.6213372192279, 7.977388062973968, 0.2500000000091871},
  {5.397058115111586, 0.7723003256584703, 199.03411298268645, 173.3893546436642,
   -105.92244413083523, -144.31899506644413, -35.78331466991684, 0.25000000019007},
  {-37.53150723138762, 5.022098589349017, -224.62406786047686, -174.31980604928063,
   106.90467064602406, 151.32233903785334, 47.38922769877049, 0.24999999975325013},
  {15.646484681412254, -3.4236817755237303, 62.486953971628246, 48.128226226633885,
   -30.299848310634335, -44.624681190637084, -18.583301091827618, 0.2500000000474928}};


const double bd_estimate[4][8] = {
  {9.460822421947356, -0.18725534506271924, 47.33081449968945, 44.82984971979774,
   -28.792673254804594, -36.49722838896592, -6.550100443536285, 7.183108920383736},
  {-41.2615334800682, 0.8166776991644847, -206.42412467206395, -195.51665411718844,
   125.57363393043393, 159.17554985679385, 28.566986747093672, -66.13006707269487},
  {58.86709931696116, -1.1651396146192274, 294.501644113819, 278.9401489809965, -179.15368035938548,
   -227.09293891915257, -40.756014238258864, 129.5416100879047},
  {-27.06638825884029, 0.535717260517381, -135.40833394144443, -128.2533445836059,
   82.37271968375612, 104.41461745132466, 18.73912793470149, -70.59465193559367}};

}  // namespace ros5pr

// "ros4pr": 6 stages, order 4, embedded order 3, stiffly accurate and L-stable, with the
// Prothero-Robinson conditions in the sense above (G. Steinebach, Order-reduction of ROW-methods
// for DAEs and method of lines applications, preprint 1741, TH Darmstadt, 1995): two stages
// fewer per step. Its dense output is of order 3 (none of order 4 exists with these stages),
// chosen as for "ros5pr".
namespace ros4pr {

const int ns = 6, nd = 3, order_embedded = 3;

const double gamma = 0.25;

const double a[6][6] = {
  {0},
  {3.0},
  {1.831036793486759, 0.4955183967433795},
  {2.304376582692669, -0.05249275245743001, -1.176798761832782},
  {-7.170454962423024, -4.741636671481785, -16.31002631330971, -1.062004044111401},
  {-7.170454962423024, -4.741636671481785, -16.31002631330971, -1.062004044111401, 1.0}};

const double c[6][6] = {
  {0},
  {-12.0},
  {-8.791795173947035, -2.207865586973518},
  {10.81793056857153, 6.780270611428266, 19.53485944642410},
  {34.19095006749676, 15.49671153725963, 54.74760875964130, 14.16005392148534},
  {34.62605830930532, 15.30084976114473, 56.99955578662667, 18.40807009793095,
   -5.714285714285717}};

const double m[6] = {-7.170454962423024, -4.741636671481785, -16.31002631330971,
  -1.062004044111401, 1.0, 1.0};

const double nodes[6] = {0, 0.75, 0.21, 0.63, 1, 1};

const double gamma_sum[6] = {0.25, -0.5, -0.023504, -0.0362, 0, 0};

const double bd[3][6] = {
  {19.37867288069152, 6.225621785087247, 19.68794685378786, 7.434028308779828,
   -4.71428571428571, 0.3333333333331933},
  {-26.549127843114572, -10.96725845656905, -35.9979731670976, -8.496032352891236,
   10.285714285714272, 0.3333333333333351},
  {2.7343713036636478e-14, 1.7321095526886315e-14, 3.0458220954425715e-14,
   7.878174651323066e-15, -4.571428571428562, 0.33333333333347165}};

}  // namespace ros4pr

// "ros3pw": 4 stages, order 3, embedded order 2, stiffly accurate and L-stable (J. Rang and
// L. Angermann, ROS34PW2, BIT Numerical Mathematics 45, 2005): half the stages of the default,
// for loose tolerances. A W-method: on autonomous problems its orders 3 and 2 hold for any
// matrix in place of the Jacobian. A step from y = g on y' = lambda (y - g(t)) + g'(t) is exact
// for every lambda when g is a polynomial of degree 2 or less. The embedded solution is not the
// argument of the last stage: the error estimate is e = m - mhat. The dense output is the only
// one of order 3 (its four conditions fix it): its weights sum to m at theta = 1, and on
// infinitely stiff components it is p(theta) times the start value, |p| <= 1 on [0, 1] (p falls
// from 1 to 1 - sqrt(3) near theta = 0.55 and is 0 at 1). Being the only one, it has no
// estimate of its error: every output is corrected.
namespace ros3pw {

const int ns = 4, nd = 3, order_embedded = 2;

const double gamma = 0.435866521508459;

const double a[4][4] = {
  {0},
  {2.0},
  {1.4192173174557647, -0.2592322116729697},
  {4.18476048231916, -0.28519201735549593, 2.294280360279042}};

const double c[4][4] = {
  {0},
  {-4.588560720558084},
  {-4.18476048231916, 0.28519201735549593},
  {-6.368179200128358, -6.795620944466836, 2.870098604331056}};

const double m[4] = {4.18476048231916, -0.28519201735549593, 2.294280360279042, 1.0};

const double e[4] = {0.2777499476479681, -1.403239895175999, 1.7726301276675507, 0.5};

const double nodes[4] = {0, 0.871733043016918, 0.7315799577888524, 1};

const double gamma_sum[4] = {0.435866521508459, -0.435866521508459, -0.4133333762338865, 0};

const double bd[3][4] = {
  {0.8326590231543919, -1.4616213371246574, 8.601192674762004e-15, -2.39812007519558},
  {4.520784200520342, -4.727954322284002, 9.752939685168156, 5.501959790112117},
  {-1.1686827413555727, 5.904383642053167, -7.458659324889128, -2.103839714916538}};

}  // namespace ros3pw
}  // namespace rosenbrock_tableau
}  // namespace casadi

#endif  // CASADI_ROSENBROCK_TABLEAUS_HPP
