// The failure of a call through the XML classes' wrappers, with the callee's error object. mingw
// declares this in comdef.h without a library that defines it.
#include <comdef.h>

void WINAPI _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID iid)
{
    IErrorInfo* info = nullptr;
    ISupportErrorInfo* support = nullptr;
    if (object && SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)))) {
        if (support->InterfaceSupportsErrorInfo(iid) != S_OK || GetErrorInfo(0, &info) != S_OK)
            info = nullptr;
        support->Release();
    }
    _com_raise_error(hr, info);
}
