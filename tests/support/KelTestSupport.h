// Fixtures shared by the tests: leak checking through the allocation
// tracker, and capture of trace and log records.
#pragma once

#include <Kel/AllocTrack.h>
#include <Kel/Log.h>
#include <Kel/PtrInterface.h>
#include <Kel/Trace.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KelTest {

// Live objects of one counted type (0 for a type that never allocated).
template <class T>
Kel::U64 liveObjects()
{
    auto const* info = Kel::AllocTrackTypeInfo::find(typeid(T));
    return info ? info->liveObjects() : 0;
}

// Fails the test if counted objects outlive it.
class LeakCheck : public ::testing::Test {
protected:
    void SetUp() override { liveAtStart_ = Kel::AllocTrackTypeInfo::totalLiveObjects(); }
    void TearDown() override
    {
        EXPECT_EQ(Kel::AllocTrackTypeInfo::totalLiveObjects(), liveAtStart_) << "counted objects leaked";
    }

private:
    Kel::U64 liveAtStart_ = 0;
};

// LeakCheck with thread-safe pointers on for the test's length.
class ThreadSafeLeakCheck : public LeakCheck {
protected:
    void SetUp() override
    {
        Kel::VFPtrInterface::threadSafePointers_ = true;
        LeakCheck::SetUp();
    }
    void TearDown() override
    {
        LeakCheck::TearDown();
        Kel::VFPtrInterface::threadSafePointers_ = false;
    }
};

struct CapturedTrace {
    std::string handle;
    unsigned level;
    std::string file;
    unsigned line;
    std::string function;
    std::string text;
};

// Captures every trace record while alive and sets the levels of "Horvane";
// restores the default sink and switches the levels off afterwards.
class TraceCapture {
public:
    explicit TraceCapture(char const* levels = "all", char const* handle = "Horvane") : handle_(handle)
    {
        Kel::traceSinkIs([this](Kel::TraceRecord const& r) {
            records.push_back({r.handle, r.level, r.file, r.line, r.function, std::string(r.text)});
        });
        Kel::traceLevelsIs(handle_, levels);
    }
    ~TraceCapture()
    {
        Kel::traceLevelsIs(handle_, "none");
        Kel::traceSinkIs(nullptr);
    }
    TraceCapture(TraceCapture const&) = delete;
    TraceCapture& operator=(TraceCapture const&) = delete;

    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto const& r : records)
            out.push_back(r.text);
        return out;
    }
    std::vector<CapturedTrace> records;

private:
    std::string handle_;
};

// Captures every log record while alive.
class LogCapture {
public:
    LogCapture()
    {
        Kel::logSinkIs([this](Kel::LogRecord const& r) { records.push_back(r); });
    }
    ~LogCapture() { Kel::logSinkIs(nullptr); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;
    std::vector<Kel::LogRecord> records;
};

// The framework's slot pool switched on for one scope (it is off by
// default), then off again.
struct SlotPoolOn {
    SlotPoolOn() { Kel::PtrInterface::slotPoolIs(true); }
    ~SlotPoolOn() { Kel::PtrInterface::slotPoolIs(false); }
    SlotPoolOn(SlotPoolOn const&) = delete;
    SlotPoolOn& operator=(SlotPoolOn const&) = delete;
};

} // namespace KelTest
