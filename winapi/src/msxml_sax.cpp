// The SAX reader and attribute lists of the XML classes, over expat. A document type declaration
// is refused, no external entity is ever read, and expat's guard against entity amplification
// stays as it is built.
#include "com.h"
#include "internal.h"
#include "unique_fd.h"

#include <msxml6.h>

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace winapi {

namespace {

using namespace MSXML2;

// Appends UTF-8 that expat has already checked as wide characters.
void appendUtf8(std::wstring& out, const char* text, size_t size)
{
    // The bytes are read as unsigned because plain char may be signed, and a lead byte such as
    // 0xE2 would then be negative and pass the test for ASCII.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + size;
    while (p < end) {
        unsigned c = *p++;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            continue;
        }
        // The lead byte gives the number of continuation bytes, and each of those adds six bits.
        // For E2 82 AC, extra is 2 and c starts as 0x02, then becomes 0x82 and finally 0x20AC. The
        // result is stored as a single wchar_t, which relies on the 32-bit wchar_t of Linux; no
        // surrogate pairs are made.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        c &= extra == 3 ? 0x07 : extra == 2 ? 0x0F : 0x1F;
        // The bound on p ends a sequence that is cut short at the end of the text instead of
        // reading past it.
        for (; extra > 0 && p < end; --extra)
            c = (c << 6) | (*p++ & 0x3F);
        out.push_back(static_cast<wchar_t>(c));
    }
}

// The text must be null-terminated and not null; callers with optional text pass "" instead.
// Clearing first lets one string serve many events.
void assignUtf8(std::wstring& out, const char* text) { out.clear(), appendUtf8(out, text, strlen(text)); }

// A name as expat reports it with namespace triplets: "uri\1local\1prefix", "uri\1local" or "local".
struct Name {
    // An empty uri means the name is in no namespace. The qname is not delivered by expat in one
    // piece, so assign() rebuilds it from the prefix and the local name.
    std::wstring uri, local, qname;

    // Splits one reported name into its three parts and overwrites all of them, so a Name can be
    // reused. "urn:a\1item\1p" gives uri "urn:a", local "item" and qname "p:item"; "urn:a\1item"
    // gives the same uri and local with qname "item"; "item" alone leaves uri empty.
    void assign(const char* reported)
    {
        const char* first = strchr(reported, '\x01');
        if (!first) {
            uri.clear();
            assignUtf8(local, reported);
            qname = local;
            return;
        }
        uri.clear();
        appendUtf8(uri, reported, static_cast<size_t>(first - reported));
        const char* localStart = first + 1;
        // The second separator is there only when the name was written with a prefix; without it
        // the local name runs to the end of the string.
        const char* second = strchr(localStart, '\x01');
        local.clear();
        appendUtf8(local, localStart, second ? static_cast<size_t>(second - localStart) : strlen(localStart));
        qname.clear();
        if (second) {
            assignUtf8(qname, second + 1);
            qname.push_back(L':');
        }
        qname += local;
    }
};

// One list entry. The reader sets type to a fixed text, while a writer's list stores whatever type
// its caller passes.
struct Attribute {
    Name name;
    std::wstring type;
    std::wstring value;
};

// Compares by explicit length, so the other text needs no terminator and embedded nulls count. A
// negative length matches nothing, and length 0 matches an empty text even when the pointer is
// null.
bool sameText(const std::wstring& text, const wchar_t* other, int length)
{
    if (length < 0 || static_cast<size_t>(length) != text.size())
        return false;
    return length == 0 || (other && wmemcmp(text.data(), other, static_cast<size_t>(length)) == 0);
}

// Lends a pointer into the string rather than a copy: it holds only until that entry is changed,
// reused or destroyed. The length counts wide characters without the terminator.
HRESULT give(const std::wstring& text, const wchar_t** out, int* length)
{
    if (!out || !length)
        return E_POINTER;
    *out = text.c_str();
    *length = static_cast<int>(text.size());
    return S_OK;
}

// The read-only half of an attribute list, over the entries its owner keeps.
template <typename Base>
class AttributeList : public Base {
public:
    HRESULT STDMETHODCALLTYPE raw_getLength(int* length) override
    {
        if (!length)
            return E_POINTER;
        *length = static_cast<int>(count_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_getURI(int index, const wchar_t** uri, int* length) override
    {
        // The index is checked before the entry is touched, and on a bad index the outputs are
        // left as they were.
        return valid(index) ? give(items_[index].name.uri, uri, length) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE raw_getLocalName(int index, const wchar_t** local, int* length) override
    {
        return valid(index) ? give(items_[index].name.local, local, length) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE raw_getQName(int index, const wchar_t** qname, int* length) override
    {
        return valid(index) ? give(items_[index].name.qname, qname, length) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE raw_getName(int index, const wchar_t** uri, int* uriLength, const wchar_t** local,
                                          int* localLength, const wchar_t** qname, int* qnameLength) override
    {
        if (!valid(index))
            return E_INVALIDARG;
        // The three parts are given in turn and the first failure ends the call, so a null pointer
        // for the local name returns E_POINTER after the uri has already been written.
        HRESULT hr = give(items_[index].name.uri, uri, uriLength);
        if (SUCCEEDED(hr))
            hr = give(items_[index].name.local, local, localLength);
        if (SUCCEEDED(hr))
            hr = give(items_[index].name.qname, qname, qnameLength);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE raw_getIndexFromName(const wchar_t* uri, int uriLength, const wchar_t* local,
                                                   int localLength, int* index) override
    {
        // When no entry matches, the caller's index is set to -1 as well as the call failing with
        // E_INVALIDARG.
        if (!index)
            return E_POINTER;
        *index = byName(uri, uriLength, local, localLength);
        return *index < 0 ? E_INVALIDARG : S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_getIndexFromQName(const wchar_t* qname, int qnameLength, int* index) override
    {
        if (!index)
            return E_POINTER;
        *index = byQName(qname, qnameLength);
        return *index < 0 ? E_INVALIDARG : S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_getType(int index, const wchar_t** type, int* length) override
    {
        return valid(index) ? give(items_[index].type, type, length) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE raw_getTypeFromName(const wchar_t* uri, int uriLength, const wchar_t* local,
                                                  int localLength, const wchar_t** type, int* length) override
    {
        // A name that is not found becomes index -1, which raw_getType refuses through valid(), so
        // the lookup needs no check of its own. The other lookups by name work the same way.
        return raw_getType(byName(uri, uriLength, local, localLength), type, length);
    }
    HRESULT STDMETHODCALLTYPE raw_getTypeFromQName(const wchar_t* qname, int qnameLength, const wchar_t** type,
                                                   int* length) override
    {
        return raw_getType(byQName(qname, qnameLength), type, length);
    }
    HRESULT STDMETHODCALLTYPE raw_getValue(int index, const wchar_t** value, int* length) override
    {
        return valid(index) ? give(items_[index].value, value, length) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE raw_getValueFromName(const wchar_t* uri, int uriLength, const wchar_t* local,
                                                   int localLength, const wchar_t** value, int* length) override
    {
        return raw_getValue(byName(uri, uriLength, local, localLength), value, length);
    }
    HRESULT STDMETHODCALLTYPE raw_getValueFromQName(const wchar_t* qname, int qnameLength, const wchar_t** value,
                                                    int* length) override
    {
        return raw_getValue(byQName(qname, qnameLength), value, length);
    }

protected:
    // The limit is count_, not the size of items_: with five entries kept and a count of two,
    // index 2 is refused although old data is still stored there. The sign is tested first because
    // a negative index would turn into a huge size_t.
    bool valid(int index) const { return index >= 0 && static_cast<size_t>(index) < count_; }
    // A linear search in which the first of several equal names wins. Both parts must match
    // exactly, so an attribute in no namespace is found with a uri length of 0.
    int byName(const wchar_t* uri, int uriLength, const wchar_t* local, int localLength) const
    {
        for (size_t i = 0; i < count_; ++i)
            if (sameText(items_[i].name.local, local, localLength) && sameText(items_[i].name.uri, uri, uriLength))
                return static_cast<int>(i);
        return -1;
    }
    // Compares the whole qualified name as written, prefix included, and knows nothing of
    // namespaces: two prefixes bound to one uri are different names here.
    int byQName(const wchar_t* qname, int qnameLength) const
    {
        for (size_t i = 0; i < count_; ++i)
            if (sameText(items_[i].name.qname, qname, qnameLength))
                return static_cast<int>(i);
        return -1;
    }

    // Entries beyond count_ are kept for reuse, so a long document does not allocate per element.
    std::vector<Attribute> items_;
    // The number of live entries, never more than items_.size(). Each method that adds or removes
    // an entry has to keep the two in step.
    size_t count_ = 0;
};

// The attributes of the element being reported; lives as long as its parse.
class ReaderAttributes final : public AttributeList<ISAXAttributes> {
public:
    // Hands out the interface without counting a reference, which fits AddRef and Release below.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_ISAXAttributes)
            return E_NOINTERFACE;
        *object = static_cast<ISAXAttributes*>(this);
        return S_OK;
    }
    // The object is a member of Parse and dies with it, so references are not counted and a
    // Release never deletes it. A handler must copy what it needs from the list before it returns.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // Takes expat's array of alternating names and values, closed by a null name. The pointers
    // belong to expat, so both texts are converted into the entries.
    void assign(const char** pairs)
    {
        count_ = 0;
        for (const char** p = pairs; *p; p += 2) {
            // The vector grows only when every kept entry is in use. After an element with three
            // attributes, one with two refills the first two entries and leaves the third as a
            // spare.
            if (items_.size() == count_)
                items_.emplace_back();
            // The reference is taken after any growth, because emplace_back may move the entries.
            Attribute& item = items_[count_++];
            item.name.assign(p[0]);
            assignUtf8(item.value, p[1]);
            // Attribute types are declared in a DTD, and a document with one is refused, so each
            // attribute has the type XML gives an undeclared one.
            item.type = L"CDATA";
        }
    }
};

// The collecting attribute list a writer fills before each start-element event.
class MxAttributes final : public AttributeList<ISAXAttributes>, public IMXAttributes {
public:
    // Both bases bring their own IUnknown, so a request for IUnknown is always answered through
    // IMXAttributes. COM compares these pointers to tell whether two interfaces belong to one
    // object, and answering from either base would break that.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IMXAttributes || riid == IID_IDispatch)
            *object = static_cast<IMXAttributes*>(this);
        else if (riid == IID_ISAXAttributes)
            *object = static_cast<ISAXAttributes*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    WINAPI_COM_REFCOUNT
    WINAPI_COM_NO_DISPATCH

    HRESULT STDMETHODCALLTYPE raw_addAttribute(BSTR uri, BSTR local, BSTR qname, BSTR type, BSTR value) override
    {
        // A spare entry left by raw_clear is used before the vector grows. set() writes each of
        // its fields, so nothing of its former content shows.
        if (items_.size() == count_)
            items_.emplace_back();
        set(items_[count_++], uri, local, qname, type, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_addAttributeFromIndex(VARIANT, int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_clear() override
    {
        // Only the count is reset; the entries and their strings stay for the next element.
        count_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_removeAttribute(int index) override
    {
        if (!valid(index))
            return E_INVALIDARG;
        // The erased entry leaves the vector itself, so size and count both drop by one. With five
        // entries and a count of three, removing index 1 leaves four and two: the live entries
        // stay together at the front, and those after the removed one move down an index.
        items_.erase(items_.begin() + index);
        --count_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_setAttribute(int index, BSTR uri, BSTR local, BSTR qname, BSTR type,
                                               BSTR value) override
    {
        if (!valid(index))
            return E_INVALIDARG;
        set(items_[index], uri, local, qname, type, value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_setAttributes(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_setLocalName(int index, BSTR local) override
    {
        // Changes this one field. The qualified name is not derived from it again, so a caller
        // that renames an attribute sets both.
        return change(index, [&](Attribute& a) { a.name.local = text(local); });
    }
    HRESULT STDMETHODCALLTYPE raw_setQName(int index, BSTR qname) override
    {
        return change(index, [&](Attribute& a) { a.name.qname = text(qname); });
    }
    HRESULT STDMETHODCALLTYPE raw_setType(int index, BSTR type) override
    {
        return change(index, [&](Attribute& a) { a.type = text(type); });
    }
    HRESULT STDMETHODCALLTYPE raw_setURI(int index, BSTR uri) override
    {
        return change(index, [&](Attribute& a) { a.name.uri = text(uri); });
    }
    HRESULT STDMETHODCALLTYPE raw_setValue(int index, BSTR value) override
    {
        return change(index, [&](Attribute& a) { a.value = text(value); });
    }

private:
    // Private, so the object cannot live on the stack or be deleted from outside; its life ends
    // through its reference count.
    ~MxAttributes() = default;

    // A null BSTR stands for an empty string, and SysStringLen keeps text after an embedded null.
    static std::wstring text(BSTR value) { return value ? std::wstring(value, SysStringLen(value)) : std::wstring(); }
    // Must assign every field, since the entry may be a reused one that still holds an earlier
    // attribute.
    static void set(Attribute& a, BSTR uri, BSTR local, BSTR qname, BSTR type, BSTR value)
    {
        a.name.uri = text(uri);
        a.name.local = text(local);
        a.name.qname = text(qname);
        a.type = text(type);
        a.value = text(value);
    }
    // The shared body of the single-field setters: it checks the index once and then lets the
    // callable edit the entry in place.
    template <typename Change>
    HRESULT change(int index, Change change)
    {
        if (!valid(index))
            return E_INVALIDARG;
        // Inside this body the name refers to the parameter, not to the method, so this calls the
        // caller's lambda and does not recurse.
        change(items_[index]);
        return S_OK;
    }
};

// Counted apart from Parse because a handler may keep it after the parse has ended. Parse attaches
// its parser at the start and detaches it before the parser is freed.
class Locator final : public ISAXLocator {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_ISAXLocator)
            return E_NOINTERFACE;
        *object = static_cast<ISAXLocator*>(this);
        AddRef();
        return S_OK;
    }
    WINAPI_COM_REFCOUNT

    HRESULT STDMETHODCALLTYPE raw_getColumnNumber(int* column) override
    {
        // Expat counts columns from 0 and the answer counts from 1, so the first character of a
        // line is column 1. With no parser attached the answer is 0.
        if (!column)
            return E_POINTER;
        *column = parser_ ? static_cast<int>(XML_GetCurrentColumnNumber(parser_)) + 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_getLineNumber(int* line) override
    {
        // Expat already counts lines from 1, so unlike the column nothing is added.
        if (!line)
            return E_POINTER;
        *line = parser_ ? static_cast<int>(XML_GetCurrentLineNumber(parser_)) : 0;
        return S_OK;
    }
    // The public identifier is an empty string, not a null pointer, so a handler can read it
    // without a test.
    HRESULT STDMETHODCALLTYPE raw_getPublicId(const wchar_t** id) override { return give(empty_, id); }
    HRESULT STDMETHODCALLTYPE raw_getSystemId(const wchar_t** id) override { return give(systemId_, id); }

    // The parser is borrowed, not owned. The system identifier is a copy and stays readable after
    // detach().
    void attach(XML_Parser parser, std::wstring systemId)
    {
        parser_ = parser;
        systemId_ = std::move(systemId);
    }
    // A handler that keeps the locator past its parse reads zeros from then on.
    void detach() { parser_ = nullptr; }

private:
    ~Locator() = default;
    // Lends a pointer into the locator's own string, good for as long as the locator lives and is
    // not attached anew.
    static HRESULT give(const std::wstring& text, const wchar_t** out)
    {
        if (!out)
            return E_POINTER;
        *out = text.c_str();
        return S_OK;
    }

    XML_Parser parser_ = nullptr;
    std::wstring systemId_;
    std::wstring empty_;
};

// Lets a unique_ptr own the parser, since expat's handle has to be freed by its own function.
struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// One parse of one document: expat's callbacks turned into the content handler's events.
class Parse {
public:
    // The separator passed to expat must be the character Name::assign splits at; it is not a
    // legal character in XML 1.0 text, so it cannot be part of a uri. No reference is taken on the
    // handler, which therefore has to outlive this object.
    Parse(ISAXContentHandler* handler, const std::wstring& url)
        : handler_(handler), parser_(XML_ParserCreateNS(nullptr, '\x01')), locator_(new Locator)
    {
        // A constructor has no HRESULT to return, so a parser that could not be created is
        // reported by run(). The locator exists in either case, and the destructor relies on that.
        if (!parser_)
            return;
        XML_Parser p = parser_.get();
        // Adds the prefix as the third part of each name. Without it the qualified names given to
        // the handler would lose their prefixes.
        XML_SetReturnNSTriplet(p, 1);
        // The callbacks are static functions; this pointer is how self() finds the object again.
        XML_SetUserData(p, this);
        XML_SetElementHandler(p, &Parse::onStart, &Parse::onEnd);
        XML_SetCharacterDataHandler(p, &Parse::onCharacters);
        XML_SetProcessingInstructionHandler(p, &Parse::onProcessingInstruction);
        XML_SetNamespaceDeclHandler(p, &Parse::onStartPrefix, &Parse::onEndPrefix);
        XML_SetStartDoctypeDeclHandler(p, &Parse::onDoctype);
        XML_SetExternalEntityRefHandler(p, &Parse::onExternalEntity);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        locator_->attach(p, url);
    }
    ~Parse()
    {
        // Members are destroyed after this body, so the parser is still alive here. Detaching now
        // means a locator the handler has kept never points at a freed parser.
        locator_->detach();
        locator_->Release();
    }

    // Reads the whole descriptor; the HRESULT of the parse, with an error object on failure.
    HRESULT run(int fd)
    {
        if (!parser_)
            return failWithDescription(E_OUTOFMEMORY, IID_ISAXXMLReader, L"Unable to create the XML parser");
        // The handler gets the locator before any event, as SAX requires. If either call fails,
        // nothing is read and the handler's own code is returned, without an endDocument event.
        if (!call(handler_->raw_putDocumentLocator(locator_)) || !call(handler_->raw_startDocument()))
            return result_;
        // Expat scans an unfinished token again each time it is given more: while a read brings no
        // element or text (a huge start tag), the next read is twice as large, so the rescans of
        // one token add up to a few times its size instead of its square.
        constexpr int kChunk = 64 * 1024;
        // Ten doublings lead from 64 KB to this limit, after which the size stays put however long
        // the token is.
        constexpr int kMaxChunk = 64 * 1024 * 1024;
        int chunk = kChunk;
        for (;;) {
            // Reading straight into expat's own buffer saves a copy. Each buffer obtained here is
            // handed back by the XML_ParseBuffer call below.
            void* buffer = XML_GetBuffer(parser_.get(), chunk);
            if (!buffer)
                return failWithDescription(E_OUTOFMEMORY, IID_ISAXXMLReader, L"Out of memory while parsing XML");
            // A read interrupted by a signal is simply repeated; 0 means the end of the document
            // and a negative value a real error.
            ssize_t got;
            do
                got = read(fd, buffer, chunk);
            while (got < 0 && errno == EINTR);
            if (got < 0)
                return failWithDescription(HRESULT_FROM_WIN32(errnoToWin32(errno)), IID_ISAXXMLReader,
                                           L"Unable to read the XML document");
            // Cleared before each piece is parsed; the callbacks that run inside XML_ParseBuffer
            // set it again.
            progressed_ = false;
            // The empty read is passed on as the final piece, which is how expat learns that the
            // document is over and reports an unclosed element or an empty document. A stop
            // requested by a callback also arrives here as a status other than OK.
            if (XML_ParseBuffer(parser_.get(), static_cast<int>(got), got == 0) != XML_STATUS_OK)
                return failed();
            if (got == 0)
                break;
            // During one huge start tag the reads go 64 KB, 128 KB, 256 KB and so on; the first
            // element or text that comes out brings them back to 64 KB.
            chunk = progressed_ ? kChunk : std::min(chunk * 2, kMaxChunk);
        }
        // Reached only when expat has accepted the whole document. A failure from this last event
        // still becomes the result, through call().
        call(handler_->raw_endDocument());
        return result_;
    }

private:
    static Parse& self(void* data) { return *static_cast<Parse*>(data); }

    // False, and the parse stopped, when the handler answered a failure.
    bool call(HRESULT hr)
    {
        // Any success code goes on, S_FALSE included; only failures end the parse.
        if (SUCCEEDED(hr))
            return true;
        result_ = hr;
        stop();
        return false;
    }
    void stop()
    {
        // Expat may still deliver a few callbacks after it is told to stop, such as the end of an
        // empty element. The flag makes the handler callbacks return at once, so the handler sees
        // no event after its failure.
        stopped_ = true;
        XML_StopParser(parser_.get(), XML_FALSE);
    }
    // Leaves result_ at S_OK, which is how failed() tells a refusal of this class from a failure
    // the handler returned.
    void refuse(const std::wstring& reason)
    {
        refusal_ = reason;
        stop();
    }
    HRESULT failed()
    {
        // The handler's failure comes first and goes back unchanged. Otherwise a recorded refusal
        // gives the reason, and expat's own error text is used only when there is none.
        if (FAILED(result_))
            return result_;
        std::wstring reason = refusal_;
        if (reason.empty())
            assignUtf8(reason, XML_ErrorString(XML_GetErrorCode(parser_.get())));
        std::wstring where = L" (line " + std::to_wstring(XML_GetCurrentLineNumber(parser_.get())) + L", column " +
                             std::to_wstring(XML_GetCurrentColumnNumber(parser_.get()) + 1) + L")";
        return failWithDescription(E_FAIL, IID_ISAXXMLReader, reason + where);
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes)
    {
        Parse& p = self(data);
        // Set before the stop test, since it describes what the read produced and not what the
        // handler was told.
        p.progressed_ = true;
        if (p.stopped_)
            return;
        p.name_.assign(name);
        p.attributes_.assign(attributes);
        const Name& n = p.name_;
        // The handler gets pointers into members that the next callback overwrites, so they are
        // good for this call only.
        p.call(p.handler_->raw_startElement(n.uri.c_str(), static_cast<int>(n.uri.size()), n.local.c_str(),
                                            static_cast<int>(n.local.size()), n.qname.c_str(),
                                            static_cast<int>(n.qname.size()), &p.attributes_));
    }
    static void XMLCALL onEnd(void* data, const XML_Char* name)
    {
        Parse& p = self(data);
        p.progressed_ = true;
        if (p.stopped_)
            return;
        // Expat reports the closing name in the same three-part form, so the handler sees the same
        // uri, local and qualified name as at the start.
        p.name_.assign(name);
        const Name& n = p.name_;
        p.call(p.handler_->raw_endElement(n.uri.c_str(), static_cast<int>(n.uri.size()), n.local.c_str(),
                                          static_cast<int>(n.local.size()), n.qname.c_str(),
                                          static_cast<int>(n.qname.size())));
    }
    static void XMLCALL onCharacters(void* data, const XML_Char* text, int length)
    {
        Parse& p = self(data);
        p.progressed_ = true;
        if (p.stopped_)
            return;
        p.text_.clear();
        // The text has no terminator and its length is in bytes, while the handler is told the
        // count of wide characters: a two-byte "é" is reported as length 1. Expat may split one
        // run of text over several calls, and each becomes its own event.
        appendUtf8(p.text_, text, static_cast<size_t>(length));
        p.call(p.handler_->raw_characters(p.text_.c_str(), static_cast<int>(p.text_.size())));
    }
    static void XMLCALL onProcessingInstruction(void* data, const XML_Char* target, const XML_Char* body)
    {
        // Does not mark progress, so a read that yields nothing but processing instructions still
        // doubles the next one.
        Parse& p = self(data);
        if (p.stopped_)
            return;
        assignUtf8(p.text_, target);
        assignUtf8(p.other_, body);
        p.call(p.handler_->raw_processingInstruction(p.text_.c_str(), static_cast<int>(p.text_.size()),
                                                     p.other_.c_str(), static_cast<int>(p.other_.size())));
    }
    static void XMLCALL onStartPrefix(void* data, const XML_Char* prefix, const XML_Char* uri)
    {
        Parse& p = self(data);
        if (p.stopped_)
            return;
        // Expat passes a null prefix for the default namespace and a null uri when xmlns=""
        // removes it; the handler gets empty strings for both.
        assignUtf8(p.text_, prefix ? prefix : "");
        assignUtf8(p.other_, uri ? uri : "");
        p.call(p.handler_->raw_startPrefixMapping(p.text_.c_str(), static_cast<int>(p.text_.size()), p.other_.c_str(),
                                                  static_cast<int>(p.other_.size())));
    }
    static void XMLCALL onEndPrefix(void* data, const XML_Char* prefix)
    {
        Parse& p = self(data);
        if (p.stopped_)
            return;
        assignUtf8(p.text_, prefix ? prefix : "");
        p.call(p.handler_->raw_endPrefixMapping(p.text_.c_str(), static_cast<int>(p.text_.size())));
    }
    // Document type declarations are prohibited, as the reader's default is on the platform.
    static void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        // Expat calls this before it reads the internal subset, so the parse stops before any
        // entity is declared.
        self(data).refuse(L"DTD is prohibited");
    }
    // Nothing outside the document is ever read.
    static int XMLCALL onExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*)
    {
        // This callback receives the parser instead of the user data, so the object is fetched
        // from it. The zero status makes expat fail the parse, and the stored reason replaces its
        // general message.
        self(XML_GetUserData(parser)).refusal_ = L"External entities are not read";
        return XML_STATUS_ERROR;
    }

    ISAXContentHandler* handler_;
    std::unique_ptr<XML_ParserStruct, ParserFree> parser_;
    Locator* locator_;
    ReaderAttributes attributes_;
    Name name_;
    // Scratch strings reused by the callbacks. There are two because a processing instruction or a
    // prefix mapping passes two texts in one call.
    std::wstring text_, other_;
    // Turns into a failure only through call(), so it always holds the handler's own code.
    HRESULT result_ = S_OK;
    bool stopped_ = false;
    bool progressed_ = false;  // an element or text came out of the last read
    std::wstring refusal_;
};

// A file URL or a path (Windows form or the substitute's own) as the Linux path to open.
std::string documentPath(const std::wstring& url)
{
    static const std::wstring scheme = L"file://";
    // The scheme is matched without regard to case. Text that does not start with it is taken as a
    // path, and no percent escapes are decoded in it.
    if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme))
        return toLinuxPath(url);
    std::wstring rest = url.substr(scheme.size());
    if (rest.rfind(L"localhost/", 0) == 0)
        rest = rest.substr(9);
    std::wstring decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        // An escape needs two hex digits after the sign; anything else, such as "100%" at the end
        // of a name, is kept as it stands.
        if (rest[i] == L'%' && i + 2 < rest.size() && iswxdigit(static_cast<wint_t>(rest[i + 1])) &&
            iswxdigit(static_cast<wint_t>(rest[i + 2]))) {
            // Both digits were checked above, so stoi cannot throw. "%20" gives 0x20, a space, and
            // the index then skips the two digits.
            decoded.push_back(static_cast<wchar_t>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(rest[i]);
        }
    }
    // file:///C:/x names a drive; file:///tmp/x a path of this system.
    if (decoded.size() >= 3 && decoded[0] == L'/' && decoded[2] == L':')
        return toLinuxPath(decoded.substr(1));
    return toUtf8(decoded);
}

bool hasOtherScheme(const std::wstring& url)
{
    size_t colon = url.find(L"://");
    return colon != std::wstring::npos && colon > 1 && !iequals(url.substr(0, colon), L"file");
}

// Keeps nothing between parses but the content handler. Each raw_parseURL builds its own Parse, so
// a failed document leaves no state behind for the next.
class SaxReader final : public ISAXXMLReader {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_ISAXXMLReader)
            return E_NOINTERFACE;
        *object = static_cast<ISAXXMLReader*>(this);
        AddRef();
        return S_OK;
    }
    WINAPI_COM_REFCOUNT

    HRESULT STDMETHODCALLTYPE raw_getFeature(const wchar_t*, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_putFeature(const wchar_t*, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_getProperty(const wchar_t*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_putProperty(const wchar_t*, VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_getEntityResolver(ISAXEntityResolver**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_putEntityResolver(ISAXEntityResolver*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_getContentHandler(ISAXContentHandler** handler) override
    {
        // With no handler set the call succeeds and gives null; otherwise the caller receives a
        // reference it must release.
        if (!handler)
            return E_POINTER;
        *handler = handler_;
        if (handler_)
            handler_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_putContentHandler(ISAXContentHandler* handler) override
    {
        // The new handler is referenced before the old one is released, so setting the same
        // handler again cannot destroy it in between. Null clears the handler.
        if (handler)
            handler->AddRef();
        if (handler_)
            handler_->Release();
        handler_ = handler;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_getDTDHandler(ISAXDTDHandler**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_putDTDHandler(ISAXDTDHandler*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_getErrorHandler(ISAXErrorHandler**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_putErrorHandler(ISAXErrorHandler*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_getBaseURL(const wchar_t**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_putBaseURL(const wchar_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_getSecureBaseURL(const wchar_t**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_putSecureBaseURL(const wchar_t*) override { return E_NOTIMPL; }
    // Parsing from a VARIANT source is not offered; raw_parseURL is the one entry that starts a
    // parse.
    HRESULT STDMETHODCALLTYPE raw_parse(VARIANT) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE raw_parseURL(const wchar_t* url) override
    {
        // Clears the thread's error object, so a description left by an earlier call is not taken
        // for one from this parse.
        SetErrorInfo(0, nullptr);
        if (!url)
            return E_INVALIDARG;
        if (!handler_)
            return failWithDescription(E_FAIL, IID_ISAXXMLReader, L"No content handler is set");
        const std::wstring text(url);
        // Documents are read from files only: nothing is fetched from a network.
        if (hasOtherScheme(text))
            return failWithDescription(INET_E_RESOURCE_NOT_FOUND, IID_ISAXXMLReader,
                                       L"Only files can be read: " + text);
        UniqueFd fd(open(documentPath(text).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return failWithDescription(INET_E_RESOURCE_NOT_FOUND, IID_ISAXXMLReader,
                                       L"Unable to open the XML document " + text);
        // Declared after the descriptor and so destroyed before it. The locator reports the url as
        // the caller wrote it, not the path that was opened.
        Parse parse(handler_, text);
        return parse.run(fd.get());
    }

private:
    ~SaxReader()
    {
        if (handler_)
            handler_->Release();
    }

    ISAXContentHandler* handler_ = nullptr;
};

template <typename T>
HRESULT hand(T* created, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    // On success the caller's reference is the one that remains after the Release; when the
    // interface is unknown, the Release ends the new object.
    HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
}

}  // namespace

HRESULT createSaxReader(REFIID iid, void** object)
{
    return hand(static_cast<ISAXXMLReader*>(new SaxReader), iid, object);
}

HRESULT createSaxAttributes(REFIID iid, void** object)
{
    // The cast picks one of the two interface bases, so that hand() calls QueryInterface and
    // Release through a single, unambiguous pointer.
    return hand(static_cast<IMXAttributes*>(new MxAttributes), iid, object);
}

}  // namespace winapi
