// zorv_demo: the sandbox demonstration. Until the stand-in market exists it says so.
#include <cstdio>

int main() {
  std::fputs("zorv_demo: the stand-in market and the demonstration are not built yet.\n", stderr);
  return 2;
}
