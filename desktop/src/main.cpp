/*
 * Passes the command line to `tavelo::run` and exits with 0 once that returns.
 */
#include "lib/app.h"

int main(int argc, char** argv) {
  tavelo::run(argc, argv);
  return 0;
}
