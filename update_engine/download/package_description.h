#pragma once
// How each wanted package is to be obtained, in either protocol version: as a delta from the
// installed version or as a full package, with the download's size. Version 2 lets the server
// decide ("/querydeltalist", "/prepare"); version 3 decides here, asking the server only for file
// sizes and for the installed package's .sign description. Both throw on any failure and pass
// interruption points between packages (the stop event ends a request).
//
// Beside the wire protocols:
// - version 2: when none of the wanted packages is described locally, the answer is empty and
//   no request is made;
// - version 3: an installed package of another description than the wanted one (a-1 for
//   a~x-2), or a delta the server does not have (404 on its size), gives the full package,
//   as a size of 0 does.
#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "server_access/protocol/protocol_v2.h"
#include "server_access/servers/server_request_sets.h"
#include "server_access/protocol/info_file.h"
#include "update_engine/download/package_context.h"

namespace UpdateUtil {

typedef std::shared_ptr<std::vector<UpdateServerLib::prepare_packet_descr>> PreparedPackages;

PreparedPackages DescribePackagesV2(IPackageContext* root, ServerConnectionV2& set, HANDLE stopEvent,
                                    const std::vector<std::string>& names);
PreparedPackages DescribePackagesV3(IPackageContext* root, ServerConnectionV3& set, HANDLE stopEvent,
                                    const std::vector<std::string>& names);

// Version 2: the description's full name, its version number as source version, and the size
// (as listed) and SHA-256 of the .info file.
UpdateServerLib::packet_to_prepare_descr MakePrepareRecord(const UpdateServerLib::V3::InfoFile& description);
// Version 2: asks for deltas from the installed versions that differ from the records' and
// puts the source version and the installed .msi's size and hash into the records answered.
void FillDeltaSources(IPackageContext* root, ServerConnectionV2& set, HANDLE stopEvent,
                      std::vector<UpdateServerLib::packet_to_prepare_descr>& records);

// Version 3: downloads the installed package's .sign into the sign folder and checks the
// installed .msi against it; a bad .sign or a failed download throws and leaves the stored
// .sign as it was (it is replaced only by one that verifies).
bool CheckInstalledAgainstSign(IPackageContext* root, ServerConnectionV3& set, HANDLE stopEvent,
                               const UpdateServerLib::V3::PackageParsedName& installed, const std::wstring& msi);

// The full package of a described package as a describe answer, for a delta that could not be
// applied: version 2 asks "/prepare" with the description's own record (no delta source; throws
// when the answer does not name it), version 3 the size of its .msiz ("fault" for 0).
UpdateServerLib::prepare_packet_descr DescribeFullV2(ServerConnectionV2& set, HANDLE stopEvent,
                                                     const UpdateServerLib::V3::InfoFile& description);
UpdateServerLib::prepare_packet_descr DescribeFullV3(ServerConnectionV3& set, HANDLE stopEvent,
                                                     const std::string& name);

struct DescribeFullOperation {
    typedef UpdateServerLib::prepare_packet_descr result_type;
    HANDLE stopEvent;
    const UpdateServerLib::V3::InfoFile* description;

    result_type operator()(ServerConnectionV2& set) const { return DescribeFullV2(set, stopEvent, *description); }
    result_type operator()(ServerConnectionV3& set) const {
        return DescribeFullV3(set, stopEvent, description->GetPackageInfo().fullName);
    }
};

// The describe operation of whichever request set is current (ServerConnection::GetProtocol).
struct DescribeOperation {
    typedef PreparedPackages result_type;
    IPackageContext* root;
    HANDLE stopEvent;
    const std::vector<std::string>* names;

    PreparedPackages operator()(ServerConnectionV2& set) const {
        return DescribePackagesV2(root, set, stopEvent, *names);
    }
    PreparedPackages operator()(ServerConnectionV3& set) const {
        return DescribePackagesV3(root, set, stopEvent, *names);
    }
};

}  // namespace UpdateUtil
