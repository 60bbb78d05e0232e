/*
 * Runs four installers over one set of engine extensions; standardJournalRules does so with an
 * empty handler table and keeps just the journal rules from the result.
 */
#include "security/journal_rules.h"

#include "security/task_fence.h"
#include "security/task_preparation.h"
#include "security/task_resources.h"
#include "security/writer_lease.h"

namespace velmora::security {

JournalRules standardJournalRules() {
    EngineExtensions ext;
    installStandardExtensions(ext, {});
    return ext.journalRules;
}

void installStandardExtensions(EngineExtensions& ext, const HandlerTable& handlers) {
    installWriterLease(ext);
    installTaskFence(ext, handlers);
    installTaskPreparation(ext);
    installTaskResources(ext);
}

}  // namespace velmora::security
