#pragma once

#include <string_view>

namespace rollup::cmd {

/// The bundle proof that calldata-test carries: its JSON document as lowercase
/// hex text, two digits a byte, in read-only data. Built from
/// fixture/bundle_proof.json.
extern const std::string_view bundleProofHex;

}  // namespace rollup::cmd
