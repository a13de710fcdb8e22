// What the floor programs (floor_headers.c, floor_raw.c, floor_multi.c) share: the request
// header texts lorwick-mcp sends, the reading of a JSON-RPC line's id, and the canned answers.
#ifndef LORWICK_BENCH_FLOOR_H
#define LORWICK_BENCH_FLOOR_H

#include <stddef.h>
#include <string.h>

// The build passes the release build's home page, so the User-Agent has the same length.
#ifndef HOME_PAGE
#define HOME_PAGE "https://quorvel.io"
#endif

#define FLOOR_USER_AGENT "User-Agent: lorwick-mcp/1.0 (+" HOME_PAGE ")"
#define FLOOR_ACCEPT "Accept: application/json, text/markdown;q=0.9, */*;q=0.5"
#define FLOOR_GZIP "Accept-Encoding: gzip"

// printf formats of the two answers; the argument is the id's text.
#define FLOOR_INITIALIZE_ANSWER                                                               \
  "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":\"2025-06-18\","            \
  "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"f\",\"version\":\"1\"}}}\n"
#define FLOOR_CALL_ANSWER                                                                     \
  "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"content\":[{\"type\":\"text\","               \
  "\"text\":\"t\"}],\"isError\":false}}\n"

// Copies the text of the line's "id" (up to the next ',' or '}') into out. 0 for a line
// without one (a notification).
static inline int floor_copy_id(const char *line, char *out, size_t cap) {
  const char *id = strstr(line, "\"id\":");
  size_t k = 0;
  if (id != NULL) {
    for (id += 5; *id != '\0' && *id != ',' && *id != '}' && k + 1 < cap; ++id) out[k++] = *id;
  }
  out[k] = '\0';
  return id != NULL;
}

// Whether the line is the initialize request.
static inline int floor_is_initialize(const char *line) {
  return strstr(line, "\"initialize\"") != NULL;
}

#endif
