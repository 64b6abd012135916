// The base of the system's SAX content handlers: the COM object the XML reader calls, whose entry
// points hand each event to an ordinary virtual callback, keep every exception inside, remember
// the text of a failure and answer the reader with an HRESULT.
#pragma once

#include <string>

#include <msxml6.h>

class ContentHandlerWrapper : public MSXML2::ISAXContentHandler {
public:
    ContentHandlerWrapper() = default;
    ContentHandlerWrapper(const ContentHandlerWrapper&) = delete;
    ContentHandlerWrapper& operator=(const ContentHandlerWrapper&) = delete;
    // Not virtual: a handler is a local object destroyed as its own type.
    ~ContentHandlerWrapper() = default;

    // The object's own address serves IUnknown and ISAXContentHandler; it counts no references,
    // its lifetime is its owner's.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE raw_putDocumentLocator(MSXML2::ISAXLocator* locator) override;
    HRESULT STDMETHODCALLTYPE raw_startDocument() override;
    HRESULT STDMETHODCALLTYPE raw_endDocument() override;
    HRESULT STDMETHODCALLTYPE raw_startPrefixMapping(const wchar_t* prefix, int prefixLength, const wchar_t* uri,
                                                     int uriLength) override;
    HRESULT STDMETHODCALLTYPE raw_endPrefixMapping(const wchar_t* prefix, int prefixLength) override;
    HRESULT STDMETHODCALLTYPE raw_startElement(const wchar_t* uri, int uriLength, const wchar_t* localName,
                                               int localNameLength, const wchar_t* qName, int qNameLength,
                                               MSXML2::ISAXAttributes* attributes) override;
    HRESULT STDMETHODCALLTYPE raw_endElement(const wchar_t* uri, int uriLength, const wchar_t* localName,
                                             int localNameLength, const wchar_t* qName, int qNameLength) override;
    HRESULT STDMETHODCALLTYPE raw_characters(const wchar_t* chars, int length) override;
    HRESULT STDMETHODCALLTYPE raw_ignorableWhitespace(const wchar_t* chars, int length) override;
    HRESULT STDMETHODCALLTYPE raw_processingInstruction(const wchar_t* target, int targetLength, const wchar_t* data,
                                                        int dataLength) override;
    HRESULT STDMETHODCALLTYPE raw_skippedEntity(const wchar_t* name, int nameLength) override;

    // The callbacks: each ignores its event here and reports failure by throwing. Texts are the
    // reader's own buffers, valid for the call only and read by their count.
    virtual void putDocumentLocator(MSXML2::ISAXLocator* locator);
    virtual void startDocument();
    virtual void endDocument();
    virtual void startPrefixMapping(const wchar_t* prefix, int prefixLength, const wchar_t* uri, int uriLength);
    virtual void endPrefixMapping(const wchar_t* prefix, int prefixLength);
    virtual void startElement(const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength,
                              const wchar_t* qName, int qNameLength, MSXML2::ISAXAttributes* attributes);
    virtual void endElement(const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength,
                            const wchar_t* qName, int qNameLength);
    virtual void characters(const wchar_t* chars, int length);
    virtual void ignorableWhitespace(const wchar_t* chars, int length);
    virtual void processingInstruction(const wchar_t* target, int targetLength, const wchar_t* data, int dataLength);
    virtual void skippedEntity(const wchar_t* name, int nameLength);

    // Parses the document at the URL or path with this object as content handler; a failed parse
    // throws vexception, a reader that cannot be made or refuses the handler _com_error.
    void parseURL(const std::wstring& url);

    // Full text of the latest failure of a callback; never cleared, as a handler serves one parse.
    std::wstring errorText;
};

// One attribute of an element by namespace and local name; absent reads as empty.
std::wstring getAttributeValue(MSXML2::ISAXAttributes* attributes, const std::wstring& localName,
                               const std::wstring& namespaceUri);
