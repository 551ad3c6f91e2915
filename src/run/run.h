// Run control: the whole sequence of one run, from the command line to the
// exit code.

#ifndef QUERNIX_RUN_RUN_H_
#define QUERNIX_RUN_RUN_H_

namespace qx {

class Env;

// Runs Quernix with the program's arguments and returns the exit code (the
// fatal paths end the process themselves with theirs).  Uses the platform's
// own Env.
int runQuernix(int argc, char** argv);

// The same run through the given Env: every file, console, clock and break
// operation and every exit (env->Exit, also on the fatal paths) goes through
// it, so that a wrapping Env can inject faults or breaks at chosen calls.
// The Env must outlive the run; when its Exit returns by throwing, the run's
// exit work (lock file, log, final screen) is done before the exception
// leaves.
int runQuernix(int argc, char** argv, Env* env);

}  // namespace qx

#endif  // QUERNIX_RUN_RUN_H_
