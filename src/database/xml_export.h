// Writing the tables of a database as XML: as SAX events through an xmlwriter, or as elements of
// a DOM document held by a vxmldocument. The format is the one the data import reads back:
//
//   <table name="T"><row><field name="C">value</field><field name="D" isnull="true"/>...</row></table>
//
// with the value as text content (writer) or as the attribute "value" (document). A value of a
// binary column travels as hexadecimal digits with encoding="hex", so that every byte, NUL
// included, survives a format that cannot carry arbitrary bytes.
#pragma once

#include <string>
#include <utility>

#include <msxml6.h>

// A caller's SAX target: the content handler that receives the events and the attribute list in
// which the next element's attributes are collected. A missing one raises E_POINTER.
class xmlwriter {
public:
    xmlwriter() = default;
    xmlwriter(MSXML2::ISAXContentHandlerPtr contentHandler, MSXML2::IMXAttributesPtr attributes)
        : contentHandler(std::move(contentHandler)), attributes(std::move(attributes))
    {
    }

    void addAttribute(const std::wstring& qualifiedName, const std::wstring& value);
    // Sends the collected attributes with the element and clears them.
    void startElement(const std::wstring& qualifiedName);
    void endElement(const std::wstring& qualifiedName);
    void characters(const std::wstring& text);

    MSXML2::ISAXContentHandlerPtr contentHandler;
    MSXML2::IMXAttributesPtr attributes;
};

// A caller's DOM document; it must have a document element, to which the tables are appended.
class vxmldocument {
public:
    vxmldocument() = default;
    explicit vxmldocument(MSXML2::IXMLDOMDocumentPtr document) : document(std::move(document)) {}

    MSXML2::IXMLDOMDocumentPtr document;
};

// The first child in the list that isTableElement accepts, or none.
MSXML2::IXMLDOMElementPtr findTableElement(MSXML2::IXMLDOMNodeList* children, const std::wstring& elementName,
                                           const std::wstring& tableName);
// An element of that name (any letter case) whose "name" is exactly the table's.
bool isTableElement(MSXML2::IXMLDOMNode* node, const std::wstring& elementName, const std::wstring& tableName);
// The node's type matches and, for a non-empty name, its name ignoring case; false when a call fails.
bool isNodeNamed(MSXML2::IXMLDOMNode* node, MSXML2::DOMNodeType type, const std::wstring& name);
// The attribute's text, or the default when it is missing or unreadable.
std::wstring getAttributeText(MSXML2::IXMLDOMNode* element, const std::wstring& attributeName,
                              const std::wstring& defaultValue);
std::wstring nodeValueText(MSXML2::IXMLDOMNode* attribute, const std::wstring& defaultValue);
void setAttributeText(MSXML2::IXMLDOMElement* element, const std::wstring& attributeName, const std::wstring& value);
