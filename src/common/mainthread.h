#pragma once
// The main-thread call queue. Tag callbacks, port events and everything the user sees run in the
// main thread; other threads hand work over through this queue. The program drains it from its
// event loop (through the wake-up hook); tests drain it themselves with CheckSynchronize.

#include <chrono>
#include <functional>

namespace qorvil {

// The thread the process started on.
bool IsMainThread();

// Runs Call in the main thread and waits for it: at once when called there, otherwise queued
// behind earlier calls. An exception thrown by Call reaches the caller. Returns false, without
// running Call, when the queue is shutting down.
bool Synchronize(const std::function<void()>& Call);

// Queues Call for the main thread and returns at once. Target names the object the call belongs
// to, so that RemoveAsyncCalls can drop its calls when it goes away. Nothing is queued once the
// queue is shutting down.
void QueueAsyncCall(std::function<void()> Call, const void* Target);

// Drops every queued call of Target that has not started; after it returns none of them runs.
void RemoveAsyncCalls(const void* Target);

// Main thread only: waits up to Timeout for a call to arrive, then runs every call queued at that
// moment, oldest first. Answers whether any call ran.
bool CheckSynchronize(std::chrono::milliseconds Timeout = std::chrono::milliseconds(0));

// Waits until Done answers true. In the main thread, queued calls keep running meanwhile, so a
// thread that is itself waiting in Synchronize can finish; elsewhere it polls every millisecond.
void WaitServingMainThread(const std::function<bool()>& Done);

// From now on nothing is queued; calls already queued still run.
void BeginShutdown();
bool ShuttingDown();

// Called from whichever thread queues a call, so that an event loop can wake and drain the queue.
void SetMainThreadWakeUpHook(std::function<void()> Hook);

}  // namespace qorvil
