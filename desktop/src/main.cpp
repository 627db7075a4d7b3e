/*
 * Hands control to run_desktop; once that returns, the process exits with status 0.
 */
#include "shell/app.hpp"

int main() { vantrel::run_desktop(); }
