/*
 * Passes the arguments to run_morvet, whose result becomes the exit status.
 */
#include "driver/start_up.h"

int main(int argc, char** argv) { return morvet::run_morvet(argc, argv); }
