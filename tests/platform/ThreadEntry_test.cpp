#include "platform/dispatch/ThreadEntry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using koru::platform::runThreadBody;

// Whatever a thread's body throws ends up in its report, on that thread, and never ends the
// program (an exception leaving a std::thread would call std::terminate).
TEST(ThreadEntry, WhatEscapesABodyIsReportedAndTheProgramGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string reported; // empty: no report
    };
    const Case cases[] = {
        {"returns", [] {}, ""},
        {"standard exception", [] { throw std::runtime_error("disk gone"); }, "disk gone"},
        {"anything else", [] { throw 42; }, "an unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reported;
        std::thread::id reportedOn;
        std::thread thread([&] {
            runThreadBody("Test", c.body, [&](const std::string& why) {
                reported = why;
                reportedOn = std::this_thread::get_id();
            });
        });
        const std::thread::id threadId = thread.get_id();
        thread.join();
        EXPECT_EQ(reported, c.reported);
        if (!c.reported.empty()) {
            EXPECT_EQ(reportedOn, threadId);
        }
    }
    // A report that throws in turn is swallowed too.
    std::thread thread([] {
        runThreadBody(
            "Test", [] { throw std::runtime_error("first"); },
            [](const std::string&) { throw std::logic_error("second"); });
    });
    thread.join();
}

} // namespace
