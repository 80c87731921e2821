// Checks of the links inside graph data read from outside (a stored baseline, a message of
// another process): a code unit sits at its ordinal in its module's unit list, a module's
// units start in order within its size, and a whole graph lists every source module it
// holds. The merge, the diff, the explanations and the walks rely on these links (they index
// by ordinal and by flat number); decoded data that breaks them is refused as a format error
// before anything uses it.
#pragma once

#include "graph_serde/core/session.h"

namespace vorn::pgraph {

class CorePGraph;

// Checks every source module and code unit that `session` decoded since `since`; with
// `graph`, also that each of them belongs to one of the graph's modules. Throws IoError
// (kind other) naming the first broken link.
void check_decoded_links(const graph_serde::DeserializeSession& session,
                         const graph_serde::DeserializeSession::Mark& since, const CorePGraph* graph);

}  // namespace vorn::pgraph
