// Holds the given number of threads (the main one included) until its standard input closes or
// it is killed: a process of known thread count for the watchdog's tests.
//   qv-thread-holder <threads>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  if (threads < 1 || threads > 10000) {
    std::fprintf(stderr, "usage: qv-thread-holder <threads 1..10000>\n");
    return 2;
  }
  int gate[2];
  if (::pipe(gate) != 0) return 1;
  std::vector<std::thread> held;
  for (int i = 1; i < threads; ++i)
    held.emplace_back([fd = gate[0]] {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
    });
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  ::close(gate[1]);
  for (auto& t : held) t.join();
  return 0;
}
