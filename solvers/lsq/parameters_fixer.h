#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace cn::pnp {

// Maps between the full parameter vector and the vector of free (not fixed)
// parameters, so that a solver changes only the free ones. Fixed parameters
// keep their values from construction.
//
// The mask is indexed by full parameter index, true meaning fixed; it must
// be empty (nothing fixed) or exactly as long as the parameter vector.
class ParametersFixer {
 public:
  static constexpr std::size_t UNDEFINED_IDX = std::numeric_limits<std::size_t>::max();

  ParametersFixer(const std::vector<double>& initialAllParams, const std::vector<bool>& fixedMask);

  // Rebuilds both index maps from a mask (see the class comment).
  void fillNotFixedParamsIdx(const std::vector<bool>& fixedMask);

  const std::vector<double>& initialAllParams() const { return initialAllParams_; }
  std::size_t notFixedSize() const { return notFixedToAll_.size(); }
  bool fixNeeded() const { return notFixedToAll_.size() < initialAllParams_.size(); }
  // Full index of the k-th free parameter.
  std::size_t notFixedToAllIdx(std::size_t k) const { return notFixedToAll_[k]; }
  // Free index of full parameter j; UNDEFINED_IDX when j is fixed.
  std::size_t allToNotFixedIdx(std::size_t j) const { return allToNotFixed_[j]; }

  // The free entries of a full vector, in ascending full index.
  std::vector<double> separateNotFixedParams(const std::vector<double>& all) const;
  // The full vector: the initial values with the free entries replaced.
  std::vector<double> mergeParams(const std::vector<double>& notFixed) const;

 private:
  std::vector<double> initialAllParams_;
  std::vector<std::size_t> notFixedToAll_;
  std::vector<std::size_t> allToNotFixed_;
};

}  // namespace cn::pnp
