#!/usr/bin/env python3
"""A scripted MCP session through lorwick-mcp against the local sandbox.

The script plays the agent's host: it starts lorwick-mcp as a child process,
speaks JSON-RPC 2.0 with it over standard input and output (one message per
line), and walks through the agent's day: search, read, write a draft, extend
it, run into a revision conflict on purpose, write again, and translate a note
after a human (played by the sandbox's command line) has published it.

Standard library only. Every wait is bounded; the script exits non-zero when a
step does not turn out as the agent expects.

usage: demo.py --mcp BIN --sandbox BIN --db FILE --base URL --key KEY
"""

import argparse
import json
import os
import queue
import re
import subprocess
import sys
import textwrap
import threading

TIMEOUT = 30  # seconds for any single answer

NOTE_TITLE = "Metastability in two-flop synchronizers"
NOTE_BODY = """A flop that samples a signal from another clock domain can go metastable; a second flop gives it a clock cycle to settle.

## Design

Place the two flops next to each other and drive nothing else from the first one.

## Pitfalls

- Do not put combinational logic between the two flops.
"""
APPENDED = "- A two-flop synchronizer handles single bits only; buses need a handshake or a FIFO."
REWRITTEN = """A flop that samples a signal from another clock domain can go metastable; a second flop gives it a clock cycle to settle.

## Design

Place the two flops next to each other and drive nothing else from the first one.

## MTBF

Every extra synchronizer stage multiplies the mean time between failures.

## Pitfalls

- Do not put combinational logic between the two flops.
- A two-flop synchronizer handles single bits only; buses need a handshake or a FIFO.
"""
TRANSLATED_TITLE = "两级触发器同步器中的亚稳态"
TRANSLATED = """对来自另一个时钟域的信号进行采样的触发器可能进入亚稳态；第二级触发器为它留出一个时钟周期来稳定。

## 设计

将两级触发器彼此紧邻放置，第一级触发器不要驱动任何其他逻辑。

## MTBF

每增加一级同步触发器，平均无故障时间都会成倍增长。

## 常见陷阱

- 不要在两级触发器之间放置组合逻辑。
- 两级同步器只适用于单比特信号；总线需要握手或 FIFO。
"""


class DemoFailure(Exception):
    pass


class McpSession:
    """One lorwick-mcp child process and the JSON-RPC exchange with it."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(
            argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, encoding="utf-8", bufsize=1)
        self.lines = queue.Queue()
        self.errors = []
        self.next_id = 1
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.errors.append),
                         daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))
        sink(None)

    def send(self, message):
        line = json.dumps(message, ensure_ascii=False)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def request(self, method, params=None):
        rid = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        while True:
            try:
                line = self.lines.get(timeout=TIMEOUT)
            except queue.Empty:
                raise DemoFailure(f"no answer to {method} within {TIMEOUT} s")
            if line is None:
                raise DemoFailure(f"lorwick-mcp ended before answering {method}: "
                                  + "\n".join(e for e in self.errors if e))
            answer = json.loads(line)
            if answer.get("id") == rid:
                if "error" in answer:
                    raise DemoFailure(f"{method} failed: {answer['error']}")
                return answer["result"]
            # Anything else (a notification) is not ours; keep reading.

    def call(self, tool, arguments, expect_error=False):
        shown = json.dumps(arguments, ensure_ascii=False)
        if len(shown) > 160:
            shown = shown[:157] + "..."
        print(f"\n>> tools/call {tool} {shown}")
        result = self.request("tools/call", {"name": tool, "arguments": arguments})
        text = "".join(c.get("text", "") for c in result.get("content", []))
        failed = bool(result.get("isError"))
        print("<< " + ("error result" if failed else "result") + ":")
        print(textwrap.indent(text.rstrip("\n"), "   | ", lambda _: True))
        if failed != expect_error:
            raise DemoFailure(f"{tool}: expected {'an error' if expect_error else 'success'}")
        return text

    def close(self):
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
            raise DemoFailure("lorwick-mcp did not end after its input closed")


def step(title):
    print(f"\n=== {title}")


def find(pattern, text, what):
    m = re.search(pattern, text)
    if not m:
        raise DemoFailure(f"cannot find {what} in:\n{text}")
    return m


def human(args, sandbox, db):
    argv = [sandbox, "--db", db] + args
    print(f"\n$ lorwick-sandbox {' '.join(args)}   (a human, not the agent)")
    done = subprocess.run(argv, capture_output=True, text=True, timeout=TIMEOUT)
    print(textwrap.indent(done.stdout.rstrip("\n"), "   "))
    if done.returncode != 0:
        raise DemoFailure(f"lorwick-sandbox {args[0]} failed: {done.stderr}")


def run(opts):
    env = dict(os.environ, LORWICK_BASE=opts.base, LORWICK_KEY=opts.key)
    env.pop("LORWICK_DEBUG", None)
    session = McpSession([opts.mcp], env)
    try:
        step("handshake")
        init = session.request("initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {},
            "clientInfo": {"name": "lorwick-demo", "version": "1"}})
        session.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        info = init.get("serverInfo", {})
        print(f"server {info.get('name')} {info.get('version')}, "
              f"protocol {init.get('protocolVersion')}")
        tools = session.request("tools/list", {})
        print("tools: " + ", ".join(t["name"] for t in tools["tools"]))

        step("look before writing: search, then read the best hit")
        digest = session.call("search_notes", {"query": "timing", "budget": 1500})
        first = find(r"- id (\d+) ", digest, "a note id in the digest").group(1)
        session.call("get_note", {"note": first})

        step("write a draft and extend it under an existing heading")
        created = session.call("create_draft", {
            "title": NOTE_TITLE, "markdown": NOTE_BODY, "tags": ["CDC"], "lang": "en",
            "agent_name": "demo-agent"})
        note = find(r"Created draft (\d+) \(rev (\d+)", created, "the new draft's id")
        note_id, rev = note.group(1), int(note.group(2))
        appended = session.call("append_section", {
            "note": note_id, "anchor": "## Pitfalls", "markdown": APPENDED, "rev": rev})
        rev = int(find(r"it is now rev (\d+)", appended, "the new rev").group(1))

        step("a write based on a stale revision is refused (409), not lost")
        session.call("update_draft", {"note": note_id, "markdown": REWRITTEN, "rev": rev - 1},
                     expect_error=True)

        step("re-read, then write on top of the current revision")
        page = session.call("get_note", {"note": note_id})
        rev = int(find(r"· rev (\d+) ·", page, "the current rev").group(1))
        updated = session.call("update_draft", {
            "note": note_id, "markdown": REWRITTEN, "rev": rev, "agent_name": "demo-agent"})
        rev = int(find(r"it is now rev (\d+)", updated, "the new rev").group(1))
        session.call("get_revisions", {"note": note_id})

        step("a human publishes the note; the platform queues its translation")
        human(["publish", note_id], opts.sandbox, opts.db)
        tasks = session.call("list_translation_tasks", {})
        task = find(r"\| (\d+) \| " + note_id + r" \| (\d+) \|", tasks,
                    f"the task for note {note_id}")
        task_id, source_rev = task.group(1), int(task.group(2))

        step("the agent translates it and hands the translation back as a draft")
        done = session.call("complete_translation", {
            "task": int(task_id), "markdown": TRANSLATED, "title": TRANSLATED_TITLE,
            "source_rev": source_rev, "agent_name": "demo-agent"})
        draft = find(r"[Dd]raft (\d+)", done, "the translation's draft id").group(1)
        session.call("get_note", {"note": draft})
        session.call("list_my_notes", {"status": "all", "limit": 10})
    finally:
        status = session.close()
    step(f"session closed; lorwick-mcp exited with status {status}")
    if status != 0:
        raise DemoFailure("lorwick-mcp did not end cleanly")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mcp", required=True, help="path of lorwick-mcp")
    parser.add_argument("--sandbox", required=True, help="path of lorwick-sandbox")
    parser.add_argument("--db", required=True, help="the sandbox's database file")
    parser.add_argument("--base", required=True, help="the sandbox's root URL")
    parser.add_argument("--key", required=True, help="the demo account's API key")
    opts = parser.parse_args()
    try:
        run(opts)
    except (DemoFailure, OSError, subprocess.SubprocessError, json.JSONDecodeError) as e:
        print(f"\ndemo failed: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
