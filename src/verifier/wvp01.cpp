#include "verifier/wvp01.h"

namespace tw {

Verdict run_wvp01(const PackageFrame&, const VerifyOptions&, Arena&) {
  return NotExamined{"UNSUPPORTED_VERSION", "not examined: wvp-0.1 packages are not verified by this build"};
}

}  // namespace tw
