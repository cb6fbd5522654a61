#include "main/startup_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace ondrel::app {
namespace {

struct Work {
  const char* name;
  std::function<void()>* fn;
};

void* run_work(void* argument) {
  auto* work = static_cast<Work*>(argument);
  // The name is only a help for people looking at the process: a failure changes nothing.
  (void)pthread_setname_np(pthread_self(), work->name);
  (*work->fn)();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                                                          std::function<void()> work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return std::unexpected(std::string(std::strerror(error)));
  }
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  Work argument{name, &work};
  if (error == 0) error = pthread_create(&thread, &attributes, run_work, &argument);
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace ondrel::app
