// Native system types used with the system library's query routines.
#pragma once

#include <winnt.h>
