/*
 * Keeps, under one lock, the end time of each exclusion and the number of times a URL was
 * excluded. Filter drops the ended entries first, so an entry still in the map means the URL is
 * excluded. Counts outlive the end times: a server that comes back after a first exclusion gets
 * the longer one at its next failure.
 */
#include "server_access/servers/server_exclusion_table.h"

#include <ctime>
#include <utility>

#include <boost/date_time/posix_time/conversion.hpp>

#include "platform/base/clock.h"

namespace UpdateUtil {

ServerExclusionTable::ServerExclusionTable(ServerListSource servers, Clock clock)
    : servers_(std::move(servers)), clock_(std::move(clock)) {}

ServerExclusionTable::Clock ServerExclusionTable::SystemClock() {
    return [] { return boost::posix_time::from_time_t(std::time_t(platform::NowUnixMs() / 1000)); };
}

void ServerExclusionTable::Exclude(const std::wstring& url) {
    std::lock_guard<std::mutex> hold(lock_);
    // emplace leaves an existing count alone and reports whether the URL was new: the first call
    // counts 0 to 1 and gives 600 s, the second 1 to 2 and gives 10800 s.
    auto inserted = counts_.emplace(url, 0);
    const bool first = inserted.second;
    ++inserted.first->second;
    ExcludeForLocked(url, first ? kFirstExclusionSeconds : kLaterExclusionSeconds);
}

void ServerExclusionTable::ExcludeAll(const ServerList& urls) {
    // Exclude takes the lock for each URL, so it must not be held here.
    for (const auto& url : urls) Exclude(url);
}

void ServerExclusionTable::ExcludeFor(const std::wstring& url, int seconds) {
    std::lock_guard<std::mutex> hold(lock_);
    ExcludeForLocked(url, seconds);
}

void ServerExclusionTable::ExcludeForLocked(const std::wstring& url, int seconds) {
    // Overwrites the end time, so a shorter exclusion can replace a longer one. The counts are not
    // touched.
    end_times_[url] = clock_() + boost::posix_time::seconds(seconds);
}

void ServerExclusionTable::Purge() {
    std::lock_guard<std::mutex> hold(lock_);
    PurgeLocked();
}

void ServerExclusionTable::PurgeLocked() {
    std::map<std::wstring, boost::posix_time::ptime> kept;
    for (const auto& entry : end_times_) {
        // An exclusion ending exactly now is already over.
        if (clock_() < entry.second) kept.insert(entry);
    }
    end_times_.swap(kept);
}

ServerExclusionTable::ServerList ServerExclusionTable::Filter(const ServerList& urls) {
    std::lock_guard<std::mutex> hold(lock_);
    PurgeLocked();
    ServerList result;
    for (const auto& url : urls) {
        if (end_times_.find(url) == end_times_.end()) result.push_back(url);
    }
    return result;
}

ServerExclusionTable::ServerList ServerExclusionTable::GetServers() {
    // The source reads the settings: outside the lock.
    return Filter(servers_());
}

void ServerExclusionTable::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    end_times_.clear();
    counts_.clear();
}

}  // namespace UpdateUtil
