#include "server_access/protocol/protocol_v2.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/compressed_int.h"
#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/strings.h"
#include "common/xml_text.h"
#include "platform/base/errors.h"
#include "platform/files/crt_files.h"
#include "platform/files/files.h"
#include "platform/files/replace_file.h"
#include "server_access/http/http_errors.h"
#include "server_access/protocol/info_file.h"
#include "server_access/protocol/info_string.h"
#include "server_access/protocol/package_name.h"
#include "server_access/protocol/protocol_v3.h"

namespace UpdateServerLib {

namespace {
const wchar_t kCategory[] = L"ServerProtocolV2";
}  // namespace

namespace Detail {

void ForEachBlock(size_t count, const std::function<void(size_t)>& process) {
    // A thread is worth its start for this many blocks (each costs some tens of microseconds).
    constexpr size_t kBlocksPerThread = 64;
    constexpr size_t kMaxThreads = 4;
    // Taken a few at a time, so that threads that run slower (or start late) take fewer.
    constexpr size_t kBatch = 8;
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t threads = std::max<size_t>(1, std::min({cores, kMaxThreads, count / kBlocksPerThread}));

    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (;;) {
                const size_t first = next.fetch_add(kBatch);
                if (first >= count) return;
                const size_t last = std::min(count, first + kBatch);
                for (size_t i = first; i < last; ++i) process(i);
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
            next = count;
        }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        // Without a thread the others take its share.
        if (!OrvoCommon::Attempt<std::system_error>(kCategory, L"start a bundle reading thread",
                                                    [&] { helpers.emplace_back(work); })) {
            break;
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace Detail

namespace {

std::string Ansi(const wchar_t* text) { return WideToAnsi(text); }

std::string ValueOf(const InfoRecord& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
}

// As the standard text-to-long conversion reads it (no digits: 0), clamped to 32 bits.
int32_t DecimalOf(const std::string& text) {
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

void ThrowEmptyList(const char* requestName) {
    throw unicore::exception(Ansi(L"Пустой список пакетов в запросе ") + requestName);
}

std::string Attribute(const char* name, const std::string& value) { return std::string(name) + "=\"" + value + "\" "; }

std::string BodyOf(const AtlHttpClient::CUpdHttpRequest& request) {
    return std::string(reinterpret_cast<const char*>(request.GetBody()), request.GetBodyLength());
}

std::string PostTextTo(const AtlHttpClient::up_server_descr& server, const wchar_t* path, const std::string& body,
                       HANDLE stopEvent) {
    AtlHttpClient::CUpdHttpRequest request;
    request.PostText(server.server_url + path, server.proxy, server.local_address, server.min_local_port,
                     server.max_local_port, body, stopEvent);
    return BodyOf(request);
}

// The saved file's path; empty when it could not be saved.
std::wstring SaveDescription(const std::wstring& folder, const std::string& fullName, const char* bytes, size_t size) {
    const std::wstring target = folder + AnsiToWide(fullName) + L".info";
    if (!platform::ReplaceFileDurably(target, target + L".temp", std::string(bytes, size))) return std::wstring();
    return target;
}

// The sinks of the folders saved into, by folder.
std::mutex g_sinksLock;
std::map<std::wstring, V2::ISavedDescriptionSink*>& Sinks() {
    static std::map<std::wstring, V2::ISavedDescriptionSink*> sinks;
    return sinks;
}

V2::ISavedDescriptionSink* SinkFor(const std::wstring& folder) {
    std::lock_guard<std::mutex> hold(g_sinksLock);
    auto found = Sinks().find(folder);
    return found == Sinks().end() ? nullptr : found->second;
}

// Saves a description into a sink's folder and hands it over with the file's write time. The
// folder is its owner's staging folder: the file is made under its own name, not flushed (the
// owner flushes what it keeps); a name taken already (a later description of the same full name)
// goes through the durable replace.
void SaveAndHandOver(V2::ISavedDescriptionSink& sink, const std::wstring& folder, const std::string& fullName,
                     const char* bytes, uint32_t size, V3::InfoFile&& file) {
    std::wstring path = folder + AnsiToWide(fullName) + L".info";
    FILETIME written;
    if (!platform::WriteNewFile(path, bytes, size, written)) {
        if (GetLastError() != ERROR_FILE_EXISTS) return;
        path = SaveDescription(folder, fullName, bytes, size);
        uint64_t stamped = 0;
        if (path.empty() || !V3::GetFileStamp(path, stamped, written) || stamped != size) return;
    }
    file.SetLocation(WideToAnsi(path), size);
    sink.DescriptionSaved(std::move(file), written);
}

// Slots filled on other threads and taken on this one in order, each once it is filled.
class SlotsInOrder {
public:
    explicit SlotsInOrder(size_t count) : done_(count) {}

    // Slot i is filled (on the thread that filled it).
    void Done(size_t i) {
        done_[i].store(1, std::memory_order_release);
        std::lock_guard<std::mutex> hold(lock_);
        changed_.notify_one();
    }
    // No slot that is not filled yet will be.
    void Ended() {
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
        changed_.notify_one();
    }
    // Waits until slot i is filled; false when it never will be.
    bool Wait(size_t i) {
        if (done_[i].load(std::memory_order_acquire)) return true;
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return ended_ || done_[i].load(std::memory_order_acquire); });
        return done_[i].load(std::memory_order_acquire) != 0;
    }

private:
    std::vector<std::atomic<char>> done_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// Joins the thread, if it still runs, when the scope is left.
class JoinOnExit {
public:
    explicit JoinOnExit(std::thread& thread) : thread_(thread) {}
    ~JoinOnExit() {
        if (thread_.joinable()) thread_.join();
    }
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;

private:
    std::thread& thread_;
};

// The bundle reader of both forms: with keep, the accepted descriptions end up there in answer
// order; without, none is kept (a slot holds only the full name the saving needs). Returns how
// many were accepted.
size_t ReadBundle(const char* data, size_t size, const SignUtility::CSignVerifier* verifier,
                  const std::wstring& infoFolder, std::vector<V3::PackageInfo>* keep) {
    // Read where the bytes lie: each description is verified, parsed and saved from the
    // answer's own buffer.
    const uint8_t* at = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* const end = data ? at + size : at;
    const uint32_t count = unicore::read_compressed_integral(at, end);
    // Every size takes at least one byte: a count beyond the rest cannot be read.
    if (count > uint64_t(end - at)) throw std::runtime_error("read beyond EOF");
    std::vector<uint32_t> sizes;
    sizes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) sizes.push_back(unicore::read_compressed_integral(at, end));

    // Where each description lies; the first that the rest cannot hold ends the answer (once
    // the ones before it are processed).
    std::vector<const char*> blocks;
    blocks.reserve(count);
    for (uint32_t i = 0; i < count && sizes[i] <= uint64_t(end - at); ++i) {
        blocks.push_back(reinterpret_cast<const char*>(at));
        at += sizes[i];
    }
    const bool cutShort = blocks.size() < count;

    // Verified and parsed on a few threads; each slot is written by one of them only. Kept
    // descriptions are parsed in place in the result; otherwise the description is dropped
    // right after its parse, and only the full name stays when it is to be saved, unless a sink
    // takes the saved descriptions.
    const bool save = !infoFolder.empty();
    V2::ISavedDescriptionSink* const sink = save && !keep ? SinkFor(infoFolder) : nullptr;
    if (keep) {
        keep->clear();
        keep->resize(blocks.size());
    }
    std::vector<std::string> names(!keep && save ? blocks.size() : 0);
    std::vector<std::unique_ptr<V3::InfoFile>> files(sink ? blocks.size() : 0);
    std::vector<char> accepted(blocks.size(), 0);
    SlotsInOrder order(blocks.size());
    auto verifyAll = [&] {
        Detail::ForEachBlock(blocks.size(), [&](size_t i) {
            OrvoCommon::Attempt<std::exception>(kCategory, L"read a description of the bundle", [&] {
                if (!verifier) throw unicore::exception("no signature verifier");
                V3::InfoFile file(V3::InfoFile::Bytes{blocks[i], sizes[i]}, *verifier, false);
                // The full name becomes part of a file path below and of later requests.
                const std::string& fullName = file.GetPackageInfo().fullName;
                if (!IsSafePackageFullName(fullName)) return;
                if (keep) {
                    (*keep)[i] = file.TakePackageInfo();
                } else if (save) {
                    names[i] = fullName;
                    if (sink) files[i].reset(new V3::InfoFile(std::move(file)));
                }
                accepted[i] = 1;
            });
            order.Done(i);
        });
    };
    // Saving waits on the disk: it goes on here, in answer order, while the later descriptions
    // are still being verified.
    std::exception_ptr verifyFailure;
    std::thread verifying;
    if (!save || !OrvoCommon::Attempt<std::system_error>(kCategory, L"start the bundle verifying thread", [&] {
            verifying = std::thread([&] {
                try {
                    verifyAll();
                } catch (...) {
                    verifyFailure = std::current_exception();
                }
                order.Ended();
            });
        })) {
        verifyAll();
    }
    const JoinOnExit joined(verifying);

    // In answer order: the accepted descriptions close up, and each is saved (a later one of the
    // same name replaces an earlier one's file).
    size_t kept = 0;
    for (size_t i = 0; i < blocks.size() && order.Wait(i); ++i) {
        if (!accepted[i]) continue;
        if (keep && kept != i) (*keep)[kept] = std::move((*keep)[i]);
        // A failed save keeps the description in the result, unsaved.
        if (save) {
            const std::string& fullName = keep ? (*keep)[kept].fullName : names[i];
            OrvoCommon::Attempt<std::exception>(kCategory, L"save a description of the bundle", [&] {
                if (sink) {
                    SaveAndHandOver(*sink, infoFolder, fullName, blocks[i], sizes[i], std::move(*files[i]));
                } else {
                    SaveDescription(infoFolder, fullName, blocks[i], sizes[i]);
                }
            });
        }
        ++kept;
    }
    if (verifying.joinable()) verifying.join();
    if (verifyFailure) std::rethrow_exception(verifyFailure);
    if (keep) keep->erase(keep->begin() + static_cast<std::ptrdiff_t>(kept), keep->end());
    if (cutShort) throw unicore::exception(Ansi(L"Неправильный формат файла информационных пакетов"));
    return kept;
}

// The bundle is held in memory whole: up to eight times the common limit of an in-memory answer
// (512 MB by default, some 400,000 descriptions of about a kilobyte).
constexpr size_t kBundleLimitTimes = 8;

// The filtered info-list request; its answer is read while the request holds it.
size_t RequestBundle(const AtlHttpClient::up_server_descr& server, const std::vector<std::string>& names,
                     const SignUtility::CSignVerifier* verifier, const std::wstring& infoFolder, HANDLE stopEvent,
                     std::vector<V3::PackageInfo>* keep) {
    const std::string body = AtlHttpClient::RefusedLocally([&] { return V2::MakeFilteredInfoListBody(names); });
    AtlHttpClient::CUpdHttpRequest request;
    request.AllowLargerAnswer(kBundleLimitTimes);
    request.PostText(server.server_url + L"/filteredinfolist", server.proxy, server.local_address,
                     server.min_local_port, server.max_local_port, body, stopEvent);
    return ReadBundle(reinterpret_cast<const char*>(request.GetBody()), request.GetBodyLength(), verifier, infoFolder,
                      keep);
}

}  // namespace

std::vector<std::string> SplitAnswerLines(const char* data, size_t size) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    return lines;
}

std::vector<std::string> SplitAnswerLines(const std::string& answer) {
    return SplitAnswerLines(answer.data(), answer.size());
}

std::vector<InfoRecord> ReadRecordAnswer(const std::string& answer, const std::string& requestName,
                                         const std::string& tag) {
    const std::vector<std::string> lines = SplitAnswerLines(answer);
    if (lines.empty()) throw unicore::exception(Ansi(L"Пустой ответ на запрос ") + requestName);
    if (!lines.back().empty()) {
        throw unicore::exception(Ansi(L"Ответ на запрос ") + requestName + Ansi(L" не завершается пустой строкой"));
    }
    std::vector<InfoRecord> records;
    for (const std::string& line : lines) {
        if (line.empty()) break;
        records.push_back(ParseInfoString(tag, line));
    }
    return records;
}

PrepareStatus ParsePrepareStatus(const std::string& text) {
    if (text == "ready") return PrepareReady;
    if (text == "download") return PrepareDownload;
    if (text == "prepare") return PreparePrepare;
    if (text == "fault") return PrepareFault;
    // The server's text, bounded: an answer line can be as long as the answer.
    throw unicore::exception(Ansi(L"Некорректный статус пакета: ") + OrvoCommon::QuotedPrefix(text));
}

std::wstring StatKindWord(int kind) {
    switch (kind) {
    case 0: return L"ustat";
    case 1: return L"ucstat";
    case 2: return L"sdlstat";
    default: throw unicore::exception(Ansi(L"Недопустимый тип статистики в вызове UpdateServerLib::UploadStat"));
    }
}

void UploadStat(const AtlHttpClient::up_server_descr& server, int kind, const std::wstring& fileName, const void* body,
                uint32_t size, HANDLE stopEvent) {
    const std::wstring word = AtlHttpClient::RefusedLocally([kind] { return StatKindWord(kind); });
    const std::wstring url = server.server_url + L"/upload/" + word + L"?" + fileName;
    AtlHttpClient::CUpdHttpRequest request;
    request.PostData(url, server.proxy, server.local_address, server.min_local_port, server.max_local_port, body, size,
                     stopEvent);
}

namespace V2 {

std::vector<std::string> ParseInfoListAnswer(const std::string& answer) {
    std::vector<std::string> names;
    for (const InfoRecord& record : ReadRecordAnswer(answer, "/infolist", "rv_il")) {
        std::string name = ValueOf(record, "full_name");
        // Names from the server become file paths and URLs later (the CheckPackageFullName rule).
        if (!IsSafePackageFullName(name)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<delta_packet_descr> ParseQueryDeltaAnswer(const std::string& answer) {
    std::vector<delta_packet_descr> result;
    for (const InfoRecord& record : ReadRecordAnswer(answer, "/querydeltalist", "rv_deltadesc")) {
        delta_packet_descr delta;
        delta.pkg = ValueOf(record, "pkg");
        delta.src_ver = ValueOf(record, "src_ver");
        delta.delta_size = DecimalOf(ValueOf(record, "delta_size"));
        if (!IsSafePackageFullName(delta.pkg)) continue;
        if (!delta.src_ver.empty() && !IsSafePackageFullName(delta.src_ver)) continue;
        result.push_back(std::move(delta));
    }
    return result;
}

std::vector<prepare_packet_descr> ParsePrepareAnswer(const std::string& answer) {
    std::vector<prepare_packet_descr> result;
    for (const InfoRecord& record : ReadRecordAnswer(answer, "/prepare", "rv_prepare")) {
        prepare_packet_descr prepared;
        prepared.pkg = ValueOf(record, "pkg");
        prepared.status = ParsePrepareStatus(ValueOf(record, "status"));
        prepared.src_ver = ValueOf(record, "src_ver");
        prepared.size = DecimalOf(ValueOf(record, "size"));
        prepared.msg = ValueOf(record, "msg");
        if (!IsSafePackageFullName(prepared.pkg)) continue;
        if (!prepared.src_ver.empty() && !IsSafePackageFullName(prepared.src_ver)) continue;
        result.push_back(std::move(prepared));
    }
    return result;
}

std::string MakeFilteredInfoListBody(const std::vector<std::string>& names) {
    if (names.empty()) ThrowEmptyList("/filteredinfolist");
    std::string body;
    for (const std::string& name : names) {
        CheckPackageFullName(name);
        body += "<req_pkginfo name=\"" + name + "\" />\n";
    }
    body += "\n";
    return body;
}

std::string MakeQueryDeltaBody(const std::vector<packet_to_query_descr>& queries) {
    if (queries.empty()) ThrowEmptyList("/querydeltalist");
    std::string body;
    for (const packet_to_query_descr& query : queries) {
        CheckPackageFullName(query.src_pkg);
        body += "<req_deltadesc ";
        body += Attribute("src_pkg", query.src_pkg);
        body += Attribute("src_size", std::to_string(query.src_size));
        body += Attribute("hash", query.hash);
        body += Attribute("src_hash_value", query.src_hash_value);
        body += "/>\n";
    }
    body += "\n";
    return body;
}

std::string MakePrepareBody(const std::vector<packet_to_prepare_descr>& requests) {
    if (requests.empty()) ThrowEmptyList("/prepare");
    std::string body;
    for (const packet_to_prepare_descr& request : requests) {
        CheckPackageFullName(request.pkg);
        body += "<req_prepare ";
        body += Attribute("pkg", request.pkg);
        if (!request.src_ver.empty()) {
            CheckPackageFullName(request.src_ver);
            body += Attribute("src_ver", request.src_ver);
            body += Attribute("src_size", std::to_string(request.src_size));
            body += Attribute("hash", request.hash);
            body += Attribute("src_hash_value", request.src_hash_value);
        }
        body += "/>\n";
    }
    body += "\n";
    return body;
}

ScopedSavedDescriptionSink::ScopedSavedDescriptionSink(const std::wstring& folder_, ISavedDescriptionSink& sink)
    : folder(folder_) {
    std::lock_guard<std::mutex> hold(g_sinksLock);
    Sinks()[folder] = &sink;
}

ScopedSavedDescriptionSink::~ScopedSavedDescriptionSink() {
    std::lock_guard<std::mutex> hold(g_sinksLock);
    Sinks().erase(folder);
}

std::vector<V3::PackageInfo> ParseFilteredInfoListAnswer(const char* data, size_t size,
                                                         const SignUtility::CSignVerifier* verifier,
                                                         const std::wstring& infoFolder) {
    std::vector<V3::PackageInfo> result;
    ReadBundle(data, size, verifier, infoFolder, &result);
    return result;
}

size_t SaveFilteredInfoListAnswer(const char* data, size_t size, const SignUtility::CSignVerifier* verifier,
                                  const std::wstring& infoFolder) {
    return ReadBundle(data, size, verifier, infoFolder, nullptr);
}

std::vector<std::string> GetInfoList(const AtlHttpClient::up_server_descr& server, HANDLE stopEvent) {
    AtlHttpClient::CUpdHttpRequest request;
    request.GetUrl(server.server_url + L"/infolist", server.proxy, server.local_address, server.min_local_port,
                   server.max_local_port, stopEvent, nullptr, 0);
    return ParseInfoListAnswer(BodyOf(request));
}

std::vector<V3::PackageInfo> GetFilteredInfoList(const AtlHttpClient::up_server_descr& server,
                                                 const std::vector<std::string>& names,
                                                 const SignUtility::CSignVerifier* verifier,
                                                 const std::wstring& infoFolder, HANDLE stopEvent) {
    std::vector<V3::PackageInfo> result;
    RequestBundle(server, names, verifier, infoFolder, stopEvent, &result);
    return result;
}

size_t SaveFilteredInfoList(const AtlHttpClient::up_server_descr& server, const std::vector<std::string>& names,
                            const SignUtility::CSignVerifier* verifier, const std::wstring& infoFolder,
                            HANDLE stopEvent) {
    return RequestBundle(server, names, verifier, infoFolder, stopEvent, nullptr);
}

std::vector<delta_packet_descr> QueryDeltaList(const AtlHttpClient::up_server_descr& server,
                                               const std::vector<packet_to_query_descr>& queries, HANDLE stopEvent) {
    const std::string body = AtlHttpClient::RefusedLocally([&] { return MakeQueryDeltaBody(queries); });
    return ParseQueryDeltaAnswer(PostTextTo(server, L"/querydeltalist", body, stopEvent));
}

std::vector<prepare_packet_descr> Prepare(const AtlHttpClient::up_server_descr& server,
                                          const std::vector<packet_to_prepare_descr>& requests, HANDLE stopEvent) {
    const std::string body = AtlHttpClient::RefusedLocally([&] { return MakePrepareBody(requests); });
    return ParsePrepareAnswer(PostTextTo(server, L"/prepare", body, stopEvent));
}

void DownloadFile(const AtlHttpClient::up_server_descr& server, const std::string& fileName,
                  const std::wstring& targetPath, HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener) {
    AtlHttpClient::RefusedLocally([&] { CheckPackageFullName(fileName); });
    const std::wstring url = server.server_url + V3::DownloadPath() + AnsiToWide(fileName);
    Detail::DownloadWithResume(targetPath, [&](uint32_t offset, int& status) {
        AtlHttpClient::FileWriteListener fileListener(targetPath, listener, offset == 0);
        AtlHttpClient::CUpdHttpRequest request;
        try {
            request.GetUrl(url, server.proxy, server.local_address, server.min_local_port, server.max_local_port,
                           stopEvent, &fileListener, offset);
        } catch (...) {
            status = request.Client().GetStatus();
            AtlHttpClient::CUpdHttpRequest::KeepReceivedBody(&fileListener, request);
            throw;
        }
        AtlHttpClient::CUpdHttpRequest::FlushListener(&fileListener, request);
    });
}

}  // namespace V2

namespace Curl {

std::vector<std::string> GetInfoList(const std::wstring& serverUrl, const ProxyParams& proxy,
                                     const StopPredicate& stop) {
    std::ostringstream answer;
    SaveDataToStream sink(answer);
    RequestUrl(serverUrl + L"/infolist", proxy, sink, ProgressFunction(), stop, kProbeTimeout);
    return V2::ParseInfoListAnswer(answer.str());
}

}  // namespace Curl

}  // namespace UpdateServerLib
