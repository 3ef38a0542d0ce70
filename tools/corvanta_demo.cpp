#include <iostream>

#include "core/utils/base_exception.h"

// Exercises what is built so far and prints what it did.
int main() {
  try {
    throw utils::BaseException("demo: the exception path works");
  } catch (const utils::BaseException& e) {
    std::cout << e.what() << "\n";
  }
  return 0;
}
