#pragma once
// Update-server protocol version 2: lists go to the server as text bodies of one-line records,
// the server answers with one-line records of the same shape (ended by an empty line) or, for
// package descriptions, with a binary bundle of signed description files. Requests go through
// the requester layer by full URL; the probe /infolist goes through the libcurl requester.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/sign_verifier.h"
#include "platform/base/types.h"
#include "server_access/http/download_listeners.h"
#include "server_access/http/http_requester.h"
#include "server_access/protocol/curl_requester.h"
#include "server_access/protocol/info_file.h"
#include "server_access/protocol/package_info.h"

namespace UpdateServerLib {

// One delta query.
struct packet_to_query_descr {
    std::string src_pkg;         // source package (full name)
    uint32_t src_size = 0;       // decimal on the wire
    std::string hash;            // hash kind ("sha256")
    std::string src_hash_value;  // hex
};

// One delta answer.
struct delta_packet_descr {
    std::string pkg;
    std::string src_ver;
    int32_t delta_size = 0;
};

// One prepare request; without a source version only pkg is sent.
struct packet_to_prepare_descr {
    std::string pkg;
    std::string src_ver;
    uint32_t src_size = 0;
    std::string hash;
    std::string src_hash_value;
};

enum PrepareStatus : uint32_t {
    PrepareReady = 0,     // "ready"
    PrepareDownload = 1,  // "download"
    PreparePrepare = 2,   // "prepare"
    PrepareFault = 3,     // "fault"
};

// One prepare answer.
struct prepare_packet_descr {
    std::string pkg;
    std::string src_ver;
    PrepareStatus status = PrepareReady;
    int32_t size = 0;
    std::string msg;
};

typedef std::map<std::string, std::string> InfoRecord;

// The answer cut at every line feed (carriage returns kept); bytes after the last one dropped.
std::vector<std::string> SplitAnswerLines(const char* data, size_t size);
std::vector<std::string> SplitAnswerLines(const std::string& answer);

// The records of a text answer up to its first empty line; the answer must end with an empty
// line. requestName is "/infolist", "/querydeltalist" or "/prepare".
std::vector<InfoRecord> ReadRecordAnswer(const std::string& answer, const std::string& requestName,
                                         const std::string& tag);

// "ready" 0, "download" 1, "prepare" 2, "fault" 3 (exact); otherwise unicore::exception
// "Некорректный статус пакета: " + the text's OrvoCommon::QuotedPrefix (at most 256 bytes of it).
PrepareStatus ParsePrepareStatus(const std::string& text);

// The statistics folder word of a kind: 0 "ustat", 1 "ucstat", 2 "sdlstat"; otherwise
// unicore::exception "Недопустимый тип статистики в вызове UpdateServerLib::UploadStat".
std::wstring StatKindWord(int kind);

// POST of the statistics bytes to server URL + "/upload/" + kind word + "?" + file name.
void UploadStat(const AtlHttpClient::up_server_descr& server, int kind, const std::wstring& fileName, const void* body,
                uint32_t size, HANDLE stopEvent);

namespace V2 {

// Answer readers. Names and versions that fail CheckPackageFullName are left out: a list entry
// is dropped (with one ERROR record of its reason, ListedNameFilter), a delta or prepare record
// with such a package or source version is dropped.
std::vector<std::string> ParseInfoListAnswer(const std::string& answer);
std::vector<delta_packet_descr> ParseQueryDeltaAnswer(const std::string& answer);
std::vector<prepare_packet_descr> ParsePrepareAnswer(const std::string& answer);

// Request bodies; each name passes CheckPackageFullName first (its error is thrown), and an
// empty list throws "Пустой список пакетов в запросе " + request name.
std::string MakeFilteredInfoListBody(const std::vector<std::string>& names);
std::string MakeQueryDeltaBody(const std::vector<packet_to_query_descr>& queries);
std::string MakePrepareBody(const std::vector<packet_to_prepare_descr>& requests);

// Reads the bundle: count, count sizes (compressed integers), then the descriptions, in the
// order they come; what the reading holds grows only with what it has read (no room is taken for
// what the count or a size only announces). An answer that ends inside the count or the sizes
// fails with the compressed-integer reader's error ("read beyond EOF"), one that ends inside a
// description with unicore::exception "Неправильный формат файла информационных пакетов"
// (thrown once the descriptions before it are processed). A description too short to be a
// signed one, or longer than kMaxSmallFileSize (common/fs_helpers.h: the bound of every
// description file), is passed over without being read, the rest of the answer read on; one that
// fails verification or parsing, or whose full name fails CheckPackageFullName, is skipped;
// neither leaves a record. Descriptions are verified and parsed on a few threads; the result
// keeps the answer's order. With an info folder each accepted description is saved on the
// calling thread, in answer order, as soon as it is verified (while later ones still are), as
// folder + full name + ".info" (through a ".temp" file); a failed save keeps it in the result
// unsaved. A set stop event ends the reading with unicore::exception "Stopped while reading the
// filtered info-list answer".
std::vector<V3::PackageInfo> ParseFilteredInfoListAnswer(const char* data, size_t size,
                                                         const SignUtility::CSignVerifier* verifier,
                                                         const std::wstring& infoFolder, HANDLE stopEvent = nullptr);
// The same reading for a caller that needs only the files: each accepted description is saved
// exactly as above, none is kept (each is dropped right after its parse), so the memory the
// reading takes stays small beside the answer's. Returns the number of descriptions accepted,
// saved or not; errors, records and skips as above.
size_t SaveFilteredInfoListAnswer(const char* data, size_t size, const SignUtility::CSignVerifier* verifier,
                                  const std::wstring& infoFolder, HANDLE stopEvent = nullptr);

// Takes the descriptions that the bundle reader saves into one folder, so that a caller that goes
// on with the saved files need not verify them again: each one verified, located at its saved
// file (V3::InfoFile::SetLocation) and given with that file's write time right after the save.
// Called on the reading thread, in answer order (a later description of the same full name
// replaces an earlier one's file, and comes later here too).
class ISavedDescriptionSink {
public:
    virtual void DescriptionSaved(V3::InfoFile&& file, const FILETIME& written) = 0;
    // A reading into the folder starts (a repeated request's among them): what was handed over
    // before does not count any more; a later description of the same full name may be saved
    // over its file.
    virtual void ReadingStarted() {}

protected:
    ~ISavedDescriptionSink() = default;
};

// Registers the sink for the folder (as the reader is given it) while the object lives; without
// one, the save form keeps no description. The folder is then its owner's staging folder: the
// save form makes each file under its own name as soon as it is verified, on the verifying
// threads, and does not flush it (a name taken already goes through the ".temp" file as above, in
// answer order), and the sink's owner flushes the files it keeps; a reading that fails deletes
// the files it made and did not hand over. A save
// that fails ends the reading with AtlHttpClient::local_failure_exception "Can't save a fetched
// info file: <path> (error <n>)" (a full disk must not pass for descriptions the server left
// out), except for a name no file can have, which is skipped. A reading
// that starts while it is registered must end before it goes.
class ScopedSavedDescriptionSink {
public:
    ScopedSavedDescriptionSink(const std::wstring& folder, ISavedDescriptionSink& sink);
    ~ScopedSavedDescriptionSink();
    ScopedSavedDescriptionSink(const ScopedSavedDescriptionSink&) = delete;
    ScopedSavedDescriptionSink& operator=(const ScopedSavedDescriptionSink&) = delete;

private:
    std::wstring folder;
};

std::vector<std::string> GetInfoList(const AtlHttpClient::up_server_descr& server, HANDLE stopEvent);
// POST of the names to server URL + "/filteredinfolist"; the body of its 200 answer is read as
// by ParseFilteredInfoListAnswer, block by block as it arrives, never held whole (it may be eight
// times the common in-memory limit in all; beyond, "Невозможно запросить URL"). What the reading
// throws ends the request unchanged; a failed request once the answer is being read, with the
// stop event set, throws the reading's stop. A failed request leaves what was saved before it.
std::vector<V3::PackageInfo> GetFilteredInfoList(const AtlHttpClient::up_server_descr& server,
                                                 const std::vector<std::string>& names,
                                                 const SignUtility::CSignVerifier* verifier,
                                                 const std::wstring& infoFolder, HANDLE stopEvent);
// The same request, its answer read by SaveFilteredInfoListAnswer.
size_t SaveFilteredInfoList(const AtlHttpClient::up_server_descr& server, const std::vector<std::string>& names,
                            const SignUtility::CSignVerifier* verifier, const std::wstring& infoFolder,
                            HANDLE stopEvent);
std::vector<delta_packet_descr> QueryDeltaList(const AtlHttpClient::up_server_descr& server,
                                               const std::vector<packet_to_query_descr>& queries, HANDLE stopEvent);
std::vector<prepare_packet_descr> Prepare(const AtlHttpClient::up_server_descr& server,
                                          const std::vector<packet_to_prepare_descr>& requests, HANDLE stopEvent);
// GET of server URL + "/download/" + file name into target with resume (206 appends, 200
// rewrites; a partial file refused with 416 is discarded and the download starts afresh). The
// file name passes CheckPackageFullName first.
void DownloadFile(const AtlHttpClient::up_server_descr& server, const std::string& fileName,
                  const std::wstring& targetPath, HANDLE stopEvent, AtlHttpClient::IDataRecvListener* listener);

}  // namespace V2

namespace Curl {

// GET server URL + "/infolist" through the libcurl requester, no time-out; the answer must be a
// well-formed list.
std::vector<std::string> GetInfoList(const std::wstring& serverUrl, const ProxyParams& proxy,
                                     const StopPredicate& stop);

}  // namespace Curl

}  // namespace UpdateServerLib
