/*
 * Opens a signed delta package and rebuilds the new file from it and the old one. The constructor
 * runs in a fixed order: the payload copy is opened, the signed base fills it, the copy is closed,
 * and the XML header is parsed from it. That leaves the two file descriptions and the offset of
 * the packed difference. Restore depends on that state: it unpacks the difference beside the
 * delta, replays it against the source into a temporary output, and renames the output once size
 * and hash agree.
 */
#include "update_engine/download/delta_file.h"

#include "common/binary_file.h"
#include "common/crypto_helpers.h"
#include "common/exceptions.h"
#include "common/strings.h"
#include "common/xml_text.h"
#include "platform/files/files.h"
#include "update_engine/download/diff_restorer.h"

namespace UpdateServerLib {

namespace {

// The line feed belongs to the marker, so the text read up to its end has exactly the length of
// the header and the next byte is the first of the gzip member.
const std::string kHeaderEnd = "</package_delta>\n";

[[noreturn]] void Fail(const wchar_t* text) { throw unicore::exception(WideToAnsi(text)); }

std::string OsPath(const std::wstring& path) { return SignUtility::AnsiPathToOs(WideToAnsi(path)); }

const TiXmlElement& Child(const TiXmlElement& parent, const char* name, const wchar_t* missingText) {
    const TiXmlElement* child = parent.FirstChildElement(name);
    if (!child) Fail(missingText);
    return *child;
}

std::string Text(const TiXmlElement& element) {
    const char* text = element.GetText();
    // TinyXML returns null for an element without text, and a std::string must not be built from
    // null.
    return text ? text : "";
}

const std::string& Attribute(const TiXmlElement& element, const char* name, const wchar_t* missingText) {
    // Passing a std::string picks the TinyXML overload that returns a pointer to the stored value.
    // The returned reference therefore lives only as long as the element's document.
    const std::string* value = element.Attribute(std::string(name));
    if (!value) Fail(missingText);
    return *value;
}

// Read access is needed besides write access because copies from the output read back bytes
// already flushed. Share mode 0 keeps every other open out until the handle is closed.
unicore::file_write_win32 CreateOutput(const std::wstring& path) {
    return unicore::file_write_win32(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

}  // namespace

namespace Private {

DeltaPayloadCopy::DeltaPayloadCopy(const std::wstring& deltaPath) : copyPath_(deltaPath + L".payload") {
    copyHolder_.AddFile(copyPath_);
    copy_.open(OsPath(copyPath_), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!copy_.is_open()) throw unicore::exception(WideToAnsi(L"Не могу открыть файл для записи: " + copyPath_));
}

DeltaPayloadCopy::~DeltaPayloadCopy() = default;

}  // namespace Private

data_file_descr ReadFileDescr(const TiXmlElement& element) {
    data_file_descr result;
    result.size = ToUnsigned(Attribute(element, "size", L"не найден атрибут size"));
    result.hash = Attribute(element, "hash", L"не найден атрибут hash");
    result.hash_value = Attribute(element, "hash_value", L"не найден атрибут hash_value");
    return result;
}

// Bases are built in the order the class declares them, so copy_ is already open when the signed
// base receives it.
CDeltaFile::CDeltaFile(const std::wstring& path, const SignUtility::CSignVerifier& verifier)
    : DeltaPayloadCopy(path), CSignedFileBase(WideToAnsi(path), verifier, copy_), path_(path) {
    // Closing flushes the last buffered bytes, so a full disk may show only now; the stream state
    // is therefore tested after the close. ReadHeader then opens the same file by its path.
    copy_.close();
    if (!copy_) throw unicore::exception(WideToAnsi(L"Ошибка записи файла: " + copyPath_));
    ReadHeader();
}

CDeltaFile::~CDeltaFile() = default;

void CDeltaFile::ReadHeader() {
    std::ifstream in(OsPath(copyPath_), std::ios::in | std::ios::binary);
    std::string text;
    bool found = false;
    // The size test stands before the read, so no more than kMaxHeader bytes are taken. The marker
    // is compared only after a line feed, the one character it can end with.
    for (int c; text.size() < kMaxHeader && (c = in.get()) != std::char_traits<char>::eof();) {
        text.push_back(static_cast<char>(c));
        if (c == '\n' && text.size() >= kHeaderEnd.size() &&
            text.compare(text.size() - kHeaderEnd.size(), kHeaderEnd.size(), kHeaderEnd) == 0) {
            found = true;
            break;
        }
    }
    // The copy starts at the payload while the offset counts from the start of the delta file.
    // With a data offset of 200 and a header of 300 bytes this gives 500, and Restore subtracts
    // the 200 again to seek to 300 in the copy.
    diffOffset_ = found ? GetDataOffset() + static_cast<uint32_t>(text.size()) : 0xFFFFFFFFu;

    TiXmlDocument document;
    OrvoCommon::ParseXmlText(document, text);
    if (document.Error()) throw unicore::exception(WideToAnsi(L"Ошибка при разборе XML: ") + text);
    const TiXmlElement* root = document.RootElement();
    if (!root || root->ValueStr() != "package_delta") Fail(L"не найден элемент package_delta");
    fullName_ = Text(Child(*root, "full_name", L"не найден элемент full_name"));
    sourcePackage_ = Text(Child(*root, "src_package", L"не найден элемент src_package"));
    const TiXmlElement& src = Child(*root, "src_file", L"не найден элемент src_file");
    const TiXmlElement& dst = Child(*root, "dst_file", L"не найден элемент dst_file");
    sourceFile_ = ReadFileDescr(src);
    targetFile_ = ReadFileDescr(dst);
}

void CDeltaFile::CheckSourceFile(const std::wstring& sourcePath) const { CheckFileAgainst(sourceFile_, sourcePath); }

void CDeltaFile::Restore(const std::wstring& sourcePath, const std::wstring& outputPath) const {
    if (diffOffset_ == 0xFFFFFFFFu) throw unicore::exception("Invalid diff file format");
    const std::wstring diffPath = path_ + L".diff";
    const std::wstring tempOutput = outputPath + L".tmp";
    // Both holders are declared outside the inner blocks, so the streams and handles are closed
    // before the files are removed. The unpacked difference goes on every exit, the temporary
    // output only if Release was not reached.
    ScopedTempFiles always;
    ScopedTempFiles onFailure;
    always.AddFile(diffPath);
    onFailure.AddFile(tempOutput);
    {
        std::ifstream in(OsPath(copyPath_), std::ios::in | std::ios::binary);
        in.seekg(static_cast<std::streamoff>(diffOffset_ - GetDataOffset()));
        std::ofstream out(OsPath(diffPath), std::ios::out | std::ios::binary | std::ios::trunc);
        if (!in || !out.is_open()) throw unicore::exception(WideToAnsi(L"Не могу распаковать разность: " + diffPath));
        SignUtility::GunzipStream(in, out);
        out.close();
        if (!out) throw unicore::exception(WideToAnsi(L"Ошибка записи файла: " + diffPath));
    }
    DiffLib::WrittenFile written;
    {
        // This block ends before the rename because the output handle, opened without sharing,
        // would make MoveFileExW fail.
        const unicore::file_write_win32 output = CreateOutput(tempOutput);
        const unicore::file_read_win32 source(sourcePath);
        const unicore::file_read_win32 diff(diffPath);
        // The expected size is also the output limit, so an oversized result stops during the
        // rebuild. Without a progress callback nothing can abort, which is why the returned bool
        // is not used.
        DiffLib::RestoreNewFile(source, diff, output, nullptr, targetFile_.size, &written);
    }
    // The output was hashed as it was written (nobody else may open it meanwhile).
    if (written.size != targetFile_.size) Fail(L"неправильный размер файла");
    // This is a text comparison against lower-case hex, so the header's digest must be written in
    // lower case too.
    if (written.sha256Hex != targetFile_.hash_value) Fail(L"неправильный хэш файла");
    if (!MoveFileExW(tempOutput.c_str(), outputPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        throw unicore::exception(WideToAnsi(L"Не могу переименовать файл: " + tempOutput));
    }
    // From here the temporary name no longer exists, and the holder has nothing left to remove.
    onFailure.Release();
}

}  // namespace UpdateServerLib
