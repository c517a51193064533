#pragma once
// Whether a stand-in resolver is installed (platform::SetResolver, resolver.h). libcurl resolves
// names by itself: with a stand-in the libcurl requester takes its answers from the platform's
// resolver calls instead, so that the stand-in answers every lookup of the process.
namespace platform {

bool ResolverStandInInstalled();

}  // namespace platform
