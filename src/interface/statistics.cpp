/*
 * Times pictures between StartPicture and StopPicture, adding milliseconds and counts to a slot
 * for the picture's type and to slot 3 for the total. SetUp decides whether a session records,
 * clears the sums and opens the file. Report writes the sums out and closes the file, so a later
 * session must go through SetUp again to get a report.
 */
#include "interface/statistics.h"

#include "platform/clock.h"
#include "platform/settings_store.h"

namespace mpeg1enc {

namespace {
// The -1 for an unknown type makes StopPicture add to the total alone, and makes Count and TimeMs
// return the total.
int TypeIndex(char t) {
    switch (t) {
    case 'I': return 0;
    case 'P': return 1;
    case 'B': return 2;
    default: return -1;
    }
}
}  // namespace

PerformanceStatistics::~PerformanceStatistics() {
    if (file_) std::fclose(file_);
}

int32_t PerformanceStatistics::SetUp(int32_t statisticsSwitch) {
    const SettingsStore store;
    const uint32_t enable = store.QueryDword(kSettingsKey, "Enable").value_or(0);
    // The stored value can only switch recording on: a stored 0 leaves a non-zero argument in
    // force.
    if (enable != 0) {
        statisticsSwitch = 1;
    } else if (statisticsSwitch == 0) {
        return 0;
    }
    // Clearing here and not in Report keeps the last session's figures readable through Count and
    // TimeMs after Report.
    for (int i = 0; i < 4; ++i) time_[i] = count_[i] = 0;
    const auto path = store.QueryString(kSettingsKey, "DumpFilePath", 255);
    if (!path || path->empty()) return 0;
    if (file_) {  // a session that was never closed
        std::fclose(file_);
        file_ = nullptr;
    }
    // Append mode keeps the reports of earlier sessions; a path that cannot be opened turns the
    // switch off by returning 0.
    file_ = std::fopen(path->c_str(), "a");
    return file_ ? statisticsSwitch : 0;
}

void PerformanceStatistics::StartPicture() { start_ = PrecisionTimeMs(); }

void PerformanceStatistics::StopPicture(char pictureType) {
    const uint32_t elapsed = PrecisionTimeMs() - start_;
    const int i = TypeIndex(pictureType);
    if (i >= 0) {
        time_[i] += elapsed;
        count_[i] += 1;
    }
    time_[3] += elapsed;
    count_[3] += 1;
}

uint32_t PerformanceStatistics::Count(char type) const {
    const int i = TypeIndex(type);
    return count_[i < 0 ? 3 : i];
}

uint32_t PerformanceStatistics::TimeMs(char type) const {
    const int i = TypeIndex(type);
    return time_[i < 0 ? 3 : i];
}

void PerformanceStatistics::Report() {
    static const char* const kTitles[4] = {"--<I frame>--\n", "--<P frame>--\n", "--<B frame>--\n",
                                           "--< Total >--\n"};
    if (file_) {
        for (int i = 0; i < 4; ++i) {
            std::fputs(kTitles[i], file_);
            std::fprintf(file_, "Number of coded frame : %d\n", static_cast<int>(count_[i]));
            std::fprintf(file_, "Total time of coded frame : %d ms\n", static_cast<int>(time_[i]));
            // 0 / 0 prints as NaN, as the report has always done for an absent type.
            std::fprintf(file_, "Average time of each frame : %5.5f ms\n",
                         static_cast<double>(time_[i]) / static_cast<double>(count_[i]));
        }
    }
    SettingsStore().SetDword(kSettingsKey, "Total Frame", count_[3]);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

}  // namespace mpeg1enc
