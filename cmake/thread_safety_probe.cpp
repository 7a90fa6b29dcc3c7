// The checked build's configure step compiles this and expects it to fail: a guarded member is
// written without its lock. Should it compile, the check would pass any code, and the configure
// step stops instead.
#include "base/thread_annotations.h"

struct Counter {
  tessor::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  void bump() { ++n; }
};

int main() {
  Counter c;
  c.bump();
  return 0;
}
