/*
 * Runs a describe request on a worker thread and posts its outcome to the main thread. Start
 * stores the list and the callbacks and launches the thread; Run copies them out, calls Describe
 * and posts either the answer or the error text. Both threads use these fields, so they are
 * touched under the lock, while the request itself runs without it.
 */
#include "update_engine/download/package_descriptor.h"

#include "common/fallback.h"
#include "server_access/servers/server_connection.h"
#include "server_access/servers/server_pause.h"

namespace UpdateUtil {

namespace {

const wchar_t kCategory[] = L"Downloader";
const char kAlreadyRunning[] = "Describe thread is already ran.\n";
const char kNetworkErrors[] = "Can't describe: network errors.\n";

}  // namespace

PackageDescriptor::PackageDescriptor(IPackageContext* root, Thread::ErrorFunction threadError)
    : root_(root), thread_([this] { Run(); }, std::move(threadError)) {}

PackageDescriptor::~PackageDescriptor() { thread_.Stop(); }

void PackageDescriptor::Start(const std::vector<std::string>& list, ResultCallback onResult, ErrorCallback onError) {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
    if (thread_.IsRunning()) {
        ReportError(onError, kAlreadyRunning);
        return;
    }
    {
        // Filled before the thread starts, because Run reads these fields first.
        std::lock_guard<std::mutex> guard(lock_);
        packages_ = list;
        resultCallback_ = std::move(onResult);
        errorCallback_ = std::move(onError);
    }
    thread_.Start();
}

void PackageDescriptor::Stop() {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
    // The join comes before the lock: Run takes the same lock at its start, so joining while
    // holding it could deadlock.
    thread_.Stop();
    std::lock_guard<std::mutex> guard(lock_);
    packages_.clear();
    resultCallback_ = ResultCallback();
    errorCallback_ = ErrorCallback();
}

bool PackageDescriptor::IsRunning() {
    ORVO_DCHECK_CALLED_ON_VALID_THREAD(hostThread_);
    return thread_.IsRunning();
}

void PackageDescriptor::Describe(std::vector<UpdateServerLib::prepare_packet_descr>& out,
                                 const std::vector<std::string>& names) {
    const HANDLE stopEvent = thread_.GetStopEvent();
    // The operation holds a pointer to names, not a copy, so names must stay alive until
    // GetProtocol returns.
    const PreparedPackages answer =
        root_->GetServerConnection()->GetProtocol(DescribeOperation{root_, stopEvent, &names}, stopEvent);
    out = *answer;
}

void PackageDescriptor::Run() {
    std::vector<std::string> names;
    ResultCallback onResult;
    ErrorCallback onError;
    {
        std::lock_guard<std::mutex> guard(lock_);
        names = packages_;
        onResult = resultCallback_;
        onError = errorCallback_;
    }
    // Shared, because the posted task uses the answer after Run has returned.
    auto result = std::make_shared<std::vector<UpdateServerLib::prepare_packet_descr>>();
    const HANDLE stopEvent = thread_.GetStopEvent();
    // Every failure, a stop's included, is the one error text. What fails once the stop is set
    // is the stop: traced as an interruption, never recorded as an ERROR.
    if (!OrvoCommon::Attempt<OrvoCommon::AnyException>(kCategory, L"describe the packages", [&] {
            try {
                Describe(*result, names);
            } catch (...) {
                if (IsStopRequested(stopEvent)) throw boost::thread_interrupted();
                throw;
            }
        })) {
        ReportError(onError, kNetworkErrors);
        return;
    }
    // The task captures copies and not this, so it still works after Stop has cleared the fields.
    if (onResult) root_->PostToMainThread([onResult, result] { onResult(result); });
}

void PackageDescriptor::ReportError(const ErrorCallback& callback, const std::string& message) {
    // An empty callback drops the message.
    if (callback) root_->PostToMainThread([callback, message] { callback(message); });
}

}  // namespace UpdateUtil
