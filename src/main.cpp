#include <cstdio>

int main() {
  std::puts("Zorv: the application shell is not built yet; nothing to show.");
  return 0;
}
