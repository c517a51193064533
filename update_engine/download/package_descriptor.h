#pragma once
// Describes a list of wanted packages on a thread of its own (the describe operation of the
// current server's protocol, package_description.h) and hands the answer, or the one error text
// "Can't describe: network errors.\n", to callbacks that run on the host's thread. A failed run
// leaves an ERROR record "describe the packages failed (<reason>)" under "Downloader"; a run
// ended by a stop reports the same error text but leaves no record.
//
// Start, Stop and IsRunning run on the host's thread (the constructing one; checked in debug
// builds); the run on the describe thread. The
// callbacks are kept under a lock. A Start while a run is in progress reports
// "Describe thread is already ran.\n" through the new error callback only: the run in progress
// keeps its list and both of its callbacks.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/worker_thread.h"
#include "platform/base/dcheck.h"
#include "update_engine/download/package_context.h"
#include "update_engine/download/package_description.h"

namespace UpdateUtil {

class PackageDescriptor {
public:
    typedef std::function<void(const PreparedPackages&)> ResultCallback;
    typedef std::function<void(const std::string&)> ErrorCallback;

    // threadError gets the thread machinery's own failures (the host's error callback).
    explicit PackageDescriptor(IPackageContext* root, Thread::ErrorFunction threadError = Thread::ErrorFunction());
    ~PackageDescriptor();
    PackageDescriptor(const PackageDescriptor&) = delete;
    PackageDescriptor& operator=(const PackageDescriptor&) = delete;

    void Start(const std::vector<std::string>& packages, ResultCallback onResult, ErrorCallback onError);
    // Stops the run (interruption, stop event, join), then forgets the list and the callbacks.
    // What the run posted before it ended is still delivered.
    void Stop();
    bool IsRunning();

    // The describe request for names on the calling thread, with the describe thread's stop
    // event; failures pass to the caller.
    void Describe(std::vector<UpdateServerLib::prepare_packet_descr>& out, const std::vector<std::string>& names);

private:
    void Run();
    void ReportError(const ErrorCallback& callback, const std::string& message);

    IPackageContext* root_;
    platform::ThreadChecker hostThread_;  // the constructing thread
    Thread thread_;
    std::mutex lock_;  // guards the three below
    std::vector<std::string> packages_;
    ResultCallback resultCallback_;
    ErrorCallback errorCallback_;
};

}  // namespace UpdateUtil
