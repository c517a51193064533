#pragma once
// What the test process and its keeper (tests/support/keeper/peer_keeper.cpp, see
// peer_process.h) share: the socket the keeper reads, the environment variable of the marks, the
// messages and their limits.
#include <cstddef>

namespace orvo_test {
namespace peer {

constexpr int kKeeperSocket = 3;
constexpr int kMaxWatched = 1024;
constexpr int kMaxFolders = 256;
constexpr int kMaxPath = 1024;
constexpr char kOwnersVariable[] = "ORVO_TEST_OWNERS";
constexpr char kKeeperName[] = "orvo-peer-keeper";

// Messages to the keeper: a kind byte, then a path (folders, mounts) or a pid with its pidfd.
enum KeeperMessage : char {
    kWatchProcess = 'P',
    kRemoveFolder = 'F',
    kForgetFolder = 'f',
    kUnmount = 'M',
    kForgetMount = 'm',
};

}  // namespace peer
}  // namespace orvo_test
