// The row rules and engine extensions of every row kind this build's engine can write: the writer
// lease, the task fence, task preparation and task resources. A journal opened with fewer rules
// stops at the first row of a missing kind, so every opener of an engine's journal uses these.
#pragma once

#include "security/engine.h"
#include "security/journal.h"

namespace velmora::security {

JournalRules standardJournalRules();

// Installs the lease, fence, preparation and resource parts; handlers is the engine's table.
void installStandardExtensions(EngineExtensions& ext, const HandlerTable& handlers);

}  // namespace velmora::security
