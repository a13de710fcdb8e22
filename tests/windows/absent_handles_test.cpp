// The Windows program started without a standard handle, as a Windows parent
// may start a console program (CreateProcess with a null handle): an absent
// input reads as empty, an absent output fails to write, and an absent error
// stream loses only the log. Built and run only in the Windows build, natively
// under wine; the Linux program's closed descriptors are tested in
// streams_test.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Outcome {
  DWORD exitCode = 0;
  bool ended = false;
  std::string out;
  std::string err;
};

std::wstring programPath() {
  std::string path = LORWICK_BINARY;
  // Built on Linux, run under wine: the Unix path is drive Z:.
  if (!path.empty() && path.front() == '/') {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
  return std::wstring(path.begin(), path.end());
}

// A pipe whose child end is inherited and whose own end is not.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  bool open(bool childReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, 0)) return false;
    return SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0) != 0;
  }
  static void close(HANDLE& h) {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
  ~Pipe() {
    close(read);
    close(write);
  }
};

void drain(HANDLE h, std::string& into) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

// Runs the program with the streams marked absent left out, `input` on its
// standard input when present.
Outcome runWithout(bool noIn, bool noOut, bool noErr, const std::string& input, bool debug) {
  Outcome r;
  Pipe in, out, err;
  if ((!noIn && !in.open(true)) || (!noOut && !out.open(false)) || (!noErr && !err.open(false))) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return r;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = noIn ? nullptr : in.read;
  si.hStdOutput = noOut ? nullptr : out.write;
  si.hStdError = noErr ? nullptr : err.write;
  SetEnvironmentVariableW(L"LORWICK_BASE", L"http://127.0.0.1:9");
  SetEnvironmentVariableW(L"LORWICK_DEBUG", debug ? L"1" : nullptr);
  std::wstring cmd = L"\"" + programPath() + L"\"";
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"LORWICK_DEBUG", nullptr);
  if (!started) {
    ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
    return r;
  }
  // The child holds its ends now.
  Pipe::close(in.read);
  Pipe::close(out.write);
  Pipe::close(err.write);
  std::thread outReader([&] {
    if (out.read != nullptr) drain(out.read, r.out);
  });
  std::thread errReader([&] {
    if (err.read != nullptr) drain(err.read, r.err);
  });
  if (in.write != nullptr) {
    DWORD n = 0;
    (void)WriteFile(in.write, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
    Pipe::close(in.write);
  }
  r.ended = WaitForSingleObject(pi.hProcess, 30'000) == WAIT_OBJECT_0;
  if (!r.ended) TerminateProcess(pi.hProcess, 99);
  GetExitCodeProcess(pi.hProcess, &r.exitCode);
  outReader.join();
  errReader.join();
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return r;
}

constexpr const char* kSession =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";

TEST(AbsentHandles, AnAbsentInputIsAnEmptyOne) {
  const Outcome r = runWithout(true, false, false, "", false);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(AbsentHandles, AnAbsentOutputIsAFailedWrite) {
  const Outcome r = runWithout(false, true, false, kSession, false);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_NE(r.err.find("msg=\"lorwick-mcp stopped\" err=\"write output: bad file descriptor\""),
            std::string::npos)
      << r.err;
}

TEST(AbsentHandles, AnAbsentErrorStreamLosesOnlyTheLog) {
  const Outcome r = runWithout(false, false, true, kSession, true);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_NE(r.out.find("\"id\":1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}"), std::string::npos) << r.out;
}

}  // namespace
