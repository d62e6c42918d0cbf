// The service's version, which --version, --check and the package report.
#pragma once

#include <string_view>

namespace mds::service {

// The build's project version ("1.0.0").
std::string_view service_version() noexcept;

}  // namespace mds::service
