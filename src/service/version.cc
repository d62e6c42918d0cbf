/*
 * Hands out the version text fixed at build time; without it, compilation stops.
 */
#include "service/version.h"

#ifndef MDS_VERSION
#error "MDS_VERSION must be defined by the build (the CMake project version)"
#endif

namespace mds::service {

std::string_view service_version() noexcept { return MDS_VERSION; }

}  // namespace mds::service
