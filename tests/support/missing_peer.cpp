/*
 * Decides from the environment whether an absent peer fails a test, and words the message to
 * match.
 */
#include "tests/support/missing_peer.h"

#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace orvo_test {

bool PeersRequired() {
    // A non-empty value settles the matter before CI is read; anything except "0" means required.
    if (const char* setting = std::getenv("ORVO_REQUIRE_PEERS"); setting && *setting) {
        return std::strcmp(setting, "0") != 0;
    }
    const char* ci = std::getenv("CI");
    return ci && (strcasecmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

std::string MissingPeerText(const std::string& what) {
    std::string text = "missing peer: " + what;
    if (PeersRequired()) text += " (peers are required here: CI=true or ORVO_REQUIRE_PEERS=1)";
    return text;
}

}  // namespace orvo_test
