/*
 * Connects the MSXML SAX reader to C++ event methods that may throw. parseURL() creates a reader,
 * registers this object as its content handler and starts the parse; the reader then calls the
 * raw_ methods, which pass each event on through enter(). There an exception becomes text in
 * errorText and a failure code for the reader, and parseURL() throws that text again once the
 * reader has returned. COM must be initialised on the calling thread beforehand.
 * getAttributeValue() is a helper for reading attributes while an element's start is handled.
 */
#include "database/sax_bridge.h"

#include <comdef.h>
#include <ole2.h>

#include "core/operation.h"
#include "core/strings.h"

namespace {

_COM_SMARTPTR_TYPEDEF(IUnknown, IID_IUnknown);

// Every entry point: the callback in the operation frame, its failure kept as text; once one
// callback has failed the reader hears E_FAIL from every later event too.
template <typename Callback>
HRESULT enter(std::wstring& errorText, const operation::Site& site, const wchar_t* step, Callback&& callback)
{
    // A C++ exception must not travel through the reader's COM frames, so it is stopped here and
    // only its text goes on.
    operation::keep(site, errorText, callback, step);
    // The stored text decides, not the outcome of this one callback. A failure code returned to
    // the reader makes it abandon the parse.
    return errorText.empty() ? S_OK : E_FAIL;
}

}  // namespace

HRESULT ContentHandlerWrapper::QueryInterface(REFIID riid, void** object)
{
    // COM wants the out pointer set to null when the interface is refused, so it is cleared before
    // the identifier is checked.
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != MSXML2::IID_ISAXContentHandler)
        return E_NOINTERFACE;
    *object = static_cast<MSXML2::ISAXContentHandler*>(this);
    // The caller receives a reference of its own and has to release it.
    AddRef();
    return S_OK;
}

// The reader delivers the locator ahead of startDocument, so a handler that wants positions can
// store it here.
HRESULT ContentHandlerWrapper::raw_putDocumentLocator(MSXML2::ISAXLocator* locator)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_putDocumentLocator", 37),
                 L"Unable to put document locator", [&] { putDocumentLocator(locator); });
}

HRESULT ContentHandlerWrapper::raw_startDocument()
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_startDocument", 43), L"Unable to start document",
                 [&] { startDocument(); });
}

HRESULT ContentHandlerWrapper::raw_endDocument()
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_endDocument", 49), L"Unable to end document",
                 [&] { endDocument(); });
}

HRESULT ContentHandlerWrapper::raw_startPrefixMapping(const wchar_t* prefix, int prefixLength, const wchar_t* uri,
                                                      int uriLength)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_startPrefixMapping", 56),
                 L"Unable to start prefix mapping", [&] { startPrefixMapping(prefix, prefixLength, uri, uriLength); });
}

HRESULT ContentHandlerWrapper::raw_endPrefixMapping(const wchar_t* prefix, int prefixLength)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_endPrefixMapping", 62),
                 L"Unable to end prefix mapping", [&] { endPrefixMapping(prefix, prefixLength); });
}

// The names come as pointer and length and need not end in a zero, so handlers must use the
// lengths. The attribute list is valid only during this call.
HRESULT ContentHandlerWrapper::raw_startElement(const wchar_t* uri, int uriLength, const wchar_t* localName,
                                                int localNameLength, const wchar_t* qName, int qNameLength,
                                                MSXML2::ISAXAttributes* attributes)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_startElement", 70), L"Unable to start element",
                 [&] { startElement(uri, uriLength, localName, localNameLength, qName, qNameLength, attributes); });
}

HRESULT ContentHandlerWrapper::raw_endElement(const wchar_t* uri, int uriLength, const wchar_t* localName,
                                              int localNameLength, const wchar_t* qName, int qNameLength)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_endElement", 78), L"Unable to end element",
                 [&] { endElement(uri, uriLength, localName, localNameLength, qName, qNameLength); });
}

// The reader may deliver one run of text in several calls, so a handler that needs the whole text
// has to join the pieces until the element ends.
HRESULT ContentHandlerWrapper::raw_characters(const wchar_t* chars, int length)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_characters", 84), L"Unable to call characters",
                 [&] { characters(chars, length); });
}

HRESULT ContentHandlerWrapper::raw_ignorableWhitespace(const wchar_t* chars, int length)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_ignorableWhitespace", 90),
                 L"Unable to ignore whitespaces", [&] { ignorableWhitespace(chars, length); });
}

HRESULT ContentHandlerWrapper::raw_processingInstruction(const wchar_t* target, int targetLength, const wchar_t* data,
                                                         int dataLength)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_processingInstruction", 97),
                 L"Unable to process instruction",
                 [&] { processingInstruction(target, targetLength, data, dataLength); });
}

HRESULT ContentHandlerWrapper::raw_skippedEntity(const wchar_t* name, int nameLength)
{
    return enter(errorText, OPERATION_SITE("ContentHandlerWrapper::raw_skippedEntity", 104), L"Unable to skip entity",
                 [&] { skippedEntity(name, nameLength); });
}

// The default events do nothing and so count as success; a handler supplies just the ones it
// needs.
void ContentHandlerWrapper::putDocumentLocator(MSXML2::ISAXLocator*) {}
void ContentHandlerWrapper::startDocument() {}
void ContentHandlerWrapper::endDocument() {}
void ContentHandlerWrapper::startPrefixMapping(const wchar_t*, int, const wchar_t*, int) {}
void ContentHandlerWrapper::endPrefixMapping(const wchar_t*, int) {}
void ContentHandlerWrapper::startElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*, int,
                                         MSXML2::ISAXAttributes*)
{
}
void ContentHandlerWrapper::endElement(const wchar_t*, int, const wchar_t*, int, const wchar_t*, int) {}
void ContentHandlerWrapper::characters(const wchar_t*, int) {}
void ContentHandlerWrapper::ignorableWhitespace(const wchar_t*, int) {}
void ContentHandlerWrapper::processingInstruction(const wchar_t*, int, const wchar_t*, int) {}
void ContentHandlerWrapper::skippedEntity(const wchar_t*, int) {}

void ContentHandlerWrapper::parseURL(const std::wstring& url)
{
    // Declared outside the block below, as the reader must stay alive through the parse, while the
    // plain IUnknown is released at the block's end.
    MSXML2::ISAXXMLReaderPtr reader;
    {
        IUnknownPtr unknown;
        // The object is first obtained as IUnknown, then put into the running state by OleRun, and
        // only then asked for the reader interface.
        HRESULT hr = CoCreateInstance(MSXML2::CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_IUnknown,
                                      reinterpret_cast<void**>(&unknown));
        // Each step runs only if the one before succeeded, so hr still holds the first failure
        // when it is thrown below.
        if (SUCCEEDED(hr))
            hr = OleRun(unknown);
        if (SUCCEEDED(hr))
            hr = unknown->QueryInterface(MSXML2::IID_ISAXXMLReader, reinterpret_cast<void**>(&reader));
        if (FAILED(hr))
            _com_issue_error(hr);
    }
    // Must come before the parse, or the events would reach nobody.
    reader->putContentHandler(this);

    // The raw form returns the code instead of throwing, which leaves room to prefer a callback's
    // own message over it.
    const HRESULT hr = reader->raw_parseURL(url.c_str());
    if (SUCCEEDED(hr))
        return;
    // When a callback failed, the reader's code is merely the E_FAIL that enter() gave it; the
    // stored text says what really happened.
    if (!errorText.empty())
        throw vexception(errorText, THROW_SITE("ContentHandlerWrapper::parseURL", 143));
    // The reader's own account of the failure (a line and column, a refused declaration) goes to
    // a log line of its own: the error's text stays the code alone, as callers know it, and the
    // caller reports the failure itself.
    IErrorInfo* info = nullptr;
    // S_OK means an error object was there; its ownership passes to this code, hence the Release()
    // below. It is fetched right after the parse, as later COM calls could replace it.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description && SysStringLen(description) > 0)
            log(LogManager::Warning, L"XML reader: %s",
                RunTime::clipForLog(std::wstring(description, SysStringLen(description))));
        // Accepts null, so it also covers a GetDescription() that gave no text.
        SysFreeString(description);
        info->Release();
    }
    // The cast shows the code as its unsigned 32 bits: E_FAIL reads "XML parsing error:
    // 0x80004005".
    throw vexception(formatString(L"XML parsing error: 0x%lX", static_cast<DWORD>(hr)),
                     THROW_SITE("ContentHandlerWrapper::parseURL", 154));
}

// A missing attribute and one present but empty both give an empty string, so callers cannot tell
// them apart by the result. A null list and other failures throw a COM error.
std::wstring getAttributeValue(MSXML2::ISAXAttributes* attributes, const std::wstring& localName,
                               const std::wstring& namespaceUri)
{
    if (!attributes)
        _com_issue_error(E_POINTER);
    const wchar_t* value = nullptr;
    int length = 0;
    const HRESULT hr =
        attributes->raw_getValueFromName(namespaceUri.c_str(), static_cast<int>(namespaceUri.size()), localName.c_str(),
                                         static_cast<int>(localName.size()), &value, &length);
    // The list's answer for a name it does not hold.
    if (hr == E_INVALIDARG)
        return std::wstring();
    if (FAILED(hr))
        _com_issue_errorex(hr, attributes, MSXML2::IID_ISAXAttributes);
    // The text belongs to the attribute list and need not end in a zero, so it is copied by its
    // length.
    return std::wstring(value, static_cast<size_t>(length));
}
