// The spans a RecordingTracer saw, each with the tags it got: "NAME LINE [LABEL]: KEY=VALUE ...",
// in the order the spans opened, nested spans included.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> tagsBySpan(const std::vector<std::string>& events)
{
    std::vector<std::string> spans;
    std::vector<size_t> open;
    for (const std::string& event : events) {
        if (event.rfind("span ", 0) == 0) {
            open.push_back(spans.size());
            spans.push_back(event.substr(5) + ":");
        } else if (event.rfind("tag ", 0) == 0 && !open.empty()) {
            spans[open.back()] += " " + event.substr(4);
        } else if (event.rfind("end ", 0) == 0 && !open.empty()) {
            open.pop_back();
        }
    }
    return spans;
}

}  // namespace testsupport
