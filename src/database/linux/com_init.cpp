#include "database/com_init.h"

// The Linux build has no COM: nothing to initialise.
void initializeCom() {}
