#include "tests/support/fake_resolver.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "platform/network/resolver.h"

namespace orvo_test {

struct FakeResolver::State {
    std::map<std::string, std::vector<std::string>> names;
    std::map<std::string, std::string> reverse;
    mutable std::mutex mutex;
    std::vector<std::string> lookups;
};

FakeResolver::FakeResolver(Names names, ReverseNames reverse) : state(std::make_shared<State>()) {
    state->names = std::move(names);
    state->reverse = std::move(reverse);
    auto resolver = std::make_shared<platform::Resolver>();
    std::shared_ptr<State> s = state;
    resolver->lookup = [s](const char* node, const char*, const addrinfo&,
                           std::vector<platform::ResolvedAddress>& out) -> int {
        const std::string name = node ? node : "";
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->lookups.push_back(name);
        }
        auto it = s->names.find(name);
        if (it == s->names.end()) return EAI_NONAME;
        for (const std::string& text : it->second) {
            platform::ResolvedAddress r;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) return EAI_FAIL;
            r.family = AF_INET;
            r.socktype = SOCK_STREAM;
            r.length = sizeof(a);
            std::memcpy(&r.address, &a, sizeof(a));
            out.push_back(r);
        }
        return 0;
    };
    resolver->reverse = [s](const sockaddr* address, socklen_t length, int flags, std::string& host,
                            std::string& service) -> int {
        if (address->sa_family != AF_INET || length < socklen_t(sizeof(sockaddr_in))) return EAI_FAMILY;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
        auto it = s->reverse.find(text);
        if (it != s->reverse.end() && !(flags & NI_NUMERICHOST)) {
            host = it->second;
        } else if (flags & NI_NAMEREQD) {
            return EAI_NONAME;
        } else {
            host = text;  // as the system answers for an address without a name
        }
        service = "0";
        return 0;
    };
    platform::SetResolver(resolver);
}

FakeResolver::~FakeResolver() { platform::SetResolver(nullptr); }

std::vector<std::string> FakeResolver::Lookups() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->lookups;
}

}  // namespace orvo_test
