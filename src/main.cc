// Quernix: builds the run, runs it, and returns its exit code.

#include "run/run.h"

int main(int argc, char** argv) { return qx::runQuernix(argc, argv); }
