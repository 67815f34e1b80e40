#include <cstdio>
#include <string_view>

#include "comma/comma.h"

int main(int argc, char* argv[]) {
  return comma::RunComma(argc, argv, [](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); });
}
