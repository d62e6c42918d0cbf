// Client set-up: the Yahoo client with its cache folder.
#pragma once

#include <memory>
#include <string>

#include "marketdata/market_data.h"

namespace mds::service {

// The cache folder: PORTFOLIO_YF_CACHE_DIR when set (used literally, even
// when empty), else ~/.tolvani/marketdata-cache with ~ expanded.
std::string cache_folder();

// Creates the folder and any missing parents; throws Failure(FailureKind::Setup) with the
// system's error text when that fails. An existing folder is fine.
void create_cache_folder(const std::string& folder);

// Writes one warning line to standard error when PORTFOLIO_YF_LOG names a
// file that cannot be opened or is not the user's own regular file (a
// symbolic link, a FIFO, another user's file), so that a person sees at
// start-up why no log appears; the service goes on without one. Writes
// nothing otherwise.
void warn_if_log_unusable();

// The ready Yahoo client, or throws Failure. The client's cache-location
// call may fail; that is ignored.
std::unique_ptr<marketdata::MarketData> setup_client();

}  // namespace mds::service
