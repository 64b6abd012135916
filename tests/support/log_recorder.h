// What the process logs while a recorder lives: each message's level and full text.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/execute_context.h"
#include "core/log_manager.h"

namespace testsupport {

// Puts its own address into the listener list of the process's log settings and keeps whatever
// arrives there, so it can be neither copied nor moved. The lock guards the entries, not the
// listener list.
class LogRecorder : public ILogListener {
public:
    LogRecorder()
    {
        // The result is dropped: the call only makes sure instance() has run before the listener
        // list is touched.
        LogManager::instance();
        listeners().push_back(this);
    }
    // Takes the pointer out of the list, which would otherwise dangle.
    ~LogRecorder() override { listeners().remove(this); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Exceptions are flattened to text and then stored like messages, so the entries do not tell
    // the two apart.
    void onException(int level, const vexception& error) override { onMessage(level, error.toString()); }
    void onMessage(int level, const std::wstring& text) override
    {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.emplace_back(level, text);
    }

    // Every message so far, in order.
    std::vector<std::pair<int, std::wstring>> entries() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Copied under the lock, so later messages leave the caller's list unchanged.
        return entries_;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.clear();
    }

    // The texts logged at the level, in order.
    std::vector<std::wstring> texts(int level) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::wstring> found;
        for (const auto& [entryLevel, text] : entries_)
            if (entryLevel == level)
                found.push_back(text);
        return found;
    }

private:
    static std::list<ILogListener*>& listeners()
    {
        return ExecuteContext::logSettings(ExecuteContext::instance())->listeners;
    }

    mutable std::mutex lock_;
    std::vector<std::pair<int, std::wstring>> entries_;
};

}  // namespace testsupport
