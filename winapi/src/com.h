// Shared pieces of the COM classes the substitute provides: reference counting, the dispatch
// slots nothing here answers, the thread's error object, and the creators behind CoCreateInstance.
#pragma once

#include <oaidl.h>

#include <atomic>
#include <string>

namespace winapi {

// The counting half of IUnknown for a class that deletes itself at its last Release.
#define WINAPI_COM_REFCOUNT                                       \
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; } \
    ULONG STDMETHODCALLTYPE Release() override                    \
    {                                                             \
        ULONG left = --refs_;                                     \
        if (left == 0)                                            \
            delete this;                                          \
        return left;                                              \
    }                                                             \
    std::atomic<ULONG> refs_{1};

// Late binding by name is not offered: the four IDispatch slots answer E_NOTIMPL.
#define WINAPI_COM_NO_DISPATCH                                                                                      \
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }                                \
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }                   \
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }  \
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override \
    {                                                                                                               \
        return E_NOTIMPL;                                                                                           \
    }

// Leaves an error object with the description for the calling thread and returns hr.
HRESULT failWithDescription(HRESULT hr, REFIID iid, const std::wstring& description);

// Creators of the XML classes, each handing out the asked interface of a new object.
HRESULT createSaxReader(REFIID iid, void** object);
HRESULT createSaxAttributes(REFIID iid, void** object);
HRESULT createDomDocument(REFIID iid, void** object);

}  // namespace winapi
