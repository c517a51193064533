#pragma once
// The index of installed packages: the signed .mark descriptions under a folder and its
// subfolders, the highest version of each package name.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/sign_verifier.h"
#include "server_access/protocol/info_file.h"

namespace UpdateServerLib {
namespace V3 {

class ExistingRepository {
public:
    typedef std::map<std::string, std::shared_ptr<InfoFile>> Index;

    // Keeps both (the verifier is not owned and must outlive this) and scans the folder at once.
    ExistingRepository(const std::wstring& folder, const SignUtility::CSignVerifier* verifier);

    // Empties the index and scans the folder again. A .mark file that cannot be read, verified or
    // parsed is logged and left out.
    void Rescan();

    // (the version of fullName, the installed version of its name); both empty when the name is
    // not installed. Throws the name parser's error for a bad full name.
    std::pair<PackageVersion, PackageVersion> Find(const std::string& fullName) const;

    // Package name -> its installed description.
    const Index& GetIndex() const { return index; }
    const std::wstring& GetFolder() const { return folder; }

private:
    void Scan(const std::wstring& dir);

    Index index;
    const SignUtility::CSignVerifier* verifier;
    std::wstring folder;  // ends with a path separator
};

}  // namespace V3
}  // namespace UpdateServerLib
