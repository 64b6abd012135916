// The DOM document of the XML classes: elements with attributes in a tree that can be walked,
// changed and written out as XML text or to a file. Text nodes, loading and queries are not
// offered; their slots answer E_NOTIMPL.
#include "com.h"
#include "internal.h"
#include "unique_fd.h"

#include <msxml6.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace winapi {

namespace {

using namespace MSXML2;

// Asked of a node passed in, to find the tree entry behind an interface this file handed out.
// {7A1C3E52-0B9D-4F61-9A8E-3C2D5B6E7F10}
constexpr IID IID_NodeCore = {0x7A1C3E52, 0x0B9D, 0x4F61, {0x9A, 0x8E, 0x3C, 0x2D, 0x5B, 0x6E, 0x7F, 0x10}};

// Hands text to a COM caller as a new BSTR that the caller must free. The length is passed
// explicitly, so embedded null characters survive, and empty text still gives a non-null BSTR;
// null therefore means only that the allocation failed.
HRESULT giveText(const std::wstring& text, BSTR* out)
{
    if (!out)
        return E_INVALIDARG;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// A null BSTR counts as the empty string, as COM convention has it. The length comes from the
// BSTR's own prefix, not from a search for a terminator.
std::wstring bstrText(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// The text of a value given to setAttribute or put_value.
bool variantText(const VARIANT& value, std::wstring& text)
{
    // The output is written only for the types listed here; any other type returns false and
    // leaves it as it was. put_nodeValue passes the live attribute value and relies on this. For
    // example, VT_I4 holding 42 gives "42", while a VT_R8 is refused.
    switch (value.vt) {
    case VT_BSTR: text = bstrText(value.bstrVal); return true;
    case VT_I2: text = std::to_wstring(value.iVal); return true;
    case VT_I4: text = std::to_wstring(value.lVal); return true;
    case VT_I8: text = std::to_wstring(value.llVal); return true;
    // Any non-zero boolVal counts as true, not just VARIANT_TRUE.
    case VT_BOOL: text = value.boolVal ? L"true" : L"false"; return true;
    default: return false;
    }
}

// Appends text with the XML markup characters replaced, leaving what is already in the output
// alone. With the attribute flag set, quotes, line feeds and tabs are replaced too: a"b becomes
// a&quot;b in an attribute but stays a"b outside one. The ampersands of the references are not
// escaped again, because only the input is scanned.
void escapeInto(std::wstring& out, const std::wstring& text, bool attribute)
{
    for (wchar_t c : text) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"':
            if (attribute)
                out += L"&quot;";
            else
                out.push_back(c);
            break;
        // Line ends and tabs are written as references where a reader would otherwise normalise them.
        case L'\r': out += L"&#13;"; break;
        case L'\n':
            if (attribute)
                out += L"&#10;";
            else
                out.push_back(c);
            break;
        case L'\t':
            if (attribute)
                out += L"&#9;";
            else
                out.push_back(c);
            break;
        default: out.push_back(c);
        }
    }
}

// The tree entry of a node: what every node kind shares.
class NodeCore {
public:
    // Gives up the one reference the tree holds on each child and attribute. A node that a client
    // still holds outlives its parent and becomes the root of its own detached subtree; the others
    // are destroyed, and their own subtrees follow in the same way.
    virtual ~NodeCore()
    {
        for (NodeCore* child : children)
            release(child);
        for (NodeCore* attribute : attributes)
            release(attribute);
    }
    // The COM face of this entry. The tree counts its references through it, as NodeCore has no
    // count of its own.
    virtual IXMLDOMNode* node() = 0;

    // Finds the tree entry behind a caller's interface, or null for a null pointer or an object
    // that does not know the private IID. The result is borrowed: DomNode answers this IID without
    // AddRef, so it must not be released and lives only as long as the caller's own reference.
    static NodeCore* from(IUnknown* unknown)
    {
        void* core = nullptr;
        if (!unknown || FAILED(unknown->QueryInterface(IID_NodeCore, &core)))
            return nullptr;
        return static_cast<NodeCore*>(core);
    }
    // Takes this node out of its parent's child list and drops the reference that list held. That
    // may be the last one and destroy the node, so a caller that goes on using it must hold a
    // reference first. A node without a parent is left alone.
    void detach()
    {
        if (!parent)
            return;
        auto& list = parent->children;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == this) {
                // The erase invalidates the iterators, so the loop must end here. The parent link
                // is cleared before Release because the object may be gone afterwards.
                list.erase(it);
                parent = nullptr;
                node()->Release();
                return;
            }
        }
    }
    // Climbs the parent links from this node and tells whether other is met on the way, this node
    // included. In a tree a > b > c, asking c about a gives true and asking a about c gives false.
    bool isAncestorOrSelf(const NodeCore* other) const
    {
        for (const NodeCore* n = this; n; n = n->parent)
            if (n == other)
                return true;
        return false;
    }
    // Writes this node and everything below it by recursion, appending to one shared string. An
    // element a with attribute x of value 1 and an empty child b gives <a x="1"><b/></a>.
    // Attribute nodes must not be passed here, as they would be written as elements; get_xml
    // handles them itself.
    void appendXml(std::wstring& out) const
    {
        // A document has no tag of its own, only its children, each followed by a line end. The
        // XML declaration is not added here but in raw_save.
        if (type == NODE_DOCUMENT) {
            for (const NodeCore* child : children) {
                child->appendXml(out);
                out += L"\r\n";
            }
            return;
        }
        out.push_back(L'<');
        out += name;
        for (const NodeCore* a : attributes) {
            out.push_back(L' ');
            out += a->name;
            out += L"=\"";
            escapeInto(out, a->value, true);
            out.push_back(L'"');
        }
        // An element without children takes the short form, such as <b/>, and has no end tag.
        if (children.empty()) {
            out += L"/>";
            return;
        }
        out.push_back(L'>');
        for (const NodeCore* child : children)
            child->appendXml(out);
        out += L"</";
        out += name;
        out.push_back(L'>');
    }

    // Set by the constructors of Attribute, Element and Document. Code that casts a NodeCore to
    // its concrete class relies on it.
    DOMNodeType type = NODE_INVALID;
    // Empty for a document, whose reported name comes from get_nodeName.
    std::wstring name;
    // Used by attributes only.
    std::wstring value;
    // A plain back link without a reference, since parent and child holding each other would never
    // be freed. Whoever takes a node out of the tree must therefore clear it.
    NodeCore* parent = nullptr;
    // Each entry carries one reference owned by this node, and its parent link points back here.
    // Document order is the order of the vector.
    std::vector<NodeCore*> children;
    // Owned in the same way as children, and the parent link is set too, but these nodes never
    // appear in the child list.
    std::vector<NodeCore*> attributes;

private:
    static void release(NodeCore* core)
    {
        // Cleared before the Release, so that a node kept alive by a client does not point to a
        // parent that is being destroyed.
        core->parent = nullptr;
        core->node()->Release();
    }
};

// Returns a node to a COM caller with a reference added for that caller. A null core is not an
// error: it yields a null pointer and S_FALSE, which is how "no such node" is reported by the
// navigation methods.
HRESULT giveNode(NodeCore* core, IXMLDOMNode** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = core ? core->node() : nullptr;
    if (!*out)
        return S_FALSE;
    (*out)->AddRef();
    return S_OK;
}

// A live view over a node's children or an element's attributes.
template <typename Interface>
class NodeView : public Interface {
public:
    // The reference on the owner keeps the vector behind items_ alive for as long as the view
    // exists, even if the client has released the node itself.
    NodeView(IXMLDOMNode* owner, std::vector<NodeCore*>& items) : owner_(owner), items_(items) { owner_->AddRef(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != iid())
            return E_NOINTERFACE;
        *object = static_cast<Interface*>(this);
        this->AddRef();
        return S_OK;
    }
    WINAPI_COM_REFCOUNT
    WINAPI_COM_NO_DISPATCH

    HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** item) override
    {
        if (!item)
            return E_INVALIDARG;
        // An index out of range is the normal end of a walk, so it answers S_FALSE with a null
        // item, not an error.
        if (index < 0 || static_cast<size_t>(index) >= items_.size()) {
            *item = nullptr;
            return S_FALSE;
        }
        return giveNode(items_[static_cast<size_t>(index)], item);
    }
    HRESULT STDMETHODCALLTYPE get_length(LONG* length) override
    {
        if (!length)
            return E_INVALIDARG;
        *length = static_cast<LONG>(items_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_nextNode(IXMLDOMNode** next) override
    {
        // The cursor is a plain index into the live vector. If the first item is read and then
        // removed, the former second item moves to index 0 and the next call, reading index 1,
        // returns the former third.
        return get_item(static_cast<LONG>(cursor_++), next);
    }
    HRESULT STDMETHODCALLTYPE raw_reset() override
    {
        cursor_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get__newEnum(IUnknown**) override { return E_NOTIMPL; }

protected:
    virtual ~NodeView() { owner_->Release(); }
    // The one specific interface this instantiation answers to, chosen at compile time.
    static const IID& iid()
    {
        if constexpr (std::is_same_v<Interface, IXMLDOMNodeList>)
            return IID_IXMLDOMNodeList;
        else
            return IID_IXMLDOMNamedNodeMap;
    }

    IXMLDOMNode* owner_;
    std::vector<NodeCore*>& items_;
    size_t cursor_ = 0;
};

using NodeList = NodeView<IXMLDOMNodeList>;

// Adds lookup by name to the view over an element's attributes. The map is read-only: attributes
// are changed through the element.
class NamedNodeMap final : public NodeView<IXMLDOMNamedNodeMap> {
public:
    using NodeView::NodeView;

    HRESULT STDMETHODCALLTYPE raw_getNamedItem(BSTR name, IXMLDOMNode** item) override
    {
        if (!item)
            return E_INVALIDARG;
        const std::wstring wanted = bstrText(name);
        // Names are compared exactly, including case.
        for (NodeCore* a : items_)
            if (a->name == wanted)
                return giveNode(a, item);
        *item = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE raw_setNamedItem(IXMLDOMNode*, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_removeNamedItem(BSTR, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_getQualifiedItem(BSTR name, BSTR uri, IXMLDOMNode** item) override
    {
        // Attributes carry no namespace here, so a non-empty URI can match nothing. A null or
        // empty one falls back to the plain lookup by name.
        if (uri && SysStringLen(uri) != 0) {
            if (item)
                *item = nullptr;
            return S_FALSE;
        }
        return raw_getNamedItem(name, item);
    }
    HRESULT STDMETHODCALLTYPE raw_removeQualifiedItem(BSTR, BSTR, IXMLDOMNode**) override { return E_NOTIMPL; }
};

// The slots of IXMLDOMNode over the tree entry, for every node kind.
template <typename Interface>
class DomNode : public Interface, public NodeCore {
public:
    // One object is both the COM interface and the tree entry. This conversion leads from the tree
    // side back to the COM side, where the reference count is kept.
    IXMLDOMNode* node() override { return this; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        // Internal query from NodeCore::from: no AddRef, unlike the COM rule for the interfaces
        // below. The cast to NodeCore* must stay, because that base lies at another address than
        // the interface and from() casts the void pointer straight back to it.
        if (riid == IID_NodeCore) {
            *object = static_cast<NodeCore*>(this);
            return S_OK;
        }
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IXMLDOMNode && riid != ownIid())
            return E_NOINTERFACE;
        *object = static_cast<Interface*>(this);
        this->AddRef();
        return S_OK;
    }
    WINAPI_COM_REFCOUNT
    WINAPI_COM_NO_DISPATCH

    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* out) override
    {
        return giveText(type == NODE_DOCUMENT ? std::wstring(L"#document") : name, out);
    }
    HRESULT STDMETHODCALLTYPE get_nodeValue(VARIANT* out) override
    {
        if (!out)
            return E_INVALIDARG;
        VariantInit(out);
        // Elements and documents have no value, which is reported as VT_NULL with S_FALSE.
        if (type != NODE_ATTRIBUTE) {
            out->vt = VT_NULL;
            return S_FALSE;
        }
        out->vt = VT_BSTR;
        return giveText(value, &out->bstrVal);
    }
    HRESULT STDMETHODCALLTYPE put_nodeValue(VARIANT v) override
    {
        if (type != NODE_ATTRIBUTE)
            return E_FAIL;
        // On a type mismatch the old value stays, since variantText writes only when it succeeds.
        return variantText(v, value) ? S_OK : DISP_E_TYPEMISMATCH;
    }
    HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* out) override
    {
        if (!out)
            return E_INVALIDARG;
        *out = type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_parentNode(IXMLDOMNode** out) override { return giveNode(parent, out); }
    // Each call makes a new view with its own cursor, so two walks over the same children do not
    // disturb each other. The caller owns the view.
    HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** out) override
    {
        if (!out)
            return E_INVALIDARG;
        *out = new NodeList(this, children);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_firstChild(IXMLDOMNode** out) override
    {
        return giveNode(children.empty() ? nullptr : children.front(), out);
    }
    HRESULT STDMETHODCALLTYPE get_lastChild(IXMLDOMNode** out) override
    {
        return giveNode(children.empty() ? nullptr : children.back(), out);
    }
    HRESULT STDMETHODCALLTYPE get_previousSibling(IXMLDOMNode** out) override { return sibling(-1, out); }
    HRESULT STDMETHODCALLTYPE get_nextSibling(IXMLDOMNode** out) override { return sibling(1, out); }
    HRESULT STDMETHODCALLTYPE get_attributes(IXMLDOMNamedNodeMap** out) override
    {
        if (!out)
            return E_INVALIDARG;
        // Only elements have an attribute map; other kinds answer S_FALSE with null.
        if (type != NODE_ELEMENT) {
            *out = nullptr;
            return S_FALSE;
        }
        *out = new NamedNodeMap(this, attributes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_insertBefore(IXMLDOMNode*, VARIANT, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_replaceChild(IXMLDOMNode*, IXMLDOMNode*, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_removeChild(IXMLDOMNode* child, IXMLDOMNode** out) override
    {
        if (out)
            *out = nullptr;
        NodeCore* core = NodeCore::from(child);
        // Covers null, foreign objects and nodes that belong to another parent.
        if (!core || core->parent != this)
            return E_INVALIDARG;
        // Held across the detach, which drops the tree's reference and could otherwise destroy the
        // node. The same reference then passes to the caller through out, or is released when the
        // caller wants no result.
        core->node()->AddRef();
        core->detach();
        if (out)
            *out = core->node();
        else
            core->node()->Release();
        return S_OK;
    }
    // Adds an element as the last child of an element or document, moving it if it already sits
    // elsewhere. All checks come before the first change, so a refused call leaves both trees as
    // they were.
    HRESULT STDMETHODCALLTYPE raw_appendChild(IXMLDOMNode* child, IXMLDOMNode** out) override
    {
        if (out)
            *out = nullptr;
        NodeCore* core = NodeCore::from(child);
        if (!core)
            return E_INVALIDARG;
        if (core->type != NODE_ELEMENT || (type != NODE_ELEMENT && type != NODE_DOCUMENT))
            return E_FAIL;
        // A node cannot hold itself or one of its ancestors.
        if (isAncestorOrSelf(core))
            return E_FAIL;
        // A document holds at most one element. A child that is already this document's own passes
        // the test, because it is only moved and not added.
        if (type == NODE_DOCUMENT && core->parent != this)
            for (NodeCore* c : children)
                if (c->type == NODE_ELEMENT)
                    return E_FAIL;
        // This becomes the reference owned by the child list. It is taken before the detach so
        // that the node survives losing its old parent's reference.
        core->node()->AddRef();
        core->detach();
        core->parent = this;
        children.push_back(core);
        // giveNode would reject a null out, and by now the append has been done, so it is called
        // only when the caller asked for the node.
        return out ? giveNode(core, out) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_hasChildNodes(VARIANT_BOOL* has) override
    {
        if (!has)
            return E_INVALIDARG;
        *has = children.empty() ? VARIANT_FALSE : VARIANT_TRUE;
        // The answer is given twice, in the out value and in the result code: no children means
        // VARIANT_FALSE and S_FALSE.
        return children.empty() ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ownerDocument(IXMLDOMDocument**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_cloneNode(VARIANT_BOOL, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_nodeTypeString(BSTR* out) override
    {
        return giveText(type == NODE_ELEMENT ? L"element" : type == NODE_ATTRIBUTE ? L"attribute" : L"document", out);
    }
    HRESULT STDMETHODCALLTYPE get_text(BSTR* out) override
    {
        // With no text nodes in the tree, only an attribute has text; the other kinds return an
        // empty string.
        return giveText(type == NODE_ATTRIBUTE ? value : std::wstring(), out);
    }
    HRESULT STDMETHODCALLTYPE put_text(BSTR text) override
    {
        if (type != NODE_ATTRIBUTE)
            return E_NOTIMPL;
        value = bstrText(text);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_specified(VARIANT_BOOL* out) override
    {
        if (!out)
            return E_INVALIDARG;
        *out = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_definition(IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_nodeTypedValue(VARIANT* out) override { return get_nodeValue(out); }
    HRESULT STDMETHODCALLTYPE put_nodeTypedValue(VARIANT v) override { return put_nodeValue(v); }
    HRESULT STDMETHODCALLTYPE get_dataType(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_dataType(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_xml(BSTR* out) override
    {
        std::wstring xml;
        // An attribute alone is written as name="value", with the same escaping as inside its
        // element's tag.
        if (type == NODE_ATTRIBUTE) {
            xml = name + L"=\"";
            escapeInto(xml, value, true);
            xml.push_back(L'"');
        } else {
            appendXml(xml);
        }
        return giveText(xml, out);
    }
    HRESULT STDMETHODCALLTYPE raw_transformNode(IXMLDOMNode*, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_selectNodes(BSTR, IXMLDOMNodeList**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_selectSingleNode(BSTR, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_parsed(VARIANT_BOOL* out) override
    {
        if (!out)
            return E_INVALIDARG;
        *out = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_namespaceURI(BSTR* out) override { return giveText(L"", out); }
    HRESULT STDMETHODCALLTYPE get_prefix(BSTR* out) override { return giveText(L"", out); }
    // Names are not split at a colon: an element named a:b reports a:b as its base name and an
    // empty prefix.
    HRESULT STDMETHODCALLTYPE get_baseName(BSTR* out) override { return giveText(name, out); }
    HRESULT STDMETHODCALLTYPE raw_transformNodeToObject(IXMLDOMNode*, VARIANT) override { return E_NOTIMPL; }

protected:
    static const IID& ownIid()
    {
        if constexpr (std::is_same_v<Interface, IXMLDOMElement>)
            return IID_IXMLDOMElement;
        else if constexpr (std::is_same_v<Interface, IXMLDOMAttribute>)
            return IID_IXMLDOMAttribute;
        else
            return IID_IXMLDOMDocument;
    }
    // Finds this node in the parent's child list and returns the neighbour at the given step, -1
    // or 1. The search is linear in the number of siblings. A node without a parent, or an
    // attribute, which is not in that list, has no siblings and gives S_FALSE.
    HRESULT sibling(int step, IXMLDOMNode** out)
    {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        if (!parent)
            return S_FALSE;
        auto& list = parent->children;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == this) {
                // A step of -1 works by unsigned wrap-around: from index 2 it gives 1, and from
                // index 0 it gives the largest size_t. The one bound check below thus catches both
                // ends of the list.
                const size_t next = i + static_cast<size_t>(step);
                return next < list.size() ? giveNode(list[next], out) : S_FALSE;
            }
        }
        return S_FALSE;
    }
};

// A leaf of the tree holding a name and a value. It starts without a parent; Element links it when
// it takes it into its attribute list.
class Attribute final : public DomNode<IXMLDOMAttribute> {
public:
    Attribute(std::wstring attributeName, std::wstring attributeValue)
    {
        type = NODE_ATTRIBUTE;
        name = std::move(attributeName);
        value = std::move(attributeValue);
    }

    HRESULT STDMETHODCALLTYPE get_name(BSTR* out) override { return giveText(name, out); }
    HRESULT STDMETHODCALLTYPE get_value(VARIANT* out) override { return get_nodeValue(out); }
    HRESULT STDMETHODCALLTYPE put_value(VARIANT v) override { return put_nodeValue(v); }
};

// A named node that owns its attributes and child elements. It is created detached and enters a
// tree through raw_appendChild or putref_documentElement.
class Element final : public DomNode<IXMLDOMElement> {
public:
    explicit Element(std::wstring tagName)
    {
        type = NODE_ELEMENT;
        name = std::move(tagName);
    }

    HRESULT STDMETHODCALLTYPE get_tagName(BSTR* out) override { return giveText(name, out); }
    HRESULT STDMETHODCALLTYPE raw_getAttribute(BSTR attributeName, VARIANT* out) override
    {
        if (!out)
            return E_INVALIDARG;
        VariantInit(out);
        // A missing attribute is told apart from an empty one: it gives VT_NULL and S_FALSE, where
        // an empty value gives an empty BSTR and S_OK.
        if (NodeCore* a = find(bstrText(attributeName))) {
            out->vt = VT_BSTR;
            return giveText(a->value, &out->bstrVal);
        }
        out->vt = VT_NULL;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE raw_setAttribute(BSTR attributeName, VARIANT v) override
    {
        // Value and name are both checked before anything is changed.
        std::wstring text;
        if (!variantText(v, text))
            return DISP_E_TYPEMISMATCH;
        std::wstring key = bstrText(attributeName);
        if (key.empty())
            return E_INVALIDARG;
        // An existing attribute keeps its object and its place in the list. Clients holding the
        // node see the new value, and the order in the written XML does not change.
        if (NodeCore* a = find(key)) {
            a->value = std::move(text);
            return S_OK;
        }
        // The reference the object is created with becomes the element's own, so no AddRef
        // follows.
        auto* a = new Attribute(std::move(key), std::move(text));
        a->parent = this;
        attributes.push_back(a);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_removeAttribute(BSTR attributeName) override
    {
        const std::wstring key = bstrText(attributeName);
        for (auto it = attributes.begin(); it != attributes.end(); ++it) {
            if ((*it)->name == key) {
                // Copied out first, because the erase invalidates the iterator. The release comes
                // last, as it may destroy the attribute.
                NodeCore* a = *it;
                attributes.erase(it);
                a->parent = nullptr;
                a->node()->Release();
                return S_OK;
            }
        }
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE raw_getAttributeNode(BSTR, IXMLDOMAttribute**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_setAttributeNode(IXMLDOMAttribute*, IXMLDOMAttribute**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_removeAttributeNode(IXMLDOMAttribute*, IXMLDOMAttribute**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE raw_getElementsByTagName(BSTR, IXMLDOMNodeList**) override { return E_NOTIMPL; }
    // Normalising merges adjacent text nodes, and there are none here, so success without any work
    // is correct.
    HRESULT STDMETHODCALLTYPE raw_normalize() override { return S_OK; }

private:
    // Returns the attribute with exactly this name, or null. The pointer is borrowed from the
    // list. raw_setAttribute looks here before adding, which keeps names unique within an element.
    NodeCore* find(const std::wstring& key)
    {
        for (NodeCore* a : attributes)
            if (a->name == key)
                return a;
        return nullptr;
    }
};

// The root of the tree and the factory for its nodes. It adds the root element slots, saving to a
// file and a few option flags to what DomNode offers.
class Document final : public DomNode<IXMLDOMDocument> {
public:
    Document() { type = NODE_DOCUMENT; }

    HRESULT STDMETHODCALLTYPE get_doctype(IXMLDOMDocumentType** out) override
    {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_implementation(IXMLDOMImplementation**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** out) override
    {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        for (NodeCore* c : children) {
            // The type check is what makes the downcast valid: only Element's constructor sets
            // NODE_ELEMENT.
            if (c->type == NODE_ELEMENT) {
                *out = static_cast<Element*>(c);
                (*out)->AddRef();
                return S_OK;
            }
        }
        return S_FALSE;
    }
    // Replaces the root element. If the element given is already the root, nothing is detached and
    // raw_appendChild just puts it back in place.
    HRESULT STDMETHODCALLTYPE putref_documentElement(IXMLDOMElement* element) override
    {
        NodeCore* core = NodeCore::from(element);
        if (!core || core->type != NODE_ELEMENT)
            return E_INVALIDARG;
        // The old root must go first, or raw_appendChild would refuse a second element. The new
        // root may even come from inside the old one: if the old one is destroyed here, its
        // destructor clears the new root's parent link, and the caller's reference keeps the node
        // alive.
        for (NodeCore* c : children) {
            if (c->type == NODE_ELEMENT && c != core) {
                c->detach();
                // Needed because the detach changed the vector being iterated. One pass is enough,
                // as there is at most one element.
                break;
            }
        }
        return raw_appendChild(element, nullptr);
    }
    // The new element belongs to the caller and has no parent; it is not part of this document
    // until it is appended. An empty or null name is refused.
    HRESULT STDMETHODCALLTYPE raw_createElement(BSTR tagName, IXMLDOMElement** out) override
    {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        std::wstring text = bstrText(tagName);
        if (text.empty())
            return E_FAIL;
        *out = new Element(std::move(text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_createDocumentFragment(IXMLDOMDocumentFragment**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_createTextNode(BSTR, IXMLDOMText**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_createComment(BSTR, IXMLDOMComment**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_createCDATASection(BSTR, IXMLDOMCDATASection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_createProcessingInstruction(BSTR, BSTR, IXMLDOMProcessingInstruction**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE raw_createAttribute(BSTR attributeName, IXMLDOMAttribute** out) override
    {
        if (!out)
            return E_INVALIDARG;
        *out = new Attribute(bstrText(attributeName), std::wstring());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_createEntityReference(BSTR, IXMLDOMEntityReference**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_getElementsByTagName(BSTR, IXMLDOMNodeList**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_createNode(VARIANT, BSTR, BSTR, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_nodeFromID(BSTR, IXMLDOMNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_load(VARIANT, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_readyState(LONG* out) override
    {
        // The state is constant, since no load operation exists that could change it.
        if (!out)
            return E_INVALIDARG;
        *out = 4;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_parseError(IXMLDOMParseError**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_url(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* out) override { return flag(async_, out); }
    HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL v) override { return set(async_, v); }
    HRESULT STDMETHODCALLTYPE raw_abort() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE raw_loadXML(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    // Writes the document to the file named by a BSTR path; other kinds of destination are
    // refused. A document with the single element a gives the declaration line, then <a/> and a
    // line end.
    HRESULT STDMETHODCALLTYPE raw_save(VARIANT destination) override
    {
        if (destination.vt != VT_BSTR || !destination.bstrVal)
            return E_INVALIDARG;
        std::wstring xml = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
        appendXml(xml);
        // The whole text is built and encoded before the file is opened, because opening empties
        // an existing file.
        const std::string bytes = toUtf8(xml);
        const std::wstring path = bstrText(destination.bstrVal);
        UniqueFd fd(open(toLinuxPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd)
            return failWithDescription(HRESULT_FROM_WIN32(errnoToWin32(errno)), IID_IXMLDOMDocument,
                                       L"Unable to save the document to " + path);
        // write may take fewer bytes than asked. With 100 bytes to write and 60 taken, the next
        // round starts at offset 60 with 40 left. An interrupted call is simply repeated.
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure too; otherwise a write that makes no progress would loop
            // for ever. What was written before the failure stays in the file.
            if (n <= 0)
                return failWithDescription(HRESULT_FROM_WIN32(errnoToWin32(errno)), IID_IXMLDOMDocument,
                                           L"Unable to save the document to " + path);
            done += static_cast<size_t>(n);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* out) override { return flag(validate_, out); }
    HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL v) override { return set(validate_, v); }
    // Matches the setter below, which accepts only false.
    HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* out) override { return flag(false, out); }
    // External resources are never resolved.
    HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL v) override { return v ? E_FAIL : S_OK; }
    HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* out) override { return flag(preserve_, out); }
    HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL v) override { return set(preserve_, v); }
    HRESULT STDMETHODCALLTYPE put_onreadystatechange(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ondataavailable(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ontransformnode(VARIANT) override { return E_NOTIMPL; }

private:
    static HRESULT flag(bool value, VARIANT_BOOL* out)
    {
        if (!out)
            return E_INVALIDARG;
        *out = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Any non-zero value is stored as true, and flag reads it back as VARIANT_TRUE.
    static HRESULT set(bool& target, VARIANT_BOOL value)
    {
        target = value != VARIANT_FALSE;
        return S_OK;
    }

    // These three options are stored and read back, but neither building nor saving the tree
    // depends on them.
    bool async_ = true;
    bool validate_ = true;
    bool preserve_ = false;
};

}  // namespace

// Creates an empty document and returns it as the interface asked for.
HRESULT createDomDocument(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    auto* document = new Document;
    // The query adds the caller's reference and the Release drops the one from creation. If the
    // interface is not supported, that Release destroys the document, so nothing leaks on failure.
    HRESULT hr = document->QueryInterface(iid, object);
    document->Release();
    return hr;
}

}  // namespace winapi
