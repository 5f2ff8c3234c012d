#include <cstdio>

// The operator's invite tool; its commands arrive with the invite store.
int main() {
  std::fputs("invite: not available yet\n", stderr);
  return 2;
}
