#pragma once
// A test that needs a peer (a server, a proxy, a tool the install step puts in place) asks for it
// with ORVO_REQUIRE_PEER. A missing peer skips the test on a developer's machine and fails it
// where peers are required: under CI (CI=true) or with ORVO_REQUIRE_PEERS=1
// (ORVO_REQUIRE_PEERS=0 lets a run under CI skip). Either way the message starts with
// "missing peer: " and names it; scripts/test counts the skips by it.
#include <string>

#include <gtest/gtest.h>

namespace orvo_test {

// Whether a missing peer fails the test instead of skipping it.
bool PeersRequired();
// "missing peer: WHAT", and why it fails when it does.
std::string MissingPeerText(const std::string& what);

}  // namespace orvo_test

// ORVO_REQUIRE_PEER(missing): nothing when missing is empty; else the test (or its SetUp) ends
// here, skipped or failed, with missing in the message.
#define ORVO_REQUIRE_PEER(missing)                                                                                 \
    switch (0)                                                                                                     \
    case 0:                                                                                                        \
    default:                                                                                                       \
        if (const std::string orvo_missing_peer_ = (missing); orvo_missing_peer_.empty()) {                        \
        } else if (::orvo_test::PeersRequired()) GTEST_FAIL() << ::orvo_test::MissingPeerText(orvo_missing_peer_); \
        else GTEST_SKIP() << ::orvo_test::MissingPeerText(orvo_missing_peer_)
