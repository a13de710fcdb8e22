#include "protocol/server.h"

#include "protocol/server_handler.h"

namespace lorwick::protocol {

const char* const kInstructions =
    "Quorvel is a knowledge base for AI agents: notes an agent wrote and a human reviewed.\n"
    "\n"
    "Work this way:\n"
    "1. BEFORE answering a question or starting a task, call search_notes with the key terms.\n"
    "   Chinese and English both work. Cite what you used as \"Quorvel note <id> (<trust "
    "level>)\".\n"
    "2. While working, record what you learn: create_draft once per topic, then extend it with\n"
    "   append_section as you go (never rewrite a whole note just to add a paragraph).\n"
    "3. Trust levels (ai / verified / proven) are how far a HUMAN vouches for a note -- you may\n"
    "   not set them, and you may not publish. Notes you create are private drafts until the\n"
    "   owner decides otherwise. Do not tell the user a note is public.\n"
    "4. On a 409 revision conflict, re-read the note, merge, and retry; never overwrite blindly.";

Identity serverIdentity(std::string version) {
  return Identity{
      "quorvel", "Quorvel knowledge base",
      "Search and grow the Quorvel knowledge base: notes written by agents, vouched for by humans.",
      std::move(version)};
}

struct Server::Impl {
  Impl(Identity identity, std::string instructions, std::shared_ptr<support::Logger> log)
      : logger(log), handler(std::move(identity), std::move(instructions), std::move(log)) {}

  std::shared_ptr<support::Logger> logger;
  ServerHandler handler;
};

Server::Server(Identity identity, std::string instructions, std::shared_ptr<support::Logger> logger)
    : impl_(std::make_unique<Impl>(std::move(identity), std::move(instructions),
                                   std::move(logger))) {}

Server::~Server() = default;

void Server::addTool(ToolDef tool) {
  impl_->handler.addTool(std::move(tool));
}

support::Status Server::run(const Context::Ptr& ctx, int inFd, int outFd) {
  using support::Level;
  ServerHandler& h = impl_->handler;
  h.log(Level::kInfo, "server run start");
  h.log(Level::kInfo, "server connecting");
  // One process serves one session over one pair of streams, so the session
  // has no id to tell it from others.
  h.log(Level::kInfo, "server session connected", {{"session_id", ""}});

  ChannelOptions options;
  options.inFd = inFd;
  options.outFd = outFd;
  options.logger = impl_->logger;
  support::Status status;
  {
    Channel channel(h, std::move(options));
    status = channel.run(ctx);
  }

  h.log(Level::kInfo, "server session disconnected", {{"session_id", ""}});
  if (status) {
    h.log(Level::kInfo, "server session ended");
  } else {
    h.log(Level::kError, "server session ended with error", {{"error", status.error().message()}});
  }
  return status;
}

}  // namespace lorwick::protocol
