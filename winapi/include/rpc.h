// UUID creation and text form.
#pragma once

#include <winerror.h>
#include <winnt.h>

extern "C" {

typedef LONG RPC_STATUS;
typedef WCHAR* RPC_WSTR;

RPC_STATUS RPC_ENTRY UuidCreate(UUID* Uuid);
RPC_STATUS RPC_ENTRY UuidCreateSequential(UUID* Uuid);
RPC_STATUS RPC_ENTRY UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid);
RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR StringUuid, UUID* Uuid);
// Text handed out by UuidToStringW is released here, not with LocalFree; the argument is the
// address of the pointer, not the pointer.
RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String);

}  // extern "C"
