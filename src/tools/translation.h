// The translation handlers: list_translation_tasks shows the waiting tasks as
// a table (the reply's count, not the list's length, decides between the
// empty text and the table), complete_translation hands a finished
// translation back, where the service stores it as a draft.
//
// Thread safety: stateless; calls may run concurrently (the Client is shared
// and safe for concurrent use).
#pragma once

#include "client/client.h"
#include "protocol/server.h"
#include "tools/arguments.h"

namespace lorwick::tools {

protocol::ToolResult listTranslationTasks(const client::Client& c, const support::Context::Ptr& ctx,
                                          const tasksIn& in);
protocol::ToolResult completeTranslation(const client::Client& c, const support::Context::Ptr& ctx,
                                         const completeIn& in);

}  // namespace lorwick::tools
