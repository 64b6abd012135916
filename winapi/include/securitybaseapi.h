// Filled in as the product comes to call this area.
#pragma once

#include <winerror.h>
#include <winnt.h>
