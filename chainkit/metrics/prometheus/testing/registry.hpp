#pragma once

#include "chainkit/metrics/registry.hpp"

namespace chainkit::prometheus::testing {

/// One metric of each kind with fixed values, labels and help, and names of
/// each shape: the registry the text format's tests put before every reader.
///   chain/reorgs    counter 3
///   txpool/pending  gauge -5, and 7 with pool="main"
///   temp            float gauge 36.6, help "Body \ temperature" LF "in "C""
///   p2p/in          meter marked 4
///   block/size      histogram of 1 to 10 (uniform sample)
///   rpc/latency     bucket histogram {0.1, 1} of 0.25, 0.5, 4, with le="user"
///   db/get          timer of 1, 2 and 3 ms
///   peers           counter 2 with peer.id="a"b\c" LF "d"
metrics::Registry EveryKind();

}  // namespace chainkit::prometheus::testing
