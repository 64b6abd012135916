/*
 * Reads a stored MySQL result row by row and hands its UTF-8 text out as wide strings. attach()
 * takes ownership of the result and maps column names to positions; next() then selects the
 * current row, which the value getters reach through field(). That helper checks, in order, that
 * the result is open, that the index is in range and that a row is current. moveFirst() and
 * moveLast() only place the cursor, so next() must follow before a value is read. The object's
 * life is counted by addRef() and release().
 */
#include "database/mysql_recordset.h"

#include <string>

#include "core/exception.h"
#include "core/format.h"
#include "core/log_manager.h"
#include "core/operation.h"

namespace {

// UTF-8 field text as a wide string. Most values are plain ASCII, which widens without a
// conversion call.
std::wstring widen(const char* text, size_t length)
{
    const char* end = text + length;
    // One byte of 0x80 or more sends the whole value through the conversion: "é", stored as C3 A9,
    // leaves the loop at C3.
    for (const char* at = text; at != end; ++at)
        if (static_cast<unsigned char>(*at) >= 0x80)
            return wstr(std::string(text, end), CP_UTF8);
    return std::wstring(text, end);
}

}  // namespace

VMySQLRecordSet::VMySQLRecordSet(MYSQL_RES* stored)
{
    // A result handed over is owned from the first line, so a failing attach cannot leak it.
    result_.reset(stored);
    // release() empties result_ as attach() receives the pointer, so the result has one owner at a
    // time.
    operation::rethrow(
        OPERATION_SITE("VMySQLRecordSet::VMySQLRecordSet", 12), [&] { attach(result_.release()); },
        L"Unable to call VMySQLRecordSet()");
}

// The destructor is private, so these objects live on the heap and end through release(). close()
// can throw, and an exception leaving a destructor would end the program, hence the logging frame
// here.
VMySQLRecordSet::~VMySQLRecordSet()
{
    operation::log(
        OPERATION_SITE("VMySQLRecordSet::~VMySQLRecordSet", 18), LogManager::Warning, [&] { close(); },
        L"Exception in ~VMySQLRecordSet()");
}

void VMySQLRecordSet::attach(MYSQL_RES* stored)
{
    operation::rethrow(
        OPERATION_SITE("VMySQLRecordSet::attach", 25),
        [&] {
            result_.reset(stored);
            // The row points into memory of the result just replaced, so it must not outlive it.
            row_ = nullptr;
            columns_.clear();
            // The previous result is gone by now, so a null argument leaves the record set closed,
            // not back on its old rows.
            if (!stored)
                throw vexception(L"No result to attach", THROW_SITE("VMySQLRecordSet::attach", 31));
            // For "select a.id, b.id" both columns are named "id", and the map ends with "id" at
            // 1; the first stays reachable by its index 0.
            const unsigned count = mysql_num_fields(stored);
            // A later column of the same name wins.
            for (unsigned i = 0; i < count; ++i)
                columns_[wstr(mysql_fetch_field_direct(stored, i)->name, CP_UTF8)] = static_cast<int32_t>(i);
        },
        L"Unable to call attach()");
}

void VMySQLRecordSet::close()
{
    operation::rethrow(
        OPERATION_SITE("VMySQLRecordSet::close", 43),
        [&] {
            // Cleared along with the result that holds its memory. The column map stays, so
            // fieldIndex() still answers after close(), while reading a value throws.
            row_ = nullptr;
            result_.reset();
        },
        L"Unable to call close()");
}

// The caller passes its own name and line, so the error points to the method that was used on a
// closed record set.
MYSQL_RES* VMySQLRecordSet::result(const char* function, int line) const
{
    if (!result_)
        throw vexception(L"The record set is closed", TracePoint(std::wstring(), function, line));
    return result_.get();
}

void VMySQLRecordSet::checkIndex(int32_t index, const char* function, int line) const
{
    const uint32_t count = mysql_num_fields(result(function, line));
    // The sign is tested before the cast, which would turn -1 into a huge number. With three
    // columns 0 to 2 pass, and -1 and 3 throw.
    if (index < 0 || static_cast<uint32_t>(index) >= count)
        throw vexception(formatString(L"Column index %d is out of range: the record set has %u columns", index, count),
                         TracePoint(std::wstring(), function, line));
}

// The text returned belongs to the result, so callers copy what they want to keep beyond it.
const char* VMySQLRecordSet::field(int32_t index, const char* function, int line) const
{
    checkIndex(index, function, line);
    if (!row_)
        throw vexception(L"The record set has no current row", TracePoint(std::wstring(), function, line));
    return row_[index];
}

bool VMySQLRecordSet::next()
{
    // Past the last row this becomes null, and the getters throw until the cursor is moved back
    // and next() succeeds again.
    row_ = mysql_fetch_row(result("VMySQLRecordSet::next", 76));
    return row_ != nullptr;
}

bool VMySQLRecordSet::moveFirst()
{
    MYSQL_RES* stored = result("VMySQLRecordSet::moveFirst", 82);
    mysql_data_seek(stored, 0);
    // Seeking fetches nothing. Without this the getters would go on reading the old row.
    row_ = nullptr;
    return !mysql_eof(stored);
}

bool VMySQLRecordSet::moveLast()
{
    MYSQL_RES* stored = result("VMySQLRecordSet::moveLast", 90);
    const my_ulonglong rows = mysql_num_rows(stored);
    // The count is unsigned, so with no rows the subtraction would wrap round. With five rows the
    // cursor goes to 4, and next() then fetches the fifth.
    if (rows > 0) {
        mysql_data_seek(stored, rows - 1);
        row_ = nullptr;
    }
    return !mysql_eof(stored);
}

uint32_t VMySQLRecordSet::fieldCount() const { return mysql_num_fields(result("VMySQLRecordSet::fieldCount", 99)); }

// Names must match exactly, letter case included. An unknown name gives -1, which the getters
// refuse as out of range.
int32_t VMySQLRecordSet::fieldIndex(const std::wstring& name) const
{
    const auto found = columns_.find(name);
    return found == columns_.end() ? -1 : found->second;
}

bool VMySQLRecordSet::hasField(const std::wstring& name) const { return fieldIndex(name) != -1; }

std::wstring VMySQLRecordSet::fieldName(int32_t index) const
{
    checkIndex(index, "VMySQLRecordSet::fieldName", 111);
    return wstr(mysql_fetch_field_direct(result_.get(), static_cast<unsigned>(index))->name, CP_UTF8);
}

bool VMySQLRecordSet::isNull(int32_t index, bool emptyIsNull) const
{
    const char* value = field(index, "VMySQLRecordSet::isNull", 117);
    return !value || (emptyIsNull && *value == '\0');
}

bool VMySQLRecordSet::isEmpty(int32_t index, bool answerForNull) const
{
    const char* value = field(index, "VMySQLRecordSet::isEmpty", 123);
    return value ? *value == '\0' : answerForNull;
}

std::wstring VMySQLRecordSet::getString(int32_t index, const std::wstring& defaultValue, bool emptyIsNull) const
{
    std::wstring value;
    if (getValue(index, value, emptyIsNull))
        return value;
    return defaultValue;
}

// On false the caller's string is left untouched, which getString() relies on to choose its
// default instead.
bool VMySQLRecordSet::getValue(int32_t index, std::wstring& value, bool emptyIsNull) const
{
    const char* text = field(index, "VMySQLRecordSet::getValue", 137);
    if (!text || (emptyIsNull && *text == '\0'))
        return false;
    // The library's text ends at its first zero byte.
    value = widen(text, std::char_traits<char>::length(text));
    return true;
}

bool VMySQLRecordSet::getWholeValue(int32_t index, std::wstring& value, bool emptyIsNull) const
{
    const char* text = field(index, "VMySQLRecordSet::getWholeValue", 146);
    if (!text)
        return false;
    // Known for every field of the current row of a stored result.
    const size_t length = mysql_fetch_lengths(result_.get())[index];
    if (emptyIsNull && length == 0)
        return false;
    // A value of "a", a zero byte and "b" comes back as three characters here, but as "a" alone
    // from getValue().
    value = widen(text, length);
    return true;
}

uint64_t VMySQLRecordSet::rowCount() const { return mysql_num_rows(result("VMySQLRecordSet::rowCount", 153)); }

void VMySQLRecordSet::addRef() { ++references_; }

// The count starts at 0, so a new record set needs an addRef() before its first release(): 0 to 1,
// then back to 0 and deletion. The object must not be touched after that.
void VMySQLRecordSet::release()
{
    if (--references_ == 0)
        delete this;
}
