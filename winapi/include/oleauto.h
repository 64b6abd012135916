// OLE automation strings.
#pragma once

#include <winnt.h>

typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

extern "C" {
BSTR WINAPI SysAllocString(const OLECHAR* psz);
BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
void WINAPI SysFreeString(BSTR bstrString);
// Reads the stored length, so embedded zeros count; a null BSTR has length 0, like an empty one.
UINT WINAPI SysStringLen(BSTR pbstr);
}
