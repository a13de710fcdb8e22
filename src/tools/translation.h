// The translation handlers: list_translation_tasks shows the waiting tasks as
// a table (the reply's count, not the list's length, decides between the
// empty text and the table), complete_translation hands a finished
// translation back, where the service stores it as a draft.
//
// The handlers are coroutines that await their service exchanges. They take
// their arguments by reference: the caller awaits the task at once and keeps
// the Client, the context and the argument record alive until it ends.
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
                                                         const support::Context::Ptr& ctx,
                                                         const tasksIn& in);
support::Task<protocol::ToolResult> completeTranslation(const client::Client& c,
                                                        const support::Context::Ptr& ctx,
                                                        const completeIn& in);

}  // namespace lorwick::tools
