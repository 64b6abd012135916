// The TCP/IP additions to Winsock; the address types already come with winsock2.h here.
#pragma once

#include <winsock2.h>
