/*
 * Holds the fixed texts with which the server presents itself to a client: working instructions
 * for an agent, and an identity record in which only the version comes from the caller.
 */
#include "protocol/server.h"

namespace lorwick::protocol {

// Adjacent literals are joined into one string, so a line ends only where \n is written: "(<trust
// " and "level>)" come out as one phrase.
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

}  // namespace lorwick::protocol
