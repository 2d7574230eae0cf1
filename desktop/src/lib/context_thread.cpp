/*
 * Runs the maker on a thread of its own and passes its result back through a Job on the creator's
 * stack, which the join keeps alive, and unread by the creator, until the thread is done.
 */
#include "lib/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

namespace tavelo {
namespace {

struct Job {
  const std::function<platform::AppContext()>* make;
  std::optional<platform::AppContext> context;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Named from inside: named by the creator, the job could already be running under the
  // creator's name.
  pthread_setname_np(pthread_self(), "app-context");
  // An exception leaving the thread's function would end the process through std::terminate; an
  // empty context lets the creator report the failure instead.
  try {
    job->context = (*job->make)();
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

}  // namespace

void fatal(const std::string& message, const std::string& detail) {
  const std::string line = detail.empty() ? message : message + ": " + detail;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and may leave streams unflushed, hence the fflush
  // before it.
  std::_Exit(101);
}

platform::AppContext build_context_on_thread(const std::function<platform::AppContext()>& make) {
  Job job{&make, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) fatal("unable to create thread with 8MiB stack", std::strerror(created));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during its creation");
  return std::move(*job.context);
}

}  // namespace tavelo
