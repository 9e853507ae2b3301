// Optional per-picture timing, switched on per user in the settings store:
// [SoftWare\Tessaline\Quorvane\Settings] Enable (dword, non-zero = on) and
// DumpFilePath (string); a report is appended to that file at Close and
// "Total Frame" records the number of timed pictures.
#pragma once

#include <cstdint>
#include <cstdio>

namespace mpeg1enc {

constexpr const char* kSettingsKey = "SoftWare\\Tessaline\\Quorvane\\Settings";

class PerformanceStatistics {
public:
    PerformanceStatistics() = default;
    PerformanceStatistics(const PerformanceStatistics&) = delete;
    PerformanceStatistics& operator=(const PerformanceStatistics&) = delete;
    ~PerformanceStatistics();

    // Open: reads the switch; returns the new value of statisticsSwitch.
    int32_t SetUp(int32_t statisticsSwitch);
    void StartPicture();
    void StopPicture(char pictureType);
    // Close: appends the sixteen-line report and records "Total Frame".
    void Report();

    uint32_t Count(char type) const;
    uint32_t TimeMs(char type) const;
    bool FileOpen() const { return file_ != nullptr; }

private:
    uint32_t time_[4] = {};   // I, P, B, total
    uint32_t count_[4] = {};
    uint32_t start_ = 0;
    std::FILE* file_ = nullptr;
};

}  // namespace mpeg1enc
