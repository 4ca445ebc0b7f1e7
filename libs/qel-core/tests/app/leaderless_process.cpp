// A process whose main thread leaves at once (`pthread_exit` in `main`) while a second
// thread goes on working in the directory given as its argument until the process is
// killed: the kernel then shows no executable and no working directory for the
// process itself, only for the thread.
#include <pthread.h>
#include <unistd.h>

namespace {

void* work(void*) {
  for (;;) ::pause();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || ::chdir(argv[1]) != 0) return 127;
  pthread_t worker{};
  if (::pthread_create(&worker, nullptr, work, nullptr) != 0) return 127;
  ::pthread_exit(nullptr);
}
