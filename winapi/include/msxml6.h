// The XML classes version 6 as their type library presents them to C++: interfaces in the
// namespace MSXML2 whose entry points are named raw_... (property accessors get_/put_), counted
// pointer types named ...Ptr, and wrappers without the prefix that turn a failed HRESULT into
// _com_error. Only the slot order is fixed by the platform; the wrappers cover what callers use.
#pragma once

#include <comdef.h>
#include <comip.h>
#include <oaidl.h>
#include <objbase.h>

namespace MSXML2 {

// These forward declarations let the interfaces below name one another in pointer parameters
// whatever their order. A type that gets no body here, such as ISAXErrorHandler or IXMLDOMText,
// stays incomplete: its pointer can be passed on or compared with null, but not even Release can
// be called through it.
struct ISAXLocator;
struct ISAXAttributes;
struct ISAXContentHandler;
struct ISAXEntityResolver;
struct ISAXDTDHandler;
struct ISAXErrorHandler;
struct ISAXXMLReader;
struct IMXAttributes;
struct IXMLDOMNode;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMDocument;
struct IXMLDOMElement;
struct IXMLDOMAttribute;
struct IXMLDOMDocumentType;
struct IXMLDOMImplementation;
struct IXMLDOMDocumentFragment;
struct IXMLDOMText;
struct IXMLDOMComment;
struct IXMLDOMCDATASection;
struct IXMLDOMProcessingInstruction;
struct IXMLDOMEntityReference;
struct IXMLDOMParseError;

// {88D96A0C-F192-11D4-A65F-0040963251E5}
inline constexpr CLSID CLSID_SAXXMLReader60 = {
    0x88D96A0C, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
// {88D96A0E-F192-11D4-A65F-0040963251E5}
inline constexpr CLSID CLSID_SAXAttributes60 = {
    0x88D96A0E, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
// {88D96A05-F192-11D4-A65F-0040963251E5}
inline constexpr CLSID CLSID_DOMDocument60 = {
    0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};

// {9B7E472A-0DE4-4640-BFF3-84D38A051C31}
inline constexpr IID IID_ISAXLocator = {0x9B7E472A, 0x0DE4, 0x4640, {0xBF, 0xF3, 0x84, 0xD3, 0x8A, 0x05, 0x1C, 0x31}};
// {F078ABE1-45D2-4832-91EA-4466CE2F25C9}
inline constexpr IID IID_ISAXAttributes = {
    0xF078ABE1, 0x45D2, 0x4832, {0x91, 0xEA, 0x44, 0x66, 0xCE, 0x2F, 0x25, 0xC9}};
// {1545CDFA-9E4E-4497-A8A4-2BF7D0112C44}
inline constexpr IID IID_ISAXContentHandler = {
    0x1545CDFA, 0x9E4E, 0x4497, {0xA8, 0xA4, 0x2B, 0xF7, 0xD0, 0x11, 0x2C, 0x44}};
// {A4F96ED0-F829-476E-81C0-CDC7BD2A0802}
inline constexpr IID IID_ISAXXMLReader = {0xA4F96ED0, 0xF829, 0x476E, {0x81, 0xC0, 0xCD, 0xC7, 0xBD, 0x2A, 0x08, 0x02}};
// {F10D27CC-3EC0-415C-8ED8-77AB1C5E7262}
inline constexpr IID IID_IMXAttributes = {0xF10D27CC, 0x3EC0, 0x415C, {0x8E, 0xD8, 0x77, 0xAB, 0x1C, 0x5E, 0x72, 0x62}};
// {2933BF80-7B36-11D2-B20E-00C04F983E60}
inline constexpr IID IID_IXMLDOMNode = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
// {2933BF81-7B36-11D2-B20E-00C04F983E60}
inline constexpr IID IID_IXMLDOMDocument = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
// {2933BF82-7B36-11D2-B20E-00C04F983E60}
inline constexpr IID IID_IXMLDOMNodeList = {
    0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
// {2933BF83-7B36-11D2-B20E-00C04F983E60}
inline constexpr IID IID_IXMLDOMNamedNodeMap = {
    0x2933BF83, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
// {2933BF85-7B36-11D2-B20E-00C04F983E60}
inline constexpr IID IID_IXMLDOMAttribute = {
    0x2933BF85, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
// {2933BF86-7B36-11D2-B20E-00C04F983E60}
inline constexpr IID IID_IXMLDOMElement = {
    0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// Wrappers call this for a failed HRESULT.
inline HRESULT checked(HRESULT hr, IUnknown* object, REFIID iid)
{
    // FAILED looks only at the sign bit, so S_FALSE (1) passes while E_FAIL (0x80004005) throws.
    // The object and iid name the interface that failed, so that its error information can be
    // looked up for the exception.
    if (FAILED(hr))
        _com_issue_errorex(hr, object, iid);
    // The success code is handed back rather than reduced to S_OK, because S_FALSE often means
    // "nothing there" and a caller may need to tell the two apart.
    return hr;
}

// ---- SAX ----

struct ISAXLocator : public IUnknown {
    // Binary callers find a method by its position. QueryInterface, AddRef and Release take slots
    // 0 to 2, so this one is slot 3; inserting or moving a declaration would make callers land in
    // the wrong method.
    STDMETHOD(raw_getColumnNumber)(int* column) PURE;
    STDMETHOD(raw_getLineNumber)(int* line) PURE;
    STDMETHOD(raw_getPublicId)(const wchar_t** publicId) PURE;
    STDMETHOD(raw_getSystemId)(const wchar_t** systemId) PURE;

protected:
    // Protected, so that deleting through an interface pointer does not compile; lifetime goes
    // through Release. It is not virtual because a virtual destructor would add entries to the
    // vtable and break the slot order.
    ~ISAXLocator() = default;
};

struct ISAXAttributes : public IUnknown {
    STDMETHOD(raw_getLength)(int* length) PURE;
    // SAX strings come as a pointer plus a length and need not end in a zero, so copy exactly that
    // many characters. Indexes run from 0 to the length of the list minus 1.
    STDMETHOD(raw_getURI)(int index, const wchar_t** uri, int* uriLength) PURE;
    STDMETHOD(raw_getLocalName)(int index, const wchar_t** localName, int* localNameLength) PURE;
    STDMETHOD(raw_getQName)(int index, const wchar_t** qName, int* qNameLength) PURE;
    STDMETHOD(raw_getName)
    (int index, const wchar_t** uri, int* uriLength, const wchar_t** localName, int* localNameLength,
     const wchar_t** qName, int* qNameLength) PURE;
    // Looks up by namespace and local name, whatever prefix the document chose. For x:id with x
    // bound to "urn:x", pass "urn:x" with 5 and "id" with 2.
    STDMETHOD(raw_getIndexFromName)
    (const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength, int* index) PURE;
    // Looks up by the name as written, prefix included: "x:id" with length 4. It misses the same
    // attribute when a document binds another prefix to the namespace.
    STDMETHOD(raw_getIndexFromQName)(const wchar_t* qName, int qNameLength, int* index) PURE;
    STDMETHOD(raw_getType)(int index, const wchar_t** type, int* typeLength) PURE;
    STDMETHOD(raw_getTypeFromName)
    (const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength, const wchar_t** type,
     int* typeLength) PURE;
    STDMETHOD(raw_getTypeFromQName)(const wchar_t* qName, int qNameLength, const wchar_t** type, int* typeLength) PURE;
    STDMETHOD(raw_getValue)(int index, const wchar_t** value, int* valueLength) PURE;
    STDMETHOD(raw_getValueFromName)
    (const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength, const wchar_t** value,
     int* valueLength) PURE;
    STDMETHOD(raw_getValueFromQName)
    (const wchar_t* qName, int qNameLength, const wchar_t** value, int* valueLength) PURE;

    // If the lookup reports an absent attribute as a failed HRESULT, this throws. Use the raw_
    // form for optional attributes, where absence is an ordinary result.
    HRESULT getValueFromName(const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength,
                             const wchar_t** value, int* valueLength)
    {
        return checked(raw_getValueFromName(uri, uriLength, localName, localNameLength, value, valueLength), this,
                       IID_ISAXAttributes);
    }

protected:
    ~ISAXAttributes() = default;
};

struct ISAXContentHandler : public IUnknown {
    // The application implements this interface and the reader calls it. The locator comes before
    // raw_startDocument and describes the current position only while the parse is running.
    STDMETHOD(raw_putDocumentLocator)(ISAXLocator* locator) PURE;
    STDMETHOD(raw_startDocument)() PURE;
    STDMETHOD(raw_endDocument)() PURE;
    // Reported before the raw_startElement of the element that declares the prefix; the matching
    // raw_endPrefixMapping follows that element's raw_endElement. A handler that keeps a table of
    // prefixes must therefore not tie it to the element calls.
    STDMETHOD(raw_startPrefixMapping)(const wchar_t* prefix, int prefixLength, const wchar_t* uri, int uriLength) PURE;
    STDMETHOD(raw_endPrefixMapping)(const wchar_t* prefix, int prefixLength) PURE;
    // For <p:item> the local name is "item" with length 4 and the qualified name "p:item" with
    // length 6. The strings and the attributes object are lent for the duration of the call, so
    // copy what is needed later. A failed HRESULT stops the parse; a handler that uses the
    // throwing wrappers has to turn _com_error back into an HRESULT before it returns.
    STDMETHOD(raw_startElement)
    (const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength, const wchar_t* qName,
     int qNameLength, ISAXAttributes* attributes) PURE;
    STDMETHOD(raw_endElement)
    (const wchar_t* uri, int uriLength, const wchar_t* localName, int localNameLength, const wchar_t* qName,
     int qNameLength) PURE;
    // One run of text may arrive in several calls, split at places the handler cannot predict.
    // Collect the pieces and use them at the next element start or end.
    STDMETHOD(raw_characters)(const wchar_t* chars, int length) PURE;
    STDMETHOD(raw_ignorableWhitespace)(const wchar_t* chars, int length) PURE;
    STDMETHOD(raw_processingInstruction)
    (const wchar_t* target, int targetLength, const wchar_t* data, int dataLength) PURE;
    STDMETHOD(raw_skippedEntity)(const wchar_t* name, int nameLength) PURE;

protected:
    ~ISAXContentHandler() = default;
};

struct ISAXXMLReader : public IUnknown {
    STDMETHOD(raw_getFeature)(const wchar_t* name, VARIANT_BOOL* value) PURE;
    // Features are switches looked up by name and must be set before the parse they are meant to
    // affect.
    STDMETHOD(raw_putFeature)(const wchar_t* name, VARIANT_BOOL value) PURE;
    STDMETHOD(raw_getProperty)(const wchar_t* name, VARIANT* value) PURE;
    STDMETHOD(raw_putProperty)(const wchar_t* name, VARIANT value) PURE;
    STDMETHOD(raw_getEntityResolver)(ISAXEntityResolver** resolver) PURE;
    STDMETHOD(raw_putEntityResolver)(ISAXEntityResolver* resolver) PURE;
    STDMETHOD(raw_getContentHandler)(ISAXContentHandler** handler) PURE;
    STDMETHOD(raw_putContentHandler)(ISAXContentHandler* handler) PURE;
    STDMETHOD(raw_getDTDHandler)(ISAXDTDHandler** handler) PURE;
    STDMETHOD(raw_putDTDHandler)(ISAXDTDHandler* handler) PURE;
    STDMETHOD(raw_getErrorHandler)(ISAXErrorHandler** handler) PURE;
    STDMETHOD(raw_putErrorHandler)(ISAXErrorHandler* handler) PURE;
    STDMETHOD(raw_getBaseURL)(const wchar_t** baseUrl) PURE;
    STDMETHOD(raw_putBaseURL)(const wchar_t* baseUrl) PURE;
    STDMETHOD(raw_getSecureBaseURL)(const wchar_t** secureBaseUrl) PURE;
    STDMETHOD(raw_putSecureBaseURL)(const wchar_t* secureBaseUrl) PURE;
    STDMETHOD(raw_parse)(VARIANT input) PURE;
    STDMETHOD(raw_parseURL)(const wchar_t* url) PURE;

    // Set the handler before parsing, since it is what receives the document's events; the reader
    // itself builds no tree.
    HRESULT putContentHandler(ISAXContentHandler* handler)
    {
        return checked(raw_putContentHandler(handler), this, IID_ISAXXMLReader);
    }
    // The handler's methods run inside this call, on the same thread, and the call returns when
    // the document is finished. A failure returned by the handler comes out here as an exception,
    // just like a syntax error or an unreadable URL.
    HRESULT parseURL(const wchar_t* url) { return checked(raw_parseURL(url), this, IID_ISAXXMLReader); }

protected:
    ~ISAXXMLReader() = default;
};

// The writable side of an attribute list. The SAXAttributes class also implements ISAXAttributes,
// so the filled object can be queried for that interface and passed to raw_startElement. Deriving
// from IDispatch puts four more slots after those of IUnknown, so raw_addAttribute is slot 7.
struct IMXAttributes : public IDispatch {
    STDMETHOD(raw_addAttribute)(BSTR uri, BSTR localName, BSTR qName, BSTR type, BSTR value) PURE;
    STDMETHOD(raw_addAttributeFromIndex)(VARIANT attributes, int index) PURE;
    STDMETHOD(raw_clear)() PURE;
    STDMETHOD(raw_removeAttribute)(int index) PURE;
    STDMETHOD(raw_setAttribute)(int index, BSTR uri, BSTR localName, BSTR qName, BSTR type, BSTR value) PURE;
    STDMETHOD(raw_setAttributes)(VARIANT attributes) PURE;
    STDMETHOD(raw_setLocalName)(int index, BSTR localName) PURE;
    STDMETHOD(raw_setQName)(int index, BSTR qName) PURE;
    STDMETHOD(raw_setType)(int index, BSTR type) PURE;
    STDMETHOD(raw_setURI)(int index, BSTR uri) PURE;
    STDMETHOD(raw_setValue)(int index, BSTR value) PURE;

    // Taking _bstr_t lets callers pass plain wide literals. The temporaries made from them live
    // until the full call expression ends, which is long enough for the raw call to read them.
    HRESULT addAttribute(const _bstr_t& uri, const _bstr_t& localName, const _bstr_t& qName, const _bstr_t& type,
                         const _bstr_t& value)
    {
        // The conversion to BSTR lends the string and gives up no ownership: the _bstr_t objects
        // still free their strings afterwards.
        return checked(raw_addAttribute(uri, localName, qName, type, value), this, IID_IMXAttributes);
    }
    // Needed when one object serves several elements in turn; without it the attributes of the
    // previous element would be written again on the next one.
    HRESULT clear() { return checked(raw_clear(), this, IID_IMXAttributes); }

protected:
    ~IMXAttributes() = default;
};

// ---- DOM ----

enum tagDOMNodeType {
    // Not a kind of node: GetnodeType starts from it. The values 1 to 12 are the DOM standard's
    // nodeType numbers and must keep them, as they cross the interface as plain numbers.
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    // Distinct from NODE_TEXT, so code that gathers character data by node type has to accept both
    // 3 and 4.
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};
typedef enum tagDOMNodeType DOMNodeType;

// Common base of the element, attribute and document interfaces. It adds 36 slots to the 7 of
// IDispatch, so the first method of a derived interface is slot 43; a slot added here would shift
// all three.
struct IXMLDOMNode : public IDispatch {
    STDMETHOD(get_nodeName)(BSTR* name) PURE;
    STDMETHOD(get_nodeValue)(VARIANT* value) PURE;
    STDMETHOD(put_nodeValue)(VARIANT value) PURE;
    STDMETHOD(get_nodeType)(DOMNodeType* type) PURE;
    STDMETHOD(get_parentNode)(IXMLDOMNode** parent) PURE;
    STDMETHOD(get_childNodes)(IXMLDOMNodeList** children) PURE;
    // A node without children yields a null pointer with S_FALSE, which is a success code. Test
    // the pointer, not just the HRESULT, before using it; the same goes for the sibling accessors.
    STDMETHOD(get_firstChild)(IXMLDOMNode** child) PURE;
    STDMETHOD(get_lastChild)(IXMLDOMNode** child) PURE;
    STDMETHOD(get_previousSibling)(IXMLDOMNode** sibling) PURE;
    STDMETHOD(get_nextSibling)(IXMLDOMNode** sibling) PURE;
    STDMETHOD(get_attributes)(IXMLDOMNamedNodeMap** attributes) PURE;
    // The reference child travels in a VARIANT so that it can be left out, in which case the new
    // node goes to the end. A node returned through the last parameter carries a reference that
    // the caller must release.
    STDMETHOD(raw_insertBefore)(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) PURE;
    STDMETHOD(raw_replaceChild)(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** outOldChild) PURE;
    STDMETHOD(raw_removeChild)(IXMLDOMNode* child, IXMLDOMNode** outOldChild) PURE;
    STDMETHOD(raw_appendChild)(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) PURE;
    STDMETHOD(raw_hasChildNodes)(VARIANT_BOOL* has) PURE;
    STDMETHOD(get_ownerDocument)(IXMLDOMDocument** document) PURE;
    STDMETHOD(raw_cloneNode)(VARIANT_BOOL deep, IXMLDOMNode** clone) PURE;
    STDMETHOD(get_nodeTypeString)(BSTR* type) PURE;
    STDMETHOD(get_text)(BSTR* text) PURE;
    STDMETHOD(put_text)(BSTR text) PURE;
    STDMETHOD(get_specified)(VARIANT_BOOL* specified) PURE;
    STDMETHOD(get_definition)(IXMLDOMNode** definition) PURE;
    STDMETHOD(get_nodeTypedValue)(VARIANT* value) PURE;
    STDMETHOD(put_nodeTypedValue)(VARIANT value) PURE;
    STDMETHOD(get_dataType)(VARIANT* type) PURE;
    STDMETHOD(put_dataType)(BSTR type) PURE;
    STDMETHOD(get_xml)(BSTR* xml) PURE;
    STDMETHOD(raw_transformNode)(IXMLDOMNode* stylesheet, BSTR* result) PURE;
    STDMETHOD(raw_selectNodes)(BSTR query, IXMLDOMNodeList** nodes) PURE;
    // No match is not an error: the result is S_FALSE with a null node. XPath 1.0 treats an
    // unprefixed name as being in no namespace, so elements under a default namespace are found
    // only through a prefix registered for the query.
    STDMETHOD(raw_selectSingleNode)(BSTR query, IXMLDOMNode** node) PURE;
    STDMETHOD(get_parsed)(VARIANT_BOOL* parsed) PURE;
    STDMETHOD(get_namespaceURI)(BSTR* uri) PURE;
    STDMETHOD(get_prefix)(BSTR* prefix) PURE;
    STDMETHOD(get_baseName)(BSTR* name) PURE;
    STDMETHOD(raw_transformNodeToObject)(IXMLDOMNode* stylesheet, VARIANT output) PURE;

    _bstr_t GetnodeName()
    {
        BSTR name = nullptr;
        checked(get_nodeName(&name), this, IID_IXMLDOMNode);
        // The false argument makes _bstr_t take over the string instead of copying it. With a
        // copy, the BSTR that the call allocated would have no owner and leak.
        return _bstr_t(name, false);
    }
    // Nodes such as elements have no value in the DOM, so check vt for VT_NULL before converting
    // the result to a string.
    _variant_t GetnodeValue()
    {
        // Starts as VT_EMPTY, and its destructor clears whatever the call stored, also when
        // checked throws.
        _variant_t value;
        checked(get_nodeValue(&value), this, IID_IXMLDOMNode);
        return value;
    }
    DOMNodeType GetnodeType()
    {
        DOMNodeType type = NODE_INVALID;
        checked(get_nodeType(&type), this, IID_IXMLDOMNode);
        return type;
    }
    // Serialises the node with its whole subtree, so the cost grows with the size of the tree
    // below it. As in GetnodeName, the returned BSTR is taken over, not copied.
    _bstr_t Getxml()
    {
        BSTR xml = nullptr;
        checked(get_xml(&xml), this, IID_IXMLDOMNode);
        return _bstr_t(xml, false);
    }

protected:
    ~IXMLDOMNode() = default;
};

struct IXMLDOMNodeList : public IDispatch {
    // Counts from 0; an index past the end gives a null item with S_FALSE rather than a failure.
    STDMETHOD(get_item)(LONG index, IXMLDOMNode** item) PURE;
    STDMETHOD(get_length)(LONG* length) PURE;
    // Moves a cursor kept inside the list, so two loops over the same list object disturb each
    // other. raw_reset puts the cursor back before the first node.
    STDMETHOD(raw_nextNode)(IXMLDOMNode** next) PURE;
    STDMETHOD(raw_reset)() PURE;
    // The double underscore is intended: the accessor prefix get_ is followed by a property that
    // is itself called _newEnum.
    STDMETHOD(get__newEnum)(IUnknown** enumerator) PURE;

    // A list from get_childNodes is live, so the length changes with the tree. After removing item
    // 0 of three, the former item 1 is item 0; a loop that removes nodes should count down or keep
    // taking item 0.
    LONG Getlength()
    {
        LONG length = 0;
        checked(get_length(&length), this, IID_IXMLDOMNodeList);
        return length;
    }

protected:
    ~IXMLDOMNodeList() = default;
};

struct IXMLDOMNamedNodeMap : public IDispatch {
    STDMETHOD(raw_getNamedItem)(BSTR name, IXMLDOMNode** item) PURE;
    STDMETHOD(raw_setNamedItem)(IXMLDOMNode* item, IXMLDOMNode** outItem) PURE;
    STDMETHOD(raw_removeNamedItem)(BSTR name, IXMLDOMNode** outItem) PURE;
    STDMETHOD(get_item)(LONG index, IXMLDOMNode** item) PURE;
    STDMETHOD(get_length)(LONG* length) PURE;
    // Takes the name without its prefix and the namespace separately, whereas raw_getNamedItem
    // wants the name as written.
    STDMETHOD(raw_getQualifiedItem)(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) PURE;
    STDMETHOD(raw_removeQualifiedItem)(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) PURE;
    STDMETHOD(raw_nextNode)(IXMLDOMNode** next) PURE;
    STDMETHOD(raw_reset)() PURE;
    STDMETHOD(get__newEnum)(IUnknown** enumerator) PURE;

protected:
    ~IXMLDOMNamedNodeMap() = default;
};

// An attribute is a node but not a child of its element: it is reached through get_attributes or
// raw_getAttributeNode, and its parent is null.
struct IXMLDOMAttribute : public IXMLDOMNode {
    STDMETHOD(get_name)(BSTR* name) PURE;
    STDMETHOD(get_value)(VARIANT* value) PURE;
    STDMETHOD(put_value)(VARIANT value) PURE;

protected:
    ~IXMLDOMAttribute() = default;
};

struct IXMLDOMElement : public IXMLDOMNode {
    STDMETHOD(get_tagName)(BSTR* name) PURE;
    // A missing attribute gives S_FALSE and a VT_NULL value, which tells it apart from one that is
    // present but has an empty string.
    STDMETHOD(raw_getAttribute)(BSTR name, VARIANT* value) PURE;
    STDMETHOD(raw_setAttribute)(BSTR name, VARIANT value) PURE;
    STDMETHOD(raw_removeAttribute)(BSTR name) PURE;
    STDMETHOD(raw_getAttributeNode)(BSTR name, IXMLDOMAttribute** attribute) PURE;
    STDMETHOD(raw_setAttributeNode)(IXMLDOMAttribute* attribute, IXMLDOMAttribute** outAttribute) PURE;
    STDMETHOD(raw_removeAttributeNode)(IXMLDOMAttribute* attribute, IXMLDOMAttribute** outAttribute) PURE;
    STDMETHOD(raw_getElementsByTagName)(BSTR name, IXMLDOMNodeList** elements) PURE;
    STDMETHOD(raw_normalize)() PURE;

    // Sets the value whether or not the attribute exists already, so a repeated call overwrites
    // and creates no duplicate.
    HRESULT setAttribute(const _bstr_t& name, const _variant_t& value)
    {
        // Passing the value as VARIANT copies only the plain structure. The string or object
        // inside still belongs to the _variant_t, which releases it; the callee must not.
        return checked(raw_setAttribute(name, value), this, IID_IXMLDOMElement);
    }

protected:
    ~IXMLDOMElement() = default;
};

struct IXMLDOMDocument : public IXMLDOMNode {
    STDMETHOD(get_doctype)(IXMLDOMDocumentType** doctype) PURE;
    STDMETHOD(get_implementation)(IXMLDOMImplementation** implementation) PURE;
    STDMETHOD(get_documentElement)(IXMLDOMElement** element) PURE;
    STDMETHOD(putref_documentElement)(IXMLDOMElement* element) PURE;
    // Only creates the element. It becomes part of the document when it is added with
    // raw_appendChild or raw_insertBefore; the other create methods work the same way.
    STDMETHOD(raw_createElement)(BSTR tagName, IXMLDOMElement** element) PURE;
    STDMETHOD(raw_createDocumentFragment)(IXMLDOMDocumentFragment** fragment) PURE;
    STDMETHOD(raw_createTextNode)(BSTR data, IXMLDOMText** text) PURE;
    STDMETHOD(raw_createComment)(BSTR data, IXMLDOMComment** comment) PURE;
    STDMETHOD(raw_createCDATASection)(BSTR data, IXMLDOMCDATASection** section) PURE;
    STDMETHOD(raw_createProcessingInstruction)(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) PURE;
    STDMETHOD(raw_createAttribute)(BSTR name, IXMLDOMAttribute** attribute) PURE;
    STDMETHOD(raw_createEntityReference)(BSTR name, IXMLDOMEntityReference** reference) PURE;
    STDMETHOD(raw_getElementsByTagName)(BSTR tagName, IXMLDOMNodeList** elements) PURE;
    // Use this for a node in a namespace: the namespace is fixed at creation, and adding an xmlns
    // attribute later does not move the node into it. The type is a DOMNodeType value, for example
    // 1 for an element.
    STDMETHOD(raw_createNode)(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) PURE;
    STDMETHOD(raw_nodeFromID)(BSTR id, IXMLDOMNode** node) PURE;
    // Malformed XML is reported through the flag and can come with S_FALSE, so a check of the
    // HRESULT alone would accept an empty document. get_parseError then has the details.
    STDMETHOD(raw_load)(VARIANT source, VARIANT_BOOL* successful) PURE;
    STDMETHOD(get_readyState)(LONG* state) PURE;
    STDMETHOD(get_parseError)(IXMLDOMParseError** error) PURE;
    STDMETHOD(get_url)(BSTR* url) PURE;
    STDMETHOD(get_async)(VARIANT_BOOL* async) PURE;
    // Loading is asynchronous by default. Set VARIANT_FALSE before raw_load if the tree is to be
    // read as soon as that call returns.
    STDMETHOD(put_async)(VARIANT_BOOL async) PURE;
    STDMETHOD(raw_abort)() PURE;
    STDMETHOD(raw_loadXML)(BSTR xml, VARIANT_BOOL* successful) PURE;
    STDMETHOD(raw_save)(VARIANT destination) PURE;
    STDMETHOD(get_validateOnParse)(VARIANT_BOOL* validate) PURE;
    STDMETHOD(put_validateOnParse)(VARIANT_BOOL validate) PURE;
    STDMETHOD(get_resolveExternals)(VARIANT_BOOL* resolve) PURE;
    STDMETHOD(put_resolveExternals)(VARIANT_BOOL resolve) PURE;
    STDMETHOD(get_preserveWhiteSpace)(VARIANT_BOOL* preserve) PURE;
    // Takes effect while parsing, so it must be set before raw_load or raw_loadXML; white space
    // already dropped does not come back.
    STDMETHOD(put_preserveWhiteSpace)(VARIANT_BOOL preserve) PURE;
    STDMETHOD(put_onreadystatechange)(VARIANT handler) PURE;
    STDMETHOD(put_ondataavailable)(VARIANT handler) PURE;
    STDMETHOD(put_ontransformnode)(VARIANT handler) PURE;

    // The type inside the VARIANT selects the destination: a string is a file name, while an
    // interface pointer can be a stream or another document.
    HRESULT save(const _variant_t& destination) { return checked(raw_save(destination), this, IID_IXMLDOMDocument); }

protected:
    ~IXMLDOMDocument() = default;
};

// The macro declares ISAXAttributesPtr and binds it to the IID given. Assigning a pointer of
// another interface type queries for that IID, so a mismatched pair would yield a pointer with the
// wrong vtable.
_COM_SMARTPTR_TYPEDEF(ISAXAttributes, IID_ISAXAttributes);
_COM_SMARTPTR_TYPEDEF(ISAXContentHandler, IID_ISAXContentHandler);
_COM_SMARTPTR_TYPEDEF(ISAXXMLReader, IID_ISAXXMLReader);
_COM_SMARTPTR_TYPEDEF(IMXAttributes, IID_IMXAttributes);
_COM_SMARTPTR_TYPEDEF(IXMLDOMNode, IID_IXMLDOMNode);
_COM_SMARTPTR_TYPEDEF(IXMLDOMNodeList, IID_IXMLDOMNodeList);
_COM_SMARTPTR_TYPEDEF(IXMLDOMNamedNodeMap, IID_IXMLDOMNamedNodeMap);
_COM_SMARTPTR_TYPEDEF(IXMLDOMAttribute, IID_IXMLDOMAttribute);
_COM_SMARTPTR_TYPEDEF(IXMLDOMElement, IID_IXMLDOMElement);
// The pointer holds one reference and releases it when it goes out of scope. The thread's COM
// initialisation must therefore outlast it.
_COM_SMARTPTR_TYPEDEF(IXMLDOMDocument, IID_IXMLDOMDocument);

}  // namespace MSXML2
