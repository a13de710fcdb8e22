// The translation handlers: list_translation_tasks shows the waiting tasks as
// a table (the reply's count, not the list's length, decides between the
// empty text and the table), complete_translation hands a finished
// translation back, where the service stores it as a draft.
//
// The handlers are coroutines that await their service exchanges. They hold
// their context and argument record by value; the Client must outlive them.
//
// Thread safety: stateless; calls may run concurrently, on any threads (the
// Client is shared and safe for concurrent use). A handler resumes after each
// exchange where the Client's engine resumes it (see client/http_engine.h).
#pragma once

#include "client/client.h"
#include "protocol/server.h"
#include "support/task.h"
#include "tools/arguments.h"

namespace lorwick::tools {

support::Task<protocol::ToolResult> listTranslationTasks(const client::Client& c,
                                                         support::Context::Ptr ctx,
                                                         tasksIn in);
support::Task<protocol::ToolResult> completeTranslation(const client::Client& c,
                                                        support::Context::Ptr ctx,
                                                        completeIn in);

}  // namespace lorwick::tools
