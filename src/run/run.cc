// Run control: the whole sequence of one run.

#include "run/run.h"

namespace qx {

int runQuernix(int, char**) { return 0; }

}  // namespace qx
