#include "server_access/protocol/protocol_v2.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/compressed_int.h"
#include "common/exceptions.h"
#include "common/fallback.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/xml_text.h"
#include "platform/base/errors.h"
#include "platform/files/crt_files.h"
#include "platform/files/files.h"
#include "platform/files/replace_file.h"
#include "platform/kernel/sync.h"
#include "server_access/http/http_errors.h"
#include "server_access/protocol/info_file.h"
#include "server_access/protocol/info_string.h"
#include "server_access/protocol/package_name.h"
#include "server_access/protocol/protocol_v3.h"

namespace UpdateServerLib {

namespace {
const wchar_t kCategory[] = L"ServerProtocolV2";
}  // namespace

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

// The file a description of the bundle is saved as in folder.
std::wstring DescriptionPath(const std::wstring& folder, const std::string& fullName) {
    return folder + AnsiToWide(fullName) + L".info";
}

// The saved file's path; empty when it could not be saved (a failed flush of the folder after the
// move leaves it saved).
std::wstring SaveDescription(const std::wstring& folder, const std::string& fullName, const char* bytes, size_t size) {
    const std::wstring target = DescriptionPath(folder, fullName);
    if (platform::ReplaceFileDurably(target, target + L".temp", std::string(bytes, size)) ==
        platform::MoveResult::kNotMoved) {
        return std::wstring();
    }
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

// Whether a failed create says that no file can have the name (too long for the file system).
bool IsNameRefused(DWORD error) { return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME; }

// Saves a description into a sink's folder: path and written are its file's. The folder is its
// owner's staging folder: the file is made under its own name, not flushed (the owner flushes what
// it keeps); a name taken already (a later description of the same full name) goes through the
// durable replace. False for a name no file can have; any other failure (a full disk above all)
// throws local_failure_exception, so that the owner never takes a description that was not saved
// for one the server left out.
bool SaveIntoSinkFolder(const std::wstring& folder, const std::string& fullName, const char* bytes, uint32_t size,
                        std::wstring& path, FILETIME& written) {
    const std::wstring target = DescriptionPath(folder, fullName);
    path = target;
    if (!platform::WriteNewFile(path, bytes, size, written)) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS) {
            path = SaveDescription(folder, fullName, bytes, size);
            uint64_t stamped = 0;
            if (path.empty()) {
                error = GetLastError() ? GetLastError() : DWORD(ERROR_GEN_FAILURE);
            } else if (!V3::GetFileStamp(path, stamped, written)) {
                error = GetLastError() ? GetLastError() : DWORD(ERROR_GEN_FAILURE);
            } else {
                error = stamped == size ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_WRITE_FAULT);
            }
        }
        if (IsNameRefused(error)) return false;
        if (error != ERROR_SUCCESS) {
            throw AtlHttpClient::local_failure_exception("Can't save a fetched info file: " + WideToAnsi(target) +
                                                         " (error " + std::to_string(error) + ")");
        }
    }
    return true;
}

bool IsSet(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The fewest bytes a signed description can take: a signature line with the fixed names, a
// one-digit signature and its line feed, then an empty root element. A shorter one cannot verify.
size_t MinSignedDescriptionSize() {
    static const size_t size = SignUtility::kSignatureTemplate.size() - std::strlen("$hash$ciph$sign") +
                               SignUtility::kHashName.size() + SignUtility::kCipherName.size() + 2 +
                               std::strlen("<package_info/>");
    return size;
}

// Reads a bundle as its bytes come (Feed, then Finish at its end): the count, the sizes (kept in
// the bytes they came in), then each description, verified and parsed on a few threads while the
// calling thread takes them in answer order, to keep or to save. What it holds grows only with
// what has been read: the size bytes, the description being read (kMaxSmallFileSize at most)
// and a bounded window of descriptions on their way. A description too short to be a signed one,
// or longer than kMaxSmallFileSize, is passed over unread.
// With keep, the accepted descriptions end up there in answer order; without, none is kept (an
// entry holds only the full name the saving needs, or the description a sink takes). A sink's
// files are made by the verifying threads where they can be, and handed over in answer order.
class BundleReader {
public:
    BundleReader(const SignUtility::CSignVerifier* verifier, const std::wstring& infoFolder,
                 std::vector<V3::PackageInfo>* keep, HANDLE stopEvent)
        : verifier_(verifier),
          infoFolder_(infoFolder),
          keep_(keep),
          stopEvent_(stopEvent),
          save_(!infoFolder.empty()),
          sink_(save_ && !keep ? SinkFor(infoFolder) : nullptr) {
        if (sink_) sink_->ReadingStarted();
    }

    ~BundleReader() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
        }
        work_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        // A reading that ended early leaves no file it made and did not hand over (a file saved
        // over by Take holds what was handed over).
        for (const auto& entry : window_) {
            if (!entry->madePath.empty() && !savedInTurn_.count(entry->fullName)) {
                DeleteFileW(entry->madePath.c_str());
            }
        }
    }
    BundleReader(const BundleReader&) = delete;
    BundleReader& operator=(const BundleReader&) = delete;

    void Feed(const char* data, size_t size) {
        CheckStop();
        Advance(data, size);
        // What was verified meanwhile is saved now, not only once the next block has come.
        while (TakeOldest(false)) {}
    }

    // Throws the reading's stop when the stop event is set.
    void CheckStop() const {
        if (IsSet(stopEvent_)) throw unicore::exception("Stopped while reading the filtered info-list answer");
    }

    // The answer has ended: what is on its way is taken. Returns how many were accepted.
    size_t Finish() {
        Advance(nullptr, 0);
        if (stage_ != Stage::kDescriptions) throw std::runtime_error("read beyond EOF");
        while (TakeOldest(true)) {}
        if (described_ < count_) throw unicore::exception(Ansi(L"Неправильный формат файла информационных пакетов"));
        return accepted_;
    }

private:
    struct Entry {
        std::string bytes;
        bool verified = false;  // under lock_
        bool accepted = false;
        V3::PackageInfo info;                // the keeping form
        std::string fullName;                // the saving form
        std::unique_ptr<V3::InfoFile> file;  // for a sink
        // For a sink: the file a verifying thread made for it, until it is handed over.
        std::wstring madePath;
        FILETIME written{};
    };
    enum class Stage { kCount, kSizes, kDescriptions };

    // Verifying threads are worth their start for this many descriptions each.
    static constexpr size_t kPerThread = 64;
    static constexpr size_t kMaxThreads = 4;
    // Descriptions on their way at most (and their bytes): the oldest is waited for beyond them.
    static constexpr size_t kWindow = 512;
    static constexpr size_t kWindowBytes = 8u << 20;

    // Reads one compressed integer, which may come split between feeds; its bytes are appended to
    // raw. False when more bytes are needed.
    bool ReadInteger(const char*& data, size_t& size, uint32_t& value, std::string* raw) {
        const char* bytes = nullptr;
        uint32_t length = 0;
        if (carry_.empty()) {
            if (size == 0) return false;
            length = unicore::compressed_integral_length(static_cast<uint8_t>(*data));
            if (length > 5) throw std::overflow_error("integer overflow");
            if (size < length) {
                carry_.assign(data, size);
                data += size;
                size = 0;
                return false;
            }
            bytes = data;
            data += length;
            size -= length;
        } else {
            if (size == 0) return false;
            length = unicore::compressed_integral_length(static_cast<uint8_t>(carry_[0]));
            const size_t take = std::min<size_t>(length - carry_.size(), size);
            carry_.append(data, take);
            data += take;
            size -= take;
            if (carry_.size() < length) return false;
            bytes = carry_.data();
        }
        value = unicore::decode_compressed_integral(reinterpret_cast<const uint8_t*>(bytes), length);
        if (raw) raw->append(bytes, length);
        carry_.clear();
        return true;
    }

    void Advance(const char* data, size_t size) {
        for (;;) {
            if (stage_ == Stage::kCount) {
                if (!ReadInteger(data, size, count_, nullptr)) return;
                stage_ = Stage::kSizes;
                StartWorkers();
            } else if (stage_ == Stage::kSizes) {
                if (sizesRead_ == count_) {
                    stage_ = Stage::kDescriptions;
                    continue;
                }
                uint32_t ignored = 0;
                if (!ReadInteger(data, size, ignored, &sizes_)) return;
                if (++sizesRead_ % 65536 == 0) CheckStop();
            } else {
                if (described_ == count_) return;  // what follows the last one is not read
                if (!inDescription_) StartDescription();
                const size_t take = std::min<size_t>(remaining_, size);
                if (current_ && take) current_->bytes.append(data, take);
                data += take;
                size -= take;
                remaining_ -= static_cast<uint32_t>(take);
                if (remaining_ > 0) return;
                inDescription_ = false;
                if (current_) Submit(std::move(current_));
                if (++described_ % 4096 == 0) CheckStop();
            }
        }
    }

    void StartDescription() {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(sizes_.data()) + sizeAt_;
        remaining_ =
            unicore::read_compressed_integral(at, reinterpret_cast<const uint8_t*>(sizes_.data() + sizes_.size()));
        sizeAt_ = static_cast<size_t>(at - reinterpret_cast<const uint8_t*>(sizes_.data()));
        inDescription_ = true;
        // Every description file is bounded as the folder's reading bounds it: a longer one is
        // never verified, kept or saved, so its bytes need not be held.
        const bool readable = remaining_ >= MinSignedDescriptionSize() && remaining_ <= kMaxSmallFileSize;
        current_.reset(readable ? new Entry : nullptr);
    }

    void StartWorkers() {
        const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
        const size_t threads = std::min({cores, kMaxThreads, size_t(count_) / kPerThread});
        for (size_t t = 0; t < threads; ++t) {
            // Without a thread the others take its share; without any, the calling thread.
            if (!OrvoCommon::Attempt<std::system_error>(kCategory, L"start a bundle reading thread",
                                                        [&] { workers_.emplace_back([this] { Work(); }); })) {
                break;
            }
        }
    }

    void Work() {
        for (;;) {
            Entry* entry = nullptr;
            {
                std::unique_lock<std::mutex> hold(lock_);
                work_.wait(hold, [&] { return closing_ || !queued_.empty(); });
                if (closing_) return;
                entry = queued_.front();
                queued_.pop_front();
            }
            Verify(*entry);
            {
                std::lock_guard<std::mutex> hold(lock_);
                entry->verified = true;
            }
            verified_.notify_one();
        }
    }

    void Verify(Entry& entry) const {
        OrvoCommon::Attempt<std::exception>(kCategory, L"read a description of the bundle", [&] {
            if (!verifier_) throw unicore::exception("no signature verifier");
            V3::InfoFile file(V3::InfoFile::Bytes{entry.bytes.data(), entry.bytes.size()}, *verifier_, false);
            // The full name becomes part of a file path below and of later requests.
            const std::string& fullName = file.GetPackageInfo().fullName;
            if (!IsSafePackageFullName(fullName)) return;
            if (keep_) {
                entry.info = file.TakePackageInfo();
            } else if (save_) {
                entry.fullName = fullName;
                if (sink_) {
                    entry.file.reset(new V3::InfoFile(std::move(file)));
                    MakeFile(entry);
                }
            }
            entry.accepted = true;
        });
    }

    // Makes a sink's description under its own name beside the other verifying threads when
    // nothing stands there; otherwise (another description of the same full name, a name no file
    // can have, a failed create) Take saves it in answer order.
    void MakeFile(Entry& entry) const {
        std::wstring path = DescriptionPath(infoFolder_, entry.fullName);
        if (!platform::WriteNewFile(path, entry.bytes.data(), entry.bytes.size(), entry.written)) return;
        entry.file->SetLocation(WideToAnsi(path), static_cast<uint32_t>(entry.bytes.size()));
        entry.madePath = std::move(path);
    }

    void Submit(std::unique_ptr<Entry> entry) {
        Entry& submitted = *entry;
        windowBytes_ += submitted.bytes.size();
        if (workers_.empty()) {
            Verify(submitted);
            submitted.verified = true;
            window_.push_back(std::move(entry));
        } else {
            {
                std::lock_guard<std::mutex> hold(lock_);
                window_.push_back(std::move(entry));
                queued_.push_back(&submitted);
            }
            work_.notify_one();
        }
        // Those verified are taken at once (saving waits on the disk, beside the verifying);
        // beyond the window the oldest is waited for.
        while (TakeOldest(window_.size() > kWindow || windowBytes_ > kWindowBytes)) {}
    }

    // Takes the oldest entry once it is verified; false when there is none or, without wait, when
    // it is not verified yet.
    bool TakeOldest(bool wait) {
        if (window_.empty()) return false;
        Entry* oldest = window_.front().get();
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (!oldest->verified && !wait) return false;
            verified_.wait(hold, [&] { return oldest->verified; });
        }
        // Taken while still in the window, whose end deletes a file made and not handed over.
        Take(*window_.front());
        windowBytes_ -= window_.front()->bytes.size();
        window_.pop_front();
        return true;
    }

    // In answer order: each accepted description is kept or saved (a later one of the same name
    // replaces an earlier one's file).
    void Take(Entry& entry) {
        CheckStop();
        if (!entry.accepted) return;
        ++accepted_;
        if (keep_) keep_->push_back(std::move(entry.info));
        if (!save_) return;
        const std::string& fullName = keep_ ? keep_->back().fullName : entry.fullName;
        if (sink_) {
            // A file a verifying thread made stands as made unless another description of its
            // name was saved here, over it.
            if (!entry.madePath.empty() && !savedInTurn_.count(fullName)) {
                entry.madePath.clear();  // handed over, whatever the sink does with it
                sink_->DescriptionSaved(std::move(*entry.file), entry.written);
                return;
            }
            // A sink's owner must learn of a failed save: it ends the reading.
            const uint32_t size = static_cast<uint32_t>(entry.bytes.size());
            std::wstring path;
            FILETIME written;
            if (!SaveIntoSinkFolder(infoFolder_, fullName, entry.bytes.data(), size, path, written)) return;
            savedInTurn_.insert(fullName);
            entry.file->SetLocation(WideToAnsi(path), size);
            sink_->DescriptionSaved(std::move(*entry.file), written);
            return;
        }
        // Otherwise a failed save keeps the description in the result, unsaved.
        OrvoCommon::Attempt<std::exception>(kCategory, L"save a description of the bundle", [&] {
            SaveDescription(infoFolder_, fullName, entry.bytes.data(), entry.bytes.size());
        });
    }

    const SignUtility::CSignVerifier* const verifier_;
    const std::wstring infoFolder_;
    std::vector<V3::PackageInfo>* const keep_;
    const HANDLE stopEvent_;
    const bool save_;
    V2::ISavedDescriptionSink* const sink_;

    // The reading, on the calling thread.
    Stage stage_ = Stage::kCount;
    uint32_t count_ = 0;
    uint32_t sizesRead_ = 0;
    std::string sizes_;  // the sizes as they came
    size_t sizeAt_ = 0;  // the next description's size in sizes_
    uint32_t described_ = 0;
    bool inDescription_ = false;
    uint32_t remaining_ = 0;          // bytes of the current description still to come
    std::unique_ptr<Entry> current_;  // null while one too short or too long is passed over
    std::string carry_;               // an integer's bytes split between feeds
    size_t accepted_ = 0;
    std::deque<std::unique_ptr<Entry>> window_;  // on their way, in answer order
    size_t windowBytes_ = 0;
    std::unordered_set<std::string> savedInTurn_;  // full names a sink's file was saved for by Take

    // Shared with the verifying threads.
    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable verified_;
    std::deque<Entry*> queued_;  // not yet taken by a verifying thread
    bool closing_ = false;
    std::vector<std::thread> workers_;
};

// The bundle reader of both forms on an answer held whole.
size_t ReadBundle(const char* data, size_t size, const SignUtility::CSignVerifier* verifier,
                  const std::wstring& infoFolder, std::vector<V3::PackageInfo>* keep, HANDLE stopEvent) {
    if (keep) keep->clear();
    BundleReader reader(verifier, infoFolder, keep, stopEvent);
    reader.Feed(data, data ? size : 0);
    return reader.Finish();
}

// The bundle may be up to eight times the common limit of an in-memory answer (512 MB by
// default, some 400,000 descriptions of about a kilobyte), though it is never held whole.
constexpr size_t kBundleLimitTimes = 8;

// The filtered info-list request; its answer is read as it arrives, each block as it comes, so
// the server's sending and the verifying and saving overlap. A repeat of the request (the
// request policy's) reads afresh.
size_t RequestBundle(const AtlHttpClient::up_server_descr& server, const std::vector<std::string>& names,
                     const SignUtility::CSignVerifier* verifier, const std::wstring& infoFolder, HANDLE stopEvent,
                     std::vector<V3::PackageInfo>* keep) {
    const std::string body = AtlHttpClient::RefusedLocally([&] { return V2::MakeFilteredInfoListBody(names); });
    if (keep) keep->clear();
    BundleReader reader(verifier, infoFolder, keep, stopEvent);
    bool readerFailed = false;
    const size_t limit = AtlHttpClient::CUpdHttpRequest::GetMaxInMemoryResponse();
    AtlHttpClient::BodyStreamListener listener(
        [&](const char* data, size_t size) {
            try {
                reader.Feed(data, size);
            } catch (...) {
                readerFailed = true;
                throw;
            }
        },
        limit <= SIZE_MAX / kBundleLimitTimes ? limit * kBundleLimitTimes : SIZE_MAX);
    AtlHttpClient::CUpdHttpRequest request;
    try {
        request.PostText(server.server_url + L"/filteredinfolist", server.proxy, server.local_address,
                         server.min_local_port, server.max_local_port, body, stopEvent, &listener);
        AtlHttpClient::CUpdHttpRequest::FlushListener(&listener, request);
    } catch (const unicore::exception&) {
        // The stop event also ends a receive: once the answer is being read, that is its stop.
        if (!readerFailed && listener.Started()) reader.CheckStop();
        throw;
    }
    return reader.Finish();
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
    ListedNameFilter safe(kCategory, false);
    for (const InfoRecord& record : ReadRecordAnswer(answer, "/infolist", "rv_il")) {
        std::string name = ValueOf(record, "full_name");
        // Names from the server become file paths and URLs later (the CheckPackageFullName rule).
        if (!safe.Accept(name)) continue;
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
                                                         const std::wstring& infoFolder, HANDLE stopEvent) {
    std::vector<V3::PackageInfo> result;
    ReadBundle(data, size, verifier, infoFolder, &result, stopEvent);
    return result;
}

size_t SaveFilteredInfoListAnswer(const char* data, size_t size, const SignUtility::CSignVerifier* verifier,
                                  const std::wstring& infoFolder, HANDLE stopEvent) {
    return ReadBundle(data, size, verifier, infoFolder, nullptr, stopEvent);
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
