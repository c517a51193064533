#pragma once
// Unpacking a packed full package (.msiz: one gzip member) into an .msi in one pass: the output
// is written and hashed as it is inflated, so its hash needs no second read of it. The unpacker
// follows a file that may still grow: each Advance takes what was added since the last, which
// lets a transfer have its package unpacked while it arrives (UnpackingListener).
#include <cstdint>
#include <memory>
#include <string>

#include "server_access/http/download_listeners.h"
#include "update_engine/download/diff_restorer.h"

namespace UpdateUtil {

class PackageUnpacker {
public:
    // Opens packed for reading and creates (or empties) output. Output beyond maxOutput bytes
    // fails. A file that cannot be opened throws unicore::exception. With background, Advance
    // only reads: the inflating, hashing and writing run on a thread of the unpacker's own, a
    // few blocks behind (bounded memory), and a failure there is thrown by the next Advance or
    // by Finish.
    PackageUnpacker(const std::wstring& packed, const std::wstring& output, uint64_t maxOutput,
                    bool background = false);
    ~PackageUnpacker();
    PackageUnpacker(const PackageUnpacker&) = delete;
    PackageUnpacker& operator=(const PackageUnpacker&) = delete;

    // Inflates what the packed file holds beyond what was read so far; returns the count of the
    // packed file's bytes read in all. Bytes after the member are read and ignored. A damaged
    // member throws "Gunzip: " and the library's reason, a write failure "Gunzip: write error",
    // output past the bound "Gunzip: more data than described".
    uint64_t Advance();
    // Advances to the end of the file and closes both files: the output's size and lower-case
    // hex SHA-256. A member that has not ended throws "Gunzip: unexpected end of data".
    DiffLib::WrittenFile Finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// packed unpacked into output in one pass (PackageUnpacker over the whole file).
DiffLib::WrittenFile UnpackPackageFile(const std::wstring& packed, const std::wstring& output, uint64_t maxOutput);

// Between a transfer and its file: before each block is written, the bytes the partial file
// gained since the last block are read back (while the page cache still holds them; a partial
// file left by an earlier run is read from its start first) and inflated into the output on the
// unpacker's thread, so that the transfer does not wait for the inflating.
// The unpacking never fails the transfer: when the transfer starts its file afresh (the file is
// then shorter than what was unpacked, or a new file at the same path), it starts over; a damaged
// member or a failed write only stops it, and the package is then unpacked from its file after
// the transfer, as without it. Every block is handed on to the outer listener.
class UnpackingListener : public AtlHttpClient::IDataRecvListener {
public:
    UnpackingListener(const std::wstring& partial, const std::wstring& output, uint64_t maxOutput,
                      AtlHttpClient::IDataRecvListener* outer);
    ~UnpackingListener() override;

    bool OnDataReceived(unsigned bytes) override;

    // After the transfer ended well: true, with the output's size and hash, when the output holds
    // the member unpacked from exactly the partial file's bytes; false otherwise (the output is
    // then deleted). The destructor deletes the output when it is still at its path.
    bool Finish(DiffLib::WrittenFile& written);

private:
    // Catches up with the partial file; starts over once when it is not the file unpacked so far
    // (it is shorter, or longer than what its reading reached); any failure stops the unpacking.
    void CatchUp();
    void Stop();

    std::wstring partial_;
    std::wstring output_;
    uint64_t maxOutput_;
    AtlHttpClient::IDataRecvListener* outer_;
    std::unique_ptr<PackageUnpacker> unpacker_;  // from the first block on
    bool stopped_ = false;
};

}  // namespace UpdateUtil
