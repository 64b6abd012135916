/*
 * Puts the calling thread into a single-threaded COM apartment through CoInitialize.
 */
#include "database/com_init.h"

#include <objbase.h>

void initializeCom() { (void)CoInitialize(nullptr); }
