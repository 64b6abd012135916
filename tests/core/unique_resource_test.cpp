/*
 * Checks who closes a resource, and when, by giving the owner a close function that records
 * handles instead of closing them. Each table entry runs a small scenario, and the recorded
 * handles are compared, order included, after the scenario's owners have gone.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "core/unique_resource.h"

namespace {

// Shared by all cases, so the loop clears it before each run.
std::vector<HANDLE> closed;

BOOL WINAPI recordClose(HANDLE handle)
{
    closed.push_back(handle);
    return TRUE;
}

// The same none values as UniqueHandle, with a close that only records.
using Owner = UniqueResource<HANDLE, recordClose, -1, 0>;

// fake(1) is 0x1001: the offset keeps these values away from 0 and -1, which mean no resource.
HANDLE fake(int n) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(0x1000 + n)); }

struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<HANDLE> expectedClosed;
};

TEST(UniqueResource, OwnersCloseEachResourceExactlyOnce)
{
    const Case cases[] = {
        {"ClosesOnceOnDestruction", [] { Owner owner(fake(1)); }, {fake(1)}},
        {"ResetClosesOldAndKeepsNew",
         [] {
             Owner owner(fake(1));
             owner.reset(fake(2));
             EXPECT_EQ(owner.get(), fake(2));
         },
         {fake(1), fake(2)}},
        {"ReleaseHandsOverWithoutClosing",
         [] {
             Owner owner(fake(1));
             EXPECT_EQ(owner.release(), fake(1));
             EXPECT_FALSE(owner);
         },
         {}},
        {"MoveTransfersOwnership",
         [] {
             Owner from(fake(1));
             Owner to(fake(2));
             // The assignment closes fake(2), which the target held, before the final owner closes
             // fake(1); hence the expected order.
             to = std::move(from);
             EXPECT_FALSE(from);
             EXPECT_EQ(to.get(), fake(1));
             Owner last(std::move(to));
             EXPECT_FALSE(to);
         },
         {fake(2), fake(1)}},
        {"InvalidHandleValueAndNullAreNone",
         [] {
             Owner invalid(INVALID_HANDLE_VALUE);
             Owner null(nullptr);
             EXPECT_FALSE(invalid);
             EXPECT_FALSE(null);
             EXPECT_FALSE(Owner());
             EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE));
             EXPECT_FALSE(UniqueHandle());
             // release() takes the handle back, so this line closes nothing either.
             EXPECT_TRUE(Owner(fake(1)).release() == fake(1));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closed.clear();
        c.run();
        EXPECT_EQ(closed, c.expectedClosed);
    }
}

}  // namespace
