#pragma once
// Listeners of the HTTP requester layer: the progress interface callers implement, the internal
// interface that also sees the request, and the listener that streams a download into a file.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/files/crt_files.h"

namespace AtlHttpClient {

class CUpdHttpRequest;

// Called for each block received; false aborts the request.
class IDataRecvListener {
public:
    virtual bool OnDataReceived(unsigned bytes) = 0;

protected:
    virtual ~IDataRecvListener() = default;
};

// A listener that works on the request itself (its client's response buffer).
class IDataRecvListenerInternal : public IDataRecvListener {
public:
    virtual bool OnData(CUpdHttpRequest& request, unsigned bytes) = 0;
    virtual void OnStart() = 0;
};

// Writes the body of a 200 or 206 answer to a file as it arrives and cuts the client's response
// buffer back after each block, so that a download never accumulates in memory. A 200 answer (or
// any answer with start-afresh set) rewrites the file from its start; a 206 answer appends only
// when its Content-Range starts at the requested resume offset, is written afresh when it starts
// at 0, and otherwise deletes the target (the next attempt starts afresh) and fails. A target
// that cannot be deleted, opened or written fails with local_failure_exception (http_errors.h).
class FileWriteListener : public IDataRecvListenerInternal {
public:
    FileWriteListener(const std::wstring& targetPath, IDataRecvListener* outer, bool startAfresh);
    ~FileWriteListener() override;
    FileWriteListener(const FileWriteListener&) = delete;
    FileWriteListener& operator=(const FileWriteListener&) = delete;

    bool OnDataReceived(unsigned bytes) override;
    void OnStart() override;
    bool OnData(CUpdHttpRequest& request, unsigned bytes) override;

    // Closes the file (also done by the destructor).
    void Close();
    // Whether the file is being appended to (a resumed download).
    bool Appending() const { return appending_; }

private:
    void Open(bool append);

    IDataRecvListener* outer_;
    std::wstring path_;
    platform::ScopedCrtFile file_;
    bool start_afresh_;
    bool first_data_ = true;
    bool appending_ = false;
};

// Hands the body of a 200 answer to a consumer as it arrives, in the blocks it comes in, and cuts
// the client's response buffer back after each, so that the body is never held whole. The
// bodies of other answers (a redirect, a 401 or 407 round before the answer) are not handed
// over. A body of more than limit bytes fails with unicore::exception "Невозможно запросить URL",
// as a body held in memory fails at its limit. The consumer's exceptions end the request and
// reach its caller unchanged.
// FlushListener after the request hands over the last block (a chunked body's).
class BodyStreamListener : public IDataRecvListenerInternal {
public:
    typedef std::function<void(const char* data, size_t size)> Consumer;
    BodyStreamListener(Consumer consumer, uint64_t limit);

    bool OnDataReceived(unsigned bytes) override;
    void OnStart() override;
    bool OnData(CUpdHttpRequest& request, unsigned bytes) override;

    // Whether any of the body has been handed over.
    bool Started() const { return received_ > 0; }

private:
    Consumer consumer_;
    uint64_t limit_;
    uint64_t received_ = 0;
};

// The start of a "Content-Range: bytes START-END/TOTAL" value; false when it does not parse.
bool ParseContentRangeStart(const std::wstring& value, uint64_t& start);

}  // namespace AtlHttpClient
