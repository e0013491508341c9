// A build without the filter, for valgrind's counts only (NIVOR_ALLOW_LIST
// OFF): no package and no test preset makes one.
#include "allow_list.h"

bool AllowOnlyTheEchoes() { return false; }
