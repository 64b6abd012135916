// OLE: running an object that was created.
#pragma once

#include <objbase.h>
#include <oleauto.h>

extern "C" {
HRESULT WINAPI OleRun(LPUNKNOWN pUnknown);
}
