// Everything a type of the graph format needs: the contract, the record and enum
// declarations and the encodings of the standard types and containers.
#pragma once

#include "graph_serde/core/cells.h"
#include "graph_serde/core/collections.h"
#include "graph_serde/core/graph_serde.h"
#include "graph_serde/core/primitives.h"
#include "graph_serde/core/record.h"
#include "graph_serde/core/schema.h"
#include "graph_serde/core/session.h"
#include "graph_serde/core/stable_serde.h"
#include "graph_serde/core/string.h"
#include "graph_serde/core/time.h"
#include "graph_serde/core/uuid.h"
#include "graph_serde/core/wrappers.h"
