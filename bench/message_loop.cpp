// Post-to-dispatch latency of the message loop beside the bare wake-up underneath it.
//
// Both benchmarks bounce a token between two threads that sleep while waiting, so one iteration
// is two wake-ups (a round trip):
// - MessageLoopRoundTrip: PostMessageW to a hidden window of an echo thread that sits in
//   GetMessageW; its window procedure posts a thread message back to the benchmark thread, which
//   waits in GetMessageW.
// - PostponedExecRoundTrip: the same through a postponed-call executor of the echo thread (its
//   posted function posts the thread message back).
// - FutexRoundTrip: the same with a futex word and FUTEX_WAIT / FUTEX_WAKE system calls.
// At the end the ratio of the two round-trip times is printed.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "common/postponed_exec.h"
#include "platform/messages/messages.h"
#include "platform/base/process.h"
#include "platform/messages/windows.h"

namespace {

const UINT kPing = WM_USER + 1;
const UINT kPong = WM_USER + 2;

LRESULT EchoProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kPing) {
        PostThreadMessageW(static_cast<DWORD>(wParam), kPong, 0, lParam);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void MessageLoopRoundTrip(benchmark::State& state) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = EchoProc;
        wc.lpszClassName = L"BenchEchoWindow";
        RegisterClassW(&wc);
    });
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    std::atomic<HWND> echoWindow{nullptr};
    std::atomic<DWORD> echoThread{0};
    std::thread echo([&] {
        HWND hwnd = CreateWindowExW(0, L"BenchEchoWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        echoThread = GetCurrentThreadId();
        echoWindow = hwnd;
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        DestroyWindow(hwnd);
    });
    while (!echoWindow.load()) std::this_thread::yield();
    const DWORD self = GetCurrentThreadId();
    for (auto _ : state) {
        PostMessageW(echoWindow, kPing, self, 0);
        GetMessageW(&msg, nullptr, 0, 0);
        benchmark::DoNotOptimize(msg.message);
    }
    PostThreadMessageW(echoThread, WM_QUIT, 0, 0);
    echo.join();
}

void PostponedExecRoundTrip(benchmark::State& state) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    std::atomic<OrvoCommon::PostponedExec*> exec{nullptr};
    std::atomic<DWORD> echoThread{0};
    std::thread echo([&] {
        OrvoCommon::PostponedExec own;
        echoThread = GetCurrentThreadId();
        exec = &own;
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    while (!exec.load()) std::this_thread::yield();
    const DWORD self = GetCurrentThreadId();
    auto pong = [self] { PostThreadMessageW(self, kPong, 0, 0); };
    for (auto _ : state) {
        exec.load()->Post(pong);
        GetMessageW(&msg, nullptr, 0, 0);
        benchmark::DoNotOptimize(msg.message);
    }
    PostThreadMessageW(echoThread, WM_QUIT, 0, 0);
    echo.join();
}

void FutexRoundTrip(benchmark::State& state) { bench::FutexRoundTrip(state, true); }

BENCHMARK(MessageLoopRoundTrip)->UseRealTime();
BENCHMARK(PostponedExecRoundTrip)->UseRealTime();
BENCHMARK(FutexRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::RunWithRatios(
        argc, argv,
        {{"MessageLoopRoundTrip", "FutexRoundTrip",
          "the reference does less: a bare futex word; ours posts to a window's queue, dispatches to its window "
          "procedure and posts a thread message back"},
         {"PostponedExecRoundTrip", "FutexRoundTrip",
          "the reference does less: a bare futex word; ours queues a function, posts to the executor's hidden window "
          "and runs the function from its window procedure"}});
}
