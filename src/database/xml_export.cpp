/*
 * Exports the tables of the selected database as XML in one of two forms: events sent to a SAX
 * content handler through xmlwriter, or nodes added to a DOM document that already has a root.
 * Both forms take their query from selectStatement, which also reports the columns that arrive as
 * hexadecimal text, and both mark NULL fields with an isnull attribute. In the SAX form the
 * attributes are collected first and used up by the next startElement. In the DOM form a table
 * element is filled first and attached last.
 */
#include "database/xml_export.h"

#include <comdef.h>

#include <vector>

#include "core/operation.h"
#include "core/strings.h"
#include "database/mysql_provider.h"

namespace {

using MSXML2::checked;

// A text with its exact length, NULs included.
_bstr_t bstr(const std::wstring& text)
{
    // False makes the _bstr_t take over the allocated string. With true it would copy it, and this
    // allocation would never be freed.
    return _bstr_t(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())), false);
}

_variant_t textVariant(const std::wstring& text)
{
    _variant_t value;
    // Setting the type hands the string to the variant, whose destructor frees it. Building the
    // variant from a plain wchar_t pointer would cut the text at its first NUL.
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return value;
}

// The comparison ignores letter case. A type outside this list is exported as ordinary text.
bool isBinaryType(const std::wstring& dataType)
{
    static const wchar_t* const binaryTypes[] = {L"binary", L"varbinary",  L"tinyblob",
                                                 L"blob",   L"mediumblob", L"longblob"};
    for (const wchar_t* type : binaryTypes)
        if (RunTime::striequal(dataType, type))
            return true;
    return false;
}

// The statement that reads a table, and which of its columns are binary. Binary columns are read
// as hexadecimal text: as UTF-8 text their bytes would be lost. A table without binary columns
// is read with "select *". The name is quoted as an identifier: escaping for a string literal
// would leave a backquote in it free to end the name.
std::wstring selectStatement(IDatabaseProvider& provider, const std::wstring& table, std::vector<bool>& hexColumns)
{
    // The ordinal order matters: hexColumns is looked up by field position, so its entries must
    // follow the column order of the result, which for "select *" is the table's own.
    RecordSetPtr columns(provider.query(
        L"select column_name, data_type from information_schema.columns where table_schema = database() and "
        L"table_name = '" +
        provider.escape(table) + L"' order by ordinal_position"));
    std::wstring list;
    bool anyBinary = false;
    hexColumns.clear();
    while (columns->next()) {
        const std::wstring column = quoteIdentifier(getFieldString(columns, 0));
        const bool binary = isBinaryType(getFieldString(columns, 1));
        if (!list.empty())
            list += L", ";
        // The alias keeps the column's own name, which the export reads back through fieldName;
        // otherwise the field would be called after the hex() expression. Columns id (int) and
        // data (blob) give "hex(data) as data" after id, and hexColumns holds false, true.
        list += binary ? L"hex(" + column + L") as " + column : column;
        hexColumns.push_back(binary);
        anyBinary = anyBinary || binary;
    }
    if (!anyBinary)
        return L"select * from " + quoteIdentifier(table);
    return L"select " + list + L" from " + quoteIdentifier(table);
}

bool isHex(const std::vector<bool>& hexColumns, uint32_t index)
{
    // A position beyond the known columns counts as text instead of reading past the vector.
    return index < hexColumns.size() && hexColumns[index];
}

MSXML2::IXMLDOMElementPtr createElement(MSXML2::IXMLDOMDocument* document, const wchar_t* name)
{
    MSXML2::IXMLDOMElementPtr element;
    checked(document->raw_createElement(bstr(name), &element), document, MSXML2::IID_IXMLDOMDocument);
    return element;
}

void appendChild(MSXML2::IXMLDOMNode* parent, MSXML2::IXMLDOMNode* child)
{
    // The null argument declines the returned node; the parent keeps its own reference to the
    // child.
    checked(parent->raw_appendChild(child, nullptr), parent, MSXML2::IID_IXMLDOMNode);
}

}  // namespace

// ---- xmlwriter ----

void xmlwriter::addAttribute(const std::wstring& qualifiedName, const std::wstring& value)
{
    // Attributes wait in the shared collection until the next startElement, so they must be added
    // before the element they belong to is started. Only the qualified name and the value are
    // filled in.
    if (!attributes)
        _com_issue_error(E_POINTER);
    attributes->addAttribute(bstr(L""), bstr(L""), bstr(qualifiedName), bstr(L""), bstr(value));
}

void xmlwriter::startElement(const std::wstring& qualifiedName)
{
    if (!contentHandler || !attributes)
        _com_issue_error(E_POINTER);
    // The collection is written through one interface and read by the handler through another,
    // ISAXAttributes, which is asked for here.
    MSXML2::ISAXAttributesPtr collected;
    if (FAILED(attributes->QueryInterface(MSXML2::IID_ISAXAttributes, reinterpret_cast<void**>(&collected))))
        collected = nullptr;
    checked(contentHandler->raw_startElement(L"", 0, L"", 0, qualifiedName.c_str(),
                                             static_cast<int>(qualifiedName.size()), collected),
            contentHandler, MSXML2::IID_ISAXContentHandler);
    // Without this the next element would inherit the attributes: a "row" would carry the name
    // given to its "table".
    attributes->clear();
}

void xmlwriter::endElement(const std::wstring& qualifiedName)
{
    if (!contentHandler)
        _com_issue_error(E_POINTER);
    checked(
        contentHandler->raw_endElement(L"", 0, L"", 0, qualifiedName.c_str(), static_cast<int>(qualifiedName.size())),
        contentHandler, MSXML2::IID_ISAXContentHandler);
}

void xmlwriter::characters(const std::wstring& text)
{
    if (!contentHandler)
        _com_issue_error(E_POINTER);
    checked(contentHandler->raw_characters(text.c_str(), static_cast<int>(text.size())), contentHandler,
            MSXML2::IID_ISAXContentHandler);
}

// ---- DOM helpers ----

MSXML2::IXMLDOMElementPtr findTableElement(MSXML2::IXMLDOMNodeList* children, const std::wstring& elementName,
                                           const std::wstring& tableName)
{
    if (!children)
        _com_issue_error(E_POINTER);
    // Returns the first match in document order, or null when there is none. The length can be
    // read once because the loop does not change the list.
    const LONG length = children->Getlength();
    for (LONG i = 0; i < length; ++i) {
        MSXML2::IXMLDOMNodePtr child;
        checked(children->get_item(i, &child), children, MSXML2::IID_IXMLDOMNodeList);
        if (child && isTableElement(child, elementName, tableName)) {
            MSXML2::IXMLDOMElementPtr element;
            if (SUCCEEDED(child->QueryInterface(MSXML2::IID_IXMLDOMElement, reinterpret_cast<void**>(&element))))
                return element;
        }
    }
    return nullptr;
}

bool isTableElement(MSXML2::IXMLDOMNode* node, const std::wstring& elementName, const std::wstring& tableName)
{
    // The element name is compared without regard to letter case, the table name exactly.
    return isNodeNamed(node, MSXML2::NODE_ELEMENT, elementName) && getAttributeText(node, L"name", L"") == tableName;
}

bool isNodeNamed(MSXML2::IXMLDOMNode* node, MSXML2::DOMNodeType type, const std::wstring& name)
{
    // This is a plain yes-or-no test: a null node, another type or any exception on the way reads
    // as no match, so a search over many nodes goes on. An empty name accepts every node of the
    // given type.
    try {
        if (!node || node->GetnodeType() != type)
            return false;
        if (name.empty())
            return true;
        const _bstr_t nodeName = node->GetnodeName();
        return RunTime::striequal(std::wstring(nodeName, nodeName.length()), name);
    } catch (...) {
        return false;
    }
}

std::wstring getAttributeText(MSXML2::IXMLDOMNode* element, const std::wstring& attributeName,
                              const std::wstring& defaultValue)
{
    if (!element)
        _com_issue_error(E_POINTER);
    MSXML2::IXMLDOMNamedNodeMapPtr attributes;
    checked(element->get_attributes(&attributes), element, MSXML2::IID_IXMLDOMNode);
    // The default stands in for three cases: a node that has no attribute map, an attribute that
    // is absent, and a value that is not a string. An attribute that is present but empty returns
    // the empty text instead.
    if (!attributes)
        return defaultValue;
    MSXML2::IXMLDOMNodePtr attribute;
    checked(attributes->raw_getNamedItem(bstr(attributeName), &attribute), attributes, MSXML2::IID_IXMLDOMNamedNodeMap);
    // getNamedItem reports a missing name with a success code and a null pointer, so the pointer
    // has to be tested as well as the result.
    if (!attribute)
        return defaultValue;
    return nodeValueText(attribute, defaultValue);
}

std::wstring nodeValueText(MSXML2::IXMLDOMNode* attribute, const std::wstring& defaultValue)
{
    try {
        const _variant_t value = attribute->GetnodeValue();
        if (value.vt != VT_BSTR)
            return defaultValue;
        // A null BSTR is a valid empty string. The explicit length keeps any NULs inside the text.
        return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
    } catch (const _com_error&) {
        return defaultValue;
    }
}

void setAttributeText(MSXML2::IXMLDOMElement* element, const std::wstring& attributeName, const std::wstring& value)
{
    if (!element)
        _com_issue_error(E_POINTER);
    element->setAttribute(bstr(attributeName), textVariant(value));
}

// ---- the provider's export ----

void MySQLDatabaseProvider::ExportData(xmlwriter& writer)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::ExportData", 201),
        [&] {
            // This record set stays open while exportTable runs further queries on the same
            // provider, so both must be usable at once.
            RecordSetPtr tables(query(L"show tables"));
            while (tables->next())
                exportTable(writer, getFieldString(tables, 0));
        },
        L"Unable to call ExportData(xmlwriter)");
}

void MySQLDatabaseProvider::ExportData(vxmldocument& document)
{
    operation::rethrow(
        OPERATION_SITE("MySQLDatabaseProvider::ExportData", 213),
        [&] {
            RecordSetPtr tables(query(L"show tables"));
            while (tables->next())
                exportTable(document, getFieldString(tables, 0));
        },
        L"Unable to call ExportData(vxmldocument)");
}

void MySQLDatabaseProvider::exportTable(xmlwriter& writer, const std::wstring& table)
{
    // The identifier counter is the database's own and is never exported.
    if (table == L"ms_jet_counter")
        return;
    // The name has to be added before the element starts, and the same order holds for each field
    // below.
    writer.addAttribute(L"name", table);
    writer.startElement(L"table");
    std::vector<bool> hexColumns;
    RecordSetPtr rows(query(selectStatement(*this, table, hexColumns)));
    while (rows->next()) {
        writer.startElement(L"row");
        const uint32_t count = rows->fieldCount();
        for (uint32_t i = 0; i < count; ++i) {
            const auto index = static_cast<int32_t>(i);
            writer.addAttribute(L"name", rows->fieldName(index));
            // The isnull mark tells NULL from an empty string, as both leave the field without
            // text. The hex mark goes only on fields that have a value: a blob of the bytes 0x41
            // 0x42 is read as the text 4142 and marked so that a reader can turn it back.
            const bool isNull = rows->isNull(index, false);
            if (isNull)
                writer.addAttribute(L"isnull", L"true");
            else if (isHex(hexColumns, i))
                writer.addAttribute(L"encoding", L"hex");
            writer.startElement(L"field");
            if (!isNull)
                writer.characters(rows->getString(index, std::wstring(), true));
            writer.endElement(L"field");
        }
        writer.endElement(L"row");
    }
    writer.endElement(L"table");
}

// The DOM counterpart stores a field's text in a "value" attribute, where the SAX form writes it
// as the element's content. Code that reads both forms has to look in both places.
void IDatabaseProvider::exportTable(vxmldocument& target, const std::wstring& table)
{
    if (table == L"ms_jet_counter")
        return;
    MSXML2::IXMLDOMDocument* document = target.document;
    if (!document)
        _com_issue_error(E_POINTER);
    MSXML2::IXMLDOMElementPtr root;
    checked(document->get_documentElement(&root), document, MSXML2::IID_IXMLDOMDocument);
    // The document must already have a root element; an empty one is refused here, before any
    // query runs.
    if (!root)
        _com_issue_error(E_POINTER);
    MSXML2::IXMLDOMNodeListPtr children;
    checked(root->get_childNodes(&children), root, MSXML2::IID_IXMLDOMNode);
    // An element already present for this table is reused, and the new rows are added after those
    // it holds. A second export into the same document therefore adds rows and does not replace
    // them.
    MSXML2::IXMLDOMElementPtr tableElement = findTableElement(children, L"table", table);
    if (!tableElement) {
        tableElement = createElement(document, L"table");
        setAttributeText(tableElement, L"name", table);
    }

    std::vector<bool> hexColumns;
    RecordSetPtr rows(query(selectStatement(*this, table, hexColumns)));
    while (rows->next()) {
        MSXML2::IXMLDOMElementPtr row = createElement(document, L"row");
        const uint32_t count = rows->fieldCount();
        for (uint32_t i = 0; i < count; ++i) {
            const auto index = static_cast<int32_t>(i);
            MSXML2::IXMLDOMElementPtr field = createElement(document, L"field");
            setAttributeText(field, L"name", rows->fieldName(index));
            // As in the SAX form, a NULL field gets neither a value nor an encoding.
            if (rows->isNull(index, false)) {
                setAttributeText(field, L"isnull", L"true");
            } else {
                if (isHex(hexColumns, i))
                    setAttributeText(field, L"encoding", L"hex");
                setAttributeText(field, L"value", rows->getString(index, std::wstring(), true));
            }
            appendChild(row, field);
        }
        // A row joins its table only when all its fields are in place, so a failure while reading
        // a field leaves no partial row behind.
        appendChild(tableElement, row);
    }
    // Attached only now, so a table whose query fails adds nothing; one found above moves to the end.
    appendChild(root, tableElement);
}
