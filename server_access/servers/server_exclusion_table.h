#pragma once
// Servers that failed are left out of the server choice for a while: 600 seconds the first time
// a URL is excluded, 10800 seconds every later time, until Clear forgets the counts. URLs are
// compared exactly (letter case included). Nothing is stored on disk.
//
// The table has one lock of its own, taken by every operation, so that the selecting thread,
// the request threads that exclude their server and a Clear from the catalog never overlap.
// The clock is injectable; by default it is the platform's UTC clock in whole seconds.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace UpdateUtil {

class ServerExclusionTable {
public:
    typedef std::vector<std::wstring> ServerList;
    // "Now" as UTC of whole seconds.
    typedef std::function<boost::posix_time::ptime()> Clock;
    // The configured server list (the update settings' servers).
    typedef std::function<ServerList()> ServerListSource;

    static const int kFirstExclusionSeconds = 600;
    static const int kLaterExclusionSeconds = 10800;

    explicit ServerExclusionTable(ServerListSource servers, Clock clock = SystemClock());
    ServerExclusionTable(const ServerExclusionTable&) = delete;
    ServerExclusionTable& operator=(const ServerExclusionTable&) = delete;

    // Counts the exclusion and excludes the URL for 600 s the first time, else 10800 s.
    void Exclude(const std::wstring& url);
    void ExcludeAll(const ServerList& urls);
    // The URL's exclusion ends seconds from now, whatever end time it had.
    void ExcludeFor(const std::wstring& url, int seconds);
    // Forgets the exclusions whose end is not later than now.
    void Purge();
    // Purge, then the URLs of the list that are not excluded, in list order.
    ServerList Filter(const ServerList& urls);
    // Filter over the configured servers; a failure of the source propagates.
    ServerList GetServers();
    // Forgets every exclusion and every count.
    void Clear();

    // The platform clock (which tests may fix) in whole UTC seconds.
    static Clock SystemClock();

private:
    void ExcludeForLocked(const std::wstring& url, int seconds);
    void PurgeLocked();

    ServerListSource servers_;
    Clock clock_;
    std::mutex lock_;
    std::map<std::wstring, boost::posix_time::ptime> end_times_;
    std::map<std::wstring, int> counts_;
};

}  // namespace UpdateUtil
