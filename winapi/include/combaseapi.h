// COM activation, under its newer header name.
#pragma once

#include <objbase.h>
