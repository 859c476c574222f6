#include <cstdio>
int main() {
  std::puts("quorvane 0.1.6");
  return 0;
}
