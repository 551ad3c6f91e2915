// Run control: the whole sequence of one run, from the command line to the
// exit code.

#ifndef QUERNIX_RUN_RUN_H_
#define QUERNIX_RUN_RUN_H_

namespace qx {

// Runs Quernix with the program's arguments and returns the exit code (the
// fatal paths end the process themselves with theirs).
int runQuernix(int argc, char** argv);

}  // namespace qx

#endif  // QUERNIX_RUN_RUN_H_
