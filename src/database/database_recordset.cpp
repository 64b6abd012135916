/*
 * Counts references for the callers: a RecordSetPtr takes one on construction and releases it on
 * destruction.
 */
#include "database/database_recordset.h"

#include <utility>

RecordSetPtr::RecordSetPtr(IDatabaseRecordSet* recordSet) : recordSet_(recordSet)
{
    if (recordSet_)
        recordSet_->addRef();
}

RecordSetPtr::RecordSetPtr(const RecordSetPtr& other) : RecordSetPtr(other.recordSet_) {}

// The reference changes hands, so the count stays the same and the source becomes null.
RecordSetPtr::RecordSetPtr(RecordSetPtr&& other) noexcept : recordSet_(std::exchange(other.recordSet_, nullptr)) {}

RecordSetPtr& RecordSetPtr::operator=(RecordSetPtr other) noexcept
{
    // The parameter already owns its reference and releases the old one on return, so
    // self-assignment works.
    std::swap(recordSet_, other.recordSet_);
    return *this;
}

RecordSetPtr::~RecordSetPtr()
{
    if (recordSet_)
        recordSet_->release();
}

std::wstring getFieldString(const RecordSetPtr& recordSet, int32_t index)
{
    return recordSet->getString(index, std::wstring(), true);
}

std::wstring getFieldStringOrDefault(const RecordSetPtr& recordSet, int32_t index, const std::wstring& defaultValue,
                                     bool emptyIsNull)
{
    return recordSet->getString(index, defaultValue, emptyIsNull);
}
