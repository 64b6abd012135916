// The Win32 subset the product calls, implemented on Linux. Each area has its
// own header, named as on Windows, so product code includes what it would there.
#pragma once

#include <winnt.h>
#include <winerror.h>
#include <winbase.h>
#include <handleapi.h>
#include <stringapiset.h>
#include <libloaderapi.h>
#include <processenv.h>
#include <sysinfoapi.h>
#include <timezoneapi.h>
#include <winreg.h>
#include <synchapi.h>
#include <fileapi.h>
#include <namedpipeapi.h>
#include <processthreadsapi.h>
#include <memoryapi.h>
#include <securitybaseapi.h>
#include <errhandlingapi.h>
#include <consoleapi.h>
#include <eventlog.h>
