/*
 * Turns a disk-cache exception into one warning line, so the header's templates need no logging.
 */
#include "components/caching/disk_lru_cache.h"

#include "core/utils/logging.h"

namespace cn::caching::details {

void logDiskCacheFailure(const char* function, const std::exception& error) {
  CN_LOG_WARN << function << ": " << error.what();
}

}  // namespace cn::caching::details
