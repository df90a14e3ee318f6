#include "driver/run_loop.h"

int main(int argc, char** argv) { return morvet::run_morvet(argc, argv); }
