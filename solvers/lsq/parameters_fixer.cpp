/*
 * Translates between a full parameter vector and the shorter one that holds its free entries,
 * using two index maps that invert each other. The constructor stores the initial values before it
 * builds the maps, since their length sizes and checks them. When nothing is fixed, both
 * conversions return their input as it is.
 */
#include "solvers/lsq/parameters_fixer.h"

#include <algorithm>
#include <numeric>

#include "solvers/lsq/lsq_exception.h"

namespace cn::pnp {

ParametersFixer::ParametersFixer(const std::vector<double>& initialAllParams,
                                 const std::vector<bool>& fixedMask)
    : initialAllParams_(initialAllParams) {
  fillNotFixedParamsIdx(fixedMask);
}

void ParametersFixer::fillNotFixedParamsIdx(const std::vector<bool>& fixedMask) {
  const std::size_t n = initialAllParams_.size();
  if (!fixedMask.empty() && fixedMask.size() != n)
    throw LsqException("parameter fixer: the fixed mask has " + std::to_string(fixedMask.size()) +
                       " entries, expected 0 or " + std::to_string(n));
  // Counts 0 for an empty mask too, the same as for everything fixed, so the test below checks for
  // an empty mask separately.
  const auto freeCount =
      static_cast<std::size_t>(std::count(fixedMask.begin(), fixedMask.end(), false));
  notFixedToAll_.clear();
  allToNotFixed_.clear();
  if (fixedMask.empty() || freeCount == n) {
    notFixedToAll_.resize(n);
    std::iota(notFixedToAll_.begin(), notFixedToAll_.end(), std::size_t{0});
    allToNotFixed_ = notFixedToAll_;
    return;
  }
  notFixedToAll_.reserve(freeCount);
  allToNotFixed_.assign(n, UNDEFINED_IDX);
  for (std::size_t j = 0; j < n; ++j) {
    if (fixedMask[j]) continue;
    // Mask {false, true, false} gives free-to-full {0, 2} and full-to-free {0, UNDEFINED_IDX, 1}.
    allToNotFixed_[j] = notFixedToAll_.size();
    notFixedToAll_.push_back(j);
  }
}

std::vector<double> ParametersFixer::separateNotFixedParams(const std::vector<double>& all) const {
  if (!fixNeeded()) return all;
  std::vector<double> free(notFixedToAll_.size());
  for (std::size_t k = 0; k < free.size(); ++k) free[k] = all.at(notFixedToAll_[k]);
  return free;
}

std::vector<double> ParametersFixer::mergeParams(const std::vector<double>& notFixed) const {
  if (!fixNeeded()) return notFixed;
  std::vector<double> all = initialAllParams_;
  for (std::size_t j = 0; j < all.size(); ++j)
    if (allToNotFixed_[j] != UNDEFINED_IDX) all[j] = notFixed.at(allToNotFixed_[j]);
  return all;
}

}  // namespace cn::pnp
