/*
 * Takes response bodies out of the HTTP client's buffer block by block, either into a file or to a
 * consumer function. The requester calls OnData, which looks at the status, uses the buffered
 * bytes and then discards them so the buffer stays small. The file listener decides on its first
 * 200 or 206 block whether to append or rewrite, with ParseContentRangeStart checking that a
 * partial answer begins where expected. The stream listener counts the bytes against its limit
 * before handing them on.
 */
#include "server_access/http/download_listeners.h"

#include <cerrno>
#include <utility>

#include "common/exceptions.h"
#include "common/strings.h"
#include "platform/base/ascii.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/utf.h"
#include "server_access/http/http_requester.h"

namespace AtlHttpClient {

bool ParseContentRangeStart(const std::wstring& value, uint64_t& start) {
    size_t i = 0;
    while (i < value.size() && (value[i] == L' ' || value[i] == L'\t')) ++i;
    if (!platform::AsciiEqualNoCase(value.substr(i, 5), L"bytes")) return false;
    i += 5;
    if (i >= value.size() || (value[i] != L' ' && value[i] != L'=')) return false;
    while (i < value.size() && (value[i] == L' ' || value[i] == L'=')) ++i;
    uint64_t v = 0;
    size_t digits = 0;
    while (i < value.size() && value[i] >= L'0' && value[i] <= L'9') {
        // At most 18 digits keep the value below 10^18, so the multiplication cannot overflow 64
        // bits.
        if (++digits > 18) return false;
        v = v * 10 + uint64_t(value[i] - L'0');
        ++i;
    }
    if (digits == 0 || i >= value.size() || value[i] != L'-') return false;
    start = v;
    return true;
}

FileWriteListener::FileWriteListener(const std::wstring& targetPath, IDataRecvListener* outer, bool startAfresh)
    : outer_(outer), path_(targetPath), start_afresh_(startAfresh) {}

FileWriteListener::~FileWriteListener() = default;

bool FileWriteListener::OnDataReceived(unsigned) { return true; }
void FileWriteListener::OnStart() {}

void FileWriteListener::Close() { file_.Reset(); }

// Closes any open file before deleting or reopening the target. A target that does not exist is no
// error, but any other failed delete ends the download before something is written.
void FileWriteListener::Open(bool append) {
    Close();
    if (!append) {
        if (!DeleteFileW(path_.c_str())) {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND) {
                throw local_failure_exception("DeleteFile() error " + std::to_string(error) + " \"" +
                                              WideToAnsi(path_) + "\"");
            }
        }
    }
    std::string os = platform::OsPath(path_);
    file_.Reset(std::fopen(os.c_str(), append ? "ab" : "wb"));
    if (!file_) {
        throw local_failure_exception("cannot open \"" + WideToAnsi(path_) + "\" for writing, error " +
                                      std::to_string(platform::Win32ErrorFromErrno(errno)));
    }
    // Each block is written straight from the response buffer: one write call, no stdio copy.
    std::setvbuf(file_.Get(), nullptr, _IONBF, 0);
    appending_ = append;
}

bool FileWriteListener::OnData(CUpdHttpRequest& request, unsigned bytes) {
    CUpdHttpClient& client = request.Client();
    int status = client.GetStatus();
    // Bodies of other statuses are neither written nor discarded here; they stay in the client's
    // buffer.
    if (status != 200 && status != 206) return true;
    // The choice between appending and rewriting is made once; later blocks go to the file already
    // open. The file is opened even when the buffer is empty, so a body without bytes still leaves
    // an empty file.
    if (first_data_) {
        first_data_ = false;
        bool append = false;
        if (status == 206 && !start_afresh_) {
            uint64_t start = 0;
            const wchar_t* range = client.FindHeaderValue(L"Content-Range");
            bool parsed = range && ParseContentRangeStart(range, start);
            // Appending continues a partial file only when a resume was asked for; a 206 from
            // the very start is the whole file, written afresh.
            if (parsed && start > 0 && start == request.GetResumeOffset()) {
                append = true;
            } else if (!parsed || start != 0) {
                // Neither the continuation asked for nor the whole file: start afresh next time.
                DeleteFileW(path_.c_str());
                throw unicore::exception("unexpected Content-Range for \"" + WideToAnsi(path_) + "\"");
            }
        } else if (status == 206) {
            // With start-afresh set, a partial answer is usable only if it begins at byte 0; a
            // missing or unreadable range is refused too.
            uint64_t start = 0;
            const wchar_t* range = client.FindHeaderValue(L"Content-Range");
            if (!range || !ParseContentRangeStart(range, start) || start != 0) {
                DeleteFileW(path_.c_str());
                throw unicore::exception("unexpected Content-Range for \"" + WideToAnsi(path_) + "\"");
            }
        }
        Open(append);
    }
    // The outer listener's answer is held back until the block is written, so an abort still keeps
    // the bytes already received.
    bool answer = outer_ ? outer_->OnDataReceived(bytes) : true;
    size_t count = client.GetBodyBytesInBuffer();
    if (count > 0) {
        if (!file_ || std::fwrite(client.GetBody(), 1, count, file_.Get()) != count) {
            throw local_failure_exception("write error \"" + WideToAnsi(path_) + "\"");
        }
        // A call with zero new bytes can still find body bytes in the buffer; they are written and
        // flushed so that a late write error is reported.
        if (bytes == 0 && std::fflush(file_.Get()) != 0) {
            throw local_failure_exception("write error \"" + WideToAnsi(path_) + "\"");
        }
    }
    // Reached only after a successful write; the next call would otherwise write the same bytes
    // again.
    client.DiscardBodyBytes();
    return answer;
}

BodyStreamListener::BodyStreamListener(Consumer consumer, uint64_t limit)
    : consumer_(std::move(consumer)), limit_(limit) {}

bool BodyStreamListener::OnDataReceived(unsigned) { return true; }
void BodyStreamListener::OnStart() {}

bool BodyStreamListener::OnData(CUpdHttpRequest& request, unsigned) {
    CUpdHttpClient& client = request.Client();
    // Also the calls while a header block is read (no status yet).
    if (client.GetStatus() != 200) return true;
    const size_t count = client.GetBodyBytesInBuffer();
    if (count == 0) return true;
    // Counted before the check, so the block that passes the limit is never handed over: with a
    // limit of 100 and two blocks of 60, the consumer gets the first and the second throws.
    received_ += count;
    // The failure of a body that passes the in-memory limit (also after the request, in the flush).
    if (received_ > limit_) throw unicore::exception(NoResponseText());
    consumer_(reinterpret_cast<const char*>(client.GetBody()), count);
    // Discarded only after the consumer returns; if it throws, the block stays in the client's
    // buffer.
    client.DiscardBodyBytes();
    return true;
}

}  // namespace AtlHttpClient
